/*
 * Tests that a lock file lets just one copy of a program run, and the process list check that can
 * stand in for it. A test that needs a second process starts this same executable again with a
 * child mode; the child prints what it got, and the parent compares those lines. Children that
 * hold something stay until their standard input closes, so the parent decides when they let go.
 * The gap between opening and locking the file is reached through a hook, which works on state
 * shared by a static pointer. Paths lie in temporary or isolated folders, and some tests change
 * the process environment, which they put back afterwards.
 */
#include "core/runonce.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <memory>

#include <cerrno>
#include <cstdio>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Instora::Core;
using namespace Instora::Test;

namespace {

// WriteOnly alone empties an existing file first. Passing Append as extra keeps the content and
// writes behind it. A short write counts as a failure, not just a failed open.
bool writeFile(const QString &path, const QByteArray &data, QIODevice::OpenMode extra = {})
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | extra) && file.write(data) == data.size();
}

// Child: holds the lock on args[0] until its standard input ends, then unlocks.
int childHold(const QStringList &args)
{
    // The path comes from value(0), so a missing argument gives an empty path instead of an
    // assertion.
    LockFile lock(args.value(0));
    if (!lock.lock()) {
        printLine("refused");
        return 1;
    }
    printLine("locked");
    waitForStdinEnd();
    // The exit code is 0 even when unlocking fails, so a parent that cares has to read this last
    // line.
    printLine(lock.unlock() ? "unlocked" : "unlock failed");
    return 0;
}

// Child: locks the default lock file of application args[0] and reports what it got.
int childLockDefault(const QStringList &args)
{
    // Output is three lines in a fixed order, which otherAccountIsNotBlocked takes apart: the
    // path, then "locked" or the error, then the file's content and this process's id with a space
    // between. With a lock obtained, the third line is the same number twice.
    const QString path = singleInstanceLockFilePath(args.value(0));
    LockFile lock(path);
    const bool locked = lock.lock();
    printLine(QFile::encodeName(path));
    printLine(locked ? "locked" : lock.errorString().toLocal8Bit());
    printLine(readFile(path) + ' ' + QByteArray::number(::getpid()));
    return 0;
}

// Child: no file of this process may grow, as on a full disk; tries the lock on args[0].
int childLockFull(const QStringList &args)
{
    // The limit must be in place before the lock is tried, because writing the process id is the
    // step that has to fail.
    limitFileSize(0);
    LockFile lock(args.value(0));
    printLine(lock.lock() ? QByteArray("locked") : lock.errorString().toUtf8());
    printLine(lock.failure() == LockFile::Failure::Unusable ? "unusable" : "other");
    return 0;
}

// Child: a second copy of this program that just stays until its input ends.
int childWait(const QStringList &)
{
    printLine("waiting");
    waitForStdinEnd();
    return 0;
}

// Child: prints the name runningProcesses gives to process args[0].
int childNameOf(const QStringList &args)
{
    // A missing or non-numeric argument becomes 0. An id that is not in the list prints nothing,
    // so the parent's comparison fails on an empty output.
    const qint32 pid = args.value(0).toInt();
    for (const ProcessInfo &process : runningProcesses()) {
        if (process.id == pid)
            printLine(process.name.toLocal8Bit());
    }
    return 0;
}

// Waits for a whole line, since one read may bring only part of it. If the child ends first, the
// loop stops and whatever is left is returned, perhaps nothing, so a child that died early shows
// up as a failed comparison in the caller.
QByteArray readLineFrom(QProcess *process)
{
    while (!process->canReadLine() && process->state() == QProcess::Running)
        process->waitForReadyRead(10000);
    return process->readLine().trimmed();
}

