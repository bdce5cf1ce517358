// Administrator rights belong to the request that obtained them, with real processes: a
// service child running as uid 65534 (the offline installer's service and two front
// ends in one process) installs for front end A, whose program runs as root for a long
// while; front end B then installs a package whose program asks for rights too, and is
// asked itself. Meanwhile another process of the account cannot look into the
// installer's descriptors, and a stop ends the privileged server at once and leaves no
// private folder behind; folders of earlier servers that are gone are swept.

#include "core/terminationsignals.h"
#include "endtoend.h"

#include <QDeadlineTimer>
#include <QLocalServer>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Instora;
using namespace Instora::Test;

namespace {

const RawEntry s_serverEntry("--start-server", serverEntry);

// The sleep of the package's program: a length no other process on the machine uses, so
// that what is left of it can be found.
const QString SleepSeconds = QStringLiteral("611.4801");

// Processes events until the condition holds or the time is up.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return condition();
}

// The offline installer's service with two front ends of its own, A and B, that start
// the server program when asked; the payload is one package "work" with the files and
// programs given. Made in a child's own folder below base; problem() says what failed.
struct TwoFrontEnds
{
    TwoFrontEnds(const QString &base, const QString &program, int serverReadyWaitMs, const QJsonObject &files,
                 const QJsonArray &programs)
        : socket(base + QStringLiteral("/s")), a(program), b(program)
    {
        Service::installRemoteFileEngineHandler();
        setUp = registerPayload(base + QStringLiteral("/payload"),
                                QJsonArray{payloadPackage(QStringLiteral("work"), files, programs)});
        if (setUp)
            return;
        service = std::make_unique<Service::ServiceManager>(Service::ServiceManager::Offline, socket);
        Service::ServiceManagerProbe(*service).setServerReadyWaitMs(serverReadyWaitMs);
        if (!a.connectTo(socket) || !b.connectTo(socket))
            setUp = QStringLiteral("the front ends cannot connect");
    }

    // Printed, with the child's exit code, when the set-up failed.
    std::optional<int> problem() const
    {
        if (!setUp)
            return std::nullopt;
        printLine(setUp->toUtf8());
        return 2;
    }

    QString socket;
    std::optional<QString> setUp;
    std::unique_ptr<Service::ServiceManager> service;
    FrontEndHarness a;
    FrontEndHarness b;
};

// Every start of the privileged server is handed to the test, each through result files
// of its own (resultBase1, resultBase2, ...), with a short keep-alive.
void forwardEveryStartToTest(const QString &resultBase)
{
    PrivilegeManager::RemoteClient::setKeepAliveIntervalMsForTesting(200);
    auto starts = std::make_shared<QAtomicInt>(0);
    PrivilegeManager::AdminAuthorization::setStarterForTesting(
        [starts, resultBase](const QString &started, const QStringList &arguments, const QByteArray &input) {
            const int number = starts->fetchAndAddOrdered(1) + 1;
            return forwardStartToTest(resultBase + QString::number(number), started, arguments, input);
        });
}

// Child: args = server program, the base of the start result files (one per start,
// numbered from 1), root of A, root of B. Prints what happens, line by line, and ends
// when it is told to stop (SIGTERM), which ends the service as the program's own stop
// does.
int runTwoFrontEndsChild(const QStringList &args)
{
    const QString program = args.value(0);
    const QString resultBase = args.value(1);
    const QString rootA = args.value(2);
    const QString rootB = args.value(3);
    forwardEveryStartToTest(resultBase);
    bool stopped = false;
    Core::watchTerminationSignals(QCoreApplication::instance(), [&stopped] { stopped = true; });

    const QString base = useOwnFolders(QDir::tempPath() + QStringLiteral("/svc"));
    // The program leaves the account it ran as, then sleeps in a child that ignores
    // SIGTERM.
    const QByteArray script = "#!/bin/sh\nid -u > \"$1\"\n(trap '' TERM; exec sleep " + SleepSeconds.toUtf8()
        + ") &\nwait\n";
    TwoFrontEnds run(base, program, 30000, QJsonObject{{"bin/run.sh", QJsonArray{script.constData(), 0755}}},
                     QJsonArray{execDirective(QStringLiteral("@PACKAGE_ROOT@/bin/run.sh"),
                                              {QStringLiteral("@PACKAGE_ROOT@/ran")}, true)});
    if (const std::optional<int> failed = run.problem())
        return *failed;
    FrontEndHarness &a = run.a;
    FrontEndHarness &b = run.b;

    if (!a.setInstallFolder(rootA))
        return 4;
    a.startWork(roadAnswers());
    const bool running = waitUntil(
        [&] { return readFile(rootA + QStringLiteral("/work/ran")).endsWith('\n') || a.workResult(); }, 90000);
    printLine(running && !a.workResult() ? "A RUNNING" : "A NOT RUNNING " + a.lastError().toUtf8());

    if (!b.setInstallFolder(rootB))
        return 5;
    b.startWork(roadAnswers());
    waitUntil([&] { return b.workResult().has_value() || stopped; }, 90000);
    printLine(b.workResult() ? (*b.workResult() ? "B GRANTED 1" : "B GRANTED 0") : "B NO ANSWER");
    printLine("B ERROR " + b.lastError().toUtf8());
    for (const QString &reason : a.reasons())
        printLine("A REASON " + reason.toUtf8());
    for (const QString &reason : b.reasons())
        printLine("B REASON " + reason.toUtf8());
    printLine(a.workResult() ? "A ENDED" : "A STILL RUNNING");

    waitUntil([&] { return stopped; }, 120000);
    printLine("STOPPING");
    return 0;
}

