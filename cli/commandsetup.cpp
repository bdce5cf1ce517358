/*
 * Fills a CommandParser with one of two command sets, a small one for the offline installer or the
 * general one. Each command's row is registered before its options, because the parser silently
 * drops an option for a row it does not have. The helpers at the end hold what both sets share, so
 * the install folder option and the telemetry flags and commands stay the same in both. Only words
 * and texts are declared here; nothing ties a command to the code that runs it. The order of the
 * calls is the order of the rows within each help group.
 */
#include "cli/commandsetup.h"

#include "cli/commandparser.h"

namespace Instora::OrvoCLI {

namespace {

// These words serve both as option names, without dashes, and as command words. They are
// initialised at program start, so the setup functions must not be called from a static
// initialiser in another source file.
const QString AcceptTelemetry = QStringLiteral("accept-telemetry");
const QString DisableTelemetry = QStringLiteral("disable-telemetry");
const QString AcceptTelemetryText = QStringLiteral("Enable tracking of pseudonymous usage data");
const QString DisableTelemetryText = QStringLiteral("Disable tracking of pseudonymous usage data");

// The alias, the examples and the options stay empty. Calling this again for a name that already
// has a row clears the options added to it.
void addRow(CommandParser &parser, const QString &name, const QString &description, const QString &group)
{
    CommandDescriptor row;
    row.name = name;
    row.description = description;
    row.group = group;
    parser.registerCommand(row);
}

} // namespace

void CommandSetup::setupOfflineInstallerCommands(CommandParser &parser)
{
    addRow(parser, QStringLiteral("install"), QStringLiteral("Installs packages"),
           QStringLiteral("Package management"));
    addRootSubCommand(parser, "install");
    addTelemetryConsentFlags(parser, "install");

    const QString info = QStringLiteral("Info");
    addRow(parser, QStringLiteral("help"), QStringLiteral("Shows help information"), info);
    // This row exists for the help list: typed as two words, the line's command word is `help`
    // alone.
    addRow(parser, QStringLiteral("help <command>"), QStringLiteral("Shows command specific help"), info);
    addRow(parser, QStringLiteral("version"), QStringLiteral("Shows version information"), info);

    addTelemetryCommands(parser);
}

void CommandSetup::setupGeneralCommands(CommandParser &parser)
{
    // A group name has to match an entry of categoryOrder() in the parser exactly; otherwise the
    // command still parses but is missing from the help list.
    const QString packages = QStringLiteral("Package management");
    addRow(parser, QStringLiteral("list"), QStringLiteral("Lists the installed packages"), packages);
    addRow(parser, QStringLiteral("search"), QStringLiteral("Searches the packages available for installation"),
           packages);
    // Both rows get their own copy of the five options, so each command declares them, but the Qt
    // parser receives them once, during the turn for "list".
    for (const char *command : {"list", "search"}) {
        const QString name = QString::fromLatin1(command);
        // The third argument names the value and thereby makes the option take one; the help shows
        // it as "host-os <os>".
        parser.addCommandOption(name, QCommandLineOption(QStringLiteral("host-os"),
                                                         QStringLiteral("Operating system of the host."),
                                                         QStringLiteral("os")));
        parser.addCommandOption(name, QCommandLineOption(QStringLiteral("host-arch"),
                                                         QStringLiteral("Architecture of the host."),
                                                         QStringLiteral("arch")));
        parser.addCommandOption(name, QCommandLineOption(QStringLiteral("target-os"),
                                                         QStringLiteral("Operating system of the target."),
                                                         QStringLiteral("os")));
        parser.addCommandOption(name, QCommandLineOption(QStringLiteral("target-arch"),
                                                         QStringLiteral("Architecture of the target."),
                                                         QStringLiteral("arch")));
        parser.addCommandOption(name, QCommandLineOption(QStringLiteral("pkg-version"),
                                                         QStringLiteral("Version of the package."),
                                                         QStringLiteral("version")));
    }
    addRow(parser, QStringLiteral("info"), QStringLiteral("Shows information about a package"), packages);
    addRow(parser, QStringLiteral("install"), QStringLiteral("Installs packages"), packages);
    addRootSubCommand(parser, "install");
    addTelemetryConsentFlags(parser, "install");
    addRow(parser, QStringLiteral("uninstall-package"), QStringLiteral("Removes installed packages"), packages);
    addRow(parser, QStringLiteral("update"), QStringLiteral("Updates installed packages (all when none is named)"),
           packages);
    addRow(parser, QStringLiteral("create-offline"), QStringLiteral("Creates an offline installer for packages"),
           packages);
    // Because this option takes a value, a line that ends in `--config` makes parse() return false
    // instead of running the command without the file.
    parser.addCommandOption(QStringLiteral("create-offline"),
                            QCommandLineOption(QStringLiteral("config"),
                                               QStringLiteral("Vendor configuration file of the installer."),
                                               QStringLiteral("file")));

    addRow(parser, QStringLiteral("login"), QStringLiteral("Signs in to Orvo Account"),
           QStringLiteral("Authentication"));
    // There is no value name, so this is a plain switch: in `login --pat abc` the word "abc" stays
    // a positional argument.
    parser.addCommandOption(QStringLiteral("login"),
                            QCommandLineOption(QStringLiteral("pat"),
                                               QStringLiteral("Store a personal access token instead of signing "
                                                              "in through the browser.")));

    const QString info = QStringLiteral("Info");
    addRow(parser, QStringLiteral("help"), QStringLiteral("Shows help information"), info);
    addRow(parser, QStringLiteral("help <command>"), QStringLiteral("Shows command specific help"), info);
    addRow(parser, QStringLiteral("version"), QStringLiteral("Shows version information"), info);

    addRow(parser, QStringLiteral("remove-installation"),
           QStringLiteral("Removes the installation folder, the command-line tools and their PATH entry"),
           QStringLiteral("Settings"));

    addTelemetryCommands(parser);
}

// The row must already be in the table when this is called. The option takes a value, so `install
// --install-folder /opt/x a` leaves only "a" as a package argument.
void CommandSetup::addRootSubCommand(CommandParser &parser, const char *command)
{
    parser.addCommandOption(QString::fromLatin1(command),
                            QCommandLineOption(QStringLiteral("install-folder"),
                                               QStringLiteral("Set installation root directory."),
                                               QStringLiteral("directory")));
}

// Both flags are switches without a value, so a package name that follows one stays a positional
// argument. Nothing here makes them exclude each other: a line with both passes the option check,
// and isSet() is true for each.
void CommandSetup::addTelemetryConsentFlags(CommandParser &parser, const char *command)
{
    const QString name = QString::fromLatin1(command);
    parser.addCommandOption(name, QCommandLineOption(AcceptTelemetry, AcceptTelemetryText));
    parser.addCommandOption(name, QCommandLineOption(DisableTelemetry, DisableTelemetryText));
}

// These rows share their words with the flags of "install" without a clash, since a command is
// matched against the first positional argument and a flag is written with dashes.
void CommandSetup::addTelemetryCommands(CommandParser &parser)
{
    const QString group = QStringLiteral("Telemetry");
    addRow(parser, AcceptTelemetry, AcceptTelemetryText, group);
    addRow(parser, DisableTelemetry, DisableTelemetryText, group);
    addRow(parser, QStringLiteral("telemetry-status"),
           QStringLiteral("Show whether tracking of pseudonymous usage data is enabled"), group);
}

} // namespace Instora::OrvoCLI
