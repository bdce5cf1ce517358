#pragma once

// Running the built program as a child process of a start-up test, with this test's
// private HOME/XDG/TMPDIR, and reading its log lines.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace Instora::Test {

struct ProgramRun
{
    int exitCode = -1;
    bool crashed = false;
    bool timedOut = false;
    QByteArray out;
    QByteArray err;
};

// This process's environment without the variables that change what the program logs.
QProcessEnvironment programEnvironment();

ProgramRun runProgram(const QString &program, const QStringList &args,
                      const QProcessEnvironment &environment = programEnvironment(),
                      int timeoutMs = 60000);

// The message of a standard error that holds exactly one log line of the command line's
// category at `level` ("INFO", "WARN"): what follows the time, level and category prefix,
// without the final line feed. Null when the output is anything else.
QByteArray onlyCliMessage(const QByteArray &err, const char *level);

// A copy of `source` at `target` (folders made), executable; false on failure.
bool copyProgram(const QString &source, const QString &target);

} // namespace Instora::Test
