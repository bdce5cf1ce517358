#pragma once

#include "privilege/constants.h"

#include <QString>
#include <QtGlobal>

namespace Instora::PrivilegeManager {

class RemoteClientPrivate;

// The service's side of the privileged channel: the server's socket name and key,
// whether an elevated session runs, whether a server is genuine, and whether the
// calling thread's work is to be routed to it. One per process, usable from any thread.
class RemoteClient
{
public:
    static RemoteClient *instance();

    // Configures the session. In production, also prepares the command that starts the
    // server again and starts the keep-alive, which proves itself to the running
    // session's server every few seconds (a server outlives its watchdog only through
    // clients that present the key); a production session needs a socket name and a
    // key, and without them nothing changes.
    void init(const QString &socketName, const QString &key, Constants::Mode mode,
              Constants::StartAs startAs);

    QString socketName() const;
    bool isProduction() const;
    QString authorizationKey() const;

    // Whether the peer of a connected socket may be trusted as the server: root, or in
    // debug mode also this process's own account.
    bool acceptsServer(qint64 socketDescriptor) const;

    // Starts the server unless a running session answers on a fresh connection, and
    // waits until the started server proves the key on one; the running flag. Only a
    // start as Administrator starts anything: a copy under this process's own account
    // would never be accepted in production.
    bool ensureElevatedSession();
    // Checks the running session once against the server; clears the running flag
    // when the server no longer answers. False when no session runs.
    bool verifyElevatedSession();
    // Production: asks the running server on a fresh connection to end ("Shutdown") and
    // clears the running flag. For the owner of the elevation, when its elevated work is
    // over. Blocks at most for the channel's session checks. True when a server was
    // running and agreed to end.
    bool endElevatedSession();
    // Polls the server every 100 ms until it proves the key and accepts it, or the
    // limit has passed, or stopWaiting() was called. Blocks the calling thread.
    bool waitForServerReady(int limitMs);
    // A server that is not (yet) the session's, as a production session accepts it: polls
    // until a root server at socketName proves the key and accepts it (each such visit
    // keeps it alive), the limit has passed or stopWaiting() was called. The session is
    // left as it is.
    bool waitForServerAt(const QString &socketName, const QString &key, int limitMs);
    // Asks such a server on a fresh connection to end; true when it agreed.
    bool endServerAt(const QString &socketName, const QString &key);
    // Ends every wait for the server that runs now (waitForServerReady and the start
    // procedure's wait for a started server) at its next probe, with false. Waits that
    // begin later are not affected. For a service that stops while a worker waits.
    void stopWaiting();

    void setServerRunning(bool running);
    // Whether an elevated session is believed to be usable.
    bool isElevationAvailable() const;
    // A session runs and the calling thread is inside an ElevationScope.
    bool isRoutingEnabled() const;

    // How often the running session's server is visited, with the key, to keep it alive.
    static int keepAliveIntervalMs();
    // Test seams for the keep-alive interval (5000 ms) and the time the start
    // procedure waits for a started server (30000 ms).
    static void setKeepAliveIntervalMsForTesting(int intervalMs);
    static void setStartDeadlineMsForTesting(int deadlineMs);

private:
    RemoteClient();
    ~RemoteClient();
    Q_DISABLE_COPY_MOVE(RemoteClient)

    friend class RemoteClientPrivate;
    RemoteClientPrivate *d;
};

} // namespace Instora::PrivilegeManager
