// The online half of the service: packages resolved, their licence rules settled and
// their archives named by the remote package server; the installed-package list, the
// package search and cancelling a client's downloads.
//
// What the server sends is outside input: its ids and versions become cache folders and
// "installer://" collections, and its URLs are fetched. Both are checked before anything
// is downloaded.

#include "auth/oidcauthenticator.h"
#include "core/fileutils.h"
#include "core/logging.h"
#include "ipc/jsonrpcmessage.h"
#include "packageformat/archivepackage.h"
#include "service/installrequest_p.h"
#include "service/licenseagreement.h"
#include "service/packageengine.h"
#include "service/peertext_p.h"
#include "service/serverhttp.h"
#include "service/serverprotocol.h"
#include "service/servicemanager.h"
#include "service/servicemanager_install.h"

#include <QUrl>

#include <optional>

namespace Instora::Service {

using PackageFormat::ArchivePackage;
using PackageFormat::IPackage;

namespace {

const QString InstallFailed = QStringLiteral("Install failed");
// How often the install request goes to the server while licence rules are settled.
constexpr int ResolveAttempts = 3;

// The first name of the server's packages that cannot become one path component: an id
// (also when empty), a version that is not empty, and, with withUrls, the file name of a
// download URL. These become the cache folder, the "installer://" collection and the
// cached file.
std::optional<QString> unusableServerName(const QList<ArchivePackage *> &packages, bool withUrls)
{
    for (const ArchivePackage *package : packages) {
        if (!Core::isPlainFileName(package->id()))
            return package->id();
        if (!package->version().isEmpty() && !Core::isPlainFileName(package->version()))
            return package->version();
        if (withUrls && !package->downloadUrl().isEmpty()) {
            // The last segment as the server wrote it, then decoded: "a%2Fb" names "a/b",
            // not "b".
            const QString path = QUrl(package->downloadUrl(), QUrl::TolerantMode).path(QUrl::FullyEncoded);
            const QString fileName = QUrl::fromPercentEncoding(path.section(QLatin1Char('/'), -1).toUtf8());
            if (!Core::isPlainFileName(fileName))
                return fileName;
        }
    }
    return std::nullopt;
}

// The download step of an online request: archives of the server's packages are fetched
// only from https addresses (or http on a loopback address) and only with a digest the
// downloader can verify; anything else fails its package before any fetch. The executor
// itself also serves file:// archives, so the rule lives here.
//
// Ownership: the wrapped executor is not owned and must outlive this.
class ServerDownloadGate : public QObject, public IExecutor
{
    Q_OBJECT
    Q_INTERFACES(Instora::Service::IExecutor)

public:
    explicit ServerDownloadGate(IExecutor &executor, QObject *parent = nullptr) : QObject(parent), m_executor(executor)
    {
    }

    void download(const QList<IPackage *> &packages, DownloadCallback packageDone, ProgressCallback progress) override
    {
        QList<IPackage *> allowed;
        for (IPackage *package : packages) {
            auto *archive = qobject_cast<ArchivePackage *>(package);
            const QString reason = refusal(archive);
            if (reason.isEmpty()) {
                // Where the server's address redirects is held to the same rule.
                if (archive)
                    archive->setProperty(PackageExecutor::SecureSourcesOnlyProperty, true);
                allowed.append(package);
                continue;
            }
            packageDone(package, false, QStringLiteral("Cannot download package '%1': %2").arg(package->id(), reason));
        }
        if (!allowed.isEmpty())
            m_executor.download(allowed, std::move(packageDone), std::move(progress));
    }

    void install(IPackage *package, CompletionCallback done) override { m_executor.install(package, std::move(done)); }
    void remove(const IPackage *package, CompletionCallback done) override
    {
        m_executor.remove(package, std::move(done));
    }

private:
    // Why an archive that is to be fetched may not be; empty when it may (or when the
    // executor decides on its own: no archive package, already local, no URL).
    static QString refusal(const ArchivePackage *archive)
    {
        if (!archive || !archive->localTempPath().isEmpty() || archive->downloadUrl().isEmpty())
            return {};
        if (!Auth::OidcAuthenticator::isAllowedEndpoint(QUrl(archive->downloadUrl(), QUrl::StrictMode)))
            return QStringLiteral("only https download addresses are allowed");
        if (!PackageExecutor::isUsableDigest(archive->integrityInfo().sha))
            return QStringLiteral("the package server sent no usable SHA-512 digest");
        return {};
    }

