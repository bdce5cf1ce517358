#include "operations/processremotehandler.h"

#include "core/logging.h"
#include "core/processutils.h"
#include "operations/processprotocol.h"
#include "operations/processsignalreceiver.h"

#include <QProcess>

namespace Instora::Operations {

namespace Protocol = ProcessProtocol;

ProcessRemoteHandler::~ProcessRemoteHandler()
{
    discard();
}

void ProcessRemoteHandler::discard()
{
    // The receiver first, so that the ending program records nothing any more.
    delete m_receiver;
    m_receiver = nullptr;
    delete m_process;
    m_process = nullptr;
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
    Core::applyIntendedUmaskToChild(m_process);
    m_receiver = new ProcessSignalReceiver(m_process);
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
        m_process->setEnvironment(environment);
    } else if (command == Protocol::SetProcessChannelMode) {
        int mode = 0;
        arguments >> mode;
        m_process->setProcessChannelMode(QProcess::ProcessChannelMode(mode));
    } else if (command == Protocol::Start) {
        QString program;
        QStringList programArguments;
        int mode = 0;
        arguments >> program >> programArguments >> mode;
        m_process->start(program, programArguments, QIODevice::OpenMode::fromInt(mode));
    } else if (command == Protocol::WaitForStarted) {
        int msecs = 0;
        arguments >> msecs;
        reply->send(m_process->waitForStarted(msecs));
    } else if (command == Protocol::WaitForFinished) {
        int msecs = 0;
        arguments >> msecs;
        reply->send(m_process->waitForFinished(msecs));
    } else if (command == Protocol::Terminate) {
        m_process->terminate();
    } else if (command == Protocol::Kill) {
        m_process->kill();
    } else if (command == Protocol::ExitCode) {
        reply->send(m_process->exitCode());
    } else if (command == Protocol::ExitStatus) {
        reply->send(int(m_process->exitStatus()));
    } else if (command == Protocol::State) {
        reply->send(int(m_process->state()));
    } else if (command == Protocol::ReadAll) {
        reply->send(m_process->readAll());
    } else if (command == Protocol::ReadAllStandardError) {
        reply->send(m_process->readAllStandardError());
    } else if (command == Protocol::ErrorString) {
        reply->send(m_process->errorString());
    } else if (command == Protocol::StartDetached) {
        QString program;
        QStringList programArguments;
        QString dir;
        arguments >> program >> programArguments >> dir;
        reply->send(Core::startDetached(program, programArguments, dir));
    } else {
        qCDebug(lcService) << "Unknown QProcess command:" << command;
    }
}

PrivilegeManager::HandlerFactory processHandlerFactory()
{
    return [] { return new ProcessRemoteHandler; };
}

} // namespace Instora::Operations
