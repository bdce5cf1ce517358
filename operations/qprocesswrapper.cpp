#include "operations/qprocesswrapper.h"

#include "core/processutils.h"
#include "privilege/remoteclient.h"

namespace Instora::Operations {

QProcessWrapper::QProcessWrapper(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<QProcess::ExitStatus>();
    qRegisterMetaType<QProcess::ProcessError>();
    qRegisterMetaType<QProcess::ProcessState>();

    connect(&m_process, &QProcess::started, this, &QProcessWrapper::started);
    connect(&m_process, &QProcess::finished, this, &QProcessWrapper::finished);
    connect(&m_process, &QProcess::errorOccurred, this, &QProcessWrapper::errorOccurred);
    connect(&m_process, &QProcess::readyRead, this, &QProcessWrapper::readyRead);
    connect(&m_timer, &QTimer::timeout, this, &QProcessWrapper::processSignals);

    Core::applyIntendedUmaskToChild(&m_process);

    if (PrivilegeManager::RemoteClient::instance()->isRoutingEnabled()) {
        m_timer.setInterval(250);
        m_timer.start();
    }
}

QProcessWrapper::~QProcessWrapper()
{
    m_timer.stop();
    // A program that still runs is ended with its wrapper.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

void QProcessWrapper::setWorkingDirectory(const QString &dir)
{
    m_process.setWorkingDirectory(dir);
}

void QProcessWrapper::setProcessEnvironment(const QProcessEnvironment &environment)
{
    m_process.setProcessEnvironment(environment);
}

void QProcessWrapper::setProcessChannelMode(QProcess::ProcessChannelMode mode)
{
    m_process.setProcessChannelMode(mode);
}

void QProcessWrapper::start(const QString &program, const QStringList &arguments,
                            QIODevice::OpenMode mode)
{
    m_process.start(program, arguments, mode);
}

bool QProcessWrapper::waitForStarted(int msecs)
{
    return m_process.waitForStarted(msecs);
}

bool QProcessWrapper::waitForFinished(int msecs)
{
    return m_process.waitForFinished(msecs);
}

void QProcessWrapper::terminate()
{
    m_process.terminate();
}

void QProcessWrapper::kill()
{
    m_process.kill();
}

int QProcessWrapper::exitCode() const
{
    return m_process.exitCode();
}

QProcess::ExitStatus QProcessWrapper::exitStatus() const
{
    return m_process.exitStatus();
}

QProcess::ProcessState QProcessWrapper::state() const
{
    return m_process.state();
}

QByteArray QProcessWrapper::readAll()
{
    return m_process.readAll();
}

QByteArray QProcessWrapper::readAllStandardError()
{
    return m_process.readAllStandardError();
}

QString QProcessWrapper::errorString() const
{
    return m_process.errorString();
}

bool QProcessWrapper::startDetached(const QString &program, const QStringList &arguments,
                                    const QString &workingDirectory)
{
    return Core::startDetached(program, arguments, workingDirectory);
}

void QProcessWrapper::processSignals()
{
}

} // namespace Instora::Operations
