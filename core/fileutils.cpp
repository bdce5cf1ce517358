#include "core/fileutils.h"

#include "core/error.h"
#include "core/keptfile.h"
#include "core/regularfile.h"
#include "core/replacementfile.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGlobalStatic>
#include <QMutexLocker>
#include <QRandomGenerator64>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QTimer>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Instora::Core {

static_assert(static_cast<int>(DefaultFilePermissions::Executable)
              == (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                  | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser
                  | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                  | QFileDevice::ReadOther | QFileDevice::ExeOther).toInt());
static_assert(static_cast<int>(DefaultFilePermissions::NonExecutable)
              == (QFileDevice::ReadOwner | QFileDevice::WriteOwner
                  | QFileDevice::ReadUser | QFileDevice::WriteUser
                  | QFileDevice::ReadGroup | QFileDevice::ReadOther).toInt());

namespace {

Q_GLOBAL_STATIC(FileGuard, globalFileGuard)

void fail(const QString &message, bool ignoreErrors)
{
    if (!ignoreErrors)
        throw Error(message);
    qWarning().noquote() << message;
}

// Removes one file or link (a link as a link). When the first attempt fails and the
// file is not writable, tries once more with the owner's write bit added; a link is
// never given permissions, as that would change its target instead.
void removeEntry(const QFileInfo &entry, bool ignoreErrors)
{
    QFile file(entry.filePath());
    if (file.remove())
        return;
    const QString firstError = file.errorString();

    if (!entry.isSymLink()) {
        constexpr QFileDevice::Permissions userBits =
            QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser;
        const QFileDevice::Permissions current = file.permissions();
        // The User bits describe the current user's access, not the file's mode: leave
        // them out of what is written back.
        const QFileDevice::Permissions mode = current & ~userBits;
        if (!current.testFlag(QFileDevice::WriteUser)
            && file.setPermissions(mode | QFileDevice::WriteOwner)) {
            if (file.remove())
                return;
            file.setPermissions(mode); // leave it as it was found
        }
    }

    fail(QCoreApplication::translate("Instora", "Cannot remove file \"%1\": %2")
             .arg(QDir::toNativeSeparators(file.fileName()), firstError),
         ignoreErrors);
}

const QStringList &sizeUnits()
{
    static const QStringList units{
        QCoreApplication::translate("Instora", "bytes"),
        QCoreApplication::translate("Instora", "KB"),
        QCoreApplication::translate("Instora", "MB"),
        QCoreApplication::translate("Instora", "GB"),
        QCoreApplication::translate("Instora", "TB"),
        QCoreApplication::translate("Instora", "PB"),
        QCoreApplication::translate("Instora", "EB"),
        QCoreApplication::translate("Instora", "ZB"),
        QCoreApplication::translate("Instora", "YB"),
    };
    return units;
}

bool existsOrIsLink(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

// ---------------------------------------------------------------------------------
// DirectoryGuard

DirectoryGuard::DirectoryGuard(const QString &path)
    : m_path(QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')))
{
}

DirectoryGuard::~DirectoryGuard()
{
    if (!m_created || m_released)
        return;
    // Only the folder itself, and only when empty: what is inside may not be ours.
    if (!QDir().rmdir(m_path))
        qWarning() << "Cannot delete directory" << m_path;
}

QStringList DirectoryGuard::tryCreate()
{
    if (m_path.isEmpty())
        return {};

    const QFileInfo info(m_path);
    if (info.exists()) {
        if (info.isDir())
            return {};
        throw Error(QCoreApplication::translate("DirectoryGuard",
                                                "Path \"%1\" exists but is not a directory.")
                        .arg(QDir::toNativeSeparators(m_path)));
    }

    QStringList missing;
    QString current = QDir::cleanPath(m_path);
    while (!current.isEmpty() && !QFileInfo::exists(current)) {
        missing.prepend(QFileInfo(current).absoluteFilePath());
        const qsizetype slash = current.lastIndexOf(QLatin1Char('/'));
        if (slash < 0)
            break; // a relative name: the rest is the working folder, which exists
        current = current.left(slash);
    }

    m_created = createDirectoryWithParents(
        m_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                    | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                    | QFileDevice::ExeOther);
    if (!m_created) {
        throw Error(QCoreApplication::translate("DirectoryGuard", "Cannot create directory \"%1\".")
                        .arg(QDir::toNativeSeparators(m_path)));
    }
    return missing;
}

void DirectoryGuard::release()
{
    m_released = true;
}

// ---------------------------------------------------------------------------------
// FileGuard

FileGuard *FileGuard::globalObject()
{
    return globalFileGuard();
}

bool FileGuard::tryLock(const QString &path)
{
    QMutexLocker locker(&m_mutex);
    if (path.isEmpty() || m_paths.contains(path))
        return false;
    m_paths.append(path);
    return true;
}

void FileGuard::release(const QString &path)
{
    QMutexLocker locker(&m_mutex);
    m_paths.removeOne(path);
}

FileGuardLocker::FileGuardLocker(const QString &path, FileGuard *guard)
    : m_path(path)
    , m_guard(guard)
{
    // An empty path is never granted and a missing guard has nothing to grant: waiting
    // would never end, so such a locker holds nothing.
    if (!m_guard || m_path.isEmpty())
        return;

    if (m_guard->tryLock(m_path)) {
        m_held = true;
        return;
    }

    QEventLoop loop;
    QTimer timer;
    timer.setInterval(100);
    QObject::connect(&timer, &QTimer::timeout, &loop, [this, &loop] {
        if (m_guard->tryLock(m_path)) {
            m_held = true;
            loop.quit();
        }
    });
    timer.start();
    loop.exec();
}

FileGuardLocker::~FileGuardLocker()
{
    if (m_held)
        m_guard->release(m_path);
}

// ---------------------------------------------------------------------------------
// Removal

void removeDirectory(const QString &path, bool ignoreErrors)
{
    if (path.isEmpty())
        return;

    const QFileInfo top(path);
    if (top.isSymLink()) {
        // Never walk through a link: what it points to is not part of this tree.
        removeEntry(top, ignoreErrors);
        return;
    }

    // Folders only, links to folders neither listed nor entered.
    QStringList folders;
    QDirIterator it(path, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString folder = it.next();
        folders.prepend(folder);
        removeFiles(folder, ignoreErrors);
    }
    folders.append(path);
    removeFiles(path, ignoreErrors);

    // Innermost first, the top folder last.
    for (const QString &folder : std::as_const(folders)) {
        if (!QFileInfo::exists(path))
            continue;
        errno = 0;
        if (QDir().rmdir(folder))
            continue;
        const int error = errno;
        fail(QCoreApplication::translate("Instora", "Cannot remove directory \"%1\": %2")
                 .arg(QDir::toNativeSeparators(folder), qt_error_string(error)),
             ignoreErrors);
    }
}

void removeFiles(const QString &path, bool ignoreErrors)
{
    // A link is not a folder of ours; listing it would reach into its target.
    if (QFileInfo(path).isSymLink())
        return;

    // With QDir::System, so that a link whose target is gone (perhaps removed a moment
    // ago with the rest of the tree) is listed and removed too; sockets, pipes and
    // devices are listed and left.
    const QFileInfoList entries =
        QDir(path).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                 QDir::NoSort);
    for (const QFileInfo &entry : entries) {
        if (entry.isSymLink() || entry.isFile())
            removeEntry(entry, ignoreErrors);
    }
}

// ---------------------------------------------------------------------------------
// Permissions and folders

bool setDefaultFilePermissions(const QString &fileName, DefaultFilePermissions permissions)
{
    QFile file(fileName);
    return setDefaultFilePermissions(&file, permissions);
}

bool setDefaultFilePermissions(QFile *file, DefaultFilePermissions permissions)
{
    if (!file)
        return false;
    if (!file->exists()) {
        qWarning() << "Target" << file->fileName() << "does not exists.";
        return false;
    }
    const auto wanted = QFileDevice::Permissions::fromInt(static_cast<int>(permissions));
    if (file->permissions() == wanted || file->setPermissions(wanted))
        return true;
    qWarning() << "Cannot set default permissions for target" << file->fileName() << ":"
               << file->errorString();
    return false;
}

bool createDirectoryWithParents(const QString &path,
                                std::optional<QFileDevice::Permissions> permissions)
{
    if (path.isEmpty())
        return false;
    if (QFileInfo(path).isDir())
        return true;
    if (QDir(path).isRoot())
        return false;

    // Another thread or program may make the same folder at any moment, also between a
    // look and the mkdir: a folder that is there after a failed mkdir counts as made.
    const auto makeOne = [&path, &permissions] {
        return (permissions ? QDir().mkdir(path, *permissions) : QDir().mkdir(path)) || QFileInfo(path).isDir();
    };

    if (makeOne())
        return true;
    if (!createDirectoryWithParents(QFileInfo(path).absolutePath(), permissions))
        return false;
    return makeOne();
}

// ---------------------------------------------------------------------------------
// Names and texts

namespace {

// Where writing "through" path lands: path itself, or the end of the links it names (a
// missing end is where a new file is made). Empty when the links do not end.
QString endOfLinks(const QString &path)
{
    // As many links as the kernel follows in one lookup.
    constexpr int MaxLinks = 40;
    QString current = QFileInfo(path).absoluteFilePath();
    for (int hop = 0; hop <= MaxLinks; ++hop) {
        struct stat entry = {};
        if (::lstat(QFile::encodeName(current).constData(), &entry) != 0 || !S_ISLNK(entry.st_mode))
            return current;
        char target[PATH_MAX];
        const ssize_t size = ::readlink(QFile::encodeName(current).constData(), target, sizeof target - 1);
        if (size <= 0)
            return {};
        const QString text = QFile::decodeName(QByteArray(target, size));
        current = text.startsWith(QLatin1Char('/')) ? text
                                                     : QFileInfo(current).absolutePath() + QLatin1Char('/') + text;
    }
    return {};
}

} // namespace

namespace {

// The way of replaceFileContent; `write` fills the new file, with the reason in its
// second argument when it cannot.
bool replaceFile(const QString &path, const std::function<bool(ReplacementFile &, QString *)> &write,
                 QString *error, const std::function<bool(int fd)> &prepare)
{
    const auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    // Never onto a device, a FIFO or a folder, nor through a link to one.
    if (!isReplaceableFile(path, error))
        return false;
    const QString target = endOfLinks(path);
    if (target.isEmpty())
        return fail(QString::fromLocal8Bit(std::strerror(ELOOP)));
    const QFileInfo targetInfo(target);
    const int folder = ::open(QFile::encodeName(targetInfo.absolutePath()).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    const UniqueFd folderCloser(folder);
    const QByteArray name = QFile::encodeName(targetInfo.fileName());

    // The new file keeps the old one's permissions; a new one gets the usual ones.
    struct stat old = {};
    const bool existed = ::fstatat(folder, name.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
    // A file its owner made read-only is not replaced behind its back.
    if (existed && ::faccessat(folder, name.constData(), W_OK, AT_EACCESS) != 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    ReplacementFile file;
    QString reason;
    if (!file.open(folder, name, existed ? 0600 : 0666, &reason))
        return fail(reason);
    if (existed && ::fchmod(file.handle(), old.st_mode & 07777) != 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (prepare && !prepare(file.handle()))
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (!write(file, &reason) || !file.publish(true, &reason))
        return fail(reason);
    return true;
}

} // namespace

bool replaceFileContent(const QString &path, const QByteArray &content, QString *error,
                        const std::function<bool(int fd)> &prepare)
{
    return replaceFile(
        path,
        [&content](ReplacementFile &file, QString *reason) {
            return file.write(content.constData(), content.size(), reason);
        },
        error, prepare);
}

bool replaceFileContentWith(const QString &path, const std::function<bool(QIODevice *device)> &write,
                            QString *error)
{
    return replaceFile(
        path,
        [&write](ReplacementFile &file, QString *reason) {
            QFile device;
            if (device.open(file.handle(), QIODevice::WriteOnly, QFileDevice::DontCloseHandle) && write(&device)
                && device.flush())
                return true;
            *reason = device.errorString();
            return false;
        },
        error, {});
}

QString generateTemporaryFileName(const QString &templateName)
{
    if (templateName.isEmpty()) {
        QTemporaryFile file;
        if (!file.open()) {
            throw Error(QCoreApplication::translate("Instora", "Cannot open temporary file: %1")
                            .arg(file.errorString()));
        }
        return file.fileName(); // the file goes with `file`
    }
    return Internal::temporaryFileNameWithSuffix(templateName, generateSuffix());
}

QString Internal::temporaryFileNameWithSuffix(const QString &templateName, const QString &suffix)
{
    for (qint64 n = 1;; ++n) {
        // In one pass: a template may itself contain "%1" or "%2", which must stay as
        // they are (a second arg() call would fill them in, even in a folder name).
        const QString name = templateName + QStringLiteral(".tmp.") + suffix + QLatin1Char('.')
            + QString::number(n);
        if (existsOrIsLink(name))
            continue;
        // Exclusive creation: never open a file (or follow a link) that someone else
        // put there after the check.
        QFile file(name);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            if (existsOrIsLink(name))
                continue; // taken in the meantime: try the next number
            throw Error(QCoreApplication::translate("Instora",
                                                    "Cannot open temporary file for template %1: %2")
                            .arg(templateName, file.errorString()));
        }
        file.close();
        file.remove();
        return name;
    }
}

QString generateSuffix()
{
    static const QString alphabet =
        QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890");
    QRandomGenerator *generator = QRandomGenerator64::global();
    QString suffix;
    suffix.reserve(5);
    for (int i = 0; i < 5; ++i)
        suffix.append(alphabet.at(generator->generate() % alphabet.size()));
    return suffix;
}

QString humanReadableSize(const qint64 &size, int precision)
{
    const QStringList &units = sizeUnits();
    // Through double, so that the smallest qint64 has a magnitude too.
    double value = std::fabs(static_cast<double>(size));
    qsizetype unit = 0;
    while (value >= 1024.0 && unit + 1 < units.size()) {
        value /= 1024.0;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(QString::number(value, 'f', precision), units.at(unit));
}

bool isPlainFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

std::optional<QByteArray> readRegularFile(const QString &path, qint64 maxBytes, QString *error)
{
    const auto fail = [error](const QString &reason) -> std::optional<QByteArray> {
        if (error)
            *error = reason;
        return std::nullopt;
    };
    const QString tooLarge = QCoreApplication::translate("FileUtils", "larger than the %1 byte limit")
                                 .arg(QString::number(maxBytes));
    if (path.isEmpty())
        return fail(QCoreApplication::translate("FileUtils", "No file name specified"));

    static const QRegularExpression enginePath(QStringLiteral("^(:|[A-Za-z][A-Za-z0-9+.-]*://)"));
    if (enginePath.match(path).hasMatch()) {
        // A resource or a path of one of the process's file engines: no device behind it.
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return fail(file.errorString());
        const QByteArray bytes = file.read(maxBytes + 1);
        if (bytes.size() > maxBytes)
            return fail(tooLarge);
        return bytes;
    }

    QString reason;
    const int fd = openRegularFile(path, O_RDONLY, 0, &reason);
    if (fd < 0)
        return fail(reason);
    const UniqueFd closer(fd);
    struct stat info = {};
    if (::fstat(fd, &info) != 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (info.st_size > maxBytes)
        return fail(tooLarge);
    // The file may still grow while it is read: never more than the cap plus one byte.
    QByteArray bytes(qsizetype(info.st_size) + 1, Qt::Uninitialized);
    qsizetype filled = 0;
    while (true) {
        if (filled == bytes.size()) {
            if (filled > maxBytes)
                return fail(tooLarge);
            bytes.resize(qMin<qint64>(maxBytes + 1, qint64(filled) * 2 + 4096));
        }
        const ssize_t n = ::read(fd, bytes.data() + filled, size_t(bytes.size() - filled));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(QString::fromLocal8Bit(std::strerror(errno)));
        if (n == 0)
            break;
        filled += n;
    }
    if (filled > maxBytes)
        return fail(tooLarge);
    bytes.truncate(filled);
    return bytes;
}

} // namespace Instora::Core
