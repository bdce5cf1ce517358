#include "operations/processsignalreceiver.h"

#include "operations/processprotocol.h"

namespace Instora::Operations {

ProcessSignalReceiver::ProcessSignalReceiver(QProcess *process)
{
    connect(process, &QProcess::errorOccurred, this, &ProcessSignalReceiver::onErrorOccurred);
    connect(process, &QProcess::finished, this, &ProcessSignalReceiver::onFinished);
    connect(process, &QProcess::readyRead, this, &ProcessSignalReceiver::onReadyRead);
    connect(process, &QProcess::started, this, &ProcessSignalReceiver::onStarted);
}

QList<QVariant> ProcessSignalReceiver::takeSignals()
{
    return std::exchange(m_signals, {});
}

void ProcessSignalReceiver::onErrorOccurred(QProcess::ProcessError error)
{
    m_signals << QString(ProcessProtocol::SignalErrorOccurred) << int(error);
}

void ProcessSignalReceiver::onFinished(int exitCode, QProcess::ExitStatus status)
{
    m_signals << QString(ProcessProtocol::SignalFinished) << exitCode << int(status);
}

void ProcessSignalReceiver::onReadyRead()
{
    // A notice not yet collected stands for all output since: one read takes it all. A
    // program that writes much while nobody polls adds no record per write.
    if (!m_signals.isEmpty() && m_signals.constLast().typeId() == QMetaType::QString
        && m_signals.constLast().toString() == ProcessProtocol::SignalReadyRead)
        return;
    m_signals << QString(ProcessProtocol::SignalReadyRead);
}

void ProcessSignalReceiver::onStarted()
{
    m_signals << QString(ProcessProtocol::SignalStarted);
}

} // namespace Instora::Operations
