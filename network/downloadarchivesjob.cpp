#include "network/downloadarchivesjob.h"

#include "binaryformat/binaryformatenginehandler.h"
#include "core/fileutils.h"
#include "core/paths.h"
#include "network/downloader.h"
#include "network/filedownloader.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimerEvent>
#include <QUrl>

#include <atomic>

namespace Instora::Network {

namespace {

// One plain path component: it cannot leave the folder it is joined to.
constexpr auto &isSingleComponent = Core::isPlainFileName;

// Names the files of jobs with download folders of their own, across the process.
std::atomic<quint64> s_registrations{0};

} // namespace

DownloadArchivesJob::DownloadArchivesJob(const QString &name) : Core::Job(nullptr)
{
    setObjectName(name);
    setCapabilities(Cancelable);
    // FileTaskItem and JobError travel through queued connections, and Qt can queue only argument
    // types its meta-type system knows.
    Core::registerFileTaskTypes();
}

DownloadArchivesJob::~DownloadArchivesJob()
{
    stopDownloaders();
}

// Disconnects before the reset, so that nothing a downloader emits while it is being reset reaches
// the job. Calls queued earlier are not withdrawn by this, which is why callers that end the job
// set m_done first.
void DownloadArchivesJob::stopDownloaders()
{
    for (FileDownloader *downloader : std::as_const(m_downloaders)) {
        downloader->disconnect(this);
        downloader->reset();
    }
}

void DownloadArchivesJob::setArchivesToDownload(const QList<DownloadableArchive> &archives)
{
    m_archives = archives;
}

// An empty folder means the shared archive cache. The choice also decides the resource names, see
// setupDownloaders().
void DownloadArchivesJob::setDownloadFolder(const QString &folder)
{
    m_downloadFolder = folder;
}

// Zero means the size is unknown: no progress fraction is emitted then, and the status text has no
// remaining time. The value is read when the job starts, so it has to be set before.
void DownloadArchivesJob::setExpectedTotalSize(qulonglong size)
{
    m_expectedTotal = size;
}

void DownloadArchivesJob::doStart()
{
    m_elapsed.start();
    setTotalAmount(m_expectedTotal);
    fetchArchives();
}

void DownloadArchivesJob::fetchArchives()
{
    if (m_archives.isEmpty()) {
        // An empty list is a success, not an error, and needs no downloader.
        m_done = true;
        emitFinished();
        return;
    }
    if (!setupDownloaders())
        return;
    for (FileDownloader *downloader : std::as_const(m_downloaders))
        downloader->download();
}

// On false the job has already finished with an error, so the caller must only return. Archives
// that share a scheme share a downloader: two "https" archives and one "file" archive make two
// downloaders.
bool DownloadArchivesJob::setupDownloaders()
{
    for (const DownloadableArchive &archive : std::as_const(m_archives)) {
        const QUrl url(archive.url, QUrl::TolerantMode);
        const QString scheme = url.scheme();
        const QString shownUrl = displayUrl(url);

        FileDownloader *downloader = m_downloaders.value(scheme);
        if (!downloader) {
            downloader = FileDownloaderFactory::instance().create(scheme, this);
            if (!downloader) {
                const QString message = tr("Scheme %1 not supported (URL: %2).").arg(scheme, shownUrl);
                emit outputTextChanged(message);
                finishWithError(message);
                return false;
            }
            downloader->setAbandonFlag(m_abandoned);
            m_downloaders.insert(scheme, downloader);
        }

        // The name is checked in its decoded form, the same string that is joined to the directory
        // below, so no escape is left to be resolved after the check.
        const QString fileName = url.fileName(QUrl::FullyDecoded);
        if (!isSingleComponent(archive.packageName) || !isSingleComponent(fileName)) {
            finishWithError(tr("Cannot download \"%1\": the package name or the file name is not a single path "
                               "component.")
                                .arg(shownUrl));
            return false;
        }

        const QString base = m_downloadFolder.isEmpty() ? Core::archiveCacheDir() : m_downloadFolder;
        const QString directory = base + QLatin1Char('/') + archive.packageName;
        if (!QDir(directory).exists() && !QDir().mkpath(directory)) {
            QString message = QCoreApplication::translate("GenericDataCache", "Cannot create directory \"%1\" for cache.")
                                  .arg(QDir::toNativeSeparators(directory));
            if (!Core::isPathWritable(Core::archiveCacheDir()))
                message += QLatin1Char('\n') + Core::unwritableArchiveCacheHint();
            finishWithError(message);
            return false;
        }

        Core::FileTaskItem item(url.toString(), directory + QLatin1Char('/') + fileName);
        item.setRoleValue(Core::FileTaskItem::Checksum, archive.checksum);
        // A name once registered keeps serving its first file: a job with a folder of its
        // own registers its files under names of their own, so it reads what it fetched.
        const QString resourceName = m_downloadFolder.isEmpty()
            ? fileName
            : QString::number(s_registrations.fetch_add(1) + 1) + QLatin1Char('-') + fileName;
        item.setRoleValue(Core::FileTaskItem::ResourceUrl,
                          QStringLiteral("installer://%1/%2").arg(archive.packageName, resourceName));
        item.setRoleValue(Core::FileTaskItem::PackageName, archive.packageName);
        if (archive.secureSourcesOnly)
            item.setRoleValue(Core::FileTaskItem::SecureSourcesOnly, true);
        if (archive.declaredSize > 0)
            item.setRoleValue(Core::FileTaskItem::DeclaredSize, archive.declaredSize);
        downloader->addFileItem(item);
    }

    for (FileDownloader *downloader : std::as_const(m_downloaders)) {
        // Queued, so the slots run in the job's own thread, where its timer must be started and
        // killed, and a downloader is not reset from inside its own signal. Signals of one
        // downloader keep their order, which downloadCompleted() relies on.
        connect(downloader, &FileDownloader::downloadAborted, this, &DownloadArchivesJob::downloadAborted,
                Qt::QueuedConnection);
        connect(downloader, &FileDownloader::setProcessedAmount, this, &DownloadArchivesJob::setTotalProcessedAmount,
                Qt::QueuedConnection);
        connect(downloader, &FileDownloader::registerFile, this, &DownloadArchivesJob::registerFile,
                Qt::QueuedConnection);
        connect(downloader, &FileDownloader::fileDownloaded, this, &DownloadArchivesJob::fileDownloaded,
                Qt::QueuedConnection);
        connect(downloader, &FileDownloader::retryFileDownload, this, &DownloadArchivesJob::retryFileDownload,
                Qt::QueuedConnection);
        connect(downloader, &FileDownloader::downloadCompleted, this, &DownloadArchivesJob::downloadCompleted,
                Qt::QueuedConnection);
        connect(downloader, &FileDownloader::networkDisconnected, this, &DownloadArchivesJob::networkDisconnected,
                Qt::QueuedConnection);
    }
    return true;
}

void DownloadArchivesJob::registerFile(const Core::FileTaskItem &item)
{
    if (m_canceled || m_done || m_archives.isEmpty())
        return;
    // Drops a status update that is still pending; the next progress signal schedules a new one.
    if (m_statusTimer) {
        killTimer(m_statusTimer);
        m_statusTimer = 0;
    }
    // Reported by its "installer://" address, so that whoever reads it names it after
    // its package and not after a folder of the cache path.
    const QString address = item.roleValue(Core::FileTaskItem::ResourceUrl).toString();
    // Registered before the signal goes out, so a receiver can open the address at once.
    BinaryFormat::BinaryFormatEngineHandler::instance()->registerResource(address, item.target());
    emit fileDownloadReady(item.roleValue(Core::FileTaskItem::PackageName).toString(), address);
}

void DownloadArchivesJob::fileDownloaded(const QString &fileName, const QString &packageName)
{
    if (m_canceled)
        return;
    emit outputTextChanged(tr("Archive \"%1\" downloaded for package %2.").arg(fileName, packageName));
}

void DownloadArchivesJob::retryFileDownload(const QString &fileName)
{
    if (m_canceled)
        return;
    // Stays set for later updates: a repeated transfer can push the byte count past the expected
    // total, and timerEvent() then explains it.
    m_redownloading = true;
    emit outputTextChanged(
        tr("Hash verification error while downloading %1. This can be a temporary error, retrying download.")
            .arg(fileName));
}

void DownloadArchivesJob::downloadCompleted()
{
    if (m_canceled || m_done)
        return;
    // Counted by the signals that arrived, not by the downloaders' flags: a downloader
    // that is done may still have its files' registrations queued behind this call, and
    // they must be reported before the job ends.
    if (auto *downloader = qobject_cast<FileDownloader *>(sender()))
        m_completedDownloaders.insert(downloader);
    // With two schemes the first completion returns here and the second one ends the job. The set
    // makes a repeated signal from the same downloader harmless.
    for (const FileDownloader *downloader : std::as_const(m_downloaders)) {
        if (!m_completedDownloaders.contains(downloader))
            return;
    }
    m_done = true;
    m_archives.clear();
    emitFinished();
}

// The first abort decides the job's error; those of other downloaders that are still queued find
// m_done set and are ignored.
void DownloadArchivesJob::downloadAborted(Core::JobError error, const QString &errorStr)
{
    if (m_canceled || m_done)
        return;
    m_done = true;
    // The other schemes' transfers end with the job: none may outlive it.
    stopDownloaders();
    emitFinishedWithError(error, errorStr);
}

// Used for failures during the set-up, when downloaders for earlier archives of the list may
// already exist and hold items.
void DownloadArchivesJob::finishWithError(const QString &error)
{
    m_done = true;
    stopDownloaders();
    emitFinishedWithError(scDownloadError, error);
}

void DownloadArchivesJob::doCancel()
{
    // Answered at once: the transfers end on their own threads, and the destructor waits
    // for whatever is left of them.
    m_canceled = true;
    for (FileDownloader *downloader : std::as_const(m_downloaders)) {
        // Disconnected first, so that a signal caused by the cancel cannot end the job a second
        // time.
        downloader->disconnect(this);
        downloader->cancel();
    }
    emitFinishedWithError(1, tr("Download canceled."));
}

void DownloadArchivesJob::setTotalProcessedAmount()
{
    startStatusTimer();
}

void DownloadArchivesJob::networkDisconnected()
{
    startStatusTimer();
}

// Limits updates to about one per 300 ms: however many progress signals arrive meanwhile, one
// timer is pending, and the byte counts are read only when it fires.
void DownloadArchivesJob::startStatusTimer()
{
    if (!m_statusTimer)
        m_statusTimer = startTimer(300, Qt::CoarseTimer);
}

void DownloadArchivesJob::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_statusTimer || m_statusTimer == 0) {
        Core::Job::timerEvent(event);
        return;
    }
    killTimer(m_statusTimer);
    // Cleared so that the timer works as a single shot and the next signal can start another.
    m_statusTimer = 0;

    quint64 processed = 0;
    for (const FileDownloader *downloader : std::as_const(m_downloaders))
        processed += downloader->bytesReceived();
    setProcessedAmount(processed);

    const quint64 total = totalAmount();
    // More bytes than expected would give a fraction above 1, for example 120 of 100, so neither
    // progress nor the usual status is emitted.
    if (total != 0 && double(processed) > double(total)) {
        if (m_redownloading)
            emit downloadStatusChanged(tr("Redownloading packages due to previous verification errors."));
        return;
    }
    if (total != 0)
        emit progressChanged(double(processed) / double(total));
    onDownloadStatusChanged(processed);
}

