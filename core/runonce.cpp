#include "core/runonce.h"

#include "core/fdio.h"
#include "core/fileutils.h"
#include "core/regularfile.h"
#include "core/logging.h"
#include "core/processutils.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Instora::Core {

namespace {

// How often lock() starts again when the file it locked was removed by the previous
// holder in the meantime.
constexpr int MaxLockAttempts = 16;

std::atomic<Internal::LockFileOpenedHook> s_lockFileOpenedHook{nullptr};

QString systemErrorText(int error)
{
    return qt_error_string(error);
}

// What stands in the place of the lock file at `path` when that is why it cannot be
// used, as a person would say it; empty when a file (or nothing) is there.
QString unusableReason(const QByteArray &path)
{
    struct stat status;
    if (::lstat(path.constData(), &status) != 0 || S_ISREG(status.st_mode))
        return {};
    if (S_ISLNK(status.st_mode))
        return QStringLiteral("a symbolic link is in its place");
    if (S_ISDIR(status.st_mode))
        return QStringLiteral("a folder is in its place");
    return QStringLiteral("something that is not a file is in its place");
}

} // namespace

class LockFile::Private
{
public:
    QString errorString;
    LockFile::Failure failure = LockFile::Failure::None;
    QString path;
    int fd = -1;
    bool locked = false;

