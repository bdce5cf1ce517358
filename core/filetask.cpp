/*
 * Carries file transfers as role-keyed records, shares their list between threads under a lock,
 * and meters a transfer. On each timer tick the bytes added since the last one become a sample in
 * a ring, and the ring's mean gives the rate by which the progress text divides the remaining
 * bytes. The timer needs a running event loop in the observer's thread.
 */
#include "core/filetask.h"

#include "core/fileutils.h"

#include <QCoreApplication>
#include <QReadLocker>
#include <QTimerEvent>
#include <QWriteLocker>

#include <algorithm>

namespace Instora::Core {

FileTaskItem::FileTaskItem(const QString &source, const QString &target)
{
    setRoleValue(Source, source);
    setRoleValue(Target, target);
}

FileTaskResult::FileTaskResult(const QString &target, const QByteArray &checksum, const FileTaskItem &item)
{
    setRoleValue(Checksum, checksum);
    setRoleValue(Target, target);
    setRoleValue(TaskItem, QVariant::fromValue(item));
}

// Registering a type again is harmless, so every task's constructor can call this.
void registerFileTaskTypes()
{
    qRegisterMetaType<FileTaskItem>("Instora::Core::FileTaskItem");
    qRegisterMetaType<FileTaskResult>("Instora::Core::FileTaskResult");
    qRegisterMetaType<TaskException>("Instora::Core::TaskException");
}

AbstractFileTask::AbstractFileTask()
{
    registerFileTaskTypes();
}

// The copy is made under the read lock, so a caller can walk it while another thread sets a new
// list.
QList<FileTaskItem> AbstractFileTask::taskItems() const
{
    QReadLocker lock(&m_lock);
    return m_items;
}

void AbstractFileTask::setTaskItems(const QList<FileTaskItem> &items)
{
    {
        QWriteLocker lock(&m_lock);
        m_items.clear();
    }
    QWriteLocker lock(&m_lock);
    m_items.append(items);
}

// A zero or negative interval falls back to 100 ms, since timerEvent divides by it.
FileTaskObserver::FileTaskObserver(QCryptographicHash::Algorithm algorithm, int sampleIntervalMs)
    : m_sampleInterval(sampleIntervalMs > 0 ? sampleIntervalMs : 100)
    , m_checkSum(algorithm)
{
    m_checkSum.reset();
    m_timerId = startTimer(m_sampleInterval, Qt::CoarseTimer);
}

FileTaskObserver::~FileTaskObserver()
{
    if (m_timerId > 0)
        killTimer(m_timerId);
}

QByteArray FileTaskObserver::checkSum() const
{
    return m_checkSum.result();
}

void FileTaskObserver::addCheckSumData(const QByteArray &data)
{
    m_checkSum.addData(data);
}

void FileTaskObserver::resetCheckSumData()
{
    m_checkSum.reset();
}

void FileTaskObserver::timerEvent(QTimerEvent *)
{
    m_samples[m_sampleCount % SampleCount] = m_currentSample;
    ++m_sampleCount;
    m_currentSample = 0;
    m_bytesPerSecond = 0;

    // Until the ring is full, only the filled slots count, so a new transfer's rate is not diluted
    // by empty ones. Samples of 1000 and 3000 bytes at 100 ms average 2000, which scales to 20000
    // bytes per second.
    const quint32 n = std::min<quint32>(m_sampleCount, SampleCount);
    qint64 sum = 0;
    for (quint32 i = 0; i < n; ++i)
        sum += m_samples[i];
    m_bytesPerSecond = qint64(double(sum / qint64(n)) * (1000.0 / m_sampleInterval));
}

// Gives 0 when the total is unknown or already exceeded; otherwise the percentage is rounded down,
// so 2 of 3 bytes give 66.
int FileTaskObserver::progressValue() const
{
    if (m_bytesToTransfer <= 0 || m_bytesTransfered > m_bytesToTransfer)
        return 0;
    return int(m_bytesTransfered * 100 / m_bytesToTransfer);
}

QString FileTaskObserver::progressText() const
{
    const char *context = "Instora::Core::FileTaskObserver";
    QString amount;
    if (m_bytesToTransfer > 0) {
        QString done = humanReadableSize(m_bytesTransfered, 2);
        const QString total = humanReadableSize(m_bytesToTransfer, 2);
        // "1.50 of 3.00 MB": the unit is given once when both sizes share it.
        const QString unit = total.mid(total.indexOf(QLatin1Char(' ')));
        if (done.endsWith(unit))
            done.chop(unit.size());
        amount = QCoreApplication::translate(context, "%1 of %2").arg(done, total);
    } else if (m_bytesTransfered > 0) {
        amount = QCoreApplication::translate(context, "%1 received.").arg(humanReadableSize(m_bytesTransfered, 2));
    }

    QString text = amount;
    if (!text.isEmpty())
        text += QLatin1Char(' ');
    text += QCoreApplication::translate(context, "(%1/sec)").arg(humanReadableSize(m_bytesPerSecond, 2));

    // Also keeps a rate of 0 from reaching the division below.
    if (m_bytesToTransfer < 1 || m_bytesPerSecond < 1) {
        text += QCoreApplication::translate(context, " - unknown time remaining.");
        return text;
    }

    // Each unit drops what the larger ones hold: 93784 s is 1 day, 26 - 24 = 2 hours, 1563 - 1560
    // = 3 minutes and 4 seconds.
    const qint64 s = (m_bytesToTransfer - m_bytesTransfered) / m_bytesPerSecond;
    const qint64 days = s / 86400;
    const qint64 hours = s / 3600 - days * 24;
    const qint64 minutes = s / 60 - (s / 3600) * 60;
    const qint64 seconds = s % 60;

    const QString d = days >= 1 ? QCoreApplication::translate(context, "%n day(s), ", nullptr, int(days)) : QString();
    const QString h = hours >= 1 ? QCoreApplication::translate(context, "%n hour(s), ", nullptr, int(hours)) : QString();
    const QString m = minutes >= 1 ? QCoreApplication::translate(context, "%n minute(s)", nullptr, int(minutes)) : QString();
    // Seconds appear only when no minutes do, and 0 is shown as 1.
    const QString sec = (m.isEmpty() && seconds >= 0)
        ? QCoreApplication::translate(context, "%n second(s)", nullptr, int(std::max<qint64>(seconds, 1)))
        : QString();
    text += QCoreApplication::translate(context, " - %1%2%3%4 remaining.").arg(d, h, m, sec);
    return text;
}

} // namespace Instora::Core
