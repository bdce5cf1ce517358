#include "archive/extractiontarget.h"

#include "archive/archiveentrypaths.h"
#include "core/error.h"
#include "core/rootchain.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>

#include <archive_entry.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Instora::Archive::Extraction {

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("Instora::Archive::Extraction", text);
}

// The target as entries are announced: its parent resolved on the disk, its own name
// kept, so that a link standing in place of the target itself is seen as one. Without a
// link on the way, the path exactly as the caller gave it.
QString onDiskTarget(const QString &dirPath)
{
    const QFileInfo target(dirPath);
    char resolved[PATH_MAX];
    if (!::realpath(QFile::encodeName(target.absolutePath()).constData(), resolved))
        return target.absoluteFilePath();
    const QString parent = QFile::decodeName(resolved);
    if (parent == target.absolutePath())
        return dirPath;
    return (parent == QLatin1String("/") ? QString() : parent) + QLatin1Char('/') + target.fileName();
}

// Whether the calling thread has a working folder of its own. Once it has, it keeps it.
thread_local bool t_ownWorkingFolder = false;

bool giveThreadOwnWorkingFolder()
{
    if (t_ownWorkingFolder)
        return true;
    if (::unshare(CLONE_FS) == 0) {
        t_ownWorkingFolder = true;
        return true;
    }
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
        qWarning() << "Extracting by full paths: this system gives a thread no working folder of its own:"
                   << QString::fromLocal8Bit(std::strerror(errno));
    }
    return false;
}

// Root, working for another account, refuses an opened folder that anyone else could
// change: on the way to the target it passes, into the target (and into the folder a
// missing one is made in) it writes.
void judgeForServedAccount(int fd, const QString &folder, uint account, Core::ChainEnd role)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        throw Core::Error(QStringLiteral("\"%1\": %2").arg(QDir::toNativeSeparators(folder),
                                                          QString::fromLocal8Bit(std::strerror(errno))));
    if (const std::optional<QString> refusal = Core::rootSideRefusal(folder, info, account, role))
        throw Core::Error(*refusal);
}

} // namespace

// How many extractions of the process work in one target folder, and whether more
// than one ever did.
struct Target::Occupancy
{
    int extractions = 0;
    std::atomic<bool> shared{false};
};

namespace {

// The target folders of the running extractions, by device and inode. The lock is held
// from the moment a target is made or looked up until it is counted, so that no
// extraction can work in a folder another one has just made without being counted.
QMutex s_occupancyMutex;
std::map<std::pair<dev_t, ino_t>, std::shared_ptr<Target::Occupancy>> s_occupancies;

} // namespace

Target::Target(const QString &dirPath, std::optional<uint> servedAccount)
    : m_dirPath(dirPath)
    , m_servedAccount(servedAccount)
    , m_fullBase(onDiskTarget(dirPath))
    , m_base(m_fullBase)
{
}

Target::~Target()
{
    if (m_occupancy) {
        const QMutexLocker locker(&s_occupancyMutex);
        if (--m_occupancy->extractions == 0) {
            for (auto it = s_occupancies.begin(); it != s_occupancies.end(); ++it) {
                if (it->second == m_occupancy) {
                    s_occupancies.erase(it);
                    break;
                }
            }
        }
    }
    if (m_previousFolderFd >= 0) {
        if (::fchdir(m_previousFolderFd) != 0)
            qWarning() << "Cannot return to the working folder after extracting into" << m_dirPath;
        ::close(m_previousFolderFd);
    }
    if (m_targetFd >= 0)
        ::close(m_targetFd);
    // Only the folder itself, only when empty, and only the one made here: what is
    // inside may not be ours.
    if (m_created && !m_released && m_parentFd >= 0
        && ::unlinkat(m_parentFd, QFile::encodeName(m_targetName).constData(), AT_REMOVEDIR) != 0) {
        qWarning() << "Cannot delete directory" << QFileInfo(m_dirPath).absoluteFilePath();
    }
    if (m_parentFd >= 0)
        ::close(m_parentFd);
}

