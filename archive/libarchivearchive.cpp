/*
 * Reads and writes archives through libarchive within the calling process. Listing, the support
 * test and extraction set up a reader with configureReader(), which makes libarchive pull its
 * bytes from the one QFile in m_data; that file must be open beforehand, and it is rewound
 * afterwards so that the next operation starts at the beginning. Creation uses only the name of
 * that file and lets libarchive write to it directly. Failures are turned into an error string
 * with a false or empty result.
 */
#include "archive/libarchivearchive.h"

#include "archive/archiveentrypaths.h"
#include "archive/extractionrules.h"
#include "core/error.h"
#include "core/fileutils.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

namespace Instora::Archive {

std::function<void(const QString &)> Internal::beforeSourceOpen;

namespace {

using Extraction::ReaderHandle;
using Extraction::WriterHandle;

// Frees a libarchive handle on every way out.
struct DiskReaderHandle
{
    archive *handle = archive_read_disk_new();
    ~DiskReaderHandle() { archive_read_free(handle); }
};

struct EntryHandle
{
    archive_entry *handle = archive_entry_new();
    ~EntryHandle() { archive_entry_free(handle); }
};

} // namespace

LibArchiveArchive::LibArchiveArchive(QObject *parent)
    : AbstractArchive(parent)
    , m_data(std::make_unique<ArchiveData>())
{
}

// Members are destroyed in reverse order of declaration: m_worker first, whose deleter stops the
// worker and waits for its thread, then m_data.
LibArchiveArchive::~LibArchiveArchive() = default;

bool LibArchiveArchive::open(QIODevice::OpenMode mode)
{
    if (m_data->file.open(mode))
        return true;
    setErrorString(m_data->file.errorString());
    return false;
}

void LibArchiveArchive::close()
{
    m_data->file.close();
}

void LibArchiveArchive::setFilename(const QString &filename)
{
    m_data->file.setFileName(filename);
}

qint64 LibArchiveArchive::pos() const
{
    return m_data->file.pos();
}

void LibArchiveArchive::cancel()
{
    // An atomic flag is all that is set, so this may be called from another thread while extract()
    // runs. A cancel() that comes before extract() is lost, because extract() clears the flag at
    // its start.
    m_cancelScheduled.store(true);
}

QString LibArchiveArchive::errorStringWithCode(archive *handle, std::optional<int> status)
{
    return Extraction::errorStringWithCode(handle, status);
}

// Returns the length of the next block, 0 at the end or ARCHIVE_FATAL. An archive of 2.5 MiB is
// delivered as 1 MiB, 1 MiB and 0.5 MiB, and the fourth call returns 0. Each call overwrites the
// block before it.
la_ssize_t LibArchiveArchive::readCallback(archive *, void *data, const void **buffer)
{
    auto *record = static_cast<ArchiveData *>(data);
    if (!record)
        return ARCHIVE_FATAL;

    // One buffer for the object's life: resized, never freed between reads.
    if (record->buffer.size() != ReadBlockSize)
        record->buffer.resize(ReadBlockSize);
    *buffer = record->buffer.constData();

    QFile &file = record->file;
    if (!file.isOpen() || file.isSequential())
        return ARCHIVE_FATAL;
    // The end is noticed on the call after the last block. That call also rewinds the file, so a
    // further read would deliver the archive from its start again.
    if (file.atEnd() && file.seek(0))
        return 0;
    const qint64 read = file.read(record->buffer.data(), ReadBlockSize);
    if (read < 0)
        return ARCHIVE_FATAL;
    return la_ssize_t(read);
}

// Turns an offset from the end or the current position into an absolute one and returns the
// position reached. With SEEK_END and an offset of -22 in a file of 1000 bytes it seeks to 978.
la_int64_t LibArchiveArchive::seekCallback(archive *, void *data, la_int64_t offset, int whence)
{
    auto *record = static_cast<ArchiveData *>(data);
    if (!record || !record->file.isOpen() || record->file.isSequential())
        return ARCHIVE_FATAL;
    QFile &file = record->file;
    switch (whence) {
    case SEEK_END:
        offset += file.size();
        break;
    case SEEK_CUR:
        offset += file.pos();
        break;
    case SEEK_SET:
        break;
    default:
        return ARCHIVE_FATAL;
    }
    if (file.seek(offset))
        return file.pos();
    return ARCHIVE_FATAL;
}

// Must run before archive_read_open1(), which starts to use the callbacks. The data pointer is
// only borrowed from m_data, so this object has to outlive the reader.
void LibArchiveArchive::configureReader(archive *reader)
{
    Extraction::setupReaderFormats(reader);
    archive_read_set_read_callback(reader, &LibArchiveArchive::readCallback);
    archive_read_set_callback_data(reader, m_data.get());
    archive_read_set_seek_callback(reader, &LibArchiveArchive::seekCallback);
}

void LibArchiveArchive::rewindFile()
{
    if (m_data->file.isOpen())
        m_data->file.seek(0);
}

// Reads headers only; libarchive skips an entry's content when asked for the next header. The
// result is all or nothing: a damaged header after 50 good ones gives an empty list.
QList<ArchiveEntry> LibArchiveArchive::list()
{
    QList<ArchiveEntry> entries;
    {
        const Extraction::Utf8NameScope utf8Names;
        ReaderHandle reader;
        configureReader(reader.handle);
        if (archive_read_open1(reader.handle) != ARCHIVE_OK) {
            setErrorString(tr("Cannot open archive for reading: %1")
                               .arg(errorStringWithCode(reader.handle)));
            rewindFile();
            return {};
        }

        archive_entry *entry = nullptr;
        int status = ARCHIVE_OK;
        // Any status but ARCHIVE_OK ends the walk, even ARCHIVE_WARN, and only ARCHIVE_EOF counts
        // as a regular end.
        while ((status = archive_read_next_header(reader.handle, &entry)) == ARCHIVE_OK) {
            ArchiveEntry item;
            item.path = ArchiveEntryPaths::pathname(entry);
            item.mtime = QDateTime::fromSecsSinceEpoch(qint64(archive_entry_mtime(entry)),
                                                       Qt::UTC);
            item.isDirectory = archive_entry_filetype(entry) == AE_IFDIR;
            item.isSymLink = archive_entry_filetype(entry) == AE_IFLNK;
            item.size = archive_entry_size(entry);
            // archive_entry_perm() leaves out the file type bits, so a mode of 0100644 is kept as
            // 0644, which fits in 16 bits.
            item.permissions = quint16(archive_entry_perm(entry));
            entries.append(item);
        }
        if (status != ARCHIVE_EOF) {
            setErrorString(tr("Cannot read entry header: %1")
                               .arg(errorStringWithCode(reader.handle)));
            entries.clear();
        }
    }
    rewindFile();
    return entries;
}

// True means that libarchive recognized the format while opening the file. No entry header is
// read, so it says nothing about whether the entries can be unpacked.
bool LibArchiveArchive::isSupported()
{
    bool supported = true;
    {
        const Extraction::Utf8NameScope utf8Names;
        ReaderHandle reader;
        configureReader(reader.handle);
        if (archive_read_open1(reader.handle) != ARCHIVE_OK) {
            setErrorString(tr("Cannot open archive for reading: %1")
                               .arg(errorStringWithCode(reader.handle)));
            supported = false;
        }
    }
    rewindFile();
    return supported;
}

bool LibArchiveArchive::extract(const QString &dirPath)
{
    // A total of 0 stands for an unknown number of entries: currentEntryChanged is still emitted,
    // completedChanged is not.
    return extract(dirPath, 0);
}

// For each entry, target.place() settles where it goes, writeEntry() writes it and links.note()
// takes it into the ledger before the count rises. Failures are thrown as Core::Error, so the
// reader and the disk writer are already destroyed when the handler runs.
bool LibArchiveArchive::extract(const QString &dirPath, quint64 totalFiles)
{
    m_cancelScheduled.store(false);
    bool success = false;
    const Extraction::Utf8NameScope utf8Names;
    Extraction::LinkLedger links;
    Extraction::EntryWalk walk;
    // Outlives the disk writer, which sets the folders' modes and times at its end.
    Extraction::Target target(dirPath);
    target.setReplaceableFileCheck(replaceableFileCheck());
    Extraction::EventBatch events;
    try {
        ReaderHandle reader;
        WriterHandle writer(archive_write_disk_new());
        configureReader(reader.handle);
        Extraction::setupDiskWriter(writer.handle);

        const QStringList created = target.open();
        for (const QString &folder : created)
            emit currentEntryChanged(folder);

        if (archive_read_open1(reader.handle) != ARCHIVE_OK) {
            throw Core::Error(tr("Cannot open archive for reading: %1")
                                  .arg(errorStringWithCode(reader.handle)));
        }

        quint64 completed = 0;
        archive_entry *entry = nullptr;
        int status = ARCHIVE_OK;
        while (true) {
            // Looked at once per entry, so an entry that is being written when cancel() comes is
            // finished first.
            if (m_cancelScheduled.load())
                throw Core::Error(QStringLiteral("Extract canceled."));
            status = archive_read_next_header(reader.handle, &entry);
            if (status != ARCHIVE_OK)
                break;

            // The entry is admitted once its path is held in the file guard, and only
            // then announced, so no refused entry is ever counted as written.
            const Extraction::Placement placement = target.place(entry);
            QString writeError;
            if (Extraction::writeEntry(reader.handle, writer.handle, entry, placement, target, &writeError,
                                       [this, &placement] { emit currentEntryChanged(placement.fullPath); }, &walk)
                != Extraction::WriteResult::Written) {
                throw Core::Error(tr("Cannot write entry \"%1\" to disk: %2").arg(placement.fullPath, writeError));
            }
            links.note(entry, placement, target);
            ++completed;
            if (totalFiles != 0)
                emit completedChanged(completed, totalFiles);
            events.entryDone();
        }
        if (status != ARCHIVE_EOF) {
            throw Core::Error(tr("Cannot read entry header: %1")
                                  .arg(errorStringWithCode(reader.handle)));
        }
        QString reason;
        // Runs after the last entry, because only then is it settled where each link leads. A path
        // that comes back makes the whole extraction fail.
        const QString outward = links.removeOutward(target, &reason);
        if (!outward.isEmpty())
            throw Core::Error(tr("Cannot write entry \"%1\" to disk: %2").arg(outward, reason));
        // Reached only when the steps before it succeeded; after a failure the target is destroyed
        // without release().
        target.release();
        success = true;
    } catch (const Core::Error &error) {
        setErrorString(error.message());
        // The first failure is the one reported; links that a later entry turned
        // outward go all the same.
        QString reason;
        links.removeOutward(target, &reason);
    }
    rewindFile();
    return success;
}

// Picks the format from the file name, whatever its case: Data.OBSP becomes 7-Zip, data.tar.zst a
// pax tar with zstd. The format must be set before the options, which go to the format and filters
// already present, and both before the archive is opened.
void LibArchiveArchive::configureWriter(archive *writer)
{
    const QString name = m_data->file.fileName();
    if (name.endsWith(QLatin1String(".obsp"), Qt::CaseInsensitive)) {
        archive_write_set_format_7zip(writer);
    } else if (name.endsWith(QLatin1String(".tar.zst"), Qt::CaseInsensitive)) {
        archive_write_set_format_pax_restricted(writer);
        archive_write_add_filter_zstd(writer);
    } else {
        // libarchive compares endings case-sensitively; the choice here does not.
        archive_write_set_format_filter_by_ext(writer, name.toLower().toUtf8().constData());
    }

    archive_write_set_options(writer, "hdrcharset=UTF-8");
    // Normal leaves libarchive's own default in place. Another level is passed as text, 9 as
    // compression-level=9, and a refused option causes only a warning.
    if (compressionLevel() != Normal) {
        const QByteArray option = "compression-level=" + QByteArray::number(int(compressionLevel()));
        if (archive_write_set_options(writer, option.constData()) != ARCHIVE_OK) {
            qWarning() << "Could not set option" << option << "for archive" << name << ":"
                       << errorStringWithCode(writer);
        }
    }
}

// Expands wildcards first, then walks each path with a disk reader and copies headers and content
// to the writer. It needs a file name but no open(). A refused wildcard returns before the archive
// file is touched.
bool LibArchiveArchive::create(const QStringList &data)
{
    const QString archiveName = m_data->file.fileName();
    const Extraction::Utf8NameScope utf8Names;
    WriterHandle writer(archive_write_new());
    configureWriter(writer.handle);

    QStringList paths;
    for (const QString &input : data) {
        if (!input.contains(QLatin1Char('*'))) {
            paths.append(input);
            continue;
        }
        // Wildcards are allowed in the last part alone. /srv/a*.txt splits into /srv and a*.txt;
        // a*.txt by itself looks in the current folder, /a*.txt in the root, and /s*v/a.txt is
        // refused.
        const qsizetype slash = input.lastIndexOf(QLatin1Char('/'));
        const QString folder = slash < 0 ? QString() : input.left(slash);
        const QString pattern = slash < 0 ? input : input.mid(slash + 1);
        if (folder.contains(QLatin1Char('*'))) {
            setErrorString(QStringLiteral("Invalid argument \"%1\": glob patterns are not supported "
                                          "between directory paths.")
                               .arg(input));
            return false;
        }
        const QDir dir(slash < 0 ? QStringLiteral(".") : (folder.isEmpty() ? QStringLiteral("/") : folder));
        // Hidden files match too, and a matching folder is walked with its contents below. A
        // pattern without a match adds nothing and is no error.
        const QFileInfoList matches = dir.entryInfoList(
            {pattern}, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
        for (const QFileInfo &match : matches)
            paths.append(match.absoluteFilePath());
    }

    try {
        // libarchive writes to standard output when given no name.
        if (archiveName.isEmpty()) {
            throw Core::Error(tr("Cannot open file \"%1\" for writing: %2")
                                  .arg(archiveName, tr("no file name given")));
        }
        if (archive_write_open_filename(writer.handle, archiveName.toUtf8().constData()) != ARCHIVE_OK) {
            throw Core::Error(tr("Cannot open file \"%1\" for writing: %2")
                                  .arg(archiveName, errorStringWithCode(writer.handle)));
        }

        for (const QString &path : std::as_const(paths)) {
            DiskReaderHandle disk;
            archive_read_disk_set_standard_lookup(disk.handle);
            if (archive_read_disk_open(disk.handle, path.toUtf8().constData()) != ARCHIVE_OK) {
                throw Core::Error(tr("Cannot open file \"%1\" for reading: %2")
                                      .arg(path, errorStringWithCode(disk.handle)));
            }
            // Names in the archive are relative to the parent of the given path: for /srv/app, the
            // file /srv/app/bin/run is stored as app/bin/run.
            const QDir base = QFileInfo(path).absoluteDir();

            while (true) {
                EntryHandle entry;
                const int status = archive_read_next_header2(disk.handle, entry.handle);
                if (status == ARCHIVE_EOF)
                    break;
                if (status != ARCHIVE_OK) {
                    throw Core::Error(tr("Cannot read entry header: %1")
                                          .arg(errorStringWithCode(disk.handle)));
                }
                const char *source = archive_entry_sourcepath(entry.handle);
                const QString sourcePath = source ? QString::fromUtf8(source) : QString();
                ArchiveEntryPaths::setPathname(entry.handle,
                                               base.relativeFilePath(QFileInfo(sourcePath).absoluteFilePath()));
                // Without this call the walk would name a folder but not enter it.
                archive_read_disk_descend(disk.handle);

                if (archive_write_header(writer.handle, entry.handle) < ARCHIVE_OK) {
                    throw Core::Error(tr("Cannot write entry header for \"%1\": %2")
                                          .arg(sourcePath, errorStringWithCode(writer.handle)));
                }

                // Only regular files carry data; folders, links and the like are
                // complete with their header.
                if (archive_entry_filetype(entry.handle) != AE_IFREG
                    || archive_entry_size(entry.handle) == 0) {
                    continue;
                }
                if (Internal::beforeSourceOpen)
                    Internal::beforeSourceOpen(sourcePath);
                QFile file(sourcePath);
                if (!file.open(QIODevice::ReadOnly)) {
                    throw Core::Error(tr("Cannot open file \"%1\" for reading: %2")
                                          .arg(sourcePath, file.errorString()));
                }
                char buffer[4096];
                qint64 read = 0;
                // A file of 10000 bytes goes through as 4096, 4096 and 1808 bytes; the read that
                // returns 0 ends the loop, and a negative one is reported after it.
                while ((read = file.read(buffer, sizeof buffer)) > 0) {
                    if (archive_write_data(writer.handle, buffer, size_t(read)) < 0) {
                        throw Core::Error(tr("Cannot write data of \"%1\": %2")
                                              .arg(sourcePath, errorStringWithCode(writer.handle)));
                    }
                }
                if (read < 0) {
                    throw Core::Error(tr("Cannot read file \"%1\": %2")
                                          .arg(sourcePath, file.errorString()));
                }
            }
        }
    } catch (const Core::Error &error) {
        setErrorString(error.message());
        return false;
    }

    // The writer holds back data until the archive is finished (the 7-Zip writer all
    // of it), so only a good close and free mean the archive is complete on disk.
    const int closed = archive_write_close(writer.handle);
    // The message lives in the handle, so it has to be fetched before the free.
    const QString closeError = errorStringWithCode(writer.handle, closed);
    const int freed = archive_write_free(writer.handle);
    // The handle is gone now; it is cleared so that the WriterHandle does not free it again when
    // it goes out of scope.
    writer.handle = nullptr;
    if (closed != ARCHIVE_OK || freed != ARCHIVE_OK) {
        setErrorString(tr("Cannot finish archive \"%1\": %2")
                           .arg(archiveName, closed != ARCHIVE_OK ? closeError
                                                                  : tr("libarchive status %1").arg(freed)));
        // Only a file of our making goes; a device such as /dev/full stays.
        struct stat st {};
        // lstat() looks at the name itself, so a symbolic link of that name is not a regular file
        // and stays as well.
        if (::lstat(QFile::encodeName(archiveName).constData(), &st) == 0 && S_ISREG(st.st_mode))
            QFile::remove(archiveName);
        return false;
    }
    return true;
}

} // namespace Instora::Archive
