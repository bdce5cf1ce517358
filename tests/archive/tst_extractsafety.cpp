#include "archive/archivefactory.h"
#include "archive/extractionrules.h"
#include "core/fileutils.h"
#include "archivetestutil.h"
#include "testsupport.h"

#include <QAtomicInt>
#include <QTemporaryDir>
#include <QThread>

#include <QDirIterator>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

using namespace Instora::Archive;
using namespace ArchiveTest;

namespace {

struct Outcome
{
    bool ok = false;
    QString error;
};

Outcome extractWith(const QString &archivePath, const QString &target)
{
    std::unique_ptr<AbstractArchive> archive(ArchiveFactory::instance().create(archivePath));
    if (!archive || !archive->open(QIODevice::ReadOnly))
        return {false, QStringLiteral("cannot open")};
    const bool ok = archive->extract(target);
    return {ok, archive->errorString()};
}

struct stat statOf(const QString &path)
{
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

// The first link below the folder that the kernel resolves to a place outside it.
QString linkLeadingOutside(const QString &root)
{
    const QString inside = QFileInfo(root).canonicalFilePath();
    if (inside.isEmpty())
        return {};
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!it.fileInfo().isSymLink())
            continue;
        char resolved[PATH_MAX];
        if (!::realpath(QFile::encodeName(path).constData(), resolved))
            continue; // leads nowhere
        const QString where = QFile::decodeName(resolved);
        if (where != inside && !where.startsWith(inside + QLatin1Char('/')))
            return path + QStringLiteral(" -> ") + where;
    }
    return {};
}

// Stops the extraction's file data after `limit` bytes: false from the seam, or, with
// `kill`, the process ends there as if it was killed.
void stopDataAfter(qint64 limit, bool kill)
{
    auto written = std::make_shared<std::atomic<qint64>>(0);
    Extraction::setDataHookForTesting([written, limit, kill](qint64 size) {
        if (written->fetch_add(size) + size < limit)
            return true;
        if (kill)
            ::_exit(3);
        return false;
    });
}

// Child: extracts args[0] into args[1] and dies after args[2] bytes of file data.
int killedExtractionChild(const QStringList &args)
{
    stopDataAfter(args.value(2).toLongLong(), true);
    extractWith(args.value(0), args.value(1));
    return 0;
}

} // namespace

class tst_ExtractSafety : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void hostileEntries_data();
    void hostileEntries();
    void targetReplacedByLink_data();
    void targetReplacedByLink();
    void ancestorRenamedDuringExtraction_data();
    void ancestorRenamedDuringExtraction();
    void concurrentExtractionsShareTarget();
    void linkMadeWhileWaitingForTheGuard();
    void cancelDuringExtraction_data();
    void cancelDuringExtraction();
    void reinstallStoppedInALargeFile_data();
    void reinstallStoppedInALargeFile();
    void replacedFileIsTheEntry();
    void fileWhereAFolderGoes_data();
    void fileWhereAFolderGoes();

private:
    QTemporaryDir m_dir;
    int m_case = 0;
};

