#pragma once

// Helpers of the archive and operation suites: archives made at test time, either
// with the system's archivers or entry by entry with libarchive (for entries that no
// archiver would write), and comparison of two extracted trees.

#include "archive/archivefactory.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace ArchiveTest {

struct ToolResult
{
    int exitCode = -1;
    QByteArray output;
};

inline ToolResult runTool(const QString &program, const QStringList &arguments,
                          const QString &workingDirectory = QString())
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    process.start(program, arguments);
    if (!process.waitForFinished(120000))
        return {-1, process.readAll()};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAll()};
}

inline bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// One entry of an archive written with libarchive.
struct Entry
{
    enum Type { File, Dir, Symlink, Hardlink, BlockDevice, CharDevice, Fifo };
    Type type = File;
    QString path;
    QByteArray content;  // File
    QString link;        // Symlink target or Hardlink target
    int mode = 0644;
    unsigned long fileFlags = 0; // File: flags such as FS_IMMUTABLE_FL to store
};

inline Entry fileEntry(const QString &path, const QByteArray &content = "data", int mode = 0644)
{
    return {Entry::File, path, content, {}, mode};
}
inline Entry dirEntry(const QString &path, int mode = 0755)
{
    return {Entry::Dir, path, {}, {}, mode};
}
inline Entry linkEntry(const QString &path, const QString &target)
{
    return {Entry::Symlink, path, {}, target, 0777};
}
inline Entry hardlinkEntry(const QString &path, const QString &target)
{
    return {Entry::Hardlink, path, {}, target, 0644};
}
// A node that is no file (device or FIFO), mode 0666; devices name the first disk.
inline Entry nodeEntry(const QString &path, Entry::Type type)
{
    return {type, path, {}, {}, 0666};
}
inline Entry flaggedFileEntry(const QString &path, unsigned long fileFlags)
{
    return {Entry::File, path, "data", {}, 0644, fileFlags};
}

// Rows (entries, refused entry's path or empty) of the entries that no extraction makes,
// local or as root: device nodes and FIFOs are refused; set-ID bits and file flags are
// dropped, so both roads give the same tree.
inline void addSpecialEntryRows()
{
    QTest::newRow("block device") << QList<Entry>{fileEntry("ok"), nodeEntry("disk", Entry::BlockDevice)} << "disk";
    QTest::newRow("character device") << QList<Entry>{nodeEntry("tty", Entry::CharDevice)} << "tty";
    QTest::newRow("FIFO") << QList<Entry>{nodeEntry("pipe", Entry::Fifo)} << "pipe";
    QTest::newRow("setuid and setgid files, extracted without the bits")
        << QList<Entry>{fileEntry("suid", "x", 04755), fileEntry("sgid", "x", 02755), dirEntry("d", 02775)}
        << QString();
    QTest::newRow("immutable and append-only flags, not restored")
        << QList<Entry>{flaggedFileEntry("fixed", FS_IMMUTABLE_FL), flaggedFileEntry("log", FS_APPEND_FL)}
        << QString();
}

// Writes a restricted pax archive with the entries as given (no path checks); with
// gzip when the name ends in ".gz".
inline bool writeArchive(const QString &fileName, const QList<Entry> &entries)
{
    archive *writer = archive_write_new();
    archive_write_set_format_pax_restricted(writer);
    if (fileName.endsWith(QLatin1String(".gz")))
        archive_write_add_filter_gzip(writer);
    bool ok = archive_write_open_filename(writer, QFile::encodeName(fileName).constData()) == ARCHIVE_OK;
    for (const Entry &item : entries) {
        if (!ok)
            break;
        archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.toUtf8().constData());
        archive_entry_set_mtime(entry, 1600000000, 0);
        archive_entry_set_perm(entry, mode_t(item.mode));
        switch (item.type) {
        case Entry::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, item.content.size());
            break;
        case Entry::Dir:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case Entry::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.link.toUtf8().constData());
            break;
        case Entry::Hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, item.link.toUtf8().constData());
            break;
        case Entry::BlockDevice:
        case Entry::CharDevice:
            archive_entry_set_filetype(entry, item.type == Entry::BlockDevice ? AE_IFBLK : AE_IFCHR);
            archive_entry_set_rdev(entry, makedev(8, 0));
            break;
        case Entry::Fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        }
        if (item.fileFlags != 0)
            archive_entry_set_fflags(entry, item.fileFlags, 0);
        ok = archive_write_header(writer, entry) == ARCHIVE_OK;
        if (ok && item.type == Entry::File && !item.content.isEmpty())
            ok = archive_write_data(writer, item.content.constData(), size_t(item.content.size()))
                == item.content.size();
        archive_entry_free(entry);
    }
    ok = archive_write_close(writer) == ARCHIVE_OK && ok;
    archive_write_free(writer);
    return ok;
}

