#pragma once

#include "privilege/peeridentity.h"
#include "privilege/remoteobject.h"
#include "privilege/remoteserver.h"

#include <QList>
#include <QLocalServer>
#include <QThread>

QT_BEGIN_NAMESPACE
class QLocalSocket;
QT_END_NAMESPACE

namespace Instora::PrivilegeManager {

// The listening half of the privileged server; lives on the server thread.
class LocalServer : public QLocalServer
{
    Q_OBJECT

public:
    LocalServer(const QString &path, const QString &key, const PeerIdentity &acceptedPeer,
                const QList<HandlerFactory> &factories);
    ~LocalServer() override;

    QString publishedPath() const { return m_publishedPath; }
    QString failure() const { return m_failure; }

Q_SIGNALS:
    void shutdownRequested();
    // A connection presented the key: only such a client keeps the server alive.
    void connectionAuthorised();

public Q_SLOTS:
    // Ends every connection thread (each within one poll interval, even while its
    // client stays connected) and announces the end.
    void shutdown();

protected:
    void incomingConnection(quintptr socketDescriptor) override;

private:
    QString m_key;
    PeerIdentity m_acceptedPeer;
    QList<HandlerFactory> m_factories;
    QString m_publishedPath;
    RemoteServer::Publication m_publication;
    QString m_failure;
    bool m_shuttingDown = false;
};

// One accepted connection, served on its own thread with its own handlers.
class RemoteServerConnection : public QThread
{
    Q_OBJECT

public:
    RemoteServerConnection(qintptr socketDescriptor, const QString &key,
                           const PeerIdentity &acceptedPeer, const QList<HandlerFactory> &factories,
                           QObject *parent);

Q_SIGNALS:
    void shutdownRequested();
    // Emitted on the connection's thread each time "Authorize" is answered true.
    void authorised();

protected:
    void run() override;

private:
    struct State;
    // Decides one packet; false when the connection is to end.
    bool decide(QLocalSocket &socket, State &state, const QByteArray &word,
                const QByteArray &payload);
    bool peerAccepted(QLocalSocket &socket, State &state) const;
    void dispatch(State &state, RemoteServerReply &reply, const QString &command,
                  QDataStream &arguments);

    qintptr m_descriptor;
    QString m_key;
    PeerIdentity m_acceptedPeer;
    QList<HandlerFactory> m_factories;
};

} // namespace Instora::PrivilegeManager
