#include "binaryformat/binarycontent.h"

#include "core/binaryio.h"
#include "core/error.h"
#include "core/fileutils.h"

#include <QCoreApplication>
#include <QFile>
#include <QThreadPool>
#include <QtEndian>

#include <algorithm>
#include <iterator>
#include <map>
#include <vector>
#include <limits>

namespace Instora::BinaryFormat {

using Core::Range;

namespace {

// Every index entry and every resource entry holds at least a name length and a
// range: three integers.
constexpr qint64 MinimumEntrySize = 24;
// Index range, N, payload size, marker and cookie.
constexpr qint64 FixedTrailerSize = 48;

QString tr(const char *context, const char *text)
{
    return QCoreApplication::translate(context, text);
}

[[noreturn]] void fail(const QString &message)
{
    throw Core::Error(message);
}

// E - 48 - 16 * N, or the lowest number when it does not fit (only for messages).
qint64 trailerStartFor(qint64 end, qint64 count)
{
    qint64 product = 0;
    qint64 result = 0;
    if (qMulOverflow(count, qint64(16), &product)
        || qSubOverflow(end - FixedTrailerSize, product, &result)) {
        return std::numeric_limits<qint64>::min();
    }
    return result;
}

// Whether [start, start + length) lies inside [0, limit); all three are trusted
// only after this check.
bool fitsWithin(qint64 start, qint64 length, qint64 limit)
{
    return start >= 0 && length >= 0 && start <= limit && length <= limit - start;
}

// Whether the stored range (relative to `offset`) lies inside the absolute `extent`.
bool insideExtent(qint64 storedStart, qint64 length, qint64 offset, const Range<qint64> &extent)
{
    qint64 absolute = 0;
    if (qAddOverflow(offset, storedStart, &absolute))
        return false;
    return absolute >= extent.start() && length >= 0 && absolute <= extent.end()
        && length <= extent.end() - absolute;
}

// A name (length, then bytes) that must end at or before `limit`.
QByteArray readName(QFileDevice *device, qint64 limit)
{
    const qint64 length = Core::retrieveInt64(device);
    if (length <= 0)
        return QByteArray();
    const qint64 left = std::max<qint64>(limit - device->pos(), 0);
    if (length > left) {
        fail(tr("ResourceCollectionManager",
                "A stored name of %1 bytes exceeds the %2 bytes left in the payload.")
                 .arg(length)
                 .arg(left));
    }
    QByteArray name(length, Qt::Uninitialized);
    Core::blockingRead(device, name.data(), length);
    return name;
}

void seekOrFail(QFileDevice *device, qint64 position, const char *context, const char *message)
{
    if (position < 0 || !device->seek(position))
        fail(tr(context, message).arg(position));
}

// Reads the index at the device's position. The index ends exactly at `indexEnd`; blocks
// and resources lie inside `blocks` (absolute). `offset` turns stored positions absolute.
void readIndex(QHash<QByteArray, ResourceCollection> &collections, QFileDevice *device,
               qint64 offset, const Range<qint64> &blocks, qint64 indexEnd)
{
    const qint64 count = Core::retrieveInt64(device);
    if (count < 0) {
        fail(tr("ResourceCollectionManager", "The index of the payload names %1 resource collections.")
                 .arg(count));
    }
    const qint64 room = std::max<qint64>(indexEnd - device->pos(), 0) / MinimumEntrySize;
    if (count > room) {
        fail(tr("ResourceCollectionManager",
                "The payload claims %1 resource collections, but its index has room for at most %2.")
                 .arg(count)
                 .arg(room));
    }

    // The blocks read so far by their start: where their resource tables end and whose
    // they are.
    struct ReadBlock
    {
        qint64 end;
        QByteArray name;
    };
    std::map<qint64, ReadBlock> readBlocks;

    const QString fileName = device->fileName();
    for (qint64 i = 0; i < count; ++i) {
        const QByteArray collectionName = readName(device, indexEnd);
        const Range<qint64> block = Core::retrieveInt64Range(device);
        const qint64 indexPosition = device->pos();

        // Only the block's start counts; it must leave room for the resource count.
        const qint64 relativeStart = block.start();
        if (!insideExtent(relativeStart, 8, offset, blocks)) {
            fail(tr("ResourceCollectionManager",
                    "The block of resource collection %1 at %2 lies outside the payload.")
                     .arg(QString::fromUtf8(collectionName), QString::number(relativeStart)));
        }
        const qint64 blockStart = offset + relativeStart;
        // Each block is read once: index entries that share or overlap a block would
        // otherwise multiply its resources without the bytes to show for them.
        const auto overlapFailure = [&](const ReadBlock &other) {
            fail(tr("ResourceCollectionManager",
                    "The block of resource collection %1 at %2 overlaps the block of resource collection %3.")
                     .arg(QString::fromUtf8(collectionName), QString::number(relativeStart),
                          QString::fromUtf8(other.name)));
        };
        auto following = readBlocks.upper_bound(blockStart);
        if (following != readBlocks.begin() && std::prev(following)->second.end > blockStart)
            overlapFailure(std::prev(following)->second);
        if (!device->seek(blockStart)) {
            fail(tr("ResourceCollectionManager",
                    "Cannot seek to %1 to read the resource collection block.")
                     .arg(blockStart));
        }

        ResourceCollection collection(collectionName);
        const qint64 resourceCount = Core::retrieveInt64(device);
        const qint64 resourceRoom =
            std::max<qint64>(blocks.end() - device->pos(), 0) / MinimumEntrySize;
        if (resourceCount > resourceRoom) {
            fail(tr("ResourceCollectionManager",
                    "The payload claims %1 resources in collection %2, but its block has room for at most %3.")
                     .arg(QString::number(resourceCount), QString::fromUtf8(collectionName),
                          QString::number(resourceRoom)));
        }
        for (qint64 r = 0; r < resourceCount; ++r) {
            const QByteArray resourceName = readName(device, blocks.end());
            const Range<qint64> stored = Core::retrieveInt64Range(device);
            if (!insideExtent(stored.start(), stored.length(), offset, blocks)) {
                fail(tr("ResourceCollectionManager",
                        "Resource %1 at %2 with length %3 lies outside the payload.")
                         .arg(QString::fromUtf8(resourceName), QString::number(stored.start()),
                              QString::number(stored.length())));
            }
            auto resource = QSharedPointer<Resource>::create(
                fileName, Range<qint64>::fromStartAndLength(offset + stored.start(), stored.length()));
            resource->setName(resourceName);
            collection.appendResource(resource);
        }
        const qint64 blockEnd = device->pos();
        if (following != readBlocks.end() && following->first < blockEnd)
            overlapFailure(following->second);
        readBlocks.emplace(blockStart, ReadBlock{blockEnd, collectionName});

        if (!device->seek(indexPosition)) {
            fail(tr("ResourceCollectionManager",
                    "Cannot seek to %1 to read the resource collection segment.")
                     .arg(indexPosition));
        }
        collections.insert(collectionName, collection);
    }

    // The writer repeats the count after the entries: a count changed at the start reads
    // fewer entries than the index holds, which only these two checks show.
    const qint64 closingCount = Core::retrieveInt64(device);
    if (closingCount != count) {
        fail(tr("ResourceCollectionManager",
                "The index of the payload names %1 resource collections at its start, but %2 at its end.")
                 .arg(count)
                 .arg(closingCount));
    }
    if (device->pos() != indexEnd) {
        fail(tr("ResourceCollectionManager",
                "The index of the payload ends at %1, but its trailer places its end at %2.")
                 .arg(device->pos() - offset)
                 .arg(indexEnd - offset));
    }
}

// Copies each resource at its place, the largest first, while its check runs on threads
// of the check's own: the copies only read and write, and two of them at a time keep the
// disk as busy as it gets (more writers into the one file only wait on each other), so
// the checks of the largest resource start first and the build takes about as long as
// the copy of them all or the check of the largest, whichever is longer. Once every copy
// has ended and every check has given its verdict, throws the failure of the largest
// resource that failed.
template<typename Checked>
void copyChecked(QList<Checked> checked, int payloadFd)
{
    if (checked.isEmpty())
        return;
    std::stable_sort(checked.begin(), checked.end(), [](const Checked &a, const Checked &b) {
        return a.resource->size() > b.resource->size();
    });
    std::vector<QString> failures(size_t(checked.size()));
    {
        QThreadPool pool;
        pool.setMaxThreadCount(std::min(pool.maxThreadCount(), 2));
        for (qsizetype i = 0; i < checked.size(); ++i) {
            pool.start([&checked, &failures, i, payloadFd] {
                try {
                    checked.at(i).resource->copyCheckedTo(payloadFd, checked.at(i).at);
                } catch (const Core::Error &error) {
                    failures[size_t(i)] = error.message();
                } catch (...) {
                    failures[size_t(i)] = QStringLiteral("unknown error");
                }
            });
        }
        pool.waitForDone();
    }
    // Every check is waited for, also after a failure: none outlives the copy.
    for (qsizetype i = 0; i < checked.size(); ++i) {
        const QString refusal = checked.at(i).resource->copyCheck()->verdict();
        if (failures[size_t(i)].isEmpty())
            failures[size_t(i)] = refusal;
    }
    for (const QString &failure : std::as_const(failures)) {
        if (!failure.isEmpty())
            fail(failure);
    }
}

} // namespace

void ResourceCollectionManager::read(QFileDevice *device, qint64 offset,
                                     const Range<qint64> &blocks, qint64 indexEnd)
{
    readIndex(m_collections, device, offset, blocks, indexEnd);
}

Range<qint64> ResourceCollectionManager::write(QFileDevice *device, qint64 offset) const
{
    Core::appendInt64(device, m_collections.size());

    // Resources whose bytes are checked as they are copied: copied last, each at its
    // place, on a pool, the largest first, so that the build takes about as long as the
    // copy of them all or the check of the largest, whichever is longer.
    struct Checked
    {
        QSharedPointer<Resource> resource;
        qint64 at;
    };
    QList<Checked> checked;
    QList<QPair<QByteArray, Range<qint64>>> blocks;
    blocks.reserve(m_collections.size());
    for (auto it = m_collections.cbegin(); it != m_collections.cend(); ++it) {
        const QList<QSharedPointer<Resource>> resources = it.value().resources();
        const qint64 blockStart = device->pos();
        Core::appendInt64(device, resources.size());

        qint64 dataPosition = device->pos() + offset;
        for (const QSharedPointer<Resource> &resource : resources)
            dataPosition += 8 + resource->name().size() + 16;
        for (const QSharedPointer<Resource> &resource : resources) {
            Core::appendByteArray(device, resource->name());
            Core::appendInt64Range(device,
                                   Range<qint64>::fromStartAndLength(dataPosition, resource->size()));
            dataPosition += resource->size();
        }

        for (const QSharedPointer<Resource> &resource : resources) {
            if (resource->copyCheck() && device->handle() >= 0) {
                checked.append({resource, device->pos()});
                if (!device->seek(device->pos() + resource->size())) {
                    fail(QCoreApplication::translate("Resource", "Write failed after %1 bytes: %2")
                             .arg(0)
                             .arg(device->errorString()));
                }
                continue;
            }
            if (!resource->open(std::nullopt)) {
                fail(tr("ResourceCollectionManager", "Cannot open resource %1: %2")
                         .arg(QString::fromUtf8(resource->name()), resource->errorString()));
            }
            // Closed right after the copy: the caller's resources stay usable, and a
            // payload of many resources does not hold a descriptor for each.
            try {
                Resource::copyData(resource.get(), device);
            } catch (...) {
                resource->close();
                throw;
            }
            resource->close();
        }
        blocks.append({it.key(), Range<qint64>::fromStartAndEnd(blockStart + offset,
                                                               device->pos() + offset)});
    }

    const qint64 indexStart = device->pos();
    Core::appendInt64(device, blocks.size());
    for (const auto &block : std::as_const(blocks)) {
        Core::appendByteArray(device, block.first);
        Core::appendInt64Range(device, block.second);
    }
    Core::appendInt64(device, blocks.size());
    const Range<qint64> index = Range<qint64>::fromStartAndEnd(indexStart, device->pos());
    copyChecked(checked, device->handle());
    return index;
}

void ResourceCollectionManager::insertCollection(const ResourceCollection &collection)
{
    m_collections.insert(collection.name(), collection);
}

ResourceCollection ResourceCollectionManager::collectionByName(const QByteArray &name) const
{
    const auto it = m_collections.constFind(name);
    return it != m_collections.cend() ? it.value() : ResourceCollection();
}

void ResourceCollectionManager::removeCollection(const QByteArray &name)
{
    m_collections.remove(name);
}

qint64 BinaryContent::findMagicCookie(QFile *file, quint64 magicCookie)
{
    const qint64 size = file->size();
    const qint64 window = std::min(size, scMagicCookieSearchWindow);
    const auto notFound = [window] {
        return Core::Error(QCoreApplication::translate("Instora", "No marker found, stopped after %1.")
                               .arg(Core::humanReadableSize(window, 2)));
    };
    if (window < 8)
        throw notFound();

    // From the end backwards, a piece at a time: the cookie ends a whole installer, so the
    // first piece holds it, and nothing else of the window is read or mapped.
    constexpr qint64 Piece = 64 * 1024;
    const qint64 remembered = file->pos();
    QByteArray data;
    qint64 pieceEnd = size;
    while (pieceEnd > size - window) {
        // Each piece overlaps the one after it by 7 bytes, so no cookie falls between two.
        const qint64 pieceStart = std::max(size - window, pieceEnd - Piece);
        const qint64 length = std::min(size, pieceEnd + 7) - pieceStart;
        data.resize(length);
        try {
            if (!file->seek(pieceStart)) {
                fail(QCoreApplication::translate("Instora", "Read failed after %1 bytes: %2")
                         .arg(size - pieceEnd)
                         .arg(file->errorString()));
            }
            Core::blockingRead(file, data.data(), length);
        } catch (...) {
            file->seek(remembered);
            throw;
        }
        for (qint64 i = length - 8; i >= 0; --i) {
            if (qFromLittleEndian<quint64>(data.constData() + i) == magicCookie) {
                file->seek(remembered);
                return pieceStart + i;
            }
        }
        pieceEnd = pieceStart;
    }
    file->seek(remembered);
    throw notFound();
}

BinaryLayout BinaryContent::binaryLayout(QFile *file, quint64 magicCookie)
{
    BinaryLayout layout;
    const qint64 cookiePosition = findMagicCookie(file, magicCookie);
    const qint64 end = cookiePosition + 8;

    // N, payload size, marker and cookie: the last 32 bytes.
    seekOrFail(file, cookiePosition - 24, "BinaryLayout",
               QT_TRANSLATE_NOOP("BinaryLayout",
                                 "Cannot seek to %1 to read the embedded meta data count."));
    const qint64 metaCount = Core::retrieveInt64(file);
    layout.binaryContentSize = Core::retrieveInt64(file);
    layout.magicMarker = Core::retrieveInt64(file);
    layout.magicCookie = Core::retrieveInt64(file);
    layout.endOfBinaryContent = end;
    // Only the builder's marker is a payload; any other value is damage.
    if (layout.magicMarker != InstallerMarker) {
        fail(tr("BinaryLayout", "The payload's marker %1 is not the installer's marker %2.")
                 .arg(layout.magicMarker)
                 .arg(InstallerMarker));
    }

    if (metaCount < 0) {
        fail(tr("BinaryLayout", "Unexpected mismatch of meta resources. Read %1, expected: %2.")
                 .arg(0)
                 .arg(metaCount));
    }
    const qint64 trailerStart = trailerStartFor(end, metaCount);
    seekOrFail(file, trailerStart, "BinaryLayout",
               QT_TRANSLATE_NOOP("BinaryLayout",
                                 "Cannot seek to %1 to read the resource collection segment."));

    // The payload starts at P = E - size and holds at least the trailer.
    if (layout.binaryContentSize < end - trailerStart || layout.binaryContentSize > end) {
        qint64 wouldStart = 0;
        const bool overflows = qSubOverflow(end, layout.binaryContentSize, &wouldStart);
        fail(tr("BinaryLayout",
                "The payload size %1 does not fit the file: the payload would start at %2.")
                 .arg(layout.binaryContentSize)
                 .arg(overflows ? std::numeric_limits<qint64>::max() : wouldStart));
    }
    const qint64 start = end - layout.binaryContentSize;
    layout.endOfExecutable = start;
    const qint64 trailerLimit = trailerStart - start; // relative end of the index

    const Range<qint64> index = Core::retrieveInt64Range(file);
    if (!fitsWithin(index.start(), index.length(), trailerLimit) || index.length() < 8) {
        fail(tr("BinaryLayout",
                "The resource collection segment at %1 with length %2 lies outside the payload.")
                 .arg(index.start())
                 .arg(index.length()));
    }
    layout.resourceCollectionsSegment =
        Range<qint64>::fromStartAndLength(start + index.start(), index.length());

    for (qint64 i = 0; i < metaCount; ++i) {
        const Range<qint64> segment = Core::retrieveInt64Range(file);
        if (!fitsWithin(segment.start(), segment.length(), index.start())) {
            fail(tr("BinaryLayout", "Meta resource %1 at %2 with length %3 lies outside the payload.")
                     .arg(i)
                     .arg(segment.start())
                     .arg(segment.length()));
        }
        layout.metaResourceSegments.append(
            Range<qint64>::fromStartAndLength(start + segment.start(), segment.length()));
    }
    if (!layout.metaResourceSegments.isEmpty()) {
        layout.metaResourcesRange = Range<qint64>::fromStartAndEnd(
            layout.metaResourceSegments.first().start(), layout.metaResourceSegments.last().end());
    }
    return layout;
}

void BinaryContent::readBinaryContent(QFile *file, ResourceCollectionManager *manager,
                                      qint64 *magicMarker, quint64 magicCookie)
{
    const BinaryLayout layout = binaryLayout(file, magicCookie);

    if (manager) {
        manager->clear();
        ResourceCollection meta{QByteArray(scMetaResourcesCollection)};
        for (const Range<qint64> &segment : layout.metaResourceSegments)
            meta.appendResource(QSharedPointer<Resource>::create(file->fileName(), segment));
        manager->insertCollection(meta);

        const Range<qint64> index = layout.resourceCollectionsSegment;
        if (!file->seek(index.start())) {
            fail(tr("BinaryContent", "Cannot seek to %1 to read the resource collection block.")
                     .arg(index.start()));
        }
        // Blocks lie between the payload start and the index; the index ends where
        // the trailer begins.
        manager->read(file, layout.endOfExecutable,
                      Range<qint64>::fromStartAndEnd(layout.endOfExecutable, index.start()),
                      index.end());
    }
    if (magicMarker)
        *magicMarker = layout.magicMarker;
}

void BinaryContent::writeBinaryContent(QFile *file, const ResourceCollectionManager &manager,
                                       qint64 magicMarker, quint64 magicCookie)
{
    const qint64 start = file->pos();
    ResourceCollectionManager copy = manager;
    const QByteArray metaName(scMetaResourcesCollection);

    QList<Range<qint64>> metaSegments;
    const QList<ResourceCollection> all = copy.collections();
    const auto meta = std::find_if(all.cbegin(), all.cend(), [&](const ResourceCollection &c) {
        return c.name() == metaName;
    });
    if (meta != all.cend()) {
        for (const QSharedPointer<Resource> &resource : meta->resources()) {
            const bool openedHere = !resource->isOpen();
            if (openedHere && !resource->open(std::nullopt)) {
                fail(tr("BinaryContent", "Cannot open meta resource %1.")
                         .arg(resource->errorString()));
            }
            try {
                resource->seek(0);
                const qint64 before = file->pos();
                Resource::copyData(resource.get(), file);
                metaSegments.append(Range<qint64>::fromStartAndEnd(before, file->pos()));
            } catch (...) {
                if (openedHere)
                    resource->close();
                throw;
            }
            if (openedHere)
                resource->close();
        }
    }
    copy.removeCollection(metaName);

    const Range<qint64> index = copy.write(file, -start);
    Core::appendInt64Range(file, Range<qint64>::fromStartAndEnd(index.start() - start,
                                                               index.end() - start));
    for (const Range<qint64> &segment : std::as_const(metaSegments)) {
        Core::appendInt64Range(file, Range<qint64>::fromStartAndEnd(segment.start() - start,
                                                                   segment.end() - start));
    }
    Core::appendInt64(file, metaSegments.size());
    Core::appendInt64(file, file->pos() - start + 24);
    Core::appendInt64(file, magicMarker);
    Core::appendInt64(file, qint64(magicCookie));
}

} // namespace Instora::BinaryFormat
