/*
 * Carries out file operations through a privileged server, or on a local engine when the thread
 * has no elevation scope. An operation raises the thread's busy count and asks route() for a
 * connection, then sends a command word and its arguments through call(). Bool operations pass
 * their answer to succeeded(), which fetches the server's error over the same connection on
 * failure. The file name is also kept in the local engine, because a new connection begins with a
 * server engine that has not been told it. Directory listings arrive whole and are then walked
 * without further traffic.
 */
#include "privilege/remotefileengine.h"

#include "privilege/elevationscope.h"
#include "privilege/remotefileengineprotocol.h"

#include <QDateTime>

#include <algorithm>
#include <cstring>

namespace Instora::Service {

namespace Protocol = FileEngineProtocol;

namespace {

// A count and not a flag, because guards may nest: one operation inside another goes 0, 1, 2, 1,
// 0, and the thread stays marked until the outer one returns. Being thread-local, it needs no lock
// and leaves other threads unmarked.
thread_local int t_busy = 0;

// Marks the calling thread as working inside a remote engine for its lifetime.
class Busy
{
public:
    Busy() { ++t_busy; }
    ~Busy() { --t_busy; }
    // A copied guard would lower the count without having raised it, and the thread would look
    // idle too early.
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;
};

} // namespace

// RemoteFileEngineHandler::create() declines names while this is true, which keeps the engine's
// own work from starting another engine.
bool RemoteFileEngine::isBusyOnCurrentThread()
{
    return t_busy > 0;
}

// Only sets the type name that is sent when the remote object is created. No connection is made
// until the first operation calls route().
RemoteFileEngine::RemoteFileEngine()
    : RemoteObject(QString(Protocol::QAbstractFileEngine), nullptr)
{
}

// The RemoteObject base is destroyed after the local engine, and its destructor flushes and closes
// the connection.
RemoteFileEngine::~RemoteFileEngine() = default;

// Connects on demand, so true means that the server's engine exists and, once setFileName() has
// run, has been sent the name. On false most callers ask outsideScope() whether the local engine
// may do the work.
bool RemoteFileEngine::route() const
{
    auto *self = const_cast<RemoteFileEngine *>(this);
    // Must be read before connectToServer(), since afterwards a kept connection and a new one look
    // the same.
    const bool wasConnected = isConnectedToServer();
    if (!self->connectToServer())
        return false;
    // m_named is still false during the first setFileName(), which sends the name itself, so the
    // server is not sent an unset name first.
    if (!wasConnected && m_named)
        callRemoteMethodDefaultReply(QString(Protocol::SetFileName), m_local.fileName(DefaultName));
    return true;
}

// Does one full exchange: the word and arguments go out, then the reply is read before anything
// else is sent. T and the argument types must match what the server streams for that word.
template<typename T, typename... Args>
std::optional<T> RemoteFileEngine::call(QLatin1StringView command, const Args &...args) const
{
    const QString word(command);
    writeData(word, args...);
    if (!waitForWritten())
        return std::nullopt;
    // readData() returns a plain T, so false or 0 could be a real answer or a failed read. The
    // state of the connection afterwards tells the two apart.
    T value = readData<T>(word);
    // A failed read drops the connection.
    if (!isConnectedToServer())
        return std::nullopt;
    return value;
}

// Must run right after the failed command, on the same connection, because the error belongs to
// that server engine.
void RemoteFileEngine::takeServerError() const
{
    auto *self = const_cast<RemoteFileEngine *>(this);
    // call() does not route, so a lost connection is not reopened here. A new server engine would
    // know nothing of the failure.
    const std::optional<int> code = call<int>(Protocol::Error);
    // The text is asked for only if the code arrived, which spares a second exchange on a dead
    // channel.
    const std::optional<QString> text = code ? call<QString>(Protocol::ErrorString) : std::nullopt;
    if (!code || !text) {
        self->setError(QFile::UnspecifiedError,
                       QStringLiteral("The privileged server did not answer"));
        return;
    }
    // The code travels as an int, so both processes must number QFile::FileError alike.
    self->setError(QFile::FileError(*code), *text);
}

// The argument is evaluated before the body runs, so the local operation has already finished when
// its error is read.
template<typename R>
R RemoteFileEngine::fromLocal(R result) const
{
    const_cast<RemoteFileEngine *>(this)->setError(m_local.error(), m_local.errorString());
    return result;
}

QString RemoteFileEngine::unreachableServerText(const QString &fileName)
{
    return QStringLiteral("Administrator rights are needed for \"%1\", but the privileged server cannot be "
                          "reached")
        .arg(fileName);
}

// Asked after route() has failed, to choose between local work and refusal.
bool RemoteFileEngine::outsideScope()
{
    return !PrivilegeManager::ElevationScope::isElevatedForCurrentThread();
}

// Work of an elevated thread is done with administrator rights or not at all: once the
// server is gone, nothing falls back to this process's own rights.
template<typename R>
R RemoteFileEngine::unreachable(R failure) const
{
    // The name comes from the local engine, as there is no server to ask for it.
    const_cast<RemoteFileEngine *>(this)->setError(QFile::PermissionsError,
                                                   unreachableServerText(m_local.fileName(DefaultName)));
    return failure;
}

// Treats "no" and "no answer" alike as failure. takeServerError() then separates them: the first
// yields the server's own error, the second the text about a missing answer.
bool RemoteFileEngine::succeeded(const std::optional<bool> &answer) const
{
    if (answer.value_or(false))
        return true;
    takeServerError();
    return false;
}

bool RemoteFileEngine::open(QIODevice::OpenMode openMode, std::optional<QFile::Permissions> permissions)
{
    const Busy busy;
    // QFile does its own buffering above the engine, so the engine is asked not to add a second
    // buffer.
    const QIODevice::OpenMode mode = openMode | QIODevice::Unbuffered;
    if (!route())
        return outsideScope() ? fromLocal(m_local.open(mode, permissions)) : unreachable(false);
    // The caller's permissions stay here: the server creates new files its own way.
    return succeeded(call<bool>(Protocol::Open, int(mode)));
}

bool RemoteFileEngine::close()
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.close()) : unreachable(false);
    return succeeded(call<bool>(Protocol::Close));
}

