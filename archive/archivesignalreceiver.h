#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QVariant>

namespace Instora::Archive {

class LibArchiveArchive;

// Collects the signals of a server-side archive until the service polls them: a flat
// list in which every signal is its name followed by its arguments. A QObject child of
// the archive it listens to.
class ArchiveSignalReceiver : public QObject
{
    Q_OBJECT

public:
    explicit ArchiveSignalReceiver(LibArchiveArchive *archive);

    // Hands over everything collected so far and starts a new list.
    QList<QVariant> takeSignals();

public Q_SLOTS:
    void onCurrentEntryChanged(const QString &filename);
    void onCompletedChanged(quint64 completed, quint64 total);
    void onDataBlockRequested();
    void onSeekRequested(qint64 offset, int whence);
    void onReplacementRequested(const QString &fullPath);
    void onWorkerFinished();

private:
    void append(std::initializer_list<QVariant> group);

    QMutex m_mutex;
    QList<QVariant> m_signals;
};

} // namespace Instora::Archive
