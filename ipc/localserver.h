#pragma once

#include "ipc/iipc.h"

#include <QList>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QString>

QT_BEGIN_NAMESPACE
class QLocalServer;
QT_END_NAMESPACE

namespace Instora::ServerIPC {

// A listener that hands out one IIPC per accepted client.
class ServerBase : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual bool listen(const QString &name) = 0;
    virtual void close() = 0;
    virtual QString serverName() const = 0;
    virtual QList<ClientIPC::IIPC *> connections() const = 0;

signals:
    void newServerConnection(Instora::ClientIPC::IIPC *connection);
};

// One accepted connection. It deletes itself (deferred) once its socket disconnects.
class LocalServerIPC : public ClientIPC::IIPC
{
    Q_OBJECT
public:
    // Takes the socket as its child.
    explicit LocalServerIPC(QLocalSocket *socket, QObject *parent = nullptr);
    ~LocalServerIPC() override;

    QIODevice *device() const override;
    bool connectToServer(std::chrono::milliseconds timeout) override; // no effect
    void disconnectFromServer() override;
    bool isConnected() const override;
    void sendMessage(const ClientIPC::IMessage &message) override;
    void sendCommand(const ClientIPC::IClientCommand &command) override;

public slots:
    void onDisconnected();
    void onErrorOccurred(QLocalSocket::LocalSocketError error);

private:
    QPointer<QLocalSocket> m_socket;
};

// The service's listener on a local socket. The socket is reachable by our own account
// only, and a connection from another account is closed before anyone sees it. listen()
// replaces only a stale socket at its name: never a live one, and never an entry that
// is not a socket.
class LocalServer : public ServerBase
{
    Q_OBJECT
public:
    explicit LocalServer(QObject *parent = nullptr);
    ~LocalServer() override;

    bool listen(const QString &name) override;
    void close() override;
    QString serverName() const override;
    QList<ClientIPC::IIPC *> connections() const override;

    // Removes from `folder` the sockets that runs ended before they could remove them
    // (killed): entries named `prefix` and a process id whose process has gone, that are
    // sockets of this account and on which nobody listens. A live listener's socket, one
    // whose process still runs, and any entry that is not a socket stay. Returns how
    // many went.
    static int removeSocketsOfGoneProcesses(const QString &folder, const QString &prefix);

    // Admits only connections from this very process (a service that runs inside its
    // only front end); any other process, of this account or not, is refused. Set before
    // listen(): the clients of this process then accept only this listener at its name.
    void setOwnProcessOnly(bool ownProcessOnly) { m_ownProcessOnly = ownProcessOnly; }

public slots:
    void onNewConnection();

private:
    bool admits(QLocalSocket *socket) const;
    void listened(const QString &name);

    QLocalServer *m_server;
    bool m_ownProcessOnly = false;
    QString m_name;
    QList<ClientIPC::IIPC *> m_connections;
};

} // namespace Instora::ServerIPC
