/*
 * Runs a unit of work asynchronously and reports its state through signals. start() queues
 * delayedStart(), which calls doStart(); the work ends through emitFinished(),
 * emitFinishedWithError() or cancel(). Each of these emits finished, which the constructor ties to
 * onFinished() for the cleanup.
 */
#include "core/job.h"

#include <QCoreApplication>
#include <QDebug>
#include <QTimer>

namespace Instora::Core {

class Job::Private
{
public:
    explicit Private(Job *job) : q(job) { }

    Job *q;
    int error = 0;
    QString errorString;
    Job::Capabilities capabilities = Job::NoCapabilities;
    bool autoDelete = true;
    quint64 totalAmount = 100;
    quint64 processedAmount = 0;
    int timeout = -1;
    QTimer timer;
};

namespace {
// Registered during static initialisation, so that queued connections can carry these types.
const int s_jobErrorType = qRegisterMetaType<JobError>("Instora::Core::JobError");
const int s_jobPointerType = qRegisterMetaType<Job *>("Instora::Core::Job*");
} // namespace

Job::Job(QObject *parent) : QObject(parent), d(std::make_unique<Private>(this))
{
    Q_UNUSED(s_jobErrorType);
    Q_UNUSED(s_jobPointerType);
    connect(&d->timer, &QTimer::timeout, this, &Job::cancel);
    connect(this, &Job::finished, this, &Job::onFinished);
}

Job::~Job()
{
    d->timer.stop();
}

int Job::error() const { return d->error; }
QString Job::errorString() const { return d->errorString; }
void Job::setErrorString(const QString &text) { d->errorString = text; }

void Job::emitFinished()
{
    emit finished(this);
}

void Job::emitFinishedWithError(int error, const QString &text)
{
    d->error = error;
    d->errorString = text;
    emit finished(this);
}

Job::Capabilities Job::capabilities() const { return d->capabilities; }
void Job::setCapabilities(Capabilities capabilities) { d->capabilities = capabilities; }
bool Job::autoDelete() const { return d->autoDelete; }
void Job::setAutoDelete(bool autoDelete) { d->autoDelete = autoDelete; }
int Job::timeout() const { return d->timeout; }
void Job::setTimeout(int timeout) { d->timeout = timeout; }
quint64 Job::totalAmount() const { return d->totalAmount; }
quint64 Job::processedAmount() const { return d->processedAmount; }

void Job::setTotalAmount(quint64 amount)
{
    d->totalAmount = amount;
    emit totalProgress(amount);
}

void Job::setProcessedAmount(quint64 amount)
{
    // An unchanged amount emits nothing, while setTotalAmount() emits every time.
    if (d->processedAmount == amount)
        return;
    d->processedAmount = amount;
    emit progress(this, amount, d->totalAmount);
}

void Job::start()
{
    // Returns before any work begins, so a caller can still connect signals afterwards. The method
    // is looked up by its name at run time: renaming delayedStart() alone would still compile but
    // never start the job.
    QMetaObject::invokeMethod(this, "delayedStart", Qt::QueuedConnection);
}

void Job::cancel()
{
    if (!d->capabilities.testFlag(Cancelable)) {
        qDebug() << "The current job cannot be canceled, missing \"Cancelable\" capability.";
        return;
    }
    doCancel();
    // An error that doCancel() has set is kept; otherwise code 1 marks the cancellation.
    if (d->error == 0) {
        d->error = 1;
        d->errorString = QCoreApplication::translate("Instora::Core::Job", "Canceled");
    }
    emit finished(this);
}

void Job::delayedStart()
{
    // A job that finishes inside doStart() emits finished before started.
    doStart();
    emit started(this);
}

void Job::onFinished()
{
    d->timer.stop();
    // Deletion waits for the event loop, because other slots of finished still receive this
    // pointer.
    if (d->autoDelete)
        deleteLater();
}

} // namespace Instora::Core
