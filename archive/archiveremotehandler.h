#pragma once

#include "privilege/remoteobject.h"

namespace Instora::Archive {

class ArchiveSignalReceiver;
class LibArchiveArchive;

// The privileged server's half of the remote type "AbstractArchive": one archive per
// connection, driven by the service's LibArchiveWrapper objects, with its signals
// collected for the service's poll. Lives on the connection's thread.
class ArchiveRemoteHandler : public PrivilegeManager::IRemoteHandler
{
public:
    // Its archives extract for the account `servedAccount` (see
    // LibArchiveArchive::setServedAccount).
    explicit ArchiveRemoteHandler(uint servedAccount) : m_servedAccount(servedAccount) {}
    ~ArchiveRemoteHandler() override;

    QString type() const override;
    QString signalPollCommand() const override;
    // Replaces the archive (and its collected signals) with a new one.
    void handleCreate() override;
    void handleCommand(PrivilegeManager::RemoteServerReply *reply, const QString &command,
                       QDataStream &arguments) override;
    QList<QVariant> takeSignals() override;

private:
    ArchiveRemoteHandler(const ArchiveRemoteHandler &) = delete;
    ArchiveRemoteHandler &operator=(const ArchiveRemoteHandler &) = delete;

    uint m_servedAccount;
    // Owned; null until the first "Create".
    LibArchiveArchive *m_archive = nullptr;
    // A QObject child of m_archive.
    ArchiveSignalReceiver *m_receiver = nullptr;
};

// Makes a new ArchiveRemoteHandler for the account each time it is called.
PrivilegeManager::HandlerFactory archiveHandlerFactory(uint servedAccount);

} // namespace Instora::Archive
