/*
 * Checks how removal decides what goes and what stays, and how a folder is walked to list its
 * entries. Table rows describe small trees, make() builds them below a temporary folder, and the
 * result of removeWrittenEntries() or walkFolder() is compared both with the row and with the
 * disk. Names are handled as bytes throughout, since a file name need not be valid UTF-8. The case
 * of an unreadable folder runs in a child process, which enters through walkChild() and reports by
 * exit code and standard output.
 */
#include "core/installationremoval.h"
#include "testsupport.h"

#include <QDir>
#include <QHash>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Instora::Core;
using namespace Instora::Test;

namespace {

using Paths = QList<QByteArray>;

// Makes the entries of a row below folder: "name/" a folder, "name@target" a link,
// anything else a file holding its own name.
bool make(const QByteArray &folder, const Paths &entries)
{
    // Entries are made in the order given, so a folder has to stand before what it holds: "a/"
    // before "a/x".
    for (const QByteArray &entry : entries) {
        const QByteArray path = folder + '/' + entry;
        if (entry.endsWith('/')) {
            if (!QDir().mkpath(QFile::decodeName(path)) && ::mkdir(path.constData(), 0755) != 0)
                return false;
        } else if (const qsizetype at = entry.indexOf('@'); at >= 0) {
            // "l@t" makes a link l with the target t. The target is stored as written, so it is
            // relative to the link's own folder, and it need not exist, as in "d@missing".
            if (::symlink(entry.mid(at + 1).constData(), (folder + '/' + entry.left(at)).constData()) != 0)
                return false;
        } else {
            // The raw call keeps the bytes of the name as they are, which matters for rows such as
            // "caf\xe9".
            const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0)
                return false;
            const bool written = ::write(fd, entry.constData(), size_t(entry.size())) == entry.size();
            ::close(fd);
            if (!written)
                return false;
        }
    }
    return true;
}

// lstat() does not follow links, so a dangling link counts as present. With stat(), the link d to
// a missing target would look removed before removal ran.
bool there(const QByteArray &path)
{
    struct stat info = {};
    return ::lstat(path.constData(), &info) == 0;
}

} // namespace

