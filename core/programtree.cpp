#include "core/programtree.h"

#include "core/logging.h"
#include "core/processutils.h"
#include "core/terminationsignals.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QMutex>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QWaitCondition>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Instora::Core {

namespace {

// How often a stopping tree is looked at again for members that appeared, and for
// the end of its grace.
constexpr unsigned long RoundIntervalMs = 20;
// How long killed members may take to go before they are given up.
constexpr int GiveUpAfterKillMs = 5000;
// Members held at once; a tree that grows past this loses track of the rest.
constexpr qsizetype MaxMembers = 4096;
// The most of a process's environment read for the mark.
constexpr qsizetype MaxEnvironmentBytes = 1024 * 1024;

const char MarkVariable[] = "ORVO_INSTALLER_PROGRAM";

int openProcessFd(pid_t pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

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

// Reads at most `cap` bytes of a file of /proc.
QByteArray readProcFile(const QByteArray &path, qsizetype cap)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return QByteArray();
    QByteArray bytes;
    char buffer[4096];
    while (bytes.size() < cap) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        bytes.append(buffer, qsizetype(got));
    }
    ::close(fd);
    return bytes.left(cap);
}

struct ProcessEntry
{
    pid_t pid = 0;
    pid_t parent = 0;
};

std::optional<ProcessEntry> readProcessEntry(pid_t pid)
{
    const QByteArray stat = readProcFile("/proc/" + QByteArray::number(pid) + "/stat", 4096);
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 2)
        return std::nullopt;
    bool ok = false;
    const pid_t parent = pid_t(fields.at(1).toInt(&ok));
    if (!ok)
        return std::nullopt;
    return ProcessEntry{pid, parent};
}

// Every process of the system with its parent, as /proc shows them one after another.
QList<ProcessEntry> processTable()
{
    QList<ProcessEntry> table;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return table;
    while (const dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || !end || *end != '\0')
            continue;
        if (const std::optional<ProcessEntry> process = readProcessEntry(pid_t(pid)))
            table.append(*process);
    }
    ::closedir(proc);
    return table;
}

QByteArray newMarkValue()
{
    quint64 words[2];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex();
}

} // namespace

class ProgramTree::State
{
public:
    struct Member
    {
        int fd = -1;
        bool program = false;
        bool terminated = false;
    };

    ~State()
    {
        for (const Member &member : std::as_const(members))
            closeFd(member.fd);
    }

    // One look at the tree, then the signal of the phase to every live member (SIGTERM
    // only to those that have not had it). True while any member lives. Under the lock.
    bool round()
    {
        const pid_t self = ::getpid();
        const QList<ProcessEntry> table = processTable();
        QMultiHash<pid_t, pid_t> children;
        for (const ProcessEntry &entry : table)
            children.insert(entry.parent, entry.pid);

        // This process's own children: the orphans of any tree come here. Only those with
        // the mark are this tree's (its program, which it holds already, has it too).
        for (const pid_t child : children.values(self)) {
            if (members.size() >= MaxMembers)
                break;
            if (!members.contains(child))
                takeHold(child, self, -1);
        }

        // The descendants of live members, taken while their parent is seen alive after
        // the look.
        QList<pid_t> queue = members.keys();
        while (!queue.isEmpty() && members.size() < MaxMembers) {
            const pid_t parent = queue.takeFirst();
            const int parentFd = members.value(parent).fd;
            if (hasEnded(parentFd))
                continue;
            for (const pid_t child : children.values(parent)) {
                if (!members.contains(child) && takeHold(child, parent, parentFd))
                    queue.append(child);
            }
        }

        bool alive = false;
        for (Member &member : members) {
            if (hasEnded(member.fd))
                continue;
            alive = true;
            if (killing) {
                signalProcessFd(member.fd, SIGKILL);
            } else if (stopping && !member.terminated) {
                member.terminated = true;
                signalProcessFd(member.fd, SIGTERM);
            }
        }
        return alive;
    }

    // Makes `pid` a member when, read after its descriptor was opened, it shows `parent`
    // as its parent while that parent is seen alive (parentFd; -1 for this process, whose
    // children must carry the mark). What a process shows then is the process the
    // descriptor holds, or that one has ended and a signal to it goes nowhere.
    bool takeHold(pid_t pid, pid_t parent, int parentFd)
    {
        const int fd = openProcessFd(pid);
        if (fd < 0)
            return false;
        const std::optional<ProcessEntry> now = readProcessEntry(pid);
        const bool held = now && now->parent == parent
            && (parentFd < 0 ? carriesMark(pid) : !hasEnded(parentFd));
        if (!held) {
            closeFd(fd);
            return false;
        }
        members.insert(pid, Member{fd});
        return true;
    }

    bool carriesMark(pid_t pid) const
    {
        const QByteArray environment =
            '\0' + readProcFile("/proc/" + QByteArray::number(pid) + "/environ", MaxEnvironmentBytes);
        return environment.contains('\0' + markEntry + '\0');
    }

    void beginKilling()
    {
        if (killing)
            return;
        killing = true;
        giveUp = QDeadlineTimer(GiveUpAfterKillMs);
    }

