/*
 * Checks a path before and after opening it, so a descriptor is handed out only for a regular
 * file. The check by name can be outdated by the time of the open, so fstat on the descriptor
 * itself decides. Until then a UniqueFd holds the descriptor, and each early return closes it.
 */
#include "core/regularfile.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Instora::Core {

UniqueFd::~UniqueFd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept
{
    // Without this test, self-assignment would close the descriptor and then keep its stale
    // number.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.release();
    }
    return *this;
}

namespace {

QString notARegularFileReason()
{
    return QCoreApplication::translate("FileUtils", "not a regular file");
}

} // namespace

bool holdsNoRegularFile(const QString &path)
{
    struct stat entry = {};
    // Any lstat failure, not just a missing entry, also gives false.
    return ::lstat(QFile::encodeName(path).constData(), &entry) == 0 && !S_ISREG(entry.st_mode);
}

int openRegularFile(const QString &path, int flags, mode_t mode, QString *error)
{
    const auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return -1;
    };
    if (path.isEmpty())
        return fail(QCoreApplication::translate("FileUtils", "No file name specified"));
    const QByteArray encoded = QFile::encodeName(path);
    // Something that is there and no file is not even opened: opening a device can
    // have effects of its own.
    struct stat before = {};
    const int found = (flags & O_NOFOLLOW) ? ::lstat(encoded.constData(), &before)
                                           : ::stat(encoded.constData(), &before);
    // A failed stat passes on, so O_CREAT can still make the file and open reports other errors.
    // With O_NOFOLLOW a link passes too: open then fails with ELOOP, which becomes the same reason
    // below.
    if (found == 0 && !S_ISREG(before.st_mode) && !((flags & O_NOFOLLOW) && S_ISLNK(before.st_mode)))
        return fail(notARegularFileReason());

    int fd;
    do {
        // O_NONBLOCK keeps a FIFO put there since the check from stalling the open.
        fd = ::open(encoded.constData(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A FIFO nobody reads refuses a writer with ENXIO; a link with O_NOFOLLOW gives
        // ELOOP; a folder opened for writing gives EISDIR.
        const int openError = errno;
        struct stat now = {};
        if ((openError == ENXIO || openError == ELOOP || openError == EISDIR)
            && ::lstat(encoded.constData(), &now) == 0 && !S_ISREG(now.st_mode))
            return fail(notARegularFileReason());
        return fail(QString::fromLocal8Bit(std::strerror(openError)));
    }
    UniqueFd closer(fd);
    struct stat opened = {};
    if (::fstat(fd, &opened) != 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISREG(opened.st_mode))
        return fail(notARegularFileReason());
    const int status = ::fcntl(fd, F_GETFL);
    // Only O_NONBLOCK is cleared; status flags such as O_APPEND stay as the caller asked.
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    return closer.release();
}

} // namespace Instora::Core