class TestInstallationRemoval : public QObject
{
    Q_OBJECT

private slots:
    // Names keep their bytes through the records, also when they are no UTF-8.
    void recordedNames_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("readable");
        QTest::newRow("plain") << QByteArray("a/b.txt") << "a/b.txt";
        QTest::newRow("UTF-8") << QByteArray("caf\xc3\xa9") << QString::fromUtf8("caf\xc3\xa9");
        // 0xe9 announces three bytes and stands alone, so it is shown as an escape, while the
        // valid bytes before it stay readable.
        QTest::newRow("Latin-1") << QByteArray("caf\xe9") << "caf\\xe9";
        QTest::newRow("a cut sequence") << QByteArray("x\xe2\x82") << "x\\xe2\\x82";
        // These bytes would decode to U+DCE9, a surrogate, which UTF-8 does not allow. All three
        // are therefore escaped one by one.
        QTest::newRow("an encoded surrogate") << QByteArray("\xed\xb3\xa9") << "\\xed\\xb3\\xa9";
        // A two-byte spelling of "/", which UTF-8 forbids. Accepting it would put a path separator
        // into a name that has none on the disk.
        QTest::newRow("an overlong slash") << QByteArray("\xc0\xaf") << "\\xc0\\xaf";
        // The character lies above U+FFFF and takes two units in a QString, so the round trip has
        // to keep the pair together.
        QTest::newRow("four bytes") << QByteArray("\xf0\x9f\x98\x80") << QString::fromUtf8("\xf0\x9f\x98\x80");
    }

    void recordedNames()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, readable);
        // What counts is that the bytes come back exactly; readableName() is only a form for
        // display.
        QCOMPARE(nameOnDisk(recordedName(bytes)), bytes);
        QCOMPARE(readableName(bytes), readable);
    }

    // The rules of removal, one row each: what is written goes, what is not stays and is
    // named, a written file changed since its install stays and is named, a written folder
    // goes once empty, links go as links, names are bytes.
    void removal_data()
    {
        QTest::addColumn<Paths>("entries");
        QTest::addColumn<Paths>("written");
        QTest::addColumn<Paths>("changed");      // written files whose recorded state differs
        QTest::addColumn<Paths>("beforeRun");    // present when an interrupted run began
        QTest::addColumn<Paths>("removed");
        QTest::addColumn<Paths>("kept");
        QTest::addColumn<Paths>("keptChanged");
        QTest::addColumn<bool>("folderRemoved");
        const Paths none;
        // The removed paths are sorted before the comparison, so their order in a row is free. The
        // kept and changed ones are compared as they come, so a row must list them in the order of
        // the outcome.
        QTest::newRow("all written") << Paths{"a/", "a/x", "y"} << Paths{"a", "a/x", "y"} << none << none
                                     << Paths{"a/x", "a", "y"} << none << none << true;
        QTest::newRow("a file of the user's") << Paths{"a/", "a/x", "mine"} << Paths{"a", "a/x"} << none << none
                                              << Paths{"a/x", "a"} << Paths{"mine"} << none << false;
        // The folder a was written but stays, because it isn't empty. Only a/mine is named as
        // kept, not the folder around it.
        QTest::newRow("the user's file in a written folder")
            << Paths{"a/", "a/x", "a/mine"} << Paths{"a", "a/x"} << none << none << Paths{"a/x"} << Paths{"a/mine"}
            << none << false;
        // An empty folder has nothing inside to name, so e itself is reported.
        QTest::newRow("an empty folder of the user's") << Paths{"a/", "e/"} << Paths{"a"} << none << none
                                                       << Paths{"a"} << Paths{"e"} << none << false;
        QTest::newRow("a written file changed since") << Paths{"etc/", "etc/app.conf"} << Paths{"etc", "etc/app.conf"}
                                                      << Paths{"etc/app.conf"} << none << none << none
                                                      << Paths{"etc/app.conf"} << false;
        // Removing l must take the link and leave t/keep, which is reached through it. The target
        // of d does not exist, yet the link is still found and removed.
        QTest::newRow("links as links") << Paths{"t/", "t/keep", "l@t", "d@missing"} << Paths{"l", "d"} << none
                                        << none << Paths{"d", "l"} << Paths{"t/keep"} << none << false;
        QTest::newRow("a recorded name that is no UTF-8")
            << Paths{"caf\xe9", "b/"} << Paths{"caf\xe9", "b"} << none << none << Paths{"b", "caf\xe9"} << none
            << none << true;
        QTest::newRow("a name that is no UTF-8, not recorded")
            << Paths{"caf\xe9", "b"} << Paths{"b"} << none << none << Paths{"b"} << Paths{"caf\xe9"} << none << false;
        // new/x is in no written list and still goes, because it was not there when the run began.
        // old is written but holds old/mine, so it stays.
        QTest::newRow("after an interrupted run")
            << Paths{"mine", "new/", "new/x", "old/", "old/mine"} << Paths{"old"} << none << Paths{"mine", "old", "old/mine"}
            << Paths{"new/x", "new"} << Paths{"mine", "old/mine"} << none << false;
    }

    void removal()
    {
        QFETCH(Paths, entries);
        QFETCH(Paths, written);
        QFETCH(Paths, changed);
        QFETCH(Paths, beforeRun);
        QFETCH(Paths, removed);
        QFETCH(Paths, kept);
        QFETCH(Paths, keptChanged);
        QFETCH(bool, folderRemoved);
        QTemporaryDir dir;
        const QByteArray folder = QFile::encodeName(dir.filePath("product"));
        QVERIFY(::mkdir(folder.constData(), 0755) == 0);
        QVERIFY(make(folder, entries));
        RemovalEvidence evidence;
        evidence.written = QSet<QByteArray>(written.cbegin(), written.cend());
        // States are taken from the files just made, so by default they match. Folders and links
        // are skipped and have no state, as in a real record.
        for (const QByteArray &path : written) {
            struct stat info = {};
            if (::lstat((folder + '/' + path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
                continue;
            // The time is held in nanoseconds: 2 s and 5 ns become 2000000005. The seconds are
            // widened first, so the product is computed in 64 bits.
            RecordedFileState state{qint64(info.st_size),
                                    qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
            // The record is altered instead of the file; one byte of difference in size is enough
            // to make the file count as changed.
            if (changed.contains(path))
                state.size += 1;
            evidence.states.insert(path, state);
        }
        // Whatever this set lacks counts as written by the interrupted run, so it is filled only
        // for the rows that have such a run.
        if (!beforeRun.isEmpty())
            evidence.presentBeforeInterruptedRun = QSet<QByteArray>(beforeRun.cbegin(), beforeRun.cend());

        const RemovalOutcome outcome = removeWrittenEntries(QFile::decodeName(folder), evidence);
        QVERIFY(outcome.complete());
        Paths removedSorted = outcome.removed;
        std::sort(removedSorted.begin(), removedSorted.end());
        std::sort(removed.begin(), removed.end());
        QCOMPARE(removedSorted, removed);
        QCOMPARE(outcome.kept, kept);
        QCOMPARE(outcome.changed, keptChanged);
        QCOMPARE(outcome.folderRemoved, folderRemoved);
        // The outcome is only a report, so it is held against the disk from here on: the folder,
        // the kept entries and the removed ones.
        QCOMPARE(there(folder), !folderRemoved);
        for (const QByteArray &path : kept + keptChanged)
            QVERIFY2(there(folder + '/' + path), path.constData());
        for (const QByteArray &path : removed)
            QVERIFY2(!there(folder + '/' + path), path.constData());
        // A link's target stays.
        if (entries.contains("t/keep"))
            QVERIFY(there(folder + "/t/keep"));
    }

    // The walk that records what is in a folder finds every entry once, as bytes, links as
    // links, each folder after what it holds, whether the folder holds one package's folder
    // (walked in parts from below it) or many; a folder it cannot read fails the walk,
    // named.
    void walk_data()
    {
        QTest::addColumn<Paths>("entries");
        QTest::addColumn<QByteArray>("unreadable"); // a folder of the entries, made unreadable
        QTest::newRow("empty") << Paths{} << QByteArray();
        QTest::newRow("files only") << Paths{"a", "b", "caf\xe9"} << QByteArray();
        // p/l is a link to the folder p/a. It must appear as one entry, without p/a/x turning up a
        // second time below it.
        QTest::newRow("one package's folder")
            << Paths{"p/", "p/a/", "p/a/x", "p/b/", "p/b/c/", "p/b/c/y", "p/z", "p/l@a", "lic"} << QByteArray();
        // Twenty packages with four entries each give 80 paths.
        Paths many;
        for (int i = 0; i < 20; ++i) {
            const QByteArray name = "p" + QByteArray::number(i);
            many << name + '/' << name + "/d/" << name + "/d/f" << name + "/g";
        }
        QTest::newRow("many packages' folders") << many << QByteArray();
        QTest::newRow("an unreadable folder below a package's")
            << Paths{"p/", "p/a/", "p/a/x", "p/b/", "p/b/secret/", "p/b/secret/y"} << QByteArray("p/b/secret");
    }

    void walk()
    {
        QFETCH(Paths, entries);
        QFETCH(QByteArray, unreadable);
        QTemporaryDir dir(IsolatedEnvironment::current().root() + QStringLiteral("/walk-XXXXXX"));
        // QTemporaryDir creates its folder with mode 0700. The child may run as another account
        // and could not pass through it to the folder under test.
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        const QByteArray folder = QFile::encodeName(dir.filePath("product"));
        QVERIFY(::mkdir(folder.constData(), 0755) == 0);
        QVERIFY(make(folder, entries));
        if (!unreadable.isEmpty()) {
            // As an account that cannot read it (root reads every folder).
            QVERIFY(::chmod((folder + '/' + unreadable).constData(), 0) == 0);
            // Root can read a folder whatever its mode, so under root the walk runs as nobody; any
            // other account is refused by mode 0 itself.
            const ChildResult child = runChild(QStringLiteral("walk"), {QFile::decodeName(folder)},
                                               ::geteuid() == 0 ? ChildOptions::nobody() : ChildOptions());
            ::chmod((folder + '/' + unreadable).constData(), 0755);
            // The mode was restored before this check, since a failed check returns at once and
            // would leave a folder that the cleanup can't empty.
            QCOMPARE(child.exitCode, 1);
            QVERIFY2(child.out.contains(folder + '/' + unreadable), child.out.constData());
            return;
        }
        QString error;
        const std::optional<FolderEntries> walked = walkFolder(QFile::decodeName(folder), &error);
        QVERIFY2(walked, qPrintable(error));
        Paths expected;
        // Brings the row's notation down to the bare path: "p/a/" becomes "p/a" and "p/l@a"
        // becomes "p/l".
        for (const QByteArray &entry : entries)
            expected.append(entry.endsWith('/') ? entry.chopped(1) : entry.left(entry.indexOf('@') < 0 ? entry.size() : entry.indexOf('@')));
        Paths found;
        QHash<QByteArray, qsizetype> at;
        for (const FolderEntry &entry : *walked) {
            at.insert(entry.path, found.size());
            found.append(entry.path);
            struct stat info = {};
            QVERIFY(::lstat((folder + '/' + entry.path).constData(), &info) == 0);
            QCOMPARE(entry.isFolder, S_ISDIR(info.st_mode));
            // Only regular files carry file data. A link has neither this nor the folder flag.
            QCOMPARE(entry.file.has_value(), S_ISREG(info.st_mode));
        }
        for (const QByteArray &path : found) {
            const qsizetype slash = path.lastIndexOf('/');
            // The position of the parent must be greater than that of its entry, so that a removal
            // in this order finds folders already emptied. A parent missing from the walk gives
            // position 0 and fails as well.
            if (slash > 0)
                QVERIFY2(at.value(path.left(slash)) > at.value(path), path.constData());
        }
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        // Sorted lists keep duplicates, so an entry found twice fails here just as a missing one
        // does.
        QCOMPARE(found, expected);
    }
};

// Walks args[0]: exit 0, or 1 with the reason on standard output.
int walkChild(const QStringList &args)
{
    // Runs in the child started by walk(), perhaps under another account. A missing argument
    // becomes an empty path, since value() does not fail on a short list.
    QString error;
    if (walkFolder(args.value(0), &error))
        return 0;
    // The parent looks for the unreadable folder's path in this line, so the error text must name
    // it.
    printLine(error.toUtf8());
    return 1;
}

// The name "walk" is what runChild() passes to have walkChild() run in place of the tests.
INSTORA_TEST_MAIN(TestInstallationRemoval, {"walk", walkChild})

#include "tst_installationremoval.moc"