void tst_ExtractSafety::hostileEntries_data()
{
    QTest::addColumn<QList<Entry>>("entries");
    // The stored path of the refused entry; empty when the archive must extract.
    QTest::addColumn<QString>("refused");

    // Every hostile archive aims at the folder "x" beside the target, or above it.
    QTest::newRow("absolute path") << QList<Entry>{fileEntry("ok"), fileEntry("@JAIL@/x/evil", "evil")}
                                   << "@JAIL@/x/evil";
    QTest::newRow("dot-dot") << QList<Entry>{fileEntry("../x/evil", "evil")} << "../x/evil";
    QTest::newRow("dot-dot inside") << QList<Entry>{dirEntry("a"), fileEntry("a/../../x/evil", "evil")}
                                    << "a/../../x/evil";
    QTest::newRow("hard link out") << QList<Entry>{hardlinkEntry("h", "../x/keep")} << "h";
    QTest::newRow("hard link absolute") << QList<Entry>{hardlinkEntry("h", "@JAIL@/x/keep")} << "h";
    QTest::newRow("symlink out, then through") << QList<Entry>{linkEntry("a", "../x"), fileEntry("a/evil", "evil")}
                                               << "a";
    QTest::newRow("symlink absolute") << QList<Entry>{linkEntry("a", "@JAIL@/x")} << "a";
    QTest::newRow("symlink climbs on the way") << QList<Entry>{dirEntry("s"), linkEntry("s/a", "../../x")}
                                               << "s/a";
    QTest::newRow("folder replaced by symlink") << QList<Entry>{dirEntry("d"), fileEntry("d/f"), linkEntry("d", "../x"),
                                                                fileEntry("d/evil", "evil")}
                                                << "d";
    QTest::newRow("folder replaced by inner symlink, written through")
        << QList<Entry>{dirEntry("d"), dirEntry("e"), linkEntry("d", "e"), fileEntry("d/evil", "evil")} << "d/evil";
    // Each link reads as harmless text; followed on disk, "up" names the folder above
    // the target, which the entries after it would reach through.
    QTest::newRow("chained links, folder entry")
        << QList<Entry>{dirEntry("c"), dirEntry("a"), linkEntry("a/b", "../c"), linkEntry("up", "a/b/../.."),
                        dirEntry("up", 0777)}
        << "up";
    QTest::newRow("chained links, written through")
        << QList<Entry>{dirEntry("c"), dirEntry("a"), linkEntry("a/b", "../c"), linkEntry("up", "a/b/../.."),
                        fileEntry("up/x/evil", "evil")}
        << "up";
    QTest::newRow("chained links, hard link through")
        << QList<Entry>{dirEntry("c"), dirEntry("a"), linkEntry("a/b", "../c"), linkEntry("up", "a/b/../.."),
                        hardlinkEntry("h", "up/x/keep")}
        << "up";
    // A hard link to a link is the same link in another folder.
    QTest::newRow("hard link to a link, from another folder")
        << QList<Entry>{dirEntry("a"), fileEntry("c", "target"), linkEntry("a/l", "../c"), hardlinkEntry("h", "a/l")}
        << "h";

    // "a/b/../.." reads as the target itself, but "a/b" leads to "c", so it climbs out.
    QTest::newRow("folder then chained link at its place")
        << QList<Entry>{dirEntry("c"), dirEntry("a"), linkEntry("a/b", "../c"), dirEntry("up", 0777),
                        linkEntry("up", "a/b/../..")}
        << "up";
    // A link to "." makes "self/.." climb although the text stays inside.
    QTest::newRow("link to dot, then a link through it")
        << QList<Entry>{linkEntry("self", "."), linkEntry("out.conf", "self/../x/keep")} << "out.conf";
    QTest::newRow("link to dot, one folder deeper")
        << QList<Entry>{dirEntry("d"), linkEntry("d/self", "."), linkEntry("d/out.conf", "self/../../x/keep")}
        << "d/out.conf";
    QTest::newRow("link through a folder that a later link replaces")
        << QList<Entry>{dirEntry("a/d"), linkEntry("out.conf", "a/d/../x/keep"), linkEntry("a/d", "..")}
        << "out.conf";
    QTest::newRow("chain of links to dot")
        << QList<Entry>{dirEntry("d"), linkEntry("d/self", "."), linkEntry("d/two", "self/self"),
                        linkEntry("d/out", "two/../../x")}
        << "d/out";

    addSpecialEntryRows();
    QTest::newRow("allowed relative symlinks")
        << QList<Entry>{dirEntry("a"), fileEntry("c", "target"), linkEntry("a/b", "../c"), linkEntry("l", "c"),
                        linkEntry("self", "."), linkEntry("dots", "a/./../c"), fileEntry("a/file", "inside")}
        << QString();
    QTest::newRow("allowed chained links")
        << QList<Entry>{dirEntry("a"), fileEntry("c", "target"), linkEntry("self", "."), linkEntry("a/s", "../self/a"),
                        linkEntry("v", "self/a/s/../c")}
        << QString();
    QTest::newRow("allowed hard link") << QList<Entry>{fileEntry("f", "shared"), hardlinkEntry("g", "f")} << QString();

    // What the extraction cannot make from what the entries before it made.
    QTest::newRow("hard link to a later entry")
        << QList<Entry>{hardlinkEntry("h", "t"), fileEntry("t", "later")} << "h";
    QTest::newRow("hard link to nothing") << QList<Entry>{fileEntry("f"), hardlinkEntry("h", "none")} << "h";
    QTest::newRow("hard link to a folder") << QList<Entry>{dirEntry("d"), hardlinkEntry("h", "d")} << "h";
    QTest::newRow("file where a folder with entries is")
        << QList<Entry>{dirEntry("d"), fileEntry("d/x"), fileEntry("d", "a file now")} << "d";
    QTest::newRow("entry below a file") << QList<Entry>{fileEntry("a"), fileEntry("a/b")} << "a/b";
    // The same rules whatever way the paths are spelled, and after the folders on the
    // way already hold other entries.
    QTest::newRow("file where a folder with entries is, spelled with ./")
        << QList<Entry>{fileEntry("./d/x"), fileEntry("./d/y"), fileEntry("d", "a file now")} << "d";
    QTest::newRow("entry below a file beside others")
        << QList<Entry>{fileEntry("a/f"), fileEntry("a/g"), fileEntry("a/f/h")} << "a/f/h";
    QTest::newRow("allowed: one folder spelled three ways")
        << QList<Entry>{fileEntry("./a/x", "1"), fileEntry("a//y", "2"), fileEntry("a/./z", "3")} << QString();
    QTest::newRow("allowed: file over an empty folder, folder over a file")
        << QList<Entry>{dirEntry("d"), fileEntry("d", "a file now"), fileEntry("a"), dirEntry("a"),
                        fileEntry("a/b", "inside")}
        << QString();
}

