#include "privilege/fileengineremotehandler.h"

#include "core/logging.h"
#include "privilege/remotefileengineprotocol.h"

#include <QtCore/private/qfsfileengine_p.h>

#include <QDateTime>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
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

std::pair<qint64, QByteArray> readAnswer(qint64 maxlen, const auto &readFunction)
{
    const qint64 wanted = std::clamp<qint64>(maxlen, 0, MaxReadChunk);
    QByteArray bytes(wanted, Qt::Uninitialized);
    const qint64 result = readFunction(bytes.data(), wanted);
    if (result > 0)
        bytes.truncate(result);
    else
        bytes.fill('\0');
    return {result, bytes};
}

// Opens the engine's file. Root writes for another account into folders that account
// may change: a file opened for writing is never reached through a link at its last
// component, and the file is opened here, with O_NOFOLLOW, so no check can be raced.
bool openFile(ServerFileEngine *engine, QIODevice::OpenMode mode)
{
    if (!(mode & QIODevice::WriteOnly))
        return engine->open(mode, std::nullopt);
    int flags = O_CLOEXEC | O_NOFOLLOW | ((mode & QIODevice::ReadOnly) ? O_RDWR : O_WRONLY);
    if (!(mode & QIODevice::ExistingOnly))
        flags |= O_CREAT;
    if (mode & QIODevice::NewOnly)
        flags |= O_EXCL;
    if (mode & QIODevice::Append)
        flags |= O_APPEND;
    // As QFile does it: writing without reading or appending replaces the content.
    if ((mode & QIODevice::Truncate) || !(mode & (QIODevice::ReadOnly | QIODevice::Append | QIODevice::NewOnly)))
        flags |= O_TRUNC;
    const QByteArray path = QFile::encodeName(engine->fileName(QAbstractFileEngine::DefaultName));
    const int fd = ::open(path.constData(), flags, 0666);
    if (fd < 0) {
        const int cause = errno;
        engine->setError(QFile::OpenError, cause == ELOOP ? QStringLiteral("The file is a symbolic link")
                                                          : QString::fromLocal8Bit(std::strerror(cause)));
        return false;
    }
    return engine->openDescriptor(mode, fd);
}

} // namespace

FileEngineRemoteHandler::FileEngineRemoteHandler() = default;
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
        reply->send(openFile(engine, QIODevice::OpenMode::fromInt(mode) | QIODevice::Unbuffered));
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
        reply->send(engine->remove());
    } else if (command == Protocol::Copy || command == Protocol::Rename
               || command == Protocol::RenameOverwrite || command == Protocol::Link) {
        QString name;
        arguments >> name;
        bool done = false;
        if (command == Protocol::Copy)
            done = engine->copy(name);
        else if (command == Protocol::Rename)
            done = engine->rename(name);
        else if (command == Protocol::RenameOverwrite)
            done = engine->renameOverwrite(name);
        else
            done = engine->link(name);
        reply->send(done);
    } else if (command == Protocol::Mkdir || command == Protocol::Rmdir) {
        QString name;
        bool parents = false;
        arguments >> name >> parents;
        std::optional<QFile::Permissions> permissions;
        if (command == Protocol::Mkdir && !arguments.atEnd()) {
            uint perms = Protocol::NoPermissions;
            arguments >> perms;
            if (arguments.status() == QDataStream::Ok && perms != Protocol::NoPermissions)
                permissions = QFile::Permissions::fromInt(int(perms));
        }
        errno = 0;
        const bool done = command == Protocol::Mkdir ? engine->mkdir(name, parents, permissions)
                                                     : engine->rmdir(name, parents);
        const int cause = errno;
        if (!done) {
            engine->setError(QFile::UnspecifiedError,
                             cause ? QString::fromLocal8Bit(std::strerror(cause))
                                   : QStringLiteral("Unknown error"));
        }
        reply->send(done);
    } else if (command == Protocol::SetSize) {
        qint64 size = 0;
        arguments >> size;
        reply->send(engine->setSize(size));
    } else if (command == Protocol::CaseSensitive) {
        reply->send(engine->caseSensitive());
    } else if (command == Protocol::IsRelativePath) {
        reply->send(engine->isRelativePath());
    } else if (command == Protocol::EntryList || command == Protocol::EntryListIteratorFlags) {
        int filters = 0;
        QStringList nameFilters;
        arguments >> filters >> nameFilters;
        const QDir::Filters dirFilters = QDir::Filters::fromInt(filters);
        reply->send(command == Protocol::EntryList ? engine->entryList(dirFilters, nameFilters)
                                                   : entryList(engine, dirFilters, nameFilters));
    } else if (command == Protocol::FileFlags) {
        int flags = 0;
        arguments >> flags;
        reply->send(int(engine->fileFlags(QAbstractFileEngine::FileFlags::fromInt(flags)).toInt()));
    } else if (command == Protocol::SetPermissions) {
        uint perms = 0;
        arguments >> perms;
        reply->send(engine->setPermissions(perms));
    } else if (command == Protocol::FileName) {
        int kind = 0;
        arguments >> kind;
        reply->send(engine->fileName(QAbstractFileEngine::FileName(
            std::clamp(kind, 0, int(QAbstractFileEngine::NFileNames) - 1))));
    } else if (command == Protocol::OwnerId || command == Protocol::Owner) {
        int kind = 0;
        arguments >> kind;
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
        engine->setFileName(name);
    } else if (command == Protocol::Handle) {
        reply->send(engine->handle());
    } else if (command == Protocol::Read || command == Protocol::ReadLine) {
        qint64 maxlen = 0;
        arguments >> maxlen;
        const bool line = command == Protocol::ReadLine;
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

PrivilegeManager::HandlerFactory fileEngineHandlerFactory()
{
    return [] { return new FileEngineRemoteHandler; };
}

} // namespace Instora::Service
