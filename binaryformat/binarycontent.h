#pragma once

#include "binaryformat/resource.h"
#include "core/range.h"

#include <QByteArray>
#include <QHash>
#include <QList>

QT_BEGIN_NAMESPACE
class QFile;
class QFileDevice;
QT_END_NAMESPACE

namespace Instora::BinaryFormat {

// The last 8 bytes of every payload.
constexpr quint64 PayloadCookie = 0xc2630a1c99d668f8ull;
// What the builder stores in the trailer; a reader refuses a payload with any other.
constexpr qint64 InstallerMarker = 0x12023234;
// How far from the end of a file the cookie is looked for.
constexpr qint64 scMagicCookieSearchWindow = 1024 * 1024;
// The collection whose resources are stored as unnamed segments before the index.
inline constexpr char scMetaResourcesCollection[] = "OrvoResources";

// Where the parts of a payload lie; every position is absolute in the file.
struct BinaryLayout
{
    qint64 endOfExecutable = 0; // the payload start P
    QList<Core::Range<qint64>> metaResourceSegments;
    Core::Range<qint64> metaResourcesRange;
    Core::Range<qint64> resourceCollectionsSegment; // the index
    qint64 binaryContentSize = 0;
    qint64 magicMarker = 0;
    qint64 magicCookie = 0;
    qint64 endOfBinaryContent = 0;
};

// The collections of one payload, by name. A plain value type.
class ResourceCollectionManager
{
public:
    // Reads an index at the device's current position and adds its collections;
    // `offset` is added to every stored position. Blocks and resources are confined to
    // the absolute range `blocks`, and the index ends at `indexEnd`.
    void read(QFileDevice *device, qint64 offset, const Core::Range<qint64> &blocks,
              qint64 indexEnd);

    // Writes the collection count, the blocks and the index at the current position;
    // `offset` is added to every stored position. Returns the index's start and end
    // as device positions (without the offset).
    Core::Range<qint64> write(QFileDevice *device, qint64 offset) const;

    void insertCollection(const ResourceCollection &collection);
    // The stored collection, or a new empty one with a random name.
    ResourceCollection collectionByName(const QByteArray &name) const;
    void removeCollection(const QByteArray &name);
    QList<ResourceCollection> collections() const { return m_collections.values(); }
    int collectionCount() const { return int(m_collections.size()); }
    void clear() { m_collections.clear(); }

private:
    QHash<QByteArray, ResourceCollection> m_collections;
};

// Locating, reading and writing a payload. Every failure throws Core::Error. Nothing
// read from the file is trusted: every count, length and position is checked against
// the payload's extent before anything is allocated or sought.
class BinaryContent
{
public:
    // Absolute position of the first byte of the cookie nearest to the end of the
    // file, searched in its last 1 MiB. The file position is left unchanged.
    static qint64 findMagicCookie(QFile *file, quint64 magicCookie);
    // Parses the trailer. Moves the file position.
    static BinaryLayout binaryLayout(QFile *file, quint64 magicCookie);
    // Parses the payload of an open file. A given manager is cleared and filled, a
    // given marker receives the stored marker; with neither only the trailer is read.
    static void readBinaryContent(QFile *file, ResourceCollectionManager *manager,
                                  qint64 *magicMarker, quint64 magicCookie);
    // Writes a complete payload at the file's current position. The manager is not
    // changed; each resource is opened while it is copied and closed again.
    static void writeBinaryContent(QFile *file, const ResourceCollectionManager &manager,
                                   qint64 magicMarker, quint64 magicCookie);
};

} // namespace Instora::BinaryFormat
