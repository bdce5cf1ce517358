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
                               const QStringList &arguments)
{
    QJsonArray line{program};
    for (const QString &argument : arguments)
        line.append(argument);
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
// keep-alive interval, the service's wait for the server, the result file.
inline int runServiceChild(const QStringList &args)
{
    const QString program = args.value(0);
    const QString how = args.value(1);
    PrivilegeManager::RemoteClient::setKeepAliveIntervalMsForTesting(args.value(2).toInt());
    const int readyLimitMs = args.value(3).toInt();
    const QString resultFile = args.value(4);
    PrivilegeManager::AdminAuthorization::setStarterForTesting(
        [how, resultFile](const QString &started, const QStringList &arguments) {
            if (how == QLatin1String("forward"))
                return forwardStartToTest(resultFile, started, arguments);
            return how == QLatin1String("nothing");
        });

    const QString base = useOwnFolders(QDir::tempPath() + QStringLiteral("/svc-%1").arg(QCoreApplication::applicationPid()));
    Service::installRemoteFileEngineHandler();
    const std::optional<QString> problem = registerPayload(
        base + QStringLiteral("/payload"),
        QJsonArray{payloadPackage(QStringLiteral("work"), QJsonObject{{"w.txt", QJsonArray{"w", 0644}}},
                                  QJsonArray{execDirective(QStringLiteral("/bin/true"), {}, true)})});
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
    if (!granted || !*granted)
        return 0;
    // Lives on, with its keep-alive, until the test kills it.
    return QCoreApplication::exec();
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

// The root side of the road. Fails the running test through QVERIFY.
inline void runEndToEnd(const QString &serverProgram, const EndToEndTimes &times)
{
    qunsetenv("SUDO_UID");
    qunsetenv("PKEXEC_UID");
    const QString resultFile = QDir::tempPath() + QStringLiteral("/start-result");
    QFile::remove(resultFile);
    std::unique_ptr<QProcess> service(startChild(
        QStringLiteral("service"),
        {serverProgram, QStringLiteral("forward"), QString::number(times.keepAliveMs),
         QStringLiteral("30000"), resultFile},
        ChildOptions::nobody()));

    const QByteArray start = waitForLine(service.get(), "START ", 30000);
    QVERIFY2(!start.isEmpty(), service->readAllStandardError());
    const QJsonArray line = QJsonDocument::fromJson(start).array();
    QCOMPARE(line.size(), 3);
    QCOMPARE(line.at(0).toString(), serverProgram);
    QCOMPARE(line.at(1).toString(), QStringLiteral("--start-server"));
    const QStringList request = line.at(2).toString().split(QLatin1Char(','));
    QCOMPARE(request.size(), 4);
    QCOMPARE(request.at(0), QStringLiteral("PRODUCTION"));
    QCOMPARE(request.at(3), QString::number(NobodyUid));
    const QString socket = request.at(1);

    const bool started = PrivilegeManager::AdminAuthorization::execute(
        line.at(0).toString(), {line.at(1).toString(), line.at(2).toString()});
    {
        QFile file(resultFile);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(started ? "1" : "0") == 1);
    }
    QVERIFY(started);
    QCOMPARE(waitForLine(service.get(), "GRANTED ", 40000), QByteArray("1"));

    QCOMPARE(waitForSocketOwner(socket, 5000), std::optional<uint>(NobodyUid));
    const pid_t server = serverPid(socket);
    QVERIFY(server > 0);

    // Kept alive by the service well past the watchdog's interval.
    QThread::msleep(ulong(times.outliveMs));
    QVERIFY(processLives(server));
    QVERIFY(QFile::exists(socket));

    service->kill();
    QVERIFY(service->waitForFinished(10000));
    QElapsedTimer sinceKill;
    sinceKill.start();
    QVERIFY(waitForProcessEnd(server, times.watchdogMs + 15000));
    const qint64 elapsed = sinceKill.elapsed();
    QVERIFY2(elapsed >= times.watchdogMs - times.keepAliveMs - 500, QByteArray::number(elapsed));
    QVERIFY2(elapsed <= times.watchdogMs + 5000, QByteArray::number(elapsed));
    QVERIFY(waitForPathGone(socket, 2000));
}

} // namespace Instora::Test
