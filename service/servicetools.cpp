#include "service/servicetools.h"

#include "core/error.h"
#include "core/fileutils.h"
#include "core/installationrecord.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/regularfile.h"
#include "core/runonce.h"
#include "core/replacementfile.h"
#include "core/toolrecord.h"
#include "core/variablestore.h"
#include "service/installrequest_p.h"
#include "service/servicemanager.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Instora::Service {

namespace {

const QString ServiceInstallPathKey = QStringLiteral("serviceInstallPath");

// How long a copy of the tools waits for another program's copy to end.
constexpr int ToolsLockTimeoutMs = 10000;

// How many names beside a tool of the user's are tried for keeping it.
constexpr int KeptAsideNames = 100;

QString systemText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// What a copy does with the entry name in folder. It replaces nothing, the same bytes as
// the new copy (digest) or what an installation's record put there; it keeps aside a file
// or a link of the user's; anything else in its place (a folder) ends the copy.
enum class Taken { Replace, KeepAside, Refuse };

Taken whatIsAt(int folder, const QString &name, const QByteArray &digest, const QStringList &recorded)
{
    struct stat st;
    if (::fstatat(folder, QFile::encodeName(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Taken::Replace : Taken::Refuse;
    if (S_ISLNK(st.st_mode))
        return Taken::KeepAside;
    if (!S_ISREG(st.st_mode))
        return Taken::Refuse;
    const QByteArray present = Core::toolDigest(QStringLiteral("/proc/self/fd/%1/%2").arg(folder).arg(name));
    if (!present.isEmpty() && present == digest)
        return Taken::Replace;
    for (const QString &entry : recorded) {
        const Core::RecordedTool tool = Core::RecordedTool::fromEntry(entry);
        if (tool.name == name && (tool.digest.isEmpty() || (!present.isEmpty() && tool.digest == present)))
            return Taken::Replace;
    }
    return Taken::KeepAside;
}

// Moves the entry name of folder to a free name beside it ("<name>.orvo-old", then
// "<name>.orvo-old-2", ...), never over another entry. The new name, or nothing with the
// reason.
QString keepAside(int folder, const QString &name, QString *reason)
{
    for (int i = 1; i <= KeptAsideNames; ++i) {
        const QString aside = name + QStringLiteral(".orvo-old") + (i == 1 ? QString() : QStringLiteral("-%1").arg(i));
        if (::renameat2(folder, QFile::encodeName(name).constData(), folder, QFile::encodeName(aside).constData(),
                        RENAME_NOREPLACE)
            == 0)
            return aside;
        if (errno != EEXIST) {
            *reason = systemText(errno);
            return QString();
        }
    }
    *reason = QStringLiteral("no free name beside it");
    return QString();
}

// Copies the tool at source (a payload resource) over name in folder: the copy is made in
// a file without a name beside the old tool and takes its place only once whole and
// executable, so an install stopped during the copy leaves the working tool, and nothing
// else, in the folder. A tool of the user's in its place is kept aside first (*keptAs).
// False with the reason otherwise; *replaceFailed tells that the copy was whole but could
// not take the old tool's place.
bool copyTool(const QString &source, int folder, const QString &name, const QStringList &recorded,
              QByteArray *digest, QString *keptAs, QString *reason, bool *replaceFailed)
{
    *replaceFailed = false;
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        *reason = in.errorString();
        return false;
    }
    Core::ReplacementFile file;
    if (!file.open(folder, QFile::encodeName(name), 0700, reason))
        return false;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buffer;
    while (!in.atEnd()) {
        buffer = in.read(1024 * 1024);
        if (buffer.isEmpty() && in.error() != QFileDevice::NoError) {
            *reason = in.errorString();
            return false;
        }
        hash.addData(buffer);
        if (!file.write(buffer.constData(), buffer.size(), reason))
            return false;
    }
    if (::fchmod(file.handle(), 0755) != 0) {
        *reason = systemText(errno);
        return false;
    }
    *digest = hash.result().toHex();
    const Taken taken = whatIsAt(folder, name, *digest, recorded);
    if (taken == Taken::Refuse) {
        *replaceFailed = true;
        return false;
    }
    if (taken == Taken::KeepAside) {
        *keptAs = keepAside(folder, name, reason);
        if (keptAs->isEmpty()) {
            *replaceFailed = true;
            return false;
        }
    }
    if (!file.publish(true, reason)) {
        *replaceFailed = true;
        return false;
    }
    return true;
}

} // namespace

bool copyServiceTools(const QString &sourceFolder, const QString &targetFolder, const QString &lockPath,
                      const QStringList &recorded, ToolsCopy *result, QString *error)
{
    *result = ToolsCopy();
    try {
        if (!QDir().mkpath(targetFolder))
            throw Core::Error(QStringLiteral("Cannot create directory '%1'").arg(targetFolder));
        // Programs of the product copy their tools there one at a time, so that the tools
        // in the folder come from one installer. The lock file is opened like every file
        // of a name a user can change: something in its place that is no file, like a
        // holder that does not let go, ends the copy with a clear message, never a wait
        // without end. A folder in which no lock file can be made costs only the exclusion.
        Core::LockFile toolsLock(lockPath);
        if (Core::createDirectoryWithParents(QFileInfo(lockPath).absolutePath())
            && !Core::lockSharedState(toolsLock, ToolsLockTimeoutMs)) {
            throw Core::Error(toolsLock.failure() == Core::LockFile::Failure::HeldByAnother
                                  ? QStringLiteral("Cannot lock %1: another program of the product keeps copying its "
                                                   "tools")
                                        .arg(lockPath)
                                  : toolsLock.errorString());
        }
        const auto unlock = qScopeGuard([&toolsLock] { toolsLock.unlock(); });
        const int folder = ::open(QFile::encodeName(targetFolder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0)
            throw Core::Error(QStringLiteral("Cannot create directory '%1'").arg(targetFolder));
        const Core::UniqueFd folderCloser(folder);
        QDirIterator it(sourceFolder, QDir::Files | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            const QString source = it.next();
            const QString name = it.fileName();
            const QString target = targetFolder + QLatin1Char('/') + name;
            // A tool's name becomes a file name in the folder: one plain component only.
            if (!Core::isPlainFileName(name)) {
                throw Core::Error(QStringLiteral("Cannot copy file '%1' to '%2': %3")
                                      .arg(source, target, QStringLiteral("the name is not a plain file name")));
            }
            QString reason;
            QString keptAs;
            QByteArray digest;
            bool replaceFailed = false;
            const bool copied = copyTool(source, folder, name, recorded, &digest, &keptAs, &reason, &replaceFailed);
            if (!keptAs.isEmpty())
                result->keptAside.append({target, targetFolder + QLatin1Char('/') + keptAs});
            if (!copied) {
                if (replaceFailed) {
                    throw Core::Error(QStringLiteral("Cannot install: '%1' cannot be overwritten. Close all running "
                                                     "Orvo tools and check you have write permissions to the "
                                                     "installation directory.")
                                          .arg(name));
                }
                throw Core::Error(QStringLiteral("Cannot copy file '%1' to '%2': %3").arg(source, target, reason));
            }
            result->copied.append(Core::RecordedTool{name, digest}.entry());
        }
        return true;
    } catch (const Core::Error &caught) {
        if (error)
            *error = caught.message();
        return false;
    }
}

bool ServiceManager::installBundledBinaries(const QString &targetFolder, QString *error, QStringList *installed)
{
    ToolsCopy copy;
    const bool copied = copyToolsInto(targetFolder, QString(), &copy, error);
    if (installed) {
        installed->clear();
        for (const QString &entry : std::as_const(copy.copied))
            installed->append(Core::RecordedTool::fromEntry(entry).name);
    }
    return copied;
}

bool ServiceManager::copyToolsInto(const QString &targetFolder, const QString &installRoot, ToolsCopy *copy,
                                   QString *error)
{
    // What every installation's record says it put there, this one's included.
    m_journal.refreshIfChanged();
    QStringList roots = m_journal.installationRoots();
    if (!installRoot.isEmpty())
        roots.append(installRoot);
    QStringList recorded;
    for (const QString &root : std::as_const(roots))
        recorded += Core::InstallationRecord(root).tools();
    const QString lockPath = QFileInfo(Core::installationJournalPath()).absolutePath() + QStringLiteral("/tools.lock");
    QString reason;
    if (!copyServiceTools(QStringLiteral("installer://data/"), targetFolder, lockPath, recorded, copy, &reason)) {
        if (error)
            *error = QStringLiteral("Cannot write binary file to disk: ") + reason;
        return false;
    }
    m_settings.setValue(ServiceInstallPathKey, targetFolder, Storage::SettingsStore::Persistent);
    if (!m_settings.save()) {
        qCWarning(lcService) << "Failed to persist serviceInstallPath to shared settings; service may not be "
                                "discoverable after restart";
    }
    return true;
}

bool ServiceManager::installServiceTools(const std::shared_ptr<InstallRequest> &request)
{
    QString error;
    ToolsCopy copy;
    const bool copied = copyToolsInto(Core::defaultBinInstallPath(), request->installRoot, &copy, &error);
    for (const QString &entry : std::as_const(copy.copied))
        request->toolsInstalled.append(Core::RecordedTool::fromEntry(entry).name);
    // The installation carries them: removing another one keeps them while this one is
    // recorded, and removing it deletes a tool only while it is what was put there.
    QString recordError;
    if (!copy.copied.isEmpty()
        && !Core::InstallationRecord(request->installRoot).addTools(copy.copied, &recordError)) {
        qCWarning(lcService).noquote() << "Cannot record which tools the installation copied:" << recordError;
    }
    for (const auto &[path, aside] : std::as_const(copy.keptAside)) {
        const QString message =
            QStringLiteral("Kept your own %1 as %2: the installer's tool of that name takes its place.").arg(path, aside);
        qCWarning(lcService).noquote() << message;
        sendNotice(request->connection, request->id, message);
    }
    if (!copied) {
        sendError(request->connection, request->id, ClientIPC::ErrorCode::InternalError, error);
        return false;
    }
    return true;
}

} // namespace Instora::Service
