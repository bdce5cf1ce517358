/*
 * Sends hand-made Qt events to objects and checks which records the tracker's event filter leaves
 * in its cache. enableWith() starts each run with an empty cache and a chosen list of event names,
 * the test sends its events, and records() waits for the rows and unpacks their "qevent" contexts.
 * A mouse release is held back until a later event shows that its delivery is over, so tests end
 * with flush() where one may still be held. Nothing is uploaded, which keeps the rows in place for
 * counting.
 */
#include "collector.h"
#include "guitestsupport.h"
#include "telemetry/mercletracker/orvomercleconfiguration.h"
#include "telemetry/mercletracker/orvomercleeventfilter.h"
#include "telemetry/mercletracker/orvomercletracker.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QShortcutEvent>
#include <QTemporaryDir>
#include <QUuid>
#include <QWindow>

#include <memory>

using namespace Instora::Test;

namespace {

OrvoMercleConfiguration *config()
{
    // The tracker object is a temporary, yet the settings made through it last: all such objects
    // work on shared state, and the pointer stays usable after this one is gone.
    return OrvoMercleTracker().configuration();
}

std::unique_ptr<QMouseEvent> mouseRelease(quint64 timestamp, const QPointF &global = QPointF(10.7, 20.2))
{
    // The global position has fractions because a record holds whole numbers. The window position
    // (1, 1) differs from it, so a mix-up of the two would be seen.
    auto event = std::make_unique<QMouseEvent>(QEvent::MouseButtonRelease, QPointF(1, 1), QPointF(1, 1), global,
                                               Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    // The time stamp tells deliveries apart: the same stamp at a second receiver is still the same
    // click.
    event->setTimestamp(timestamp);
    return event;
}

// Any event that is not an input event ends a held delivery.
void flush(QObject *receiver)
{
    QEvent other(QEvent::User);
    // sendEvent() delivers before it returns, so the held record is on its way when flush() ends.
    QCoreApplication::sendEvent(receiver, &other);
}

} // namespace

class TestEventFilter : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_db;

    // The "qevent" records cached so far (the first event is the device event).
    QList<QJsonObject> records(int count)
    {
        QList<QJsonObject> result;
        // The extra row is the device event. While the database cannot be read yet the count is
        // -1, which simply means more waiting. On a timeout the empty list makes the caller's size
        // check fail.
        if (!QTest::qWaitFor([&] { return cachedEventCount(m_db) >= count + 1; }, 10000))
            return result;
        // A short wait after the expected count gives surplus rows time to arrive, so that a
        // record too many shows up in the caller's size check.
        QTest::qWait(50);
        const QList<QJsonObject> events = cachedEvents(m_db);
        for (const QJsonObject &event : events.mid(1))
            result.append(contextData(event, QStringLiteral("qevent")));
        return result;
    }

    void enableWith(const QStringList &events)
    {
        // Tracking is off while the folder and the event list change, and goes on again once all
        // settings are in place.
        OrvoMercleTracker().setEnabled(false);
        // A new folder for each call means a new database, so rows from earlier tests cannot
        // disturb the counts.
        const QString folder = m_dir.filePath(QUuid::createUuid().toString(QUuid::Id128));
        config()->setStoragePath(folder);
        m_db = folder + QStringLiteral("/MercleTracker.db");
        config()->setEvents(events);
        OrvoMercleTracker().setEnabled(true);
        // Waiting for the device event gives the tests a fixed start: every row after this one
        // comes from an event they sent.
        QVERIFY(QTest::qWaitFor([&] { return cachedEventCount(m_db) == 1; }, 10000));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A token is needed even for offline use, while a server address is not as long as there
        // is a cache and the interval is 0.
        config()->setToken(QStringLiteral("tok"));
        config()->setSyncInterval(0);   // offline: records stay in the cache
        config()->setStorageType(QStringLiteral("SQLITE"));
    }

    void cleanupTestCase()
    {
        OrvoMercleTracker().setEnabled(false);
    }

