#include "privilege/remoteclient.h"

#include "privilege/elevationscope.h"

#include <atomic>

namespace Instora::PrivilegeManager {

class RemoteClientPrivate
{
public:
    explicit RemoteClientPrivate(RemoteClient *client) : q(client) {}

    // Whether the server at the configured socket is genuine and accepts the key.
    // No channel to a privileged server exists in this build, so no server can.
    bool serverAcceptsKey() const { return false; }

    RemoteClient *q;
    std::atomic<bool> serverRunning{false};
};

RemoteClient::RemoteClient()
    : d(new RemoteClientPrivate(this))
{
}

RemoteClient::~RemoteClient()
{
    delete d;
}

RemoteClient *RemoteClient::instance()
{
    // Made once, even when several threads ask first at the same time, and kept for
    // the life of the process.
    static RemoteClient *const s_instance = new RemoteClient;
    return s_instance;
}

bool RemoteClient::verifyElevatedSession()
{
    if (!d->serverRunning.load())
        return false;
    const bool accepted = d->serverAcceptsKey();
    if (!accepted)
        d->serverRunning.store(false);
    return accepted;
}

void RemoteClient::setServerRunning(bool running)
{
    d->serverRunning.store(running);
}

bool RemoteClient::isElevationAvailable() const
{
    return d->serverRunning.load();
}

bool RemoteClient::isRoutingEnabled() const
{
    return d->serverRunning.load() && ElevationScope::isElevatedForCurrentThread();
}

} // namespace Instora::PrivilegeManager
