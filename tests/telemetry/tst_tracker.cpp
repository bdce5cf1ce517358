/*
 * Drives the tracker from recording to upload: events go through a tracker handle or a
 * configurator into a SQLite cache, and from there to a collector run by the test, where the tests
 * read them again. The tracker is one per process and the OrvoMercleTracker objects are handles to
 * it, so settings outlive a test and init() sets the common ones anew. A worker thread does the
 * recording and sending, which is why results are polled with a time limit and not read at once.
 * Two tests start child processes that enter through childEnableAndQuit and childUploadCache and
 * report on standard output.
 */
#include "collector.h"
#include "telemetry/mercletracker/orvomercleconfiguration.h"
#include "telemetry/mercletracker/orvomerclereporter.h"
#include "telemetry/mercletracker/orvomerclestorage.h"
#include "telemetry/mercletracker/orvomercletracker.h"
#include "telemetry/mercletrackerconfigurator.h"
#include "testsupport.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <limits>
#include <memory>

using namespace Instora::Test;
using Instora::Mercle::MercleTrackerConfigurator;

namespace {

// The pointer stays usable after the temporary handle is gone, because the configuration belongs
// to the one tracker of the process and not to the handle.
OrvoMercleConfiguration *config()
{
    return OrvoMercleTracker().configuration();
}

// Worker threads of the tracker now running in this process (by their thread name).
int trackerThreads()
{
    // Linux lists each thread as a folder under /proc/self/task with its name in comm. The kernel
    // keeps 15 characters of a name, so the text compared here has exactly 15. The file ends with
    // a line break, hence the trim.
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (readFile(tasks.filePath(task + QStringLiteral("/comm"))).trimmed() == "OrvoMercleTrack")
            ++count;
    }
    return count;
}

// Events without a screen_view context, such as device events and clicks, are left out; the others
// keep their order.
QStringList screensOf(const QList<QJsonObject> &events)
{
    QStringList screens;
    for (const QJsonObject &event : events) {
        const QJsonObject screen = contextData(event, QStringLiteral("screen_view"));
        if (!screen.isEmpty())
            screens.append(screen.value(QLatin1String("object_id")).toString());
    }
    return screens;
}

// Child: enables tracking (offline cache in args[0]), records a screen, and quits
// through the application's normal shutdown.
int childEnableAndQuit(const QStringList &args)
{
    const QString db = args.value(0) + QStringLiteral("/MercleTracker.db");
    // Counts what an earlier run left in the same cache, so that this run waits for two events of
    // its own. A negative count is raised to 0, as it would lower the target.
    const qint64 before = std::max<qint64>(cachedEventCount(db), 0);
    // Has to be created before the settings below, since its constructor applies the built-in
    // values and would overwrite them.
    MercleTrackerConfigurator configurator;
    OrvoMercleConfiguration *configuration = OrvoMercleTracker().configuration();
    // No interval means no upload timer, so the events stay in the cache, where the parent reads
    // them afterwards.
    configuration->setSyncInterval(0);
    configuration->setStoragePath(args.value(0));
    configurator.enableTracking(true);
    configurator.transition(QStringLiteral("WelcomePage"));
    // Quit once the device event and the screen are in the cache (calls still queued
    // to the reporter when tracking stops are not recorded).
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &poll, [&db, before] {
        if (cachedEventCount(db) >= before + 2)
            QCoreApplication::quit();
    });
    poll.start(20);
    // Ends the child after 20 s even if the events never reach the cache, so the parent isn't left
    // waiting.
    QTimer::singleShot(20000, QCoreApplication::instance(), &QCoreApplication::quit);
    const int result = QCoreApplication::exec();
    // Goes to standard error, as the parent compares standard output with a single word.
    if (!waitForOtherThreadsToEnd())
        fputs("threads still running at the end\n", stderr);
    // Nothing here switches tracking off: the word shows whether quitting the application did.
    printLine(MercleTrackerImpl::instance().isEnabled() ? "still enabled" : "disabled");
    return result;
}

