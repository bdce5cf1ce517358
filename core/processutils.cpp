/*
 * Starts programs detached from this process and manages process-wide state around them: the
 * file-creation mask, the open-file limit, the environment and the user id. The mask lives in one
 * atomic value that setProcessUmask writes and that both the QProcess modifier and the detached
 * start read. A detached start forks twice, and both helper processes report through one
 * close-on-exec pipe, from which the caller learns whether the program was really executed. The
 * /proc functions use raw system calls and caller or stack buffers, and processGone reads through
 * readProcFile.
 */
#include "core/processutils.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QStandardPaths>
#include <QtDebug>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace Instora::Core {

namespace {

int readCurrentUmask()
{
    // The umask can only be read by setting it; restore the old value at once.
    const mode_t old = ::umask(0);
    ::umask(old);
    return int(old);
}

// The value is a local static, so it is initialised on first use and does not depend on the order
// in which static objects are constructed.
std::atomic<int> &intendedUmask()
{
    static std::atomic<int> value{readCurrentUmask()};
    return value;
}

// Capture the umask before main runs, while no other thread can be creating files in
// the moment the umask is briefly 0.
[[maybe_unused]] const bool s_umaskCapturedAtStartup = (intendedUmask(), true);

// Applies when the hard limit is infinite; a finite hard limit is used as it is.
constexpr rlim_t MaxOpenFiles = 10240;

bool keepsEnvironmentVariable(const QByteArray &name)
{
    static const QList<QByteArray> kept{
        "PATH", "QT_LOGGING_RULES", "QT_LOGGING_CONF", "QT_LOGGING_TO_CONSOLE",
        "QT_FORCE_STDERR_LOGGING", "QT_MESSAGE_PATTERN", "TMPDIR", "HOME", "USER",
        "LOGNAME", "TZ", "LANG", "LANGUAGE"};
    // Locale categories are matched by prefix (LC_ALL, LC_CTYPE), the other names exactly, so PATH
    // stays but a name such as PATHEXT does not.
    return name.startsWith("LC_") || kept.contains(name);
}

// What the helper processes of startDetached tell the caller through the pipe.
struct StartReport
{
    enum Kind : int { Started, Failed };
    int kind;
    int error;
    // Set in a Started report; Failed reports carry 0 here.
    pid_t pid;
};

void writeReport(int fd, StartReport::Kind kind, int error, pid_t pid)
{
    const StartReport report{kind, error, pid};
    // One small write into a pipe is atomic; nothing useful can be done on failure.
    while (::write(fd, &report, sizeof report) < 0 && errno == EINTR) {
    }
}

// Marks the descriptors instead of closing them: the report pipe is among them and must stay
// usable until exec, so that a failed execv can still be reported.
void markDescriptorsCloseOnExec()
{
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // Fallback for a system that refuses the call above: each number is tried in turn. The range
    // ends at the soft limit, capped at 1048576 to bound the loop, or at 1024 when the limit is
    // unknown or infinite.
    struct rlimit limit;
    int last = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        last = int(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    for (int fd = 3; fd < last; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

} // namespace

void setProcessUmask(int mask)
{
    // Only the permission bits are kept, so the remembered value equals what the system applies:
    // 01022 becomes 022.
    const mode_t applied = mode_t(mask) & 0777;
    ::umask(applied);
    intendedUmask().store(int(applied));
}

int processUmask()
{
    return intendedUmask().load();
}

void restrictFileCreationMask()
{
    // With this mask a file requested as 0666 is created as 0644 and a folder requested as 0777 as
    // 0755.
    setProcessUmask(022);
}

void applyIntendedUmaskToChild(QProcess *process)
{
    if (!process)
        return;
    // Read here in the parent and captured by value: a setProcessUmask call made after this one
    // does not reach the modifier already installed.
    const mode_t mask = mode_t(processUmask());
    process->setChildProcessModifier([mask] { ::umask(mask); });
}

namespace {

bool startDetachedProgram(const QString &program, const QStringList &arguments,
                          const QString &workingDirectory, qint64 *pid, bool discardOutput, int inherited = -1)
{
    // QProcess::startDetached of this Qt version does not run child-process modifiers,
    // so the umask could not be applied through it; the start is done here instead.
    QString executable = program;
    // execv does not search PATH, so a bare name is looked up first. A name with a slash is passed
    // on unchanged; if relative, it is resolved after the chdir below, that is, against
    // workingDirectory.
    if (!program.contains(QLatin1Char('/'))) {
        executable = QStandardPaths::findExecutable(program);
        if (executable.isEmpty())
            return false;
    }

    // Everything the children need is prepared before fork: after it, only
    // async-signal-safe calls are allowed.
    QList<QByteArray> encoded;
    encoded.reserve(arguments.size() + 1);
    encoded.append(QFile::encodeName(executable));
    for (const QString &argument : arguments)
        encoded.append(argument.toLocal8Bit());
    // These pointers lead into the byte arrays of encoded, which must stay alive and unchanged
    // until execv.
    QList<char *> argv;
    argv.reserve(encoded.size() + 1);
    for (QByteArray &argument : encoded)
        argv.append(argument.data());
    argv.append(nullptr);
    const QByteArray folder = QFile::encodeName(workingDirectory);
    const mode_t mask = mode_t(processUmask());

    // Close-on-exec makes success visible: a successful exec closes the program's write end
    // without a further report, and the reader meets the end of the pipe.
    int reportPipe[2];
    if (::pipe2(reportPipe, O_CLOEXEC) != 0)
        return false;

    const pid_t intermediate = ::fork();
    if (intermediate < 0) {
        ::close(reportPipe[0]);
        ::close(reportPipe[1]);
        return false;
    }

    if (intermediate == 0) {
        ::close(reportPipe[0]);
        if (::setsid() < 0) {
            writeReport(reportPipe[1], StartReport::Failed, errno, 0);
            ::_exit(1);
        }
        // A second fork, so that the program is neither our child nor a session
        // leader that could acquire a controlling terminal.
        const pid_t child = ::fork();
        if (child < 0) {
            writeReport(reportPipe[1], StartReport::Failed, errno, 0);
            ::_exit(1);
        }
        if (child > 0) {
            // Started means only that the second fork worked. The program may still fail
            // afterwards, and its Failed report can arrive before or after this one.
            writeReport(reportPipe[1], StartReport::Started, 0, child);
            ::_exit(0);
        }

        ::umask(mask);
        if (discardOutput) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0
                || ::dup2(null, STDERR_FILENO) < 0) {
                writeReport(reportPipe[1], StartReport::Failed, errno, 0);
                ::_exit(127);
            }
            // If a standard descriptor was closed, open may have returned 0, 1 or 2 itself;
            // closing it then would take away the stream just set up.
            if (null > STDERR_FILENO)
                ::close(null);
        }
        if (!folder.isEmpty() && ::chdir(folder.constData()) != 0) {
            writeReport(reportPipe[1], StartReport::Failed, errno, 0);
            ::_exit(127);
        }
        ::signal(SIGPIPE, SIG_DFL);
        // Blocked signals stay blocked across exec, as an ignored SIGPIPE stays ignored, so both
        // are reset for the new program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        markDescriptorsCloseOnExec();
        // Must follow the marking above, which would otherwise set the flag again. Descriptors 0
        // to 2 are not marked there and need no clearing.
        if (inherited > STDERR_FILENO)
            ::fcntl(inherited, F_SETFD, 0);
        ::execv(argv.constFirst(), argv.data());
        // The report pipe closes on a successful exec; reaching this line means failure.
        writeReport(reportPipe[1], StartReport::Failed, errno, 0);
        ::_exit(127);
    }

    ::close(reportPipe[1]);
    // The intermediate exits right after its fork, so this wait is short and leaves no zombie. Its
    // status is not examined; the reports decide. The parent's own write end is closed before,
    // since the read loop would otherwise never see the end of the pipe.
    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }

    // Reports arrive until every write end is gone: the intermediate has exited and the
    // program has been executed (close-on-exec) or has given up.
    bool started = false;
    bool failed = false;
    pid_t childPid = 0;
    for (;;) {
        StartReport report;
        ssize_t got = 0;
        // Collects one whole report even if a read comes short; end of pipe or a read error leaves
        // it incomplete and ends the outer loop.
        while (got < ssize_t(sizeof report)) {
            const ssize_t n = ::read(reportPipe[0], reinterpret_cast<char *>(&report) + got,
                                     sizeof report - size_t(got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
        }
        if (got != ssize_t(sizeof report))
            break;
        if (report.kind == StartReport::Started) {
            started = true;
            childPid = report.pid;
        } else {
            failed = true;
        }
    }
    ::close(reportPipe[0]);

    // Both conditions count. If execv finds no such file, the pipe holds Started with a pid and
    // also Failed, and the result is false with *pid untouched.
    if (!started || failed)
        return false;
    if (pid)
        *pid = childPid;
    return true;
}

} // namespace

bool startDetached(const QString &program, const QStringList &arguments,
                   const QString &workingDirectory, qint64 *pid)
{
    return startDetachedProgram(program, arguments, workingDirectory, pid, false);
}

bool startDetachedDiscardingOutput(const QString &program, const QStringList &arguments,
                                   const QString &workingDirectory, qint64 *pid, int inherited)
{
    return startDetachedProgram(program, arguments, workingDirectory, pid, true, inherited);
}

void openMissingStandardDescriptors()
{
    // In increasing order: each lower number is open by then, so open() returns this one.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

bool openUrl(const QUrl &url)
{
    // The encoded URL is passed as one argument without a shell, so characters such as & in it
    // have no special meaning.
    return startDetachedDiscardingOutput(QStringLiteral("xdg-open"),
                                         {QString::fromUtf8(url.toEncoded(QUrl::FullyEncoded))}, QString());
}

namespace {
// RLIM_INFINITY also serves as the mark for "nothing recorded yet".
std::atomic<rlim_t> s_originalOpenFileLimit{RLIM_INFINITY};
} // namespace

int setMaxOpenFileDescriptors()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    // The exchange succeeds only while nothing is recorded, so a repeated call keeps the first
    // value. With soft 1024 and hard 4096, the first call stores 1024; the second finds 4096 in
    // force and leaves 1024 stored.
    rlim_t none = RLIM_INFINITY;
    s_originalOpenFileLimit.compare_exchange_strong(none, limit.rlim_cur);
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? MaxOpenFiles : limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit);
}

rlim_t originalOpenFileLimit()
{
    return s_originalOpenFileLimit.load();
}

void resetEnvironmentToSafeMinimum()
{
    // Collect first: removing entries while walking environ would skip some.
    QList<QByteArray> removed;
    for (char **entry = environ; entry && *entry; ++entry) {
        const char *text = *entry;
        const char *equals = std::strchr(text, '=');
        // The name is copied, so it stays valid while the entries are removed below. An entry
        // without "=" counts as a name in full.
        const QByteArray name = equals ? QByteArray(text, equals - text) : QByteArray(text);
        if (!keepsEnvironmentVariable(name))
            removed.append(name);
    }
    for (const QByteArray &name : std::as_const(removed))
        qunsetenv(name.constData());
}

bool hideFromOtherProcessesOfAccount()
{
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0)
        return true;
    qWarning().noquote() << "Cannot keep other processes of this account out of this one:"
                         << QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

bool assumeElevatedIdentity()
{
    const uid_t effective = ::geteuid();
    if (::getuid() == effective)
        return true;
    // The -1 leaves the effective id as it is; only the real one is moved to it. When both were
    // equal already, HOME is left alone too.
    if (::setreuid(effective, uid_t(-1)) != 0) {
        qWarning("Cannot equalize the real and effective user ID: %s", std::strerror(errno));
        return false;
    }
    if (const struct passwd *account = ::getpwuid(effective))
        qputenv("HOME", QByteArray(account->pw_dir));
    else
        qunsetenv("HOME");
    return true;
}

int daemonizeDetachingFromParent()
{
    const pid_t child = ::fork();
    if (child < 0)
        return 2;
    if (child > 0)
        return 1;
    // A failure here returns 2 in the child, while the parent has already received 1.
    if (::setsid() < 0)
        return 2;
    return 0;
}

qsizetype readProcFile(const char *path, char *buffer, qsizetype size)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    // Reads on until the buffer is full or the file ends, since one read may deliver less. No
    // terminating zero is added, and a read error gives the count so far, not -1.
    qsizetype total = 0;
    while (total < size) {
        const ssize_t got = ::read(fd, buffer + total, size_t(size - total));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        total += got;
    }
    ::close(fd);
    return total;
}

