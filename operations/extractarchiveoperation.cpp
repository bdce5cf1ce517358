/*
 * Unpacks an archive on a worker thread while the calling thread waits in a local event loop, then
 * writes the list of extracted paths to a record file. The worker reports its outcome through a
 * queued signal to the receiver, which ends the thread and with it the loop; only then does the
 * calling thread read the collected paths. Those paths travel from the archive's signal into a
 * memory buffer, from there in batches to a temporary file, and newest first into the record.
 * Cancelling works across threads through a small state guarded by a mutex. A later extraction
 * reads the record back to decide which existing files a folder may replace.
 */
#include "operations/extractarchiveoperation.h"

#include "archive/archivefactory.h"
#include "core/fdio.h"
#include "core/fileutils.h"
#include "privilege/remoteclient.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDebug>
#include <QDir>
#include <QtEndian>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Instora::Operations {

using PrivilegeManager::ElevationScope;
using PrivilegeManager::RemoteClient;

double extractionProgress(quint64 position, quint64 total)
{
    if (total == 0)
        return 0.01;
    // The read position fills the upper 99 percent: 50 of 200 bytes gives 0.25 * 0.99 + 0.01 =
    // 0.2575.
    const double fraction = double(position) / double(total) * 0.99 + 0.01;
    // A position past the total would exceed 1, for instance 300 of 200 gives 1.495, and is cut to
    // 1.
    return std::clamp(fraction, 0.01, 1.0);
}

// ---------------------------------------------------------------------------------
// Callback and receiver

namespace {

// Collected paths are written to the temporary file in batches of about this size.
constexpr qsizetype SpoolBatch = 256 * 1024;

// Reads the size that trails each collected path, which is what makes walking backwards possible.
// At least four bytes must lie before `end`.
quint32 sizeBefore(const char *end)
{
    quint32 size = 0;
    // Copied rather than read through a pointer, because paths of varying length leave the number
    // at any alignment.
    std::memcpy(&size, end - sizeof size, sizeof size);
    return size;
}

// An unnamed file of this process, in the temporary folder; -1 when none can be made.
// Plain system calls: inside an elevation scope Qt's files would be the privileged
// server's.
int makeSpool()
{
    const QByteArray folder = QFile::encodeName(QDir::tempPath());
    // With O_TMPFILE the file never has a name, so nothing has to be removed later. Not every file
    // system supports it, hence the second way below.
    int fd = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    QByteArray name = folder + "/extracted-XXXXXX";
    // mkostemp writes the chosen name into the buffer, so the buffer must be writable and is what
    // unlink needs next.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    // The name goes at once while the descriptor keeps the file alive; its space is freed when the
    // descriptor closes, even if the process is killed.
    if (fd >= 0)
        ::unlink(name.constData());
    return fd;
}

} // namespace

ExtractCallback::~ExtractCallback()
{
    if (m_spool >= 0)
        ::close(m_spool);
}

// Appends one path to the buffer and flushes it once a batch is full. During an extraction this
// runs on the worker's thread and takes no lock, so other threads may touch the collected paths
// only after that thread has ended.
void ExtractCallback::onCurrentEntryChanged(const QString &filename)
{
    // The form QDataStream gives a QString: its size in bytes (0xffffffff for a null
    // string) and its UTF-16 code units, big-endian.
    const QString path = QDir::cleanPath(QDir::toNativeSeparators(filename));
    const quint32 bytes = path.isNull() ? 0 : quint32(path.size() * 2);
    // The size covers the length field and the text but not itself. For "ab" the text is 4 bytes
    // and the size 8, so the path takes 12 bytes in the buffer.
    const quint32 size = quint32(sizeof bytes) + bytes;
    // Reserving a whole batch at once avoids repeated growth; the extra 4096 bytes leave room for
    // the path that crosses the limit.
    if (m_pending.capacity() < SpoolBatch)
        m_pending.reserve(SpoolBatch + 4096);
    const qsizetype start = m_pending.size();
    m_pending.resize(start + qsizetype(size + sizeof size));
    char *out = m_pending.data() + start;
    qToBigEndian<quint32>(path.isNull() ? 0xffffffffu : bytes, out);
    qToBigEndian<quint16>(path.utf16(), path.size(), out + sizeof bytes);
    // Unlike the stream form before it, this trailing size is in the machine's own byte order: it
    // is read back only by this process and never reaches the record.
    std::memcpy(out + size, &size, sizeof size);
    ++m_count;
    // The result is not needed here: after a failed flush the paths stay in the buffer, and the
    // next path over the limit tries again.
    if (m_pending.size() >= SpoolBatch)
        flush();
}

