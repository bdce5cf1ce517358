#pragma once

#include <QtGlobal>

namespace Instora::PrivilegeManager {

class RemoteClientPrivate;

// The service's side of the privileged channel: whether an elevated session runs and
// whether the calling thread's work is to be routed to it. One per process, usable
// from any thread.
class RemoteClient
{
public:
    static RemoteClient *instance();

    // Checks the running session once against the server; clears the running flag
    // when the server no longer answers. False when no session runs.
    bool verifyElevatedSession();

    void setServerRunning(bool running);
    // Whether an elevated session is believed to be usable.
    bool isElevationAvailable() const;
    // A session runs and the calling thread is inside an ElevationScope.
    bool isRoutingEnabled() const;

private:
    RemoteClient();
    ~RemoteClient();
    Q_DISABLE_COPY_MOVE(RemoteClient)

    RemoteClientPrivate *d;
};

} // namespace Instora::PrivilegeManager
