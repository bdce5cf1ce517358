#pragma once

#include "archive/libarchivearchive.h"
#include "privilege/remoteobject.h"

#include <QReadWriteLock>

namespace Instora::Archive {

// The working half of LibArchiveWrapper: a remote object of type "AbstractArchive"
// that does each call on its own LibArchiveArchive, or, while the calling thread's
// work is routed to the privileged server, on an archive there. The archive file
// always stays in this process: a remote extraction is fed from it block by block.
// Lives on, and is used from, the thread that owns its LibArchiveWrapper.
class LibArchiveWrapperPrivate : public PrivilegeManager::RemoteObject
{
    Q_OBJECT

public:
    LibArchiveWrapperPrivate();
    explicit LibArchiveWrapperPrivate(const QString &filename);

    void setFilename(const QString &filename);
    // A local operation's failure replaces the last extraction's.
    void forgetClientFailure() { m_clientFailure.clear(); }
    // A failure on this side, reported by errorString() in place of the server's.
    void setClientFailure(const QString &text) { m_clientFailure = text; }
    QString errorString();
    bool extract(const QString &dirPath, quint64 totalFiles);
    bool create(const QStringList &files);
    void setCompressionLevel(AbstractArchive::CompressionLevel level);

    // Calls that serve a remote extraction; the last three do nothing without a
    // connection, and the status is Unfinished when it cannot be obtained.
    qint32 workerStatus();
    void addDataBlock(const QByteArray &block);
    void setClientDataAtEnd();
    void setClientFilePosition(qint64 position);

    // The local implementation and the owner of the archive file.
    LibArchiveArchive archive;

Q_SIGNALS:
    void currentEntryChanged(const QString &filename);
    void completedChanged(quint64 completed, quint64 total);
    void dataBlockRequested();
    void seekRequested(qint64 offset, int whence);
    // The server's extraction asks whether a regular file may give way to a folder.
    void replacementRequested(const QString &fullPath);
    void remoteWorkerFinished();

public Q_SLOTS:
    void cancel();
    void processSignals();
    void onDataBlockRequested();
    void onSeekRequested(qint64 offset, int whence);
    void onReplacementRequested(const QString &fullPath);

private:
    void init();
    // The calling thread works in an elevation scope and no server serves it: records
    // the failure and says so (true); false outside a scope, where work is local.
    bool serverUnreachableForElevatedWork();

    template<typename T, typename... Args>
    T call(const QString &command, const Args &...args)
    {
        QWriteLocker locker(&m_callLock);
        writeData(command, args...);
        if (!waitForWritten())
            return T{};
        return readData<T>(command);
    }

    template<typename... Args>
    void callDefault(const QString &command, const Args &...args)
    {
        QWriteLocker locker(&m_callLock);
        callRemoteMethodDefaultReply(command, args...);
    }

    // Held for writing around every remote call; the poll only reads it, and only when
    // it is free at once.
    QReadWriteLock m_callLock;
    // A failure of this side during the last extraction (the file could not be read or
    // sought, or the connection was lost). It outranks whatever the server reports:
    // the server may well have reached a clean end of the data it was given.
    QString m_clientFailure;
};

} // namespace Instora::Archive