// Moves the pending paths to the temporary file; while there is none, they stay in
// memory.
bool ExtractCallback::flush()
{
    // Making the file is tried once. After a failure the value -2 keeps later calls from trying
    // and warning again.
    if (m_spool == -1) {
        m_spool = makeSpool();
        if (m_spool < 0) {
            m_spool = -2;
            qWarning() << "Cannot make a temporary file for the paths an extraction writes:"
                       << QString::fromLocal8Bit(std::strerror(errno));
        }
    }
    if (m_spool < 0 || m_pending.isEmpty())
        return m_spool >= 0;
    // The write goes to an explicit offset, and the offset and buffer change only after success. A
    // write that failed halfway is therefore overwritten by the next attempt, with no path lost or
    // doubled.
    if (!Core::writeAllAt(m_spool, m_pending.constData(), m_pending.size(), m_spooled))
        return false;
    m_spooled += m_pending.size();
    m_pending.clear();
    return true;
}

// Changes none of the collected data. What is still in the buffer is newer than everything in the
// temporary file, so the buffer is written first.
bool ExtractCallback::writeRecord(QIODevice *record)
{
    if (m_count == 0)
        return true;
    {
        QDataStream stream(record);
        // A streamed string list starts with its count. The paths are already in stream form, so
        // they follow as raw bytes.
        stream << quint32(m_count);
        if (stream.status() != QDataStream::Ok)
            return false;
    }
    // Newest first: the pending ones from the end, then the file from its end, a window
    // at a time.
    const auto writeBackwards = [record](const char *begin, const char *end) {
        while (end > begin) {
            const quint32 size = sizeBefore(end);
            // Steps back over the trailing size and the path itself; only the path is written.
            // With the 12 bytes of "ab", `end` at 12 and size 8 give an item at 0.
            const char *item = end - sizeof size - size;
            if (record->write(item, size) != qint64(size))
                return false;
            end = item;
        }
        return true;
    };
    if (!writeBackwards(m_pending.constData(), m_pending.constData() + m_pending.size()))
        return false;
    constexpr qint64 Window = 1024 * 1024;
    QByteArray window;
    qint64 end = m_spooled;
    while (end > 0) {
        // The size of the last path is read first, because the window has to be large enough to
        // hold at least that one.
        quint32 size = 0;
        if (!Core::readAllAt(m_spool, reinterpret_cast<char *>(&size), sizeof size, end - qint64(sizeof size)))
            return false;
        // Whole paths only: from the first one that ends in the window to its end.
        const qint64 itemEnd = end;
        qint64 start = end - qint64(sizeof size) - size;
        // A size that reaches before the start of the file cannot be right, so the record fails
        // instead of reading at a negative offset.
        if (start < 0)
            return false;
        // Normally the window is the last 1 MiB before `end`; a longer path widens it to its own
        // start. With `end` at 3 MiB and a short last path, it covers 2 to 3 MiB.
        start = std::max<qint64>(0, std::min(start, end - Window));
        window.resize(end - start);
        if (!Core::readAllAt(m_spool, window.data(), window.size(), start))
            return false;
        // Walk back while whole paths lie in the window.
        const char *begin = window.constData();
        const char *cursor = begin + (itemEnd - start);
        while (cursor > begin) {
            const quint32 itemSize = sizeBefore(cursor);
            if (qint64(itemSize) + qint64(sizeof itemSize) > cursor - begin)
                break;
            const char *item = cursor - sizeof itemSize - itemSize;
            if (record->write(item, itemSize) != qint64(itemSize))
                return false;
            cursor = item;
        }
        // The next window ends where the earliest path written from this one begins, so a path cut
        // by the window's start is read whole next time. Since the last path always fits, `end`
        // shrinks in every round.
        end = start + (cursor - begin);
    }
    return true;
}

