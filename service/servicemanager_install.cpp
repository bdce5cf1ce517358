// "packages/install": the shared entry, the offline pipeline, the plan-ready sequence, the
// service's command-line tools and the engine's progress and completion.

#include "service/servicemanager_install.h"
#include "service/installrequest_p.h"

#include "core/error.h"
#include "core/fileutils.h"
#include "core/installationrecord.h"
#include "core/installfolderlock.h"
#include "core/logging.h"
#include "core/pathintegration.h"
#include "core/regularfile.h"
#include "core/replacementfile.h"
#include "core/paths.h"
#include "core/programtree.h"
#include "core/runonce.h"
#include "core/variablestore.h"
#include "ipc/jsonrpcmessage.h"
#include "operations/executeoperation.h"
#include "packageformat/archivepackage.h"
#include "privilege/elevationmanager.h"
#include "privilege/peeridentity.h"
#include "resolver/dependencyresolver.h"
#include "service/installerpayload.h"
#include "service/packageengine.h"
#include "service/rootpolicy.h"
#include "service/servicemanager.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Instora::Service {

using PackageFormat::ArchivePackage;
using PackageFormat::IPackage;

namespace {

// Root writes a package wherever its folder lies: when the work is elevated, no package
// may lead it outside the folder the user chose. The refusal, or nothing.
std::optional<QString> packageOutsideRoot(const QList<IPackage *> &packages, const QString &installRoot)
{
    // Packages that are not archives pass unjudged here. The loop stops at the first archive that
    // leads outside, so the refusal names that one even when several do; installsInsideRoot fills
    // in the folder that the text quotes.
    for (IPackage *package : packages) {
        auto *archive = qobject_cast<ArchivePackage *>(package);
        if (!archive)
            continue;
        QString folder;
        if (PackageFormat::installsInsideRoot(archive->installPath(), installRoot, &folder))
            continue;
        return QStringLiteral("Cannot install package \"%1\": its folder \"%2\" lies outside the install folder "
                              "\"%3\".")
            .arg(archive->id(), QDir::toNativeSeparators(folder), QDir::toNativeSeparators(installRoot));
    }
    return std::nullopt;
}

} // namespace

// Both places that answer a cancelled request, endIfCancelled and the handler of the engine's
// failure, take their text from here, so the client reads the same words wherever the cancel took
// hold. The flag only picks the words: an offline installer is a file to be written, not an
// installation.
QString cancelledRequestText(bool offlineInstaller)
{
    return offlineInstaller ? QStringLiteral("Cancelled: the offline installer was not written.")
                            : QStringLiteral("Installation cancelled: it stopped at a safe point before it was "
                                             "complete and is not recorded as installed.");
}

// The decision is given before this call returns, so the engine must be ready for its callback to
// run inside the call. Every failure ends in Abort; nobody is asked. The context may carry no
// package, and then the log shows an empty name.
void PackageFailureHandler::queryFailureDecision(const FailureContext &context, DecisionCallback decide)
{
    qDebug().noquote() << "Failure while installing package" << (context.package ? context.package->id() : QString())
                       << ":" << context.message;
    decide(FailureDecision::Abort);
}

// The root's lock, or null: another install holds it, or, with the reason in *unusable,
// its lock file cannot be used at all.
std::unique_ptr<Core::LockFile> lockInstallRoot(const QString &root, QString *unusable)
{
    return Core::lockInstallationFolder(root, unusable);
}

// Turns packages into tasks ordered by dependency layer. With no value returned, *error (if given)
// says why. If the resolver gives the layers [A, B] and [C], the tasks are A with layer 0, B with
// layer 0 and C with layer 1, and layerCount is 2.
std::optional<PackageTaskPlan> buildTaskPlan(const QList<IPackage *> &packages, QString *error)
{
    const std::vector<IPackage *> input(packages.cbegin(), packages.cend());
    const auto graph = Resolver::DependencyResolver<IPackage>().resolve(input);
    auto joined = [](const std::vector<QString> &items) {
        return QStringList(items.cbegin(), items.cend()).join(QStringLiteral(", "));
    };
    // Cycles are looked at before missing dependencies, so input that has both is refused for its
    // cycle alone. Both checks come before the first task is created, so a refusal leaves no tasks
    // behind.
    if (!graph.cycleMembers.empty()) {
        if (error) {
            *error = QStringLiteral("Cannot determine installation order. Circular dependency detected between: ")
                + joined(graph.cycleMembers);
        }
        return std::nullopt;
    }
    if (!graph.unresolved.empty()) {
        if (error)
            *error = QStringLiteral("Cannot install: unresolvable dependencies: ") + joined(graph.unresolved);
        return std::nullopt;
    }
    PackageTaskPlan plan;
    plan.layerCount = int(graph.layers.size());
    for (size_t layer = 0; layer < graph.layers.size(); ++layer) {
        for (IPackage *package : graph.layers[layer])
            plan.tasks.append(new PackageTask(package, int(layer)));
    }
    return plan;
}

