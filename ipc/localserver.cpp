#include "ipc/localserver.h"

#include "core/logging.h"
#include "core/processutils.h"
#include "ipc/errorcodes.h"
#include "ipc/imessage.h"
#include "ipc/jsonrpcmessage.h"
#include "ipc/packet.h"
#include "ipc/peeruid.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>

#include <memory>
#include <utility>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Instora::ServerIPC {

namespace {

// How long a probe waits for an existing socket to answer before we call it live.
constexpr int kProbeTimeoutMs = 500;

// The file a server name stands for, resolved the way QLocalServer does.
QString socketPath(const QString &name)
{
    if (name.startsWith(QLatin1Char('/')))
        return name;
    return QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + name;
}

enum class Entry { None, Socket, Other };

// What is at the path itself (a link is not followed). A path that cannot be looked
// at counts as empty: listening there then fails with the system's own error.
Entry entryAt(const QString &path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return Entry::None;
    return S_ISSOCK(info.st_mode) ? Entry::Socket : Entry::Other;
}

// True only when nothing listens on the socket any more: the file is left over from a
// process that has gone, and removing it takes nothing from anyone.
bool isStaleSocket(const QString &name)
{
    QLocalSocket probe;
    probe.connectToServer(name);
    if (probe.waitForConnected(kProbeTimeoutMs)) {
        probe.abort();
        return false;
    }
    const QLocalSocket::LocalSocketError error = probe.error();
    probe.abort();
    return error == QLocalSocket::ConnectionRefusedError
        || error == QLocalSocket::ServerNotFoundError;
}

} // namespace

// ---------------------------------------------------------------------------------------

LocalServerIPC::LocalServerIPC(QLocalSocket *socket, QObject *parent)
    : ClientIPC::IIPC(parent), m_socket(socket)
{
    if (!socket)
        return;
    socket->setParent(this);
    connect(socket, &QLocalSocket::readyRead, this, &LocalServerIPC::onReadyRead);
    connect(socket, &QLocalSocket::disconnected, this, &LocalServerIPC::onDisconnected);
    connect(socket, &QLocalSocket::errorOccurred, this, &LocalServerIPC::onErrorOccurred);
}

LocalServerIPC::~LocalServerIPC() = default;

QIODevice *LocalServerIPC::device() const
{
    return m_socket;
}

bool LocalServerIPC::connectToServer(std::chrono::milliseconds)
{
    return isConnected();
}

void LocalServerIPC::disconnectFromServer()
{
    if (isConnected())
        m_socket->disconnectFromServer();
}

bool LocalServerIPC::isConnected() const
{
    return m_socket && m_socket->state() == QLocalSocket::ConnectedState;
}

void LocalServerIPC::sendMessage(const ClientIPC::IMessage &message)
{
    if (!m_socket)
        return;
    const QByteArray type = message.type();
    QByteArray payload = message.serialize();
    const std::optional<qint32> length = Core::packetLength(type.size(), payload.size());
    if (!length || Core::isUnacceptablePacketLength(*length)) {
        // The framing would drop it, and the client would wait for its reply for ever: a
        // reply goes as an error reply in its place.
        const auto *rpc = dynamic_cast<const ClientIPC::JsonRPCMessage *>(&message);
        if (rpc && rpc->isResponse()) {
            const QString text = QStringLiteral("The reply is larger than the %1 bytes a message may hold and cannot "
                                                "be sent")
                                     .arg(Core::maxPacketLength());
            qCWarning(lcServiceIPC).noquote() << text << QStringLiteral("(%1 bytes)").arg(payload.size());
            payload = ClientIPC::JsonRPCMessage::errorResponse(rpc->id(), int(ClientIPC::ErrorCode::InternalError), text)
                          .serialize();
        }
    }
    sendPacket(type, payload);
}

void LocalServerIPC::sendCommand(const ClientIPC::IClientCommand &command)
{
    const std::unique_ptr<ClientIPC::IMessage> message(command.toMessage());
    if (message)
        sendMessage(*message);
}

void LocalServerIPC::onDisconnected()
{
    emit disconnected();
    deleteLater();
}

void LocalServerIPC::onErrorOccurred(QLocalSocket::LocalSocketError)
{
    emit errorOccurred(m_socket ? m_socket->errorString() : QString());
}

// ---------------------------------------------------------------------------------------

LocalServer::LocalServer(QObject *parent) : ServerBase(parent), m_server(new QLocalServer(this))
{
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &LocalServer::onNewConnection);
}

