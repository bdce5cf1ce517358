/*
 * Checks the binary read, write and copy helpers against real files, a pipe and a file that fails
 * on demand. Expected bytes and messages are built by small local helpers rather than by the code
 * under test, so an encoder and decoder that are wrong in the same way are still caught. The
 * table-driven tests take their rows from the method of the same name ending in _data. Failures
 * arrive as a thrown Error, which the tests catch to compare its whole text, and often also how
 * far the device position moved or how much was written.
 */
#include "core/binaryio.h"
#include "core/error.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <QFileInfo>

#include <cstdio>
#include <limits>
#include <thread>
#include <unistd.h>

using namespace Instora::Core;

namespace {

// A real file that records the size of every low-level read and write, and can be
// told to fail. Opened unbuffered, each QIODevice call reaches readData/writeData
// with the size the caller asked for. A read loop that never stops is cut off after
// a bounded number of calls, so a regression fails instead of hanging the suite.
class ProbeFile : public QFile
{
public:
    using QFile::QFile;

    // Holds the sizes asked for, not those delivered, and includes calls that then fail, because
    // the size is recorded first.
    QList<qint64> readSizes;
    QList<qint64> writeSizes;
    qint64 failReadAt = -1; // bytes after which reads report an error
    // Makes writeData() return 0, meaning nothing was taken, as opposed to the -1 of failWrites.
    // If both are set, failWrites wins because it is tested first.
    bool acceptNoWrites = false;
    bool failWrites = false;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        readSizes << maxSize;
        if (readSizes.size() > 100)
            return failWith("read loop did not stop");
        if (failReadAt >= 0) {
            // The limit is a file position, not a count per call. With failReadAt 5000 and
            // requests of 4096, the first read is untouched, the next at 4096 is cut to 904, and
            // the one at 5000 has nothing allowed and fails.
            const qint64 allowed = failReadAt - pos();
            if (allowed <= 0)
                return failWith("simulated read failure");
            maxSize = qMin(maxSize, allowed);
        }
        return QFile::readData(data, maxSize);
    }

    qint64 writeData(const char *data, qint64 maxSize) override
    {
        writeSizes << maxSize;
        if (writeSizes.size() > 100)
            return failWith("write loop did not stop");
        if (failWrites)
            return failWith("simulated write failure");
        if (acceptNoWrites)
            return 0;
        return QFile::writeData(data, maxSize);
    }

private:
    qint64 failWith(const char *text)
    {
        // The text becomes the device's errorString(), which the expected "Read failed" and "Write
        // failed" messages end with.
        setErrorString(QString::fromLatin1(text));
        return -1;
    }
};

// Builds the expected eight bytes, lowest first. The cast to unsigned makes the shifts well
// defined for negative values too: -2 gives fe followed by seven ff bytes.
QByteArray le(qint64 value)
{
    QByteArray bytes;
    for (int i = 0; i < 8; ++i)
        bytes += char(quint64(value) >> (8 * i) & 0xff);
    return bytes;
}

// The bytes differ on each run, so a test must compare with the array it kept, never with fixed
// content. The array can start uninitialized because the loop overwrites each byte; the bound 256
// is exclusive, giving 0 to 255.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// The count is that of the single read that fell short, not the file position: a range cut four
// bytes into its second integer reports 4, although 12 bytes were consumed.
QString endOfData(qint64 after)
{
    return QStringLiteral("Read failed after %1 bytes: unexpected end of data").arg(after);
}

// Selects which reader and writer a row exercises. Rows cast it to int to match the type of their
// column.
enum Record { Int64, RangeRecord, Bytes };

} // namespace

