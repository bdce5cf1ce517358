#include "cli/clilogging.h"

namespace Instora::OrvoCLI {

Q_LOGGING_CATEGORY(lcCli, "orvo.installer.cli")

QString builtInLoggingRules()
{
    return QStringLiteral("*.debug=false\n"
                          "orvo.installer.*=false\n"
                          "orvo.installer.*.critical=true\n"
                          "orvo.installer.cli=true\n"
                          "orvo.installer.cli.debug=false\n"
                          "qt.networkauth.*.warning=false\n"
                          "orvo.mercle.*.info=false");
}

} // namespace Instora::OrvoCLI
