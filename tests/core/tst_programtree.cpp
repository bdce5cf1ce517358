// The one owner of a package's program and what it starts: a stop ends all of it, also
// what changed its group or session or lost its parent (after the grace what ignores
// SIGTERM); what a program that ended on its own left running is left alone; an id that
// was the program's and went to a bystander is never signalled; the program dies with
// the process that started it.

#include "core/programtree.h"
#include "core/terminationsignals.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

using namespace Instora;
using namespace Instora::Test;
using Core::ProgramTree;

namespace {

const QString Sh = QStringLiteral("/bin/sh");

QList<qint64> pidsIn(const QString &file)
{
    QList<qint64> pids;
    for (const QByteArray &line : readFile(file).split('\n')) {
        if (const qint64 pid = line.trimmed().toLongLong(); pid > 0)
            pids.append(pid);
    }
    return pids;
}

QList<qint64> running(const QList<qint64> &pids)
{
    QList<qint64> left;
    for (const qint64 pid : pids) {
        if (!processGone(pid))
            left.append(pid);
    }
    return left;
}

// Child: args = pid file. Starts a program that ignores SIGTERM and writes its id; the
// test kills this process.
int runStarter(const QStringList &args)
{
    QProcess process;
    ProgramTree program(&process);
    program.start(Sh, {QStringLiteral("-c"), QStringLiteral("trap '' TERM; echo $$ > \"$0\"; while :; do sleep 0.1; done"),
                       args.value(0)});
    process.waitForFinished(-1);
    return 0;
}

// Child in a pid namespace of its own: a program ends, a bystander gets its id (and the
// process group of that id); then the tree is stopped and finished as a stop would, and
// a terminate after the end. Prints whether the bystander lives.
int runReusedId(const QStringList &)
{
    QProcess process;
    ProgramTree program(&process);
    program.start(Sh, {QStringLiteral("-c"), QStringLiteral("exit 0")});
    const qint64 id = process.processId();
    if (!process.waitForFinished(20000)) {
        printLine("PROGRAM HANGS");
        return 1;
    }
    const qint64 bystander = startWithProcessId(id, "/bin/sleep", {"600"});
    if (bystander != id) {
        printLine("NO BYSTANDER");
        return 1;
    }
    program.terminate();
    program.kill();
    program.finish();
    QThread::msleep(Core::ProgramStopGraceMs + 200);
    printLine(processGone(bystander) ? "BYSTANDER GONE" : "BYSTANDER LIVES");
    ::kill(pid_t(bystander), SIGKILL);
    ::waitpid(pid_t(bystander), nullptr, 0);
    return 0;
}

} // namespace

class tst_ProgramTree : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_serial = 0;

