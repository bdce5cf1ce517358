#pragma once

#include <QLoggingCategory>
#include <QString>

namespace Instora::OrvoCLI {

// "orvo.installer.cli": the category of the program's start-up messages and of every
// status line of the command line. A function-local static with every level enabled by
// the category itself; the filter rules decide what is shown.
Q_DECLARE_LOGGING_CATEGORY(lcCli)

} // namespace Instora::OrvoCLI
