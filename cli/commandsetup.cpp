#include "cli/commandsetup.h"

#include "cli/commandparser.h"

namespace Instora::OrvoCLI {

namespace {

const QString AcceptTelemetry = QStringLiteral("accept-telemetry");
const QString DisableTelemetry = QStringLiteral("disable-telemetry");
const QString AcceptTelemetryText = QStringLiteral("Enable tracking of pseudonymous usage data");
const QString DisableTelemetryText = QStringLiteral("Disable tracking of pseudonymous usage data");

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
    addRow(parser, QStringLiteral("help <command>"), QStringLiteral("Shows command specific help"), info);
    addRow(parser, QStringLiteral("version"), QStringLiteral("Shows version information"), info);

    addTelemetryCommands(parser);
}

void CommandSetup::addRootSubCommand(CommandParser &parser, const char *command)
{
    parser.addCommandOption(QString::fromLatin1(command),
                            QCommandLineOption(QStringLiteral("install-folder"),
                                               QStringLiteral("Set installation root directory."),
                                               QStringLiteral("directory")));
}

void CommandSetup::addTelemetryConsentFlags(CommandParser &parser, const char *command)
{
    const QString name = QString::fromLatin1(command);
    parser.addCommandOption(name, QCommandLineOption(AcceptTelemetry, AcceptTelemetryText));
    parser.addCommandOption(name, QCommandLineOption(DisableTelemetry, DisableTelemetryText));
}

void CommandSetup::addTelemetryCommands(CommandParser &parser)
{
    const QString group = QStringLiteral("Telemetry");
    addRow(parser, AcceptTelemetry, AcceptTelemetryText, group);
    addRow(parser, DisableTelemetry, DisableTelemetryText, group);
    addRow(parser, QStringLiteral("telemetry-status"),
           QStringLiteral("Show whether tracking of pseudonymous usage data is enabled"), group);
}

} // namespace Instora::OrvoCLI
