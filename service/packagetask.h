#pragma once

#include "packageformat/ipackage.h"

#include <QList>
#include <QMetaType>
#include <QObject>

namespace Instora::Service {

// One package of a request: its dependency layer, where it stands and how often it
// failed. Only its scheduler changes the state, on the service's main thread.
class PackageTask : public QObject
{
    Q_OBJECT

public:
    enum State {
        Pending = 0,     // initial, or set back after a failure answered with Retry
        Downloading = 1, // the run's download phase started for all tasks
        Downloaded = 2,  // the archive is present locally
        Installing = 3,  // handed to the executor for installation
        Installed = 4,
        Removing = 5,    // handed to the executor for removal
        Removed = 6,
        Failed = 7,      // nothing sets it: a failed task keeps its working state until decided
        Skipped = 8,     // a failure was answered with Skip
    };
    Q_ENUM(State)

    explicit PackageTask(QObject *parent = nullptr);
    // The package is not owned; layer 0 holds packages without dependencies in the set.
    PackageTask(PackageFormat::IPackage *package, int layer, QObject *parent = nullptr);

    PackageFormat::IPackage *package() const { return m_package; }
    int layer() const { return m_layer; }
    State state() const { return m_state; }
    int attempts() const { return m_attempts; }

    // Setting the current state again stores nothing and emits nothing.
    void setState(State state);
    // Counts one more failure and returns the new count.
    int increaseAttempts();

signals:
    void stateChanged(Instora::Service::PackageTask::State newState);

private:
    PackageFormat::IPackage *m_package = nullptr;
    int m_layer = 0;
    State m_state = Pending;
    int m_attempts = 0;
};

// All tasks of one request, lowest dependency layer first. Copies share the task
// pointers; the plan itself owns nothing (the engine that runs it takes the tasks over).
struct PackageTaskPlan
{
    QList<PackageTask *> tasks;
    int layerCount = 0;

    // The package of every task in plan order, leaving out null tasks and tasks
    // without a package.
    QList<PackageFormat::IPackage *> packages() const;
};

// Registers the task state and the task pointer for queued signals.
void registerTaskTypes();

} // namespace Instora::Service

Q_DECLARE_METATYPE(const Instora::Service::PackageTask *)
