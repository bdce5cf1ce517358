#include "service/packageexecutor.h"

#include "binaryformat/binaryformatenginehandler.h"

#include "core/error.h"
#include "core/installationrecord.h"
#include "core/logging.h"
#include "core/sha512.h"
#include "core/terminationsignals.h"
#include "core/variablestore.h"
#include "operations/executeoperation.h"
#include "operations/extractarchiveoperation.h"
#include "operations/operationtracer.h"
#include "operations/updateoperationfactory.h"

#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <csignal>
#include <exception>
#include <memory>
#include <utility>

namespace Instora::Service {

using Operations::UpdateOperation;
using PackageFormat::ArchivePackage;
using PackageFormat::IPackage;

namespace {

const QString kInstallRoot = QStringLiteral("INSTALL_ROOT");
const QString kPackageRoot = QStringLiteral("PACKAGE_ROOT");
// Kept on the package object across installs (dynamic properties, main thread only).
constexpr const char kDeclaredInstallPath[] = "_instoraDeclaredInstallPath";
constexpr const char kOperationsHandedOver[] = "_instoraOperationsHandedOver";
constexpr const char kResolvedInstallPath[] = "_instoraResolvedInstallPath";

// One step of an operation, traced; the backup's outcome shows only in error().
bool runOperation(UpdateOperation *operation, UpdateOperation::OperationType type)
{
    Operations::OperationTracer tracer(operation);
    if (type == UpdateOperation::Backup) {
        tracer.trace(QStringLiteral("backup"));
        operation->backup();
        return true;
    }
    tracer.trace(QStringLiteral("perform"));
    return operation->performOperation();
}

} // namespace

PackageExecutor::PackageExecutor(const QString &installRoot, QObject *parent)
    : QObject(parent), m_installRoot(installRoot)
{
    // Later registrations of these names replace earlier ones, so every executor made
    // sees the standard kinds.
    Operations::registerOperations(Operations::UpdateOperationFactory::instance());
}

PackageExecutor::~PackageExecutor()
{
    deleteBatches();
    // The running installs use operations the packages own: wait for them here, before
    // anything else of the executor goes.
    m_pool.waitForDone();
}

void PackageExecutor::deleteBatches()
{
    // A batch still in flight would report to nobody; its destructor stops its transfers.
    const QList<QPointer<Network::DownloadArchivesJob>> jobs = std::exchange(m_jobs, {});
    m_jobOwners.clear();
    for (const QPointer<Network::DownloadArchivesJob> &job : jobs)
        delete job.data();
}

void PackageExecutor::stop()
{
    deleteBatches();
    // Each install's run ends its program with everything it started (SIGTERM, what is
    // left SIGKILLed after the grace) and returns once nothing of it runs; asked twice to
    // end, this process kills at once.
    signalInstalls(0, Core::terminationHastened() ? SIGKILL : SIGTERM);
    m_pool.waitForDone();
}

bool PackageExecutor::cancelInstalls(OwnerId owner)
{
    if (owner == 0)
        return false;
    const bool running = std::any_of(m_runningInstalls.cbegin(), m_runningInstalls.cend(),
                                     [owner](const RunningInstall &install) { return install.owner == owner; });
    if (!running)
        return false;
    // The main thread does not wait: each run ends what its program started, after the
    // grace by SIGKILL, before its install completes.
    signalInstalls(owner, SIGTERM);
    return true;
}

void PackageExecutor::signalInstalls(OwnerId owner, int signal)
{
    for (const RunningInstall &install : std::as_const(m_runningInstalls)) {
        if (owner == 0 || install.owner == owner)
            signalInstall(install, signal);
    }
}

void PackageExecutor::signalInstall(const RunningInstall &install, int signal)
{
    // The packages own the operations and outlive the installs handed over for them.
    install.cancelled->store(true);
    for (UpdateOperation *operation : install.operations) {
        if (auto *extract = dynamic_cast<Operations::ExtractArchiveOperation *>(operation))
            extract->cancel();
    }
    for (UpdateOperation *operation : install.operations) {
        if (auto *execute = dynamic_cast<Operations::ExecuteOperation *>(operation))
            execute->signalRunningProgram(signal);
    }
}

void PackageExecutor::cancelCurrentDownload()
{
    if (m_currentJob)
        m_currentJob->cancel();
}

void PackageExecutor::cancelDownloads(OwnerId owner)
{
    if (owner == 0)
        return;
    // A copy: a cancelled job may end, and leave the list, at once.
    const QList<QPointer<Network::DownloadArchivesJob>> jobs = m_jobs;
    for (const QPointer<Network::DownloadArchivesJob> &job : jobs) {
        if (job && m_jobOwners.value(job.data()) == owner)
            job->cancel();
    }
}

void PackageExecutor::abandonDownloads(OwnerId owner)
{
    if (owner == 0)
        return;
    for (const QPointer<Network::DownloadArchivesJob> &job : std::as_const(m_jobs)) {
        if (job && m_jobOwners.value(job.data()) == owner)
            job->abandonOnStall();
    }
}

void PackageExecutor::download(const QList<IPackage *> &packages, DownloadCallback packageDone,
                               ProgressCallback progress)
{
    download(packages, std::move(packageDone), std::move(progress), 0);
}

void PackageExecutor::download(const QList<IPackage *> &packages, DownloadCallback packageDone,
                               ProgressCallback progress, OwnerId owner)
{
    DownloadBatch batch;
    for (IPackage *package : packages) {
        auto *archive = qobject_cast<ArchivePackage *>(package);
        if (!archive) {
            packageDone(package, false,
                        QStringLiteral("Package '%1' is not a downloadable archive package")
                            .arg(package ? package->id() : QString()));
            continue;
        }
        // Payload archives are local from the start.
        if (!archive->localTempPath().isEmpty()) {
            packageDone(package, true, QString());
            continue;
        }
        if (archive->downloadUrl().isEmpty()) {
            packageDone(package, false,
                        QStringLiteral("Cannot find download URL for package '%1'").arg(archive->id()));
            continue;
        }
        const QString uniqueId = archive->uniqueId();
        QList<ArchivePackage *> &sameId = batch.packages[uniqueId];
        if (sameId.isEmpty()) {
            Network::DownloadableArchive entry{uniqueId, archive->integrityInfo().sha, archive->downloadUrl()};
            // What the package's source declared is all its archive may be.
            entry.declaredSize = qint64(qMin<quint64>(archive->compressedSize(), quint64(INT64_MAX)));
            batch.archives.append(entry);
            batch.totalSize += qint64(archive->compressedSize());
        }
        sameId.append(archive);
        if (archive->property(SecureSourcesOnlyProperty).toBool()) {
            for (Network::DownloadableArchive &entry : batch.archives) {
                if (entry.packageName == uniqueId)
                    entry.secureSourcesOnly = true;
            }
        }
    }
    if (batch.archives.isEmpty())
        return;
    startBatch(std::move(batch), std::move(packageDone), std::move(progress), owner);
}

void PackageExecutor::startBatch(DownloadBatch batch, DownloadCallback packageDone, ProgressCallback progress,
                                 OwnerId owner)
{
    auto *job = new Network::DownloadArchivesJob(QStringLiteral("download-batch"));
    if (!m_downloadFolder.isEmpty())
        job->setDownloadFolder(m_downloadFolder + QLatin1Char('/') + QString::number(++m_batchCount));
    job->setArchivesToDownload(batch.archives);
    job->setExpectedTotalSize(qulonglong(batch.totalSize));
    m_currentJob = job;
    m_jobs.append(job);
    m_jobOwners.insert(job, owner);

    auto shared = std::make_shared<DownloadBatch>(std::move(batch));
    auto callback = std::make_shared<DownloadCallback>(std::move(packageDone));
    // Unique ids already reported: every package handed over is reported exactly once,
    // ready when its archive came, else failed when the batch ends.
    auto reported = std::make_shared<QSet<QString>>();

    connect(job, &Network::DownloadArchivesJob::fileDownloadReady, this,
            [shared, callback, reported](const QString &packageName, const QString &localPath) {
                const QList<ArchivePackage *> packages = shared->packages.value(packageName);
                if (packages.isEmpty()) {
                    qCWarning(lcService).noquote() << "Downloaded archive for unknown package" << packageName;
                    return;
                }
                if (reported->contains(packageName))
                    return;
                reported->insert(packageName);
                for (ArchivePackage *package : packages) {
                    package->setLocalTempPath(localPath);
                    (*callback)(package, true, QString());
                }
            });
    if (progress) {
        connect(job, &Network::DownloadArchivesJob::progressChanged, this,
                [progress](double fraction) { progress(fraction); });
    }
    // A cancelled job reports its end twice; only the first one counts.
    auto ended = std::make_shared<bool>(false);
    QPointer<Network::DownloadArchivesJob> guard(job);
    connect(job, &Core::Job::finished, this,
            [this, guard, shared, callback, reported, ended](Core::Job *finished) {
                if (*ended)
                    return;
                *ended = true;
                // Only the batch that is remembered is forgotten: a newer batch stays
                // cancellable.
                if (m_currentJob == guard)
                    m_currentJob.clear();
                m_jobs.removeAll(guard);
                m_jobOwners.remove(static_cast<Network::DownloadArchivesJob *>(finished));
                const QString reason = finished->error() != 0
                    ? finished->errorString()
                    : QStringLiteral("the download ended without its archive");
                finished->deleteLater();
                // In the order the packages were listed.
                for (const Network::DownloadableArchive &entry : std::as_const(shared->archives)) {
                    if (reported->contains(entry.packageName))
                        continue;
                    reported->insert(entry.packageName);
                    for (ArchivePackage *package : shared->packages.value(entry.packageName))
                        (*callback)(package, false,
                                    QStringLiteral("Cannot download package '%1': %2").arg(package->id(), reason));
                }
            });
    job->start();
}

QString resolvedInstallPath(const QString &declaredPath, const QString &installRoot)
{
    if (declaredPath.isEmpty())
        return installRoot;
    Storage::VariableStore variables;
    variables.setValue(kInstallRoot, installRoot);
    return variables.replaceVariables(declaredPath);
}

void PackageExecutor::install(IPackage *package, CompletionCallback done)
{
    install(package, m_installRoot, m_installRootRequiresElevation, std::move(done));
}

void PackageExecutor::install(IPackage *package, const QString &installRoot, bool requiresElevation,
                              CompletionCallback done, OwnerId owner)
{
    auto *archive = qobject_cast<ArchivePackage *>(package);
    if (!archive) {
        done(false, QStringLiteral("Cannot install package '%1': not an archive package")
                        .arg(package ? package->id() : QString()));
        return;
    }
    if (archive->localTempPath().isEmpty()) {
        done(false, QStringLiteral("Cannot install package '%1': no downloaded archive").arg(archive->id()));
        return;
    }

    // The install path as the package declared it. An install replaces it with the
    // folder it resolved to, which a later install into another root must not inherit;
    // a path set since then is a new declaration.
    const QVariant resolvedBefore = archive->property(kResolvedInstallPath);
    if (!resolvedBefore.isValid() || resolvedBefore.toString() != archive->installPath())
        archive->setProperty(kDeclaredInstallPath, archive->installPath());
    const QString declaredPath = archive->property(kDeclaredInstallPath).toString();

    Storage::VariableStore variables;
    variables.setValue(kInstallRoot, installRoot);
    const QString installPath = resolvedInstallPath(declaredPath, installRoot);
    // Refused here with the reason: the extraction would otherwise be left out and the
    // package fail without saying why.
    QString pathError;
    if (!PackageFormat::isUsableInstallPath(installPath, &pathError, archive->uniqueId())) {
        done(false, pathError);
        return;
    }
    archive->setInstallPath(installPath);
    archive->setProperty(kResolvedInstallPath, installPath);

    // After the install path: the extraction's target is that path. This install runs
    // the operations it makes now and any the package was given that no earlier install
    // ran; the operations of an earlier install (which may still be running) stay as
    // they are.
    const qsizetype first = archive->property(kOperationsHandedOver).toLongLong();
    archive->createOperations();
    const OperationList unpack = archive->operationsFrom(first, UpdateOperation::UnpackGroup);
    const OperationList others = archive->operationsFrom(first, UpdateOperation::DefaultGroup);
    archive->setProperty(kOperationsHandedOver, qlonglong(archive->operationCount()));
    if (unpack.isEmpty()) {
        done(false, QStringLiteral("Cannot find unpack operations for package '%1'").arg(archive->id()));
        return;
    }

    variables.setValue(kPackageRoot, installPath);
    // The programs root runs, as they were judged before rights were asked.
    const QVariant judgedPrograms = archive->property(Operations::JudgedProgramsValue.toLatin1());
    for (UpdateOperation *operation : others) {
        operation->setArguments(variables.replaceVariables(operation->arguments()));
        if (judgedPrograms.isValid() && dynamic_cast<Operations::ExecuteOperation *>(operation))
            operation->setValue(Operations::JudgedProgramsValue, judgedPrograms);
    }
    for (UpdateOperation *operation : unpack) {
        if (auto *extract = dynamic_cast<Operations::ExtractArchiveOperation *>(operation)) {
            extract->setRecordExtractedFiles(m_recordExtractedFiles);
            extract->setRecordFolder(Core::InstallationRecord(installRoot).archivesFolder());
        }
    }
    if (requiresElevation) {
        for (UpdateOperation *operation : unpack + others)
            operation->setRequiresElevation(true);
    }

    const QString sha512 = archive->integrityInfo().sha;
    if (Core::isNoDigest(sha512)) {
        qCWarning(lcService).noquote() << "Package" << archive->id()
                                       << "has no usable SHA-512 digest; its archive is installed unchecked";
    }

    auto *watcher = new QFutureWatcher<InstallResult>(this);
    // Both groups: a stop cancels the extraction and ends the programs.
    const auto cancelled = std::make_shared<std::atomic_bool>(false);
    m_runningInstalls.insert(watcher, RunningInstall{unpack + others, owner, cancelled});
    connect(watcher, &QFutureWatcher<InstallResult>::finished, this, [this, watcher, done = std::move(done)] {
        m_runningInstalls.remove(watcher);
        const InstallResult result = watcher->result();
        watcher->deleteLater();
        done(result.first, result.second);
    });
    const QString packageId = archive->id();
    const QString archivePath = archive->localTempPath();
    watcher->setFuture(
        QtConcurrent::run(&m_pool, [packageId, archivePath, sha512, unpack, others, cancelled, digests = m_archiveDigests] {
            return runInstall(packageId, archivePath, sha512, unpack, others, cancelled.get(), digests.get());
        }));
}

void PackageExecutor::remove(const IPackage *, CompletionCallback)
{
}

RequestExecutor::RequestExecutor(PackageExecutor &executor, const QString &installRoot, bool requiresElevation,
                                 PackageExecutor::OwnerId owner, QObject *parent)
    : QObject(parent),
      m_executor(executor),
      m_installRoot(installRoot),
      m_requiresElevation(requiresElevation),
      m_owner(owner)
{
}

void RequestExecutor::download(const QList<IPackage *> &packages, DownloadCallback packageDone,
                               ProgressCallback progress)
{
    m_executor.download(packages, std::move(packageDone), std::move(progress), m_owner);
}

void RequestExecutor::cancel()
{
    m_cancelled = true;
    m_executor.cancelInstalls(m_owner);
}

void RequestExecutor::install(IPackage *package, CompletionCallback done)
{
    // A package whose turn comes after the cancel (its lower layer completed meanwhile)
    // does not start.
    if (m_cancelled) {
        done(false, QStringLiteral("Installing package '%1' was cancelled").arg(package ? package->id() : QString()));
        return;
    }
    m_executor.install(package, m_installRoot, m_requiresElevation, std::move(done), m_owner);
}

void RequestExecutor::remove(const IPackage *package, CompletionCallback done)
{
    m_executor.remove(package, std::move(done));
}

PackageExecutor::InstallResult PackageExecutor::runInstall(const QString &packageId, const QString &archivePath,
                                                           const QString &sha512, const OperationList &unpackOperations,
                                                           const OperationList &otherOperations,
                                                           const std::atomic_bool *cancelled, ArchiveDigests *digests)
{
    // Nothing may leave a pool task as an exception: it would only resurface on the main
    // thread when the result is read.
    try {
        // A digest that is there but is none can never be checked: the archive would
        // install unchecked although its vendor gave one.
        if (!Core::isNoDigest(sha512) && !isUsableDigest(sha512)) {
            return {false, QStringLiteral("The archive of package '%1' cannot be checked: its SHA-512 digest is not "
                                          "128 hexadecimal digits")
                               .arg(packageId)};
        }
        if (isUsableDigest(sha512)) {
            // Read just before the extraction reads it again, so that its second read
            // comes from the page cache; or a little ahead, while the terminal still
            // talked with the service, from a file that is still the same.
            QString readError;
            const QString actual =
                digests ? digests->digest(archivePath, &readError) : fileSha512(archivePath, &readError);
            if (actual.isEmpty()) {
                // A file that is not there is missing, not damaged.
                const QString file = archivePath.startsWith(QLatin1String("installer://"), Qt::CaseInsensitive)
                    ? BinaryFormat::BinaryFormatEngineHandler::instance()->backingFile(archivePath)
                    : archivePath;
                if (!file.isEmpty() && !QFileInfo::exists(file) && !QFileInfo(file).isSymLink())
                    return {false, QStringLiteral("The archive of package '%1' is missing: %2").arg(packageId, file)};
                return {false, QStringLiteral("The archive of package '%1' does not match its SHA-512 digest: "
                                              "it cannot be read: %2")
                                   .arg(packageId, readError)};
            }
            if (actual.compare(sha512, Qt::CaseInsensitive) != 0) {
                return {false, QStringLiteral("The archive of package '%1' does not match its SHA-512 digest")
                                   .arg(packageId)};
            }
        }
        const InstallResult unpacked = runOperations(packageId, unpackOperations, cancelled);
        if (!unpacked.first)
            return unpacked;
        return runOperations(packageId, otherOperations, cancelled);
    } catch (const Core::Error &error) {
        return {false, error.message()};
    } catch (const Core::TaskException &error) {
        return {false, error.message()};
    } catch (const std::exception &error) {
        return {false, QString::fromLocal8Bit(error.what())};
    } catch (...) {
        return {false, QStringLiteral("Installing package '%1' failed with an unknown exception").arg(packageId)};
    }
}

PackageExecutor::InstallResult PackageExecutor::runOperations(const QString &packageId,
                                                               const OperationList &operations,
                                                               const std::atomic_bool *cancelled)
{
    for (UpdateOperation *operation : operations) {
        // Between two operations is a safe point: the package stays as far as it got.
        if (cancelled && cancelled->load())
            return {false, QStringLiteral("Installing package '%1' was cancelled").arg(packageId)};
        const QString arguments = operation->arguments().join(QStringLiteral("; "));

        runOperation(operation, UpdateOperation::Backup);
        QString error;
        if (operation->error() != 0) {
            error = QStringLiteral("Backup of operation \"%1\" with arguments \"%2\"failed: %3")
                        .arg(operation->name(), arguments, operation->errorString());
        }

        if (!runOperation(operation, UpdateOperation::Perform)) {
            error = QStringLiteral("Operation \"%1\" with arguments \"%2\" failed: %3")
                        .arg(operation->name(), arguments, operation->errorString());
        }
        if (!error.isEmpty()) {
            // The directive's words come from the payload: shown, never obeyed, by a terminal.
            qCWarning(lcService).noquote() << Core::bytesForLog(error.toUtf8());
            // A package program that ended badly is told to the user by package and code,
            // with the last words it wrote; the arguments stay in the log.
            const auto *execute = dynamic_cast<const Operations::ExecuteOperation *>(operation);
            if (execute && !execute->stopFailureText().isEmpty())
                return {false, QStringLiteral("Package '%1': %2").arg(packageId, execute->stopFailureText())};
            if (execute && !execute->exitFailureText().isEmpty())
                return {false, QStringLiteral("Package '%1': %2").arg(packageId, execute->exitFailureText())};
            return {false, error};
        }
    }
    return {true, QString()};
}

bool PackageExecutor::isUsableDigest(const QString &sha512)
{
    return Core::isSha512Hex(sha512);
}

QString PackageExecutor::fileSha512(const QString &path, QString *error)
{
    return Core::fileSha512(path, error);
}

} // namespace Instora::Service
