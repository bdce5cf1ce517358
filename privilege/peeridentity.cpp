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

bool startWithPrivilegeTool(const QString &tool, const QString &program,
                            const QStringList &arguments)
{
    // The tool runs the program as root and returns once it ends; the privileged
    // server detaches at once, so this waits for the dialog, not for the server.
    QProcess process;
    process.setProgram(tool);
    process.setArguments(QStringList{QFileInfo(program).absoluteFilePath()} + arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    Core::applyIntendedUmaskToChild(&process);
    process.start();
    if (!process.waitForStarted(-1) || !process.waitForFinished(-1))
        return false;
    if (process.exitStatus() != QProcess::NormalExit)
        return false;
    const int code = process.exitCode();
    if (code == PkexecDismissed || code == PkexecNotAuthorized)
        qCWarning(lcService).noquote() << "Administrator rights for" << program << "were refused";
    return code == 0;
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

bool AdminAuthorization::execute(const QString &program, const QStringList &arguments)
{
    Starter starter;
    QString tool;
    {
        QMutexLocker locker(&seams().lock);
        starter = seams().starter;
        tool = seams().privilegeTool;
    }
    if (starter)
        return starter(program, arguments);

    if (::geteuid() == 0)
        return Core::startDetached(QFileInfo(program).absoluteFilePath(), arguments, QString());
    if (!QFileInfo(tool).isExecutable()) {
        qCWarning(lcService).noquote()
            << "Cannot start" << program
            << "with administrator rights: the privilege tool" << tool << "is not available";
        return false;
    }
    return startWithPrivilegeTool(tool, program, arguments);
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
