#pragma once

#include <QFlags>
#include <QLoggingCategory>
#include <QString>
#include <QStringList>

namespace Instora {

// Logging categories of the core areas. Each returns a function-local static
// category with every level enabled by the category itself; Qt's filter rules decide
// what is let through.
Q_DECLARE_LOGGING_CATEGORY(lcPackageFormat)
Q_DECLARE_LOGGING_CATEGORY(lcPackageStorage)
Q_DECLARE_LOGGING_CATEGORY(lcCore)
Q_DECLARE_LOGGING_CATEGORY(lcService)
Q_DECLARE_LOGGING_CATEGORY(lcServiceHttp)
Q_DECLARE_LOGGING_CATEGORY(lcServiceIPC)
// What package programs wrote. Its lines go to the log file alone, never to the
// console: a program may write anything, as much as it likes, and the terminal is the
// user's. What the user must see of a failed program comes with its failure message.
Q_DECLARE_LOGGING_CATEGORY(lcProgramOutput)

namespace Core {

enum class LoggingTarget {
    Console = 1, // standard error
    File = 2,    // the append-mode log file in the application's local data folder
};
Q_DECLARE_FLAGS(LoggingTargets, LoggingTarget)

// Stores the targets, opens the log file when File is among them and installs the
// process-wide message handler (replacing any earlier one).
void setupLogging(LoggingTargets targets, const QString &fileName);

// Derives the targets from the raw program arguments ("--no-console-log",
// "--no-file-log") and TAV_CONSOLE_LOGGING, then calls setupLogging.
void setupLoggingFromArgs(const QStringList &arguments, const QString &fileName);

// Bytes from outside (a peer's message, a package program's output, a payload's words)
// as one log line or message can carry them, on the console as in the file: control
// characters, line breaks, format marks and bytes that are not UTF-8 appear as \xNN (a
// backslash too, so that no escape is forged), so they can neither steer a terminal nor
// start a line that looks like one of ours. At most `limit` bytes are shown (all when
// negative), then "..." and, when cut or asked for, the total length.
QString bytesForLog(const QByteArray &bytes, qsizetype limit = -1, bool withLength = false);

// The filter rules every program of the product runs with: the command line's own lines
// and the wizard's outcome; of the program's other categories the warnings and critical
// lines (a service that cannot start, or refuses a folder or a connection, says why, in
// the log file too); no debug line of any category.
QString builtInLoggingRules();

// Installs the built-in rules. Qt layers the rules of QT_LOGGING_RULES (and of its
// configuration files) over them, so the user's rules add to or change single ones
// and the others stay.
void installFilterRules();

} // namespace Core
} // namespace Instora

Q_DECLARE_OPERATORS_FOR_FLAGS(Instora::Core::LoggingTargets)