// Child: args = server program, the base of the start result files (one per start,
// numbered from 1), root of A, root of B, and how B's front end answers ("no server":
// "ready" at once without starting any; "own server": as front ends do). A's package
// runs two programs with administrator rights, the first until the file "go" beside the
// service appears; B answers its own elevation request while that program runs. Prints
// "A GRANTED", "A ERROR", "B GRANTED" and "B ERROR" lines.
int runAnswerDuringGrantChild(const QStringList &args)
{
    const QString program = args.value(0);
    const QString resultBase = args.value(1);
    const QString rootA = args.value(2);
    const QString rootB = args.value(3);
    forwardEveryStartToTest(resultBase);
    const QString base = useOwnFolders(QDir::tempPath() + QStringLiteral("/during-") + args.value(4).left(2));
    const QString go = base + QStringLiteral("/go");
    const QByteArray first = "#!/bin/sh\nid -u > \"$1\"\ni=0\nwhile [ ! -e \"$2\" ] && [ $i -lt 600 ]; do sleep 0.1; "
                             "i=$((i+1)); done\n";
    // The second also names the processes it runs below: the server it ran in among them.
    const QByteArray second = "#!/bin/sh\nid -u > \"$1\"\np=$PPID\nup=\"\"\nwhile [ \"$p\" -gt 1 ]; do up=\"$up $p\"; "
                              "p=$(cut -d' ' -f4 /proc/$p/stat); done\necho \"$up \" > \"$1.up\"\n";
    TwoFrontEnds run(base, program, 5000,
                     QJsonObject{{"bin/first.sh", QJsonArray{first.constData(), 0755}},
                                 {"bin/second.sh", QJsonArray{second.constData(), 0755}}},
                     QJsonArray{execDirective(QStringLiteral("@PACKAGE_ROOT@/bin/first.sh"),
                                              {QStringLiteral("@PACKAGE_ROOT@/first"), go}, true, 1),
                                execDirective(QStringLiteral("@PACKAGE_ROOT@/bin/second.sh"),
                                              {QStringLiteral("@PACKAGE_ROOT@/second")}, true, 2)});
    if (const std::optional<int> failed = run.problem())
        return *failed;
    FrontEndHarness &a = run.a;
    FrontEndHarness &b = run.b;
    if (args.value(4) == QLatin1String("no server"))
        b.answerReadyWithoutServer();
    if (!a.setInstallFolder(rootA))
        return 3;
    a.startWork(roadAnswers());
    if (!waitUntil([&] { return readFile(rootA + QStringLiteral("/work/first")).endsWith('\n') || a.workResult(); }, 90000))
        return 4;
    // A's grant is in use: its first program runs as root.
    if (!b.setInstallFolder(rootB))
        return 5;
    b.startWork(roadAnswers());
    if (!waitUntil([&] { return b.answered() > 0 || b.workResult(); }, 60000))
        return 6;
    // The service has taken B's answer in; A's next program starts now.
    waitUntil([] { return false; }, 300);
    {
        QFile file(go);
        if (!file.open(QIODevice::WriteOnly))
            return 7;
    }
    waitUntil([&] { return a.workResult() && b.workResult(); }, 90000);
    printLine(a.workResult() ? (*a.workResult() ? "A GRANTED 1" : "A GRANTED 0") : "A NO ANSWER");
    printLine("A ERROR " + a.lastError().toUtf8());
    printLine(b.workResult() ? (*b.workResult() ? "B GRANTED 1" : "B GRANTED 0") : "B NO ANSWER");
    printLine("B ERROR " + b.lastError().toUtf8());
    return 0;
}