class TestBinaryIO : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_count = 0;

    // The counter gives each call a new name, so rows do not see each other's files. The file
    // itself is not created here.
    QString freshPath() { return m_dir.filePath(QStringLiteral("f%1.bin").arg(++m_count)); }

    QString fileWith(const QByteArray &content)
    {
        const QString path = freshPath();
        QFile file(path);
        // This helper returns a value, so it cannot use QVERIFY, which leaves the function with a
        // plain return; hence the abort. The file closes when it goes out of scope, so the content
        // is on disk before the caller opens the path.
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            qFatal("cannot write test file");
        return path;
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void roundTrip_data()
    {
        QTest::addColumn<int>("record");
        QTest::addColumn<qint64>("a");
        QTest::addColumn<qint64>("b");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("stored");

        const qint64 min = std::numeric_limits<qint64>::min();
        QTest::newRow("int, least significant byte first")
            << int(Int64) << qint64(0x0102030405060708) << qint64(0) << QByteArray()
            << QByteArray::fromHex("0807060504030201");
        QTest::newRow("int, negative") << int(Int64) << qint64(-2) << qint64(0) << QByteArray()
                                       << QByteArray::fromHex("feffffffffffffff");
        QTest::newRow("int, minimum") << int(Int64) << min << qint64(0) << QByteArray()
                                      << QByteArray::fromHex("0000000000000080");
        // The end is not stored: 150 - 100 = 50 follows the start as a length.
        QTest::newRow("range 100..150 as start and length")
            << int(RangeRecord) << qint64(100) << qint64(150) << QByteArray() << le(100) + le(50);
        // The same sum across zero: 5 - (-10) = 15.
        QTest::newRow("range, negative start")
            << int(RangeRecord) << qint64(-10) << qint64(5) << QByteArray() << le(-10) + le(15);
        QTest::newRow("empty byte array is eight zero bytes")
            << int(Bytes) << qint64(0) << qint64(0) << QByteArray() << QByteArray(8, '\0');
        // The length is given explicitly because the constructor would otherwise stop at the NUL
        // after the first character.
        const QByteArray binary("a\0b\xff", 4);
        QTest::newRow("byte array with NUL and high bytes")
            << int(Bytes) << qint64(0) << qint64(0) << binary << le(4) + binary;
    }

    void roundTrip()
    {
        QFETCH(int, record);
        QFETCH(qint64, a);
        QFETCH(qint64, b);
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, stored);

        const QString path = freshPath();
        QFile out(path);
        openForWrite(&out);
        // A leading record shows that each record is written at the current position.
        appendInt64(&out, 7);
        if (record == Int64)
            appendInt64(&out, a);
        else if (record == RangeRecord)
            appendInt64Range(&out, Range<qint64>::fromStartAndEnd(a, b));
        else
            appendByteArray(&out, data);
        // Closing flushes buffered writes, so the second QFile sees the complete record.
        out.close();

        QFile in(path);
        openForRead(&in);
        QCOMPARE(in.readAll(), le(7) + stored);
        // readAll() left the position at the end. Going back to 8 skips the leading integer and
        // starts at the record under test.
        QVERIFY(in.seek(8));
        if (record == Int64) {
            QCOMPARE(retrieveInt64(&in), a);
        } else if (record == RangeRecord) {
            const Range<qint64> range = retrieveInt64Range(&in);
            QCOMPARE(range.start(), a);
            QCOMPARE(range.end(), b);
            QCOMPARE(range.length(), b - a);
        } else {
            QCOMPARE(retrieveByteArray(&in), data);
        }
        // The reader must consume exactly its record, or whatever follows it in a file would be
        // read from the wrong place.
        QVERIFY(in.atEnd());
    }

    void readsAtTheEndGiveZero()
    {
        QFile file(fileWith(le(42)));
        openForRead(&file);
        QCOMPARE(retrieveInt64(&file), 42);
        // The one record is used up, and being exactly at the end yields zero or empty values
        // instead of an error. Only a record that has begun and is cut short throws, as
        // damagedRecords() shows.
        QCOMPARE(retrieveInt64(&file), 0);
        QCOMPARE(retrieveInt64Range(&file), Range<qint64>());
        QCOMPARE(retrieveByteArray(&file), QByteArray());
        char buffer[4] = {'k', 'e', 'e', 'p'};
        // Zero bytes read also means the caller's buffer stays as it was.
        QCOMPARE(blockingRead(&file, buffer, 4), 0);
        QCOMPARE(QByteArray(buffer, 4), QByteArray("keep"));
        QCOMPARE(file.pos(), 8);
    }

    // Truncated or damaged records end in an error, never in a hang or a huge
    // allocation. `consumed` is where the reader stopped: a refused byte-array length
    // is rejected before any of its bytes are read.
    void damagedRecords_data()
    {
        QTest::addColumn<int>("record");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("error");
        QTest::addColumn<qint64>("consumed");

        QTest::newRow("int cut after 3 bytes")
            << int(Int64) << QByteArray("abc") << endOfData(3) << qint64(3);
        // The start takes 8 bytes and the length gets 4 of its 8, so the reader stops at 12 while
        // the message counts only the 4.
        QTest::newRow("range cut in its length")
            << int(RangeRecord) << le(5) + QByteArray("abcd") << endOfData(4) << qint64(12);
        // Both integers are intact, so all 16 bytes are consumed before the sum of start and
        // length is found not to fit in 64 bits.
        QTest::newRow("range whose end overflows")
            << int(RangeRecord) << le(std::numeric_limits<qint64>::max()) + le(1)
            << QStringLiteral("Stored range at 9223372036854775807 with length 1 is out of bounds")
            << qint64(16);
        // The file has 30 bytes: 8 for the length and 22 after it, one fewer than the stored 23.
        QTest::newRow("byte array one byte short")
            << int(Bytes) << le(23) + randomBytes(22)
            << QStringLiteral("Stored length 23 exceeds the 22 bytes left on the device")
            << qint64(8);
        QTest::newRow("byte array length 2^40 in a 30-byte file")
            << int(Bytes) << le(qint64(1) << 40) + randomBytes(22)
            << QStringLiteral("Stored length 1099511627776 exceeds the 22 bytes left on the device")
            << qint64(8);
        QTest::newRow("byte array length without bytes")
            << int(Bytes) << le(std::numeric_limits<qint64>::max())
            << QStringLiteral(
                   "Stored length 9223372036854775807 exceeds the 0 bytes left on the device")
            << qint64(8);
    }

    void damagedRecords()
    {
        QFETCH(int, record);
        QFETCH(QByteArray, content);
        QFETCH(QString, error);
        QFETCH(qint64, consumed);

        ProbeFile file(fileWith(content));
        // Without buffering, readSizes shows the reader's own requests instead of QFile's
        // read-ahead.
        QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
        QString message;
        try {
            if (record == Int64)
                retrieveInt64(&file);
            else if (record == RangeRecord)
                retrieveInt64Range(&file);
            else
                retrieveByteArray(&file);
        } catch (const Error &e) {
            message = e.message();
        }
        // If nothing was thrown the message is still empty, which fails here because each row
        // expects a text.
        QCOMPARE(message, error);
        QCOMPARE(file.pos(), consumed);
        // Bounds the retries: a reader that kept asking at the end of the data would run towards
        // the probe's cut-off of 100 calls.
        QVERIFY(file.readSizes.size() <= 4);
    }

    void byteArrayLengths_data()
    {
        QTest::addColumn<qint64>("length");
        QTest::addColumn<QByteArray>("expected");
        // The six bytes that follow stay unread, so the position ends at 8.
        QTest::newRow("negative length gives an empty array") << qint64(-5) << QByteArray();
        QTest::newRow("exactly what is left") << qint64(6) << QByteArray("abcdef");
        QTest::newRow("less than what is left") << qint64(2) << QByteArray("ab");
    }

    void byteArrayLengths()
    {
        QFETCH(qint64, length);
        QFETCH(QByteArray, expected);
        QFile file(fileWith(le(length) + "abcdef"));
        openForRead(&file);
        QCOMPARE(retrieveByteArray(&file), expected);
        QCOMPARE(file.pos(), 8 + expected.size());
    }

    // A pipe cannot say how much is left: a stored length is believed only as far as
    // bytes arrive, so a huge one ends in an error, not in an allocation of its size.
    void byteArrayFromPipe_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<QString>("error");

        const QByteArray body = randomBytes(100000);
        QTest::newRow("whole record") << le(body.size()) + body << body << QString();
        // The message counts within the current piece: 65536 bytes arrive in full, then the next
        // piece gets only 100000 - 65536 = 34464 before the pipe closes.
        QTest::newRow("length 2^40, 100000 bytes follow")
            << le(qint64(1) << 40) + body << QByteArray() << endOfData(100000 - 65536);
        QTest::newRow("length without bytes") << le(10) << QByteArray() << endOfData(0);
    }

    void byteArrayFromPipe()
    {
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, expected);
        QFETCH(QString, error);

        int fds[2];
        QVERIFY(::pipe(fds) == 0);
        // The content is larger than a pipe's buffer: write it beside the reader.
        std::thread writer([&content, fd = fds[1]] {
            qint64 done = 0;
            while (done < content.size()) {
                // write() may take only part of what is offered, so the loop goes on from the
                // first unsent byte until all is sent or a call fails.
                const ssize_t n
                    = ::write(fd, content.constData() + done, size_t(content.size() - done));
                if (n <= 0)
                    break;
                done += n;
            }
            ::close(fd);
        });
        // The stream takes over the descriptor, so fclose() below closes the read end as well.
        FILE *stream = ::fdopen(fds[0], "r");
        QByteArray read;
        QString message;
        {
            // The inner scope ends the QFile before fclose(). A QFile opened on an existing stream
            // does not close it, so that remains to be done here.
            QFile pipe;
            if (stream && pipe.open(stream, QIODevice::ReadOnly)) {
                try {
                    read = retrieveByteArray(&pipe);
                } catch (const Error &e) {
                    message = e.message();
                }
                // Drain what is left so the writer can finish.
                pipe.readAll();
            }
        }
        if (stream)
            ::fclose(stream);
        // Must come before the checks: they return on failure, and destroying a thread that is
        // still joinable terminates the program. The thread also uses content by reference, so it
        // has to end first.
        writer.join();
        QVERIFY(stream);
        QCOMPARE(message, error);
        QCOMPARE(read, expected);
    }

    void writeThatTakesNothingFails()
    {
        ProbeFile file(freshPath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        file.acceptNoWrites = true;
        QString message;
        try {
            appendInt64(&file, 1);
        } catch (const Error &e) {
            message = e.message();
        }
        // A write that returns 0 reports no error, so the writer has to treat it as one itself;
        // simply retrying would loop for as long as the device takes nothing.
        QCOMPARE(message,
                 QStringLiteral("Write failed after 0 bytes: the device accepted no data"));
        // One request for the full eight bytes, with no retry.
        QCOMPARE(file.writeSizes, QList<qint64> {8});

        file.acceptNoWrites = false;
        // Now the device reports an error, and its own text replaces "the device accepted no
        // data".
        file.failWrites = true;
        try {
            blockingWrite(&file, "abc", 3);
            QFAIL("a failing write did not throw");
        } catch (const Error &e) {
            QCOMPARE(e.message(),
                     QStringLiteral("Write failed after 0 bytes: simulated write failure"));
        }
    }

    void copyMovesChunksOf4096_data()
    {
        QTest::addColumn<bool>("viaAppendData");
        QTest::newRow("blockingCopy") << false;
        QTest::newRow("appendData") << true;
    }

    void copyMovesChunksOf4096()
    {
        QFETCH(bool, viaAppendData);
        const QByteArray payload = randomBytes(10000);
        // "head" and "tail" frame the payload to show that the copy starts at the current position
        // and stops after the requested size.
        ProbeFile source(fileWith(QByteArray("head") + payload + "tail"));
        ProbeFile target(freshPath());
        QVERIFY(source.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
        QVERIFY(target.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        QVERIFY(source.seek(4));
        QVERIFY(target.write("prefix") == 6);
        // The prefix was recorded as a write of its own and would otherwise precede the expected
        // chunks.
        target.writeSizes.clear();

        // The two functions take their devices in opposite order: target first for appendData(),
        // source first for blockingCopy(). Both return the number of bytes left to copy, so 0
        // means complete.
        const qint64 left = viaAppendData ? appendData(&target, &source, 10000)
                                          : blockingCopy(&source, &target, 10000);
        QCOMPARE(left, 0);
        // 10000 = 4096 + 4096 + 1808; the last request is cut to the remainder, so "tail" is never
        // read.
        const QList<qint64> chunks {4096, 4096, 1808};
        QCOMPARE(source.readSizes, chunks);
        QCOMPARE(target.writeSizes, chunks);
        // 4 bytes of "head" plus the 10000 copied.
        QCOMPARE(source.pos(), 10004);
        target.close();

        QFile written(target.fileName());
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), QByteArray("prefix") + payload);

        // Nothing to copy: the size comes back and no device is touched.
        source.readSizes.clear();
        QCOMPARE(blockingCopy(&source, &target, 0), 0);
        // A negative size comes back unchanged. The target is already closed at this point, so
        // these calls must return before using it.
        QCOMPARE(blockingCopy(&source, &target, -3), -3);
        QVERIFY(source.readSizes.isEmpty());
    }

    // A copy that cannot read all it was asked for fails with "Copy failed: " and the
    // read failure, and writes only the chunks it read in full.
    void copyFailures_data()
    {
        QTest::addColumn<qint64>("sourceSize");
        QTest::addColumn<qint64>("failReadAt");
        QTest::addColumn<bool>("failWrites");
        QTest::addColumn<QString>("error");
        QTest::addColumn<qint64>("written");

        // The first chunk, 0 to 4096, is written. The second gets 904 bytes up to position 5000
        // and then fails, and those 904 are dropped, leaving 4096 in the target.
        QTest::newRow("read error")
            << qint64(10000) << qint64(5000) << false
            << QStringLiteral("Copy failed: Read failed after 904 bytes: simulated read failure")
            << qint64(4096);
        // The same arithmetic, 5000 - 4096 = 904, but stopped by the end of the source instead of
        // a device error.
        QTest::newRow("source ends inside a chunk")
            << qint64(5000) << qint64(-1) << false
            << QStringLiteral("Copy failed: ") + endOfData(904) << qint64(4096);
        // Two full chunks are written and the third read finds nothing. Here the end of data is an
        // error, because 10000 bytes were asked for.
        QTest::newRow("source ends on a chunk boundary")
            << qint64(8192) << qint64(-1) << false << QStringLiteral("Copy failed: ") + endOfData(0)
            << qint64(8192);
        QTest::newRow("empty source")
            << qint64(0) << qint64(-1) << false << QStringLiteral("Copy failed: ") + endOfData(0)
            << qint64(0);
        // The first chunk is read in full but its write fails, so the target stays empty.
        QTest::newRow("write error")
            << qint64(10000) << qint64(-1) << true
            << QStringLiteral("Copy failed: Write failed after 0 bytes: simulated write failure")
            << qint64(0);
    }

    void copyFailures()
    {
        QFETCH(qint64, sourceSize);
        QFETCH(qint64, failReadAt);
        QFETCH(bool, failWrites);
        QFETCH(QString, error);
        QFETCH(qint64, written);

        ProbeFile source(fileWith(randomBytes(sourceSize)));
        ProbeFile target(freshPath());
        QVERIFY(source.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
        QVERIFY(target.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        source.failReadAt = failReadAt;
        target.failWrites = failWrites;

        QString message;
        try {
            blockingCopy(&source, &target, 10000);
        } catch (const Error &e) {
            message = e.message();
        }
        QCOMPARE(message, error);
        target.close();
        // The size on disk shows what was really written, whatever the error message says.
        QCOMPARE(QFileInfo(target.fileName()).size(), written);
        QVERIFY(source.readSizes.size() <= 5);
    }

    void openFailures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("forWrite");
        QTest::newRow("read a missing file") << QStringLiteral("missing.bin") << false;
        // The name contains "%1" to catch a message built by successive arg() calls, where the
        // path's own marker would be replaced by a later argument.
        QTest::newRow("read, name with a placeholder") << QStringLiteral("odd %1 name") << false;
        // "plain" is created as a regular file, so nothing can exist below it.
        QTest::newRow("write below a regular file") << QStringLiteral("plain/child.bin") << true;
        QTest::newRow("write to a folder") << QStringLiteral("folder") << true;
    }

    void openFailures()
    {
        QFETCH(QString, name);
        QFETCH(bool, forWrite);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
        QFile plain(dir.filePath(QStringLiteral("plain")));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();

        const QString path = dir.filePath(name);
        QFile probe(path);
        // Opening the same path directly first yields the system's own error text, so the expected
        // message does not depend on platform wording.
        QVERIFY(!probe.open(forWrite ? QIODevice::WriteOnly : QIODevice::ReadOnly));
        const QString expected
            = QStringLiteral("Cannot open file \"%1\" for %2: %3")
                  .arg(QDir::toNativeSeparators(path),
                       forWrite ? QStringLiteral("writing") : QStringLiteral("reading"),
                       probe.errorString());

        QFile file(path);
        QString message;
        try {
            if (forWrite)
                openForWrite(&file);
            else
                openForRead(&file);
        } catch (const Error &e) {
            message = e.message();
        }
        QCOMPARE(message, expected);
        // A failed open must not leave the caller with a device that looks usable.
        QVERIFY(!file.isOpen());
    }

    void openForWriteTruncates()
    {
        const QString path = fileWith("old content that is long");
        QFile file(path);
        openForWrite(&file);
        appendInt64(&file, 1);
        file.close();
        // The old content was 24 bytes long; without truncation the file would keep that size,
        // with only its first 8 bytes replaced.
        QCOMPARE(QFileInfo(path).size(), 8);
    }
};

INSTORA_TEST_MAIN(TestBinaryIO)
#include "tst_binaryio.moc"
