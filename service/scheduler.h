#pragma once

#include "service/iexecutor.h"
#include "service/ifailurehandler.h"
#include "service/packagetask.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

namespace Instora::Service {

// Runs one task plan through an executor: one download request for every archive, then
// the packages layer by layer, each as soon as its archive is present and every lower
// layer is complete, so that the packages of one layer install at once. Failures are put
// to the failure handler; until it decides, nothing new is handed over.
//
// Lives on the service's main thread. Executor callbacks may arrive inside the start
// call (archives already local, early failures), so a start can run a whole plan, or
// meet a failure and an abort, before it returns.
class Scheduler : public QObject
{
    Q_OBJECT

public:
    // Neither the executor nor the failure handler is owned.
    Scheduler(IExecutor &executor, IFailureHandler &failureHandler, QObject *parent = nullptr);
    ~Scheduler() override;

    // Archives only. Ignored while a run is under way.
    void startDownload(const PackageTaskPlan &plan);
    // Archives, then installation. Ignored while a run is under way.
    void startInstall(const PackageTaskPlan &plan);

    bool isRunning() const { return m_running; }
    // Tasks of the running plan that are complete for the run, and all its tasks, in one
    // layer; 0 for a layer no task claims. The layers are those the tasks claim, whatever
    // the plan's layer count says, negative ones included.
    int completedInLayer(int layer) const;
    int tasksInLayer(int layer) const;
    // Calls handed to the executor whose callback has not come yet, over every run of
    // this scheduler: one per package of a download request, one per install or removal.
    int outstandingCalls() const { return m_outstandingCalls; }

signals:
    void taskStateChanged(const Instora::Service::PackageTask *task);
    void downloadProgress(double fraction);
    void finished();
    void aborted(const QString &reason);
    // The last outstanding executor call has called back.
    void executorCallsSettled();

private:
    enum class RunKind { Download, Install, Removal };
    struct DownloadReports;

    void start(const PackageTaskPlan &plan, RunKind kind);
    bool isCurrent(quint64 run) const;
    PackageTask *downloadingTask(PackageFormat::IPackage *package) const;

    void onPackageDownloaded(quint64 run, PackageFormat::IPackage *package, bool ok, const QString &error);
    void onTaskDone(quint64 run, PackageTask *task, bool ok, const QString &error);
    void dispatch();
    void handOver(PackageTask *task);
    void handleFailure(PackageTask *task, FailureType type, const QString &message);
    void applyDecision(quint64 run, PackageTask *task, FailureType type, const QString &message,
                       FailureDecision decision);

    void countCompleted(const PackageTask *task);
    bool lowerLayersComplete(int layer) const;
    bool higherLayersComplete(int layer) const;
    bool allTasksAtLeastDownloaded() const;
    bool allTasksIn(PackageTask::State done) const;
    void finishIfComplete(quint64 run);
    void endRun();
    void callReturned();

    IExecutor &m_executor;
    IFailureHandler &m_failureHandler;
    QList<PackageTask *> m_tasks;
    QList<QPointer<PackageTask>> m_connectedTasks; // whose stateChanged is re-emitted
    QMap<int, int> m_completed; // by claimed layer, lowest first
    QMap<int, int> m_total;
    bool m_running = false;
    int m_pendingDecisions = 0; // paused while any failure waits for its decision
    bool m_aborted = false;
    RunKind m_kind = RunKind::Install;
    quint64 m_run = 0; // generation of the current run; callbacks of older runs are stale
    int m_outstandingCalls = 0;
};

} // namespace Instora::Service
