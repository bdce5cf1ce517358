// The process wrapper forwarded to a real privileged server of root, for a client of
// uid 65534: Execute runs as root, signals come back in order, long programs are waited
// for, and a server that dies ends the wait at once.

#include "remotesession.h"

#include "operations/executeoperation.h"
#include "operations/processprotocol.h"
#include "operations/qprocesswrapper.h"
#include "privilege/elevationscope.h"
#include "privilege/protocol.h"
#include "privilege/remoteserver.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QTimer>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

using namespace Instora;
using namespace Instora::Test;
using Operations::QProcessWrapper;
using PrivilegeManager::ElevationScope;

namespace {

const RawEntry s_serverEntry("--start-server", serverEntry);

// A "Vm...:" value of a /proc status file in KiB; -1 when it cannot be read.
qint64 statusKb(const QString &path, const QByteArray &key)
{
    for (const QByteArray &line : readFile(path).split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// The rest of the first line of `out` that starts with `prefix`; empty when none does.
QByteArray lineValue(const QByteArray &out, const QByteArray &prefix)
{
    for (const QByteArray &line : out.split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size());
    }
    return QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

// Runs Execute with the arguments, on a thread of its own when asked (then the wait
// for the program is one waitForFinished without limit). Prints the outcome, and when
// asked, each piece of output as it arrives.
void execute(const QStringList &arguments, bool elevated, bool onWorkerThread, bool showOutput = false)
{
    const auto run = [&] {
        Operations::ExecuteOperation operation;
        operation.setArguments(arguments);
        operation.setRequiresElevation(elevated);
        if (showOutput) {
            QObject::connect(&operation, &Operations::ExecuteOperation::outputTextChanged,
                             [](const QString &text) { printLine("OUTPUT " + text.trimmed().toUtf8()); });
        }
        QElapsedTimer timer;
        timer.start();
        const bool ok = operation.performOperation();
        printLine((ok ? "OK " : "FAILED ") + QByteArray::number(timer.elapsed()) + ' '
                  + operation.errorString().toUtf8());
    };
    if (!onWorkerThread) {
        run();
        return;
    }
    QThread *thread = QThread::create(run);
    thread->start();
    thread->wait();
    delete thread;
}

// Child: args = socket, scenario, scenario arguments.
int runClient(const QStringList &args)
{
    if (!joinSession(args.value(0))) {
        printLine("NO SESSION");
        return 1;
    }
    const QString scenario = args.value(1);
    const QStringList rest = args.mid(2);
    if (scenario == QLatin1String("execute")) {
        // rest: window of the channel in ms, elevated, worker thread, arguments...
        QProcessWrapper::setChannelTimeoutMsForTesting(rest.value(0).toInt());
        execute(rest.mid(3), rest.value(1) == QLatin1String("1"), rest.value(2) == QLatin1String("1"));
    } else if (scenario == QLatin1String("signals")) {
        ElevationScope scope;
        QProcessWrapper wrapper;
        QStringList seen;
        QEventLoop loop;
        QObject::connect(&wrapper, &QProcessWrapper::started, [&] { seen << "started"; });
        QObject::connect(&wrapper, &QProcessWrapper::readyRead, [&] { seen << "readyRead"; });
        QObject::connect(&wrapper, &QProcessWrapper::finished, [&](int code, QProcess::ExitStatus) {
            seen << QStringLiteral("finished %1").arg(code);
            loop.quit();
        });
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        wrapper.start(QStringLiteral("sh"), {QStringLiteral("-c"),
                                            QStringLiteral("echo one; sleep 0.4; echo two; exit 4")});
        loop.exec();
        printLine("SIGNALS " + seen.join(u',').toUtf8());
        printLine("OUTPUT " + wrapper.readAll().replace('\n', ' '));
    } else if (scenario == QLatin1String("start")) {
        // rest: program, working folder. Started in the server as given, the output read.
        ElevationScope scope;
        QProcessWrapper wrapper;
        if (!rest.value(1).isEmpty())
            wrapper.setWorkingDirectory(rest.value(1));
        wrapper.start(rest.value(0), {});
        const bool started = wrapper.waitForStarted(20000);
        wrapper.waitForFinished(20000);
        printLine((started ? "STARTED 1 " : "STARTED 0 ") + wrapper.errorString().toUtf8());
        printLine("OUTPUT " + wrapper.readAll().trimmed());
    } else if (scenario == QLatin1String("loud")) {
        // rest: program text for sh. Execute runs it in the server on a worker thread;
        // then what the failure says and how much this process's memory grew at most.
        writeFile(QStringLiteral("/proc/self/clear_refs"), "5");
        const qint64 before = statusKb(QStringLiteral("/proc/self/status"), "VmRSS:");
        Operations::ExecuteOperation operation;
        operation.setArguments({QStringLiteral("sh"), QStringLiteral("-c"), rest.value(0)});
        operation.setRequiresElevation(true);
        std::unique_ptr<QThread> worker(QThread::create([&operation] { operation.performOperation(); }));
        worker->start();
        worker->wait();
        printLine("FAILURE " + operation.exitFailureText().toUtf8().toBase64());
        printLine("GROWTH-KB " + QByteArray::number(statusKb(QStringLiteral("/proc/self/status"), "VmHWM:") - before));
    } else if (scenario == QLatin1String("detached")) {
        // rest: file name the program writes its folder into (relative: in that folder).
        for (const bool elevated : {false, true}) {
            std::optional<ElevationScope> scope;
            if (elevated)
                scope.emplace();
            const QString file = rest.value(0) + (elevated ? QStringLiteral(".root") : QStringLiteral(".local"));
            const bool ok = QProcessWrapper::startDetached(
                QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("pwd > ") + file});
            printLine(ok ? "STARTED" : "NOT STARTED");
        }
    } else if (scenario == QLatin1String("stop")) {
        // rest: marker, program text for sh. Execute runs the program in the server on a
        // worker thread; once it runs, it is stopped as the executor stops it: SIGTERM,
        // then SIGKILL after a grace of 1 s.
        Operations::ExecuteOperation operation;
        operation.setArguments({QStringLiteral("sh"), QStringLiteral("-c"),
                                QStringLiteral("echo $$ > ") + rest.value(0) + QStringLiteral("; ") + rest.value(1)});
        operation.setRequiresElevation(true);
        std::unique_ptr<QThread> worker(QThread::create([&operation] { operation.performOperation(); }));
        worker->start();
        const QDeadlineTimer running(20000);
        while (readFile(rest.value(0)).isEmpty() && !running.hasExpired())
            QThread::msleep(20);
        QElapsedTimer stopping;
        stopping.start();
        operation.signalRunningProgram(SIGTERM);
        if (!worker->wait(1000)) {
            operation.signalRunningProgram(SIGKILL);
            worker->wait(30000);
        }
        printLine("STOPPED " + QByteArray::number(stopping.elapsed()) + (worker->isFinished() ? "" : " HANGS"));
    } else if (scenario == QLatin1String("server dies")) {
        // rest: marker, file of root's folder, go file, worker thread. Execute waits for a
        // program that the test ends by killing the server; then file work falls back,
        // then finds a new server. The program's output tells, on the main thread, that
        // the wait for its start is over.
        QProcessWrapper::setChannelTimeoutMsForTesting(3000);
        // A file object whose engine was made while the server ran.
        QFile held(rest.value(1) + QStringLiteral(".held"));
        {
            ElevationScope scope;
            held.exists();
        }
        execute({QStringLiteral("sh"), QStringLiteral("-c"),
                 QStringLiteral("echo $$ > ") + rest.value(0) + QStringLiteral("; echo running; exec sleep 60")},
                true, rest.value(3) == QLatin1String("1"), true);
        const auto tryWrite = [&rest](const QByteArray &label) {
            ElevationScope scope;
            QFile file(rest.value(1));
            const bool ok = file.open(QIODevice::WriteOnly) && file.write("x") == 1 && file.flush();
            printLine(label + (ok ? " written" : " " + file.errorString().toUtf8()));
        };
        tryWrite("WITHOUT SERVER");
        {
            ElevationScope scope;
            const bool ok = held.open(QIODevice::WriteOnly) && held.write("x") == 1 && held.flush();
            printLine("HELD WITHOUT SERVER " + (ok ? QByteArray("written") : held.errorString().toUtf8()));
            held.close();
        }
        // Nor does a program that needs the rights start without them, in any way.
        const QString again = rest.value(0) + QStringLiteral(".again");
        {
            Operations::ExecuteOperation operation;
            operation.setArguments({QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("id -u > ") + again});
            operation.setRequiresElevation(true);
            const bool ok = operation.performOperation();
            printLine((ok ? "AGAIN OK " : "AGAIN FAILED ") + operation.errorString().toUtf8());
        }
        {
            ElevationScope scope;
            const bool started = QProcessWrapper::startDetached(
                QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("id -u > ") + again + QStringLiteral(".detached")});
            printLine(started ? "DETACHED STARTED" : "DETACHED NOT STARTED");
        }
        const QDeadlineTimer deadline(30000);
        while (!QFile::exists(rest.value(2)) && !deadline.hasExpired())
            QThread::msleep(50);
        tryWrite("NEW SERVER");
    }
    return 0;
}

// Child in a private pid namespace of its own: a server of root for root; a program in
// it is stopped, dies at once and is reaped; a bystander gets its id, and with it the
// process group of that id; then the connection closes. Prints whether the bystander
// outlived the server's stop.
int runReusedGroup(const QStringList &)
{
    const QString socket = privateFolderOf(0) + QStringLiteral("/reused");
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--start-server"), QStringLiteral("DEBUG,%1,%2,0").arg(socket, SessionKey)});
    const auto stopServer = qScopeGuard([&server] {
        server.terminate();
        if (!server.waitForFinished(10000))
            server.kill();
    });
    if (!waitForSocketOwner(socket, 15000) || !joinSession(socket, false)) {
        printLine("NO SERVER");
        return 1;
    }
    const QString pidFile = QDir::tempPath() + QStringLiteral("/reused.pid");
    qint64 bystander = 0;
    {
        ElevationScope scope;
        QProcessWrapper wrapper;
        // The server reaches a program only by a path without links, as the service sends it.
        wrapper.start(QFileInfo(QStringLiteral("/bin/sh")).canonicalFilePath(),
                      {QStringLiteral("-c"), QStringLiteral("echo $$ > \"$0\"; exec sleep 600"), pidFile});
        const QDeadlineTimer running(20000);
        while (readFile(pidFile).isEmpty() && !running.hasExpired())
            QThread::msleep(20);
        const qint64 program = readFile(pidFile).trimmed().toLongLong();
        wrapper.terminate();
        if (program <= 0 || !wrapper.waitForFinished(10000)) {
            printLine("PROGRAM DID NOT END");
            return 1;
        }
        bystander = startWithProcessId(program, "/bin/sleep", {"600"});
        if (bystander <= 0) {
            printLine("NO BYSTANDER");
            return 1;
        }
    }
    // The connection has closed: the server lets go of the program's handler. Longer
    // than the server's grace after a stop (a second) and the ends of the connection.
    QThread::msleep(2500);
    printLine(processGone(bystander) ? "BYSTANDER GONE" : "BYSTANDER LIVES");
    ::kill(pid_t(bystander), SIGKILL);
    ::waitpid(pid_t(bystander), nullptr, 0);
    return 0;
}

// A connection that speaks the channel itself.
struct RawConnection
{
    QLocalSocket socket;

