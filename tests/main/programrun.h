#pragma once

// Running the built program as a child process of a start-up test, with this test's
// private HOME/XDG/TMPDIR, and reading its log lines.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <sys/types.h>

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

// Every file below `folder`, relative to it, sorted.
QStringList filesBelow(const QString &folder);

// A program on a pseudo-terminal of its own (the controlling terminal of a new session)
// of `columns` × `rows`: what it writes there is collected while waiting. Standard
// error goes to the terminal too. The program is killed if it still runs at the end.
class TerminalRun
{
public:
    TerminalRun(const QString &program, const QStringList &args, const QProcessEnvironment &environment,
                const QString &workingDirectory = QString(), int columns = 80, int rows = 24);
    ~TerminalRun();
    TerminalRun(const TerminalRun &) = delete;
    TerminalRun &operator=(const TerminalRun &) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // Reads until the text has appeared; false when it has not within the time.
    bool waitFor(const QByteArray &text, int timeoutMs = 20000);
    // Types the bytes.
    bool write(const QByteArray &bytes);
    // Whether the terminal echoes what is typed.
    bool echoOn() const;
    // A new size: the program gets SIGWINCH.
    bool resize(int columns, int rows);
    // The exit code, after reading the rest of the output; -1 on a time-out or a signal.
    int finish(int timeoutMs = 20000);
    QByteArray output() const { return m_output; }

private:
    bool readSome(int waitMs);

    int m_master = -1;
    pid_t m_pid = -1;
    bool m_reaped = false;
    QByteArray m_output;
};

} // namespace Instora::Test
