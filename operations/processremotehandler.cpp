#include "operations/processremotehandler.h"

#include "core/logging.h"
#include "core/processutils.h"
#include "operations/processprotocol.h"
#include "operations/processsignalreceiver.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <csignal>
#include <functional>

#include <sys/prctl.h>
#include <unistd.h>

namespace Instora::Operations {

namespace Protocol = ProcessProtocol;

namespace {

// What a program started with the server's rights runs with: the server's own
// environment (its account's HOME, a trusted PATH), and of the client's only the
// language, locale and time zone. Nothing of the user's (BASH_ENV, PYTHONPATH, XDG_*,
// HOME) reaches a program that runs as root.
QProcessEnvironment elevatedEnvironment(const QStringList &clientEnvironment)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &entry : clientEnvironment) {
        const qsizetype equals = entry.indexOf(QLatin1Char('='));
        if (equals <= 0)
            continue;
        const QString name = entry.left(equals);
        if (name == QLatin1String("LANG") || name == QLatin1String("TZ") || name.startsWith(QLatin1String("LC_")))
            environment.insert(name, entry.mid(equals + 1));
    }
    return environment;
}

// The most standard output kept for the wrapper between two of its reads; a program
// that writes more in the meantime loses the earlier part, not the server its memory.
constexpr qsizetype UncollectedOutputBytes = 1024 * 1024;
// Each read then answers at once with less than a chunk, which tells the wrapper it has all.
static_assert(UncollectedOutputBytes < Protocol::OutputChunkBytes && Protocol::ErrorTailBytes < Protocol::OutputChunkBytes);

} // namespace

ProcessRemoteHandler::ProcessRemoteHandler()
    : m_output(UncollectedOutputBytes), m_error(Protocol::ErrorTailBytes)
{
}

ProcessRemoteHandler::~ProcessRemoteHandler()
{
    discard();
}

void ProcessRemoteHandler::discard()
{
    // The receiver first, so that the ending program records nothing any more.
    delete m_receiver;
    m_receiver = nullptr;
    if (m_process && m_process->state() != QProcess::NotRunning) {
        // Nobody waits for the program any more: it ends with everything it started.
        Core::signalProcessGroup(m_group, SIGKILL);
    } else if (m_stopping) {
        // Stopped, and the program has ended: what it started gets the rest of the grace.
        Core::waitForProcessGroupsToEnd({m_group}, m_stopGrace);
        Core::signalProcessGroup(m_group, SIGKILL);
    }
    m_stopping = false;
    m_group = 0;
    delete m_process;
    m_process = nullptr;
}

void ProcessRemoteHandler::killGroupAfterGrace()
{
    if (!m_stopping || !m_stopGrace.hasExpired())
        return;
    m_stopping = false;
    Core::signalProcessGroup(m_group, SIGKILL);
}

QString ProcessRemoteHandler::type() const
{
    return QString(Protocol::QProcess);
}

QString ProcessRemoteHandler::signalPollCommand() const
{
    return QString(Protocol::GetQProcessSignals);
}

void ProcessRemoteHandler::handleCreate()
{
    discard();
    m_process = new QProcess;
    // A stranger's program, run as the local road runs it: no input, no stop by a
    // terminal, a process group of its own.
    Core::runAsForeignProgram(m_process);
    // A program of the server ends with it: a killed server must not leave a program
    // running as root that nobody waits for.
    const std::function<void()> foreign = m_process->childProcessModifier();
    const pid_t server = ::getpid();
    m_process->setChildProcessModifier([foreign, server] {
        if (foreign)
            foreign();
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != server)
            ::raise(SIGKILL);
    });
    m_receiver = new ProcessSignalReceiver(m_process);
    m_hasStarted = false;
    m_endNotWaitedFor = false;
    // Tied to the receiver: discard() deletes it first, so an ending program changes
    // nothing any more.
    QObject::connect(m_process, &QProcess::started, m_receiver, [this] { m_hasStarted = true; });
    QObject::connect(m_process, &QProcess::finished, m_receiver,
                     [this] { m_endNotWaitedFor = true; });
    m_output.clear();
    m_error.clear();
    QObject::connect(m_process, &QProcess::readyReadStandardOutput, m_receiver,
                     [this] { m_output.append(m_process->readAllStandardOutput()); });
    QObject::connect(m_process, &QProcess::readyReadStandardError, m_receiver,
                     [this] { m_error.append(m_process->readAllStandardError()); });
}

QList<QVariant> ProcessRemoteHandler::takeSignals()
{
    return m_receiver ? m_receiver->takeSignals() : QList<QVariant>();
}

