/*
 * Drives installation runs on real temporary folders and checks what their record says afterwards.
 * In the run tests, InstallationRun::begin() comes before any change to the folder, since what is
 * there at that moment counts as the user's; the changes follow, and record(), abandon() or the
 * end of the run's scope closes it. InstallationRecord then reads the result back: made.txt as a
 * list of paths, and the evidence that removeWrittenEntries() works from. The path lists
 * themselves are tested first, from bytes built by hand. Further tests cover killed runs, files
 * changed by the user, damaged records and lists carried over from earlier installs.
 */
#include "core/installationrecord.h"
#include "testsupport.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Instora::Core;
using Instora::Test::readFile;

namespace {

// Parent folders are created on the way, so a single call during a run can add several entries:
// app/bin/tool also makes app and app/bin, and all three are expected in the record. An existing
// file is truncated in place and keeps its inode. A failed mkpath() shows up as a failed open().
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// QDataStream writes big-endian by default, so 1 becomes the bytes 00 00 00 01. The rows below use
// this to forge counts and sizes that a real list would not hold.
QByteArray bigEndian(quint32 value)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << value;
    return bytes;
}

// QDataStream stores a string list as a 32-bit count, then for each string its size in bytes and
// its UTF-16 text. "/a/b" therefore takes 4 + 8 bytes.
QByteArray streamed(const QStringList &paths)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << paths;
    return bytes;
}

// Each of these names is 45 characters, so it takes 4 + 90 bytes in a streamed list; 3000 of them
// come to 282000 bytes.
constexpr int ManyFiles = 3000;

// The padding to four digits makes text order equal to number order up to 9999. The expected list
// is built by counting and compared in order, so without the padding file-10 would sort before
// file-2.
QString manyFileName(int i)
{
    return QStringLiteral("many/file-%1-with-a-name-of-some-length.dat").arg(i, 4, 10, QLatin1Char('0'));
}

// A failed read becomes a list with one entry that holds the reason. It cannot be mistaken for an
// empty record, and the failed comparison prints why.
QStringList madeList(const InstallationRecord &record)
{
    QString error;
    const std::optional<QStringList> made = readPathList(record.recordFolder() + "/made.txt", MaxRecordListBytes, &error);
    return made.value_or(QStringList{QStringLiteral("unreadable: ") + error});
}

} // namespace

