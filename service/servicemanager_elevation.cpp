// Elevation requests: the service asks its client to start the privileged server, keeps
// the requests it sent until they are answered, connects to the server the client
// started and waits for it on worker threads, so that the thread which receives the
// client's reply is never the one that waits.

#include "core/logging.h"
#include "ipc/jsonrpcmessage.h"
#include "privilege/constants.h"
#include "privilege/elevationmanager.h"
#include "privilege/remoteclient.h"
#include "service/installrequest_p.h"
#include "service/servicemanager.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSet>
#include <QThread>
#include <QUuid>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Instora::Service {

using PrivilegeManager::RemoteClient;

namespace {

constexpr int DefaultServerReadyWaitMs = 30000;
// How often a server that waits for the privileged session looks whether it is free.
constexpr int SessionFreeCheckMs = 100;

QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace

// A private folder made for a privileged server's socket. It is held locked while it is
// in use, so that another program of this account that sweeps leftovers passes it by.
struct SocketFolder
{
    QString path;
    int fd = -1;
};

namespace {

// The private folders of servers that are gone: folders of this account in the
// temporary folder, named as ours are, which no living program holds, and which hold
// nothing but sockets that nobody listens on any more.
void sweepStaleSocketFolders(const QString &tempFolder)
{
    const QStringList names = QDir(tempFolder).entryList({QStringLiteral("tav-??????")},
                                                         QDir::Dirs | QDir::Hidden | QDir::NoSymLinks);
    for (const QString &name : names) {
        const QByteArray path = QFile::encodeName(tempFolder + QLatin1Char('/') + name);
        const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat info {};
        if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0700
            || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        const QStringList entries =
            QDir(QFile::decodeName(path)).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &entry : entries) {
            const QByteArray entryName = QFile::encodeName(entry);
            struct stat entryInfo {};
            if (::fstatat(fd, entryName.constData(), &entryInfo, AT_SYMLINK_NOFOLLOW) != 0
                || !S_ISSOCK(entryInfo.st_mode))
                continue;
            // A server that still listens keeps its folder.
            QLocalSocket probe;
            probe.connectToServer(QFile::decodeName(path + '/' + entryName));
            const bool refused = !probe.waitForConnected(500)
                && (probe.error() == QLocalSocket::ConnectionRefusedError
                    || probe.error() == QLocalSocket::ServerNotFoundError);
            probe.abort();
            if (refused)
                ::unlinkat(fd, entryName.constData(), 0);
        }
        ::rmdir(path.constData()); // only when nothing is left
        ::close(fd);
    }
}

} // namespace

// The threads that wait for administrator rights or for the privileged server, and what
// each one's outcome does on the service's thread.
struct ServiceManager::ElevationWaits
{
    QList<QPointer<QThread>> workers;
    QHash<quint64, std::function<void(bool)>> outcomes;
    quint64 nextWait = 0;
    // The requests whose workers wait for rights now.
    QSet<quint64> askingOwners;
    int serverReadyWaitMs = DefaultServerReadyWaitMs;
    bool stopped = false;
    // A privileged server was connected to for this service and not yet ended.
    bool sessionStarted = false;
    // The private folders made for the servers' sockets; each is removed once empty.
    QList<SocketFolder> socketFolders;
    // What the last request for rights of each request failed on, as a clause.
    QHash<quint64, QString> failures;

    ~ElevationWaits()
    {
        for (const SocketFolder &folder : std::as_const(socketFolders))
            ::close(folder.fd);
    }

