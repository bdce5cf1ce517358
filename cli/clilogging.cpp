/*
 * Defines the logging category that the header declares for its includers.
 */
#include "cli/clilogging.h"

namespace Instora::OrvoCLI {

Q_LOGGING_CATEGORY(lcCli, "orvo.installer.cli")

} // namespace Instora::OrvoCLI
