#include "endtoend.h"

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>

#include <csignal>

using namespace Instora::Test;

namespace {

const RawEntry s_serverEntry("--start-server", serverEntry);

// Child: args = socket, key. Checks the server there the way the service does.
int runProbe(const QStringList &args)
{
    auto *client = Instora::PrivilegeManager::RemoteClient::instance();
    client->init(args.value(0), args.value(1), Instora::PrivilegeManager::Constants::Mode::Production,
                 Instora::PrivilegeManager::Constants::StartAs::CurrentUser);
    printLine(client->waitForServerReady(1000) ? "READY" : "REFUSED");
    return 0;
}

// A debug server of this executable on the socket, for the given key and account,
// running as root or as uid 65534.
std::unique_ptr<QProcess> startServer(const QString &socket, const QString &key,
                                      const QString &account, bool asNobody)
{
    auto process = std::make_unique<QProcess>();
    const QString request = QStringLiteral("DEBUG,%1,%2,%3").arg(socket, key, account);
    if (asNobody) {
        process->start(QStringLiteral("setpriv"),
                       {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                        QStringLiteral("--clear-groups"), QStringLiteral("--"), nobodyProgram(),
                        QStringLiteral("--start-server"), request});
    } else {
        process->start(QCoreApplication::applicationFilePath(),
                       {QStringLiteral("--start-server"), request});
    }
    process->waitForStarted(10000);
    return process;
}

// Child, as the installing account: args = socket, how long (ms). Connects to the server
// every 300 ms without ever presenting the key, and closes again.
int runKeylessVisits(const QStringList &args)
{
    const QDeadlineTimer deadline(args.value(1).toInt());
    int visits = 0;
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(args.value(0));
        if (socket.waitForConnected(1000))
            ++visits;
        socket.abort();
        QThread::msleep(300);
    }
    printLine("VISITS " + QByteArray::number(visits));
    return 0;
}

} // namespace

