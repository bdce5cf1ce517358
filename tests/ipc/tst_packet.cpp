/*
 * Pins the wire format of packets and how sending and receiving behave at its edges. A packet is a
 * 4-byte little-endian length followed by the command, one zero byte and the payload; the length
 * counts everything after itself. Format checks run over an in-memory buffer, checks on bytes
 * arriving piecemeal use a connected pair of local sockets, and short or failing writes come from
 * a device that limits what it accepts. The length limit outlives a single slot, so slots that
 * change it put the default back through a scope guard.
 */
#include "ipc/packet.h"
#include "testsupport.h"

#include <QBuffer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QScopeGuard>

#include <limits>
#include <memory>
#include <sys/mman.h>

using namespace Instora::Core;

namespace {

// Builds the length field alone and does not look at any body, so tests can announce lengths that
// do not match what follows. For 300 the bytes are 2c 01 00 00.
QByteArray header(qint32 length)
{
    QByteArray bytes(4, '\0');
    // The lowest byte goes first whatever the host's byte order. The cast to unsigned makes a
    // negative length shift cleanly: -1 gives ff ff ff ff.
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((quint32(length) >> (8 * i)) & 0xff);
    return bytes;
}

// A connected pair of real local sockets: bytes written to `writer` arrive on `reader`.
struct SocketPair
{
    QLocalServer server;
    QLocalSocket writer;
    // Owned by the server, which deletes it as its child, so it must not be deleted here or used
    // after the pair is gone. Null until open() succeeds.
    QLocalSocket *reader = nullptr;

    bool open(const QString &name)
    {
        // Fails if the name is already in use, which is why each slot picks its own.
        if (!server.listen(name))
            return false;
        writer.connectToServer(name);
        // No event loop runs between these calls, so both ends have to be waited for explicitly.
        if (!writer.waitForConnected(5000) || !server.waitForNewConnection(5000))
            return false;
        reader = server.nextPendingConnection();
        return reader != nullptr;
    }

    // Writes the bytes and waits until the reader holds `expected` unread bytes.
    bool push(const QByteArray &bytes, qint64 expected)
    {
        // The count expected is the total unread on the reader, including bytes left from earlier
        // pushes, not just the size of this write.
        writer.write(bytes);
        writer.flush();
        // Waits at most 100 times 100 ms, about 10 seconds. With 0 bytes expected the loop body is
        // skipped, so an empty push returns at once.
        for (int i = 0; i < 100 && reader->bytesAvailable() < expected; ++i)
            reader->waitForReadyRead(100);
        // Equality also rejects surplus bytes, not only missing ones.
        return reader->bytesAvailable() == expected;
    }
};

// A sequential device that accepts at most `chunk` bytes per write, fails every write
// once `failAfter` writes have been accepted, and counts the calls.
class ChunkedDevice : public QIODevice
{
public:
    qint64 chunk = std::numeric_limits<qint64>::max();
    // A negative value switches failing off.
    int failAfter = -1;
    int writeCalls = 0;
    QByteArray written;

    ChunkedDevice() { open(QIODevice::WriteOnly); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override
    {
        // Failed calls are counted too. With failAfter at 1, the first write is accepted and the
        // second returns -1, leaving the count at 2.
        ++writeCalls;
        if (failAfter >= 0 && writeCalls > failAfter)
            return -1;
        // A chunk of 0 makes the device report 0 bytes written, which is neither progress nor an
        // error.
        const qint64 accepted = qMin(size, chunk);
        written.append(data, accepted);
        return accepted;
    }
};

} // namespace

class TestPacket : public QObject
{
    Q_OBJECT

