#include "privilege/peeridentity.h"

#include "core/logging.h"
#include "core/processutils.h"
#include "ipc/peeruid.h"

#include <QFileInfo>
#include <QMutex>
#include <QProcess>

#include <unistd.h>

namespace Instora::PrivilegeManager {

namespace {

struct StartSeams
{
    QMutex lock;
    AdminAuthorization::Starter starter;
    QString privilegeTool = QStringLiteral("/usr/bin/pkexec");
};

StartSeams &seams()
{
    static StartSeams s;
    return s;
}

// pkexec's own exit codes: the user dismissed the dialog, or was not authorised.
constexpr int PkexecDismissed = 126;
constexpr int PkexecNotAuthorized = 127;

// Runs the program, hands it the input on its standard input and waits until its first
// process ends. The privileged server reports by that exit code whether it listens (it
// detaches only afterwards), so this waits for the tool's dialog and the server's
// start, not for the server.
int runAndWait(const QString &executable, const QStringList &arguments, const QByteArray &input,
               const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProgram(executable);
    process.setArguments(arguments);
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    Core::applyIntendedUmaskToChild(&process);
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(-1))
        return -1;
    // The pipe's end here is closed as soon as the input has gone into it.
    if (!input.isEmpty() && (process.write(input) != input.size() || !process.waitForBytesWritten(-1)))
        qCWarning(lcService).noquote() << "Cannot hand its input to" << executable;
    process.closeWriteChannel();
    if (!process.waitForFinished(-1))
        return -1;
    const QString failure = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    if (!failure.isEmpty())
        qCWarning(lcService).noquote() << failure;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

PeerIdentity PeerIdentity::fromString(const QString &text)
{
    bool ok = false;
    const uint uid = text.toUInt(&ok, 10);
    if (!ok)
        return PeerIdentity();
    return PeerIdentity(QString::number(uid));
}

PeerIdentity PeerIdentity::ofCurrentProcess()
{
    return PeerIdentity(QString::number(::geteuid()));
}

PeerIdentity PeerIdentity::ofSocketPeer(qint64 socketDescriptor)
{
    const std::optional<uid_t> uid = IPC::peerUid(qintptr(socketDescriptor));
    return uid ? PeerIdentity(QString::number(*uid)) : PeerIdentity();
}

bool PeerIdentity::isPrivilegedSocketPeer(qint64 socketDescriptor)
{
    return fromString(QStringLiteral("0")).matches(ofSocketPeer(socketDescriptor));
}

bool PeerIdentity::matches(const PeerIdentity &other) const
{
    return !m_uid.isEmpty() && m_uid == other.m_uid;
}

bool AdminAuthorization::execute(const QString &program, const QStringList &arguments,
                                 const QByteArray &input)
{
    // Before the pipe that carries the key exists: other processes of this account must
    // not read it from our end of the pipe, nor from our memory, during the dialog or
    // the session that follows.
    Core::hideFromOtherProcessesOfAccount();
    Starter starter;
    QString tool;
    {
        QMutexLocker locker(&seams().lock);
        starter = seams().starter;
        tool = seams().privilegeTool;
    }
    if (starter)
        return starter(program, arguments, input);

    const QString absolute = QFileInfo(program).absoluteFilePath();
    if (::geteuid() == 0) {
        // The accounts a sudo or pkexec start of this process names are not the ones the
        // started server must accept: its request names the requester.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("PKEXEC_UID"));
        environment.remove(QStringLiteral("SUDO_UID"));
        return runAndWait(absolute, arguments, input, environment) == 0;
    }
    if (!QFileInfo(tool).isExecutable()) {
        qCWarning(lcService).noquote()
            << "Cannot start" << program
            << "with administrator rights: the privilege tool" << tool << "is not available";
        return false;
    }
    const int code = runAndWait(tool, QStringList{absolute} + arguments, input,
                                QProcessEnvironment::systemEnvironment());
    if (code == PkexecDismissed || code == PkexecNotAuthorized)
        qCWarning(lcService).noquote() << "Administrator rights for" << program << "were refused";
    return code == 0;
}

bool AdminAuthorization::privilegeToolMissing()
{
    QString tool;
    {
        QMutexLocker locker(&seams().lock);
        if (seams().starter)
            return false;
        tool = seams().privilegeTool;
    }
    return ::geteuid() != 0 && !QFileInfo(tool).isExecutable();
}

PeerIdentity AdminAuthorization::requester(const QString &text)
{
    const uid_t real = ::getuid();
    if (real != 0)
        return PeerIdentity::fromString(QString::number(real));
    for (const char *variable : {"PKEXEC_UID", "SUDO_UID"}) {
        const PeerIdentity named = PeerIdentity::fromString(qEnvironmentVariable(variable));
        if (!named.isEmpty())
            return named;
    }
    return PeerIdentity::fromString(text);
}

void AdminAuthorization::setStarterForTesting(Starter starter)
{
    QMutexLocker locker(&seams().lock);
    seams().starter = std::move(starter);
}

void AdminAuthorization::setPrivilegeToolForTesting(const QString &path)
{
    QMutexLocker locker(&seams().lock);
    seams().privilegeTool = path.isEmpty() ? QStringLiteral("/usr/bin/pkexec") : path;
}

} // namespace Instora::PrivilegeManager
