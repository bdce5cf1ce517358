#include "ipc/peeruid.h"

#include <sys/socket.h>

namespace Instora::IPC {

namespace {

std::optional<struct ucred> peerCredentials(qintptr socketDescriptor)
{
    if (socketDescriptor < 0)
        return std::nullopt;
    struct ucred credentials = {};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials,
                     &size) != 0
        || size != sizeof(credentials))
        return std::nullopt;
    return credentials;
}

} // namespace

std::optional<uid_t> peerUid(qintptr socketDescriptor)
{
    const std::optional<struct ucred> credentials = peerCredentials(socketDescriptor);
    if (!credentials)
        return std::nullopt;
    return credentials->uid;
}

std::optional<pid_t> peerPid(qintptr socketDescriptor)
{
    const std::optional<struct ucred> credentials = peerCredentials(socketDescriptor);
    if (!credentials || credentials->pid <= 0)
        return std::nullopt;
    return credentials->pid;
}

} // namespace Instora::IPC
