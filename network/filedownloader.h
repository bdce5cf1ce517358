#pragma once

#include "core/filetask.h"
#include "core/genericfactory.h"
#include "core/job.h"
#include "network/downloader.h"

#include <QFutureWatcher>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>

namespace Instora::Network {

// Runs one chunk of file items with a transfer engine on a pool thread.
class DownloadFileTask : public Core::AbstractFileTask
{
    Q_OBJECT

public:
    explicit DownloadFileTask(const QList<Core::FileTaskItem> &items);

    void setProgressValueInBytes(bool inBytes) { m_progressInBytes = inBytes; }
    void setAbandonFlag(AbandonFlag flag) { m_abandoned = std::move(flag); }
    void doTask(QPromise<Core::FileTaskResult> &promise) override;
    // Any thread, after the task's future was cancelled: the running engine ends on its
    // own thread at once rather than at its next cancellation check.
    void wakeEngine();

signals:
    void progressChanged(qulonglong progress);
    void fileDownloaded(const QString &fileName, const QString &packageName);
    void networkDisconnected();

private:
    bool m_progressInBytes = false;
    AbandonFlag m_abandoned;
    // The engine while doTask runs. Shared, because doTask still clears it after its
    // promise has finished, when the task itself may already be gone.
    struct EngineSlot
    {
        QMutex mutex;
        Downloader *engine = nullptr;
    };
    const std::shared_ptr<EngineSlot> m_engineSlot = std::make_shared<EngineSlot>();
};

// Fetches the items of one URL scheme in chunks, one chunk at a time, checks every file
// against its expected SHA-512 (hexadecimal, letter case ignored) and fetches those that
// fail again, three passes at most. Verified files are reported one by one.
class FileDownloader : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString scheme READ scheme WRITE setScheme)

public:
    static constexpr int scDefaultChunkSize = 100;

    FileDownloader(const QString &scheme, QObject *parent);
    // Stops the running chunk and waits for it: no task outlives its downloader.
    ~FileDownloader() override;

    virtual FileDownloader *clone(QObject *parent) const = 0;
    // Cancels the running chunk, waits until it has ended and starts nothing further.
    virtual void reset() = 0;
    // Cancels the running chunk and starts nothing further, without waiting: the chunk
    // ends on its own thread (the destructor still waits for it).
    void cancel();

    void addFileItem(const Core::FileTaskItem &item);
    // Starts the first chunk from the event loop and returns at once.
    void download();

    quint64 bytesReceived() const { return m_bytesReceived; }
    bool dataDownloded() const { return m_completed; }
    bool isAborted() const { return m_aborted; }
    int chunkSize() const { return m_chunkSize; }
    QString scheme() const { return m_scheme; }
    void setScheme(const QString &scheme) { m_scheme = scheme; }
    // Handed to every chunk's engine (see AbandonFlag).
    void setAbandonFlag(AbandonFlag flag) { m_abandoned = std::move(flag); }

signals:
    void downloadCompleted(const QString &scheme);
    void downloadAborted(Instora::Core::JobError error, const QString &errorStr);
    void registerFile(const Instora::Core::FileTaskItem &item);
    void setProcessedAmount();
    void fileDownloaded(const QString &fileName, const QString &packageName);
    void networkDisconnected();
    void retryFileDownload(const QString &fileName);

public slots:
    virtual bool doDownload() = 0;
    void archiveDownloadTaskFinished();

protected:
    QList<Core::FileTaskItem> fileItemsInChunks();
    void setupFileTask(DownloadFileTask *task);
    void setProgress(qulonglong progress);
    // Cancels and waits for the running chunk, then marks the downloader aborted.
    void stopAndWait();
    bool hasPendingItems() const { return !m_pendingItems.isEmpty(); }

private:
    void verify();
    void abort(const QString &message);

    QFutureWatcher<Core::FileTaskResult> m_watcher;
    std::unique_ptr<DownloadFileTask> m_task;
    QList<Core::FileTaskResult> m_results;
    int m_chunkSize = scDefaultChunkSize;
    QString m_scheme;
    QList<Core::FileTaskItem> m_pendingItems;
    quint64 m_bytesReceived = 0;
    quint64 m_base = 0;
    bool m_completed = false;
    bool m_aborted = false;
    int m_attemptsLeft = 3;
    AbandonFlag m_abandoned;
};

// The one driver: every registered scheme is fetched through Qt's network manager.
class HttpDownloader : public FileDownloader
{
    Q_OBJECT

public:
    explicit HttpDownloader(QObject *parent);

    FileDownloader *clone(QObject *parent) const override;
    void reset() override;

public slots:
    bool doDownload() override;
};

// URL scheme (compared case-sensitively) to downloader.
class FileDownloaderFactory : public Core::GenericFactory<FileDownloader, QString, QObject *>
{
public:
    static FileDownloaderFactory &instance();

    FileDownloader *create(const QString &scheme, QObject *parent) const
    {
        return Core::GenericFactory<FileDownloader, QString, QObject *>::create(scheme, parent);
    }

    template <typename T>
    void registerFileDownloader(const QString &scheme)
    {
        registerType<T>(scheme);
    }

private:
    FileDownloaderFactory();
};

} // namespace Instora::Network
