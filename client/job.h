#pragma once

#include "client/error.h"
#include "packageformat/installdirectives.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

namespace Instora::Client {

class JobPrivate;
class JobController;
class UserPrompt;

// A package call in progress. Its end (finished, failed, canceled) is always delivered
// later from the event loop, so handlers connected right after the call see it. Owned
// by its parent (the Packages object that made it) or whoever deletes it.
class Job : public QObject
{
    Q_OBJECT
    Q_PROPERTY(Status status READ status)
    Q_PROPERTY(Instora::Client::Error error READ error)
    Q_PROPERTY(bool cancellable READ isCancellable CONSTANT)
    Q_PROPERTY(bool pauseable READ isPauseable CONSTANT)
public:
    enum class Status { Pending = 0, Running, Paused, Canceling, Finished, Failed, Canceled };
    Q_ENUM(Status)
    enum class ProgressType { Download = 0, Install, Remove, Query };
    Q_ENUM(ProgressType)

    explicit Job(QObject *parent = nullptr);
    ~Job() override;

    Status status() const;
    Error error() const;
    virtual bool isCancellable() const;
    virtual bool isPauseable() const;

public slots:
    // Marks the job Canceling. Asking the service to stop is the Packages object's part:
    // a job made by it forwards this there.
    void cancel();
    void pause();
    void resume();

signals:
    void statusChanged(Instora::Client::Job::Status status);
    void progressChanged(Instora::Client::Job::ProgressType type, double percent);
    void message(const QString &text);
    // The service started on a package; `name` is its name, or its id when it has none.
    void packageStarted(const QString &name);
    void userPromptRequested(Instora::Client::UserPrompt *prompt);
    void finished();
    void failed(const Instora::Client::Error &error);
    void canceled();

private:
    friend class JobPrivate;
    friend class JobController;
    friend class PackagesPrivate;
    JobPrivate *d;
};

// Drives one job for the Packages layer: immediate changes, and one posted end after
// which it deletes itself.
class JobController : public QObject
{
    Q_OBJECT
public:
    JobController(Job *job, QObject *parent = nullptr);

    Job *job() const;

    void setStatus(Job::Status status);
    void setProgress(Job::ProgressType type, double percent);
    void setMessage(const QString &text);
    void setPackageStarted(const QString &name);
    // Makes the job the prompt's parent and announces it. True when a handler of
    // userPromptRequested is connected.
    bool setUserPrompt(UserPrompt *prompt);

    void cancel();
    void fail(const Error &error);
    void finish(const QString &message);

private:
    QPointer<Job> m_job;
};

// The job of a command call; a finished install carries its launch directives.
class PackageCommandJob : public Job
{
    Q_OBJECT
public:
    explicit PackageCommandJob(QObject *parent = nullptr);

    bool isCancellable() const override;

    QList<PackageFormat::LaunchDirective> launchDirectives() const;
    void setLaunchDirectives(const QList<PackageFormat::LaunchDirective> &directives);

private:
    QList<PackageFormat::LaunchDirective> m_launchDirectives;
};

} // namespace Instora::Client

Q_DECLARE_METATYPE(Instora::Client::Job *)
Q_DECLARE_METATYPE(Instora::Client::PackageCommandJob *)
