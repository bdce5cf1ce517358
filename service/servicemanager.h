#pragma once

#include "auth/orvocredentialstorage.h"
#include "core/runonce.h"
#include "core/variablestore.h"
#include "core/vendorconfig.h"
#include "ipc/errorcodes.h"
#include "ipc/iipc.h"
#include "packageformat/localdeviceinfo.h"
#include "service/clientquestionsender.h"
#include "service/packageexecutor.h"
#include "service/licenseagreement.h"
#include "telemetry/mercletrackerconfigurator.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace Instora::ServerIPC {
class LocalServer;
}

namespace Instora::Service {

class ServerHttp;
class PackageEngine;
struct ToolsCopy;

// The installation service: listens on a named local socket, checks every JSON-RPC
// request of its clients, dispatches it by method, keeps the settings, records a usage
// event for each packages request and asks clients questions. It ends through
// shutdown(): 0 when it has been idle long enough, 1 when the socket cannot be listened
// on. Everything runs on the thread that owns it.
//
// The members of later topics live in servicemanager_<topic>.cpp files; they register
// running work with beginWork()/endWork() and their clean-up with addStopStep().
class ServiceManager : public QObject
{
    Q_OBJECT

public:
    // False when the service cannot be reached (its socket could not be listened on, or
    // its in-process connection not be made); shutdown(1) follows then, and
    // startFailure() says why.
    bool isListening() const { return m_listening; }
    QString startFailure() const { return m_startFailure; }

    enum RunMode : int {
        Online = 0,
        Offline = 1,
    };
    // Which package-server endpoints an online pipeline uses.
    enum ResolveEndpoint : int {
        InstallEndpoints = 0,        // install and download, rules resolved ("packages/install")
        OfflineInstallEndpoints = 1, // offline-install and offline-download, nothing resolved
    };
    enum ForcedElevation : int {
        CheckDirectives = 0, // ask for administrator rights when install directives demand them
        SkipCheck = 1,
    };

    // Elevation requests awaiting the client's reply, by request id.
    struct PendingElevation
    {
        QString requestId;
        QPointer<ClientIPC::IIPC> connection;
        QString elevatedSocketName;
        QString authorizationKey;
        // The request, with the elevation broker, that the answer is for.
        quint64 owner = 0;
    };

    explicit ServiceManager(RunMode runMode = Online, const QString &socketName = QString(),
                            QObject *parent = nullptr);
    ~ServiceManager() override;

    void setBundleServiceTools(bool bundle);
    // Offline: the payload's archives read for their digests ahead of an install that is
    // about to be asked (the terminal's, while it still starts and talks with the
    // service), so that its installs find them read. Shared with whoever started them.
    void setArchiveDigests(std::shared_ptr<ArchiveDigests> digests);

    // The service's own usage tracker; the wizard records its screens and clicks with it.
    // Lives as long as the service.
    Mercle::MercleTrackerConfigurator *trackerConfigurator() { return &m_tracker; }

Q_SIGNALS:
    void shutdown(int exitCode);

private:
    friend class ServiceManagerProbe; // the test kit's window into the service

    // Lifecycle and routing.
    // The idle interval for a stored "idleShutdownTimeoutSecs" text.
    static std::chrono::milliseconds idleIntervalFor(const QString &seconds);
    void onNewConnection(ClientIPC::IIPC *connection);
    // Listens on the socket `name`, or serves this process alone when it is
    // ClientIPC::inProcessServiceName(); false, with startFailure() set, when it cannot.
    bool startServing(const QString &name);
    // The id the service gave a connection when it came: never used again by a later
    // connection (an address may be); 0 for none.
    static PackageExecutor::OwnerId connectionId(const QObject *connection);
    void onConnectionClosed();
    void onMessage(ClientIPC::IIPC *connection, const QByteArray &payload);
    void onIdleTimeout();
    void onElevationNeeded(QPointer<ClientIPC::IIPC> connection);
    void updateIdleTimer();

    // Work that must not be cut short by the idle shutdown: an engine run, a worker
    // waiting for administrator rights or the privileged server, a REST call.
    void beginWork();
    void endWork();
    // Runs in the destructor, in the order added, before anything is deleted.
    void addStopStep(std::function<void()> step);

