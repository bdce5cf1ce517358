#pragma once

#include "network/downloadarchivesjob.h"
#include "operations/updateoperation.h"
#include "packageformat/archivepackage.h"
#include "service/archivedigests.h"
#include "service/iexecutor.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <memory>

namespace Instora::Service {

// A package's install folder: the declared path with "@INSTALL_ROOT@" replaced by the
// root, or the root itself when nothing was declared.
QString resolvedInstallPath(const QString &declaredPath, const QString &installRoot);

// The service's executor: makes package archives available (payload archives are local
// already; the rest are fetched in one download batch) and installs a package by
// checking its archive against its SHA-512 and running its operations on a thread pool
// of its own, one pool task per package, so that the packages of one layer install at
// once. Every callback comes on the thread that owns the executor (the main thread).
//
// Ownership: the packages stay the caller's and must outlive the calls handed over for
// them, and each install runs only the operations it made (with any the package was
// given that no earlier install ran), which the package owns; so one package may be
// installed again, into another root, even while an earlier install of it still runs.
class PackageExecutor : public QObject, public IExecutor
{
    Q_OBJECT
    Q_INTERFACES(Instora::Service::IExecutor)

public:
    // (ok, error text) of one install, as the pool task hands it back.
    using InstallResult = QPair<bool, QString>;
    using OperationList = QList<Operations::UpdateOperation *>;

    // The archives of one download call that have to be fetched.
    struct DownloadBatch
    {
        QList<Network::DownloadableArchive> archives;
        // By unique id, each as often as it was handed over: one archive serves every
        // package of that id.
        QHash<QString, QList<PackageFormat::ArchivePackage *>> packages;
        qint64 totalSize = 0;
    };

    explicit PackageExecutor(const QString &installRoot, QObject *parent = nullptr);
    // Waits for the installs that are running; their completions are not called.
    ~PackageExecutor() override;

    QString installRoot() const { return m_installRoot; }
    void setInstallRoot(const QString &installRoot) { m_installRoot = installRoot; }
    bool installRootRequiresElevation() const { return m_installRootRequiresElevation; }
    void setInstallRootRequiresElevation(bool required) { m_installRootRequiresElevation = required; }
    bool recordExtractedFiles() const { return m_recordExtractedFiles; }
    void setRecordExtractedFiles(bool record) { m_recordExtractedFiles = record; }
    // Where download batches put their archives: each batch a fresh numbered subfolder of
    // it, never rewritten by another batch. Empty (the default): the archive cache itself.
    void setDownloadFolder(const QString &folder) { m_downloadFolder = folder; }
    QString downloadFolder() const { return m_downloadFolder; }
    // Digests of archives read ahead (may be null): each install takes its archive's from
    // there rather than reading it only now.
    void setArchiveDigests(std::shared_ptr<ArchiveDigests> digests) { m_archiveDigests = std::move(digests); }

    // Cancels the download batch in flight, if any.
    void cancelCurrentDownload();
    // Who a download batch is for: a number that is never used again for another owner
    // (a client connection's id); 0 is nobody.
    using OwnerId = quint64;
    // Cancels every batch in flight that was started for owner, and only those.
    void cancelDownloads(OwnerId owner);
    // The owner has gone: its batches in flight go on, but a transfer of theirs that
    // stalls ends its batch instead of being asked again.
    void abandonDownloads(OwnerId owner);
    // Ends everything in flight at once: the download batches go (their packages are not
    // reported), running extractions are cancelled, the installs' running programs are
    // stopped with everything they started (SIGTERM and, after a short grace, SIGKILL to
    // what is left; SIGKILL at once after a second termination signal), and the installs
    // are waited for, so nothing of them runs when this returns. Their completions are not
    // called. (The destructor lets the installs finish instead.)
    void stop();
    // Stops the installs started for owner at their next safe point, without waiting:
    // an extraction ends before its next archive entry, a running program is stopped as
    // stop() stops it, and no further operation of theirs starts. Each completes with a
    // failure once nothing of its program runs. False when none runs.
    bool cancelInstalls(OwnerId owner);

    void download(const QList<PackageFormat::IPackage *> &packages, DownloadCallback packageDone,
                  ProgressCallback progress) override;
    // The batch belongs to owner (may be 0), for cancelDownloads() and abandonDownloads().
    void download(const QList<PackageFormat::IPackage *> &packages, DownloadCallback packageDone,
                  ProgressCallback progress, OwnerId owner);
    // Into the executor's install root, with its requires-elevation flag.
    void install(PackageFormat::IPackage *package, CompletionCallback done) override;
    // Into installRoot; every operation runs elevated when requiresElevation is set. The
    // install belongs to owner (may be 0), for cancelInstalls().
    void install(PackageFormat::IPackage *package, const QString &installRoot, bool requiresElevation,
                 CompletionCallback done, OwnerId owner = 0);
    // No removal run exists: does nothing and never calls back.
    void remove(const PackageFormat::IPackage *package, CompletionCallback done) override;

