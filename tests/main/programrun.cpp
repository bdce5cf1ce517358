/*
 * Starts programs for tests and collects what they print, either through pipes with a time limit
 * or inside a pseudo-terminal. The pipe route returns output, errors and exit state in one result,
 * and two parsers can then pick log messages out of the error text. The terminal route forks a
 * child in its constructor; every read goes through readSome, which appends to the m_output buffer
 * that waitFor searches. Calling finish collects the exit code, and the destructor kills and reaps
 * a child that was not collected. Small helpers copy an executable and list a folder tree.
 */
#include "programrun.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QDeadlineTimer>
#include <QRegularExpression>

#include <vector>

#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace Instora::Test {

QProcessEnvironment programEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // QT_LOGGING_RULES switches Qt log categories on or off, so a value inherited from the shell
    // could change what the parsers below find.
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    environment.remove(QStringLiteral("TAV_CONSOLE_LOGGING"));
    return environment;
}

ProgramRun runProgram(const QString &program, const QStringList &args,
                      const QProcessEnvironment &environment, int timeoutMs, const QByteArray &input)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, args);
    process.write(input);
    // Closing the channel gives the program end of file once the input is delivered; one that
    // reads to the end would otherwise wait until the timeout.
    process.closeWriteChannel();
    ProgramRun run;
    // waitForFinished also returns false when the program could not be started, so timedOut is set
    // then too.
    if (!process.waitForFinished(timeoutMs)) {
        run.timedOut = true;
        process.kill();
        // The second wait lets QProcess register the kill, so a run stopped here also reports
        // crashed.
        process.waitForFinished(5000);
    }
    run.crashed = process.exitStatus() != QProcess::NormalExit;
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Returns the message only when err is exactly one entry of this level, ending in a newline.
// Anything else gives an empty array. The message itself may span several lines.
QByteArray onlyCliMessage(const QByteArray &err, const char *level)
{
    const QRegularExpression prefix(
        QStringLiteral(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[%1\] \[orvo\.installer\.cli\] )")
            .arg(QLatin1String(level)));
    const QString text = QString::fromUtf8(err);
    const QRegularExpressionMatch match = prefix.match(text);
    if (!match.hasMatch() || !text.endsWith(QLatin1Char('\n')))
        return QByteArray();
    const QString message = text.mid(match.capturedLength()).chopped(1);
    // A second log line would start with its own prefix.
    if (message.contains(QRegularExpression(QStringLiteral(R"(\n\[\d{4}-\d\d-\d\d )"))))
        return QByteArray();
    return message.toUtf8();
}

QStringList cliMessages(const QByteArray &err)
{
    // Matches every category, not just the CLI one, because the next prefix of any kind marks
    // where a message ends.
    static const QRegularExpression prefix(
        QStringLiteral(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(\w+)\] \[([^\]]+)\] )"),
        QRegularExpression::MultilineOption);
    const QString text = QString::fromUtf8(err);
    QList<QRegularExpressionMatch> matches;
    QRegularExpressionMatchIterator it = prefix.globalMatch(text);
    while (it.hasNext())
        matches.append(it.next());
    QStringList messages;
    for (int i = 0; i < matches.size(); ++i) {
        if (matches.at(i).captured(2) != QLatin1String("orvo.installer.cli"))
            continue;
        const qsizetype begin = matches.at(i).capturedEnd();
        const qsizetype end = i + 1 < matches.size() ? matches.at(i + 1).capturedStart() : text.size();
        QString message = text.mid(begin, end - begin);
        if (message.endsWith(QLatin1Char('\n')))
            message.chop(1);
        // An entry with level "info" and text "Done" becomes "info Done".
        messages.append(matches.at(i).captured(1) + QLatin1Char(' ') + message);
    }
    return messages;
}

bool copyProgram(const QString &source, const QString &target)
{
    // QFile::copy refuses to overwrite, so an existing target has to go first.
    QFile::remove(target);
    return QDir().mkpath(QFileInfo(target).absolutePath()) && QFile::copy(source, target)
        && QFile::setPermissions(target, QFile::permissions(target) | QFile::ExeOwner);
}