void ExtractCallback::onProgressChanged(qulonglong position, qulonglong total)
{
    emit progressChanged(extractionProgress(position, total));
}

void ExtractReceiver::workerFinished(bool success, const QString &errorString)
{
    // The outcome is stored before the signal, since the signal leads to the end of the thread and
    // of the loop, after which the operation reads it.
    m_success = success;
    m_errorString = errorString;
    emit finished();
}

// ---------------------------------------------------------------------------------
// Worker

ExtractWorkerObject::ExtractWorkerObject(const QString &archivePath, const QString &targetDir,
                                        quint64 total, ExtractCallback *callback,
                                        std::shared_ptr<ExtractCancelState> cancel, bool collectPaths)
    : m_archivePath(archivePath)
    , m_targetDir(targetDir)
    , m_total(total)
    , m_callback(callback)
    , m_collectPaths(collectPaths)
    , m_token(ElevationScope::currentToken())
    , m_cancel(cancel ? std::move(cancel) : std::make_shared<ExtractCancelState>())
{
}

ExtractWorkerObject::~ExtractWorkerObject()
{
    {
        // After this block cancel() can no longer reach the archive, so it can be deleted without
        // the lock. The comparison leaves an archive registered by another worker alone.
        const QMutexLocker locker(&m_cancel->mutex);
        if (m_cancel->archive == m_archive)
            m_cancel->archive = nullptr;
    }
    delete m_archive;
}

// Every way out emits finished exactly once. A return without it would leave the thread running
// and performOperation() waiting in its loop forever.
void ExtractWorkerObject::run()
{
    // The elevation scope of the calling thread does not carry over to this one by itself; the
    // token taken in the constructor joins it.
    const ElevationScope scope(m_token);
    if (scope.isElevated() && !RemoteClient::instance()->verifyElevatedSession()) {
        emit finished(false, tr("Cannot extract \"%1\" into \"%2\": elevated file access is "
                                "required but the elevated helper is unreachable.")
                                 .arg(m_archivePath, m_targetDir));
        return;
    }

    {
        // Unregistered before the deletion, so that a cancel() from another thread does not call
        // into a deleted archive.
        const QMutexLocker locker(&m_cancel->mutex);
        m_cancel->archive = nullptr;
    }
    delete m_archive;
    m_archive = Archive::ArchiveFactory::instance().create(m_archivePath);
    {
        // Checking the flag and registering the archive happen under one lock. A cancel() that
        // comes earlier is seen here, and one that comes later finds the archive, so no request
        // falls between the two.
        const QMutexLocker locker(&m_cancel->mutex);
        if (m_cancel->cancelled) {
            emit finished(false, tr("Extracting archive \"%1\" was cancelled").arg(m_archivePath));
            return;
        }
        m_cancel->archive = m_archive;
    }
    if (!m_archive) {
        emit finished(false, tr("Could not create handler object for archive \"%1\": \"%2\".")
                                 .arg(m_archivePath,
                                      QStringLiteral("void Instora::Operations::ExtractArchiveOperation::Worker::run()")));
        return;
    }

    // Paths are kept only for the record. They are collected on this thread, without a
    // queued event per entry: the calling thread reads them only after this thread ended.
    // A file of the package that its new version turned into a folder gives way to it;
    // nothing else does.
    m_archive->setReplaceableFileCheck([archivePath = m_archivePath, recordFolder = m_recordFolder](const QString &path) {
        return ExtractArchiveOperation::recordListsFile(archivePath, recordFolder, path);
    });
    if (m_collectPaths) {
        // The callback lives on the calling thread, so the default connection would queue each
        // path there. The direct one runs the slot on this thread.
        connect(m_archive, &Archive::AbstractArchive::currentEntryChanged, m_callback,
                &ExtractCallback::onCurrentEntryChanged, Qt::DirectConnection);
    }

    QTimer progressTimer;
    progressTimer.setInterval(500);
    connect(&progressTimer, &QTimer::timeout, this, [this] {
        emit m_callback->progressChanged(extractionProgress(quint64(m_archive->pos()), m_total));
    });
    progressTimer.start();

    if (!m_archive->open(QIODevice::ReadOnly)) {
        emit finished(false, tr("Cannot open archive \"%1\" for reading: %2")
                                 .arg(m_archivePath, m_archive->errorString()));
        return;
    }

    if (m_archive->extract(m_targetDir)) {
        // Brings the progress to its end even if the last position reported was short of the
        // total.
        emit m_callback->progressChanged(1.0);
        emit finished(true, QString());
    } else {
        emit finished(false, tr("Error while extracting archive \"%1\": %2")
                                 .arg(m_archivePath, m_archive->errorString()));
    }
}

