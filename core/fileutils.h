#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QIODevice>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QFile;

namespace Instora::Core {

// Creates an extraction target folder and takes it away again when the extraction
// fails. Usage: construct on the absolute target folder, call tryCreate(), extract,
// and call release() once the extraction succeeded; an exception on the way leaves
// the guard to clean up.
class DirectoryGuard
{
public:
    // Every backslash in the path is turned into a slash.
    explicit DirectoryGuard(const QString &path);
    ~DirectoryGuard();

    // Creates the folder and its missing parents (mode 0755) and returns the folders
    // that did not exist before, outermost first. An empty path or an existing folder
    // gives an empty list and nothing is created. Throws Core::Error when the path is
    // something other than a folder or the folder cannot be created.
    QStringList tryCreate();

    // The caller keeps the folder: the destructor leaves it.
    void release();

private:
    Q_DISABLE_COPY_MOVE(DirectoryGuard)

    QString m_path;
    bool m_created = false;
    bool m_released = false;
};

// Keeps two writers from working on the same path at the same time. Paths are
// compared exactly (no normalisation), so callers pass absolute paths.
class FileGuard
{
public:
    FileGuard() = default;
    ~FileGuard() = default;

    // The process-wide guard, created on first use; null once it has been destroyed
    // at program exit.
    static FileGuard *globalObject();

    // Takes the path when nobody holds it. An empty path is never granted.
    bool tryLock(const QString &path);
    // Gives the path back; a path that is not held is ignored.
    void release(const QString &path);

private:
    Q_DISABLE_COPY_MOVE(FileGuard)

    QMutex m_mutex;
    QStringList m_paths;
};

// Holds a path of a FileGuard for its lifetime. The constructor waits, running a
// local event loop on the calling thread and retrying every 100 ms, until the path is
// free; there is no time-out. With an empty path or a null guard nothing can ever be
// held, so the constructor returns at once and the locker holds nothing.
class FileGuardLocker
{
public:
    FileGuardLocker(const QString &path, FileGuard *guard);
    ~FileGuardLocker();

private:
    Q_DISABLE_COPY_MOVE(FileGuardLocker)

    QString m_path;
    FileGuard *m_guard = nullptr;
    bool m_held = false;
};

// The two permission sets given to installed files and folders.
enum class DefaultFilePermissions : int {
    // rwxr-xr-x: folders and executables
    Executable = 0x7755,
    // rw-r--r--: data files
    NonExecutable = 0x6644,
};

// Removes a folder tree, hidden entries included. Links are never followed: a link
// is removed as a link, whatever it points to (also when its target is missing), and a
// path that is itself a link is removed as such. Entries that are neither files,
// folders nor links (sockets, pipes, devices) are left in place, so their folder
// cannot be removed. Throws Core::Error at the first failure, or, with ignoreErrors,
// logs each failure as a warning and goes on. A missing folder is left alone.
void removeDirectory(const QString &path, bool ignoreErrors = false);

// Removes the plain files and links directly inside a folder (links as links). A file
// that cannot be removed and is not writable gets the owner's write permission for a
// second attempt; when that fails too, its permissions are put back. Failures are
// thrown as Core::Error, or logged as warnings with ignoreErrors.
void removeFiles(const QString &path, bool ignoreErrors = false);

// Gives an existing file or folder one of the default permission sets. Returns false,
// with a warning, when it does not exist or the permissions cannot be set.
bool setDefaultFilePermissions(const QString &fileName, DefaultFilePermissions permissions);
bool setDefaultFilePermissions(QFile *file, DefaultFilePermissions permissions);

// Creates a folder and its missing parents, each with the given permissions (reduced by
// the umask) or the system default. True when the folder exists afterwards; an existing
// file at the path gives false.
bool createDirectoryWithParents(const QString &path,
                                std::optional<QFileDevice::Permissions> permissions = std::nullopt);

// Replaces the file at `path` with `content`: the new bytes are written and flushed to
// disk in a file of their own in the same folder (ReplacementFile), which takes the old
// one's place only once whole. Any failure (a full disk, a file size limit, a folder
// that cannot be written) leaves the old file as it was and gives false with the reason
// in *error (may be null). A link at `path` stays a link and its target is replaced; the
// new file keeps the old one's permissions, and a file this process may not write (a
// read-only one) is not replaced. Only a regular file is replaced: a path that
// is (or links to) a FIFO, a device or a folder is refused and left as it is. `prepare`,
// when given, runs on the descriptor of the new file before anything is written (to set
// its owner or permissions); false from it ends the write, with errno saying why.
// Every atomic replace of a file in the project goes through here.
bool replaceFileContent(const QString &path, const QByteArray &content, QString *error = nullptr,
                        const std::function<bool(int fd)> &prepare = {});

// replaceFileContent for content that is written as it is made: `write` puts it into the
// new file through `device`; false from it ends the write and leaves the old file.
bool replaceFileContentWith(const QString &path, const std::function<bool(QIODevice *device)> &write,
                            QString *error = nullptr);

// Returns a file name that no file has at the time of the call: "<template>.tmp.<five
// random letters or digits>.<n>" with the first free n from 1, or, for an empty
// template, a name in the system's temporary folder. Throws Core::Error when the probe
// file cannot be created.
//
// The name can be taken by someone else between this call and the moment the caller
// creates the file, so callers in this project create the file exclusively
// (QIODevice::NewOnly or QTemporaryFile) and never open an existing file of that name.
QString generateTemporaryFileName(const QString &templateName = QString());

// Five random characters from [a-zA-Z0-9], drawn from the securely seeded generator.
QString generateSuffix();

// "<number> <unit>": the magnitude of the size (the sign is dropped) in bytes, KB, MB,
// ... YB (steps of 1024), with `precision` digits after the point. The unit is chosen
// before rounding, so 1048575 at precision 2 is "1024.00 KB".
QString humanReadableSize(const qint64 &size, int precision);

// One plain path component: not empty, not "." or "..", without "/" or a NUL
// character, so joined to a folder it names an entry of that folder and nothing else.
bool isPlainFileName(const QString &name);

// Reads a file that a client or a user named, whole, but only when it is a regular file
// of at most maxBytes. The path is opened without blocking (a FIFO or a device can
// neither hang the caller nor feed it endlessly) and judged on what was opened. A path
// through Qt's file engines ("installer://...") is read through QFile, within the same
// cap. Returns nothing, with the reason in `error`, otherwise.
std::optional<QByteArray> readRegularFile(const QString &path, qint64 maxBytes, QString *error);

namespace Internal {
// generateTemporaryFileName for a template with a known suffix (tests use it to
// see the counting).
QString temporaryFileNameWithSuffix(const QString &templateName, const QString &suffix);
} // namespace Internal

} // namespace Instora::Core
