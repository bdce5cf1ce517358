/*
 * Checks reading a byte range of a file through Resource, copying it to another device with
 * copyData, and looking resources up by name in a collection. The tests share one temporary
 * directory and a 200-byte backing file written before the first test runs, and compare what they
 * read or copy with the bytes generated for it. Copies run against a recording file to see the
 * block sizes, against plain files to see positions and contents, and in a child process for
 * failures that need a file size limit or a read hook. The child reports through its printed lines
 * and exit code, and the parent then reads the target file it left behind.
 */
#include "binaryformat/resource.h"
#include "core/error.h"
#include "testsupport.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

using namespace Instora::BinaryFormat;
using Instora::Core::Range;

namespace {

// A file whose writes are recorded, to see how copyData chunks its output. Opened for
// appending, it is a target the kernel copy refuses (copy_file_range does not write to
// O_APPEND files), so every byte goes through the block copy and writeData.
class RecordingFile : public QFile
{
public:
    using QFile::QFile;
    QList<qint64> writes;
    bool failWrites = false;

protected:
    // The size is recorded before the failure check, so a refused write is listed in writes too.
    // The error text set here is what copyDataFailures expects to find again in the thrown
    // message.
    qint64 writeData(const char *data, qint64 size) override
    {
        writes << size;
        if (failWrites) {
            setErrorString(QStringLiteral("disk full"));
            return -1;
        }
        return QFile::writeData(data, size);
    }
};

// Byte i is (7i + 3) modulo 256, so the contents start 3, 10, 17. As 7 is odd, the sequence
// repeats only after 256 bytes, and data shifted by fewer bytes than that compares as different.
QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + 3);
    return bytes;
}

// The flush is part of the result because bytes still in QFile's buffer could otherwise fail to
// reach the disk when the destructor closes the file, with nobody told.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size() && file.flush();
}

constexpr QIODevice::OpenMode BlockCopyTarget = QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered;

// Child: copies the segment [args[1], args[1] + args[2]) of the file args[0] into the
// new file args[3], after writing "prefix" to it; files may not grow past args[4]
// bytes (0: no limit) and the read hook stops reads from position args[5] on (-1:
// never). Prints the copy's error (or "copied") and the target's size.
int copyChild(const QStringList &args)
{
    const qint64 start = args.value(1).toLongLong();
    Resource resource(args.value(0), Range<qint64>::fromStartAndLength(start, args.value(2).toLongLong()));
    const qint64 stopAt = args.value(5).toLongLong();
    // The hook allows a read only if its position is below stopAt. With stopAt 1048576 the read at
    // 0 passes and the one at 1048576 is refused.
    if (stopAt >= 0)
        Resource::setReadHookForTesting([stopAt](const QByteArray &, qint64 position) { return position < stopAt; });
    if (const qint64 limit = args.value(4).toLongLong())
        Instora::Test::limitFileSize(quint64(limit));
    // Unbuffered, so that the prefix is in the file before the copy starts and counts towards the
    // size limit.
    QFile out(args.value(3));
    if (!resource.open(std::nullopt) || !out.open(QIODevice::WriteOnly | QIODevice::Unbuffered)
        || out.write("prefix") != 6) {
        Instora::Test::printLine("cannot open");
        return 1;
    }
    QByteArray result = "copied";
    try {
        Resource::copyData(&resource, &out);
    } catch (const Instora::Core::Error &error) {
        result = error.message().toUtf8();
    }
    out.close();
    // The hook is static, not tied to this resource, so it is taken out again once the copy is
    // over.
    Resource::setReadHookForTesting({});
    Instora::Test::printLine(result);
    // The size is asked of a fresh QFile after the target is closed, so it is what the file system
    // holds and not the state of the writing device.
    Instora::Test::printLine(QByteArray::number(QFile(args.value(3)).size()));
    return 0;
}

} // namespace

class TestResource : public QObject
{
    Q_OBJECT

private:
    // Deletes itself and all files in it when the test object goes. The tests share it, so file
    // names must differ unless a test means to reuse or replace a file.
    QTemporaryDir m_dir;
    QString m_file;
    QByteArray m_bytes;

