#include "core/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <climits>
#include <cstdlib>

#include <sys/stat.h>

namespace Instora::Core {

namespace {

QString noParentFolderMessage(const QString &path)
{
    return QStringLiteral("Installation path cannot be created: no parent folder of %1 exists")
        .arg(path);
}

// The first name on the path that is a symbolic link leading nowhere (its target is
// missing, or its chain of links never ends); empty when there is none. Judged on the
// disk, name by name; nothing after a name that does not exist is looked at.
QString linkToNothingOnTheWay(const QString &path)
{
    QString current;
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        current += QLatin1Char('/') + part;
        const QByteArray name = QFile::encodeName(current);
        struct stat info {};
        if (::lstat(name.constData(), &info) != 0)
            return QString();
        if (S_ISLNK(info.st_mode) && ::stat(name.constData(), &info) != 0)
            return current;
    }
    return QString();
}

} // namespace

QString defaultInstallationPath()
{
    return QDir::cleanPath(QDir::homePath() + QStringLiteral("/OrvoBeta"));
}

QString sharedSettingsPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/OrvoCompany/OrvoCompany.ini");
}

QString installationJournalPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/OrvoCompany/installationJournal.json");
}

QString archiveCacheDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
        + QLatin1Char('/') + QStringLiteral("orvo-softwaremanagement-service");
}

QString defaultBinInstallPath()
{
    return QDir::homePath() + QStringLiteral("/.local/bin");
}

QString unwritableArchiveCacheHint()
{
    const QString cacheDir = archiveCacheDir();
    QString hint = QCoreApplication::translate(
                       "Instora::Core",
                       "This usually means the cache was created by an installation that ran "
                       "with administrator privileges and is no longer writable by your user "
                       "account. Delete the directory \"%1\" and start the installation again.")
                       .arg(QDir::toNativeSeparators(cacheDir));
    const QFileInfo info(cacheDir);
    if (info.exists()) {
        const QString owner = info.owner();
        if (!owner.isEmpty()) {
            hint += QLatin1Char(' ')
                + QCoreApplication::translate("Instora::Core",
                                              "The cache is currently owned by \"%1\".")
                      .arg(owner);
        }
    }
    return hint;
}

QString normalizedPathForCompare(const QString &path)
{
    QString result = QDir::fromNativeSeparators(path);
    if (result.isEmpty() || !result.startsWith(QLatin1Char('/')))
        result = QDir::currentPath() + QLatin1Char('/') + result;
    result = QDir::cleanPath(result);
    if (result.size() > 1 && result.endsWith(QLatin1Char('/')))
        result.chop(1);
    return result;
}

bool isPathUnder(const QString &path, const QString &base)
{
    if (path.isEmpty() || base.isEmpty())
        return false;
    const QString normalizedPath = normalizedPathForCompare(path);
    const QString normalizedBase = normalizedPathForCompare(base);
    if (normalizedBase.isEmpty() || !normalizedPath.startsWith(normalizedBase))
        return false;
    // The root is the one base that keeps its trailing separator; every absolute path
    // lies below it.
    return normalizedPath.size() == normalizedBase.size()
        || normalizedBase.endsWith(QLatin1Char('/'))
        || normalizedPath.at(normalizedBase.size()) == QLatin1Char('/');
}

QString findExistingAncestorPath(const QString &path)
{
    QString current = QDir::cleanPath(QDir::isAbsolutePath(path)
                                          ? path
                                          : QDir::currentPath() + QLatin1Char('/') + path);
    for (;;) {
        if (QFileInfo::exists(current))
            return current;
        const QString parent = QFileInfo(current).path();
        if (parent == current)
            return QString();
        current = parent;
    }
}

QString resolvedPath(const QString &path)
{
    if (!isAbsolutePathString(path))
        return QDir::cleanPath(path);
    // The longest leading part that exists, resolved by the system (which climbs ".."
    // from where a link led); the rest does not exist, so its text is all there is.
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (qsizetype count = parts.size(); count >= 0; --count) {
        const QByteArray head = QFile::encodeName(QLatin1Char('/') + parts.first(count).join(QLatin1Char('/')));
        char resolved[PATH_MAX];
        if (!::realpath(head.constData(), resolved))
            continue;
        const QString rest = parts.mid(count).join(QLatin1Char('/'));
        const QString base = QFile::decodeName(resolved);
        return rest.isEmpty() ? base : QDir::cleanPath(base + QLatin1Char('/') + rest);
    }
    return QDir::cleanPath(path);
}

bool hasExistingAncestor(const QString &path, QString *error)
{
    if (!findExistingAncestorPath(path).isEmpty())
        return true;
    if (error)
        *error = noParentFolderMessage(path);
    return false;
}

bool isAbsolutePathString(QStringView path)
{
    return !path.isEmpty() && path.front() == QLatin1Char('/');
}

bool isPathWritable(const QString &path, QString *error)
{
    const QString ancestor = findExistingAncestorPath(path);
    if (ancestor.isEmpty()) {
        if (error)
            *error = noParentFolderMessage(path);
        return false;
    }

    // Created exclusively, so an existing file of that name is never touched.
    QTemporaryFile probe(ancestor + QStringLiteral("/.orvoinstall_writetest_XXXXXX"));
    const bool writable = probe.open();
    if (writable)
        probe.remove();
    if (!writable && error)
        *error = QStringLiteral("Installation path is not writable: %1").arg(path);
    return writable;
}

bool isValidInstallationPath(const QString &path, QString *error)
{
    const auto fail = [error](const QString &message) {
        if (error)
            *error = message;
        return false;
    };
    if (path.isEmpty())
        return fail(QStringLiteral("Installation path is empty"));
    if (QDir::isRelativePath(path))
        return fail(QStringLiteral("Installation path must be an absolute path: %1").arg(path));
    // A name whose bytes are not valid in the system's encoding reaches us with U+FFFD in
    // their place, which names another folder on the disk.
    if (path.contains(QChar::ReplacementCharacter)) {
        return fail(QStringLiteral("Installation path is not valid in the system's character encoding (a name "
                                   "holds bytes that are no characters): %1")
                        .arg(path));
    }
    // A link to nothing does not exist to the file system's lookups, so it would pass for
    // a folder still to be made; making it then fails (or follows the link elsewhere).
    if (const QString link = linkToNothingOnTheWay(path); !link.isEmpty())
        return fail(QStringLiteral("Installation path cannot be used: %1 is a link to nothing").arg(link));
    if (!hasExistingAncestor(path, error))
        return false;
    const QFileInfo info(path);
    if (info.exists() && !info.isDir())
        return fail(QStringLiteral("Installation path exists but is not a directory: %1").arg(path));
    // Below a regular file nothing can be created: the nearest existing ancestor of a
    // missing path must be a folder, and the message names the one that is not.
    if (!info.exists()) {
        const QString ancestor = findExistingAncestorPath(path);
        if (!QFileInfo(ancestor).isDir())
            return fail(QStringLiteral("Installation path cannot be created: %1 is a file, not a folder")
                            .arg(ancestor));
    }
    return true;
}

bool isNonEmptyDirectory(const QString &path)
{
    if (!QFileInfo(path).isDir())
        return false;
    // Without QDir::System the iterator skips sockets, pipes, devices and dangling links.
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    return it.hasNext();
}

} // namespace Instora::Core