void tst_ExtractSafety::hostileEntries()
{
    QFETCH(QList<Entry>, entries);
    QFETCH(QString, refused);

    const QString jail = m_dir.filePath(QStringLiteral("case%1").arg(++m_case));
    QVERIFY(writeFile(jail + "/x/keep", "original"));
    const QString target = jail + "/target";
    for (Entry &entry : entries) {
        entry.path.replace("@JAIL@", jail);
        entry.link.replace("@JAIL@", jail);
    }
    refused.replace("@JAIL@", jail);
    const QString archivePath = jail + ".tar";
    QVERIFY(writeArchive(archivePath, entries));
    ::chmod(QFile::encodeName(jail).constData(), 0750);
    const struct stat before = statOf(jail);

    // The builder's walk, which writes nothing, refuses the same entry by the same rules.
    QString member;
    const QString walkRefusal = Extraction::walkArchive(archivePath, &member);
    QCOMPARE(member, refused);
    QVERIFY2(walkRefusal.isEmpty() == refused.isEmpty(), qPrintable(walkRefusal));
    QVERIFY(!QFileInfo::exists(target));

    const Outcome outcome = extractWith(archivePath, target);

    if (refused.isEmpty()) {
        QVERIFY2(outcome.ok, qPrintable(outcome.error));
    } else {
        QVERIFY(!outcome.ok);
        const QString expected = QStringLiteral("Cannot write entry \"%1/%2\" to disk: ").arg(target, refused);
        QVERIFY2(outcome.error.startsWith(expected), qPrintable(outcome.error + "\nexpected: " + expected));
    }

    // Nothing outside the target changed.
    QCOMPARE(treeListing(jail + "/x"), QStringList{"keep"});
    QCOMPARE(Instora::Test::readFile(jail + "/x/keep"), QByteArray("original"));
    QCOMPARE(statOf(jail + "/x/keep").st_nlink, nlink_t(1));
    QStringList besides = QDir(jail).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    besides.removeAll("target"); // gone again when the first entry was refused
    QCOMPARE(besides, QStringList{"x"});
    const struct stat after = statOf(jail);
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(QDir(m_dir.path()).entryList({"evil"}, QDir::AllEntries), QStringList());

    if (QTest::currentDataTag() == QLatin1String("allowed relative symlinks")) {
        QCOMPARE(Instora::Test::readFile(target + "/a/b"), QByteArray("target"));
        QCOMPARE(Instora::Test::readFile(target + "/l"), QByteArray("target"));
        QCOMPARE(Instora::Test::readFile(target + "/a/file"), QByteArray("inside"));
    }
    if (QTest::currentDataTag() == QLatin1String("allowed chained links"))
        QCOMPARE(Instora::Test::readFile(target + "/v"), QByteArray("target"));
    if (QTest::currentDataTag() == QLatin1String("link through a folder that a later link replaces"))
        QVERIFY(!QFileInfo(target + "/out.conf").isSymLink());
    const QString outward = linkLeadingOutside(target);
    QVERIFY2(outward.isEmpty(), qPrintable(outward));
    const QString leftover = privilegedLeftover(target);
    QVERIFY2(leftover.isEmpty(), qPrintable(leftover));
    if (refused.isEmpty())
        QVERIFY(QFileInfo::exists(target + "/" + entries.last().path));
    if (QTest::currentDataTag() == QLatin1String("allowed hard link")) {
        QCOMPARE(statOf(target + "/g").st_ino, statOf(target + "/f").st_ino);
    }
}