LocalServer::~LocalServer()
{
    close();
}

bool LocalServer::listen(const QString &name)
{
    if (m_server->isListening()) {
        if (name == m_name)
            return true;
        m_server->close();
    }

    // With access options, QLocalServer publishes its socket by renaming it over
    // whatever file has the name, so an existing socket never shows up as "in use":
    // look for one first, so that a live listener is never replaced.
    const QString path = socketPath(name);
    bool inUse = entryAt(path) != Entry::None;
    if (!inUse) {
        if (m_server->listen(name)) {
            m_name = name;
            return true;
        }
        inUse = m_server->serverError() == QAbstractSocket::AddressInUseError;
    }

    if (!inUse) {
        qCWarning(lcServiceIPC) << "Cannot listen to IPC socket" << name << ":"
                                << m_server->errorString()
                                << "- check socket directory permissions";
        return false;
    }

    // Only a socket can be stale. Anything else at the name (a file, a folder, a link)
    // also refuses a connection, but it is someone's data, not our leftover.
    if (entryAt(path) != Entry::Socket) {
        qCWarning(lcServiceIPC) << "Cannot listen to IPC socket" << name << ":" << path
                                << "exists and is not a socket, leaving it in place";
        return false;
    }

    if (!isStaleSocket(name)) {
        qCWarning(lcServiceIPC) << "IPC socket" << name
                                << "is served by a running listener, leaving it in place"
                                << "- another service instance is likely running";
        return false;
    }

    qCWarning(lcServiceIPC) << "IPC socket" << name
                            << "is in use, removing stale socket and retrying...";
    QLocalServer::removeServer(name);
    if (m_server->listen(name)) {
        m_name = name;
        return true;
    }
    qCWarning(lcServiceIPC) << "IPC socket" << name
                            << "still unavailable after removing stale socket:"
                            << m_server->errorString()
                            << "- another service instance is likely running";
    return false;
}

int LocalServer::openInProcessConnection()
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return -1;
    // The service's end is taken up on the server's own thread; should the server go
    // first, the end is closed with the call that would have taken it.
    auto serviceEnd = std::shared_ptr<int>(new int(ends[0]), [](int *fd) {
        if (*fd >= 0)
            ::close(*fd);
        delete fd;
    });
    QMetaObject::invokeMethod(
        this,
        [this, serviceEnd] {
            auto *socket = new QLocalSocket;
            const int fd = std::exchange(*serviceEnd, -1);
            if (!socket->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
                qCWarning(lcServiceIPC).noquote()
                    << "Cannot take up the in-process connection:" << socket->errorString();
                ::close(fd);
                delete socket;
                return;
            }
            adopt(socket);
        },
        Qt::QueuedConnection);
    return ends[1];
}

void LocalServer::close()
{
    const QList<ClientIPC::IIPC *> closing = std::exchange(m_connections, {});
    QList<QPointer<ClientIPC::IIPC>> guarded;
    for (ClientIPC::IIPC *connection : closing)
        guarded.append(connection);
    // A receiver of disconnected may destroy other connections: go by guarded pointers.
    for (const QPointer<ClientIPC::IIPC> &connection : guarded) {
        if (connection)
            connection->disconnectFromServer();
    }
    if (m_server->isListening())
        m_server->close();
}

QString LocalServer::serverName() const
{
    return m_name;
}

QList<ClientIPC::IIPC *> LocalServer::connections() const
{
    return m_connections;
}

bool LocalServer::admits(QLocalSocket *socket) const
{
    const uid_t self = ::geteuid();
    const std::optional<uid_t> peer = IPC::peerUid(socket->socketDescriptor());
    if (!peer || *peer != self) {
        qCWarning(lcServiceIPC).nospace().noquote()
            << "Refusing IPC connection on \"" << m_name << "\" from user id "
            << (peer ? QString::number(*peer) : QStringLiteral("unknown")) << ": only user id " << self
            << " may connect";
        return false;
    }
    return true;
}

void LocalServer::onNewConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        if (!admits(socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        adopt(socket);
    }
}

void LocalServer::adopt(QLocalSocket *socket)
{
    auto *connection = new LocalServerIPC(socket, this);
    m_connections.append(connection);
    connect(connection, &QObject::destroyed, this, [this, connection] { m_connections.removeAll(connection); });
    emit newServerConnection(connection);
}

} // namespace Instora::ServerIPC
