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
    const auto cannotCreate = [&shown] {
        return Core::Error(QCoreApplication::translate("DirectoryGuard", "Cannot create directory \"%1\".").arg(shown));
    };

    // The folders on the way, opened (and made where missing) by the walk every root
    // step takes. For the user's own extraction links on the way to the target are
    // followed (its path may hold some); root, working for another account, walks
    // exactly the path it was given: a link anywhere ends the extraction.
    QStringList created;
    QString error;
    bool refused = false;
    const qsizetype slash = absolute.lastIndexOf(QLatin1Char('/'));
    const bool isRoot = absolute == QLatin1String("/");
    const QString parentPath = isRoot || slash == 0 ? QStringLiteral("/") : absolute.left(slash);
    Core::ExactWalk walk;
    walk.requester = m_servedAccount.value_or(0);
    walk.end = isRoot ? Core::ChainEnd::WrittenInto : Core::ChainEnd::Passage;
    walk.createMissing = true;
    walk.created = &created;
    walk.ownWork = !m_servedAccount;
    walk.refused = &refused;
    Core::UniqueFd parent = Core::openFolderExactly(parentPath, walk, &error);
    if (!parent.isValid())
        throw refused ? Core::Error(error) : cannotCreate();
    if (isRoot) {
        m_targetFd = parent.release();
        enterTarget();
        return created;
    }

    // At its own name a link is never followed.
    const QString targetName = absolute.mid(slash + 1);
    const QByteArray name = QFile::encodeName(targetName);
    QMutexLocker counting(&s_occupancyMutex);
    Core::UniqueFd target(::openat(parent.get(), name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target.isValid() && errno == ENOENT) {
        // Made in the folder above, which root then writes into.
        if (m_servedAccount)
            judgeForServedAccount(parent.get(), parentPath, *m_servedAccount, Core::ChainEnd::WrittenInto);
        if (::mkdirat(parent.get(), name.constData(), 0755) == 0) {
            created.append(absolute);
            m_created = true;
        } else if (errno != EEXIST) {
            throw cannotCreate();
        }
        // What was made here, or what appeared meanwhile; never a link.
        target = Core::UniqueFd(::openat(parent.get(), name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!target.isValid()) {
        struct stat info {};
        const bool exists = ::fstatat(parent.get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists && S_ISLNK(info.st_mode)) {
            if (m_servedAccount)
                throw Core::Error(Core::symbolicLinkRefusal(absolute));
            m_isLink = true;
            m_parentFd = parent.release();
            return created;
        }
        if (exists && !S_ISDIR(info.st_mode)) {
            throw Core::Error(QCoreApplication::translate("DirectoryGuard", "Path \"%1\" exists but is not a directory.")
                                  .arg(shown));
        }
        throw cannotCreate();
    }
    if (m_servedAccount)
        judgeForServedAccount(target.get(), absolute, *m_servedAccount, Core::ChainEnd::WrittenInto);
    m_parentFd = parent.release();
    m_targetFd = target.release();
    m_targetName = targetName;
    occupy();
    counting.unlock();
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
