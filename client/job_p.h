#pragma once

#include "client/job.h"

#include <QHash>

#include <functional>

namespace Instora::Client {

// A job's state; owned by its job.
class JobPrivate : public QObject
{
    Q_OBJECT
public:
    explicit JobPrivate(Job *job, QObject *parent = nullptr);

    void setStatus(Job::Status status);
    void fail(const Error &error);
    Job::Status status() const { return m_status; }
    Error error() const { return m_error; }

    static JobPrivate *get(Job *job) { return job->d; }

    Job *job;
    QHash<Job::ProgressType, double> progress;
    // Set by the Packages layer: a job's own cancel goes through its Packages object.
    std::function<void()> cancelHandler;

private:
    Job::Status m_status = Job::Status::Pending;
    Error m_error;
};

} // namespace Instora::Client
