/*
 * Tests the file helpers on a real folder on disk: size texts, temporary names, folder and path
 * guards, tree removal, permissions and atomic replacement. A fresh temporary folder is made
 * before each test and dropped after it, and the tests build their paths below it. Cases that need
 * another user's rights, or a process that dies halfway, call runChild() with a name that the main
 * macro at the end ties to a child function. The parent then judges the exit code, the output and
 * what is left on disk.
 */
#include "core/error.h"
#include "core/fileutils.h"
#include "core/replacementfile.h"
#include "testsupport.h"

#include <QDir>
#include <QScopeGuard>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

using namespace Instora::Core;
using Instora::Test::ChildOptions;
using Instora::Test::NobodyUid;
using Instora::Test::runChild;

namespace {

// Gives the permission bits together with setuid, setgid and sticky, or -1 when lstat() fails,
// which no real mode can equal. A link is not followed, so it reports its own mode.
int modeOf(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

// Uses lstat() so that a dangling link counts as present; QFileInfo::exists() follows links and
// would call it missing.
bool entryExists(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Truncates a file that is already there. The data is flushed when the QFile goes out of scope on
// return, so a caller can read the file or start a child on it at once.
bool writeFile(const QString &path, const QByteArray &data = "data")
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Unlike the mode given when a file is created, the mode given to chmod() is not cut down by the
// umask, so the tests get exactly the bits they name.
bool setMode(const QString &path, int mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

// Sets owner and group to the same id and changes a link itself, not its target. Giving a file
// away needs root, so without it the QVERIFY around the call ends the test.
bool giveToNobody(const QString &path)
{
    return ::lchown(QFile::encodeName(path).constData(), NobodyUid, NobodyUid) == 0;
}

// Builds the expected text from an explicit error number, so the comparisons hold whatever wording
// the system uses and do not depend on the current errno.
QString errorText(int error)
{
    return qt_error_string(error);
}

// Child: removeDirectory(path, ignoreErrors) and tell the outcome on standard output.
int removeChild(const QStringList &args)
{
    // Exits with 0 for a caught Error too, so the parent can tell a reported failure from a crash.
    // A missing second argument reads as an empty string and means that errors are thrown.
    try {
        removeDirectory(args.value(0), args.value(1) == QLatin1String("1"));
        printf("ok\n");
    } catch (const Error &e) {
        printf("error:%s\n", qPrintable(e.message()));
    }
    return 0;
}

// Child: setDefaultFilePermissions(path, NonExecutable) and print the result.
// Starts replacing args[0] and dies as if killed once the new file is made, before a byte
// of it is written.
int killedReplaceChild(const QStringList &args)
{
    // Has to happen before the replacement starts, since it decides whether the new file gets a
    // name while it is written. Nothing restores it, as the process ends right after.
    if (args.value(1) == QLatin1String("named"))
        Internal::setUnnamedFilesForTesting(false);
    // _exit() skips destructors, exit handlers and stream flushing, so no cleanup code gets a
    // chance to run. Exit code 3 therefore proves that the callback was reached, while the normal
    // return with 0 tells the parent that it was not.
    replaceFileContent(args.value(0), "new content", nullptr, [](int) -> bool { ::_exit(3); });
    return 0;
}

// Prints the returned bool as text and exits with 0 in both cases, so the parent can tell a
// refused change from a child that did not run properly.
int permissionsChild(const QStringList &args)
{
    printf("%s\n", setDefaultFilePermissions(args.value(0), DefaultFilePermissions::NonExecutable)
                       ? "true" : "false");
    return 0;
}

} // namespace

// The slots share m_dir and m_base, which are renewed for each run, so files do not pass from one
// test to the next. The global path guard and the switch for unnamed files outlive a test, so the
// tests that touch them put them back.
class TestFileUtils : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Has no trailing slash; path() adds the separator. It is set in init(), which runs after a
    // test's data function, so data rows hold relative names or placeholders instead of full
    // paths.
    QString m_base;

    QString path(const QString &relative) const { return m_base + QLatin1Char('/') + relative; }

private slots:
    // Runs before each data row, not just once for a test, so rows that create the same names do
    // not collide.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_base = m_dir->path();
        QVERIFY(setMode(m_base, 0755)); // uid 65534 must be able to reach into it
    }

    // Destroying the QTemporaryDir removes the folder with what the test left in it.
    void cleanup() { m_dir.reset(); }

    // ---- sizes -------------------------------------------------------------------

    void humanReadableSize_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("precision");
        QTest::addColumn<QString>("expected");
        QTest::newRow("zero") << qint64(0) << 2 << "0.00 bytes";
        QTest::newRow("just below KB") << qint64(1023) << 2 << "1023.00 bytes";
        QTest::newRow("one KB") << qint64(1024) << 2 << "1.00 KB";
        QTest::newRow("one and a half KB") << qint64(1536) << 2 << "1.50 KB";
        // 1048575 is one byte short of 1 MB, so the unit is KB; 1048575 / 1024 is 1023.999, which
        // two decimals turn into 1024.00. Choosing the unit after rounding would give 1.00 MB.
        QTest::newRow("unit chosen before rounding") << qint64(1048575) << 2 << "1024.00 KB";
        // The sign is dropped from the text: -2048 is shown as 2048 / 1024 = 2.00 KB.
        QTest::newRow("negative") << qint64(-2048) << 2 << "2.00 KB";
        QTest::newRow("MB") << qint64(5) * 1024 * 1024 << 2 << "5.00 MB";
        // 3 * 1024^3 / 2 is exactly one and a half GB. The qint64 in front matters, as 3221225472
        // does not fit into a 32-bit int.
        QTest::newRow("GB") << qint64(3) * 1024 * 1024 * 1024 / 2 << 2 << "1.50 GB";
        QTest::newRow("TB") << (qint64(1) << 40) << 2 << "1.00 TB";
        QTest::newRow("PB") << (qint64(1) << 50) << 2 << "1.00 PB";
        // The value is 2^63 - 1; divided by 2^60 it lies just below 8 and rounds up to 8.00.
        QTest::newRow("largest") << std::numeric_limits<qint64>::max() << 2 << "8.00 EB";
        // The magnitude 2^63 has no qint64 counterpart, so simply negating the value would
        // overflow. The expected text comes from 2^63 / 2^60 = 8.
        QTest::newRow("smallest") << std::numeric_limits<qint64>::min() << 2 << "8.00 EB";
        QTest::newRow("precision 1") << qint64(1536) << 1 << "1.5 KB";
        // Without decimals the point goes as well, and 1000 is still below the step at 1024, so it
        // stays in bytes.
        QTest::newRow("precision 0") << qint64(1000) << 0 << "1000 bytes";
    }