QStringList Target::open()
{
    const QString absolute = QDir::cleanPath(QFileInfo(m_dirPath).absoluteFilePath());
    const QString shown = QDir::toNativeSeparators(absolute);
    const QStringList parts = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const auto cannotCreate = [&shown] {
        return Core::Error(QCoreApplication::translate("DirectoryGuard", "Cannot create directory \"%1\".").arg(shown));
    };

    QStringList created;
    int folder = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        throw cannotCreate();
    QString current;
    const auto judged = [this, &folder](int fd, const QString &shown, Core::ChainEnd role) {
        if (!m_servedAccount)
            return;
        try {
            judgeForServedAccount(fd, shown.isEmpty() ? QStringLiteral("/") : shown, *m_servedAccount, role);
        } catch (...) {
            if (fd != folder)
                ::close(fd);
            ::close(folder);
            throw;
        }
    };
    judged(folder, current, parts.isEmpty() ? Core::ChainEnd::WrittenInto : Core::ChainEnd::Passage);
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        const QByteArray name = QFile::encodeName(parts.at(i));
        const QString parent = current;
        current += QLatin1Char('/') + parts.at(i);
        // For the user's own work, links on the way to the target are followed (its path
        // may hold some); at its own name a link is never followed. Root, working for
        // another account, walks exactly the path it was given: a link anywhere ends the
        // extraction.
        std::optional<QMutexLocker<QMutex>> counting;
        if (last)
            counting.emplace(&s_occupancyMutex);
        const int noFollow = last || m_servedAccount ? O_NOFOLLOW : 0;
        int next = ::openat(folder, name.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC | noFollow);
        if (next < 0 && errno == ENOENT) {
            // Made in the folder above, which root then writes into.
            judged(folder, parent, Core::ChainEnd::WrittenInto);
            if (::mkdirat(folder, name.constData(), 0755) == 0) {
                created.append(current);
                m_created = last;
            } else if (errno != EEXIST) {
                ::close(folder);
                throw cannotCreate();
            }
            // What was made here, or what appeared meanwhile; never a link.
            next = ::openat(folder, name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            struct stat info {};
            const bool exists = ::fstatat(folder, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0;
            if (m_servedAccount && exists && S_ISLNK(info.st_mode)) {
                ::close(folder);
                throw Core::Error(Core::symbolicLinkRefusal(current));
            }
            if (last && exists && S_ISLNK(info.st_mode)) {
                m_isLink = true;
                m_parentFd = folder;
                return created;
            }
            ::close(folder);
            if (last && exists && !S_ISDIR(info.st_mode)) {
                throw Core::Error(QCoreApplication::translate("DirectoryGuard", "Path \"%1\" exists but is not a directory.")
                                      .arg(shown));
            }
            throw cannotCreate();
        }
        judged(next, current, last ? Core::ChainEnd::WrittenInto : Core::ChainEnd::Passage);
        if (last) {
            m_parentFd = folder;
            m_targetFd = next;
            m_targetName = parts.at(i);
            occupy();
        } else {
            ::close(folder);
            folder = next;
        }
    }
    if (parts.isEmpty()) {
        // "/" itself.
        m_targetFd = folder;
    }
    enterTarget();
    return created;
}

// Counts this extraction in its target; the caller holds the occupancy lock.
void Target::occupy()
{
    struct stat info {};
    if (::fstat(m_targetFd, &info) != 0)
        return;
    std::shared_ptr<Occupancy> &slot = s_occupancies[{info.st_dev, info.st_ino}];
    if (!slot)
        slot = std::make_shared<Occupancy>();
    if (++slot->extractions > 1)
        slot->shared.store(true);
    m_occupancy = slot;
}

bool Target::mayHoldFiles() const
{
    return !m_created || !m_occupancy || m_occupancy->shared.load(std::memory_order_relaxed);
}

void Target::enterTarget()
{
    if (m_targetFd < 0 || !giveThreadOwnWorkingFolder())
        return;
    const int previous = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (previous < 0)
        return;
    if (::fchdir(m_targetFd) != 0) {
        ::close(previous);
        return;
    }
    m_previousFolderFd = previous;
    m_base = QStringLiteral(".");
}

void Target::release()
{
    m_released = true;
}

Placement Target::place(archive_entry *entry) const
{
    Placement placement;
    placement.stored = ArchiveEntryPaths::pathname(entry);
    placement.storedHardlink = ArchiveEntryPaths::hardlink(entry);
    placement.fullPath = m_fullBase + QLatin1Char('/') + placement.stored;
    if (m_previousFolderFd < 0) {
        ArchiveEntryPaths::setPathname(entry, placement.fullPath);
        if (!placement.storedHardlink.isEmpty())
            ArchiveEntryPaths::setHardlink(entry, m_fullBase + QLatin1Char('/') + placement.storedHardlink);
    }
    return placement;
}

std::optional<QString> Target::foreignFolderBelow(const Placement &placement, bool entryIsFolder) const
{
    if (!m_servedAccount || m_isLink)
        return std::nullopt;
    QStringList parts;
    for (const QString &part : placement.stored.split(QLatin1Char('/'))) {
        if (part == QLatin1String(".."))
            return std::nullopt; // never admitted
        if (!part.isEmpty() && part != QLatin1String("."))
            parts.append(part);
    }
    if (!entryIsFolder && !parts.isEmpty())
        parts.removeLast();
    QString relative;
    for (const QString &part : std::as_const(parts)) {
        relative += (relative.isEmpty() ? QString() : QStringLiteral("/")) + part;
        if (m_safeFolders.contains(relative))
            continue;
        struct stat info {};
        const QString onDisk = m_base + QLatin1Char('/') + relative;
        // What is missing root makes; what is no folder the disk writer refuses or
        // replaces without writing into it.
        if (::lstat(QFile::encodeName(onDisk).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
            return std::nullopt;
        if (std::optional<QString> refusal = Core::rootSideRefusal(m_fullBase + QLatin1Char('/') + relative, info,
                                                                   *m_servedAccount, Core::ChainEnd::WrittenInto))
            return refusal;
        m_safeFolders.insert(relative);
    }
    return std::nullopt;
}

QString Target::writerPath(const Placement &placement) const
{
    return m_previousFolderFd < 0 ? placement.fullPath : placement.stored;
}

} // namespace Instora::Archive::Extraction
