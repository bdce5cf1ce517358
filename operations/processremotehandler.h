#pragma once

#include "operations/outputtail.h"
#include "operations/rootprogram.h"
#include "privilege/remoteobject.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

QT_BEGIN_NAMESPACE
class QProcess;
QT_END_NAMESPACE

namespace Instora::Core {
class ProgramTree;
}

namespace Instora::Operations {

class ProcessSignalReceiver;

// The privileged server's half of the remote type "QProcess": one process per
// connection, made by "Create", on which the wrapper's commands run with the server's
// rights; its signals are recorded until the wrapper polls for them. Programs and their
// working folders are reached as root reaches everything for the account it works for
// (RootProgram).
class ProcessRemoteHandler : public PrivilegeManager::IRemoteHandler
{
public:
    explicit ProcessRemoteHandler(uint servedAccount);
    // Ends a program that still runs, with everything it started; of one that was stopped,
    // what is left gets the rest of the grace, then it is killed.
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

    uint m_servedAccount;
    // Why the last start did not happen: the program or its folder could not be reached.
    QString m_refusal;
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
    // The last program started on the process and everything it started.
    std::unique_ptr<Core::ProgramTree> m_program;
    // What the last start reached: held while its program runs, which may find itself
    // through this server's descriptor of its folder.
    std::optional<RootProgram> m_reached;
};

// Makes a new ProcessRemoteHandler for the account each time it is called.
PrivilegeManager::HandlerFactory processHandlerFactory(uint servedAccount);

} // namespace Instora::Operations