    // The archive cache: the lock of a service's folder there (null when another process
    // holds it), and the removal of the folders whose service is gone.
    static inline const QString ServiceFolderPrefix = QStringLiteral("service-");
    static std::unique_ptr<Core::LockFile> lockServiceFolder(const QString &name);
    void removeDeadServiceFolders();

    // Requests.
    void handleClientRequest(const QJsonObject &request, ClientIPC::IIPC *connection);
    bool validateRequest(const QJsonObject &request, const QString &id, ClientIPC::IIPC *connection);
    void sendError(ClientIPC::IIPC *connection, const QString &id, ClientIPC::ErrorCode code,
                   const QString &message);
    void sendResult(ClientIPC::IIPC *connection, const QString &id, const QJsonValue &result);
    void trackPackageEvent(const QString &description, const QString &method, const QString &userAgent,
                           const QJsonValue &client, const QJsonArray &packages) const;

    // Settings.
    void handleSettingsGet(const QJsonArray &keys, const QString &id, ClientIPC::IIPC *connection);
    // `params` as the request carries them: anything but an array of entries that each name
    // a key is refused whole.
    void handleSettingsSet(const QJsonValue &params, const QString &id, ClientIPC::IIPC *connection);
    void applyTelemetryConsent();
    bool validateInstallRoot(const QString &path, QString *error);
    // The folder of a package request into *root: the one it names under
    // "installationPath", taken as "settings/set" takes one (resolved on the disk) and
    // judged as it judges one; without that member, the stored one, unless it was found
    // unusable. False when the request has been answered with the refusal.
    bool takeRequestInstallRoot(const QJsonObject &params, const QString &requestId, ClientIPC::IIPC *connection,
                                QString *root);
    // The refusal of a folder inside or around another recorded installation, or nothing.
    QString nestingRefusal(const QString &path);
    bool isKnownInstallationRoot(const QString &path);
    void applyStoredInstallRoot();

    // Licence agreements (servicemanager_licenses.cpp).
    // The common check of a package-server reply: false, with the client answered or the
    // loss logged, when the request cannot go on.
    bool checkResponse(const QPointer<ClientIPC::IIPC> &connection, const QString &requestId, bool ok,
                       const QString &error, const QString &context);
    bool applyPreAnswers(const QJsonArray &agreements, const QJsonArray &answers,
                         const QPointer<ClientIPC::IIPC> &connection, const QString &requestId);
    void postLicenseConsents(const QJsonArray &agreements, std::function<void(const QList<QString> &failed)> done);
    // done is never called when a download fails; the client then has its error.
    void downloadLicenseDocuments(const QJsonArray &agreements, const QString &requestId,
                                  QPointer<ClientIPC::IIPC> connection,
                                  std::function<void(const QHash<QString, QByteArray> &)> done);
    // Online, a document in `fetched` (by saved file name) is saved as it is, not fetched again.
    void fetchAndSaveLicenses(const QJsonArray &agreements, const QString &installRoot, bool elevated,
                              std::function<void()> done, const QHash<QString, QByteArray> &fetched = {});
    QHash<QString, QByteArray> readBundledLicenseDocs(const QJsonArray &agreements) const;
    void fetchOnlineLicenseDocs(const QJsonArray &agreements, const QString &installRoot, bool elevated,
                                std::function<void()> done, const QHash<QString, QByteArray> &fetched);

    // "packages/requirements".
    void handleFetchRequirements(const QJsonObject &params, const QString &requestId, ClientIPC::IIPC *connection);
    void handleFetchRequirementsOffline(const QString &requestId, ClientIPC::IIPC *connection);
    void handleFetchRequirementsOnline(const QJsonObject &params, const QString &requestId,
                                       ClientIPC::IIPC *connection);