void tst_ExtractSafety::fileWhereAFolderGoes_data()
{
    QTest::addColumn<QList<Entry>>("entries");
    QTest::addColumn<QString>("onDisk"); // below the target: "file" or "fifo"
    QTest::addColumn<QString>("given");  // the path the check gives up, below the target
    QTest::addColumn<QString>("refusal"); // empty: the archive extracts
    // As many zips are made: no folder entries, so the disk writer meets the file as a
    // folder on the way.
    QTest::newRow("the package's own file gives way")
        << QList<Entry>{fileEntry("etc/app.conf/main.conf", "new"), fileEntry("etc/other", "o")} << "file"
        << "etc/app.conf" << QString();
    QTest::newRow("named with ./, deeper below it")
        << QList<Entry>{fileEntry("./etc/app.conf/a/b/main.conf", "new")} << "file" << "etc/app.conf" << QString();
    QTest::newRow("a file the package did not install stays")
        << QList<Entry>{fileEntry("etc/app.conf/main.conf", "new")} << "file" << "etc/other.conf"
        << "\"@T@/etc/app.conf\" is a file that this package did not install, but the package now has a folder there";
    QTest::newRow("nothing given up") << QList<Entry>{fileEntry("etc/app.conf/main.conf", "new")} << "file"
                                      << QString()
                                      << "\"@T@/etc/app.conf\" is a file that this package did not install";
    QTest::newRow("a FIFO stays, whatever the check says")
        << QList<Entry>{fileEntry("etc/app.conf/main.conf", "new")} << "fifo" << "etc/app.conf"
        << "\"@T@/etc/app.conf\" is no folder, but the package has a folder there";
}

