#pragma once

#include <QByteArray>
#include <QString>

namespace Instora::Core {

// How the product writes a file that takes the place of another one, or appears whole:
// the journal, the settings, the shell profiles, its tools, and every file an extraction
// replaces. This is the one place that decides what the product's temporary files are,
// and it leaves none behind by name: the new bytes go into a file without a name in the
// target's folder (O_TMPFILE), which the system drops by itself when the writer dies,
// and it gets a name only once it is whole, for the moment it takes to rename it over the
// old one. Where the file system has no unnamed files, the file is made under a fresh
// name (temporaryNameFor) that this object created itself, and removed again by it when
// the write does not complete.
//
// So no program of the product ever sweeps for "temporary files": a name that merely
// looks like one of them is no proof that the product made it, and a file of the user's
// may well carry it. Whatever a killed writer may have left in the short moment between
// naming and renaming stays, as anything does that the product cannot prove it made.
class ReplacementFile
{
public:
    ReplacementFile() = default;
    // An unpublished file goes: unnamed, with its descriptor; named, by the name this
    // object created.
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile &) = delete;
    ReplacementFile &operator=(const ReplacementFile &) = delete;

    // Starts the new content of the entry `name` (one path component) of the folder
    // `folderFd` (used through a copy of the descriptor; the caller's stays the caller's).
    // The file is made with `mode` (reduced by the umask) and is empty. False with the
    // system's reason in *error (may be null).
    bool open(int folderFd, const QByteArray &name, mode_t mode, QString *error);

    // The descriptor of the new content, for writing, permissions and times; -1 when
    // not open.
    int handle() const { return m_fd; }

    // Writes all of data at the current position; false with the reason otherwise.
    bool write(const char *data, qsizetype size, QString *error);

    // Gives the new content its name, replacing the entry there (a file, or a link as a
    // link). With `sync`, its bytes and the folder's new entry reach the disk first. On
    // failure nothing of the new content stays and the old entry is as it was.
    bool publish(bool sync, QString *error);

private:
    bool fail(QString *error, int code);
    void discard();

    int m_fd = -1;
    int m_folderFd = -1;
    QByteArray m_name;
    QByteArray m_ownName; // the name this object created, when the file system has no unnamed files
};

// The name a temporary of the entry `name` takes in its folder while it is made or
// published: hidden, marked as the product's, with random letters and digits. It is made
// exclusively, never opened when it exists; its look proves nothing.
QByteArray temporaryNameFor(const QByteArray &name);

namespace Internal {
// Test seam: false makes every ReplacementFile take the way of file systems without
// unnamed files. Set it only while no replacement is being written.
void setUnnamedFilesForTesting(bool enabled);
} // namespace Internal

} // namespace Instora::Core
