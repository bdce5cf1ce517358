/*
 * Runs extraction and creation in the privileged server when connectToServer() succeeds and
 * otherwise through a LibArchiveArchive in this process. Opening, listing and the support test
 * stay in this process in either case. During a remote extraction, extract() spins an event loop
 * whose timer polls the server; processSignals() turns the reply into signals, and their handlers
 * send back blocks, file positions and answers until the server reports the end. Failures noticed
 * on this side are kept in m_clientFailure, which errorString() reports ahead of the server's.
 */
#include "archive/libarchivewrapper.h"

#include "archive/blockmemory.h"
#include "archive/extractworker.h"
#include "archive/libarchivewrapper_p.h"
#include "privilege/elevationscope.h"

#include <QDebug>
#include <QEventLoop>
#include <QTimer>

#include <optional>

namespace Instora::Archive {

namespace {

// word("extract") gives AbstractArchive::extract. Such names are sent as commands and compared
// with those in the polled list, so both processes must spell them alike.
QString word(const char *operation)
{
    return QStringLiteral("AbstractArchive::") + QLatin1String(operation);
}

const QString SignalPollCommand = QStringLiteral("GetAbstractArchiveSignals");

// Why the archive file cannot serve the privileged server.
QString fileProblem(const QFile &file)
{
    if (!file.isOpen())
        return QStringLiteral("the file is not open");
    if (file.isSequential())
        return QStringLiteral("the file does not allow random access");
    return file.errorString();
}

} // namespace

LibArchiveWrapperPrivate::LibArchiveWrapperPrivate()
    : RemoteObject(QStringLiteral("AbstractArchive"), nullptr)
{
    init();
}

LibArchiveWrapperPrivate::LibArchiveWrapperPrivate(const QString &filename)
    : LibArchiveWrapperPrivate()
{
    setFilename(filename);
}

// Progress of the local archive and of the server leaves through the same two signals. The three
// request signals are emitted by processSignals() and handled by this same object.
void LibArchiveWrapperPrivate::init()
{
    connect(&archive, &AbstractArchive::currentEntryChanged, this,
            &LibArchiveWrapperPrivate::currentEntryChanged);
    connect(&archive, &AbstractArchive::completedChanged, this,
            &LibArchiveWrapperPrivate::completedChanged);
    connect(this, &LibArchiveWrapperPrivate::dataBlockRequested, this,
            &LibArchiveWrapperPrivate::onDataBlockRequested);
    connect(this, &LibArchiveWrapperPrivate::seekRequested, this,
            &LibArchiveWrapperPrivate::onSeekRequested);
    connect(this, &LibArchiveWrapperPrivate::replacementRequested, this,
            &LibArchiveWrapperPrivate::onReplacementRequested);
}

void LibArchiveWrapperPrivate::setFilename(const QString &filename)
{
    if (connectToServer())
        callDefault(word("setFilename"), filename);
    // The local file needs the name even with a server: open(), list() and the blocks sent during
    // an extraction use this copy, while a remote create() uses the server's.
    archive.setFilename(filename);
}

QString LibArchiveWrapperPrivate::errorString()
{
    if (!m_clientFailure.isEmpty())
        return m_clientFailure;
    if (connectToServer())
        return call<QString>(word("errorString"));
    return archive.errorString();
}

// Called once connectToServer() has failed. False means that no elevation is wanted and the caller
// goes on with the local archive; true means that the caller must give up, with the reason already
// stored.
bool LibArchiveWrapperPrivate::serverUnreachableForElevatedWork()
{
    // Work of an elevation scope is done with administrator rights or not at all: done
    // here, it would write with this process's rights and pass for done.
    if (!PrivilegeManager::ElevationScope::isElevatedForCurrentThread())
        return false;
    m_clientFailure = tr("Administrator rights are needed, but the privileged server cannot be reached");
    qWarning().noquote() << m_clientFailure;
    return true;
}

bool LibArchiveWrapperPrivate::create(const QStringList &files)
{
    // A failure left from an earlier call would otherwise hide the outcome of this one in
    // errorString().
    m_clientFailure.clear();
    if (connectToServer())
        return call<bool>(word("create"), files);
    if (serverUnreachableForElevatedWork())
        return false;
    return archive.create(files);
}

void LibArchiveWrapperPrivate::setCompressionLevel(AbstractArchive::CompressionLevel level)
{
    if (connectToServer())
        callDefault(word("setCompressionLevel"), qint32(level));
    else
        archive.setCompressionLevel(level);
}

void LibArchiveWrapperPrivate::cancel()
{
    // A remote extract() does not return at once: its loop runs on until workerFinished is polled
    // or the connection is lost.
    if (connectToServer())
        callDefault(word("cancel"));
    else
        archive.cancel();
}

bool LibArchiveWrapperPrivate::extract(const QString &dirPath, quint64 totalFiles)
{
    m_clientFailure.clear();
    if (!connectToServer())
        return !serverUnreachableForElevatedWork() && archive.extract(dirPath, totalFiles);

    keepBlockMemoryMapped();
    QEventLoop loop;
    QTimer timer;
    // An interval of 0 fires each time the event loop has nothing else to do. The poll is
    // connected ahead of the connection test, so a loss found while polling can end the loop in
    // the same round.
    timer.setInterval(0);
    connect(&timer, &QTimer::timeout, this, &LibArchiveWrapperPrivate::processSignals);
    connect(&timer, &QTimer::timeout, &loop, [this, &loop] {
        if (!isConnectedToServer())
            loop.quit();
    });
    // Connected before the command goes out, so that a finish in the very first poll ends the
    // loop. The connection ends with the local loop object, so repeated extractions do not pile
    // them up.
    connect(this, &LibArchiveWrapperPrivate::remoteWorkerFinished, &loop, &QEventLoop::quit);
    timer.start();
    callDefault(word("extract"), dirPath, totalFiles);
    loop.exec();
    timer.stop();
    // As after a local extraction: the next listing or extraction of this open file
    // starts at its beginning, whichever block or seek the server asked for last.
    QFile &file = archive.archiveData()->file;
    if (file.isOpen() && !file.isSequential())
        file.seek(0);

    if (!isConnectedToServer()) {
        m_clientFailure = tr("Connection to the privileged server was lost");
        return false;
    }
    // Asking for the status is an exchange of its own and can lose the connection too, hence the
    // second test after it.
    const qint32 status = workerStatus();
    if (!isConnectedToServer()) {
        m_clientFailure = tr("Connection to the privileged server was lost");
        return false;
    }
    return status == ExtractWorker::Success && m_clientFailure.isEmpty();
}

qint32 LibArchiveWrapperPrivate::workerStatus()
{
    if (!isConnectedToServer())
        return ExtractWorker::Unfinished;
    // Held over request and reply, so that a poll from processSignals() cannot slip in between the
    // two.
    QWriteLocker locker(&m_callLock);
    writeData(word("workerStatus"));
    if (!waitForWritten())
        return ExtractWorker::Unfinished;
    const qint32 status = readData<qint32>(word("workerStatus"));
    // A lost connection reads as 0, which would be Success.
    return isConnectedToServer() ? status : qint32(ExtractWorker::Unfinished);
}

void LibArchiveWrapperPrivate::addDataBlock(const QByteArray &block)
{
    // Only an existing connection is used, here and in the two functions below, since a reply
    // belongs to the extraction running there. Without one the reply is dropped, and extract()
    // ends through its own test.
    if (isConnectedToServer())
        callDefault(word("addDataBlock"), block);
}

void LibArchiveWrapperPrivate::setClientDataAtEnd()
{
    if (isConnectedToServer())
        callDefault(word("setClientDataAtEnd"));
}

void LibArchiveWrapperPrivate::setClientFilePosition(qint64 position)
{
    if (isConnectedToServer())
        callDefault(word("setFilePosition"), position);
}

// Fetches the waiting signals as one flat list, each name followed by its arguments, and emits
// them in order. For completedChanged, 3, 10, workerFinished, the index is 1 after the first name,
// 1 + 2 <= 4 holds, (3, 10) is emitted and index 3 holds the next name. A list cut off after the 3
// fails that test and the rest is dropped.
void LibArchiveWrapperPrivate::processSignals()
{
    // While a call holds the lock for writing, this round is skipped instead of waited for; the
    // next timeout tries again.
    if (!isConnectedToServer() || !m_callLock.tryLockForRead())
        return;
    QList<QVariant> list;
    writeData(SignalPollCommand);
    if (waitForWritten())
        list = readData<QList<QVariant>>(SignalPollCommand);
    // Released before the signals go out, because their handlers send commands over the same
    // connection.
    m_callLock.unlock();

    qsizetype index = 0;
    const auto has = [&list, &index](qsizetype count) { return index + count <= list.size(); };
    while (index < list.size()) {
        const QString name = list.at(index++).toString();
        if (name == word("currentEntryChanged")) {
            if (!has(1))
                break;
            const QString filename = list.at(index++).toString();
            emit currentEntryChanged(filename);
        } else if (name == word("completedChanged")) {
            if (!has(2))
                break;
            const quint64 completed = list.at(index++).toULongLong();
            const quint64 total = list.at(index++).toULongLong();
            emit completedChanged(completed, total);
        } else if (name == word("dataBlockRequested")) {
            emit dataBlockRequested();
        } else if (name == word("seekRequested")) {
            if (!has(2))
                break;
            const qint64 offset = list.at(index++).toLongLong();
            const int whence = list.at(index++).toInt();
            emit seekRequested(offset, whence);
        } else if (name == word("replacementRequested")) {
            if (!has(1))
                break;
            const QString path = list.at(index++).toString();
            emit replacementRequested(path);
        } else if (name == word("workerFinished")) {
            // This only asks the loop in extract() to quit; entries after this one in the list are
            // still emitted.
            emit remoteWorkerFinished();
        }
        // Any other name is skipped alone.
    }
}

// Does for the server what LibArchiveArchive::readCallback() does for a local reader. Each way
// through makes one reply, a block or the end of the data, so that the request does not stay
// unanswered.
void LibArchiveWrapperPrivate::onDataBlockRequested()
{
    ArchiveData *data = archive.archiveData();
    QFile &file = data->file;
    if (file.isOpen() && !file.isSequential()) {
        if (file.atEnd() && file.seek(0)) {
            setClientDataAtEnd();
            return;
        }
        // The archive's one read buffer, as for a local extraction: resized, not freed.
        QByteArray &buffer = data->buffer;
        if (buffer.size() != LibArchiveArchive::ReadBlockSize)
            buffer.resize(LibArchiveArchive::ReadBlockSize);
        const qint64 read = file.read(buffer.data(), LibArchiveArchive::ReadBlockSize);
        if (read >= 0) {
            // The length of the block shows how much was read: an archive of 2.5 MiB goes out as 1
            // MiB, 1 MiB and 0.5 MiB, and the fourth request gets the end.
            buffer.resize(read);
            addDataBlock(buffer);
            return;
        }
    }
    const QString problem = fileProblem(file);
    qWarning().noquote() << QStringLiteral("Cannot read archive \"%1\" for the privileged server: %2")
                                .arg(file.fileName(), problem);
    // The end of the data may look like a whole archive to the server (a tar archive
    // cut at an entry boundary does): the extraction must still fail.
    m_clientFailure = tr("Cannot read archive \"%1\": %2").arg(file.fileName(), problem);
    setClientDataAtEnd();
}

// Works out the absolute position on this side, where the file's size and position are known: at
// 4096, SEEK_CUR with 100 seeks to 4196. Each way through makes one answer, the new position or
// ARCHIVE_FATAL, which is negative and so cannot be mistaken for a position.
void LibArchiveWrapperPrivate::onSeekRequested(qint64 offset, int whence)
{
    QFile &file = archive.archiveData()->file;
    QString problem;
    if (!file.isOpen() || file.isSequential()) {
        problem = fileProblem(file);
    } else {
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
            problem = QStringLiteral("unknown seek origin %1").arg(whence);
            break;
        }
        if (problem.isEmpty()) {
            if (file.seek(offset)) {
                setClientFilePosition(file.pos());
                return;
            }
            problem = file.errorString();
        }
    }
    qWarning().noquote() << QStringLiteral("Cannot seek in archive \"%1\" for the privileged server: %2")
                                .arg(file.fileName(), problem);
    m_clientFailure = tr("Cannot seek in archive \"%1\": %2").arg(file.fileName(), problem);
    setClientFilePosition(ARCHIVE_FATAL);
}

