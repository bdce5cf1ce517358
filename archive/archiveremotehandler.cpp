#include "archive/archiveremotehandler.h"

namespace Instora::Archive {

QString ArchiveRemoteHandler::type() const
{
    return QStringLiteral("AbstractArchive");
}

QString ArchiveRemoteHandler::signalPollCommand() const
{
    return QStringLiteral("GetAbstractArchiveSignals");
}

void ArchiveRemoteHandler::handleCreate() {}

void ArchiveRemoteHandler::handleCommand(PrivilegeManager::RemoteServerReply *, const QString &,
                                         QDataStream &)
{
}

QList<QVariant> ArchiveRemoteHandler::takeSignals()
{
    return {};
}

PrivilegeManager::HandlerFactory archiveHandlerFactory()
{
    return [] { return new ArchiveRemoteHandler; };
}

} // namespace Instora::Archive
