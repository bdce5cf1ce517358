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

// `input` is written to the program's standard input, which is then closed.
ProgramRun runProgram(const QString &program, const QStringList &args,
                      const QProcessEnvironment &environment = programEnvironment(),
                      int timeoutMs = 60000, const QByteArray &input = QByteArray());

// The message of a standard error that holds exactly one log line of the command line's
// category at `level` ("INFO", "WARN"): what follows the time, level and category prefix,
// without the final line feed. Null when the output is anything else.
QByteArray onlyCliMessage(const QByteArray &err, const char *level);

// The messages of the command line's category in a standard error, in order, each as
// its level, a blank and the message (several lines when the message has them).
QStringList cliMessages(const QByteArray &err);

// A copy of `source` at `target` (folders made), executable; false on failure.
bool copyProgram(const QString &source, const QString &target);

} // namespace Instora::Test
