/*
 * Turns the bytes waiting on device() into receivedMessage signals and writes outgoing packets to
 * the same device. A subclass supplies that device and routes its ready-read signal to
 * onReadyRead, which drains the complete packets in one pass and then judges the header left over.
 * This class keeps no read buffer of its own.
 */
#include "ipc/iipc.h"

#include "core/logging.h"
#include "ipc/packet.h"

#include <QLocalSocket>
#include <QPointer>

namespace Instora::ClientIPC {

namespace {

void registerTransportTypes()
{
    qRegisterMetaType<Instora::ClientIPC::IIPC *>("Instora::ClientIPC::IIPC*");
    qRegisterMetaType<QLocalSocket::LocalSocketError>("QLocalSocket::LocalSocketError");
}
// Runs during static initialisation, so no caller has to register these types before using them in
// queued signals.
Q_CONSTRUCTOR_FUNCTION(registerTransportTypes)

} // namespace

IIPC::IIPC(QObject *parent) : QObject(parent) {}

IIPC::~IIPC() = default;

void IIPC::setEndpoint(const Endpoint &endpoint)
{
    m_endpoint = endpoint;
}

Endpoint IIPC::endpoint() const
{
    return m_endpoint;
}

void IIPC::onReadyRead()
{
    readPackets(true);
}

void IIPC::sendPacket(const QByteArray &command, const QByteArray &payload)
{
    qCDebug(lcServiceIPC).noquote() << "→" << command << payload.size();
    Core::sendPacket(device(), command, payload);
}

void IIPC::readPackets(bool trace)
{
    // Receivers run inside the emit below and may delete this object; the guard tells so before a
    // member is touched again.
    const QPointer<IIPC> self(this);
    QByteArray command;
    QByteArray payload;
    for (;;) {
        // Fetched and checked anew each round, because a receiver may have closed the device
        // during the previous emit.
        QIODevice *dev = device();
        if (!dev || !dev->isOpen())
            return;
        if (!Core::receivePacket(dev, &command, &payload))
            break;
        // Payloads can carry keys and tokens: the trace names the size only.
        if (trace)
            qCDebug(lcServiceIPC).noquote() << "←" << command << payload.size();
        emit receivedMessage(payload, QString::fromUtf8(command));
        if (!self)
            return; // a receiver destroyed the connection
    }

    // Reached only through the break, with no signal emitted since the device was found open. A
    // packet that is merely incomplete has an acceptable length and returns below, to be finished
    // by a later call.
    QIODevice *dev = device();
    const std::optional<qint32> length = Core::peekPacketLength(dev);
    if (!length || !Core::isUnacceptablePacketLength(*length))
        return;
    if (*length < 0) {
        qCWarning(lcServiceIPC).nospace()
            << "Closing IPC connection: received a packet header with the negative length "
            << *length;
    } else {
        qCWarning(lcServiceIPC).nospace()
            << "Closing IPC connection: received a packet header announcing " << *length
            << " bytes, more than the limit of " << Core::maxPacketLength() << " bytes";
    }
    // abort() drops a local socket at once, whereas close() would first let pending writes finish.
    if (auto *socket = qobject_cast<QLocalSocket *>(dev))
        socket->abort();
    else
        dev->close();
}

} // namespace Instora::ClientIPC