private Q_SLOTS:
    // Each stop leaves nothing of the program running: what ignores SIGTERM is killed
    // after the grace (at once when killed), also a child that outlives its parent and a
    // daemon in a session of its own whose starter has gone.
    void stopEndsAllOfIt_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<int>("processes");
        QTest::addColumn<bool>("kill");
        QTest::addColumn<bool>("afterTheGrace");
        QTest::newRow("ends on SIGTERM") << "echo $$ >> \"$PIDS\"; exec sleep 600" << 1 << false << false;
        QTest::newRow("ignores SIGTERM")
            << "trap '' TERM; echo $$ >> \"$PIDS\"; while :; do sleep 0.1; done" << 1 << false << true;
        QTest::newRow("killed") << "trap '' TERM; echo $$ >> \"$PIDS\"; while :; do sleep 0.1; done" << 1 << true
                                << false;
        QTest::newRow("its child ignores SIGTERM, it dies at once")
            << "sh -c 'trap \"\" TERM; echo $$ >> \"$PIDS\"; exec sleep 600' & echo $$ >> \"$PIDS\"; wait" << 2
            << false << true;
        QTest::newRow("setsid daemon, its starter gone")
            << "setsid -f sh -c 'trap \"\" TERM; echo $$ >> \"$PIDS\"; exec sleep 600'; echo $$ >> \"$PIDS\"; exec sleep 600"
            << 2 << false << true;
        QTest::newRow("its child in a session of its own")
            << "setsid sleep 600 & echo $! >> \"$PIDS\"; echo $$ >> \"$PIDS\"; wait" << 2 << false << false;
    }

    void stopEndsAllOfIt()
    {
        QFETCH(QString, program);
        QFETCH(int, processes);
        QFETCH(bool, kill);
        QFETCH(bool, afterTheGrace);
        const QString pidFile = m_dir.filePath(QStringLiteral("pids-%1").arg(++m_serial));
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PIDS"), pidFile);
        process.setProcessEnvironment(environment);
        ProgramTree tree(&process);
        const auto cleanUp = qScopeGuard([&] {
            for (const qint64 pid : pidsIn(pidFile))
                ::kill(pid_t(pid), SIGKILL);
        });
        tree.start(Sh, {QStringLiteral("-c"), program});
        QTRY_COMPARE_WITH_TIMEOUT(pidsIn(pidFile).size(), processes, 20000);
        const QList<qint64> pids = pidsIn(pidFile);

        QElapsedTimer clock;
        clock.start();
        if (kill)
            tree.kill();
        else
            tree.terminate();
        QVERIFY(tree.isStopping());
        QVERIFY(process.waitForFinished(Core::ProgramStopGraceMs + 10000));
        tree.finish();
        const qint64 elapsed = clock.elapsed();
        const QList<qint64> left = running(pids);
        QVERIFY2(left.isEmpty(), "left running: " + QByteArray::number(left.value(0)));
        // Within the grace and a second (generous for a sanitizer build on a busy machine).
        QVERIFY2(elapsed < Core::ProgramStopGraceMs + 3000, QByteArray::number(elapsed));
        if (afterTheGrace)
            QVERIFY2(elapsed >= Core::ProgramStopGraceMs - 50, QByteArray::number(elapsed));
        else
            QVERIFY2(elapsed < Core::ProgramStopGraceMs, QByteArray::number(elapsed));
    }

    // A program that ended on its own: what it left running is not the tree's any more,
    // and a stop after the end reaches nothing.
    void leftAloneAfterItsOwnEnd()
    {
        const QString pidFile = m_dir.filePath(QStringLiteral("left-%1").arg(++m_serial));
        QProcess process;
        ProgramTree tree(&process);
        tree.start(Sh, {QStringLiteral("-c"), QStringLiteral("sleep 600 & echo $! > \"$0\""), pidFile});
        const qint64 id = process.processId();
        QVERIFY(process.waitForFinished(20000));
        const qint64 left = pidsIn(pidFile).value(0);
        QVERIFY(left > 0);
        const auto cleanUp = qScopeGuard([&] {
            ::kill(pid_t(left), SIGKILL);
            // This process is its parent now (a subreaper's).
            ::waitpid(pid_t(left), nullptr, 0);
        });
        tree.finish();
        tree.terminate();
        tree.kill();
        QTest::qWait(200);
        QVERIFY(!processGone(left));
        // Still in the program's process group, whose leader has been reaped.
        QCOMPARE(::getpgid(pid_t(left)), pid_t(id));
    }

    // The id of a program that ended went to a bystander, which leads a process group of
    // that id: no stop signals it.
    void neverSignalsAReusedId()
    {
        if (!pidNamespacesAvailable())
            QSKIP("needs root and unshare for a private pid namespace");
        ChildOptions options;
        options.inPidNamespace = true;
        const ChildResult result = runChild(QStringLiteral("reused id"), {}, options);
        QVERIFY2(result.out.contains("BYSTANDER LIVES"), result.out + result.err);
    }

    // The program dies with the process that started it, also when that one is killed.
    void diesWithItsStarter()
    {
        const QString pidFile = m_dir.filePath(QStringLiteral("starter-%1").arg(++m_serial));
        std::unique_ptr<QProcess> starter(startChild(QStringLiteral("starter"), {pidFile}));
        QTRY_VERIFY_WITH_TIMEOUT(pidsIn(pidFile).size() == 1, 20000);
        const qint64 program = pidsIn(pidFile).constFirst();
        ::kill(pid_t(starter->processId()), SIGKILL);
        QVERIFY(starter->waitForFinished(10000));
        QTRY_VERIFY_WITH_TIMEOUT(processGone(program), 1000);
    }
};

INSTORA_TEST_MAIN(tst_ProgramTree, {QStringLiteral("starter"), runStarter},
                  {QStringLiteral("reused id"), runReusedId})
#include "tst_programtree.moc"
