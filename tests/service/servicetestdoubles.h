#pragma once

// The executor, failure handler and package store that the scheduler and the engine are
// tested with, and a plan of real archive packages built from layers of ids.

#include "packageformat/archivepackage.h"
#include "packageformat/localdeviceinfo.h"
#include "service/iexecutor.h"
#include "service/ifailurehandler.h"
#include "service/packagetask.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QThreadPool>

#include <functional>

namespace Instora::Test {

// Downloads and installs nothing; reports what the test asks for, in the way it asks.
// Every callback comes on the thread that made the call (the test's main thread).
class TestExecutor : public QObject, public Service::IExecutor
{
    Q_OBJECT
    Q_INTERFACES(Instora::Service::IExecutor)

public:
    enum class Delivery {
        Synchronous,  // inside the call, as for archives that are already local
        Asynchronous, // from the event loop, one event per report
        Held,         // when the test releases it
        WorkerThread, // installs: work on a pool thread, then the report from the event loop
    };

    explicit TestExecutor(Delivery delivery = Delivery::Synchronous, QObject *parent = nullptr);
    ~TestExecutor() override;

    Delivery downloadDelivery;
    Delivery installDelivery;
    QHash<QString, QString> downloadErrors; // package id -> text of its failing download
    QHash<QString, QString> installErrors;  // package id -> text of its failing install
    QSet<QString> heldDownloads;            // wait for releaseDownload() whatever the delivery
    QHash<QString, int> workMs;             // worker-thread time per package id (default 100)
    bool reportTwice = false;               // every report comes a second time

    QStringList events;   // "download a b", "install a", "installed a", "failed a", "remove a"
    QStringList handedOver; // ids given to install() or remove(), in order
    int downloadRequests = 0;

    void download(const QList<PackageFormat::IPackage *> &packages, DownloadCallback packageDone,
                  ProgressCallback progress) override;
    void install(PackageFormat::IPackage *package, CompletionCallback done) override;
    void remove(const PackageFormat::IPackage *package, CompletionCallback done) override;

    // Reports a held download or completes a held install; false when none is held.
    bool releaseDownload(const QString &id, bool ok = true, const QString &error = QString());
    bool releaseInstall(const QString &id, bool ok = true, const QString &error = QString());
    QStringList heldInstalls() const { return m_heldInstalls.keys(); }
    // Reports progress, or a package it was never asked for, through the last request.
    void reportProgress(double fraction);
    void reportForeign(PackageFormat::IPackage *package);
    // Handed over and not yet reported.
    int inFlight() const { return m_inFlight; }
    // Lets the worker threads end and delivers their reports.
    bool waitUntilIdle(int timeoutMs = 10000);

private:
    void deliver(Delivery delivery, std::function<void()> report);
    void complete(const QString &verb, const QString &id, CompletionCallback done);

    DownloadCallback m_downloadCallback;
    ProgressCallback m_progressCallback;
    QHash<QString, std::function<void(bool, const QString &)>> m_heldDownloads;
    QHash<QString, std::function<void(bool, const QString &)>> m_heldInstalls;
    int m_inFlight = 0;
    QThreadPool m_pool;
};

// Answers every failure with a fixed decision, at once or when the test says so.
class TestFailureHandler : public QObject, public Service::IFailureHandler
{
    Q_OBJECT

public:
    explicit TestFailureHandler(Service::FailureDecision decision = Service::FailureDecision::Abort,
                                QObject *parent = nullptr);

    Service::FailureDecision decision;
    bool hold = false; // keep the question until answer()
    bool answerTwice = false;
    QList<Service::FailureContext> contexts;

    void queryFailureDecision(const Service::FailureContext &context, DecisionCallback decide) override;
    bool answer(Service::FailureDecision decision);
    bool hasQuestion() const { return bool(m_held); }

private:
    DecisionCallback m_held;
};

// Records every commit (the installed and removed ids); fails the first `failures`
// commits with `failWith`.
class RecordingStore : public Storage::ILocalPackageStore
{
public:
    QStringList *events = nullptr; // gets "commit <installed ids>"
    QList<QStringList> installed;
    QList<QStringList> removed;
    QString failWith;
    int failures = 0;

    bool commit(const Storage::PackageTransaction &transaction, QString &error) override;
};

// Archive packages named by ids, layer by layer, each with one task. The packages are
// children of `packages`; so are the tasks unless they are made without a parent (as
// the plan builder makes them, for an engine to take over).
class PlanFixture
{
public:
    enum TaskParent { TasksOwned, TasksWithoutParent };
    explicit PlanFixture(const QList<QStringList> &layers, TaskParent taskParent = TasksOwned);

    QObject packages;
    Service::PackageTaskPlan plan;

    Service::PackageTask *task(const QString &id) const;
    PackageFormat::IPackage *package(const QString &id) const;
};

// Registers, for the URL scheme "lost", a download driver that loses what it is given:
// it ends without an error and without a file, as a misbehaving transfer would.
void registerLosingDownloader();

QString idOf(const PackageFormat::IPackage *package);
QString stateName(Service::PackageTask::State state);

} // namespace Instora::Test
