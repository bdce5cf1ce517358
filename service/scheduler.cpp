#include "service/scheduler.h"

#include "core/logging.h"

#include <QPointer>

namespace Instora::Service {

using PackageFormat::IPackage;

namespace {

QString packageText(const IPackage *package)
{
    return package ? package->id() : QStringLiteral("(none)");
}

} // namespace

// Download reports still expected from one download request, per package. Shared by
// the request's callback, so a report that comes again (a job that ends twice) or after
// a newer run started is told apart from a first one.
struct Scheduler::DownloadReports
{
    QHash<IPackage *, int> awaited;
};

Scheduler::Scheduler(IExecutor &executor, IFailureHandler &failureHandler, QObject *parent)
    : QObject(parent), m_executor(executor), m_failureHandler(failureHandler)
{
    registerTaskTypes();
}

Scheduler::~Scheduler() = default;

void Scheduler::startDownload(const PackageTaskPlan &plan)
{
    start(plan, RunKind::Download);
}

void Scheduler::startInstall(const PackageTaskPlan &plan)
{
    start(plan, RunKind::Install);
}

int Scheduler::completedInLayer(int layer) const
{
    return m_completed.value(layer, 0);
}

int Scheduler::tasksInLayer(int layer) const
{
    return m_total.value(layer, 0);
}

bool Scheduler::isCurrent(quint64 run) const
{
    return run == m_run && m_running && !m_aborted;
}

void Scheduler::start(const PackageTaskPlan &plan, RunKind kind)
{
    if (m_running) {
        qCDebug(lcService) << "A package run is under way; the new start is ignored";
        return;
    }

    const quint64 run = ++m_run;
    m_kind = kind;
    m_running = true;
    m_aborted = false;
    m_pendingDecisions = 0;
    m_tasks.clear();
    for (const QPointer<PackageTask> &task : std::as_const(m_connectedTasks)) {
        if (task)
            disconnect(task, nullptr, this, nullptr);
    }
    m_connectedTasks.clear();

    // The order comes from the layers the tasks claim: a plan whose layer count is too
    // small, or tasks in negative layers or with gaps between layers, still never see a
    // dependent start before its dependencies.
    m_completed.clear();
    m_total.clear();
    for (PackageTask *task : plan.tasks) {
        // Nothing can be done for a task without a package; it is left out of the run.
        if (!task || !task->package()) {
            qCWarning(lcService) << "A task without a package is left out of the package run";
            continue;
        }
        if (task->layer() < 0 || task->layer() >= plan.layerCount) {
            qCDebug(lcService).noquote() << "Package" << task->package()->id() << "claims layer"
                                         << task->layer() << "of a plan with" << plan.layerCount << "layers";
        }
        ++m_total[task->layer()];
        m_completed.insert(task->layer(), 0);
        m_tasks.append(task);
        m_connectedTasks.append(task);
        connect(task, &PackageTask::stateChanged, this, [this, task] { emit taskStateChanged(task); });
    }

    if (m_tasks.isEmpty()) {
        endRun();
        emit finished();
        return;
    }

    // All tasks are set first: the executor may report archives that are already local
    // before download() returns, and those installs start at once.
    QList<IPackage *> packages;
    packages.reserve(m_tasks.size());
    auto reports = std::make_shared<DownloadReports>();
    const QList<PackageTask *> tasks = m_tasks;
    for (PackageTask *task : tasks) {
        task->setState(PackageTask::Downloading);
        packages.append(task->package());
        ++reports->awaited[task->package()];
    }
    if (!isCurrent(run))
        return;

    m_outstandingCalls += packages.size();
    QPointer<Scheduler> self(this);
    m_executor.download(
        packages,
        [self, run, reports](IPackage *package, bool ok, const QString &error) {
            const auto it = reports->awaited.find(package);
            const bool inRequest = it != reports->awaited.end();
            if (inRequest) {
                if (it.value() == 0) {
                    qCDebug(lcService).noquote() << "Ignoring a repeated download report for" << packageText(package);
                    return;
                }
                --it.value();
            }
            if (!self)
                return;
            if (inRequest)
                --self->m_outstandingCalls;
            self->onPackageDownloaded(run, package, ok, error);
            if (inRequest && self)
                self->callReturned();
        },
        [self, run](double fraction) {
            if (self && self->isCurrent(run))
                emit self->downloadProgress(fraction);
        });
}

PackageTask *Scheduler::downloadingTask(IPackage *package) const
{
    for (PackageTask *task : m_tasks) {
        if (task->package() == package)
            return task->state() == PackageTask::Downloading ? task : nullptr;
    }
    return nullptr;
}

void Scheduler::onPackageDownloaded(quint64 run, IPackage *package, bool ok, const QString &error)
{
    if (!isCurrent(run))
        return;
    const bool inPlan = std::any_of(m_tasks.cbegin(), m_tasks.cend(),
                                    [package](const PackageTask *task) { return task->package() == package; });
    if (!inPlan) {
        qCWarning(lcService).noquote() << "Received download completion for unknown package" << packageText(package);
        return;
    }
    PackageTask *task = downloadingTask(package);
    if (!task)
        return; // its first report was acted on already

    if (!ok) {
        handleFailure(task, FailureType::DownloadFailure, error);
        return;
    }
    task->setState(PackageTask::Downloaded);
    if (!isCurrent(run))
        return;
    const bool allDownloaded = allTasksAtLeastDownloaded();
    if (allDownloaded)
        emit downloadProgress(1.0);
    if (m_kind == RunKind::Download) {
        countCompleted(task);
        if (allDownloaded && isCurrent(run)) {
            endRun();
            emit finished();
        }
        return;
    }
    dispatch();
}

void Scheduler::dispatch()
{
    if (m_pendingDecisions > 0 || m_aborted || !m_running || m_kind == RunKind::Download)
        return;
    const quint64 run = m_run;
    const QList<PackageTask *> tasks = m_tasks;
    for (PackageTask *task : tasks) {
        // A hand-over can come back at once with a failure (paused) or end the run.
        if (!isCurrent(run) || m_pendingDecisions > 0)
            return;
        if (m_kind == RunKind::Install) {
            if (task->state() == PackageTask::Downloaded && lowerLayersComplete(task->layer()))
                handOver(task);
        } else if (task->state() == PackageTask::Pending && higherLayersComplete(task->layer())) {
            handOver(task);
        }
    }
}

void Scheduler::handOver(PackageTask *task)
{
    const bool install = m_kind == RunKind::Install;
    task->setState(install ? PackageTask::Installing : PackageTask::Removing);

    ++m_outstandingCalls;
    QPointer<Scheduler> self(this);
    const quint64 run = m_run;
    // Only the first call counts: an executor job may report its end twice.
    auto called = std::make_shared<bool>(false);
    auto done = [self, run, task, called](bool ok, const QString &error) {
        if (*called) {
            qCDebug(lcService) << "Ignoring a repeated completion report of a package";
            return;
        }
        *called = true;
        if (!self)
            return;
        --self->m_outstandingCalls;
        self->onTaskDone(run, task, ok, error);
        if (self)
            self->callReturned();
    };
    if (install)
        m_executor.install(task->package(), std::move(done));
    else
        m_executor.remove(task->package(), std::move(done));
}

void Scheduler::onTaskDone(quint64 run, PackageTask *task, bool ok, const QString &error)
{
    // After an abort the installs still running elsewhere come back here: ignored.
    if (!isCurrent(run))
        return;
    const bool install = m_kind == RunKind::Install;
    if (!ok) {
        handleFailure(task, install ? FailureType::InstallFailure : FailureType::RemoveFailure, error);
        return;
    }
    task->setState(install ? PackageTask::Installed : PackageTask::Removed);
    countCompleted(task);
    dispatch();
    finishIfComplete(run);
}

void Scheduler::handleFailure(PackageTask *task, FailureType type, const QString &message)
{
    ++m_pendingDecisions;
    FailureContext context;
    context.package = task->package();
    context.type = type;
    context.message = message;
    context.attempts = task->increaseAttempts();

    QPointer<Scheduler> self(this);
    const quint64 run = m_run;
    auto called = std::make_shared<bool>(false);
    m_failureHandler.queryFailureDecision(context, [self, run, task, type, message, called](FailureDecision decision) {
        if (*called)
            return;
        *called = true;
        if (self)
            self->applyDecision(run, task, type, message, decision);
    });
}

void Scheduler::applyDecision(quint64 run, PackageTask *task, FailureType type, const QString &message,
                              FailureDecision decision)
{
    if (!isCurrent(run))
        return;
    --m_pendingDecisions;
    switch (decision) {
    case FailureDecision::Skip:
        task->setState(PackageTask::Skipped);
        countCompleted(task);
        dispatch();
        if (type == FailureType::DownloadFailure && isCurrent(run) && allTasksAtLeastDownloaded())
            emit downloadProgress(1.0);
        finishIfComplete(run);
        break;
    case FailureDecision::Retry:
        // The task only goes back to Pending. Downloads are requested once per run and
        // installs are handed over only for downloaded tasks, so in a download or install
        // run nothing starts it again and the run does not end; the failure handler of
        // this system never answers Retry.
        task->setState(PackageTask::Pending);
        dispatch();
        break;
    default:
        m_aborted = true;
        endRun();
        emit aborted(message.isEmpty() ? QStringLiteral("User aborted package transaction") : message);
        break;
    }
}

void Scheduler::countCompleted(const PackageTask *task)
{
    const auto it = m_completed.find(task->layer());
    if (it != m_completed.end())
        ++it.value();
}

bool Scheduler::lowerLayersComplete(int layer) const
{
    for (auto it = m_total.cbegin(); it != m_total.cend() && it.key() < layer; ++it) {
        if (m_completed.value(it.key()) < it.value())
            return false;
    }
    return true;
}

bool Scheduler::higherLayersComplete(int layer) const
{
    for (auto it = m_total.upperBound(layer); it != m_total.cend(); ++it) {
        if (m_completed.value(it.key()) < it.value())
            return false;
    }
    return true;
}

bool Scheduler::allTasksAtLeastDownloaded() const
{
    return std::all_of(m_tasks.cbegin(), m_tasks.cend(),
                       [](const PackageTask *task) { return task->state() >= PackageTask::Downloaded; });
}

bool Scheduler::allTasksIn(PackageTask::State done) const
{
    return std::all_of(m_tasks.cbegin(), m_tasks.cend(), [done](const PackageTask *task) {
        return task->state() == done || task->state() == PackageTask::Skipped;
    });
}

void Scheduler::finishIfComplete(quint64 run)
{
    if (!isCurrent(run))
        return;
    bool complete = false;
    switch (m_kind) {
    case RunKind::Download:
        complete = allTasksAtLeastDownloaded();
        break;
    case RunKind::Install:
        complete = allTasksIn(PackageTask::Installed);
        break;
    case RunKind::Removal:
        complete = allTasksIn(PackageTask::Removed);
        break;
    }
    if (complete) {
        endRun();
        emit finished();
    }
}

void Scheduler::endRun()
{
    m_running = false;
}

void Scheduler::callReturned()
{
    if (m_outstandingCalls == 0)
        emit executorCallsSettled();
}

} // namespace Instora::Service