    // The socket of a server that has agreed to end is this account's own link in its
    // folder: taken away at once, so that the folder can go too.
    void forgetSocket(const QString &socket)
    {
        const QString folder = QFileInfo(socket).path();
        const QByteArray name = QFile::encodeName(QFileInfo(socket).fileName());
        for (const SocketFolder &own : std::as_const(socketFolders)) {
            struct stat info {};
            if (own.path == folder && ::fstatat(own.fd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISSOCK(info.st_mode))
                ::unlinkat(own.fd, name.constData(), 0);
        }
    }

    // Those still waiting for the server a client is starting (`waiting`) stay.
    void removeEmptySocketFolders(const QHash<QString, PendingElevation> &waiting = {})
    {
        QSet<QString> keep;
        for (const PendingElevation &pending : waiting)
            keep.insert(QFileInfo(pending.elevatedSocketName).path());
        for (auto it = socketFolders.begin(); it != socketFolders.end();) {
            if (keep.contains(it->path)) {
                ++it;
            } else if (::rmdir(QFile::encodeName(it->path).constData()) == 0 || errno == ENOENT) {
                ::close(it->fd);
                it = socketFolders.erase(it);
            } else {
                ++it;
            }
        }
    }
};

void ServiceManager::setUpElevation()
{
    m_elevationWaits = std::make_shared<ElevationWaits>();
    // Before the archive cache goes: no worker may still wait (for up to the broker's
    // deadline) when the service is taken apart.
    addStopStep([this] {
        ElevationWaits &waits = *m_elevationWaits;
        waits.stopped = true;
        bool waiting = false;
        for (const QPointer<QThread> &worker : std::as_const(waits.workers))
            waiting = waiting || (worker && !worker->isFinished());
        if (waiting) {
            for (const quint64 owner : std::as_const(waits.askingOwners))
                ElevationManager::instance()->abandon(owner);
            RemoteClient::instance()->stopWaiting();
        }
        for (const QPointer<QThread> &worker : std::as_const(waits.workers)) {
            if (worker) {
                worker->wait();
                delete worker.data();
            }
        }
        waits.workers.clear();
        waits.outcomes.clear();
        waits.askingOwners.clear();
        m_pendingElevations.clear();
        // A server proven for this service whose grant nobody took up ends with it too.
        if (waits.sessionStarted && RemoteClient::instance()->isElevationAvailable())
            endElevatedWork();
        waits.removeEmptySocketFolders();
    });
}

void ServiceManager::setServerReadyWaitMs(int waitMs)
{
    m_elevationWaits->serverReadyWaitMs = waitMs > 0 ? waitMs : DefaultServerReadyWaitMs;
}

int ServiceManager::elevationWorkersRunning() const
{
    int running = 0;
    for (const QPointer<QThread> &worker : std::as_const(m_elevationWaits->workers))
        running += worker && !worker->isFinished() ? 1 : 0;
    return running;
}

void ServiceManager::runWaiter(std::function<bool()> wait, std::function<void(bool)> outcome)
{
    ElevationWaits &waits = *m_elevationWaits;
    const quint64 id = ++waits.nextWait;
    waits.outcomes.insert(id, std::move(outcome));
    // The worker only waits; the outcome runs here, unless the service has stopped.
    QThread *worker = QThread::create([this, id, wait = std::move(wait)] {
        const bool result = wait();
        QMetaObject::invokeMethod(
            this,
            [this, id, result] {
                ElevationWaits &waits = *m_elevationWaits;
                const std::function<void(bool)> done = waits.outcomes.take(id);
                if (waits.stopped || !done)
                    return;
                endWork();
                done(result);
            },
            Qt::QueuedConnection);
    });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    waits.workers.removeAll(QPointer<QThread>());
    waits.workers.append(worker);
    beginWork();
    worker->start();
}

void ServiceManager::requestAdminRights(const QPointer<ClientIPC::IIPC> &connection, const QString &reason,
                                        quint64 owner, std::function<void(bool granted)> outcome)
{
    ElevationManager *broker = ElevationManager::instance();
    broker->setOperationConnection(connection, owner);
    broker->setElevationReason(reason, owner);
    m_elevationWaits->askingOwners.insert(owner);
    m_elevationWaits->failures.remove(owner);
    runWaiter([broker, owner] { return broker->gainAdminRights(owner); },
              [this, owner, outcome = std::move(outcome)](bool granted) {
                  m_elevationWaits->askingOwners.remove(owner);
                  outcome(granted);
                  m_elevationWaits->failures.remove(owner);
              });
}

QString ServiceManager::elevationFailure(quint64 owner) const
{
    const QString failure = m_elevationWaits->failures.value(owner);
    return failure.isEmpty() ? QStringLiteral("elevation was not granted") : failure;
}

void ServiceManager::onElevationNeeded(QPointer<ClientIPC::IIPC> connection)
{
    if (connection)
        triggerElevationRequest(connection);
    else
        ElevationManager::instance()->handleElevationResult(false);
}

void ServiceManager::triggerElevationRequest(ClientIPC::IIPC *connection)
{
    // The socket goes into a fresh folder that only this account can change: a name in
    // the shared temporary folder could be taken first by any other account. Folders of
    // servers that have gone go first.
    m_elevationWaits->removeEmptySocketFolders(m_pendingElevations);
    sweepStaleSocketFolders(QDir::tempPath());
    QByteArray folder = QFile::encodeName(QDir::tempPath()) + "/tav-XXXXXX";
    const bool made = ::mkdtemp(folder.data()) != nullptr;
    const int folderFd = made ? ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (folderFd < 0 || ::flock(folderFd, LOCK_EX | LOCK_NB) != 0) {
        qCWarning(lcService).noquote() << "Cannot create a private folder for the privileged server's socket in"
                                       << QDir::tempPath() << ":" << QString::fromLocal8Bit(std::strerror(errno));
        if (folderFd >= 0)
            ::close(folderFd);
        if (made)
            ::rmdir(folder.constData());
        ElevationManager::instance()->handleElevationResult(false);
        return;
    }
    m_elevationWaits->socketFolders.append(SocketFolder{QFile::decodeName(folder), folderFd});

    PendingElevation pending;
    pending.requestId = newUuid();
    pending.connection = connection;
    pending.elevatedSocketName = QFile::decodeName(folder) + QStringLiteral("/tav_elevated_") + newUuid();
    pending.authorizationKey = newUuid();
    pending.owner = ElevationManager::instance()->askingOwner();
    m_pendingElevations.insert(pending.requestId, pending);

    QJsonObject params{{QStringLiteral("elevatedSocketName"), pending.elevatedSocketName},
                       {QStringLiteral("authorizationKey"), pending.authorizationKey}};
    const QString reason = ElevationManager::instance()->elevationReason();
    if (!reason.isEmpty())
        params.insert(QStringLiteral("reason"), reason);
    connection->sendMessage(ClientIPC::JsonRPCMessage::request(QStringLiteral("service/elevation-required"),
                                                               params, pending.requestId));
}

bool ServiceManager::handleElevationResponse(const QJsonObject &message, ClientIPC::IIPC *connection)
{
    const ClientIPC::JsonRPCMessage reply(message);
    if (!reply.isResponse())
        return false;
    const auto it = m_pendingElevations.constFind(reply.id());
    // Only the client that was asked may answer; anyone else's message is a request.
    if (it == m_pendingElevations.cend() || it->connection.data() != connection)
        return false;
    const PendingElevation pending = *it;
    m_pendingElevations.erase(it);
    ElevationManager *broker = ElevationManager::instance();
    const quint64 owner = pending.owner;

    const bool ready = !message.contains(QStringLiteral("error"))
        && reply.result().toObject().value(QStringLiteral("ready")).toBool(false);
    // An answer that comes after its request stopped waiting decides nothing: neither its
    // request's outcome nor another's, nor the session another grant uses.
    if (!broker->isAsking(owner)) {
        if (ready)
            qCWarning(lcService) << "An elevation answer came after its request stopped waiting; its privileged "
                                    "server is not used";
        return true;
    }
    if (!ready) {
        // What the front end says failed (its privilege tool, or the program it would
        // hand to it), said in the request's error.
        const QString failure = reply.result().toObject().value(QStringLiteral("failure")).toString();
        if (!failure.isEmpty())
            m_elevationWaits->failures.insert(owner, failure.left(2000));
        broker->handleElevationResultOf(owner, false);
        return true;
    }

    RemoteClient *client = RemoteClient::instance();
    const int waitMs = m_elevationWaits->serverReadyWaitMs;
    const std::shared_ptr<ElevationWaits> waits = m_elevationWaits;
    const auto notReady = [waitMs, waits, owner] {
        qCWarning(lcService).noquote() << "Elevated server did not become ready within"
                                       << QString::number(waitMs / 1000.0) << "s — elevation failed";
        waits->failures.insert(owner, QStringLiteral("the privileged server did not become ready within %1 s")
                                          .arg(QString::number(waitMs / 1000.0)));
    };
    if (!broker->grantedToOthers(owner)) {
        client->init(pending.elevatedSocketName, pending.authorizationKey, PrivilegeManager::Constants::Mode::Production,
                     PrivilegeManager::Constants::StartAs::CurrentUser);
        m_elevationWaits->sessionStarted = true;
        runWaiter([client, waitMs] { return client->waitForServerReady(waitMs); },
                  [client, broker, owner, notReady](bool serverReady) {
                      if (!serverReady)
                          notReady();
                      // The session is this request's server now, whatever became of it.
                      client->setServerRunning(serverReady);
                      broker->handleElevationResultOf(owner, serverReady);
                  });
        return true;
    }

    // Another request's grant uses the privileged session: it stays as it is under that
    // request. This request's server proves itself on the side and is kept alive (with
    // its key) until the session is free, while the request still waits; then it becomes
    // the session.
    const QString socket = pending.elevatedSocketName;
    const QString key = pending.authorizationKey;
    const std::shared_ptr<bool> proven = std::make_shared<bool>(false);
    runWaiter(
        [client, broker, owner, socket, key, waitMs, proven] {
            if (!client->waitForServerAt(socket, key, waitMs))
                return false;
            *proven = true;
            QElapsedTimer sinceVisit;
            sinceVisit.start();
            while (broker->grantedToOthers(owner)) {
                if (!broker->isAsking(owner)) {
                    client->endServerAt(socket, key);
                    return false;
                }
                if (sinceVisit.elapsed() >= RemoteClient::keepAliveIntervalMs()) {
                    if (!client->waitForServerAt(socket, key, 0))
                        return false;
                    sinceVisit.restart();
                }
                QThread::msleep(SessionFreeCheckMs);
            }
            return true;
        },
        [this, client, broker, owner, socket, key, notReady, proven](bool usable) {
            // Nobody can be granted meanwhile: this request is the one out to a front end.
            if (usable && broker->isAsking(owner) && !broker->grantedToOthers(owner)) {
                client->init(socket, key, PrivilegeManager::Constants::Mode::Production,
                             PrivilegeManager::Constants::StartAs::CurrentUser);
                client->setServerRunning(true);
                m_elevationWaits->sessionStarted = true;
                broker->handleElevationResultOf(owner, true);
                return;
            }
            // A server that proved itself and will not serve ends now, not at its watchdog.
            if (usable)
                client->endServerAt(socket, key);
            if (!*proven)
                notReady();
            broker->handleElevationResultOf(owner, false);
        });
    return true;
}

void ServiceManager::holdElevation(const std::shared_ptr<InstallRequest> &request)
{
    if (request->holdsElevation)
        return;
    request->holdsElevation = true;
    ++m_installShared->elevatedRequests;
}

void ServiceManager::endElevatedWork()
{
    const QString socket = RemoteClient::instance()->socketName();
    if (ElevationManager::instance()->endElevation())
        m_elevationWaits->forgetSocket(socket);
    m_elevationWaits->sessionStarted = false;
    m_elevationWaits->removeEmptySocketFolders(m_pendingElevations);
}

void ServiceManager::dropClosedElevationRequests()
{
    for (auto it = m_pendingElevations.begin(); it != m_pendingElevations.end();) {
        if (it->connection) {
            ++it;
            continue;
        }
        // The worker waiting for this client's answer is released now, not at its
        // deadline.
        if (ElevationManager::instance()->isAsking(it->owner)) {
            qCWarning(lcService) << "Client disconnected while waiting for elevation";
            m_elevationWaits->failures.insert(it->owner, QStringLiteral("the program that was to ask for them has gone"));
            ElevationManager::instance()->handleElevationResultOf(it->owner, false);
        }
        it = m_pendingElevations.erase(it);
    }
}

} // namespace Instora::Service
