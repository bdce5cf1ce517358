#include "privilege/fileengineremotehandler.h"

namespace Instora::Service {

QString FileEngineRemoteHandler::type() const
{
    return QStringLiteral("QAbstractFileEngine");
}

QString FileEngineRemoteHandler::signalPollCommand() const
{
    return QString();
}

void FileEngineRemoteHandler::handleCreate() {}

void FileEngineRemoteHandler::handleCommand(PrivilegeManager::RemoteServerReply *, const QString &,
                                            QDataStream &)
{
}

QList<QVariant> FileEngineRemoteHandler::takeSignals()
{
    return {};
}

PrivilegeManager::HandlerFactory fileEngineHandlerFactory()
{
    return [] { return new FileEngineRemoteHandler; };
}

} // namespace Instora::Service
