// The UI controller's run: what it gives the QML (types, singletons, "mercle", images),
// the window icon, and its result when the main file yields no window.

#include "app/branding.h"
#include "app/uicontroller.h"
#include "appkit.h"
#include "guitestsupport.h"
#include "telemetry/mercletrackerconfigurator.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QIcon>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

using namespace Instora;
using namespace Instora::Test;

namespace {

// What the fixture QML hands back to the test.
QPointer<QObject> s_seenMercle;
bool s_seenMercleIsConfigurator = false;
QString s_seenBranding;
QString s_seenBuildVersion;
QString s_seenModels;

class Probe : public QObject
{
    Q_OBJECT
public:
    Q_INVOKABLE void record(QObject *mercle, const QString &branding, const QString &version, const QString &models)
    {
        s_seenMercle = mercle;
        s_seenMercleIsConfigurator = qobject_cast<Mercle::MercleTrackerConfigurator *>(mercle) != nullptr;
        s_seenBranding = branding;
        s_seenBuildVersion = version;
        s_seenModels = models;
    }
};

// Reads what run offers, then quits through the event loop.
const QByteArray ProbeQml = R"(
import QtQuick
import OfflineInstaller 1.0
import FixtureProbe 1.0

Item {
    InstallerModel { id: installer }
    OidcAccountModel { id: account }
    Component.onCompleted: Probe.record(mercle, Branding.windowTitle + "|" + Branding.headerIconUrl,
                                        BuildInfo.version,
                                        installer.state + "/" + account.state + "/" + InstallerModel.Error)
    Timer { interval: 0; running: true; onTriggered: Qt.quit() }
}
)";

Client::ClientInfo clientInfo()
{
    Client::ClientInfo info;
    info.setUserAgent(QStringLiteral("orvo-offline-gui"));
    info.setAuthor(QStringLiteral("a"));
    info.setName(QStringLiteral("n"));
    info.setVersion(QStringLiteral("1"));
    return info;
}

