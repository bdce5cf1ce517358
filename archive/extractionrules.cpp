#include "archive/extractionrules.h"

#include "archive/archiveentrypaths.h"
#include "core/fdio.h"
#include "core/fileutils.h"
#include "core/regularfile.h"
#include "core/replacementfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QStringTokenizer>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Instora::Archive::Extraction {

ReaderHandle::ReaderHandle() : handle(archive_read_new()) {}

ReaderHandle::~ReaderHandle()
{
    archive_read_free(handle);
}

WriterHandle::~WriterHandle()
{
    archive_write_free(handle);
}


namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("Instora::Archive::Extraction", text);
}

bool isSymLinkOnDisk(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The components that lead somewhere: "" and "." change nothing.
QStringList meaningfulComponents(const QString &path)
{
    QStringList result;
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (!part.isEmpty() && part != QLatin1String("."))
            result.append(part);
    }
    return result;
}

// meaningfulComponents(path) joined with "/", without a list: an archive's paths are
// mostly written that way already, and each of many thousand entries asks for it.
QString meaningfulPath(const QString &path)
{
    // Archives packed from "." start every path with "./".
    qsizetype from = 0;
    while (QStringView(path).mid(from).startsWith(u"./"))
        from += 2;
    const QStringView rest = QStringView(path).mid(from);
    bool clean = !rest.isEmpty() && !rest.startsWith(u'/') && !rest.endsWith(u'/');
    for (const QStringView part : qTokenize(rest, u'/'))
        clean = clean && !part.isEmpty() && part != u".";
    if (!clean)
        return meaningfulComponents(path).join(QLatin1Char('/'));
    return from == 0 ? path : path.mid(from);
}

bool isAbsoluteOrClimbs(const QString &path)
{
    if (path.startsWith(QLatin1Char('/')))
        return true;
    for (const QStringView part : qTokenize(path, u'/')) {
        if (part == u"..")
            return true;
    }
    return false;
}

// The text of a symbolic link on disk; empty when the path is no link.
QString linkText(const QString &path)
{
    QByteArray buffer(4096, Qt::Uninitialized);
    const ssize_t size = ::readlink(QFile::encodeName(path).constData(), buffer.data(), size_t(buffer.size()));
    if (size <= 0 || size >= buffer.size())
        return {};
    buffer.truncate(size);
    return QFile::decodeName(buffer);
}

// What stands below the target folder, as an admission sees it: the text of the
// symbolic link at a path relative to the target folder (its components joined by "/"),
// or nothing when no link stands there.
using LinkAt = std::function<std::optional<QString>(const QString &relative)>;

// The links on the disk below `targetDir`.
LinkAt linksOnDisk(const QString &targetDir)
{
    return [targetDir](const QString &relative) -> std::optional<QString> {
        const QString path = targetDir + QLatin1Char('/') + relative;
        if (!isSymLinkOnDisk(path))
            return std::nullopt;
        return linkText(path);
    };
}

// As many links as the kernel follows in one lookup; a longer chain is a loop.
constexpr int MaximumLinkHops = 40;

// Follows `linkTarget` from the folder `position` (components below the target
// folder), the way the kernel would on the disk as it is now: links met on the way
// are followed, names that do not exist yet count as folders. False when a step
// leaves the target folder (an absolute text, or ".." above it) or the chain of links
// does not end. On return `position` is where the text leads.
bool resolvesInside(const LinkAt &linkAt, QStringList &position, const QString &linkTarget, int &hops)
{
    if (linkTarget.isEmpty() || linkTarget.startsWith(QLatin1Char('/')))
        return false;
    const QStringList parts = linkTarget.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (position.isEmpty())
                return false;
            position.removeLast();
            continue;
        }
        position.append(part);
        const std::optional<QString> link = linkAt(position.join(QLatin1Char('/')));
        if (!link)
            continue;
        if (++hops > MaximumLinkHops)
            return false;
        position.removeLast();
        if (!resolvesInside(linkAt, position, *link, hops))
            return false;
    }
    return true;
}

