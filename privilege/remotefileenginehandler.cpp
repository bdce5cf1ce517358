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

// Serves the file names of an elevated thread that no privileged server serves: every
// operation fails, and nothing is read or written with this process's rights in place
// of the administrator's.
class UnreachableServerFileEngine : public QAbstractFileEngine
{
public:
    explicit UnreachableServerFileEngine(const QString &fileName) : m_fileName(fileName)
    {
        setError(QFile::PermissionsError, RemoteFileEngine::unreachableServerText(fileName));
    }

    void setFileName(const QString &file) override { m_fileName = file; }
    QString fileName(FileName) const override { return m_fileName; }
    bool caseSensitive() const override { return true; }
    bool isRelativePath() const override { return !m_fileName.startsWith(QLatin1Char('/')); }

private:
    QString m_fileName;
};

} // namespace

RemoteFileEngineHandler::~RemoteFileEngineHandler() = default;

QAbstractFileEngine *RemoteFileEngineHandler::create(const QString &fileName) const
{
    // The thread's own flag first: outside a scope nothing else is looked at.
    if (!PrivilegeManager::ElevationScope::isElevatedForCurrentThread())
        return nullptr;
    if (RemoteFileEngine::isBusyOnCurrentThread())
        return nullptr;
    if (fileName.isEmpty() || fileName.startsWith(QLatin1Char(':')) || hasOwnScheme(fileName))
        return nullptr;
    // Work that needs administrator rights is done with them or not at all.
    if (!PrivilegeManager::RemoteClient::instance()->isRoutingEnabled())
        return new UnreachableServerFileEngine(fileName);

    auto engine = std::make_unique<RemoteFileEngine>();
    engine->setFileName(fileName); // connects, within the engine's own guard
    if (!engine->isConnectedToServer())
        return new UnreachableServerFileEngine(fileName);
    return engine.release();
}

void installRemoteFileEngineHandler()
{
    // Registered with Qt by its construction; kept until the process ends.
    static RemoteFileEngineHandler *const handler = new RemoteFileEngineHandler;
    Q_UNUSED(handler);
}

} // namespace Instora::Service
