#pragma once

// The whole road of an elevation with real processes: a "service" child running as
// uid 65534 (the installation service and a front end in one process, as in the
// program) installs a package whose program needs administrator rights, so the service
// asks for them;
// its administrator-start layer hands the start to this test, which runs as root and
// starts the server directly through the same layer; the server proves itself, is kept
// alive while the service lives, and ends by its watchdog after the service is killed.

#include "elevationharness.h"
#include "elevationkit.h"
#include "privilege/remotefileenginehandler.h"
#include "privilege/remoteserver.h"
#include "servertesthelpers.h"
#include "service/elevatedserver.h"
#include "servicekit.h"
#include "testsupport.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>

#include <memory>

namespace Instora::Test {

// The start request of the child's front end, handed to the test: one line on standard
// output; the outcome comes back as a file the test writes.
inline bool forwardStartToTest(const QString &resultFile, const QString &program,
                               const QStringList &arguments, const QByteArray &input)
{
    // The standard input the start hands over comes last.
    QJsonArray line{program};
    for (const QString &argument : arguments)
        line.append(argument);
    line.append(QString::fromUtf8(input));
    printLine("START " + QJsonDocument(line).toJson(QJsonDocument::Compact));
    const QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        const QByteArray result = readFile(resultFile);
        if (!result.isEmpty())
            return result == "1";
        QThread::msleep(50);
    }
    return false;
}

// Child: args = server program, how the start goes ("forward", "refuse", "nothing"),
// keep-alive interval, the service's wait for the server, the result file, and how long
// (seconds) the package's elevated program runs: while it runs, the request's elevated
// work goes on.
inline int runServiceChild(const QStringList &args)
{
    const QString program = args.value(0);
    const QString how = args.value(1);
    PrivilegeManager::RemoteClient::setKeepAliveIntervalMsForTesting(args.value(2).toInt());
    const int readyLimitMs = args.value(3).toInt();
    const QString resultFile = args.value(4);
    PrivilegeManager::AdminAuthorization::setStarterForTesting(
        [how, resultFile](const QString &started, const QStringList &arguments, const QByteArray &input) {
            if (how == QLatin1String("forward"))
                return forwardStartToTest(resultFile, started, arguments, input);
            return how == QLatin1String("nothing");
        });

    const QString base = useOwnFolders(QDir::tempPath() + QStringLiteral("/svc-%1").arg(QCoreApplication::applicationPid()));
    Service::installRemoteFileEngineHandler();
    const std::optional<QString> problem = registerPayload(
        base + QStringLiteral("/payload"),
        QJsonArray{payloadPackage(QStringLiteral("work"), QJsonObject{{"w.txt", QJsonArray{"w", 0644}}},
                                  QJsonArray{execDirective(QStringLiteral("/bin/sleep"),
                                                           {QString::number(args.value(5).toInt())}, true)})});
    if (problem) {
        printLine(problem->toUtf8());
        return 2;
    }
    const QString socket = base + QStringLiteral("/svc");
    Service::ServiceManager service(Service::ServiceManager::Offline, socket);
    Service::ServiceManagerProbe(service).setServerReadyWaitMs(readyLimitMs);
    FrontEndHarness frontEnd(program);
    if (!frontEnd.connectTo(socket))
        return 3;
    const std::optional<bool> granted = frontEnd.requestWork(readyLimitMs + 60000, roadAnswers());
    printLine(granted ? (*granted ? "GRANTED 1" : "GRANTED 0") : "NO ANSWER");
    return 0;
}

// The raw entry of the server role in the test executable: the watchdog seam from the
// environment the test set, then the program's own start-up.
inline int serverEntry(int argc, char **argv)
{
    const int watchdogMs = qEnvironmentVariableIntValue("INSTORA_TEST_WATCHDOG_MS");
    if (watchdogMs > 0)
        PrivilegeManager::RemoteServer::setWatchdogIntervalMsForTesting(watchdogMs);
    return Service::runElevatedServer(argc, argv, 1);
}

