/*
 * Queued items are moved in chunks to tasks on the global thread pool, where each task runs one
 * engine inside its own event loop. The future watcher brings a chunk's end back to the
 * downloader's thread, which stores the results and starts the next chunk. Only when nothing is
 * pending are the collected digests compared, and mismatches go back into the queue. Once
 * m_aborted is set, by a cancel or a failure, it stays set, so that downloader starts no further
 * chunk.
 */
#include "network/filedownloader.h"

#include "network/downloader.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEventLoop>
#include <QFileInfo>
#include <QSslSocket>
#include <QThreadPool>
#include <QUnhandledException>
#include <QtConcurrent>

#include <limits>

namespace Instora::Network {

namespace {

// Unset, empty, unparsable, zero and negative values all give the default: "25" yields 25, "0" and
// "abc" yield 100. A chunk size of 0 would take no items from the queue and so never empty it.
int chunkSizeFromEnvironment()
{
    const QByteArray value = qgetenv("KVT_DOWNLOAD_SIZE");
    if (value.isEmpty())
        return FileDownloader::scDefaultChunkSize;
    bool ok = false;
    const int size = QString::fromLocal8Bit(value).toInt(&ok);
    return ok && size > 0 ? size : FileDownloader::scDefaultChunkSize;
}

} // namespace

DownloadFileTask::DownloadFileTask(const QList<Core::FileTaskItem> &items)
{
    setTaskItems(items);
}

void DownloadFileTask::doTask(QPromise<Core::FileTaskResult> &promise)
{
    QEventLoop loop;
    // Made here and not in the constructor, so that the engine belongs to the pool thread and its
    // events are handled by the loop above.
    auto engine = std::make_unique<Downloader>();
    connect(engine.get(), &Downloader::finished, &loop, &QEventLoop::quit);
    connect(engine.get(), &Downloader::progressChanged, this, &DownloadFileTask::progressChanged);
    connect(engine.get(), &Downloader::fileDownloaded, this, &DownloadFileTask::fileDownloaded);
    connect(engine.get(), &Downloader::networkDisconnected, this, &DownloadFileTask::networkDisconnected);
    engine->setAbandonFlag(m_abandoned);
    const std::shared_ptr<EngineSlot> slot = m_engineSlot;
    {
        QMutexLocker locker(&slot->mutex);
        slot->engine = engine.get();
    }
    engine->download(promise, taskItems(), nullptr, m_progressInBytes);
    loop.exec();
    // Only the slot from here: the finished promise lets the task be deleted.
    QMutexLocker locker(&slot->mutex);
    // Cleared under the lock before the engine is destroyed at the end of this scope, so
    // wakeEngine() finds either a live engine or null.
    slot->engine = nullptr;
}

void DownloadFileTask::wakeEngine()
{
    // Held while the call is queued, which keeps the engine from being destroyed in between. A
    // call still queued when the engine goes is dropped by Qt.
    QMutexLocker locker(&m_engineSlot->mutex);
    if (Downloader *engine = m_engineSlot->engine)
        QMetaObject::invokeMethod(engine, [engine] { engine->endIfCanceled(); }, Qt::QueuedConnection);
}

FileDownloader::FileDownloader(const QString &scheme, QObject *parent)
    : QObject(parent), m_chunkSize(chunkSizeFromEnvironment()), m_scheme(scheme)
{
    Core::registerFileTaskTypes();
    connect(&m_watcher, &QFutureWatcher<Core::FileTaskResult>::finished, this,
            &FileDownloader::archiveDownloadTaskFinished);
}

FileDownloader::~FileDownloader()
{
    // The wait below must not lead to archiveDownloadTaskFinished(), which calls the virtual
    // doDownload() when the derived part is already gone.
    m_watcher.disconnect(this);
    stopAndWait();
}

void FileDownloader::cancel()
{
    // Cancelled before the wake-up, because the engine ends early only if it finds its promise
    // cancelled.
    m_watcher.future().cancel();
    if (m_task)
        m_task->wakeEngine();
    m_aborted = true;
}

void FileDownloader::stopAndWait()
{
    QFuture<Core::FileTaskResult> future = m_watcher.future();
    future.cancel();
    if (m_task)
        m_task->wakeEngine();
    // Waiting rethrows an exception the task left in the future; a stopped chunk's error interests
    // nobody.
    try {
        future.waitForFinished();
    } catch (...) {
    }
    m_aborted = true;
}

void FileDownloader::addFileItem(const Core::FileTaskItem &item)
{
    m_pendingItems.append(item);
}

void FileDownloader::download()
{
    QMetaObject::invokeMethod(this, "doDownload", Qt::QueuedConnection);
}

// Takes the chunk off the front of the queue: 250 pending items at the default size give chunks of
// 100, 100 and 50.
QList<Core::FileTaskItem> FileDownloader::fileItemsInChunks()
{
    const qsizetype count = qMin<qsizetype>(m_chunkSize, m_pendingItems.size());
    QList<Core::FileTaskItem> chunk = m_pendingItems.mid(0, count);
    m_pendingItems.remove(0, count);
    return chunk;
}

// Takes ownership of the task and starts it. The connections and flags come first, since the pool
// thread may begin as soon as run() is called.
void FileDownloader::setupFileTask(DownloadFileTask *task)
{
    m_completed = false;
    connect(task, &DownloadFileTask::progressChanged, this, &FileDownloader::setProgress);
    connect(task, &DownloadFileTask::fileDownloaded, this, &FileDownloader::fileDownloaded);
    task->setProgressValueInBytes(true);
    task->setAbandonFlag(m_abandoned);
    // The previous chunk's task has ended (its future finished); it may go now.
    m_task.reset(task);
    m_watcher.setFuture(QtConcurrent::run(QThreadPool::globalInstance(),
                                          [task](QPromise<Core::FileTaskResult> &promise) { task->doTask(promise); }));
}

void FileDownloader::setProgress(qulonglong progress)
{
    // The engine counts from zero for each chunk, so the total of the earlier ones is added: with
    // m_base at 700, a progress of 50 gives 750.
    m_bytesReceived = m_base + progress;
    emit setProcessedAmount();
}

void FileDownloader::archiveDownloadTaskFinished()
{
    if (m_aborted)
        return;
    try {
        // results() rethrows what the task failed with, which leads to the handlers below.
        m_results.append(m_watcher.future().results());
        m_base = m_bytesReceived;
        if (doDownload())
            return;
        verify();
    } catch (const Core::TaskException &exception) {
        abort(exception.message());
    } catch (const QUnhandledException &exception) {
        abort(QString::fromLocal8Bit(exception.what()));
    } catch (...) {
        abort(tr("Unknown exception during download."));
    }
}

// Runs once per pass, over the results of that pass only. Files that match are registered at once,
// even if others fail, and are not fetched again.
void FileDownloader::verify()
{
    QList<Core::FileTaskItem> failed;
    for (const Core::FileTaskResult &result : std::as_const(m_results)) {
        const Core::FileTaskItem item = result.roleValue(Core::FileTaskResult::TaskItem).value<Core::FileTaskItem>();
        const QByteArray digest = result.roleValue(Core::FileTaskResult::Checksum).toByteArray().toHex();
        const QByteArray expected = item.roleValue(Core::FileTaskItem::Checksum).toString().toLatin1().toLower();
        if (digest == expected) {
            emit registerFile(item);
        } else {
            failed.append(item);
            qWarning().noquote()
                << tr("Hash verification error while downloading %1. This can be a temporary error, retrying "
                      "download.\n\nExpected: %2 \nDownloaded: %3")
                       .arg(displayUrl(QUrl(item.source())), QString::fromLatin1(expected),
                            QString::fromLatin1(digest));
        }
    }

    if (failed.isEmpty()) {
        m_completed = true;
        emit downloadCompleted(m_scheme);
        return;
    }
    // Counts down from 3: the first and second failing passes see 3 and 2 and fetch again, the
    // third sees 1 and aborts.
    const int attempts = m_attemptsLeft--;
    if (attempts > 1) {
        m_results.clear();
        m_pendingItems = failed;
        for (const Core::FileTaskItem &item : std::as_const(failed))
            emit retryFileDownload(QFileInfo(item.target()).fileName());
        doDownload();
        return;
    }
    abort(tr("Cannot verify Hash"));
}

void FileDownloader::abort(const QString &message)
{
    m_aborted = true;
    emit downloadAborted(150278, message);
}

HttpDownloader::HttpDownloader(QObject *parent) : FileDownloader(QStringLiteral("http"), parent) { }

// Only the parent is passed on: the new downloader has an empty queue, no abandon flag and the
// scheme "http".
FileDownloader *HttpDownloader::clone(QObject *parent) const
{
    return new HttpDownloader(parent);
}

void HttpDownloader::reset()
{
    stopAndWait();
}

// False means no chunk was started. After the last chunk that leads to verify(); when download()
// finds an empty queue, no signal follows.
bool HttpDownloader::doDownload()
{
    if (isAborted() || !hasPendingItems())
        return false;
    auto *task = new DownloadFileTask(fileItemsInChunks());
    connect(task, &DownloadFileTask::networkDisconnected, this, &FileDownloader::networkDisconnected);
    setupFileTask(task);
    return true;
}

FileDownloaderFactory &FileDownloaderFactory::instance()
{
    static FileDownloaderFactory factory;
    return factory;
}

FileDownloaderFactory::FileDownloaderFactory()
{
    registerFileDownloader<HttpDownloader>(QStringLiteral("file"));
    registerFileDownloader<HttpDownloader>(QStringLiteral("ftp"));
    registerFileDownloader<HttpDownloader>(QStringLiteral("http"));
    // Without TLS support in Qt, https stays unregistered and the other schemes still work.
    if (QSslSocket::supportsSsl())
        registerFileDownloader<HttpDownloader>(QStringLiteral("https"));
    else
        qWarning() << "Cannot register file downloader for https protocol: QSslSocket::supportsSsl() returns false";
}

} // namespace Instora::Network