// An upgrade whose package turned its file into a folder: the file that the check gives
// up (the package's own) is replaced by the folder; anything else is named and stays.
void tst_ExtractSafety::fileWhereAFolderGoes()
{
    QFETCH(QList<Entry>, entries);
    QFETCH(QString, onDisk);
    QFETCH(QString, given);
    QFETCH(QString, refusal);
    const QString jail = m_dir.filePath(QStringLiteral("shape%1").arg(++m_case));
    const QString target = jail + "/target";
    const QString obstacle = target + "/etc/app.conf";
    if (onDisk == QLatin1String("fifo")) {
        QVERIFY(QDir().mkpath(target + "/etc"));
        QVERIFY(::mkfifo(QFile::encodeName(obstacle).constData(), 0644) == 0);
    } else {
        QVERIFY(writeFile(obstacle, "old"));
    }
    const QString archivePath = jail + ".tar";
    QVERIFY(writeArchive(archivePath, entries));

    std::unique_ptr<AbstractArchive> archive(ArchiveFactory::instance().create(archivePath));
    QVERIFY(archive && archive->open(QIODevice::ReadOnly));
    QStringList asked;
    archive->setReplaceableFileCheck([&](const QString &path) {
        asked.append(path);
        return !given.isEmpty() && path == target + "/" + given;
    });
    const bool ok = archive->extract(target);

    if (refusal.isEmpty()) {
        QVERIFY2(ok, qPrintable(archive->errorString()));
        QCOMPARE(asked, QStringList{obstacle});
        const QString last = QDir::cleanPath(target + "/" + entries.first().path);
        QCOMPARE(Instora::Test::readFile(last), QByteArray("new"));
        QVERIFY(QFileInfo(obstacle).isDir());
        return;
    }
    QVERIFY(!ok);
    const QString expected = refusal.replace("@T@", target);
    QVERIFY2(archive->errorString().contains(expected), qPrintable(archive->errorString()));
    QCOMPARE(onDisk == QLatin1String("fifo"), statOf(obstacle).st_mode != 0 && S_ISFIFO(statOf(obstacle).st_mode));
    if (onDisk == QLatin1String("file"))
        QCOMPARE(Instora::Test::readFile(obstacle), QByteArray("old"));
}

void tst_ExtractSafety::targetReplacedByLink_data()
{
    QTest::addColumn<QList<Entry>>("entries");
    QTest::addColumn<QString>("refused");
    QTest::newRow("\"./\" entry first") << QList<Entry>{dirEntry("./", 0777), fileEntry("./evil", "evil")} << "./";
    QTest::newRow("file entry") << QList<Entry>{fileEntry("evil", "evil")} << "evil";
    QTest::newRow("folder entry") << QList<Entry>{dirEntry("bin", 0777), fileEntry("bin/evil", "evil")} << "bin/";
}

// Someone put a link where the target folder goes: nothing is written where it leads,
// and the folder it leads to keeps its mode.
void tst_ExtractSafety::targetReplacedByLink()
{
    QFETCH(QList<Entry>, entries);
    QFETCH(QString, refused);
    const QString jail = m_dir.filePath(QStringLiteral("linked%1").arg(++m_case));
    QVERIFY(writeFile(jail + "/x/keep", "original"));
    ::chmod(QFile::encodeName(jail + "/x").constData(), 0700);
    const QString target = jail + "/target";
    QVERIFY(QFile::link(jail + "/x", target));
    const QString archivePath = jail + ".tar";
    QVERIFY(writeArchive(archivePath, entries));

    const Outcome outcome = extractWith(archivePath, target);

    QVERIFY(!outcome.ok);
    const QString expected = QStringLiteral("Cannot write entry \"%1/%2\" to disk: ").arg(target, refused);
    QVERIFY2(outcome.error.startsWith(expected), qPrintable(outcome.error + "\nexpected: " + expected));
    QCOMPARE(treeListing(jail + "/x"), QStringList{"keep"});
    QCOMPARE(statOf(jail + "/x").st_mode & 07777, mode_t(0700));
}

void tst_ExtractSafety::ancestorRenamedDuringExtraction_data()
{
    QTest::addColumn<QString>("below"); // the target, below the folder that is renamed
    QTest::newRow("parent renamed, a link in its place") << "target";
    QTest::newRow("grandparent renamed, a link in its place") << "mid/target";
}