bool RemoteFileEngine::flush()
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.flush()) : unreachable(false);
    return succeeded(call<bool>(Protocol::Flush));
}

bool RemoteFileEngine::syncToDisk()
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.syncToDisk()) : unreachable(false);
    return succeeded(call<bool>(Protocol::SyncToDisk));
}

qint64 RemoteFileEngine::size() const
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.size()) : unreachable(qint64(0));
    // No answer counts as 0, the same result as for an empty file, and the server's error is not
    // fetched.
    return call<qint64>(Protocol::Size).value_or(0);
}

qint64 RemoteFileEngine::pos() const
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.pos()) : unreachable(qint64(0));
    return call<qint64>(Protocol::Pos).value_or(0);
}

bool RemoteFileEngine::seek(qint64 pos)
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.seek(pos)) : unreachable(false);
    return succeeded(call<bool>(Protocol::Seek, pos));
}

bool RemoteFileEngine::isSequential() const
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.isSequential()) : unreachable(false);
    // Without an answer the file counts as one that can be positioned freely.
    return call<bool>(Protocol::IsSequential).value_or(false);
}

bool RemoteFileEngine::remove()
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.remove()) : unreachable(false);
    return succeeded(call<bool>(Protocol::Remove));
}

bool RemoteFileEngine::copy(const QString &newName)
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.copy(newName)) : unreachable(false);
    return succeeded(call<bool>(Protocol::Copy, newName));
}

bool RemoteFileEngine::rename(const QString &newName)
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.rename(newName)) : unreachable(false);
    return succeeded(call<bool>(Protocol::Rename, newName));
}

bool RemoteFileEngine::renameOverwrite(const QString &newName)
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.renameOverwrite(newName)) : unreachable(false);
    return succeeded(call<bool>(Protocol::RenameOverwrite, newName));
}

bool RemoteFileEngine::link(const QString &newName)
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.link(newName)) : unreachable(false);
    return succeeded(call<bool>(Protocol::Link, newName));
}

bool RemoteFileEngine::mkdir(const QString &dirName, bool createParentDirectories,
                             std::optional<QFile::Permissions> permissions) const
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.mkdir(dirName, createParentDirectories, permissions))
                              : unreachable(false);
    // The packet needs a plain number in this place, and 0 is already a valid value meaning no
    // rights at all. An absent value therefore goes as 0xFFFFFFFF, while owner read and write go
    // as 0x6000.
    const uint perms = permissions ? uint(permissions->toInt()) : Protocol::NoPermissions;
    return succeeded(call<bool>(Protocol::Mkdir, dirName, createParentDirectories, perms));
}

bool RemoteFileEngine::rmdir(const QString &dirName, bool recurseParentDirectories) const
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.rmdir(dirName, recurseParentDirectories))
                              : unreachable(false);
    return succeeded(call<bool>(Protocol::Rmdir, dirName, recurseParentDirectories));
}

bool RemoteFileEngine::setSize(qint64 size)
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.setSize(size)) : unreachable(false);
    return succeeded(call<bool>(Protocol::SetSize, size));
}

