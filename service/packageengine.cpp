/*
 * Runs one plan at a time through the scheduler and turns the scheduler's signals into progress, a
 * commit and a final finished or failed. start() resets the counters and hands the plan over;
 * onTaskStateChanged() then counts completed tasks and gathers their packages in m_transaction,
 * which onTasksFinished() commits to the store. Ends of a run clear m_running before they signal,
 * so a slot may start the next plan, and then try deleteWhenUnused().
 */
#include "service/packageengine.h"

#include "core/logging.h"
#include "packageformat/ipackage.h"
#include "service/scheduler.h"

#include <algorithm>

namespace Instora::Service {

namespace {

struct RunTexts
{
    QString type;
    QString message;
};

// The kind and text of the progress reports of completed tasks. A download run has none.
RunTexts completionTexts(PackageEngine::RunKind kind)
{
    switch (kind) {
    case PackageEngine::RunKind::Install:
        return {QStringLiteral("install"), QStringLiteral("Installing")};
    case PackageEngine::RunKind::Removal:
        return {QStringLiteral("remove"), QStringLiteral("Removing")};
    case PackageEngine::RunKind::Update:
        return {QStringLiteral("install"), QStringLiteral("Updating")};
    default:
        // The empty type also keeps onTaskStateChanged() from emitting packageStarted.
        return {};
    }
}

} // namespace

PackageEngine::PackageEngine(IExecutor &executor, IFailureHandler &failureHandler,
                             Storage::ILocalPackageStore &store, QObject *parent)
    : QObject(parent), m_scheduler(new Scheduler(executor, failureHandler, this)), m_store(store)
{
    connect(m_scheduler, &Scheduler::taskStateChanged, this, &PackageEngine::onTaskStateChanged);
    // Download progress is a scale of its own and leaves m_done alone: a fraction of 0.25 is
    // reported as 25, whatever the number of completed tasks.
    connect(m_scheduler, &Scheduler::downloadProgress, this, [this](double fraction) {
        emit progressChanged(fraction * 100.0, QStringLiteral("download"), QStringLiteral("Downloading"));
    });
    connect(m_scheduler, &Scheduler::finished, this, &PackageEngine::onTasksFinished);
    connect(m_scheduler, &Scheduler::aborted, this, [this](const QString &reason) {
        // Nothing is committed and nothing already installed is undone.
        endRun();
        emit failed(reason);
        deleteWhenUnused();
    });
    // Deletion goes through deleteLater(), so the signal forwarded by the next connection still
    // goes out from a live engine.
    connect(m_scheduler, &Scheduler::executorCallsSettled, this, &PackageEngine::deleteWhenUnused);
    connect(m_scheduler, &Scheduler::executorCallsSettled, this, &PackageEngine::executorCallsSettled);
}

int PackageEngine::outstandingCalls() const
{
    return m_scheduler->outstandingCalls();
}

PackageEngine::~PackageEngine() = default;

void PackageEngine::install(const PackageTaskPlan &plan)
{
    start(plan, RunKind::Install);
}

void PackageEngine::download(const PackageTaskPlan &plan)
{
    start(plan, RunKind::Download);
}

void PackageEngine::start(const PackageTaskPlan &plan, RunKind kind)
{
    // Done before the running check, so the tasks of an ignored plan are adopted too and go with
    // the engine.
    for (PackageTask *task : plan.tasks) {
        if (task && !task->parent())
            task->setParent(this);
    }
    // A second start would reset the counters of the running run and, for an empty plan,
    // report the end of a run that is still going.
    if (m_running) {
        qCWarning(lcService) << "The package engine is already running a plan; the new start is ignored";
        return;
    }

    m_kind = kind;
    // Only tasks the scheduler runs count: it leaves out those without a package, which
    // would otherwise keep the percentage below 100.
    m_total = int(std::count_if(plan.tasks.cbegin(), plan.tasks.cend(),
                                [](const PackageTask *task) { return task && task->package(); }));
    m_done = 0;
    // Set before the scheduler starts, since the run may end before that call returns; set
    // afterwards, the flag would stay true and block later starts and the deletion.
    m_running = true;
    if (plan.tasks.isEmpty()) {
        // An install without packages ends like any other: committed, so that the record
        // of its root is complete.
        if (kind == RunKind::Download)
            emitFinishedAsync();
        else
            QMetaObject::invokeMethod(this, &PackageEngine::onTasksFinished, Qt::QueuedConnection);
        return;
    }
    if (kind == RunKind::Download)
        m_scheduler->startDownload(plan);
    else
        m_scheduler->startInstall(plan);
}

// Ends an empty download without a commit, from the event loop, so that the caller hears of it
// after download() has returned.
void PackageEngine::emitFinishedAsync()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            endRun();
            emit finished();
            deleteWhenUnused();
        },
        Qt::QueuedConnection);
}

void PackageEngine::onTaskStateChanged(const PackageTask *task)
{
    const PackageTask::State state = task->state();
    if (state == PackageTask::Installed)
        m_transaction.installed.append(task->package());
    else if (state == PackageTask::Removed)
        m_transaction.removed.append(task->package());

    const RunTexts texts = completionTexts(m_kind);
    // A skipped task counts as done, or the percentage would stop short of 100. The count rises
    // before the percent is taken: the third of four completions reports 75, while a package
    // starting after one completion reports 25.
    if (state == PackageTask::Installed || state == PackageTask::Removed || state == PackageTask::Skipped) {
        ++m_done;
        emit progressChanged(donePercent(), texts.type, texts.message);
    } else if ((state == PackageTask::Installing || state == PackageTask::Removing) && task->package()
               && !texts.type.isEmpty()) {
        const PackageFormat::IPackage *package = task->package();
        emit packageStarted(donePercent(), texts.type, texts.message,
                            package->name().isEmpty() ? package->id() : package->name());
    }
    emit stateChanged(task);
}

// A plan whose tasks all lack a package has a total of 0 and stays at 0 percent instead of
// dividing by zero.
double PackageEngine::donePercent() const
{
    return m_total >= 1 ? m_done * 100.0 / m_total : 0.0;
}

void PackageEngine::onTasksFinished()
{
    QString error;
    // The check comes first and stops the chain: when it fails, commit() is not called.
    if (m_kind == RunKind::Install && m_beforeCommit && !m_beforeCommit(&error)) {
        endRun();
        emit failed(error);
    } else if (!m_store.commit(m_transaction, error)) {
        // The transaction keeps its packages.
        endRun();
        emit failed(QStringLiteral("Failed to commit package transactions: %1").arg(error));
    } else {
        // Without this, a later run of the same engine would commit these packages again.
        m_transaction.clear();
        endRun();
        emit finished();
    }
    deleteWhenUnused();
}

void PackageEngine::endRun()
{
    m_running = false;
}

void PackageEngine::release()
{
    m_released = true;
    deleteWhenUnused();
}

// Called wherever one of these conditions may have just cleared; the last one to clear triggers
// the deletion. A run started by a slot of finished or failed sets m_running again and so
// postpones it.
void PackageEngine::deleteWhenUnused()
{
    if (!m_released || m_deleting || m_running || m_scheduler->outstandingCalls() > 0)
        return;
    m_deleting = true;
    deleteLater();
}

} // namespace Instora::Service
