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
#include <QScopeGuard>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Instora::ServerIPC {

namespace {

// How long a probe waits for an existing socket to answer before we call it live.
constexpr int kProbeTimeoutMs = 500;

// How many connections may wait at the socket before new ones are held off.
constexpr int kListenBacklog = 50;

// The file a server name stands for, resolved the way QLocalSocket resolves it.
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

// Removes the socket at the path only while it is still the one with this identity, so
// never one that another listener put there after it was looked at.
void removeSocketIfSame(const QByteArray &path, dev_t device, ino_t inode)
{
    struct stat info = {};
    if (::lstat(path.constData(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_dev == device
        && info.st_ino == inode)
        ::unlink(path.constData());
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

LocalServer::LocalServer(QObject *parent) : ServerBase(parent) {}

LocalServer::~LocalServer()
{
    close();
}

bool LocalServer::listen(const QString &name)
{
    if (m_listener >= 0) {
        if (name == m_name)
            return true;
        unpublish();
        stopListening();
    }

    const QString path = socketPath(name);
    QString failure;
    Publication outcome = publish(path, &failure);
    if (outcome == Publication::Published) {
        m_name = name;
        return true;
    }
    if (outcome == Publication::Failed) {
        qCWarning(lcServiceIPC) << "Cannot listen to IPC socket" << name << ":" << failure
                                << "- check socket directory permissions";
        return false;
    }

    // Only a socket can be stale. Anything else at the name (a file, a folder, a link)
    // also refuses a connection, but it is someone's data, not our leftover. The one
    // probed is the one removed: another service clearing the same leftover at the same
    // time may have published its own socket there meanwhile.
    struct stat probed = {};
    if (::lstat(QFile::encodeName(path).constData(), &probed) != 0 || !S_ISSOCK(probed.st_mode)) {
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
    removeSocketIfSame(QFile::encodeName(path), probed.st_dev, probed.st_ino);
    outcome = publish(path, &failure);
    if (outcome == Publication::Published) {
        m_name = name;
        return true;
    }
    qCWarning(lcServiceIPC) << "IPC socket" << name
                            << "still unavailable after removing stale socket:" << failure
                            << "- another service instance is likely running";
    return false;
}

LocalServer::Publication LocalServer::publish(const QString &path, QString *failure)
{
    const auto failed = [failure](const char *step, int error) {
        *failure = QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(::strerror(error)));
        return error == EEXIST ? Publication::NameTaken : Publication::Failed;
    };
    const QByteArray target = QFile::encodeName(path);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The socket is made in a folder of its own beside the name, which only we can enter,
    // and is given its name once only our account may connect to it; a link, unlike a
    // rename, never replaces whatever has the name by then.
    QByteArray folder = target + "XXXXXX";
    if (folder.size() + 2 >= qsizetype(sizeof(address.sun_path)))
        return failed("bind", ENAMETOOLONG);
    if (!::mkdtemp(folder.data()))
        return failed("mkdtemp", errno);
    const QByteArray temporary = folder + "/s";
    const auto tidy = qScopeGuard([&] {
        ::unlink(temporary.constData());
        ::rmdir(folder.constData());
    });
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0)
        return failed("socket", errno);
    auto closeListener = qScopeGuard([listener] { ::close(listener); });
    std::memcpy(address.sun_path, temporary.constData(), size_t(temporary.size()));
    if (::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0)
        return failed("bind", errno);
    if (::chmod(temporary.constData(), S_IRWXU) != 0)
        return failed("chmod", errno);
    if (::listen(listener, kListenBacklog) != 0)
        return failed("listen", errno);
    struct stat published = {};
    if (::lstat(temporary.constData(), &published) != 0)
        return failed("lstat", errno);
    if (::link(temporary.constData(), target.constData()) != 0) {
        const int error = errno;
        // A file system without hard links: the name is taken by a rename, when free.
        const bool noLinks = error == EPERM || error == EOPNOTSUPP;
        if (!noLinks)
            return failed("link", error);
        if (entryAt(path) != Entry::None)
            return failed("rename", EEXIST);
        if (::rename(temporary.constData(), target.constData()) != 0)
            return failed("rename", errno);
    }

    closeListener.dismiss();
    m_listener = listener;
    m_path = path;
    m_device = published.st_dev;
    m_inode = published.st_ino;
    m_notifier = new QSocketNotifier(qintptr(listener), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &LocalServer::onNewConnection);
    return Publication::Published;
}

// Removes the socket file only while it is still the one this server published.
void LocalServer::unpublish()
{
    const QString path = std::exchange(m_path, QString());
    if (path.isEmpty())
        return;
    removeSocketIfSame(QFile::encodeName(path), m_device, m_inode);
}

void LocalServer::stopListening()
{
    // Perhaps from within the notifier's own signal.
    if (QSocketNotifier *notifier = std::exchange(m_notifier, nullptr)) {
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    if (m_listener >= 0)
        ::close(std::exchange(m_listener, -1));
}

int LocalServer::withdraw()
{
    if (m_listener < 0)
        return 0;
    unpublish();
    // A client that found the name before it went is refused from here on, so nothing
    // joins the queue after it has been emptied.
    ::shutdown(m_listener, SHUT_RD);
    const int taken = takePendingConnections();
    stopListening();
    return taken;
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
    unpublish();
    stopListening();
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
    takePendingConnections();
}

int LocalServer::takePendingConnections()
{
    int taken = 0;
    while (m_listener >= 0) {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED)
                continue;
            if (error != EAGAIN && error != EWOULDBLOCK) {
                // Out of descriptors, say: the clients wait at the socket until one of
                // ours closes, rather than the notifier spinning meanwhile.
                qCWarning(lcServiceIPC).noquote()
                    << "Cannot accept a connection on" << m_name << ":" << QString::fromLocal8Bit(::strerror(error));
                if (m_notifier)
                    m_notifier->setEnabled(false);
            }
            break;
        }
        auto *socket = new QLocalSocket;
        if (!socket->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
            qCWarning(lcServiceIPC).noquote() << "Cannot take up a connection on" << m_name << ":"
                                              << socket->errorString();
            ::close(fd);
            delete socket;
            continue;
        }
        if (!admits(socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        adopt(socket);
        ++taken;
    }
    return taken;
}

void LocalServer::adopt(QLocalSocket *socket)
{
    auto *connection = new LocalServerIPC(socket, this);
    m_connections.append(connection);
    connect(connection, &QObject::destroyed, this, [this, connection] {
        m_connections.removeAll(connection);
        // A descriptor is free again for a client held off by the lack of one.
        if (m_notifier)
            m_notifier->setEnabled(true);
    });
    emit newServerConnection(connection);
}

} // namespace Instora::ServerIPC
