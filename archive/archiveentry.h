#pragma once

#include <QDataStream>
#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>

namespace Instora::Archive {

// One entry of an archive listing.
struct ArchiveEntry
{
    QString path;         // as stored in the archive
    QDateTime mtime;      // UTC
    bool isDirectory = false;
    bool isSymLink = false;
    qint64 size = 0;      // uncompressed size in bytes
    quint16 permissions = 0; // Unix permission bits
    quint32 reserved = 0; // always 0
};

// The form in which a listing crosses the privileged channel: path, mtime,
// isDirectory (qint8), size, permissions (qint16), reserved (qint32). isSymLink is
// not carried.
QDataStream &operator<<(QDataStream &stream, const ArchiveEntry &entry);

} // namespace Instora::Archive

Q_DECLARE_METATYPE(Instora::Archive::ArchiveEntry)