class tst_Elevation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void endToEnd()
    {
        // The watchdog leaves a loaded machine time to connect the service after the
        // start; the service still outlives it several times.
        qputenv("INSTORA_TEST_WATCHDOG_MS", "4000");
        runEndToEnd(QCoreApplication::applicationFilePath(), {200, 4000, 12000});
        qunsetenv("INSTORA_TEST_WATCHDOG_MS");
    }

    // Only a client that presents the key keeps a root server alive: after the installer
    // is gone, a process of the account that connects every 300 ms without the key does
    // not hold it past its watchdog.
    void keylessConnectionsDoNotKeepTheServer()
    {
        qunsetenv("SUDO_UID");
        qunsetenv("PKEXEC_UID");
        qputenv("INSTORA_TEST_WATCHDOG_MS", "2000");
        const QString socket = privateFolderOf(NobodyUid) + QStringLiteral("/keyless");
        QByteArray errors;
        const int started = startLikePkexec(
            QCoreApplication::applicationFilePath(),
            {QStringLiteral("--start-server"), QStringLiteral("PRODUCTION,%1,-,%2").arg(socket).arg(NobodyUid)},
            "keyless-key\n", NobodyUid, &errors);
        qunsetenv("INSTORA_TEST_WATCHDOG_MS");
        QVERIFY2(started == 0, errors);
        QCOMPARE(waitForSocketOwner(socket), std::optional<uint>(NobodyUid));
        const pid_t server = serverPid(socket);
        QVERIFY(server > 0);

        std::unique_ptr<QProcess> visitor(
            startChild(QStringLiteral("visit"), {socket, QStringLiteral("9000")}, ChildOptions::nobody()));
        QElapsedTimer visiting;
        visiting.start();
        const bool ended = waitForProcessEnd(server, 8000);
        const qint64 lived = visiting.elapsed();
        if (!ended)
            ::kill(server, SIGKILL);
        QVERIFY(visitor->waitForFinished(30000));
        QVERIFY2(visitor->readAllStandardOutput().contains("VISITS "), visitor->readAllStandardError());
        QVERIFY2(ended, serverLogTail());
        QVERIFY2(lived < 7000, QByteArray::number(lived));
        QVERIFY(waitForPathGone(socket, 2000));
    }

    // A refused start and a start that started nothing both end in "not granted".
    void startThatFails_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QByteArray>("warning");
        QTest::newRow("refused") << "refuse" << QByteArray("Elevation failed: cannot start elevated "
                                                           "server from");
        QTest::newRow("started nothing") << "nothing" << QByteArray("did not become ready");
    }

    void startThatFails()
    {
        QFETCH(QString, how);
        QFETCH(QByteArray, warning);
        const ChildResult result = runChild(
            QStringLiteral("service"),
            {QCoreApplication::applicationFilePath(), how, QStringLiteral("200"),
             QStringLiteral("500"), QDir::tempPath() + QStringLiteral("/unused")},
            ChildOptions::nobody());
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.out.contains("GRANTED 0"), result.out + result.err);
        QVERIFY2(result.err.contains(warning), result.err);
    }

    // The service trusts only a root server that proves its key.
    void impostorsAreRefused_data()
    {
        QTest::addColumn<bool>("serverAsNobody");
        QTest::addColumn<QString>("serverKey");
        QTest::addColumn<QByteArray>("warning");
        QTest::newRow("server of uid 65534") << true << "the-key"
                                             << QByteArray("- only root is accepted");
        QTest::newRow("root server with another key")
            << false << "other-key" << QByteArray("the server cannot prove it holds the key");
        QTest::newRow("genuine") << false << "the-key" << QByteArray();
    }

    void impostorsAreRefused()
    {
        QFETCH(bool, serverAsNobody);
        QFETCH(QString, serverKey);
        QFETCH(QByteArray, warning);
        const QString socket = privateFolderOf(NobodyUid) + QStringLiteral("/imp-%1").arg(++m_count);
        const auto server = startServer(socket, serverKey, QString::number(NobodyUid), serverAsNobody);
        QVERIFY2(waitForSocketOwner(socket), server->readAllStandardError());

        const ChildResult result = runChild(QStringLiteral("probe"), {socket, QStringLiteral("the-key")},
                                            ChildOptions::nobody());
        server->terminate();
        QVERIFY(server->waitForFinished(10000));
        QCOMPARE(server->exitCode(), 0);
        if (warning.isEmpty()) {
            QVERIFY2(result.out.contains("READY"), result.out + result.err);
        } else {
            QVERIFY2(result.out.contains("REFUSED"), result.out + result.err);
            QVERIFY2(result.err.contains(warning), result.err);
        }
    }

    // The client starts the server itself when asked to ensure a session (as root the
    // administrator start is direct); the server's watchdog ends it even while the
    // client's own authorised connection stays open, and the session check notices.
    void clientStartsTheServerItself()
    {
        qunsetenv("SUDO_UID");
        qunsetenv("PKEXEC_UID");
        qputenv("INSTORA_TEST_WATCHDOG_MS", "1500");
        using namespace Instora::PrivilegeManager;
        RemoteClient *client = RemoteClient::instance();
        const QString socket = QDir::tempPath() + QStringLiteral("/self-started");
        client->init(socket, QStringLiteral("self-key"), Constants::Mode::Production,
                     Constants::StartAs::Administrator);
        QVERIFY(!client->isElevationAvailable());
        QVERIFY(client->ensureElevatedSession());
        qunsetenv("INSTORA_TEST_WATCHDOG_MS");
        QCOMPARE(waitForSocketOwner(socket, 1000), std::optional<uint>(0));
        const pid_t server = serverPid(socket);
        QVERIFY(client->verifyElevatedSession());
        QVERIFY(waitForProcessEnd(server, 8000));
        QVERIFY(waitForPathGone(socket, 2000));
        QVERIFY(!client->verifyElevatedSession());
        QVERIFY(!client->isElevationAvailable());
    }

    // A privileged server that is gone is no running session: after it was killed, the
    // client and the broker report rights only when a fresh server was started and
    // answers, and the session check agrees with them.
    void goneServerIsNoSession_data()
    {
        QTest::addColumn<bool>("throughBroker");
        QTest::addColumn<bool>("restartWorks");
        QTest::newRow("client, a fresh server starts") << false << true;
        QTest::newRow("client, the start starts nothing") << false << false;
        QTest::newRow("broker, a fresh server starts") << true << true;
        QTest::newRow("broker, the start starts nothing") << true << false;
    }

    void goneServerIsNoSession()
    {
        QFETCH(bool, throughBroker);
        QFETCH(bool, restartWorks);
        qunsetenv("SUDO_UID");
        qunsetenv("PKEXEC_UID");
        using namespace Instora::PrivilegeManager;
        using Instora::Service::ElevationManager;
        RemoteClient *client = RemoteClient::instance();
        const QString socket = QDir::tempPath() + QStringLiteral("/gone-%1").arg(++m_count);
        client->init(socket, QStringLiteral("gone-key"), Constants::Mode::Production,
                     Constants::StartAs::Administrator);
        // A started server may take a few seconds to answer here; a start that starts
        // nothing is given up sooner.
        RemoteClient::setStartDeadlineMsForTesting(20000);

        // The session begins on a thread that ends, as the service's waiting thread does.
        bool started = false;
        std::unique_ptr<QThread> starter(QThread::create([&] { started = client->ensureElevatedSession(); }));
        starter->start();
        QVERIFY(starter->wait(30000));
        QVERIFY(started);
        const pid_t first = serverPid(socket);
        QVERIFY(first > 0);
        QCOMPARE(::kill(first, SIGKILL), 0);
        QVERIFY(waitForProcessEnd(first, 5000));
        // A killed server leaves its socket file, and a server never publishes over an
        // existing name: cleared, as after a crash, so that a fresh server can start.
        QVERIFY(QFile::remove(socket));

        if (!restartWorks) {
            AdminAuthorization::setStarterForTesting([](const QString &, const QStringList &, const QByteArray &) { return true; });
            RemoteClient::setStartDeadlineMsForTesting(1500);
        }
        bool granted = false;
        if (throughBroker) {
            ElevationManager *manager = ElevationManager::instance();
            manager->setOperationConnection(nullptr);
            manager->setRequestDeadlineMs(300);
            manager->handleElevationResult(true); // the grant of the earlier operation
            QFuture<bool> asked = QtConcurrent::run([manager] { return manager->gainAdminRights(); });
            QVERIFY(QTest::qWaitFor([&] { return asked.isFinished(); }, 30000));
            granted = asked.result();
        } else {
            granted = client->ensureElevatedSession();
        }
        AdminAuthorization::setStarterForTesting({});
        RemoteClient::setStartDeadlineMsForTesting(0);
        QCOMPARE(granted, restartWorks);
        QCOMPARE(client->verifyElevatedSession(), granted);
        if (restartWorks) {
            const pid_t second = serverPid(socket);
            QVERIFY(second > 0 && second != first);
            QCOMPARE(::kill(second, SIGTERM), 0);
            QVERIFY(waitForProcessEnd(second, 10000));
        }
    }

private:
    int m_count = 0;
};

INSTORA_TEST_MAIN(tst_Elevation, {QStringLiteral("service"), runServiceChild},
                  {QStringLiteral("probe"), runProbe}, {QStringLiteral("visit"), runKeylessVisits})
#include "tst_elevation.moc"
