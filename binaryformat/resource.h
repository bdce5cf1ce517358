#pragma once

#include "core/range.h"

#include <QByteArray>
#include <QFileDevice>
#include <QIODevice>
#include <QList>
#include <QSharedPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace Instora::BinaryFormat {

// What the bytes of a resource are checked by while they are copied into a payload (the
// builder's checks of a package archive), so that what is checked is what is embedded:
// the payload writer copies such a resource by blocks at its place in the payload,
// reading each block once, and tells the check of every block right after writing it.
// `begin` comes first, with the payload file's descriptor (for reading back what is
// written, never for writing) and the range the bytes take there; `ended` says that the
// copy is over and whether every byte was copied, without waiting for the check, so the
// writer goes on with the next resource while the check runs. `verdict`, asked once after
// every copy has ended (also of a check that never began), waits for the check and gives
// the reason the bytes must not be embedded, or empty. The copy's calls come from one
// thread, not the caller's.
class CopyCheck
{
public:
    virtual ~CopyCheck() = default;
    virtual void begin(int payloadFd, qint64 start, qint64 size) = 0;
    virtual void copied(const char *data, qint64 size) = 0;
    virtual void ended(bool complete) = 0;
    virtual QString verdict() = 0;
};

// A named, read-only view of a whole file or of one segment of it: a resource inside
// an installer payload, a file still to be embedded, or a downloaded archive.
//
// The backing file is read with plain pread() on its own descriptor, so a resource
// never goes through a registered file-engine handler (the "installer://" one
// included) and never moves a shared file position. Each read of the device is
// served by one pread of exactly the size asked for, up to the segment's end.
class Resource : public QIODevice
{
    Q_OBJECT

public:
    // The whole file, named after its file-name part. A missing file gives size 0.
    explicit Resource(const QString &path);
    Resource(const QString &path, const QByteArray &name);
    // The absolute segment [start, end) of the file, named after its file-name part.
    Resource(const QString &path, const Core::Range<qint64> &segment);
    ~Resource() override;

    QByteArray name() const { return m_name; }
    void setName(const QByteArray &name) { m_name = name; }
    QString backingFileName() const { return m_path; }
    Core::Range<qint64> segment() const { return m_segment; }
    void setSegment(const Core::Range<qint64> &segment) { m_segment = segment; }

    // Opens the backing file and the device read-only. False when the resource is
    // already open (through any file object, on any thread) or the backing file
    // cannot be opened; the error text then says why.
    bool open(std::optional<QFileDevice::Permissions> permissions);
    // open() for callers that share the resource with other threads: the reason for a
    // failure goes to `errorText` only, never through the device's shared error text.
    bool tryOpen(QString *errorText);
    // Whether some file object holds the resource open; safe from any thread.
    bool isInUse() const { return m_inUse.load(std::memory_order_acquire); }
    // Only the device layer's open; the backing file stays closed.
    bool open(QIODevice::OpenMode mode) override;
    void close() override;

    qint64 size() const override { return m_segment.length(); }
    bool isSequential() const override { return false; }

    // Copies size() bytes from the resource's current position to `device`: in the
    // kernel (copy_file_range) when the target is a plain file, else, and for whatever
    // the kernel leaves, in chunks of 1 MiB. The read hook is asked before every
    // chunk either way. Throws Core::Error "Read failed after %1 bytes: %2" or
    // "Write failed after %1 bytes: %2".
    static void copyData(Resource *resource, QFileDevice *device);
    // Test seam: called before every read of a resource's data with its name and read
    // position; false makes the read fail. Set it only while no resource is read; an
    // empty function removes it.
    static void setReadHookForTesting(std::function<bool(const QByteArray &name, qint64 position)> hook);

    // The check its bytes pass while a payload writer copies them; none by default.
    void setCopyCheck(std::shared_ptr<CopyCheck> check) { m_copyCheck = std::move(check); }
    std::shared_ptr<CopyCheck> copyCheck() const { return m_copyCheck; }
    // Copies the whole resource to the plain file `payloadFd` at `at` (pwrite: no file
    // position moves), telling its copy check of every block. Throws Core::Error "Read
    // failed after %1 bytes: %2" or "Write failed after %1 bytes: %2"; the check's own
    // verdict is asked by the caller. Safe on any thread; the resource must not be open
    // elsewhere.
    void copyCheckedTo(int payloadFd, qint64 at);

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    void releaseBackingFile();
    // Copies up to `size` bytes from the current position to `device` with
    // copy_file_range and moves both devices past them; returns how many, 0 when the
    // target is no plain file. Stops quietly where the kernel copy cannot go on.
    qint64 copyInKernel(QFileDevice *device, qint64 size);

    QString m_path;
    QByteArray m_name;
    Core::Range<qint64> m_segment;
    std::shared_ptr<CopyCheck> m_copyCheck;
    int m_fd = -1;
    // Taken by the one open() that wins; engines on several threads share a resource.
    std::atomic<bool> m_inUse{false};
};

// A named list of shared resources, in insertion order; the same name may occur twice
// and the first one is found. A value type: copies share the resource objects.
class ResourceCollection
{
public:
    // Empty, named with a fresh braced UUID.
    ResourceCollection();
    explicit ResourceCollection(const QByteArray &name);

    QByteArray name() const { return m_name; }
    void setName(const QByteArray &name) { m_name = name; }

    void appendResource(const QSharedPointer<Resource> &resource);
    QList<QSharedPointer<Resource>> resources() const { return m_resources; }
    QSharedPointer<Resource> resourceByName(const QByteArray &name) const;

private:
    QByteArray m_name;
    QList<QSharedPointer<Resource>> m_resources;
};

} // namespace Instora::BinaryFormat
