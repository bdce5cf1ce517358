/*
 * Creates archives through the library in many formats and checks the results from outside: by
 * listing, by unpacking with bsdtar or 7z, by size, and by the start of the error text. One input
 * tree is built first and shared by most tests, so they must leave it as it is. The outputs lie in
 * the same temporary folder under different names, so no test can mistake an older archive for its
 * own. The file size limit needs a child process, because it would bind the whole test program.
 */
#include "archive/archivefactory.h"
#include "archive/libarchivearchive.h"
#include "archivetestutil.h"
#include "testsupport.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace Instora::Archive;
using namespace ArchiveTest;

namespace {

// Child: creates the archive with files limited to `limit` bytes (writes past it fail
// instead of raising a signal) and prints "true" or "false|<error text>".
int limitedCreateChild(const QStringList &args)
{
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are the same, so an unprivileged process cannot raise it again. With "0"
    // a regular file can still be created, but its first byte fails.
    const struct rlimit limit {rlim_t(args.at(0).toLongLong()), rlim_t(args.at(0).toLongLong())};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    LibArchiveArchive archive;
    archive.setFilename(args.at(1));
    const bool ok = archive.create(args.mid(2));
    // The result travels in this line, not in the exit code, which is 0 for a failed creation too.
    // The parent cuts off "false|" by its length.
    Instora::Test::printLine(ok ? QByteArray("true") : "false|" + archive.errorString().toUtf8());
    return 0;
}

} // namespace

class tst_Create : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void roundTrip_data();
    void roundTrip();
    void emptyInputList();
    void globInLastComponent();
    void globBetweenFoldersFails();
    void obspIsSevenZip();
    void compressionLevel();
    void rejectedOptionWarns();
    void errors();
    void vanishedSource();
    void unfinishedArchive_data();
    void unfinishedArchive();

private:
    QTemporaryDir m_dir;
    // Set in initTestCase; the folder name "tree" becomes the first part of the entry names.
    QString m_tree;
};

void tst_Create::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_tree = m_dir.filePath("in/tree");
    QVERIFY(writeFile(m_tree + "/a.txt", "alpha"));
    QVERIFY(writeFile(m_tree + "/sub/b.bin", QByteArray(10000, 'b')));
    QVERIFY(writeFile(m_tree + "/sub/.hidden", "h"));
    QVERIFY(writeFile(m_tree + "/zero", QByteArray()));
    QVERIFY(QDir().mkpath(m_tree + "/emptydir"));
    // The link text is relative, so it still points at a.txt beside it wherever the tree is
    // unpacked.
    QVERIFY(QFile::link("a.txt", m_tree + "/link"));
    QVERIFY(writeFile(m_dir.filePath("in/single.txt"), "single"));
}

