/*
 * Checks how the tracker's configuration is put together from built-in values, a JSON file named
 * by an environment variable, setters and a remote JSON body that overrides the local values. Most
 * tests build an object through configWith(), then look at properties, change signals and the
 * state left on disk. State outlives the objects, so init() clears the state and remote files
 * before each test, and tests of persistence build a second object to read back what the first one
 * wrote. The test of shared state runs the program again as child processes with a configuration
 * folder of their own.
 */
#include "telemetry/mercletracker/orvomercleconfiguration_p.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLoggingCategory>
#include <QMetaProperty>
#include <QRandomGenerator>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace Instora::Test;

// JSON text written as itself (moc does not read raw string literals).
#define J(...) QByteArray(#__VA_ARGS__)

namespace {

// Builds a configuration whose configuration file holds `contents`.
std::unique_ptr<OrvoMercleConfigurationPrivate> configWith(const QByteArray &contents)
{
    // Static, so that the folder and the files in it last until the program ends and not just for
    // one call.
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("orvomercle-%1.conf").arg(QRandomGenerator::global()->generate()));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size())
        return nullptr;
    // Closing writes out the buffered bytes before the constructor reads the file.
    file.close();
    // The variable is set just around the construction. A later loadConfig() on the returned
    // object does not find this file through it, and the next test starts without it.
    qputenv("ORVO_MERCLE_CONFIG", QFile::encodeName(path));
    auto config = std::make_unique<OrvoMercleConfigurationPrivate>();
    qunsetenv("ORVO_MERCLE_CONFIG");
    return config;
}

QString stateFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/orvomercle.ini");
}

QString remoteFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation)
        + QStringLiteral("/orvomercle_remote_config.conf");
}

// Child: prints the user id and the last-shutdown flag; with "quit" it leaves through
// the application's normal shutdown, otherwise it just returns from main.
int childReport(const QStringList &args)
{
    OrvoMercleConfigurationPrivate config;
    printLine(config.userId().toUtf8());
    printLine(config.lastShutdown() ? "clean" : "unclean");
    if (args.value(0) == QLatin1String("quit")) {
        // quit() has no effect before the event loop runs, so it is posted for the first turn of
        // exec(). Returning from main without exec() skips the normal shutdown, which the next run
        // then reports as "unclean".
        QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
        return QCoreApplication::exec();
    }
    return 0;
}

} // namespace