// Collects what the archives want started after the install, with their variables filled in,
// sorted by order. The caller gets an empty array when no package declares anything, and
// onInstallFinished then leaves the member out of its result.
QJsonArray buildLaunchDirectivesArray(const PackageTaskPlan &plan, const QString &installRoot)
{
    Storage::VariableStore variables;
    variables.setValue(QStringLiteral("INSTALL_ROOT"), installRoot);
    QList<QJsonObject> entries;
    for (IPackage *package : plan.packages()) {
        auto *archive = qobject_cast<ArchivePackage *>(package);
        if (!archive) {
            qCDebug(lcService).noquote() << "Skipping post-install directives for"
                                         << "non-archive package:" << package->name();
            continue;
        }
        const PackageFormat::PostInstallDirectives &post = archive->installDirectives().postInstall;
        if (post.isEmpty())
            continue;
        // One store serves all packages and this value is overwritten for each, so every text of a
        // package must be expanded within its own turn of the loop. Expanding later, after the
        // sort for instance, would give all of them the folder of the last package. INSTALL_ROOT
        // stays the same throughout.
        variables.setValue(QStringLiteral("PACKAGE_ROOT"), archive->installPath());
        for (const PackageFormat::LaunchDirective &launch : post.launch) {
            QJsonArray args;
            // Each argument is expanded on its own and stays one array element, so a folder with
            // spaces in its name does not split into several arguments.
            for (const QString &arg : launch.args)
                args.append(variables.replaceVariables(arg));
            entries.append(QJsonObject{
                {QStringLiteral("order"), launch.order},
                {QStringLiteral("uri"), variables.replaceVariables(launch.uri)},
                {QStringLiteral("type"), launch.type == PackageFormat::LaunchDirective::Type::Link
                                             ? QStringLiteral("link")
                                             : QStringLiteral("executable")},
                {QStringLiteral("args"), args},
            });
        }
    }
    // Stable: entries of equal order keep the plan's order, so the list is the same each time.
    std::stable_sort(entries.begin(), entries.end(), [](const QJsonObject &a, const QJsonObject &b) {
        // Entries of A with order 2, B with order 1 and C with order 1, collected in that
        // sequence, come out as B, C, A.
        return a.value(QStringLiteral("order")).toInt(0) < b.value(QStringLiteral("order")).toInt(0);
    });
    QJsonArray result;
    for (const QJsonObject &entry : std::as_const(entries))
        result.append(entry);
    return result;
}

void ServiceManager::setUpInstalls()
{
    // Each request keeps a pointer to this shared state, so the state can outlive the service.
    // That is why it holds the service as a plain back pointer, which the stop step below sets to
    // null.
    m_installShared = std::make_shared<InstallShared>();
    m_installShared->manager = this;
    // Before the cache goes: a front end that exits must not wait out every install. The
    // runs stopped here fail and commit nothing.
    addStopStep([this] {
        m_executor.stop();
        // Asked before the requests go: they hold the grants, and leave without a service.
        const bool elevated = m_installShared->elevatedRequests > 0;
        // Cleared before the requests are let go in the next line, so that whatever still holds
        // the shared state finds no service to call back into while the service is being taken
        // apart.
        m_installShared->manager = nullptr;
        m_runningInstalls.clear();
        // No program of this service runs any more: its privileged server goes too.
        if (elevated)
            endElevatedWork();
    });
}

// Sends a notification and not a response: the request named by the id stays open, and its result
// or error still has to follow. With the client gone the notice is dropped silently.
void ServiceManager::sendNotice(const QPointer<ClientIPC::IIPC> &connection, const QString &requestId,
                                const QString &message)
{
    if (connection) {
        connection->sendMessage(ClientIPC::JsonRPCMessage::notification(
            QStringLiteral("service/message"),
            QJsonObject{{QStringLiteral("id"), requestId}, {QStringLiteral("message"), message}}));
    }
}

