/*
 * Checks the archive factory and the libarchive-based archive class against real files on disk.
 * Archives are made by bsdtar, 7z or gzip, or entry by entry with writeArchive, then opened
 * through the factory (or directly, where the error text matters), listed and extracted. Results
 * are compared with what bsdtar unpacks, with the source tree, or with exact error texts and
 * signal arguments. The tests share one temporary folder and one source tree that initTestCase
 * must build first; each test uses file names of its own there. Many tests end by asking for
 * position 0, since the same open file must serve the next call.
 */
#include "archive/archiveentry.h"
#include "archive/archivefactory.h"
#include "archive/libarchivearchive.h"
#include "archivetestutil.h"
#include "testsupport.h"

#include <QBuffer>
#include <QDataStream>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>
#include <sys/stat.h>
#include <utime.h>

using namespace Instora::Archive;
using namespace ArchiveTest;

namespace {

// A small tree with the kinds of entries an install archive holds: nested folders,
// an empty folder, files of several modes and times, an executable, an empty file,
// a relative symbolic link and a hidden file.
void makeSourceTree(const QString &root)
{
    // A failed QVERIFY in this helper returns from the helper only; the caller goes on, with the
    // failure recorded.
    QVERIFY(writeFile(root + "/README.txt", "read me\n"));
    QVERIFY(writeFile(root + "/bin/tool", "#!/bin/sh\necho tool\n"));
    // 70000 bytes plus "tail" make 70004, which is more than 64 KiB and no multiple of 512 (136
    // blocks and 372 bytes), so a lost or padded last block shows up in the content comparison.
    QVERIFY(writeFile(root + "/lib/deep/nested/data.bin", QByteArray(70000, '\x5a') + "tail"));
    QVERIFY(writeFile(root + "/lib/empty.txt", QByteArray()));
    QVERIFY(writeFile(root + "/.hidden", "hidden"));
    QVERIFY(QDir().mkpath(root + "/share/empty"));
    // The first argument is stored as the link's text and resolved from bin, not from the current
    // folder.
    QVERIFY(QFile::link("../lib/deep/nested/data.bin", root + "/bin/data-link"));
    ::chmod(QFile::encodeName(root + "/bin/tool").constData(), 0755);
    ::chmod(QFile::encodeName(root + "/README.txt").constData(), 0600);
    ::chmod(QFile::encodeName(root + "/lib/empty.txt").constData(), 0640);
    // Times are set last, because writing a file would renew them. The link is left out: utime
    // follows links and would change data.bin instead.
    const char *timed[] = {"/README.txt", "/bin/tool", "/lib/deep/nested/data.bin", "/lib/empty.txt", "/.hidden"};
    // Each file gets a time one day after the one before, from 1500000000 for README.txt to
    // 1500345600 for .hidden, so swapped or missing times cannot pass as equal.
    long seconds = 1500000000;
    for (const char *name : timed) {
        const struct utimbuf times {seconds, seconds};
        ::utime(QFile::encodeName(root + QLatin1String(name)).constData(), &times);
        seconds += 86400;
    }
}

// Gives null both when no handler serves the name and when the file does not open, so the error
// text is lost; a test that needs that text uses LibArchiveArchive itself. The archive has no
// parent, so the pointer is its sole owner.
std::unique_ptr<AbstractArchive> openArchive(const QString &fileName)
{
    std::unique_ptr<AbstractArchive> archive(ArchiveFactory::instance().create(fileName));
    if (archive && !archive->open(QIODevice::ReadOnly))
        return nullptr;
    return archive;
}

} // namespace

// Qt Test runs the slots in the order declared, initTestCase before the others, and calls a _data
// slot before the slot it feeds.
class tst_Archive : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void factorySuffixes_data();
    void factorySuffixes();
    void factoryRegistrationReplaces();
    void entryStreamForm();

    void formatMatrix_data();
    void formatMatrix();
    void loneGzipIsNotAnArchive();
    void listingFields();
    void corruptHeaderGivesEmptyListing();
    void truncatedGzipFails();
    void emptyArchiveAndProgressSignals();
    void relativeTarget();
    void cancelBeforeExtractIsForgotten();
    void errorTexts();