    void oneDeliveryGivesOneRecord()
    {
        enableWith({QStringLiteral("MouseButtonRelease")});
        QWindow window;
        window.setObjectName(QStringLiteral("main"));
        // Plain QObjects will do as receivers, since the filter sees their events without any
        // set-up on the object itself.
        QObject button(&window);
        button.setObjectName(QStringLiteral("continue"));
        QObject unnamed(&button);

        // The window first, then the item under the pointer: one record for the item.
        auto release = mouseRelease(1000);
        // The same event with time stamp 1000 goes to two receivers, as Qt passes a click on from
        // the window to the item. The record names the last receiver, "main/continue", not the
        // window.
        QCoreApplication::sendEvent(&window, release.get());
        QCoreApplication::sendEvent(&button, release.get());
        flush(&window);
        // Two releases with different time stamps are two records.
        auto again = mouseRelease(2000, QPointF(-5.9, 3));
        QCoreApplication::sendEvent(&unnamed, again.get());
        auto third = mouseRelease(3000);
        // No flush is needed between these two: stamp 3000 differs from 2000 and so ends the
        // delivery held before it. The flush below then ends the third one.
        QCoreApplication::sendEvent(&unnamed, third.get());
        flush(&window);

        const QList<QJsonObject> got = records(3);
        QCOMPARE(got.size(), 3);
        QCOMPARE(got.at(0).value(QLatin1String("type")).toString(), QStringLiteral("MouseButtonRelease"));
        QCOMPARE(got.at(0).value(QLatin1String("object")).toString(), QStringLiteral("main/continue"));
        QCOMPARE(got.at(0).value(QLatin1String("object_name")).toString(), QStringLiteral("continue"));
        QCOMPARE(got.at(0).value(QLatin1String("data")).toString(), QStringLiteral("LeftButton"));
        // 10.7 and 20.2 lose their fractions and become 10 and 20.
        QCOMPARE(got.at(0).value(QLatin1String("position")).toObject(),
                 (QJsonObject{{QStringLiteral("x"), 10}, {QStringLiteral("y"), 20}}));
        // An unnamed object: its class name under the parent's path, the parent's name.
        QCOMPARE(got.at(1).value(QLatin1String("object")).toString(), QStringLiteral("main/continue/QObject"));
        QCOMPARE(got.at(1).value(QLatin1String("object_name")).toString(), QStringLiteral("continue"));
        // Negative values are cut towards zero: -5.9 gives -5, where rounding down would give -6.
        QCOMPARE(got.at(1).value(QLatin1String("position")).toObject(),
                 (QJsonObject{{QStringLiteral("x"), -5}, {QStringLiteral("y"), 3}}));
        QCOMPARE(got.at(2).value(QLatin1String("object")).toString(), QStringLiteral("main/continue/QObject"));

        // With a GUI, the device event carries the primary screen's size.
        const QSize screen = QGuiApplication::primaryScreen()->size();
        QCOMPARE(contextData(cachedEvents(m_db).at(0), QStringLiteral("device")).value(QLatin1String("screen_resolution")).toString(),
                 QStringLiteral("%1x%2").arg(screen.width()).arg(screen.height()));
    }

