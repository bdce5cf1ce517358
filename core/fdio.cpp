/*
 * Moves a whole buffer to or from a descriptor at a given offset, leaving the descriptor's own
 * file position alone.
 */
#include "core/fdio.h"

#include <cerrno>

#include <unistd.h>

namespace Instora::Core {

namespace {

// Each round asks for the remainder: with size 10 at offset 100, a first transfer of 4 leaves 6 at
// 104. Size 0 succeeds without a system call.
template<typename Transfer>
bool transferAllAt(Transfer transfer, qsizetype size, qint64 offset)
{
    qsizetype done = 0;
    while (done < size) {
        const ssize_t n = transfer(done, size_t(size - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A zero return sets no errno of its own.
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += n;
    }
    return true;
}

} // namespace

bool writeAllAt(int fd, const char *data, qsizetype size, qint64 offset)
{
    return transferAllAt(
        [fd, data](qsizetype done, size_t count, off_t at) { return ::pwrite(fd, data + done, count, at); }, size,
        offset);
}

bool readAllAt(int fd, char *data, qsizetype size, qint64 offset)
{
    return transferAllAt(
        [fd, data](qsizetype done, size_t count, off_t at) { return ::pread(fd, data + done, count, at); }, size,
        offset);
}

} // namespace Instora::Core