bool forEachProcessId(void (*visit)(pid_t pid, void *context), void *context)
{
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return false;
    // Raw entries: opendir would allocate.
    alignas(8) char buffer[8192];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, proc, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (long offset = 0; offset < got;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(buffer + offset);
            // Records differ in length, so each one tells where the next begins.
            offset += entry->d_reclen;
            pid_t pid = 0;
            const char *c = entry->d_name;
            // The bound stops the number before it can overflow: at most 99999999 is extended by
            // one digit, giving 999999999. Any digit left over fails the end-of-name test below,
            // as do names like "self".
            for (; *c >= '0' && *c <= '9' && pid < 100000000; ++c)
                pid = pid * 10 + (*c - '0');
            if (pid > 0 && *c == '\0')
                visit(pid, context);
        }
    }
    ::close(proc);
    return true;
}

int openProcessDescriptor(pid_t pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

bool processGone(pid_t pid)
{
    if (pid <= 0)
        return true;
    char path[32];
    char stat[512];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    const qsizetype size = readProcFile(path, stat, qsizetype(sizeof stat));
    // Without a readable stat file, signal 0 tests for existence and sends nothing. Only ESRCH
    // means gone; a refusal for lack of permission shows that the process exists.
    if (size < 0)
        return ::kill(pid, 0) != 0 && errno == ESRCH;
    // "pid (name) state ...": the name may hold blanks and parentheses.
    const char *close = nullptr;
    // The last closing parenthesis ends the name. In "42 (a) b) Z 1" it is the one after b, and
    // two characters on stands Z, a zombie.
    for (qsizetype i = 0; i < size; ++i) {
        if (stat[i] == ')')
            close = stat + i;
    }
    // A file that opened but gave no complete text counts as a process that has ended. The check
    // also keeps close[2] within the bytes read.
    if (!close || close + 2 >= stat + size)
        return true;
    return close[2] == 'Z' || close[2] == 'X';
}

namespace HostInfo {

QString hostType()
{
    return QStringLiteral("linux");
}

QString hostArchitecture()
{
    // Every other machine name, and a failing uname, gives "x86_64".
    struct utsname name;
    if (::uname(&name) == 0) {
        const QByteArray machine(name.machine);
        if (machine == "aarch64" || machine == "arm64")
            return QStringLiteral("arm64");
    }
    return QStringLiteral("x86_64");
}

} // namespace HostInfo

} // namespace Instora::Core