// The next line of the child's output that begins with the prefix (without it).
inline QByteArray waitForLine(QProcess *process, const QByteArray &prefix, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        while (process->canReadLine()) {
            const QByteArray line = process->readLine().trimmed();
            if (line.startsWith(prefix))
                return line.mid(prefix.size());
        }
        if (deadline.hasExpired() || process->state() == QProcess::NotRunning)
            return QByteArray();
        process->waitForReadyRead(100);
    }
}

struct EndToEndTimes
{
    int keepAliveMs;
    int watchdogMs;
    int outliveMs;
};

// What the service and the privileged server last logged: for a failure's message.
inline QByteArray endToEndLogs(QProcess *service)
{
    return "--- service\n" + service->readAllStandardError().right(6000) + serverLogTail();
}

// The root side of the road: the start is made as pkexec makes it. While the package's
// elevated program runs, the service keeps the server alive well past the watchdog's
// interval; after the service is killed, the watchdog ends it. The key is on no command
// line meanwhile. Fails the running test through QVERIFY.
inline void runEndToEnd(const QString &serverProgram, const EndToEndTimes &times)
{
    qunsetenv("SUDO_UID");
    qunsetenv("PKEXEC_UID");
    const QString resultFile = QDir::tempPath() + QStringLiteral("/start-result");
    QFile::remove(resultFile);
    std::unique_ptr<QProcess> service(startChild(
        QStringLiteral("service"),
        {serverProgram, QStringLiteral("forward"), QString::number(times.keepAliveMs),
         QStringLiteral("30000"), resultFile, QString::number(times.outliveMs / 1000 + 120)},
        ChildOptions::nobody()));

    const QByteArray start = waitForLine(service.get(), "START ", 30000);
    QVERIFY2(!start.isEmpty(), endToEndLogs(service.get()));
    const QJsonArray line = QJsonDocument::fromJson(start).array();
    QCOMPARE(line.size(), 4);
    QCOMPARE(line.at(0).toString(), serverProgram);
    QCOMPARE(line.at(1).toString(), QStringLiteral("--start-server"));
    const QStringList request = line.at(2).toString().split(QLatin1Char(','));
    QCOMPARE(request.size(), 4);
    QCOMPARE(request.at(0), QStringLiteral("PRODUCTION"));
    QCOMPARE(request.at(2), QStringLiteral("-"));
    QCOMPARE(request.at(3), QString::number(NobodyUid));
    const QString socket = request.at(1);
    const QByteArray input = line.at(3).toString().toUtf8();
    const QByteArray key = input.trimmed();
    QVERIFY(!key.isEmpty() && input.endsWith('\n'));

    QByteArray errors;
    const int code = startLikePkexec(line.at(0).toString(), {line.at(1).toString(), line.at(2).toString()},
                                     input, NobodyUid, &errors);
    {
        QFile file(resultFile);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(code == 0 ? "1" : "0") == 1);
    }
    QVERIFY2(code == 0, errors + endToEndLogs(service.get()));

    QVERIFY2(waitForSocketOwner(socket, 15000) == std::optional<uint>(NobodyUid), endToEndLogs(service.get()));
    const pid_t server = serverPid(socket);
    QVERIFY(server > 0);

    // Kept alive by the service well past the watchdog's interval, while its program runs.
    QThread::msleep(ulong(times.outliveMs));
    QVERIFY2(processLives(server), endToEndLogs(service.get()));
    QVERIFY(QFile::exists(socket));
    QCOMPARE(processesWithCommandLineHolding(key), QList<qint64>());

    service->kill();
    QVERIFY(service->waitForFinished(10000));
    QElapsedTimer sinceKill;
    sinceKill.start();
    QVERIFY2(waitForProcessEnd(server, times.watchdogMs + 15000), endToEndLogs(service.get()));
    const qint64 elapsed = sinceKill.elapsed();
    QVERIFY2(elapsed >= times.watchdogMs - times.keepAliveMs - 500, QByteArray::number(elapsed));
    QVERIFY2(elapsed <= times.watchdogMs + 5000, QByteArray::number(elapsed));
    QVERIFY(waitForPathGone(socket, 2000));
}

} // namespace Instora::Test
