#pragma once

// The kit the service's suites run on: the service in this process, a fresh set of
// XDG folders and a unique socket name per test, a raw JSON-RPC client on a real local
// socket, and a capture of log lines (the service's warnings and the usage events it
// hands to the tracker).

#include "ipc/localclientipc.h"
#include "service/serverhttp.h"
#include "service/servicemanager.h"
#include "testsupport.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QLoggingCategory>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>

namespace Instora::Service {

// Reaches the parts of a running service that no client can see.
class ServiceManagerProbe
{
public:
    explicit ServiceManagerProbe(ServiceManager &service) : m_service(service) {}

    QString installRoot() const { return m_service.m_executor.installRoot(); }
    void setInstallRoot(const QString &root) { m_service.m_executor.setInstallRoot(root); }
    bool recordsExtractedFiles() const { return m_service.m_executor.recordExtractedFiles(); }
    QString downloadFolder() const { return m_service.m_downloadFolder; }
    Storage::SettingsStore &settings() { return m_service.m_settings; }
    Storage::LocalDeviceInfo &journal() { return m_service.m_journal; }
    ClientQuestionSender &questions() { return m_service.m_questions; }
    bool telemetryConsent() const { return m_service.m_serverHttp->telemetryConsent(); }
    QString environmentId() const { return m_service.m_serverHttp->environmentId(); }
    bool idleTimerActive() const { return m_service.m_idleTimer.isActive(); }
    int idleInterval() const { return m_service.m_idleTimer.interval(); }
    // What the idle timer does when it runs out, at the moment the test chooses.
    void idleTimeout() { m_service.onIdleTimeout(); }
    void beginWork() { m_service.beginWork(); }
    void endWork() { m_service.endWork(); }
    void addStopStep(std::function<void()> step) { m_service.addStopStep(std::move(step)); }
    // Licence agreements.
    ServerHttp &serverHttp() { return *m_service.m_serverHttp; }
    LicenseAgreementStorage &acceptedAgreements() { return m_service.m_acceptedAgreements; }
    LicenseAgreementPrompter &prompter() { return m_service.m_prompter; }
    bool applyPreAnswers(const QJsonArray &agreements, const QJsonArray &answers,
                         const QPointer<ClientIPC::IIPC> &connection, const QString &requestId)
    {
        return m_service.applyPreAnswers(agreements, answers, connection, requestId);
    }
    void postLicenseConsents(const QJsonArray &agreements, std::function<void(const QList<QString> &)> done)
    {
        m_service.postLicenseConsents(agreements, std::move(done));
    }
    void downloadLicenseDocuments(const QJsonArray &agreements, const QString &requestId,
                                  QPointer<ClientIPC::IIPC> connection,
                                  std::function<void(const QHash<QString, QByteArray> &)> done)
    {
        m_service.downloadLicenseDocuments(agreements, requestId, connection, std::move(done));
    }
    void fetchAndSaveLicenses(const QJsonArray &agreements, const QString &installRoot, std::function<void()> done)
    {
        m_service.fetchAndSaveLicenses(agreements, installRoot, false, std::move(done));
    }
    // Elevation requests.
    void setServerReadyWaitMs(int waitMs) { m_service.setServerReadyWaitMs(waitMs); }
    int pendingElevationCount() const { return int(m_service.m_pendingElevations.size()); }
    int elevationWorkersRunning() const { return m_service.elevationWorkersRunning(); }
    // The first connection the service holds, for asking it a question.
    ClientIPC::IIPC *connection(int index = 0) const;
    int connectionCount() const;

private:
    ServiceManager &m_service;
};

} // namespace Instora::Service

namespace Instora::Test {

// HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR of this
// process point at fresh folders below the test's private folder while it lives, so
// each test starts without settings, journal or cache; the previous values come back
// at the end.
class FreshUserFolders
{
public:
    FreshUserFolders();
    ~FreshUserFolders();
    FreshUserFolders(const FreshUserFolders &) = delete;
    FreshUserFolders &operator=(const FreshUserFolders &) = delete;

