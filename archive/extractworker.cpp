#include "archive/extractworker.h"

#include "archive/archiveentrypaths.h"
#include "archive/extractionrules.h"
#include "core/error.h"
#include "core/fileutils.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include <archive_entry.h>

#include <cerrno>

namespace Instora::Archive {

namespace {

std::atomic<int> s_answerTimeoutMs{30000};

} // namespace

int ExtractWorker::answerTimeoutMs()
{
    return s_answerTimeoutMs.load();
}

void ExtractWorker::setAnswerTimeoutMsForTesting(int timeoutMs)
{
    s_answerTimeoutMs.store(timeoutMs > 0 ? timeoutMs : 30000);
}

ExtractWorker::ExtractWorker(QObject *parent) : QObject(parent) {}

void ExtractWorker::stop()
{
    m_stopping.store(true);
}

void ExtractWorker::cancel()
{
    m_status.store(Canceled);
}

void ExtractWorker::addDataBlock(const QByteArray &buffer)
{
    m_block.append(buffer);
    emit dataReadyForRead();
}

void ExtractWorker::onFilePositionChanged(qint64 pos)
{
    m_lastPosition = pos;
    m_positionArrived = true;
    emit seekReady();
}

void ExtractWorker::onReplacementAnswer(bool replace)
{
    m_replacementAnswer = replace;
    emit replacementAnswered();
}

bool ExtractWorker::askReplacement(const QString &fullPath)
{
    if (m_stopping.load())
        return false;
    m_replacementAnswer.reset();
    {
        QEventLoop loop;
        connect(this, &ExtractWorker::replacementAnswered, &loop, &QEventLoop::quit);
        QTimer::singleShot(answerTimeoutMs(), &loop, &QEventLoop::quit);
        emit replacementRequested(fullPath);
        loop.exec();
    }
    return m_replacementAnswer.value_or(false);
}

la_ssize_t ExtractWorker::readCallback(archive *reader, void *data, const void **buffer)
{
    auto *worker = static_cast<ExtractWorker *>(data);
    if (!worker)
        return ARCHIVE_FATAL;
    return worker->readBlock(reader, buffer);
}

la_int64_t ExtractWorker::seekCallback(archive *reader, void *data, la_int64_t offset, int whence)
{
    auto *worker = static_cast<ExtractWorker *>(data);
    if (!worker)
        return ARCHIVE_FATAL;
    return worker->seek(reader, offset, whence);
}

la_ssize_t ExtractWorker::readBlock(archive *reader, const void **buffer)
{
    if (!m_block.isEmpty())
        m_block.clear();
    *buffer = m_block.constData();
    if (m_stopping.load())
        return ARCHIVE_FATAL;

    enum class Answer { None, Data, End } answer = Answer::None;
    {
        QEventLoop loop;
        connect(this, &ExtractWorker::dataReadyForRead, &loop, [&] {
            answer = Answer::Data;
            loop.quit();
        });
        connect(this, &ExtractWorker::dataAtEnd, &loop, [&] {
            answer = Answer::End;
            loop.quit();
        });
        QTimer::singleShot(answerTimeoutMs(), &loop, &QEventLoop::quit);
        emit dataBlockRequested();
        loop.exec();
    }

    switch (answer) {
    case Answer::Data:
        *buffer = m_block.constData();
        return la_ssize_t(m_block.size());
    case Answer::End:
        return 0;
    case Answer::None:
        break;
    }
    // Silence is never the end of the data: an archive cut short here would pass for
    // a whole one.
    archive_set_error(reader, ETIMEDOUT, "No archive data arrived within %d ms", answerTimeoutMs());
    return ARCHIVE_FATAL;
}

la_int64_t ExtractWorker::seek(archive *reader, la_int64_t offset, int whence)
{
    if (m_stopping.load())
        return ARCHIVE_FATAL;
    m_positionArrived = false;
    {
        QEventLoop loop;
        connect(this, &ExtractWorker::seekReady, &loop, &QEventLoop::quit);
        QTimer::singleShot(answerTimeoutMs(), &loop, &QEventLoop::quit);
        emit seekRequested(qint64(offset), whence);
        loop.exec();
    }
    if (!m_positionArrived) {
        // An old position would make libarchive read the wrong bytes.
        archive_set_error(reader, ETIMEDOUT, "No archive position arrived within %d ms",
                          answerTimeoutMs());
        return ARCHIVE_FATAL;
    }
    return la_int64_t(m_lastPosition);
}

void ExtractWorker::extract(const QString &dirPath, quint64 totalFiles)
{
    m_status.store(Unfinished);
    m_lastPosition = 0;
    // Reported only once the reader, the disk writer (whose end sets the folders' modes
    // and times) and the folder guard are gone, so that the tree is complete or cleaned
    // up by the time the service learns the outcome.
    const std::optional<QString> failure = extractInto(dirPath, totalFiles);
    if (!failure) {
        m_status.store(Success);
        emit finished(QString());
        return;
    }
    if (m_status.load() != Canceled)
        m_status.store(Failure);
    emit finished(*failure);
}

std::optional<QString> ExtractWorker::extractInto(const QString &dirPath, quint64 totalFiles)
{
    // The same rules as a local extraction: UTF-8 names under any locale, admission under
    // the file guard, and the links made judged again at the end. Root walks exactly the
    // path it was given and writes only into folders that nobody but root and the account
    // it works for can change.
    const Extraction::Utf8NameScope utf8Names;
    Extraction::LinkLedger links;
    Extraction::EntryWalk walk;
    // Outlives the disk writer, which sets the folders' modes and times at its end.
    Extraction::Target target(dirPath, m_servedAccount);
    // Only the service knows which files the package installed before.
    target.setReplaceableFileCheck([this](const QString &fullPath) { return askReplacement(fullPath); });
    Extraction::EventBatch events;
    const auto failWith = [&links, &target](const QString &failure) {
        // The first failure is the one reported; links that a later entry turned
        // outward go all the same.
        QString reason;
        links.removeOutward(target, &reason);
        return failure;
    };
    try {
        Extraction::ReaderHandle reader;
        Extraction::WriterHandle writer(archive_write_disk_new());
        Extraction::setupReaderFormats(reader.handle);
        Extraction::setupDiskWriter(writer.handle);

        const QStringList created = target.open();
        for (const QString &folder : created)
            emit currentEntryChanged(folder);

        archive_read_set_read_callback(reader.handle, &ExtractWorker::readCallback);
        archive_read_set_callback_data(reader.handle, this);
        archive_read_set_seek_callback(reader.handle, &ExtractWorker::seekCallback);
        if (archive_read_open1(reader.handle) != ARCHIVE_OK) {
            return tr("Cannot open archive for reading: %1")
                .arg(Extraction::errorStringWithCode(reader.handle));
        }

        quint64 completed = 0;
        archive_entry *entry = nullptr;
        int status = ARCHIVE_OK;
        while (true) {
            if (m_status.load() == Canceled || m_stopping.load()) {
                m_status.store(Canceled);
                return failWith(QStringLiteral("Extract canceled."));
            }
            status = archive_read_next_header(reader.handle, &entry);
            if (status != ARCHIVE_OK)
                break;

            // Admitted once its path is held in the file guard, and only then announced,
            // so no refused entry is ever counted as written.
            const Extraction::Placement placement = target.place(entry);
            // Root writes into the folders on the entry's way: none another account could
            // change.
            if (const std::optional<QString> foreign =
                    target.foreignFolderBelow(placement, archive_entry_filetype(entry) == AE_IFDIR))
                return failWith(tr("Cannot write entry \"%1\" to disk: %2").arg(placement.fullPath, *foreign));
            QString error;
            switch (Extraction::writeEntry(reader.handle, writer.handle, entry, placement, target, &error,
                                           [this, &placement] { emit currentEntryChanged(placement.fullPath); },
                                           &walk)) {
            case Extraction::WriteResult::Written:
                break;
            case Extraction::WriteResult::Refused:
            case Extraction::WriteResult::WriteFailed:
                return failWith(tr("Cannot write entry \"%1\" to disk: %2").arg(placement.fullPath, error));
            case Extraction::WriteResult::ReadFailed:
                return failWith(tr("Cannot read entry \"%1\" from archive: %2").arg(placement.fullPath, error));
            }
            links.note(entry, placement, target);
            ++completed;
            if (totalFiles != 0)
                emit completedChanged(completed, totalFiles);
            events.entryDone();
        }
        if (status != ARCHIVE_EOF) {
            return failWith(tr("Cannot read entry header: %1")
                                .arg(Extraction::errorStringWithCode(reader.handle)));
        }
        QString reason;
        const QString outward = links.removeOutward(target, &reason);
        if (!outward.isEmpty())
            return tr("Cannot write entry \"%1\" to disk: %2").arg(outward, reason);
        target.release();
        return std::nullopt;
    } catch (const Core::Error &error) {
        return failWith(error.message());
    }
}

} // namespace Instora::Archive
