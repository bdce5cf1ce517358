/*
 * Writes a listing entry to a stream; a reader must take the fields in this same order and width.
 */
#include "archive/archiveentry.h"

namespace Instora::Archive {

QDataStream &operator<<(QDataStream &stream, const ArchiveEntry &entry)
{
    stream << entry.path << entry.mtime << qint8(entry.isDirectory ? 1 : 0) << qint64(entry.size)
           << qint16(entry.permissions) << qint32(0);
    return stream;
}

} // namespace Instora::Archive
