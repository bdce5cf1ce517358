/*
 * Implements the job that callers watch and the controller that drives it. The controller writes
 * status, progress and errors into the job's private state, and the job's signals follow from
 * those writes. Changes during the run are told at once, while the three ends are posted to the
 * job's event loop, where the first one to run wins. Several tests compare statuses by size, so
 * the order of Job::Status matters: values from Canceling on refuse another cancel, values from
 * Finished on refuse another end.
 */
#include "client/job.h"

#include "client/job_p.h"
#include "client/userprompt.h"

#include <QMetaMethod>
#include <QTimer>

#include <cmath>

namespace Instora::Client {

namespace {
const int s_registered = [] {
    qRegisterMetaType<Job *>();
    qRegisterMetaType<PackageCommandJob *>();
    qRegisterMetaType<Job::Status>();
    qRegisterMetaType<Job::ProgressType>();
    return 0;
}();

// Relative comparison at about one part in 10 to the 12th: 50.0 and 50.0000000001 differ by 1e-10,
// which scales to 100 and exceeds 50, so they count as different. Against 0 only an exact 0 is
// equal.
bool fuzzyEqual(double a, double b)
{
    return std::abs(a - b) * 1000000000000.0 <= std::min(std::abs(a), std::abs(b));
}
} // namespace

JobPrivate::JobPrivate(Job *owner, QObject *parent) : QObject(parent), job(owner) {}

void JobPrivate::setStatus(Job::Status status)
{
    if (status == m_status)
        return;
    // Stored before the signal so that a handler asking status() reads the new value. Nothing is
    // touched after the emit, since a handler may delete the job.
    m_status = status;
    emit job->statusChanged(status);
}

void JobPrivate::fail(const Error &error)
{
    // The error goes in first: setStatus() emits statusChanged, and a handler may read error()
    // straight away.
    m_error = error;
    setStatus(Job::Status::Failed);
}

Job::Job(QObject *parent) : QObject(parent), d(new JobPrivate(this)) {}

Job::~Job()
{
    delete d;
}

Job::Status Job::status() const
{
    return d->status();
}

Error Job::error() const
{
    return d->error();
}

bool Job::isCancellable() const
{
    return false;
}

bool Job::isPauseable() const
{
    return false;
}

void Job::cancel()
{
    if (!isCancellable() || d->status() >= Status::Canceling)
        return;
    // Runs a copy, so the callable outlives the call even if a handler of statusChanged deletes
    // the job that stores it.
    if (d->cancelHandler) {
        // The Packages object marks the job and asks the service to stop.
        const std::function<void()> handler = d->cancelHandler;
        handler();
        return;
    }
    d->setStatus(Status::Canceling);
}

void Job::pause()
{
    if (isPauseable() && d->status() == Status::Running)
        d->setStatus(Status::Paused);
}

void Job::resume()
{
    if (d->status() == Status::Paused)
        d->setStatus(Status::Running);
}

JobController::JobController(Job *job, QObject *parent) : QObject(parent), m_job(job) {}

Job *JobController::job() const
{
    return m_job;
}

void JobController::setStatus(Job::Status status)
{
    if (m_job)
        JobPrivate::get(m_job)->setStatus(status);
}

void JobController::setProgress(Job::ProgressType type, double percent)
{
    if (!m_job)
        return;
    JobPrivate *d = JobPrivate::get(m_job);
    // A type not reported yet counts as 0.0, so a first report of 0 emits nothing while a first
    // 0.5 does.
    if (fuzzyEqual(d->progress.value(type, 0.0), percent))
        return;
    d->progress.insert(type, percent);
    emit m_job->progressChanged(type, percent);
}

void JobController::setMessage(const QString &text)
{
    if (m_job)
        emit m_job->message(text);
}

void JobController::setPackageStarted(const QString &name)
{
    if (m_job)
        emit m_job->packageStarted(name);
}

bool JobController::setUserPrompt(UserPrompt *prompt)
{
    if (!m_job || !prompt)
        return false;
    prompt->setParent(m_job);
    // Read before the emit, because a handler may disconnect itself or delete the job.
    const bool listened = m_job->isSignalConnected(QMetaMethod::fromSignal(&Job::userPromptRequested));
    emit m_job->userPromptRequested(prompt);
    return listened;
}

// The end is posted to the job, so it is dropped with a job deleted in the meantime.
void JobController::cancel()
{
    if (Job *job = m_job) {
        QMetaObject::invokeMethod(
            job,
            [job] {
                JobPrivate *d = JobPrivate::get(job);
                if (d->status() >= Job::Status::Finished)
                    return;
                const QPointer<Job> alive(job);
                d->setStatus(Job::Status::Canceled);
                if (alive)
                    emit job->canceled();
            },
            Qt::QueuedConnection);
    }
    // The posted end has the job as its context and captures nothing of the controller, so the
    // controller can go without losing it.
    deleteLater();
}

void JobController::fail(const Error &error)
{
    if (Job *job = m_job) {
        QMetaObject::invokeMethod(
            job,
            [job, error] {
                JobPrivate *d = JobPrivate::get(job);
                if (d->status() >= Job::Status::Finished)
                    return;
                const QPointer<Job> alive(job);
                d->fail(error);
                if (alive)
                    emit job->failed(error);
            },
            Qt::QueuedConnection);
    }
    deleteLater();
}

void JobController::finish(const QString &text)
{
    if (Job *job = m_job) {
        QMetaObject::invokeMethod(
            job,
            [job, text] {
                JobPrivate *d = JobPrivate::get(job);
                // A cancelled call the service let run to its end has finished all the same.
                if (d->status() >= Job::Status::Finished)
                    return;
                // A handler may delete the job; nothing more is told to a deleted job.
                const QPointer<Job> alive(job);
                // The message comes before the status change, so a listener has the closing text
                // by the time finished is emitted.
                if (!text.isEmpty())
                    emit job->message(text);
                if (!alive)
                    return;
                if (d->status() != Job::Status::Finished)
                    d->setStatus(Job::Status::Finished);
                if (alive)
                    emit job->finished();
            },
            Qt::QueuedConnection);
    }
    deleteLater();
}

PackageCommandJob::PackageCommandJob(QObject *parent) : Job(parent) {}

bool PackageCommandJob::isCancellable() const
{
    return true;
}

QList<PackageFormat::LaunchDirective> PackageCommandJob::launchDirectives() const
{
    return m_launchDirectives;
}

void PackageCommandJob::setLaunchDirectives(const QList<PackageFormat::LaunchDirective> &directives)
{
    m_launchDirectives = directives;
}

} // namespace Instora::Client
