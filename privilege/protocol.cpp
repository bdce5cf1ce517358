/*
 * Carries one side of the privileged channel over a local socket with blocking waits. A command is
 * queued and flushed, its bytes are drained, then the answer is read; the exchange templates chain
 * these steps in that order. The key check runs such an exchange with a random challenge and
 * compares the answer with a proof computed locally.
 */
#include "privilege/protocol.h"

#include "ipc/packet.h"

#include <QLocalSocket>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator64>

#include <array>

namespace Instora::PrivilegeManager {

namespace Constants {
QString fallbackAuthorizationKey()
{
    return QStringLiteral(INSTORA_FALLBACK_AUTHORIZATION_KEY);
}
} // namespace Constants

QByteArray keyProof(const QString &key, const QByteArray &challenge)
{
    // The challenge is the message and comes first; swapped arguments would still compile but give
    // another proof.
    return QMessageAuthenticationCode::hash(challenge, key.toUtf8(), QCryptographicHash::Sha256);
}

bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    const qsizetype n = qMax(a.size(), b.size());
    if (n == 0)
        return a.size() == b.size();
    // Missing bytes read as 0 below, so "a" and "a\0" would compare equal without this starting 1.
    unsigned char difference = a.size() != b.size() ? 1 : 0;
    for (qsizetype i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a.at(i)) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b.at(i)) : 0;
        difference |= x ^ y;
    }
    return difference == 0;
}

void sendChannelPacket(QLocalSocket *socket, const QString &command, const QByteArray &payload)
{
    if (!socket)
        return;
    Core::sendPacket(socket, command.toLatin1(), payload);
    socket->flush();
}

bool waitUntilWritten(QLocalSocket *socket, int timeoutMs)
{
    while (socket && socket->bytesToWrite() > 0) {
        if (socket->state() != QLocalSocket::ConnectedState
            || !socket->waitForBytesWritten(timeoutMs))
            return false;
    }
    return socket != nullptr;
}

ReplyStatus readReply(QLocalSocket *socket, int timeoutMs, QByteArray *payload, QByteArray *command)
{
    if (!socket)
        return ReplyStatus::TimedOut;
    for (;;) {
        QByteArray word;
        QByteArray body;
        // Tried before any wait, so a packet already buffered is returned even if the peer has
        // since closed.
        if (Core::receivePacket(socket, &word, &body)) {
            if (word != Constants::Reply.toLatin1()) {
                if (command)
                    *command = word;
                return ReplyStatus::OtherCommand;
            }
            *payload = body;
            return ReplyStatus::Received;
        }
        // An incomplete packet with an acceptable length falls through and waits for more bytes.
        if (const std::optional<qint32> length = Core::peekPacketLength(socket);
            length && Core::isUnacceptablePacketLength(*length))
            return ReplyStatus::Refused;
        if (socket->state() != QLocalSocket::ConnectedState && socket->bytesAvailable() == 0)
            return ReplyStatus::TimedOut;
        if (!socket->waitForReadyRead(timeoutMs))
            return ReplyStatus::TimedOut;
    }
}

bool serverProvesKey(QLocalSocket *socket, const QString &key, int timeoutMs)
{
    // The generator fills 32-bit words, so ChallengeSize must be a multiple of 4.
    std::array<quint32, Constants::ChallengeSize / sizeof(quint32)> words;
    QRandomGenerator64::system()->fillRange(words.data(), qsizetype(words.size()));
    const QByteArray challenge(reinterpret_cast<const char *>(words.data()),
                               Constants::ChallengeSize);
    QByteArray answer;
    // The stream encoding adds a length prefix on the wire; the proof covers only the raw
    // challenge bytes.
    if (!exchange(socket, Constants::ProveKey, challenge, &answer, timeoutMs))
        return false;
    return constantTimeEquals(answer, keyProof(key, challenge));
}

} // namespace Instora::PrivilegeManager
