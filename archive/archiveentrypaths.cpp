/*
 * Moves names between QString and libarchive entries, trying UTF-8 first in both directions and
 * falling back to the byte form where libarchive cannot convert.
 */
#include "archive/archiveentrypaths.h"

#include <archive_entry.h>

namespace Instora::Archive::ArchiveEntryPaths {

namespace {

QString storedName(const char *utf8, const char *native)
{
    if (utf8)
        return QString::fromUtf8(utf8);
    // Latin-1 turns each byte into one character, so this cannot fail, but the UTF-8 bytes C3 A9
    // come out as two characters instead of one.
    if (native)
        return QString::fromLatin1(native);
    return {};
}

} // namespace

void setPathname(archive_entry *entry, const QString &path)
{
    if (!entry)
        return;
    const QByteArray utf8 = path.toUtf8();
    // A return of 0 means libarchive could not convert the UTF-8 text to its other forms; the name
    // is then set through the plain setters.
    if (archive_entry_update_pathname_utf8(entry, utf8.constData()) == 0) {
        archive_entry_set_pathname(entry, path.toLatin1().constData());
        archive_entry_set_pathname_utf8(entry, utf8.constData());
    }
}

void setHardlink(archive_entry *entry, const QString &path)
{
    if (!entry)
        return;
    const QByteArray utf8 = path.toUtf8();
    if (archive_entry_update_hardlink_utf8(entry, utf8.constData()) == 0) {
        archive_entry_set_hardlink(entry, path.toLatin1().constData());
        archive_entry_set_hardlink_utf8(entry, utf8.constData());
    }
}

QString pathname(archive_entry *entry)
{
    return storedName(archive_entry_pathname_utf8(entry), archive_entry_pathname(entry));
}

QString hardlink(archive_entry *entry)
{
    return storedName(archive_entry_hardlink_utf8(entry), archive_entry_hardlink(entry));
}

QString symlink(archive_entry *entry)
{
    return storedName(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry));
}

} // namespace Instora::Archive::ArchiveEntryPaths
