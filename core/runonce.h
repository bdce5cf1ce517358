#pragma once

#include <QFlags>
#include <QList>
#include <QString>

#include <memory>

namespace Instora::Core {

// An exclusive advisory lock on a file that holds the locking process's id. The lock
// lasts while this object keeps the file open, at the latest until the process ends.
class LockFile
{
public:
    explicit LockFile(const QString &path);
    ~LockFile(); // closes the descriptor; the file stays
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;

    // True when this object holds the lock (also when it already did).
    bool lock();
    // Removes the file and releases the lock; true when the lock is no longer held.
    bool unlock();
    // The text of the last failure; empty after a success.
    QString errorString() const;
    // The lock file's path.
    QString fileName() const;

    // What the last lock() that failed met: another process holds the lock, or the file
    // cannot be used at all (a folder or link in its place, nothing can be written, ...),
    // which says nothing about another process.
    enum class Failure { None, HeldByAnother, Unusable };
    Failure failure() const;

private:
    class Private;
    std::unique_ptr<Private> d;
};

// Tells whether another copy of the program is running, by the lock file and/or the
// list of running processes. Unlocks the lock file when destroyed.
class RunOnceChecker
{
public:
    enum ConditionFlag {
        Lockfile = 0x1,    // try to take the lock file
        ProcessList = 0x2, // count processes with the given name
    };
    Q_DECLARE_FLAGS(ConditionFlags, ConditionFlag)

    explicit RunOnceChecker(const QString &lockFilePath);
    ~RunOnceChecker();
    RunOnceChecker(const RunOnceChecker &) = delete;
    RunOnceChecker &operator=(const RunOnceChecker &) = delete;

    // With ProcessList, only the process list is asked (true when more than one process
    // has the name). Otherwise, with Lockfile, true when the lock cannot be taken; a
    // lock that is taken stays held. Without a condition, false.
    bool isRunning(ConditionFlags conditions, const QString &processName);
    // After isRunning with Lockfile: why the lock was not taken, and its text.
    LockFile::Failure lockFailure() const { return m_lockFile.failure(); }
    QString lockErrorString() const { return m_lockFile.errorString(); }

private:
    LockFile m_lockFile;
};

struct ProcessInfo
{
    qint32 id = 0;
    // The full path of the executable when the system reveals it, otherwise the short
    // command name (at most 16 characters).
    QString name;
};

// Matches a process whose name, file name or base name (up to the first ".") equals
// the wanted name exactly.
class ProcessnameEquals
{
public:
    explicit ProcessnameEquals(const QString &name) : m_name(name) {}
    bool operator()(const ProcessInfo &process) const;

private:
    QString m_name;
};

// Every process the system lists, in the system's order. Empty when the list cannot
// be read.
QList<ProcessInfo> runningProcesses();

// The user's private folder for runtime files such as lock files and sockets: the
// runtime location, or else a folder "<temp>/<name>-<uid>" (created with mode 0700).
// Empty when the name is not one plain file-name component or the private folder
// exists but is not a folder owned by us.
QString perUserRuntimeFolder(const QString &name);

// The per-user path of the single-instance lock file of `applicationName`: the user's
// runtime folder, or else a private folder "<temp>/<applicationName>-<uid>" (created
// with mode 0700), plus "<applicationName>.lock". Empty when the name is not one plain
// file-name component or the private folder exists but is not a folder owned by us.
QString singleInstanceLockFilePath(const QString &applicationName);

// Takes `lock`, trying again every few milliseconds while another process holds it,
// until `timeoutMs` has passed. False when the time ran out or the lock file cannot be
// used at all (lock.failure() and lock.errorString() tell which); never waits on a lock
// file that is no regular file.
bool acquirePolling(LockFile &lock, int timeoutMs);

// The lock of state that several programs of the product share (the journal, the settings,
// the tools): acquirePolling, and true also when no lock file can be made at all (a folder
// nobody may write in cannot take the state either: the change fails there with its own
// reason). False when another process keeps the lock past `timeoutMs`, or something that
// is no file stands in the lock file's place; lock.errorString() says which.
bool lockSharedState(LockFile &lock, int timeoutMs);

namespace Internal {
// Called by LockFile::lock with the lock file's path after each open and before the
// lock is taken, so that tests can act in that moment (as a previous holder removing
// its file would); nullptr, the default, for none.
using LockFileOpenedHook = void (*)(const QString &path);
void setLockFileOpenedHook(LockFileOpenedHook hook);
} // namespace Internal

} // namespace Instora::Core

Q_DECLARE_OPERATORS_FOR_FLAGS(Instora::Core::RunOnceChecker::ConditionFlags)