    QString home() const { return m_root + QStringLiteral("/home"); }
    QString dataHome() const { return m_root + QStringLiteral("/data"); }
    QString cacheHome() const { return m_root + QStringLiteral("/cache"); }
    QString settingsFile() const; // the shared settings INI
    QString journalFile() const;

private:
    QString m_root;
    QHash<QByteArray, QByteArray> m_saved;
};

// A socket name no other test of any suite uses.
QString uniqueSocketName();

// Writes an INI key of the shared settings file before a service starts.
void writeSetting(const QString &key, const QString &value);
QString readSetting(const QString &key); // from the file, empty when absent

// A front end as raw as it gets: JSON objects (or any bytes) over a LocalClientIPC.
// Every reply to a request id is counted; reply() fails the running test when none
// comes within its wait, and any id answered more than once fails it as well.
class RpcClient : public QObject
{
    Q_OBJECT
public:
    explicit RpcClient(const QString &socketName, QObject *parent = nullptr);
    ~RpcClient() override;

    bool connectToService(int timeoutMs = 5000);
    void disconnectFromService();
    bool isConnected() const;

    // Sends a request and returns its id (a fresh one when empty).
    QString send(const QString &method, const QJsonValue &params = QJsonValue::Undefined,
                 const QString &id = QString());
    void sendObject(const QJsonObject &object);
    void sendRaw(const QByteArray &payload);

    // The one reply carrying this id; an empty object (and a failed test) when none.
    QJsonObject reply(const QString &id, int timeoutMs = 5000);
    QJsonObject call(const QString &method, const QJsonValue &params = QJsonValue::Undefined);
    // The reply of a request whose id the test cannot choose (a numeric id).
    QJsonObject nextReply(int timeoutMs = 5000);
    // Waits the given time and is true when no reply at all came in.
    bool noReplyWithin(int ms);
    // Waits the given time and is true when the service sent no request or notification.
    bool noServiceRequestWithin(int ms);
    // The next request or notification the service sent with this method.
    QJsonObject nextServiceRequest(const QString &method, int timeoutMs = 5000);
    // Every id seen so far was answered at most once.
    bool repliesUnique() const;
    // Takes every request or notification with this method received so far, in order.
    QList<QJsonObject> takeServiceRequests(const QString &method);

private:
    void onMessage(const QByteArray &payload);
    static std::optional<QJsonObject> takeWhenThere(QList<QJsonObject> &messages, const QString &key,
                                                    const QString &value, int timeoutMs);

    ClientIPC::LocalClientIPC m_ipc;
    QList<QJsonObject> m_replies;          // not yet taken by reply()/nextReply()
    QList<QJsonObject> m_serviceRequests;  // requests/notifications from the service
    QHash<QString, int> m_replyCounts;
    QStringList m_duplicates;
};

// Keeps every log line of the process while it lives, and turns on the tracker
// configurator's debug output, which shows each usage event handed over.
class LogCapture
{
public:
    struct Line
    {
        QtMsgType type;
        QString category;
        QString message;
    };

    LogCapture();
    ~LogCapture();

    QList<Line> lines() const;
    QList<Line> linesContaining(const QString &text) const;
    // The usage events recorded so far, in order.
    QList<QJsonObject> usageEvents() const;
    void clear();
};

// One service on a fresh socket name with fresh folders; the common case of the suites.
struct ServiceFixture
{
    explicit ServiceFixture(Service::ServiceManager::RunMode mode = Service::ServiceManager::Offline);
    ~ServiceFixture();

    // Starts the service (after the test has prepared settings or folders).
    Service::ServiceManager &start();
    // A connected client.
    std::unique_ptr<RpcClient> client();
    Service::ServiceManagerProbe probe() { return Service::ServiceManagerProbe(*service); }

    FreshUserFolders folders;
    QString socketName;
    Service::ServiceManager::RunMode mode;
    std::unique_ptr<Service::ServiceManager> service;
    QList<int> shutdowns;
};

// Processes events until the condition holds or the time is up.
bool waitFor(const std::function<bool()> &condition, int timeoutMs = 5000);

} // namespace Instora::Test
