/*
 * Frames commands and payloads as length-prefixed packets on a QIODevice and takes them apart
 * again. Sending computes the length field, checks it against the process-wide limit and only then
 * builds and writes the bytes; receiving peeks at the length, applies the same limit and reads
 * once the whole packet is buffered. Apart from that limit no state is kept between calls: an
 * unfinished packet stays in the device, and the caller tries again when more data arrives. A
 * false from receivePacket means either "not yet" or "never"; peekPacketLength with
 * isUnacceptablePacketLength tells them apart.
 */
#include "ipc/packet.h"

#include "core/logging.h"

#include <QIODevice>
#include <QtEndian>

#include <atomic>
#include <limits>

namespace Instora::Core {

namespace {
constexpr qint64 HeaderSize = sizeof(qint32);

// Relaxed access is enough, as no other data is published together with the limit.
std::atomic<qint32> s_maxPacketLength{DefaultMaxPacketLength};
} // namespace

qint32 maxPacketLength()
{
    return s_maxPacketLength.load(std::memory_order_relaxed);
}

void setMaxPacketLength(qint32 length)
{
    s_maxPacketLength.store(qMax(length, qint32(1)), std::memory_order_relaxed);
}

bool isUnacceptablePacketLength(qint32 length)
{
    return length < 0 || length > maxPacketLength();
}

// A 3-byte command with a 10-byte payload gives 3 + 1 + 10 = 14; the four header bytes are not
// counted.
std::optional<qint32> packetLength(qint64 commandSize, qint64 payloadSize)
{
    if (commandSize < 0 || payloadSize < 0)
        return std::nullopt;
    // Both sizes come from byte arrays, so the 64-bit sum cannot overflow.
    const qint64 length = commandSize + 1 + payloadSize;
    if (length > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return static_cast<qint32>(length);
}

void sendPacket(QIODevice *device, const QByteArray &command, const QByteArray &payload)
{
    if (!device)
        return;
    const std::optional<qint32> length = packetLength(command.size(), payload.size());
    if (!length) {
        qCWarning(lcServiceIPC).nospace()
            << "Refusing to send packet " << command << " with " << payload.size()
            << " payload bytes: it does not fit the 32-bit length field";
        return;
    }
    if (isUnacceptablePacketLength(*length)) {
        qCWarning(lcServiceIPC).nospace()
            << "Refusing to send packet " << command << " with " << payload.size()
            << " payload bytes: it is longer than the " << maxPacketLength()
            << " bytes a reader accepts";
        return;
    }

    QByteArray buffer;
    buffer.reserve(HeaderSize + *length);
    const qint32 header = qToLittleEndian(*length);
    buffer.append(reinterpret_cast<const char *>(&header), HeaderSize);
    buffer.append(command);
    buffer.append('\0');
    buffer.append(payload);

    qint64 offset = 0;
    // The device may accept only part of the buffer, so offset marks where the next write resumes.
    while (offset < buffer.size()) {
        const qint64 written = device->write(buffer.constData() + offset, buffer.size() - offset);
        if (written < 0)
            return; // the device reports the failure itself
        if (written == 0) {
            // Writing again at once would accept nothing again: give up instead of spinning.
            qCWarning(lcServiceIPC).nospace()
                << "Packet " << command << " could not be written completely; "
                << (buffer.size() - offset) << " bytes dropped";
            return;
        }
        offset += written;
    }
}

std::optional<qint32> peekPacketLength(QIODevice *device)
{
    if (!device || device->bytesAvailable() < HeaderSize)
        return std::nullopt;
    char header[HeaderSize];
    if (device->peek(header, HeaderSize) != HeaderSize)
        return std::nullopt;
    return qFromLittleEndian<qint32>(header);
}

bool receivePacket(QIODevice *device, QByteArray *command, QByteArray *payload)
{
    const std::optional<qint32> length = peekPacketLength(device);
    // Such a header never becomes a packet, and neither does anything behind it.
    if (!length || isUnacceptablePacketLength(*length))
        return false;
    if (device->bytesAvailable() - HeaderSize < *length)
        return false;

    const QByteArray packet = device->read(HeaderSize + *length);
    // Bytes go back last one first, because ungetChar puts each in front of the unread data.
    if (packet.size() != HeaderSize + *length) {
        // The device delivered less than it announced: give back what was taken.
        for (qsizetype i = packet.size(); i-- > 0;)
            device->ungetChar(packet.at(i));
        return false;
    }

    // The search starts behind the header, whose own bytes may be zero: a length of 14 is stored
    // as 0E 00 00 00.
    const qsizetype separator = packet.indexOf('\0', HeaderSize);
    // Without a separator the whole body is payload; a length of 0 gives two empty outputs and
    // still counts as a packet.
    if (separator < 0) {
        command->clear();
        *payload = packet.mid(HeaderSize);
    } else {
        *command = packet.mid(HeaderSize, separator - HeaderSize);
        *payload = packet.mid(separator + 1);
    }
    return true;
}

} // namespace Instora::Core
