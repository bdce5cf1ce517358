#include "ipc/localclientipc.h"

#include "core/logging.h"
#include "core/runonce.h"
#include "ipc/imessage.h"
#include "ipc/peeruid.h"

#include <QDir>
#include <QMutex>
#include <QSet>

#include <algorithm>
#include <limits>
#include <memory>
#include <unistd.h>

namespace Instora::ClientIPC {

namespace {
const QString DefaultSocketName = QStringLiteral("orvoclient_socket");
// Names the private folder when the system offers no runtime folder.
const QString RuntimeFolderName = QStringLiteral("orvoclient");

// The names (as paths, the way a local socket resolves them) of services that run in
// this process.
struct InProcessServers
{
    QMutex lock;
    QSet<QString> paths;
};

InProcessServers &inProcessServers()
{
    static InProcessServers servers;
    return servers;
}

QString resolvedSocketPath(const QString &name)
{
    if (name.startsWith(QLatin1Char('/')))
        return QDir::cleanPath(name);
    return QDir::cleanPath(QDir::tempPath() + QLatin1Char('/') + name);
}

} // namespace

void expectServerInThisProcess(const QString &socketName)
{
    if (socketName.isEmpty())
        return;
    InProcessServers &servers = inProcessServers();
    QMutexLocker locker(&servers.lock);
    servers.paths.insert(resolvedSocketPath(socketName));
}

QString defaultServiceSocketPath()
{
    const QString folder = Core::perUserRuntimeFolder(RuntimeFolderName);
    if (folder.isEmpty())
        return {};
    return folder + QLatin1Char('/') + DefaultSocketName;
}

LocalClientIPC::LocalClientIPC(QObject *parent) : IIPC(parent), m_socket(new QLocalSocket(this))
{
    connect(m_socket, &QLocalSocket::readyRead, this, &LocalClientIPC::onReadyRead);
    connect(m_socket, &QLocalSocket::connected, this, &LocalClientIPC::onSocketConnected);
    connect(m_socket, &QLocalSocket::disconnected, this, &LocalClientIPC::onSocketDisconnected);
    connect(m_socket, &QLocalSocket::errorOccurred, this, &LocalClientIPC::onErrorOccurred);
}

LocalClientIPC::~LocalClientIPC() = default;

QIODevice *LocalClientIPC::device() const
{
    return m_socket;
}

bool LocalClientIPC::connectToServer(std::chrono::milliseconds timeout)
{
    if (isConnected())
        return true;
    if (m_socket->state() != QLocalSocket::UnconnectedState)
        m_socket->abort();

    m_peerRejected = false;
    m_peerIsThisProcess = false;
    const QString name = endpoint().name.isEmpty() ? defaultServiceSocketPath() : endpoint().name;
    m_socket->connectToServer(name, QIODevice::ReadWrite);
    const auto wait = std::clamp<std::chrono::milliseconds::rep>(
        timeout.count(), 0, std::numeric_limits<int>::max());
    const bool ok = m_socket->waitForConnected(static_cast<int>(wait));
    if (m_peerRejected)
        return false; // already reported by onSocketConnected
    if (ok && isConnected())
        return true;

    const QString text = m_socket->errorString();
    if (m_socket->state() != QLocalSocket::UnconnectedState)
        m_socket->abort();
    emit errorOccurred(text);
    return false;
}

void LocalClientIPC::disconnectFromServer()
{
    if (isConnected())
        m_socket->disconnectFromServer();
}

bool LocalClientIPC::isConnected() const
{
    return m_socket->state() == QLocalSocket::ConnectedState;
}

void LocalClientIPC::sendMessage(const IMessage &message)
{
    sendPacket(message.type(), message.serialize());
}

void LocalClientIPC::sendCommand(const IClientCommand &command)
{
    const std::unique_ptr<IMessage> message(command.toMessage());
    if (message)
        sendMessage(*message);
}

bool LocalClientIPC::expectsServerInThisProcess() const
{
    const QString name = endpoint().name.isEmpty() ? defaultServiceSocketPath() : endpoint().name;
    if (name.isEmpty())
        return false;
    InProcessServers &servers = inProcessServers();
    QMutexLocker locker(&servers.lock);
    return servers.paths.contains(resolvedSocketPath(name));
}

bool LocalClientIPC::isConnectedToThisProcess() const
{
    return isConnected() && m_peerIsThisProcess;
}

void LocalClientIPC::onReadyRead()
{
    readPackets(false);
}

void LocalClientIPC::onErrorOccurred(QLocalSocket::LocalSocketError)
{
    emit errorOccurred(m_socket->errorString());
}

void LocalClientIPC::onSocketConnected()
{
    // Only a server of our own account may receive what we send and answer us; at the
    // name of a service of this process, only this process.
    const uid_t self = ::geteuid();
    const qintptr descriptor = m_socket->socketDescriptor();
    const std::optional<uid_t> peer = IPC::peerUid(descriptor);
    QString text;
    if (!peer) {
        text = QStringLiteral("Refusing the connection to \"%1\": the owner of the socket cannot be determined")
                   .arg(m_socket->fullServerName());
    } else if (*peer != self) {
        text = QStringLiteral("Refusing the connection to \"%1\": the socket is served by user id %2, not by user "
                              "id %3")
                   .arg(m_socket->fullServerName(), QString::number(*peer), QString::number(self));
    } else {
        const std::optional<pid_t> process = IPC::peerPid(descriptor);
        m_peerIsThisProcess = process && *process == ::getpid();
        if (m_peerIsThisProcess || !expectsServerInThisProcess()) {
            emit connected();
            return;
        }
        text = QStringLiteral("Refusing the connection to \"%1\": the service of this process (%2) is expected "
                              "there, but process %3 serves it")
                   .arg(m_socket->fullServerName(), QString::number(::getpid()),
                        process ? QString::number(*process) : QStringLiteral("unknown"));
    }

    m_peerRejected = true;
    m_peerIsThisProcess = false;
    qCWarning(lcServiceIPC).noquote() << text;
    m_socket->abort();
    emit errorOccurred(text);
}

void LocalClientIPC::onSocketDisconnected()
{
    // A refused server was never announced as connected.
    if (!m_peerRejected)
        emit disconnected();
}

} // namespace Instora::ClientIPC
