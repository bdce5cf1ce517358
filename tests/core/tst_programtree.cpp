// The one owner of a package's program and what it starts: a stop ends all of it, also
// what changed its group, session, environment or dumpability or lost its parent (after
// the grace what ignores SIGTERM), however many processes there are; what a program that
// ended on its own left running is left alone; an id that went to a bystander is never
// signalled and a process the tree did not start is never touched; nothing is left a
// zombie; the program and what it started die with the process that started them.

#include "core/processutils.h"
#include "core/programtree.h"
#include "core/terminationsignals.h"
#include "testsupport.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>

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

// Child: args = pid file. Starts a program that ignores SIGTERM and has a child, and
// writes their ids; the test kills this process.
int runStarter(const QStringList &args)
{
    QProcess process;
    ProgramTree program(&process);
    program.start(Sh, {QStringLiteral("-c"),
                       QStringLiteral("trap '' TERM; sleep 604 & echo $! >> \"$0\"; echo $$ >> \"$0\"; wait"),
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


// Child in a pid namespace of its own, args = pid file and what gets the id of a process
// of the program that a stop ended: "bystander" (a process this child starts) or
// "descendant" (a new process of the program). Prints whether the process with that id
// still runs once the stop is over.
int runReusedDescendantId(const QStringList &args)
{
    const QString pidFile = args.value(0);
    const bool bystander = args.value(1) == QLatin1String("bystander");
    // The child ends on SIGTERM; the program does not, so the stop lasts its grace.
    const QString script = bystander
        ? QStringLiteral("sleep 600 & a=$!; trap '' TERM; echo $a > \"$0\"; wait; echo gone >> \"$0\"; exec sleep 600")
        : QStringLiteral("sleep 600 & a=$!; trap '' TERM; echo $a > \"$0\"; wait; "
                         "echo $((a - 1)) > /proc/sys/kernel/ns_last_pid; sleep 600 & echo $! >> \"$0\"; exec sleep 600");
    QProcess process;
    ProgramTree program(&process);
    program.start(Sh, {QStringLiteral("-c"), script, pidFile});
    QDeadlineTimer deadline(20000);
    while (readFile(pidFile).split('\n').size() < 2 && !deadline.hasExpired())
        QThread::msleep(5);
    const qint64 id = readFile(pidFile).split('\n').value(0).toLongLong();
    program.terminate();
    while (readFile(pidFile).split('\n').size() < 3 && !deadline.hasExpired())
        QThread::msleep(5);
    const QByteArray second = readFile(pidFile).split('\n').value(1);
    qint64 reused = 0;
    if (bystander && second == "gone")
        reused = startWithProcessId(id, "/bin/sleep", {"600"});
    else if (!bystander)
        reused = second.toLongLong();
    if (id <= 0 || reused != id) {
        printLine("ID NOT REUSED");
        return 1;
    }
    process.waitForFinished(Core::ProgramStopGraceMs + 20000);
    program.finish();
    printLine(processGone(reused) ? "REUSED ID GONE" : "REUSED ID LIVES");
    ::kill(pid_t(reused), SIGKILL);
    ::waitpid(pid_t(reused), nullptr, 0);
    return 0;
}

// Child, args = pid file, script, processes to wait for, optional open-file limit (soft
// and hard): runs the script as a program with PIDS set, stops it once that many ids are
// in the file and finishes it.
int runStopped(const QStringList &args)
{
    if (const rlim_t files = args.value(3).toULong(); files > 0) {
        const struct rlimit limit{files, files};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            printLine("CANNOT LIMIT");
            return 1;
        }
    }
    const QString pidFile = args.value(0);
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PIDS"), pidFile);
    process.setProcessEnvironment(environment);
    ProgramTree tree(&process);
    tree.start(Sh, {QStringLiteral("-c"), args.value(1)});
    QDeadlineTimer deadline(30000);
    while (pidsIn(pidFile).size() < args.value(2).toInt() && !deadline.hasExpired())
        QThread::msleep(10);
    tree.terminate();
    process.waitForFinished(Core::ProgramStopGraceMs + 20000);
    tree.finish();
    printLine("STOPPED " + tree.stopFailure().toUtf8());
    return 0;
}

// A root-owned set-id copy of setpriv in `folder`, with which an ordinary account starts
// a process as root (one it cannot signal); empty where set-id programs do not work.
QString rootStarter(const QString &folder)
{
    const QString copy = folder + QStringLiteral("/root-starter");
    if (!QFile::copy(QStringLiteral("/usr/bin/setpriv"), copy)
        || ::chmod(QFile::encodeName(copy).constData(), 04755) != 0)
        return QString();
    QProcess check;
    check.start(QStringLiteral("setpriv"), {"--reuid=65534", "--regid=65534", "--clear-groups", copy, "--reuid=0",
                                            "--regid=0", "--clear-groups", "/usr/bin/id", "-u"});
    return check.waitForFinished(20000) && check.readAllStandardOutput().trimmed() == "0" ? copy : QString();
}
// Child: starts with a soft open-file limit of 256, raises it as the product's programs
// do, and prints what a program it runs is given.
int runFileLimit(const QStringList &)
{
    struct rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(256, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || Core::setMaxOpenFileDescriptors() != 0) {
        printLine("CANNOT LIMIT");
        return 1;
    }
    ::getrlimit(RLIMIT_NOFILE, &limit);
    QProcess process;
    ProgramTree tree(&process);
    tree.start(Sh, {QStringLiteral("-c"), QStringLiteral("ulimit -n")});
    process.waitForFinished(20000);
    printLine("OWN " + QByteArray::number(quint64(limit.rlim_cur)) + " PROGRAM " + process.readAll().trimmed());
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

    // The id of a process of the program that the stop ended goes, during the stop, to
    // another process: a bystander this process started is spared; a new process of the
    // program is ended like the rest.
    void reusedIdOfAnEndedProcess_data()
    {
        QTest::addColumn<QString>("reuse");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("bystander") << "bystander" << QByteArray("REUSED ID LIVES");
        QTest::newRow("new process of the program") << "descendant" << QByteArray("REUSED ID GONE");
    }

    void reusedIdOfAnEndedProcess()
    {
        QFETCH(QString, reuse);
        QFETCH(QByteArray, expected);
        if (!pidNamespacesAvailable())
            QSKIP("needs root and unshare for a private pid namespace");
        ChildOptions options;
        options.inPidNamespace = true;
        const QString pidFile = m_dir.filePath(QStringLiteral("reused-%1").arg(++m_serial));
        const ChildResult result = runChild(QStringLiteral("reused descendant id"), {pidFile, reuse}, options);
        QVERIFY2(result.out.contains(expected), result.out + result.err);
    }

    // A process that this process started without a tree is none of a tree's: a stop
    // leaves it running.
    void plainChildSurvivesAStop()
    {
        QProcess plain;
        plain.start(QStringLiteral("/bin/sleep"), {QStringLiteral("600")});
        QVERIFY(plain.waitForStarted(10000));
        const auto cleanUp = qScopeGuard([&] {
            plain.kill();
            plain.waitForFinished(10000);
        });
        QProcess process;
        ProgramTree tree(&process);
        tree.start(Sh, {QStringLiteral("-c"), QStringLiteral("trap '' TERM; (sleep 600 &); sleep 600 & wait")});
        QVERIFY(process.waitForStarted(10000));
        tree.terminate();
        QVERIFY(process.waitForFinished(Core::ProgramStopGraceMs + 10000));
        tree.finish();
        QVERIFY(!processGone(plain.processId()));
        QCOMPARE(plain.state(), QProcess::Running);
    }

    // Run by an ordinary account, whose processes may hide their environment from it: what
    // the program started ends with the stop, whatever it did to its dumpability,
    // environment or session.
    void stopEndsWhatAnAccountCannotLookInto_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("needs");
        QTest::newRow("non-dumpable background process")
            << "( /usr/bin/python3 -c 'import ctypes, os, time; ctypes.CDLL(None).prctl(4, 0, 0, 0, 0); "
               "open(os.environ[\"PIDS\"], \"a\").write(\"%d\\n\" % os.getpid()); time.sleep(600)' & )"
            << "/usr/bin/python3";
        QTest::newRow("emptied environment") << "( env -i /bin/sleep 600 & echo $! >> \"$PIDS\" )" << "/usr/bin/env";
        QTest::newRow("agent in a session of its own")
            << "eval $(ssh-agent -s) > /dev/null; echo $SSH_AGENT_PID >> \"$PIDS\"" << "/usr/bin/ssh-agent";
    }

    void stopEndsWhatAnAccountCannotLookInto()
    {
        QFETCH(QString, script);
        QFETCH(QString, needs);
        if (!QFileInfo::exists(needs))
            QSKIP("the program of this case is not installed");
        if (::geteuid() != 0)
            QSKIP("needs root to run as another account");
        const QString folder = privateFolderOf(NobodyUid);
        const QString pidFile = folder + QStringLiteral("/pids");
        ChildOptions options = ChildOptions::nobody();
        options.environment = QProcessEnvironment::systemEnvironment();
        options.environment.insert(QStringLiteral("TMPDIR"), folder);
        const auto cleanUp = qScopeGuard([&] {
            for (const qint64 pid : pidsIn(pidFile))
                ::kill(pid_t(pid), SIGKILL);
        });
        const ChildResult result = runChild(
            QStringLiteral("stopped"), {pidFile, script + QStringLiteral("; echo $$ >> \"$PIDS\"; exec sleep 600"), "2"},
            options);
        QVERIFY2(result.out.contains("STOPPED"), result.out + result.err);
        QCOMPARE(pidsIn(pidFile).size(), 2);
        const QList<qint64> pids = pidsIn(pidFile);
        QTRY_VERIFY2_WITH_TIMEOUT(running(pids).isEmpty(), "left running", Core::ProgramStopGraceMs + 1000);
    }

    // More TERM-ignoring processes than the stopping process may hold descriptors (a hard
    // limit it cannot raise): none runs after the stop, or the stop says how many it left.
    // A process that an ordinary account's program started as root through a set-id
    // program is one its stop cannot end: it is named, never passed over.
    void stopEndsAllOrSaysWhatItLeft_data()
    {
        QTest::addColumn<bool>("rootChild");
        QTest::addColumn<QByteArray>("said");
        QTest::newRow("more processes than descriptors") << false << QByteArray("STOPPED \n");
        QTest::newRow("and one that runs as root")
            << true << QByteArray("STOPPED 1 process of the program could not be ended by the stop and may still run.");
    }

    void stopEndsAllOrSaysWhatItLeft()
    {
        QFETCH(bool, rootChild);
        QFETCH(QByteArray, said);
        ChildOptions options;
        QString folder = m_dir.path();
        QString rootStart;
        if (rootChild) {
            if (::geteuid() != 0)
                QSKIP("needs root to run as another account");
            options = ChildOptions::nobody();
            folder = privateFolderOf(NobodyUid);
            options.environment = QProcessEnvironment::systemEnvironment();
            options.environment.insert(QStringLiteral("TMPDIR"), folder);
            const QString starter = rootStarter(folder);
            if (starter.isEmpty())
                QSKIP("set-id programs do not run as root here");
            rootStart = QStringLiteral("'%1' --reuid=0 --regid=0 --clear-groups /bin/sleep 600 & echo $! > \"$PIDS.root\"; ")
                            .arg(starter);
        }
        const QString pidFile = folder + QStringLiteral("/many-%1").arg(++m_serial);
        const auto cleanUp = qScopeGuard([&] {
            for (const qint64 pid : pidsIn(pidFile) + pidsIn(pidFile + QStringLiteral(".root")))
                ::kill(pid_t(pid), SIGKILL);
        });
        const QString script = QStringLiteral("trap '' TERM; ") + rootStart
            + QStringLiteral("i=0; while [ $i -lt 150 ]; do sleep 600 & echo $! >> \"$PIDS\"; "
                             "i=$((i + 1)); done; echo $$ >> \"$PIDS\"; wait");
        const ChildResult result = runChild(QStringLiteral("stopped"), {pidFile, script, "151", "48"}, options);
        QVERIFY2(result.out.contains(said), result.out + result.err);
        const QList<qint64> pids = pidsIn(pidFile);
        QCOMPARE(pids.size(), 151);
        const QList<qint64> left = running(pids);
        QVERIFY2(left.isEmpty(), QByteArray::number(left.size()) + " left running");
        if (rootChild) {
            const qint64 root = pidsIn(pidFile + QStringLiteral(".root")).value(0);
            QVERIFY(root > 0 && !processGone(root));
        }
    }

    // Programs that leave processes behind, one after another in one long-lived process:
    // when those end, none of them stays a zombie of this process.
    void programsLeaveNoZombie()
    {
        const QString pidFile = m_dir.filePath(QStringLiteral("zombies-%1").arg(++m_serial));
        for (int i = 0; i < 20; ++i) {
            QProcess process;
            ProgramTree tree(&process);
            tree.start(Sh, {QStringLiteral("-c"), QStringLiteral("sleep 0.2 & echo $! >> \"$0\"; exit 0"), pidFile});
            QVERIFY(process.waitForFinished(20000));
            tree.finish();
        }
        const QList<qint64> pids = pidsIn(pidFile);
        QCOMPARE(pids.size(), 20);
        // Gone altogether: a zombie still has its entry.
        QTRY_VERIFY_WITH_TIMEOUT(std::none_of(pids.cbegin(), pids.cend(),
                                              [](qint64 pid) { return QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)); }),
                                 10000);
    }

    // The process that runs programs raises its own open-file limit; the program gets the
    // one that process was given.
    void programKeepsTheOpenFileLimitItWasGiven()
    {
        const ChildResult result = runChild(QStringLiteral("file limit"));
        QVERIFY2(result.out.contains(" PROGRAM 256"), result.out + result.err);
        QVERIFY2(!result.out.contains("OWN 256 "), result.out);
    }

    // The program and what it started die with the process that started them, also when
    // that one is killed.
    void diesWithItsStarter()
    {
        const QString pidFile = m_dir.filePath(QStringLiteral("starter-%1").arg(++m_serial));
        std::unique_ptr<QProcess> starter(startChild(QStringLiteral("starter"), {pidFile}));
        const auto cleanUp = qScopeGuard([&] {
            for (const qint64 pid : pidsIn(pidFile))
                ::kill(pid_t(pid), SIGKILL);
        });
        QTRY_VERIFY_WITH_TIMEOUT(pidsIn(pidFile).size() == 2, 20000);
        const QList<qint64> pids = pidsIn(pidFile);
        ::kill(pid_t(starter->processId()), SIGKILL);
        QVERIFY(starter->waitForFinished(10000));
        QTRY_VERIFY_WITH_TIMEOUT(running(pids).isEmpty(), 2000);
    }
};

INSTORA_TEST_MAIN(tst_ProgramTree, {QStringLiteral("starter"), runStarter},
                  {QStringLiteral("reused id"), runReusedId},
                  {QStringLiteral("reused descendant id"), runReusedDescendantId},
                  {QStringLiteral("stopped"), runStopped},
                  {QStringLiteral("file limit"), runFileLimit})
#include "tst_programtree.moc"