    bool open(const QString &path, const QString &key)
    {
        socket.connectToServer(path);
        bool accepted = false;
        return socket.waitForConnected(5000) && PrivilegeManager::serverProvesKey(&socket, key, 5000)
            && PrivilegeManager::exchange(&socket, PrivilegeManager::Constants::Authorize, key,
                                          &accepted, 5000)
            && accepted;
    }
    QByteArray ask(const QString &command, const QByteArray &payload = QByteArray())
    {
        PrivilegeManager::sendChannelPacket(&socket, command, payload);
        QByteArray answer;
        if (!PrivilegeManager::waitUntilWritten(&socket, 5000)
            || PrivilegeManager::readReply(&socket, 5000, &answer) != PrivilegeManager::ReplyStatus::Received)
            return "<no answer>";
        return answer;
    }
};

// Child: commands before "Create" on a raw connection. args = socket.
int runRawClient(const QStringList &args)
{
    namespace P = Operations::ProcessProtocol;
    using PrivilegeManager::encodeValues;
    RawConnection raw;
    if (!raw.open(args.value(0), SessionKey)) {
        printLine("FAIL handshake");
        return 0;
    }
    const QList<std::pair<QLatin1StringView, QByteArray>> expected{
        {P::State, encodeValues(0)},
        {P::ExitCode, encodeValues(0)},
        {P::ReadAll, encodeValues(QByteArray())},
        {P::ErrorString, encodeValues(QString())},
        {P::WaitForStarted, encodeValues(false)},
        {P::Kill, encodeValues(PrivilegeManager::Constants::DefaultReply)},
    };
    for (const auto &[command, answer] : expected) {
        if (raw.ask(QString(command)) != answer) {
            printLine("FAIL " + QByteArray(command.data(), command.size()));
            return 0;
        }
    }
    printLine("PASS");
    return 0;
}

// Child: a program that the server saw start and end on its own, before any wait was
// asked (the server handles its events after every command), still counts as started,
// and its end counts for the first wait. args = socket.
int runRawEndedClient(const QStringList &args)
{
    namespace P = Operations::ProcessProtocol;
    using PrivilegeManager::encodeValues;
    RawConnection raw;
    if (!raw.open(args.value(0), SessionKey)) {
        printLine("FAIL handshake");
        return 0;
    }
    const QByteArray done = encodeValues(PrivilegeManager::Constants::DefaultReply);
    if (raw.ask(PrivilegeManager::Constants::Create, encodeValues(QString(P::QProcess))) != done
        || raw.ask(QString(P::Start),
                   encodeValues(QStringLiteral("sh"), QStringList{QStringLiteral("-c"), QStringLiteral("exit 3")},
                                int(QIODevice::ReadWrite)))
            != done) {
        printLine("FAIL start");
        return 0;
    }
    const QDeadlineTimer deadline(20000);
    while (raw.ask(QString(P::State)) != encodeValues(int(QProcess::NotRunning)) && !deadline.hasExpired())
        QThread::msleep(20);
    const QList<std::pair<QLatin1StringView, QByteArray>> expected{
        {P::State, encodeValues(int(QProcess::NotRunning))},
        {P::WaitForStarted, encodeValues(true)},
        {P::WaitForFinished, encodeValues(true)},
        // Reported once, as QProcess does.
        {P::WaitForFinished, encodeValues(false)},
        {P::WaitForStarted, encodeValues(true)},
        {P::ExitCode, encodeValues(3)},
    };
    for (const auto &[command, answer] : expected) {
        const QByteArray payload = command == P::WaitForStarted || command == P::WaitForFinished
            ? encodeValues(1000)
            : QByteArray();
        if (raw.ask(QString(command), payload) != answer) {
            printLine("FAIL " + QByteArray(command.data(), command.size()));
            return 0;
        }
    }
    printLine("PASS");
    return 0;
}

// A "QProcess" of the test's own whose poll answer holds an unknown name and ends with a
// record cut short.
class ScriptedProcessHandler : public PrivilegeManager::IRemoteHandler
{
public:
    QString type() const override { return QStringLiteral("QProcess"); }
    QString signalPollCommand() const override { return QStringLiteral("GetQProcessSignals"); }
    void handleCreate() override {}
    void handleCommand(PrivilegeManager::RemoteServerReply *reply, const QString &command,
                       QDataStream &) override
    {
        if (command == QLatin1String("QProcess::state"))
            reply->send(int(QProcess::Running));
    }
    QList<QVariant> takeSignals() override
    {
        return {QStringLiteral("started"), QStringLiteral("exited"), QStringLiteral("readyRead"),
                QStringLiteral("finished"), 7, 0, QStringLiteral("errorOccurred")};
    }
};

// A "QProcess" whose program never starts and that answers no question for its cause
// within the channel's window.
class SilentProcessHandler : public PrivilegeManager::IRemoteHandler
{
public:
    QString type() const override { return QStringLiteral("QProcess"); }
    QString signalPollCommand() const override { return QStringLiteral("GetQProcessSignals"); }
    void handleCreate() override {}
    void handleCommand(PrivilegeManager::RemoteServerReply *reply, const QString &command,
                       QDataStream &arguments) override
    {
        if (command == QLatin1String("QProcess::waitForStarted")) {
            int msecs = 0;
            arguments >> msecs;
            reply->send(false);
        } else if (command == QLatin1String("QProcess::state")) {
            reply->send(int(QProcess::NotRunning));
        } else if (command == QLatin1String("QProcess::errorString")) {
            QThread::msleep(1500);
        } else if (command == QLatin1String("QProcess::start")) {
            QString program;
            QStringList programArguments;
            int mode = 0;
            arguments >> program >> programArguments >> mode;
        }
    }
    QList<QVariant> takeSignals() override { return {}; }
};

// A server in this process with one scripted handler, which the remote client uses
// (debug mode, this account) while the object lives.
struct InProcessServer
{
    InProcessServer(const QString &name, const PrivilegeManager::HandlerFactory &factory)
    {
        using namespace PrivilegeManager;
        const QString socket = QDir::tempPath() + QLatin1Char('/') + name;
        server.registerHandlerFactory(factory);
        server.init(socket, SessionKey, Constants::Mode::Debug, PeerIdentity::ofCurrentProcess());
        server.start();
        RemoteClient::instance()->init(socket, SessionKey, Constants::Mode::Debug,
                                       Constants::StartAs::CurrentUser);
        RemoteClient::instance()->setServerRunning(true);
    }
    ~InProcessServer() { PrivilegeManager::RemoteClient::instance()->setServerRunning(false); }