TerminalRun::TerminalRun(const QString &program, const QStringList &args, const QProcessEnvironment &environment,
                         const QString &workingDirectory, int columns, int rows)
{
    QList<QByteArray> argv{QFile::encodeName(program)};
    for (const QString &arg : args)
        argv.append(arg.toLocal8Bit());
    QList<QByteArray> env;
    for (const QString &entry : environment.toStringList())
        env.append(entry.toLocal8Bit());
    // These arrays only point into argv and env, which must stay alive and unchanged until execve.
    // Both are built before the fork, leaving the child little more than system calls to make.
    std::vector<char *> argp, envp;
    for (QByteArray &a : argv)
        argp.push_back(a.data());
    argp.push_back(nullptr);
    for (QByteArray &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const QByteArray folder = QFile::encodeName(workingDirectory);
    struct winsize size = {};
    size.ws_col = (unsigned short)columns;
    size.ws_row = (unsigned short)rows;
    m_pid = ::forkpty(&m_master, nullptr, nullptr, &size);
    if (m_pid == 0) {
        // An empty folder keeps the parent's directory. The codes 126 (no such directory) and 127
        // (exec failed) reach the test through finish.
        if (!folder.isEmpty() && ::chdir(folder.constData()) != 0)
            ::_exit(126);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
}

TerminalRun::~TerminalRun()
{
    // Once reaped, the pid may belong to another process, so it must not be signalled again.
    if (m_pid > 0 && !m_reaped) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_master >= 0)
        ::close(m_master);
}

bool TerminalRun::waitFor(const QByteArray &text, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Searches everything received since the start, so text that arrived before this call matches
    // at once.
    while (!m_output.contains(text)) {
        if (deadline.hasExpired() || !readSome(100))
            return m_output.contains(text);
    }
    return true;
}

bool TerminalRun::write(const QByteArray &bytes)
{
    return ::write(m_master, bytes.constData(), size_t(bytes.size())) == bytes.size();
}

bool TerminalRun::echoOn() const
{
    // Zeroed so that a failed tcgetattr reads as echo off.
    struct termios attributes = {};
    ::tcgetattr(m_master, &attributes);
    return attributes.c_lflag & ECHO;
}

bool TerminalRun::resize(int columns, int rows)
{
    struct winsize size = {};
    size.ws_col = (unsigned short)columns;
    size.ws_row = (unsigned short)rows;
    return ::ioctl(m_master, TIOCSWINSZ, &size) == 0;
}

int TerminalRun::finish(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    int status = 0;
    for (;;) {
        // Reading while waiting keeps the child from blocking on a full terminal buffer.
        readSome(50);
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid)
            break;
        // The child keeps running after this -1; the destructor ends it. Death by a signal also
        // gives -1.
        if (deadline.hasExpired())
            return -1;
    }
    m_reaped = true;
    // Collects output still queued after the exit. A quiet interval does not end the loop; a
    // failed read does, which Linux reports once no process holds the terminal's other side open.
    while (readSome(50)) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns false only when the read yields nothing more; a timeout returns true, meaning output may
// still come.
bool TerminalRun::readSome(int waitMs)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(m_master, &set);
    // The whole wait goes into the microseconds field, so waitMs must stay below 1000; 50 becomes
    // 50000.
    struct timeval wait = {0, waitMs * 1000};
    if (::select(m_master + 1, &set, nullptr, nullptr, &wait) <= 0)
        return true;
    char buffer[4096];
    const ssize_t got = ::read(m_master, buffer, sizeof buffer);
    if (got <= 0)
        return false;
    m_output.append(buffer, got);
    return true;
}

QStringList filesBelow(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(folder).relativeFilePath(it.next()));
    // QDirIterator guarantees no order, so sorting makes lists comparable. Empty folders leave no
    // trace in them.
    files.sort();
    return files;
}

} // namespace Instora::Test
