#pragma once

#include <QtGlobal>

#include <optional>
#include <sys/types.h>

namespace Instora::IPC {

// The user id of the process at the other end of a connected Unix socket, as the
// kernel recorded it when that process connected or started listening; nothing when
// it cannot be read.
std::optional<uid_t> peerUid(qintptr socketDescriptor);

} // namespace Instora::IPC
