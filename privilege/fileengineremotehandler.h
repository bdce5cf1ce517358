#pragma once

#include "privilege/remoteobject.h"

#include <memory>

namespace Instora::Service {

class ServerFileEngine;

// The privileged server's half of the remote type "QAbstractFileEngine" (no signals):
// one native engine per connection, made by "Create", on which every command of the
// service's RemoteFileEngine is performed with the server's rights.
class FileEngineRemoteHandler : public PrivilegeManager::IRemoteHandler
{
public:
    FileEngineRemoteHandler();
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
};

// Makes a new FileEngineRemoteHandler each time it is called.
PrivilegeManager::HandlerFactory fileEngineHandlerFactory();

} // namespace Instora::Service