// Takes a request from its parameters to continueInstall: the root is fixed and locked, the
// request object is built, and where this account cannot write, the refusals are worked out before
// rights are asked for. Each refusal is answered here and returns, so no package work has begun by
// then. When rights are needed this returns first, and the rest runs in the callback.
void ServiceManager::handleInstall(const QJsonObject &params, const QString &requestId,
                                   ClientIPC::IIPC *connection)
{
    const QJsonArray packages = params.value(QStringLiteral("packages")).toArray();
    // Offline, the packages come from the installer itself, so an empty list in the request is
    // normal there.
    if (packages.isEmpty() && m_runMode != Offline) {
        sendError(connection, requestId, ClientIPC::ErrorCode::InvalidArguments,
                  QStringLiteral("Cannot install: no packages specified"));
        return;
    }

    // The root of this request, for its texts, every package and its result, whatever the
    // settings or other clients say later: the folder the request names, else the stored one.
    QString installRoot;
    if (!takeRequestInstallRoot(params, requestId, connection, &installRoot))
        return;
    // The cleaned text is the key, so "/opt/app/" and "/opt/x/../app" both count as "/opt/app".
    // Symbolic links are not resolved by this: two names for one folder give two keys.
    const QString busyKey = QDir::cleanPath(installRoot);
    // Other programs of the product (another installer, the stand-alone service) may
    // install too: the root's lock file keeps them out of it for the whole run.
    std::unique_ptr<Core::LockFile> rootLock;
    QString unusableLock;
    // The service's own set is asked first. When the root is in it, no lock is tried, rootLock
    // stays null and unusableLock stays empty, which leads to the "still running" text below. The
    // same text serves a lock held by another program; only a lock file that cannot be used leaves
    // a reason in unusableLock.
    if (!m_installShared->busyRoots.contains(busyKey))
        rootLock = lockInstallRoot(busyKey, &unusableLock);
    if (!rootLock) {
        sendError(connection, requestId, ClientIPC::ErrorCode::InvalidManagedDirectory,
                  unusableLock.isEmpty()
                      ? QStringLiteral("Cannot install to '%1': another installation into this folder is still running")
                            .arg(installRoot)
                      : QStringLiteral("Cannot install to '%1': its lock file cannot be used: %2")
                            .arg(installRoot, unusableLock));
        return;
    }
    auto request = std::make_shared<InstallRequest>();
    // The lock moves into the request, so the folder stays locked across the questions, downloads
    // and callbacks that follow this function's return. Code that keeps the request alive longer
    // than needed therefore keeps the folder busy as well.
    request->rootLock = std::move(rootLock);
    request->shared = m_installShared;
    request->id = requestId;
    request->connection = connection;
    // Taken now, while the connection is surely there: the pointer can turn null when the client
    // leaves, but createRequestEngine still passes this id to the executor later.
    request->connectionId = connectionId(connection);
    request->requested = packages;
    request->installRoot = installRoot;
    request->busyKey = busyKey;
    m_installShared->busyRoots.insert(busyKey);
    m_installShared->live.insert(request.get(), request);

    // Asked once and then kept as request->elevated, which the executor, the licence step and the
    // later checks all follow, so that one run does not change between working as root and as this
    // account.
    const bool writable = Core::isPathWritable(installRoot);
    // Root would write there for this account, before anybody is asked for rights.
    if (!writable) {
        // Only the root itself can be judged at this point, because online the packages are not
        // known yet. withForcedElevation repeats the check with their folders and programs once
        // the plan exists.
        if (const std::optional<QString> refusal = foreignChainRefusal(installRoot, RootWork{true}, ::geteuid())) {
            sendError(connection, requestId, ClientIPC::ErrorCode::ElevatedProcessFailed, *refusal);
            return;
        }
    }
    // Offline, the packages are known now: root writes into each of their folders and
    // runs every program of theirs too.
    if (!writable && m_runMode == Offline) {
        // These packages are loaded for this check alone and belong to nobody, hence the deletion
        // by hand once the refusal and the work list are made from them. runOfflinePipeline loads
        // its own set, and it is there that a faulty manifest is reported.
        const QList<IPackage *> offline = loadOfflinePackages(nullptr);
        const std::optional<QString> outside = packageOutsideRoot(offline, installRoot);
        const RootWork work{true, packageFolders(offline, installRoot), rootPrograms(offline, installRoot, true)};
        qDeleteAll(offline);
        if (outside) {
            sendError(connection, requestId, ClientIPC::ErrorCode::InvalidMetadata, *outside);
            return;
        }
        if (const std::optional<QString> refusal = foreignChainRefusal(installRoot, work, ::geteuid())) {
            sendError(connection, requestId, ClientIPC::ErrorCode::ElevatedProcessFailed, *refusal);
            return;
        }
    }
    // The request's own: another request into another folder may need none.
    request->elevated = !writable;
    if (writable || ElevationManager::instance()->isElevated(request->elevationOwner)) {
        // Counts the request among those that use the privileged server; the stop step reads that
        // count to decide whether to end the server. A request into a writable folder must not be
        // counted here, since it uses no rights so far.
        if (!writable)
            holdElevation(request);
        continueInstall(request, params);
        return;
    }
    // The wait happens on a worker thread and the callback runs later on the service's thread, or
    // not at all if the service has stopped by then. Its copy of the request keeps the request and
    // its root lock alive in the meantime.
    requestAdminRights(request->connection,
                       QStringLiteral("Administrator rights are required to install to \"%1\".")
                           .arg(QDir::toNativeSeparators(installRoot)),
                       request->elevationOwner, [this, request, params](bool granted) {
                           // Nobody is left to answer, and no package work has begun. Returning
                           // lets go of the callback's hold on the request without counting it as
                           // a user of the rights.
                           if (granted && !request->connection) {
                               qCWarning(lcService) << "Client disconnected after elevation succeeded";
                               return;
                           }
                           if (granted) {
                               holdElevation(request);
                               continueInstall(request, params);
                               return;
                           }
                           // elevationFailure has to be asked inside this callback:
                           // requestAdminRights forgets the reason as soon as the callback
                           // returns. A missing pkexec is looked for first, as its text tells the
                           // user what to install. Without a recorded reason the text ends in
                           // "elevation was not granted".
                           sendError(request->connection, request->id, ClientIPC::ErrorCode::ElevatedProcessFailed,
                                     PrivilegeManager::AdminAuthorization::privilegeToolMissing()
                                         ? QStringLiteral("Administrator rights are required to install to \"%1\", but "
                                                          "pkexec, which asks for them, is not installed")
                                               .arg(QDir::toNativeSeparators(request->installRoot))
                                         : QStringLiteral("Cannot install to \"%1\" with administrator rights: %2")
                                               .arg(QDir::toNativeSeparators(request->installRoot),
                                                    elevationFailure(request->elevationOwner)));
                       });
}