// Once the extraction has begun, someone renames a folder above the target and puts a
// link to another folder in its place, one that holds the same names: every entry still
// lands in the folder that was opened, now under the new name, and nothing is written
// (nor any folder's mode or time set) where the link leads.
void tst_ExtractSafety::ancestorRenamedDuringExtraction()
{
    QFETCH(QString, below);
    const QString jail = m_dir.filePath(QStringLiteral("renamed%1").arg(++m_case));
    const QString mirror = jail + "/x/" + below;
    QVERIFY(writeFile(mirror + "/sub/keep", "original"));
    ::chmod(QFile::encodeName(mirror + "/sub").constData(), 0700);
    const struct stat mirrorBefore = statOf(mirror + "/sub");
    const QStringList victimsBefore = treeListing(jail + "/x");
    const QString target = jail + "/up/" + below;
    const QString archivePath = jail + ".tar";
    const QList<Entry> entries{dirEntry("sub", 0750), fileEntry("first", "1"), fileEntry("sub/second", "2"),
                               linkEntry("sub/back", "../first"), dirEntry("./", 0750), fileEntry("third", "3")};
    QVERIFY(writeArchive(archivePath, entries));

    std::unique_ptr<AbstractArchive> archive(ArchiveFactory::instance().create(archivePath));
    QVERIFY(archive && archive->open(QIODevice::ReadOnly));
    bool moved = false;
    // On the extracting thread, as the second entry is about to be written.
    connect(archive.get(), &AbstractArchive::currentEntryChanged, archive.get(),
            [&](const QString &path) {
                if (moved || path != target + "/first")
                    return;
                moved = QDir(jail).rename("up", "up-moved") && QFile::link(jail + "/x", jail + "/up");
            },
            Qt::DirectConnection);
    const bool ok = archive->extract(target);

    QVERIFY(moved);
    QVERIFY2(ok, qPrintable(archive->errorString()));
    QCOMPARE(treeListing(jail + "/x"), victimsBefore);
    const struct stat mirrorAfter = statOf(mirror + "/sub");
    QCOMPARE(mirrorAfter.st_mode & 07777, mode_t(0700));
    QCOMPARE(mirrorAfter.st_mtim.tv_sec, mirrorBefore.st_mtim.tv_sec);
    const QString opened = jail + "/up-moved/" + below;
    QCOMPARE(treeListing(opened), (QStringList{"first", "sub", "sub/back", "sub/second", "third"}));
    QCOMPARE(Instora::Test::readFile(opened + "/sub/back"), QByteArray("1"));
    QCOMPARE(statOf(opened).st_mode & 07777, mode_t(0750));
    QCOMPARE(statOf(opened + "/sub").st_mode & 07777, mode_t(0750));
}

void tst_ExtractSafety::concurrentExtractionsShareTarget()
{
    // Two packages that ship the same paths with different, sizeable contents.
    const int files = 60;
    QList<Entry> first;
    QList<Entry> second;
    for (int i = 0; i < files; ++i) {
        const QString name = QStringLiteral("shared/dir%1/file%2").arg(i % 5).arg(i);
        first.append(fileEntry(name, QByteArray(200000 + i * 100, 'A')));
        second.append(fileEntry(name, QByteArray(150000 + i * 77, 'B')));
    }
    const QString firstPath = m_dir.filePath("first.tar");
    const QString secondPath = m_dir.filePath("second.tar");
    QVERIFY(writeArchive(firstPath, first));
    QVERIFY(writeArchive(secondPath, second));
    const QString target = m_dir.filePath("shared-target");

    for (int round = 0; round < 3; ++round) {
        Outcome a;
        Outcome b;
        std::unique_ptr<QThread> one(QThread::create([&] { a = extractWith(firstPath, target); }));
        std::unique_ptr<QThread> two(QThread::create([&] { b = extractWith(secondPath, target); }));
        one->start();
        two->start();
        QVERIFY(one->wait(60000));
        QVERIFY(two->wait(60000));
        QVERIFY2(a.ok, qPrintable(a.error));
        QVERIFY2(b.ok, qPrintable(b.error));

        for (int i = 0; i < files; ++i) {
            const QByteArray content = Instora::Test::readFile(
                target + QStringLiteral("/shared/dir%1/file%2").arg(i % 5).arg(i));
            QVERIFY2(content == first.at(i).content || content == second.at(i).content,
                     qPrintable(QStringLiteral("file%1 is a mix (%2 bytes)").arg(i).arg(content.size())));
        }
    }
}