    // "packages/install" (servicemanager_install.cpp). A request's state travels with it,
    // in an object its steps share.
    struct InstallRequest;
    struct InstallShared;
    using PlanReady = std::function<void(const std::shared_ptr<InstallRequest> &, const QJsonArray &agreements)>;
    void setUpInstalls();
    void handleInstall(const QJsonObject &params, const QString &requestId, ClientIPC::IIPC *connection);
    void continueInstall(const std::shared_ptr<InstallRequest> &request, const QJsonObject &params);
    void runPackagePipeline(const std::shared_ptr<InstallRequest> &request, PlanReady planReady);
    void runOfflinePipeline(const std::shared_ptr<InstallRequest> &request, PlanReady planReady);
    // The plan of the request's packages; false when they cannot be ordered (answered).
    bool planRequest(const std::shared_ptr<InstallRequest> &request);
    // The request's engine over the shared executor (wrapped, when given, by an executor
    // the wrapper returns as a QObject); it takes over the request's packages.
    void createRequestEngine(const std::shared_ptr<InstallRequest> &request,
                             const std::function<QObject *(IExecutor &)> &wrapExecutor = {});
    void withForcedElevation(const std::shared_ptr<InstallRequest> &request, std::function<void()> continuation);
    void onPlanReady(const std::shared_ptr<InstallRequest> &request, const QJsonArray &agreements);
    void startEngine(const std::shared_ptr<InstallRequest> &request);
    void setupEngineSignals(const std::shared_ptr<InstallRequest> &request);
    void onInstallFinished(const std::shared_ptr<InstallRequest> &request);
    // Whether every package of the plan can be installed at the path it resolves to under
    // the request's root (kept in the request); false when the request ended (answered).
    bool checkInstallPaths(const std::shared_ptr<InstallRequest> &request);
    // Records the installation in the journal as unfinished, before anything is written
    // into the root; false when the request ended (answered).
    bool beginInstallRecord(const std::shared_ptr<InstallRequest> &request);
    // For a request that ends without having written into its root, which was missing or
    // empty when its record began: drops that record while the root is still so.
    void dropUnwrittenInstallRecord(const InstallRequest &request);
    // Records what appeared in the request's root while it installed there; with
    // `completed`, the installation has completed.
    // A record that cannot be written is false, with the reason in error.
    bool recordWhatTheInstallWrote(InstallRequest &request, bool completed, QString *error = nullptr);
    // The names of the tools copied go to installed (when given), also when a later one fails.
    bool installBundledBinaries(const QString &targetFolder, QString *error, QStringList *installed = nullptr);
    // Copies the tools for the installation into root (empty: none) and records the path
    // setting; what was copied is in *copy, also on failure (service/servicetools.cpp).
    bool copyToolsInto(const QString &targetFolder, const QString &installRoot, ToolsCopy *copy, QString *error);
    // Copies the tools for the request, records them with its installation and names the
    // user's own tools kept aside; false after answering the request with the failure.
    bool installServiceTools(const std::shared_ptr<InstallRequest> &request);
    // A request its client cancelled on its way to the engine is answered here, before it
    // writes anything: true when it was.
    bool endIfCancelled(const std::shared_ptr<InstallRequest> &request);
    void sendNotice(const QPointer<ClientIPC::IIPC> &connection, const QString &requestId, const QString &message);

