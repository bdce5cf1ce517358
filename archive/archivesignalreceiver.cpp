/*
 * Queues an archive's signals as a flat QVariant list for a later poll. The constructor connects
 * one slot to each relayed signal, each slot appends the signal's name and arguments as a group,
 * and takeSignals empties the list. A mutex guards the list, so that appending and taking may
 * happen on different threads.
 */
#include "archive/archivesignalreceiver.h"

#include "archive/libarchivearchive.h"

#include <QMutexLocker>

namespace Instora::Archive {

ArchiveSignalReceiver::ArchiveSignalReceiver(LibArchiveArchive *archive) : QObject(archive)
{
    connect(archive, &AbstractArchive::currentEntryChanged, this,
            &ArchiveSignalReceiver::onCurrentEntryChanged);
    connect(archive, &AbstractArchive::completedChanged, this,
            &ArchiveSignalReceiver::onCompletedChanged);
    connect(archive, &LibArchiveArchive::dataBlockRequested, this,
            &ArchiveSignalReceiver::onDataBlockRequested);
    connect(archive, &LibArchiveArchive::seekRequested, this,
            &ArchiveSignalReceiver::onSeekRequested);
    connect(archive, &LibArchiveArchive::replacementRequested, this,
            &ArchiveSignalReceiver::onReplacementRequested);
    connect(archive, &LibArchiveArchive::workerFinished, this,
            &ArchiveSignalReceiver::onWorkerFinished);
}

QList<QVariant> ArchiveSignalReceiver::takeSignals()
{
    QMutexLocker locker(&m_mutex);
    // Taking and emptying under one lock means no signal is lost or delivered twice between the
    // two.
    return std::exchange(m_signals, {});
}

void ArchiveSignalReceiver::append(std::initializer_list<QVariant> group)
{
    // The whole group goes in under one lock, so a poll never finds a name without its arguments.
    // completedChanged(3, 10) adds three items: the name, 3 and 10.
    QMutexLocker locker(&m_mutex);
    m_signals.append(group);
}

void ArchiveSignalReceiver::onCurrentEntryChanged(const QString &filename)
{
    append({QStringLiteral("AbstractArchive::currentEntryChanged"), filename});
}

void ArchiveSignalReceiver::onCompletedChanged(quint64 completed, quint64 total)
{
    append({QStringLiteral("AbstractArchive::completedChanged"), completed, total});
}

void ArchiveSignalReceiver::onDataBlockRequested()
{
    // A name alone: the reader must know from each name how many arguments follow, here none.
    append({QStringLiteral("AbstractArchive::dataBlockRequested")});
}

void ArchiveSignalReceiver::onSeekRequested(qint64 offset, int whence)
{
    append({QStringLiteral("AbstractArchive::seekRequested"), offset, whence});
}

void ArchiveSignalReceiver::onReplacementRequested(const QString &fullPath)
{
    append({QStringLiteral("AbstractArchive::replacementRequested"), fullPath});
}

void ArchiveSignalReceiver::onWorkerFinished()
{
    append({QStringLiteral("AbstractArchive::workerFinished")});
}

} // namespace Instora::Archive
