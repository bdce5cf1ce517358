#pragma once

#include "privilege/remoteobject.h"

#include <memory>

namespace Instora::Service {

class ServerFileEngine;

// The privileged server's half of the remote type "QAbstractFileEngine" (no signals):
// one native engine per connection, made by "Create", on which every command of the
// service's RemoteFileEngine is performed with the server's rights.
//
// Root works there for another account (`servedAccount`): every command that opens a
// file or changes the disk reaches its path exactly (Core::reachEntryExactly: from "/",
// no link followed anywhere, no folder another account could change, and the folder it
// writes into closed to everybody else) and acts relative to the folder it opened.
class FileEngineRemoteHandler : public PrivilegeManager::IRemoteHandler
{
public:
    explicit FileEngineRemoteHandler(uint servedAccount);
    ~FileEngineRemoteHandler() override;

    QString type() const override;
    QString signalPollCommand() const override;
    // A new engine without a file name; an earlier one goes, closing its file.
    void handleCreate() override;
    void handleCommand(PrivilegeManager::RemoteServerReply *reply, const QString &command,
                       QDataStream &arguments) override;
    QList<QVariant> takeSignals() override;

private:
    std::unique_ptr<ServerFileEngine> m_engine;
    uint m_servedAccount;
};

// Makes a new FileEngineRemoteHandler for the account each time it is called.
PrivilegeManager::HandlerFactory fileEngineHandlerFactory(uint servedAccount);

} // namespace Instora::Service
