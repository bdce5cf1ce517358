#pragma once

#include <QStringList>

namespace Instora::OrvoCLI {

class CommandParser;

// The switches people try first on any program: "-h" and "--help" stand for the command
// "help", "--version" and "-v" for "version". `arguments` is the full argument list
// (program path first), `commandNames` the registered commands. With a help switch the
// result is the program, "help" and, when the first word of the line is a command, that
// command as the topic ("install --help" is "help install"); with a version switch it is
// the program and "version". The logging switches of the line are kept; any other line
// is returned as it is.
QStringList informationSwitchesAsCommands(const QStringList &arguments, const QStringList &commandNames);

// After a line the parser refused: the warning "Cannot parse arguments." with the parser's
// text, followed, when the line names a command, by the pointer to that command's help in
// `programName`.
void warnUnparsedArguments(const CommandParser &parser, const QString &programName);

} // namespace Instora::OrvoCLI