void ProcessRemoteHandler::answerWithoutProcess(PrivilegeManager::RemoteServerReply *reply,
                                                const QString &command)
{
    qCWarning(lcService) << "QProcess command before Create:" << command;
    if (command == Protocol::State || command == Protocol::ExitCode
        || command == Protocol::ExitStatus)
        reply->send(0);
    else if (command == Protocol::ReadAll || command == Protocol::ReadAllStandardError)
        reply->send(QByteArray());
    else if (command == Protocol::ErrorString)
        reply->send(QString());
    else if (command == Protocol::WaitForStarted || command == Protocol::WaitForFinished
             || command == Protocol::StartDetached)
        reply->send(false);
}

void ProcessRemoteHandler::handleCommand(PrivilegeManager::RemoteServerReply *reply,
                                         const QString &command, QDataStream &arguments)
{
    if (!m_process) {
        answerWithoutProcess(reply, command);
        return;
    }
    killGroupAfterGrace();

    if (command == Protocol::SetWorkingDirectory) {
        QString dir;
        arguments >> dir;
        m_process->setWorkingDirectory(dir);
    } else if (command == Protocol::SetEnvironment) {
        QStringList environment;
        arguments >> environment;
        m_process->setProcessEnvironment(elevatedEnvironment(environment));
    } else if (command == Protocol::SetProcessChannelMode) {
        int mode = 0;
        arguments >> mode;
        m_process->setProcessChannelMode(QProcess::ProcessChannelMode(mode));
    } else if (command == Protocol::Start) {
        QString program;
        QStringList programArguments;
        int mode = 0;
        arguments >> program >> programArguments >> mode;
        if (m_process->state() == QProcess::NotRunning) {
            m_hasStarted = false;
            m_endNotWaitedFor = false;
            // What an earlier program left behind after its stop ends now.
            if (m_stopping) {
                Core::signalProcessGroup(m_group, SIGKILL);
                m_stopping = false;
            }
            m_process->start(program, programArguments, QIODevice::OpenMode::fromInt(mode));
            // Remembered from the start: the stop reaches the group also once the
            // program itself has ended.
            m_group = Core::adoptProcessGroup(m_process->processId());
        }
    } else if (command == Protocol::WaitForStarted) {
        int msecs = 0;
        arguments >> msecs;
        // Past "Starting" already: QProcess would answer false for a program that has
        // ended meanwhile, though it did start.
        if (m_process->state() == QProcess::Starting)
            reply->send(m_process->waitForStarted(msecs));
        else
            reply->send(m_hasStarted);
    } else if (command == Protocol::WaitForFinished) {
        int msecs = 0;
        arguments >> msecs;
        // An end the server handled on its own counts for the first wait after it, as
        // it would have in the caller's own process.
        bool finished = false;
        if (m_process->state() != QProcess::NotRunning) {
            // While stopping, not past the grace: then the group is killed.
            if (m_stopping) {
                const qint64 grace = std::max<qint64>(m_stopGrace.remainingTime(), 0);
                msecs = int(msecs < 0 ? grace : std::min<qint64>(msecs, grace));
            }
            finished = m_process->waitForFinished(msecs);
            killGroupAfterGrace();
        } else {
            finished = m_endNotWaitedFor;
        }
        if (finished)
            m_endNotWaitedFor = false;
        reply->send(finished);
    } else if (command == Protocol::Terminate) {
        // The program and what it started; after the grace the whole group is killed,
        // whether or not the program itself has ended by then.
        Core::signalProcessGroup(m_group, SIGTERM);
        // The program itself also if it has left its group.
        m_process->terminate();
        if (!m_stopping && m_group > 0) {
            m_stopping = true;
            m_stopGrace = QDeadlineTimer(Core::ProgramStopGraceMs);
        }
    } else if (command == Protocol::Kill) {
        Core::signalProcessGroup(m_group, SIGKILL);
        m_process->kill();
        m_stopping = false;
    } else if (command == Protocol::ExitCode) {
        reply->send(m_process->exitCode());
    } else if (command == Protocol::ExitStatus) {
        reply->send(int(m_process->exitStatus()));
    } else if (command == Protocol::State) {
        reply->send(int(m_process->state()));
    } else if (command == Protocol::ReadAll) {
        // What has come since the last read, and what is still in the pipe, up to the
        // bound.
        m_output.append(m_process->readAllStandardOutput());
        reply->send(m_output.take());
    } else if (command == Protocol::ReadAllStandardError) {
        m_error.append(m_process->readAllStandardError());
        reply->send(m_error.take());
    } else if (command == Protocol::ErrorString) {
        reply->send(m_process->errorString());
    } else if (command == Protocol::StartDetached) {
        QString program;
        QStringList programArguments;
        QString dir;
        arguments >> program >> programArguments >> dir;
        // Nobody reads a detached program's output: it goes to the null device.
        reply->send(Core::startDetachedDiscardingOutput(program, programArguments, dir));
    } else {
        qCDebug(lcService) << "Unknown QProcess command:" << command;
    }
}

PrivilegeManager::HandlerFactory processHandlerFactory()
{
    return [] { return new ProcessRemoteHandler; };
}

} // namespace Instora::Operations
