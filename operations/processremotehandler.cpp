#include "operations/processremotehandler.h"

namespace Instora::Operations {

QString ProcessRemoteHandler::type() const
{
    return QStringLiteral("QProcess");
}

QString ProcessRemoteHandler::signalPollCommand() const
{
    return QStringLiteral("GetQProcessSignals");
}

void ProcessRemoteHandler::handleCreate() {}

void ProcessRemoteHandler::handleCommand(PrivilegeManager::RemoteServerReply *, const QString &,
                                         QDataStream &)
{
}

QList<QVariant> ProcessRemoteHandler::takeSignals()
{
    return {};
}

PrivilegeManager::HandlerFactory processHandlerFactory()
{
    return [] { return new ProcessRemoteHandler; };
}

} // namespace Instora::Operations