    QByteArray encodedPath() const { return QFile::encodeName(path); }
    QString nativePath() const { return QDir::toNativeSeparators(path); }
    void closeDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

LockFile::LockFile(const QString &path)
    : d(std::make_unique<Private>())
{
    d->path = path;
}

LockFile::~LockFile()
{
    d->closeDescriptor();
}

bool LockFile::lock()
{
    if (d->locked)
        return true;
    d->errorString.clear();
    d->failure = Failure::None;
    errno = 0;

    // The path is used byte for byte as given: Linux file systems do not normalise
    // Unicode, so any conversion would name a different file.
    const QByteArray path = d->encodedPath();
    for (int attempt = 1;; ++attempt) {
        // Opened like every file the product opens by a name a user can change: a FIFO,
        // a device, a folder or a link in its place is refused at once, never waited on.
        QString reason;
        d->fd = openRegularFile(d->path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600, &reason);
        if (d->fd < 0) {
            const QString inPlace = unusableReason(path);
            d->errorString = QCoreApplication::translate("LockFile",
                                                         "Cannot create lock file \"%1\": %2")
                                 .arg(d->nativePath(), inPlace.isEmpty() ? reason : inPlace);
            d->failure = Failure::Unusable;
            return false;
        }

        if (const Internal::LockFileOpenedHook hook = s_lockFileOpenedHook.load())
            hook(d->path);

        // Lock before writing anything, so that a refused copy never touches the file
        // of the copy that holds it.
        int lockError = 0;
        if (::flock(d->fd, LOCK_EX | LOCK_NB) != 0) {
            lockError = errno;
        } else {
            // The previous holder removes the file before it lets go of the lock. If it
            // did so between our open and our flock, we hold a lock on a file nobody
            // else can find any more: start again on whatever the path names now.
            struct stat opened;
            struct stat current;
            if (::fstat(d->fd, &opened) != 0
                || (::lstat(path.constData(), &current) == 0 && opened.st_dev == current.st_dev
                    && opened.st_ino == current.st_ino)) {
                break;
            }
            ::flock(d->fd, LOCK_UN);
            lockError = EWOULDBLOCK;
            if (attempt < MaxLockAttempts) {
                d->closeDescriptor();
                continue;
            }
        }
        // Only a lock that another descriptor holds means another copy; any other
        // failure of flock means the file cannot be locked at all.
        d->failure = lockError == EWOULDBLOCK ? Failure::HeldByAnother : Failure::Unusable;
        d->errorString =
            QCoreApplication::translate("LockFile",
                                        "Cannot obtain the lock for \"%1\": %2.\nThis likely "
                                        "means that an instance is already running.")
                .arg(d->nativePath(), systemErrorText(lockError));
        d->closeDescriptor();
        return false;
    }

    // Replace the whole content: a longer id left by an earlier run must not survive.
    const QByteArray pid = QByteArray::number(qint64(::getpid()));
    if (::ftruncate(d->fd, 0) != 0 || !writeAllAt(d->fd, pid.constData(), pid.size(), 0)) {
        d->errorString = QCoreApplication::translate("LockFile",
                                                     "Cannot write PID to lock file \"%1\": %2")
                             .arg(d->nativePath(), systemErrorText(errno));
        d->failure = Failure::Unusable;
        ::flock(d->fd, LOCK_UN);
        d->closeDescriptor();
        return false;
    }

    d->locked = true;
    return true;
}

bool LockFile::unlock()
{
    d->errorString.clear();
    if (!d->locked)
        return true;
    errno = 0;

    // Remove the file while the lock is still held (see lock()), so that no other copy
    // can lock the old file in the moment between release and removal.
    ::unlink(d->encodedPath().constData());
    if (::flock(d->fd, LOCK_UN | LOCK_NB) != 0) {
        d->errorString = QCoreApplication::translate("LockFile",
                                                     "Cannot release the lock for file \"%1\": %2")
                             .arg(d->nativePath(), systemErrorText(errno));
    } else {
        d->locked = false;
    }
    d->closeDescriptor();
    return !d->locked;
}

QString LockFile::errorString() const
{
    return d->errorString;
}

QString LockFile::fileName() const
{
    return d->path;
}

LockFile::Failure LockFile::failure() const
{
    return d->failure;
}

RunOnceChecker::RunOnceChecker(const QString &lockFilePath)
    : m_lockFile(lockFilePath)
{
}

RunOnceChecker::~RunOnceChecker()
{
    if (!m_lockFile.unlock())
        qCWarning(lcCore).noquote() << m_lockFile.errorString();
}

bool RunOnceChecker::isRunning(ConditionFlags conditions, const QString &processName)
{
    if (conditions.testFlag(ProcessList)) {
        const QList<ProcessInfo> processes = runningProcesses();
        // This process is one of them.
        return std::count_if(processes.cbegin(), processes.cend(),
                             ProcessnameEquals(processName))
            > 1;
    }
    if (conditions.testFlag(Lockfile)) {
        if (!m_lockFile.lock()) {
            qCWarning(lcCore).noquote() << m_lockFile.errorString();
            return true;
        }
        return false;
    }
    return false;
}

bool ProcessnameEquals::operator()(const ProcessInfo &process) const
{
    if (process.name == m_name)
        return true;
    const QString fileName = process.name.mid(process.name.lastIndexOf(QLatin1Char('/')) + 1);
    if (fileName == m_name)
        return true;
    const qsizetype dot = fileName.indexOf(QLatin1Char('.'));
    return dot >= 0 && fileName.left(dot) == m_name;
}

QList<ProcessInfo> runningProcesses()
{
    QList<ProcessInfo> processes;
    forEachProcessId(
        [](pid_t pid, void *context) {
            const QByteArray base = "/proc/" + QByteArray::number(pid);
            ProcessInfo info;
            info.id = pid;
            char target[4096];
            const ssize_t length = ::readlink((base + "/exe").constData(), target, sizeof target);
            if (length > 0 && size_t(length) < sizeof target) {
                info.name = QString::fromLocal8Bit(target, length);
            } else {
                // Other users' processes and kernel threads do not reveal their executable.
                char comm[256];
                const qsizetype size = readProcFile((base + "/comm").constData(), comm, qsizetype(sizeof comm));
                if (size <= 0)
                    return; // ended in the meantime
                info.name = QString::fromLocal8Bit(QByteArray(comm, size).trimmed().left(16));
            }
            static_cast<QList<ProcessInfo> *>(context)->append(info);
        },
        &processes);
    return processes;
}

void Internal::setLockFileOpenedHook(LockFileOpenedHook hook)
{
    s_lockFileOpenedHook.store(hook);
}

QString perUserRuntimeFolder(const QString &name)
{
    if (!isPlainFileName(name))
        return {};
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty()) {
        // The effective id owns what we create, so it names the folder.
        const uid_t owner = ::geteuid();
        folder = QDir::tempPath() + QLatin1Char('/') + name + QLatin1Char('-')
            + QString::number(owner);
        const QByteArray encoded = QFile::encodeName(folder);
        if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST)
            return {};
        // The temp folder is shared: someone else may have put anything at that name.
        struct stat status;
        if (::lstat(encoded.constData(), &status) != 0 || !S_ISDIR(status.st_mode)
            || status.st_uid != owner) {
            return {};
        }
    }
    return folder;
}

bool acquirePolling(LockFile &lock, int timeoutMs)
{
    constexpr int PollMs = 3;
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (lock.lock())
            return true;
        if (lock.failure() != LockFile::Failure::HeldByAnother || deadline.hasExpired())
            return false;
        QThread::msleep(PollMs);
    }
}

bool lockSharedState(LockFile &lock, int timeoutMs)
{
    if (acquirePolling(lock, timeoutMs))
        return true;
    return lock.failure() != LockFile::Failure::HeldByAnother && !holdsNoRegularFile(lock.fileName());
}

QString singleInstanceLockFilePath(const QString &applicationName)
{
    const QString folder = perUserRuntimeFolder(applicationName);
    if (folder.isEmpty())
        return {};
    return folder + QLatin1Char('/') + applicationName + QStringLiteral(".lock");
}

} // namespace Instora::Core
