#include "service/archivedigests.h"

#include "binaryformat/binaryformatenginehandler.h"
#include "core/sha512.h"

#include <QFile>
#include <QThread>

#include <algorithm>
#include <system_error>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Instora::Service {

ArchiveDigests::ArchiveDigests(const QStringList &paths, int threads)
{
    for (const QString &path : paths) {
        if (m_entries.try_emplace(path).second)
            m_waiting.append(path);
    }
    const qsizetype count = std::min<qsizetype>(
        m_waiting.size(), threads > 0 ? threads : std::max(1, QThread::idealThreadCount()));
    if (count == 0)
        return;
    // Starting a thread costs the one that starts it: the first reader starts the others,
    // so that whoever made this goes on at once. Without threads nothing is read ahead and
    // each install reads its archive itself.
    try {
        m_first = std::thread([this, count] {
            for (qsizetype i = 1; i < count; ++i) {
                {
                    const std::lock_guard lock(m_mutex);
                    if (m_stop || m_asked)
                        break;
                }
                std::thread reader;
                try {
                    reader = std::thread([this] { readAhead(); });
                } catch (const std::system_error &) {
                    break;
                }
                const std::lock_guard lock(m_mutex);
                m_threads.push_back(std::move(reader));
            }
            readAhead();
        });
    } catch (const std::system_error &) {
        m_waiting.clear();
        m_entries.clear();
    }
}

ArchiveDigests::~ArchiveDigests()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    // The first reader starts no other once it has ended.
    if (m_first.joinable())
        m_first.join();
    for (std::thread &thread : m_threads)
        thread.join();
}

std::optional<ArchiveDigests::Identity> ArchiveDigests::identityOf(const QString &path)
{
    // A payload's archive is a stretch of the installer file: that file is what changes.
    const QString file = path.startsWith(QLatin1String("installer://"), Qt::CaseInsensitive)
        ? BinaryFormat::BinaryFormatEngineHandler::instance()->backingFile(path)
        : path;
    struct stat info;
    if (file.isEmpty() || ::stat(QFile::encodeName(file).constData(), &info) != 0)
        return std::nullopt;
    return Identity{info.st_dev,
                    info.st_ino,
                    info.st_size,
                    qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                    qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec};
}

void ArchiveDigests::readAhead()
{
    // Only on processors nothing else wants: the talk that goes on meanwhile comes first.
    ::setpriority(PRIO_PROCESS, id_t(::gettid()), 19);
    for (;;) {
        QString path;
        {
            const std::lock_guard lock(m_mutex);
            if (m_asked || m_stop || m_waiting.isEmpty())
                return;
            path = m_waiting.takeFirst();
            m_entries[path].state = State::Reading;
        }
        const std::optional<Identity> before = identityOf(path);
        auto reading = std::make_unique<Core::FileSha512Reading>(path);
        for (;;) {
            const Core::FileSha512Reading::Step step =
                before ? reading->step() : Core::FileSha512Reading::Step::Failed;
            // A digest of bytes that changed meanwhile (or of another file put in the
            // archive's place) is of nothing.
            const bool same = step == Core::FileSha512Reading::Step::Done && identityOf(path) == before;
            std::unique_lock lock(m_mutex);
            if (m_stop)
                return;
            Entry &entry = m_entries[path];
            // Once the installs run, nothing reads at this priority any more: each reading
            // under way is left, after its current block, for its install to go on with.
            if (step == Core::FileSha512Reading::Step::More && !entry.wanted && !m_asked)
                continue;
            entry.before = before;
            if (step == Core::FileSha512Reading::Step::More) {
                entry.reading = std::move(reading);
                entry.state = State::Left;
            } else {
                entry.digest = same ? reading->result() : QString();
                entry.state = State::Read;
            }
            lock.unlock();
            m_changed.notify_all();
            break;
        }
    }
}

QString ArchiveDigests::digest(const QString &path, QString *error)
{
    std::unique_lock lock(m_mutex);
    m_asked = true;
    auto found = m_entries.find(path);
    if (found != m_entries.end() && found->second.state == State::Waiting) {
        // Not begun: read by the install that needs it, now.
        m_waiting.removeOne(path);
        m_entries.erase(found);
        found = m_entries.end();
    }
    if (found == m_entries.end()) {
        lock.unlock();
        return Core::fileSha512(path, error);
    }
    found->second.wanted = true;
    m_changed.wait(lock, [this, &path] {
        const auto entry = m_entries.find(path);
        return entry == m_entries.end() || entry->second.state == State::Left
            || entry->second.state == State::Read;
    });
    // Another install of the same archive may have taken it first.
    found = m_entries.find(path);
    if (found == m_entries.end()) {
        lock.unlock();
        return Core::fileSha512(path, error);
    }
    Entry entry = std::move(found->second);
    m_entries.erase(found);
    lock.unlock();
    // Where the reading ahead got to, on from there.
    if (entry.reading && entry.reading->finish() == Core::FileSha512Reading::Step::Done)
        entry.digest = entry.reading->result();
    // Still the file that was read; a reading that failed is tried again, as it would be
    // without this.
    if (!entry.digest.isEmpty() && entry.before && identityOf(path) == entry.before)
        return entry.digest;
    return Core::fileSha512(path, error);
}

void ArchiveDigests::waitForReadings()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] {
        const bool reading = std::any_of(m_entries.cbegin(), m_entries.cend(),
                                         [](const auto &entry) { return entry.second.state == State::Reading; });
        return !reading && (m_waiting.isEmpty() || m_asked || m_stop);
    });
}

} // namespace Instora::Service
