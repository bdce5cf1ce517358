/*
 * Maps an installation folder to a lock file named by the SHA-256 of its resolved path, and takes
 * that lock.
 */
#include "core/installfolderlock.h"

#include "core/fileutils.h"
#include "core/paths.h"

#include <QCryptographicHash>
#include <QFileInfo>

namespace Instora::Core {

QString installationFolderKey(const QString &folder)
{
    // Always 64 hex digits, so a path of any length gives a file name part without slashes.
    return QString::fromLatin1(
        QCryptographicHash::hash(QFile::encodeName(resolvedPath(folder)), QCryptographicHash::Sha256).toHex());
}

QString installationFolderLockPath(const QString &folder)
{
    return QFileInfo(installationJournalPath()).absolutePath() + QStringLiteral("/install-folder-")
        + installationFolderKey(folder) + QStringLiteral(".lock");
}

std::unique_ptr<LockFile> lockInstallationFolder(const QString &folder, QString *error)
{
    createDirectoryWithParents(QFileInfo(installationJournalPath()).absolutePath());
    auto lock = std::make_unique<LockFile>(installationFolderLockPath(folder));
    if (!lock->lock()) {
        // When another holds the lock, error stays untouched: pass it in empty to tell the two
        // null results apart.
        if (error && lock->failure() != LockFile::Failure::HeldByAnother)
            *error = lock->errorString();
        return nullptr;
    }
    return lock;
}

} // namespace Instora::Core
