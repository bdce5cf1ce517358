#pragma once

#include "core/sha512.h"

#include <QString>
#include <QStringList>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace Instora::Service {

// The SHA-512 digests of archives, read ahead of the installs that check them: the
// terminal install starts reading as soon as its payload is known, while it still starts
// and talks with the service (settings, licences), so that its installs find their
// digests worked out, or partly. The reading
// ahead runs only on processors that nothing else wants (the talk it overlaps is what is
// waited for), and only until the installs begin: each reading still under way then is
// left after its current block, and the install of its archive goes on with it at its
// own priority. A digest is handed out only while the file it was read from is still the
// one at its place (the same file, size, modification and change time); otherwise the
// archive is read again, as it is without this.
//
// Owned by whoever starts it and shared with the installs that ask it; its destruction
// stops the readings under way and waits for them.
class ArchiveDigests
{
public:
    // Starts reading the archives `paths` (paths or "installer://" names), in that order,
    // on up to `threads` threads of its own (by default one per processor).
    explicit ArchiveDigests(const QStringList &paths, int threads = 0);
    ~ArchiveDigests();
    ArchiveDigests(const ArchiveDigests &) = delete;
    ArchiveDigests &operator=(const ArchiveDigests &) = delete;

    // The digest as Core::fileSha512 gives it: what was read ahead when the file is still
    // the same, else read now. From the first call on no further archive is begun ahead:
    // the installs read theirs themselves, just before extracting them, while the page
    // cache still holds what they read.
    QString digest(const QString &path, QString *error);

    // Until every reading begun ahead has ended or been left for its install.
    void waitForReadings();

private:
    // What is known of a file at its place: enough to tell that its bytes are those read.
    struct Identity
    {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        qint64 modified = 0;
        qint64 changed = 0;
        bool operator==(const Identity &) const = default;
    };
    enum class State { Waiting, Reading, Left, Read };
    struct Entry
    {
        State state = State::Waiting;
        // An install waits for it: the reading is left after its current block.
        bool wanted = false;
        // Of the file when the reading began.
        std::optional<Identity> before;
        // Left part-way, for the install to go on with.
        std::unique_ptr<Core::FileSha512Reading> reading;
        // Read to its end: the digest, when the file stayed the same meanwhile.
        QString digest;
    };

    static std::optional<Identity> identityOf(const QString &path);
    void readAhead();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<QString, Entry> m_entries;
    QStringList m_waiting;
    bool m_asked = false;
    bool m_stop = false;
    // The first reader, which starts the others (m_threads, under m_mutex).
    std::thread m_first;
    std::vector<std::thread> m_threads;
};

} // namespace Instora::Service
