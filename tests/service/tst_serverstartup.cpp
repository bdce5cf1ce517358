#include "privilege/constants.h"
#include "servertesthelpers.h"
#include "testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

#include <pwd.h>

using namespace Instora::Test;

namespace {

const QString Key = QStringLiteral("k3yQQsecret");
const QByteArray InvalidMessage = "Invalid arguments for --start-server. Expected: --start-server "
                                  "MODE,SOCKET,KEY[,REQUESTER]";
const QByteArray AccountMessage = "Cannot determine which account to accept clients from.";

// The home folder of the administrator account, which a production server takes on
// together with root's identity when its real user id is another account's.
QString realRootHome()
{
    const struct passwd *account = ::getpwuid(0);
    return account ? QFile::decodeName(account->pw_dir) : QStringLiteral("/root");
}

// Where this test puts root's home folder for the servers it starts with the real
// user id 65534, so that their log lands in this test's private folder.
QString privateRootHome()
{
    const QString path = IsolatedEnvironment::current().root() + QStringLiteral("/roothome");
    QDir().mkpath(path);
    return path;
}

// The log files of privileged servers below a home folder.
QStringList serverLogsBelow(const QString &home)
{
    QStringList logs;
    QDirIterator it(home + QStringLiteral("/.local/share"), {QStringLiteral("service-elevated.log")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        logs.append(it.next());
    return logs;
}

// The program, run directly, as uid 65534, or with the real user id 65534 and the
// effective user id 0 (as the platform's authorization helper leaves it).
std::unique_ptr<QProcess> startProgram(const QStringList &args, const QString &runAs,
                                       const QStringList &environment)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"QT_LOGGING_RULES", "TAV_CONSOLE_LOGGING", "SUDO_UID", "PKEXEC_UID"})
        env.remove(QString::fromLatin1(name));
    for (const QString &entry : environment)
        env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));

    const QString program = programCopy(QStringLiteral(INSTORA_BINARYSTUB));
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(env);
    if (runAs == QLatin1String("root")) {
        process->start(program, args);
    } else if (runAs == QLatin1String("nobody")) {
        process->start(QStringLiteral("setpriv"),
                       QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                   QStringLiteral("--clear-groups"), QStringLiteral("--"), program}
                           + args);
    } else {
        // Taking on root's identity points HOME at root's home folder (the variables
        // this test sets are removed or replaced before the log is opened), so the
        // server runs in a mount namespace of its own in which a private folder of
        // this test stands in for that home folder.
        process->start(QStringLiteral("unshare"),
                       QStringList{QStringLiteral("--mount"), QStringLiteral("--propagation"),
                                   QStringLiteral("private"), QStringLiteral("--"),
                                   QStringLiteral("sh"), QStringLiteral("-c"),
                                   QStringLiteral("mount --bind \"$0\" \"$1\" && shift && exec \"$@\""),
                                   privateRootHome(), realRootHome(), QStringLiteral("setpriv"),
                                   QStringLiteral("--ruid=65534"), QStringLiteral("--euid=0"),
                                   QStringLiteral("--"), program}
                           + args);
    }
    process->waitForStarted(10000);
    return process;
}

} // namespace

class tst_ServerStartup : public QObject
{
    Q_OBJECT

    int m_servers = 0;
    bool m_privateRootHome = false;

    // Lines a server of this test wrote into root's real log: they name this test's
    // private folder (the socket path), which no other run shares.
    static QByteArray ownLinesInRealRootLog()
    {
        QByteArray lines;
        const QByteArray ownFolder = QFile::encodeName(IsolatedEnvironment::current().root());
        for (const QString &log : serverLogsBelow(realRootHome())) {
            for (const QByteArray &line : readFile(log).split('\n')) {
                if (line.contains(ownFolder))
                    lines += line + '\n';
            }
        }
        return lines;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A server that takes on root's identity needs a private mount namespace to
        // keep its log out of root's real home folder.
        QProcess probe;
        probe.start(QStringLiteral("unshare"), {QStringLiteral("--mount"), QStringLiteral("true")});
        m_privateRootHome = probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit
            && probe.exitCode() == 0;
    }