bool RemoteFileEngine::caseSensitive() const
{
    const Busy busy;
    // No scope check here: the local engine answers even inside a scope without a server.
    if (!route())
        return fromLocal(m_local.caseSensitive());
    return call<bool>(Protocol::CaseSensitive).value_or(false);
}

bool RemoteFileEngine::isRelativePath() const
{
    const Busy busy;
    // As in caseSensitive(), the local engine answers whenever the call is not routed.
    if (!route())
        return fromLocal(m_local.isRelativePath());
    return call<bool>(Protocol::IsRelativePath).value_or(false);
}

QStringList RemoteFileEngine::entryList(QDir::Filters filters, const QStringList &filterNames) const
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.entryList(filters, filterNames))
                              : unreachable(QStringList());
    return call<QStringList>(Protocol::EntryList, int(filters.toInt()), filterNames).value_or(QStringList());
}

QAbstractFileEngine::FileFlags RemoteFileEngine::fileFlags(FileFlags type) const
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.fileFlags(type)) : unreachable(FileFlags());
    return FileFlags::fromInt(call<int>(Protocol::FileFlags, int(type.toInt())).value_or(0));
}

bool RemoteFileEngine::setPermissions(uint perms)
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.setPermissions(perms)) : unreachable(false);
    return succeeded(call<bool>(Protocol::SetPermissions, perms));
}

QString RemoteFileEngine::fileName(FileName file) const
{
    const Busy busy;
    // The local engine holds every name given to setFileName(), so it can answer without the
    // server, inside a scope too.
    if (!route())
        return fromLocal(m_local.fileName(file));
    return call<QString>(Protocol::FileName, int(file)).value_or(QString());
}

uint RemoteFileEngine::ownerId(FileOwner owner) const
{
    const Busy busy;
    // Refusal yields uint(-2), which is 4294967294, the id Qt uses for an unknown owner.
    if (!route())
        return outsideScope() ? fromLocal(m_local.ownerId(owner)) : unreachable(uint(-2));
    return call<uint>(Protocol::OwnerId, int(owner)).value_or(0);
}

QString RemoteFileEngine::owner(FileOwner owner) const
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.owner(owner)) : unreachable(QString());
    return call<QString>(Protocol::Owner, int(owner)).value_or(QString());
}

QDateTime RemoteFileEngine::fileTime(FileTime time) const
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.fileTime(time)) : unreachable(QDateTime());
    return call<QDateTime>(Protocol::FileTime, int(time)).value_or(QDateTime());
}

// The name goes to both engines. The local copy is what route() sends again after a reconnect and
// what the refusal text quotes.
void RemoteFileEngine::setFileName(const QString &file)
{
    const Busy busy;
    // On a reconnect route() first sends the previous name, as m_local still holds it, and this
    // call then replaces it with the new one.
    if (route())
        callRemoteMethodDefaultReply(QString(Protocol::SetFileName), file);
    // Done even when routing failed, so that later local work and later connections have the name.
    m_local.setFileName(file);
    m_named = true;
}

int RemoteFileEngine::handle() const
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.handle()) : unreachable(-1);
    return -1;
}

// Fetches all names in one exchange, so changes made to the directory during the walk do not show.
// The engine keeps no pointer to the iterator it returns.
QAbstractFileEngine::Iterator *RemoteFileEngine::beginEntryList(QDir::Filters filters,
                                                                const QStringList &filterNames)
{
    const Busy busy;
    // A refusal still returns an iterator, with no entries, so a caller that walks it stops at
    // once and finds the reason in the engine's error.
    if (!route())
        return outsideScope()
                   ? fromLocal(m_local.beginEntryList(filters, filterNames))
                   : unreachable<Iterator *>(new RemoteFileEngineIterator(filters, filterNames, {}));
    QStringList entries = call<QStringList>(Protocol::EntryListIteratorFlags, int(filters.toInt()),
                                            filterNames)
                              .value_or(QStringList());
    // A null QString compares equal to an empty one, so both kinds go: "a", "", "b" becomes "a",
    // "b".
    entries.removeAll(QString());
    return new RemoteFileEngineIterator(filters, filterNames, entries);
}

// The end of a listing is told by hasNext(), so there is no end iterator to give.
QAbstractFileEngine::Iterator *RemoteFileEngine::endEntryList()
{
    return nullptr;
}

