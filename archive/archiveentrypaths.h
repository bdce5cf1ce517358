#pragma once

#include <QString>

struct archive;
struct archive_entry;

namespace Instora::Archive {

// Writing paths into libarchive entries: the UTF-8 form where libarchive takes it,
// else the Latin-1 form followed by the UTF-8 form.
namespace ArchiveEntryPaths {
void setPathname(archive_entry *entry, const QString &path);
void setHardlink(archive_entry *entry, const QString &path);

// The names stored in an entry: the UTF-8 form when libarchive has one, else the
// native form read as Latin-1; empty when missing.
QString pathname(archive_entry *entry);
QString hardlink(archive_entry *entry);
QString symlink(archive_entry *entry);
} // namespace ArchiveEntryPaths

} // namespace Instora::Archive