private:
    // Removed with everything in it when the test object goes, so archives and extracted trees
    // stay until then and their names must not clash.
    QTemporaryDir m_dir;
    // Set in initTestCase; formatMatrix_data builds its command lines from it.
    QString m_source;
};

void tst_Archive::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_source = m_dir.filePath("source");
    makeSourceTree(m_source);
}

void tst_Archive::factorySuffixes_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("served");
    // The rows pin down that only the end of the name counts, in either case: "data.mytar" is
    // served because it ends in "tar", while "/dir.zip/README" is not, as its ".zip" belongs to a
    // folder. A plain ".gz" is refused although ".tar.gz" is served.
    const QList<QPair<const char *, bool>> rows{
        {"Archive.TAR.GZ", true}, {"x.Zip", true}, {"x.7Z", true}, {"pkg.tar", true},
        {"pkg.tar.bz2", true}, {"pkg.tar.xz", true}, {"pkg.tar.zst", true}, {"pkg.OBSP", true},
        {"data.mytar", true}, {"release-1.2.tar.gz", true}, {"setup-1.2.0.tar.zst", true},
        {"installer://com.example.pkg/pkg.zip", true}, {"/some.dir/pkg.tar.gz", true},
        {"x.rar", false}, {"x.gz", false}, {"README", false}, {"/dir.zip/README", false},
        {"installer://collection.zip/file", false}, {"", false},
    };
    for (const auto &row : rows)
        QTest::newRow(row.first) << QString::fromLatin1(row.first) << row.second;
}

void tst_Archive::factorySuffixes()
{
    QFETCH(QString, fileName);
    QFETCH(bool, served);
    // Owns the created archive, which is deleted with it at the end of the row.
    QObject parent;
    AbstractArchive *archive = ArchiveFactory::instance().create(fileName, &parent);
    QCOMPARE(archive != nullptr, served);
    if (archive)
        QCOMPARE(archive->parent(), &parent);
}

// A type that dynamic_cast can tell from the built-in handler. It drops the file name, which is
// enough here because the test never opens these archives.
class OtherArchive : public LibArchiveArchive
{
public:
    OtherArchive(const QString &, QObject *parent) : LibArchiveArchive(parent) {}
};

void tst_Archive::factoryRegistrationReplaces()
{
    // A factory of its own, so that the extra handler does not reach the shared instance the other
    // tests use.
    ArchiveFactory factory;
    factory.registerArchive<OtherArchive>(QStringLiteral("Other"), {QStringLiteral("foo")});
    QVERIFY(factory.containsType(QStringLiteral("Other")));
    std::unique_ptr<AbstractArchive> first(factory.create(QStringLiteral("a.foo")));
    QVERIFY(dynamic_cast<OtherArchive *>(first.get()));

    // Registering the same name again replaces its suffixes instead of adding to them: "foo" is no
    // longer served, "bar" is, and the built-in handler stays.
    factory.registerArchive<OtherArchive>(QStringLiteral("Other"), {QStringLiteral("bar")});
    QVERIFY(!factory.create(QStringLiteral("a.foo")));
    std::unique_ptr<AbstractArchive> second(factory.create(QStringLiteral("a.bar")));
    QVERIFY(second);
    QCOMPARE(factory.handlerFor(QStringLiteral("a.tar.gz")), QStringLiteral("LibArchive"));
}

