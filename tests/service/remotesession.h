#pragma once

// A privileged server of this test executable running as root (its real handlers, via
// the "--start-server" entry) for clients that run as uid 65534, and what such a client
// needs: a ready session, the remote file engine handler, and a count of the
// connections its remote objects opened to the server.

#include "endtoend.h"
#include "core/logging.h"
#include "privilege/remoteclient.h"
#include "privilege/remotefileenginehandler.h"

#include <QAtomicInt>
#include <QMutex>

#include <memory>

namespace Instora::Test {

inline const QString SessionKey = QStringLiteral("remote-session-key");

// A debug server for clients of uid 65534 on the socket, with "/" as its folder so that
// a relative name never means the same thing there as in the client.
inline std::unique_ptr<QProcess> startRootServer(const QString &socket,
                                                  const QProcessEnvironment &environment = QProcessEnvironment())
{
    auto process = std::make_unique<QProcess>();
    if (!environment.isEmpty())
        process->setProcessEnvironment(environment);
    process->setWorkingDirectory(QStringLiteral("/"));
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QCoreApplication::applicationFilePath(),
                   {QStringLiteral("--start-server"),
                    QStringLiteral("DEBUG,%1,%2,%3").arg(socket, SessionKey).arg(NobodyUid)});
    process->waitForStarted(10000);
    if (!waitForSocketOwner(socket, 15000))
        return nullptr;
    return process;
}

inline void stopRootServer(std::unique_ptr<QProcess> &server)
{
    if (!server)
        return;
    server->terminate();
    if (!server->waitForFinished(10000))
        server->kill();
    server.reset();
}

// Every connection a remote object of this process opens or tries to open announces
// itself in one "RemoteObject::authorize" line; this counts them.
class ConnectionCounter
{
public:
    static void install()
    {
        static const bool installed = [] {
            s_previous = qInstallMessageHandler(&ConnectionCounter::handle);
            return true;
        }();
        Q_UNUSED(installed);
    }
    static int count() { return s_count.loadRelaxed(); }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (text.startsWith(QLatin1String("RemoteObject::authorize")))
            s_count.ref();
        if (s_previous && type != QtDebugMsg)
            s_previous(type, context, text);
    }
    static inline QtMessageHandler s_previous = nullptr;
    static inline QAtomicInt s_count;
};

// Client side: a running session with the server on the socket (checked as the service
// checks it) and the file engine handler in place. False when no server answered.
inline bool joinSession(const QString &socket, bool withFileEngineHandler = true)
{
    ConnectionCounter::install();
    // Logging is set up before any scope opens, as at the program's start.
    qCDebug(lcService) << "joining the session at" << socket;
    auto *client = PrivilegeManager::RemoteClient::instance();
    client->init(socket, SessionKey, PrivilegeManager::Constants::Mode::Production,
                 PrivilegeManager::Constants::StartAs::CurrentUser);
    if (!client->waitForServerReady(10000))
        return false;
    if (withFileEngineHandler)
        Service::installRemoteFileEngineHandler();
    return true;
}

// A folder of root's with mode 0755 in the test's private folder, which uid 65534 can
// read but not write.
inline QString rootOwnedFolder(const QString &name)
{
    const QString path = IsolatedEnvironment::current().root() + QLatin1Char('/') + name;
    QDir().mkpath(path);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                    | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                    | QFile::ExeOther);
    return path;
}

} // namespace Instora::Test
