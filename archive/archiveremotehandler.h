#pragma once

#include "privilege/remoteobject.h"

namespace Instora::Archive {

// The privileged server's half of the remote type "AbstractArchive". The archive's
// operations are not served yet: every command is answered "DefaultReply" and no
// signal is collected.
class ArchiveRemoteHandler : public PrivilegeManager::IRemoteHandler
{
public:
    QString type() const override;
    QString signalPollCommand() const override;
    void handleCreate() override;
    void handleCommand(PrivilegeManager::RemoteServerReply *reply, const QString &command,
                       QDataStream &arguments) override;
    QList<QVariant> takeSignals() override;
};

// Makes a new ArchiveRemoteHandler each time it is called.
PrivilegeManager::HandlerFactory archiveHandlerFactory();

} // namespace Instora::Archive