// Writes an entry with its own stream operator but reads it back field by field as plain types, so
// a change in the order or width of a field fails here even if writing and reading were changed
// together.
void tst_Archive::entryStreamForm()
{
    ArchiveEntry entry;
    entry.path = QStringLiteral("dir/file");
    entry.mtime = QDateTime::fromSecsSinceEpoch(1600000000, Qt::UTC);
    entry.isDirectory = true;
    entry.isSymLink = true;
    // Too large for 32 bits, so a narrowed size field would not survive.
    entry.size = 1234567890123;
    entry.permissions = 0755;

    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        // The encoding of Qt types can depend on the stream version, so writer and reader are
        // fixed to the same one.
        out.setVersion(QDataStream::Qt_6_0);
        out << QList<ArchiveEntry>{entry};
    }
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_6_0);
    // A list is written as its element count, then the elements.
    quint32 count = 0;
    QString path;
    QDateTime mtime;
    qint8 isDirectory = 0;
    qint64 size = 0;
    qint16 permissions = 0;
    qint32 reserved = -1;
    in >> count >> path >> mtime >> isDirectory >> size >> permissions >> reserved;
    QCOMPARE(count, 1u);
    QCOMPARE(path, entry.path);
    QCOMPARE(mtime, entry.mtime);
    QCOMPARE(isDirectory, qint8(1));
    QCOMPARE(size, entry.size);
    QCOMPARE(permissions, qint16(0755));
    QCOMPARE(reserved, 0);
    QVERIFY(in.atEnd()); // isSymLink is not carried
}

void tst_Archive::formatMatrix_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    // Storing "." from inside the source keeps the paths relative and takes in the hidden file.
    const QStringList tarInputs{QStringLiteral("-C"), m_source, QStringLiteral(".")};
    // With -a, bsdtar picks the compression from the output name, so the suffix alone makes the
    // difference between these rows.
    for (const char *suffix : {"tar", "tar.gz", "tar.bz2", "tar.xz", "tar.zst"}) {
        const QString name = QStringLiteral("bsdtar.") + QLatin1String(suffix);
        QTest::newRow(suffix) << name << QStringLiteral("bsdtar")
                              << (QStringList{QStringLiteral("-a"), QStringLiteral("-cf"), m_dir.filePath(name)} + tarInputs);
    }
    QTest::newRow("zip") << QStringLiteral("bsdtar.zip") << QStringLiteral("bsdtar")
                         << (QStringList{QStringLiteral("--format"), QStringLiteral("zip"), QStringLiteral("-cf"),
                                         m_dir.filePath(QStringLiteral("bsdtar.zip"))} + tarInputs);
    // 7z has no -C here and relies on formatMatrix starting it in the source folder. -t7z fixes
    // the format whatever the suffix, so "obsp" is a 7z archive under another name, and -snl
    // stores the link as a link.
    for (const char *suffix : {"7z", "obsp"}) {
        const QString name = QStringLiteral("sevenzip.") + QLatin1String(suffix);
        QTest::newRow(suffix) << name << QStringLiteral("7z")
                              << QStringList{QStringLiteral("a"), QStringLiteral("-t7z"), QStringLiteral("-snl"),
                                             m_dir.filePath(name), QStringLiteral(".")};
    }
}

// Unpacks each archive twice, with bsdtar and with the class under test, and compares the trees.
// The later comparison with the source catches an entry that both roads would miss.
void tst_Archive::formatMatrix()
{
    QFETCH(QString, name);
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);

    const QString archivePath = m_dir.filePath(name);
    const ToolResult made = runTool(program, arguments, m_source);
    QVERIFY2(made.exitCode == 0, made.output.constData());

    const QString reference = m_dir.filePath(name + ".reference");
    // bsdtar changes into this folder and needs it to exist; the class makes its own target.
    QVERIFY(QDir().mkpath(reference));
    const ToolResult unpacked = runTool(QStringLiteral("bsdtar"), {QStringLiteral("-xf"), archivePath, QStringLiteral("-C"), reference});
    QVERIFY2(unpacked.exitCode == 0, unpacked.output.constData());

    auto archive = openArchive(archivePath);
    QVERIFY(archive);
    QVERIFY2(archive->isSupported(), qPrintable(archive->errorString()));
    QSignalSpy entries(archive.get(), &AbstractArchive::currentEntryChanged);
    const QString target = m_dir.filePath(name + ".ours");
    QVERIFY2(archive->extract(target), qPrintable(archive->errorString()));
    QCOMPARE(archive->pos(), 0);
    // A lower bound, not an exact count: the source has twelve paths (five files, one link, six
    // folders), but announced folders may vary with the archiver.
    QVERIFY(entries.count() > 5);

    const QString difference = compareTrees(reference, target);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    // And the tree is the source itself.
    QCOMPARE(treeListing(target), treeListing(m_source));
    // symLinkTarget resolves the stored text from the link's folder, so this holds only if the
    // link leads into the extracted tree and not back to the source.
    QCOMPARE(QFileInfo(target + "/bin/data-link").symLinkTarget(),
             QFileInfo(target + "/lib/deep/nested/data.bin").absoluteFilePath());
}