// A child of this executable that runs until its standard input is closed.
struct ChildProcess
{
    // Stays valid after finish, so a test can still read the remaining output and the exit code of
    // an ended child.
    std::unique_ptr<QProcess> process;
    explicit ChildProcess(const QString &name, const QStringList &args = {})
        : process(std::make_unique<QProcess>())
    {
        process->start(QCoreApplication::applicationFilePath(),
                       QStringList{QStringLiteral("--child"), name} + args);
        // The process id is only meaningful once the child has started, and tests compare it with
        // the lock file's content.
        process->waitForStarted(10000);
    }
    ~ChildProcess() { finish(); }
    void finish()
    {
        // Lets a test call finish itself and the destructor call it again without effect.
        if (process->state() == QProcess::NotRunning)
            return;
        // End of input is the signal that the holding and waiting children sit waiting for; it
        // lets them unlock and leave in order.
        process->closeWriteChannel();
        // A child that does not react within 10 seconds is killed. The wait after that collects
        // the killed process and returns at once for one that has already ended.
        if (!process->waitForFinished(10000))
            process->kill();
        process->waitForFinished(5000);
    }
};

// Builds the text expected of a refused lock. Both values go into one arg call, so a percent sign
// and digit inside the path are not taken for the second placeholder.
QString obtainLockText(const QString &path, int error)
{
    return QStringLiteral("Cannot obtain the lock for \"%1\": %2.\nThis likely means that an "
                          "instance is already running.")
        .arg(QDir::toNativeSeparators(path), qt_error_string(error));
}

QByteArray ownPid()
{
    return QByteArray::number(::getpid());
}

// What happens to the lock file between LockFile::lock's open and its lock.
struct BetweenOpenAndLock
{
    // RemoveOnce unlinks the file at the first call only, RemoveAlways at each call.
    // ReplaceByHolder unlinks at the first call and then has a child create and lock a new file
    // under the same name.
    enum Action { RemoveOnce, RemoveAlways, ReplaceByHolder };
    Action action = RemoveOnce;
    int calls = 0;
    std::unique_ptr<ChildProcess> holder;
    QByteArray holderSaid;
};
// The hook receives only the path, so its state is found through this pointer. While it is null
// the hook does nothing.
BetweenOpenAndLock *s_between = nullptr;

void betweenOpenAndLock(const QString &path)
{
    BetweenOpenAndLock *between = s_between;
    if (!between)
        return;
    // Counted before the decisions below, so calls is 1 during the first open, and a test can
    // later tell from it how often the file was opened.
    ++between->calls;
    if (between->calls == 1 || between->action == BetweenOpenAndLock::RemoveAlways)
        ::unlink(QFile::encodeName(path).constData()); // as a holder that lets go does
    // The unlink above has already happened, so the child creates a new file instead of meeting
    // the one just opened. Reading its line makes the hook return only once the child has the
    // lock; otherwise the two processes would race.
    if (between->calls == 1 && between->action == BetweenOpenAndLock::ReplaceByHolder) {
        between->holder = std::make_unique<ChildProcess>(QStringLiteral("hold"), QStringList{path});
        between->holderSaid = readLineFrom(between->holder->process.get());
    }
}

} // namespace

