#include "core/programtree.h"

#include "core/logging.h"
#include "core/processutils.h"
#include "core/terminationsignals.h"

#include <QMutex>
#include <QProcess>
#include <QWaitCondition>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace Instora::Core {

namespace {

// How often a stopping tree is looked at again for processes that appeared, and for the
// end of its grace.
constexpr int RoundIntervalMs = 20;
// How long killed processes may take to go before they are given up.
constexpr int GiveUpAfterKillMs = 5000;
// What the supervisor is sent: a stop with the grace; a kill at once (also its death
// signal, when the thread that started it is gone).
constexpr int StopSignal = SIGTERM;
constexpr int KillSignal = SIGUSR1;
// How far below its own children one round of the supervisor follows the tree; what lies
// deeper becomes its child once the processes above it have been killed.
constexpr int MaxDepth = 200;

bool signalProcessFd(int fd, int signal)
{
    return ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0;
}

// Whether the process of the descriptor has ended (a zombie counts as ended).
bool hasEnded(int fd)
{
    pollfd entry{fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}

void closeFd(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

// What the supervisor tells the tree when it gives up.
struct SupervisorReport
{
    int unended = 0;
};

// ---------------------------------------------------------------------------------------
// The supervisor: a copy of this executable started before main (see
// runAsSupervisorWhenAsked), with nothing of the program's libraries set up for it. It
// makes only system calls and allocates nothing but its own mapping.

long long monotonicMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// "/proc/<pid>/stat" into `path`.
void statPath(pid_t pid, char (&path)[40])
{
    char digits[16];
    int count = 0;
    for (unsigned value = unsigned(pid); count == 0 || value != 0; value /= 10)
        digits[count++] = char('0' + value % 10);
    std::memcpy(path, "/proc/", 6);
    int at = 6;
    while (count > 0)
        path[at++] = digits[--count];
    std::memcpy(path + at, "/stat", 6);
}

struct Stat
{
    pid_t parent = 0;
    char state = 0;
    unsigned long long start = 0;
};

// The parent, state and start time of `pid`, as /proc shows them now.
bool readStat(pid_t pid, Stat *stat)
{
    char path[40];
    statPath(pid, path);
    char text[1024];
    const qsizetype size = readProcFile(path, text, qsizetype(sizeof text) - 1);
    if (size <= 0)
        return false;
    text[size] = '\0';
    // "pid (name) state ppid ... starttime(22nd)": the name may hold blanks and parentheses.
    char *field = nullptr;
    for (qsizetype i = 0; i < size; ++i) {
        if (text[i] == ')')
            field = text + i;
    }
    if (!field || field + 2 >= text + size)
        return false;
    field += 2;
    stat->state = *field;
    int index = 3;
    long long parent = -1;
    for (char *c = field; *c; ++c) {
        if (*c != ' ')
            continue;
        ++index;
        char *end = nullptr;
        if (index == 4)
            parent = std::strtoll(c + 1, &end, 10);
        if (index == 22) {
            stat->start = std::strtoull(c + 1, &end, 10);
            break;
        }
    }
    if (parent < 0 || index != 22)
        return false;
    stat->parent = pid_t(parent);
    return true;
}

struct Record
{
    pid_t pid;
    pid_t parent;
    int firstChild;
    int nextSibling;
    char state;
};

// Room for one look at every process of the system, mapped once by the supervisor.
struct Scratch
{
    Record *records = nullptr;
    int capacity = 0;
    int count = 0;
    pid_t pidLimit = 0;
    // By process id: 1 + the index of its record in this look, 0 for none.
    int *indexOf = nullptr;
    // By process id: 1 + the start time of the process there that had SIGTERM (a process is
    // known by its id and start time together: an id alone may have passed to another).
    unsigned long long *terminated = nullptr;
    // What one round could not reach or not hold.
    int unheld = 0;
    int alive = 0;
};

void *mapZeroed(size_t bytes)
{
    void *memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return memory == MAP_FAILED ? nullptr : memory;
}

bool makeScratch(Scratch *scratch)
{
    char text[32];
    const qsizetype size = readProcFile("/proc/sys/kernel/pid_max", text, qsizetype(sizeof text) - 1);
    long long limit = 4194304;
    if (size > 0) {
        text[size] = '\0';
        limit = std::strtoll(text, nullptr, 10);
    }
    limit = std::clamp<long long>(limit, 1024, 4194304);
    scratch->pidLimit = pid_t(limit);
    scratch->capacity = int(std::min<long long>(limit, 1 << 18));
    scratch->records = static_cast<Record *>(mapZeroed(size_t(scratch->capacity) * sizeof(Record)));
    scratch->indexOf = static_cast<int *>(mapZeroed(size_t(limit) * sizeof(int)));
    scratch->terminated = static_cast<unsigned long long *>(mapZeroed(size_t(limit) * sizeof(unsigned long long)));
    return scratch->records && scratch->indexOf && scratch->terminated;
}

void recordProcess(pid_t pid, void *context)
{
    auto *scratch = static_cast<Scratch *>(context);
    Stat stat;
    if (pid >= scratch->pidLimit || scratch->count >= scratch->capacity || !readStat(pid, &stat))
        return;
    scratch->records[scratch->count] = Record{pid, stat.parent, -1, -1, stat.state};
    scratch->indexOf[pid] = ++scratch->count;
}

// One look at the system: each process with its children.
void look(Scratch *scratch)
{
    for (int i = 0; i < scratch->count; ++i)
        scratch->indexOf[scratch->records[i].pid] = 0;
    scratch->count = 0;
    forEachProcessId(recordProcess, scratch);
    for (int i = 0; i < scratch->count; ++i) {
        Record &record = scratch->records[i];
        if (record.parent <= 0 || record.parent >= scratch->pidLimit)
            continue;
        const int parent = scratch->indexOf[record.parent] - 1;
        if (parent < 0)
            continue;
        record.nextSibling = scratch->records[parent].firstChild;
        scratch->records[parent].firstChild = i;
    }
}

// Sends `signal` to a process of the tree; SIGTERM only once to each. `fd` holds it, or is
// -1 for a child of the supervisor that it has not reaped (its id is still its own).
void deliver(Scratch *scratch, pid_t pid, unsigned long long start, int fd, int signal)
{
    ++scratch->alive;
    if (signal == SIGTERM) {
        if (scratch->terminated[pid] == start + 1)
            return;
        scratch->terminated[pid] = start + 1;
    }
    if (fd >= 0)
        signalProcessFd(fd, signal);
    else
        ::kill(pid, signal);
}

// Signals the children of the record at `index`, which is part of the tree (held by
// `fd`, or the supervisor's unreaped child when -1), and what lies below them.
void signalBelow(Scratch *scratch, int index, int fd, int signal, int depth)
{
    const pid_t parent = scratch->records[index].pid;
    for (int child = scratch->records[index].firstChild; child >= 0;
         child = scratch->records[child].nextSibling) {
        const pid_t pid = scratch->records[child].pid;
        if (scratch->records[child].state == 'Z')
            continue;
        if (depth >= MaxDepth) {
            ++scratch->unheld;
            continue;
        }
        const int childFd = openProcessDescriptor(pid);
        if (childFd < 0) {
            if (errno != ESRCH)
                ++scratch->unheld;
            continue;
        }
        // Read after the descriptor was taken: what it shows is the process the descriptor
        // holds, or that one has ended and a signal to it goes nowhere. Its parent is part of
        // the tree when it has not ended after the read (an unreaped child of the
        // supervisor has not: one that ended has given its children to the supervisor).
        Stat now;
        if (readStat(pid, &now) && now.parent == parent && now.state != 'Z' && (fd < 0 || !hasEnded(fd))) {
            deliver(scratch, pid, now.start, childFd, signal);
            signalBelow(scratch, child, childFd, signal, depth + 1);
        }
        ::close(childFd);
    }
}

// One look and `signal` to every process of the tree: the supervisor's children, and
// every process below them that can be proven to be there.
void signalTree(Scratch *scratch, pid_t self, int signal)
{
    scratch->unheld = 0;
    scratch->alive = 0;
    look(scratch);
    for (int i = 0; i < scratch->count; ++i) {
        const Record &record = scratch->records[i];
        if (record.parent != self || record.state == 'Z')
            continue;
        Stat now;
        deliver(scratch, record.pid, readStat(record.pid, &now) ? now.start : 0, -1, signal);
        signalBelow(scratch, i, -1, signal, 1);
    }
}

struct ChildSignal
{
    pid_t self;
    int signal;
    int alive;
};

void signalChild(pid_t pid, void *context)
{
    auto *children = static_cast<ChildSignal *>(context);
    Stat stat;
    if (readStat(pid, &stat) && stat.parent == children->self && stat.state != 'Z') {
        ++children->alive;
        ::kill(pid, children->signal);
    }
}

// Ends the supervisor as the program ended: its exit code, or its signal; after a
// stop given up, with the count of what it could not end.
[[noreturn]] void endSupervisor(int report, bool programEnded, int status, int unended)
{
    if (unended > 0) {
        const SupervisorReport text{unended};
        [[maybe_unused]] const ssize_t written = ::write(report, &text, sizeof text);
    }
    if (programEnded && WIFEXITED(status))
        ::_exit(WEXITSTATUS(status));
    const int signal = programEnded && WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    // The program's crash, without a core of this copy of the installer.
    const struct rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

[[noreturn]] void supervise(pid_t program, pid_t installer, int report, const sigset_t &handled)
{
    // Nothing of the installer stays open here: the program's output pipes close when the
    // program and what it started close them, and its start is seen when its exec closes
    // QProcess's start pipe.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        ::dup2(null, fd);
    if (report < 0) {
        ::close_range(3, ~0U, 0);
    } else {
        if (report > 3)
            ::close_range(3, unsigned(report) - 1, 0);
        ::close_range(unsigned(report) + 1, ~0U, 0);
    }
    ::signal(SIGPIPE, SIG_IGN);

    // Mapped at the first stop: most programs end on their own.
    Scratch scratch;
    bool lookable = false;
    bool mapped = false;
    const pid_t self = ::getpid();
    enum class Phase { Running, Stopping, Killing } phase = Phase::Running;
    long long graceEnd = 0;
    long long giveUpAt = 0;
    int status = 0;
    bool programEnded = false;
    const auto beginKilling = [&] {
        if (phase != Phase::Killing)
            giveUpAt = monotonicMs() + GiveUpAfterKillMs;
        phase = Phase::Killing;
    };

    for (;;) {
        // Everything that ended is reaped: the program and whatever this process adopted.
        for (;;) {
            int ended = 0;
            const pid_t pid = ::waitpid(-1, &ended, WNOHANG | __WALL);
            if (pid > 0) {
                if (pid == program) {
                    status = ended;
                    programEnded = true;
                }
                continue;
            }
            if (pid < 0 && errno == EINTR)
                continue;
            if (pid < 0 && errno == ECHILD)
                endSupervisor(report, programEnded, status, 0);
            break;
        }
        if (phase == Phase::Running && programEnded)
            endSupervisor(report, programEnded, status, 0);
        if (phase == Phase::Running && ::getppid() != installer)
            beginKilling();
        const long long now = monotonicMs();
        if (phase == Phase::Stopping && now >= graceEnd)
            beginKilling();
        if (phase != Phase::Running) {
            if (!mapped) {
                mapped = true;
                lookable = makeScratch(&scratch);
            }
            if (lookable) {
                signalTree(&scratch, self, phase == Phase::Killing ? SIGKILL : SIGTERM);
            } else {
                // Without room for a look, the children alone; what lies below becomes a child
                // as the processes above it are killed.
                ChildSignal children{self, phase == Phase::Killing ? SIGKILL : SIGTERM, 0};
                forEachProcessId(signalChild, &children);
                scratch.alive = children.alive;
            }
            if (phase == Phase::Killing && now >= giveUpAt)
                endSupervisor(report, programEnded, status, std::max(1, scratch.alive));
        }
        siginfo_t info{};
        int signal = 0;
        if (phase == Phase::Running) {
            signal = ::sigwaitinfo(&handled, &info);
        } else {
            const timespec round{0, RoundIntervalMs * 1000000L};
            signal = ::sigtimedwait(&handled, &info, &round);
        }
        if (signal == KillSignal)
            beginKilling();
        else if (signal > 0 && signal != SIGCHLD && phase == Phase::Running) {
            phase = Phase::Stopping;
            graceEnd = monotonicMs() + ProgramStopGraceMs;
        }
    }
}

// The switch that makes a copy of this executable the supervisor of one program, with
// the program's id, the installer's id and the descriptor of the report pipe after it.
const char SupervisorSwitch[] = "--instora-program-supervisor";

// What runs in the child that QProcess started before it execs shares the installer's
// memory, its sanitizer's shadow of the stack included: it must leave no marks there.
#define INSTORA_IN_SHARED_CHILD __attribute__((no_sanitize("address", "undefined")))

INSTORA_IN_SHARED_CHILD sigset_t supervisorSignals()
{
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, StopSignal);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGHUP);
    sigaddset(&handled, KillSignal);
    sigaddset(&handled, SIGCHLD);
    return handled;
}

INSTORA_IN_SHARED_CHILD long rawCall(long number, long a = 0, long b = 0, long c = 0, long d = 0)
{
    return ::syscall(number, a, b, c, d);
}

INSTORA_IN_SHARED_CHILD void say(const char *text)
{
    long length = 0;
    while (text[length] != '\0')
        ++length;
    rawCall(SYS_write, STDERR_FILENO, long(text), length);
}

// Writes `value` (not negative) in decimal into `text`.
INSTORA_IN_SHARED_CHILD void decimal(long value, char *text)
{
    char digits[24];
    int count = 0;
    do {
        digits[count++] = char('0' + value % 10);
        value /= 10;
    } while (value > 0);
    int at = 0;
    while (count > 0)
        text[at++] = digits[--count];
    text[at] = '\0';
}

// In the child that QProcess started: forks the program, in which it returns for QProcess
// to exec it, and becomes the program's supervisor by executing this executable again
// with the switch. The signals the supervisor waits for stay blocked from here on, so
// that none is lost. This child runs on a small stack until it execs: raw system calls
// only, through functions that the installer has called before (warmUpSupervisorStart),
// so that none is looked up on that stack.
INSTORA_IN_SHARED_CHILD void startSupervised(pid_t installer, int report, rlim_t programFileLimit)
{
    const sigset_t handled = supervisorSignals();
    sigset_t previous;
    rawCall(SYS_rt_sigprocmask, SIG_BLOCK, long(&handled), long(&previous), _NSIG / 8);
    // Tied to the thread that forked; when that thread (or all of the installer) is gone
    // already, nothing runs at all. Both settings hold across the exec.
    rawCall(SYS_prctl, PR_SET_PDEATHSIG, KillSignal);
    const long supervisor = rawCall(SYS_getpid);
    if (rawCall(SYS_getppid) != installer)
        rawCall(SYS_kill, supervisor, SIGKILL);
    if (rawCall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1) != 0)
        say("Cannot keep what the program starts within reach of a stop\n");
    // The program waits until the supervisor runs (it closes every descriptor it got, this
    // pipe's included): from the program's first step on, a stop or the installer's end
    // is acted on at once.
    int ready[2];
    if (rawCall(SYS_pipe2, long(ready), O_CLOEXEC) != 0) {
        say("Cannot start the program: no pipe for it\n");
        rawCall(SYS_exit_group, 127);
    }
    // A plain fork: a copy of this memory, on the same stack address.
    const long program = rawCall(SYS_clone, SIGCHLD);
    if (program < 0) {
        say("Cannot start the program: no process for it\n");
        rawCall(SYS_exit_group, 127);
    }
    if (program == 0) {
        rawCall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
        if (rawCall(SYS_getppid) != supervisor)
            rawCall(SYS_kill, rawCall(SYS_getpid), SIGKILL);
        rawCall(SYS_close, ready[1]);
        char byte;
        while (rawCall(SYS_read, ready[0], long(&byte), 1) < 0 && errno == EINTR) {
        }
        rawCall(SYS_close, ready[0]);
        struct rlimit limit;
        if (programFileLimit != RLIM_INFINITY && rawCall(SYS_getrlimit, RLIMIT_NOFILE, long(&limit)) == 0
            && programFileLimit < limit.rlim_cur) {
            limit.rlim_cur = programFileLimit;
            rawCall(SYS_setrlimit, RLIMIT_NOFILE, long(&limit));
        }
        rawCall(SYS_rt_sigprocmask, SIG_SETMASK, long(&previous), 0, _NSIG / 8);
        return;
    }

    rawCall(SYS_close, ready[0]);
    rawCall(SYS_fcntl, ready[1], F_SETFD, 0);
    if (report >= 0)
        rawCall(SYS_fcntl, report, F_SETFD, 0);
    char programText[24];
    char installerText[24];
    char reportText[24];
    decimal(program, programText);
    decimal(installer, installerText);
    decimal(report >= 0 ? report : 0, reportText);
    char name[] = "program-supervisor";
    char *const arguments[] = {name, const_cast<char *>(SupervisorSwitch), programText, installerText,
                               report >= 0 ? reportText : const_cast<char *>("-1"), nullptr};
    char *const environment[] = {nullptr};
    rawCall(SYS_execve, long("/proc/self/exe"), long(arguments), long(environment));
    say("Cannot start the program: its supervisor does not start\n");
    rawCall(SYS_kill, program, SIGKILL);
    rawCall(SYS_exit_group, 127);
}

// Calls in this process what startSupervised calls in the child, so that the dynamic
// linker has resolved them already.
void warmUpSupervisorStart()
{
    [[maybe_unused]] const sigset_t handled = supervisorSignals();
    rawCall(SYS_getppid);
}

// Run by every executable that holds this code before any library is initialised: a copy
// started as a supervisor is nothing else, and starts at once.
void runAsSupervisorWhenAsked(int argc, char **argv, char **)
{
    if (argc != 5 || std::strcmp(argv[1], SupervisorSwitch) != 0)
        return;
    const pid_t program = pid_t(std::strtol(argv[2], nullptr, 10));
    const pid_t installer = pid_t(std::strtol(argv[3], nullptr, 10));
    const int report = int(std::strtol(argv[4], nullptr, 10));
    if (program <= 0)
        ::_exit(127);
    supervise(program, installer, report, supervisorSignals());
}

__attribute__((section(".preinit_array"), used)) void (*const s_supervisorEntry)(int, char **, char **) =
    runAsSupervisorWhenAsked;

} // namespace

