#pragma once

#include "ipc/iipc.h"

#include <QLocalSocket>

#include <functional>

namespace Instora::ClientIPC {

// The service's default socket, "orvoclient_socket" in the user's private runtime folder
// (never in the shared temp folder, where another account could listen first). Empty
// when no private folder can be had.
QString defaultServiceSocketPath();

// The endpoint name of a service that runs inside this very process. It names no file:
// a transport given it is handed one end of a connected pair of sockets that the service
// made (publishInProcessService), and never connects to a socket in the file system,
// where another process of the account could listen. No other process can reach such a
// service, and the front end's peer is its own service by construction.
QString inProcessServiceName();

// Makes the in-process service reachable at inProcessServiceName(): `open` makes a new
// connected pair, keeps one end as a connection of the service and returns the other
// (owned by the caller), or -1 with errno set. It is called on the connecting
// transport's thread, under a lock that withdrawInProcessService() also takes, so the
// service outlives every call. False when a service is published already.
bool publishInProcessService(std::function<int()> open);
void withdrawInProcessService();

// The front end's side of the service connection, over a local socket it owns. A
// server that runs under another account than ours is refused right after connecting.
// An endpoint without a name means defaultServiceSocketPath(); inProcessServiceName()
// means the service of this process; any other name is used as given.
class LocalClientIPC : public IIPC
{
    Q_OBJECT
public:
    explicit LocalClientIPC(QObject *parent = nullptr);
    ~LocalClientIPC() override;

    QIODevice *device() const override;
    bool connectToServer(std::chrono::milliseconds timeout) override;
    void disconnectFromServer() override;
    bool isConnected() const override;
    void sendMessage(const IMessage &message) override;
    void sendCommand(const IClientCommand &command) override;

public slots:
    void onReadyRead() override;
    void onErrorOccurred(QLocalSocket::LocalSocketError error);

private slots:
    void onSocketConnected();
    void onSocketDisconnected();

private:
    bool connectInProcess();

    QLocalSocket *m_socket;
    bool m_peerRejected = false;
};

} // namespace Instora::ClientIPC