    // Checks that nothing was taken: receivePacket fails, the outputs keep their values,
    // and the device still yields exactly `bytes` in order.
    void expectUntouched(QIODevice *device, const QByteArray &bytes)
    {
        QByteArray command("keep-command");
        QByteArray payload("keep-payload");
        QVERIFY(!receivePacket(device, &command, &payload));
        // The second attempt shows that the first one left no trace in the device or in the
        // reader's state.
        QVERIFY(!receivePacket(device, &command, &payload));
        QCOMPARE(command, QByteArray("keep-command"));
        QCOMPARE(payload, QByteArray("keep-payload"));
        QCOMPARE(device->bytesAvailable(), bytes.size());
        // This read consumes the bytes, so the device is empty after a successful check. A failed
        // check here returns only from this helper, so a caller with more work to do must test for
        // failure itself.
        QCOMPARE(device->read(bytes.size()), bytes);
    }

private slots:
    void workedExample()
    {
        QBuffer buffer;
        buffer.open(QIODevice::ReadWrite);
        sendPacket(&buffer, "JSON", R"({"a":1})");
        // The length is 4 for JSON, 1 for the separator and 7 for the payload: 12, or 0c.
        QCOMPARE(buffer.data().toHex(' '),
                 QByteArray("0c 00 00 00 4a 53 4f 4e 00 7b 22 61 22 3a 31 7d"));

        // A QBuffer has one position for reading and writing, and it stands at the end after
        // sending.
        buffer.seek(0);
        QByteArray command, payload;
        QVERIFY(receivePacket(&buffer, &command, &payload));
        QCOMPARE(command, QByteArray("JSON"));
        QCOMPARE(payload, QByteArray(R"({"a":1})"));
        QCOMPARE(buffer.bytesAvailable(), 0);
    }

    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("wire");

        // The separator is always sent, so the smallest packet has length 1 and takes 5 bytes.
        QTest::newRow("empty command and payload") << QByteArray() << QByteArray()
                                                   << QByteArray::fromHex("0100000000");
        // The size is given because the literal contains zero bytes and would otherwise be cut at
        // the first one.
        const QByteArray zeros("\0a\0\0b\0", 6);
        QTest::newRow("payload with zero bytes")
            << QByteArray("Reply") << zeros << header(12) + "Reply" + QByteArray(1, '\0') + zeros;
        QByteArray all;
        for (int i = 0; i < 256; ++i)
            all.append(char(i));
        // 25 + 1 + 256 is 282, or 1a 01 00 00, so this row also uses the second byte of the
        // length.
        QTest::newRow("every byte value")
            << QByteArray("QAbstractFileEngine::open") << all
            << header(25 + 1 + 256) + "QAbstractFileEngine::open" + QByteArray(1, '\0') + all;
    }

    void roundTrip()
    {
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, payload);
        QFETCH(QByteArray, wire);

        QBuffer buffer;
        buffer.open(QIODevice::ReadWrite);
        sendPacket(&buffer, command, payload);
        // Checked against bytes built by hand, since a round trip alone would pass if both
        // directions shared the same mistake.
        QCOMPARE(buffer.data(), wire);