class ProgramTree::State
{
public:
    ~State()
    {
        closeFd(supervisor);
        closeFd(reportRead);
        closeFd(reportWrite);
    }

    void signalSupervisor(int signal) const
    {
        if (supervisor >= 0)
            signalProcessFd(supervisor, signal);
    }

    // Under the lock.
    void beginKilling()
    {
        if (killing)
            return;
        killing = true;
        signalSupervisor(KillSignal);
    }

    // A second termination signal of this process kills at once what is being stopped;
    // on a thread of its own while the grace may run.
    void watchForHastening()
    {
        QMutexLocker lock(&mutex);
        while (!killing && !finished && !hasEnded(supervisor)) {
            if (terminationHastened())
                beginKilling();
            else
                changed.wait(&mutex, RoundIntervalMs);
        }
    }

    QMutex mutex;
    QWaitCondition changed;
    // The supervisor, held from its start (it is QProcess's to reap).
    int supervisor = -1;
    int reportRead = -1;
    int reportWrite = -1;
    bool started = false;
    bool stopAsked = false;
    bool killAsked = false;
    bool stopping = false;
    bool killing = false;
    bool finished = false;
    // Started, but without a hold on it: a stop cannot reach it.
    bool unheld = false;
    QString failure;
    std::thread watcher;
};

