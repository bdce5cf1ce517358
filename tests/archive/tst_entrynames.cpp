/*
 * Takes names with two-byte and four-byte UTF-8 characters through listing, extraction and
 * creation while the process locale is plain ASCII, and compares raw bytes on disk and in the
 * archive. The source files and a tar and a zip fixture are made once; a data row then sets its
 * locale, works in a folder of its own, and repeats extraction and creation with the bench tool in
 * a separate process. The locale belongs to the whole process, so it is put back after each row,
 * even when a check failed.
 */
#include "archive/archivefactory.h"
#include "archivetestutil.h"
#include "testsupport.h"

#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <clocale>
#include <memory>
#include <sys/stat.h>

using namespace Instora::Archive;
using namespace ArchiveTest;

namespace {

const QString scArchiveBench = QStringLiteral(INSTORA_ARCHIVE_BENCH);

// A name of two-byte characters in a folder, and one with a four-byte character.
const QString scNested = QStringLiteral("caf\u00e9/\u00f1.txt");
// This character lies above U+FFFF, so it takes two QChars in the string as well as four bytes in
// UTF-8.
const QString scWide = QString::fromUtf8("\xf0\x9d\x84\x9e clef.txt");

QByteArray utf8(const QString &text)
{
    return text.toUtf8();
}

// Whether the path exists on disk with exactly these (UTF-8) bytes as its name.
bool existsWithBytes(const QByteArray &path)
{
    // Asks the system with the bytes as given, so no conversion by Qt can hide a wrong name. lstat
    // also finds a link that leads nowhere.
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0;
}

// Runs the bench tool with the given locale and no other locale variables.
ToolResult runBench(const QString &locale, const QStringList &arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"LANG", "LANGUAGE", "LC_CTYPE", "LC_ALL"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("LC_ALL"), locale);
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(scArchiveBench, arguments);
    // -1 stands for a tool that did not start, did not finish in 60 seconds or crashed; a normal
    // exit code is never negative.
    if (!process.waitForFinished(60000))
        return {-1, process.readAll()};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll()};
}

} // namespace

// Entry names that are not ASCII, under a locale whose character set is ASCII.
class tst_EntryNames : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void namesUnderAsciiLocale_data();
    void namesUnderAsciiLocale();

private:
    QTemporaryDir m_dir;
    QString m_source;
    QByteArray m_savedLocale;
    // Numbers the work folders case1, case2 and so on, so rows do not see each other's files.
    int m_case = 0;
};

void tst_EntryNames::initTestCase()
{
    QVERIFY(QFileInfo(scArchiveBench).isExecutable());
    // A null locale only asks for the current one. The returned text may be overwritten by the
    // next setlocale call, so it is copied here.
    m_savedLocale = std::setlocale(LC_ALL, nullptr);
    m_source = m_dir.filePath("source");
    QVERIFY(writeFile(m_source + "/" + scNested, "two-byte"));
    QVERIFY(writeFile(m_source + "/" + scWide, "four-byte"));
    QVERIFY(existsWithBytes(QFile::encodeName(m_source) + "/caf\xc3\xa9/\xc3\xb1.txt"));

    // The fixtures come from the system's archiver under a UTF-8 locale.
    for (const char *format : {"pax", "zip"}) {
        QProcess bsdtar;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        bsdtar.setProcessEnvironment(environment);
        bsdtar.setProcessChannelMode(QProcess::MergedChannels);
        // With -C the entry names start at the given folder and file, not at the temporary path.
        bsdtar.start("bsdtar", {"--format", QString::fromLatin1(format), "-cf",
                                m_dir.filePath(QStringLiteral("fixture.") + (qstrcmp(format, "pax") == 0 ? "tar" : "zip")),
                                "-C", m_source, QStringLiteral("caf\u00e9"), scWide});
        QVERIFY(bsdtar.waitForFinished(60000));
        QVERIFY2(bsdtar.exitCode() == 0, bsdtar.readAll().constData());
    }
}

void tst_EntryNames::cleanup()
{
    std::setlocale(LC_ALL, m_savedLocale.constData());
}