    void humanReadableSize()
    {
        QFETCH(qint64, size);
        QFETCH(int, precision);
        QFETCH(QString, expected);
        // The qualified name is needed because this slot has the same name and would hide the
        // function inside the class.
        QCOMPARE(Instora::Core::humanReadableSize(size, precision), expected);
    }

    // ---- temporary names ---------------------------------------------------------

    void temporaryFileNameFromTemplate_data()
    {
        QTest::addColumn<QString>("folder"); // below the test folder; created first
        QTest::addColumn<QString>("file");
        QTest::newRow("plain") << QString() << QStringLiteral("out");
        // Sequences such as %1 are what QString::arg() replaces. The rows from here on make sure
        // that a file or folder name holding them comes through unchanged when the temporary name
        // is built.
        QTest::newRow("percent one") << QString() << QStringLiteral("%1");
        QTest::newRow("percent two") << QString() << QStringLiteral("%2");
        QTest::newRow("percent alone") << QString() << QStringLiteral("%");
        QTest::newRow("placeholder inside") << QString() << QStringLiteral("report%2.txt");
        QTest::newRow("every placeholder") << QString() << QStringLiteral("%1%2%3%L1%%");
        // "1" exists too, so that a name built in the wrong folder could be made there.
        QTest::newRow("placeholder folder") << QStringLiteral("%1") << QStringLiteral("out");
    }

    void temporaryFileNameFromTemplate()
    {
        QFETCH(QString, folder);
        QFETCH(QString, file);
        QVERIFY(QDir().mkdir(path(QStringLiteral("1"))));
        const QString dir = folder.isEmpty() ? m_base : path(folder);
        QVERIFY(QDir().mkpath(dir));
        // Hidden and system entries are listed too, so a leftover probe file would be noticed
        // whatever its name looks like.
        const auto entries = [dir] {
            return QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::Hidden
                                       | QDir::NoDotAndDotDot);
        };
        // Taken after the folders are made and before the first call, so any difference later on
        // comes from generateTemporaryFileName() itself.
        const QStringList before = entries();

