// The program's one handling of SIGTERM, SIGINT and SIGHUP, in child processes of this
// test: a signal ends the watching loops once, also one that came before the watch; a
// second signal hastens the stop under way instead of ending the process; a read of the
// user's answer ends at once only while it asks for that.

#include "core/terminationsignals.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <memory>
#include <thread>

#include <csignal>
#include <cerrno>
#include <pthread.h>
#include <unistd.h>

using namespace Instora;
using namespace Instora::Test;

namespace {

// Child: args = "slow" or "end", the signal that asks for SIGHUP too ("hup") or not.
// Watches for the signal; its stop prints "STOPPING", then (slow) takes up to a minute
// unless it is hastened ("HASTENED"), and ends the loop with 3. The handler's notice
// goes to standard output.
int runWatching(const QStringList &args)
{
    if (args.value(1) == QLatin1String("hup"))
        Core::stopOnHangUp();
    Core::setTerminationSignalNotice(STDOUT_FILENO, "NOTICE\n");
    const bool slow = args.value(0) == QLatin1String("slow");
    int stops = 0;
    Core::watchTerminationSignals(QCoreApplication::instance(), [slow, &stops] {
        printLine("STOPPING " + QByteArray::number(++stops) + ' '
                  + QByteArray::number(Core::receivedTerminationSignal()));
        QElapsedTimer clock;
        clock.start();
        while (slow && !Core::terminationHastened() && !clock.hasExpired(60000))
            QThread::msleep(10);
        if (Core::terminationHastened())
            printLine("HASTENED");
        QCoreApplication::exit(3);
    });
    printLine("READY");
    const int result = QCoreApplication::exec();
    printLine("ENDED");
    return result;
}

// Child: a signal comes before anything watches for it; the watch made afterwards still
// acts on it, once the loop runs.
int runLateWatch(const QStringList &)
{
    Core::installTerminationSignalHandler();
    ::kill(::getpid(), SIGTERM);
    printLine(QByteArray("PENDING ") + (Core::terminationSignalPending() ? "yes" : "no"));
    Core::watchTerminationSignals(QCoreApplication::instance(), [] { QCoreApplication::exit(4); });
    return QCoreApplication::exec();
}

// Child: args = "interrupting" or "restarting". Reads its input, which gets a byte 1.5 s
// later, while the test sends SIGTERM: "READ EINTR" when the read ended for the signal,
// "READ <n>" when it went on to the byte.
int runRead(const QStringList &args)
{
    Core::installTerminationSignalHandler();
    std::unique_ptr<Core::TerminationInterruptsCalls> interrupting;
    if (args.value(0) == QLatin1String("interrupting"))
        interrupting = std::make_unique<Core::TerminationInterruptsCalls>();
    int input[2];
    if (::pipe(input) != 0 || ::dup2(input[0], STDIN_FILENO) < 0)
        return 2;
    std::thread writer([fd = input[1]] {
        // The signal is the reading thread's.
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        QThread::msleep(1500);
        [[maybe_unused]] const ssize_t written = ::write(fd, "x", 1);
    });
    printLine("READING");
    char byte = 0;
    const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
    printLine(got < 0 && errno == EINTR ? QByteArray("READ EINTR") : "READ " + QByteArray::number(qint64(got)));
    printLine(QByteArray("TAKEN ") + (Core::takeTerminationSignal() ? "yes" : "no"));
    writer.join();
    return 0;
}

QByteArray waitForLine(QProcess &process, const QByteArray &line, int timeoutMs = 20000)
{
    QElapsedTimer clock;
    clock.start();
    QByteArray seen;
    while (!clock.hasExpired(timeoutMs)) {
        seen += process.readAllStandardOutput();
        if (seen.contains(line))
            return seen;
        if (process.state() == QProcess::NotRunning)
            break;
        process.waitForReadyRead(50);
    }
    return QByteArray();
}

} // namespace

