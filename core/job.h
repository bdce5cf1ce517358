#pragma once

#include <QFlags>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <memory>

namespace Instora::Core {

// Error codes of jobs: 0 none, 1 canceled, 150278 a failed download.
using JobError = int;

// Base of asynchronous, cancellable work that runs on its thread's event loop. A subclass
// implements doStart() and doCancel(), moves the amounts while it works and ends with
// emitFinished() or emitFinishedWithError(). Success and failure are told apart by
// error() after `finished`.
//
// cancel() emits `finished` itself, also when doCancel() has already done so: receivers
// must act on the first `finished` of a job only.
class Job : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int timeout READ timeout WRITE setTimeout)
    Q_PROPERTY(bool autoDelete READ autoDelete WRITE setAutoDelete)

public:
    enum Capability { NoCapabilities = 0, Cancelable = 1 };
    Q_DECLARE_FLAGS(Capabilities, Capability)

    explicit Job(QObject *parent = nullptr);
    ~Job() override;

    int error() const;
    QString errorString() const;
    void setErrorString(const QString &text);

    void emitFinished();
    void emitFinishedWithError(int error, const QString &text);

    Capabilities capabilities() const;
    void setCapabilities(Capabilities capabilities);

    bool autoDelete() const;
    void setAutoDelete(bool autoDelete);

    // Stored only; nothing arms the job's timer from it.
    int timeout() const;
    void setTimeout(int timeout);

    quint64 totalAmount() const;
    quint64 processedAmount() const;
    void setTotalAmount(quint64 amount);
    void setProcessedAmount(quint64 amount);

signals:
    void started(Instora::Core::Job *job);
    void finished(Instora::Core::Job *job);
    void infoMessage(Instora::Core::Job *job, const QString &message);
    void progress(Instora::Core::Job *job, qulonglong processed, qulonglong total);
    void totalProgress(qulonglong total);

public slots:
    // Posts the start to the job's event loop and returns at once.
    void start();
    void cancel();

protected slots:
    void delayedStart();
    void onFinished();

protected:
    virtual void doStart() = 0;
    virtual void doCancel() = 0;

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace Instora::Core

Q_DECLARE_OPERATORS_FOR_FLAGS(Instora::Core::Job::Capabilities)
