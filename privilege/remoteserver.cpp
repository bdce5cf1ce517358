/*
 * Publishes a Unix socket for one account and lets clients that present the right key run commands
 * through handlers in this process. RemoteServer stays on its creator's thread, while the
 * LocalServer it starts moves to a server thread and opens a further thread for each connection it
 * serves. Such a thread reads packets in a loop: decide() settles key proof, authorisation and
 * shutdown, and dispatch() passes the rest to the handlers of that connection. Factories and
 * init() have to come before start(), which hands their values over. A shutdown request travels
 * the other way, from connection to LocalServer to RemoteServer, which then deletes itself.
 */
#include "privilege/remoteserver.h"

#include "core/fileutils.h"
#include "core/logging.h"
#include "core/paths.h"
#include "ipc/packet.h"
#include "privilege/remoteserver_p.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QRandomGenerator>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Instora::PrivilegeManager {

namespace {

// Read once, when a RemoteServerPrivate is built, so a new value affects only servers created
// afterwards.
std::atomic<int> s_watchdogIntervalMs{30000};

// The size of the path field of a Unix socket address with its terminating zero, as
// the most restrictive system we know has it; Linux allows 108.
constexpr qsizetype SocketPathLimit = 104;
constexpr int ListenBacklog = 128;
// How long a refusal or a final answer may take to leave before the connection closes.
constexpr int FinalWriteMs = 1000;

// Takes the error number as an argument so that a caller can save errno before a clean-up call
// such as close() overwrites it.
QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Lets the last answer leave, then closes the connection for good.
void closeConnection(QLocalSocket &socket)
{
    // abort() discards what is still unsent, so the wait has to come first or the client could
    // miss its answer.
    waitUntilWritten(&socket, FinalWriteMs);
    socket.abort();
}

} // namespace

// ---------------------------------------------------------------------------------------

class RemoteServerPrivate
{
public:
    explicit RemoteServerPrivate(RemoteServer *server) : q(server)
    {
        watchdog.setSingleShot(true);
        watchdog.setInterval(s_watchdogIntervalMs.load());
    }

    RemoteServer *q;
    // Null until start() succeeds, so it also serves as the "started" flag. After that it belongs
    // to serverThread and is deleted there when the thread finishes.
    LocalServer *server = nullptr;
    QString key = Constants::fallbackAuthorizationKey();
    PeerIdentity acceptedPeer;
    QString socketPath;
    // Runs the event loop of LocalServer. It must have ended before this struct is deleted,
    // because destroying a running QThread aborts the process.
    QThread serverThread;
    Constants::Mode mode = Constants::Mode::Debug;
    QList<HandlerFactory> factories;
    QTimer watchdog;
    // Why the last start() failed; emptied by a successful one.
    QString failure;
};

RemoteServer::RemoteServer(QObject *parent) : QObject(parent), d(new RemoteServerPrivate(this))
{
    d->serverThread.setObjectName(QStringLiteral("RemoteServer"));
}

// quit() ends the event loop, and the finished signal then has LocalServer deleted on its own
// thread, which ends the connections and withdraws the socket name. wait() returns after that, so
// d can go. If the thread was never started, both calls return at once.
RemoteServer::~RemoteServer()
{
    d->serverThread.quit();
    d->serverThread.wait();
    delete d;
}

void RemoteServer::registerHandlerFactory(const HandlerFactory &factory)
{
    if (d->server) {
        qCCritical(lcService)
            << "RemoteServer::registerHandlerFactory() called after start() — factory ignored";
        return;
    }
    // start() passes this list on to LocalServer, and its order later decides which handler is
    // asked first.
    d->factories.append(factory);
}

void RemoteServer::init(const QString &socketName, const QString &key, Constants::Mode mode,
                        const PeerIdentity &acceptedPeer)
{
    // A bare name is placed in the temporary folder: with /tmp as that folder, "abc" becomes
    // "/tmp/abc". An absolute path is kept as it is.
    d->socketPath = Core::isAbsolutePathString(socketName)
        ? socketName
        : QDir::tempPath() + QLatin1Char('/') + socketName;
    // Only Debug mode replaces an empty key. In other modes it stays empty and start() refuses to
    // run.
    d->key = key.isEmpty() && mode == Constants::Mode::Debug ? Constants::fallbackAuthorizationKey()
                                                             : key;
    d->mode = mode;
    d->acceptedPeer = acceptedPeer;
}