class TestConfiguration : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        // Without this, the digest and remote body from one test would change the next:
        // applyConfig() would call an equal body unchanged, and a new object could start with
        // remote values. A file that does not exist is no problem, as the result of remove() is
        // ignored.
        QFile::remove(stateFile());
        QFile::remove(remoteFile());
    }

    void defaults()
    {
        auto config = configWith(QByteArray());
        QCOMPARE(config->storageType(), QStringLiteral("SQLITE"));
        QCOMPARE(config->batchSize(), 100);
        QCOMPARE(config->platform(), QStringLiteral("app"));
        QCOMPARE(config->userId().size(), 36);
        QCOMPARE(config->syncInterval(), 0);
        QVERIFY(config->server().isEmpty());
        QVERIFY(config->lastShutdown());   // first run ever
        QVERIFY(!config->remoteConfig());
        // The property listing events is named "event".
        const QMetaObject *meta = config->metaObject();
        // Looked up by its text name, since the property and its notify signal do not follow the
        // same naming: "event" goes with eventsChanged.
        QVERIFY(meta->indexOfProperty("event") >= 0);
        QCOMPARE(meta->property(meta->indexOfProperty("event")).notifySignal().name(), QByteArray("eventsChanged"));
    }

    void fileValues_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QByteArray>("property");
        QTest::addColumn<QVariant>("expected");
        // Interval parts are added up in seconds: 1 minute and 30 seconds give 60 + 30 = 90.
        QTest::newRow("minutes and seconds") << J({"sync": {"interval": {"minutes": 1, "seconds": 30}}})
                                             << QByteArray("syncInterval") << QVariant(90);
        // 86400 for the day plus 3600 for the hour give 90000.
        QTest::newRow("days and hours") << J({"sync": {"interval": {"days": 1, "hours": 1}}})
                                        << QByteArray("syncInterval") << QVariant(90000);
        // 30 * 86400 = 2592000 seconds.
        QTest::newRow("a month is 30 days") << J({"sync_config": {"interval": {"months": 1}}})
                                            << QByteArray("remoteConfigInterval") << QVariant(2592000);
        // A fraction is not cut down to 1: a number that is not whole counts as 0.
        QTest::newRow("fractional seconds") << J({"sync": {"interval": {"seconds": 1.5}}})
                                            << QByteArray("syncInterval") << QVariant(0);
        // The batch size beside the empty interval shows that the rest of the "sync" object is
        // still read.
        QTest::newRow("empty interval ignored") << J({"sync": {"interval": {}, "max_batch_size": 7}})
                                                << QByteArray("batchSize") << QVariant(7);
        QTest::newRow("batch size not whole") << J({"sync": {"max_batch_size": 2.5}})
                                              << QByteArray("batchSize") << QVariant(0);
        // 4294967296 is 2^32, one more than 32 unsigned bits can hold. The result is 0 and not the
        // largest possible value.
        QTest::newRow("storage size too big") << J({"storage_size": 4294967296})
                                              << QByteArray("storageSize") << QVariant(0);
        // null means "not given", so the built-in SQLITE stays. An empty string is different: it
        // replaces the value, as the validity rows show.
        QTest::newRow("null keeps value") << J({"storage": null, "platform": null})
                                          << QByteArray("storageType") << QVariant(QStringLiteral("SQLITE"));
        QTest::newRow("non-string token") << J({"token": 12})
                                          << QByteArray("token") << QVariant(QString());
        // The text is not split at the comma; a value that is not an array gives an empty list.
        QTest::newRow("categories as string") << J({"categories": "a,b"})
                                              << QByteArray("categories") << QVariant(QStringList());
        // The number keeps its place in the list as an empty string, so two entries come out of
        // two.
        QTest::newRow("events with a number") << J({"events": [1, "Quit"]})
                                              << QByteArray("event") << QVariant(QStringList{QString(), QStringLiteral("Quit")});
        // The text "no" does not switch the remote configuration off; the next row does so with a
        // real false.
        QTest::newRow("enabled as string") << J({"sync_config": {"enabled": "no"}})
                                           << QByteArray("remoteConfig") << QVariant(true);
        QTest::newRow("enabled false") << J({"sync_config": {"enabled": false}})
                                       << QByteArray("remoteConfig") << QVariant(false);
        QTest::newRow("upper-case HTTP accepted") << J({"server": "HTTPcollector:8443/x"})
                                                  << QByteArray("server") << QVariant(QStringLiteral("HTTPcollector:8443/x"));
        QTest::newRow("touch screen") << J({"device_screen_type": "TOUCH"})
                                      << QByteArray("deviceScreenType") << QVariant(QStringLiteral("TOUCH"));
        QTest::newRow("explicit user id") << J({"userId": "someone"})
                                          << QByteArray("userId") << QVariant(QStringLiteral("someone"));
    }
    void fileValues()
    {
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, property);
        QFETCH(QVariant, expected);
        auto config = configWith(json);
        QVERIFY(config);
        // Reading through the meta-object lets one test body serve every row. A misspelt property
        // name gives an invalid QVariant, which does not equal the expected value.
        QCOMPARE(config->property(property.constData()), expected);
    }

    void refusedValues_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QByteArray>("property");
        QTest::addColumn<QString>("warning");
        QTest::newRow("server with scheme") << J({"server": "https://collector"}) << QByteArray("server")
                                            << QStringLiteral("Invalid server address \"https://collector\"");
        QTest::newRow("screen type in lower case") << J({"device_screen_type": "touch"})
                                                   << QByteArray("deviceScreenType")
                                                   << QStringLiteral("Invalid screen type is specified, possible values are: TOUCH, NON_TOUCH");
        QTest::newRow("non-string screen type") << J({"device_screen_type": 1})
                                                << QByteArray("deviceScreenType")
                                                << QStringLiteral("Invalid screen type is specified, possible values are: TOUCH, NON_TOUCH");
        // The end of the expected text is the way Qt's debug output prints a string list, so the
        // names, their order and their quotes all have to match.
        QTest::newRow("unknown platform") << J({"platform": "desktop"}) << QByteArray("platform")
                                          << QStringLiteral("Invalid platform is specified, possible values are: "
                                                            "QList(\"app\", \"cnsl\", \"iot\", \"mob\", \"pc\", \"srv\", \"tv\", \"web\")");
    }
    void refusedValues()
    {
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, property);
        QFETCH(QString, warning);
        // The starting values differ from anything a refused value could fall back to: "pc", for
        // example, is not the built-in "app". A reset to the default would therefore show up as a
        // change.
        auto config = configWith(J({"server": "before", "device_screen_type": "NON_TOUCH", "platform": "pc"}));
        const QVariant before = config->property(property.constData());
        const QMetaObject *meta = config->metaObject();
        QSignalSpy spy(config.get(), meta->property(meta->indexOfProperty(property.constData())).notifySignal());
        // An expected message that does not arrive fails the test, so this line also checks that
        // the warning is given.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
        ConfigMap target;
        // A refused value does not make the parse fail. parseConfig() returns true, but the value
        // reaches neither the target map nor the property, and no signal is sent.
        QVERIFY(config->parseConfig(json, target));
        QVERIFY(target.isEmpty());
        QCOMPARE(config->property(property.constData()), before);
        QCOMPARE(spy.count(), 0);
    }

    void emptyAndInvalidFiles()
    {
        auto config = configWith(J({"token": "t1"}));
        QSignalSpy spy(config.get(), &OrvoMercleConfiguration::tokenChanged);
        ConfigMap map;
        // An empty body counts as a valid configuration without values, unlike the two bodies
        // below.
        QVERIFY(config->parseConfig(QByteArray(), map));
        // Each ignoreMessage() takes up one message, so it is repeated before each call that
        // warns.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Invalid JSON configuration:")));
        // Valid JSON is not enough: the top level has to be an object, and an array is turned down
        // like broken text.
        QVERIFY(!config->parseConfig("[1, 2]", map));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Invalid JSON configuration:")));
        QVERIFY(!config->parseConfig("{\"token\": ", map));
        QVERIFY(map.isEmpty());
        QCOMPARE(spy.count(), 0);
        QCOMPARE(config->token(), QStringLiteral("t1"));

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Invalid JSON configuration:")));
        auto fromArray = configWith("[]");   // the load at construction fails and changes nothing
        QCOMPARE(fromArray->storageType(), QStringLiteral("SQLITE"));
        // loadConfig() looks up the path when it is called, so an existing object can be pointed
        // at another file. Here the file is missing, and the call returns false.
        qputenv("ORVO_MERCLE_CONFIG", "/nonexistent/orvomercle.conf");
        QTest::ignoreMessage(QtWarningMsg, "Could no open configuration file \"/nonexistent/orvomercle.conf\"");
        QVERIFY(!fromArray->loadConfig());
        qunsetenv("ORVO_MERCLE_CONFIG");
    }

    // A configuration path from the environment that names no regular file (a FIFO nobody
    // writes, a folder) is refused at once with the warning, and the built-in values stay:
    // no command waits on it. A writer that comes along after a while only rescues a
    // reader that did wait.
    void configurationFileNotRegular_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("fifo nobody writes") << "fifo";
        QTest::newRow("folder") << "folder";
    }

    void configurationFileNotRegular()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString path = makeNotARegularFile(kind, dir.path());
        // Checked before the thread starts, because leaving the function with a running, unjoined
        // std::thread would end the whole program.
        QVERIFY(!path.isEmpty());
        std::atomic_bool done{false};
        std::thread rescue([&path, &done] {
            while (!done.load()) {
                // With O_NONBLOCK, opening a FIFO for writing fails at once while nobody reads it,
                // so the loop tries again. The open succeeds once a reader is waiting, and the
                // close then gives that reader an end of file instead of an endless wait. A folder
                // cannot be opened for writing, so there the loop runs until done is set.
                const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    ::close(fd);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        qputenv("ORVO_MERCLE_CONFIG", QFile::encodeName(path));
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Could no open configuration file \"%1\"").arg(path)));
        auto config = std::make_unique<OrvoMercleConfigurationPrivate>();
        qunsetenv("ORVO_MERCLE_CONFIG");
        // Stop and join come before the next check. A failing QCOMPARE returns from the function,
        // and the thread uses path and done by reference.
        done.store(true);
        rescue.join();
        QCOMPARE(config->storageType(), QStringLiteral("SQLITE"));
    }

    void signalsCarryEffectiveValue()
    {
        auto config = configWith(J({"token": "local"}));
        QSignalSpy spy(config.get(), &OrvoMercleConfiguration::tokenChanged);
        config->setToken(QStringLiteral("local"));
        QCOMPARE(spy.count(), 1);   // emitted although unchanged
        // From here on the remote token lies over the local one, and the signal carries the value
        // that now applies.
        QVERIFY(config->applyConfig(J({"token": "remote"})));
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.last().at(0).toString(), QStringLiteral("remote"));
        // The setter changes the local value underneath. The getter and the last signal argument
        // stay at "remote" as long as the remote configuration overrides the token.
        config->setToken(QStringLiteral("local2"));
        QCOMPARE(spy.last().at(0).toString(), QStringLiteral("remote"));
        QCOMPARE(config->token(), QStringLiteral("remote"));
    }

    void validity_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("warning");
        // With the built-in SQLITE storage and a sync interval of 0, events are just kept locally,
        // so no server is needed.
        QTest::newRow("offline cache without server") << J({"token": "t"}) << true << QString();
        // The empty string turns the cache off. Events then have nowhere to go without a server,
        // even though the interval is 0.
        QTest::newRow("no cache, no server") << J({"token": "t", "storage": ""}) << false
                                             << QStringLiteral("Missing server address");
        // An interval above 0 asks for uploads, so the server is required although there is a
        // cache.
        QTest::newRow("uploads need a server")
            << J({"token": "t", "sync": {"interval": {"seconds": 5}}}) << false
            << QStringLiteral("Missing server address");
        QTest::newRow("token missing") << J({"server": "h"}) << false << QStringLiteral("missing token");
        QTest::newRow("complete")
            << J({"server": "h", "token": "t", "sync": {"interval": {"seconds": 5}}}) << true << QString();
    }
    void validity()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, valid);
        QFETCH(QString, warning);
        auto config = configWith(json);
        // Rows without a warning must not register one, since a message that is expected but
        // missing fails the test.
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
        QCOMPARE(config->isValid(), valid);
    }

    void remoteApplyAndWithdraw()
    {
        // A stored remote configuration belongs to an application version, so the test sets a
        // known one first.
        QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
        auto config = configWith(J({"token": "local", "device_model": "m", "platform": "pc"}));
        QSignalSpy token(config.get(), &OrvoMercleConfiguration::tokenChanged);
        QSignalSpy model(config.get(), &OrvoMercleConfiguration::deviceModelChanged);
        QSignalSpy platform(config.get(), &OrvoMercleConfiguration::platformChanged);

        // The result tells whether the body differs from the last one. An empty body means "no
        // remote configuration", which is already the case here.
        QVERIFY(!config->applyConfig(QByteArray()));   // nothing stored yet
        const QByteArray first = J({"token": "remote", "device_model": "rm"});
        QVERIFY(config->applyConfig(first));
        QCOMPARE(config->token(), QStringLiteral("remote"));
        QCOMPARE(config->deviceModel(), QStringLiteral("rm"));
        // The digest is taken from the raw bytes of the body, not from the parsed values, so a
        // change in spacing alone would count as a new body. A fresh QSettings object reads what
        // has been stored.
        QCOMPARE(QSettings(stateFile(), QSettings::IniFormat).value("remoteConfigHash").toByteArray(),
                 QCryptographicHash::hash(first, QCryptographicHash::Md5));
        QCOMPARE(readFile(remoteFile()), first);
        QCOMPARE(token.count(), 1);

        QVERIFY(!config->applyConfig(first));   // same digest: nothing happens
        QCOMPARE(token.count(), 1);
        QCOMPARE(model.count(), 1);

        // The second no longer carries the model: its local value comes back.
        QVERIFY(config->applyConfig(J({"token": "remote2"})));
        QCOMPARE(model.count(), 2);
        QCOMPARE(model.last().at(0).toString(), QStringLiteral("m"));
        QCOMPARE(token.last().at(0).toString(), QStringLiteral("remote2"));

        // Withdrawn: file and digest removed, overridden items re-emitted with local values.
        QVERIFY(config->applyConfig(QByteArray()));
        QVERIFY(!QFile::exists(remoteFile()));
        QVERIFY(!QSettings(stateFile(), QSettings::IniFormat).contains("remoteConfigHash"));
        QCOMPARE(token.last().at(0).toString(), QStringLiteral("local"));
        // The platform was in none of the remote bodies, so its local value was never covered and
        // no signal was due.
        QCOMPARE(platform.count(), 0);
        QVERIFY(!config->applyConfig(QByteArray()));

        // A remote configuration that is not JSON leaves the local values in force.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Invalid JSON configuration:")));
        QTest::ignoreMessage(QtWarningMsg, "Could not apply remote configuration");
        // true says that the body was new, not that its values are in use: the token below is
        // still the local one.
        QVERIFY(config->applyConfig("not json"));
        QCOMPARE(config->token(), QStringLiteral("local"));
    }

    void storedRemoteConfigFollowsVersion()
    {
        const QByteArray remote = J({"token": "remote"});
        QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
        {
            // The block ends the first object before the next is built, like two runs of a program
            // one after the other. What the second one knows comes from disk.
            auto config = configWith(J({"token": "local"}));
            QVERIFY(config->applyConfig(remote));
        }
        {
            auto sameVersion = configWith(J({"token": "local"}));
            QCOMPARE(sameVersion->token(), QStringLiteral("remote"));
        }
        // Under a new version the stored body is not loaded, and the local token applies again.
        QCoreApplication::setApplicationVersion(QStringLiteral("2.0"));
        auto newer = configWith(J({"token": "local"}));
        QCOMPARE(newer->token(), QStringLiteral("local"));
        // The digest was read whatever the version: the same body counts as unchanged.
        QVERIFY(!newer->applyConfig(remote));
        QCOMPARE(newer->token(), QStringLiteral("local"));
        QCoreApplication::setApplicationVersion(QString());
    }

    void lastSyncIsPersisted()
    {
        auto config = configWith(QByteArray());
        QVERIFY(config->lastSync().isNull());
        // A time 20 seconds back cannot be mistaken for the moment at which the second object is
        // built.
        const QDateTime time = QDateTime::currentDateTime().addSecs(-20);
        config->setLastSync(time);
        auto other = configWith(QByteArray());
        // Compared in whole seconds, so the stored form need not keep the milliseconds.
        QCOMPARE(other->lastSync().toSecsSinceEpoch(), time.toSecsSinceEpoch());
    }

    // Two programs of the same user share the identifier; a run that does not quit
    // normally is reported by the next one.
    void twoProcessesShareState()
    {
        QTemporaryDir home;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // An empty configuration folder gives the children a true first run and keeps them away
        // from the state of the test process. The variable for the configuration file is removed
        // so that no inherited file adds values.
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
        environment.remove(QStringLiteral("ORVO_MERCLE_CONFIG"));
        ChildOptions options;
        options.environment = environment;

        const ChildResult first = runChild(QStringLiteral("report"), {}, options);
        QCOMPARE(first.exitCode, 0);
        const QList<QByteArray> a = first.out.trimmed().split('\n');
        QCOMPARE(a.value(0).size(), 36);
        QCOMPARE(a.value(1), QByteArray("clean"));   // first run ever

        // A child prints how the run before it ended and then ends in its own way. The "quit"
        // passed here therefore does not show in this output but in that of the third child.
        const ChildResult second = runChild(QStringLiteral("report"), {QStringLiteral("quit")}, options);
        const QList<QByteArray> b = second.out.trimmed().split('\n');
        QCOMPARE(b.value(0), a.value(0));
        QCOMPARE(b.value(1), QByteArray("unclean"));   // the first did not quit normally

        const ChildResult third = runChild(QStringLiteral("report"), {}, options);
        QCOMPARE(third.out.trimmed().split('\n').value(1), QByteArray("clean"));
        // The identifier is kept in a file separate from the one stateFile() names, which is how
        // different programs of one user come to share it.
        QCOMPARE(QSettings(home.path() + QStringLiteral("/OrvoProject/MercleTrackerGlobal.conf"),
                           QSettings::IniFormat).value("userId").toByteArray(), a.value(0));
    }
};

// The name has to be the one passed to runChild(), as it selects childReport() in the child
// process.
INSTORA_TEST_MAIN(TestConfiguration, {QStringLiteral("report"), childReport})

#include "tst_configuration.moc"