void tst_Archive::loneGzipIsNotAnArchive()
{
    const QString plain = m_dir.filePath("plain.txt");
    QVERIFY(writeFile(plain, QByteArray(5000, 'x')));
    QCOMPARE(runTool(QStringLiteral("gzip"), {QStringLiteral("-k"), plain}).exitCode, 0);
    const QString gz = plain + ".gz";
    QVERIFY(!ArchiveFactory::instance().create(gz));

    // Even when asked directly, the class reads no raw compressed data.
    LibArchiveArchive archive;
    archive.setFilename(gz);
    // Opening only opens the file; the format is first judged by isSupported, which is where the
    // error text appears.
    QVERIFY(archive.open(QIODevice::ReadOnly));
    QVERIFY(!archive.isSupported());
    QVERIFY2(archive.errorString().startsWith("Cannot open archive for reading: "), qPrintable(archive.errorString()));
    QVERIFY(archive.list().isEmpty());
    QVERIFY(!archive.extract(m_dir.filePath("gz-target")));
    QCOMPARE(archive.pos(), 0);
}

void tst_Archive::listingFields()
{
    const QString path = m_dir.filePath("listing.tar");
    // Modes 0750 and 0604 differ from the helpers' defaults, so a listing that filled in usual
    // values would fail.
    QVERIFY(writeArchive(path, {dirEntry("d", 0750), fileEntry("d/f", "12345", 0604), linkEntry("d/l", "f")}));
    auto archive = openArchive(path);
    QVERIFY(archive);
    const QList<ArchiveEntry> entries = archive->list();
    QCOMPARE(entries.size(), 3);
    QCOMPARE(entries[0].path, QStringLiteral("d/")); // as the pax writer stores folders
    QVERIFY(entries[0].isDirectory);
    QCOMPARE(entries[0].permissions, quint16(0750));
    QCOMPARE(entries[1].path, QStringLiteral("d/f"));
    QCOMPARE(entries[1].size, 5);
    QCOMPARE(entries[1].permissions, quint16(0604));
    QCOMPARE(entries[1].mtime, QDateTime::fromSecsSinceEpoch(1600000000, Qt::UTC));
    // Comparing two QDateTime values compares the instant only, so the time zone needs its own
    // check.
    QCOMPARE(entries[1].mtime.timeSpec(), Qt::UTC);
    QVERIFY(!entries[1].isDirectory && !entries[1].isSymLink);
    QVERIFY(entries[2].isSymLink);
    QCOMPARE(archive->pos(), 0);
    // The same open file serves again.
    QCOMPARE(archive->list().size(), 3);
    QVERIFY(archive->isSupported());
}

