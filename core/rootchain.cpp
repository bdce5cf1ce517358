#include "core/rootchain.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Instora::Core {

namespace {

enum class Verdict { Safe, ForeignOwner, WritableByOthers };

bool ownedByUs(const struct stat &info, uint requester)
{
    return info.st_uid == 0 || info.st_uid == requester;
}

bool writableByOthers(const struct stat &info)
{
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

Verdict judge(const struct stat &info, uint requester, ChainEnd role)
{
    // An owner can always give itself the right to write.
    if (!ownedByUs(info, requester))
        return Verdict::ForeignOwner;
    if (!writableByOthers(info))
        return Verdict::Safe;
    // The sticky bit protects the names that exist in a folder, so it is enough where
    // root only passes; a folder root writes into, or a program, must be closed.
    const bool stickyFolder = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
    return role == ChainEnd::Passage && stickyFolder ? Verdict::Safe : Verdict::WritableByOthers;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString shownPath(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// The component after `current` ("/" has no trailing part of its own).
QString joined(const QString &current, const QString &part)
{
    return (current == QLatin1String("/") ? QString() : current) + QLatin1Char('/') + part;
}

// ---- Before rights are asked

// The first component of the absolute path (from "/" down) that another account could
// change, each judged as the system resolves it ("." and ".." included); links are
// judged where they stand, by who can replace them, and what follows them is judged on
// the resolved path. The first component that does not exist (or that the requester
// cannot look at) ends the walk: it is acceptable only when its folder lets nobody but
// root and the requester create it.
std::optional<QString> foreignWriterAlong(const QStringList &parts, uint requester, ChainEnd end)
{
    QString current = QStringLiteral("/");
    struct stat info {};
    if (::lstat("/", &info) != 0)
        return QStringLiteral("\"/\" cannot be checked: %1").arg(systemError(errno));
    if (const std::optional<QString> found =
            foreignWriterOf(current, info, requester, parts.isEmpty() ? end : ChainEnd::Passage))
        return found;
    // The folder the next component stands in, as the system resolves it.
    struct stat folder = info;
    bool folderKnown = true;
    bool parentIsLink = false;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        const QString parent = current;
        current = joined(current, parts.at(i));
        if (::lstat(QFile::encodeName(current).constData(), &info) == 0) {
            if (S_ISLNK(info.st_mode)) {
                // In a folder that others can write (sticky, or the folder itself would
                // have been refused), the owner of a link can point it elsewhere.
                if (folderKnown && writableByOthers(folder) && !ownedByUs(info, requester)) {
                    return QStringLiteral("\"%1\" is a symbolic link of another account in a folder other accounts "
                                          "can write")
                        .arg(shownPath(current));
                }
                parentIsLink = true;
                folderKnown = ::stat(QFile::encodeName(current).constData(), &folder) == 0;
                continue;
            }
            parentIsLink = false;
            if (const std::optional<QString> found =
                    foreignWriterOf(current, info, requester, last ? end : ChainEnd::Passage))
                return found;
            folder = info;
            folderKnown = true;
            continue;
        }
        // The folder a link leads to is judged, and named, on the resolved path.
        if (parentIsLink)
            return std::nullopt;
        // Missing, or hidden from the requester: the folder it is in decides whether
        // anybody else could make or have made it.
        struct stat holder {};
        if (::stat(QFile::encodeName(parent).constData(), &holder) != 0 || !S_ISDIR(holder.st_mode))
            return std::nullopt; // nothing can be made there by anybody
        return foreignWriterOf(parent, holder, requester, ChainEnd::WrittenInto);
    }
    return std::nullopt;
}

// ---- The privileged server's walk

QString refusalText(const QString &shown, const struct stat &info, Verdict verdict)
{
    const QString rest = QStringLiteral("; administrator rights act only where nobody but the administrator and "
                                        "the account they work for can make changes");
    if (verdict == Verdict::ForeignOwner) {
        return QStringLiteral("\"%1\" belongs to another account (user id %2)").arg(shownPath(shown)).arg(info.st_uid)
            + rest;
    }
    return QStringLiteral("\"%1\" is writable by other accounts").arg(shownPath(shown)) + rest;
}

bool fail(QString *error, const QString &reason)
{
    if (error)
        *error = reason;
    return false;
}

} // namespace

std::optional<QString> foreignWriterOf(const QString &shown, const struct stat &info, uint requester, ChainEnd role)
{
    switch (judge(info, requester, role)) {
    case Verdict::Safe:
        return std::nullopt;
    case Verdict::ForeignOwner:
        return QStringLiteral("\"%1\" belongs to another account and is writable by other accounts")
            .arg(shownPath(shown));
    case Verdict::WritableByOthers:
        break;
    }
    return QStringLiteral("\"%1\" is writable by other accounts").arg(shownPath(shown));
}

std::optional<QString> foreignWriterInChain(const QString &path, uint requester, ChainEnd end)
{
    // Judged as given, not cleaned as text: a link to "." would make "x/.." climb.
    const QString absolute = path.startsWith(QLatin1Char('/')) ? path : QDir::currentPath() + QLatin1Char('/') + path;
    const QStringList parts = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (const std::optional<QString> found = foreignWriterAlong(parts, requester, end))
        return found;
    // Where the links on the way lead: the longest existing part, resolved, and what
    // is still missing below it.
    qsizetype existing = parts.size();
    QString prefix;
    for (; existing > 0; --existing) {
        prefix = QLatin1Char('/') + parts.mid(0, existing).join(QLatin1Char('/'));
        struct stat info {};
        if (::stat(QFile::encodeName(prefix).constData(), &info) == 0)
            break;
    }
    if (existing == 0)
        return std::nullopt;
    char resolved[PATH_MAX];
    if (!::realpath(QFile::encodeName(prefix).constData(), resolved))
        return std::nullopt;
    const QString canonical = QFile::decodeName(resolved);
    if (canonical == prefix)
        return std::nullopt;
    return foreignWriterAlong(canonical.split(QLatin1Char('/'), Qt::SkipEmptyParts) + parts.mid(existing), requester,
                              end);
}

std::optional<QString> rootSideRefusal(const QString &shown, const struct stat &info, uint requester, ChainEnd role)
{
    const Verdict verdict = judge(info, requester, role);
    if (verdict == Verdict::Safe)
        return std::nullopt;
    return refusalText(shown, info, verdict);
}

QString symbolicLinkRefusal(const QString &shown)
{
    return QStringLiteral("\"%1\" is a symbolic link; administrator rights follow no link on their way")
        .arg(shownPath(shown));
}

UniqueFd openFolderExactly(const QString &path, const ExactWalk &walk, QString *error)
{
    if (walk.refused)
        *walk.refused = false;
    if (walk.rootsOnly)
        *walk.rootsOnly = false;
    const auto refuse = [&walk, error](const QString &reason) {
        if (walk.refused)
            *walk.refused = true;
        fail(error, reason);
        return UniqueFd();
    };
    if (!path.startsWith(QLatin1Char('/'))) {
        fail(error, QStringLiteral("\"%1\" is not an absolute path").arg(shownPath(path)));
        return {};
    }
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    QString current = QStringLiteral("/");
    if (!folder.isValid()) {
        fail(error, QStringLiteral("\"/\": %1").arg(systemError(errno)));
        return {};
    }
    bool rootsOnly = true;
    // The opened folder judged for its role, and whether it keeps the walk root's alone.
    const auto judged = [&](const QString &shown, ChainEnd role) {
        struct stat info {};
        if (::fstat(folder.get(), &info) != 0)
            return fail(error, QStringLiteral("\"%1\": %2").arg(shownPath(shown), systemError(errno)));
        rootsOnly = rootsOnly && info.st_uid == 0
            && (!writableByOthers(info) || (info.st_mode & S_ISVTX) != 0);
        if (walk.ownWork)
            return true;
        if (const std::optional<QString> refusal = rootSideRefusal(shown, info, walk.requester, role)) {
            refuse(*refusal);
            return false;
        }
        return true;
    };
    if (!judged(current, parts.isEmpty() ? walk.end : ChainEnd::Passage))
        return {};
    const int noFollow = walk.ownWork ? 0 : O_NOFOLLOW;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        const QString parent = current;
        current = joined(current, parts.at(i));
        const QByteArray name = QFile::encodeName(parts.at(i));
        int next = ::openat(folder.get(), name.constData(), O_PATH | O_DIRECTORY | noFollow | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && walk.createMissing) {
            // Root writes into the folder above: it must be closed to everybody else.
            if (!judged(parent, ChainEnd::WrittenInto))
                return {};
            if (::mkdirat(folder.get(), name.constData(), walk.mode) == 0) {
                if (walk.created)
                    walk.created->append(current);
            } else if (errno != EEXIST) {
                fail(error, QStringLiteral("Cannot create directory \"%1\": %2").arg(shownPath(current),
                                                                                       systemError(errno)));
                return {};
            }
            // What was made here, or what appeared meanwhile; never a link.
            next = ::openat(folder.get(), name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            const int cause = errno;
            struct stat info {};
            if (::fstatat(folder.get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(info.st_mode) && !walk.ownWork)
                    return refuse(symbolicLinkRefusal(current));
                fail(error, QStringLiteral("\"%1\" is not a folder").arg(shownPath(current)));
            } else {
                fail(error, QStringLiteral("\"%1\": %2").arg(shownPath(current), systemError(cause)));
            }
            return {};
        }
        folder = UniqueFd(next);
        if (!judged(current, last ? walk.end : ChainEnd::Passage))
            return {};
    }
    if (walk.rootsOnly)
        *walk.rootsOnly = rootsOnly;
    return folder;
}

std::optional<ExactEntry> reachEntryExactly(const QString &path, const ExactWalk &walk, QString *error)
{
    if (!path.startsWith(QLatin1Char('/'))) {
        fail(error, QStringLiteral("\"%1\" is not an absolute path").arg(shownPath(path)));
        return std::nullopt;
    }
    QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty() || parts.constLast() == QLatin1String(".") || parts.constLast() == QLatin1String("..")) {
        fail(error, QStringLiteral("\"%1\" names no entry of a folder").arg(shownPath(path)));
        return std::nullopt;
    }
    const QString name = parts.takeLast();
    ExactEntry entry;
    ExactWalk folderWalk = walk;
    folderWalk.rootsOnly = &entry.rootsOnly;
    entry.folder = openFolderExactly(QLatin1Char('/') + parts.join(QLatin1Char('/')), folderWalk, error);
    if (walk.rootsOnly)
        *walk.rootsOnly = entry.rootsOnly;
    if (!entry.folder.isValid())
        return std::nullopt;
    entry.name = QFile::encodeName(name);
    entry.shown = path;
    return entry;
}

std::optional<ExactEntry> reachProgramExactly(const QString &path, uint requester, QString *error)
{
    std::optional<ExactEntry> entry = reachEntryExactly(path, ExactWalk{requester, ChainEnd::Passage}, error);
    if (!entry)
        return std::nullopt;
    struct stat info {};
    if (::fstatat(entry->folder.get(), entry->name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        fail(error, QStringLiteral("\"%1\": %2").arg(shownPath(path), systemError(errno)));
        return std::nullopt;
    }
    if (S_ISLNK(info.st_mode)) {
        fail(error, symbolicLinkRefusal(path));
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        fail(error, QStringLiteral("\"%1\" is not a regular file").arg(shownPath(path)));
        return std::nullopt;
    }
    if (const std::optional<QString> refusal = rootSideRefusal(path, info, requester, ChainEnd::Program)) {
        fail(error, *refusal);
        return std::nullopt;
    }
    // In a sticky folder that others can write, the owner of the file could rename it.
    struct stat folder {};
    entry->rootsOnly = entry->rootsOnly && ::fstat(entry->folder.get(), &folder) == 0
        && (!writableByOthers(folder) || info.st_uid == 0);
    return entry;
}

QString pathThroughDescriptor(int folder)
{
    return QStringLiteral("/proc/self/fd/%1").arg(folder);
}

QString pathThroughDescriptor(const ExactEntry &entry)
{
    return pathThroughDescriptor(entry.folder.get()) + QLatin1Char('/') + QFile::decodeName(entry.name);
}

QString pathThroughHeldDescriptor(const ExactEntry &entry)
{
    return QStringLiteral("/proc/%1/fd/%2/").arg(::getpid()).arg(entry.folder.get()) + QFile::decodeName(entry.name);
}

} // namespace Instora::Core
