// "orvocli": one command of the general command set per run, against the installation
// service on the user's default socket, which is started when none answers there.

#include "cli/clientinfo.h"
#include "cli/clilogging.h"
#include "cli/commandlineinterface.h"
#include "cli/commandparser.h"
#include "cli/commandsetup.h"
#include "cli/informationswitches.h"
#include "core/logging.h"
#include "core/processutils.h"
#include "core/vendorconfig.h"
#include "service/elevatedserver.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <optional>

using namespace Instora;

namespace {

const QString Version = QStringLiteral("1.0.0 beta 1");

// "version" and "help" need no service.
std::optional<int> answerInformation(const OrvoCLI::CommandParser &parser)
{
    if (parser.activeCommand() == QLatin1String("version")) {
        qCInfo(OrvoCLI::lcCli).noquote() << QStringLiteral("orvocli version %1, built with Qt " QT_VERSION_STR ".")
                                                .arg(Version);
        return 0;
    }
    if (parser.activeCommand() != QLatin1String("help"))
        return std::nullopt;
    const QStringList topics = parser.positionalArguments();
    if (topics.isEmpty()) {
        qCInfo(OrvoCLI::lcCli).noquote() << parser.helpText();
        return 0;
    }
    if (!parser.commandNames().contains(topics.first())) {
        qCWarning(OrvoCLI::lcCli).noquote() << "Unknown command:" << topics.first();
        return 1;
    }
    qCInfo(OrvoCLI::lcCli).noquote() << parser.commandHelpText(topics.first());
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // Before anything else: the program may come to hold a key, and another process of
    // the account must not open its memory now to read it then.
    Core::hideFromOtherProcessesOfAccount();
    Core::openMissingStandardDescriptors();
    // The privileged server role, whichever of our programs an elevation starts.
    if (const std::optional<int> served = Service::runElevatedServerIfRequested(argc, argv))
        return *served;

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(Version);
    Core::setupLoggingFromArgs(app.arguments(), QStringLiteral("orvocli.log"));
    Core::installFilterRules();

    OrvoCLI::CommandParser parser;
    OrvoCLI::CommandSetup::setupGeneralCommands(parser);
    if (!parser.parse(OrvoCLI::informationSwitchesAsCommands(app.arguments(), parser.commandNames()))) {
        // A command's own option at the end without its value, too: the parser's words,
        // then where the command's options are told.
        OrvoCLI::warnUnparsedArguments(parser, app.applicationName());
        return 1;
    }
    if (const std::optional<int> answered = answerInformation(parser))
        return *answered;

    const Client::ClientInfo clientInfo = OrvoCLI::clientInfoFromVendorConfig(
        Core::VendorConfig::defaults(), QStringLiteral("orvocli"), Version);
    OrvoCLI::CommandLineInterface commandLine(parser, clientInfo);
    const int started = commandLine.run();
    if (started != 0)
        return started;
    // A command that ended inside run() is not waited for.
    if (const std::optional<int> ended = commandLine.exitCode())
        return *ended;
    return QCoreApplication::exec();
}