// Another extraction into the same folder holds an entry's path and, meanwhile, puts a
// link on its way: the entry must not be written through it.
void tst_ExtractSafety::linkMadeWhileWaitingForTheGuard()
{
    const QString jail = m_dir.filePath("guarded");
    QVERIFY(writeFile(jail + "/x/keep", "original"));
    const QString archivePath = jail + ".tar";
    QVERIFY(writeArchive(archivePath, {dirEntry("d"), fileEntry("d/evil", "evil")}));
    const QString target = jail + "/target";
    const QString held = target + "/d/evil";

    Instora::Core::FileGuard *guard = Instora::Core::FileGuard::globalObject();
    QVERIFY(guard->tryLock(held));
    std::unique_ptr<AbstractArchive> archive(ArchiveFactory::instance().create(archivePath));
    QVERIFY(archive && archive->open(QIODevice::ReadOnly));
    QAtomicInt folderAnnounced = 0;
    connect(archive.get(), &AbstractArchive::currentEntryChanged, archive.get(),
            [&folderAnnounced, target](const QString &path) {
                if (path.startsWith(target + "/d"))
                    folderAnnounced.storeRelease(1);
            },
            Qt::DirectConnection);
    bool ok = true;
    std::unique_ptr<QThread> thread(QThread::create([&] { ok = archive->extract(target); }));
    archive->moveToThread(thread.get());
    thread->start();
    QTRY_VERIFY_WITH_TIMEOUT(folderAnnounced.loadAcquire() == 1 && QFileInfo(target + "/d").isDir(), 20000);
    QThread::msleep(200); // the extraction waits for the held path by now

    QVERIFY(QDir().rmdir(target + "/d"));
    QVERIFY(QFile::link("../x", target + "/d"));
    guard->release(held);
    QVERIFY(thread->wait(30000));

    QVERIFY(!ok);
    QVERIFY2(archive->errorString().startsWith(QStringLiteral("Cannot write entry \"%1\" to disk: ").arg(held)),
             qPrintable(archive->errorString()));
    QCOMPARE(treeListing(jail + "/x"), QStringList{"keep"});
}

void tst_ExtractSafety::cancelDuringExtraction_data()
{
    QTest::addColumn<bool>("queued");
    QTest::newRow("direct from another thread") << false;
    QTest::newRow("queued to the extracting thread") << true;
}

void tst_ExtractSafety::cancelDuringExtraction()
{
    QFETCH(bool, queued);
    const QString path = m_dir.filePath("many.tar");
    if (!QFileInfo::exists(path)) {
        QList<Entry> entries;
        for (int i = 0; i < 5000; ++i)
            entries.append(fileEntry(QStringLiteral("d%1/f%2").arg(i % 50).arg(i), "x"));
        QVERIFY(writeArchive(path, entries));
    }

    std::unique_ptr<AbstractArchive> archive(ArchiveFactory::instance().create(path));
    QVERIFY(archive && archive->open(QIODevice::ReadOnly));
    QAtomicInt seen = 0;
    connect(archive.get(), &AbstractArchive::currentEntryChanged, archive.get(),
            [&seen] { seen.fetchAndAddOrdered(1); }, Qt::DirectConnection);

    bool ok = true;
    QThread *thread = QThread::create([&] { ok = archive->extract(m_dir.filePath(queued ? "cancel-q" : "cancel-d")); });
    archive->moveToThread(thread);
    thread->start();
    QTRY_VERIFY_WITH_TIMEOUT(seen.loadAcquire() > 100, 20000);
    if (queued)
        QMetaObject::invokeMethod(archive.get(), &AbstractArchive::cancel, Qt::QueuedConnection);
    else
        archive->cancel();
    QVERIFY(thread->wait(30000));
    delete thread;
    QVERIFY(!ok);
    QCOMPARE(archive->errorString(), QStringLiteral("Extract canceled."));
    QVERIFY(seen.loadAcquire() < 5000);
    QCOMPARE(archive->pos(), 0);
}

void tst_ExtractSafety::reinstallStoppedInALargeFile_data()
{
    QTest::addColumn<bool>("killed");
    QTest::newRow("write fails") << false;
    QTest::newRow("process killed") << true;
}

