#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <optional>

#include <archive.h>

namespace Instora::Archive {

// Extracts an archive inside the privileged server without ever opening the archive
// file: every block and every seek is asked of the service, which answers through the
// archive's relay members. Lives on the worker thread of its LibArchiveArchive; the
// archive owns it.
class ExtractWorker : public QObject
{
    Q_OBJECT

public:
    enum Status : qint32 {
        Success = 0,    // the last extraction reached the end of the archive
        Failure = 1,    // the last extraction failed
        Canceled = 2,   // a cancel request arrived
        Unfinished = 3, // no extraction has ended since the last one started
    };
    Q_ENUM(Status)

    explicit ExtractWorker(QObject *parent = nullptr);

    // Read from any thread.
    Status status() const { return Status(m_status.load()); }
    // Marks the worker as ending with its archive: every wait ends and the running
    // extraction stops at its next step. Callable from any thread.
    void stop();

    // How long a read waits for a block and a seek for a position (30000 ms); a test
    // seam.
    static int answerTimeoutMs();

    // The account root extracts for: root walks exactly the path of a target and writes
    // only into folders that nobody but root and that account can change (see
    // Extraction::Target). Set before the worker moves to its thread.
    void setServedAccount(uint uid) { m_servedAccount = uid; }
    static void setAnswerTimeoutMsForTesting(int timeoutMs);

Q_SIGNALS:
    void dataBlockRequested();
    void dataAtEnd();
    void dataReadyForRead();
    void seekRequested(qint64 offset, int whence);
    void seekReady();
    void replacementRequested(const QString &fullPath);
    void replacementAnswered();
    void finished(const QString &errorString = QString());
    void currentEntryChanged(const QString &filename);
    void completedChanged(quint64 completed, quint64 total);

public Q_SLOTS:
    void extract(const QString &dirPath, quint64 totalFiles);
    void addDataBlock(const QByteArray &buffer);
    void onFilePositionChanged(qint64 pos);
    void onReplacementAnswer(bool replace);
    void cancel();

private:
    static la_ssize_t readCallback(archive *reader, void *data, const void **buffer);
    static la_int64_t seekCallback(archive *reader, void *data, la_int64_t offset, int whence);
    la_ssize_t readBlock(archive *reader, const void **buffer);
    la_int64_t seek(archive *reader, la_int64_t offset, int whence);
    // Whether the service lets the regular file at fullPath give way to a folder; no
    // answer in time is no.
    bool askReplacement(const QString &fullPath);
    // Empty on success, else the failure's text.
    std::optional<QString> extractInto(const QString &dirPath, quint64 totalFiles);

    QByteArray m_block;
    qint64 m_lastPosition = 0;
    bool m_positionArrived = false;
    std::optional<bool> m_replacementAnswer;
    std::atomic<qint32> m_status{Unfinished};
    std::atomic<bool> m_stopping{false};
    std::optional<uint> m_servedAccount;
};

} // namespace Instora::Archive