void tst_Archive::corruptHeaderGivesEmptyListing()
{
    QList<Entry> entries;
    // Six entries leave good ones on both sides of the damaged fifth.
    for (int i = 0; i < 6; ++i)
        entries.append(fileEntry(QStringLiteral("file%1").arg(i), "x"));
    const QString path = m_dir.filePath("corrupt.tar");
    QVERIFY(writeArchive(path, entries));

    // Every entry is one header and one data block (pax restricted writes plain ustar
    // headers for short names); spoil the name and checksum of the fifth header.
    QFile file(path);
    // ReadWrite keeps the existing content, where WriteOnly alone would empty the file.
    QVERIFY(file.open(QIODevice::ReadWrite));
    // Each entry takes 512 bytes of header and 512 of data, so the fifth header starts at 4 * 1024
    // = 4096. The 160 bytes written there reach past the checksum field, which ends at byte 156 of
    // a ustar header.
    QVERIFY(file.seek(4 * 1024));
    QVERIFY(file.write(QByteArray(160, '\x7f')) == 160);
    file.close();

    auto archive = openArchive(path);
    QVERIFY(archive);
    // The four readable entries before the damage are not returned either: a listing is complete
    // or empty.
    QVERIFY(archive->list().isEmpty());
    QVERIFY2(archive->errorString().startsWith("Cannot read entry header: "), qPrintable(archive->errorString()));
    QCOMPARE(archive->pos(), 0);

    QVERIFY(!archive->extract(m_dir.filePath("corrupt-target")));
    QVERIFY2(archive->errorString().startsWith("Cannot read entry header: "), qPrintable(archive->errorString()));
    QCOMPARE(archive->pos(), 0);
}

void tst_Archive::truncatedGzipFails()
{
    QByteArray noise;
    quint32 state = 12345;
    // One MiB of repeatable noise that gzip can hardly shrink, so half of the compressed file ends
    // well inside the data of "big". The header is still readable, which is why the error names
    // the entry. The unsigned product wraps by design, and the top byte is taken because the low
    // bits of such a generator repeat soon.
    for (int i = 0; i < 1 << 20; ++i) {
        state = state * 1664525u + 1013904223u;
        noise.append(char(state >> 24));
    }
    const QString path = m_dir.filePath("truncated.tar.gz");
    QVERIFY(writeArchive(path, {fileEntry("big", noise)}));
    QVERIFY(QFile::resize(path, QFileInfo(path).size() / 2));

    auto archive = openArchive(path);
    QVERIFY(archive);
    const QString target = m_dir.filePath("truncated-target");
    QVERIFY(!archive->extract(target));
    QVERIFY2(archive->errorString().startsWith(QStringLiteral("Cannot write entry \"%1/big\" to disk: ").arg(target)),
             qPrintable(archive->errorString()));
    QVERIFY(archive->errorString().contains("(libarchive status "));
    QCOMPARE(archive->pos(), 0);
}

void tst_Archive::emptyArchiveAndProgressSignals()
{
    const QString empty = m_dir.filePath("empty.tar");
    QVERIFY(writeArchive(empty, QList<Entry>()));
    auto archive = openArchive(empty);
    QVERIFY(archive);
    QSignalSpy announced(archive.get(), &AbstractArchive::currentEntryChanged);
    QSignalSpy completed(archive.get(), &AbstractArchive::completedChanged);
    const QString target = m_dir.filePath("empty-target/inner");
    // The second argument is the total that completedChanged reports along with the running count.
    QVERIFY2(archive->extract(target, 10), qPrintable(archive->errorString()));
    QVERIFY(QFileInfo(target).isDir());
    // Both new folders are announced, outermost first; no entry, no count.
    QCOMPARE(announced.count(), 2);
    QCOMPARE(announced.at(0).at(0).toString(), m_dir.filePath("empty-target"));
    QCOMPARE(announced.at(1).at(0).toString(), target);
    QCOMPARE(completed.count(), 0);

    const QString three = m_dir.filePath("three.tar");
    QVERIFY(writeArchive(three, {fileEntry("a"), fileEntry("b"), fileEntry("c")}));
    archive = openArchive(three);
    QVERIFY(archive);
    // A new spy is needed, since the assignment above destroyed the archive that the earlier ones
    // watched.
    QSignalSpy counted(archive.get(), &AbstractArchive::completedChanged);
    QVERIFY(archive->extract(m_dir.filePath("three-target"), 10));
    QCOMPARE(counted.count(), 3);
    for (int i = 0; i < 3; ++i) {
        // The count runs 1, 2, 3, while the total stays the 10 the caller gave, though the archive
        // holds three entries.
        QCOMPARE(counted.at(i).at(0).toULongLong(), quint64(i + 1));
        QCOMPARE(counted.at(i).at(1).toULongLong(), quint64(10));
    }
    // Without a total, extraction sends no completedChanged at all.
    QSignalSpy none(archive.get(), &AbstractArchive::completedChanged);
    QVERIFY(archive->extract(m_dir.filePath("three-target-again")));
    QCOMPARE(none.count(), 0);
}

