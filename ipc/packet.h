#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <optional>

QT_BEGIN_NAMESPACE
class QIODevice;
QT_END_NAMESPACE

namespace Instora::Core {

// One packet on a byte stream: a signed 32-bit little-endian length, the command
// word, one 0x00 byte and the payload. The length counts everything after itself.

// The largest length field a reader accepts (64 MiB). A peer could otherwise announce
// almost 2 GiB and make the reader buffer all of it for one unfinished packet.
constexpr qint32 DefaultMaxPacketLength = 64 * 1024 * 1024;

// The largest length field that is sent or received, process-wide; DefaultMaxPacketLength
// unless a test lowered it. Values below 1 are taken as 1.
qint32 maxPacketLength();
void setMaxPacketLength(qint32 length);

// The length field for a packet of the given sizes, or nothing when the packet
// cannot be framed because it does not fit the signed 32-bit field.
std::optional<qint32> packetLength(qint64 commandSize, qint64 payloadSize);

// True when a length field can never become a packet on a reader: negative, or above
// maxPacketLength(). Nothing behind such a header is ever taken either.
bool isUnacceptablePacketLength(qint32 length);

// Writes one packet to the device without waiting. A packet that a reader would
// refuse (longer than maxPacketLength()) is refused with a warning and nothing is
// written. When the device fails a write, the rest of the packet is dropped; the
// device keeps the error.
void sendPacket(QIODevice *device, const QByteArray &command, const QByteArray &payload);

// Takes one complete packet from the device without waiting. Returns false and
// consumes nothing when no complete packet is there, or when the length field is
// unacceptable (see isUnacceptablePacketLength); the outputs are then untouched.
bool receivePacket(QIODevice *device, QByteArray *command, QByteArray *payload);

// The length field at the front of the device's unread data, without consuming it;
// nothing while fewer than four bytes are available.
std::optional<qint32> peekPacketLength(QIODevice *device);

} // namespace Instora::Core
