/*
 * Defines the logging category that the sign-in and token code uses.
 */
#include "auth/authlogging.h"

namespace Instora {
Q_LOGGING_CATEGORY(lcAuth, "orvo.installer.auth")
} // namespace Instora