QImage iconImage(const QIcon &icon)
{
    return icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

class tst_UiController : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        qmlRegisterSingletonType<Probe>("FixtureProbe", 1, 0, "Probe",
                                        [](QQmlEngine *, QJSEngine *) -> QObject * { return new Probe; });
        QVERIFY(m_folder.isValid());
        QFile file(m_folder.filePath(QStringLiteral("Probe.qml")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(ProbeQml), ProbeQml.size());
    }

    void init()
    {
        App::UiController::setMainQmlUrl(QUrl::fromLocalFile(m_folder.filePath(QStringLiteral("Probe.qml"))));
        s_seenMercle = nullptr;
        s_seenMercleIsConfigurator = false;
        s_seenBranding.clear();
        s_seenModels.clear();
    }

    // A main file that gives no window: 1, and the event loop never runs.
    void missingMainFile()
    {
        App::UiController::setMainQmlUrl(QUrl(QStringLiteral("qrc:/qt/qml/OfflineInstaller/Missing.qml")));
        bool loopRan = false;
        QTimer::singleShot(0, qApp, [&loopRan] { loopRan = true; });
        // Should the loop run after all, it ends instead of hanging the suite.
        // (A timer of this test only: a slow later test must not meet it.)
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(42); });
        guard.start(3000);
        QCOMPARE(App::UiController::run(QString(), clientInfo(), nullptr, Core::VendorConfig::defaults()), 1);
        QVERIFY(!loopRan);
        QCoreApplication::processEvents();
    }

    // QML always finds a "mercle": the caller's, or one of run's own that goes with run.
    void mercle_data()
    {
        QTest::addColumn<bool>("given");
        QTest::newRow("null") << false;
        QTest::newRow("the service's") << true;
    }

    void mercle()
    {
        QFETCH(bool, given);
        Mercle::MercleTrackerConfigurator configurator;
        const int result = App::UiController::run(QStringLiteral("socket"), clientInfo(),
                                                  given ? &configurator : nullptr, Core::VendorConfig::defaults());
        QCOMPARE(result, 0);
        QVERIFY(s_seenMercleIsConfigurator);
        if (given) {
            QCOMPARE(s_seenMercle.data(), &configurator);
        } else {
            QVERIFY(s_seenMercle.isNull());   // deleted when run returned
        }
        // The registrations and singletons reached the QML.
        QCOMPARE(s_seenBranding,
                 App::Branding().windowTitle() + "|qrc:/qt/qml/OfflineInstaller/images/AppIconsOW.svg");
        QCOMPARE(s_seenBuildVersion, QStringLiteral("1.0.0 beta 1"));
        QCOMPARE(s_seenModels, QStringLiteral("0/0/5"));
        // The defaults the installer models start from.
        QCOMPARE(App::UiController::defaultSocketName(), QStringLiteral("socket"));
        QCOMPARE(App::UiController::defaultClientInfo().userAgent(), QStringLiteral("orvo-offline-gui"));
    }

    // The window icon: the vendor's when it decodes, else the built-in one; a warning only
    // for an icon that is there and cannot be read.
    void windowIcon_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("vendorIcon");
        QTest::addColumn<bool>("warned");
        QTest::newRow("none") << QString() << QByteArray() << false << false;
        QTest::newRow("png") << "icon.png" << imageBytes(QSize(32, 32), "PNG", Qt::green) << true << false;
        QTest::newRow("PNG upper-case") << "icon.PNG" << imageBytes(QSize(32, 32), "PNG", Qt::green) << true
                                        << false;
        QTest::newRow("undecodable") << "icon.png" << QByteArray("no picture") << false << true;
    }

    void windowIcon()
    {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, vendorIcon);
        QFETCH(bool, warned);
        QTemporaryDir folder;
        QList<std::tuple<QString, QString, QByteArray>> assets;
        if (!fileName.isEmpty())
            assets.append({QStringLiteral("icon"), fileName, bytes});
        const Core::VendorConfig config = vendorConfigWith(folder.path(), assets);
        QGuiApplication::setWindowIcon(QIcon());

        LogRecorder log;
        QCOMPARE(App::UiController::run(QString(), clientInfo(), nullptr, config), 0);
        const QStringList warnings = log.linesContaining(QStringLiteral("Cannot decode the vendor window icon"));
        if (warned) {
            QCOMPARE(warnings.size(), 1);
            QCOMPARE(warnings.first(), "orvo.installer.core: Cannot decode the vendor window icon \"" + folder.path()
                                           + "/" + fileName + "\"");
        } else {
            QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
        }
        const QImage shown = iconImage(QGuiApplication::windowIcon());
        QVERIFY(!shown.isNull());
        if (vendorIcon)
            QCOMPARE(shown.pixelColor(16, 16), QColor(Qt::green));
        else
            QCOMPARE(shown, iconImage(QIcon(App::UiController::builtInIconPath())));
    }

    // The real wizard file: one window titled with the vendor's window title.
    void wizardWindow()
    {
        App::UiController::setMainQmlUrl(QUrl(QStringLiteral("qrc:/qt/qml/OfflineInstaller/Main.qml")));
        QTemporaryDir folder;
        const Core::VendorConfig config =
            vendorConfigWith(folder.path(), {}, QJsonObject{{"windowTitle", "Fixture Installer"}});
        QStringList titles;
        // The wizard's model connects while the window is being made, in a nested event
        // loop that an exit would end instead of run's own loop; so the exit is repeated
        // until run returns.
        QTimer poll;
        poll.setInterval(50);
        QObject::connect(&poll, &QTimer::timeout, qApp, [&titles] {
            QStringList visible;
            for (QWindow *window : QGuiApplication::topLevelWindows()) {
                if (window->isVisible() && window->type() == Qt::Window)
                    visible.append(window->title());
            }
            if (visible.isEmpty())
                return;
            titles = visible;
            QCoreApplication::exit(0);
        });
        poll.start();
        QCOMPARE(App::UiController::run(QString(), clientInfo(), nullptr, config), 0);
        QCOMPARE(titles, QStringList{QStringLiteral("Fixture Installer")});
    }

    // The start-up message: a window titled with the product's title, in the middle of
    // the screen, that shows the text as it is and returns once it is closed, by its
    // button, by Return or the keypad's Enter (Close has the focus, and shows it), by
    // Escape or by the window's own close.
    void message_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Close button") << "button";
        QTest::newRow("Return") << "return";
        QTest::newRow("keypad Enter") << "enter";
        QTest::newRow("Escape") << "escape";
        QTest::newRow("window closed") << "window";
    }

    void message()
    {
        QFETCH(QString, how);
        const QString text = QStringLiteral("Could not start the application: <b>damaged</b> payload");
        const QString title = QStringLiteral("Fixture Product Installation");
        QString shown;
        QString shownTitle;
        bool focusShown = false;
        QPoint centreOffset(-1, -1);
        bool closed = false;
        bool forced = false;
        QTimer poll;
        poll.setInterval(20);
        QElapsedTimer clock;
        clock.start();
        QObject::connect(&poll, &QTimer::timeout, qApp, [&] {
            for (QWindow *window : QGuiApplication::topLevelWindows()) {
                // Never a hang: a window that the user's action did not close (or that the
                // test cannot read) is closed after a while, and the test fails.
                if (clock.hasExpired(30000) && window->isVisible()) {
                    forced = true;
                    window->close();
                }
                auto *quick = qobject_cast<QQuickWindow *>(window);
                if (!quick || !quick->isVisible() || closed)
                    continue;
                QObject *label = quick->findChild<QObject *>(QStringLiteral("messageText"));
                auto *button = quick->findChild<QQuickItem *>(QStringLiteral("messageCloseButton"));
                if (!label || !button)
                    continue;
                shown = label->property("text").toString();
                shownTitle = quick->title();
                centreOffset = quick->geometry().center() - quick->screen()->geometry().center();
                closed = true;
                if (how == QLatin1String("button")) {
                    QTest::mouseClick(quick, Qt::LeftButton, {}, button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
                } else if (how == QLatin1String("window")) {
                    quick->close();
                } else {
                    // As on a desktop, where the new window is the active one.
                    quick->requestActivate();
                    if (!QTest::qWaitForWindowActive(quick))
                        qWarning("the message window did not become active");
                    focusShown = button->hasActiveFocus() && button->property("visualFocus").toBool();
                    if (how == QLatin1String("return"))
                        QTest::keyClick(quick, Qt::Key_Return);
                    else if (how == QLatin1String("enter"))
                        QTest::keyClick(quick, Qt::Key_Enter, Qt::KeypadModifier);
                    else
                        QTest::keyClick(quick, Qt::Key_Escape);
                }
            }
        });
        poll.start();
        App::UiController::showMessage(text, title);
        poll.stop();
        QVERIFY(closed);
        QVERIFY(!forced);
        QCOMPARE(shown, text);
        QCOMPARE(shownTitle, title);
        // Centred, up to the rounding of odd sizes.
        QVERIFY2(qAbs(centreOffset.x()) <= 1 && qAbs(centreOffset.y()) <= 1,
                 qPrintable(QStringLiteral("%1,%2").arg(centreOffset.x()).arg(centreOffset.y())));
        if (how != QLatin1String("button") && how != QLatin1String("window"))
            QVERIFY(focusShown);
    }

private:
    QTemporaryDir m_folder;
};

INSTORA_GUI_TEST_MAIN(tst_UiController)
#include "tst_uicontroller.moc"