void ServiceManager::continueInstall(const std::shared_ptr<InstallRequest> &request, const QJsonObject &params)
{
    // Kept on the request because the parameters are gone by the time onPlanReady needs the
    // answers for the agreements.
    request->answers = params.value(QStringLiteral("answers")).toArray();
    runPackagePipeline(request, [this](const std::shared_ptr<InstallRequest> &ready, const QJsonArray &agreements) {
        onPlanReady(ready, agreements);
    });
}

// Runs the offline or the online pipeline and slips the checks on folders and rights between the
// finished plan and planReady. The pipelines know nothing of these checks; they call whatever they
// are given once the plan and the engine exist.
void ServiceManager::runPackagePipeline(const std::shared_ptr<InstallRequest> &request, PlanReady planReady)
{
    PlanReady wrapped = [this, planReady](const std::shared_ptr<InstallRequest> &ready, const QJsonArray &agreements) {
        // A request marked SkipCheck goes straight on: neither the folder check nor the question
        // for rights is run for it.
        if (ready->forcedElevation == SkipCheck) {
            planReady(ready, agreements);
            return;
        }
        // On both roads: a package never installs outside the folder the user chose.
        if (const std::optional<QString> outside = packageOutsideRoot(ready->plan.packages(), ready->installRoot)) {
            sendError(ready->connection, ready->id, ClientIPC::ErrorCode::InvalidMetadata, *outside);
            return;
        }
        // The continuation carries its own copies of the request and the agreements, since it may
        // run long after this call, when the user has answered the question for rights.
        withForcedElevation(ready, [planReady, ready, agreements] { planReady(ready, agreements); });
    };
    if (m_runMode == Offline) {
        runOfflinePipeline(request, std::move(wrapped));
        return;
    }
    runOnlinePipeline(request, std::move(wrapped));
}

// Takes effect only in offline mode; in any other mode the digests are dropped and the executor
// stays as it was.
void ServiceManager::setArchiveDigests(std::shared_ptr<ArchiveDigests> digests)
{
    if (m_runMode == Offline)
        m_executor.setArchiveDigests(std::move(digests));
}

// The order matters: planRequest reads request->packages, createRequestEngine empties that list,
// and planReady leads to startEngine, which does nothing without an engine. Each failure on the
// way is answered to the client and ends the request before planReady.
void ServiceManager::runOfflinePipeline(const std::shared_ptr<InstallRequest> &request, PlanReady planReady)
{
    // Agreements that cannot all be asked would install without their terms.
    QString agreementsError;
    const std::optional<QJsonArray> agreements = loadOfflineAgreements(&agreementsError);
    // No value means the agreements could not be loaded. An empty array is a value: there is
    // nothing to ask, and the install goes on.
    if (!agreements) {
        sendError(request->connection, request->id, ClientIPC::ErrorCode::InvalidMetadata,
                  QStringLiteral("Cannot install: ") + agreementsError);
        return;
    }

    QString manifestError;
    request->packages = loadOfflinePackages(nullptr, &manifestError);
    // The error text decides, not the length of the list: an empty list without an error is
    // accepted and becomes an empty plan.
    if (!manifestError.isEmpty()) {
        sendError(request->connection, request->id, ClientIPC::ErrorCode::InvalidMetadata, manifestError);
        return;
    }
    if (!planRequest(request))
        return;

    createRequestEngine(request);
    planReady(request, *agreements);
}

// False means that the client has already been sent the error, so the caller just returns and must
// not answer again.
bool ServiceManager::planRequest(const std::shared_ptr<InstallRequest> &request)
{
    // No packages: an empty plan, and the run goes on.
    if (!request->packages.isEmpty()) {
        QString error;
        std::optional<PackageTaskPlan> plan = buildTaskPlan(request->packages, &error);
        if (!plan) {
            sendError(request->connection, request->id, ClientIPC::ErrorCode::InvalidMetadata, error);
            return false;
        }
        request->plan = *plan;
    }
    qCInfo(lcService) << "Package transaction plan:" << request->plan.tasks.size() << "packages in"
                      << request->plan.layerCount << "layers";
    return true;
}