    void keyText_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // A key that types text is recorded as "[text]", so what the user writes does not get into
        // the cache. Shift does not change this, and Return counts as text because it carries
        // "\r".
        QTest::newRow("letter") << int(Qt::Key_A) << int(Qt::NoModifier) << QStringLiteral("a") << QStringLiteral("[text]");
        QTest::newRow("shifted letter") << int(Qt::Key_A) << int(Qt::ShiftModifier) << QStringLiteral("A") << QStringLiteral("[text]");
        QTest::newRow("return") << int(Qt::Key_Return) << int(Qt::NoModifier) << QStringLiteral("\r") << QStringLiteral("[text]");
        // With Ctrl or Alt held, the key combination is recorded instead, even though the event
        // has a text of its own ("\x03" here, "x" in the Alt row).
        QTest::newRow("control chord") << int(Qt::Key_C) << int(Qt::ControlModifier) << QStringLiteral("\x03") << QStringLiteral("Ctrl+C");
        // Without any text the name of the key is recorded, as nothing typed can be given away.
        QTest::newRow("function key") << int(Qt::Key_F5) << int(Qt::NoModifier) << QString() << QStringLiteral("F5");
        QTest::newRow("arrow") << int(Qt::Key_Left) << int(Qt::NoModifier) << QString() << QStringLiteral("Left");
        QTest::newRow("alt letter") << int(Qt::Key_X) << int(Qt::AltModifier) << QStringLiteral("x") << QStringLiteral("Alt+X");
    }
    void keyText()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        enableWith({QStringLiteral("KeyRelease")});
        QWindow window;
        QKeyEvent event(QEvent::KeyRelease, key, Qt::KeyboardModifiers(modifiers), text);
        QCoreApplication::sendEvent(&window, &event);
        flush(&window);
        const QList<QJsonObject> got = records(1);
        QCOMPARE(got.size(), 1);
        QCOMPARE(got.at(0).value(QLatin1String("type")).toString(), QStringLiteral("KeyRelease"));
        QCOMPARE(got.at(0).value(QLatin1String("data")).toString(), expected);
        // A key has no place on the screen, so the field is left out altogether rather than set to
        // zero.
        QVERIFY(!got.at(0).contains(QLatin1String("position")));
    }

    void shortcutAndQuitAtOnce()
    {
        enableWith({QStringLiteral("Shortcut"), QStringLiteral("Quit")});
        QWindow window;
        window.setObjectName(QStringLiteral("main"));
        QShortcutEvent shortcut(QKeySequence(QStringLiteral("Ctrl+Shift+Q")), 1);
        QCoreApplication::sendEvent(&window, &shortcut);
        QEvent quit(QEvent::Quit);
        // Sent to the window and not to the application object, so the event is recorded without
        // ending the test program. There is no flush() in this test: both types are recorded
        // without being held.
        QCoreApplication::sendEvent(&window, &quit);
        const QList<QJsonObject> got = records(2);
        QCOMPARE(got.size(), 2);
        QCOMPARE(got.at(0).value(QLatin1String("type")).toString(), QStringLiteral("Shortcut"));
        QCOMPARE(got.at(0).value(QLatin1String("data")).toString(), QStringLiteral("Ctrl+Shift+Q"));
        QCOMPARE(got.at(0).value(QLatin1String("object")).toString(), QStringLiteral("main"));
        QCOMPARE(got.at(1).value(QLatin1String("type")).toString(), QStringLiteral("Quit"));
        QVERIFY(!got.at(1).contains(QLatin1String("data")));
    }

    void resizeBeforeClick()
    {
        enableWith({QStringLiteral("Resize"), QStringLiteral("MouseButtonRelease")});
        QWindow window;
        window.setObjectName(QStringLiteral("main"));
        QObject item(&window);
        item.setObjectName(QStringLiteral("item"));
        // For a resize, the record's position field holds the new size, 300 by 200; the old size
        // of 100 by 100 does not appear.
        QResizeEvent resize(QSize(300, 200), QSize(100, 100));
        QCoreApplication::sendEvent(&window, &resize);
        auto release = mouseRelease(5000);
        // The click comes after the resize and is held, so the resize has to be the first row. The
        // flush then brings out the click as the second.
        QCoreApplication::sendEvent(&item, release.get());
        flush(&window);
        const QList<QJsonObject> got = records(2);
        QCOMPARE(got.size(), 2);
        QCOMPARE(got.at(0).value(QLatin1String("type")).toString(), QStringLiteral("Resize"));
        QCOMPARE(got.at(0).value(QLatin1String("object")).toString(), QStringLiteral("main"));
        QCOMPARE(got.at(0).value(QLatin1String("position")).toObject(),
                 (QJsonObject{{QStringLiteral("x"), 300}, {QStringLiteral("y"), 200}}));
        QVERIFY(!got.at(0).contains(QLatin1String("data")));
        QCOMPARE(got.at(1).value(QLatin1String("type")).toString(), QStringLiteral("MouseButtonRelease"));
        QCOMPARE(got.at(1).value(QLatin1String("object")).toString(), QStringLiteral("main/item"));
    }

    void unknownEventName()
    {
        // Names are matched with their exact case. A wrong one gives a warning and is skipped,
        // while the other names in the list keep working.
        QTest::ignoreMessage(QtWarningMsg, "unknown event enabled: \"mousebuttonrelease\"");
        enableWith({QStringLiteral("mousebuttonrelease"), QStringLiteral("Quit")});
        QWindow window;
        auto release = mouseRelease(6000);
        QCoreApplication::sendEvent(&window, release.get());
        QEvent quit(QEvent::Quit);
        QCoreApplication::sendEvent(&window, &quit);
        flush(&window);
        const QList<QJsonObject> got = records(1);
        // Proving that something is missing takes time: a wrongly recorded release gets another
        // 200 ms to reach the cache before the count. The 2 rows are the device event and Quit.
        QTest::qWait(200);
        QCOMPARE(cachedEventCount(m_db), qint64(2));   // the release was not recorded
        QCOMPARE(got.at(0).value(QLatin1String("type")).toString(), QStringLiteral("Quit"));
    }

    // Qt declares some event types under two names; a record always carries the first.
    void aliasNames_data()
    {
        QTest::addColumn<QStringList>("configured");
        QTest::addColumn<QStringList>("reported");
        QTest::newRow("alias") << QStringList{QStringLiteral("ApplicationActivated")}
                               << QStringList{QStringLiteral("ApplicationActivate")};
        QTest::newRow("first name") << QStringList{QStringLiteral("ApplicationActivate")}
                                    << QStringList{QStringLiteral("ApplicationActivate")};
        QTest::newRow("both names: one record")
            << QStringList{QStringLiteral("ApplicationDeactivated"), QStringLiteral("ApplicationDeactivate")}
            << QStringList{QStringLiteral("ApplicationDeactivate")};
        // The expected order is the order in which the events are sent, not the order of the
        // configured names.
        QTest::newRow("two aliases")
            << QStringList{QStringLiteral("ApplicationDeactivated"), QStringLiteral("ApplicationActivated")}
            << QStringList{QStringLiteral("ApplicationActivate"), QStringLiteral("ApplicationDeactivate")};
        QTest::newRow("alias in the wrong case")
            << QStringList{QStringLiteral("applicationactivated"), QStringLiteral("Quit")}
            << QStringList{QStringLiteral("Quit")};
    }
    void aliasNames()
    {
        QFETCH(QStringList, configured);
        QFETCH(QStringList, reported);
        // Set for this row alone, as an expected warning that does not come would fail the other
        // rows.
        if (configured.first() == QLatin1String("applicationactivated"))
            QTest::ignoreMessage(QtWarningMsg, "unknown event enabled: \"applicationactivated\"");
        enableWith(configured);
        QWindow window;
        window.setObjectName(QStringLiteral("main"));
        // Each row sends all three types, so it also checks that types missing from its list are
        // not recorded.
        for (const QEvent::Type type : {QEvent::ApplicationActivate, QEvent::ApplicationDeactivate, QEvent::Quit}) {
            QEvent event(type);
            QCoreApplication::sendEvent(&window, &event);
        }
        const QList<QJsonObject> got = records(int(reported.size()));
        QTest::qWait(200);
        QCOMPARE(cachedEventCount(m_db), qint64(reported.size() + 1));   // one record per event, not per name
        QStringList types;
        for (const QJsonObject &record : got) {
            types.append(record.value(QLatin1String("type")).toString());
            QCOMPARE(record.value(QLatin1String("object")).toString(), QStringLiteral("main"));
        }
        QCOMPARE(types, reported);
    }

    void heldEventDroppedWithFilter()
    {
        enableWith({QStringLiteral("MouseButtonRelease")});
        QWindow window;
        auto release = mouseRelease(7000);
        // No flush follows, so the release is still held when tracking is switched off. Had it
        // been written at that point, the count below would be 2 instead of 1.
        QCoreApplication::sendEvent(&window, release.get());
        const QString db = m_db;
        OrvoMercleTracker().setEnabled(false);   // the held release goes with the filter
        QCOMPARE(cachedEventCount(db), qint64(1));
        // Without tracking nothing is recorded at all.
        auto later = mouseRelease(8000);
        // Both the release and the flush after it are sent with tracking off, so the count has to
        // stay at the device event.
        QCoreApplication::sendEvent(&window, later.get());
        flush(&window);
        QCOMPARE(cachedEventCount(db), qint64(1));
    }

    void names()
    {
        // Parents are declared before their children. Locals are destroyed in reverse order, so
        // each child leaves its parent first and no parent tries to delete an object on the stack.
        QObject root;
        root.setObjectName(QStringLiteral("root"));
        QObject middle(&root);
        QObject leaf(&middle);
        leaf.setObjectName(QStringLiteral("leaf"));
        // The path runs from the topmost parent down, with the class name standing in for an
        // object without a name.
        QCOMPARE(OrvoMercleEventFilter::generateName(&leaf), QStringLiteral("root/QObject/leaf"));
        // objectName() climbs to the nearest named parent instead of using the class name, and
        // gives an empty string when there is none, as for the lonely object below.
        QCOMPARE(OrvoMercleEventFilter::objectName(&middle), QStringLiteral("root"));
        QObject lonely;
        QCOMPARE(OrvoMercleEventFilter::generateName(&lonely), QStringLiteral("QObject"));
        QCOMPARE(OrvoMercleEventFilter::objectName(&lonely), QString());
    }
};

// QWindow and the primary screen need a QGuiApplication, hence the GUI form of the main macro.
INSTORA_GUI_TEST_MAIN(TestEventFilter)

#include "tst_eventfilter.moc"