    // Elevation requests (servicemanager_elevation.cpp).
    struct ElevationWaits;
    void setUpElevation();
    // Asks the broker for administrator rights on a worker thread, for the request
    // `owner`, asking the client of connection and showing reason; outcome runs on this
    // thread, never after the service has stopped.
    void requestAdminRights(const QPointer<ClientIPC::IIPC> &connection, const QString &reason, quint64 owner,
                            std::function<void(bool granted)> outcome);
    // Runs wait on a worker thread, which touches nothing of the service, and outcome
    // with its result on this thread; the worker counts as work in flight.
    void runWaiter(std::function<bool()> wait, std::function<void(bool)> outcome);
    // What the request `owner`'s last request for rights failed on, as a clause ("elevation
    // was not granted" when nothing said more); valid in the outcome of requestAdminRights.
    QString elevationFailure(quint64 owner) const;
    void triggerElevationRequest(ClientIPC::IIPC *connection);
    // True when the message was the reply of connection to the elevation request it was
    // sent.
    bool handleElevationResponse(const QJsonObject &message, ClientIPC::IIPC *connection);
    void dropClosedElevationRequests();
    // The request goes on with administrator rights: while any such request lives, the
    // privileged server is kept; when the last one ends, endElevatedWork() ends it.
    void holdElevation(const std::shared_ptr<InstallRequest> &request);
    // Ends the privileged server ("Shutdown") and forgets the grant: the next work that
    // needs rights asks for them anew.
    void endElevatedWork();
    // How long a started privileged server may take to answer (30000 ms); a test seam.
    void setServerReadyWaitMs(int waitMs);
    // Worker threads of this service that have not ended yet.
    int elevationWorkersRunning() const;
    // The online pipeline (servicemanager_online.cpp): packages from the package server.
    using Resolved = std::function<void(const QList<PackageFormat::ArchivePackage *> &packages,
                                        const QJsonArray &agreements)>;
    void runOnlinePipeline(const std::shared_ptr<InstallRequest> &request, PlanReady planReady);
    void resolveRequirementsAndDownload(const std::shared_ptr<InstallRequest> &request, int attemptsLeft,
                                        Resolved resolved, QHash<QString, QJsonValue> agreementsSeen);
    // Asks the request's client about the agreements, each question carrying the document
    // fetched for it (kept in the request for saving), or, when it cannot be fetched, the
    // agreement's title and the document's address.
    void askOnlineAgreements(const std::shared_ptr<InstallRequest> &request, const QJsonArray &agreements,
                             std::function<void(bool)> answered);
    void downloadResolved(const std::shared_ptr<InstallRequest> &request,
                          const QList<PackageFormat::ArchivePackage *> &packages, const QJsonArray &agreements,
                          PlanReady planReady);
    // "packages/create-offline" (servicemanager_createoffline.cpp). The builder runs on a
    // worker thread; each running build is one OfflineBuild.
    struct OfflineBuild;
    void setUpOfflineBuilds();
    void handleCreateOffline(const QJsonObject &params, const QString &id, ClientIPC::IIPC *connection);
    void createOfflineInstaller(const std::shared_ptr<InstallRequest> &request, const QJsonArray &agreements,
                                const QHash<QString, QByteArray> &documents,
                                const std::optional<Core::VendorConfig> &vendorConfig);
    void onOfflineBuildEnded(const std::shared_ptr<OfflineBuild> &build);
    // Whether an offline installer is being written for a request of owner.
    bool writesOfflineInstallerFor(PackageExecutor::OwnerId owner) const;

    // "packages/list", "packages/search" and "packages/cancel".
    void handleListInstalled(const QJsonObject &params, const QString &id, ClientIPC::IIPC *connection);
    void handleSearch(const QJsonObject &params, const QString &id, ClientIPC::IIPC *connection);
    void handleCancel(const QString &id, ClientIPC::IIPC *connection);

    // Members, constructed in this order and destroyed in the reverse.
    RunMode m_runMode;
    bool m_bundleServiceTools = true;
    Auth::OrvoCredentialStorage m_credentials;
    Mercle::MercleTrackerConfigurator m_tracker;
    Storage::SettingsStore m_settings;
    PackageExecutor m_executor;
    Storage::LocalDeviceInfo m_journal;
    ClientQuestionSender m_questions;
    QHash<QString, PendingElevation> m_pendingElevations;
    LicenseAgreementStorage m_acceptedAgreements;
    LicenseAgreementPrompter m_prompter;
    QTimer m_idleTimer;
    // Child objects, deleted by the QObject base after the members.
    ServerHttp *m_serverHttp = nullptr;
    ServerIPC::LocalServer *m_server = nullptr;

    // This service's own folder of the archive cache ("service-<uuid>"), and the lock it
    // holds on it while it runs; none for an offline service.
    QString m_downloadFolder;
    std::unique_ptr<Core::LockFile> m_downloadFolderLock;
    // Why the stored installation folder cannot be used; empty when it can.
    QString m_installRootError;
    bool m_listening = false;
    QString m_startFailure;
    // Served in this process alone (ClientIPC::inProcessServiceName()), through socket
    // pairs.
    bool m_inProcess = false;
    int m_workInFlight = 0;
    PackageExecutor::OwnerId m_lastConnectionId = 0;
    QList<std::function<void()>> m_stopSteps;
    std::shared_ptr<InstallShared> m_installShared;
    // Requests whose engine runs, until it has finished or failed.
    QHash<InstallRequest *, std::shared_ptr<InstallRequest>> m_runningInstalls;
    std::shared_ptr<ElevationWaits> m_elevationWaits;
    // Offline installers being written, until their worker has ended and been answered.
    QList<std::shared_ptr<OfflineBuild>> m_offlineBuilds;
};

} // namespace Instora::Service
