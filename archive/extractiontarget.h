#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

struct archive_entry;

namespace Instora::Archive::Extraction {

// Where one entry goes: its name as stored, the hard-link target as stored (empty for
// none), and the full path "<target>/<stored>" under which the entry is announced,
// reported and held in the process-wide file guard.
struct Placement
{
    QString stored;
    QString storedHardlink;
    QString fullPath;
};

// The folder one extraction writes into. It is created where it is missing and opened
// once; then the extracting thread works inside it, so that every entry is written and
// judged by its name relative to the opened folder (as bsdtar -C does): the disk
// writer's own link checks walk only the folders below the target, and renaming a
// folder above it, or putting a link in the place of one, no longer moves a write.
//
// The calling thread gets a working folder of its own the first time (the rest of the
// process keeps the common one) and has its previous one back when the object dies. A
// system that refuses a thread its own working folder gets the extraction by full paths
// instead, still refused by the disk writer wherever a link stands on the way.
//
// Every libarchive disk writer of the extraction must be freed before the object dies:
// the writer sets the folders' modes and times at its end, by their names.
class Target
{
public:
    // `dirPath` as the caller named it. With `servedAccount`, root extracts for that
    // account: it walks exactly the path it was given (a link anywhere on it ends the
    // extraction), and every folder on the way, as it is opened, must belong to root or
    // to that account and be writable by nobody else unless sticky; the target, and a
    // folder a missing one is made in, not even then.
    explicit Target(const QString &dirPath, std::optional<uint> servedAccount = std::nullopt);
    ~Target();
    Target(const Target &) = delete;
    Target &operator=(const Target &) = delete;

    // Creates each missing folder (mode 0755) relative to the one above it, opens the
    // target without following a link at its name and moves the calling thread into it.
    // Returns the folders it created, outermost first, in absolute form. Throws
    // Core::Error when the path is something other than a folder, a folder cannot be
    // made, or (for a served account) a folder on the way is a link or another account
    // could change it.
    // For the user's own extraction a link standing in the place of the target is no
    // failure here: every entry is refused instead (isLink).
    QStringList open();

    // The extraction went well: a folder made by open() stays. Otherwise the destructor
    // removes the target again if it made it and it is empty.
    void release();

    // A symbolic link stands where the target folder goes; nothing is written below it.
    bool isLink() const { return m_isLink; }

    // Root extracts for another account (the constructor's `servedAccount`).
    bool servesAnAccount() const { return m_servedAccount.has_value(); }

    // The folder the on-disk judgments of entries start from: "." while the thread works
    // inside the target, else the target's full path.
    const QString &base() const { return m_base; }

    // Reads where the entry goes and gives the disk writer the entry's name as it must
    // write it.
    Placement place(archive_entry *entry) const;

    // The name the disk writer knows a placed entry by.
    QString writerPath(const Placement &placement) const;

    // Whether a file may already stand at an entry's name: false only while the target
    // is a folder this extraction made and no other extraction of the process has worked
    // in it since.
    bool mayHoldFiles() const;

    // For a served account: the first folder that already exists on the entry's way
    // below the target (and the entry itself, when `entryIsFolder`) that another account
    // could change; root would write into it. Nothing for the user's own extraction.
    std::optional<QString> foreignFolderBelow(const Placement &placement, bool entryIsFolder) const;

    // Which regular files standing where an entry needs a folder may give way to it (an
    // upgrade whose package turned its file into a folder): asked with the file's full
    // path, cleaned, as entries are announced. Without a check none does.
    void setReplaceableFileCheck(std::function<bool(const QString &fullPath)> check)
    {
        m_replaceableFileCheck = std::move(check);
    }
    bool mayReplaceFile(const QString &fullPath) const
    {
        return m_replaceableFileCheck && m_replaceableFileCheck(fullPath);
    }

    // The target as entries are announced (see Placement::fullPath).
    const QString &fullBase() const { return m_fullBase; }

    struct Occupancy;

private:
    void enterTarget();
    void occupy();

    QString m_dirPath;
    std::optional<uint> m_servedAccount;
    QString m_fullBase;   // the target as entries are announced: its parent resolved
    QString m_base;       // "." inside, else m_fullBase
    QString m_targetName; // the last component, as made in the parent
    int m_parentFd = -1;
    int m_targetFd = -1;
    int m_previousFolderFd = -1; // the thread's working folder before, while inside
    bool m_created = false;
    bool m_released = false;
    bool m_isLink = false;
    std::shared_ptr<Occupancy> m_occupancy;
    // The folders below the target already found safe, relative to it.
    mutable QSet<QString> m_safeFolders;

    std::function<bool(const QString &)> m_replaceableFileCheck;
};

} // namespace Instora::Archive::Extraction