// m_dir lives as long as the test object and is shared by readPathList() and
// abandonedRunLeavesNoRecord(), which use different names in it. The other tests make a folder of
// their own, so no record leaks from one row into the next.
class TestInstallationRecord : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    // The lists of the record are read back within their bytes: damage is refused
    // before anything is allocated for it, and an empty file is an empty list (an
    // extraction that wrote nothing).
    void readPathList_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<QStringList>("paths");
        // Entries are told apart by their sizes, not by separators, so a line break inside a name
        // has to survive.
        const QByteArray two = streamed({"/a/b", QString::fromUtf8("ü/\n")});
        QTest::newRow("two paths") << two << true << QStringList{"/a/b", QString::fromUtf8("ü/\n")};
        QTest::newRow("empty file") << QByteArray() << true << QStringList();
        // 0xffffffff in place of a size is how QDataStream marks a null string, so it must not be
        // taken for a size beyond the end. The comparison treats a null and an empty string as
        // equal.
        QTest::newRow("a null string") << bigEndian(1) + bigEndian(0xffffffffu) << true << QStringList{QString()};
        // One byte short of the count. The length is passed explicitly because a plain literal
        // would end at its first zero byte.
        QTest::newRow("three bytes") << QByteArray("\0\0\0", 3) << false << QStringList();
        // Announces 2147483647 strings with only four bytes left, so the count has to be checked
        // against the bytes before it is used to reserve memory.
        QTest::newRow("a count beyond the bytes") << bigEndian(0x7fffffffu) + bigEndian(0) << false << QStringList();
        QTest::newRow("a size beyond the end") << bigEndian(1) + bigEndian(100) + "ab" << false << QStringList();
        // All three bytes are present, but UTF-16 text takes two bytes per unit, so 3 can't be the
        // size of a string.
        QTest::newRow("an odd size") << bigEndian(1) + bigEndian(3) + "abc" << false << QStringList();
        QTest::newRow("bytes after the list") << two + "x" << false << QStringList();
    }

    void readPathList()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, readable);
        QFETCH(QStringList, paths);
        // The rows reuse one file; writeBytes() truncates it, so nothing of the previous row
        // remains.
        const QString file = m_dir.filePath("list");
        QVERIFY(writeBytes(file, bytes));
        QString error;
        // The qualification is needed because this test method has the same name and hides the
        // function. The limit of 1024 is far above the largest row, 27 bytes, so a refusal here
        // comes from the content and not from the limit.
        const std::optional<QStringList> read = Instora::Core::readPathList(file, 1024, &error);
        QCOMPARE(read.has_value(), readable);
        if (readable)
            QCOMPARE(*read, paths);
        else
            QCOMPARE(error, file + " does not hold a list of paths");
        // Written back, it reads the same.
        if (readable) {
            QVERIFY2(writePathList(file, paths, &error), qPrintable(error));
            // The fallback {"x"} matches no row. With an empty list as fallback, a failed read
            // would pass for the rows that expect no paths.
            QCOMPARE(Instora::Core::readPathList(file, 1024, &error).value_or(QStringList{"x"}), paths);
        }
    }

    // What a run made is what was not in the folder when it began, and what its archives
    // wrote; an entry that was there stays the user's whatever the run did to it.
    void runRecord_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QStringList>("made");
        QTest::newRow("an existing file chmod-ed") << "chmod" << QStringList();
        QTest::newRow("an existing file rewritten in place") << "rewrite" << QStringList();
        // The rename puts a new inode under the old name. The name was there at the start, so the
        // entry still counts as the user's.
        QTest::newRow("an existing file replaced through a rename") << "rename" << QStringList();
        // The reverse case: the inode is the user's, but the name is new, so the link counts as
        // made. Its folder docs was there before and is not listed.
        QTest::newRow("an existing file hard-linked") << "hardlink" << QStringList{"docs/thesis-link"};
        QTest::newRow("an existing file its archive wrote") << "archive" << QStringList{"site.conf"};
        QTest::newRow("a new file") << "file" << QStringList{"app", "app/bin", "app/bin/tool"};
        QTest::newRow("a new folder") << "folder" << QStringList{"new"};
        // 0xe9 opens a three-byte UTF-8 sequence that never follows, so the name has no plain text
        // form and is expected in the form recordedName() gives it.
        QTest::newRow("a new name that is no UTF-8")
            << "bytes" << QStringList{recordedName(QByteArray("caf\xe9"))};
        // Lists many times longer than what goes to the disk at once.
        QStringList many{"many"};
        for (int i = 0; i < ManyFiles; ++i)
            many.append(manyFileName(i));
        QTest::newRow("many new files") << "many" << many;
    }

    // Sets up the user's entries, makes one change inside a run and then compares three views of
    // it: made.txt, the evidence for removal and the files on the disk.
    void runRecord()
    {
        QFETCH(QString, action);
        QFETCH(QStringList, made);
        QTemporaryDir dir;
        const QString folder = dir.filePath("product");
        QVERIFY(writeBytes(folder + "/site.conf", "mine"));
        QVERIFY(writeBytes(folder + "/thesis.txt", "mine"));
        QVERIFY(QDir().mkpath(folder + "/docs"));
        QString error;
        {
            // The scope ends the run before the record is read, so the checks below see only what
            // was left on the disk.
            InstallationRun run(folder);
            QVERIFY2(run.begin({}, &error), qPrintable(error));
            const QByteArray site = QFile::encodeName(folder + "/site.conf");
            if (action == "chmod") {
                QVERIFY(::chmod(QFile::encodeName(folder + "/thesis.txt").constData(), 0600) == 0);
            } else if (action == "rewrite") {
                QFile file(folder + "/site.conf");
                // Truncating keeps the inode and changes only size, content and times.
                QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write("replaced") == 8);
            } else if (action == "rename") {
                // The temporary name is gone again before record() looks, so it must not appear
                // among the made entries.
                QVERIFY(writeBytes(folder + "/sedXYZ", "replaced"));
                QVERIFY(::rename(QFile::encodeName(folder + "/sedXYZ").constData(), site.constData()) == 0);
            } else if (action == "hardlink") {
                QVERIFY(::link(QFile::encodeName(folder + "/thesis.txt").constData(),
                               QFile::encodeName(folder + "/docs/thesis-link").constData()) == 0);
            } else if (action == "archive") {
                QVERIFY(writeBytes(folder + "/site.conf", "shipped"));
                const InstallationRecord record(folder);
                // A list below archivesFolder() names what an archive wrote, with absolute paths.
                // site.conf was there when the run began, so this list is the only thing that can
                // turn it into a made entry.
                QVERIFY(writePathList(record.archivesFolder() + "/app/app.txt", {folder + "/site.conf"}, &error));
            } else if (action == "file") {
                QVERIFY(writeBytes(folder + "/app/bin/tool", "tool"));
            } else if (action == "folder") {
                QVERIFY(QDir().mkpath(folder + "/new"));
            } else if (action == "many") {
                // Sizes run from 0 to 6 bytes, so empty files are covered and the size check below
                // compares differing values.
                for (int i = 0; i < ManyFiles; ++i)
                    QVERIFY(writeBytes(folder + "/" + manyFileName(i), QByteArray(i % 7, 'x')));
            } else if (action == "bytes") {
                // Opened by its bytes, because a QString path could not carry the lone 0xe9 to the
                // file system.
                const int fd = ::open((QFile::encodeName(folder) + "/caf\xe9").constData(), O_CREAT | O_WRONLY, 0644);
                QVERIFY(fd >= 0);
                ::close(fd);
            }
            QVERIFY2(run.record(true, &error), qPrintable(error));
        }
        const InstallationRecord record(folder);
        QVERIFY(!record.interrupted());
        QCOMPARE(madeList(record), made);
        // What removal goes by names the same, and nothing the user had.
        const std::optional<RemovalEvidence> evidence = record.evidence(&error);
        QVERIFY2(evidence, qPrintable(error));
        QVERIFY(!evidence->written.contains("thesis.txt"));
        // Of the rows that touch site.conf, only the one with an archive list may hand it over to
        // removal.
        QCOMPARE(evidence->written.contains("site.conf"), action == "archive");
        // Each regular file made has its state, as it is on the disk.
        qsizetype files = 0;
        for (const QString &path : std::as_const(made)) {
            // made.txt holds text, while the states are keyed by the bytes of the name, so the
            // path is converted back before both lookups.
            const QByteArray name = nameOnDisk(path);
            struct stat info = {};
            QVERIFY(::lstat((QFile::encodeName(folder) + '/' + name).constData(), &info) == 0);
            if (!S_ISREG(info.st_mode))
                continue;
            ++files;
            QVERIFY2(evidence->states.contains(name), name.constData());
            QCOMPARE(evidence->states.value(name).size, qint64(info.st_size));
        }
        // Catches states for anything beyond the made files. The row "a new file" lists three
        // paths but only one regular file, so it has one state.
        QCOMPARE(evidence->states.size(), files);
        // QTemporaryDir removes names by their text.
        ::unlink((QFile::encodeName(folder) + "/caf\xe9").constData());
    }

    // A run that was killed keeps its evidence until a run records: the next run and a
    // removal cover what it wrote, folders it made included; what the user had stays.
    void interruptedRunIsCoveredByTheNext()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("product");
        QVERIFY(writeBytes(folder + "/mine.txt", "user"));
        // The run happens in a child process because it must end without its destructor: ::_exit()
        // skips it, as a kill would.
        const pid_t child = ::fork();
        if (child == 0) {
            InstallationRun run(folder);
            QString error;
            const bool begun = run.begin({}, &error);
            const bool written = begun && writeBytes(folder + "/killed/bin/tool", "tool");
            ::_exit(written ? 0 : 1); // killed: nothing is recorded, nothing is cleaned up
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        // The child exits with 0 only if begin() and the write both worked, so a failed setup is
        // not mistaken for an interrupted run.
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const InstallationRecord record(folder);
        QVERIFY(record.interrupted());
        QString error;
        std::optional<RemovalEvidence> evidence = record.evidence(&error);
        QVERIFY2(evidence, qPrintable(error));
        // The killed run left no list of what it made. Its entries are recognised because they
        // were not there when it began, which is also why mine.txt is not among them.
        QVERIFY(evidence->isWritten("killed") && evidence->isWritten("killed/bin/tool"));
        QVERIFY(!evidence->isWritten("mine.txt"));

        // A rerun keeps the earliest start and records what both wrote.
        {
            // killed/ is already there when this run begins, so measured by its own start it would
            // be the user's. It appears in the list below only because the start of the killed run
            // still counts.
            InstallationRun run(folder);
            QVERIFY2(run.begin({}, &error), qPrintable(error));
            QVERIFY(writeBytes(folder + "/second.txt", "2"));
            QVERIFY2(run.record(true, &error), qPrintable(error));
        }
        QVERIFY(!record.interrupted());
        QCOMPARE(madeList(record), (QStringList{"killed", "killed/bin", "killed/bin/tool", "second.txt"}));

        // A run that failed records what it wrote too; one that wrote nothing leaves the
        // record as it was.
        {
            InstallationRun run(folder);
            QVERIFY(run.begin({}, &error));
            // From here on the run counts as having written. record() is not called, so it is the
            // end of the scope that records failed.txt.
            run.setWriting();
            QVERIFY(writeBytes(folder + "/failed.txt", "3"));
        }
        QVERIFY(madeList(record).contains("failed.txt"));
        QVERIFY(!record.interrupted());
        {
            // Without setWriting() and without a change, ending the scope must neither mark the
            // record as interrupted nor drop earlier entries.
            InstallationRun run(folder);
            QVERIFY(run.begin({}, &error));
        }
        QVERIFY(!record.interrupted());
        QVERIFY(madeList(record).contains("failed.txt"));
    }

    // A file of the record that the user changed after its install completed is theirs:
    // removal sees the change, and an upgrade that replaces it keeps the user's bytes
    // beside it and names them; one that leaves it alone leaves no copy.
    void changedFilesAreKept()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("product");
        QString error;
        {
            InstallationRun run(folder);
            QVERIFY(run.begin({}, &error));
            QVERIFY(writeBytes(folder + "/etc/app.conf", "shipped"));
            QVERIFY(writeBytes(folder + "/etc/acme.conf", "shipped"));
            QVERIFY2(run.record(true, &error), qPrintable(error));
        }
        const InstallationRecord record(folder);
        std::optional<RemovalEvidence> evidence = record.evidence(&error);
        // Two states for three made entries: the folder etc has none.
        QVERIFY2(evidence && evidence->states.size() == 2, qPrintable(error));
        // The edits grow both files from 7 to 17 bytes, so the change shows in the size even if
        // the timestamps were equal.
        QVERIFY(writeBytes(folder + "/etc/app.conf", "tuned by the user"));
        QVERIFY(writeBytes(folder + "/etc/acme.conf", "tuned by the user"));
        {
            // begin() has to come after the user's edits and before the replacement; that is the
            // moment when the user's bytes can still be found under the old name.
            InstallationRun upgrade(folder);
            QVERIFY2(upgrade.begin({}, &error), qPrintable(error));
            // The upgrade's archive replaces acme.conf, as an extraction does.
            QVERIFY(writeBytes(folder + "/etc/acme.conf.new", "shipped 1.1"));
            // QFile::rename() does not overwrite an existing file, so the old one has to go first.
            QVERIFY(QFile::remove(folder + "/etc/acme.conf"));
            QVERIFY(QFile::rename(folder + "/etc/acme.conf.new", folder + "/etc/acme.conf"));
            QVERIFY2(upgrade.record(true, &error), qPrintable(error));
            QCOMPARE(upgrade.keptCopies(), QStringList{folder + "/etc/acme.conf.orvo-old"});
        }
        QCOMPARE(readFile(folder + "/etc/acme.conf.orvo-old"), QByteArray("tuned by the user"));
        QVERIFY(!QFileInfo::exists(folder + "/etc/app.conf.orvo-old"));
        // The kept copy appeared during the upgrade but is not listed as made; otherwise removal
        // would delete the user's bytes.
        QCOMPARE(madeList(record), (QStringList{"etc", "etc/acme.conf", "etc/app.conf"}));
        evidence = record.evidence(&error);
        QVERIFY2(evidence, qPrintable(error));
        const RemovalOutcome removal = removeWrittenEntries(folder, *evidence);
        // app.conf is still measured against its first install. Had the upgrade recorded its
        // present state, the user's edit would pass as shipped and be removed.
        QCOMPARE(removal.changed, QList<QByteArray>{"etc/app.conf"});
        QCOMPARE(removal.kept, QList<QByteArray>{"etc/acme.conf.orvo-old"});
        QVERIFY(!QFileInfo::exists(folder + "/etc/acme.conf"));
    }

    // Missing or damaged evidence is refused, never read as less; the next run keeps the
    // damaged list aside and records anew.
    void damagedRecord_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("deleted") << "deleted";
        QTest::newRow("a link") << "link";
        QTest::newRow("a file") << "file";
        QTest::newRow("empty") << "empty";
        QTest::newRow("a truncated made.txt") << "truncated";
    }

    void damagedRecord()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString folder = dir.filePath("product");
        QString error;
        {
            InstallationRun run(folder);
            QVERIFY(run.begin({}, &error));
            QVERIFY(writeBytes(folder + "/app/tool", "tool"));
            QVERIFY(run.record(true, &error));
        }
        const InstallationRecord record(folder);
        // The path and the intact bytes are taken first, since the next step deletes the whole
        // record folder for every kind.
        const QString made = record.recordFolder() + "/made.txt";
        const QByteArray bytes = readFile(made);
        // For "deleted" this is the whole damage, so that kind has no branch below.
        QVERIFY(QDir(record.recordFolder()).removeRecursively());
        if (kind == "link") {
            QVERIFY(QDir().mkpath(dir.filePath("elsewhere")));
            // The link leads to a real, empty folder, so the refusal also holds where following
            // the link would work.
            QVERIFY(QFile::link(dir.filePath("elsewhere"), record.recordFolder()));
        } else if (kind == "file") {
            QVERIFY(writeBytes(record.recordFolder(), "x"));
        } else if (kind == "empty") {
            QVERIFY(QDir().mkpath(record.recordFolder()));
        } else if (kind == "truncated") {
            // The last entry, app/tool, claims 16 bytes of text and has 13 left, so the list ends
            // inside a string.
            QVERIFY(writeBytes(made, bytes.left(bytes.size() - 3)));
        }
        QVERIFY(!record.evidence(&error));
        QVERIFY(!error.isEmpty());
        {
            InstallationRun run(folder);
            QVERIFY2(run.begin({}, &error), qPrintable(error));
            QVERIFY(writeBytes(folder + "/app/tool", "tool 2"));
            // app/tool was there before this run and the old record can't vouch for it, so the
            // archive list is what makes it written again.
            QVERIFY(writePathList(record.archivesFolder() + "/app/app.txt", {folder + "/app/tool"}, &error));
            QVERIFY2(run.record(true, &error), qPrintable(error));
        }
        const std::optional<RemovalEvidence> rebuilt = record.evidence(&error);
        QVERIFY2(rebuilt, qPrintable(error));
        QVERIFY(rebuilt->written.contains("app/tool"));
        // The other kinds had lost made.txt with the folder, so only here is there a list to set
        // aside.
        if (kind == "truncated")
            QCOMPARE(QDir(record.recordFolder()).entryList({"made.txt.damaged-*"}).size(), 1);
    }

    // What earlier builds kept of each package's extraction is carried into the first
    // record of a folder they installed into.
    void earlierRecordsAreCarried()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("product");
        QVERIFY(writeBytes(folder + "/alpha/a.txt", "a"));
        QVERIFY(writeBytes(folder + "/root.txt", "r"));
        QVERIFY(writeBytes(folder + "/mine.txt", "user"));
        const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        QString error;
        // Each package has its list at name/name.txt below the installer's data folder. The entry
        // /elsewhere/x lies outside the product folder and must be dropped.
        QVERIFY(writePathList(data + "/demo-installer/installerResources/alpha/alpha.txt",
                              {folder + "/alpha/a.txt", folder + "/alpha", "/elsewhere/x"}, &error));
        QVERIFY(writePathList(data + "/demo-installer/installerResources/root/root.txt", {folder + "/root.txt"}, &error));
        // "../x" is a name that would climb out of the resources folder; nothing may come of it.
        // mine.txt is in no list and stays the user's.
        QStringList carried = earlierExtractionRecords(folder, {"alpha", "root", "../x"});
        carried.sort();
        QCOMPARE(carried, (QStringList{folder + "/alpha", folder + "/alpha/a.txt", folder + "/root.txt"}));
        {
            InstallationRun run(folder);
            // The run itself adds nothing, and the files were there before it, so their place in
            // made.txt comes from the carried list alone.
            QVERIFY2(run.begin(carried, &error), qPrintable(error));
            QVERIFY2(run.record(true, &error), qPrintable(error));
        }
        QCOMPARE(madeList(InstallationRecord(folder)), (QStringList{"alpha", "alpha/a.txt", "root.txt"}));
    }

    // An installation that wrote nothing leaves no record behind.
    void abandonedRunLeavesNoRecord()
    {
        // The folder does not exist yet: begin() has to work on an install target that has still
        // to be created.
        InstallationRun run(m_dir.filePath("abandoned"));
        QString error;
        QVERIFY(run.begin({}, &error));
        run.abandon();
        QVERIFY(!QFileInfo::exists(InstallationRecord(m_dir.filePath("abandoned")).recordFolder()));
        InstallationRecord record(m_dir.filePath("abandoned"));
        QVERIFY(record.addTools({"orvocli"}, &error));
        // Names add up without duplicates: orvocli is passed twice and listed once, in the order
        // of first mention.
        QVERIFY(record.addTools({"orvocli", "OrvoSoftwareManagementService"}, &error));
        QCOMPARE(record.tools(), (QStringList{"orvocli", "OrvoSoftwareManagementService"}));
        QVERIFY2(record.remove(&error), qPrintable(error));
        QVERIFY(!record.exists());
    }
};

INSTORA_TEST_MAIN(TestInstallationRecord)

#include "tst_installationrecord.moc"
