// The members of LibArchiveArchive that drive an extraction inside the privileged
// server: the archive lives on the connection's thread, its worker on a thread of its
// own, and every hop between the two is a queued signal.

#include "archive/blockmemory.h"
#include "archive/extractworker.h"
#include "archive/libarchivearchive.h"

#include <QThread>

namespace Instora::Archive {

struct ExtractWorkerHost
{
    QThread thread;
    ExtractWorker *worker = new ExtractWorker;
};

void ExtractWorkerHostDeleter::operator()(ExtractWorkerHost *host) const
{
    // A worker waiting for the service's answer stops waiting, and the extraction ends
    // at its next step, so that an archive dropped with its connection never waits for
    // a peer that is gone.
    host->worker->stop();
    host->thread.quit();
    host->thread.wait();
    delete host->worker;
    delete host;
}

void LibArchiveArchive::initExtractWorker()
{
    if (m_worker)
        return;
    keepBlockMemoryMapped();
    m_worker.reset(new ExtractWorkerHost);
    ExtractWorker *worker = m_worker->worker;
    if (m_servedAccount)
        worker->setServedAccount(*m_servedAccount);
    worker->moveToThread(&m_worker->thread);

    connect(this, &LibArchiveArchive::workerAboutToExtract, worker, &ExtractWorker::extract);
    connect(this, &LibArchiveArchive::workerAboutToAddDataBlock, worker,
            &ExtractWorker::addDataBlock);
    connect(this, &LibArchiveArchive::workerAboutToSetDataAtEnd, worker,
            &ExtractWorker::dataAtEnd);
    connect(this, &LibArchiveArchive::workerAboutToSetFilePosition, worker,
            &ExtractWorker::onFilePositionChanged);
    connect(this, &LibArchiveArchive::workerAboutToCancel, worker, &ExtractWorker::cancel);
    connect(this, &LibArchiveArchive::workerAboutToSetReplacementAnswer, worker,
            &ExtractWorker::onReplacementAnswer);
    connect(worker, &ExtractWorker::dataBlockRequested, this,
            &LibArchiveArchive::dataBlockRequested);
    connect(worker, &ExtractWorker::seekRequested, this, &LibArchiveArchive::seekRequested);
    connect(worker, &ExtractWorker::replacementRequested, this, &LibArchiveArchive::replacementRequested);
    connect(worker, &ExtractWorker::finished, this, &LibArchiveArchive::onWorkerFinished);
    connect(worker, &ExtractWorker::currentEntryChanged, this,
            &AbstractArchive::currentEntryChanged);
    connect(worker, &ExtractWorker::completedChanged, this, &AbstractArchive::completedChanged);

    m_worker->thread.setObjectName(QStringLiteral("ExtractWorker"));
    m_worker->thread.start();
}

void LibArchiveArchive::workerExtract(const QString &dirPath, quint64 totalFiles)
{
    initExtractWorker();
    emit workerAboutToExtract(dirPath, totalFiles);
}

void LibArchiveArchive::workerAddDataBlock(const QByteArray &buffer)
{
    emit workerAboutToAddDataBlock(buffer);
}

void LibArchiveArchive::workerSetDataAtEnd()
{
    emit workerAboutToSetDataAtEnd();
}

void LibArchiveArchive::workerSetFilePosition(qint64 pos)
{
    emit workerAboutToSetFilePosition(pos);
}

void LibArchiveArchive::workerCancel()
{
    emit workerAboutToCancel();
}

void LibArchiveArchive::workerSetReplacementAnswer(bool replace)
{
    emit workerAboutToSetReplacementAnswer(replace);
}

qint32 LibArchiveArchive::workerStatus() const
{
    return m_worker ? qint32(m_worker->worker->status()) : qint32(ExtractWorker::Unfinished);
}

void LibArchiveArchive::onWorkerFinished(const QString &errorString)
{
    setErrorString(errorString);
    emit workerFinished();
}

} // namespace Instora::Archive
