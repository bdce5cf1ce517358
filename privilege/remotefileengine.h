#pragma once

#include "privilege/remoteobject.h"

#include <QtCore/private/qabstractfileengine_p.h>
#include <QtCore/private/qfsfileengine_p.h>

#include <QStringList>

namespace Instora::Service {

// A file engine whose operations run in the privileged server while the calling thread
// is inside an elevation scope; outside any scope on a local engine that always knows
// the current file name. Inside a scope whose server cannot be reached, every operation
// fails with unreachableServerText(): nothing falls back to this process's rights. Made
// by RemoteFileEngineHandler, owned by the Qt file object that asked for it, and used on
// the thread that made it.
class RemoteFileEngine : public PrivilegeManager::RemoteObject, public QAbstractFileEngine
{
public:
    RemoteFileEngine();
    ~RemoteFileEngine() override;

    bool open(QIODevice::OpenMode openMode,
              std::optional<QFile::Permissions> permissions = std::nullopt) override;
    bool close() override;
    bool flush() override;
    bool syncToDisk() override;
    qint64 size() const override;
    qint64 pos() const override;
    bool seek(qint64 pos) override;
    bool isSequential() const override;
    bool remove() override;
    bool copy(const QString &newName) override;
    bool rename(const QString &newName) override;
    bool renameOverwrite(const QString &newName) override;
    bool link(const QString &newName) override;
    bool mkdir(const QString &dirName, bool createParentDirectories,
               std::optional<QFile::Permissions> permissions = std::nullopt) const override;
    bool rmdir(const QString &dirName, bool recurseParentDirectories) const override;
    bool setSize(qint64 size) override;
    bool caseSensitive() const override;
    bool isRelativePath() const override;
    QStringList entryList(QDir::Filters filters, const QStringList &filterNames) const override;
    FileFlags fileFlags(FileFlags type = FileInfoAll) const override;
    bool setPermissions(uint perms) override;
    QString fileName(FileName file = DefaultName) const override;
    uint ownerId(FileOwner owner) const override;
    QString owner(FileOwner owner) const override;
    QDateTime fileTime(FileTime time) const override;
    void setFileName(const QString &file) override;
    // -1 when routed: the server's descriptor means nothing in this process.
    int handle() const override;
    Iterator *beginEntryList(QDir::Filters filters, const QStringList &filterNames) override;
    Iterator *endEntryList() override;
    qint64 read(char *data, qint64 maxlen) override;
    qint64 readLine(char *data, qint64 maxlen) override;
    qint64 write(const char *data, qint64 len) override;
    bool extension(Extension extension, const ExtensionOption *option = nullptr,
                   ExtensionReturn *output = nullptr) override;
    bool supportsExtension(Extension extension) const override;

    // Largest number of bytes one read or write command carries; longer ones are sent
    // as several, so that no packet comes near the channel's packet limit.
    static constexpr qint64 MaxChunk = 16 * 1024 * 1024;

    // Whether the calling thread is inside an operation of such an engine. Whatever
    // file names its own work touches (logging set-up, socket paths) are served locally,
    // never by another remote engine, which would connect from within a connection.
    static bool isBusyOnCurrentThread();

    // The error of file work that needs administrator rights while no privileged server
    // can be reached.
    static QString unreachableServerText(const QString &fileName);

private:
    // Whether this call goes to the server. A connection made anew (after a lost one)
    // first tells the server's new engine the file name.
    bool route() const;
    // Sends a command with a result and reads it; nothing when the channel failed.
    template<typename T, typename... Args>
    std::optional<T> call(QLatin1StringView command, const Args &...args) const;
    // A routed operation failed: takes the server engine's error as this engine's.
    void takeServerError() const;
    // The answer of a routed operation with a bool result; a failure takes the error.
    bool succeeded(const std::optional<bool> &answer) const;
    // A result of the local engine, whose error state becomes this engine's.
    template<typename R>
    R fromLocal(R result) const;
    // Whether the calling thread works with its own rights, so that the local engine serves.
    static bool outsideScope();
    // Inside a scope without a server: sets unreachableServerText() and returns failure.
    template<typename R>
    R unreachable(R failure) const;
    qint64 readChunks(QLatin1StringView command, char *data, qint64 maxlen);

    mutable QFSFileEngine m_local;
    bool m_named = false;
};

// The entries of a directory of the privileged server, fetched once when the listing
// begins; each non-empty name once, in the server's order.
class RemoteFileEngineIterator : public QAbstractFileEngineIterator
{
public:
    RemoteFileEngineIterator(QDir::Filters filters, const QStringList &nameFilters,
                             const QStringList &entries);
    ~RemoteFileEngineIterator() override;

    bool hasNext() const override;
    QString next() override;
    QString currentFileName() const override;

private:
    QStringList m_entries;
    int m_index = -1;
};

} // namespace Instora::Service
