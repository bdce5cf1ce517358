// The command-line road, taken when the program is started with any argument.

#include "main/roads.h"

#include "cli/clilogging.h"

#include <QtGlobal>

namespace Instora::Main {

// The command line opens no window. Unless a platform is asked for, the application
// object is made on "offscreen", so that a display that is missing or unreachable
// cannot end the run. Passed as arguments, not through the environment, so the
// processes the run starts keep the user's own display settings.
std::optional<int> prepareCommandLineRoad(std::vector<char *> &arguments)
{
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        return std::nullopt;
    static char platformSwitch[] = "-platform";
    static char offscreen[] = "offscreen";
    // Right after the program path, so that a "-platform" the user gives wins.
    arguments.insert(arguments.begin() + 1, {platformSwitch, offscreen});
    return std::nullopt;
}

int runCommandLineRoad(const FrontEnd &)
{
    qCWarning(OrvoCLI::lcCli) << "The command line is not built yet.";
    return 1;
}

} // namespace Instora::Main
