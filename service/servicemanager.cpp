#include "service/servicemanager.h"

#include "core/fileutils.h"
#include "core/logging.h"
#include "core/paths.h"
#include "ipc/jsonrpcmessage.h"
#include "ipc/localclientipc.h"
#include "ipc/localserver.h"
#include "privilege/elevationmanager.h"
#include "service/environmentid.h"
#include "service/peertext_p.h"
#include "service/serverhttp.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QJsonParseError>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <unistd.h>

namespace Instora::Service {

namespace {

const QString IdleTimeoutKey = QStringLiteral("idleShutdownTimeoutSecs");
const char *const ConnectionIdProperty = "serviceConnectionId";

// The largest number of seconds whose milliseconds still fit the timer's signed 32 bits.
constexpr qint64 MaxIdleSeconds = std::numeric_limits<int>::max() / 1000;

// How many bytes of a peer's message a log line shows.
constexpr qsizetype LoggedPeerBytes = 256;

// JSON-RPC 2.0's code for a message that cannot be parsed, answered with a null id.
constexpr int JsonRpcParseError = -32700;

enum class Handling { Settings, Handler, NotImplemented };

struct MethodEntry
{
    const char *method;
    const char *description; // of the usage event; none for the settings methods
    bool reportsPackages;    // the event carries params "packages"
    Handling handling;
};

// The methods a client may call. Handlers of the packages methods come with the pipeline
// that serves them; until then these answer as not implemented, after their event.
const MethodEntry Methods[] = {
    {"settings/get", nullptr, false, Handling::Settings},
    {"settings/set", nullptr, false, Handling::Settings},
    {"packages/list", "List installed packages", false, Handling::Handler},
    {"packages/search", "Search packages", false, Handling::Handler},
    {"packages/cancel", "Cancel package operation", false, Handling::Handler},
    {"packages/install", "Install package", true, Handling::Handler},
    {"packages/requirements", "Fetch requirements", true, Handling::Handler},
    {"packages/create-offline", "Create offline installer", true, Handling::Handler},
    {"packages/info", "Show package info", false, Handling::NotImplemented},
    {"packages/purge", "Purge installation", false, Handling::NotImplemented},
    {"packages/update", "Update package", true, Handling::NotImplemented},
    {"packages/remove", "Remove package", true, Handling::NotImplemented},
    {"packages/updates", "List available updates", false, Handling::NotImplemented},
    {"packages/download", "Download package", true, Handling::NotImplemented},
};

const MethodEntry *findMethod(const QString &method)
{
    for (const MethodEntry &entry : Methods) {
        if (method == QLatin1String(entry.method))
            return &entry;
    }
    return nullptr;
}

} // namespace

QString peerBytesForLog(const QByteArray &bytes, bool withLength)
{
    return Core::bytesForLog(bytes, LoggedPeerBytes, withLength);
}

namespace {

QString objectForLog(const QJsonObject &object)
{
    return peerBytesForLog(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

ServiceManager::ServiceManager(RunMode runMode, const QString &socketName, QObject *parent)
    : QObject(parent),
      m_runMode(runMode),
      m_executor(Core::defaultInstallationPath(), this),
      m_prompter(m_questions, m_acceptedAgreements)
{
    // Without a name: the default socket in the user's private runtime folder, where the
    // client library looks for it and no other account can listen first.
    const QString name = socketName.isEmpty() ? ClientIPC::defaultServiceSocketPath() : socketName;

    m_settings.load(Core::sharedSettingsPath());
    const QString environmentId = loadOrCreateEnvironmentId(m_settings);
    m_serverHttp = new ServerHttp(&m_credentials, environmentId, this);
    // A package-server call is work in flight, like an engine run.
    connect(m_serverHttp, &ServerHttp::requestsInFlightChanged, this, &ServiceManager::updateIdleTimer);
    applyTelemetryConsent();
    m_server = new ServerIPC::LocalServer(this);
    setUpInstalls();
    setUpElevation();
    setUpOfflineBuilds();

    m_journal.setFileName(Core::installationJournalPath());
    // Other programs of the product share the archive cache: an online service downloads
    // into a folder of its own there, holds that folder's lock while it runs, and removes
    // only that folder, and those of services that died without removing theirs.
    if (m_runMode == Online) {
        const QString name = ServiceFolderPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces);
        m_downloadFolderLock = lockServiceFolder(name);
        m_downloadFolder = Core::archiveCacheDir() + QLatin1Char('/') + name;
        m_executor.setDownloadFolder(m_downloadFolder);
        removeDeadServiceFolders();
    }
    applyStoredInstallRoot();

    if (!startServing(name)) {
        // After the constructor has returned, so that whoever made us can hear it.
        QMetaObject::invokeMethod(this, [this] { Q_EMIT shutdown(1); }, Qt::QueuedConnection);
        return;
    }
    m_listening = true;

    m_idleTimer.setSingleShot(true);
    m_idleTimer.setInterval(idleIntervalFor(m_settings.value(IdleTimeoutKey, QStringLiteral("60"))));
    connect(&m_idleTimer, &QTimer::timeout, this, &ServiceManager::onIdleTimeout);
    m_idleTimer.start();

    connect(m_server, &ServerIPC::LocalServer::newServerConnection, this, &ServiceManager::onNewConnection);
    connect(ElevationManager::instance(), &ElevationManager::elevationNeeded, this,
            &ServiceManager::onElevationNeeded);
}

bool ServiceManager::startServing(const QString &name)
{
    if (name != ClientIPC::inProcessServiceName()) {
        if (m_server->listen(name))
            return true;
        m_startFailure = QStringLiteral("Cannot listen on IPC socket %1").arg(name);
        qCCritical(lcService) << "Cannot listen on IPC socket" << name;
        return false;
    }
    // The service of the offline installer runs inside its front end and is reached
    // through socket pairs that have no name another process could take over. The first
    // pair is made now, so that a service that cannot serve says so before any front end
    // waits on it; each later connect of the front end gets a new one.
    const int first = m_server->openInProcessConnection();
    if (first < 0) {
        m_startFailure = QStringLiteral("Cannot open a connection to the installation service: %1")
                             .arg(QString::fromLocal8Bit(::strerror(errno)));
        qCCritical(lcService).noquote() << m_startFailure;
        return false;
    }
    // The front end's end of the first pair stays with the publication until it is taken,
    // and is closed with it otherwise.
    const auto firstEnd = std::shared_ptr<int>(new int(first), [](int *fd) {
        if (*fd >= 0)
            ::close(*fd);
        delete fd;
    });
    ServerIPC::LocalServer *server = m_server;
    if (!ClientIPC::publishInProcessService([server, firstEnd] {
            return *firstEnd >= 0 ? std::exchange(*firstEnd, -1) : server->openInProcessConnection();
        })) {
        m_startFailure = QStringLiteral("Another installation service already runs in this process");
        qCCritical(lcService).noquote() << m_startFailure;
        return false;
    }
    m_inProcess = true;
    return true;
}

ServiceManager::~ServiceManager()
{
    // No front end may open a connection to a service that is going.
    if (m_inProcess)
        ClientIPC::withdrawInProcessService();
    for (const std::function<void()> &step : std::as_const(m_stopSteps))
        step();
    if (!m_downloadFolder.isEmpty())
        Core::removeDirectory(m_downloadFolder, true);
    if (m_downloadFolderLock)
        m_downloadFolderLock->unlock();
    disconnect(m_serverHttp, nullptr, this, nullptr);
    // The members now go in reverse order; the REST client and the socket server, being
    // children, go last with the QObject base.
}

std::unique_ptr<Core::LockFile> ServiceManager::lockServiceFolder(const QString &name)
{
    // Beside the folder, made before it: a folder whose lock nobody holds is a dead
    // service's, never one whose service has not locked it yet.
    const QString cache = Core::archiveCacheDir();
    Core::createDirectoryWithParents(cache);
    auto lock = std::make_unique<Core::LockFile>(cache + QLatin1Char('/') + name + QStringLiteral(".lock"));
    if (!lock->lock())
        return nullptr;
    return lock;
}

void ServiceManager::removeDeadServiceFolders()
{
    const QDir cache(Core::archiveCacheDir());
    // The folders, and the lock files of those that were never made.
    QStringList names = cache.entryList({ServiceFolderPrefix + QLatin1Char('*')},
                                        QDir::Dirs | QDir::NoSymLinks | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &lockName : cache.entryList({ServiceFolderPrefix + QStringLiteral("*.lock")}, QDir::Files))
        names.append(lockName.chopped(5));
    names.removeDuplicates();
    for (const QString &name : std::as_const(names)) {
        const QUuid id(QStringView(name).mid(ServiceFolderPrefix.size()));
        if (id.isNull() || name.size() != ServiceFolderPrefix.size() + 36
            || m_downloadFolder.endsWith(QLatin1Char('/') + name))
            continue;
        std::unique_ptr<Core::LockFile> lock = lockServiceFolder(name);
        if (!lock)
            continue; // a live service's
        if (QFileInfo(cache.filePath(name)).isDir()) {
            qCInfo(lcService).noquote() << "Removing the download folder a stopped service left:"
                                        << cache.filePath(name);
            Core::removeDirectory(cache.filePath(name), true);
        }
        lock->unlock();
    }
}

std::chrono::milliseconds ServiceManager::idleIntervalFor(const QString &seconds)
{
    bool ok = false;
    qint64 value = seconds.toInt(&ok, 10);
    if (!ok)
        value = 0;
    value = value >= 2 ? value : 1;
    // The timer counts milliseconds in a signed 32-bit integer.
    value = qMin(value, MaxIdleSeconds);
    return std::chrono::milliseconds(value * 1000);
}

void ServiceManager::beginWork()
{
    ++m_workInFlight;
    updateIdleTimer();
}

void ServiceManager::endWork()
{
    if (m_workInFlight > 0)
        --m_workInFlight;
    updateIdleTimer();
}

void ServiceManager::addStopStep(std::function<void()> step)
{
    m_stopSteps.append(std::move(step));
}

// The idle timer runs, from its full interval, exactly while no client is connected and
// no work is in flight: a client that goes away during an install must not end it.
void ServiceManager::updateIdleTimer()
{
    if (!m_listening)
        return;
    const bool idle = m_server->connections().isEmpty() && m_workInFlight == 0
        && m_serverHttp->requestsInFlight() == 0;
    if (!idle)
        m_idleTimer.stop();
    else if (!m_idleTimer.isActive())
        m_idleTimer.start();
}

void ServiceManager::onIdleTimeout()
{
    // A client may have reached the socket just as the time ran out. No new one finds
    // this service from now on (it starts or finds another); one that got here already
    // is served, and the service ends when idle again.
    if (m_server->withdraw() > 0) {
        qCInfo(lcService) << "Idle shutdown timeout reached while clients were connecting; serving them first.";
        return;
    }
    qCInfo(lcService) << "Idle shutdown timeout reached, exiting.";
    Q_EMIT shutdown(0);
}

PackageExecutor::OwnerId ServiceManager::connectionId(const QObject *connection)
{
    return connection ? connection->property(ConnectionIdProperty).toULongLong() : 0;
}

void ServiceManager::onNewConnection(ClientIPC::IIPC *connection)
{
    m_idleTimer.stop();
    const PackageExecutor::OwnerId id = ++m_lastConnectionId;
    connection->setProperty(ConnectionIdProperty, QVariant::fromValue(id));
    connect(connection, &QObject::destroyed, this, [this, id] {
        // Nobody waits for its calls to the package server; its downloads may finish,
        // but are not asked again.
        m_serverHttp->cancelRequests(id, QStringLiteral("The client has gone"));
        m_executor.abandonDownloads(id);
        onConnectionClosed();
    });
    connect(connection, &ClientIPC::IIPC::receivedMessage, this,
            [this, connection](const QByteArray &payload, const QString &) { onMessage(connection, payload); });
}

void ServiceManager::onConnectionClosed()
{
    // The server has taken the connection off its list already.
    updateIdleTimer();
    // Questions asked on it can no longer be answered; their askers hear so once.
    m_questions.dropClosedConnections();
    dropClosedElevationRequests();
}

void ServiceManager::onMessage(ClientIPC::IIPC *connection, const QByteArray &payload)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        qCWarning(lcService).noquote() << "Received invalid JSON document from client:" << peerBytesForLog(payload);
        // A document nested deeper than the parser goes is no garbage: its sender waits for
        // an answer, and gets JSON-RPC's own, as its id cannot be read.
        if (parseError.error == QJsonParseError::DeepNesting && connection) {
            connection->sendMessage(ClientIPC::JsonRPCMessage(QJsonObject{
                {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                {QStringLiteral("id"), QJsonValue::Null},
                {QStringLiteral("error"),
                 QJsonObject{{QStringLiteral("code"), JsonRpcParseError},
                             {QStringLiteral("message"),
                              QStringLiteral("Parse error: ") + parseError.errorString()}}}}));
        }
        return;
    }
    const QJsonObject message = document.object();
    // Calls to the package server made for this message belong to its client.
    const quint64 previousOwner = m_serverHttp->setCurrentOwner(connectionId(connection));
    const auto restoreOwner = qScopeGuard([this, previousOwner] { m_serverHttp->setCurrentOwner(previousOwner); });
    if (m_questions.handleResponse(message, connection))
        return;
    if (handleElevationResponse(message, connection))
        return;
    handleClientRequest(message, connection);
}

void ServiceManager::handleClientRequest(const QJsonObject &request, ClientIPC::IIPC *connection)
{
    const QString id = request.value(QStringLiteral("id")).toString();
    if (!validateRequest(request, id, connection))
        return;

    const QJsonValue methodValue = request.value(QStringLiteral("method"));
    const QString method = methodValue.toString();
    const QJsonObject params = request.value(QStringLiteral("params")).toObject();
    const QString userAgent = request.value(QStringLiteral("userAgent")).toString();
    const QJsonValue client = request.value(QStringLiteral("client"));

    const MethodEntry *entry = methodValue.isString() ? findMethod(method) : nullptr;
    if (!entry) {
        sendError(connection, id, ClientIPC::ErrorCode::UnknownCommand,
                  QStringLiteral("Unknown method: ") + method);
        return;
    }

    if (entry->handling == Handling::Settings) {
        const QJsonValue settingsParams = request.value(QStringLiteral("params"));
        if (method == QLatin1String("settings/get"))
            handleSettingsGet(settingsParams.toArray(), id, connection);
        else
            handleSettingsSet(settingsParams, id, connection);
        return;
    }

    const QJsonArray packages =
        entry->reportsPackages ? params.value(QStringLiteral("packages")).toArray() : QJsonArray();
    trackPackageEvent(QLatin1String(entry->description), method, userAgent, client, packages);

    if (method == QLatin1String("packages/requirements")) {
        handleFetchRequirements(params, id, connection);
        return;
    }
    if (method == QLatin1String("packages/install")) {
        handleInstall(params, id, connection);
        return;
    }
    if (method == QLatin1String("packages/list")) {
        handleListInstalled(params, id, connection);
        return;
    }
    if (method == QLatin1String("packages/search")) {
        handleSearch(params, id, connection);
        return;
    }
    if (method == QLatin1String("packages/create-offline")) {
        handleCreateOffline(params, id, connection);
        return;
    }
    if (method == QLatin1String("packages/cancel")) {
        handleCancel(id, connection);
        return;
    }
    // The handlers of the other packages methods come with their pipelines.
    sendError(connection, id, ClientIPC::ErrorCode::InternalError, method + QStringLiteral(" is not yet implemented"));
}

bool ServiceManager::validateRequest(const QJsonObject &request, const QString &id, ClientIPC::IIPC *connection)
{
    QString reason;
    if (!request.contains(QStringLiteral("jsonrpc"))) {
        reason = QStringLiteral("Invalid or missing JSON-RPC version");
    } else if (const QString version = request.value(QStringLiteral("jsonrpc")).toString();
               version != QLatin1String("2.0")) {
        reason = QStringLiteral("Unsupported JSON-RPC version") + QStringLiteral(": ") + version;
    } else if (!request.contains(QStringLiteral("method"))) {
        reason = QStringLiteral("Missing method field");
    } else {
        return true;
    }
    qCWarning(lcService).noquote() << peerBytesForLog(reason.toUtf8(), false) << objectForLog(request)
                                   << "Ignoring the request.";
    sendError(connection, id, ClientIPC::ErrorCode::InvalidRequestFormat, reason);
    return false;
}

void ServiceManager::sendError(ClientIPC::IIPC *connection, const QString &id, ClientIPC::ErrorCode code,
                               const QString &message)
{
    // The text may quote the client's own words.
    qCWarning(lcService).noquote() << peerBytesForLog(message.toUtf8(), false);
    if (connection)
        connection->sendMessage(ClientIPC::JsonRPCMessage::errorResponse(id, int(code), message));
}

void ServiceManager::sendResult(ClientIPC::IIPC *connection, const QString &id, const QJsonValue &result)
{
    if (connection)
        connection->sendMessage(ClientIPC::JsonRPCMessage::response(id, result));
}

} // namespace Instora::Service
