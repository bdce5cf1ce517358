#include "privilege/remotefileenginehandler.h"

#include "privilege/elevationscope.h"
#include "privilege/remoteclient.h"
#include "privilege/remotefileengine.h"

#include <QRegularExpression>

#include <memory>

namespace Instora::Service {

namespace {

// An empty or lower-case scheme followed by "://": served by the engines of that scheme.
bool hasOwnScheme(const QString &fileName)
{
    static const QRegularExpression expression(QStringLiteral("^[a-z0-9]*://.*$"));
    return expression.match(fileName).hasMatch();
}

} // namespace

RemoteFileEngineHandler::~RemoteFileEngineHandler() = default;

QAbstractFileEngine *RemoteFileEngineHandler::create(const QString &fileName) const
{
    // The thread's own flag first: outside a scope nothing else is looked at.
    if (!PrivilegeManager::ElevationScope::isElevatedForCurrentThread())
        return nullptr;
    if (RemoteFileEngine::isBusyOnCurrentThread()
        || !PrivilegeManager::RemoteClient::instance()->isRoutingEnabled())
        return nullptr;
    if (fileName.isEmpty() || fileName.startsWith(QLatin1Char(':')) || hasOwnScheme(fileName))
        return nullptr;

    auto engine = std::make_unique<RemoteFileEngine>();
    engine->setFileName(fileName); // connects, within the engine's own guard
    // Without a server object the name is served by Qt's own engine, with this
    // process's rights.
    if (!engine->isConnectedToServer())
        return nullptr;
    return engine.release();
}

void installRemoteFileEngineHandler()
{
    // Registered with Qt by its construction; kept until the process ends.
    static RemoteFileEngineHandler *const handler = new RemoteFileEngineHandler;
    Q_UNUSED(handler);
}

} // namespace Instora::Service
