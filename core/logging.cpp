#include "core/logging.h"

namespace Instora {

Q_LOGGING_CATEGORY(lcPackageFormat, "orvo.installer.packageformat")
Q_LOGGING_CATEGORY(lcPackageStorage, "orvo.installer.packagestorage")
Q_LOGGING_CATEGORY(lcCore, "orvo.installer.core")
Q_LOGGING_CATEGORY(lcService, "orvo.installer.service")
Q_LOGGING_CATEGORY(lcServiceHttp, "orvo.installer.service.http")
Q_LOGGING_CATEGORY(lcServiceIPC, "orvo.installer.service.ipc")

namespace Core {

// setupLogging / setupLoggingFromArgs / the message handler: to be written.

} // namespace Core
} // namespace Instora
