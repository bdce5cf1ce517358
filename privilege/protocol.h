#pragma once

#include "privilege/constants.h"

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QString>

#include <optional>

QT_BEGIN_NAMESPACE
class QLocalSocket;
QT_END_NAMESPACE

// The handshake and the value encoding of the privileged channel. Every payload is
// written and read by a QDataStream pinned to one version, so that both ends agree
// whatever Qt either was built with.
namespace Instora::PrivilegeManager {

constexpr QDataStream::Version ChannelStreamVersion = QDataStream::Qt_6_0;

// A stream over `buffer` set up the channel's way.
inline void prepareChannelStream(QDataStream &stream)
{
    stream.setVersion(ChannelStreamVersion);
    stream.setByteOrder(QDataStream::BigEndian);
}

// The values, in order, as one payload.
template<typename... Values>
QByteArray encodeValues(const Values &...values)
{
    QByteArray payload;
    QDataStream stream(&payload, QIODevice::WriteOnly);
    prepareChannelStream(stream);
    if constexpr (sizeof...(Values) > 0)
        (stream << ... << values);
    return payload;
}

// HMAC-SHA256 of the challenge, keyed with the key's UTF-8 bytes.
QByteArray keyProof(const QString &key, const QByteArray &challenge);

// Equality whose running time depends only on the longer length.
bool constantTimeEquals(const QByteArray &a, const QByteArray &b);

// Sends one packet and flushes; does not wait.
void sendChannelPacket(QLocalSocket *socket, const QString &command, const QByteArray &payload);

// Waits until everything is written, each wait at most timeoutMs. False when the
// socket is or becomes unconnected or a wait fails.
bool waitUntilWritten(QLocalSocket *socket, int timeoutMs);

enum class ReplyStatus {
    Received,     // a "Reply" packet; its payload was returned
    OtherCommand, // another word came; *command holds it
    TimedOut,     // a wait for more data failed (time-out or a closed socket)
    Refused,      // the length field can never become a packet on this channel
};

// Takes the next packet, waiting at most timeoutMs each time no complete packet is
// there. A header that can never become a packet ends the wait at once.
ReplyStatus readReply(QLocalSocket *socket, int timeoutMs, QByteArray *payload,
                      QByteArray *command = nullptr);

// One command and its answer: sends the word with the payload as it is (the encoded
// arguments, or nothing for a command that takes none), waits until it is written and
// reads one "Reply", decoding one answer value. False on any failure, including an
// answer that does not decode.
template<typename Answer>
bool exchangePayload(QLocalSocket *socket, const QString &command, const QByteArray &payload, Answer *answer,
                     int timeoutMs)
{
    sendChannelPacket(socket, command, payload);
    if (!waitUntilWritten(socket, timeoutMs))
        return false;
    QByteArray reply;
    if (readReply(socket, timeoutMs, &reply) != ReplyStatus::Received)
        return false;
    QDataStream stream(reply);
    prepareChannelStream(stream);
    stream >> *answer;
    return stream.status() == QDataStream::Ok;
}

// exchangePayload() with one request value as the payload.
template<typename Request, typename Answer>
bool exchange(QLocalSocket *socket, const QString &command, const Request &request, Answer *answer,
              int timeoutMs)
{
    return exchangePayload(socket, command, encodeValues(request), answer, timeoutMs);
}

// The client's challenge: whether the server at the other end holds the key. Draws a
// fresh random challenge from the system's secure generator.
bool serverProvesKey(QLocalSocket *socket, const QString &key, int timeoutMs);

} // namespace Instora::PrivilegeManager
