/*
 * Asks the kernel for the peer's user id through SO_PEERCRED, so nothing the peer sends affects
 * the answer.
 */
#include "ipc/peeruid.h"

#include <sys/socket.h>

namespace Instora::IPC {

std::optional<uid_t> peerUid(qintptr socketDescriptor)
{
    if (socketDescriptor < 0)
        return std::nullopt;
    // Linux fills this structure; a result of another size counts as unreadable.
    struct ucred credentials = {};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials,
                     &size) != 0
        || size != sizeof(credentials))
        return std::nullopt;
    return credentials.uid;
}

} // namespace Instora::IPC
