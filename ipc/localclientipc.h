#pragma once

#include "ipc/iipc.h"

#include <QLocalSocket>

namespace Instora::ClientIPC {

// The service's default socket, "orvoclient_socket" in the user's private runtime folder
// (never in the shared temp folder, where another account could listen first). Empty
// when no private folder can be had.
QString defaultServiceSocketPath();

// Records that the service at this socket name runs inside this very process (its
// listener admits no other process): every connection of this process to the name is
// then refused unless this process is the one that listens, so that another process of
// the account that takes the name over is never spoken to. Kept for the life of the
// process.
void expectServerInThisProcess(const QString &socketName);

// The front end's side of the service connection, over a local socket it owns. A
// server that runs under another account than ours is refused right after connecting,
// and so is any other process at a name whose service runs in this process.
// An endpoint without a name means defaultServiceSocketPath(); a given name is used as
// given.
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

    // The endpoint names a service of this process (expectServerInThisProcess).
    bool expectsServerInThisProcess() const;
    // Connected, and the listener was proven to be this process.
    bool isConnectedToThisProcess() const;

public slots:
    void onReadyRead() override;
    void onErrorOccurred(QLocalSocket::LocalSocketError error);

private slots:
    void onSocketConnected();
    void onSocketDisconnected();

private:
    QLocalSocket *m_socket;
    bool m_peerRejected = false;
    bool m_peerIsThisProcess = false;
};

} // namespace Instora::ClientIPC
