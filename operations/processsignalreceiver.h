#pragma once

#include <QList>
#include <QObject>
#include <QProcess>
#include <QVariant>

namespace Instora::Operations {

// Records the signals of a process in the privileged server, in the order they come,
// until the service's wrapper collects them. Lives on the thread of its process.
class ProcessSignalReceiver : public QObject
{
    Q_OBJECT

public:
    explicit ProcessSignalReceiver(QProcess *process);

    // The pending records, leaving none.
    QList<QVariant> takeSignals();

public Q_SLOTS:
    void onErrorOccurred(QProcess::ProcessError error);
    void onFinished(int exitCode, QProcess::ExitStatus status);
    void onReadyRead();
    void onStarted();

private:
    QList<QVariant> m_signals;
};

} // namespace Instora::Operations
