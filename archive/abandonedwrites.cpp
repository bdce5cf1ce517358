// What killed extractions leave: the temporary files of their safe writes.

#include "archive/extractionrules.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QSet>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Instora::Archive::Extraction {

namespace {

// The disk writer names its temporary file "<name>." and six characters of mkstemp.
constexpr qsizetype TemporarySuffix = 6;

// Six random letters and digits; six lower-case letters only ("backup") may as well be
// a name the user chose, and stay.
bool isTemporarySuffix(const QByteArray &suffix)
{
    if (suffix.size() != TemporarySuffix)
        return false;
    bool lowerOnly = true;
    for (const char c : suffix) {
        const bool lower = c >= 'a' && c <= 'z';
        if (!(lower || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
        lowerOnly = lowerOnly && lower;
    }
    return !lowerOnly;
}

// Walks one folder by its descriptor, so that nothing below it is reached through a
// link put in place meanwhile.
int sweep(int folder, int depth)
{
    // Deeper than any tree an archive makes here: a loop of bind mounts, or a trap.
    constexpr int MaxDepth = 256;
    DIR *listing = ::fdopendir(folder);
    if (!listing) {
        ::close(folder);
        return 0;
    }
    QSet<QByteArray> files;
    QList<QByteArray> folders;
    QList<QByteArray> candidates;
    while (const dirent *entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        struct stat status;
        if (::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(status.st_mode)) {
            folders.append(name);
        } else if (S_ISREG(status.st_mode)) {
            files.insert(name);
            const qsizetype dot = name.size() - TemporarySuffix - 1;
            if (dot > 0 && name.at(dot) == '.' && isTemporarySuffix(name.mid(dot + 1)))
                candidates.append(name);
        }
    }
    int removed = 0;
    for (const QByteArray &name : std::as_const(candidates)) {
        if (files.contains(name.left(name.size() - TemporarySuffix - 1))
            && ::unlinkat(folder, name.constData(), 0) == 0)
            ++removed;
    }
    if (depth < MaxDepth) {
        for (const QByteArray &name : std::as_const(folders)) {
            const int child = ::openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0)
                removed += sweep(child, depth + 1);
        }
    }
    ::closedir(listing); // closes folder too
    return removed;
}

} // namespace

int removeAbandonedSafeWrites(const QString &folder)
{
    const int descriptor =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return descriptor < 0 ? 0 : sweep(descriptor, 0);
}

} // namespace Instora::Archive::Extraction