void tst_Create::roundTrip_data()
{
    QTest::addColumn<QString>("name");
    // A row's name is also its output file name. The mixed-case suffixes must work like the
    // lower-case ones.
    for (const char *name : {"out.tar", "out.tar.gz", "out.TAR.BZ2", "out.tar.xz", "out.Tar.Zst", "out.zip", "out.7z", "out.obsp"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void tst_Create::roundTrip()
{
    QFETCH(QString, name);
    const QString path = m_dir.filePath(name);
    LibArchiveArchive archive;
    archive.setFilename(path);
    QVERIFY2(archive.create({m_tree, m_dir.filePath("in/single.txt")}), qPrintable(archive.errorString()));

    // Entries are named from the input's own last component, so nothing of the temporary path
    // appears. The list is in byte order, not in the order the inputs were given.
    const QStringList expected{"single.txt", "tree", "tree/a.txt", "tree/emptydir", "tree/link", "tree/sub",
                               "tree/sub/.hidden", "tree/sub/b.bin", "tree/zero"};
    QCOMPARE(listingOf(path), expected);

    // What bsdtar unpacks is the input again.
    const QString unpacked = m_dir.filePath(name + ".x");
    QVERIFY(QDir().mkpath(unpacked));
    // bsdtar recognizes the format from the content, so the same call also serves .obsp.
    const ToolResult result = runTool("bsdtar", {"-xf", path, "-C", unpacked});
    QVERIFY2(result.exitCode == 0, result.output.constData());
    QCOMPARE(Instora::Test::readFile(unpacked + "/tree/sub/b.bin"), QByteArray(10000, 'b'));
    QCOMPARE(Instora::Test::readFile(unpacked + "/single.txt"), QByteArray("single"));
    QCOMPARE(QFileInfo(unpacked + "/tree/zero").size(), 0);
    QVERIFY(QFileInfo(unpacked + "/tree/emptydir").isDir());
}

void tst_Create::emptyInputList()
{
    const QString path = m_dir.filePath("empty.tar.gz");
    LibArchiveArchive archive;
    archive.setFilename(path);
    // No inputs is not an error: the result is a real archive file without entries.
    QVERIFY2(archive.create({}), qPrintable(archive.errorString()));
    QVERIFY(QFileInfo::exists(path));
    QCOMPARE(listingOf(path), QStringList());
}

void tst_Create::globInLastComponent()
{
    const QString path = m_dir.filePath("glob.zip");
    LibArchiveArchive archive;
    archive.setFilename(path);
    // The first pattern takes a.txt but not zero, link or sub; the last matches nothing, which is
    // accepted. Files from sub enter as "b.bin", without their folder.
    QVERIFY2(archive.create({m_tree + "/*.txt", m_tree + "/sub/*", m_tree + "/nothing*"}),
             qPrintable(archive.errorString()));
    // Matches enter by name; hidden ones too.
    QCOMPARE(listingOf(path), (QStringList{".hidden", "a.txt", "b.bin"}));
}

void tst_Create::globBetweenFoldersFails()
{
    const QString path = m_dir.filePath("never.tar");
    LibArchiveArchive archive;
    archive.setFilename(path);
    // This pattern would match in/tree/a.txt, so the refusal is about where the asterisk stands
    // and not about a missing match.
    const QString input = m_dir.filePath("in/*/a.txt");
    QVERIFY(!archive.create({m_tree, input}));
    QCOMPARE(archive.errorString(),
             QStringLiteral("Invalid argument \"%1\": glob patterns are not supported between directory paths.").arg(input));
    // The valid input before the bad one must not leave an archive behind.
    QVERIFY(!QFileInfo::exists(path));
}

void tst_Create::obspIsSevenZip()
{
    const QString path = m_dir.filePath("package.OBSP");
    LibArchiveArchive archive;
    archive.setFilename(path);
    QVERIFY(archive.create({m_tree}));
    const ToolResult result = runTool("7z", {"l", path});
    QVERIFY2(result.exitCode == 0, result.output.constData());
    QVERIFY(result.output.contains("Type = 7z"));
    QVERIFY(result.output.contains("tree/sub/b.bin"));
}

void tst_Create::compressionLevel()
{
    QByteArray text;
    // The text repeats every 97 lines, or 2997 bytes, well within gzip's 32 KiB window. In all it
    // is 617930 bytes, so the strong level must stay below 61793.
    for (int i = 0; i < 20000; ++i)
        text += "line " + QByteArray::number(i % 97) + " of a compressible text\n";
    QVERIFY(writeFile(m_dir.filePath("level/text.txt"), text));

    qint64 sizes[2] = {};
    const AbstractArchive::CompressionLevel levels[2] = {AbstractArchive::Non, AbstractArchive::Ultra};
    for (int i = 0; i < 2; ++i) {
        const QString path = m_dir.filePath(QStringLiteral("level%1.tar.gz").arg(i));
        // Made by the factory and used through the base class, so the level has to reach the
        // writer by that way too.
        std::unique_ptr<AbstractArchive> archive(ArchiveFactory::instance().create(path));
        archive->setCompressionLevel(levels[i]);
        QCOMPARE(archive->compressionLevel(), levels[i]);
        QVERIFY2(archive->create({m_dir.filePath("level/text.txt")}), qPrintable(archive->errorString()));
        sizes[i] = QFileInfo(path).size();
    }
    // Level 0 stores, level 9 compresses.
    QVERIFY2(sizes[0] > text.size(), qPrintable(QString::number(sizes[0])));
    QVERIFY2(sizes[1] < text.size() / 10, qPrintable(QString::number(sizes[1])));
}

void tst_Create::rejectedOptionWarns()
{
    // A plain tar has no compression: the option is refused, creation goes on.
    const QString path = m_dir.filePath("plain-level.tar");
    LibArchiveArchive archive;
    archive.setFilename(path);
    archive.setCompressionLevel(AbstractArchive::Ultra);
    // Has to be registered before create(). QtTest also fails the test if the warning does not
    // come, so this is a check and not just silencing. The path is escaped because its dots would
    // match any character.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^Could not set option \"compression-level=9\" for archive \"%1\" :")
                                                .arg(QRegularExpression::escape(path))));
    QVERIFY2(archive.create({m_dir.filePath("in/single.txt")}), qPrintable(archive.errorString()));
    QCOMPARE(listingOf(path), QStringList{"single.txt"});
}

void tst_Create::errors()
{
    // The output folder is a file.
    QVERIFY(writeFile(m_dir.filePath("blocker"), "x"));
    const QString output = m_dir.filePath("blocker/out.tar");
    LibArchiveArchive archive;
    archive.setFilename(output);
    QVERIFY(!archive.create({m_tree}));
    QVERIFY2(archive.errorString().startsWith(QStringLiteral("Cannot open file \"%1\" for writing: ").arg(output)),
             qPrintable(archive.errorString()));

    // No file name: nothing goes to standard output.
    LibArchiveArchive unnamed;
    // libarchive takes a null file name as standard output, hence the check that an unset name
    // ends in an open error.
    QVERIFY(!unnamed.create({m_tree}));
    QVERIFY2(unnamed.errorString().startsWith("Cannot open file \"\" for writing: "), qPrintable(unnamed.errorString()));

    // A missing input.
    const QString missing = m_dir.filePath("in/missing");
    LibArchiveArchive other;
    other.setFilename(m_dir.filePath("missing.tar"));
    QVERIFY(!other.create({missing}));
    // Either message will do: it depends on whether reading the file's attributes or opening it
    // fails first.
    QVERIFY2(other.errorString().startsWith(QStringLiteral("Cannot open file \"%1\" for reading: ").arg(missing))
                 || other.errorString().startsWith("Cannot read entry header: "),
             qPrintable(other.errorString()));
}

void tst_Create::vanishedSource()
{
    const QString folder = m_dir.filePath("vanishing");
    QVERIFY(writeFile(folder + "/first.txt", "first"));
    QVERIFY(writeFile(folder + "/second.txt", "second"));
    const QString output = m_dir.filePath("vanishing.tar");
    // The file exists when create() is called and goes just before it would be opened, which a
    // test cannot time without this hook.
    Internal::beforeSourceOpen = [](const QString &source) {
        if (source.endsWith("second.txt"))
            QFile::remove(source);
    };
    LibArchiveArchive archive;
    archive.setFilename(output);
    const bool ok = archive.create({folder + "/first.txt", folder + "/second.txt"});
    // The hook is global. It is cleared before the first check, because a failed QVERIFY returns
    // at once and would leave it set for later tests.
    Internal::beforeSourceOpen = nullptr;
    QVERIFY(!ok);
    QVERIFY2(archive.errorString().startsWith(QStringLiteral("Cannot open file \"%1\" for reading: ").arg(folder + "/second.txt")),
             qPrintable(archive.errorString()));
    // The partial archive stays.
    QVERIFY(QFileInfo(output).size() > 0);
}

void tst_Create::unfinishedArchive_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("device"); // else a regular file that may not grow
    // Eight names with two kinds of failure give 16 rows.
    for (const char *name : {"out.tar", "out.tar.gz", "out.tar.bz2", "out.tar.xz", "out.tar.zst", "out.zip", "out.7z", "out.obsp"}) {
        QTest::addRow("%s, full device", name) << QString::fromLatin1(name) << true;
        QTest::addRow("%s, file size limit", name) << QString::fromLatin1(name) << false;
    }
}