class tst_TerminationSignals : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The first signal runs the stop once; a second one hastens it (a slow stop ends at
    // once) and never ends the process by itself: whatever the stop has to end still is.
    void secondSignalHastensTheStop_data()
    {
        QTest::addColumn<QString>("stop");
        QTest::addColumn<QString>("hangUp");
        QTest::addColumn<QList<int>>("signalNumbers");
        QTest::newRow("SIGTERM ends the loop") << "end" << "" << QList<int>{SIGTERM};
        QTest::newRow("SIGINT ends the loop") << "end" << "" << QList<int>{SIGINT};
        QTest::newRow("SIGHUP when asked for") << "end" << "hup" << QList<int>{SIGHUP};
        QTest::newRow("second SIGTERM during a slow stop") << "slow" << "" << QList<int>{SIGTERM, SIGTERM};
        QTest::newRow("SIGINT, then SIGTERM") << "slow" << "" << QList<int>{SIGINT, SIGTERM};
        QTest::newRow("three SIGINTs") << "slow" << "" << QList<int>{SIGINT, SIGINT, SIGINT};
    }

    void secondSignalHastensTheStop()
    {
        QFETCH(QString, stop);
        QFETCH(QString, hangUp);
        QFETCH(QList<int>, signalNumbers);
        std::unique_ptr<QProcess> child(startChild(QStringLiteral("watching"), {stop, hangUp}));
        QVERIFY(!waitForLine(*child, "READY\n").isEmpty());
        QCOMPARE(::kill(pid_t(child->processId()), signalNumbers.first()), 0);
        const QByteArray stopping = waitForLine(*child, "STOPPING 1 " + QByteArray::number(signalNumbers.first()));
        QVERIFY2(stopping.contains("NOTICE\n"), stopping + child->readAllStandardError());
        QElapsedTimer clock;
        clock.start();
        for (const int signalNumber : signalNumbers.mid(1))
            QCOMPARE(::kill(pid_t(child->processId()), signalNumber), 0);
        QVERIFY(child->waitForFinished(20000));
        // At once, not after the slow stop's minute (generous for a loaded machine).
        QVERIFY2(clock.elapsed() < 10000, QByteArray::number(clock.elapsed()));
        const QByteArray out = stopping + child->readAllStandardOutput();
        QVERIFY2(!out.contains("STOPPING 2"), out);
        QCOMPARE(child->exitStatus(), QProcess::NormalExit);
        QCOMPARE(child->exitCode(), 3);
        QVERIFY(out.contains("ENDED"));
        QCOMPARE(out.contains("HASTENED"), signalNumbers.size() > 1);
    }

    // A signal that came before the watch is acted on as soon as the loop runs.
    void signalBeforeTheWatch()
    {
        const ChildResult result = runChild(QStringLiteral("late watch"));
        QVERIFY2(!result.crashed && !result.timedOut, result.err);
        QCOMPARE(result.out, QByteArray("PENDING yes\n"));
        QCOMPARE(result.exitCode, 4);
    }

    // A blocking read of an answer ends for the signal only while the caller asks for
    // that; otherwise it is restarted and ends with its input. Either way the signal waits
    // to be taken.
    void readsEndForTheSignalOnlyWhenAsked_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QByteArray>("read");
        QTest::newRow("interrupting") << "interrupting" << QByteArray("READ EINTR");
        QTest::newRow("restarting") << "restarting" << QByteArray("READ 1");
    }

    void readsEndForTheSignalOnlyWhenAsked()
    {
        QFETCH(QString, mode);
        QFETCH(QByteArray, read);
        std::unique_ptr<QProcess> child(startChild(QStringLiteral("read"), {mode}));
        QVERIFY(!waitForLine(*child, "READING\n").isEmpty());
        // In the read by now: a moment for the child to get there.
        QThread::msleep(200);
        QCOMPARE(::kill(pid_t(child->processId()), SIGTERM), 0);
        QVERIFY(child->waitForFinished(20000));
        const QByteArray out = child->readAllStandardOutput();
        QVERIFY2(out.contains(read + "\nTAKEN yes\n"), out);
    }
};

INSTORA_TEST_MAIN(tst_TerminationSignals, {"watching", runWatching}, {"late watch", runLateWatch}, {"read", runRead})
#include "tst_terminationsignals.moc"