ProgramTree::ProgramTree(QProcess *process)
    : m_process(process), m_state(std::make_shared<State>())
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) == 0) {
        ::fcntl(report[0], F_SETFL, O_NONBLOCK);
        m_state->reportRead = report[0];
        m_state->reportWrite = report[1];
    }
    m_process->setStandardInputFile(QProcess::nullDevice());
    const mode_t mask = mode_t(processUmask());
    const pid_t installer = ::getpid();
    const int reportFd = m_state->reportWrite;
    const rlim_t fileLimit = originalOpenFileLimit();
    warmUpSupervisorStart();
    // Only async-signal-safe calls: the child of a threaded process runs this.
    m_process->setChildProcessModifier([mask, installer, reportFd, fileLimit] {
        ::umask(mask);
        ::setpgid(0, 0);
        ::signal(SIGTTIN, SIG_IGN);
        ::signal(SIGTTOU, SIG_IGN);
        startSupervised(installer, reportFd, fileLimit);
    });
}

ProgramTree::~ProgramTree()
{
    finish();
}

void ProgramTree::start(const QString &program, const QStringList &arguments, QIODevice::OpenMode mode)
{
    m_process->start(program, arguments, mode);
    // The supervisor's copy is the one that counts.
    QMutexLocker lock(&m_state->mutex);
    closeFd(m_state->reportWrite);
    m_state->reportWrite = -1;
    const pid_t pid = pid_t(m_process->processId());
    if (pid <= 0)
        return;
    // Before this thread returns to its QProcess, which alone reaps the supervisor: the
    // id still names it.
    const int fd = openProcessDescriptor(pid);
    if (fd < 0) {
        qCWarning(lcCore) << "Cannot take hold of the program" << program << ":" << std::strerror(errno)
                          << "- it cannot be stopped";
        m_state->unheld = true;
        return;
    }
    m_state->supervisor = fd;
    m_state->started = true;
    const bool stop = m_state->stopAsked;
    const bool kill = m_state->killAsked;
    lock.unlock();
    if (kill)
        this->kill();
    else if (stop)
        terminate();
}