        buffer.seek(0);
        // Filled beforehand, so the row with empty parts proves that the outputs are really
        // overwritten.
        QByteArray gotCommand("x"), gotPayload("y");
        QVERIFY(receivePacket(&buffer, &gotCommand, &gotPayload));
        QCOMPARE(gotCommand, command);
        QCOMPARE(gotPayload, payload);
        QCOMPARE(buffer.bytesAvailable(), 0);
    }

    void incompleteHeaderOrBody_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("0 bytes") << QByteArray();
        QTest::newRow("1 byte") << QByteArray::fromHex("05");
        QTest::newRow("2 bytes") << QByteArray::fromHex("0500");
        QTest::newRow("3 bytes") << QByteArray::fromHex("050000");
        // The body lacks one byte: the size is given as 9 because the literal holds a zero.
        QTest::newRow("10 announced, 9 behind") << header(10) + QByteArray("JSON\0abcd", 9);
        QTest::newRow("negative length") << QByteArray::fromHex("ffffffff");
        // A complete packet follows the negative length, and the reader must not skip ahead to it.
        QTest::newRow("negative length, packet behind")
            << QByteArray::fromHex("ffffffff") + header(1) + QByteArray(1, '\0');
    }

    // Over a random-access buffer and over a real stream socket alike.
    void incompleteHeaderOrBody()
    {
        QFETCH(QByteArray, bytes);

        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        expectUntouched(&buffer, bytes);
        // A failed check inside the helper does not leave this function, so without this the
        // socket part would run on after a failure.
        if (QTest::currentTestFailed())
            return;

        SocketPair pair;
        QVERIFY(pair.open(QStringLiteral("packet-incomplete")));
        QVERIFY(pair.push(bytes, bytes.size()));
        expectUntouched(pair.reader, bytes);
    }

    void lastByteCompletesThePacket()
    {
        SocketPair pair;
        QVERIFY(pair.open(QStringLiteral("packet-last-byte")));
        const QByteArray nine = header(10) + QByteArray("JSON\0abcd", 9);
        // 13 is the 4-byte header plus 9 of the 10 announced bytes.
        QVERIFY(pair.push(nine, 13));
        QByteArray command, payload;
        QVERIFY(!receivePacket(pair.reader, &command, &payload));
        QCOMPARE(pair.reader->bytesAvailable(), 13);

        // One more byte makes 14, and the bytes refused a moment ago must now be read as one
        // packet.
        QVERIFY(pair.push("e", 14));
        QVERIFY(receivePacket(pair.reader, &command, &payload));
        QCOMPARE(command, QByteArray("JSON"));
        QCOMPARE(payload, QByteArray("abcde"));
        QCOMPARE(pair.reader->bytesAvailable(), 0);
    }

    void oneByteAtATimeArrivesOnce()
    {
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        sendPacket(&out, "JSON", R"({"method":"packages/install"})");
        const QByteArray wire = out.data();

        SocketPair pair;
        QVERIFY(pair.open(QStringLiteral("packet-bytewise")));
        int packets = 0;
        QByteArray command, payload;
        for (qsizetype i = 0; i < wire.size(); ++i) {
            // The unread count is taken before the push. Nothing is consumed until the packet is
            // complete, so it grows by one each time.
            QVERIFY(pair.push(wire.mid(i, 1), pair.reader->bytesAvailable() + 1));
            // A loop, so that a packet delivered twice would be counted.
            while (receivePacket(pair.reader, &command, &payload))
                ++packets;
            // The wire form has 38 bytes, so the count must be 0 up to index 36 and turn 1 at
            // index 37.
            QCOMPARE(packets, i + 1 == wire.size() ? 1 : 0);
        }
        QCOMPARE(command, QByteArray("JSON"));
        QCOMPARE(payload, QByteArray(R"({"method":"packages/install"})"));
        QCOMPARE(pair.reader->bytesAvailable(), 0);
    }

    void twoPacketsInOneWriteArriveInOrder()
    {
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        sendPacket(&out, "Create", "first");
        sendPacket(&out, "Reply", "second");

        SocketPair pair;
        QVERIFY(pair.open(QStringLiteral("packet-two")));
        // Both packets are already buffered before the first read, so the first read must stop
        // exactly at the packet's end.
        QVERIFY(pair.push(out.data(), out.data().size()));
        QByteArray command, payload;
        QVERIFY(receivePacket(pair.reader, &command, &payload));
        QCOMPARE(command + '/' + payload, QByteArray("Create/first"));
        QVERIFY(receivePacket(pair.reader, &command, &payload));
        QCOMPARE(command + '/' + payload, QByteArray("Reply/second"));
        QVERIFY(!receivePacket(pair.reader, &command, &payload));
    }

    void foreignBodies_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("rest");

        // Length 0 has not even a separator. It is accepted as an empty packet, and only the 4
        // header bytes are consumed.
        QTest::newRow("length zero") << header(0) + "XY" << QByteArray() << QByteArray()
                                     << QByteArray("XY");
        // Without a zero byte the whole body becomes the payload and the command stays empty.
        QTest::newRow("no separator") << header(3) + "abc" << QByteArray() << QByteArray("abc")
                                      << QByteArray();
        // The command is a, and the remaining 5 bytes, zeros included, belong to the payload.
        QTest::newRow("split at the first zero only")
            << header(7) + QByteArray("a\0b\0c\0d", 7) << QByteArray("a")
            << QByteArray("b\0c\0d", 5) << QByteArray();
    }

    void foreignBodies()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, payload);
        QFETCH(QByteArray, rest);

        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        QByteArray gotCommand("x"), gotPayload("y");
        QVERIFY(receivePacket(&buffer, &gotCommand, &gotPayload));
        QCOMPARE(gotCommand, command);
        QCOMPARE(gotPayload, payload);
        // What lies behind the announced length must still be there for the next read.
        QCOMPARE(buffer.readAll(), rest);
    }

    void partialWritesAreContinued()
    {
        ChunkedDevice device;
        // The 16 bytes of the packet do not fit in 3-byte writes, so the sender has to go on from
        // where each short write stopped.
        device.chunk = 3;
        sendPacket(&device, "JSON", R"({"a":1})");
        QCOMPARE(device.written.toHex(' '),
                 QByteArray("0c 00 00 00 4a 53 4f 4e 00 7b 22 61 22 3a 31 7d"));
    }

    void failedWriteEndsTheSend()
    {
        // The device takes three bytes, then fails: no further attempt is made.
        ChunkedDevice failing;
        // The first write delivers 0c 00 00, the start of the header, and the second returns -1.
        failing.chunk = 3;
        failing.failAfter = 1;
        sendPacket(&failing, "JSON", R"({"a":1})");
        QCOMPARE(failing.writeCalls, 2);
        QCOMPARE(failing.written, QByteArray::fromHex("0c0000"));

        // A device that accepts nothing does not keep us spinning.
        ChunkedDevice stuck;
        stuck.chunk = 0;
        // Must be set up before the send. Qt Test also fails the slot if the announced warning
        // never appears.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("could not be written completely"));
        sendPacket(&stuck, "JSON", R"({"a":1})");
        // One call that accepts nothing is enough to give up.
        QCOMPARE(stuck.writeCalls, 1);

        // A closed socket.
        QLocalSocket closed;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("device not open"));
        sendPacket(&closed, "JSON", R"({"a":1})");
        // Nothing may be left queued to go out if the socket is connected later.
        QCOMPARE(closed.bytesToWrite(), 0);
    }

    void lengthMustFitThirtyTwoBits_data()
    {
        QTest::addColumn<qint64>("commandSize");
        QTest::addColumn<qint64>("payloadSize");
        QTest::addColumn<qint64>("length"); // -1: refused

        const qint64 max = std::numeric_limits<qint32>::max();
        QTest::newRow("smallest") << qint64(0) << qint64(0) << qint64(1);
        QTest::newRow("worked example") << qint64(4) << qint64(7) << qint64(12);
        // 4 + 1 + (max - 5) is exactly max, the largest value the signed length field can hold.
        QTest::newRow("largest") << qint64(4) << max - 5 << max;
        QTest::newRow("one past the largest") << qint64(4) << max - 4 << qint64(-1);
        // A 32-bit sum would wrap to 0 and to -1 here.
        QTest::newRow("wraps to zero") << max + 1 << max << qint64(-1);
        // 2147483647 + 2147483647 + 1 is 4294967295, whose 32-bit pattern reads as -1, so the sum
        // has to be formed in 64 bits.
        QTest::newRow("wraps negative") << max << max << qint64(-1);
    }

    void lengthMustFitThirtyTwoBits()
    {
        QFETCH(qint64, commandSize);
        QFETCH(qint64, payloadSize);
        QFETCH(qint64, length);
        const std::optional<qint32> got = packetLength(commandSize, payloadSize);
        // -1 can stand for refusal because a valid length is never below 1.
        QCOMPARE(got ? qint64(*got) : qint64(-1), length);
    }

    // The same limit on both sides: what a reader refuses is never sent either.
    void maximumLength_data()
    {
        QTest::addColumn<qint32>("length");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("smallest") << qint32(1) << true;
        QTest::newRow("exactly the maximum") << qint32(64) << true;
        QTest::newRow("one above the maximum") << qint32(65) << false;
        // Still a positive 32-bit number, so it is the configured limit that refuses it and not
        // the sign check.
        QTest::newRow("far above the maximum") << qint32(0x7ffffff0) << false;
    }

    void maximumLength()
    {
        QFETCH(qint32, length);
        QFETCH(bool, accepted);
        // Runs before the limit is changed, so it also notices an earlier slot that left another
        // value behind.
        QCOMPARE(maxPacketLength(), DefaultMaxPacketLength);
        QCOMPARE(DefaultMaxPacketLength, 64 * 1024 * 1024);
        setMaxPacketLength(64);
        // The check macros return from the function on failure; the guard restores the default on
        // that path too.
        const auto restore = qScopeGuard([] { setMaxPacketLength(DefaultMaxPacketLength); });

        // Reading: the packet (complete unless it is huge), with a second packet behind it.
        const qsizetype bodySize = qMin<qsizetype>(length, 1024);
        const QByteArray bytes = header(length) + QByteArray(1, '\0')
            + QByteArray(bodySize - 1, 'p') + header(1) + QByteArray(1, '\0');
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        if (accepted) {
            QByteArray command("x"), payload;
            QVERIFY(receivePacket(&buffer, &command, &payload));
            QCOMPARE(command, QByteArray());
            // The body starts with the separator, so length - 1 bytes remain for the payload.
            QCOMPARE(payload, QByteArray(length - 1, 'p'));
            // Reading the second packet proves that the first consumed exactly its own bytes.
            QVERIFY(receivePacket(&buffer, &command, &payload));
            QCOMPARE(buffer.bytesAvailable(), 0);
        } else {
            // The 65-byte body is complete here, so the refusal comes from the limit and not from
            // missing data.
            expectUntouched(&buffer, bytes);
        }
        if (bodySize < length)
            return; // the huge row is never built for writing

        // Writing a packet of that length.
        ChunkedDevice device;
        if (!accepted)
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression("^Refusing to send packet .* longer than the 64 "
                                                    "bytes a reader accepts"));
        // The separator adds 1 to the payload, which gives exactly the length under test.
        sendPacket(&device, QByteArray(), QByteArray(length - 1, 'p'));
        // The header is not counted in the limit: length 64 puts 68 bytes on the device, while a
        // refused packet writes none.
        QCOMPARE(device.written.size(), accepted ? 4 + length : 0);
    }

    void maximumLengthIsAtLeastOne()
    {
        const auto restore = qScopeGuard([] { setMaxPacketLength(DefaultMaxPacketLength); });
        // Zero and negative limits are raised to 1, the length of a packet with empty command and
        // payload, so such a packet can still pass.
        setMaxPacketLength(0);
        QCOMPARE(maxPacketLength(), 1);
        setMaxPacketLength(-5);
        QCOMPARE(maxPacketLength(), 1);
        QBuffer buffer;
        buffer.open(QIODevice::ReadWrite);
        sendPacket(&buffer, QByteArray(), QByteArray());
        buffer.seek(0);
        QByteArray command("x"), payload("y");
        QVERIFY(receivePacket(&buffer, &command, &payload));
        QVERIFY(command.isEmpty() && payload.isEmpty());
    }

    void oversizePacketIsNotWritten()
    {
        // Address space only: the pages are never touched when the packet is refused.
        const size_t size = size_t(std::numeric_limits<qint32>::max());
        void *pages = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                             -1, 0);
        if (pages == MAP_FAILED)
            QSKIP("cannot reserve address space for the oversize payload");
        // Declared before the payload, so it is destroyed after it and the mapping outlives the
        // array that points into it.
        const std::unique_ptr<void, std::function<void(void *)>> unmap(
            pages, [size](void *p) { ::munmap(p, size); });
        // fromRawData() refers to the mapping without copying it. A deep copy would read all of
        // its nearly 2 GiB.
        const QByteArray payload = QByteArray::fromRawData(static_cast<const char *>(pages),
                                                           qsizetype(size));
        ChunkedDevice device;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Refusing to send packet"));
        sendPacket(&device, "X", payload);
        // Zero calls means the length is checked before anything goes out, so not even a header
        // reaches the device.
        QCOMPARE(device.writeCalls, 0);
    }
};

INSTORA_TEST_MAIN(TestPacket)
#include "tst_packet.moc"