// Whether a link with the text `linkTarget`, standing at the stored path, leads to a
// place inside the target folder.
bool linkStaysInside(const LinkAt &linkAt, const QString &storedPath, const QString &linkTarget)
{
    QStringList position = meaningfulComponents(storedPath);
    if (!position.isEmpty())
        position.removeLast();
    int hops = 0;
    return resolvesInside(linkAt, position, linkTarget, hops);
}

QString refusalFor(const LinkAt &linkAt, const QString &path, const QString &hardlink, mode_t type,
                   const QString &symlinkTarget)
{
    // Nodes that are no files: a device node of the system disk made by root is the disk
    // for anybody its mode admits, and no package needs a FIFO or a socket shipped.
    switch (type) {
    case AE_IFBLK:
    case AE_IFCHR:
        return tr("the entry is a device node, which is never extracted");
    case AE_IFIFO:
        return tr("the entry is a FIFO, which is never extracted");
    case AE_IFSOCK:
        return tr("the entry is a socket, which is never extracted");
    default:
        break;
    }

    if (isAbsoluteOrClimbs(path))
        return tr("the path leads outside the target folder");

    if (!hardlink.isEmpty() && isAbsoluteOrClimbs(hardlink))
        return tr("the hard link leads outside the target folder");

    // Judged on the disk as the extraction has made it so far: a link to "." makes
    // "x/.." climb, which the text alone does not show.
    if (type == AE_IFLNK && !linkStaysInside(linkAt, path, symlinkTarget))
        return tr("the symbolic link points outside the target folder");

    // A path or hard-link target that passes through a link on disk is the disk
    // writer's to refuse: it judges each folder on the way below the target.

    // A hard link to a symbolic link is that symbolic link again, now in another folder,
    // where its text may lead elsewhere.
    if (!hardlink.isEmpty()) {
        const std::optional<QString> original = linkAt(meaningfulPath(hardlink));
        if (original && !linkStaysInside(linkAt, path, *original))
            return tr("the hard link names a symbolic link that points outside the target folder");
    }

    // The disk writer keeps an existing link to a folder when a folder entry comes
    // along, and then sets the folder's mode and time through it.
    if (type == AE_IFDIR) {
        const QString key = meaningfulPath(path);
        if (!key.isEmpty() && linkAt(key))
            return tr("a symbolic link stands where the folder would be");
    }
    return {};
}

// The options of every disk writer. ACLs and file flags (immutable, append-only) are
// never restored, and libarchive's own on-disk link checks stay on.
constexpr int DiskWriterOptions = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS;

std::function<bool(qint64)> s_dataHook;

bool isRegularFileOnDisk(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// What stands where an entry needs a folder: the first name on its way below the target
// that is neither a folder nor a link (a link on the way is the disk writer's to refuse).
struct Obstacle
{
    QStringList components; // below the target, the obstacle's own name last
    bool isRegularFile = false;
};

std::optional<Obstacle> nonFolderOnTheWay(const QString &base, const QString &storedPath)
{
    const QStringList parts = meaningfulComponents(storedPath);
    QString path = base;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        path += QLatin1Char('/') + parts.at(i);
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || S_ISLNK(st.st_mode))
            return std::nullopt;
        if (!S_ISDIR(st.st_mode))
            return Obstacle{parts.first(i + 1), S_ISREG(st.st_mode)};
    }
    return std::nullopt;
}