void ProgramTree::terminate()
{
    QMutexLocker lock(&m_state->mutex);
    if (m_state->finished || m_state->stopping)
        return;
    if (!m_state->started) {
        m_state->stopAsked = true;
        return;
    }
    m_state->stopping = true;
    if (terminationHastened()) {
        m_state->beginKilling();
        return;
    }
    // The watch first: nothing of the stop waits for a thread being made.
    m_state->watcher = std::thread([state = m_state] { state->watchForHastening(); });
    m_state->signalSupervisor(StopSignal);
}

void ProgramTree::kill()
{
    QMutexLocker lock(&m_state->mutex);
    if (m_state->finished)
        return;
    if (!m_state->started) {
        m_state->killAsked = true;
        return;
    }
    m_state->stopping = true;
    m_state->beginKilling();
    m_state->changed.wakeAll();
}

bool ProgramTree::isStopping() const
{
    QMutexLocker lock(&m_state->mutex);
    return m_state->stopping;
}

bool ProgramTree::isStarted() const
{
    QMutexLocker lock(&m_state->mutex);
    return m_state->started;
}

namespace {
const QLatin1StringView StopFailureEnding(" could not be ended by the stop and may still run.");
}

QString ProgramTree::stopFailureText(int count)
{
    if (count <= 0)
        return QStringLiteral("Processes of the program") + StopFailureEnding;
    if (count == 1)
        return QStringLiteral("1 process of the program") + StopFailureEnding;
    return QStringLiteral("%1 processes of the program").arg(count) + StopFailureEnding;
}

