#pragma once

#include "operations/outputtail.h"
#include "privilege/remoteobject.h"

#include <QDeadlineTimer>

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
    ProcessRemoteHandler();
    // Ends a program that still runs, with its process group; one that was stopped and
    // has ended leaves its group the rest of the stop's grace, then the group is killed.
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
    // After "terminate", once the grace is over: SIGKILL to the program's process group.
    void killGroupAfterGrace();
    void answerWithoutProcess(PrivilegeManager::RemoteServerReply *reply, const QString &command);

    QProcess *m_process = nullptr;
    ProcessSignalReceiver *m_receiver = nullptr;
    // The program's output, read as it comes, also while the server waits for the
    // program: what the wrapper has not collected yet, and the end of standard error.
    OutputTail m_output;
    OutputTail m_error;
    // The server handles its events between two commands, so a short program may have
    // started and ended before the wrapper's first wait arrives. These keep what such a
    // wait would have seen: the program has started since the last "start", and its end
    // has not yet been reported by a wait.
    bool m_hasStarted = false;
    bool m_endNotWaitedFor = false;
    // The process group of the last program started (its id from the start on), and
    // whether it is being stopped: from "terminate" until the grace is over or it is
    // killed.
    qint64 m_group = 0;
    bool m_stopping = false;
    QDeadlineTimer m_stopGrace;
};

// Makes a new ProcessRemoteHandler each time it is called.
PrivilegeManager::HandlerFactory processHandlerFactory();

} // namespace Instora::Operations