void LibArchiveWrapperPrivate::onReplacementRequested(const QString &fullPath)
{
    // The server holds no record of what the package installed: this side decides.
    const AbstractArchive::ReplaceableFileCheck &check = archive.replaceableFileCheck();
    // With no check set the answer is no.
    const bool replace = check && check(fullPath);
    if (isConnectedToServer())
        callDefault(word("setReplacementAnswer"), replace);
}

// ---------------------------------------------------------------------------------------

LibArchiveWrapper::LibArchiveWrapper(const QString &filename, QObject *parent)
    : AbstractArchive(parent)
    , d(new LibArchiveWrapperPrivate(filename))
{
    connect(d, &LibArchiveWrapperPrivate::currentEntryChanged, this,
            &AbstractArchive::currentEntryChanged);
    connect(d, &LibArchiveWrapperPrivate::completedChanged, this,
            &AbstractArchive::completedChanged);
}

LibArchiveWrapper::LibArchiveWrapper(QObject *parent)
    : AbstractArchive(parent)
    , d(new LibArchiveWrapperPrivate)
{
    connect(d, &LibArchiveWrapperPrivate::currentEntryChanged, this,
            &AbstractArchive::currentEntryChanged);
    connect(d, &LibArchiveWrapperPrivate::completedChanged, this,
            &AbstractArchive::completedChanged);
}

