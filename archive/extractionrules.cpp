#include "archive/extractionrules.h"

#include "archive/archiveentrypaths.h"
#include "core/fileutils.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <sys/stat.h>

namespace Instora::Archive::Extraction {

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

bool isAbsoluteOrClimbs(const QString &path)
{
    if (path.startsWith(QLatin1Char('/')))
        return true;
    const QStringList parts = path.split(QLatin1Char('/'));
    return parts.contains(QLatin1String(".."));
}

// The first folder between the target and the entry's own name that is a symbolic
// link on disk; empty when there is none.
QString linkOnTheWay(const QString &targetDir, const QString &storedPath)
{
    const QStringList parts = meaningfulComponents(storedPath);
    QString current = targetDir;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        current += QLatin1Char('/') + parts.at(i);
        if (isSymLinkOnDisk(current))
            return current;
    }
    return {};
}

// Resolves a link target textually from the folder that holds the link; false when
// it rises above the target folder at any step.
bool symlinkStaysInside(const QString &storedPath, const QString &linkTarget)
{
    qsizetype depth = meaningfulComponents(storedPath).size() - 1;
    if (depth < 0)
        depth = 0;
    const QStringList parts = linkTarget.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (--depth < 0)
                return false;
        } else {
            ++depth;
        }
    }
    return true;
}

} // namespace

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
    archive_write_disk_set_options(writer, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME
                                               | ARCHIVE_EXTRACT_ACL | ARCHIVE_EXTRACT_FFLAGS);
    archive_write_disk_set_standard_lookup(writer);
}

QString admissionRefusal(const QString &targetDir, archive_entry *entry)
{
    const QString path = ArchiveEntryPaths::pathname(entry);
    if (isAbsoluteOrClimbs(path))
        return tr("the path leads outside the target folder");

    const QString hardlink = ArchiveEntryPaths::hardlink(entry);
    if (!hardlink.isEmpty() && isAbsoluteOrClimbs(hardlink))
        return tr("the hard link leads outside the target folder");

    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
        const QString target = ArchiveEntryPaths::symlink(entry);
        if (target.startsWith(QLatin1Char('/')) || !symlinkStaysInside(path, target))
            return tr("the symbolic link points outside the target folder");
    }

    if (!linkOnTheWay(targetDir, path).isEmpty())
        return tr("the path passes through a symbolic link");

    // A link is created as a link to whatever its target is at that moment; a target
    // reached through a symbolic link could be any file on the system, and data written
    // to the link would land there.
    if (!hardlink.isEmpty() && !linkOnTheWay(targetDir, hardlink).isEmpty())
        return tr("the hard link passes through a symbolic link");

    // The disk writer keeps an existing link to a folder when a folder entry comes
    // along, and then sets the folder's mode and time through it.
    if (type == AE_IFDIR) {
        const QStringList parts = meaningfulComponents(path);
        if (!parts.isEmpty() && isSymLinkOnDisk(targetDir + QLatin1Char('/') + parts.join(QLatin1Char('/'))))
            return tr("a symbolic link stands where the folder would be");
    }
    return {};
}

QString placeBelowTarget(const QString &targetDir, archive_entry *entry)
{
    const QString fullPath = targetDir + QLatin1Char('/') + ArchiveEntryPaths::pathname(entry);
    ArchiveEntryPaths::setPathname(entry, fullPath);
    const QString hardlink = ArchiveEntryPaths::hardlink(entry);
    if (!hardlink.isEmpty())
        ArchiveEntryPaths::setHardlink(entry, targetDir + QLatin1Char('/') + hardlink);
    return fullPath;
}

WriteResult writeEntry(archive *reader, archive *writer, archive_entry *entry, QString *errorText)
{
    const Core::FileGuardLocker locker(ArchiveEntryPaths::pathname(entry),
                                       Core::FileGuard::globalObject());

    int status = archive_write_header(writer, entry);
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
        *errorText = errorStringWithCode(writer, status);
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

} // namespace Instora::Archive::Extraction