// The writers keep data back until the archive is finished (the 7-Zip writer all of
// it): an archive that cannot be finished is a failure, and a partial file goes.
void tst_Create::unfinishedArchive()
{
    QFETCH(QString, name);
    QFETCH(bool, device);
    // The two kinds use separate folders, so a link to the device is never in the way of the
    // limited file of the same name.
    const QString folder = m_dir.filePath(device ? "full" : "limited");
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QLatin1Char('/') + name;
    // Small enough for every writer to hold it back until the archive is finished.
    const QStringList inputs{m_tree + "/a.txt", m_dir.filePath("in/single.txt")};

    QString error;
    if (device) {
        QVERIFY(QFileInfo::exists("/dev/full"));
        // QFile::link does not replace an existing file, so a leftover must go first.
        QFile::remove(path);
        // /dev/full can be opened, but writes to it fail with ENOSPC. The link gives it a name
        // whose suffix selects the format.
        QVERIFY(QFile::link("/dev/full", path));
        LibArchiveArchive archive;
        archive.setFilename(path);
        QVERIFY(!archive.create(inputs));
        error = archive.errorString();
        QVERIFY(QFileInfo(path).isSymLink()); // the device itself is never removed
        QVERIFY2(error.contains(QString::fromLatin1(std::strerror(ENOSPC))), qPrintable(error));
    } else {
        const Instora::Test::ChildResult result =
            Instora::Test::runChild("limited-create", QStringList{"0", path} + inputs);
        QVERIFY2(result.out.startsWith("false|"), result.out.constData());
        // "false|" has 6 characters; trimmed() drops the line end first.
        error = QString::fromUtf8(result.out.trimmed().mid(6));
        QVERIFY(!QFileInfo::exists(path));
        // EFBIG arrives as an ordinary write error only because the child ignores SIGXFSZ; by
        // default the signal would end it before it could report.
        QVERIFY2(error.contains(QString::fromLatin1(std::strerror(EFBIG))), qPrintable(error));
    }
    // The start of the message shows that opening and adding the inputs went well and only
    // finishing failed.
    const QString start = QStringLiteral("Cannot finish archive \"%1\": ").arg(path);
    QVERIFY2(error.startsWith(start), qPrintable(error));
}

// The name here must be the one given to runChild.
INSTORA_TEST_MAIN(tst_Create, {"limited-create", limitedCreateChild})
#include "tst_create.moc"
