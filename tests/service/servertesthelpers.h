#pragma once

// Watching privileged servers from the outside: their published socket, the process
// behind it, and a copy of the real program that uid 65534 can run.

#include "testsupport.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QLocalSocket>
#include <QThread>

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

} // namespace Instora::Test