// ---------------------------------------------------------------------------------
// Operation

ExtractArchiveOperation::ExtractArchiveOperation()
{
    setName(QStringLiteral("Extract"));
    setGroup(UnpackGroup);
}

ExtractArchiveOperation::~ExtractArchiveOperation() = default;

void ExtractArchiveOperation::cancel()
{
    // The lock is held during the call into the archive, which keeps the worker from deleting it
    // meanwhile. The flag is set even when no archive is registered yet, for the worker to find.
    const QMutexLocker locker(&m_cancel->mutex);
    m_cancel->cancelled = true;
    if (m_cancel->archive)
        m_cancel->archive->cancel();
}

void ExtractArchiveOperation::setRecordExtractedFiles(bool record)
{
    m_recordExtractedFiles = record;
}

// Opens the archive once with a handler of its own, so an unsupported or unreadable one fails
// before anything is extracted. The handler is gone on return; the worker creates another.
void ExtractArchiveOperation::backup()
{
    if (!checkArgumentCount(2))
        return;
    const QString archivePath = arguments().at(0);

    std::unique_ptr<Archive::AbstractArchive> archive(
        Archive::ArchiveFactory::instance().create(archivePath));
    if (!archive) {
        const QString fileName = archivePath.section(QLatin1Char('/'), -1);
        setError(OperationFailed);
        // The suffix is the part after the last dot, "gz" for "data.tar.gz"; a name without a dot
        // is shown whole.
        setErrorString(tr("Unsupported archive \"%1\": no handler registered for file suffix \"%2\".")
                           .arg(archivePath, fileName.section(QLatin1Char('.'), -1)));
        return;
    }
    if (archive->open(QIODevice::ReadOnly) && archive->isSupported()) {
        emit progressChanged(0.01);
        return;
    }
    setError(OperationFailed);
    setErrorString(tr("Cannot open archive \"%1\" for reading: %2")
                       .arg(archivePath, archive->errorString()));
}

quint64 ExtractArchiveOperation::sizeHint()
{
    if (!checkArgumentCount(2))
        return UpdateOperation::sizeHint();
    if (hasValue(QStringLiteral("sizeHint")))
        return value(QStringLiteral("sizeHint")).toString().toULongLong();
    const QFileInfo info(arguments().at(0));
    // A missing file counts as size 0, which is cached too and keeps the progress at 0.01 until
    // the end.
    const quint64 size = info.exists() ? quint64(info.size()) : 0;
    setValue(QStringLiteral("sizeHint"), QString::number(size));
    return size;
}

QString ExtractArchiveOperation::recordFilePath(const QString &archivePath, const QString &folder)
{
    QString name = archivePath.section(QLatin1Char('/'), 1, 1, QString::SectionSkipEmpty);
    // The name becomes a folder and a file name: it must stay one plain component
    // inside "installerResources".
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
        || name.contains(QLatin1Char('/'))) {
        name = QStringLiteral("archive");
    }
    const QString base = !folder.isEmpty()
        ? folder
        : QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/installerResources");
    return base + QLatin1Char('/') + name + QLatin1Char('/') + name + QStringLiteral(".txt");
}

