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
#include <QFile>
#include <QThread>
#include <QUuid>

#include <cerrno>
#include <cstring>

#include <stdlib.h>
#include <unistd.h>

namespace Instora::Service {

using PrivilegeManager::RemoteClient;

namespace {

constexpr int DefaultServerReadyWaitMs = 30000;

QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace

// The threads that wait for administrator rights or for the privileged server, and what
// each one's outcome does on the service's thread.
struct ServiceManager::ElevationWaits
{
    QList<QPointer<QThread>> workers;
    QHash<quint64, std::function<void(bool)>> outcomes;
    quint64 nextWait = 0;
    // The request the broker waits for: the last one sent.
    QString currentRequestId;
    int serverReadyWaitMs = DefaultServerReadyWaitMs;
    bool stopped = false;
    // The private folders made for the servers' sockets; each is removed once empty.
    QStringList socketFolders;

    void removeEmptySocketFolders()
    {
        for (auto it = socketFolders.begin(); it != socketFolders.end();) {
            if (::rmdir(QFile::encodeName(*it).constData()) == 0 || errno == ENOENT)
                it = socketFolders.erase(it);
            else
                ++it;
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
            ElevationManager::instance()->handleElevationResult(false);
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
        m_pendingElevations.clear();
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
                                        std::function<void(bool granted)> outcome)
{
    ElevationManager *broker = ElevationManager::instance();
    broker->setOperationConnection(connection);
    broker->setElevationReason(reason);
    runWaiter([broker] { return broker->gainAdminRights(); }, std::move(outcome));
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
    // the shared temporary folder could be taken first by any other account.
    m_elevationWaits->removeEmptySocketFolders();
    QByteArray folder = QFile::encodeName(QDir::tempPath()) + "/tav-XXXXXX";
    if (!::mkdtemp(folder.data())) {
        qCWarning(lcService).noquote() << "Cannot create a private folder for the privileged server's socket in"
                                       << QDir::tempPath() << ":" << QString::fromLocal8Bit(std::strerror(errno));
        ElevationManager::instance()->handleElevationResult(false);
        return;
    }
    m_elevationWaits->socketFolders.append(QFile::decodeName(folder));

    PendingElevation pending;
    pending.requestId = newUuid();
    pending.connection = connection;
    pending.elevatedSocketName = QFile::decodeName(folder) + QStringLiteral("/tav_elevated_") + newUuid();
    pending.authorizationKey = newUuid();
    m_pendingElevations.insert(pending.requestId, pending);
    m_elevationWaits->currentRequestId = pending.requestId;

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
    const bool current = pending.requestId == m_elevationWaits->currentRequestId;

    const bool ready = !message.contains(QStringLiteral("error"))
        && reply.result().toObject().value(QStringLiteral("ready")).toBool(false);
    if (!ready) {
        // A refusal of an earlier request, which the broker gave up on, must not refuse
        // the one it waits for now.
        if (current)
            broker->handleElevationResult(false);
        return true;
    }

    RemoteClient *client = RemoteClient::instance();
    client->init(pending.elevatedSocketName, pending.authorizationKey, PrivilegeManager::Constants::Mode::Production,
                 PrivilegeManager::Constants::StartAs::CurrentUser);
    const int waitMs = m_elevationWaits->serverReadyWaitMs;
    const QString requestId = pending.requestId;
    runWaiter([client, waitMs] { return client->waitForServerReady(waitMs); },
              [this, client, broker, waitMs, requestId](bool serverReady) {
                  if (!serverReady) {
                      qCWarning(lcService).noquote()
                          << "Elevated server did not become ready within" << QString::number(waitMs / 1000.0)
                          << "s — elevation failed";
                      if (requestId != m_elevationWaits->currentRequestId)
                          return;
                  }
                  client->setServerRunning(serverReady);
                  broker->handleElevationResult(serverReady);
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
    ElevationManager::instance()->endElevation();
    m_elevationWaits->removeEmptySocketFolders();
}

void ServiceManager::dropClosedElevationRequests()
{
    bool askedClientGone = false;
    for (auto it = m_pendingElevations.begin(); it != m_pendingElevations.end();) {
        if (it->connection) {
            ++it;
            continue;
        }
        askedClientGone = askedClientGone || it->requestId == m_elevationWaits->currentRequestId;
        it = m_pendingElevations.erase(it);
    }
    // The worker waiting for this client's answer is released now, not at its deadline.
    if (askedClientGone) {
        qCWarning(lcService) << "Client disconnected while waiting for elevation";
        ElevationManager::instance()->handleElevationResult(false);
    }
}

} // namespace Instora::Service