LibArchiveWrapper::~LibArchiveWrapper()
{
    delete d;
}

bool LibArchiveWrapper::open(QIODevice::OpenMode mode)
{
    d->forgetClientFailure();
    // The archive read is this process's input, even inside an elevation scope: read
    // with its own rights, never through the privileged server, which gets its blocks
    // from here.
    std::optional<PrivilegeManager::ElevationScope::Suspension> ownRights;
    // ReadWrite contains the WriteOnly bit, so just a mode without writing gives up the elevation;
    // the optional keeps it suspended until this function returns.
    if (!(mode & QIODevice::WriteOnly))
        ownRights.emplace();
    if (d->archive.open(mode))
        return true;
    // Failed here, not in the server, which would not know why.
    d->setClientFailure(d->archive.errorString());
    return false;
}

void LibArchiveWrapper::close()
{
    d->archive.close();
}

void LibArchiveWrapper::setFilename(const QString &filename)
{
    d->setFilename(filename);
}

qint64 LibArchiveWrapper::pos() const
{
    // Remote extractions read the local file too, so this position moves with either kind.
    return d->archive.pos();
}

QString LibArchiveWrapper::errorString() const
{
    return d->errorString();
}

bool LibArchiveWrapper::extract(const QString &dirPath)
{
    return extract(dirPath, 0);
}

bool LibArchiveWrapper::extract(const QString &dirPath, quint64 totalFiles)
{
    return d->extract(dirPath, totalFiles);
}

bool LibArchiveWrapper::create(const QStringList &data)
{
    return d->create(data);
}

QList<ArchiveEntry> LibArchiveWrapper::list()
{
    d->forgetClientFailure();
    return d->archive.list();
}

bool LibArchiveWrapper::isSupported()
{
    d->forgetClientFailure();
    return d->archive.isSupported();
}

void LibArchiveWrapper::setCompressionLevel(const AbstractArchive::CompressionLevel level)
{
    AbstractArchive::setCompressionLevel(level);
    d->setCompressionLevel(level);
}

void LibArchiveWrapper::setReplaceableFileCheck(ReplaceableFileCheck check)
{
    // The base class gets its copy first, since the contents of check are unspecified after the
    // move. The local archive's check also answers the server's requests in
    // onReplacementRequested().
    AbstractArchive::setReplaceableFileCheck(check);
    d->archive.setReplaceableFileCheck(std::move(check));
}

void LibArchiveWrapper::cancel()
{
    d->cancel();
}

} // namespace Instora::Archive