// The peak resident size of this process so far, in bytes (0 when unknown).
qint64 peakResidentBytes()
{
    // A line such as "VmHWM: 12345 kB" loses its label and its unit, and 12345 times 1024 gives
    // 12641280 bytes.
    const QList<QByteArray> lines = readFile(QStringLiteral("/proc/self/status")).split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

// Parsed in the same way, but this is the size at the moment of the call and not the highest so
// far. It gives the starting point for the measurement.
qint64 residentBytes()
{
    const QList<QByteArray> lines = readFile(QStringLiteral("/proc/self/status")).split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

// Child: uploads a prepared zlib cache (args: storage folder, collector server) until
// it is empty, then prints how far its memory rose above where it started.
int childUploadCache(const QStringList &args)
{
    const QString db = args.value(0) + QStringLiteral("/MercleTracker.db");
    OrvoMercleConfiguration *configuration = OrvoMercleTracker().configuration();
    configuration->setServer(args.value(1));
    configuration->setToken(QStringLiteral("tok"));
    // Must be the same kind of store that the parent used to write the rows, or they wouldn't be
    // decompressed.
    configuration->setStorageType(QStringLiteral("SQLITE-ZLIB"));
    configuration->setStorageSize(0);
    configuration->setSyncInterval(1);
    configuration->setBatchSize(100);
    configuration->setEvents({});   // the application's own Quit event is not wanted here
    configuration->setStoragePath(args.value(0));
    // Taken before tracking starts, so that opening the cache, reading and sending all count
    // towards the rise.
    const qint64 start = residentBytes();
    OrvoMercleTracker().setEnabled(true);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &poll, [&db] {
        // Only an empty cache ends the loop early; a count that isn't 0, including a negative one,
        // keeps it polling.
        if (cachedEventCount(db) == 0)
            QCoreApplication::quit();
    });
    poll.start(20);
    // Stays below the 100 s that the parent waits, so a stuck upload still ends with a report of
    // the rows left.
    QTimer::singleShot(90000, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
    // Tracking has to stop first, because its worker thread would otherwise still be running when
    // the wait below looks for other threads.
    OrvoMercleTracker().setEnabled(false);
    if (!waitForOtherThreadsToEnd())
        fputs("threads still running at the end\n", stderr);
    // The parent splits this line at the spaces and reads the second word as the rise in bytes and
    // the fourth as the rows left. The peak covers the whole life of the process, so a peak before
    // the start can only make the figure larger.
    printLine("rise " + QByteArray::number(peakResidentBytes() - start) + " left "
              + QByteArray::number(cachedEventCount(db)));
    return 0;
}

} // namespace

// The tests share one collector and one tracker. init() and cleanup() run around every test
// function and every table row, so each begins with tracking off and an empty list of requests.
class TestTracker : public QObject
{
    Q_OBJECT

private:
    // Keeps every request it has received until init() clears the list, so the indexes used in a
    // test count from that test's first upload.
    TestCollector m_collector;
    QTemporaryDir m_dir;

    // A fresh cache folder; returns the database path.
    QString freshStorage()
    {
        // Only the path is set here; the folder doesn't exist yet. A test calls this before it
        // enables tracking if the first device event is to land in this cache.
        const QString folder = m_dir.filePath(QUuid::createUuid().toString(QUuid::Id128));
        config()->setStoragePath(folder);
        return folder + QStringLiteral("/MercleTracker.db");
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Started once for all tests; init() then hands its address to the tracker before each
        // one.
        QVERIFY(m_collector.start());
    }

    void init()
    {
        // Comes first, so the tracker isn't running while its settings change and the list of
        // requests is emptied.
        OrvoMercleTracker().setEnabled(false);
        m_collector.requests.clear();
        m_collector.setDown(false);
        m_collector.setStatus(200);
        config()->setServer(m_collector.server());
        config()->setToken(QStringLiteral("tok"));
        config()->setStorageType(QStringLiteral("SQLITE"));
        // Zero sets no limit on the number of cached events, so none are pushed out while a test
        // counts them.
        config()->setStorageSize(0);
        config()->setSyncInterval(1);
        config()->setBatchSize(100);
        config()->setCategories({});
    }

    void cleanup()
    {
        // QtTest calls this after a failed test as well, so a check that returns early can't leave
        // tracking on for the next test.
        OrvoMercleTracker().setEnabled(false);
    }

    // Follows one consent from start to end: nothing is stored or sent before it, the first upload
    // has the expected contents, and nothing is added after it's withdrawn.
    void consentGate()
    {
        // The constructor replaces the values from init() with the built-in ones, which are
        // checked here before the test puts its own collector back.
        MercleTrackerConfigurator configurator;
        QCOMPARE(config()->server(), QStringLiteral(INSTORA_MERCLE_COLLECTOR_HOST "/api/v2/telemetry/snowplow"));
        QCOMPARE(config()->events(), (QStringList{QStringLiteral("MouseButtonRelease"), QStringLiteral("KeyRelease"),
                                                  QStringLiteral("Quit"), QStringLiteral("Shortcut")}));
        QCOMPARE(config()->syncInterval(), 60);
        QCOMPARE(config()->token().size(), 48);
        QCOMPARE(config()->remoteConfig(), false);
        QCOMPARE(config()->appBuild(), QString());
        // The program's own configuration file is built in and found first.
        QVERIFY(QFile::exists(QStringLiteral(":/orvomercle.conf")));
        QCOMPARE(config()->deviceScreenType(), QStringLiteral("NON_TOUCH"));
        // This test's collector and a short interval in place of the built-in ones.
        config()->setServer(m_collector.server());
        config()->setSyncInterval(1);
        const QString db = freshStorage();

        // Watches from before the first switch, so the counts below cover every change of this
        // configurator.
        QSignalSpy enabled(&configurator, &MercleTrackerConfigurator::enabledChanged);
        // Consent hasn't been given, so this must not create a database or send a request. The
        // screen isn't forgotten, though: it turns up as the second event once tracking is on.
        configurator.transition(QStringLiteral("WelcomePage"));
        QTest::qWait(300);
        QVERIFY(!QFile::exists(db));
        QVERIFY(m_collector.requests.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(trackerThreads(), 0, 20000);

        // The second call repeats the state already set and must neither emit the signal nor start
        // another thread.
        configurator.enableTracking(true);
        configurator.enableTracking(true);
        QCOMPARE(enabled.count(), 1);
        QCOMPARE(enabled.at(0).at(0).toBool(), true);
        QVERIFY(configurator.property("enabled").toBool());
        QTRY_COMPARE_WITH_TIMEOUT(trackerThreads(), 1, 20000);

        QTRY_VERIFY_WITH_TIMEOUT(!m_collector.uploads().isEmpty(), 10000);
        const CollectorRequest first = m_collector.uploads().first();
        QCOMPARE(first.contentType, QByteArray("application/json"));
        QVERIFY(first.path.startsWith("/collect/"));
        const QJsonObject body = QJsonDocument::fromJson(first.body).object();
        QCOMPARE(body.value(QLatin1String("schema")).toString(),
                 QStringLiteral("iglu:com.snowplowanalytics.snowplow/payload_data/jsonschema/1-0-4"));
        const QList<QJsonObject> events = m_collector.uploadedEvents();
        // The device event opens the session and the screen set before consent follows; no
        // transition was made since.
        QCOMPARE(events.size(), 2);

        const QJsonObject deviceEvent = events.at(0);
        // The device event carries two contexts in a fixed order, the device and then the
        // application.
        const QList<QJsonObject> contexts = contextsOf(deviceEvent);
        QCOMPARE(contexts.size(), 2);
        QVERIFY(contexts.at(0).value(QLatin1String("schema")).toString().endsWith(QLatin1String("/device/jsonschema/1-0-1")));
        QVERIFY(contexts.at(1).value(QLatin1String("schema")).toString().endsWith(QLatin1String("/application/jsonschema/1-0-1")));
        const QJsonObject device = contextData(deviceEvent, QStringLiteral("device"));
        QCOMPARE(device.value(QLatin1String("screen_type")).toString(), QStringLiteral("NON_TOUCH"));
        QCOMPARE(device.value(QLatin1String("screen_resolution")).toString(), QString());   // no screen here
        QCOMPARE(device.value(QLatin1String("kernel_type")).toString(), QSysInfo::kernelType());
        QCOMPARE(device.value(QLatin1String("cpu_architecture")).toString(), QSysInfo::currentCpuArchitecture());
        // Values that aren't set are left out of the JSON altogether; the same goes for the build
        // number below, which the configuration leaves empty.
        QVERIFY(!device.contains(QLatin1String("model")));
        const QJsonObject application = contextData(deviceEvent, QStringLiteral("application"));
        QCOMPARE(application.value(QLatin1String("qt_version")).toString(), QString::fromLatin1(qVersion()));
        // Only the type is checked, as the value depends on how an earlier run ended.
        QVERIFY(application.value(QLatin1String("last_shutdown")).isBool());
        QVERIFY(!application.contains(QLatin1String("build")));

        const QJsonObject screenEvent = events.at(1);
        const QJsonObject screen = contextData(screenEvent, QStringLiteral("screen_view"));
        QCOMPARE(screen.value(QLatin1String("object_id")).toString(), QStringLiteral("WelcomePage"));
        QCOMPARE(screen.value(QLatin1String("previous_id")).toString(), QString());
        for (const QJsonObject &event : events) {
            // QJsonObject returns its keys sorted, so this compares the complete set: one key more
            // or less fails.
            QCOMPARE(event.keys(), (QStringList{"aid", "co", "dtm", "duid", "e", "eid", "lang", "p", "sid", "tna", "tv"}));
            QCOMPARE(event.value(QLatin1String("e")).toString(), QStringLiteral("ue"));
            QCOMPARE(event.value(QLatin1String("tna")).toString(), config()->token());
            QCOMPARE(event.value(QLatin1String("tv")).toString(), QStringLiteral("6.9.3"));
            QCOMPARE(event.value(QLatin1String("aid")).toString(), QCoreApplication::applicationName());
            QCOMPARE(event.value(QLatin1String("duid")).toString(), config()->userId());
            QCOMPARE(event.value(QLatin1String("p")).toString(), QStringLiteral("app"));
            // A UUID has 36 characters with its dashes and without braces.
            QCOMPARE(event.value(QLatin1String("eid")).toString().size(), 36);
            // The time is sent as a string. The conversion gives 0 for text that isn't a number,
            // which fails here.
            QVERIFY(event.value(QLatin1String("dtm")).toString().toLongLong() > 0);
        }
        // Both events were recorded in the same stretch of tracking and so share the session id.
        QCOMPARE(screenEvent.value(QLatin1String("sid")), deviceEvent.value(QLatin1String("sid")));

        // Footer clicks carry no category and name the screen they happened on.
        config()->setCategories({QStringLiteral("footer")});
        configurator.interaction(QStringLiteral("exit"));
        // The click becomes the third event after the device and the screen, hence index 2 below.
        // It passes the filter although it names no category.
        QTRY_COMPARE_WITH_TIMEOUT(m_collector.uploadedEvents().size(), 3, 10000);
        const QJsonObject click = contextData(m_collector.uploadedEvents().at(2), QStringLiteral("event_click"));
        QCOMPARE(click.value(QLatin1String("object_id")).toString(), QStringLiteral("exit"));
        QCOMPARE(click.value(QLatin1String("category")).toString(), QString());
        QCOMPARE(click.value(QLatin1String("screen_id")).toString(), QStringLiteral("WelcomePage"));

        // Off: the worker thread ends and nothing more is recorded or sent.
        configurator.enableTracking(false);
        QCOMPARE(enabled.count(), 2);
        QCOMPARE(enabled.at(1).at(0).toBool(), false);
        // The counts below are taken only after the thread has ended; an upload still under way
        // could change them otherwise.
        QTRY_COMPARE_WITH_TIMEOUT(trackerThreads(), 0, 20000);
        const qsizetype sent = m_collector.requests.size();
        const qint64 cached = cachedEventCount(db);
        configurator.transition(QStringLiteral("InstallPage"));
        configurator.interaction(QStringLiteral("continue"));
        // Longer than the one-second interval, so an upload timer still running would have fired.
        QTest::qWait(1500);
        QCOMPARE(m_collector.requests.size(), sent);
        QCOMPARE(cachedEventCount(db), cached);

        // A second configurator applies the same built-in values again.
        config()->setSyncInterval(5);
        MercleTrackerConfigurator second;
        // The constructor has put the interval back from 5 to 60 s. Tests that need another
        // interval therefore set it after creating their configurators.
        QCOMPARE(config()->syncInterval(), 60);
    }

    // The service and the wizard each hold a configurator over the one tracker of the
    // process: consent withdrawn through either one ends tracking.
    void withdrawalThroughAnotherConfigurator_data()
    {
        // Decides whether the configurator that withdraws consent had itself switched tracking on,
        // which affects its signal but not the outcome for the tracker.
        QTest::addColumn<bool>("secondSawOn");   // the second one had switched on before
        QTest::newRow("second never switched on") << false;
        QTest::newRow("second switched on too") << true;
    }

    // Withdraws consent through the second configurator while the first one had given it, and
    // expects the shared tracker to stop in both cases.
    void withdrawalThroughAnotherConfigurator()
    {
        QFETCH(bool, secondSawOn);
        MercleTrackerConfigurator service;
        MercleTrackerConfigurator wizard;
        // Set after both constructors have run, since each of them applies the built-in server and
        // interval.
        config()->setServer(m_collector.server());
        config()->setSyncInterval(0);
        const QString db = freshStorage();

        service.enableTracking(true);
        if (secondSawOn)
            wizard.enableTracking(true);
        QVERIFY(MercleTrackerImpl::instance().isEnabled());
        wizard.transition(QStringLiteral("LoginPage"));
        // Waits for the device event and at least one screen, so the cache is in use before
        // consent is withdrawn.
        QTRY_VERIFY_WITH_TIMEOUT(cachedEventCount(db) >= 2, 20000);

        QSignalSpy wizardChanged(&wizard, &MercleTrackerConfigurator::enabledChanged);
        wizard.enableTracking(false);
        QVERIFY(!MercleTrackerImpl::instance().isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(trackerThreads(), 0, 20000);
        // The signal follows the state of this configurator, not that of the tracker: if the
        // wizard never switched on, the tracker stops without a signal from it.
        QCOMPARE(wizardChanged.size(), secondSawOn ? 1 : 0);
        QVERIFY(!wizard.isEnabled());

        // The worker has ended by now, so the count can only grow if one of the calls below is
        // recorded after all.
        const qint64 cached = cachedEventCount(db);
        wizard.transition(QStringLiteral("InstallPage"));
        service.transition(QStringLiteral("InstallPage"));
        service.interaction(QStringLiteral("continue"));
        QTest::qWait(300);
        QCOMPARE(cachedEventCount(db), cached);

        // Consent given again through the first one starts the tracker again.
        service.enableTracking(true);
        // The service itself never switched off, so the call repeats its last request and must
        // still start the tracker.
        QVERIFY(MercleTrackerImpl::instance().isEnabled());
    }

    void collectorDownThenUp()
    {
        const QString db = freshStorage();
        // Small batches spread the ten events of this test over at least four uploads.
        config()->setBatchSize(3);
        // The collector is down before tracking starts, so none of the first events can leave the
        // cache.
        m_collector.setDown(true);
        OrvoMercleTracker tracker;
        tracker.setEnabled(true);
        QStringList expected;
        for (int i = 0; i < 7; ++i) {
            expected.append(QStringLiteral("Screen%1").arg(i));
            tracker.transition(expected.last());
        }
        // Seven screens and the device event that opens the session make eight.
        QTRY_COMPARE_WITH_TIMEOUT(cachedEventCount(db), qint64(8), 10000);
        QTest::qWait(1500);   // at least one failed upload while the collector is down
        QCOMPARE(cachedEventCount(db), qint64(8));

        // Events recorded while the uploads run stay cached and go with a later batch.
        bool added = false;
        // Adds two more screens when the first request arrives, which puts them into the cache
        // during an upload. The flag lets this happen once; without it, every upload would bring
        // new events. The function refers to local variables and is therefore disconnected below,
        // as the collector lives longer than this test.
        connect(&m_collector, &TestCollector::requestReceived, this, [&] {
            if (added)
                return;
            added = true;
            for (int i = 7; i < 9; ++i) {
                expected.append(QStringLiteral("Screen%1").arg(i));
                tracker.transition(expected.last());
            }
        });
        m_collector.setDown(false);
        QTRY_COMPARE_WITH_TIMEOUT(cachedEventCount(db), qint64(0), 15000);
        disconnect(&m_collector, &TestCollector::requestReceived, this, nullptr);
        // Without this check, the test would pass without ever having recorded an event during an
        // upload.
        QVERIFY(added);

        for (const CollectorRequest &upload : m_collector.uploads()) {
            // Counts the events in one request; the batch size of 3 is an upper bound and the last
            // batch may be smaller.
            const int count = QJsonDocument::fromJson(upload.body).object().value(QLatin1String("data")).toArray().size();
            QVERIFY2(count >= 1 && count <= 3, qPrintable(QString::number(count)));
        }
        // Every event exactly once, in the order recorded: each success removed its ids.
        const QList<QJsonObject> events = m_collector.uploadedEvents();
        // The device event, the seven screens from before and the two added during the upload make
        // ten. A batch sent twice would raise the number.
        QCOMPARE(events.size(), 10);
        QCOMPARE(screensOf(events), expected);
        QVERIFY(!contextData(events.first(), QStringLiteral("device")).isEmpty());
    }

    void failedUploadKeepsEvents()
    {
        const QString db = freshStorage();
        m_collector.setStatus(500);
        OrvoMercleTracker tracker;
        tracker.setEnabled(true);
        tracker.transition(QStringLiteral("A"));
        // Two uploads show that the refused batch was tried again and not given up after the first
        // answer.
        QTRY_VERIFY_WITH_TIMEOUT(m_collector.uploads().size() >= 2, 10000);   // retried after an interval
        // The device event and the screen are both still cached, as only a successful answer may
        // remove them.
        QCOMPARE(cachedEventCount(db), qint64(2));
        m_collector.setStatus(200);
        QTRY_COMPARE_WITH_TIMEOUT(cachedEventCount(db), qint64(0), 10000);
    }

    void withoutCacheEventsGoAtOnce()
    {
        // An empty storage type turns the cache off without the warning that an unknown name
        // brings.
        config()->setStorageType(QString());
        OrvoMercleTracker tracker;
        tracker.setEnabled(true);
        tracker.transition(QStringLiteral("Direct"));
        // The device event and the screen arrive separately although the batch size is 100,
        // because batches are formed from the cache.
        QTRY_COMPARE_WITH_TIMEOUT(m_collector.uploads().size(), 2, 10000);   // one event per request
        QCOMPARE(screensOf(m_collector.uploadedEvents()), QStringList{QStringLiteral("Direct")});
    }

    // One part holds up to 4096 characters. 4097 needs a second part for the last one, and 8193 is
    // two full parts and one character. An empty value has no part at all.
    void contextDataSplit_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("parts");
        QTest::newRow("empty") << 0 << 0;
        QTest::newRow("short") << 10 << 1;
        QTest::newRow("4096") << 4096 << 1;
        QTest::newRow("4097") << 4097 << 2;
        QTest::newRow("three parts") << 8193 << 3;
    }
    // Sends a value of the given length and puts the parts together again to see that nothing is
    // lost, repeated or out of order.
    void contextDataSplit()
    {
        QFETCH(int, length);
        QFETCH(int, parts);
        config()->setSyncInterval(0);   // offline: everything stays in the cache
        const QString db = freshStorage();
        QString value;
        // The letters run from a to z and start over. As 4096 isn't a multiple of 26, the second
        // part starts with o, so parts in the wrong order would give another text.
        for (int i = 0; i < length; ++i)
            value.append(QChar(u'a' + i % 26));
        OrvoMercleTracker tracker;
        tracker.setEnabled(true);
        tracker.contextData(QStringLiteral("k"), value);
        // The device event comes first and the context data second. An empty value is recorded as
        // well, as an event without contexts.
        QTRY_COMPARE_WITH_TIMEOUT(cachedEventCount(db), qint64(2), 10000);
        const QList<QJsonObject> contexts = contextsOf(cachedEvents(db).at(1));
        QCOMPARE(contexts.size(), parts);
        QString joined;
        for (int i = 0; i < contexts.size(); ++i) {
            QVERIFY(contexts.at(i).value(QLatin1String("schema")).toString().endsWith(QLatin1String("/context_data/jsonschema/2-0-2")));
            const QJsonObject data = contexts.at(i).value(QLatin1String("data")).toObject();
            QCOMPARE(data.value(QLatin1String("key")).toString(), QStringLiteral("k"));
            joined += data.value(QLatin1String("val")).toString();
            // A value that fits into one part must not carry the multipart fields, while a split
            // one has them in each of its parts.
            QCOMPARE(data.contains(QLatin1String("multipart")), parts > 1);
            if (parts > 1) {
                QCOMPARE(data.value(QLatin1String("multipart")).toBool(), true);
                // The parts are numbered from 0 and stored in that order.
                QCOMPARE(data.value(QLatin1String("multipart_sort")).toInt(), i);
            }
        }
        QCOMPARE(joined, value);
    }

    void configuratorContextDataIsCompactJson()
    {
        config()->setSyncInterval(0);
        const QString db = freshStorage();
        MercleTrackerConfigurator configurator;
        // Set once more because the configurator created above has put the interval back to its
        // built-in value.
        config()->setSyncInterval(0);
        configurator.enableTracking(true);
        configurator.contextData(QStringLiteral("context_data"), QJsonObject());
        configurator.contextData(QStringLiteral("context_data"), QJsonObject{{QStringLiteral("b"), 1}, {QStringLiteral("a"), true}});
        // The device event and the two calls make three; no screen was set, so none is recorded.
        QTRY_COMPARE_WITH_TIMEOUT(cachedEventCount(db), qint64(3), 10000);
        const QList<QJsonObject> events = cachedEvents(db);
        // An empty object is still recorded, as the two characters of its JSON text.
        QCOMPARE(contextData(events.at(1), QStringLiteral("context_data")).value(QLatin1String("val")).toString(), QStringLiteral("{}"));
        // QJsonObject keeps its keys sorted, so a comes before b although b was given first.
        QCOMPARE(contextData(events.at(2), QStringLiteral("context_data")).value(QLatin1String("val")).toString(),
                 QStringLiteral("{\"a\":true,\"b\":1}"));
        configurator.enableTracking(false);
    }

    // Checks which clicks pass the category filter, that several handles act on one tracker, and
    // that switching off and on begins another session.
    void categoriesAndSessions()
    {
        config()->setSyncInterval(0);
        // Set before tracking starts, so the filter applies from the first click.
        config()->setCategories({QStringLiteral("Licence")});
        const QString db = freshStorage();
        OrvoMercleTracker tracker;
        tracker.interaction(QStringLiteral("before"), QString());   // off: dropped
        // Threads are counted by their kernel name, which a thread started from the
        // tracker's thread carries until it names itself and a stopped tracker's thread
        // keeps until it has fully exited: on a loaded machine such a straggler can
        // outlive the previous test, so the count starts from none.
        QTRY_COMPARE_WITH_TIMEOUT(trackerThreads(), 0, 40000);
        tracker.setEnabled(true);
        tracker.setEnabled(true);   // already on: still one worker thread
        QTRY_COMPARE_WITH_TIMEOUT(trackerThreads(), 1, 40000);
        tracker.interaction(QStringLiteral("kept"), QStringLiteral("Licence"));
        // Categories are compared with case, so licence doesn't match the configured Licence.
        tracker.interaction(QStringLiteral("dropped"), QStringLiteral("licence"));
        tracker.interaction(QStringLiteral("dropped"), QStringLiteral("Other"));
        // A click without a category isn't subject to the filter.
        tracker.interaction(QStringLiteral("plain"), QString());
        // The device event and the clicks kept and plain are cached, the two other clicks aren't.
        QTRY_COMPARE_WITH_TIMEOUT(cachedEventCount(db), qint64(3), 10000);
        OrvoMercleTracker().setEnabled(false);   // any handle switches the one tracker
        tracker.setEnabled(true);
        // The new session adds one event to the same cache, its device event, which makes four.
        QTRY_COMPARE_WITH_TIMEOUT(cachedEventCount(db), qint64(4), 10000);
        const QList<QJsonObject> events = cachedEvents(db);
        QCOMPARE(contextData(events.at(1), QStringLiteral("event_click")).value(QLatin1String("object_id")).toString(), QStringLiteral("kept"));
        // No screen was recorded before the click, so it has none to name.
        QCOMPARE(contextData(events.at(1), QStringLiteral("event_click")).value(QLatin1String("screen_id")).toString(), QString());
        QCOMPARE(contextData(events.at(2), QStringLiteral("event_click")).value(QLatin1String("object_id")).toString(), QStringLiteral("plain"));
        // Switching off and on: a new session with its own device event.
        QVERIFY(!contextData(events.at(3), QStringLiteral("device")).isEmpty());
        // The first and the last event are the device events of the two sessions, so their ids
        // must differ; the click in between still belongs to the first.
        QVERIFY(events.at(3).value(QLatin1String("sid")) != events.at(0).value(QLatin1String("sid")));
        QCOMPARE(events.at(1).value(QLatin1String("sid")), events.at(0).value(QLatin1String("sid")));
    }

    void handleAndReporterAreMetaTypes()
    {
        // One object of each class is created before the names are looked up, since fromName()
        // finds a type at run time only once it's registered.
        OrvoMercleTracker handle;
        OrvoMercleReporter reporter;
        for (const char *name : {"OrvoMercleTracker*", "OrvoMercleReporter*"}) {
            const QMetaType type = QMetaType::fromName(name);
            QVERIFY2(type.isValid(), name);
            // The flag shows that the pointer is known as one to a QObject and not just as some
            // registered type.
            QVERIFY(type.flags() & QMetaType::PointerToQObject);
        }
    }

    void invalidConfigurationKeepsTrackingOff()
    {
        // init() sets the token again before the next test.
        config()->setToken(QString());
        // A plain string has to match the whole message, and both messages must come or the test
        // fails.
        QTest::ignoreMessage(QtWarningMsg, "missing token");
        QTest::ignoreMessage(QtWarningMsg, "Failed to enabled Orvo Mercle Tracker, the configuration is not valid");
        OrvoMercleTracker().setEnabled(true);
        QVERIFY(!MercleTrackerImpl::instance().isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(trackerThreads(), 0, 20000);
    }

    // Changes the cache while tracking is on: first its place, then its type.
    void runtimeStorageChanges()
    {
        config()->setSyncInterval(0);
        const QString first = freshStorage();
        OrvoMercleTracker tracker;
        tracker.setEnabled(true);
        // The device event must have reached the first file before the path changes, or it could
        // end up in the second.
        QTRY_COMPARE_WITH_TIMEOUT(cachedEventCount(first), qint64(1), 10000);
        const QString second = freshStorage();   // a new cache file at the new place
        tracker.transition(QStringLiteral("Moved"));
        // Only the screen arrives here. The session goes on across the move, so the device event
        // isn't recorded again.
        QTRY_COMPARE_WITH_TIMEOUT(cachedEventCount(second), qint64(1), 10000);
        // The old file keeps its row; events aren't carried over to the new place.
        QCOMPARE(cachedEventCount(first), qint64(1));
        QTest::ignoreMessage(QtWarningMsg, "\"BOGUS\" is not a valid storage type, caching will be disabled.");
        config()->setStorageType(QStringLiteral("BOGUS"));
        tracker.transition(QStringLiteral("Dropped"));   // no cache, no uploads: dropped
        QTest::qWait(300);
        // The screen recorded after the type became invalid must not have gone into the cache used
        // before.
        QCOMPARE(cachedEventCount(second), qint64(1));
    }

    // The first upload of a run waits only what is left of the interval since the last
    // complete upload, at least a second, and never longer than one interval.
    void firstUploadWait_data()
    {
        // The wait follows from the interval less the time since the last upload, held between one
        // second and the interval: 60 s less 20 s gives 40000 ms, while 60 s less an hour is
        // raised to 1000 ms.
        QTest::addColumn<int>("interval");   // seconds
        QTest::addColumn<bool>("stored");
        QTest::addColumn<qint64>("ago");     // ms from the stored time to now
        QTest::addColumn<qint64>("expected"); // ms; -1: no upload timer
        QTest::newRow("no stored time: a full interval") << 60 << false << qint64(0) << qint64(60000);
        QTest::newRow("20 s ago: the remaining 40 s") << 60 << true << qint64(20000) << qint64(40000);
        QTest::newRow("just now: a full interval") << 60 << true << qint64(0) << qint64(60000);
        QTest::newRow("one second short of the interval") << 60 << true << qint64(59000) << qint64(1000);
        QTest::newRow("exactly one interval ago") << 60 << true << qint64(60000) << qint64(1000);
        QTest::newRow("longer ago than the interval") << 60 << true << qint64(3600000) << qint64(1000);
        QTest::newRow("a month ago") << 60 << true << qint64(2592000000) << qint64(1000);
        // A clock set back, or state from another machine: never more than one interval.
        QTest::newRow("a minute in the future") << 60 << true << qint64(-60000) << qint64(60000);
        QTest::newRow("a year in the future") << 60 << true << qint64(-31536000000) << qint64(60000);
        QTest::newRow("a second in the future") << 60 << true << qint64(-1000) << qint64(60000);
        // Half a second is left, which is raised to the minimum of one second; here this is also
        // the full interval.
        QTest::newRow("one-second interval") << 1 << true << qint64(500) << qint64(1000);
        // 30 days are 2592000000 ms, more than the 2147483647 that an int can hold, so the timer
        // is set to that largest value.
        QTest::newRow("30 days: the longest timer") << 2592000 << false << qint64(0)
                                                    << qint64(std::numeric_limits<int>::max());
        QTest::newRow("no interval: no timer") << 0 << true << qint64(3600000) << qint64(-1);
        QTest::newRow("negative interval: no timer") << -5 << false << qint64(0) << qint64(-1);
    }
    void firstUploadWait()
    {
        QFETCH(int, interval);
        QFETCH(bool, stored);
        QFETCH(qint64, ago);
        QFETCH(qint64, expected);
        // The internal configuration is needed because a reporter is set up with it and the time
        // of the last upload can be written through it.
        OrvoMercleConfigurationPrivate *configuration = MercleTrackerImpl::instance().configuration();
        freshStorage();
        config()->setSyncInterval(interval);
        const QString stateFile = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation)
            + QStringLiteral("/orvomercle.ini");
        // Clears a time left by an earlier test or table row, so that a row without a stored time
        // really starts without one.
        QSettings(stateFile, QSettings::IniFormat).remove(QStringLiteral("lastSyncTime"));
        const QDateTime before = QDateTime::currentDateTime();
        // A positive value lies in the past and a negative one in the future, since the sign is
        // turned round here.
        if (stored)
            configuration->setLastSync(before.addMSecs(-ago));

        // A reporter of its own on this thread: its single-shot child timer is the upload timer.
        auto reporter = std::make_unique<OrvoMercleReporter>();
        // The tracker itself is off at this point, so this reporter is the only one using the
        // configuration.
        reporter->init(configuration);
        QTimer *syncTimer = nullptr;
        // Only direct children are searched, which leaves out timers that belong to deeper
        // objects.
        for (QTimer *timer : reporter->findChildren<QTimer *>(Qt::FindDirectChildrenOnly)) {
            if (timer->isSingleShot())
                syncTimer = timer;
        }
        // Guards the uses of the pointer below in case no such timer was found.
        QVERIFY(syncTimer);
        const QDateTime after = QDateTime::currentDateTime();
        if (expected < 0) {
            QVERIFY(!syncTimer->isActive());
        } else {
            QVERIFY(syncTimer->isActive());
            // Whole seconds elapse between storing and reading: one may tick in between.
            const qint64 slack = (before.msecsTo(after) / 1000 + 1) * 1000;
            // If 300 ms passed in between, the slack is 1000 ms and a wait expected to be 40000
            // may lie between 39000 and 40000. The lower end never falls below the minimum of one
            // second.
            QVERIFY2(syncTimer->interval() <= expected && syncTimer->interval() >= std::max<qint64>(expected - slack, 1000),
                     qPrintable(QString::number(syncTimer->interval())));
            // Clamped values, and a full interval when no time was stored, are exact; a
            // stored time "just now" may already lie a second back on a slow machine.
            if (expected == 1000 || !stored || ago < 0)
                QCOMPARE(syncTimer->interval(), int(expected));
        }
        // Left out for rows without an upload timer, for which the test makes no statement about
        // the stored time.
        if (!stored && expected >= 0) {
            // An absent time is replaced by the current one.
            const QDateTime now = configuration->lastSync();
            QVERIFY(now.isValid());
            // A second is allowed on either side because the stored time may have lost its
            // fraction.
            QVERIFY(now >= before.addSecs(-1) && now <= after.addSecs(1));
        }
        // The reporter goes before the stored time is removed, so it can't leave a new one behind
        // for the next row.
        reporter.reset();
        QSettings(stateFile, QSettings::IniFormat).remove(QStringLiteral("lastSyncTime"));
    }

    void selfSignedOnlyFromLocalCollectors_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("local");
        QTest::newRow("localhost") << QStringLiteral("localhost") << true;
        QTest::newRow("127.0.0.1") << QStringLiteral("127.0.0.1") << true;
        QTest::newRow("127.8.9.10") << QStringLiteral("127.8.9.10") << true;
        QTest::newRow("::1") << QStringLiteral("::1") << true;
        QTest::newRow("localhost.example") << QStringLiteral("localhost.example") << false;
        QTest::newRow("localhostx") << QStringLiteral("localhostx") << false;
        QTest::newRow("127.0.0.1.nip.io") << QStringLiteral("127.0.0.1.nip.io") << false;
        QTest::newRow("public") << QStringLiteral("collector.example.org") << false;
        QTest::newRow("private address") << QStringLiteral("10.0.0.1") << false;
    }
    void selfSignedOnlyFromLocalCollectors()
    {
        QFETCH(QString, host);
        QFETCH(bool, local);
        // A static call on the host name alone, so neither a reporter nor a connection is needed.
        QCOMPARE(OrvoMercleReporter::isLocalCollector(host), local);
    }

    // A local collector may present a self-signed certificate, but only one for its
    // own address: one naming another host fails the upload and the cache is kept.
    void localCollectorWithAnotherHostsCertificate()
    {
        // A collector of its own, so the certificate for another host doesn't affect the tests
        // that use the shared one.
        TestCollector impostor;
        impostor.setCertificateHost(QStringLiteral("collector.example.org"));
        QVERIFY(impostor.start());
        config()->setServer(impostor.server());
        const QString db = freshStorage();
        // Routine for the user: a debug line, never a warning.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("^Failed to sent events:")));
        OrvoMercleTracker().setEnabled(true);
        MercleTrackerImpl::instance().sendScreenView(QStringLiteral("WelcomePage"));
        // The device event and the screen must be cached before the count is taken as the state to
        // be kept.
        QTRY_VERIFY_WITH_TIMEOUT(cachedEventCount(db) >= 2, 20000);
        const qint64 cached = cachedEventCount(db);
        QTest::qWait(2500);   // more than two upload intervals
        // The connection is given up while it's being secured, so no request ever reaches the
        // collector.
        QVERIFY(impostor.requests.isEmpty());
        QCOMPARE(cachedEventCount(db), cached);
        // Tracking stops while this collector still exists; it's a local object and is gone before
        // cleanup() runs.
        OrvoMercleTracker().setEnabled(false);
    }

    void localhostCollectorWithPortAndPath()
    {
        // The address has a host name, a port and a path of two parts but no scheme. The path must
        // survive, with the protocol's own path appended to it.
        config()->setServer(QStringLiteral("localhost:%1/some/path").arg(m_collector.port()));
        freshStorage();
        OrvoMercleTracker().setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(!m_collector.uploads().isEmpty(), 10000);
        QVERIFY(m_collector.uploads().first().path.startsWith("/some/path/com.snowplowanalytics.snowplow/tp2"));
    }

    void remoteConfigurationFetched()
    {
        const QString db = freshStorage();
        // The answer sets a value that the test can watch for in the configuration, which shows
        // that the reply was applied and not just fetched.
        m_collector.setConfigBody("{\"device_model\": \"remote-model\"}");
        config()->setRemoteConfigInterval(0);
        config()->setRemoteConfig(true);   // fetched after a complete upload
        OrvoMercleTracker().setEnabled(true);
        QTRY_COMPARE_WITH_TIMEOUT(config()->deviceModel(), QStringLiteral("remote-model"), 10000);
        bool sawConfig = false;
        for (const CollectorRequest &request : m_collector.requests) {
            // The request goes to config below the path of the collector's address, among the
            // uploads in the same list, so it's picked out by its path.
            if (request.path == "/collect/config") {
                sawConfig = true;
                const QJsonObject body = QJsonDocument::fromJson(request.body).object();
                QCOMPARE(body.value(QLatin1String("token")).toString(), QStringLiteral("tok"));
                QCOMPARE(body.value(QLatin1String("app_id")).toString(), QCoreApplication::applicationName());
            }
        }
        // Without this, the loop would pass silently if no such request had been recorded.
        QVERIFY(sawConfig);
        OrvoMercleTracker().setEnabled(false);
        // init() doesn't reset the remote settings, so the test undoes them itself, and only after
        // tracking has stopped.
        config()->setRemoteConfig(false);
        m_collector.setConfigBody(QByteArray());
    }

    // A cache of events that inflate to tens of MiB each is uploaded a few MiB at a
    // time: one sync never holds the whole cache, and every row still goes out.
    void largeCachedEventsGoInSeveralBatches()
    {
        // The child needs a folder that already holds a filled cache, so the usual fresh path
        // isn't used here.
        QTemporaryDir folder;
        const QString db = folder.filePath(QStringLiteral("MercleTracker.db"));
        // Eight rows of 24 MiB make 192 MiB once inflated. The padding repeats one character, so
        // the compressed file stays small.
        constexpr int Rows = 8;
        constexpr qsizetype RowBytes = 24 * 1024 * 1024;
        {
            OrvoSQLiteZlibStorage storage(db, 0);
            QVERIFY(storage.open());
            for (int i = 0; i < Rows; ++i)
                QVERIFY(storage.add("{\"e\":\"ue\",\"n\":" + QByteArray::number(i) + ",\"pad\":\""
                                    + QByteArray(RowBytes, '0') + "\"}"));
        }
        // Removed only after the scope above has destroyed the store, because Qt expects a
        // connection to be unused by then.
        QSqlDatabase::removeDatabase(QStringLiteral("storage"));

        ChildOptions options;
        options.environment = QProcessEnvironment::systemEnvironment();
        // Freed blocks kept back by the address sanitizer would count as held.
        const QString asan = options.environment.value(QStringLiteral("ASAN_OPTIONS"));
        // Sanitizer options are separated by colons; those already set are kept and this one is
        // added at the end.
        options.environment.insert(QStringLiteral("ASAN_OPTIONS"),
                                   asan + (asan.isEmpty() ? "" : ":") + QStringLiteral("quarantine_size_mb=0"));
        std::unique_ptr<QProcess> child(
            startChild(QStringLiteral("upload-cache"), {folder.path(), m_collector.server()}, options));
        // Polls so that this process goes on handling events while the child uploads to its
        // collector. The limit is above the child's own 90 s, so the child reports first.
        QTRY_VERIFY_WITH_TIMEOUT(child->state() == QProcess::NotRunning, 100000);
        const QByteArray out = child->readAllStandardOutput().trimmed();
        // The exit code is checked before the output is taken apart, and the child's error text is
        // shown if it failed.
        QVERIFY2(child->exitCode() == 0, child->readAllStandardError().constData());
        const QList<QByteArray> words = out.split(' ');
        QCOMPARE(words.value(0), QByteArray("rise"));
        QCOMPARE(words.value(3), QByteArray("0"));   // nothing left in the cache

        // Every row went out, in uploads of one large row each.
        QList<int> sent;
        // Goes through the requests in order of arrival and collects the row numbers, so both the
        // order and the completeness can be compared afterwards.
        for (const CollectorRequest &upload : m_collector.uploads()) {
            const QJsonArray data = QJsonDocument::fromJson(upload.body).object()
                                        .value(QLatin1String("data")).toArray();
            int large = 0;
            for (const QJsonValue &event : data) {
                // Only the prepared rows have a pad field; the tracker's own events, such as the
                // device event, are passed over.
                if (event.toObject().contains(QLatin1String("pad"))) {
                    sent.append(event.toObject().value(QLatin1String("n")).toInt());
                    ++large;
                }
            }
            // Two rows in one request would mean that both had been held in memory together.
            QVERIFY(large <= 1);
        }
        QCOMPARE(sent, (QList<int>{0, 1, 2, 3, 4, 5, 6, 7}));
        // Reading the whole cache at once alone would hold Rows x RowBytes.
        const qint64 rise = words.value(1).toLongLong();
        // The rise must stay under 201326592 bytes, the size of all rows together. The shift by 20
        // turns bytes into MiB for the message.
        QVERIFY2(rise < qint64(Rows) * RowBytes,
                 qPrintable(QStringLiteral("memory rose by %1 MiB").arg(rise >> 20)));
    }

    // Enabling tracking and quitting ends cleanly (no sanitizer report), and the next
    // run reports that the previous one shut down normally.
    void quitWithTrackingOn()
    {
        // Both runs share this home, so the second finds the state and the cache left by the
        // first, while the settings of the user and of this process stay out of it.
        QTemporaryDir home;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        // A configuration file named by the caller's environment would otherwise be passed on to
        // the child.
        environment.remove(QStringLiteral("ORVO_MERCLE_CONFIG"));
        ChildOptions options;
        options.environment = environment;
        const QString storage = home.filePath(QStringLiteral("cache"));

        for (int run = 0; run < 2; ++run) {
            const ChildResult result = runChild(QStringLiteral("enable-and-quit"), {storage}, options);
            // An exit code of 0 alone isn't enough, as a crash is reported separately.
            QVERIFY2(result.exitCode == 0 && !result.crashed, result.err.constData());
            // A sanitizer can write a report without changing the exit code, so the error output
            // is searched as well.
            QVERIFY2(!result.err.contains("Sanitizer"), result.err.constData());
            QCOMPARE(result.out.trimmed(), QByteArray("disabled"));
        }
        const QList<QJsonObject> events = cachedEvents(storage + QStringLiteral("/MercleTracker.db"));
        // Per run: the device event and the screen; the application's Quit event is
        // recorded too unless the tracker stops before the reporter has taken it.
        QCOMPARE(screensOf(events), (QStringList{QStringLiteral("WelcomePage"), QStringLiteral("WelcomePage")}));
        QList<QJsonObject> applications;
        // Collects the application context of each run's device event and checks any application
        // event on the way; Quit is the only type allowed.
        for (const QJsonObject &event : events) {
            const QJsonObject application = contextData(event, QStringLiteral("application"));
            if (!application.isEmpty())
                applications.append(application);
            const QJsonObject qevent = contextData(event, QStringLiteral("qevent"));
            if (!qevent.isEmpty())
                QCOMPARE(qevent.value(QLatin1String("type")).toString(), QStringLiteral("Quit"));
        }
        // One device event per run, stored in order, so the entry at index 1 comes from the second
        // run.
        QCOMPARE(applications.size(), 2);
        const QJsonObject second = applications.at(1);
        // The first run isn't checked, as no run came before it in this home.
        QCOMPARE(second.value(QLatin1String("last_shutdown")), QJsonValue(true));
    }
};

// The names must be the same strings that the tests pass to runChild and startChild; they choose
// the function that the child process runs in place of the tests.
INSTORA_TEST_MAIN(TestTracker, {QStringLiteral("enable-and-quit"), childEnableAndQuit},
                  {QStringLiteral("upload-cache"), childUploadCache})

#include "tst_tracker.moc"