// Does nothing once the server runs. After a failure d->server is still null, so the call can be
// repeated.
void RemoteServer::start()
{
    if (d->server)
        return;
    // An empty key would let anyone who presents an empty text in.
    if (d->key.isEmpty()) {
        d->failure = QStringLiteral("Cannot start the privileged server on %1 : no authorization key was given")
                         .arg(d->socketPath);
        qCCritical(lcService).noquote() << d->failure;
        return;
    }
    // Built on the calling thread, so that a failure is known before start() returns. It has no
    // parent because Qt does not move an object with a parent to another thread.
    auto *server = new LocalServer(d->socketPath, d->key, d->acceptedPeer, d->factories);
    if (!server->isListening()) {
        d->failure = server->failure().isEmpty()
            ? QStringLiteral("Cannot start the privileged server on %1 : %2").arg(d->socketPath, server->errorString())
            : server->failure();
        qCCritical(lcService) << "RemoteServer failed to start on" << d->socketPath << ":" << d->failure;
        delete server;
        return;
    }
    d->server = server;
    d->failure.clear();
    qCDebug(lcService) << "RemoteServer listening on" << d->socketPath;
    server->moveToThread(&d->serverThread);
    connect(&d->serverThread, &QThread::finished, server, &QObject::deleteLater);
    // Both signals are emitted on the server thread and delivered through this object's event
    // loop, so the timer is touched only by its own thread. As deleteLater() is a target, a
    // RemoteServer has to be created with new.
    connect(server, &LocalServer::connectionAuthorised, this, &RemoteServer::restartWatchdog);
    connect(server, &LocalServer::shutdownRequested, this, &QObject::deleteLater);
    d->serverThread.start();

    // Only Production mode ends by itself when no client authorises in time. With 30000 ms, a
    // start at 0 and an authorisation at 20000 move the end to 50000.
    if (d->mode == Constants::Mode::Production) {
        connect(&d->watchdog, &QTimer::timeout, this, &QObject::deleteLater);
        d->watchdog.start();
    }
}

bool RemoteServer::isListening() const
{
    return d->server != nullptr;
}

QString RemoteServer::failure() const
{
    return d->failure;
}

QString RemoteServer::socketPath() const
{
    return d->socketPath;
}

void RemoteServer::restartWatchdog()
{
    // An inactive timer is left alone; otherwise an authorisation in another mode would start a
    // countdown that start() left out.
    if (d->watchdog.isActive())
        d->watchdog.start();
}

void RemoteServer::setWatchdogIntervalMsForTesting(int intervalMs)
{
    // Zero or a negative value restores the default of 30000 ms.
    s_watchdogIntervalMs.store(intervalMs > 0 ? intervalMs : 30000);
}

