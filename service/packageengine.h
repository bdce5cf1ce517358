#pragma once

#include "packageformat/localdeviceinfo.h"
#include "service/iexecutor.h"
#include "service/ifailurehandler.h"
#include "service/packagetask.h"

#include <QObject>
#include <QString>

#include <functional>

namespace Instora::Service {

class Scheduler;

// Carries out one task plan for a pipeline: runs it through its own scheduler, turns
// task progress into percent with a kind and a text, records what was installed or
// removed, and commits that to the local package store at the end.
//
// Ownership: the engine takes over the tasks of every plan it runs (tasks without a
// parent become its children). Release it with release(), never by deleting it: it then
// goes once its run has ended, and every call it handed to the executor has called back
// (an aborted run's installs still report later, from other threads' work).
class PackageEngine : public QObject
{
    Q_OBJECT

public:
    enum class RunKind { None = 0, Download = 1, Install = 2, Removal = 3, Update = 4 };

    // The executor, the failure handler and the store are not owned.
    PackageEngine(IExecutor &executor, IFailureHandler &failureHandler, Storage::ILocalPackageStore &store,
                  QObject *parent = nullptr);
    ~PackageEngine() override;

    // Archives, then installation. Signals may come before the call returns; connect
    // first. Ignored while a run is under way.
    void install(const PackageTaskPlan &plan);
    // Archives only. Same rules as install().
    void download(const PackageTaskPlan &plan);

    // The caller is done with the engine and the plans it ran. The engine deletes itself
    // (from the event loop) as soon as no run is under way and no executor call is
    // outstanding, which may be at once. Do not touch the engine, nor the tasks of the
    // plans it ran, afterwards.
    void release();

    bool isRunning() const { return m_running; }
    // Calls handed to the executor that have not called back yet: after a failure, the
    // installs of the run that were still on their way.
    int outstandingCalls() const;
    // The root whose journal record the commit of an install completes; none by default.
    void setInstallRoot(const QString &root) { m_transaction.installRoot = root; }
    // Runs once an install's packages are in, before its commit: what it returns false for
    // (with the reason) fails the run instead of completing it, so the journal never calls
    // complete an install whose record of what it wrote is missing. With a record, the
    // journal entry says that its installs keep one.
    void setBeforeCommit(std::function<bool(QString *error)> check)
    {
        m_beforeCommit = std::move(check);
        m_transaction.recordsKept = bool(m_beforeCommit);
    }

signals:
    void stateChanged(const Instora::Service::PackageTask *task);
    void progressChanged(double percent, const QString &type, const QString &message);
    // A package was handed to the executor to be installed or removed: the percent done
    // so far with the run's kind and text, and the package's name (its id when unnamed).
    void packageStarted(double percent, const QString &type, const QString &message, const QString &package);
    void finished();
    void failed(const QString &reason);
    // The last outstanding executor call has called back.
    void executorCallsSettled();

public slots:
    void onTaskStateChanged(const Instora::Service::PackageTask *task);
    void onTasksFinished();

private:
    void start(const PackageTaskPlan &plan, RunKind kind);
    void emitFinishedAsync();
    double donePercent() const;
    void endRun();
    void deleteWhenUnused();

    Scheduler *m_scheduler = nullptr;
    Storage::PackageTransaction m_transaction;
    std::function<bool(QString *error)> m_beforeCommit;
    Storage::ILocalPackageStore &m_store;
    RunKind m_kind = RunKind::None;
    int m_total = 0;
    int m_done = 0;
    bool m_running = false;
    bool m_released = false;
    bool m_deleting = false;
};

} // namespace Instora::Service