// Removes the regular file at `components` below `base`, never following a link on the
// way: each folder is opened by its name in the one above it. 0, or the error number.
int removeRegularFileBelow(const QString &base, const QStringList &components)
{
    int folder = ::open(QFile::encodeName(base).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return errno;
    for (qsizetype i = 0; i + 1 < components.size(); ++i) {
        const int next = ::openat(folder, QFile::encodeName(components.at(i)).constData(),
                                  O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(folder);
        if (next < 0)
            return error;
        folder = next;
    }
    const QByteArray name = QFile::encodeName(components.last());
    struct stat st;
    int error = 0;
    if (::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = EEXIST;
    else if (::unlinkat(folder, name.constData(), 0) != 0)
        error = errno;
    ::close(folder);
    return error;
}

// An entry whose folder is taken by something else on the disk. A regular file that the
// target's check gives up (the package's own file of an earlier version) is removed, and
// true says the entry may be written again; otherwise false, with the obstacle named in
// *errorText. No obstacle: false and *errorText untouched.
bool clearFolderOnTheWay(const Target &target, const Placement &placement, QString *errorText)
{
    const std::optional<Obstacle> obstacle = nonFolderOnTheWay(target.base(), placement.stored);
    if (!obstacle)
        return false;
    const QString shown =
        QDir::cleanPath(target.fullBase() + QLatin1Char('/') + obstacle->components.join(QLatin1Char('/')));
    if (!obstacle->isRegularFile) {
        *errorText = tr("\"%1\" is no folder, but the package has a folder there: move it away and install again")
                         .arg(shown);
        return false;
    }
    if (!target.mayReplaceFile(shown)) {
        *errorText = tr("\"%1\" is a file that this package did not install, but the package now has a folder "
                        "there: move that file away and install again")
                         .arg(shown);
        return false;
    }
    if (const int error = removeRegularFileBelow(target.base(), obstacle->components)) {
        *errorText = tr("Cannot remove the file \"%1\", which the package now has as a folder: %2")
                         .arg(shown, QString::fromLocal8Bit(std::strerror(error)));
        return false;
    }
    return true;
}

// The folder that holds `path` (relative to the working folder, or absolute), opened
// component by component without following a link: the disk writer refuses to write
// through one, and so does the replacement of a file. The entry's own name is put in
// *name. -1 with errno set otherwise.
int openEntryFolder(const QByteArray &path, QByteArray *name)
{
    const qsizetype slash = path.lastIndexOf('/');
    *name = path.mid(slash + 1);
    int folder = ::open(path.startsWith('/') ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (slash < 0 || folder < 0)
        return folder;
    for (const QByteArray &part : path.left(slash).split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        const int next = ::openat(folder, part.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int openError = errno;
        ::close(folder);
        if (next < 0) {
            errno = openError;
            return -1;
        }
        folder = next;
    }
    return folder;
}

// Writes a regular file that replaces one on disk: its data goes into a file of its own
// beside the old one (Core::ReplacementFile, unnamed), which takes the old one's place
// only once whole, so that an extraction that stops in the middle of it (killed, or
// failing) leaves the old file, never a cut-off one, and nothing else. What the disk
// writer would do for the entry is done here: holes stay holes, the permissions and
// times of the entry are set, the owner is whoever extracts.
WriteResult replaceRegularFile(archive *reader, archive_entry *entry, const QString &writerPath, QString *errorText)
{
    const auto systemText = [](int code) { return QString::fromLocal8Bit(std::strerror(code)); };
    QByteArray name;
    const int folder = openEntryFolder(QFile::encodeName(writerPath), &name);
    if (folder < 0) {
        *errorText = errno == ELOOP || errno == ENOTDIR ? tr("the path passes through a symbolic link")
                                                        : systemText(errno);
        return WriteResult::WriteFailed;
    }
    const Core::UniqueFd folderCloser(folder);
    Core::ReplacementFile file;
    if (!file.open(folder, name, 0600, errorText))
        return WriteResult::WriteFailed;
    const int fd = file.handle();

    la_int64_t end = 0;
    while (true) {
        const void *buffer = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(reader, &buffer, &size, &offset);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK) {
            *errorText = errorStringWithCode(reader, status);
            return WriteResult::ReadFailed;
        }
        if (!Core::writeAllAt(fd, static_cast<const char *>(buffer), qsizetype(size), offset)) {
            *errorText = systemText(errno);
            return WriteResult::WriteFailed;
        }
        end = qMax<la_int64_t>(end, offset + la_int64_t(size));
        if (s_dataHook && !s_dataHook(qint64(size))) {
            *errorText = QStringLiteral("stopped by the test seam");
            return WriteResult::WriteFailed;
        }
    }
    // A file that ends in a hole has its length from the entry.
    const la_int64_t length = archive_entry_size_is_set(entry) ? qMax(end, archive_entry_size(entry)) : end;
    if ((length > end && ::ftruncate(fd, off_t(length)) != 0)
        || ::fchmod(fd, mode_t(archive_entry_perm(entry)) & 07777) != 0) {
        *errorText = systemText(errno);
        return WriteResult::WriteFailed;
    }
    if (archive_entry_mtime_is_set(entry) || archive_entry_atime_is_set(entry)) {
        struct timespec times[2];
        times[0] = archive_entry_atime_is_set(entry)
            ? timespec{archive_entry_atime(entry), archive_entry_atime_nsec(entry)}
            : timespec{0, UTIME_NOW};
        times[1] = archive_entry_mtime_is_set(entry)
            ? timespec{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}
            : timespec{0, UTIME_NOW};
        if (::futimens(fd, times) != 0) {
            *errorText = systemText(errno);
            return WriteResult::WriteFailed;
        }
    }
    if (!file.publish(false, errorText))
        return WriteResult::WriteFailed;
    return WriteResult::Written;
}

} // namespace

void EventBatch::entryDone()
{
    constexpr int BatchEntries = 256;
    constexpr qint64 BatchMs = 100;
    if (++m_entries < BatchEntries && !m_clock.hasExpired(BatchMs))
        return;
    QCoreApplication::processEvents();
    m_entries = 0;
    m_clock.restart();
}

void setDataHookForTesting(std::function<bool(qint64)> hook)
{
    s_dataHook = std::move(hook);
}

Utf8NameScope::Utf8NameScope()
{
    const char *codeset = ::nl_langinfo(CODESET);
    if (codeset && (::strcasecmp(codeset, "UTF-8") == 0 || ::strcasecmp(codeset, "UTF8") == 0))
        return;
    const locale_t base = ::duplocale(::uselocale(locale_t(nullptr)));
    if (base == locale_t(nullptr))
        return;
    const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", base);
    if (utf8 == locale_t(nullptr)) {
        ::freelocale(base);
        return;
    }
    m_utf8 = utf8;
    m_previous = ::uselocale(utf8);
}

Utf8NameScope::~Utf8NameScope()
{
    if (!m_utf8)
        return;
    ::uselocale(static_cast<locale_t>(m_previous));
    ::freelocale(static_cast<locale_t>(m_utf8));
}

QString errorStringWithCode(archive *handle, std::optional<int> status)
{
    if (!handle)
        return {};
    const char *error = archive_error_string(handle);
    QString text = QStringLiteral("%1: %2.")
                       .arg(error ? QString::fromLatin1(error) : QString(),
                            QString::fromLatin1(std::strerror(archive_errno(handle))));
    if (status)
        text += QStringLiteral(" (libarchive status %1)").arg(*status);
    return text;
}

void setupReaderFormats(archive *reader)
{
    archive_read_support_filter_bzip2(reader);
    archive_read_support_filter_gzip(reader);
    archive_read_support_filter_xz(reader);
    archive_read_support_filter_zstd(reader);
    archive_read_support_format_tar(reader);
    archive_read_support_format_zip(reader);
    archive_read_support_format_7zip(reader);
}

void setupDiskWriter(archive *writer)
{
    archive_write_disk_set_options(writer, DiskWriterOptions);
    archive_write_disk_set_standard_lookup(writer);
}

WriteResult writeEntry(archive *reader, archive *writer, archive_entry *entry, const Placement &placement,
                       const Target &target, QString *errorText, const std::function<void()> &onAdmitted,
                       EntryWalk *walk)
{
    const Core::FileGuardLocker locker(placement.fullPath, Core::FileGuard::globalObject());
    if (walk && !target.mayHoldFiles()) {
        const QString refused = walk->admit(entry);
        if (!refused.isEmpty()) {
            *errorText = refused;
            return WriteResult::Refused;
        }
    }

    // While the entry waited for the guard, another extraction into the same folder
    // may have put a link on its way: the admission must hold now, as it is written.
    const mode_t type = archive_entry_filetype(entry);
    // A link put in place of the target folder would take every entry, "./" included,
    // wherever it leads.
    const QString refusal = target.isLink()
        ? tr("the path passes through a symbolic link")
        : refusalFor(linksOnDisk(target.base()), placement.stored, placement.storedHardlink, type,
                     type == AE_IFLNK ? ArchiveEntryPaths::symlink(entry) : QString());
    if (!refusal.isEmpty()) {
        *errorText = refusal;
        return WriteResult::Refused;
    }
    if (onAdmitted)
        onAdmitted();
    const QString writerPath = target.writerPath(placement);

    // Written by root, a set-user-ID or set-group-ID bit would lend root's rights to
    // whoever runs the file; never restored, so every extraction makes the same tree.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & ~mode_t(S_ISUID | S_ISGID));
    // What root writes for an account stays writable by nobody but root: a group- or
    // other-writable mode (as archives made under a umask of 002 carry) would let others
    // change a program root runs, and root refuses to run it or to write into it again.
    if (target.servesAnAccount())
        archive_entry_set_perm(entry, archive_entry_perm(entry) & ~mode_t(S_IWGRP | S_IWOTH));

    // A file that replaces one on disk is written beside it and put in its place once
    // whole. New files are written in place. In a folder this extraction made and has to
    // itself, every file is new.
    if (type == AE_IFREG && placement.storedHardlink.isEmpty() && target.mayHoldFiles()
        && isRegularFileOnDisk(writerPath))
        return replaceRegularFile(reader, entry, writerPath, errorText);

    int status = archive_write_header(writer, entry);
    // An upgrade whose package turned its file into a folder: the file gives way, once.
    QString obstacle;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN && clearFolderOnTheWay(target, placement, &obstacle))
        status = archive_write_header(writer, entry);
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
        // An upgrade whose package turned a folder into a file fails here on every retry
        // until the folder goes: say so, not only the writer's "Can't replace".
        struct stat onDisk;
        if (!obstacle.isEmpty()) {
            *errorText = obstacle;
        } else if (type != AE_IFDIR && ::lstat(QFile::encodeName(writerPath).constData(), &onDisk) == 0
                   && S_ISDIR(onDisk.st_mode)) {
            *errorText = tr("\"%1\" is a folder, but the package now has a file there: remove that folder (or "
                            "the whole installation with \"orvocli remove-installation\") and install again")
                             .arg(QDir::cleanPath(placement.fullPath));
        } else {
            *errorText = errorStringWithCode(writer, status);
        }
        return WriteResult::WriteFailed;
    }

    const void *buffer = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int readStatus = ARCHIVE_OK;
    int writeStatus = ARCHIVE_OK;
    while (true) {
        readStatus = archive_read_data_block(reader, &buffer, &size, &offset);
        if (readStatus != ARCHIVE_OK)
            break;
        const la_ssize_t written = archive_write_data_block(writer, buffer, size, offset);
        writeStatus = written < 0 ? int(written) : ARCHIVE_OK;
        if (writeStatus != ARCHIVE_OK)
            break;
        if (s_dataHook && !s_dataHook(qint64(size))) {
            archive_set_error(writer, ECANCELED, "stopped by the test seam");
            writeStatus = ARCHIVE_FATAL;
            break;
        }
    }

    if (writeStatus != ARCHIVE_OK) {
        *errorText = errorStringWithCode(writer, writeStatus);
        return WriteResult::WriteFailed;
    }
    if (readStatus == ARCHIVE_EOF) {
        status = archive_write_finish_entry(writer);
        if (status == ARCHIVE_OK || status == ARCHIVE_WARN)
            return WriteResult::Written;
        *errorText = errorStringWithCode(writer, status);
        return WriteResult::WriteFailed;
    }
    *errorText = errorStringWithCode(reader, readStatus);
    return WriteResult::ReadFailed;
}

void LinkLedger::note(archive_entry *entry, const Placement &placement, const Target &target)
{
    if (archive_entry_filetype(entry) == AE_IFLNK || !placement.storedHardlink.isEmpty())
        m_links.append({target.writerPath(placement), placement.stored, placement.fullPath});
}

QString LinkLedger::removeOutward(const Target &target, QString *reason)
{
    QString first;
    for (const Link &link : std::as_const(m_links)) {
        if (!isSymLinkOnDisk(link.writerPath))
            continue;
        if (linkStaysInside(linksOnDisk(target.base()), link.stored, linkText(link.writerPath)))
            continue;
        ::unlink(QFile::encodeName(link.writerPath).constData());
        if (first.isEmpty()) {
            first = link.fullPath;
            *reason = tr("the symbolic link points outside the target folder");
        }
    }
    m_links.clear();
    return first;
}

std::optional<QString> EntryWalk::linkAt(const QString &relative) const
{
    const auto it = m_links.constFind(relative);
    return it == m_links.cend() ? std::nullopt : std::optional<QString>(*it);
}

QString EntryWalk::admit(archive_entry *entry)
{
    const QString stored = ArchiveEntryPaths::pathname(entry);
    const QString hardlink = ArchiveEntryPaths::hardlink(entry);
    const mode_t type = archive_entry_filetype(entry);
    const QString symlinkTarget = type == AE_IFLNK ? ArchiveEntryPaths::symlink(entry) : QString();
    // The disk writer cannot make an entry without a name.
    if (stored.isEmpty())
        return tr("the entry has no name");
    const LinkAt links = [this](const QString &relative) { return linkAt(relative); };
    const QString refusal = refusalFor(links, stored, hardlink, type, symlinkTarget);
    if (!refusal.isEmpty())
        return refusal;

    // What the disk writer refuses below the target: a path, or a hard link's target,
    // through a link. (With no link made yet, none is on the way.)
    const QString key = meaningfulPath(stored);
    if (!m_links.isEmpty()) {
        for (const QString &path : {key, meaningfulPath(hardlink)}) {
            for (qsizetype slash = path.indexOf(QLatin1Char('/')); slash >= 0;
                 slash = path.indexOf(QLatin1Char('/'), slash + 1)) {
                if (linkAt(path.left(slash)))
                    return tr("the path passes through a symbolic link");
            }
        }
    }

    // What the extraction cannot make from what the entries before made: a hard link
    // joins a name to a file that is already there, never to a folder; a folder that
    // holds entries is not given up for a file.
    if (!hardlink.isEmpty()) {
        const QString original = meaningfulPath(hardlink);
        const auto made = m_kinds.constFind(original);
        if (original.isEmpty() || (made != m_kinds.cend() && *made == Kind::Folder))
            return tr("the hard link names the folder \"%1\", and a hard link can only name a file").arg(hardlink);
        if (made == m_kinds.cend())
            return tr("the hard link names \"%1\", which no entry before it makes").arg(hardlink);
    }
    if (type != AE_IFDIR && (key.isEmpty() || m_filledFolders.contains(key)))
        return tr("the entry is no folder, but entries before it made a folder with entries there");
    // The folders on the way. Once one holds entries, so do those above it, and all stay
    // folders (no later entry that is no folder is admitted there): an entry beside
    // others has nothing left to check or note on its way.
    const qsizetype lastSlash = key.lastIndexOf(QLatin1Char('/'));
    if (lastSlash >= 0 && !m_filledFolders.contains(key.left(lastSlash))) {
        for (qsizetype slash = key.indexOf(QLatin1Char('/')); slash >= 0;
             slash = key.indexOf(QLatin1Char('/'), slash + 1)) {
            const QString folder = key.left(slash);
            if (m_kinds.value(folder, Kind::Folder) != Kind::Folder)
                return tr("an entry before it made the file \"%1\" where this entry needs a folder").arg(folder);
        }
        for (qsizetype slash = key.indexOf(QLatin1Char('/')); slash >= 0;
             slash = key.indexOf(QLatin1Char('/'), slash + 1)) {
            const QString folder = key.left(slash);
            m_kinds.insert(folder, Kind::Folder);
            m_filledFolders.insert(folder);
        }
    }
    if (key.isEmpty())
        return {};
    m_kinds.insert(key, type == AE_IFDIR ? Kind::Folder : Kind::Other);
    // A hard link to a symbolic link is that link again; anything else but a folder
    // replaces a link at its name.
    const std::optional<QString> text = type == AE_IFLNK ? std::optional<QString>(symlinkTarget)
        : !hardlink.isEmpty()                             ? linkAt(meaningfulPath(hardlink))
                                                          : std::nullopt;
    if (text) {
        m_links.insert(key, *text);
        m_made.append({stored, key});
    } else if (type != AE_IFDIR) {
        m_links.remove(key);
    }
    return {};
}

QString EntryWalk::outwardLink(QString *reason) const
{
    const LinkAt links = [this](const QString &relative) { return linkAt(relative); };
    for (const Link &link : m_made) {
        const std::optional<QString> text = linkAt(link.key);
        if (text && !linkStaysInside(links, link.stored, *text)) {
            *reason = tr("the symbolic link points outside the target folder");
            return link.stored;
        }
    }
    return {};
}

namespace {

// The entries of an opened reader judged by an EntryWalk.
QString walkEntries(archive *reader, QString *member, const std::atomic_bool *stop)
{
    EntryWalk walk;
    archive_entry *entry = nullptr;
    int status = ARCHIVE_OK;
    while ((!stop || !stop->load()) && (status = archive_read_next_header(reader, &entry)) == ARCHIVE_OK) {
        const QString refusal = walk.admit(entry);
        if (!refusal.isEmpty()) {
            *member = ArchiveEntryPaths::pathname(entry);
            return refusal;
        }
    }
    if (stop && stop->load())
        return {};
    if (status != ARCHIVE_EOF)
        return tr("Cannot read entry header: %1").arg(errorStringWithCode(reader));
    QString reason;
    *member = walk.outwardLink(&reason);
    return reason;
}

struct StreamSource
{
    const ArchiveBytes *bytes;
    QByteArray buffer;
    qint64 position = 0;
};

la_ssize_t readStream(archive *reader, void *data, const void **block)
{
    auto *source = static_cast<StreamSource *>(data);
    const qint64 got = source->bytes->read(source->buffer.data(), source->buffer.size(), source->position);
    if (got < 0) {
        archive_set_error(reader, EIO, "the archive's bytes cannot be read");
        return ARCHIVE_FATAL;
    }
    source->position += got;
    *block = source->buffer.constData();
    return la_ssize_t(got);
}

// Seeking lets tar entries' data be passed over and lets a 7-Zip archive be read from
// its end.
la_int64_t seekStream(archive *, void *data, la_int64_t offset, int whence)
{
    auto *source = static_cast<StreamSource *>(data);
    const qint64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? source->position : source->bytes->size;
    qint64 target = 0;
    if (qAddOverflow(base, qint64(offset), &target) || target < 0)
        return ARCHIVE_FATAL;
    source->position = std::min(target, source->bytes->size);
    return source->position;
}

} // namespace

QString walkArchive(const QString &path, QString *member, const std::atomic_bool *stop)
{
    member->clear();
    const Utf8NameScope utf8Names;
    ReaderHandle reader;
    setupReaderFormats(reader.handle);
    if (archive_read_open_filename(reader.handle, QFile::encodeName(path).constData(), 1024 * 1024) != ARCHIVE_OK)
        return tr("Cannot open archive for reading: %1").arg(errorStringWithCode(reader.handle));
    return walkEntries(reader.handle, member, stop);
}

QString walkArchive(const ArchiveBytes &bytes, QString *member, const std::atomic_bool *stop)
{
    member->clear();
    const Utf8NameScope utf8Names;
    ReaderHandle reader;
    setupReaderFormats(reader.handle);
    StreamSource source{&bytes, QByteArray(1024 * 1024, Qt::Uninitialized)};
    archive_read_set_read_callback(reader.handle, &readStream);
    archive_read_set_seek_callback(reader.handle, &seekStream);
    archive_read_set_callback_data(reader.handle, &source);
    if (archive_read_open1(reader.handle) != ARCHIVE_OK)
        return tr("Cannot open archive for reading: %1").arg(errorStringWithCode(reader.handle));
    return walkEntries(reader.handle, member, stop);
}

} // namespace Instora::Archive::Extraction
