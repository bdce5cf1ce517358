// The command-line road, taken when the program is started with any argument.

#include "main/roads.h"

#include "cli/clientinfo.h"
#include "cli/clilogging.h"
#include "cli/offlinecommandlineinterface.h"
#include "core/terminationsignals.h"

#include <QCoreApplication>


namespace Instora::Main {

// The command line opens no window, so the application object is made on "minimal"
// whatever QT_QPA_PLATFORM names: a desktop platform without a reachable display would
// otherwise abort even "version". Not "offscreen": that one sets up the system's font
// configuration, parsed at the end of every run though nothing is drawn. Only a
// "-platform" on the command line itself chooses another. Passed as arguments, not
// through the environment, so the processes the run starts keep the user's own display
// settings.
std::optional<int> prepareCommandLineRoad(std::vector<char *> &arguments)
{
    static char platformSwitch[] = "-platform";
    static char windowless[] = "minimal";
    // Right after the program path, so that a "-platform" the user gives wins.
    arguments.insert(arguments.begin() + 1, {platformSwitch, windowless});
    return std::nullopt;
}

int runCommandLineRoad(const FrontEnd &frontEnd)
{
    const Client::ClientInfo clientInfo = OrvoCLI::clientInfoFromVendorConfig(
        frontEnd.vendorConfig, QStringLiteral("orvo-offline-cli"), QCoreApplication::applicationVersion());
    // Ctrl-C during the start-up ends the run before the command begins.
    if (Core::receivedTerminationSignal() != 0) {
        qCInfo(OrvoCLI::lcCli) << "Cancelled.";
        return 1;
    }
    // One that comes from here on is the interface's to act on, as soon as it waits.
    OfflineCommandLineInterface commandLine(frontEnd.parser, clientInfo, frontEnd.socketName,
                                            frontEnd.vendorConfig);
    const int started = commandLine.run();
    if (started != 0)
        return started;
    // A command that ended inside run() is not waited for: its exit may already have
    // quit the waits it ran in, and the application's loop would then never end.
    if (const std::optional<int> ended = commandLine.exitCode())
        return *ended;
    return QCoreApplication::exec();
}

} // namespace Instora::Main
