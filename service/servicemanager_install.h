#pragma once

#include "core/runonce.h"
#include "packageformat/ipackage.h"
#include "service/ifailurehandler.h"
#include "service/packagetask.h"

#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace Instora::Service {

// The service's failure policy: every failed task aborts the run, so the first failure
// ends it and nothing is retried or rolled back. Holds no state; one per engine, owned by it.
class PackageFailureHandler : public QObject, public IFailureHandler
{
    Q_OBJECT

public:
    using QObject::QObject;

    void queryFailureDecision(const FailureContext &context, DecisionCallback decide) override;
};

// Holds the lock of an installation root, shared by every program of the product of this
// user whatever the root's spelling or the session (Core::lockInstallationFolder). None
// when another process holds it, or, with the reason in *unusable, when its lock file
// cannot be used at all.
std::unique_ptr<Core::LockFile> lockInstallRoot(const QString &root, QString *unusable);

// One parentless task per package, layer by layer in the resolver's order; no plan, with
// the reason in error (when given), when the packages cannot be ordered.
std::optional<PackageTaskPlan> buildTaskPlan(const QList<PackageFormat::IPackage *> &packages, QString *error);

// The launch entries of the plan's archive packages, variables replaced, sorted stably
// by "order".
QJsonArray buildLaunchDirectivesArray(const PackageTaskPlan &plan, const QString &installRoot);

// The answer to a request its client cancelled before it was complete: an install, or
// the writing of an offline installer.
QString cancelledRequestText(bool offlineInstaller);

} // namespace Instora::Service
