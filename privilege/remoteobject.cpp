/*
 * Keeps one local-socket connection per remote object and runs the exchanges on it.
 * connectToServer() reuses a live connection or has authorize() make one, then asks the server to
 * create an object of this type. Commands follow one at a time, each reply being read before the
 * next request. A reply that is missing or out of order ends the connection, because later answers
 * could no longer be matched to their commands. The server's side is here too: a reply object that
 * answers once, and a check that a handler read all its arguments.
 */
#include "privilege/remoteobject.h"

#include "ipc/packet.h"

#include "core/logging.h"
#include "privilege/remoteclient.h"

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QThread>

#include <atomic>

namespace Instora::PrivilegeManager {

namespace {
// Shared by all remote objects on all threads, hence atomic.
std::atomic<int> s_channelTimeoutMs{Constants::ChannelTimeoutMs};
const QString ClientTypeName = QStringLiteral("RemoteClientPrivate");
constexpr int FlushOnCloseMs = 5000;
} // namespace

int RemoteObject::channelTimeoutMs()
{
    return s_channelTimeoutMs.load();
}

void RemoteObject::setChannelTimeoutMsForTesting(int timeoutMs)
{
    // Zero or a negative value restores the default, so a test can undo its change.
    s_channelTimeoutMs.store(timeoutMs > 0 ? timeoutMs : Constants::ChannelTimeoutMs);
}

RemoteObject::RemoteObject(const QString &type, QObject *parent) : QObject(parent), m_type(type) {}

// Closes in order where it can: buffered bytes leave first, then the socket disconnects, then it
// is deleted.
RemoteObject::~RemoteObject()
{
    if (!m_socket)
        return;
    // Qt sockets may be waited on only from their own thread, so elsewhere the socket is deleted
    // without flushing. Objects of the client type skip the flush as well.
    if (m_socket->thread() == QThread::currentThread() && m_type != ClientTypeName) {
        if (m_socket->state() == QLocalSocket::ConnectedState) {
            // Let what is still buffered leave, for at most a few seconds in all. The wait is
            // on the socket alone: an event loop in a destructor would deliver events to
            // whatever is being taken down around this object.
            const QDeadlineTimer deadline(FlushOnCloseMs);
            // The deadline covers all rounds together: if the first wait takes 3000 of the 5000
            // ms, the next gets at most 2000.
            while (m_socket->bytesToWrite() > 0
                   && m_socket->state() == QLocalSocket::ConnectedState && !deadline.hasExpired()) {
                if (!m_socket->waitForBytesWritten(int(deadline.remainingTime())))
                    break;
            }
            m_socket->disconnectFromServer();
            // The disconnect may already be complete, and waiting on an unconnected socket would
            // fail and log a false warning.
            if (m_socket->state() != QLocalSocket::UnconnectedState
                && !m_socket->waitForDisconnected(channelTimeoutMs()))
                qWarning() << "Error while disconnecting from remote server:" << m_socket->error();
        }
    }
    delete m_socket;
    m_socket = nullptr;
}

// Connects and proves both sides to each other in a fixed order: the server's account, the
// server's proof of the key, and only then the Authorize command that carries the key. Returns
// true with m_socket set, or false with no connection left.
bool RemoteObject::authorize()
{
    if (keepsConnection() && m_socket->state() == QLocalSocket::ConnectedState)
        return true;
    // What is left here is a socket that is no longer connected, and it must go before m_socket is
    // set again.
    dropConnection();

    RemoteClient *client = RemoteClient::instance();
    const QString name = client->socketName();
    const QString key = client->authorizationKey();
    const int timeout = channelTimeoutMs();

    // Held in a local variable until the server is accepted, so the early returns delete it and
    // leave m_socket null.
    auto *socket = new QLocalSocket;
    socket->connectToServer(name, QIODevice::ReadWrite);
    if (!socket->waitForConnected(timeout)) {
        qCWarning(lcService) << "RemoteObject::authorize" << m_type << "failed to connect to"
                             << name << ":" << socket->errorString();
        delete socket;
        return false;
    }
    if (!client->acceptsServer(socket->socketDescriptor())) {
        qCWarning(lcService) << "RemoteObject::authorize" << m_type << "refusing server at" << name
                             << ": it does not run as an accepted account";
        delete socket;
        return false;
    }
    // An empty key is refused before any proof is asked for, since it could prove nothing.
    if (key.isEmpty() || !serverProvesKey(socket, key, timeout)) {
        qCWarning(lcService) << "RemoteObject::authorize" << m_type << "refusing server at" << name
                             << ": it cannot prove it holds the key";
        delete socket;
        return false;
    }
    qCDebug(lcService) << "RemoteObject::authorize" << m_type << "connected to" << name;
    // From here on the shared helpers work on this socket, and failure is cleaned up by
    // dropConnection().
    m_socket = socket;
    // When this thread ends, nobody processes the socket's events any more: its state
    // would keep reading "connected" after the server has gone. Closed here, on its own
    // thread, and marked, so that the next use from another thread drops it.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // Shared between this object and the lambda below, so the flag stays valid whichever of the
    // two goes first.
    m_socketThreadEnded = ended;
    // The direct connection runs the lambda on the ending thread itself, whose event loop no
    // longer delivers queued calls. With the socket as context, deleting the socket also removes
    // the connection, so the lambda cannot meet a deleted one.
    QObject::connect(
        QThread::currentThread(), &QThread::finished, socket,
        [socket, ended] {
            socket->abort();
            ended->store(true, std::memory_order_release);
        },
        Qt::DirectConnection);
    writeData(Constants::Authorize, key);
    // The answer is read only if the request left completely; otherwise the wait for it would be
    // in vain.
    const bool accepted = waitForWritten() && readData<bool>(Constants::Authorize);
    if (accepted)
        return true;
    qCWarning(lcService) << "RemoteObject::authorize" << m_type << "key rejected by server at"
                         << name;
    dropConnection();
    return false;
}

// True means that the server holds an object of this type for this connection. A kept connection
// returns early, so the arguments count only when a new one is made.
bool RemoteObject::connectToServer(const QList<QVariant> &arguments)
{
    if (!RemoteClient::instance()->isRoutingEnabled())
        return false;
    if (keepsConnection() && m_socket->state() == QLocalSocket::ConnectedState)
        return true;
    if (!authorize())
        return false;

    QByteArray payload;
    {
        QDataStream stream(&payload, QIODevice::WriteOnly);
        // Stream settings must be in place before the first value is written, or the two sides
        // would encode it differently.
        prepareChannelStream(stream);
        // The type goes first, because the server needs it to know what the arguments after it are
        // for.
        stream << m_type;
        for (const QVariant &argument : arguments)
            stream << argument;
    }
    sendChannelPacket(m_socket, Constants::Create, payload);
    QString answer;
    if (waitForWritten())
        answer = readData<QString>(Constants::Create);
    // A failed write leaves the answer empty, which ends up in the same failure path as a wrong
    // reply.
    if (answer == Constants::DefaultReply)
        return true;
    qWarning().noquote() << QStringLiteral("RemoteObject: unexpected Create reply '%1' — server may "
                                           "have timed out or disconnected")
                                .arg(answer);
    // An authorized connection without a remote object is of no use, and if kept it would pass as
    // ready on the next call.
    dropConnection();
    return false;
}

bool RemoteObject::isConnectedToServer() const
{
    // keepsConnection() must come first: it may delete the socket, and the last test dereferences
    // it.
    return keepsConnection() && RemoteClient::instance()->isRoutingEnabled()
        && m_socket->state() == QLocalSocket::ConnectedState;
}

// Tells whether m_socket may be used, and despite being const it drops a socket whose thread has
// ended. A true result does not mean connected; callers test the state themselves.
bool RemoteObject::keepsConnection() const
{
    if (!m_socket)
        return false;
    // The acquire pairs with the release store in authorize(), so the abort made on the ended
    // thread is complete before the socket is deleted here.
    if (m_socketThreadEnded && m_socketThreadEnded->load(std::memory_order_acquire)) {
        qCDebug(lcService) << "RemoteObject:" << m_type
                           << "drops a connection whose thread has ended";
        dropConnection();
        return false;
    }
    return true;
}

bool RemoteObject::waitForWritten() const
{
    return m_socket && waitUntilWritten(m_socket, channelTimeoutMs());
}

// Returns the payload only for a reply in step with the exchange. In all other cases it logs the
// reason and drops the connection, which is how RemoteFileEngine::call() recognises a failed read.
std::optional<QByteArray> RemoteObject::readReplyPayload(const QString &command) const
{
    QByteArray payload;
    QByteArray word;
    // Without a socket the result is treated as a timeout, and the warning then says "not
    // connected".
    const ReplyStatus status = m_socket ? readReply(m_socket, channelTimeoutMs(), &payload, &word)
                                        : ReplyStatus::TimedOut;
    switch (status) {
    case ReplyStatus::Received:
        return payload;
    case ReplyStatus::OtherCommand:
        qWarning().noquote() << QStringLiteral("RemoteObject: unexpected reply type for command "
                                               "'%1': %2")
                                    .arg(command, QString::fromLatin1(word));
        break;
    case ReplyStatus::TimedOut:
        qWarning().noquote() << QStringLiteral("RemoteObject: no reply for command '%1' — socket "
                                               "error: %2")
                                    .arg(command, m_socket ? m_socket->errorString()
                                                           : QStringLiteral("not connected"));
        break;
    case ReplyStatus::Refused:
        qWarning().noquote() << QStringLiteral("RemoteObject: refusing the reply to command '%1': "
                                               "its length is out of bounds")
                                    .arg(command);
        break;
    }
    // The channel is out of step now: whatever arrives later belongs to this command.
    dropConnection();
    return std::nullopt;
}

// Only logs a mismatch. The connection stays, since a reply did arrive and the channel is still in
// step.
void RemoteObject::checkDefaultReply(const QString &command, const QString &answer) const
{
    if (answer != Constants::DefaultReply)
        qWarning().noquote() << QStringLiteral("RemoteObject: unexpected reply for command '%1': "
                                               "'%2'")
                                    .arg(command, answer);
}

// Can be called repeatedly, as it does nothing without a socket. abort() discards unsent data,
// unlike the destructor, which tries to flush it.
void RemoteObject::dropConnection() const
{
    if (!m_socket)
        return;
    m_socket->abort();
    delete m_socket;
    m_socket = nullptr;
    // The flag belongs to the old socket; kept, it would condemn the next one.
    m_socketThreadEnded.reset();
}

// ---------------------------------------------------------------------------------------

RemoteServerReply::~RemoteServerReply()
{
    // Ends a command whose handler gave no answer, so the client does not wait until its timeout.
    send(Constants::DefaultReply);
}

bool RemoteServerReply::canSend() const
{
    // One command gets one reply. A second would be taken by the client as the answer to its next
    // command.
    return !m_replied && m_socket && m_socket->state() == QLocalSocket::ConnectedState;
}

void RemoteServerReply::sendPayload(const QByteArray &payload)
{
    // A reply the channel cannot carry would leave the client waiting out its whole
    // window for an answer that never comes: an empty reply goes instead, which ends
    // the exchange at once and decodes as nothing.
    const std::optional<qint32> length = Core::packetLength(Constants::Reply.size(), payload.size());
    // Two cases are caught: no length could be computed for the packet, or the length is one the
    // channel does not accept.
    if (!length || Core::isUnacceptablePacketLength(*length)) {
        qCWarning(lcService) << "A reply of" << payload.size()
                             << "bytes is longer than the channel carries; an empty reply is sent instead";
        sendChannelPacket(m_socket, Constants::Reply, QByteArray());
    } else {
        sendChannelPacket(m_socket, Constants::Reply, payload);
    }
    // Set for the empty substitute too, as that also counts as the one reply.
    m_replied = true;
}

// Runs when the handler's scope ends, after its last read. Reading past the end and leaving bytes
// over both mean that the two sides disagree on the arguments; this is logged and nothing is
// repaired.
StreamChecker::~StreamChecker()
{
    if (m_stream->status() != QDataStream::Ok || !m_stream->atEnd())
        qCWarning(lcService) << "Handler left unread bytes in stream for command:" << *m_command;
}

} // namespace Instora::PrivilegeManager
