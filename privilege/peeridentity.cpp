#include "privilege/peeridentity.h"

#include "core/logging.h"
#include "core/paths.h"
#include "core/processutils.h"
#include "core/rootchain.h"
#include "ipc/peeruid.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>

#include <optional>

#include <sys/stat.h>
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
               const QProcessEnvironment &environment, QString *failure)
{
    QProcess process;
    process.setProgram(executable);
    process.setArguments(arguments);
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    Core::applyIntendedUmaskToChild(&process);
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(-1)) {
        *failure = process.errorString();
        return -1;
    }
    // The pipe's end here is closed as soon as the input has gone into it.
    if (!input.isEmpty() && (process.write(input) != input.size() || !process.waitForBytesWritten(-1)))
        qCWarning(lcService).noquote() << "Cannot hand its input to" << executable;
    process.closeWriteChannel();
    if (!process.waitForFinished(-1)) {
        *failure = process.errorString();
        return -1;
    }
    const QString said = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    if (!said.isEmpty())
        qCWarning(lcService).noquote() << said;
    if (process.exitStatus() != QProcess::NormalExit) {
        *failure = QStringLiteral("it ended by a signal");
        return -1;
    }
    // Its last word says why, when it said anything.
    const QString last = said.section(QLatin1Char('\n'), -1).trimmed();
    *failure = last.isEmpty() ? QStringLiteral("it ended with exit code %1").arg(process.exitCode()) : last;
    return process.exitCode();
}

// The program as it lies on the disk, when it and the chain above it can be changed by
// nobody but root and `requester`; the reason otherwise.
std::optional<QString> programForRights(const QString &program, uint requester, QString *resolved)
{
    const QString named = QFileInfo(program).absoluteFilePath();
    *resolved = Core::resolvedPath(named);
    struct stat info {};
    if (::stat(QFile::encodeName(*resolved).constData(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return QStringLiteral("the installer \"%1\" is not a file that can be run")
            .arg(QDir::toNativeSeparators(named));
    }
    // Judged as named: a link on the way is judged where it stands, and what it leads to
    // on the resolved path.
    if (const std::optional<QString> foreign = Core::foreignWriterInChain(named, requester, Core::ChainEnd::Program)) {
        return QStringLiteral("%1, so the installer \"%2\" is not run with administrator rights; move the "
                              "installer to a folder only you and the administrator can change")
            .arg(*foreign, QDir::toNativeSeparators(*resolved));
    }
    return std::nullopt;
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
                                 const QByteArray &input, QString *failure)
{
    const auto fail = [failure](const QString &reason) {
        if (failure)
            *failure = reason;
        return false;
    };
    // Before the pipe that carries the key exists: other processes of this account must
    // not read it from our end of the pipe, nor from our memory, during the dialog or
    // the session that follows.
    Core::hideFromOtherProcessesOfAccount();
    // The program root runs is judged like every other, before anybody is asked, for the
    // account that asks (root itself when nothing names another).
    const PeerIdentity asking = requester(QString());
    const uint account = asking.isEmpty() ? 0 : asking.toString().toUInt();
    QString resolved;
    if (const std::optional<QString> refusal = programForRights(program, account, &resolved)) {
        qCWarning(lcService).noquote() << "Not asking for administrator rights:" << *refusal;
        return fail(*refusal);
    }
    Starter starter;
    QString tool;
    {
        QMutexLocker locker(&seams().lock);
        starter = seams().starter;
        tool = seams().privilegeTool;
    }
    if (starter)
        return starter(resolved, arguments, input);

    if (::geteuid() == 0) {
        // The accounts a sudo or pkexec start of this process names are not the ones the
        // started server must accept: its request names the requester.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("PKEXEC_UID"));
        environment.remove(QStringLiteral("SUDO_UID"));
        QString said;
        if (runAndWait(resolved, arguments, input, environment, &said) == 0)
            return true;
        return fail(QStringLiteral("the privileged copy of \"%1\" did not start: %2").arg(resolved, said));
    }
    if (!QFileInfo(tool).isExecutable()) {
        qCWarning(lcService).noquote()
            << "Cannot start" << resolved
            << "with administrator rights: the privilege tool" << tool << "is not available";
        return fail(QStringLiteral("the privilege tool \"%1\" is not available").arg(tool));
    }
    QString said;
    const int code = runAndWait(tool, QStringList{resolved} + arguments, input,
                                QProcessEnvironment::systemEnvironment(), &said);
    if (code == 0)
        return true;
    if (code == PkexecDismissed || code == PkexecNotAuthorized) {
        qCWarning(lcService).noquote() << "Administrator rights for" << resolved << "were refused";
        return fail(QStringLiteral("the request for them was dismissed or not authorised"));
    }
    return fail(QStringLiteral("the privileged copy of \"%1\" did not start: %2").arg(resolved, said));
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