    IExecutor &m_executor;
};

} // namespace

void ServiceManager::runOnlinePipeline(const std::shared_ptr<InstallRequest> &request, PlanReady planReady)
{
    Resolved downloadStep = [this, request, planReady](const QList<ArchivePackage *> &packages,
                                                       const QJsonArray &agreements) {
        downloadResolved(request, packages, agreements, planReady);
    };
    if (request->endpoint == InstallEndpoints) {
        resolveRequirementsAndDownload(request, ResolveAttempts, std::move(downloadStep), {});
        return;
    }
    // Offline-installer creation: the server's rules are not examined, nobody is asked.
    m_serverHttp->offlineInstall(request->requested, [this, request, downloadStep](bool ok, const QJsonDocument &reply,
                                                                                  const QString &error) {
        if (!checkResponse(request->connection, request->id, ok, error, InstallFailed))
            return;
        downloadStep(ServerProtocol::parseInstallResponse(reply, nullptr), ServerProtocol::parseLicenseAgreements(reply));
    });
}

void ServiceManager::resolveRequirementsAndDownload(const std::shared_ptr<InstallRequest> &request, int attemptsLeft,
                                                    Resolved resolved, QHash<QString, QJsonValue> agreementsSeen)
{
    if (!request->connection) {
        qCWarning(lcService) << "Client disconnected before operation could be completed";
        return;
    }
    if (attemptsLeft < 1) {
        sendError(request->connection, request->id, ClientIPC::ErrorCode::UnsatisfiedRequirements,
                  QStringLiteral("Could not resolve all installation requirements"));
        return;
    }
    m_serverHttp->install(request->requested, [this, request, attemptsLeft, resolved, agreementsSeen](
                                                  bool ok, const QJsonDocument &reply, const QString &error) mutable {
        if (!checkResponse(request->connection, request->id, ok, error, InstallFailed))
            return;
        const QJsonArray agreements = ServerProtocol::parseLicenseAgreements(reply);
        const QJsonArray rules = ServerProtocol::parseUnsatisfiedRules(reply);
        for (const QJsonValue &agreement : agreements) {
            const QString agreementId = LicenseAgreement::id(agreement.toObject());
            if (!agreementId.isEmpty())
                agreementsSeen.insert(agreementId, agreement);
        }
        // A rule that accepting agreements cannot meet ends the request, whatever else.
        for (const QJsonValue &rule : rules) {
            if (!ServerProtocol::isResolvableRule(rule)) {
                sendError(request->connection, request->id, ClientIPC::ErrorCode::UnsatisfiedRequirements,
                          QStringLiteral("Installation blocked by unsatisfied requirements"));
                return;
            }
        }
        if (rules.isEmpty()) {
            QJsonArray merged;
            for (const QJsonValue &agreement : std::as_const(agreementsSeen))
                merged.append(agreement);
            resolved(ServerProtocol::parseInstallResponse(reply, nullptr), merged);
            return;
        }
        if (agreements.isEmpty()) {
            sendError(request->connection, request->id, ClientIPC::ErrorCode::UnsatisfiedRequirements,
                      QStringLiteral("Installation blocked: unsatisfied rules with no agreements to resolve"));
            return;
        }
        if (!applyPreAnswers(agreements, request->answers, request->connection, request->id))
            return;
        askOnlineAgreements(request, agreements,
                       [this, request, attemptsLeft, resolved, agreementsSeen, agreements](bool accepted) {
                           if (!accepted) {
                               if (request->connection) {
                                   sendError(request->connection, request->id, ClientIPC::ErrorCode::UserCancelled,
                                             QStringLiteral("Installation aborted: license agreement not accepted."));
                               }
                               return;
                           }
                           // A consent that failed shows in the next reply's rules.
                           postLicenseConsents(agreements, [this, request, attemptsLeft, resolved,
                                                            agreementsSeen](const QList<QString> &) {
                               resolveRequirementsAndDownload(request, attemptsLeft - 1, resolved, agreementsSeen);
                           });
                       });
    });
}

void ServiceManager::askOnlineAgreements(const std::shared_ptr<InstallRequest> &request, const QJsonArray &agreements,
                                         std::function<void(bool)> answered)
{
    struct Wanted
    {
        QString agreementId;
        QString fileName; // empty: an id that cannot name a saved file
        QString documentId;
        QString title;
    };
    QList<Wanted> wanted;
    for (const QJsonValue &value : agreements) {
        const QJsonObject agreement = value.toObject();
        const QString agreementId = LicenseAgreement::id(agreement);
        if (agreementId.isEmpty() || m_acceptedAgreements.isAccepted(agreementId)
            || LicenseAgreement::documents(agreement).isEmpty()) {
            continue;
        }
        const QJsonObject document = LicenseAgreement::answerDocument(agreement);
        wanted.append({agreementId,
                       Core::isPlainFileName(agreementId)
                           ? LicenseAgreement::savedFileName(agreementId, LicenseAgreement::format(document))
                           : QString(),
                       LicenseAgreement::documentId(document), LicenseAgreement::title(document)});
    }
    struct Shared
    {
        QHash<QString, QString> messages;
        int remaining = 0;
    };
    auto shared = std::make_shared<Shared>();
    shared->remaining = int(wanted.size());
    const auto ask = [this, request, agreements, answered, shared] {
        m_prompter.ask(agreements, request->id, request->connection, answered, shared->messages);
    };
    if (wanted.isEmpty()) {
        ask();
        return;
    }
    // Every download ends, at the latest, at the REST client's deadline.
    for (const Wanted &entry : std::as_const(wanted)) {
        m_serverHttp->downloadLicenseDocument(
            entry.documentId, [this, request, entry, shared, ask](bool ok, const QByteArray &body, const QString &error) {
                if (ok) {
                    shared->messages.insert(entry.agreementId, QString::fromUtf8(body));
                    if (!entry.fileName.isEmpty())
                        request->licenseTexts.insert(entry.fileName, body);
                } else {
                    qCWarning(lcService).noquote() << "Cannot fetch license document for" << entry.agreementId << ":"
                                                   << error;
                    shared->messages.insert(entry.agreementId,
                                            entry.title + QLatin1Char('\n')
                                                + m_serverHttp->licenseDocumentUrl(entry.documentId));
                }
                if (--shared->remaining == 0)
                    ask();
            });
    }
}

void ServiceManager::downloadResolved(const std::shared_ptr<InstallRequest> &request,
                                      const QList<ArchivePackage *> &packages, const QJsonArray &agreements,
                                      PlanReady planReady)
{
    // The request owns the packages from here until its engine takes them.
    for (ArchivePackage *package : packages)
        request->packages.append(package);
    const auto unusable = [this, request](const QString &name) {
        sendError(request->connection, request->id, ClientIPC::ErrorCode::NetworkError,
                  InstallFailed + QStringLiteral(". The package server sent an unusable name: '")
                      + peerBytesForLog(name.toUtf8(), false) + QLatin1Char('\''));
    };
    if (const std::optional<QString> name = unusableServerName(packages, false)) {
        unusable(*name);
        return;
    }

    auto onUrls = [this, request, packages, agreements, planReady, unusable](bool ok, const QJsonDocument &reply,
                                                                           const QString &error) {
        if (!checkResponse(request->connection, request->id, ok, error, InstallFailed))
            return;
        ServerProtocol::attachDownloadUrls(packages, reply);
        if (const std::optional<QString> name = unusableServerName(packages, true)) {
            unusable(*name);
            return;
        }
        if (!planRequest(request))
            return;
        createRequestEngine(request, [](IExecutor &executor) -> QObject * { return new ServerDownloadGate(executor); });
        planReady(request, agreements);
    };
    if (request->endpoint == InstallEndpoints)
        m_serverHttp->download(packages, std::move(onUrls));
    else
        m_serverHttp->offlineDownload(packages, std::move(onUrls));
}

void ServiceManager::handleListInstalled(const QJsonObject &params, const QString &id, ClientIPC::IIPC *connection)
{
    Q_UNUSED(params); // filters and options are not applied
    // What every program of the product has installed: another one may have written the
    // shared journal since it was read.
    m_journal.refreshIfChanged();
    // Its records are unknown: an empty list would say that nothing is installed.
    if (m_journal.isDamaged()) {
        sendError(connection, id, ClientIPC::ErrorCode::InternalError,
                  m_journal.errorString() + QStringLiteral(" The installations recorded in it cannot be listed."));
        return;
    }
    QJsonArray listed;
    for (const IPackage *product : m_journal.installedProducts()) {
        const PackageFormat::PackageData &productData = product->packageData();
        const QString productLabel = productData.productName.isEmpty() ? productData.productId : productData.productName;
        const QString productVersion = product->version();
        // The record's state stays within the published values; a record whose installation
        // never finished (what may be half there) says so in a member of its own, which a
        // client that does not know it passes over. So does the installation's folder.
        const bool unfinished = m_journal.isUnfinished(product);
        for (const IPackage *child : product->childPackages()) {
            PackageFormat::PackageData data = child->packageData();
            data.installState = PackageFormat::PackageData::InstallState::Installed;
            if (data.author.isEmpty())
                data.author = productData.author;
            if (data.productName.isEmpty())
                data.productName = productLabel;
            if (data.productVersion.isEmpty())
                data.productVersion = productVersion;
            if (data.displayNames.isEmpty())
                data.displayNames = QStringList{data.id.section(QLatin1Char('.'), -1)};
            QJsonObject entry = data.toJson();
            entry.insert(QStringLiteral("installationFolder"), product->installPath());
            entry.insert(QStringLiteral("unfinished"), unfinished);
            listed.append(entry);
        }
    }
    sendResult(connection, id, QJsonObject{{QStringLiteral("packages"), listed}});
}

void ServiceManager::handleSearch(const QJsonObject &params, const QString &id, ClientIPC::IIPC *connection)
{
    const QPointer<ClientIPC::IIPC> client(connection);
    m_serverHttp->search(ServerProtocol::buildSearchQuery(params),
                         [this, client, id](bool ok, const QJsonDocument &reply, const QString &error) {
                             if (!checkResponse(client, id, ok, error, QStringLiteral("Search failed")))
                                 return;
                             sendResult(client.data(), id,
                                        QJsonObject{{QStringLiteral("packages"),
                                                     ServerProtocol::parseSearchResponse(reply)}});
                         });
}

void ServiceManager::handleCancel(const QString &id, ClientIPC::IIPC *connection)
{
    // Only this client's requests: another client's install is none of its business.
    const PackageExecutor::OwnerId owner = connectionId(connection);
    // Marked first: a download or call cancelled below may end its request at once, which
    // then already reports the cancellation.
    QList<std::shared_ptr<InstallRequest>> requests;
    if (owner != 0) {
        const QList<std::weak_ptr<InstallRequest>> live = m_installShared->live.values();
        for (const std::weak_ptr<InstallRequest> &weak : live) {
            const std::shared_ptr<InstallRequest> request = weak.lock();
            if (request && request->connectionId == owner) {
                request->cancelled = true;
                requests.append(request);
            }
        }
    }
    m_serverHttp->cancelRequests(owner, QStringLiteral("The request was cancelled"));
    m_executor.cancelDownloads(owner);
    // A request whose engine runs stops at its next safe point and then answers; one on
    // its way to the engine ends before it (its client need not wait: nothing of it is
    // installed).
    bool stopping = false;
    for (const std::shared_ptr<InstallRequest> &request : std::as_const(requests)) {
        if (!m_runningInstalls.contains(request.get()))
            continue;
        stopping = true;
        if (request->executor)
            request->executor->cancel();
    }
    requests.clear();

    QJsonObject result;
    if (writesOfflineInstallerFor(owner)) {
        result = {{QStringLiteral("running"), QStringLiteral("continues")},
                  {QStringLiteral("message"), QStringLiteral("The offline installer is being written: that step "
                                                             "cannot be stopped and goes on to its end.")}};
    } else if (stopping) {
        result = {{QStringLiteral("running"), QStringLiteral("stopping")},
                  {QStringLiteral("message"), QStringLiteral("Stopping at the next safe point: a running extraction "
                                                             "ends before its next entry, a running package program "
                                                             "is ended, and no further step starts.")}};
    }
    sendResult(connection, id, result);
}

} // namespace Instora::Service

#include "servicemanager_online.moc"
