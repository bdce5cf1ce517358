#pragma once

#include "ipc/iipc.h"

#include <QList>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QString>

#include <sys/types.h>

QT_BEGIN_NAMESPACE
class QSocketNotifier;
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
// is not a socket; and the server removes only the socket file it made itself.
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

    // A connection that no other process can reach: one end of a new connected pair of
    // sockets becomes a connection of this server (announced through
    // newServerConnection from the server's thread, like an accepted one), and the other
    // end is returned, owned by the caller, for a front end of this process. Neither end
    // has a name anywhere. -1, with errno set, when no pair can be made. May be called on
    // any thread while the server exists.
    int openInProcessConnection();

    // Stops listening without losing a client that already reached the socket: first its
    // name goes (a new client finds nobody there, and a client that found the name a
    // moment ago is refused), then every connection waiting at the socket is taken up,
    // announced through newServerConnection before this returns. The connections held
    // stay. Returns how many were taken up; 0 when the server was not listening.
    int withdraw();

public slots:
    void onNewConnection();

private:
    enum class Publication { Published, NameTaken, Failed };
    Publication publish(const QString &path, QString *failure);
    void unpublish();
    void stopListening();
    int takePendingConnections();
    bool admits(QLocalSocket *socket) const;
    void adopt(QLocalSocket *socket);

    int m_listener = -1;
    QSocketNotifier *m_notifier = nullptr;
    QString m_name;
    QString m_path; // the socket file while this server's own socket is published there
    dev_t m_device = 0;
    ino_t m_inode = 0;
    QList<ClientIPC::IIPC *> m_connections;
};

} // namespace Instora::ServerIPC