// Builds the engine of one request and makes it the owner of everything it works with: the failure
// handler, the executor, the optional wrapper and the packages become its children and are deleted
// with it. The engine holds references to the handler and the executor, so neither may be deleted
// earlier. Must run after planRequest and before startEngine.
void ServiceManager::createRequestEngine(const std::shared_ptr<InstallRequest> &request,
                                         const std::function<QObject *(IExecutor &)> &wrapExecutor)
{
    auto *failureHandler = new PackageFailureHandler;
    auto *executor = new RequestExecutor(m_executor, request->installRoot, request->elevated,
                                         request->connectionId);
    QObject *wrapper = wrapExecutor ? wrapExecutor(*executor) : nullptr;
    // A wrapper that does not implement IExecutor casts to null, and the engine then falls back to
    // the plain executor. The wrapper is still given to the engine below, so it is deleted in
    // either case.
    IExecutor *used = wrapper ? qobject_cast<IExecutor *>(wrapper) : executor;
    auto *engine = new PackageEngine(used ? *used : *executor, *failureHandler, m_journal, this);
    engine->setInstallRoot(request->installRoot);
    failureHandler->setParent(engine);
    executor->setParent(engine);
    if (wrapper)
        wrapper->setParent(engine);
    for (IPackage *package : std::as_const(request->packages))
        package->setParent(engine);
    // The engine owns the packages from here on. The plan still points to them, so plan.packages()
    // is good only as long as the engine lives; this list is emptied so that nothing treats them
    // as the request's own.
    request->packages.clear();
    request->engine = engine;
    request->executor = executor;

    // Connected before the engine can be started, so that no early progress or failure is missed.
    setupEngineSignals(request);
}

// Calls the continuation at once when there is nothing to ask for, later when the rights are
// granted, and not at all after a refusal, which is answered here. Runs after the plan is made,
// because only then are the packages' programs known.
void ServiceManager::withForcedElevation(const std::shared_ptr<InstallRequest> &request,
                                         std::function<void()> continuation)
{
    const QList<IPackage *> packages = request->plan.packages();
    const QList<RootProgram> programs = rootPrograms(packages, request->installRoot, request->elevated);
    // Before any of them runs, and before rights are asked for them: what root writes
    // into and runs is changed by nobody but root and this account.
    if (!programs.isEmpty() || request->elevated) {
        // Without elevation root writes into no package folder, so the list of folders stays empty
        // and just the programs are judged.
        const RootWork work{request->elevated,
                            request->elevated ? packageFolders(packages, request->installRoot) : QStringList(),
                            programs};
        if (const std::optional<QString> refusal = foreignChainRefusal(request->installRoot, work, ::geteuid())) {
            sendError(request->connection, request->id, ClientIPC::ErrorCode::ElevatedProcessFailed, *refusal);
            return;
        }
        keepJudgedPrograms(programs);
    }
    // The question names what root will run: the program as it lies on the disk.
    QStringList commands;
    for (const RootProgram &program : programs) {
        // A program without a path on the disk is named by its command text instead. Programs that
        // are not declared were judged above but are no reason to ask, and one named by two
        // packages appears in the question once.
        const QString named = program.path.isEmpty() ? program.command : program.path;
        if (program.declared && !commands.contains(named))
            commands.append(named);
    }
    // An elevated request can end up here too: it got its rights in handleInstall, so there is
    // nothing more to ask.
    if (commands.isEmpty()) {
        continuation();
        return;
    }
    // Only this request's own grant: another request's rights were granted for its work.
    if (ElevationManager::instance()->isElevated(request->elevationOwner)) {
        // Usually handleInstall has already counted this request. holdElevation counts each
        // request once, so the second call changes nothing.
        holdElevation(request);
        continuation();
        return;
    }
    QStringList quoted;
    // Two programs give the text "/opt/app/a", "/opt/app/b", each in its own quotes, so a path
    // with spaces or commas still reads as one. The log, the question and the refusals all use
    // this same text.
    for (const QString &command : std::as_const(commands))
        quoted.append(QLatin1Char('"') + command + QLatin1Char('"'));
    const QString text = quoted.join(QStringLiteral(", "));
    qCInfo(lcService).noquote() << "Requesting elevation:" << text << "declare they require elevated rights";
    if (!request->connection)
        return;
    requestAdminRights(request->connection, QStringLiteral("Administrator rights are required to run %1.").arg(text),
                       request->elevationOwner, [this, request, text, continuation = std::move(continuation)](bool granted) {
                           if (granted && !request->connection) {
                               qCWarning(lcService) << "Client disconnected after elevation succeeded";
                               return;
                           }
                           if (granted) {
                               holdElevation(request);
                               continuation();
                               return;
                           }
                           sendError(request->connection, request->id, ClientIPC::ErrorCode::ElevatedProcessFailed,
                                     PrivilegeManager::AdminAuthorization::privilegeToolMissing()
                                         ? QStringLiteral("Cannot run %1: administrator rights are required, but "
                                                          "pkexec, which asks for them, is not installed")
                                               .arg(text)
                                         : QStringLiteral("Cannot run %1: elevated rights are required, but %2")
                                               .arg(text, elevationFailure(request->elevationOwner)));
                       });
}

// Checks the folder of every planned package and fills request->installPaths on the way, in the
// order of plan.packages(). The journal is given both lists side by side, so the order and the
// length must match; clearing the list first keeps a repeated call from doubling it. False means
// the client has been answered.
bool ServiceManager::checkInstallPaths(const std::shared_ptr<InstallRequest> &request)
{
    request->installPaths.clear();
    for (IPackage *package : request->plan.packages()) {
        const QString path = resolvedInstallPath(package->installPath(), request->installRoot);
        QString error;
        if (!PackageFormat::isUsableInstallPath(path, &error, package->uniqueId())) {
            sendError(request->connection, request->id, ClientIPC::ErrorCode::InvalidManagedDirectory, error);
            return false;
        }
        request->installPaths.append(path);
    }
    return true;
}