void tst_EntryNames::namesUnderAsciiLocale_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("suffix");
    for (const char *locale : {"C", "POSIX"}) {
        QTest::addRow("%s, pax tar", locale) << QString::fromLatin1(locale) << "tar";
        QTest::addRow("%s, zip", locale) << QString::fromLatin1(locale) << "zip";
    }
}

void tst_EntryNames::namesUnderAsciiLocale()
{
    QFETCH(QString, locale);
    QFETCH(QString, suffix);
    const QString fixture = m_dir.filePath("fixture." + suffix);
    const QString work = m_dir.filePath(QStringLiteral("case%1").arg(++m_case));
    // The folder has an entry of its own, so two source files make three entries.
    const QStringList expected = QStringList{QStringLiteral("caf\u00e9"), scNested, scWide};

    // setlocale returns null when it cannot set the locale; without this check the row would pass
    // under the old one.
    QVERIFY(std::setlocale(LC_ALL, qPrintable(locale)));

    // Listed.
    QCOMPARE(listingOf(fixture), expected);

    // Extracted with the names' bytes unchanged.
    {
        std::unique_ptr<AbstractArchive> archive(ArchiveFactory::instance().create(fixture));
        QVERIFY(archive && archive->open(QIODevice::ReadOnly));
        QVERIFY2(archive->extract(work + "/out"), qPrintable(archive->errorString()));
        QCOMPARE(Instora::Test::readFile(work + "/out/" + scNested), QByteArray("two-byte"));
        QCOMPARE(Instora::Test::readFile(work + "/out/" + scWide), QByteArray("four-byte"));
        // readFile goes through Qt's own name conversion, which could undo a matching mistake in
        // the extraction; the literal bytes here cannot be fooled that way.
        QVERIFY(existsWithBytes(QFile::encodeName(work) + "/out/caf\xc3\xa9/\xc3\xb1.txt"));
        QVERIFY(existsWithBytes(QFile::encodeName(work) + "/out/\xf0\x9d\x84\x9e clef.txt"));
    }

    // Created: the archive holds the UTF-8 bytes, and reads back the same.
    const QString created = work + "/created." + suffix;
    {
        // The inner scope destroys the archive object before its file is read.
        std::unique_ptr<AbstractArchive> archive(ArchiveFactory::instance().create(created));
        QVERIFY(archive);
        QVERIFY2(archive->create({m_source + QStringLiteral("/caf\u00e9"), m_source + "/" + scWide}),
                 qPrintable(archive->errorString()));
    }
    const QByteArray bytes = Instora::Test::readFile(created);
    // A plain byte search works because tar is not compressed here and zip keeps names
    // uncompressed in its headers.
    QVERIFY(bytes.contains(utf8(scNested)));
    QVERIFY(bytes.contains(utf8(scWide)));
    QCOMPARE(listingOf(created), expected);

    // The same through the bench tool, started under the locale.
    std::setlocale(LC_ALL, m_savedLocale.constData());
    // This process is back in its saved locale, so the ASCII locale reaches only the tool, through
    // its environment.
    ToolResult result = runBench(locale, {"extract", fixture, work + "/bench"});
    QVERIFY2(result.exitCode == 0, result.output.constData());
    QVERIFY(existsWithBytes(QFile::encodeName(work) + "/bench/caf\xc3\xa9/\xc3\xb1.txt"));
    QVERIFY(existsWithBytes(QFile::encodeName(work) + "/bench/\xf0\x9d\x84\x9e clef.txt"));
    const QString benchCreated = work + "/bench-created." + suffix;
    result = runBench(locale, {"create", benchCreated, m_source + QStringLiteral("/caf\u00e9"), m_source + "/" + scWide});
    QVERIFY2(result.exitCode == 0, result.output.constData());
    QVERIFY(Instora::Test::readFile(benchCreated).contains(utf8(scNested)));
    // Listed under the saved locale, unlike the archive above: the names must read the same in
    // both.
    QCOMPARE(listingOf(benchCreated), expected);
}

INSTORA_TEST_MAIN(tst_EntryNames)
#include "tst_entrynames.moc"
