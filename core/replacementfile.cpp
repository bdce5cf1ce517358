#include "core/replacementfile.h"

#include <QRandomGenerator>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Instora::Core {

namespace {

// How many fresh names are tried before giving up: each is taken only by bad luck.
constexpr int NameAttempts = 32;

// Longer names leave no room for the marks around them (a name has at most 255 bytes).
constexpr qsizetype MaxNamePart = 200;

QString systemText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

std::atomic_bool s_unnamedFiles{true};

// Whether the running system can give an unnamed file a name (through /proc).
bool canNameUnnamedFiles()
{
    return s_unnamedFiles.load() && ::access("/proc/self/fd", X_OK) == 0;
}

QByteArray descriptorPath(int fd)
{
    return "/proc/self/fd/" + QByteArray::number(fd);
}

} // namespace

void Internal::setUnnamedFilesForTesting(bool enabled)
{
    s_unnamedFiles.store(enabled);
}

QByteArray temporaryNameFor(const QByteArray &name)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray suffix(10, Qt::Uninitialized);
    for (char &c : suffix)
        c = alphabet[QRandomGenerator::system()->bounded(int(sizeof alphabet - 1))];
    const QByteArray stem = name.size() > MaxNamePart ? QByteArray() : name;
    return '.' + stem + ".orvo-new-" + suffix;
}

ReplacementFile::~ReplacementFile()
{
    discard();
}

void ReplacementFile::discard()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (!m_ownName.isEmpty() && m_folderFd >= 0)
        ::unlinkat(m_folderFd, m_ownName.constData(), 0);
    m_ownName.clear();
    if (m_folderFd >= 0)
        ::close(m_folderFd);
    m_folderFd = -1;
}

bool ReplacementFile::fail(QString *error, int code)
{
    if (error)
        *error = systemText(code);
    discard();
    return false;
}

bool ReplacementFile::open(int folderFd, const QByteArray &name, mode_t mode, QString *error)
{
    discard();
    m_name = name;
    m_folderFd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (m_folderFd < 0)
        return fail(error, errno);

    if (canNameUnnamedFiles()) {
        m_fd = ::openat(m_folderFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (m_fd >= 0)
            return true;
        // Only a file system without unnamed files gets a named one; any other failure
        // (no rights, no space) is the answer.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return fail(error, errno);
    }
    for (int attempt = 0; attempt < NameAttempts; ++attempt) {
        const QByteArray candidate = temporaryNameFor(name);
        m_fd = ::openat(m_folderFd, candidate.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (m_fd >= 0) {
            m_ownName = candidate;
            return true;
        }
        if (errno != EEXIST)
            return fail(error, errno);
    }
    return fail(error, EEXIST);
}

bool ReplacementFile::write(const char *data, qsizetype size, QString *error)
{
    qsizetype done = 0;
    while (done < size) {
        const ssize_t n = ::write(m_fd, data + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that makes no progress is a full disk by another name.
            const int code = n == 0 ? ENOSPC : errno;
            if (error)
                *error = systemText(code);
            return false;
        }
        done += n;
    }
    return true;
}

bool ReplacementFile::publish(bool sync, QString *error)
{
    if (m_fd < 0) {
        if (error)
            *error = systemText(EBADF);
        return false;
    }
    if (sync && ::fsync(m_fd) != 0)
        return fail(error, errno);

    if (m_ownName.isEmpty()) {
        // A file without a name cannot take the place of an existing one: it gets a
        // fresh name of its own for the rename.
        const QByteArray source = descriptorPath(m_fd);
        for (int attempt = 0; attempt < NameAttempts && m_ownName.isEmpty(); ++attempt) {
            const QByteArray candidate = temporaryNameFor(m_name);
            if (::linkat(AT_FDCWD, source.constData(), m_folderFd, candidate.constData(), AT_SYMLINK_FOLLOW) == 0)
                m_ownName = candidate;
            else if (errno != EEXIST)
                return fail(error, errno);
        }
        if (m_ownName.isEmpty())
            return fail(error, EEXIST);
    }
    if (::renameat(m_folderFd, m_ownName.constData(), m_folderFd, m_name.constData()) != 0)
        return fail(error, errno);
    m_ownName.clear();
    const bool folderSynced = !sync || ::fsync(m_folderFd) == 0;
    const int syncError = errno;
    discard();
    if (!folderSynced) {
        if (error)
            *error = systemText(syncError);
        return false;
    }
    return true;
}

} // namespace Instora::Core
