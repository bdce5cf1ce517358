/*
 * Converts a tool's record text to and from its name and digest, and tells whether a file still
 * matches its record by hashing it afresh.
 */
#include "core/toolrecord.h"

#include "core/regularfile.h"

#include <QCryptographicHash>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace Instora::Core {

RecordedTool RecordedTool::fromEntry(const QString &entry)
{
    // The first "/" splits the entry: "foo/ab12" gives name "foo" and digest "ab12", while plain
    // "foo" leaves the digest empty.
    const qsizetype slash = entry.indexOf(QLatin1Char('/'));
    if (slash < 0)
        return {entry, QByteArray()};
    return {entry.left(slash), entry.mid(slash + 1).toLatin1()};
}

QString RecordedTool::entry() const
{
    return digest.isEmpty() ? name : name + QLatin1Char('/') + QString::fromLatin1(digest);
}

QByteArray toolDigest(const QString &path, QString *error)
{
    const int fd = openRegularFile(path, O_RDONLY | O_NOFOLLOW, 0600, error);
    if (fd < 0)
        return QByteArray();
    const UniqueFd closer(fd);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buffer(1024 * 1024, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), size_t(buffer.size()));
        // A signal may interrupt the read before it delivers anything; that is a retry, not a
        // failure.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (error)
                *error = QString::fromLocal8Bit(std::strerror(errno));
            return QByteArray();
        }
        if (n == 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), n));
    }
    return hash.result().toHex();
}

bool isRecordedTool(const QString &path, const RecordedTool &tool)
{
    // The emptiness test is needed because toolDigest() also returns empty on failure, and two
    // empty digests would compare equal.
    return !tool.digest.isEmpty() && toolDigest(path) == tool.digest;
}

} // namespace Instora::Core
