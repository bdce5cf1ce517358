#pragma once

namespace Instora::OrvoCLI {

class CommandParser;

// The offline installer's command table: "install" with its options, the information
// commands and the telemetry-consent commands. Words not in the table are no commands.
class CommandSetup
{
public:
    CommandSetup() = delete;

    static void setupOfflineInstallerCommands(CommandParser &parser);
    // The general command set of "orvocli": package listings and management against the
    // separately running service, the account login, "remove-installation", the
    // information and telemetry-consent commands.
    static void setupGeneralCommands(CommandParser &parser);
    // "--install-folder <directory>" for the command.
    static void addRootSubCommand(CommandParser &parser, const char *command);
    // The flags "--accept-telemetry" and "--disable-telemetry" for the command.
    static void addTelemetryConsentFlags(CommandParser &parser, const char *command);
    static void addTelemetryCommands(CommandParser &parser);
};

} // namespace Instora::OrvoCLI