        const QString templ = dir + QLatin1Char('/') + file;
        const QString name = generateTemporaryFileName(templ);
        // The template is escaped because it may hold characters with a meaning in a pattern, such
        // as the dot in report%2.txt. For the template "out" a matching name would end in
        // out.tmp.aB3xZ.1: five letters or digits, then the counter, which is 1 when nothing is in
        // the way.
        const QRegularExpression shape(
            QLatin1Char('^') + QRegularExpression::escape(templ)
            + QStringLiteral("\\.tmp\\.[a-zA-Z0-9]{5}\\.1$"));
        QVERIFY2(shape.match(name).hasMatch(), qPrintable(name));
        QCOMPARE(QFileInfo(name).absolutePath(), dir);
        QVERIFY(!entryExists(name));
        // The probe file is gone again, and nothing was made anywhere else.
        QCOMPARE(entries(), before);
        QVERIFY(QDir(path(QStringLiteral("1"))).isEmpty(QDir::AllEntries | QDir::System
                                                        | QDir::Hidden | QDir::NoDotAndDotDot));
        // A fresh suffix each time.
        QVERIFY(generateTemporaryFileName(templ) != name);
    }

    void temporaryFileNameCountsUpToFirstFree()
    {
        // A fixed suffix makes collisions possible on purpose: number 1 is taken by a file, 2 by a
        // folder and 3 by a link, so the first free name ends in 4.
        const QString templ = path(QStringLiteral("out"));
        const QString stem = templ + QStringLiteral(".tmp.abcde.");
        QVERIFY(writeFile(stem + QLatin1Char('1'), "first"));
        QVERIFY(QDir().mkdir(stem + QLatin1Char('2')));
        // A dangling link is taken too, and its target must never be created.
        const QString victim = path(QStringLiteral("victim"));
        QVERIFY(QFile::link(victim, stem + QLatin1Char('3')));

        const QString name = Internal::temporaryFileNameWithSuffix(templ, QStringLiteral("abcde"));
        QCOMPARE(name, stem + QLatin1Char('4'));
        QVERIFY(!entryExists(name));
        QVERIFY(!entryExists(victim));
        // Probing must not open a taken name in a way that truncates it, so the content is checked
        // and not just the presence of the file.
        QFile first(stem + QLatin1Char('1'));
        QVERIFY(first.open(QIODevice::ReadOnly));
        QCOMPARE(first.readAll(), QByteArray("first"));
    }

    void temporaryFileNameWithoutTemplate()
    {
        // With no template the name is made in the system's temporary folder. The expected path
        // goes through QFileInfo as well, so that both sides are in absolute form.
        const QString name = generateTemporaryFileName(QString());
        QVERIFY(!name.isEmpty());
        QCOMPARE(QFileInfo(name).absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
        QVERIFY(!entryExists(name));
    }

    void temporaryFileNameFailure()
    {
        // The parent folder does not exist, so opening fails with ENOENT whatever number is tried.
        // The function has to tell this from a taken name and throw instead of counting on.
        const QString templ = path(QStringLiteral("missing/out"));
        try {
            generateTemporaryFileName(templ);
            QFAIL("no exception");
        } catch (const Error &e) {
            QCOMPARE(e.message(), QStringLiteral("Cannot open temporary file for template %1: %2")
                                      .arg(templ, errorText(ENOENT)));
        }
    }

    // ---- DirectoryGuard ----------------------------------------------------------

    void directoryGuardRemovesOnlyWhatItCreated_data()
    {
        QTest::addColumn<bool>("released");
        QTest::newRow("failed extraction") << false;
        QTest::newRow("released") << true;
    }

    void directoryGuardRemovesOnlyWhatItCreated()
    {
        QFETCH(bool, released);
        const QString target = path(QStringLiteral("a/b/c"));
        {
            // Backslashes count as separators.
            DirectoryGuard guard(m_base + QStringLiteral("\\a\\b/c"));
            // The list names the folders that were really made, outermost first; here these are a,
            // a/b and a/b/c, with the backslashes already turned into slashes.
            const QStringList created = guard.tryCreate();
            QCOMPARE(created, QStringList({path(QStringLiteral("a")), path(QStringLiteral("a/b")),
                                           target}));
            QVERIFY(QFileInfo(target).isDir());
            QCOMPARE(modeOf(target), 0755);
            if (released)
                guard.release();
        }
        // The guard was destroyed at the end of the block above. Without release() it removes the
        // target, with release() the target stays, so existence equals the flag.
        QCOMPARE(QFileInfo::exists(target), released);
        // The parents it created stay in either case.
        QVERIFY(QFileInfo(path(QStringLiteral("a/b"))).isDir());
    }

    void directoryGuardLeavesExistingFolder_data()
    {
        QTest::addColumn<bool>("released");
        QTest::newRow("not released") << false;
        QTest::newRow("released") << true;
    }

    void directoryGuardLeavesExistingFolder()
    {
        QFETCH(bool, released);
        const QString target = path(QStringLiteral("existing"));
        QVERIFY(QDir().mkdir(target));
        {
            DirectoryGuard guard(target);
            // An empty list means that nothing was created. The guard then has nothing to take
            // back, and the folder survives its destructor whether or not release() was called.
            QVERIFY(guard.tryCreate().isEmpty());
            if (released)
                guard.release();
        }
        QVERIFY(QFileInfo(target).isDir());

        // An empty path creates nothing and is not an error. The braces are needed, because with
        // round brackets the line would declare a function.
        DirectoryGuard empty{QString()};
        QVERIFY(empty.tryCreate().isEmpty());
    }

    void directoryGuardKeepsNonEmptyFolder()
    {
        const QString target = path(QStringLiteral("target"));
        {
            DirectoryGuard guard(target);
            QCOMPARE(guard.tryCreate(), QStringList{target});
            QVERIFY(writeFile(target + QStringLiteral("/partial")));
            // Has to be set before the block ends, since the guard warns from its destructor.
            // QTest also fails the test if an announced message does not arrive, so this checks
            // the warning as well.
            QTest::ignoreMessage(QtWarningMsg,
                                 qPrintable(QStringLiteral("Cannot delete directory \"%1\"").arg(target)));
        }
        // The guard gives up on a folder that has content instead of deleting what it did not
        // make.
        QVERIFY(QFileInfo::exists(target + QStringLiteral("/partial")));
    }

    void directoryGuardErrors_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QString>("message");
        QTest::newRow("path is a file")
            << "file" << "Path \"%1\" exists but is not a directory.";
        // The message names the whole requested path, file/sub/dir, and not the parent at which
        // creation stopped.
        QTest::newRow("below a file") << "file/sub/dir" << "Cannot create directory \"%1\".";
    }

    void directoryGuardErrors()
    {
        QFETCH(QString, relative);
        QFETCH(QString, message);
        QVERIFY(writeFile(path(QStringLiteral("file"))));
        DirectoryGuard guard(path(relative));
        try {
            guard.tryCreate();
            QFAIL("no exception");
        } catch (const Error &e) {
            // The row holds just the pattern; the path is filled in here because the temporary
            // folder is not known when the data function runs.
            QCOMPARE(e.message(), message.arg(path(relative)));
        }
        QVERIFY(QFileInfo(path(QStringLiteral("file"))).isFile());
    }

    // ---- FileGuard ---------------------------------------------------------------

    void fileGuardTryLock()
    {
        // The path does not have to exist, as the guard deals in names alone. A second tryLock()
        // on a held path fails even for the same caller, so the lock is not recursive.
        FileGuard guard;
        const QString file = QStringLiteral("/target/file");
        QVERIFY(guard.tryLock(file));
        QVERIFY(!guard.tryLock(file));
        QVERIFY(guard.tryLock(QStringLiteral("/target/File"))); // exact comparison
        guard.release(QStringLiteral("/target/other"));          // not held: no effect
        QVERIFY(!guard.tryLock(file));
        guard.release(file);
        QVERIFY(guard.tryLock(file));

        // An empty path is refused at the first attempt already, so no caller can come to hold it.
        QVERIFY(!guard.tryLock(QString()));
        QVERIFY(!guard.tryLock(QString()));
    }

    // One guard for the whole process: a path taken on one thread is held for all.
    void globalFileGuardIsSharedByThreads()
    {
        FileGuard *here = FileGuard::globalObject();
        QVERIFY(here);
        const QString file = path(QStringLiteral("shared"));
        // Both variables are written by the other thread and read here after wait() has returned;
        // that order is what makes the plain, unlocked access valid.
        FileGuard *there = nullptr;
        bool takenThere = false;
        std::unique_ptr<QThread> thread(QThread::create([&] {
            there = FileGuard::globalObject();
            takenThere = there && there->tryLock(file);
        }));
        thread->start();
        QVERIFY(thread->wait(10000));
        QCOMPARE(there, here);
        QVERIFY(takenThere);
        QVERIFY(!here->tryLock(file));
        // Released from a different thread than the one that took it: the hold belongs to the
        // guard, not to a thread.
        here->release(file);
        QVERIFY(here->tryLock(file));
        // The global guard outlives this test, so the path is given back at the end.
        here->release(file);
    }

    void fileGuardLockerHoldsNothingWithoutPathOrGuard()
    {
        FileGuard guard;
        QVERIFY(!guard.tryLock(QString()));
        {
            // Would wait forever if it tried to take the empty path.
            FileGuardLocker empty(QString(), &guard);
            // Without a guard the locker has nothing to lock and nothing to release, and neither
            // its constructor nor its destructor may use the null pointer.
            FileGuardLocker noGuard(QStringLiteral("/target/file"), nullptr);
        }
        QVERIFY(guard.tryLock(QStringLiteral("/target/file")));
    }

    void fileGuardLockerSerialisesWriters()
    {
        FileGuard guard;
        const QString target = path(QStringLiteral("shared"));
        QMutex mutex;
        QStringList markers;
        QSemaphore ready;
        QSemaphore go;

        // Captures by reference, so the locals it uses have to live until both threads have ended;
        // the two wait() calls below see to that.
        const auto writer = [&](const QString &name) {
            // Each thread reports in and then blocks until both are let go, so they compete for
            // the path from the first round on instead of running one after the other.
            ready.release();
            go.acquire();
            for (int round = 0; round < 3; ++round) {
                FileGuardLocker locker(target, &guard);
                {
                    // The mutex covers just the append to the list and is free again during the
                    // sleep. It cannot keep the writers apart itself, so the order of the markers
                    // depends on the locker alone.
                    QMutexLocker l(&mutex);
                    markers << name + QStringLiteral(" start");
                }
                // Leaves time for the other writer to slip in its start marker if the path were
                // not held.
                QThread::msleep(20);
                {
                    QMutexLocker l(&mutex);
                    markers << name + QStringLiteral(" end");
                }
            }
        };
        std::unique_ptr<QThread> first(QThread::create(writer, QStringLiteral("A")));
        std::unique_ptr<QThread> second(QThread::create(writer, QStringLiteral("B")));
        first->start();
        second->start();
        ready.acquire(2);
        go.release(2);
        QVERIFY(first->wait(10000));
        QVERIFY(second->wait(10000));

        // Two writers with three rounds of two markers each make 12.
        QCOMPARE(markers.size(), 12);
        // Start and end of one round must be neighbours with the same name. Which writer goes
        // first, and how they alternate, is left open.
        for (int i = 0; i < markers.size(); i += 2) {
            const QString name = markers.at(i).section(QLatin1Char(' '), 0, 0);
            QCOMPARE(markers.at(i), name + QStringLiteral(" start"));
            QCOMPARE(markers.at(i + 1), name + QStringLiteral(" end"));
        }
        // Every locker gave the path back.
        QVERIFY(guard.tryLock(target));
    }

    // ---- removal -----------------------------------------------------------------

    void removeDirectoryRemovesTreeButNotLinkTargets()
    {
        // Lies beside the tree to be removed and is reached from it through links alone, so a
        // removal that followed a link would destroy the file in here.
        const QString outside = path(QStringLiteral("outside"));
        QVERIFY(QDir().mkpath(outside));
        QVERIFY(writeFile(outside + QStringLiteral("/keep")));

        const QString top = path(QStringLiteral("top"));
        QVERIFY(QDir().mkpath(top + QStringLiteral("/sub/.hidden/deep")));
        QVERIFY(writeFile(top + QStringLiteral("/.dotfile")));
        QVERIFY(writeFile(top + QStringLiteral("/sub/file")));
        QVERIFY(writeFile(top + QStringLiteral("/sub/.hidden/deep/file")));
        QVERIFY(writeFile(top + QStringLiteral("/readonly")));
        // A read-only file is no obstacle to its owner, because removing an entry needs write
        // permission on the folder that holds it and not on the file.
        QVERIFY(setMode(top + QStringLiteral("/readonly"), 0444));
        QVERIFY(QFile::link(outside, top + QStringLiteral("/sub/folderlink")));
        QVERIFY(QFile::link(outside + QStringLiteral("/keep"), top + QStringLiteral("/filelink")));
        // Links whose target is gone, or goes with the tree before them, go as links.
        QVERIFY(QFile::link(path(QStringLiteral("nowhere")), top + QStringLiteral("/dangling")));
        QVERIFY(QFile::link(top + QStringLiteral("/sub/file"), top + QStringLiteral("/sub/.hidden/across")));

        removeDirectory(top);
        QVERIFY(!entryExists(top));
        QVERIFY(QFileInfo(outside + QStringLiteral("/keep")).isFile());

        // A path that is itself a link goes as a link.
        const QString link = path(QStringLiteral("link"));
        QVERIFY(QFile::link(outside, link));
        removeDirectory(link);
        QVERIFY(!entryExists(link));
        QVERIFY(QFileInfo(outside + QStringLiteral("/keep")).isFile());

        // Nothing there: nothing to do.
        removeDirectory(path(QStringLiteral("missing")));
        // Unlike here, QDir reads an empty path as the current folder, so a removal that handed it
        // on unchecked would start deleting there.
        removeDirectory(QString());
    }

    void removeFilesLeavesFolders()
    {
        const QString top = path(QStringLiteral("top"));
        QVERIFY(QDir().mkpath(top + QStringLiteral("/sub")));
        QVERIFY(writeFile(top + QStringLiteral("/sub/inner")));
        QVERIFY(writeFile(top + QStringLiteral("/.hidden")));
        QVERIFY(writeFile(top + QStringLiteral("/plain")));
        // A link to a folder counts as a file here: the link goes, while the folder it names and
        // the file inside stay.
        QVERIFY(QFile::link(top + QStringLiteral("/sub"), top + QStringLiteral("/sublink")));

        removeFiles(top);
        QCOMPARE(QDir(top).entryList(QDir::AllEntries | QDir::System | QDir::Hidden
                                     | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("sub")});
        QVERIFY(QFileInfo::exists(top + QStringLiteral("/sub/inner")));
    }

    void removeDirectoryKeepsSpecialEntries_data()
    {
        QTest::addColumn<bool>("ignoreErrors");
        QTest::newRow("fifo, throw") << false;
        QTest::newRow("fifo, ignore") << true;
    }

    void removeDirectoryKeepsSpecialEntries()
    {
        QFETCH(bool, ignoreErrors);
        const QString top = path(QStringLiteral("top"));
        const QString sub = top + QStringLiteral("/sub");
        const QString special = sub + QStringLiteral("/special");
        QVERIFY(QDir().mkpath(sub));
        QVERIFY(writeFile(top + QStringLiteral("/file")));
        QVERIFY(writeFile(sub + QStringLiteral("/file")));
        // A FIFO is neither a regular file, a folder nor a link, and the removal leaves it alone.
        // Its folder is therefore not empty, and removing that folder fails with ENOTEMPTY.
        QCOMPARE(::mkfifo(QFile::encodeName(special).constData(), 0600), 0);

        const QString subMessage = QStringLiteral("Cannot remove directory \"%1\": %2")
                                       .arg(sub, errorText(ENOTEMPTY));
        if (ignoreErrors) {
            // With errors ignored the failure repeats one level up: sub stays because of the FIFO,
            // and top stays because of sub, so two warnings are due.
            QTest::ignoreMessage(QtWarningMsg, qPrintable(subMessage));
            QTest::ignoreMessage(QtWarningMsg,
                                 qPrintable(QStringLiteral("Cannot remove directory \"%1\": %2")
                                                .arg(top, errorText(ENOTEMPTY))));
            removeDirectory(top, true);
        } else {
            try {
                removeDirectory(top, false);
                QFAIL("no exception");
            } catch (const Error &e) {
                // When errors are thrown the first one ends the run, so the message is about the
                // inner folder and top is not named.
                QCOMPARE(e.message(), subMessage);
            }
        }
        QVERIFY(entryExists(special));
        QVERIFY(!entryExists(sub + QStringLiteral("/file")));
        // This holds for the throwing row too, so the files directly in top have to be gone before
        // the failure in its subfolder ends the run.
        QVERIFY(!entryExists(top + QStringLiteral("/file")));
        QVERIFY(!entryExists(path(QStringLiteral("nowhere"))));
    }

    // Real permission failures: uid 65534 removes in a tree owned by root.
    void removeDirectoryAsNobody_data()
    {
        QTest::addColumn<QString>("layout");       // what is inside "top"
        QTest::addColumn<bool>("topForNobody");     // top and its content belong to 65534
        QTest::addColumn<bool>("ignoreErrors");
        QTest::addColumn<QString>("expected");      // the child's output, %1 = top
        QTest::addColumn<QStringList>("warnings");  // parts of its standard error
        QTest::addColumn<bool>("topRemains");

        // Removing an entry from a folder one may not write to gives EACCES, whoever owns the
        // entry itself.
        const QString denied = errorText(EACCES);
        // The child owns the tree and the folder around it, so the missing write bits on the files
        // do not stop it and nothing remains.
        QTest::newRow("own tree with read-only files")
            << "readonly-file,sub" << true << false << "ok" << QStringList() << false;
        QTest::newRow("empty folder in a root folder")
            << "sub" << false << false
            << QStringLiteral("error:Cannot remove directory \"%1/sub\": ") + denied
            << QStringList() << true;
        QTest::newRow("root's file in a root folder")
            << "root-file" << false << false
            << QStringLiteral("error:Cannot remove file \"%1/rootfile\": ") + denied
            << QStringList() << true;
        // Owning the file lets the child change its mode but not unlink it, since the folder
        // belongs to somebody else. The end of the test checks that the mode is still 0444 after
        // the failure.
        QTest::newRow("own read-only file in a root folder")
            << "readonly-file" << false << false
            << QStringLiteral("error:Cannot remove file \"%1/readonly\": ") + denied
            << QStringList() << true;
        // Each obstacle gives a warning and the run goes on to the end. The last one names top
        // itself, which also sits in a folder the child cannot write to, so the reason is the
        // denied permission and not that top still has content.
        QTest::newRow("ignoring errors")
            << "root-file,sub" << false << true << "ok"
            << QStringList{QStringLiteral("Cannot remove file \"%1/rootfile\": ") + denied,
                           QStringLiteral("Cannot remove directory \"%1/sub\": ") + denied,
                           QStringLiteral("Cannot remove directory \"%1\": ") + denied}
            << true;
    }

    void removeDirectoryAsNobody()
    {
        QFETCH(QString, layout);
        QFETCH(bool, topForNobody);
        QFETCH(bool, ignoreErrors);
        QFETCH(QString, expected);
        QFETCH(QStringList, warnings);
        QFETCH(bool, topRemains);

        // uid 65534 may remove its own top folder only from a folder it can write.
        if (topForNobody) {
            QVERIFY(QDir().mkdir(path(QStringLiteral("own"))));
            QVERIFY(giveToNobody(path(QStringLiteral("own"))));
        }
        const QString top = path(topForNobody ? QStringLiteral("own/top") : QStringLiteral("top"));
        QVERIFY(QDir().mkdir(top));
        QVERIFY(setMode(top, 0755));
        // Collects what is made below top, so that ownership can be handed over in one go once the
        // layout is complete.
        QStringList entries;
        // The layout is searched for parts of its text, so no layout word may be contained in
        // another one.
        if (layout.contains(QLatin1String("sub"))) {
            QVERIFY(QDir().mkdir(top + QStringLiteral("/sub")));
            QVERIFY(setMode(top + QStringLiteral("/sub"), 0755));
            entries << top + QStringLiteral("/sub");
            if (topForNobody) {
                QVERIFY(writeFile(top + QStringLiteral("/sub/readonly")));
                QVERIFY(setMode(top + QStringLiteral("/sub/readonly"), 0400));
                entries << top + QStringLiteral("/sub/readonly");
            }
        }
        // This file stays with the user running the test in each row, unlike the read-only one,
        // which is given away at once.
        if (layout.contains(QLatin1String("root-file"))) {
            QVERIFY(writeFile(top + QStringLiteral("/rootfile")));
            QVERIFY(setMode(top + QStringLiteral("/rootfile"), 0644));
        }
        const QString readonly = top + QStringLiteral("/readonly");
        if (layout.contains(QLatin1String("readonly-file"))) {
            QVERIFY(writeFile(readonly));
            QVERIFY(setMode(readonly, 0444));
            QVERIFY(giveToNobody(readonly)); // its own file, so it may change the mode
        }
        if (topForNobody) {
            QVERIFY(giveToNobody(top));
            for (const QString &entry : std::as_const(entries))
                QVERIFY(giveToNobody(entry));
        }

        ChildOptions options;
        options.asNobody = true;
        // The name selects the child function registered at the end, and the second argument
        // becomes its ignoreErrors flag.
        const auto result = runChild(QStringLiteral("remove"),
                                     {top, ignoreErrors ? QStringLiteral("1") : QStringLiteral("0")},
                                     options);
        QVERIFY2(!result.crashed && !result.timedOut && result.exitCode == 0, result.err.constData());
        // Uses replace() instead of arg(), because the expected text "ok" has no placeholder and
        // arg() would print a warning about that.
        QCOMPARE(QString::fromLocal8Bit(result.out).trimmed(), expected.replace(QStringLiteral("%1"), top));
        const QString err = QString::fromLocal8Bit(result.err);
        // Looks for parts of the text, as standard error may carry other output around the
        // warnings.
        for (const QString &warning : std::as_const(warnings))
            QVERIFY2(err.contains(warning.arg(top)), qPrintable(err));
        QCOMPARE(entryExists(top), topRemains);
        // A failed second attempt leaves the file's mode as it was.
        if (topRemains && entryExists(readonly))
            QCOMPARE(modeOf(readonly), 0444);
    }

    // ---- folders and permissions -------------------------------------------------

    void createDirectoryWithParents_data()
    {
        QTest::addColumn<QString>("target"); // "@" stands for the test folder
        QTest::addColumn<bool>("expected");
        QTest::newRow("several levels") << "@/one/two/three" << true;
        // A folder that is already there is a success, while a file in its place, or anywhere on
        // the way to it, is a failure.
        QTest::newRow("existing folder") << "@" << true;
        QTest::newRow("existing file") << "@/file" << false;
        QTest::newRow("below a file") << "@/file/sub" << false;
        QTest::newRow("empty") << "" << false;
        // The root always exists as a folder here, so it counts as there.
        QTest::newRow("root") << "/" << true;
    }

    void createDirectoryWithParents()
    {
        QFETCH(QString, target);
        QFETCH(bool, expected);
        QVERIFY(writeFile(path(QStringLiteral("file"))));
        // Puts in the folder that init() made after the rows were written. The rows without the
        // sign, "" and "/", pass through unchanged.
        target.replace(QLatin1Char('@'), m_base);
        QCOMPARE(Instora::Core::createDirectoryWithParents(target), expected);
        if (expected)
            QVERIFY(QFileInfo(target).isDir());
        QVERIFY(QFileInfo(path(QStringLiteral("file"))).isFile());
    }

    void createDirectoryWithParentsAppliesPermissions()
    {
        const QString target = path(QStringLiteral("one/two"));
        QVERIFY(Instora::Core::createDirectoryWithParents(
            target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        // The given permissions apply to each folder that had to be made, the intermediate one
        // included, and not just to the last.
        QCOMPARE(modeOf(target), 0700);
        QCOMPARE(modeOf(path(QStringLiteral("one"))), 0700);
        QCOMPARE(modeOf(m_base), 0755); // existing parents are not touched
    }

    // Packages installed side by side make their folders below the same missing ones at
    // once: a folder another thread made first is there, not a failure.
    void createDirectoryWithParentsFromManyThreads()
    {
        // The threads share the missing parents a/b/c, and each one adds a leaf of its own, p0 to
        // p7. A new round uses a new top folder, so the race for the parents is run again 50
        // times.
        constexpr int Threads = 8;
        for (int round = 0; round < 50; ++round) {
            const QString base = path(QStringLiteral("round%1/a/b/c").arg(round));
            QSemaphore ready;
            QSemaphore go;
            std::atomic<int> failed = 0;
            std::vector<std::unique_ptr<QThread>> threads;
            for (int i = 0; i < Threads; ++i) {
                const QString target = base + QStringLiteral("/p%1").arg(i);
                // The target is captured by value because the loop variable is gone before the
                // thread gets to use it; the semaphores and the counter outlive the threads and
                // are shared by reference.
                threads.emplace_back(QThread::create([&ready, &go, &failed, target] {
                    ready.release();
                    go.acquire();
                    // Checks the folder as well as the result, so a call that reports success too
                    // early counts as a failure.
                    if (!Instora::Core::createDirectoryWithParents(target) || !QFileInfo(target).isDir())
                        ++failed;
                }));
                threads.back()->start();
            }
            // Waits until all eight threads stand at the gate and then opens it for them together,
            // which makes the calls overlap as much as possible.
            ready.acquire(Threads);
            go.release(Threads);
            for (const auto &thread : threads)
                QVERIFY(thread->wait(10000));
            QCOMPARE(failed.load(), 0);
        }
    }

    void setDefaultFilePermissionsOnMissingPath()
    {
        const QString missing = path(QStringLiteral("missing"));
        const QByteArray warning = QStringLiteral("Target \"%1\" does not exists.").arg(missing).toLocal8Bit();
        QTest::ignoreMessage(QtWarningMsg, warning.constData());
        QVERIFY(!setDefaultFilePermissions(missing, DefaultFilePermissions::NonExecutable));
        QFile file(missing);
        // One ignoreMessage() call covers one message, so it is set again for the second call,
        // which goes through the overload taking a QFile.
        QTest::ignoreMessage(QtWarningMsg, warning.constData());
        QVERIFY(!setDefaultFilePermissions(&file, DefaultFilePermissions::Executable));
        QVERIFY(!entryExists(missing));
    }

    void setDefaultFilePermissionsOnRealFiles()
    {
        const QString file = path(QStringLiteral("data"));
        QVERIFY(writeFile(file));
        QVERIFY(setMode(file, 0600));
        QVERIFY(setDefaultFilePermissions(file, DefaultFilePermissions::NonExecutable));
        QCOMPARE(modeOf(file), 0644);
        // Repeating the call on a file that already has the right mode succeeds and changes
        // nothing.
        QVERIFY(setDefaultFilePermissions(file, DefaultFilePermissions::NonExecutable));
        QCOMPARE(modeOf(file), 0644);

        const QString folder = path(QStringLiteral("folder"));
        QVERIFY(QDir().mkdir(folder));
        QVERIFY(setMode(folder, 0700));
        // The QFile is never opened and serves as a holder of the path, so a folder works as well.
        // Executable adds the x bits, which on a folder allow entering it: 0700 becomes 0755.
        QFile handle(folder);
        QVERIFY(setDefaultFilePermissions(&handle, DefaultFilePermissions::Executable));
        QCOMPARE(modeOf(folder), 0755);
    }

    void setDefaultFilePermissionsFailure()
    {
        const QString file = path(QStringLiteral("rootfile"));
        QVERIFY(writeFile(file));
        QVERIFY(setMode(file, 0600));
        ChildOptions options;
        options.asNobody = true;
        // The child runs as a user that does not own the file, which makes the mode change fail
        // for real.
        const auto result = runChild(QStringLiteral("permissions"), {file}, options);
        QVERIFY2(!result.crashed && result.exitCode == 0, result.err.constData());
        QCOMPARE(result.out.trimmed(), QByteArray("false"));
        // Changing the mode of somebody else's file gives EPERM, not the EACCES seen with
        // removals.
        const QString expected = QStringLiteral("Cannot set default permissions for target \"%1\" : \"%2\"")
                                     .arg(file, errorText(EPERM));
        QVERIFY2(QString::fromLocal8Bit(result.err).contains(expected), result.err.constData());
        QCOMPARE(modeOf(file), 0600);
    }

    // The atomic replace writes only where a regular file is (or nothing): a FIFO, a
    // folder, or a link to a device node or a folder is refused, and nothing is renamed
    // onto what the link names (run as root, that would replace the device itself).
    void replaceRefusesWhatIsNoRegularFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("fifo") << "fifo" << "is not a regular file";
        QTest::newRow("folder") << "folder" << "is not a regular file";
        QTest::newRow("link to a device node") << "device link" << "is a link to something that is not a regular file";
        QTest::newRow("link to a folder") << "folder link" << "is a link to something that is not a regular file";
    }

    void replaceRefusesWhatIsNoRegularFile()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        const QString target = path(QStringLiteral("kept.ini"));
        if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkdir(target));
        } else if (kind == QLatin1String("folder link")) {
            QVERIFY(QDir().mkdir(path(QStringLiteral("elsewhere"))));
            QVERIFY(QFile::link(path(QStringLiteral("elsewhere")), target));
        } else if (!Instora::Test::occupyKeptFile(kind, target)) {
            // The remaining kinds are set up by the helper. A failure there skips the row, because
            // making a device node needs rights the test may not have.
            QSKIP("cannot make the file's replacement here (a device node needs root)");
        }
        // Compared again after the refusal, to show that the target is still there and that no new
        // entry has appeared beside it.
        const QStringList before = QDir(m_base).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);

        QString error;
        QVERIFY(!replaceFileContent(target, "new content", &error));
        // Compares just the beginning, which is the target, one space and the reason, hence the
        // length target.size() + 1 + reason.size(). Whatever the message says after that is left
        // open.
        QCOMPARE(error.left(target.size() + 1 + reason.size()), target + QLatin1Char(' ') + reason);
        QCOMPARE(QDir(m_base).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot), before);
        // The link alone is not enough to look at: a rename through it would have put a regular
        // file where the device node was.
        if (kind == QLatin1String("device link"))
            QVERIFY(Instora::Test::isDeviceNode(Instora::Test::deviceNodeBeside(target)));
        if (kind == QLatin1String("folder link"))
            QVERIFY(QDir(path(QStringLiteral("elsewhere"))).isEmpty());

        // Through a link to a regular file the file at its end is replaced, as always.
        QVERIFY(writeFile(path(QStringLiteral("real.ini")), "old"));
        QVERIFY(QFile::link(path(QStringLiteral("real.ini")), path(QStringLiteral("link.ini"))));
        QVERIFY2(replaceFileContent(path(QStringLiteral("link.ini")), "new", &error), qPrintable(error));
        QVERIFY(QFileInfo(path(QStringLiteral("link.ini"))).isSymLink());
        QCOMPARE(Instora::Test::readFile(path(QStringLiteral("real.ini"))), QByteArray("new"));
    }

    // The atomic replace leaves nothing of its own beside the file, when it succeeds and
    // when its process is killed in the middle: the new content has no name until it takes
    // the old one's place. The file keeps its mode; a file that may not be written (here
    // by uid 65534) is not replaced, although its folder would let it be.
    void replaceLeavesNothingBeside()
    {
        const QString target = path(QStringLiteral("kept.ini"));
        QVERIFY(writeFile(target, "old"));
        // Gives 0640, which differs from the usual mode of a new file, so the check after the
        // replacement shows that the mode was carried over.
        QVERIFY(QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        const auto entries = [this] {
            return QDir(m_base).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        };
        QString error;
        QVERIFY2(replaceFileContent(target, "new", &error), qPrintable(error));
        QCOMPARE(Instora::Test::readFile(target), QByteArray("new"));
        QCOMPARE(modeOf(target), 0640);
        QCOMPARE(entries(), QStringList{"kept.ini"});

        // The child dies with the new file made but still empty. Had it gone through, the file
        // would hold "new content" instead of "new".
        QCOMPARE(Instora::Test::runChild(QStringLiteral("killedReplace"), {target}).exitCode, 3);
        QCOMPARE(Instora::Test::readFile(target), QByteArray("new"));
        // An unnamed file disappears with the last descriptor open on it, so the death of the
        // child is enough to clear it away.
        QCOMPARE(entries(), QStringList{"kept.ini"});

        // A file system without unnamed files: the new content has a name of its own while
        // it is written, which the writer removes when the write fails; one that a killed
        // writer left stays (nothing can prove it was not the user's), and so does
        // everything else.
        Internal::setUnnamedFilesForTesting(false);
        // A failed check returns from the test at once, so the switch is reset by a scope guard;
        // otherwise the tests after this one would run with named files.
        const auto restore = qScopeGuard([] { Internal::setUnnamedFilesForTesting(true); });
        QVERIFY2(replaceFileContent(target, "named", &error), qPrintable(error));
        QCOMPARE(Instora::Test::readFile(target), QByteArray("named"));
        QCOMPARE(entries(), QStringList{"kept.ini"});
        // The callback stands in for a failing write: it sets errno and returns false. The
        // replacement must then report failure and remove the named file it had made.
        QVERIFY(!replaceFileContent(target, "refused", &error, [](int) {
            errno = EPERM;
            return false;
        }));
        QCOMPARE(entries(), QStringList{"kept.ini"});
        // The child sets the switch in its own process, so it has to be told by argument.
        QCOMPARE(Instora::Test::runChild(QStringLiteral("killedReplace"), {target, QStringLiteral("named")}).exitCode, 3);
        const QStringList left = entries();
        // Two entries are expected, the target and the file the child left. The listing is sorted
        // by name and the dot comes before letters, so the leftover is first.
        QCOMPARE(left.size(), 2);
        QVERIFY2(left.at(0).startsWith(QStringLiteral(".kept.ini.orvo-new-")), qPrintable(left.at(0)));
        QVERIFY2(replaceFileContent(target, "again", &error), qPrintable(error));
        // The later replacement used a name of its own and neither reused nor removed the
        // leftover, so the listing is the same as before.
        QCOMPARE(entries(), left);
        QCOMPARE(Instora::Test::readFile(target), QByteArray("again"));

        const QString folder = path(QStringLiteral("open"));
        QVERIFY(QDir().mkdir(folder));
        // Qt keeps one hex digit each for owner, user, group and other, so 0x7777 becomes 0777 on
        // disk. Anyone may then rename within the folder, and just the file's own mode can stand
        // in the way.
        QVERIFY(QFile::setPermissions(folder, QFileDevice::Permissions(0x7777)));
        const QString readOnly = folder + QStringLiteral("/read-only.ini");
        QVERIFY(writeFile(readOnly, "mine"));
        // The child will own the file, but the next line leaves it without a write bit. Ownership
        // alone must not be taken as leave to replace it.
        QCOMPARE(::chown(QFile::encodeName(readOnly).constData(), Instora::Test::NobodyUid, Instora::Test::NobodyUid), 0);
        QVERIFY(QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        const auto result = Instora::Test::runChild(QStringLiteral("killedReplace"), {readOnly},
                                                    Instora::Test::ChildOptions::nobody());
        QCOMPARE(result.exitCode, 0); // refused before anything was made: the seam never ran
        QCOMPARE(Instora::Test::readFile(readOnly), QByteArray("mine"));
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList{"read-only.ini"});
    }
};

// The strings have to match the first argument of the runChild() calls above, as they are the link
// between a test and the function its child process runs.
INSTORA_TEST_MAIN(TestFileUtils, {"remove", removeChild}, {"permissions", permissionsChild},
                  {"killedReplace", killedReplaceChild})
#include "tst_fileutils.moc"