namespace {

bool isMissingOrEmpty(const QString &folder)
{
    // A folder that does not exist has no entries and so counts as empty. Hidden and system
    // entries are included, so a single dot file, socket or broken link is enough to make the
    // folder not empty.
    return QDir(folder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace

// Opens the two records of an installation, first the run's own and then the journal's entry, and
// hands the run to the request only when both are open. False means the client has been answered
// and there is no run to record. Nothing may be installed before this has returned true.
bool ServiceManager::beginInstallRecord(const std::shared_ptr<InstallRequest> &request)
{
    // Has to be asked before the run begins; later the answer could no longer tell what was there
    // before from what this installation brought.
    request->rootWasEmpty = isMissingOrEmpty(request->installRoot);
    // From here on what appears in the folder is the installation's: a removal deletes
    // exactly that, so nothing is written there before it can be told apart. Begun before
    // the journal says that the installation keeps a record.
    auto run = std::make_unique<Core::InstallationRun>(request->installRoot);
    // A folder the journal knows from an earlier build's installs carries what their
    // records say they unpacked, and their package folders, into its first record.
    QStringList earlierPackages;
    QStringList carried;
    // Rereads the journal if it has changed, so that the lookup below also finds installs that
    // were entered since this service last read it.
    m_journal.refreshIfChanged();
    for (const IPackage *product : m_journal.installationAt(request->installRoot)) {
        for (const IPackage *package : product->childPackages()) {
            earlierPackages.append(package->id());
            carried.append(Core::resolvedPath(package->installPath()));
        }
    }
    carried += Core::earlierExtractionRecords(request->installRoot, earlierPackages);
    QString error;
    if (!run->begin(carried, &error)) {
        sendError(request->connection, request->id, ClientIPC::ErrorCode::InternalError,
                  QStringLiteral("Cannot record the installation: ") + error);
        return false;
    }
    if (!m_journal.beginInstallation(request->installRoot, request->plan.packages(), request->installPaths, error)) {
        // The run was already begun when the journal refused. It is given up here so that no open
        // record remains for an installation the journal does not know.
        run->abandon();
        sendError(request->connection, request->id, ClientIPC::ErrorCode::InternalError,
                  QStringLiteral("Cannot record the installation in the installation journal: ") + error);
        return false;
    }
    request->recordBegun = true;
    request->run = std::move(run);
    return true;
}

// Closes the run's record: with completed true just before the commit, with false after a failure
// or a cancel. No run, or one that is no longer running, counts as success, so the ways that end
// before beginInstallRecord may call this too. A failure is logged here, which lets callers that
// have no use for the text ignore the result.
bool ServiceManager::recordWhatTheInstallWrote(InstallRequest &request, bool completed, QString *error)
{
    if (!request.run || !request.run->isRunning())
        return true;
    // What the packages and their programs wrote, for a removal to delete exactly that.
    QString reason;
    if (!request.run->record(completed, &reason)) {
        reason = QStringLiteral("Cannot record what the installation wrote in %1: %2").arg(request.installRoot, reason);
        qCWarning(lcService).noquote() << reason;
        if (error)
            *error = reason;
        return false;
    }
    // The user's changes to files the run replaced are kept beside them: said once.
    for (const QString &copy : request.run->keptCopies()) {
        // Reached only after the record was written. The notice goes out before the result or
        // error of the request, while the client still counts it as open.
        sendNotice(request.connection, request.id,
                   QStringLiteral("Kept your changed copy of a replaced file as \"%1\".").arg(copy));
    }
    return true;
}

// Takes the journal's entry back only when the install folder is missing or empty. As soon as
// anything lies in it the entry stays, because a removal needs it to know the folder. The packages
// and paths must be the same ones that beginInstallRecord passed in. A failure is logged and goes
// no further.
void ServiceManager::dropUnwrittenInstallRecord(const InstallRequest &request)
{
    if (!isMissingOrEmpty(request.installRoot))
        return;
    QString error;
    if (!m_journal.abandonInstallation(request.installRoot, request.plan.packages(), request.installPaths, error))
        qCWarning(lcService).noquote() << "Cannot drop the record of an installation that wrote nothing:" << error;
}

// True means that the client has been answered and the caller must return at once. It is meant for
// the points where no engine runs yet; a cancel during the run is answered by the handler of the
// engine's failure instead.
bool ServiceManager::endIfCancelled(const std::shared_ptr<InstallRequest> &request)
{
    if (!request->cancelled)
        return false;
    sendError(request->connection, request->id, ClientIPC::ErrorCode::UserCancelled,
              cancelledRequestText(request->endpoint == OfflineInstallEndpoints));
    return true;
}

// Leads from the finished plan to the engine. Online, the record is begun at once and the licences
// are saved. Offline, the given answers are applied, the user is asked about the agreements, the
// consents are posted, and only then does the record begin. On both ways startEngine is a callback
// of the licence step, so the engine does not start before that step is done.
void ServiceManager::onPlanReady(const std::shared_ptr<InstallRequest> &request, const QJsonArray &agreements)
{
    // Before anything is asked or written: a refused or cancelled install leaves the
    // folder as it was.
    if (endIfCancelled(request) || !checkInstallPaths(request))
        return;
    if (m_runMode != Offline) {
        if (!beginInstallRecord(request))
            return;
        // Set before the licence step, which is the first to be handed the install folder; from
        // this point the run counts as writing.
        request->run->setWriting();
        fetchAndSaveLicenses(
            agreements, request->installRoot, request->elevated, [this, request] { startEngine(request); },
            request->licenseTexts);
        return;
    }
    if (!applyPreAnswers(agreements, request->answers, request->connection, request->id))
        return;
    // The callback holds the request, and with it the root's lock, for as long as the question is
    // open. Another install into the same folder is refused until the user has answered.
    m_prompter.ask(agreements, request->id, request->connection, [this, request, agreements](bool accepted) {
        if (!accepted) {
            sendError(request->connection, request->id, ClientIPC::ErrorCode::UserCancelled,
                      QStringLiteral("Installation aborted: license agreement not accepted."));
            return;
        }
        postLicenseConsents(agreements, [this, request, agreements](const QList<QString> &failed) {
            if (!failed.isEmpty()) {
                sendNotice(request->connection, request->id,
                           QStringLiteral("Warning: could not register %1 of %2 license acceptance(s) with the Orvo "
                                          "account service. Installation will continue, but the acceptance has "
                                          "not been recorded on the backend.")
                               .arg(QString::number(failed.size()), QString::number(agreements.size())));
            }
            // Begun only after the acceptance, so that declining leaves neither a journal entry
            // nor a run's record behind. A consent that could not be registered has only led to
            // the warning above and does not stop the install.
            if (!beginInstallRecord(request))
                return;
            request->run->setWriting();
            fetchAndSaveLicenses(agreements, request->installRoot, request->elevated,
                                 [this, request] { startEngine(request); });
        });
    });
}

void ServiceManager::startEngine(const std::shared_ptr<InstallRequest> &request)
{
    PackageEngine *engine = request->engine;
    if (!engine)
        return;
    // Asked again, because the user may have cancelled while the licences were being fetched. The
    // engine has not started, so the answer can go out right away.
    if (endIfCancelled(request))
        return;
    // The engine's connections and its commit hook hold the request weakly. A shared pointer in
    // them would keep the request, and the root's lock, for as long as the engine lives, even
    // after the run is over.
    const std::weak_ptr<InstallRequest> weak = request;
    connect(engine, &PackageEngine::finished, this, [this, weak] {
        if (const std::shared_ptr<InstallRequest> finished = weak.lock())
            onInstallFinished(finished);
    });

    // Done before the request is entered as running and before beginWork, so a return here leaves
    // neither of them to be undone.
    if (m_runMode == Offline && m_bundleServiceTools && !installServiceTools(request))
        return;
    // The record is written before the journal calls the installation complete: one that
    // cannot be written fails the run, which then stays incomplete.
    engine->setBeforeCommit([this, weak](QString *error) {
        // Returning false, with the reason in *error, is what keeps the engine from committing.
        // When the request is gone there is nothing to record, and the hook returns true.
        const std::shared_ptr<InstallRequest> request = weak.lock();
        return !request || recordWhatTheInstallWrote(*request, true, error);
    });
    // From here on this entry keeps the request alive, since the engine's handlers hold it only
    // weakly. It must be in place before install() is called: the engine may finish or fail inside
    // that call, and the handlers then look the request up and remove it.
    m_runningInstalls.insert(request.get(), request);
    request->working = true;
    beginWork();
    request->engineStarted = true;
    engine->install(request->plan);
}

// Connects the engine's progress and failure to the client; the finish is connected in
// startEngine. The handlers look the request up anew each time and do nothing once it is gone.
void ServiceManager::setupEngineSignals(const std::shared_ptr<InstallRequest> &request)
{
    const std::weak_ptr<InstallRequest> weak = request;
    // The start of each package goes out as progress too, with the same percent and one
    // member more that names the package; a client that reads only the percent sees no
    // change.
    const auto sendProgress = [weak](double percent, const QString &type, const QString &message,
                                     const QString &package) {
        const std::shared_ptr<InstallRequest> request = weak.lock();
        if (!request)
            return;
        if (!request->connection) {
            // The flag is shared with onInstallFinished, so a client that leaves early causes one
            // log line and not one for each progress step. The install itself goes on without its
            // client.
            if (!request->disconnectLogged) {
                request->disconnectLogged = true;
                qCWarning(lcService) << "Client disconnected before install request could be completed";
            }
            return;
        }
        QJsonObject params{{QStringLiteral("id"), request->id},
                           {QStringLiteral("progress"), percent},
                           {QStringLiteral("type"), type},
                           {QStringLiteral("message"), message}};
        if (!package.isEmpty())
            params.insert(QStringLiteral("package"), package);
        request->connection->sendMessage(
            ClientIPC::JsonRPCMessage::notification(QStringLiteral("service/progress"), params));
    };
    connect(request->engine, &PackageEngine::progressChanged, this,
            [sendProgress](double percent, const QString &type, const QString &message) {
                sendProgress(percent, type, message, QString());
            });
    connect(request->engine, &PackageEngine::packageStarted, this, sendProgress);
    // A second handler for the same signal: the mark is set even when the client has gone and the
    // handler above sends nothing. Qt calls the two in the order they were connected.
    connect(request->engine, &PackageEngine::packageStarted, this, [weak] {
        if (const std::shared_ptr<InstallRequest> request = weak.lock())
            request->packageInstallBegun = true;
    });
    connect(request->engine, &PackageEngine::failed, this, [this, weak](const QString &reason) {
        // This local pointer keeps the request alive through the handler. The removals from
        // m_runningInstalls below may drop the last other hold on it, and the code after them
        // still uses the request.
        const std::shared_ptr<InstallRequest> request = weak.lock();
        if (!request)
            return;
        if (request->cancelled) {
            // Answered once every install of the run has stopped, so the client hears of
            // the end when nothing of it runs any more; the folder stays the request's
            // until then.
            m_runningInstalls.remove(request.get());
            // A stop that left processes running says how many, never that all ended.
            const QString left = Core::ProgramTree::holdsStopFailure(reason) ? reason : QString();
            // Holds the request by a shared pointer on purpose: it has just left
            // m_runningInstalls, so while the answer waits for the executor's calls to settle,
            // this copy is what keeps the request and its root lock. The record is written when
            // the answer runs, so that files written by calls still ending are included.
            const auto answer = [this, request, left] {
                recordWhatTheInstallWrote(*request, false);
                const QString cancelled = cancelledRequestText(request->endpoint == OfflineInstallEndpoints);
                sendError(request->connection, request->id, ClientIPC::ErrorCode::UserCancelled,
                          left.isEmpty() ? cancelled : cancelled + QLatin1Char('\n') + left);
            };
            PackageEngine *engine = request->engine;
            if (engine && engine->outstandingCalls() > 0) {
                // The handler has to disconnect itself, but its connection is known only after
                // connect returns; the shared pointer lets it read the value then. Without the
                // disconnect a second executorCallsSettled would answer the client twice, and the
                // stored handler would go on holding the request.
                auto once = std::make_shared<QMetaObject::Connection>();
                *once = connect(engine, &PackageEngine::executorCallsSettled, this, [answer, once] {
                    disconnect(*once);
                    answer();
                });
                return;
            }
            answer();
            return;
        }
        // Recorded as not completed, so that a later removal still knows what the failed run left
        // in the folder. The result is not looked at: the request fails anyway, and a record that
        // cannot be written has been logged.
        recordWhatTheInstallWrote(*request, false);
        if (request->connection) {
            sendError(request->connection, request->id, ClientIPC::ErrorCode::InternalError,
                      QStringLiteral("Package engine failed: ") + reason);
        } else {
            qCWarning(lcService) << "Client disconnected before install failure could be reported";
        }
        m_runningInstalls.remove(request.get());
    });
}

// Runs after the engine has committed, so nothing here can undo the installation: a failed change
// to PATH is only logged, and a client that has left gets no answer. The caller's shared pointer
// keeps the request alive after its entry in m_runningInstalls is removed.
void ServiceManager::onInstallFinished(const std::shared_ptr<InstallRequest> &request)
{
    // The request ends here whatever follows; its record is complete (written before the
    // commit).
    m_runningInstalls.remove(request.get());
    request->recordBegun = false;
    if (!request->connection) {
        if (!request->disconnectLogged) {
            request->disconnectLogged = true;
            qCWarning(lcService) << "Client disconnected before install request could be completed";
        }
        return;
    }
    // The tools' folder goes on PATH only when a tool went into it.
    if (m_runMode == Offline && m_bundleServiceTools && !request->toolsInstalled.isEmpty()) {
        const QString folder = Core::defaultBinInstallPath();
        QString error;
        bool changed = false;
        // There are three outcomes: an error is logged and the install still counts as successful,
        // a change is told to the user because open terminals keep their old PATH, and a folder
        // that was already on PATH causes no message.
        if (!Core::addDirectoryToPath(folder, &error, &changed)) {
            qCWarning(lcService).noquote() << "Could not add" << folder << "to PATH:" << error;
        } else if (changed) {
            sendNotice(request->connection, request->id,
                       QStringLiteral("Added %1 to PATH. Open a new terminal to use orvocli.").arg(folder));
        }
    }
    QJsonObject result{{QStringLiteral("message"),
                        QStringLiteral("Packages installed successfully to %1").arg(request->installRoot)}};
    // The programs and links are not started here; they go to the client as data in the result.
    // This reads the packages through the plan, so the engine that owns them must still exist.
    const QJsonArray launch = buildLaunchDirectivesArray(request->plan, request->installRoot);
    if (!launch.isEmpty())
        result.insert(QStringLiteral("launch"), launch);
    sendResult(request->connection, request->id, result);
}

} // namespace Instora::Service
