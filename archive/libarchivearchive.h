#pragma once

#include "archive/abstractarchive.h"

#include <QByteArray>
#include <QFile>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <archive.h>
#include <archive_entry.h>


namespace Instora::Archive {

struct ExtractWorkerHost;
struct ExtractWorkerHostDeleter
{
    void operator()(ExtractWorkerHost *host) const;
};

// The archive file and the one read buffer (1 MiB, reused for every read) of an
// archive object, handed to libarchive's read and seek callbacks.
struct ArchiveData
{
    QFile file;
    QByteArray buffer;
};

// Archives on libarchive, in the calling process: listing, the support test,
// extraction into a folder and creation.
class LibArchiveArchive : public AbstractArchive
{
    Q_OBJECT

public:
    static constexpr qint64 ReadBlockSize = 1024 * 1024;

    explicit LibArchiveArchive(QObject *parent = nullptr);
    ~LibArchiveArchive() override;

    bool open(QIODevice::OpenMode mode) override;
    void close() override;
    void setFilename(const QString &filename) override;
    qint64 pos() const override;

    bool extract(const QString &dirPath) override;
    bool extract(const QString &dirPath, quint64 totalFiles) override;
    bool create(const QStringList &data) override;
    QList<ArchiveEntry> list() override;
    bool isSupported() override;

    static QString errorStringWithCode(archive *handle, std::optional<int> status = std::nullopt);

    // libarchive's callbacks for reading the archive file of an ArchiveData.
    static la_ssize_t readCallback(archive *reader, void *data, const void **buffer);
    static la_int64_t seekCallback(archive *reader, void *data, la_int64_t offset, int whence);

    // The archive file and its read buffer, for the service's half of an extraction
    // that runs in the privileged server.
    ArchiveData *archiveData() const { return m_data.get(); }

    // The privileged server's extraction, fed block by block by the service. Each of
    // these only emits its relay signal; the worker thread is made by workerExtract.
    void workerExtract(const QString &dirPath, quint64 totalFiles);
    void workerAddDataBlock(const QByteArray &buffer);
    void workerSetDataAtEnd();
    void workerSetFilePosition(qint64 pos);
    void workerCancel();
    // The service's answer to replacementRequested.
    void workerSetReplacementAnswer(bool replace);
    // ExtractWorker::Status of the last extraction; Unfinished before the first.
    qint32 workerStatus() const;
    // The account the privileged server extracts for: its extractions write only into
    // folders of root or of that account. Set before the first workerExtract.
    void setServedAccount(uint uid) { m_servedAccount = uid; }

Q_SIGNALS:
    void dataBlockRequested();
    void seekRequested(qint64 offset, int whence);
    // The extraction asks the service whether the regular file may give way to a folder.
    void replacementRequested(const QString &fullPath);
    void workerFinished();
    void workerAboutToExtract(const QString &dirPath, quint64 totalFiles);
    void workerAboutToAddDataBlock(const QByteArray &buffer);
    void workerAboutToSetDataAtEnd();
    void workerAboutToSetFilePosition(qint64 pos);
    void workerAboutToCancel();
    void workerAboutToSetReplacementAnswer(bool replace);

public Q_SLOTS:
    void cancel() override;
    void onWorkerFinished(const QString &errorString);

private:
    void configureReader(archive *reader);
    void configureWriter(archive *writer);
    void rewindFile();

    std::unique_ptr<ArchiveData> m_data;
    std::atomic<bool> m_cancelScheduled{false};
    std::optional<uint> m_servedAccount;

    void initExtractWorker();
    // Made on the first server-side extraction: most archive objects never run one.
    std::unique_ptr<ExtractWorkerHost, ExtractWorkerHostDeleter> m_worker;
};

namespace Internal {
// Called by create() just before a source file's data is opened (tests use it to make
// the file vanish after the walk has seen it).
extern std::function<void(const QString &sourcePath)> beforeSourceOpen;
} // namespace Internal

} // namespace Instora::Archive