void DownloadArchivesJob::onDownloadStatusChanged(qulonglong processed)
{
    if (m_canceled)
        return;
    const quint64 total = totalAmount();
    QString text;
    if (total != 0) {
        QString done = Core::humanReadableSize(qint64(processed), 2);
        const QString all = Core::humanReadableSize(qint64(total), 2);
        // The unit is taken with its leading space and shown once if both sizes share it: "12.50
        // MB" and "40.00 MB" become "12.50 of 40.00 MB". Different units are both kept.
        const QString unit = all.mid(all.indexOf(QLatin1Char(' ')));
        if (done.endsWith(unit))
            done.chop(unit.size());
        text = tr("%1 of %2").arg(done, all);
    } else if (processed > 0) {
        text = tr("%1 downloaded.").arg(Core::humanReadableSize(qint64(processed), 2));
    }

    quint64 rate = 0;
    // Average bytes per second since the job started. Up to 8 seconds the rate stays 0 and the
    // time counts as unknown; after that the divisor is at least 8. For example, 18,000,000 bytes
    // after 9,500 ms give 18,000,000 / 9 = 2,000,000.
    if (m_elapsed.isValid() && m_elapsed.elapsed() > 8000)
        rate = quint64(processed / quint64(m_elapsed.elapsed() / 1000));

    // An unchanged byte count since the last update means a stalled transfer, for which no time is
    // estimated.
    if (total != 0 && rate != 0 && processed != m_lastStatusBytes) {
        const quint64 seconds = total > processed ? (total - processed) / rate : 0;
        // Each unit is what the larger ones leave over: 93,784 seconds give 1 day, 26 - 24 = 2
        // hours and 1,563 - 1,440 - 120 = 3 minutes.
        const quint64 days = seconds / 86400;
        const quint64 hours = seconds / 3600 - days * 24;
        const quint64 minutes = seconds / 60 - days * 1440 - hours * 60;
        QString dayText, hourText, minuteText, secondText;
        if (days > 0)
            dayText = tr("%n day(s), ", nullptr, int(days));
        if (hours > 0)
            hourText = tr("%n hour(s), ", nullptr, int(hours));
        if (minutes > 0) {
            minuteText = tr("%n minute(s)", nullptr, int(minutes));
        } else {
            // Seconds appear only when the minutes are zero, so 3,605 seconds read as 1 hour and 5
            // seconds. A rest of 0 is raised to 1, so the text does not promise zero seconds.
            quint64 rest = seconds - (seconds / 60) * 60;
            if (rest == 0)
                rest = 1;
            secondText = tr("%n second(s)", nullptr, int(rest));
        }
        text += tr(" - %1%2%3%4 remaining.").arg(dayText, hourText, minuteText, secondText);
    } else {
        text += tr(" - unknown time remaining.");
    }
    m_lastStatusBytes = processed;
    emit downloadStatusChanged(tr("Downloading: ") + text);
}

} // namespace Instora::Network
