/*
 * Performs file commands on one native Qt engine per handler and sends the results back through
 * the reply object. A create request makes the engine, a later command gives it a file name, and
 * the commands after that work on that name or on the descriptor an open left in it. Commands that
 * open or change something on disk first reach the entry's folder for the served account, then
 * make one system call relative to that folder. Failures are recorded on the engine, where the
 * caller can fetch them with the separate error commands, so the engine carries state from one
 * command to the next.
 */
#include "privilege/fileengineremotehandler.h"

#include "core/logging.h"
#include "core/rootchain.h"
#include "privilege/remotefileengineprotocol.h"

#include <QtCore/private/qfsfileengine_p.h>

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Instora::Service {

namespace Protocol = FileEngineProtocol;

// The native engine, able to record the cause of a failed mkdir or rmdir, which the
// native engine itself leaves unset.
class ServerFileEngine : public QFSFileEngine
{
public:
    using QFSFileEngine::setError;

    // Takes over a descriptor opened for the engine's own file. The native engine
    // forgets its name when it is handed a descriptor; it keeps it here, so that the
    // commands after the open still name the file.
    bool openDescriptor(QIODevice::OpenMode mode, int fd)
    {
        // Only the engine's private data holds the file entry, hence the private Qt header. The
        // copy must be taken before the open, which clears the entry, and it is put back whether
        // or not the open succeeds. AutoCloseHandle makes the engine the one that closes the
        // descriptor.
        auto *d = static_cast<QFSFileEnginePrivate *>(d_ptr.data());
        const QFileSystemEntry entry = d->fileEntry;
        const bool opened = QFSFileEngine::open(mode, fd, QFile::AutoCloseHandle);
        d->fileEntry = entry;
        return opened;
    }
};

namespace {

// Largest read the server performs for one command; the service never asks for more.
constexpr qint64 MaxReadChunk = 16 * 1024 * 1024;

// What the native engine's listing yields for the engine's directory: every entry the
// system reports, unfiltered; the caller's directory iterator applies its filters to it.
QStringList entryList(QFSFileEngine *engine, QDir::Filters, const QStringList &)
{
    // The filters are taken only to match the caller's arguments and have no effect here. The list
    // includes "." and "..", since readdir reports them, in whatever order the file system gives.
    // An engine without a name and a folder that cannot be opened both give an empty list.
    QStringList entries;
    const QString path = engine->fileName(QAbstractFileEngine::DefaultName);
    if (path.isEmpty())
        return entries;
    DIR *dir = ::opendir(QFile::encodeName(path).constData());
    if (!dir)
        return entries;
    while (const dirent *entry = ::readdir(dir))
        entries.append(QFile::decodeName(entry->d_name));
    ::closedir(dir);
    return entries;
}

// Runs one read and pairs its result with the bytes. A request for 100 bytes that yields 40 gives
// {40, 40 bytes}.
std::pair<qint64, QByteArray> readAnswer(qint64 maxlen, const auto &readFunction)
{
    // The length comes from the other side of the connection, so it is bounded before memory is
    // allocated for it: a negative length becomes 0, and 20 MiB becomes 16 MiB. The caller
    // therefore has to accept fewer bytes than it asked for.
    const qint64 wanted = std::clamp<qint64>(maxlen, 0, MaxReadChunk);
    QByteArray bytes(wanted, Qt::Uninitialized);
    const qint64 result = readFunction(bytes.data(), wanted);
    // At the end of the file or on an error the array keeps its full length, so the receiver must
    // go by the number and not by the array's size. The zeros overwrite the uninitialized buffer,
    // which would otherwise send leftover server memory to the other process.
    if (result > 0)
        bytes.truncate(result);
    else
        bytes.fill('\0');
    return {result, bytes};
}

// The engine's own name, and the refusal set as its error when it cannot be reached.
std::optional<Core::ExactEntry> reach(ServerFileEngine *engine, const QString &path, Core::ChainEnd holder,
                                      uint account, QFile::FileError kind)
{
    QString error;
    std::optional<Core::ExactEntry> entry = Core::reachEntryExactly(path, Core::ExactWalk{account, holder}, &error);
    if (!entry)
        engine->setError(kind, error);
    // Callers pass the entry's folder descriptor and its bare last name to the *at system calls,
    // so the path is not looked up a second time between the check and the action.
    return entry;
}

// Always returns false, so that a caller can record the cause and fail in a single return
// statement. The cause is passed in because errno may have changed by the time this runs.
bool failWithErrno(ServerFileEngine *engine, QFile::FileError kind, int cause)
{
    engine->setError(kind, cause == ELOOP ? QStringLiteral("The file is a symbolic link")
                                          : QString::fromLocal8Bit(std::strerror(cause)));
    return false;
}

// Opens the entry without following a link and without waiting on it: a FIFO or device
// the account put there would hold the server for good. Only a regular file is kept, and
// with O_PATH a folder too; -1 with the engine's error otherwise.
int openWithoutWaiting(ServerFileEngine *engine, const Core::ExactEntry &entry, int flags, QFile::FileError kind)
{
    // With O_PATH nothing is read or written, so folders are acceptable and there is no blocking
    // mode to restore afterwards.
    const bool pathOnly = (flags & O_PATH) != 0;
    // The mode 0666 matters only when the flags contain O_CREAT, and the process umask still
    // reduces it. O_CLOEXEC keeps the descriptor out of programs the server may start.
    const int fd = ::openat(entry.folder.get(), entry.name.constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                            0666);
    if (fd < 0) {
        failWithErrno(engine, kind, errno);
        return -1;
    }
    // The type is read from the open descriptor and not from the path, so it describes the very
    // file that was opened, even if the name is replaced meanwhile.
    struct stat info {};
    // O_NOFOLLOW alone is not enough with O_PATH: that combination opens the link itself instead
    // of failing, so a link is recognised here and given the ELOOP a normal open would have
    // reported.
    int cause = ::fstat(fd, &info) == 0 ? 0 : errno;
    if (cause == 0 && S_ISLNK(info.st_mode))
        cause = ELOOP;
    else if (cause == 0 && S_ISDIR(info.st_mode) && !pathOnly)
        cause = EISDIR;
    // A FIFO, socket or device leaves the cause at 0 but is not usable. That pair of values
    // selects the "not a regular file" message further down, as there is no errno to describe it.
    const bool usable = cause == 0 && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode));
    // The descriptor of a regular file waits again as any other does.
    if (usable && !pathOnly && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        cause = errno;
    if (usable && cause == 0)
        return fd;
    ::close(fd);
    if (cause != 0)
        failWithErrno(engine, kind, cause);
    else
        engine->setError(kind, QStringLiteral("The file is not a regular file"));
    return -1;
}

// Translates Qt's permission flags into mode bits. Qt's owner and user flags both map to the owner
// bits, so ReadOwner, WriteOwner and ReadGroup together give 0640. The set-user-ID, set-group-ID
// and sticky bits are never produced, so applying the result to a file clears them.
mode_t modeOf(QFile::Permissions permissions)
{
    mode_t mode = 0;
    if (permissions & (QFile::ReadOwner | QFile::ReadUser))
        mode |= S_IRUSR;
    if (permissions & (QFile::WriteOwner | QFile::WriteUser))
        mode |= S_IWUSR;
    if (permissions & (QFile::ExeOwner | QFile::ExeUser))
        mode |= S_IXUSR;
    if (permissions & QFile::ReadGroup)
        mode |= S_IRGRP;
    if (permissions & QFile::WriteGroup)
        mode |= S_IWGRP;
    if (permissions & QFile::ExeGroup)
        mode |= S_IXGRP;
    if (permissions & QFile::ReadOther)
        mode |= S_IROTH;
    if (permissions & QFile::WriteOther)
        mode |= S_IWOTH;
    if (permissions & QFile::ExeOther)
        mode |= S_IXOTH;
    return mode;
}

QString engineName(ServerFileEngine *engine)
{
    return engine->fileName(QAbstractFileEngine::DefaultName);
}

// Opens the engine's file, its folder reached exactly and the file itself never through
// a link, so no check can be raced; a file opened for writing is in a folder nobody but
// root and the account can change.
bool openFile(ServerFileEngine *engine, QIODevice::OpenMode mode, uint account)
{
    // Append counts as writing even without WriteOnly, so it gets the stricter folder check too.
    const bool writing = (mode & (QIODevice::WriteOnly | QIODevice::Append)) != 0;
    const std::optional<Core::ExactEntry> entry = reach(
        engine, engineName(engine), writing ? Core::ChainEnd::WrittenInto : Core::ChainEnd::Passage, account,
        QFile::OpenError);
    if (!entry)
        return false;
    int flags = 0;
    if (!writing) {
        flags |= O_RDONLY;
    } else {
        // Builds the flags from the Qt mode. WriteOnly gives O_WRONLY, O_CREAT and O_TRUNC;
        // ReadWrite gives O_RDWR and O_CREAT and keeps the content; WriteOnly with NewOnly gives
        // O_WRONLY, O_CREAT and O_EXCL, where nothing can be truncated because the file must not
        // exist yet.
        flags |= (mode & QIODevice::ReadOnly) ? O_RDWR : O_WRONLY;
        if (!(mode & QIODevice::ExistingOnly))
            flags |= O_CREAT;
        if (mode & QIODevice::NewOnly)
            flags |= O_EXCL;
        if (mode & QIODevice::Append)
            flags |= O_APPEND;
        // As QFile does it: writing without reading or appending replaces the content.
        if ((mode & QIODevice::Truncate) || !(mode & (QIODevice::ReadOnly | QIODevice::Append | QIODevice::NewOnly)))
            flags |= O_TRUNC;
    }
    const int fd = openWithoutWaiting(engine, *entry, flags, QFile::OpenError);
    // Once the open succeeds the engine holds the descriptor, and later reads, writes, seeks and
    // size changes go through it without reaching the path again.
    return fd >= 0 && engine->openDescriptor(mode, fd);
}

bool removeFile(ServerFileEngine *engine, uint account)
{
    const std::optional<Core::ExactEntry> entry =
        reach(engine, engineName(engine), Core::ChainEnd::WrittenInto, account, QFile::RemoveError);
    if (!entry)
        return false;
    // Acts on the name itself, so a symbolic link is removed and its target stays. Without
    // AT_REMOVEDIR the call refuses a folder.
    if (::unlinkat(entry->folder.get(), entry->name.constData(), 0) != 0)
        return failWithErrno(engine, QFile::RemoveError, errno);
    return true;
}

// Moves the engine's file; without `overwrite` an existing target stays.
bool renameFile(ServerFileEngine *engine, const QString &newName, bool overwrite, uint account)
{
    // Both folders are reached before anything moves, so a refused target leaves the source
    // untouched. Both refusals are recorded as a rename error.
    const std::optional<Core::ExactEntry> from =
        reach(engine, engineName(engine), Core::ChainEnd::WrittenInto, account, QFile::RenameError);
    if (!from)
        return false;
    const std::optional<Core::ExactEntry> to =
        reach(engine, newName, Core::ChainEnd::WrittenInto, account, QFile::RenameError);
    if (!to)
        return false;
    // The kernel checks for an existing target and renames in one step. Testing for the target
    // first would leave a gap in which another process could create it and have it overwritten.
    if (::renameat2(from->folder.get(), from->name.constData(), to->folder.get(), to->name.constData(),
                    overwrite ? 0 : RENAME_NOREPLACE)
        == 0)
        return true;
    // Saved at once, because later calls may change errno. If the fallback is tried and fails, its
    // own errno replaces this one: an existing target then shows up as EEXIST and not as the
    // earlier EINVAL.
    int cause = errno;
    if (!overwrite && (cause == EINVAL || cause == ENOSYS)) {
        // A file system without the no-replace rename: a new hard link cannot replace.
        if (::linkat(from->folder.get(), from->name.constData(), to->folder.get(), to->name.constData(), 0) == 0) {
            ::unlinkat(from->folder.get(), from->name.constData(), 0);
            return true;
        }
        cause = errno;
    }
    return failWithErrno(engine, QFile::RenameError, cause);
}

bool linkFile(ServerFileEngine *engine, const QString &linkName, uint account)
{
    const std::optional<Core::ExactEntry> link =
        reach(engine, linkName, Core::ChainEnd::WrittenInto, account, QFile::RenameError);
    if (!link)
        return false;
    // The engine's name is stored as the link's text, and the new entry goes into the folder that
    // was reached. An existing entry under the link's name makes the call fail, so nothing is
    // replaced.
    if (::symlinkat(QFile::encodeName(engineName(engine)).constData(), link->folder.get(), link->name.constData())
        != 0)
        return failWithErrno(engine, QFile::RenameError, errno);
    return true;
}

bool makeFolder(ServerFileEngine *engine, const QString &name, bool parents,
                std::optional<QFile::Permissions> permissions, uint account)
{
    // Without given permissions the usual 0777 applies, which mkdirat reduces by the process
    // umask.
    const mode_t mode = permissions ? modeOf(*permissions) : 0777;
    QString error;
    if (parents) {
        // With parents, the whole path is handed to the walk together with the mode, and success
        // means that the final folder could be opened. The plain branch below makes one folder
        // only and fails with EEXIST when the name is already taken.
        Core::ExactWalk walk{account, Core::ChainEnd::Passage, true, mode};
        if (Core::openFolderExactly(QDir::cleanPath(name), walk, &error).isValid())
            return true;
        engine->setError(QFile::UnspecifiedError, error);
        return false;
    }
    const std::optional<Core::ExactEntry> entry =
        reach(engine, name, Core::ChainEnd::WrittenInto, account, QFile::UnspecifiedError);
    if (!entry)
        return false;
    if (::mkdirat(entry->folder.get(), entry->name.constData(), mode) != 0)
        return failWithErrno(engine, QFile::UnspecifiedError, errno);
    return true;
}

// Removes the folder and, with `parents`, each folder above it that is empty then.
bool removeFolder(ServerFileEngine *engine, const QString &name, bool parents, uint account)
{
    // Cleaning drops a trailing slash, which would otherwise leave an empty last component and
    // upset the cutting at the last slash below.
    QString path = QDir::cleanPath(name);
    bool removedOne = false;
    for (;;) {
        const std::optional<Core::ExactEntry> entry =
            reach(engine, path, Core::ChainEnd::WrittenInto, account, QFile::UnspecifiedError);
        if (!entry)
            return removedOne;
        // The kernel refuses a folder that is not empty, and this ends the climb. Once one folder
        // has gone, that refusal counts as success; only a failure on the first folder is
        // reported.
        if (::unlinkat(entry->folder.get(), entry->name.constData(), AT_REMOVEDIR) != 0)
            return removedOne || failWithErrno(engine, QFile::UnspecifiedError, errno);
        removedOne = true;
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        // The position is 0 for a folder directly below the root and -1 for a name without a
        // slash, so the climb stops before "/" or an empty path. With parents, "/a/b/c" is
        // followed by "/a/b" and "/a", and then the loop returns.
        if (!parents || slash <= 0)
            return true;
        path = path.left(slash);
    }
}

// A component that is no link, opened for `flags` (O_PATH, or for writing).
int openEntryWithoutFollowing(ServerFileEngine *engine, const QString &path, int flags, uint account,
                              QFile::FileError kind)
{
    const std::optional<Core::ExactEntry> entry = reach(engine, path, Core::ChainEnd::Passage, account, kind);
    return entry ? openWithoutWaiting(engine, *entry, flags, kind) : -1;
}

bool setPermissions(ServerFileEngine *engine, uint permissions, uint account)
{
    const mode_t mode = modeOf(QFile::Permissions::fromInt(int(permissions)));
    // An open file is changed through its own descriptor, so the change reaches that file even if
    // its name has since been moved or replaced.
    if (engine->handle() >= 0) {
        if (::fchmod(engine->handle(), mode) == 0)
            return true;
        return failWithErrno(engine, QFile::PermissionsError, errno);
    }
    // O_PATH needs no read or write permission on the file and accepts folders. Because fchmod
    // refuses such a descriptor, the change below goes through a path that leads to the
    // descriptor.
    const int fd = openEntryWithoutFollowing(engine, engineName(engine), O_PATH, account, QFile::PermissionsError);
    if (fd < 0)
        return false;
    // Through the descriptor: what was judged is what changes.
    const bool changed = ::chmod(QFile::encodeName(Core::pathThroughDescriptor(fd)).constData(), mode) == 0;
    // Kept before the close, which may overwrite errno. The value has a meaning only when the
    // change failed, and it is used only then.
    const int cause = errno;
    ::close(fd);
    return changed || failWithErrno(engine, QFile::PermissionsError, cause);
}

bool setSize(ServerFileEngine *engine, qint64 size, uint account)
{
    if (engine->handle() >= 0)
        return engine->setSize(size);
    // Opens without O_CREAT, so resizing a missing file fails instead of creating it. The
    // descriptor lives for this one call, and the engine stays closed.
    const int fd = openEntryWithoutFollowing(engine, engineName(engine), O_WRONLY, account, QFile::ResizeError);
    if (fd < 0)
        return false;
    const bool resized = ::ftruncate(fd, size) == 0;
    const int cause = errno;
    ::close(fd);
    return resized || failWithErrno(engine, QFile::ResizeError, cause);
}

} // namespace