// Builds the socket inside a private folder, gives it its owner and mode there, and only then
// links it to the public name, so clients never see it half prepared. Returns a listening
// descriptor owned by the caller, or -1 with the reason in *error. On success *publication, if
// given, records what withdraw() needs.
qintptr RemoteServer::createSocketFor(const QString &path, const PeerIdentity &owner, QString *error,
                                      Publication *publication)
{
    const auto fail = [&](const QString &text) {
        qCCritical(lcService).noquote() << text;
        if (error)
            *error = text;
        return qintptr(-1);
    };

    uid_t ownerUid;
    // The process's own account needs no parsing. For another one the identity's text must be a
    // decimal user number: "1000" gives 1000, while a text that is no number ends the call.
    if (owner.matches(PeerIdentity::ofCurrentProcess())) {
        ownerUid = ::geteuid();
    } else {
        bool ok = false;
        ownerUid = owner.toString().toUInt(&ok, 10);
        if (!ok)
            return fail(QStringLiteral("Cannot hand the socket %1 to an unknown account").arg(path));
    }

    // The names as the file system and the clients' QLocalSocket see them: Linux keeps
    // the bytes it is given, so a normalised form would publish a name nobody asks for.
    const QFileInfo info(path);
    const QByteArray publicName = QFile::encodeName(path);
    const QByteArray folderName = QFile::encodeName(info.absolutePath());
    const QByteArray baseName = QFile::encodeName(info.fileName());
    // The longer of the two names counts. The private part adds 14 bytes, so a folder name may
    // have at most 89 and the public name at most 103, which leaves one byte for the terminating
    // zero.
    if (qMax(folderName.size() + qsizetype(sizeof("/.tav-XXXXXX/s")) - 1, publicName.size()) >= SocketPathLimit)
        return fail(QStringLiteral("Cannot create the socket %1 : the path is too long").arg(path));
    // The name is later used relative to folderFd, so it has to be a single entry of that folder.
    if (!Core::isPlainFileName(info.fileName()))
        return fail(QStringLiteral("Cannot create the socket %1 : the path names no file").arg(path));

    // The folder is looked up by name once; everything after that is done relative to
    // it, so that swapping it (or a folder on the way) for a link afterwards leads
    // nowhere. For another account it must be that account's private folder: root
    // makes nothing where anybody else could change it.
    const int folderFd = ::open(folderName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd < 0) {
        return fail(QStringLiteral("Cannot open the directory for the socket %1 : %2")
                        .arg(path, systemError(errno)));
    }
    struct stat folderInfo {};
    if (::fstat(folderFd, &folderInfo) != 0) {
        // Saved first, because close() may change errno.
        const int failure = errno;
        ::close(folderFd);
        return fail(QStringLiteral("Cannot open the directory for the socket %1 : %2").arg(path, systemError(failure)));
    }
    // The check uses the opened descriptor, not the name. The mask includes the set-id and sticky
    // bits, so 01700 is refused just as 0750 is. A socket for the process's own account skips this
    // test.
    if (ownerUid != ::geteuid() && (folderInfo.st_uid != ownerUid || (folderInfo.st_mode & 07777) != 0700)) {
        ::close(folderFd);
        return fail(QStringLiteral("Cannot create the socket %1 : its folder is not a private folder of account %2 "
                                   "(owned by it, mode 0700)")
                        .arg(path, QString::number(ownerUid)));
    }

    // A private folder beside the public name, made as mkdtemp makes one.
    static const char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray privateName;
    int made = -1;
    // A name already taken (EEXIST) leads to another try, up to 100 in all; a different error ends
    // the loop at once with errno intact for the message below.
    for (int attempt = 0; attempt < 100 && made != 0; ++attempt) {
        privateName = ".tav-";
        // sizeof counts the terminating zero as well, so bounded() gets 62 and yields an index
        // from 0 to 61.
        for (int i = 0; i < 6; ++i)
            privateName += Letters[QRandomGenerator::system()->bounded(int(sizeof(Letters) - 1))];
        made = ::mkdirat(folderFd, privateName.constData(), 0700);
        if (made != 0 && errno != EEXIST)
            break;
    }
    if (made != 0) {
        const int failure = errno;
        ::close(folderFd);
        return fail(QStringLiteral("Cannot create a directory for the socket %1 : %2").arg(path, systemError(failure)));
    }

    qintptr result = -1;
    QString failure;
    int listener = -1;
    const int privateFd = ::openat(folderFd, privateName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Bound through the open folder itself: no name on the way is looked up again.
    struct sockaddr_un address;
    // The zeroed structure supplies the terminating zero that memcpy() leaves out. The text is
    // short whatever the folder's real path: descriptor 12 gives "/proc/self/fd/12/s", 18 bytes.
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const QByteArray socketFile = "/proc/self/fd/" + QByteArray::number(privateFd) + "/s";
    std::memcpy(address.sun_path, socketFile.constData(), size_t(socketFile.size()));
    if (privateFd < 0) {
        failure = QStringLiteral("Cannot open the directory for the socket %1 : %2")
                      .arg(path, systemError(errno));
    } else if ((listener = ::socket(AF_UNIX, SOCK_STREAM, 0)) < 0
               || ::fcntl(listener, F_SETFD, FD_CLOEXEC) != 0
               || ::bind(listener, reinterpret_cast<const struct sockaddr *>(&address),
                         sizeof address)
                   != 0
               || ::listen(listener, ListenBacklog) != 0) {
        // The conditions stop at the first call that fails, so errno belongs to that one.
        failure = QStringLiteral("Cannot create the socket %1 : %2").arg(path, systemError(errno));
    } else if (::fchownat(privateFd, "s", ownerUid, gid_t(-1), AT_SYMLINK_NOFOLLOW) != 0
               || ::fchmodat(privateFd, "s", S_IRUSR | S_IWUSR, 0) != 0) {
        // Owner and mode 0600 are set before publishing; gid_t(-1) leaves the group unchanged.
        failure = QStringLiteral("Cannot hand the socket %1 to account %2 : %3")
                      .arg(path, QString::number(ownerUid), systemError(errno));
    } else if (::linkat(privateFd, "s", folderFd, baseName.constData(), 0) != 0) {
        // linkat() does not replace an existing entry: if the public name is taken, the call fails
        // and that entry stays as it was.
        failure = QStringLiteral("Cannot publish the socket %1 : %2").arg(path, systemError(errno));
    } else {
        result = listener;
    }

    // Done on success and failure alike. A published socket lives on under its second link, the
    // public name. The order matters, since AT_REMOVEDIR works only on an empty folder.
    if (privateFd >= 0) {
        ::unlinkat(privateFd, "s", 0);
        ::close(privateFd);
    }
    ::unlinkat(folderFd, privateName.constData(), AT_REMOVEDIR);
    // On success the listener passes to the caller and must stay open.
    if (result < 0 && listener >= 0)
        ::close(listener);
    struct stat published {};
    if (result >= 0 && publication
        && ::fstatat(folderFd, baseName.constData(), &published, AT_SYMLINK_NOFOLLOW) == 0) {
        // The folder descriptor now belongs to the publication and is closed by withdraw(). In the
        // other branch it is closed here and the publication is left untouched.
        publication->folderFd = folderFd;
        publication->name = baseName;
        publication->device = quint64(published.st_dev);
        publication->inode = quint64(published.st_ino);
    } else {
        ::close(folderFd);
    }
    if (result < 0)
        return fail(failure);
    return result;
}

void RemoteServer::withdraw(Publication &publication)
{
    if (publication.folderFd < 0)
        return;
    // Only the socket this server published: the account may have put something else
    // under the name since.
    struct stat info {};
    // Device and inode together identify the file, and AT_SYMLINK_NOFOLLOW compares the entry
    // itself, not what a link points to.
    if (::fstatat(publication.folderFd, publication.name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
        && quint64(info.st_dev) == publication.device && quint64(info.st_ino) == publication.inode)
        ::unlinkat(publication.folderFd, publication.name.constData(), 0);
    ::close(publication.folderFd);
    // Forgets the closed descriptor, because the LocalServer destructor calls this again after a
    // failed listen().
    publication = Publication();
}

// ---------------------------------------------------------------------------------------

LocalServer::LocalServer(const QString &path, const QString &key, const PeerIdentity &acceptedPeer,
                         const QList<HandlerFactory> &factories)
    : m_key(key), m_acceptedPeer(acceptedPeer), m_factories(factories)
{
    const qintptr descriptor = RemoteServer::createSocketFor(path, acceptedPeer, &m_failure, &m_publication);
    // Leaves the object not listening, with the reason in m_failure; start() checks for that.
    if (descriptor < 0)
        return;
    // Adopts the descriptor, which is listening already. If that fails, it is still ours to close
    // and the published name has to be withdrawn.
    if (listen(descriptor)) {
        m_publishedPath = path;
        return;
    }
    m_failure = errorString();
    ::close(int(descriptor));
    RemoteServer::withdraw(m_publication);
}

LocalServer::~LocalServer()
{
    // Connection threads come first: they are children of this object and must not be running when
    // it is destroyed.
    shutdown();
    close();
    RemoteServer::withdraw(m_publication);
}

void LocalServer::shutdown()
{
    // Set before the threads are collected, so that a connection arriving later is refused instead
    // of being left out of the wait.
    m_shuttingDown = true;
    const QList<QThread *> threads = findChildren<QThread *>();
    for (QThread *thread : threads) {
        // This is what ends the loop in run(), which has no exec() for quit() to leave. All
        // threads are asked before the first wait, so they wind down side by side. One that is
        // busy with a command finishes it first.
        thread->requestInterruption();
        thread->quit();
    }
    for (QThread *thread : threads)
        thread->wait();
    emit shutdownRequested();
}

void LocalServer::incomingConnection(quintptr socketDescriptor)
{
    if (m_shuttingDown) {
        // Nobody will serve it: close it, so that the client sees the end at once.
        ::close(int(socketDescriptor));
        return;
    }
    // Being a child of this object is what lets shutdown() find the thread. The descriptor passes
    // to the connection.
    auto *connection = new RemoteServerConnection(qintptr(socketDescriptor), m_key, m_acceptedPeer,
                                                  m_factories, this);
    connect(connection, &QThread::finished, connection, &QObject::deleteLater);
    // Emitted on the connection's thread but delivered on the server thread, so shutdown() does
    // not wait for the very thread it runs on.
    connect(connection, &RemoteServerConnection::shutdownRequested, this, &LocalServer::shutdown);
    // A connection alone proves nothing: any process of the account can connect without
    // the key, and would keep root running for as long as it likes.
    connect(connection, &RemoteServerConnection::authorised, this, &LocalServer::connectionAuthorised);
    connection->start();
}

// ---------------------------------------------------------------------------------------

struct RemoteServerConnection::State
{
    std::vector<std::unique_ptr<IRemoteHandler>> handlers;
    bool authorised = false;
    // Set only once the peer's account is known; until then peerIsAccepted means nothing and a
    // failed lookup is tried again.
    bool verdictDetermined = false;
    bool peerIsAccepted = false;
};

RemoteServerConnection::RemoteServerConnection(qintptr socketDescriptor, const QString &key,
                                               const PeerIdentity &acceptedPeer,
                                               const QList<HandlerFactory> &factories,
                                               QObject *parent)
    : QThread(parent),
      m_descriptor(socketDescriptor),
      m_key(key),
      m_acceptedPeer(acceptedPeer),
      m_factories(factories)
{
    setObjectName(QStringLiteral("RemoteServerConnection(%1)").arg(socketDescriptor));
}

void RemoteServerConnection::run()
{
    // Created here and not in the constructor, so that the socket belongs to this thread.
    QLocalSocket socket;
    if (!socket.setSocketDescriptor(m_descriptor, QLocalSocket::ConnectedState,
                                    QIODevice::ReadWrite)) {
        ::close(int(m_descriptor));
        return;
    }
    State state;
    // Each connection gets its own handlers, made on this thread, so no handler state is shared
    // through this list.
    for (const HandlerFactory &factory : std::as_const(m_factories)) {
        Q_ASSERT_X(factory, "RemoteServerConnection", "a handler factory holds no callable");
        if (factory)
            state.handlers.emplace_back(factory());
    }

    while (!isInterruptionRequested()) {
        QByteArray word;
        QByteArray payload;
        if (Core::receivePacket(&socket, &word, &payload)) {
            if (!decide(socket, state, word, payload))
                break;
            // What a command set off on the handlers' own threads (an extraction
            // worker asking for its next block) is collected now, not after the
            // next wait for data.
            QCoreApplication::processEvents();
            continue;
        }
        // No complete packet is there yet. A bad announced length would never become one, so the
        // connection ends here instead of waiting on.
        if (const std::optional<qint32> length = Core::peekPacketLength(&socket);
            length && Core::isUnacceptablePacketLength(*length)) {
            qCWarning(lcService) << "Connection closed: a packet announced" << *length
                                 << "bytes, outside the accepted length";
            break;
        }
        // Tested only after receivePacket() found nothing, so packets that arrived before the
        // client left are still carried out.
        if (socket.state() != QLocalSocket::ConnectedState)
            break;
        // The limited wait lets the loop notice an interruption request even when the client stays
        // silent.
        socket.waitForReadyRead(Constants::ServerPollIntervalMs);
        QCoreApplication::processEvents();
    }

    // Handlers go in reverse order of creation, while the socket is still there.
    while (!state.handlers.empty())
        state.handlers.pop_back();
    socket.abort();
}

bool RemoteServerConnection::peerAccepted(QLocalSocket &socket, State &state) const
{
    if (state.verdictDetermined)
        return state.peerIsAccepted;
    const PeerIdentity peer = PeerIdentity::ofSocketPeer(socket.socketDescriptor());
    if (peer.isEmpty()) {
        qCWarning(lcService) << "Rejected a connection: cannot determine the account of the peer";
        return false;
    }
    // The verdict is kept for the whole connection, so a refused account is logged once.
    state.verdictDetermined = true;
    state.peerIsAccepted = m_acceptedPeer.matches(peer);
    if (!state.peerIsAccepted) {
        qCWarning(lcService).noquote() << "Rejected a connection from account" << peer.toString()
                                       << "- only" << m_acceptedPeer.toString() << "is accepted";
    }
    return state.peerIsAccepted;
}

// Carries out one packet; false ends the connection. Only ProveKey and Authorize work before
// authorisation.
bool RemoteServerConnection::decide(QLocalSocket &socket, State &state, const QByteArray &word,
                                    const QByteArray &payload)
{
    const QString command = QString::fromLatin1(word);
    QBuffer buffer;
    buffer.setData(payload);
    buffer.open(QIODevice::ReadOnly);
    QDataStream arguments(&buffer);
    prepareChannelStream(arguments);
    // Locals are destroyed in reverse order: reply goes first and answers "DefaultReply" if
    // nothing was sent, then checker looks at the arguments.
    StreamChecker checker(&arguments, &command);
    RemoteServerReply reply(&socket);

    // Without authorisation this word falls through to the refusal further down.
    if (command == Constants::Shutdown && state.authorised) {
        state.authorised = false;
        reply.send(true);
        closeConnection(socket);
        emit shutdownRequested();
        return false;
    }

    if (command == Constants::ProveKey) {
        qint32 length = 0;
        arguments >> length;
        QByteArray challenge(Constants::ChallengeSize, Qt::Uninitialized);
        // The length is compared before the bytes are read, so the client's number never sets the
        // size of the read. The account is looked at last, for a well-formed challenge only.
        const bool ok = arguments.status() == QDataStream::Ok
            && length == Constants::ChallengeSize
            && arguments.readRawData(challenge.data(), Constants::ChallengeSize)
                == Constants::ChallengeSize
            && peerAccepted(socket, state);
        if (ok) {
            // Shows that this side holds the key before the client sends its own copy. It does not
            // authorise the connection.
            reply.send(keyProof(m_key, challenge));
            return true;
        }
        reply.send(QByteArray());
        closeConnection(socket);
        return false;
    }

    if (command == Constants::Authorize) {
        QString presented;
        arguments >> presented;
        // The account is tested before the key. The comparison takes equally long wherever the
        // texts differ, so timing does not tell how much of a guess was right. A later wrong key
        // also withdraws an earlier authorisation.
        state.authorised = peerAccepted(socket, state)
            && constantTimeEquals(presented.toUtf8(), m_key.toUtf8());
        reply.send(state.authorised);
        if (state.authorised) {
            emit authorised();
            return true;
        }
        closeConnection(socket);
        return false;
    }

    if (!state.authorised) {
        socket.abort();
        qCDebug(lcService) << "Connection closed: authorization not established.";
        return false;
    }

    // An empty word reaches no handler, but the connection stays open.
    if (!command.isEmpty())
        dispatch(state, reply, command, arguments);
    return true;
}

// Looks for a handler in three steps: Create by type, then signal polls, then commands by prefix.
// Where nothing is sent here, the destructor of reply gives the default answer, also for unknown
// words.
void RemoteServerConnection::dispatch(State &state, RemoteServerReply &reply,
                                      const QString &command, QDataStream &arguments)
{
    if (command == Constants::Create) {
        QString type;
        arguments >> type;
        for (const auto &handler : state.handlers) {
            if (handler->type() == type) {
                handler->handleCreate();
                return;
            }
        }
        qCDebug(lcService) << "Unknown type for Create command:" << type;
        return;
    }
    // Compared in full and before the prefix search, since a poll word may itself begin with a
    // type name. takeSignals() empties the handler, so each signal is sent once.
    for (const auto &handler : state.handlers) {
        const QString poll = handler->signalPollCommand();
        if (!poll.isEmpty() && poll == command) {
            reply.send(handler->takeSignals());
            return;
        }
    }
    // The first matching prefix wins, in factory order. If types "File" and "FileEngine" were
    // registered in that order, "FileEngineOpen" would go to "File", so a longer type has to come
    // before its own prefix.
    for (const auto &handler : state.handlers) {
        if (command.startsWith(handler->type())) {
            handler->handleCommand(&reply, command, arguments);
            return;
        }
    }
    qCDebug(lcService) << "Unknown command:" << command;
}

} // namespace Instora::PrivilegeManager