    PrivilegeManager::RemoteServer server;
};

} // namespace

class tst_RemoteProcess : public QObject
{
    Q_OBJECT

private:
    int m_count = 0;
    QString m_socket;
    QString m_dir;
    std::unique_ptr<QProcess> m_server;

    QByteArray client(const QStringList &args, const ChildOptions &extra = ChildOptions::nobody())
    {
        ChildOptions options = extra;
        options.timeoutMs = 120000;
        const ChildResult result = runChild(QStringLiteral("client"), QStringList{m_socket} + args, options);
        return result.out + (result.exitCode == 0 ? QByteArray() : result.err);
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_socket = privateFolderOf(NobodyUid) + QStringLiteral("/procs");
        m_dir = rootOwnedFolder(QStringLiteral("rootprocs"));
        m_server = startRootServer(m_socket);
        QVERIFY(m_server);
    }

    void cleanupTestCase() { stopRootServer(m_server); }

    void execute_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("window");
        QTest::addColumn<bool>("worker");
        QTest::addColumn<QByteArray>("outcome");
        // The end of the text; for a start that fails, its start, followed by the cause.
        QTest::addColumn<QByteArray>("ending");
        const QString out = m_dir + QStringLiteral("/uid");
        QTest::newRow("runs as root") << QStringList{"sh", "-c", "id -u > " + out} << "30000" << false
                                      << QByteArray("OK") << QByteArray();
        // Longer than three windows of the channel, waited for without limit.
        QTest::newRow("longer than the window") << QStringList{"sleep", "3.5"} << "1000" << true
                                                << QByteArray("OK") << QByteArray();
        // More standard error than one packet of the channel carries, read in chunks.
        QTest::newRow("70 MB of standard error")
            << QStringList{"sh", "-c", "head -c 73400320 /dev/zero | tr '\\000' e >&2"} << "30000" << true
            << QByteArray("OK") << QByteArray();
        QTest::newRow("wrong exit code") << QStringList{"sh", "-c", "exit 3"} << "30000" << true
                                         << QByteArray("FAILED")
                                         << QByteArray(" Execution failed (Unexpected exit code: 3): \"sh -c exit 3\"");
        // Root's own folder, which the client cannot even look into.
        const QString missing = m_dir + QStringLiteral("/missing");
        for (const bool worker : {false, true}) {
            QTest::addRow("no such program, %s", worker ? "worker thread" : "main thread")
                << QStringList{missing} << "30000" << worker << QByteArray("FAILED")
                << (" Cannot start: \"" + missing.toUtf8() + "\": ");
        }
    }

    void execute()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, window);
        QFETCH(bool, worker);
        QFETCH(QByteArray, outcome);
        QFETCH(QByteArray, ending);
        const QByteArray out = client(QStringList{QStringLiteral("execute"), window, QStringLiteral("1"),
                                                  worker ? QStringLiteral("1") : QStringLiteral("0")}
                                      + arguments);
        QVERIFY2(out.startsWith(outcome + ' '), out);
        if (QByteArray(QTest::currentDataTag()) == "runs as root")
            QCOMPARE(readFile(m_dir + QStringLiteral("/uid")), QByteArray("0\n"));
        if (ending.endsWith(": ")) {
            // The cause is the server's: the program is missing, not a guess of the client's.
            const QByteArray line = out.trimmed();
            const QByteArray cause = line.mid(line.indexOf(ending) + ending.size());
            QVERIFY2(line.contains(ending) && cause.contains("No such file or directory"), out);
        } else if (!ending.isEmpty()) {
            QVERIFY2(out.trimmed().endsWith(ending), out);
        }
    }

    // Root reaches a program exactly as it was named: from "/", no link followed on the
    // way, no folder and no program file that another account could change; a script so
    // started still finds its own folder through its name. The working folder likewise.
    void programReachedExactly_data()
    {
        QTest::addColumn<QString>("program"); // below the suite's folder of root's
        QTest::addColumn<QString>("workingDirectory");
        QTest::addColumn<QByteArray>("outcome"); // the output, or the start of the refusal
        QTest::newRow("root's script, finding its folder") << "/tools/self.sh" << "" << QByteArray("OUTPUT beside");
        QTest::newRow("in a working folder of root's") << "/tools/self.sh" << "/tools" << QByteArray("OUTPUT beside");
        QTest::newRow("through a linked folder")
            << "/linked/self.sh" << "" << QByteArray("STARTED 0 \"@D@/linked\" is a symbolic link");
        QTest::newRow("a linked program") << "/tools/link.sh" << ""
                                          << QByteArray("STARTED 0 \"@D@/tools/link.sh\" is a symbolic link");
        QTest::newRow("another account's program")
            << "/tools/theirs.sh" << "" << QByteArray("STARTED 0 \"@D@/tools/theirs.sh\" belongs to another account");
        QTest::newRow("a program of mode 0777")
            << "/tools/open.sh" << "" << QByteArray("STARTED 0 \"@D@/tools/open.sh\" is writable by other accounts");
        QTest::newRow("a working folder through a link")
            << "/tools/self.sh" << "/linked" << QByteArray("STARTED 0 \"@D@/linked\" is a symbolic link");
    }

    void programReachedExactly()
    {
        QFETCH(QString, program);
        QFETCH(QString, workingDirectory);
        QFETCH(QByteArray, outcome);
        const QString tools = m_dir + QStringLiteral("/tools");
        if (!QFileInfo::exists(tools)) {
            QVERIFY(QDir().mkpath(tools));
            const auto script = [&tools](const QString &name, uint owner, mode_t mode) {
                const QString path = tools + QLatin1Char('/') + name;
                QFile file(path);
                return file.open(QIODevice::WriteOnly)
                    && file.write("#!/bin/sh\ncat \"$(dirname \"$0\")/beside.txt\"\n") > 0 && file.flush()
                    && ::chown(QFile::encodeName(path).constData(), owner, owner) == 0
                    && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
            };
            QVERIFY(script(QStringLiteral("self.sh"), 0, 0755));
            QVERIFY(script(QStringLiteral("theirs.sh"), 4242, 0755));
            QVERIFY(script(QStringLiteral("open.sh"), 0, 0777));
            QFile beside(tools + QStringLiteral("/beside.txt"));
            QVERIFY(beside.open(QIODevice::WriteOnly) && beside.write("beside\n") == 7);
            beside.close();
            QVERIFY(QFile::link(tools + QStringLiteral("/self.sh"), tools + QStringLiteral("/link.sh")));
            QVERIFY(QFile::link(tools, m_dir + QStringLiteral("/linked")));
        }
        const QByteArray out = client({QStringLiteral("start"), m_dir + program,
                                       workingDirectory.isEmpty() ? QString() : m_dir + workingDirectory});
        outcome.replace("@D@", QFile::encodeName(m_dir));
        QVERIFY2(out.contains(outcome), out + "\nexpected: " + outcome);
    }

    void signalsInServerOrder()
    {
        const QByteArray out = client({QStringLiteral("signals")});
        QVERIFY2(out.contains("OUTPUT one two"), out);
        const qsizetype at = out.indexOf("SIGNALS ");
        const QByteArray list = out.mid(at + 8, out.indexOf('\n', at) - at - 8);
        const QList<QByteArray> seen = list.split(',');
        QVERIFY2(seen.size() >= 3 && seen.first() == "started" && seen.last() == "finished 4", list);
        for (qsizetype i = 1; i < seen.size() - 1; ++i)
            QCOMPARE(seen.at(i), QByteArray("readyRead"));
    }

    void commandsBeforeCreate()
    {
        const ChildResult result = runChild(QStringLiteral("raw"), {m_socket}, ChildOptions::nobody());
        QCOMPARE(result.out.trimmed(), QByteArray("PASS"));
    }

    void programEndedBeforeTheWait()
    {
        const ChildResult result = runChild(QStringLiteral("raw ended"), {m_socket}, ChildOptions::nobody());
        QCOMPARE(result.out.trimmed(), QByteArray("PASS"));
    }

    // A stop reaches a program in the server: within the executor's grace it ends, by
    // SIGTERM or, when it ignores that, by SIGKILL; the wait for it ends with it. What it
    // started ends with it, also a child that ignores SIGTERM and outlives it.
    void stopReachesTheServer_data()
    {
        QTest::addColumn<QString>("program");
        QTest::newRow("ends on SIGTERM") << "exec sleep 60";
        QTest::newRow("ignores SIGTERM") << "trap '' TERM; while :; do sleep 0.2; done";
        QTest::newRow("its child ignores SIGTERM")
            << "( trap '' TERM; exec sleep 300 ) & echo $! > MARKER.child; exec sleep 60";
    }

    void stopReachesTheServer()
    {
        QFETCH(QString, program);
        const QString marker = IsolatedEnvironment::current().root() + QStringLiteral("/stop-%1").arg(++m_count);
        program.replace(QStringLiteral("MARKER"), marker);
        std::unique_ptr<QProcess> child(
            startChild(QStringLiteral("client"), {m_socket, QStringLiteral("stop"), marker, program},
                       ChildOptions::nobody()));
        const QByteArray stopped = waitForLine(child.get(), "STOPPED ", 60000);
        child->waitForFinished(10000);
        QVERIFY2(!stopped.isEmpty() && !stopped.contains("HANGS"), stopped + child->readAllStandardError());
        QVERIFY2(stopped.toInt() < 5000, stopped);
        const pid_t pid = readFile(marker).trimmed().toInt();
        QVERIFY(pid > 0);
        QVERIFY(waitForProcessEnd(pid, 5000));
        if (const pid_t child = readFile(marker + QStringLiteral(".child")).trimmed().toInt(); child > 0) {
            const bool ended = waitForProcessEnd(child, 5000);
            if (!ended)
                ::kill(child, SIGKILL);
            QVERIFY(ended);
        }
    }

    // A program that was stopped and reaped in the server left an id that a bystander got,
    // with the process group of that id: the server's end of the stop never reaches it.
    void reusedGroupIsNeverSignalled()
    {
        if (!pidNamespacesAvailable())
            QSKIP("needs root and unshare for a private pid namespace");
        ChildOptions options;
        options.inPidNamespace = true;
        options.timeoutMs = 120000;
        const ChildResult result = runChild(QStringLiteral("reused group"), {}, options);
        QVERIFY2(result.out.contains("BYSTANDER LIVES"), result.out + result.err);
    }

    // A program in the server runs with the server's environment: of the client's only
    // the language, locale and time zone come along, and only values that name no file of
    // the user's choosing (the C library would have root parse it). A zone named below
    // the system's zone folder, and a rule, still pass; a value that does not pass leaves
    // the server's own.
    void elevatedProgramEnvironment_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("passes");
        QTest::newRow("locale") << "LC_TIME" << "C.UTF-8" << true;
        QTest::newRow("zone name") << "TZ" << "Europe/Vienna" << true;
        QTest::newRow("zone rule") << "TZ" << "CET-1CEST,M3.5.0,M10.5.0/3" << true;
        QTest::newRow("absolute locale path") << "LC_ALL" << "/home/client/locale" << false;
        QTest::newRow("relative locale path") << "LANG" << "../../home/client/locale" << false;
        QTest::newRow("locale path after a name") << "LC_MESSAGES" << "de_DE/../../../home/client/locale" << false;
        QTest::newRow("absolute zone file") << "TZ" << "/home/client/zone" << false;
        QTest::newRow("zone file after a colon") << "TZ" << ":/home/client/zone" << false;
        QTest::newRow("zone name that climbs") << "TZ" << "../../../home/client/zone" << false;
    }

    void elevatedProgramEnvironment()
    {
        QFETCH(QString, name);
        QFETCH(QString, value);
        QFETCH(bool, passes);
        const QString out = m_dir + QStringLiteral("/env");
        QFile::remove(out);
        ChildOptions options = ChildOptions::nobody();
        options.environment = QProcessEnvironment::systemEnvironment();
        options.environment.insert(QStringLiteral("HOME"), QStringLiteral("/home/client"));
        options.environment.insert(QStringLiteral("BASH_ENV"), QStringLiteral("/home/client/.evil"));
        options.environment.insert(QStringLiteral("PYTHONPATH"), QStringLiteral("/home/client/py"));
        options.environment.insert(name, value);
        const QByteArray result = client({QStringLiteral("execute"), QStringLiteral("30000"), QStringLiteral("1"),
                                          QStringLiteral("1"), QStringLiteral("sh"), QStringLiteral("-c"),
                                          QStringLiteral("echo \"$HOME|${BASH_ENV-unset}|${PYTHONPATH-unset}|${%1-unset}\" > ")
                                                  .arg(name)
                                              + out},
                                         options);
        QVERIFY2(result.startsWith("OK "), result);
        const QByteArray own = qEnvironmentVariableIsSet(name.toLatin1().constData()) ? qgetenv(name.toLatin1().constData())
                                                                                     : QByteArray("unset");
        QCOMPARE(readFile(out), qgetenv("HOME") + "|unset|unset|" + (passes ? value.toUtf8() : own) + "\n");
    }

    void detachedStartsInCallersFolder()
    {
        const QString folder = IsolatedEnvironment::current().root() + QStringLiteral("/callers");
        QDir().mkpath(folder);
        QVERIFY(::chown(QFile::encodeName(folder).constData(), NobodyUid, NobodyUid) == 0);
        ChildOptions options = ChildOptions::nobody();
        options.workingDirectory = folder;
        const QByteArray out = client({QStringLiteral("detached"), QStringLiteral("pwd")}, options);
        QCOMPARE(out.count("STARTED"), 2);
        QVERIFY2(!out.contains("NOT STARTED"), out);
        for (const QString &suffix : {QStringLiteral(".local"), QStringLiteral(".root")}) {
            const QString file = folder + QStringLiteral("/pwd") + suffix;
            QDeadlineTimer deadline(10000);
            while (readFile(file).isEmpty() && !deadline.hasExpired())
                QThread::msleep(50);
            QCOMPARE(readFile(file), folder.toUtf8() + '\n');
        }
    }

    // Unknown names in a poll answer are skipped one by one; a record cut short at the end
    // is not read past.
    void pollAnswerIsReadCarefully()
    {
        using namespace PrivilegeManager;
        InProcessServer running(QStringLiteral("scripted"), [] { return new ScriptedProcessHandler; });
        QVERIFY(running.server.isListening());
        {
            ElevationScope scope;
            QProcessWrapper wrapper;
            QStringList seen;
            connect(&wrapper, &QProcessWrapper::started, this, [&] { seen << "started"; });
            connect(&wrapper, &QProcessWrapper::readyRead, this, [&] { seen << "readyRead"; });
            connect(&wrapper, &QProcessWrapper::finished, this,
                    [&](int code, QProcess::ExitStatus status) {
                        seen << QStringLiteral("finished %1 %2").arg(code).arg(int(status));
                    });
            connect(&wrapper, &QProcessWrapper::errorOccurred, this, [&] { seen << "errorOccurred"; });
            QCOMPARE(wrapper.state(), QProcess::Running);
            wrapper.processSignals();
            QCOMPARE(seen, QStringList({"started", "readyRead", "finished 7 0"}));
        }
    }

    // A start that fails while the question for its cause goes unanswered still says why.
    void failedStartWithoutAnAnswerSaysWhy()
    {
        using namespace PrivilegeManager;
        InProcessServer running(QStringLiteral("silent"), [] { return new SilentProcessHandler; });
        QVERIFY(running.server.isListening());
        QProcessWrapper::setChannelTimeoutMsForTesting(1000);
        {
            ElevationScope scope;
            QProcessWrapper wrapper;
            wrapper.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("exit 0")});
            QVERIFY(!wrapper.waitForStarted(5000));
            QCOMPARE(wrapper.errorString(), QProcessWrapper::lostConnectionText());
        }
        QProcessWrapper::setChannelTimeoutMsForTesting(0);
    }

    // A program in the server that writes 100 MB of lines to its standard error and
    // fails: the server reads that output as it comes and keeps only its end, and so does
    // the service's side; the failure names the exit code and the last words. Measured
    // as how far each side's peak memory grew during the run.
    void loudFailingProgramInTheServer()
    {
        // Memory the sanitizer keeps aside after it is freed counts as resident: a small
        // quarantine, so that what is measured is what each side holds.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           environment.value(QStringLiteral("ASAN_OPTIONS"))
                               + QStringLiteral(":quarantine_size_mb=4:thread_local_quarantine_size_kb=64"));
        const QString socket = privateFolderOf(NobodyUid) + QStringLiteral("/loud");
        std::unique_ptr<QProcess> server = startRootServer(socket, environment);
        QVERIFY(server);
        const QString status = QStringLiteral("/proc/%1/status").arg(server->processId());
        QVERIFY(writeFile(QStringLiteral("/proc/%1/clear_refs").arg(server->processId()), "5"));
        const qint64 serverBefore = statusKb(status, "VmRSS:");

        ChildOptions options = ChildOptions::nobody();
        options.environment = environment;
        options.timeoutMs = 300000;
        const ChildResult result = runChild(
            QStringLiteral("client"),
            {socket, QStringLiteral("loud"),
             QStringLiteral("yes 'a line of the error output of the program' | head -n 2400000 >&2; "
                            "echo 'the last words' >&2; exit 3")},
            options);
        const qint64 serverGrowthMb = (statusKb(status, "VmHWM:") - serverBefore) / 1024;
        stopRootServer(server);
        const qint64 clientGrowthMb = lineValue(result.out, "GROWTH-KB ").toLongLong() / 1024;
        qInfo("peak memory growth: server %lld MB, service's side %lld MB", serverGrowthMb, clientGrowthMb);
        QVERIFY2(result.exitCode == 0, result.out + result.err.right(3000));
        const QByteArray failure = QByteArray::fromBase64(lineValue(result.out, "FAILURE "));
        QVERIFY2(failure.startsWith("sh ended with exit code 3\n") && failure.endsWith("\nthe last words"),
                 failure.constData());
        QCOMPARE(failure.count('\n'), 5);
        // Holding the output takes more than the 100 MB it has; the sanitizer's quarantine
        // and allocator caches take some.
        QVERIFY2(serverGrowthMb >= 0 && serverGrowthMb < 64, QByteArray::number(serverGrowthMb).constData());
        QVERIFY2(clientGrowthMb >= 0 && clientGrowthMb < 64, QByteArray::number(clientGrowthMb).constData());
    }

    // The server killed while Execute waits for its program: the program ends with the
    // server, and the Execute fails within the channel's window (3 s here), whether it waits in waitForFinished (worker thread)
    // or for the polled "finished" (main thread); file work goes local while no server
    // runs and to the next server once one does.
    void serverDiesDuringWait_data()
    {
        QTest::addColumn<bool>("worker");
        QTest::addColumn<QByteArray>("error");
        QTest::newRow("waitForFinished") << true
                                         << QByteArray("The connection to the privileged server was lost while running \"sh -c");
        QTest::newRow("polled signals") << false << QByteArray("Program crashed: \"sh -c");
    }

    void serverDiesDuringWait()
    {
        QFETCH(bool, worker);
        QFETCH(QByteArray, error);
        const QString socket = privateFolderOf(NobodyUid) + QStringLiteral("/dying-%1").arg(worker);
        std::unique_ptr<QProcess> server = startRootServer(socket);
        QVERIFY(server);
        const QString tag = QString::number(worker);
        const QString marker = IsolatedEnvironment::current().root() + QStringLiteral("/running") + tag;
        const QString target = m_dir + QStringLiteral("/after") + tag;
        const QString go = IsolatedEnvironment::current().root() + QStringLiteral("/go") + tag;
        const ChildOptions options = ChildOptions::nobody();
        std::unique_ptr<QProcess> child(startChild(
            QStringLiteral("client"),
            {socket, QStringLiteral("server dies"), marker, target, go, tag}, options));

        QDeadlineTimer deadline(30000);
        while (readFile(marker).isEmpty() && !deadline.hasExpired())
            QThread::msleep(50);
        const pid_t program = readFile(marker).trimmed().toInt();
        QVERIFY(program > 0);
        // On the main thread the output comes through the poll, which runs only once the
        // wait for the start is over: the server dies while Execute waits for the end.
        if (!worker)
            QCOMPARE(waitForLine(child.get(), "OUTPUT ", 30000), QByteArray("running"));
        ::kill(pid_t(server->processId()), SIGKILL);
        QVERIFY(server->waitForFinished(10000));
        // The server's program went with it.
        QVERIFY(waitForProcessEnd(program, 5000));

        const QByteArray failed = waitForLine(child.get(), "FAILED ", 3000);
        QVERIFY2(!failed.isEmpty(), child->readAllStandardError());
        QVERIFY2(failed.mid(failed.indexOf(' ') + 1).startsWith(error), failed);
        // Nothing falls back to this process's rights: neither file work nor programs.
        QCOMPARE(waitForLine(child.get(), "WITHOUT SERVER ", 10000),
                 "Administrator rights are needed for \"" + QFile::encodeName(target)
                     + "\", but the privileged server cannot be reached");
        QVERIFY(!QFile::exists(target));
        // Nor does a file object that found the server earlier: its work fails as the
        // server's, never tried with this process's rights.
        const QByteArray held = waitForLine(child.get(), "HELD WITHOUT SERVER ", 10000);
        QVERIFY2(held == "The privileged server did not answer"
                     || held == "Administrator rights are needed for \"" + QFile::encodeName(target) + ".held"
                             + "\", but the privileged server cannot be reached",
                 held);
        QVERIFY(!QFile::exists(target + QStringLiteral(".held")));
        const QByteArray again = waitForLine(child.get(), "AGAIN ", 10000);
        QVERIFY2(again.startsWith("FAILED ")
                     && again.endsWith(QProcessWrapper::unreachableServerText().toUtf8()),
                 again);
        QCOMPARE(waitForLine(child.get(), "DETACHED ", 10000), QByteArray("NOT STARTED"));
        QThread::msleep(500);
        QVERIFY(!QFile::exists(marker + QStringLiteral(".again")));
        QVERIFY(!QFile::exists(marker + QStringLiteral(".again.detached")));

        // The killed server left its name behind; a new one needs it free.
        QFile::remove(socket);
        std::unique_ptr<QProcess> next = startRootServer(socket);
        QVERIFY(next);
        QVERIFY(QFile(go).open(QIODevice::WriteOnly));
        const QByteArray written = waitForLine(child.get(), "NEW SERVER ", 20000);
        child->waitForFinished(10000);
        stopRootServer(next);
        QVERIFY2(written == "written", written + child->readAllStandardError());
        QCOMPARE(readFile(target), QByteArray("x"));
    }
};

INSTORA_TEST_MAIN(tst_RemoteProcess, {QStringLiteral("client"), runClient},
                  {QStringLiteral("reused group"), runReusedGroup},
                  {QStringLiteral("raw"), runRawClient}, {QStringLiteral("raw ended"), runRawEndedClient})
#include "tst_remoteprocess.moc"
