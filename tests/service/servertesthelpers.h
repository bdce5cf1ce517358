#pragma once

// Watching privileged servers from the outside: their published socket, the process
// behind it, and a copy of the real program that uid 65534 can run.

#include "testsupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QLocalSocket>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <optional>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Instora::Test {

// The owner of the socket at path once one is there, or nothing after the time.
inline std::optional<uint> waitForSocketOwner(const QString &path, int timeoutMs = 15000)
{
    const QDeadlineTimer deadline(timeoutMs);
    do {
        struct stat info;
        if (::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISSOCK(info.st_mode))
            return uint(info.st_uid);
        QThread::msleep(50);
    } while (!deadline.hasExpired());
    return std::nullopt;
}

inline bool waitForPathGone(const QString &path, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    do {
        struct stat info;
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            return true;
        QThread::msleep(50);
    } while (!deadline.hasExpired());
    return false;
}

// The process id of the server listening at path (it made the socket itself).
inline pid_t serverPid(const QString &path)
{
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(5000))
        return 0;
    struct ucred credentials = {};
    socklen_t size = sizeof credentials;
    const int fd = int(socket.socketDescriptor());
    const pid_t pid = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0
        ? credentials.pid
        : 0;
    socket.abort();
    return pid;
}

// Running, and not merely a zombie that nobody has collected yet.
inline bool processLives(pid_t pid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.isEmpty())
        return false;
    const qsizetype close = stat.lastIndexOf(')');
    return close > 0 && close + 2 < stat.size() && stat.at(close + 2) != 'Z';
}

inline bool waitForProcessEnd(pid_t pid, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (processLives(pid)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    return true;
}

// A copy of the real program in the test's private folder, which uid 65534 can enter.
inline QString programCopy(const QString &source)
{
    const QString target = IsolatedEnvironment::current().root() + QStringLiteral("/binarystub");
    if (!QFile::exists(target)) {
        if (!QFile::copy(source, target))
            qFatal("cannot copy the program for uid 65534");
        QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                          | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                          | QFile::ExeOther);
    }
    return target;
}

// The folder that stands for root's home folder in the servers this test starts like
// pkexec does, so that their logs land in the test's private folder.
inline QString standInRootHome()
{
    const QString path = IsolatedEnvironment::current().root() + QStringLiteral("/pkexec-root");
    QDir().mkpath(path);
    return path;
}

// The last lines of the logs of the privileged servers started like pkexec does.
inline QByteArray serverLogTail(int lines = 30)
{
    QByteArray text;
    QDirIterator it(standInRootHome(), {QStringLiteral("service-elevated.log")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QList<QByteArray> all = readFile(it.next()).split('\n');
        text += "--- " + QFile::encodeName(it.filePath()) + "\n";
        for (qsizetype i = std::max<qsizetype>(0, all.size() - lines); i < all.size(); ++i)
            text += all.at(i) + '\n';
    }
    return text;
}

// A stand-in for pkexec, without setuid: runs the program directly as this process (root
// in CI) with pkexec's reduced environment and PKEXEC_UID naming the requester, hands it
// the input on its standard input and waits for its first process: its exit code, or -1.
// What it wrote to standard error goes to *errors.
inline int startLikePkexec(const QString &program, const QStringList &arguments, const QByteArray &input,
                           uint requester, QByteArray *errors = nullptr)
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin"));
    environment.insert(QStringLiteral("HOME"), standInRootHome());
    environment.insert(QStringLiteral("USER"), QStringLiteral("root"));
    environment.insert(QStringLiteral("LOGNAME"), QStringLiteral("root"));
    environment.insert(QStringLiteral("PKEXEC_UID"), QString::number(requester));
    const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();
    for (const char *kept : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "INSTORA_TEST_WATCHDOG_MS", "LANG"}) {
        if (own.contains(QLatin1String(kept)))
            environment.insert(QLatin1String(kept), own.value(QLatin1String(kept)));
    }
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return -1;
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    if (errors)
        *errors = process.readAllStandardError();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// The processes whose command line holds the text (their ids).
inline QList<qint64> processesWithCommandLineHolding(const QByteArray &text)
{
    QList<qint64> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (numeric && !text.isEmpty() && readFile(QStringLiteral("/proc/%1/cmdline").arg(entry)).contains(text))
            found.append(pid);
    }
    return found;
}

} // namespace Instora::Test
