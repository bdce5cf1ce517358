#pragma once

#include "core/filetask.h"
#include "core/job.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <atomic>
#include <memory>

namespace Instora::Network {

class FileDownloader;

// One package archive to fetch.
struct DownloadableArchive
{
    QString packageName; // the package's unique id: cache folder and "installer://" collection
    QString checksum;    // expected SHA-512, hexadecimal
    QString url;
    // Named by a remote server: every redirect is held to https, or http to a loopback
    // address, like the first URL.
    bool secureSourcesOnly = false;
    // The archive's size as its source declared it: a body that passes it ends the
    // batch at once, without a second attempt. 0: none declared.
    qint64 declaredSize = 0;
};

// Downloads the archives of a batch of packages into the archive cache (or the folder
// given), one folder per package, lets the file downloaders verify them, registers each verified
// file under "installer://<package>/<file name>" and reports it.
class DownloadArchivesJob : public Core::Job
{
    Q_OBJECT

public:
    static constexpr Core::JobError scDownloadError = 150278;

    explicit DownloadArchivesJob(const QString &name);
    // Stops every downloader and waits for its running chunk before going.
    ~DownloadArchivesJob() override;

    void setArchivesToDownload(const QList<DownloadableArchive> &archives);
    void setExpectedTotalSize(qulonglong size);
    // The folder the archives go to, one subfolder per package; the shared archive cache
    // by default. A caller that shares the cache with others gives a folder of its own,
    // so no two downloads ever write the same file; its files are then registered under
    // "installer://<package>/<n>-<file name>" names of their own.
    void setDownloadFolder(const QString &folder);
    // Nobody waits for the batch any more: a transfer that stalls from now on ends it
    // instead of being asked again. Any thread.
    void abandonOnStall() { m_abandoned->store(true); }

signals:
    void fileDownloadReady(const QString &packageName, const QString &localPath);
    void progressChanged(double progress);
    void downloadStatusChanged(const QString &status);
    void outputTextChanged(const QString &progress);

public slots:
    void registerFile(const Instora::Core::FileTaskItem &item);
    void fileDownloaded(const QString &fileName, const QString &packageName);
    void setTotalProcessedAmount();
    void retryFileDownload(const QString &fileName);
    void downloadCompleted();
    void downloadAborted(Instora::Core::JobError error, const QString &errorStr);
    void networkDisconnected();
    void fetchArchives();
    void finishWithError(const QString &error);

protected:
    void doStart() override;
    void doCancel() override;
    void timerEvent(QTimerEvent *event) override;

private:
    bool setupDownloaders();
    void onDownloadStatusChanged(qulonglong processed);
    void startStatusTimer();
    void stopDownloaders();

    QHash<QString, FileDownloader *> m_downloaders;
    QSet<const FileDownloader *> m_completedDownloaders; // whose completion has arrived
    QList<DownloadableArchive> m_archives;
    QString m_downloadFolder;
    bool m_canceled = false;
    bool m_done = false;
    int m_statusTimer = 0;
    QElapsedTimer m_elapsed;
    quint64 m_lastStatusBytes = 0;
    quint64 m_expectedTotal = 0;
    bool m_redownloading = false;
    const std::shared_ptr<std::atomic_bool> m_abandoned = std::make_shared<std::atomic_bool>(false);
};

} // namespace Instora::Network