    QString path(const QString &name) const { return m_dir.filePath(name); }

private slots:
    // Qt Test runs this before the other slots, which rely on m_file and m_bytes. The local QFile
    // is closed on return, which flushes the 200 bytes for them.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_file = path(QStringLiteral("backing.bin"));
        m_bytes = pattern(200);
        QFile file(m_file);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(m_bytes);
    }

    void segmentReadsStayInside()
    {
        // The end is exclusive: 100 to 110 is the 10 bytes at offsets 100 to 109. Asking for 20
        // therefore yields 10, and the next read is empty.
        Resource resource(m_file, Range<qint64>::fromStartAndEnd(100, 110));
        QCOMPARE(resource.name(), QByteArray("backing.bin"));
        QCOMPARE(resource.size(), 10);
        QVERIFY(resource.open(std::nullopt));
        QCOMPARE(resource.read(20), m_bytes.mid(100, 10));
        QCOMPARE(resource.read(20), QByteArray());

        // Positions count from the start of the segment, so 4 is offset 104 in the file.
        QVERIFY(resource.seek(4));
        QCOMPARE(resource.read(3), m_bytes.mid(104, 3));
        // Past the end nothing is read, even though the file goes on.
        QVERIFY(resource.seek(50));
        QCOMPARE(resource.read(5), QByteArray());
        QVERIFY(!resource.isWritable());
        QCOMPARE(resource.write("x"), -1);
    }

    void secondOpenRefusedUntilClosed()
    {
        Resource resource(m_file, Range<qint64>::fromStartAndEnd(0, 20));
        QVERIFY(resource.open(std::nullopt));
        QVERIFY(resource.isInUse());
        QVERIFY(!resource.open(std::nullopt));
        resource.read(5);
        resource.close();
        QVERIFY(!resource.isInUse());
        // Five bytes were read before the close, so position 0 here shows that reopening starts
        // over.
        QVERIFY(resource.open(std::nullopt));
        QCOMPARE(resource.pos(), 0);
        QCOMPARE(resource.read(3), m_bytes.left(3));
    }

    void missingBackingFile()
    {
        const QString gone = path(QStringLiteral("gone.bin"));
        QFile::copy(m_file, gone);
        Resource resource(gone);
        QCOMPARE(resource.size(), 200);
        QVERIFY(QFile::remove(gone));
        // A failed open must not leave the resource marked as in use, or later attempts would be
        // refused as a second open.
        QVERIFY(!resource.open(std::nullopt));
        QCOMPARE(resource.errorString(), QStringLiteral("No such file or directory"));
        QVERIFY(!resource.isInUse());

        Resource never(path(QStringLiteral("never.bin")));
        QCOMPARE(never.size(), 0);
        QCOMPARE(never.name(), QByteArray("never.bin"));
    }

    void truncatedBackingFileReadsAsError()
    {
        // The segment claims 110 bytes but the file ends at 200, so just 10 are there. Opening
        // still succeeds and the shortage shows up on reading.
        Resource resource(m_file, Range<qint64>::fromStartAndEnd(190, 300));
        QVERIFY(resource.open(std::nullopt));
        QCOMPARE(resource.read(100), m_bytes.mid(190, 10));
        char buffer[16];
        // The overload taking a buffer is used because it tells an error (-1) from a plain end
        // (0); the one returning a QByteArray gives an empty array for both.
        QCOMPARE(resource.read(buffer, 16), -1);
        QVERIFY(!resource.errorString().isEmpty());
    }

    void copyDataChunks()
    {
        const QString source = path(QStringLiteral("big.bin"));
        // Two full blocks of 1 MiB and a remainder of 1808 bytes, so both the full and the partial
        // block size appear in the recorded writes.
        const QByteArray big = pattern(2 * 1024 * 1024 + 1808);
        {
            QFile file(source);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(big);
        }
        Resource resource(source, QByteArray("big"));
        QVERIFY(resource.open(std::nullopt));
        RecordingFile out(path(QStringLiteral("copy.bin")));
        QVERIFY(out.open(BlockCopyTarget));
        Resource::copyData(&resource, &out);
        out.close();
        QCOMPARE(out.writes, (QList<qint64>{1024 * 1024, 1024 * 1024, 1808}));
        QCOMPARE(Instora::Test::readFile(out.fileName()), big);
    }

    void copyDataFailures()
    {
        // The resource claims 5000 bytes of a 200-byte file. In the block copy a block that cannot
        // be filled is not written, hence 0 bytes in the message; the plain file case below
        // reports 200 for the same source.
        Resource shortSource(m_file, Range<qint64>::fromStartAndEnd(0, 5000));
        QVERIFY(shortSource.open(std::nullopt));
        RecordingFile out(path(QStringLiteral("short.bin")));
        QVERIFY(out.open(BlockCopyTarget));
        try {
            Resource::copyData(&shortSource, &out);
            QFAIL("a source that ends early must throw");
        } catch (const Instora::Core::Error &error) {
            QVERIFY2(error.message().startsWith(QStringLiteral("Read failed after 0 bytes: ")),
                     qPrintable(error.message()));
        }

        Resource source(m_file);
        QVERIFY(source.open(std::nullopt));
        RecordingFile failing(path(QStringLiteral("fail.bin")));
        QVERIFY(failing.open(BlockCopyTarget));
        // Set after opening, so that the first write of the copy is the one that fails and the
        // count is 0.
        failing.failWrites = true;
        try {
            Resource::copyData(&source, &failing);
            QFAIL("a failing target must throw");
        } catch (const Instora::Core::Error &error) {
            QCOMPARE(error.message(), QStringLiteral("Write failed after 0 bytes: disk full"));
        }
    }

    // Into a plain file the copy lands after what the target already holds, however
    // the target is opened, and leaves both devices just past the copied bytes.
    void copyDataIntoFiles_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("unbuffered") << int(QIODevice::WriteOnly | QIODevice::Unbuffered);
        // The prefix still sits in QFile's buffer when copyData starts. A copy working on the file
        // descriptor must have it flushed first, or the copied bytes would land in front of it.
        QTest::newRow("buffered, prefix not yet flushed") << int(QIODevice::WriteOnly);
        QTest::newRow("read-write") << int(QIODevice::ReadWrite);
        QTest::newRow("appending: the block copy") << int(BlockCopyTarget);
    }

    void copyDataIntoFiles()
    {
        QFETCH(int, mode);
        const QString source = path(QStringLiteral("segments.bin"));
        // Leaving out 37 bytes at the front and 55 at the back, 92 in all, makes the segment 2 MiB
        // + 1808 bytes long: several blocks, with a start that is not aligned to one.
        const QByteArray bytes = pattern(2 * 1024 * 1024 + 1900);
        QVERIFY(writeBytes(source, bytes));
        // A segment in the middle of the file, as a resource inside a payload is.
        Resource resource(source, Range<qint64>::fromStartAndEnd(37, bytes.size() - 55));
        QVERIFY(resource.open(std::nullopt));
        QFile out(path(QStringLiteral("segment-copy.bin")));
        // The rows reuse one target name, and neither appending nor read-write mode drops old
        // contents by itself.
        QVERIFY(out.open(QIODevice::OpenMode(mode) | QIODevice::Truncate));
        QCOMPARE(out.write("prefix"), 6);

        Resource::copyData(&resource, &out);
        QCOMPARE(resource.pos(), resource.size());
        QCOMPARE(out.pos(), 6 + resource.size());
        // Written after the copy to prove that the device's position agrees with the real file
        // offset: a stale one would overwrite copied bytes or leave a gap.
        QCOMPARE(out.write("tail"), 4);
        QVERIFY(out.flush());
        out.close();
        QCOMPARE(Instora::Test::readFile(out.fileName()), "prefix" + bytes.mid(37, bytes.size() - 92) + "tail");
    }

    // A copy into a plain file that stops part-way says after how many bytes and why,
    // and the target holds exactly those bytes after its own.
    void copyDataIntoFileFailures_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<qint64>("fileSizeLimit");
        QTest::addColumn<qint64>("stopAt");
        QTest::addColumn<QString>("error");
        QTest::addColumn<qint64>("copied");

        const qint64 mib = 1024 * 1024;
        QTest::newRow("backing file ends early")
            << QStringLiteral("backing.bin") << qint64(5000) << qint64(0) << qint64(-1)
            << QStringLiteral("Read failed after 200 bytes: The backing file of resource backing.bin "
                              "ends before the resource does.")
            << qint64(200);
        // The source is long enough for three blocks, but the hook refuses the read at 1 MiB, so
        // exactly one block arrives.
        QTest::newRow("read stopped after the first block")
            << QStringLiteral("large.bin") << 3 * mib << qint64(0) << mib
            << QStringLiteral("Read failed after 1048576 bytes: stopped by the test seam") << mib;
        // The limit covers the whole target, prefix included: 1572870 bytes minus the 6 of the
        // prefix leaves 1572864 for the copy, which ends in the middle of the second block.
        QTest::newRow("target file full")
            << QStringLiteral("large.bin") << 3 * mib << 6 + mib + mib / 2 << qint64(-1)
            << QStringLiteral("Write failed after 1572864 bytes: File too large") << mib + mib / 2;
    }

    void copyDataIntoFileFailures()
    {
        QFETCH(QString, source);
        QFETCH(qint64, length);
        QFETCH(qint64, fileSizeLimit);
        QFETCH(qint64, stopAt);
        QFETCH(QString, error);
        QFETCH(qint64, copied);

        // Built by the first row and reused by the later ones.
        const QString large = path(QStringLiteral("large.bin"));
        if (!QFileInfo::exists(large))
            QVERIFY(writeBytes(large, pattern(3 * 1024 * 1024)));
        const QString target = path(QStringLiteral("cut-copy.bin"));
        QFile::remove(target);
        // Run in a child so that the file size limit and the static read hook cannot affect the
        // other tests. The order of the arguments has to match what copyChild reads.
        const Instora::Test::ChildResult result = Instora::Test::runChild(
            QStringLiteral("copy"), {path(source), QStringLiteral("0"), QString::number(length), target,
                                     QString::number(fileSizeLimit), QString::number(stopAt)});
        QCOMPARE(result.exitCode, 0);
        // Two lines are expected, the message and the target's size. For the row whose backing
        // file ends early the size is 6 + 200 = 206.
        QCOMPARE(result.out, error.toUtf8() + '\n' + QByteArray::number(6 + copied) + '\n');
        QCOMPARE(Instora::Test::readFile(target), "prefix" + Instora::Test::readFile(path(source)).left(copied));
    }

    void collections()
    {
        ResourceCollection collection(QByteArray("c"));
        auto upper = QSharedPointer<Resource>::create(m_file, QByteArray("A"));
        auto first = QSharedPointer<Resource>::create(m_file, QByteArray("a"));
        auto second = QSharedPointer<Resource>::create(m_file, QByteArray("a"));
        collection.appendResource(upper);
        collection.appendResource(first);
        collection.appendResource(second);
        // Names are case-sensitive, and of two resources with the same name the one appended first
        // is found. The duplicate is still kept, so three are listed.
        QCOMPARE(collection.resourceByName("a"), first);
        QCOMPARE(collection.resourceByName("A"), upper);
        QVERIFY(collection.resourceByName("b").isNull());
        QCOMPARE(collection.resources().size(), 3);

        ResourceCollection one;
        ResourceCollection two;
        QVERIFY(one.name() != two.name());
        // A collection made without a name gets a generated one, different for each. Its 38
        // characters are the length of a UUID in text form, 36, plus the two braces.
        QCOMPARE(one.name().size(), 38);
        QVERIFY(one.name().startsWith('{') && one.name().endsWith('}'));
    }
};

// Ties the name "copy", which copyDataIntoFileFailures passes to runChild, to copyChild; the two
// strings must stay the same.
INSTORA_TEST_MAIN(TestResource, {"copy", copyChild})
#include "tst_resource.moc"
