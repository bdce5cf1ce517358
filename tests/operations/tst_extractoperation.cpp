/*
 * Runs the extract operation on small archives built at run time and checks what it leaves behind:
 * unpacked files, error codes and texts, progress signals, a size hint, and a record of the
 * written paths. initTestCase() packs one archive into a temporary directory, and later tests
 * share it through m_archive, unpacking it into target folders of their own. Tests that need odd
 * contents write their own archive first. The record is a QStringList serialized with QDataStream
 * below recordsRoot(), so it is checked by streaming it back in.
 */
#include "operations/extractarchiveoperation.h"
#include "privilege/remoteclient.h"
#include "testsupport.h"
#include "../archive/archivetestutil.h"

#include <QDataStream>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <cmath>
#include <memory>

using namespace Instora::Operations;
using namespace ArchiveTest;

class tst_ExtractOperation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void argumentCount();
    void backupFailures();
    void extractsAndRecords();
    void recordOfManyEntries();
    void extractsOnWorkerThread();
    void recordingOff();
    void failureHalfWay();
    void recordNames_data();
    void recordNames();
    void progressValues();
    void sizeHintIsCached();
    void elevationWithoutHelper();

private:
    // Builds the expected folder without asking the operation, so that comparisons with
    // recordFilePath() do not test that method against itself.
    QString recordsRoot() const;
    QTemporaryDir m_dir;
    // Set by initTestCase(); the path ends in pkg/pkg.tar.gz inside m_dir.
    QString m_archive;
};

QString tst_ExtractOperation::recordsRoot() const
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/installerResources";
}

void tst_ExtractOperation::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QString source = m_dir.filePath("source");
    QVERIFY(writeFile(source + "/bin/tool", "tool"));
    QVERIFY(writeFile(source + "/share/doc.txt", "doc"));
    m_archive = m_dir.filePath("pkg/pkg.tar.gz");
    QDir().mkpath(m_dir.filePath("pkg"));
    // With -C the entries are stored as bin/... and share/..., relative to the source folder, so
    // they unpack directly below a target. The order matters too: share comes last, which is why
    // extractsAndRecords() expects doc.txt at the head of the record.
    const ToolResult made = runTool("bsdtar", {"-czf", m_archive, "-C", source, "bin", "share"});
    QVERIFY2(made.exitCode == 0, made.output.constData());
}

void tst_ExtractOperation::argumentCount()
{
    ExtractArchiveOperation operation;
    QCOMPARE(operation.name(), QStringLiteral("Extract"));
    QCOMPARE(operation.group(), UpdateOperation::UnpackGroup);
    operation.setArguments({m_archive, m_dir.filePath("t"), "third"});
    const QString expected = "Invalid arguments in Extract: 3 arguments given, exactly 2 arguments expected.";
    operation.backup();
    QCOMPARE(operation.error(), 1);
    QCOMPARE(operation.errorString(), expected);
    // Clears the error left by backup(), so that the same code and text below can only come from
    // performOperation(), which checks the argument count itself.
    operation.setError(0, QString(""));
    QVERIFY(!operation.performOperation());
    QCOMPARE(operation.error(), 1);
    QCOMPARE(operation.errorString(), expected);
    // A wrong argument count gives a hint of 1, unlike a missing archive file, for which
    // sizeHintIsCached() expects 0.
    QCOMPARE(operation.sizeHint(), quint64(1));
}

void tst_ExtractOperation::backupFailures()
{
    ExtractArchiveOperation rar;
    // This file is never created. The expected text is about the suffix, so the suffix is judged
    // before a missing file is noticed.
    const QString rarPath = m_dir.filePath("pkg.rar");
    rar.setArguments({rarPath, m_dir.filePath("t")});
    rar.backup();
    QCOMPARE(rar.error(), 128);
    QCOMPARE(rar.errorString(),
             QStringLiteral("Unsupported archive \"%1\": no handler registered for file suffix \"rar\".").arg(rarPath));

    const QString fake = m_dir.filePath("fake.tar.gz");
    // The suffix is a supported one but the content is not, which moves the failure from the
    // choice of a handler to the opening of the archive. Only the start of the text is compared,
    // because the rest is the reader's own wording.
    QVERIFY(writeFile(fake, "this is no archive"));
    ExtractArchiveOperation notArchive;
    notArchive.setArguments({fake, m_dir.filePath("t")});
    notArchive.backup();
    QCOMPARE(notArchive.error(), 128);
    QVERIFY2(notArchive.errorString().startsWith(
                 QStringLiteral("Cannot open archive \"%1\" for reading: Cannot open archive for reading: ").arg(fake)),
             qPrintable(notArchive.errorString()));

    const QString missing = m_dir.filePath("missing.zip");
    ExtractArchiveOperation gone;
    gone.setArguments({missing, m_dir.filePath("t")});
    gone.backup();
    QCOMPARE(gone.error(), 128);
    QVERIFY(gone.errorString().startsWith(QStringLiteral("Cannot open archive \"%1\" for reading: ").arg(missing)));

    ExtractArchiveOperation good;
    good.setArguments({m_archive, m_dir.filePath("t")});
    QSignalSpy progress(&good, &ExtractArchiveOperation::progressChanged);
    good.backup();
    QCOMPARE(good.error(), 0);
    // A successful backup() reports progress once, with 0.01, the same value that
    // extractionProgress() gives at the start of an archive.
    QCOMPARE(progress.count(), 1);
    QCOMPARE(progress.at(0).at(0).toDouble(), 0.01);
}