// Child: args = a process id and descriptor numbers; tries to open each of that
// process's descriptors and prints the outcome of each: "OPENED" or the error number.
int runPeekChild(const QStringList &args)
{
    QByteArray line;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QByteArray path = "/proc/" + args.at(0).toUtf8() + "/fd/" + args.at(i).toUtf8();
        const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            line += " OPENED";
        } else {
            line += ' ' + QByteArray::number(errno);
        }
    }
    printLine("PEEK" + line);
    return 0;
}

bool makeFolder(const QString &path, uint owner, mode_t mode)
{
    return QDir().mkpath(path) && ::chown(QFile::encodeName(path).constData(), owner, owner) == 0
        && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// A socket file of the account's that nobody listens on any more, as a server that was
// killed leaves it.
bool leaveDeadSocket(const QString &path, uint owner)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const struct sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return bound && ::chown(name.constData(), owner, owner) == 0;
}

QStringList socketFolders(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("tav-*")}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
}

} // namespace

class tst_ElevationGrants : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        qunsetenv("SUDO_UID");
        qunsetenv("PKEXEC_UID");
        // Long enough that a server gone soon after the stop went because it was told to.
        qputenv("INSTORA_TEST_WATCHDOG_MS", "90000");
    }

    void cleanupTestCase()
    {
        qunsetenv("INSTORA_TEST_WATCHDOG_MS");
        // What is left of the programs, whoever was to end them.
        for (const qint64 pid : processesWithCommandLineHolding(SleepSeconds.toUtf8()))
            ::kill(pid_t(pid), SIGKILL);
    }

    void grantServesOnlyItsRequest()
    {
        const QString work = IsolatedEnvironment::current().root() + QStringLiteral("/grants");
        QVERIFY(makeFolder(work, 0, 0755));
        // The installing account's own temporary folder, with what servers that have
        // gone left in it, and what must stay.
        const QString tmp = work + QStringLiteral("/tmp");
        QVERIFY(makeFolder(tmp, NobodyUid, 0700));
        QVERIFY(makeFolder(tmp + QStringLiteral("/tav-dead01"), NobodyUid, 0700));
        QVERIFY(leaveDeadSocket(tmp + QStringLiteral("/tav-dead01/tav_elevated_1"), NobodyUid));
        QVERIFY(makeFolder(tmp + QStringLiteral("/tav-empty1"), NobodyUid, 0700));
        QVERIFY(makeFolder(tmp + QStringLiteral("/tav-live01"), NobodyUid, 0700));
        QLocalServer live;
        live.setSocketOptions(QLocalServer::WorldAccessOption);
        QVERIFY(live.listen(tmp + QStringLiteral("/tav-live01/tav_elevated_2")));
        QVERIFY(makeFolder(tmp + QStringLiteral("/tav-other1"), 4242, 0700));
        const QString rootA = work + QStringLiteral("/a");
        const QString rootB = work + QStringLiteral("/b");
        QVERIFY(makeFolder(rootA, NobodyUid, 0755));
        QVERIFY(makeFolder(rootB, NobodyUid, 0755));

        const QString resultBase = work + QStringLiteral("/start-");
        ChildOptions options = ChildOptions::nobody();
        options.environment = QProcessEnvironment::systemEnvironment();
        options.environment.insert(QStringLiteral("TMPDIR"), tmp);
        std::unique_ptr<QProcess> service(startChild(
            QStringLiteral("service"), {QCoreApplication::applicationFilePath(), resultBase, rootA, rootB}, options));
        const auto logs = [&] { return endToEndLogs(service.get()); };

        // A asks for the rights of its program, named as it will run, and gets them.
        QByteArray start = waitForLine(service.get(), "START ", 60000);
        QVERIFY2(!start.isEmpty(), logs());
        // The folders of servers that have gone are swept when a new one is made.
        QCOMPARE(socketFolders(tmp).filter(QStringLiteral("tav-dead01")), QStringList());
        QCOMPARE(socketFolders(tmp).filter(QStringLiteral("tav-empty1")), QStringList());
        QVERIFY(QFileInfo::exists(tmp + QStringLiteral("/tav-live01/tav_elevated_2")));
        QVERIFY(QFileInfo::exists(tmp + QStringLiteral("/tav-other1")));
        QJsonArray line = QJsonDocument::fromJson(start).array();
        const QString socket = line.at(2).toString().split(QLatin1Char(',')).value(1);
        QCOMPARE(startLikePkexec(line.at(0).toString(), {line.at(1).toString(), line.at(2).toString()},
                                 line.at(3).toString().toUtf8(), NobodyUid),
                 0);
        QVERIFY(writeFile(resultBase + QStringLiteral("1"), "1"));
        QCOMPARE(waitForLine(service.get(), "A ", 90000), QByteArray("RUNNING"));
        QCOMPARE(readFile(rootA + QStringLiteral("/work/ran")), QByteArray("0\n"));
        const pid_t server = serverPid(socket);
        QVERIFY(server > 0);

        // B is asked itself while A's grant lives, and nothing of B runs before its
        // answer, which refuses.
        start = waitForLine(service.get(), "START ", 60000);
        QVERIFY2(!start.isEmpty(), logs() + "\nB's program ran: " + readFile(rootB + QStringLiteral("/work/ran")));
        QVERIFY(!QFileInfo::exists(rootB + QStringLiteral("/work/ran")));
        line = QJsonDocument::fromJson(start).array();
        QVERIFY(line.at(2).toString().split(QLatin1Char(',')).value(1) != socket);
        QVERIFY(writeFile(resultBase + QStringLiteral("2"), "0"));
        QCOMPARE(waitForLine(service.get(), "B GRANTED ", 60000), QByteArray("0"));
        const QByteArray programB = QFile::encodeName(rootB + QStringLiteral("/work/bin/run.sh"));
        QCOMPARE(waitForLine(service.get(), "B ERROR ", 10000),
                 "Cannot run \"" + programB + "\": elevated rights are required, but elevation was not granted");
        QCOMPARE(waitForLine(service.get(), "A REASON ", 10000),
                 "Administrator rights are required to run \"" + QFile::encodeName(rootA + QStringLiteral("/work/bin/run.sh"))
                     + "\".");
        QCOMPARE(waitForLine(service.get(), "B REASON ", 10000),
                 "Administrator rights are required to run \"" + programB + "\".");
        QCOMPARE(waitForLine(service.get(), "A ", 10000), QByteArray("STILL RUNNING"));
        QVERIFY(!QFileInfo::exists(rootB + QStringLiteral("/work/ran")));

        // Another process of the account cannot open the installer's descriptors (the
        // end of the pipe that carried the key among them, while it lasts).
        const QStringList descriptors =
            QDir(QStringLiteral("/proc/%1/fd").arg(service->processId())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
        QVERIFY(!descriptors.isEmpty());
        const ChildResult peek =
            runChild(QStringLiteral("peek"), QStringList{QString::number(service->processId())} + descriptors,
                     ChildOptions::nobody());
        const QByteArray refusals = QByteArray("PEEK") + QByteArray(" " + QByteArray::number(EACCES)).repeated(descriptors.size());
        QCOMPARE(peek.out.trimmed(), refusals);

        // Stopped during the elevated sleep: the privileged server is told to end and
        // does, long before its watchdog would; its last words hold no complaint, and no
        // private folder of the installer is left.
        QCOMPARE(::kill(pid_t(service->processId()), SIGTERM), 0);
        QVERIFY2(service->waitForFinished(60000), logs());
        QVERIFY2(waitForProcessEnd(server, 20000), logs());
        QVERIFY2(!serverLogTail(200).contains("unread bytes"), serverLogTail(200));
        QCOMPARE(socketFolders(tmp), (QStringList{QStringLiteral("tav-live01"), QStringLiteral("tav-other1")}));
    }

    // B's front end answers while A's grant is in use: the privileged session stays A's
    // and A's next program runs as root in it. An answer without a server refuses B; a
    // server of B's own becomes the session once A's work is over, and B's programs run
    // as root in it. Nothing runs as the installing account.
    void answerDuringAnotherGrant_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("ready without a server") << "no server";
        QTest::newRow("a server of its own") << "own server";
    }

    void answerDuringAnotherGrant()
    {
        QFETCH(QString, answer);
        const bool ownServer = answer == QLatin1String("own server");
        const QString work = IsolatedEnvironment::current().root() + QStringLiteral("/during-") + QString::number(ownServer);
        QVERIFY(makeFolder(work, 0, 0755));
        const QString rootA = work + QStringLiteral("/a");
        const QString rootB = work + QStringLiteral("/b");
        QVERIFY(makeFolder(rootA, NobodyUid, 0755));
        QVERIFY(makeFolder(rootB, NobodyUid, 0755));
        const QString resultBase = work + QStringLiteral("/start-");
        std::unique_ptr<QProcess> service(startChild(QStringLiteral("answer during grant"),
                                                     {QCoreApplication::applicationFilePath(), resultBase, rootA, rootB, answer},
                                                     ChildOptions::nobody()));

        // Plays the administrator start for every start asked for, until B's outcome.
        QList<pid_t> servers;
        QHash<QByteArray, QByteArray> said;
        const QDeadlineTimer deadline(150000);
        while (!said.contains("B ERROR") && service->state() != QProcess::NotRunning && !deadline.hasExpired()) {
            service->waitForReadyRead(100);
            while (service->canReadLine()) {
                const QByteArray text = service->readLine().trimmed();
                // "START <line>", or "A GRANTED 1", "B ERROR <text>" and the like.
                const qsizetype space = text.indexOf(' ', text.startsWith("START") ? 0 : 2);
                said.insert(space < 0 ? text : text.left(space), space < 0 ? QByteArray() : text.mid(space + 1));
                if (!text.startsWith("START "))
                    continue;
                const QJsonArray line = QJsonDocument::fromJson(text.mid(6)).array();
                const QString socket = line.at(2).toString().split(QLatin1Char(',')).value(1);
                const bool started = startLikePkexec(line.at(0).toString(), {line.at(1).toString(), line.at(2).toString()},
                                                     line.at(3).toString().toUtf8(), NobodyUid)
                    == 0;
                servers.append(started ? serverPid(socket) : 0);
                QVERIFY(writeFile(resultBase + QString::number(servers.size()), started ? "1" : "0"));
            }
        }
        service->waitForFinished(30000);
        const QByteArray told = "A ERROR " + said.value("A ERROR") + "\nB ERROR " + said.value("B ERROR") + "\n"
            + endToEndLogs(service.get());
        for (const pid_t server : std::as_const(servers)) {
            if (server > 0 && processLives(server)) {
                ::kill(server, SIGTERM);
                waitForProcessEnd(server, 10000);
            }
        }
        QCOMPARE(servers.size(), ownServer ? 2 : 1);
        QVERIFY2(!servers.contains(0), told);
        // Never as the installing account: A's second program ran as root, in A's server.
        const auto ranBelow = [](const QString &root, pid_t server) {
            return readFile(root + QStringLiteral("/work/second.up")).contains(" " + QByteArray::number(server) + " ");
        };
        QCOMPARE(readFile(rootA + QStringLiteral("/work/first")), QByteArray("0\n"));
        QVERIFY2(readFile(rootA + QStringLiteral("/work/second")) == "0\n", told);
        QVERIFY2(ranBelow(rootA, servers.value(0)), readFile(rootA + QStringLiteral("/work/second.up")) + told);
        QVERIFY2(said.value("A GRANTED") == "1", told);
        if (ownServer) {
            QVERIFY2(said.value("B GRANTED") == "1", told);
            QCOMPARE(readFile(rootB + QStringLiteral("/work/second")), QByteArray("0\n"));
            QVERIFY2(ranBelow(rootB, servers.value(1)), readFile(rootB + QStringLiteral("/work/second.up")));
        } else {
            QVERIFY2(said.value("B GRANTED") == "0", told);
            QVERIFY(!QFileInfo::exists(rootB + QStringLiteral("/work/first")));
            QVERIFY2(told.contains("did not become ready"), told);
        }
    }

private:
    static bool writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size() && file.flush();
    }
};

INSTORA_TEST_MAIN(tst_ElevationGrants, {QStringLiteral("service"), runTwoFrontEndsChild},
                  {QStringLiteral("peek"), runPeekChild}, {QStringLiteral("answer during grant"), runAnswerDuringGrantChild})
#include "tst_elevationgrants.moc"
