#pragma once

#include "privilege/remoteobject.h"

namespace Instora::Service {

// The privileged server's half of the remote type "QAbstractFileEngine" (no signals).
// The engine's operations are not served yet: every command is answered "DefaultReply".
class FileEngineRemoteHandler : public PrivilegeManager::IRemoteHandler
{
public:
    QString type() const override;
    QString signalPollCommand() const override;
    void handleCreate() override;
    void handleCommand(PrivilegeManager::RemoteServerReply *reply, const QString &command,
                       QDataStream &arguments) override;
    QList<QVariant> takeSignals() override;
};

// Makes a new FileEngineRemoteHandler each time it is called.
PrivilegeManager::HandlerFactory fileEngineHandlerFactory();

} // namespace Instora::Service
