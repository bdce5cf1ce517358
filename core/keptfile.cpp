/*
 * Reads files that may turn out unusable and clears the way for writing them again, keeping a
 * damaged one under another name. A read yields a KeptFile, which the caller later hands to the
 * matching prepare function before it writes. That function moves a damaged regular file aside and
 * refuses other damaged entries. The INI variants build on the plain ones and add a parse and a
 * look at the lock file. Nothing is remembered between calls, so the path is looked at again
 * before a write.
 */
#include "core/keptfile.h"

#include "core/fileutils.h"
#include "core/initext.h"
#include "core/logging.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Instora::Core {

namespace {

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Whether something is at path, links not followed.
bool entryExists(const QByteArray &path)
{
    struct stat info = {};
    return ::lstat(path.constData(), &info) == 0;
}

// Renames from to to unless something is at to already; false with errno set otherwise.
bool renameWithoutReplacing(const QByteArray &from, const QByteArray &to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // Only these two codes mean that the flag or the call is not supported. Any other is the real
    // outcome and goes up unchanged, EEXIST above all, since keepDamagedFile then tries its next
    // name.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: the name was free a moment ago.
    if (entryExists(to)) {
        // The lstat succeeded and set no code of its own; with the stale EINVAL the loop in
        // keepDamagedFile would give up instead of trying the next number.
        errno = EEXIST;
        return false;
    }
    return ::rename(from.constData(), to.constData()) == 0;
}

} // namespace

KeptFile readKeptFile(const QString &path, qint64 maxBytes)
{
    KeptFile found;
    const QByteArray encoded = QFile::encodeName(path);
    struct stat target = {};
    // Only these two codes count as missing. After another failure, such as EACCES on a parent
    // folder, the read below is still tried, and if it fails the entry is damaged, not missing.
    if (::stat(encoded.constData(), &target) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return found; // nothing there, or a link whose target is missing
    QString reason;
    std::optional<QByteArray> bytes = readRegularFile(path, maxBytes, &reason);
    if (bytes) {
        found.state = KeptFile::State::Read;
        found.bytes = std::move(*bytes);
        return found;
    }
    found.state = KeptFile::State::Damaged;
    found.reason = reason;
    found.replaceable = isReplaceableFile(path, nullptr);
    return found;
}

KeptFile readIniFile(const QString &path, qint64 maxBytes, QVariantMap *values)
{
    KeptFile found = readKeptFile(path, maxBytes);
    if (found.state != KeptFile::State::Read)
        return found;
    QString reason;
    bool unparsable = false;
    std::optional<QVariantMap> parsed = parseIniText(found.bytes, &reason, &unparsable);
    // From here on a result in state Read carries empty bytes, whatever the file's size.
    found.bytes.clear();
    if (!parsed && !unparsable) {
        // No private copy could be made (a full temporary folder): the file itself, just
        // found to be a regular file of a sane size, is parsed where it is.
        QSettings settings(path, QSettings::IniFormat);
        const QStringList keys = settings.allKeys();
        unparsable = settings.status() == QSettings::FormatError;
        if (unparsable) {
            reason = QStringLiteral("it is not a valid INI file");
        } else {
            // An empty map, not an empty optional: a file without keys stays Read, since the check
            // below takes a missing map for damage.
            parsed = QVariantMap();
            for (const QString &key : keys)
                parsed->insert(key, settings.value(key));
        }
    }
    if (!parsed) {
        found.state = KeptFile::State::Damaged;
        found.reason = reason;
        found.replaceable = isReplaceableFile(path, nullptr);
        return found;
    }
    if (values)
        *values = std::move(*parsed);
    return found;
}

KeptFile inspectIniFile(const QString &path, qint64 maxBytes)
{
    return readIniFile(path, maxBytes, nullptr);
}

bool isReplaceableFile(const QString &path, QString *error)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat entry = {};
    if (::lstat(encoded.constData(), &entry) != 0)
        return true; // nothing there: a new file is made
    if (S_ISREG(entry.st_mode))
        return true;
    if (S_ISLNK(entry.st_mode)) {
        struct stat target = {};
        if (::stat(encoded.constData(), &target) != 0 || S_ISREG(target.st_mode))
            return true; // a missing target is made, a regular one replaced
        if (error) {
            *error = QStringLiteral("%1 is a link to something that is not a regular file; it is not written "
                                    "through")
                         .arg(path);
        }
        return false;
    }
    if (error)
        *error = QStringLiteral("%1 is not a regular file; it is not written over").arg(path);
    return false;
}

QString keepDamagedFile(const QString &path, const QString &reason, QString *error)
{
    const QByteArray from = QFile::encodeName(path);
    const QString stem = path + QStringLiteral(".damaged-")
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // The names tried are stem, stem-2, stem-3 and so on up to stem-999. The rename itself finds
    // out whether a name is free, so no check has to come before it.
    for (int n = 1; n < 1000; ++n) {
        const QString kept = n == 1 ? stem : stem + QLatin1Char('-') + QString::number(n);
        if (renameWithoutReplacing(from, QFile::encodeName(kept))) {
            qCCritical(lcPackageStorage).noquote()
                << QStringLiteral("%1 cannot be used (%2): it was kept as %3, and a new file takes its place.")
                       .arg(path, reason, kept);
            return kept;
        }
        // A taken name is worth another number; other failures would most likely repeat, so the
        // loop ends and the message below gives the reason.
        if (errno != EEXIST && errno != ENOTEMPTY)
            break;
    }
    const QString why = QStringLiteral("%1 cannot be used (%2) and cannot be moved aside: %3")
                            .arg(path, reason, systemReason(errno));
    qCCritical(lcPackageStorage).noquote() << why;
    if (error)
        *error = why;
    return QString();
}

bool prepareKeptFileWrite(const QString &path, const KeptFile &found, QString *error)
{
    if (found.isDamaged()) {
        if (!found.replaceable) {
            if (error)
                *error = QStringLiteral("%1 cannot be used (%2); it is not written over").arg(path, found.reason);
            return false;
        }
        // Gone meanwhile: there is nothing left to keep.
        if (entryExists(QFile::encodeName(path)) && keepDamagedFile(path, found.reason, error).isEmpty())
            return false;
    }
    // This is also the only check for a file that was found missing or readable, as the block
    // above deals with damaged ones alone.
    return isReplaceableFile(path, error);
}

bool prepareIniFileWrite(const QString &path, const KeptFile &found, QString *error)
{
    return isReplaceableFile(path + QStringLiteral(".lock"), error) && prepareKeptFileWrite(path, found, error);
}

} // namespace Instora::Core