bool ExtractArchiveOperation::recordListsFile(const QString &archivePath, const QString &recordFolder,
                                              const QString &fullPath)
{
    // The paths of the record hold the target themselves.
    // The record is this process's own bookkeeping, read with its own rights; opened
    // without blocking and used only when it is a regular file.
    const ElevationScope::Suspension suspension;
    const int fd = ::open(QFile::encodeName(recordFilePath(archivePath, recordFolder)).constData(),
                          O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat info = {};
    QFile record;
    // Once the file object has opened the descriptor, it closes it; until then, every failure has
    // to close it by hand.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)
        || !record.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    // Read one path at a time: a record of many entries costs no memory.
    QDataStream stream(&record);
    quint32 count = 0;
    stream >> count;
    // The collected paths went through cleanPath as well, so a plain comparison is enough.
    const QString wanted = QDir::cleanPath(fullPath);
    // The stream's state bounds the loop as well as the count: a record that claims 1000 paths but
    // holds three stops after the fourth read.
    for (quint32 i = 0; i < count && stream.status() == QDataStream::Ok; ++i) {
        QString path;
        stream >> path;
        if (stream.status() == QDataStream::Ok && path == wanted)
            return true;
    }
    return false;
}

bool ExtractArchiveOperation::performOperation()
{
    if (!checkArgumentCount(2))
        return false;
    const QStringList args = arguments();
    const QString archivePath = args.at(0);
    const QString targetDir = args.at(1);

    // Must exist before the worker is created, because the worker's constructor takes the token of
    // the current scope. It lasts until the function returns.
    std::optional<ElevationScope> scope;
    if (requiresElevation())
        scope.emplace();

    Receiver receiver;
    Callback callback;
    connect(&callback, &Callback::progressChanged, this, &ExtractArchiveOperation::progressChanged);

    // Created without a parent, since an object with a parent cannot be moved to another thread.
    auto *worker = new Worker(archivePath, targetDir, sizeHint(), &callback, m_cancel, m_recordExtractedFiles);
    worker->setRecordFolder(m_recordFolder);
    // Queued, so the receiver's slot runs on the calling thread, inside the loop below.
    connect(worker, &Worker::finished, &receiver, &Receiver::workerFinished, Qt::QueuedConnection);

    emit outputTextChanged(tr("Extracting \"%1\"").arg(QFileInfo(archivePath).fileName()));

    QEventLoop loop;
    QThread thread;
    worker->moveToThread(&thread);
    connect(&thread, &QThread::started, worker, &Worker::run);
    connect(&receiver, &Receiver::finished, &thread, &QThread::quit);
    // The deletion is carried out on the worker's thread as it ends, so the archive is destroyed
    // on the thread that created it.
    connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(&thread, &QThread::finished, &loop, &QEventLoop::quit);
    thread.start();
    // The calling thread keeps handling events here, which is how queued progress from the worker
    // gets through.
    loop.exec();
    // The finished signal comes slightly before the thread has really ended. Waiting for the end
    // makes it possible to read the callback without a lock and to destroy the thread object.
    thread.wait();

    // Done after a failed or cancelled extraction too, so the paths announced up to that point are
    // recorded.
    if (m_recordExtractedFiles) {
        // The record is the service's own bookkeeping: written with its own rights.
        const ElevationScope::Suspension suspension;
        const QString recordPath = recordFilePath(archivePath, m_recordFolder);
        const QString folder = QFileInfo(recordPath).absolutePath();
        Core::createDirectoryWithParents(folder);
        // Both folder levels get the permissions, the one named after the archive and its parent,
        // as a reader has to pass through both.
        Core::setDefaultFilePermissions(QFileInfo(folder).absolutePath(),
                                        Core::DefaultFilePermissions::Executable);
        Core::setDefaultFilePermissions(folder, Core::DefaultFilePermissions::Executable);
        // Written aside and put in place whole: a reader never meets half a record, and a
        // killed run leaves no temporary behind.
        QString reason;
        // A record that cannot be written is only logged; the result of the operation depends on
        // the extraction alone.
        if (Core::replaceFileContentWith(
                recordPath, [&callback](QIODevice *record) { return callback.writeRecord(record); }, &reason))
            Core::setDefaultFilePermissions(recordPath, Core::DefaultFilePermissions::NonExecutable);
        else
            qWarning() << "Cannot write the record" << recordPath << ":" << reason;
    }

    if (!receiver.success()) {
        setError(OperationFailed);
        setErrorString(receiver.errorString());
    }
    return receiver.success();
}

bool ExtractArchiveOperation::undoOperation()
{
    qWarning() << "UNDO for operation" << name() << "is currently unimplemented!";
    return true;
}

bool ExtractArchiveOperation::testOperation()
{
    return true;
}

} // namespace Instora::Operations