FileEngineRemoteHandler::FileEngineRemoteHandler(uint servedAccount) : m_servedAccount(servedAccount) {}
// Defined here because the header only declares ServerFileEngine, and the unique_ptr needs the
// complete type to delete it.
FileEngineRemoteHandler::~FileEngineRemoteHandler() = default;

QString FileEngineRemoteHandler::type() const
{
    return QString(Protocol::QAbstractFileEngine);
}

QString FileEngineRemoteHandler::signalPollCommand() const
{
    return QString();
}

void FileEngineRemoteHandler::handleCreate()
{
    m_engine = std::make_unique<ServerFileEngine>();
}

// Reads the arguments in the order they were written to the stream, so each branch must match what
// the sender writes for that command. A command that is unknown, or that comes before the engine
// exists, gets no reply, only a debug message.
void FileEngineRemoteHandler::handleCommand(PrivilegeManager::RemoteServerReply *reply,
                                            const QString &command, QDataStream &arguments)
{
    if (!m_engine) {
        qCDebug(lcService) << "FileEngine command before Create:" << command;
        return;
    }
    ServerFileEngine *engine = m_engine.get();

    if (command == Protocol::Open) {
        int mode = 0;
        arguments >> mode;
        reply->send(openFile(engine, QIODevice::OpenMode::fromInt(mode) | QIODevice::Unbuffered, m_servedAccount));
    } else if (command == Protocol::Close) {
        reply->send(engine->close());
    } else if (command == Protocol::Flush) {
        reply->send(engine->flush());
    } else if (command == Protocol::SyncToDisk) {
        reply->send(engine->syncToDisk());
    } else if (command == Protocol::Size) {
        reply->send(engine->size());
    } else if (command == Protocol::Pos) {
        reply->send(engine->pos());
    } else if (command == Protocol::Seek) {
        qint64 pos = 0;
        arguments >> pos;
        reply->send(engine->seek(pos));
    } else if (command == Protocol::IsSequential) {
        reply->send(engine->isSequential());
    } else if (command == Protocol::Remove) {
        reply->send(removeFile(engine, m_servedAccount));
    } else if (command == Protocol::Copy || command == Protocol::Rename
               || command == Protocol::RenameOverwrite || command == Protocol::Link) {
        QString name;
        arguments >> name;
        bool done = false;
        // Each of these commands carries a single name, which is the target; the source is the
        // file name already set on the engine.
        if (command == Protocol::Copy)
            done = engine->copy(name); // not offered by the native engine of this system
        else if (command == Protocol::Rename)
            done = renameFile(engine, name, false, m_servedAccount);
        else if (command == Protocol::RenameOverwrite)
            done = renameFile(engine, name, true, m_servedAccount);
        else
            done = linkFile(engine, name, m_servedAccount);
        reply->send(done);
    } else if (command == Protocol::Mkdir || command == Protocol::Rmdir) {
        QString name;
        bool parents = false;
        arguments >> name >> parents;
        std::optional<QFile::Permissions> permissions;
        // The permissions are an optional last field of the folder-making command. If they are
        // absent, unreadable or equal to NoPermissions, the optional stays empty and makeFolder
        // uses its default mode.
        if (command == Protocol::Mkdir && !arguments.atEnd()) {
            uint perms = Protocol::NoPermissions;
            arguments >> perms;
            if (arguments.status() == QDataStream::Ok && perms != Protocol::NoPermissions)
                permissions = QFile::Permissions::fromInt(int(perms));
        }
        reply->send(command == Protocol::Mkdir ? makeFolder(engine, name, parents, permissions, m_servedAccount)
                                               : removeFolder(engine, name, parents, m_servedAccount));
    } else if (command == Protocol::SetSize) {
        qint64 size = 0;
        arguments >> size;
        reply->send(setSize(engine, size, m_servedAccount));
    } else if (command == Protocol::CaseSensitive) {
        reply->send(engine->caseSensitive());
    } else if (command == Protocol::IsRelativePath) {
        reply->send(engine->isRelativePath());
    } else if (command == Protocol::EntryList || command == Protocol::EntryListIteratorFlags) {
        int filters = 0;
        QStringList nameFilters;
        arguments >> filters >> nameFilters;
        const QDir::Filters dirFilters = QDir::Filters::fromInt(filters);
        // The first command returns the engine's own listing, with the filters passed on to it.
        // The second returns the raw directory entries and leaves the filtering to the receiver.
        reply->send(command == Protocol::EntryList ? engine->entryList(dirFilters, nameFilters)
                                                   : entryList(engine, dirFilters, nameFilters));
    } else if (command == Protocol::FileFlags) {
        int flags = 0;
        arguments >> flags;
        reply->send(int(engine->fileFlags(QAbstractFileEngine::FileFlags::fromInt(flags)).toInt()));
    } else if (command == Protocol::SetPermissions) {
        uint perms = 0;
        arguments >> perms;
        reply->send(setPermissions(engine, perms, m_servedAccount));
    } else if (command == Protocol::FileName) {
        int kind = 0;
        arguments >> kind;
        // The number comes off the wire, so it is forced into the enum's range before the cast: -1
        // becomes 0, and a number that is too large becomes the last valid kind.
        reply->send(engine->fileName(QAbstractFileEngine::FileName(
            std::clamp(kind, 0, int(QAbstractFileEngine::NFileNames) - 1))));
    } else if (command == Protocol::OwnerId || command == Protocol::Owner) {
        int kind = 0;
        arguments >> kind;
        // A value other than OwnerGroup is treated as the user, so the cast from an arbitrary
        // number is avoided.
        const auto owner = kind == QAbstractFileEngine::OwnerGroup ? QAbstractFileEngine::OwnerGroup
                                                                   : QAbstractFileEngine::OwnerUser;
        if (command == Protocol::OwnerId)
            reply->send(engine->ownerId(owner));
        else
            reply->send(engine->owner(owner));
    } else if (command == Protocol::FileTime) {
        int kind = 0;
        arguments >> kind;
        reply->send(engine->fileTime(QAbstractFileEngine::FileTime(
            std::clamp(kind, 0, int(QAbstractFileEngine::ModificationTime)))));
    } else if (command == Protocol::SetFileName) {
        QString name;
        arguments >> name;
        // Sends no reply, unlike most commands. It has to come before those that work on the
        // engine's name, since a new engine has none.
        engine->setFileName(name);
    } else if (command == Protocol::Handle) {
        reply->send(engine->handle());
    } else if (command == Protocol::Read || command == Protocol::ReadLine) {
        qint64 maxlen = 0;
        arguments >> maxlen;
        const bool line = command == Protocol::ReadLine;
        // The reply holds the result and the bytes together, so the caller can tell an error or
        // the end of the file from data without a second command.
        reply->send(readAnswer(maxlen, [engine, line](char *data, qint64 length) {
            return line ? engine->readLine(data, length) : engine->read(data, length);
        }));
    } else if (command == Protocol::Write) {
        QByteArray data;
        arguments >> data;
        reply->send(engine->write(data.constData(), data.size()));
    } else if (command == Protocol::AtEnd) {
        reply->send(engine->atEnd());
    } else if (command == Protocol::Error) {
        // Reports the error the engine holds at this moment, so it should be asked for right after
        // the command that failed, before another one records its own.
        reply->send(int(engine->error()));
    } else if (command == Protocol::ErrorString) {
        reply->send(engine->errorString());
    } else if (command == Protocol::SupportsExtension || command == Protocol::Extension) {
        // Never sent by the service's engine: nothing remote is offered.
    } else if (!command.isEmpty()) {
        qCDebug(lcService) << "Unknown QAbstractFileEngine command:" << command;
    }
}

QList<QVariant> FileEngineRemoteHandler::takeSignals()
{
    return {};
}

PrivilegeManager::HandlerFactory fileEngineHandlerFactory(uint servedAccount)
{
    // The account is captured by value, so the factory stays usable after this call returns, and
    // each handler it makes serves that same account.
    return [servedAccount] { return new FileEngineRemoteHandler(servedAccount); };
}

} // namespace Instora::Service