    // Runs the stop until the tree is gone or given up; on a thread of its own.
    void runStop()
    {
        QMutexLocker lock(&mutex);
        for (;;) {
            if (grace.hasExpired() || terminationHastened())
                beginKilling();
            if (!round())
                break;
            if (killing && giveUp.hasExpired()) {
                qCWarning(lcCore) << "Processes of a stopped program do not end even when killed; giving them up";
                break;
            }
            changed.wait(&mutex, RoundIntervalMs);
        }
        over = true;
        changed.wakeAll();
    }

    // Starts the thread of the stop unless it runs. Under the lock.
    void ensureStopThread(const std::shared_ptr<State> &self)
    {
        if (stopThread.joinable())
            return;
        stopThread = std::thread([self] { self->runStop(); });
    }

    // Reaps the members that are this process's children and have ended (the program is
    // its QProcess's to reap), and lets go of every member. Under the lock.
    void release()
    {
        for (const Member &member : std::as_const(members)) {
            if (!member.program && hasEnded(member.fd)) {
                siginfo_t info = {};
                // Only a child of this process is reaped; for any other this fails.
                ::waitid(P_PIDFD, id_t(member.fd), &info, WEXITED | WNOHANG);
            }
            closeFd(member.fd);
        }
        members.clear();
    }

    QMutex mutex;
    QWaitCondition changed;
    QByteArray markEntry;
    QHash<pid_t, Member> members;
    bool started = false;
    bool stopAsked = false;
    bool killAsked = false;
    bool stopping = false;
    bool killing = false;
    bool over = false;
    bool finished = false;
    QDeadlineTimer grace{QDeadlineTimer::Forever};
    QDeadlineTimer giveUp{QDeadlineTimer::Forever};
    std::thread stopThread;
};

ProgramTree::ProgramTree(QProcess *process)
    : m_process(process), m_state(std::make_shared<State>())
{
    becomeChildSubreaper();
    reapEndedDetachedPrograms();
    m_state->markEntry = QByteArray(MarkVariable) + '=' + newMarkValue();
    m_process->setStandardInputFile(QProcess::nullDevice());
    const mode_t mask = mode_t(processUmask());
    const pid_t parent = ::getpid();
    // Only async-signal-safe calls: the child of a threaded process runs this.
    m_process->setChildProcessModifier([mask, parent] {
        ::umask(mask);
        ::setpgid(0, 0);
        ::signal(SIGTTIN, SIG_IGN);
        ::signal(SIGTTOU, SIG_IGN);
        // Tied to the thread that forked; when that thread (or all of this process) is
        // gone already, the program does not run at all.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::raise(SIGKILL);
    });
}

ProgramTree::~ProgramTree()
{
    finish();
}

void ProgramTree::start(const QString &program, const QStringList &arguments, QIODevice::OpenMode mode)
{
    QProcessEnvironment environment = m_process->processEnvironment();
    if (environment.isEmpty())
        environment = QProcessEnvironment::systemEnvironment();
    const qsizetype equals = m_state->markEntry.indexOf('=');
    environment.insert(QString::fromLatin1(m_state->markEntry.left(equals)),
                       QString::fromLatin1(m_state->markEntry.mid(equals + 1)));
    m_process->setProcessEnvironment(environment);
    m_process->start(program, arguments, mode);
    const pid_t pid = pid_t(m_process->processId());
    if (pid <= 0)
        return;
    // Before this thread returns to its QProcess, which alone reaps the program: the id
    // still names it.
    const int fd = openProcessFd(pid);
    if (fd < 0) {
        qCWarning(lcCore) << "Cannot take hold of the program" << program << ":" << std::strerror(errno)
                          << "- it cannot be stopped";
        return;
    }
    QMutexLocker lock(&m_state->mutex);
    m_state->members.insert(pid, State::Member{fd, true});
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
    m_state->grace = QDeadlineTimer(ProgramStopGraceMs);
    if (terminationHastened())
        m_state->beginKilling();
    m_state->round();
    m_state->ensureStopThread(m_state);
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
    m_state->round();
    m_state->ensureStopThread(m_state);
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

void ProgramTree::finish()
{
    QMutexLocker lock(&m_state->mutex);
    if (m_state->finished)
        return;
    m_state->finished = true;
    if (m_state->started && !m_state->stopping) {
        const auto program = std::find_if(m_state->members.cbegin(), m_state->members.cend(),
                                           [](const State::Member &member) { return member.program; });
        if (program != m_state->members.cend() && !hasEnded(program->fd)) {
            // Given up while it runs: it goes with everything it started.
            m_state->stopping = true;
            m_state->beginKilling();
            m_state->round();
            m_state->ensureStopThread(m_state);
        }
    }
    while (m_state->stopThread.joinable() && !m_state->over)
        m_state->changed.wait(&m_state->mutex);
    std::thread stopThread = std::move(m_state->stopThread);
    m_state->release();
    lock.unlock();
    if (stopThread.joinable())
        stopThread.join();
}

} // namespace Instora::Core
