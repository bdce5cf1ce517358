#pragma once

#include "privilege/remoteobject.h"

QT_BEGIN_NAMESPACE
class QProcess;
QT_END_NAMESPACE

namespace Instora::Operations {

class ProcessSignalReceiver;

// The privileged server's half of the remote type "QProcess": one process per
// connection, made by "Create", on which the wrapper's commands run with the server's
// rights; its signals are recorded until the wrapper polls for them.
class ProcessRemoteHandler : public PrivilegeManager::IRemoteHandler
{
public:
    ProcessRemoteHandler() = default;
    // Ends a program that still runs.
    ~ProcessRemoteHandler() override;

    QString type() const override;
    QString signalPollCommand() const override;
    // A new process and receiver; the earlier ones go, with their program and records.
    void handleCreate() override;
    void handleCommand(PrivilegeManager::RemoteServerReply *reply, const QString &command,
                       QDataStream &arguments) override;
    QList<QVariant> takeSignals() override;

private:
    Q_DISABLE_COPY_MOVE(ProcessRemoteHandler)

    void discard();
    void answerWithoutProcess(PrivilegeManager::RemoteServerReply *reply, const QString &command);

    QProcess *m_process = nullptr;
    ProcessSignalReceiver *m_receiver = nullptr;
};

// Makes a new ProcessRemoteHandler each time it is called.
PrivilegeManager::HandlerFactory processHandlerFactory();

} // namespace Instora::Operations