// A reinstall over an installed version that stops in the middle of a large file:
// every file is whole, the old version or the new, and nothing else is there.
void tst_ExtractSafety::reinstallStoppedInALargeFile()
{
    QFETCH(bool, killed);
    const QByteArray big = QByteArray(4 * 1024 * 1024, 'o');
    const QList<Entry> oldVersion{fileEntry("a.txt", "old a"), fileEntry("sub/big.bin", big),
                                  fileEntry("sub/c.txt", "old c")};
    const QList<Entry> newVersion{fileEntry("a.txt", "new a"), fileEntry("sub/big.bin", QByteArray(big).fill('n')),
                                  fileEntry("sub/c.txt", "new c")};
    const QString tag = killed ? "killed" : "failed";
    const QString oldArchive = m_dir.filePath(tag + "-old.tar");
    const QString newArchive = m_dir.filePath(tag + "-new.tar");
    QVERIFY(writeArchive(oldArchive, oldVersion));
    QVERIFY(writeArchive(newArchive, newVersion));
    const QString target = m_dir.filePath(tag + "-target");
    QVERIFY(extractWith(oldArchive, target).ok);

    const qint64 stopAt = 1024 * 1024;
    if (killed) {
        const auto result = Instora::Test::runChild("killedExtraction", {newArchive, target, QString::number(stopAt)});
        QCOMPARE(result.exitCode, 3);
    } else {
        stopDataAfter(stopAt, false);
        const Outcome outcome = extractWith(newArchive, target);
        Extraction::setDataHookForTesting({});
        QVERIFY(!outcome.ok);
        QVERIFY2(outcome.error.contains("sub/big.bin"), qPrintable(outcome.error));
    }
    // Nothing of the abandoned file is left beside it, killed or not: its bytes went into a
    // file without a name, which has gone with the extraction.
    QCOMPARE(QDir(target + "/sub").entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             (QStringList{"big.bin", "c.txt"}));
    for (int i = 0; i < oldVersion.size(); ++i) {
        const QByteArray now = Instora::Test::readFile(target + "/" + oldVersion.at(i).path);
        QVERIFY2(now == oldVersion.at(i).content || now == newVersion.at(i).content,
                 qPrintable(oldVersion.at(i).path + ": " + QString::number(now.size()) + " bytes, neither version"));
    }
    // The file it stopped in is the old one; the one before it is new.
    QCOMPARE(Instora::Test::readFile(target + "/sub/big.bin"), big);
    QCOMPARE(Instora::Test::readFile(target + "/a.txt"), QByteArray("new a"));
}

// A file written over an installed one is the entry, as a new one would be: its bytes, its
// mode (without set-user-ID), its time; and nothing else is left in its folder.
void tst_ExtractSafety::replacedFileIsTheEntry()
{
    const QString oldArchive = m_dir.filePath("replaced-old.tar");
    const QString newArchive = m_dir.filePath("replaced-new.tar");
    QVERIFY(writeArchive(oldArchive, {fileEntry("bin/tool", "old tool", 0644), fileEntry("bin/empty", "x", 0600)}));
    QVERIFY(writeArchive(newArchive, {fileEntry("bin/tool", "new tool", 04750), fileEntry("bin/empty", "", 0640)}));
    const QString target = m_dir.filePath("replaced-target");
    QVERIFY(extractWith(oldArchive, target).ok);
    const Outcome outcome = extractWith(newArchive, target);
    QVERIFY2(outcome.ok, qPrintable(outcome.error));
    QCOMPARE(Instora::Test::readFile(target + "/bin/tool"), QByteArray("new tool"));
    QCOMPARE(Instora::Test::readFile(target + "/bin/empty"), QByteArray());
    QCOMPARE(statOf(target + "/bin/tool").st_mode & 07777, mode_t(0750));
    QCOMPARE(statOf(target + "/bin/empty").st_mode & 07777, mode_t(0640));
    QCOMPARE(statOf(target + "/bin/tool").st_mtim.tv_sec, time_t(1600000000));
    QCOMPARE(QDir(target + "/bin").entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             (QStringList{"empty", "tool"}));
}

INSTORA_TEST_MAIN(tst_ExtractSafety, {"killedExtraction", killedExtractionChild})
#include "tst_extractsafety.moc"