void tst_ExtractOperation::extractsAndRecords()
{
    const QString target = m_dir.filePath("target");
    ExtractArchiveOperation operation;
    operation.setArguments({m_archive, target});
    QSignalSpy output(&operation, &ExtractArchiveOperation::outputTextChanged);
    QSignalSpy progress(&operation, &ExtractArchiveOperation::progressChanged);
    QVERIFY2(operation.performOperation(), qPrintable(operation.errorString()));
    QCOMPARE(operation.error(), 0);
    QCOMPARE(Instora::Test::readFile(target + "/bin/tool"), QByteArray("tool"));
    QCOMPARE(output.count(), 1);
    QCOMPARE(output.at(0).at(0).toString(), QStringLiteral("Extracting \"pkg.tar.gz\""));
    // The number of signals may vary between runs, so only the final value is fixed.
    QVERIFY(progress.count() >= 1);
    QCOMPARE(progress.constLast().at(0).toDouble(), 1.0);

    // Takes the second non-empty path component: for /tmp/x/pkg/pkg.tar.gz that is "x", not "pkg".
    // Another archive below the same /tmp/x, such as many/many.tar, gives "x" as well, so tests
    // can share one record file and have to read it right after their own extraction.
    const QString name = m_archive.section('/', 1, 1, QString::SectionSkipEmpty);
    const QString record = recordsRoot() + "/" + name + "/" + name + ".txt";
    QCOMPARE(ExtractArchiveOperation::recordFilePath(m_archive), record);
    QFile file(record);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QStringList paths;
    QDataStream stream(&file);
    stream >> paths;
    QCOMPARE(stream.status(), QDataStream::Ok);
    // Newest first: the first string is the last path written.
    QCOMPARE(paths.constFirst(), QDir::cleanPath(target + "/share/doc.txt"));
    QVERIFY(paths.contains(QDir::cleanPath(target + "/bin/tool")));
    QVERIFY(paths.contains(target)); // the new target folder itself
    // Qt keeps permissions in hexadecimal digits, so 0x644 reads like the octal mode 0644. The
    // mask drops the fourth digit, the separate owner flags, and leaves user, group and other.
    QCOMPARE(QFileInfo(record).permissions() & 0x0fff, QFileDevice::Permissions(0x644));
    QCOMPARE(QFileInfo(recordsRoot()).permissions() & 0x0fff, QFileDevice::Permissions(0x755));

    // Undo removes nothing.
    QTest::ignoreMessage(QtWarningMsg, "UNDO for operation \"Extract\" is currently unimplemented!");
    QVERIFY(operation.undoOperation());
    QVERIFY(QFileInfo::exists(target + "/bin/tool"));
    QVERIFY(operation.testOperation());
}