bool ProgramTree::holdsStopFailure(const QString &text)
{
    return text.contains(StopFailureEnding);
}

QString ProgramTree::stopFailure() const
{
    QMutexLocker lock(&m_state->mutex);
    return m_state->failure;
}

void ProgramTree::finish()
{
    QMutexLocker lock(&m_state->mutex);
    if (m_state->finished)
        return;
    m_state->finished = true;
    const int supervisor = m_state->supervisor;
    // Given up while it runs: it goes with everything it started.
    if (m_state->started && !m_state->stopping && !hasEnded(supervisor)) {
        m_state->stopping = true;
        m_state->beginKilling();
    }
    m_state->changed.wakeAll();
    std::thread watcher = std::move(m_state->watcher);
    if (m_state->unheld && (m_state->stopAsked || m_state->killAsked)) {
        m_state->failure = stopFailureText(0);
        qCWarning(lcCore).noquote() << m_state->failure;
    }
    lock.unlock();
    if (watcher.joinable())
        watcher.join();
    if (supervisor < 0)
        return;

    // The supervisor ends once nothing of the tree is left, or it gave up on what is.
    pollfd entry{supervisor, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, ProgramStopGraceMs + GiveUpAfterKillMs + 5000);
    } while (ready < 0 && errno == EINTR);
    QString failure;
    if (ready == 0) {
        signalProcessFd(supervisor, SIGKILL);
        failure = stopFailureText(0);
    } else {
        SupervisorReport report;
        if (m_state->reportRead >= 0 && ::read(m_state->reportRead, &report, sizeof report) == sizeof report
            && report.unended > 0)
            failure = stopFailureText(report.unended);
    }
    if (!failure.isEmpty())
        qCWarning(lcCore).noquote() << failure;
    lock.relock();
    m_state->failure = failure;
}

} // namespace Instora::Core
