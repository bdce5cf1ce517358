#pragma once

#include "core/error.h"

#include <QCryptographicHash>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPromise>
#include <QReadWriteLock>
#include <QString>
#include <QVariant>

#include <array>

namespace Instora::Core {

// A role-keyed record; copies share the map until one of them changes it.
class AbstractTaskData
{
public:
    AbstractTaskData() = default;
    AbstractTaskData(const AbstractTaskData &) = default;
    AbstractTaskData &operator=(const AbstractTaskData &) = default;
    virtual ~AbstractTaskData() = default;

    // An invalid QVariant when the role is absent.
    QVariant roleValue(int role) const { return m_data.value(role); }
    void setRoleValue(int role, const QVariant &value) { m_data.insert(role, value); }
    QList<int> roles() const { return m_data.keys(); }

private:
    QHash<int, QVariant> m_data;
};

// One transfer. Roles: 0 expected digest (hex text), 2 source URL, 3 target path,
// 4 "installer://" name of the finished file, 5 package name, 13 credentials, 14 true
// when every address fetched for it, each redirect's included, must be https or http to
// a loopback address, 15 the size its source declared (bytes; absent or 0: none), which
// the body may not pass.
class FileTaskItem : public AbstractTaskData
{
public:
    enum Role {
        Checksum = 0,
        Source = 2,
        Target = 3,
        ResourceUrl = 4,
        PackageName = 5,
        Authenticator = 13,
        SecureSourcesOnly = 14,
        DeclaredSize = 15,
    };

    FileTaskItem() = default;
    FileTaskItem(const QString &source, const QString &target);

    QString source() const { return roleValue(Source).toString(); }
    QString target() const { return roleValue(Target).toString(); }
};

// The outcome of one transfer. Roles: 0 computed digest (raw bytes), 1 the item, 3 target.
class FileTaskResult : public AbstractTaskData
{
public:
    enum Role { Checksum = 0, TaskItem = 1, Target = 3 };

    FileTaskResult() = default;
    FileTaskResult(const QString &target, const QByteArray &checksum, const FileTaskItem &item);
};

// A task body run on a pool thread through QtConcurrent::run with a promise.
template<typename T> class AbstractTask : public QObject
{
public:
    AbstractTask() = default;
    virtual void doTask(QPromise<T> &promise) = 0;
};

// A task over a list of file items. The list may be set on the owner's thread while the
// pool thread reads it; both accessors take the lock and never call out while holding it.
class AbstractFileTask : public AbstractTask<FileTaskResult>
{
    Q_OBJECT

public:
    AbstractFileTask();

    QList<FileTaskItem> taskItems() const;
    void setTaskItems(const QList<FileTaskItem> &items);

private:
    QList<FileTaskItem> m_items;
    mutable QReadWriteLock m_lock;
};

// Watches one transfer: progress as a percentage and as a line of text.
class Observer : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    virtual int progressValue() const = 0;
    virtual QString progressText() const = 0;
};

// Keeps the running checksum and the byte counters of a transfer and turns the bytes
// added with addSample into a rate, averaged over the last 50 sampling intervals.
class FileTaskObserver : public Observer
{
    Q_OBJECT

public:
    // The sampling interval is 100 ms; tests pass another one and drive the samples
    // themselves through timerEvent.
    explicit FileTaskObserver(QCryptographicHash::Algorithm algorithm, int sampleIntervalMs = 100);
    ~FileTaskObserver() override;

    QByteArray checkSum() const;
    void addCheckSumData(const QByteArray &data);
    void resetCheckSumData();

    void setExpectedSha1(const QByteArray &sha1) { m_expectedSha1 = sha1; }
    QByteArray expectedSha1() const { return m_expectedSha1; }

    void addSample(qint64 bytes) { m_currentSample += bytes; }

    void setBytesTransfered(qint64 bytes) { m_bytesTransfered = bytes; }
    void addBytesTransfered(qint64 bytes) { m_bytesTransfered += bytes; }
    qint64 bytesTransfered() const { return m_bytesTransfered; }
    void setBytesToTransfer(qint64 bytes) { m_bytesToTransfer = bytes; }
    qint64 bytesToTransfer() const { return m_bytesToTransfer; }

    void setDownloadFinished(bool finished) { m_downloadFinished = finished; }
    bool downloadFinished() const { return m_downloadFinished; }

    void updateTotalBytesDownloadedBeforeResume() { m_totalBytesDownloadedBeforeResume = m_totalBytesDownloaded; }

    qint64 bytesPerSecond() const { return m_bytesPerSecond; }

    int progressValue() const override;
    QString progressText() const override;

protected:
    // Every timer event is one sampling tick.
    void timerEvent(QTimerEvent *event) override;

private:
    static constexpr int SampleCount = 50;

    int m_timerId = -1;
    int m_sampleInterval = 100;
    qint64 m_bytesTransfered = 0;
    qint64 m_bytesToTransfer = 0;
    qint64 m_totalBytesDownloaded = 0;
    qint64 m_totalBytesDownloadedBeforeResume = 0;
    std::array<qint64, SampleCount> m_samples {};
    quint32 m_sampleCount = 0;
    qint64 m_bytesPerSecond = 0;
    qint64 m_currentSample = 0;
    QCryptographicHash m_checkSum;
    QByteArray m_expectedSha1;
    bool m_downloadFinished = false;
};

// Registers FileTaskItem, FileTaskResult and TaskException under their full names.
void registerFileTaskTypes();

} // namespace Instora::Core

Q_DECLARE_METATYPE(Instora::Core::FileTaskItem)
Q_DECLARE_METATYPE(Instora::Core::FileTaskResult)