// An archive whose paths fill more than the collector keeps in memory and more than
// one window of its read-back: the record still lists every path, newest first.
void tst_ExtractOperation::recordOfManyEntries()
{
    const QString path = m_dir.filePath("many/many.tar");
    QVERIFY(QDir().mkpath(m_dir.filePath("many")));
    QList<Entry> entries;
    // The names repeat one of U+00E9 to U+00EB a hundred times. Each of these takes two bytes in
    // UTF-8 and in UTF-16, so 6000 entries bring about 1.2 million bytes of names. The trailing
    // number keeps the paths unique.
    for (int i = 0; i < 6000; ++i)
        entries.append(fileEntry(QStringLiteral("d%1/%2-%3").arg(i % 7).arg(QString(100, QChar(0x00e9 + i % 3))).arg(i), ""));
    QVERIFY(writeArchive(path, entries));
    const QString target = m_dir.filePath("many-target");
    ExtractArchiveOperation operation;
    operation.setArguments({path, target});
    QVERIFY2(operation.performOperation(), qPrintable(operation.errorString()));

    // The target folder is created first and so ends up last in the record; every later path is
    // put in front of it. The folders d0 to d6 have no entries of their own in the archive and are
    // not expected in the list.
    QStringList expected{target};
    for (const Entry &entry : std::as_const(entries))
        expected.prepend(target + "/" + entry.path);
    QFile file(ExtractArchiveOperation::recordFilePath(path));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QStringList paths;
    QDataStream stream(&file);
    stream >> paths;
    QCOMPARE(stream.status(), QDataStream::Ok);
    // Nothing may follow the list, so the remains of a longer, older record would fail here.
    QVERIFY(stream.atEnd());
    QCOMPARE(paths.size(), expected.size());
    QCOMPARE(paths, expected);
}

void tst_ExtractOperation::extractsOnWorkerThread()
{
    // As the package executor runs it: on a pool thread, which waits in its own loop.
    const QString target = m_dir.filePath("threaded");
    bool ok = false;
    QString error;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        // Created inside the lambda so that the object belongs to the worker thread and not to the
        // thread of the test.
        ExtractArchiveOperation operation;
        operation.setRecordExtractedFiles(false);
        operation.setArguments({m_archive, target});
        ok = operation.performOperation();
        error = operation.errorString();
    }));
    thread->start();
    // Has to come before ok and error are read: the worker writes both by reference, and its
    // writes are complete only once the thread has finished.
    QVERIFY(thread->wait(30000));
    QVERIFY2(ok, qPrintable(error));
    QCOMPARE(Instora::Test::readFile(target + "/share/doc.txt"), QByteArray("doc"));
}

void tst_ExtractOperation::recordingOff()
{
    // Earlier tests leave records here. With the folder gone beforehand, its existence after the
    // run could only be this operation's doing.
    QDir(recordsRoot()).removeRecursively();
    ExtractArchiveOperation operation;
    operation.setRecordExtractedFiles(false);
    operation.setArguments({m_archive, m_dir.filePath("unrecorded")});
    QVERIFY(operation.performOperation());
    QVERIFY(!QFileInfo::exists(recordsRoot()));
}

void tst_ExtractOperation::failureHalfWay()
{
    const QString path = m_dir.filePath("bad/bad.tar");
    QVERIFY(QDir().mkpath(m_dir.filePath("bad")));
    // The order is essential: two good entries are written before "../three", which would land
    // outside the target, stops the extraction.
    QVERIFY(writeArchive(path, {fileEntry("one", "1"), fileEntry("two", "2"), fileEntry("../three", "3")}));
    const QString target = m_dir.filePath("bad-target");
    ExtractArchiveOperation operation;
    operation.setArguments({path, target});
    QVERIFY(!operation.performOperation());
    QCOMPARE(operation.error(), 128);
    QVERIFY2(operation.errorString().startsWith(
                 QStringLiteral("Error while extracting archive \"%1\": Cannot write entry \"%2/../three\" to disk: ")
                     .arg(path, target)),
             qPrintable(operation.errorString()));

    QFile file(ExtractArchiveOperation::recordFilePath(path));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QStringList paths;
    QDataStream stream(&file);
    stream >> paths;
    // A failed run still leaves a record of what it wrote, newest first, so "two" precedes "one".
    // Whatever follows, such as the target folder, is not compared here.
    QCOMPARE(paths.mid(0, 2), (QStringList{target + "/two", target + "/one"}));
    QVERIFY(QFileInfo::exists(target + "/one"));
}

void tst_ExtractOperation::recordNames_data()
{
    QTest::addColumn<QString>("archivePath");
    QTest::addColumn<QString>("name");
    QTest::newRow("payload") << "installer://com.example.tool/tool.tar.gz" << "com.example.tool";
    QTest::newRow("file") << "/home/user/pkg.tar.gz" << "user";
    QTest::newRow("doubled slashes") << "//home//user//pkg.zip" << "user";
    QTest::newRow("one section") << "pkg.tar.gz" << "archive";
    QTest::newRow("dot-dot") << "/a/../pkg.tar.gz" << "archive";
    QTest::newRow("dot") << "/a/./pkg.tar.gz" << "archive";
}

void tst_ExtractOperation::recordNames()
{
    QFETCH(QString, archivePath);
    QFETCH(QString, name);
    QCOMPARE(ExtractArchiveOperation::recordFilePath(archivePath),
             recordsRoot() + "/" + name + "/" + name + ".txt");
}

