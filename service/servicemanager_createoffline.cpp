// "packages/create-offline": a new offline installer with the requested packages (online:
// resolved and downloaded through the package server's offline endpoints; offline: the
// service's own payload again), their agreements and documents, an optional vendor
// configuration and the service's command-line tools.
//
// Writing the bundle can take long (hundreds of megabytes), so the builder runs on a
// worker thread: the service, and a front end in the same process, keep answering. The
// worker gets its own copy of the builder's arguments and touches no service object; the
// packages it reads belong to the request, which the build keeps, unchanged, until the
// worker has ended. Its outcome comes back to the main thread, which answers once.

#include "binaryformat/binarycreator.h"
#include "core/error.h"
#include "core/logging.h"
#include "binaryformat/binaryformatenginehandler.h"
#include "core/paths.h"
#include "packageformat/archivepackage.h"
#include "ipc/jsonrpcmessage.h"
#include "service/installrequest_p.h"
#include "service/licenseagreement.h"
#include "service/packageengine.h"
#include "service/servicemanager.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>

namespace Instora::Service {

namespace {

const QString DefaultInstallerName = QStringLiteral("OrvoSoftwareManagementServiceInstaller");
const QString StubName = QStringLiteral("binarystub");
const QString CliName = QStringLiteral("orvocli");

const QString InstallerScheme = QStringLiteral("installer://");

} // namespace

// One installer being written.
struct ServiceManager::OfflineBuild
{
    std::shared_ptr<InstallRequest> request; // the plan and packages the worker reads
    QString target;                          // absolute
    // Archives that are only "installer://" resources of the running payload: the
    // builder reads plain files, so the worker copies them here first.
    std::unique_ptr<QTemporaryDir> staging;
    QList<QPair<QString, QString>> stagedCopies; // (address, file)
    QThread *worker = nullptr;
    // Written by the worker, read on the main thread once it has ended.
    bool ok = false;
    QString error;
};

namespace {

// Points every archive the builder is to read at a plain file: a downloaded archive at its
// file in the archive cache, a resource of the running payload at a copy the worker makes.
// On the main thread, before the worker starts; the packages are the request's alone.
void stageArchives(const QList<PackageFormat::IPackage *> &packages, std::unique_ptr<QTemporaryDir> &staging,
                   QList<QPair<QString, QString>> &copies)
{
    for (PackageFormat::IPackage *package : packages) {
        auto *archive = qobject_cast<PackageFormat::ArchivePackage *>(package);
        if (!archive || !archive->localTempPath().startsWith(InstallerScheme))
            continue;
        const QString address = archive->localTempPath();
        const QString relative = address.mid(InstallerScheme.size());
        // A downloaded archive is read where the download put it, in the archive cache.
        const QString cached = BinaryFormat::BinaryFormatEngineHandler::instance()->backingFile(address);
        const QFileInfo cachedInfo(cached);
        if (!cached.isEmpty() && Core::isPathUnder(cached, Core::archiveCacheDir()) && cachedInfo.isFile()
            && !cachedInfo.isSymLink()) {
            archive->setLocalTempPath(cached);
            continue;
        }
        if (!staging) {
            staging = std::make_unique<QTemporaryDir>();
            if (!staging->isValid())
                throw Core::Error(QStringLiteral("Cannot create temporary directory: %1").arg(staging->errorString()));
        }
        const QString file =
            staging->filePath(QString::number(copies.size()) + QLatin1Char('-') + QFileInfo(relative).fileName());
        copies.append({address, file});
        archive->setLocalTempPath(file);
    }
}

} // namespace

void ServiceManager::setUpOfflineBuilds()
{
    // After the executor's stop step (the downloads are gone) and before the cache goes:
    // a running builder reads the archives from there.
    addStopStep([this] {
        const QList<std::shared_ptr<OfflineBuild>> builds = std::exchange(m_offlineBuilds, {});
        for (const std::shared_ptr<OfflineBuild> &build : builds) {
            build->worker->wait();
            delete build->worker;
        }
    });
}

void ServiceManager::handleCreateOffline(const QJsonObject &params, const QString &id, ClientIPC::IIPC *connection)
{
    const QJsonArray packages = params.value(QStringLiteral("packages")).toArray();
    const QString vendorPath = params.value(QStringLiteral("vendorConfig")).toString();

    std::optional<Core::VendorConfig> vendorConfig;
    if (!vendorPath.isEmpty()) {
        if (QDir::isRelativePath(vendorPath)) {
            sendError(connection, id, ClientIPC::ErrorCode::InvalidArguments,
                      QStringLiteral("Vendor configuration path must be absolute: %1").arg(vendorPath));
            return;
        }
        QStringList messages;
        vendorConfig = Core::VendorConfig::fromFile(vendorPath, Core::VendorConfig::Strict, &messages);
        if (!vendorConfig) {
            sendError(connection, id, ClientIPC::ErrorCode::InvalidArguments,
                      QStringLiteral("Cannot use vendor configuration '%1': %2")
                          .arg(vendorPath, messages.join(QStringLiteral("; "))));
            return;
        }
    }
    if (vendorConfig && packages.isEmpty() && !vendorConfig->bundleServiceTools()) {
        sendError(connection, id, ClientIPC::ErrorCode::InvalidArguments,
                  QStringLiteral("A thin installer needs at least one package: vendor configuration '%1' sets "
                                 "install.bundleServiceTools to false")
                      .arg(vendorPath));
        return;
    }

    auto request = std::make_shared<InstallRequest>();
    request->shared = m_installShared;
    request->id = id;
    request->connection = connection;
    request->connectionId = connectionId(connection);
    request->requested = packages;
    request->installRoot = m_executor.installRoot();
    request->endpoint = OfflineInstallEndpoints;
    request->forcedElevation = SkipCheck;
    m_installShared->live.insert(request.get(), request);
    // From here until the installer is written or the request fails.
    request->working = true;
    beginWork();

    if (packages.isEmpty()) {
        createOfflineInstaller(request, QJsonArray(), {}, vendorConfig);
        return;
    }
    runPackagePipeline(request, [this, vendorConfig](const std::shared_ptr<InstallRequest> &ready,
                                                     const QJsonArray &agreements) {
        if (endIfCancelled(ready))
            return;
        const std::weak_ptr<InstallRequest> weak = ready;
        connect(ready->engine, &PackageEngine::finished, this, [this, weak, agreements, vendorConfig] {
            const std::shared_ptr<InstallRequest> downloaded = weak.lock();
            if (!downloaded)
                return;
            m_runningInstalls.remove(downloaded.get());
            if (!downloaded->connection) {
                qCWarning(lcService) << "Client disconnected before operation could be completed";
                return;
            }
            downloadLicenseDocuments(agreements, downloaded->id, downloaded->connection,
                                     [this, downloaded, agreements, vendorConfig](
                                         const QHash<QString, QByteArray> &documents) {
                                         createOfflineInstaller(downloaded, agreements, documents, vendorConfig);
                                     });
        });
        m_runningInstalls.insert(ready.get(), ready);
        ready->engineStarted = true;
        ready->engine->download(ready->plan);
    });
}

void ServiceManager::createOfflineInstaller(const std::shared_ptr<InstallRequest> &request,
                                            const QJsonArray &agreements,
                                            const QHash<QString, QByteArray> &documents,
                                            const std::optional<Core::VendorConfig> &vendorConfig)
{
    if (!request->connection) {
        qCWarning(lcService) << "Client disconnected before operation could be completed";
        return;
    }
    if (endIfCancelled(request))
        return;
    auto build = std::make_shared<OfflineBuild>();
    build->request = request;
    auto args = std::make_shared<BinaryFormat::BinaryCreatorArgs>();
    try {
        // The new installer asks for every agreement it carries, or refuses to start: one
        // the server sent that it could not ask for makes no installer at all.
        QString refusal;
        if (!LicenseAgreement::usableAgreements(
                QJsonDocument(agreements).toJson(QJsonDocument::Compact),
                QStringLiteral("The package server's licence agreements"),
                [&documents](const QString &agreementId, const QString &format) {
                    const QString name = agreementId + QLatin1Char('.') + format;
                    return documents.contains(name) ? QString() : name;
                },
                &refusal)) {
            throw Core::Error(refusal);
        }
        const QString name = vendorConfig ? vendorConfig->installerName() : DefaultInstallerName;
        // Resolved now: the bundle goes into the working folder the request found.
        build->target = QFileInfo(BinaryFormat::BinaryCreator::offlineInstallerTargetPath(name, QDate::currentDate()))
                            .absoluteFilePath();
        args->targetPath = build->target;
        const QString folder = QCoreApplication::applicationDirPath();
        args->inputBinaryPath = folder + QLatin1Char('/') + StubName;
        if (!vendorConfig || vendorConfig->bundleServiceTools())
            args->additionalFiles = {QCoreApplication::applicationFilePath(), folder + QLatin1Char('/') + CliName};
        args->packages = request->plan.packages();
        stageArchives(args->packages, build->staging, build->stagedCopies);
        args->licenseAgreements = agreements;
        args->licenseDocuments = documents;
        if (vendorConfig)
            args->vendorConfigPayload = vendorConfig->embedPayload();
    } catch (const Core::Error &error) {
        sendError(request->connection, request->id, ClientIPC::ErrorCode::InternalError,
                  QStringLiteral("Failed to create installer: %1").arg(error.message()));
        return;
    }

    OfflineBuild *outcome = build.get();
    build->worker = QThread::create([outcome, args] {
        try {
            for (const auto &[address, file] : std::as_const(outcome->stagedCopies)) {
                QFile source(address);
                if (!source.copy(file)) {
                    throw Core::Error(QStringLiteral("Cannot copy archive '%1' to '%2': %3")
                                          .arg(address, file, source.errorString()));
                }
            }
            BinaryFormat::BinaryCreator creator;
            outcome->ok = creator.create(*args);
            if (!outcome->ok)
                outcome->error = creator.error();
        } catch (const Core::Error &error) {
            outcome->error = QStringLiteral("Failed to create installer: %1").arg(error.message());
        }
    });
    build->worker->setObjectName(QStringLiteral("offline-installer-builder"));
    const std::weak_ptr<OfflineBuild> weak = build;
    connect(build->worker, &QThread::finished, this, [this, weak] {
        if (const std::shared_ptr<OfflineBuild> ended = weak.lock())
            onOfflineBuildEnded(ended);
    }, Qt::QueuedConnection);
    m_offlineBuilds.append(build);
    build->worker->start();
}

bool ServiceManager::writesOfflineInstallerFor(PackageExecutor::OwnerId owner) const
{
    return owner != 0 && std::any_of(m_offlineBuilds.cbegin(), m_offlineBuilds.cend(), [owner](const auto &build) {
               return build->request->connectionId == owner;
           });
}

void ServiceManager::onOfflineBuildEnded(const std::shared_ptr<OfflineBuild> &build)
{
    m_offlineBuilds.removeAll(build);
    build->worker->deleteLater();
    const std::shared_ptr<InstallRequest> &request = build->request;
    if (!build->ok) {
        sendError(request->connection, request->id, ClientIPC::ErrorCode::InternalError, build->error);
        return;
    }
    if (!request->connection) {
        qCWarning(lcService) << "Client disconnected before operation could be completed";
        return;
    }
    sendResult(request->connection, request->id,
               QJsonObject{{QStringLiteral("message"),
                            QStringLiteral("Offline installer created successfully to: '") + build->target
                                + QLatin1Char('\'')}});
}

} // namespace Instora::Service
