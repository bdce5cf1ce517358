/*
 * Connects a front end to the installation service, either through a local socket found by name or
 * through a descriptor handed over by a service in the same process. connectToServer picks the
 * route from the endpoint name. A named socket passes through onSocketConnected, which checks the
 * peer's user id before announcing the connection, while the in-process route announces it itself.
 * Both share one QLocalSocket, whose incoming data goes through onReadyRead to the packet reader
 * of the base class.
 */
#include "ipc/localclientipc.h"

#include "core/logging.h"
#include "core/runonce.h"
#include "ipc/imessage.h"
#include "ipc/peeruid.h"

#include <QMutex>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <unistd.h>

namespace Instora::ClientIPC {

namespace {
const QString DefaultSocketName = QStringLiteral("orvoclient_socket");
// Names the private folder when the system offers no runtime folder.
const QString RuntimeFolderName = QStringLiteral("orvoclient");

// The service of this process, while one is published.
struct InProcessService
{
    QMutex lock;
    // Empty while no service is published; read, called and replaced only with the lock held.
    std::function<int()> open;
};

InProcessService &inProcessService()
{
    // Created on first use, so it is ready even for a caller that runs during static
    // initialisation.
    static InProcessService service;
    return service;
}

} // namespace

QString inProcessServiceName()
{
    return QStringLiteral("inprocess:service");
}

bool publishInProcessService(std::function<int()> open)
{
    InProcessService &service = inProcessService();
    QMutexLocker locker(&service.lock);
    // An empty function is turned away too, since an empty `open` is the mark for "nothing
    // published".
    if (service.open || !open)
        return false;
    service.open = std::move(open);
    return true;
}

void withdrawInProcessService()
{
    InProcessService &service = inProcessService();
    // Waits for a connection attempt that is inside `open`, because connectInProcess holds the
    // same lock around that call.
    QMutexLocker locker(&service.lock);
    service.open = nullptr;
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
    // QLocalSocket starts a new connection only from the unconnected state, so a half-finished
    // attempt is dropped first.
    if (m_socket->state() != QLocalSocket::UnconnectedState)
        m_socket->abort();

    // Left set from an earlier refusal, the flag would make a good connection return false and
    // swallow its later disconnected signal.
    m_peerRejected = false;
    if (endpoint().name == inProcessServiceName())
        return connectInProcess();
    const QString name = endpoint().name.isEmpty() ? defaultServiceSocketPath() : endpoint().name;
    m_socket->connectToServer(name, QIODevice::ReadWrite);
    // waitForConnected takes an int and reads -1 as waiting without limit. A timeout of -1 ms
    // therefore becomes 0, and one too large for an int becomes the largest int.
    const auto wait = std::clamp<std::chrono::milliseconds::rep>(
        timeout.count(), 0, std::numeric_limits<int>::max());
    const bool ok = m_socket->waitForConnected(static_cast<int>(wait));
    if (m_peerRejected)
        return false; // already reported by onSocketConnected
    // The state is checked again because a receiver of connected may already have disconnected.
    if (ok && isConnected())
        return true;

    // Read before abort(), so that the text still describes the failed attempt.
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
    // A command that yields no message sends nothing and reports no error.
    if (message)
        sendMessage(*message);
}

bool LocalClientIPC::connectInProcess()
{
    QString failure;
    int descriptor = -1;
    {
        InProcessService &service = inProcessService();
        // The lock spans the call to `open`, so that function must not publish or withdraw a
        // service itself: the mutex is not recursive. It is released before any signal below is
        // emitted, which leaves receivers free to do both.
        QMutexLocker locker(&service.lock);
        if (!service.open) {
            failure = QStringLiteral("The installation service of this process is not running");
        } else {
            descriptor = service.open();
            if (descriptor < 0)
                failure = QStringLiteral("Cannot open a connection to the installation service of this process: %1")
                              .arg(QString::fromLocal8Bit(::strerror(errno)));
        }
    }
    if (descriptor >= 0) {
        // The socket owns the descriptor once it has taken it.
        if (m_socket->setSocketDescriptor(descriptor, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
            // setSocketDescriptor adopts a socket that is already connected, so onSocketConnected
            // and its peer check are not part of this route and connected has to be emitted here.
            emit connected();
            return true;
        }
        failure = QStringLiteral("Cannot use the connection to the installation service of this process: %1")
                      .arg(m_socket->errorString());
        m_socket->abort();
        ::close(descriptor);
    }
    qCWarning(lcServiceIPC).noquote() << failure;
    emit errorOccurred(failure);
    return false;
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
    // Only a server of our own account may receive what we send and answer us.
    const uid_t self = ::geteuid();
    const qintptr descriptor = m_socket->socketDescriptor();
    const std::optional<uid_t> peer = IPC::peerUid(descriptor);
    QString text;
    // An owner that cannot be determined is refused just like a foreign one.
    if (!peer) {
        text = QStringLiteral("Refusing the connection to \"%1\": the owner of the socket cannot be determined")
                   .arg(m_socket->fullServerName());
    } else if (*peer != self) {
        // The ids must be equal, with no exception for root: if ours is 1000 and the peer's is 0,
        // the connection is refused.
        text = QStringLiteral("Refusing the connection to \"%1\": the socket is served by user id %2, not by user "
                              "id %3")
                   .arg(m_socket->fullServerName(), QString::number(*peer), QString::number(self));
    } else {
        emit connected();
        return;
    }

    // Set before abort(), which can emit disconnected while it runs; onSocketDisconnected must
    // already see the flag then. connectToServer reads it afterwards to avoid reporting the
    // refusal again.
    m_peerRejected = true;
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