void tst_ExtractOperation::progressValues()
{
    // A hint of 0 gives 0.01 for either position, so no division by zero shows up in the result.
    QCOMPARE(extractionProgress(0, 0), 0.01);
    QCOMPARE(extractionProgress(12345, 0), 0.01);
    QCOMPARE(extractionProgress(0, 100), 0.01);
    QCOMPARE(extractionProgress(100, 100), 1.0);
    QCOMPARE(extractionProgress(500, 100), 1.0); // a read position past the hint
    // The values run from 0.01 to 1.0, so halfway is 0.01 + 0.99 * 0.5 = 0.505. The tolerance
    // absorbs floating-point rounding.
    QVERIFY(std::abs(extractionProgress(50, 100) - 0.505) < 1e-9);

    // An extraction with a size hint of 0 and enough entries for the progress timer.
    QList<Entry> entries;
    for (int i = 0; i < 3000; ++i)
        entries.append(fileEntry(QStringLiteral("d%1/f%2").arg(i % 30).arg(i), QByteArray(100, 'p')));
    const QString path = m_dir.filePath("progress/progress.tar");
    QVERIFY(QDir().mkpath(m_dir.filePath("progress")));
    QVERIFY(writeArchive(path, entries));
    ExtractArchiveOperation operation;
    operation.setRecordExtractedFiles(false);
    operation.setArguments({path, m_dir.filePath("progress-target")});
    // Presets the key under which sizeHint() keeps its result, so the run works with 0 instead of
    // the real file size.
    operation.setValue("sizeHint", "0");
    QList<double> values;
    connect(&operation, &ExtractArchiveOperation::progressChanged, this, [&values](double value) { values.append(value); });
    QVERIFY2(operation.performOperation(), qPrintable(operation.errorString()));
    QVERIFY(!values.isEmpty());
    for (double value : std::as_const(values))
        QVERIFY2(std::isfinite(value) && value >= 0.01 && value <= 1.0, qPrintable(QString::number(value)));
    // extractionProgress() stays at 0.01 for a hint of 0, so the closing 1.0 has to be reported
    // separately when the extraction ends.
    QCOMPARE(values.constLast(), 1.0);
}

void tst_ExtractOperation::sizeHintIsCached()
{
    const QString path = m_dir.filePath("sized/sized.tar");
    QVERIFY(QDir().mkpath(m_dir.filePath("sized")));
    QVERIFY(writeArchive(path, {fileEntry("a", QByteArray(5000, 'a'))}));
    ExtractArchiveOperation operation;
    operation.setArguments({path, m_dir.filePath("sized-target")});
    const quint64 size = operation.sizeHint();
    QCOMPARE(size, quint64(QFileInfo(path).size()));
    QCOMPARE(operation.value("sizeHint").toString(), QString::number(size));
    // The file shrinks to 7 bytes after the first call. Getting the old size again shows that the
    // second call answers from the stored value and not from the disk.
    QVERIFY(writeFile(path, "shorter"));
    QCOMPARE(operation.sizeHint(), size);

    ExtractArchiveOperation missing;
    missing.setArguments({m_dir.filePath("none.tar"), m_dir.filePath("t")});
    QCOMPARE(missing.sizeHint(), quint64(0));
}

void tst_ExtractOperation::elevationWithoutHelper()
{
    const QString target = m_dir.filePath("elevated");
    const QString expected = QStringLiteral("Cannot extract \"%1\" into \"%2\": elevated file access is required but "
                                            "the elevated helper is unreachable.")
                                 .arg(m_archive, target);
    // The outcome must not depend on the client's flag: even when it claims a running server, the
    // operation has to find the helper unreachable.
    for (bool believedRunning : {false, true}) {
        Instora::PrivilegeManager::RemoteClient::instance()->setServerRunning(believedRunning);
        ExtractArchiveOperation operation;
        operation.setRecordExtractedFiles(false);
        operation.setRequiresElevation(true);
        operation.setArguments({m_archive, target});
        QVERIFY(!operation.performOperation());
        QCOMPARE(operation.error(), 128);
        QCOMPARE(operation.errorString(), expected);
        // Not even the target folder is made, so the refusal comes before anything is written.
        QVERIFY(!QFileInfo::exists(target));
    }
    // The last pass left the flag set to true, yet availability is still denied.
    QVERIFY(!Instora::PrivilegeManager::RemoteClient::instance()->isElevationAvailable());
}

INSTORA_TEST_MAIN(tst_ExtractOperation)
#include "tst_extractoperation.moc"
