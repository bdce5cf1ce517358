#include "operations/processremotehandler.h"

#include "core/logging.h"
#include "core/processutils.h"
#include "core/programtree.h"
#include "operations/processprotocol.h"
#include "operations/processsignalreceiver.h"
#include "operations/rootprogram.h"

#include <QProcess>
#include <QProcessEnvironment>


namespace Instora::Operations {

namespace Protocol = ProcessProtocol;

namespace {

bool isLocaleOrTimeZone(const QString &name)
{
    return name == QLatin1String("LANG") || name == QLatin1String("LANGUAGE") || name == QLatin1String("TZ")
        || name.startsWith(QLatin1String("LC_"));
}

// Whether a locale or time-zone value names no file of the user's choosing. The C library
// loads a locale given as a path, and a time zone from whatever file TZ names, and a
// program that runs as root would parse it. As the privilege tools do: a locale value
// holds no "/" and no ".."; a time zone is a rule, or a zone named relative to the
// system's zone folder (no "/" first, after an optional ":", and no "..").
bool namesNoUserFile(const QString &name, const QString &value)
{
    if (value.contains(QLatin1String("..")))
        return false;
    if (name != QLatin1String("TZ"))
        return !value.contains(QLatin1Char('/'));
    return !QStringView(value).mid(value.startsWith(QLatin1Char(':')) ? 1 : 0).startsWith(QLatin1Char('/'));
}

// What a program started with the server's rights runs with: the server's own
// environment (its account's HOME, a trusted PATH), and of the client's only the
// language, locale and time zone. Nothing of the user's (BASH_ENV, PYTHONPATH, XDG_*,
// HOME) reaches a program that runs as root, and no locale or time-zone value that names
// a file, the client's or one the server was started with.
QProcessEnvironment elevatedEnvironment(const QStringList &clientEnvironment)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &name : environment.keys()) {
        if (isLocaleOrTimeZone(name) && !namesNoUserFile(name, environment.value(name)))
            environment.remove(name);
    }
    for (const QString &entry : clientEnvironment) {
        const qsizetype equals = entry.indexOf(QLatin1Char('='));
        if (equals <= 0)
            continue;
        const QString name = entry.left(equals);
        const QString value = entry.mid(equals + 1);
        if (isLocaleOrTimeZone(name) && name != QLatin1String("LANGUAGE") && namesNoUserFile(name, value))
            environment.insert(name, value);
    }
    return environment;
}

// The most standard output kept for the wrapper between two of its reads; a program
// that writes more in the meantime loses the earlier part, not the server its memory.
constexpr qsizetype UncollectedOutputBytes = 1024 * 1024;
// Each read then answers at once with less than a chunk, which tells the wrapper it has all.
static_assert(UncollectedOutputBytes < Protocol::OutputChunkBytes && Protocol::ErrorTailBytes < Protocol::OutputChunkBytes);

} // namespace

ProcessRemoteHandler::ProcessRemoteHandler(uint servedAccount)
    : m_servedAccount(servedAccount), m_output(UncollectedOutputBytes), m_error(Protocol::ErrorTailBytes)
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
    // Nobody waits for the program any more: one that still runs ends with everything it
    // started; of a stopped one, what is left gets the rest of its grace.
    m_program.reset();
    delete m_process;
    m_process = nullptr;
    m_reached.reset();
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
    // A stranger's program, run as the local road runs it (no input, no stop by a
    // terminal, a process group of its own, ended with the server: a killed server must
    // not leave a program running as root that nobody waits for).
    m_program = std::make_unique<Core::ProgramTree>(m_process);
    m_refusal.clear();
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
            if (m_program->isStarted()) {
                // What an earlier program left behind after its stop ends now; one that
                // ended on its own is not this handler's any more.
                if (m_program->isStopping())
                    m_program->kill();
                m_program = std::make_unique<Core::ProgramTree>(m_process);
            }
            // Reached exactly as given, and started through what was reached.
            m_refusal.clear();
            const QString workingDirectory = m_process->workingDirectory();
            m_reached = RootProgram::reach(program, workingDirectory, m_servedAccount, &m_refusal);
            if (!m_reached) {
                qCWarning(lcService).noquote() << "Cannot start" << program << ":" << m_refusal;
                m_receiver->onErrorOccurred(QProcess::FailedToStart);
                return;
            }
            m_process->setWorkingDirectory(m_reached->workingDirectory());
            m_program->start(m_reached->program(), programArguments, QIODevice::OpenMode::fromInt(mode));
            m_process->setWorkingDirectory(workingDirectory);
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
            finished = m_process->waitForFinished(msecs);
        } else {
            finished = m_endNotWaitedFor;
        }
        if (finished)
            m_endNotWaitedFor = false;
        reply->send(finished);
    } else if (command == Protocol::Terminate) {
        // The program and what it started; after the grace what is left is killed.
        m_program->terminate();
    } else if (command == Protocol::Kill) {
        m_program->kill();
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
        reply->send(m_refusal.isEmpty() ? m_process->errorString() : m_refusal);
    } else if (command == Protocol::StartDetached) {
        QString program;
        QStringList programArguments;
        QString dir;
        arguments >> program >> programArguments >> dir;
        // Reached as a program that is waited for; nobody reads a detached program's
        // output: it goes to the null device.
        QString refusal;
        const std::optional<RootProgram> reached = RootProgram::reach(program, dir, m_servedAccount, &refusal);
        if (!reached)
            qCWarning(lcService).noquote() << "Cannot start" << program << ":" << refusal;
        reply->send(reached
                    && Core::startDetachedDiscardingOutput(reached->detachedProgram(), programArguments,
                                                           reached->workingDirectory(), nullptr,
                                                           reached->detachedDescriptor()));
    } else {
        qCDebug(lcService) << "Unknown QProcess command:" << command;
    }
}

PrivilegeManager::HandlerFactory processHandlerFactory(uint servedAccount)
{
    return [servedAccount] { return new ProcessRemoteHandler(servedAccount); };
}

} // namespace Instora::Operations
