#pragma once

#include "archive/extractiontarget.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <optional>

struct archive;
struct archive_entry;

namespace Instora::Archive::Extraction {

// libarchive converts entry names between UTF-8 and the character set of the
// calling thread's locale; under the C or POSIX locale a name that is not ASCII
// cannot be converted, and listing, extracting or creating fails on it. While the
// scope lives, the calling thread converts with a UTF-8 character type when its own
// is not UTF-8 (file names are UTF-8 to this program whatever the locale). Every
// libarchive reader, writer and entry of the work is made and freed inside it.
class Utf8NameScope
{
public:
    Utf8NameScope();
    ~Utf8NameScope();
    Utf8NameScope(const Utf8NameScope &) = delete;
    Utf8NameScope &operator=(const Utf8NameScope &) = delete;

private:
    void *m_previous = nullptr; // locale_t
    void *m_utf8 = nullptr;     // locale_t
};

// Frees a libarchive handle on every way out; shared by the local extraction and
// creation and by the extraction that runs inside the privileged server.
struct ReaderHandle
{
    ReaderHandle();
    ~ReaderHandle();
    ReaderHandle(const ReaderHandle &) = delete;
    ReaderHandle &operator=(const ReaderHandle &) = delete;
    archive *handle;
};

struct WriterHandle
{
    explicit WriterHandle(archive *h) : handle(h) {}
    ~WriterHandle();
    WriterHandle(const WriterHandle &) = delete;
    WriterHandle &operator=(const WriterHandle &) = delete;
    archive *handle;
};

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

// Permissions and times are restored (set-user-ID and set-group-ID bits are cleared by
// writeEntry); ownership, ACLs, file flags (immutable, append-only) and extended
// attributes are not; the standard user and group lookup. The writer itself refuses
// to write through a link on disk anywhere on the name it is given (so below the
// target when it works inside it, see Target) and replaces a link at its last
// component.
void setupDiskWriter(archive *writer);

class EntryWalk;

enum class WriteResult {
    Written,
    WriteFailed, // header, data or finish step of the disk writer; error from the writer
    ReadFailed,  // reading the entry's data; error from the reader
    Refused,     // the entry is not admitted; the reason of the refusal
};

// Writes one entry, placed by the target, while holding its full path in the
// process-wide file guard, so no two extractions write it at the same time. The entry
// is admitted once the guard is held, so a link that another extraction made meanwhile
// is judged as it stands. Refused: a device node, FIFO or socket; an absolute path or
// one with a ".." component; the same for a hard-link target; a symbolic link whose
// target, followed on the disk as the extraction has made it so far (links below the
// target folder are followed, names not there yet count as folders), is absolute,
// leaves the target folder at any step or loops; a hard link to a symbolic link that
// would lead outside from the entry's place; a folder entry whose own name is a
// symbolic link on disk (the disk writer would follow it); anything below a target
// that is itself a link. A path that passes through a link on disk below the target is
// refused by the disk writer. Then `onAdmitted` runs, still under the guard, before
// anything is written. A regular file that stands where the entry needs a folder gives
// way when the target's check says it may (Target::setReplaceableFileCheck); whatever
// else stands there is named in the failure. On failure *errorText holds the failing
// handle's text with its status, or the refusal. With `walk` (the extraction's own, fed
// every entry in order), while the target is a folder this extraction made and has to
// itself (so that the disk holds just what the entries before made), the entry is first
// judged as a builder judges it (EntryWalk), and refused with the same reason.
WriteResult writeEntry(archive *reader, archive *writer, archive_entry *entry, const Placement &placement,
                       const Target &target, QString *errorText, const std::function<void()> &onAdmitted = {},
                       EntryWalk *walk = nullptr);

// Lets an extracting thread handle its events (its progress timer, a queued cancel)
// in batches rather than after every entry: after every few hundred entries, or once
// a tenth of a second has passed since the last time.
class EventBatch
{
public:
    EventBatch() { m_clock.start(); }
    // After each entry.
    void entryDone();

private:
    QElapsedTimer m_clock;
    int m_entries = 0;
};

// Test seam: called after every block of file data an extraction wrote, with the
// block's size; false stops the entry there as a failed write. Set it only while no
// extraction runs; an empty function removes it.
void setDataHookForTesting(std::function<bool(qint64 size)> hook);

// The links one extraction has made. Each was admitted when it was written, but a
// later entry can put a link where a folder on its way stood and so change where it
// leads: once the extraction ends (well or not), while its thread still works inside
// the target, they are judged again.
class LinkLedger
{
public:
    // After an entry was written: notes symbolic and hard links.
    void note(archive_entry *entry, const Placement &placement, const Target &target);
    // Removes every noted symbolic link that now leads outside the target folder and
    // forgets them all; returns the full path of the first one removed (and sets
    // *reason to the refusal's reason), else empty.
    QString removeOutward(const Target &target, QString *reason);

private:
    struct Link
    {
        QString writerPath;
        QString stored;
        QString fullPath;
    };
    QList<Link> m_links;
};

// Judges an archive's entries in their order by the admission of an extraction into a
// new, empty folder (writeEntry), without writing anything: what the entries before
// made (their folders, files and links, and the files that replace links) stands in for
// the disk, and what the extraction cannot make is refused as it refuses or fails it: a
// path that passes through a link, an entry without a name, a hard link to a name no
// entry before made (a later or a missing one) or to a folder, anything but a folder
// where entries before made a folder that holds entries. Lets a builder refuse an
// archive that no install could extract.
class EntryWalk
{
public:
    // Empty when the entry is admitted (it then counts as made); else the reason.
    QString admit(archive_entry *entry);
    // After the last entry: the stored path of the first admitted link that later
    // entries turned outward (and the reason in *reason); empty when there is none.
    QString outwardLink(QString *reason) const;

private:
    std::optional<QString> linkAt(const QString &relative) const;

    struct Link
    {
        QString stored;
        QString key;
    };
    QHash<QString, QString> m_links; // relative path -> the text of the link there
    QList<Link> m_made;
    enum class Kind { Folder, Other };
    QHash<QString, Kind> m_kinds;    // relative path -> what the entries made there
    QSet<QString> m_filledFolders;   // folders that entries were made in
};

// Reads every entry header of the archive file at `path` and judges the entries with an
// EntryWalk; `stop` (may be null) ends the walk early. Empty when the whole archive
// would extract; otherwise the reason, with the refused entry's stored path in *member
// (empty when the archive itself cannot be read).
QString walkArchive(const QString &path, QString *member, const std::atomic_bool *stop = nullptr);
// The same over the `size` bytes of an archive that `read` hands over: it fills the
// buffer with up to `max` bytes from the archive's offset `at` and returns how many
// (0 only at the end), or -1 when they cannot be read.
struct ArchiveBytes
{
    qint64 size = 0;
    std::function<qint64(char *buffer, qint64 max, qint64 at)> read;
};
QString walkArchive(const ArchiveBytes &bytes, QString *member, const std::atomic_bool *stop = nullptr);

} // namespace Instora::Archive::Extraction
