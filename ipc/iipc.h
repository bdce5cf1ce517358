#pragma once

#include "ipc/endpoint.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>

QT_BEGIN_NAMESPACE
class QIODevice;
QT_END_NAMESPACE

namespace Instora::ClientIPC {

class IMessage;

// Something that can be sent as a message; toMessage returns a new message owned by
// the caller, or nullptr.
class IClientCommand
{
public:
    virtual ~IClientCommand() = default;
    virtual IMessage *toMessage() const = 0;
};

// One message connection between a front end and the service. Incoming packets are
// reported one by one through receivedMessage.
class IIPC : public QObject
{
    Q_OBJECT
public:
    explicit IIPC(QObject *parent = nullptr);
    ~IIPC() override;

    virtual QIODevice *device() const = 0;
    // True when connected afterwards.
    virtual bool connectToServer(std::chrono::milliseconds timeout) = 0;
    virtual void disconnectFromServer() = 0;
    virtual bool isConnected() const = 0;
    virtual void setEndpoint(const Endpoint &endpoint);
    virtual Endpoint endpoint() const;
    virtual void sendMessage(const IMessage &message) = 0;
    virtual void sendCommand(const IClientCommand &command) = 0;

signals:
    void connected();
    void disconnected();
    void errorOccurred(const QString &message);
    void receivedMessage(const QByteArray &payload, const QString &type);

public slots:
    virtual void onReadyRead();

protected:
    void sendPacket(const QByteArray &command, const QByteArray &payload);

    // Emits receivedMessage for every complete packet on device(), tracing each on
    // lcServiceIPC when asked to. A header that can never become a packet (negative
    // length, or longer than the framing's maximum) would leave the stream stuck while
    // the peer's data piles up behind it: such a connection is closed at once, before
    // the body is waited for.
    void readPackets(bool trace);

private:
    Endpoint m_endpoint;
};

} // namespace Instora::ClientIPC
