#pragma once

#include <QString>

#include <sys/types.h>

namespace Instora::Core {

// The one way the product opens a file by a name that a user can change (the files it
// keeps, its lock files, its log, the user's shell profiles): never blocking, and only
// when a regular file is there. A FIFO nobody writes, a device node, a folder or a link
// to one of them is refused at once with a reason, so no command can hang on it or read
// or write it without end; what is read is read in binary, within a cap (readRegularFile).
//
// `flags` are the open(2) access and creation flags (O_RDONLY, O_WRONLY | O_APPEND |
// O_CREAT, O_RDWR | O_CREAT | O_NOFOLLOW, ...); close-on-exec, no controlling terminal
// and no blocking are added. Something other than a regular file that is already at the
// path (after links) is refused before it is opened, so that not even opening it can
// have an effect; what is opened is judged again. The descriptor (to be closed by the
// caller) is in blocking mode. -1 with the reason in *error (may be null) otherwise.
int openRegularFile(const QString &path, int flags, mode_t mode = 0600, QString *error = nullptr);

// Whether something other than a regular file stands at path (links not followed): a
// folder, a link, a FIFO, a device. False when nothing is there.
bool holdsNoRegularFile(const QString &path);

// A descriptor that closes itself when it goes; -1 holds none. The one holder of the
// product's raw descriptors.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd &&other) noexcept : m_fd(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd = -1;
};

} // namespace Instora::Core