// Qt Test runs the private slots, each once per row of the slot with the same name and a _data
// ending, if there is one. A failed QCOMPARE or QVERIFY returns from the slot at once, so clean-up
// that must happen belongs in destructors or scope guards.
class TestRunOnce : public QObject
{
    Q_OBJECT

private slots:
    void secondProcessIsRefusedAndHolderKeepsItsFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("app.lock"));
        ChildProcess holder(QStringLiteral("hold"), {path});
        QCOMPARE(readLineFrom(holder.process.get()), QByteArray("locked"));
        // Taken while the child runs, since QProcess reports 0 once it has ended.
        const QByteArray holderPid = QByteArray::number(holder.process->processId());
        QCOMPARE(readFile(path), holderPid);
        struct stat status;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the check
        // demands exactly read and write for the owner.
        QCOMPARE(status.st_mode & 07777, mode_t(0600));

        LockFile second(path);
        QVERIFY(!second.lock());
        QCOMPARE(second.errorString(), obtainLockText(path, EWOULDBLOCK));
        QCOMPARE(second.failure(), LockFile::Failure::HeldByAnother);
        // A refused attempt may open the file but must not empty it or write its own id there.
        QCOMPARE(readFile(path), holderPid);

        {
            RunOnceChecker checker(path);
            // Has to come before the call that logs. It also makes the test fail if the warning
            // never appears.
            QTest::ignoreMessage(QtWarningMsg, qPrintable(obtainLockText(path, EWOULDBLOCK)));
            QVERIFY(checker.isRunning(RunOnceChecker::Lockfile, QCoreApplication::applicationFilePath()));
        } // the refused checker's clean-up must not remove the holder's file
        QCOMPARE(readFile(path), holderPid);

        holder.finish();
        QCOMPARE(holder.process->readAllStandardOutput().trimmed(), QByteArray("unlocked"));
        QCOMPARE(holder.process->exitCode(), 0);
        QVERIFY(!QFile::exists(path));

        // The same object that was refused can try again, and success clears its earlier error
        // text.
        QVERIFY(second.lock());
        QVERIFY(second.errorString().isEmpty());
        QCOMPARE(readFile(path), ownPid());
        QVERIFY(second.lock()); // already held
        QVERIFY(second.unlock());
        QVERIFY(!QFile::exists(path));
    }

    // The previous holder removes its file just before it lets go of the lock. If that
    // happens after our open, our lock would be on a file nobody else can find: a third
    // copy would create a new file and lock that too.
    void fileRemovedBetweenOpenAndLock_data()
    {
        QTest::addColumn<int>("action");
        QTest::addColumn<bool>("locked");
        // Only the first row ends with a lock: call 1 removes the file, the lock is tried on a
        // fresh one, and call 2 leaves that alone. In the second row the retry meets the child's
        // lock; in the third each new file vanishes as well.
        QTest::newRow("removed") << int(BetweenOpenAndLock::RemoveOnce) << true;
        QTest::newRow("removed, and a new holder took the name")
            << int(BetweenOpenAndLock::ReplaceByHolder) << false;
        QTest::newRow("removed again and again") << int(BetweenOpenAndLock::RemoveAlways) << false;
    }

    // Installs the hook, takes the lock once, and checks the outcome together with the number of
    // opens it took.
    void fileRemovedBetweenOpenAndLock()
    {
        QFETCH(int, action);
        QFETCH(bool, locked);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("app.lock"));
        BetweenOpenAndLock between;
        between.action = BetweenOpenAndLock::Action(action);
        s_between = &between;
        Internal::setLockFileOpenedHook(&betweenOpenAndLock);
        // The hook and the pointer refer to a local object, so both must be reset even when a
        // check returns early. Being declared after that object, the guard runs before it is
        // destroyed.
        const auto reset = qScopeGuard([] {
            Internal::setLockFileOpenedHook(nullptr);
            s_between = nullptr;
        });

        LockFile lock(path);
        QCOMPARE(lock.lock(), locked);
        if (locked) {
            // Ours is the file that the name now gives.
            QCOMPARE(between.calls, 2);
            QVERIFY(lock.errorString().isEmpty());
            QCOMPARE(readFile(path), ownPid());
            LockFile third(path);
            Internal::setLockFileOpenedHook(nullptr);
            // This object lives in the same process as the holder and must still be refused. A
            // classic fcntl record lock would not do that, because it belongs to the whole
            // process.
            QVERIFY(!third.lock());
            QVERIFY(lock.unlock());
            QVERIFY(!QFile::exists(path));
            return;
        }

        QCOMPARE(lock.errorString(), obtainLockText(path, EWOULDBLOCK));
        if (between.action == BetweenOpenAndLock::ReplaceByHolder) {
            QCOMPARE(between.holderSaid, QByteArray("locked"));
            // Open 1 gets the file that is then unlinked, open 2 gets the child's file and finds
            // it locked. A held lock ends the attempt, so there is no third open.
            QCOMPARE(between.calls, 2);
            QCOMPARE(readFile(path), QByteArray::number(between.holder->process->processId()));
            between.holder->finish();
            QCOMPARE(between.holder->process->readAllStandardOutput().trimmed(),
                     QByteArray("unlocked"));
        } else {
            // Bounded: it gives up instead of trying for ever.
            QVERIFY2(between.calls > 2 && between.calls <= 100, QByteArray::number(between.calls));
            QVERIFY(!QFile::exists(path));
        }
        // Unlocking after a refused attempt counts as success, as there is nothing to let go.
        QVERIFY(lock.unlock());
    }

    void killedHolderDoesNotBlockTheNextRun()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("app.lock"));
        ChildProcess holder(QStringLiteral("hold"), {path});
        QCOMPARE(readLineFrom(holder.process.get()), QByteArray("locked"));
        const QByteArray holderPid = QByteArray::number(holder.process->processId());
        // Killed rather than finished, so its own unlock never runs. The system drops the lock
        // with the process, but the file stays behind with the old id.
        holder.process->kill();
        QVERIFY(holder.process->waitForFinished(10000));
        QCOMPARE(readFile(path), holderPid);
        // Make the stale id longer than any real one: none of it may survive.
        QVERIFY(writeFile(path, "99999999999", QIODevice::Append));

        // With an old id of 4321 the file now reads 432199999999999. Writing a new id over it
        // without cutting the file would leave the tail of nines behind.
        LockFile next(path);
        QVERIFY2(next.lock(), qPrintable(next.errorString()));
        QCOMPARE(readFile(path), ownPid());
        QVERIFY(next.unlock());
    }

    // Two accounts use the same application name at the same time. Each has a runtime folder of
    // its own, so the paths differ and neither lock affects the other.
    void otherAccountIsNotBlocked()
    {
        const QString application = QStringLiteral("instora-runonce");
        const QString ownPath = singleInstanceLockFilePath(application);
        QCOMPARE(ownPath, IsolatedEnvironment::current().runtime() + QStringLiteral("/instora-runonce.lock"));
        LockFile own(ownPath);
        QVERIFY(own.lock());
        // Lets go of the lock on an early return too, so the file does not outlive a failed check.
        const auto unlock = qScopeGuard([&own] { own.unlock(); });

        const QString nobodyRuntime = IsolatedEnvironment::current().root() + QStringLiteral("/run-nobody");
        QVERIFY(QDir().mkpath(nobodyRuntime));
        const QByteArray encoded = QFile::encodeName(nobodyRuntime);
        // A runtime folder must belong to the account that uses it and be closed to others. Giving
        // it to another account normally needs root.
        QCOMPARE(::chown(encoded.constData(), NobodyUid, NobodyUid), 0);
        QCOMPARE(::chmod(encoded.constData(), 0700), 0);

        ChildOptions options;
        options.asNobody = true;
        options.environment = QProcessEnvironment::systemEnvironment();
        // The rest of the environment is this process's own, so the runtime folder is the one
        // variable that differs.
        options.environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), nobodyRuntime);
        const ChildResult result = runChild(QStringLiteral("lockDefault"), {application}, options);
        QCOMPARE(result.exitCode, 0);
        const QList<QByteArray> lines = result.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.at(0), encoded + "/instora-runonce.lock");
        QCOMPARE(lines.at(1), QByteArray("locked"));
        const QList<QByteArray> ids = lines.at(2).split(' ');
        // value instead of at, so a line with too few parts gives an empty id and a failed
        // comparison.
        QCOMPARE(ids.value(0), ids.value(1)); // its file holds its own id
        QCOMPARE(readFile(ownPath), ownPid());
    }

    // The expected column uses @runtime and @tmp because the real folders are known only when the
    // row runs. An empty expected path means that no location is accepted: the name is not a plain
    // file name, or the private folder's place is taken by something unsuitable.
    void lockFileLocation_data()
    {
        QTest::addColumn<QString>("application");
        QTest::addColumn<QString>("setup"); // what is in place before the call
        QTest::addColumn<QString>("expected");
        const QString uid = QString::number(::geteuid());
        QTest::newRow("runtime folder") << "app" << "runtime" << "@runtime/app.lock";
        QTest::newRow("private temp folder") << "app" << "none" << "@tmp/app-" + uid + "/app.lock";
        QTest::newRow("private folder exists") << "app" << "own folder" << "@tmp/app-" + uid + "/app.lock";
        QTest::newRow("a file in its place") << "app" << "file" << "";
        QTest::newRow("another account's folder") << "app" << "foreign folder" << "";
        QTest::newRow("a symlink to our folder") << "app" << "symlink" << "";
        QTest::newRow("name with a slash") << "../app" << "runtime" << "";
        QTest::newRow("parent folder name") << ".." << "runtime" << "";
        QTest::newRow("empty name") << "" << "runtime" << "";
    }

    void lockFileLocation()
    {
        QFETCH(QString, application);
        QFETCH(QString, setup);
        QFETCH(QString, expected);
        QTemporaryDir temp;
        // Read before anything is changed, since the guard below restores these values.
        const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
        const QByteArray oldTemp = qgetenv("TMPDIR");
        const auto restore = qScopeGuard([&] {
            qputenv("XDG_RUNTIME_DIR", oldRuntime);
            qputenv("TMPDIR", oldTemp);
        });
        qputenv("TMPDIR", QFile::encodeName(temp.path()));
        // For user id 1000, "@tmp/app-1000/app.lock" becomes that path below this row's temporary
        // folder. An empty expectation has no marker and stays empty.
        expected.replace(QStringLiteral("@runtime"), QString::fromLocal8Bit(oldRuntime));
        expected.replace(QStringLiteral("@tmp"), temp.path());

        if (setup != QLatin1String("runtime")) {
            // Without a usable runtime folder (Qt's own fallback blocked by a file).
            qunsetenv("XDG_RUNTIME_DIR");
            // Qt calls its fallback folder "runtime-" plus the account name, inside the temporary
            // folder. The name therefore has to come from the account database for the blocking
            // file to be in the right place.
            const struct passwd *account = ::getpwuid(::geteuid());
            QVERIFY(account);
            QVERIFY(writeFile(temp.filePath(QStringLiteral("runtime-") + QString::fromLocal8Bit(account->pw_name)), "x"));
        }
        // The private folder's name carries the user id, so accounts sharing one temporary folder
        // do not collide.
        const QString folder = temp.filePath(QStringLiteral("app-") + QString::number(::geteuid()));
        const QByteArray encoded = QFile::encodeName(folder);
        if (setup == QLatin1String("own folder") || setup == QLatin1String("foreign folder")) {
            QCOMPARE(::mkdir(encoded.constData(), 0700), 0);
            if (setup == QLatin1String("foreign folder"))
                QCOMPARE(::chown(encoded.constData(), NobodyUid, NobodyUid), 0);
        } else if (setup == QLatin1String("file")) {
            QVERIFY(writeFile(folder, "x"));
        } else if (setup == QLatin1String("symlink")) {
            // The link leads to a folder with the right owner and mode, so the link itself is the
            // only ground for refusing it.
            const QString real = temp.filePath(QStringLiteral("real"));
            QCOMPARE(::mkdir(QFile::encodeName(real).constData(), 0700), 0);
            QVERIFY(QFile::link(real, folder));
        }

        QCOMPARE(singleInstanceLockFilePath(application), expected);
        if (setup == QLatin1String("none")) {
            struct stat status;
            // lstat does not follow links, so a symbolic link to a folder would fail the next
            // check. The row starts with no folder, so the call under test must have made it, with
            // mode 0700.
            QCOMPARE(::lstat(encoded.constData(), &status), 0);
            QVERIFY(S_ISDIR(status.st_mode));
            QCOMPARE(status.st_mode & 07777, mode_t(0700));
        }
    }

    void unlockWithoutLockLeavesFileAlone()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("app.lock"));
        QVERIFY(writeFile(path, "1234"));
        LockFile lock(path);
        // An object that never locked must not remove the file, which may belong to another copy.
        // This still counts as success and sets no error.
        QVERIFY(lock.unlock());
        QVERIFY(lock.errorString().isEmpty());
        QCOMPARE(readFile(path), QByteArray("1234"));
    }

    void symlinkAtLockPathIsRefused_data()
    {
        QTest::addColumn<bool>("targetExists");
        QTest::newRow("to an existing file") << true;
        QTest::newRow("dangling") << false;
    }

    // A lock file that cannot be used at all is no sign of another copy: the failure says
    // so, with what is in its place or why nothing can be written.
    void unusableLockFile_data()
    {
        QTest::addColumn<QString>("kind");
        // %1 stays in the text until the test knows its temporary path.
        QTest::addColumn<QString>("text");
        QTest::newRow("a folder") << "folder" << "Cannot create lock file \"%1\": a folder is in its place";
        QTest::newRow("a FIFO") << "fifo" << "Cannot create lock file \"%1\": something that is not a file is in its place";
        QTest::newRow("a device node") << "device"
                                       << "Cannot create lock file \"%1\": something that is not a file is in its place";
        QTest::newRow("no room for the id") << "full" << "Cannot write PID to lock file \"%1\": " + qt_error_string(EFBIG);
    }

    void unusableLockFile()
    {
        QFETCH(QString, kind);
        QFETCH(QString, text);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("app.lock"));
        // Puts the row's obstacle in place. The row "full" needs none here, because its failure
        // comes from writing and not from what occupies the path.
        if (kind == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(path));
        else if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else if (kind == QLatin1String("device") && !Instora::Test::occupyKeptFile(kind, path))
            QSKIP("a device node needs root");
        // The size limit holds for the whole process, so this row runs in a child to keep the test
        // process able to write files.
        if (kind == QLatin1String("full")) {
            const ChildResult result = runChild(QStringLiteral("lock full"), {path});
            QCOMPARE(result.out, text.arg(path).toUtf8() + "\nunusable\n");
            return;
        }
        LockFile lock(path);
        QVERIFY(!lock.lock());
        QCOMPARE(lock.errorString(), text.arg(path));
        QCOMPARE(lock.failure(), LockFile::Failure::Unusable);
        // The refusal must leave the folder, FIFO or device where it was and not put a file there
        // instead.
        QVERIFY(QFileInfo(path).exists() && !QFileInfo(path).isFile());
    }

    void symlinkAtLockPathIsRefused()
    {
        QFETCH(bool, targetExists);
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("target"));
        const QString path = dir.filePath(QStringLiteral("app.lock"));
        if (targetExists)
            QVERIFY(writeFile(target, "keep"));
        QVERIFY(QFile::link(target, path));

        LockFile lock(path);
        QVERIFY(!lock.lock());
        QCOMPARE(lock.errorString(), QStringLiteral("Cannot create lock file \"%1\": a symbolic link is in its place")
                                         .arg(path));
        QCOMPARE(lock.failure(), LockFile::Failure::Unusable);
        // For the dangling row this shows that nothing was created through the link: the target
        // must still not exist.
        QCOMPARE(QFile::exists(target), targetExists);
        if (targetExists)
            QCOMPARE(readFile(target), QByteArray("keep"));
    }

    void failedOpenReportsThePath()
    {
        QTemporaryDir dir;
        const QString blocker = dir.filePath(QStringLiteral("file"));
        QVERIFY(writeFile(blocker, "x"));
        // Uses a regular file as if it were a folder, which fails with ENOTDIR for root too,
        // unlike a folder without write permission.
        const QString path = blocker + QStringLiteral("/app.lock");
        LockFile lock(path);
        QVERIFY(!lock.lock());
        QCOMPARE(lock.errorString(), QStringLiteral("Cannot create lock file \"%1\": %2")
                                         .arg(path, qt_error_string(ENOTDIR)));
    }

    void pathIsUsedAsGiven()
    {
        // Precomposed "é": a normalised form would name a folder that does not exist.
        QTemporaryDir dir;
        // In UTF-8 this letter is the bytes C3 A9, while the decomposed form is 65 CC 81. Linux
        // compares file names byte by byte, so the two name different folders.
        const QString folder = dir.filePath(QStringLiteral("caf\u00e9"));
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + QStringLiteral("/app.lock");
        LockFile lock(path);
        QVERIFY2(lock.lock(), qPrintable(lock.errorString()));
        QCOMPARE(readFile(path), ownPid());
        QVERIFY(lock.unlock());
        QVERIFY(!QFile::exists(path));
    }

    // In the rows that ask for the process list, the list alone decides and no lock file appears,
    // whether or not a copy is found. The last row shows the opposite: the copy runs but holds no
    // lock, so the lock is obtained and the answer is no.
    void isRunningConditions_data()
    {
        QTest::addColumn<int>("conditions");
        QTest::addColumn<bool>("secondCopy");
        QTest::addColumn<bool>("expected");
        QTest::addColumn<bool>("lockTaken");
        const int both = RunOnceChecker::Lockfile | RunOnceChecker::ProcessList;
        QTest::newRow("no condition") << 0 << true << false << false;
        QTest::newRow("process list, alone") << int(RunOnceChecker::ProcessList) << false << false << false;
        QTest::newRow("both, alone") << both << false << false << false;
        QTest::newRow("both, second copy") << both << true << true << false;
        QTest::newRow("lock file, second copy") << int(RunOnceChecker::Lockfile) << true << false << true;
    }

    void isRunningConditions()
    {
        QFETCH(int, conditions);
        QFETCH(bool, secondCopy);
        QFETCH(bool, expected);
        QFETCH(bool, lockTaken);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("app.lock"));
        std::unique_ptr<ChildProcess> copy;
        if (secondCopy) {
            // This child takes no lock, so only the process list can reveal it. Its line is
            // awaited to be sure that it is running before the check.
            copy = std::make_unique<ChildProcess>(QStringLiteral("wait"));
            QCOMPARE(readLineFrom(copy->process.get()), QByteArray("waiting"));
        }
        {
            RunOnceChecker checker(path);
            QCOMPARE(checker.isRunning(RunOnceChecker::ConditionFlags(conditions),
                                       QCoreApplication::applicationFilePath()),
                     expected);
            // Checked inside the block, while the checker still exists, because its destructor
            // takes the file away.
            QCOMPARE(QFile::exists(path), lockTaken);
            if (lockTaken)
                QCOMPARE(readFile(path), ownPid());
        }
        QVERIFY(!QFile::exists(path)); // the checker unlocks and removes its file
    }

    // The rows are matched against "setup". Only the last part of the path counts, suffixes after
    // its first dot are ignored, and case matters: "/opt/x/setup.tar.gz" gives "setup" and
    // matches, while "/opt/setup.d/tool" gives "tool" and does not.
    void processNameMatching_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("matches");
        QTest::newRow("full path") << "/opt/X/bin/setup" << true;
        QTest::newRow("short name") << "setup" << true;
        QTest::newRow("with suffix") << "setup.bin" << true;
        QTest::newRow("path with suffixes") << "/opt/x/setup.tar.gz" << true;
        QTest::newRow("other case") << "Setup" << false;
        QTest::newRow("longer name") << "setup2" << false;
        QTest::newRow("prefix") << "mysetup" << false;
        QTest::newRow("dot in a folder") << "/opt/setup.d/tool" << false;
    }

    void processNameMatching()
    {
        QFETCH(QString, name);
        QFETCH(bool, matches);
        QCOMPARE(ProcessnameEquals(QStringLiteral("setup"))(ProcessInfo{1, name}), matches);
    }

    void processListNamesProcesses()
    {
        const QList<ProcessInfo> processes = runningProcesses();
        QList<ProcessInfo> ours;
        for (const ProcessInfo &process : processes) {
            if (process.id == ::getpid())
                ours.append(process);
        }
        // Exactly one entry is expected: the process must not be left out of its own list, nor be
        // listed twice.
        QCOMPARE(ours.size(), 1);
        QCOMPARE(ours.at(0).name, QCoreApplication::applicationFilePath());
        QVERIFY(ProcessnameEquals(QCoreApplication::applicationFilePath())(ours.at(0)));

        // Another account cannot see our executable and gets the short command name.
        ChildOptions options;
        options.asNobody = true;
        const ChildResult result = runChild(QStringLiteral("nameOf"), {QString::number(::getpid())}, options);
        QCOMPARE(result.exitCode, 0);
        const QByteArray comm = readFile(QStringLiteral("/proc/self/comm")).trimmed();
        QVERIFY(!comm.isEmpty());
        QCOMPARE(result.out.trimmed(), comm);
        // Linux cuts the short command name to 15 characters, so a longer executable name can only
        // be compared by its beginning.
        QVERIFY(QFileInfo(QCoreApplication::applicationFilePath()).fileName().startsWith(QString::fromLocal8Bit(comm)));
    }
};

// The names in braces select a child function and must match the strings given to ChildProcess and
// runChild, including the one with a space.
INSTORA_TEST_MAIN(TestRunOnce,
                  {"hold", childHold},
                  {"lockDefault", childLockDefault},
                  {"wait", childWait},
                  {"nameOf", childNameOf},
                  {"lock full", childLockFull})
#include "tst_runonce.moc"
