#include "binaryformat/resource.h"

#include "core/error.h"

#include <QCoreApplication>
#include <QFile>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace Instora::BinaryFormat {

namespace {

// Large blocks: a payload of gigabytes is copied in a few thousand reads and writes.
constexpr qint64 CopyChunkSize = 1024 * 1024;

std::function<bool(const QByteArray &, qint64)> s_readHook;

// Pure string work: QFileInfo would consult the registered file-engine handlers.
QByteArray fileNamePart(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).toUtf8();
}

qint64 currentFileSize(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return qint64(info.st_size);
}

} // namespace

Resource::Resource(const QString &path)
    : Resource(path, fileNamePart(path))
{
}

Resource::Resource(const QString &path, const QByteArray &name)
    : m_path(path)
    , m_name(name)
    , m_segment(Core::Range<qint64>::fromStartAndLength(0, currentFileSize(path)))
{
}

Resource::Resource(const QString &path, const Core::Range<qint64> &segment)
    : m_path(path)
    , m_name(fileNamePart(path))
    , m_segment(segment)
{
}

Resource::~Resource()
{
    if (isOpen())
        close();
    releaseBackingFile();
}

bool Resource::open(std::optional<QFileDevice::Permissions> permissions)
{
    Q_UNUSED(permissions) // opened read-only: there is nothing to create
    QString errorText;
    return tryOpen(&errorText);
}