// The entry paths of an archive as the archive class lists them, sorted, folders
// without their trailing "/"; the error text alone when the listing fails.
inline QStringList listingOf(const QString &archivePath)
{
    using Instora::Archive::AbstractArchive;
    std::unique_ptr<AbstractArchive> archive(Instora::Archive::ArchiveFactory::instance().create(archivePath));
    if (!archive || !archive->open(QIODevice::ReadOnly))
        return {QStringLiteral("<cannot open>")};
    QStringList paths;
    const QList<Instora::Archive::ArchiveEntry> entries = archive->list();
    if (entries.isEmpty() && !archive->errorString().isEmpty())
        return {archive->errorString()};
    for (const Instora::Archive::ArchiveEntry &entry : entries) {
        QString path = entry.path;
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        paths.append(path);
    }
    paths.sort();
    return paths;
}

// Every path below the folder (hidden ones included, links not followed), relative.
inline QStringList treeListing(const QString &root)
{
    QStringList paths;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths.append(QDir(root).relativeFilePath(it.next()));
    paths.sort();
    return paths;
}

// The first entry below the folder that an extraction must never make: a device
// node, FIFO or socket, a file with a set-user-ID or set-group-ID bit, or one with the
// immutable or append-only flag (cleared here, so the folder can be removed). Empty
// when there is none.
inline QString privilegedLeftover(const QString &root)
{
    QString found;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            continue;
        if (S_ISBLK(info.st_mode) || S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))
            found = found.isEmpty() ? path + QStringLiteral(" is a node") : found;
        if (info.st_mode & (S_ISUID | S_ISGID))
            found = found.isEmpty() ? path + QStringLiteral(" has a set-ID bit") : found;
        if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
            continue;
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))) {
            found = found.isEmpty() ? path + QStringLiteral(" has a file flag") : found;
            flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0)
            ::close(fd);
    }
    return found;
}

// The target of a symbolic link exactly as stored.
inline QByteArray linkTarget(const QByteArray &path)
{
    char buffer[4096];
    const ssize_t size = ::readlink(path.constData(), buffer, sizeof buffer);
    return size < 0 ? QByteArray() : QByteArray(buffer, int(size));
}

// Compares two trees by names, types, modes, modification times (not of folders,
// which change as entries are added), contents and link targets. Returns the first
// difference, or an empty text when they are equal.
inline QString compareTrees(const QString &expected, const QString &actual)
{
    const QStringList left = treeListing(expected);
    const QStringList right = treeListing(actual);
    if (left != right) {
        return QStringLiteral("listings differ:\n  %1\n  %2")
            .arg(left.join(QLatin1Char(' ')), right.join(QLatin1Char(' ')));
    }
    for (const QString &path : left) {
        const QByteArray a = QFile::encodeName(expected + QLatin1Char('/') + path);
        const QByteArray b = QFile::encodeName(actual + QLatin1Char('/') + path);
        struct stat sa {};
        struct stat sb {};
        if (::lstat(a.constData(), &sa) != 0 || ::lstat(b.constData(), &sb) != 0)
            return QStringLiteral("cannot stat %1").arg(path);
        if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT))
            return QStringLiteral("type of %1").arg(path);
        if (S_ISLNK(sa.st_mode)) {
            if (linkTarget(a) != linkTarget(b))
                return QStringLiteral("link target of %1").arg(path);
            continue;
        }
        if ((sa.st_mode & 07777) != (sb.st_mode & 07777))
            return QStringLiteral("mode of %1: %2 vs %3").arg(path).arg(sa.st_mode & 07777, 0, 8).arg(sb.st_mode & 07777, 0, 8);
        if (S_ISDIR(sa.st_mode))
            continue;
        if (sa.st_mtim.tv_sec != sb.st_mtim.tv_sec)
            return QStringLiteral("mtime of %1: %2 vs %3").arg(path).arg(sa.st_mtim.tv_sec).arg(sb.st_mtim.tv_sec);
        QFile fa(QString::fromLocal8Bit(a));
        QFile fb(QString::fromLocal8Bit(b));
        if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.readAll() != fb.readAll())
            return QStringLiteral("content of %1").arg(path);
    }
    return {};
}

} // namespace ArchiveTest