// Shared by read() and readLine(), which have already routed and hold the busy guard. Returns the
// bytes placed in data, or -1 if the very first exchange fails.
qint64 RemoteFileEngine::readChunks(QLatin1StringView command, char *data, qint64 maxlen)
{
    using Answer = std::pair<qint64, QByteArray>;
    if (maxlen <= 0)
        return 0;
    qint64 total = 0;
    // One command for a line; a read longer than a packet may carry goes in chunks.
    const bool line = command == Protocol::ReadLine;
    do {
        // A read of 40 MiB asks for 16, 16 and 8 MiB. MaxChunk also caps a line, so a longer one
        // comes back in pieces over several calls.
        const qint64 wanted = std::min(maxlen - total, MaxChunk);
        const std::optional<Answer> answer = call<Answer>(command, wanted);
        // Bytes already copied are reported as a short read, since -1 would hide them from the
        // caller. The error is taken only when there is nothing to return.
        if (!answer || answer->first < 0) {
            if (total > 0)
                return total;
            takeServerError();
            return -1;
        }
        // Takes the smallest of the count claimed, the count asked for and the bytes received, so
        // the copy stays inside both buffers. With 100 claimed, 50 asked for and 30 received, 30
        // are copied.
        const qint64 got = std::min({answer->first, wanted, qint64(answer->second.size())});
        if (got > 0)
            std::memcpy(data + total, answer->second.constData(), size_t(got));
        total += got;
        // A short chunk means that no more data is at hand now, so another request is spared. A
        // line ends after one command in any case, or the next line would be joined to it.
        if (got < wanted || line)
            break;
    } while (total < maxlen);
    return total;
}

qint64 RemoteFileEngine::read(char *data, qint64 maxlen)
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.read(data, maxlen)) : unreachable(qint64(-1));
    return readChunks(Protocol::Read, data, maxlen);
}

qint64 RemoteFileEngine::readLine(char *data, qint64 maxlen)
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.readLine(data, maxlen)) : unreachable(qint64(-1));
    return readChunks(Protocol::ReadLine, data, maxlen);
}

// Sends the data in chunks of at most MaxChunk and returns how much the server took, which may be
// less than len.
qint64 RemoteFileEngine::write(const char *data, qint64 len)
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.write(data, len)) : unreachable(qint64(-1));
    if (len <= 0)
        return 0;
    qint64 total = 0;
    do {
        const qint64 chunk = std::min(len - total, MaxChunk);
        // QByteArray copies the chunk, so the caller's buffer is not referenced by the packet.
        const std::optional<qint64> written
            = call<qint64>(Protocol::Write, QByteArray(data + total, chunk));
        // As in readChunks(), earlier progress is reported before an error: if 16 of 20 MiB were
        // written and the second command fails, the result is 16 MiB.
        if (!written || *written < 0) {
            if (total > 0)
                return total;
            takeServerError();
            return -1;
        }
        // The count is capped at the chunk, so total cannot pass len and the next offset stays
        // inside data.
        total += std::min(*written, chunk);
        // After a partial write the loop must stop, because the next chunk would begin beyond
        // bytes that were not written.
        if (*written < chunk)
            break;
    } while (total < len);
    return total;
}

bool RemoteFileEngine::extension(Extension extension, const ExtensionOption *option,
                                 ExtensionReturn *output)
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.extension(extension, option, output)) : unreachable(false);
    // No extension is offered on a routed file, memory mapping included, as the open file lives in
    // another process.
    return false;
}

bool RemoteFileEngine::supportsExtension(Extension extension) const
{
    const Busy busy;
    if (!route())
        return outsideScope() ? fromLocal(m_local.supportsExtension(extension)) : unreachable(false);
    // Must agree with extension(), which refuses them all when routed.
    return false;
}

// ---------------------------------------------------------------------------------------

RemoteFileEngineIterator::RemoteFileEngineIterator(QDir::Filters filters,
                                                   const QStringList &nameFilters,
                                                   const QStringList &entries)
    : QAbstractFileEngineIterator(filters, nameFilters), m_entries(entries)
{
}

RemoteFileEngineIterator::~RemoteFileEngineIterator() = default;

bool RemoteFileEngineIterator::hasNext() const
{
    // The index starts at -1, before the first entry. With two entries it passes at -1 and 0 and
    // stops at 1; with none, -1 < -1 is false at once. The size is signed, so subtracting 1 from 0
    // does not wrap.
    return m_index < m_entries.size() - 1;
}

QString RemoteFileEngineIterator::next()
{
    if (!hasNext())
        return QString();
    // The index has to move first, because currentFilePath() of the base class builds the path
    // from currentFileName().
    ++m_index;
    return currentFilePath();
}

QString RemoteFileEngineIterator::currentFileName() const
{
    // Before the first next() the index is -1, and at() may not be called with it, so the name is
    // null then.
    return m_index >= 0 && m_index < m_entries.size() ? m_entries.at(m_index) : QString();
}

} // namespace Instora::Service