bool Resource::tryOpen(QString *errorText)
{
    bool expected = false;
    if (!m_inUse.compare_exchange_strong(expected, true, std::memory_order_acquire))
        return false;

    int fd;
    do {
        fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *errorText = qt_error_string(errno);
        setErrorString(*errorText);
        m_inUse.store(false, std::memory_order_release);
        return false;
    }
    m_fd = fd;

    // Every read is one pread at the right offset, so the device keeps no buffer of
    // its own; a QFile on top of the resource buffers once.
    if (!QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        *errorText = QCoreApplication::translate("Resource", "Cannot open resource %1 for reading.")
                         .arg(QString::fromUtf8(m_name));
        setErrorString(*errorText);
        releaseBackingFile();
        m_inUse.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

bool Resource::open(QIODevice::OpenMode mode)
{
    return QIODevice::open(mode);
}

void Resource::close()
{
    const bool wasOpen = isOpen();
    releaseBackingFile();
    QIODevice::close();
    if (wasOpen)
        m_inUse.store(false, std::memory_order_release);
}

void Resource::releaseBackingFile()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

qint64 Resource::readData(char *data, qint64 maxSize)
{
    const qint64 n = std::min(maxSize, m_segment.length() - pos());
    if (n <= 0)
        return 0;
    if (m_fd < 0) {
        setErrorString(QCoreApplication::translate("Resource", "Cannot open resource %1 for reading.")
                           .arg(QString::fromUtf8(m_name)));
        return -1;
    }
    if (s_readHook && !s_readHook(m_name, pos())) {
        setErrorString(QStringLiteral("stopped by the test seam"));
        return -1;
    }

    const qint64 offset = m_segment.start() + pos();
    qint64 done = 0;
    while (done < n) {
        const ssize_t got = ::pread(m_fd, data + done, size_t(n - done), off_t(offset + done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            setErrorString(qt_error_string(errno));
            return done > 0 ? done : -1;
        }
        if (got == 0)
            break;
        done += got;
    }
    if (done == 0) {
        // The segment says there is more, but the file ends: it was cut short.
        setErrorString(QCoreApplication::translate(
            "Resource", "The backing file of resource %1 ends before the resource does.")
                           .arg(QString::fromUtf8(m_name)));
        return -1;
    }
    return done;
}

qint64 Resource::writeData(const char *, qint64)
{
    return -1;
}

void Resource::setReadHookForTesting(std::function<bool(const QByteArray &name, qint64 position)> hook)
{
    s_readHook = std::move(hook);
}

qint64 Resource::copyInKernel(QFileDevice *device, qint64 size)
{
    const int outFd = device->handle();
    struct stat target;
    if (m_fd < 0 || outFd < 0 || ::fstat(outFd, &target) != 0 || !S_ISREG(target.st_mode))
        return 0;
    // Only what lies inside the segment; the block copy reports a request past it.
    const qint64 start = pos();
    size = std::min(size, m_segment.length() - start);
    if (size <= 0)
        return 0;
    // Bytes the device still buffers go first, so the kernel writes after them.
    if (!device->flush()) {
        throw Core::Error(QCoreApplication::translate("Resource", "Write failed after %1 bytes: %2")
                              .arg(0)
                              .arg(device->errorString()));
    }
    const qint64 outStart = device->pos();

    qint64 copied = 0;
    while (copied < size) {
        if (s_readHook && !s_readHook(m_name, start + copied))
            break;
        loff_t in = m_segment.start() + start + copied;
        loff_t out = outStart + copied;
        const ssize_t done = ::copy_file_range(m_fd, &in, outFd, &out,
                                               size_t(std::min(size - copied, CopyChunkSize)), 0);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            break;
        copied += done;
    }
    // Both devices move past what the kernel copied, as if it had been read and written.
    if (copied > 0 && (!seek(start + copied) || !device->seek(outStart + copied))) {
        throw Core::Error(QCoreApplication::translate("Resource", "Write failed after %1 bytes: %2")
                              .arg(copied)
                              .arg(device->errorString()));
    }
    return copied;
}

void Resource::copyData(Resource *resource, QFileDevice *device)
{
    const qint64 size = resource->size();
    // Between two plain files the kernel copies without a trip through this process.
    // Whatever stops it (a file system or target it does not serve, such as one opened
    // for appending, or a real failure) leaves the rest to the block copy, which either
    // finishes or fails with the exact read or write error.
    qint64 remaining = size - resource->copyInKernel(device, size);
    if (remaining <= 0)
        return;

    const std::unique_ptr<char[]> buffer(new char[CopyChunkSize]);
    while (remaining > 0) {
        const qint64 chunk = std::min(remaining, CopyChunkSize);
        if (resource->read(buffer.get(), chunk) != chunk) {
            throw Core::Error(
                QCoreApplication::translate("Resource", "Read failed after %1 bytes: %2")
                    .arg(size - remaining)
                    .arg(resource->errorString()));
        }
        // A short write is written on: the call that then fails says why.
        for (qint64 written = 0; written < chunk;) {
            const qint64 put = device->write(buffer.get() + written, chunk - written);
            if (put <= 0) {
                throw Core::Error(
                    QCoreApplication::translate("Resource", "Write failed after %1 bytes: %2")
                        .arg(size - remaining + written)
                        .arg(device->errorString()));
            }
            written += put;
        }
        remaining -= chunk;
    }
}

void Resource::copyCheckedTo(int payloadFd, qint64 at)
{
    const qint64 size = m_segment.length();
    const std::shared_ptr<CopyCheck> check = m_copyCheck;
    const auto readFailed = [](qint64 done, const QString &reason) {
        return Core::Error(QCoreApplication::translate("Resource", "Read failed after %1 bytes: %2")
                               .arg(done)
                               .arg(reason));
    };
    const int source = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (source < 0)
        throw readFailed(0, QString::fromLocal8Bit(std::strerror(errno)));
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{source};
    if (check)
        check->begin(payloadFd, at, size);
    bool complete = false;
    try {
        const std::unique_ptr<char[]> buffer(new char[CopyChunkSize]);
        qint64 done = 0;
        while (done < size) {
            const qint64 chunk = std::min(size - done, CopyChunkSize);
            if (s_readHook && !s_readHook(m_name, done))
                throw readFailed(done, QStringLiteral("stopped by the test seam"));
            const ssize_t got = ::pread(source, buffer.get(), size_t(chunk), off_t(m_segment.start() + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throw readFailed(done, QString::fromLocal8Bit(std::strerror(errno)));
            // The file ended early: it is shorter than it was when it was chosen.
            if (got == 0)
                throw readFailed(done, QCoreApplication::translate("Resource", "the file ended early"));
            for (ssize_t written = 0; written < got;) {
                const ssize_t put = ::pwrite(payloadFd, buffer.get() + written, size_t(got - written),
                                             off_t(at + done + written));
                if (put < 0 && errno == EINTR)
                    continue;
                if (put <= 0) {
                    throw Core::Error(QCoreApplication::translate("Resource", "Write failed after %1 bytes: %2")
                                          .arg(done + written)
                                          .arg(QString::fromLocal8Bit(std::strerror(put < 0 ? errno : ENOSPC))));
                }
                written += put;
            }
            if (check)
                check->copied(buffer.get(), got);
            done += got;
        }
        complete = true;
    } catch (...) {
        if (check)
            check->ended(false);
        throw;
    }
    if (check)
        check->ended(complete);
}

ResourceCollection::ResourceCollection()
    : m_name(QUuid::createUuid().toByteArray())
{
}

ResourceCollection::ResourceCollection(const QByteArray &name)
    : m_name(name)
{
}

void ResourceCollection::appendResource(const QSharedPointer<Resource> &resource)
{
    if (!resource)
        return;
    resource->setParent(nullptr);
    m_resources.append(resource);
}

QSharedPointer<Resource> ResourceCollection::resourceByName(const QByteArray &name) const
{
    for (const QSharedPointer<Resource> &resource : m_resources) {
        if (resource->name() == name)
            return resource;
    }
    return {};
}

} // namespace Instora::BinaryFormat
