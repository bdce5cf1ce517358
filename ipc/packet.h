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

// The length field for a packet of the given sizes, or nothing when the packet
// cannot be framed because it does not fit the signed 32-bit field.
std::optional<qint32> packetLength(qint64 commandSize, qint64 payloadSize);

// Writes one packet to the device without waiting. A packet too large to frame is
// refused with a warning and nothing is written. When the device fails a write, the
// rest of the packet is dropped; the device keeps the error.
void sendPacket(QIODevice *device, const QByteArray &command, const QByteArray &payload);

// Takes one complete packet from the device without waiting. Returns false and
// consumes nothing when no complete packet is there; the outputs are then untouched.
bool receivePacket(QIODevice *device, QByteArray *command, QByteArray *payload);

// The length field at the front of the device's unread data, without consuming it;
// nothing while fewer than four bytes are available. A negative value means the
// stream can never yield another packet.
std::optional<qint32> peekPacketLength(QIODevice *device);

} // namespace Instora::Core
