#pragma once

#include <QString>

#include <optional>

struct archive;
struct archive_entry;

namespace Instora::Archive::Extraction {

// The reading and writing rules of every extraction, the local one and the one that
// runs inside the privileged server: which formats are read, how the disk writer is
// set up, which entries are admitted, how their paths are rewritten below the target
// and how one entry is written.

// The text of a libarchive handle: "<error string>: <strerror(errno)>." and, with a
// status, " (libarchive status <n>)". Empty for a null handle.
QString errorStringWithCode(archive *handle, std::optional<int> status = std::nullopt);

// Filters bzip2, gzip, xz, zstd and the formats tar, zip and 7-Zip; nothing else, so a
// file that is only compressed is not readable.
void setupReaderFormats(archive *reader);

// Permissions, times, ACLs and file flags are restored; ownership and extended
// attributes are not; the standard user and group lookup.
void setupDiskWriter(archive *writer);

// Whether the entry may be written below the target folder (the folder as the caller
// passed it). Returns the reason of a refusal, or an empty text when it is admitted.
// Refused: an absolute path or one with a ".." component; the same for a hard-link
// target; a symbolic link whose target is absolute or climbs above the target folder;
// a path (or hard-link target) that passes through a symbolic link existing below the
// target folder; a folder entry whose own name is a symbolic link on disk (the disk
// writer would follow it).
QString admissionRefusal(const QString &targetDir, archive_entry *entry);

// Places the entry below the target folder: its path becomes "<target>/<stored path>",
// a hard-link target likewise; a symbolic link's target stays as stored. Returns the
// full path.
QString placeBelowTarget(const QString &targetDir, archive_entry *entry);

enum class WriteResult {
    Written,
    WriteFailed, // header, data or finish step of the disk writer; error from the writer
    ReadFailed,  // reading the entry's data; error from the reader
};

// Writes one entry (whose path is already the full path) while holding that path in
// the process-wide file guard, so no two extractions write it at the same time.
// On failure *errorText holds the failing handle's text with its status.
WriteResult writeEntry(archive *reader, archive *writer, archive_entry *entry,
                       QString *errorText);

} // namespace Instora::Archive::Extraction
