#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <iterator>
#include <optional>
#include <vector>

namespace Instora::Core {

// Names on the disk are bytes; the records keep them as text. A name that is valid UTF-8
// is kept as that text; every byte of one that is not becomes a code unit of its own
// (U+DC80 to U+DCFF for the bytes 0x80 to 0xFF), which no valid name ever holds, so every
// name comes back byte for byte.
QString recordedName(const QByteArray &bytes);
QByteArray nameOnDisk(const QString &recorded);
// A name as a person reads it: bytes that are no UTF-8 as "\xNN".
QString readableName(const QByteArray &bytes);

// What a regular file was when the installation that wrote it completed.
struct RecordedFileState
{
    qint64 size = 0;
    qint64 modified = 0; // nanoseconds since the epoch

    bool operator==(const RecordedFileState &other) const = default;
    // Read from a record's "<size> <modified>"; nothing for other text.
    static std::optional<RecordedFileState> fromText(const QString &text);
};

// What removal may go by: the paths (relative to the installation folder) that
// installations provably wrote, and the state of those regular files when their
// installation completed.
struct RemovalEvidence
{
    QSet<QByteArray> written;
    QHash<QByteArray, RecordedFileState> states;
    // An installation that was interrupted left these paths as present when it began:
    // everything else it found is what it wrote. Empty when none was interrupted.
    std::optional<QSet<QByteArray>> presentBeforeInterruptedRun;

    bool isWritten(const QByteArray &path) const
    {
        return written.contains(path)
            || (presentBeforeInterruptedRun && !presentBeforeInterruptedRun->contains(path));
    }
};

// What a removal did, each path relative to the installation folder.
struct RemovalOutcome
{
    QList<QByteArray> removed;
    QList<QByteArray> kept;    // no installation wrote it: the user's
    QList<QByteArray> changed; // written by an installation, changed since it completed
    QList<QPair<QByteArray, QString>> failed; // could not be looked at or removed, and why
    bool folderRemoved = false;               // the installation folder itself went

    bool complete() const { return failed.isEmpty(); }
};

// Deletes in `folder` what the evidence says installations wrote, working on the opened
// folder and the bytes of names (never following a link, never leaving the folder): a
// written file or link goes unless it is a regular file whose size or modification time
// differs from its recorded state; a written folder goes once empty; the folder itself
// goes once empty. Entries that cannot be looked at are failures, named.
RemovalOutcome removeWrittenEntries(const QString &folder, const RemovalEvidence &evidence);

// One entry found by walkFolder: its path relative to the walked folder, whether it is a
// folder, and for a regular file its state.
struct FolderEntry
{
    QByteArray path;
    bool isFolder = false;
    std::optional<RecordedFileState> file;
};
// What walkFolder found, in its order: every folder after what it holds. The entries stay
// where the walk put them and are visited through an index: the walk of a large
// installation finds a hundred thousand, and moving them into one list would cost more
// than finding them. Moved, never copied.
class FolderEntries
{
public:
    class const_iterator
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = FolderEntry;
        using difference_type = std::ptrdiff_t;
        using pointer = const FolderEntry *;
        using reference = const FolderEntry &;
        const_iterator() = default;
        explicit const_iterator(std::vector<const FolderEntry *>::const_iterator at)
            : m_at(at)
        {
        }
        reference operator*() const { return **m_at; }
        pointer operator->() const { return *m_at; }
        const_iterator &operator++()
        {
            ++m_at;
            return *this;
        }
        const_iterator operator++(int)
        {
            const const_iterator was = *this;
            ++m_at;
            return was;
        }
        bool operator==(const const_iterator &other) const { return m_at == other.m_at; }

    private:
        std::vector<const FolderEntry *>::const_iterator m_at;
    };

    FolderEntries() = default;
    FolderEntries(std::vector<QList<FolderEntry>> parts, std::vector<const FolderEntry *> order)
        : m_parts(std::move(parts)),
          m_order(std::move(order))
    {
    }
    FolderEntries(FolderEntries &&) = default;
    FolderEntries &operator=(FolderEntries &&) = default;
    FolderEntries(const FolderEntries &) = delete;
    FolderEntries &operator=(const FolderEntries &) = delete;

    const_iterator begin() const { return const_iterator(m_order.cbegin()); }
    const_iterator end() const { return const_iterator(m_order.cend()); }
    qsizetype size() const { return qsizetype(m_order.size()); }
    bool isEmpty() const { return m_order.empty(); }

private:
    // The lists the entries live in (never changed once here: the index points into them)
    // and the order to visit them in.
    std::vector<QList<FolderEntry>> m_parts;
    std::vector<const FolderEntry *> m_order;
};

// Every entry below folder, links as links; nothing with the reason in *error when an entry
// cannot be looked at. A missing folder has no entries.
std::optional<FolderEntries> walkFolder(const QString &folder, QString *error);

} // namespace Instora::Core
