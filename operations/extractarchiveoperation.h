#pragma once

#include "operations/updateoperation.h"
#include "privilege/elevationscope.h"

#include <QMutex>
#include <QObject>
#include <QStringList>

#include <memory>

namespace Instora::Archive {
class AbstractArchive;
}

namespace Instora::Operations {

// Collects the paths an extraction wrote, for its record. They wait in an unnamed
// temporary file, not in memory, so that an archive of many entries costs no more
// memory than one of a few.
class ExtractCallback : public QObject
{
    Q_OBJECT
public:
    ExtractCallback() = default;
    ~ExtractCallback() override;

    // How many paths were collected.
    qint64 count() const { return m_count; }
    // Writes the paths, newest first, as a QDataStream writes a QStringList of them;
    // nothing when there are none. False when the record or the collected paths could
    // not be written or read.
    bool writeRecord(QIODevice *record);

public Q_SLOTS:
    void onCurrentEntryChanged(const QString &filename);
    void onProgressChanged(qulonglong position, qulonglong total);

Q_SIGNALS:
    void progressChanged(double progress);

private:
    bool flush();

    // Each path as a QDataStream writes a QString, followed by the size of that form
    // (quint32), so that the paths can be read back from the end.
    QByteArray m_pending;
    int m_spool = -1; // the temporary file, once made; -2 when it cannot be
    qint64 m_spooled = 0;
    qint64 m_count = 0;
};

class ExtractReceiver : public QObject
{
    Q_OBJECT
public:
    bool success() const { return m_success; }
    QString errorString() const { return m_errorString; }

public Q_SLOTS:
    void workerFinished(bool success, const QString &errorString);

Q_SIGNALS:
    void finished();

private:
    bool m_success = false;
    QString m_errorString;
};

// What cancel() shares with the worker of a running extraction: the archive being read,
// while there is one, and whether the extraction was cancelled.
struct ExtractCancelState
{
    QMutex mutex;
    Archive::AbstractArchive *archive = nullptr; // the worker's; set and cleared under mutex
    bool cancelled = false;
};

class ExtractWorkerObject : public QObject
{
    Q_OBJECT
public:
    ExtractWorkerObject(const QString &archivePath, const QString &targetDir, quint64 total,
                        ExtractCallback *callback, std::shared_ptr<ExtractCancelState> cancel = {},
                        bool collectPaths = true);
    ~ExtractWorkerObject() override;

public Q_SLOTS:
    void run();

Q_SIGNALS:
    void finished(bool success, const QString &errorString);

private:
    QString m_archivePath;
    QString m_targetDir;
    quint64 m_total;
    Archive::AbstractArchive *m_archive = nullptr;
    ExtractCallback *m_callback;
    bool m_collectPaths; // the callback is given the extracted paths
    PrivilegeManager::ElevationScope::Token m_token;
    std::shared_ptr<ExtractCancelState> m_cancel;
};


// "Extract": unpacks an archive (argument 1: a file path or an "installer://" path)
// into a folder (argument 2) on a thread of its own, reporting progress, and records
// the extracted paths under "installerResources" in the application's data folder.
class ExtractArchiveOperation : public QObject, public UpdateOperation
{
    Q_OBJECT
    Q_INTERFACES(Instora::Operations::UpdateOperation)

public:
    ExtractArchiveOperation();
    ~ExtractArchiveOperation() override;

    void backup() override;
    bool performOperation() override;
    bool undoOperation() override;
    bool testOperation() override;
    // The archive's size in bytes, cached under the value "sizeHint".
    quint64 sizeHint() override;

    void setRecordExtractedFiles(bool record);
    // Ends a running extraction early, from any thread: the archive stops reading and the
    // operation fails. An extraction that starts afterwards fails at once.
    void cancel();

    // The file that records the extracted paths of the archive: under
    // "<app data>/installerResources", a folder named after the archive and in it the
    // same name with ".txt". A name that is not one plain component becomes "archive".
    static QString recordFilePath(const QString &archivePath);

    // Whether the file at `fullPath` (cleaned, as extractions announce their entries) is
    // one that an earlier extraction of the archive into `targetDir` wrote: listed in the
    // archive's record. What an upgrade may replace when its package turned that file
    // into a folder.
    static bool recordListsFile(const QString &archivePath, const QString &targetDir, const QString &fullPath);

    // The helpers of one run: the worker extracts on a thread of its own, the
    // callback collects entry names and progress and the receiver the outcome, both
    // on the calling thread.
    using Callback = ExtractCallback;
    using Receiver = ExtractReceiver;
    using Worker = ExtractWorkerObject;

Q_SIGNALS:
    void outputTextChanged(const QString &progress);
    void progressChanged(double progress);

private:
    bool m_recordExtractedFiles = true;
    std::shared_ptr<ExtractCancelState> m_cancel = std::make_shared<ExtractCancelState>();
};

// The fraction reported for a read position: position / total scaled into [0.01, 1];
// 0.01 while the total is unknown (0).
double extractionProgress(quint64 position, quint64 total);

} // namespace Instora::Operations
