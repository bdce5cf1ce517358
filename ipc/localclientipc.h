#pragma once

#include "ipc/iipc.h"

#include <QLocalSocket>

namespace Instora::ClientIPC {

// The front end's side of the service connection, over a local socket it owns. A
// server that runs under another account than ours is refused right after connecting.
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
    QLocalSocket *m_socket;
    bool m_peerRejected = false;
};

} // namespace Instora::ClientIPC
