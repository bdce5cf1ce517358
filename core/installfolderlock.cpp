#include "core/installfolderlock.h"

#include "core/fileutils.h"
#include "core/paths.h"

#include <QCryptographicHash>
#include <QFileInfo>

namespace Instora::Core {

std::unique_ptr<LockFile> lockInstallationFolder(const QString &folder, QString *error)
{
    const QString place = QFileInfo(installationJournalPath()).absolutePath();
    createDirectoryWithParents(place);
    const QByteArray key = QCryptographicHash::hash(QFile::encodeName(resolvedPath(folder)), QCryptographicHash::Sha256);
    auto lock = std::make_unique<LockFile>(place + QStringLiteral("/install-folder-")
                                           + QString::fromLatin1(key.toHex()) + QStringLiteral(".lock"));
    if (!lock->lock()) {
        if (error && lock->failure() != LockFile::Failure::HeldByAnother)
            *error = lock->errorString();
        return nullptr;
    }
    return lock;
}

} // namespace Instora::Core
