#pragma once

#include <QStringList>

namespace Instora::OrvoCLI {

// The switches people try first on any program: "-h" and "--help" stand for the command
// "help", "--version" and "-v" for "version". `arguments` is the full argument list
// (program path first), `commandNames` the registered commands. With a help switch the
// result is the program, "help" and, when the first word of the line is a command, that
// command as the topic ("install --help" is "help install"); with a version switch it is
// the program and "version". The logging switches of the line are kept; any other line
// is returned as it is.
QStringList informationSwitchesAsCommands(const QStringList &arguments, const QStringList &commandNames);

} // namespace Instora::OrvoCLI