void tst_Archive::relativeTarget()
{
    const QString path = m_dir.filePath("relative.tar");
    QVERIFY(writeArchive(path, {fileEntry("sub/f", "relative")}));
    auto archive = openArchive(path);
    QVERIFY(archive);
    QSignalSpy announced(archive.get(), &AbstractArchive::currentEntryChanged);
    // The current folder belongs to the whole process. It is put back before the result is
    // checked, because a failing check returns at once and would leave later tests in the wrong
    // folder.
    const QString saved = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir.path()));
    const bool ok = archive->extract(QStringLiteral("rel-target"));
    QDir::setCurrent(saved);
    QVERIFY2(ok, qPrintable(archive->errorString()));
    QCOMPARE(Instora::Test::readFile(m_dir.filePath("rel-target/sub/f")), QByteArray("relative"));
    // The new folder is announced in its absolute form, the entry below the
    // relative path as given.
    QCOMPARE(announced.at(0).at(0).toString(), m_dir.filePath("rel-target"));
    QCOMPARE(announced.at(1).at(0).toString(), QStringLiteral("rel-target/sub/f"));
}

void tst_Archive::cancelBeforeExtractIsForgotten()
{
    const QString path = m_dir.filePath("cancel-early.tar");
    QVERIFY(writeArchive(path, {fileEntry("a"), fileEntry("b")}));
    auto archive = openArchive(path);
    QVERIFY(archive);
    // A cancel request made while nothing runs must not stop the next extraction.
    archive->cancel();
    QVERIFY2(archive->extract(m_dir.filePath("cancel-early-target")), qPrintable(archive->errorString()));
}

void tst_Archive::errorTexts()
{
    // A file that cannot be opened: the file's own text.
    LibArchiveArchive missing;
    missing.setFilename(m_dir.filePath("does-not-exist.tar"));
    QVERIFY(!missing.open(QIODevice::ReadOnly));
    QVERIFY(!missing.errorString().isEmpty());

    // A target that exists as a file: the folder guard's text.
    const QString path = m_dir.filePath("target-is-file.tar");
    QVERIFY(writeArchive(path, {fileEntry("a")}));
    const QString blocker = m_dir.filePath("blocker");
    QVERIFY(writeFile(blocker, "x"));
    auto archive = openArchive(path);
    QVERIFY(archive);
    QVERIFY(!archive->extract(blocker));
    QVERIFY2(archive->errorString().contains("is not a directory"), qPrintable(archive->errorString()));

    QCOMPARE(LibArchiveArchive::errorStringWithCode(nullptr), QString());
    archive_entry *entry = nullptr;
    ::archive *reader = archive_read_new();
    archive_read_support_format_tar(reader);
    // Fails on purpose, to give the reader a genuine system error for the text below.
    QVERIFY(archive_read_open_filename(reader, "/nonexistent/x.tar", 10240) != ARCHIVE_OK);
    Q_UNUSED(entry)
    const QString text = LibArchiveArchive::errorStringWithCode(reader, -30);
    // The text is already built, and freeing before the checks keeps the reader from leaking when
    // one fails.
    archive_read_free(reader);
    // The status in the text is the one passed in, placed after the reader's own message.
    QVERIFY2(text.endsWith(". (libarchive status -30)"), qPrintable(text));
    QVERIFY2(text.contains(": No such file or directory."), qPrintable(text));
}

INSTORA_TEST_MAIN(tst_Archive)
#include "tst_archive.moc"