    // The pool that runs the installs; its size is the number of logical processors.
    QThreadPool *threadPool() { return &m_pool; }

    // What one pool task does, on the thread that calls it: checks the archive against
    // the digest (when the digest is usable), then runs the unpack operations and, if
    // they succeed, the others. Anything an operation throws ends in (false, its text).
    // Once `cancelled` (when given) is set, no further operation starts. The digest comes
    // from `digests` when given.
    static InstallResult runInstall(const QString &packageId, const QString &archivePath, const QString &sha512,
                                    const OperationList &unpackOperations, const OperationList &otherOperations,
                                    const std::atomic_bool *cancelled = nullptr, ArchiveDigests *digests = nullptr);
    // Backup, then perform, of each operation in order; the first error text ends it, and
    // so does `cancelled` (when given) before an operation starts.
    static InstallResult runOperations(const QString &packageId, const OperationList &operations,
                                       const std::atomic_bool *cancelled = nullptr);

    // An archive package whose property of this name is true is fetched only from https
    // addresses or http on a loopback address, every redirect included.
    static constexpr const char *SecureSourcesOnlyProperty = "secureSourcesOnly";

    // A digest is checked only when it is exactly 128 hexadecimal digits (any case); a
    // package without one (Core::isNoDigest) installs unchecked, with a warning, and any
    // other text refuses the install of the package.
    static bool isUsableDigest(const QString &sha512);
    // The SHA-512 of a file (a path or an "installer://" name) as lower-case hex, read in
    // large blocks; empty with the reason when it cannot be read.
    static QString fileSha512(const QString &path, QString *error);

private:
    // An install on the pool, for stop() and cancelInstalls().
    struct RunningInstall
    {
        OperationList operations; // both groups
        OwnerId owner = 0;
        std::shared_ptr<std::atomic_bool> cancelled;
    };
    // Cancels the extractions of the installs of owner (of every install when owner is 0)
    // and sends signal to their running programs; no further operation of theirs starts.
    void signalInstalls(OwnerId owner, int signal);
    void signalInstall(const RunningInstall &install, int signal);

    void deleteBatches();
    void startBatch(DownloadBatch batch, DownloadCallback packageDone, ProgressCallback progress,
                    OwnerId owner);

    QString m_installRoot;
    bool m_installRootRequiresElevation = false;
    bool m_recordExtractedFiles = true;
    QString m_downloadFolder;
    std::shared_ptr<ArchiveDigests> m_archiveDigests;
    int m_batchCount = 0;
    QPointer<Network::DownloadArchivesJob> m_currentJob;
    QList<QPointer<Network::DownloadArchivesJob>> m_jobs; // every batch still in flight
    QHash<const Network::DownloadArchivesJob *, OwnerId> m_jobOwners;
    // The installs on the pool, by their future's watcher, so stop() can end them.
    QHash<const QObject *, RunningInstall> m_runningInstalls;
    QThreadPool m_pool;
};

// What one install request hands its engine: the shared executor with the install root
// and requires-elevation flag fixed when the request checked the root, and the request's
// client connection's id as the owner of its download batches. So a later settings change or
// another request cannot send this request's packages elsewhere, and cancelling one
// client's downloads leaves the others' alone.
//
// Ownership: the executor is not owned and must outlive this.
class RequestExecutor : public QObject, public IExecutor
{
    Q_OBJECT
    Q_INTERFACES(Instora::Service::IExecutor)

public:
    RequestExecutor(PackageExecutor &executor, const QString &installRoot, bool requiresElevation,
                    PackageExecutor::OwnerId owner, QObject *parent = nullptr);

    QString installRoot() const { return m_installRoot; }
    bool requiresElevation() const { return m_requiresElevation; }
    // The request was cancelled: its installs stop at their next safe point, and a
    // package handed over later fails at once.
    void cancel();

    void download(const QList<PackageFormat::IPackage *> &packages, DownloadCallback packageDone,
                  ProgressCallback progress) override;
    void install(PackageFormat::IPackage *package, CompletionCallback done) override;
    void remove(const PackageFormat::IPackage *package, CompletionCallback done) override;

private:
    PackageExecutor &m_executor;
    const QString m_installRoot;
    const bool m_requiresElevation;
    const PackageExecutor::OwnerId m_owner;
    bool m_cancelled = false;
};

} // namespace Instora::Service
