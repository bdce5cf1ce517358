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
    m_signals << QString(ProcessProtocol::SignalReadyRead);
}

void ProcessSignalReceiver::onStarted()
{
    m_signals << QString(ProcessProtocol::SignalStarted);
}

} // namespace Instora::Operations