    // Nothing of this suite ends up in root's real home folder: every server it starts
    // logs inside the test's private folders.
    void cleanupTestCase()
    {
        const QByteArray written = ownLinesInRealRootLog();
        QVERIFY2(written.isEmpty(), written);
    }

    // A "--start-server" in last position, or alone, is not the server role: the
    // program takes the ordinary road, whatever that road then ends with.
    void switchInLastPositionIsNoServer_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("alone") << QStringList{QStringLiteral("--start-server")};
        QTest::newRow("last") << QStringList{QStringLiteral("--no-file-log"),
                                             QStringLiteral("--start-server")};
    }

    void switchInLastPositionIsNoServer()
    {
        QFETCH(QStringList, args);
        // A data folder of this run alone, where either role would put its log.
        QTemporaryDir data;
        QVERIFY(data.isValid());
        const auto process = startProgram(args, QStringLiteral("root"),
                                          {QStringLiteral("XDG_DATA_HOME=") + data.path()});
        QVERIFY(process->waitForFinished(30000));
        const QByteArray err = process->readAllStandardError();
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QVERIFY2(!err.contains("--start-server. Expected"), err);
        QVERIFY2(err.contains("[orvo.installer.cli]"), err);
        QStringList logs;
        QDirIterator it(data.path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            logs.append(QFileInfo(it.next()).fileName());
        QVERIFY2(!logs.contains(QStringLiteral("service-elevated.log")), qPrintable(logs.join(u' ')));
        QCOMPARE(logs.contains(QStringLiteral("installer.log")), !args.contains(QStringLiteral("--no-file-log")));
    }

    // Requests that cannot be served end with exit code 1 and one message, which
    // never repeats the request.
    void refusedRequests_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("no key") << "PRODUCTION,SOCK" << QStringList() << InvalidMessage;
        // An empty field would move the others: the socket would be taken for the key.
        QTest::newRow("empty field") << "PRODUCTION,," + Key << QStringList() << InvalidMessage;
        QTest::newRow("debug, empty fields before the socket") << "DEBUG,,,SOCK" << QStringList() << InvalidMessage;
        QTest::newRow("debug, trailing comma") << "DEBUG,SOCK," + Key + "," << QStringList() << InvalidMessage;
        QTest::newRow("unknown mode") << "BOGUS,SOCK," + Key << QStringList() << InvalidMessage;
        QTest::newRow("empty") << "" << QStringList() << InvalidMessage;
        QTest::newRow("requester not a number") << "DEBUG,SOCK," + Key + ",abc" << QStringList()
                                                << AccountMessage;
        QTest::newRow("production started by root itself")
            << "PRODUCTION,SOCK," + Key << QStringList() << AccountMessage;
        QTest::newRow("production, bad variables")
            << "PRODUCTION,SOCK," + Key << QStringList{QStringLiteral("SUDO_UID=x")} << AccountMessage;
    }

    void refusedRequests()
    {
        QFETCH(QString, request);
        QFETCH(QStringList, environment);
        QFETCH(QByteArray, message);
        const QString socket = QDir::tempPath() + QStringLiteral("/refused");
        request.replace(QStringLiteral("SOCK"), socket);
        const auto process = startProgram({QStringLiteral("--start-server"), request},
                                          QStringLiteral("root"), environment);
        QVERIFY(process->waitForFinished(30000));
        const QByteArray err = process->readAllStandardError();
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 1);
        QVERIFY2(err.contains(message), err);
        QVERIFY2(!err.contains(Key.toUtf8()), err);
        QVERIFY(!QFile::exists(socket));
        QVERIFY(process->readAllStandardOutput().isEmpty());
    }

    // The account a server accepts is the owner of its socket. SIGTERM ends a server
    // with exit code 0 and takes the socket away.
    void acceptedAccount_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("runAs");
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<uint>("owner");
        QTest::newRow("debug alone, ordinary user") << "DEBUG" << "nobody" << QStringList()
                                                    << uint(NobodyUid);
        QTest::newRow("debug as root") << "DEBUG,SOCK," + Key << "root" << QStringList() << 0u;
        QTest::newRow("debug through sudo") << "DEBUG,SOCK," + Key << "root"
                                            << QStringList{QStringLiteral("SUDO_UID=501")} << 501u;
        QTest::newRow("debug requester wins") << "DEBUG,SOCK," + Key + ",0777" << "root"
                                              << QStringList{QStringLiteral("SUDO_UID=501")}
                                              << 777u;
        QTest::newRow("production, real user asked")
            << "production,SOCK," + Key + ",777" << "ruid-nobody" << QStringList()
            << uint(NobodyUid);
        QTest::newRow("production through pkexec")
            << "PRODUCTION,SOCK," + Key + ",777" << "root"
            << QStringList{QStringLiteral("PKEXEC_UID=1234"), QStringLiteral("SUDO_UID=501")}
            << 1234u;
        QTest::newRow("production through sudo") << "PRODUCTION,SOCK," + Key << "root"
                                                 << QStringList{QStringLiteral("SUDO_UID=501")}
                                                 << 501u;
        QTest::newRow("production started directly by root")
            << "PRODUCTION,SOCK," + Key + ",777" << "root" << QStringList() << 777u;
    }

    void acceptedAccount()
    {
        QFETCH(QString, request);
        QFETCH(QString, runAs);
        QFETCH(QStringList, environment);
        QFETCH(uint, owner);
        const bool production = request.startsWith(QLatin1String("prod"), Qt::CaseInsensitive);
        // A debug request without a key falls back to the built-in key, which only a build
        // configured with one has (optimised builds have none by design).
        if (!request.contains(QLatin1Char(','))
            && Instora::PrivilegeManager::Constants::fallbackAuthorizationKey().isEmpty())
            QSKIP("This build has no built-in key, so a debug request without a key starts no server");
        if (runAs == QLatin1String("ruid-nobody") && !m_privateRootHome)
            QSKIP("This machine cannot make a private mount namespace for root's home folder");
        const QString socket = request.contains(QLatin1String("SOCK"))
            ? privateFolderOf(owner) + QStringLiteral("/srv-%1").arg(++m_servers)
            : QDir::tempPath() + QStringLiteral("/OrvoSoftwareManagementServiceDebug");
        request.replace(QStringLiteral("SOCK"), socket);

        const auto process = startProgram({QStringLiteral("--no-file-log"),
                                           QStringLiteral("--start-server"), request},
                                          runAs, environment);
        if (production) {
            // The server detaches: the started process ends at once with 0.
            QVERIFY(process->waitForFinished(30000));
            QCOMPARE(process->exitCode(), 0);
        }
        const std::optional<uint> socketOwner = waitForSocketOwner(socket);
        QVERIFY2(socketOwner, process->readAllStandardError());
        QCOMPARE(*socketOwner, owner);

        if (production) {
            const pid_t pid = serverPid(socket);
            QVERIFY(pid > 0 && pid != process->processId());
            QCOMPARE(::kill(pid, SIGTERM), 0);
            QVERIFY(waitForProcessEnd(pid, 10000));

            // Its log is in the data folder of the account it ran as: root's home
            // folder for a server that took on root's identity, otherwise the HOME it
            // was given (the XDG variables are among those the start removes).
            const QString home = runAs == QLatin1String("ruid-nobody")
                ? privateRootHome()
                : IsolatedEnvironment::current().home();
            const QStringList logs = serverLogsBelow(home);
            QCOMPARE(logs.size(), 1);
            const QByteArray log = readFile(logs.constFirst());
            QVERIFY2(log.contains("listening on \"" + QFile::encodeName(socket) + '"'), log);
            QVERIFY2(!log.contains(Key.toUtf8()), log);
            QVERIFY2(ownLinesInRealRootLog().isEmpty(), ownLinesInRealRootLog());
        } else {
            process->terminate();
            QVERIFY(process->waitForFinished(10000));
            QCOMPARE(process->exitStatus(), QProcess::NormalExit);
            QCOMPARE(process->exitCode(), 0);
            const QByteArray err = process->readAllStandardError();
            QVERIFY2(err.contains("[elevated-server] started: isDebug=true"), err);
            QVERIFY2(!err.contains(Key.toUtf8()), err);
        }
        QVERIFY(waitForPathGone(socket, 5000));
    }
};

INSTORA_TEST_MAIN(tst_ServerStartup)
#include "tst_serverstartup.moc"
