#pragma once

#include <QLoggingCategory>
#include <QString>

namespace Instora::OrvoCLI {

// "orvo.installer.cli": the category of the program's start-up messages and of every
// status line of the command line. A function-local static with every level enabled by
// the category itself; the filter rules decide what is shown.
Q_DECLARE_LOGGING_CATEGORY(lcCli)

// The filter rules both command-line programs run with unless QT_LOGGING_RULES names
// others: the command line's own lines; of the program's other categories only critical
// lines (a service that cannot start says why, in the log file too); no debug line of
// any category.
QString builtInLoggingRules();

} // namespace Instora::OrvoCLI
