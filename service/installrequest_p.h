#pragma once

// The state of one packages request, shared by the files of the service manager that
// carry it through its steps.

#include "core/installationrecord.h"
#include "core/runonce.h"
#include "packageformat/ipackage.h"
#include "privilege/elevationmanager.h"
#include "service/packageengine.h"
#include "service/packagetask.h"
#include "service/servicemanager.h"

#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>

#include <atomic>
#include <memory>

namespace Instora::Service {

// What every install request shares with the service: the roots being installed into, and
// the service itself until it stops (requests may outlive it inside its members).
struct ServiceManager::InstallShared
{
    ServiceManager *manager = nullptr;
    QSet<QString> busyRoots;
    // Every living request, so that its client's cancel reaches it wherever it is.
    QHash<InstallRequest *, std::weak_ptr<InstallRequest>> live;
    // Living requests that go on with administrator rights.
    int elevatedRequests = 0;
};

// One packages request ("packages/install", "packages/create-offline"). Its steps hold it; it ends with its last reference, which
// frees its root and hands its engine back (the engine then goes with the tasks, the
// failure handler, the executor adaptor and the packages once every call has come back).
struct ServiceManager::InstallRequest
{
    // The request's own name with the elevation broker: a grant it obtains serves it alone.
    static ElevationManager::Owner nextElevationOwner()
    {
        static std::atomic<ElevationManager::Owner> last{0};
        return ++last;
    }

    const ElevationManager::Owner elevationOwner = nextElevationOwner();
    std::shared_ptr<InstallShared> shared;
    QString id;
    QPointer<ClientIPC::IIPC> connection;
    PackageExecutor::OwnerId connectionId = 0; // of the connection, which may go first
    // Licence documents fetched for the questions, by saved file name; saved as they are.
    QHash<QString, QByteArray> licenseTexts;
    QJsonArray answers;
    QString installRoot; // as read when the request checked it
    QString busyKey;     // the root, cleaned; empty when this request marked nothing
    std::unique_ptr<Core::LockFile> rootLock; // held for the whole run
    bool elevated = false;
    ServiceManager::ResolveEndpoint endpoint = ServiceManager::InstallEndpoints;
    ServiceManager::ForcedElevation forcedElevation = ServiceManager::CheckDirectives;
    QJsonArray requested; // the client's package texts, for the package server
    QList<PackageFormat::IPackage *> packages; // owned until the engine takes them
    QPointer<PackageEngine> engine;
    QPointer<RequestExecutor> executor; // the engine's, which owns it
    PackageTaskPlan plan;
    QStringList installPaths; // of the plan's packages, in its order, once checked
    bool engineStarted = false;
    // Its client cancelled it: no step starts that has not started yet.
    bool cancelled = false;
    bool working = false;
    bool disconnectLogged = false;
    bool holdsElevation = false; // counted in shared->elevatedRequests
    QStringList toolsInstalled;  // the command-line tools copied for it
    // Its unfinished journal record, begun when the root was missing or empty, and
    // whether the engine has begun to install a package since (writing into the root).
    bool recordBegun = false;
    bool rootWasEmpty = false;
    bool packageInstallBegun = false;
    // The record of what this run writes into its root: it ends recording what the run
    // wrote, or, when the run wrote nothing, abandoned; on every path, at the latest here.
    std::unique_ptr<Core::InstallationRun> run;

    ~InstallRequest()
    {
        // Ended before it wrote anything: its journal record goes again.
        if (recordBegun && !packageInstallBegun && rootWasEmpty && shared->manager)
            shared->manager->dropUnwrittenInstallRecord(*this);
        run.reset();
        if (shared)
            shared->live.remove(this);
        if (!busyKey.isEmpty())
            shared->busyRoots.remove(busyKey);
        if (rootLock)
            rootLock->unlock();
        if (!engineStarted)
            qDeleteAll(plan.tasks); // never handed over
        if (engine)
            engine->release();
        qDeleteAll(packages);
        if (working && shared->manager)
            shared->manager->endWork();
        if (holdsElevation && --shared->elevatedRequests == 0 && shared->manager)
            shared->manager->endElevatedWork();
        ElevationManager::instance()->releaseOwner(elevationOwner);
    }
};

} // namespace Instora::Service
