/*
 * Keeps where each package of a request stands and flattens a plan into its packages; no
 * transition is checked here, so the order of states rests entirely on the caller.
 */
#include "service/packagetask.h"

namespace Instora::Service {

PackageTask::PackageTask(QObject *parent) : QObject(parent) { }

PackageTask::PackageTask(PackageFormat::IPackage *package, int layer, QObject *parent)
    : QObject(parent), m_package(package), m_layer(layer)
{
}

void PackageTask::setState(State state)
{
    if (state == m_state)
        return;
    // Stored before the signal goes out, so a directly connected slot that calls state() already
    // sees the new value.
    m_state = state;
    emit stateChanged(state);
}

int PackageTask::increaseAttempts()
{
    return ++m_attempts;
}

QList<PackageFormat::IPackage *> PackageTaskPlan::packages() const
{
    QList<PackageFormat::IPackage *> result;
    result.reserve(tasks.size());
    for (const PackageTask *task : tasks) {
        if (task && task->package())
            result.append(task->package());
    }
    return result;
}

void registerTaskTypes()
{
    qRegisterMetaType<PackageTask::State>();
    qRegisterMetaType<const PackageTask *>();
}

} // namespace Instora::Service
