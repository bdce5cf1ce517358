#include "core/installationremoval.h"

#include "core/regularfile.h"

#include <QFile>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Instora::Core {

namespace {

constexpr char16_t EscapeBase = 0xdc00;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Whether bytes[at..] starts a valid UTF-8 sequence, and its length.
int utf8SequenceLength(const QByteArray &bytes, qsizetype at)
{
    const auto byte = [&](qsizetype i) { return uchar(bytes.at(i)); };
    const uchar first = byte(at);
    if (first < 0x80)
        return 1;
    int length = 0;
    char32_t value = 0;
    if ((first & 0xe0) == 0xc0) {
        length = 2;
        value = first & 0x1f;
    } else if ((first & 0xf0) == 0xe0) {
        length = 3;
        value = first & 0x0f;
    } else if ((first & 0xf8) == 0xf0) {
        length = 4;
        value = first & 0x07;
    } else {
        return 0;
    }
    if (at + length > bytes.size())
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80)
            return 0;
        value = (value << 6) | (byte(at + i) & 0x3f);
    }
    // Overlong forms, surrogates and values beyond Unicode are no valid UTF-8.
    static constexpr char32_t Least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < Least[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    return length;
}

struct Walk
{
    QString error;
    // Calls take(name) for every entry of the opened folder fd (read whole before any is
    // taken); false when the folder cannot be read, unless `failed` takes it.
    template<typename Take, typename Failed>
    static bool list(int fd, const QByteArray &prefix, Take &&take, Failed &&failed)
    {
        const int listing = ::dup(fd);
        DIR *dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (!dir) {
            if (listing >= 0)
                ::close(listing);
            return failed(prefix.isEmpty() ? QByteArray(".") : prefix.chopped(1), errnoText(errno));
        }
        QList<QByteArray> names;
        for (;;) {
            errno = 0;
            const dirent *entry = ::readdir(dir);
            if (!entry)
                break;
            const QByteArray name(entry->d_name);
            if (name != "." && name != "..")
                names.append(name);
        }
        const int readError = errno;
        ::closedir(dir);
        if (readError != 0 && !failed(prefix.isEmpty() ? QByteArray(".") : prefix.chopped(1), errnoText(readError)))
            return false;
        for (const QByteArray &name : std::as_const(names))
            take(name);
        return true;
    }

    // Calls visit(dirfd, name, path, stat) for every entry below the opened folder fd,
    // folders after what they hold when `contentFirst`; false on the first entry that
    // cannot be looked at (error says which), unless `failed` takes it and the walk goes on.
    template<typename Visit, typename Failed>
    bool walk(int fd, const QByteArray &prefix, Visit &&visit, Failed &&failed)
    {
        QList<QByteArray> names;
        if (!list(fd, prefix, [&names](const QByteArray &name) { names.append(name); }, failed))
            return false;
        for (const QByteArray &name : std::as_const(names)) {
            const QByteArray path = prefix + name;
            struct stat info = {};
            if (::fstatat(fd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (!failed(path, errnoText(errno)))
                    return false;
                continue;
            }
            if (S_ISDIR(info.st_mode)) {
                const int child = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child < 0) {
                    if (!failed(path, errnoText(errno)))
                        return false;
                    continue;
                }
                const bool went = walk(child, path + '/', visit, failed);
                ::close(child);
                if (!went)
                    return false;
            }
            visit(fd, name, path, info);
        }
        return true;
    }
};

std::optional<RecordedFileState> fileState(const struct stat &info)
{
    if (!S_ISREG(info.st_mode))
        return std::nullopt;
    return RecordedFileState{qint64(info.st_size), qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

// Whether the folder fd holds no entry.
bool isEmptyFolder(int fd, const QByteArray &name)
{
    const int child = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0)
        return false;
    DIR *dir = ::fdopendir(child);
    if (!dir) {
        ::close(child);
        return false;
    }
    bool empty = true;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

} // namespace

QString recordedName(const QByteArray &bytes)
{
    // Runs of valid UTF-8 are taken whole; a name that is all of one is one conversion.
    QString text;
    qsizetype at = 0;
    qsizetype run = 0;
    while (at < bytes.size()) {
        if (uchar(bytes.at(at)) < 0x80) {
            ++at;
            continue;
        }
        if (const int length = utf8SequenceLength(bytes, at)) {
            at += length;
            continue;
        }
        text.append(QString::fromUtf8(bytes.constData() + run, at - run));
        text.append(QChar(char16_t(EscapeBase + uchar(bytes.at(at)))));
        run = ++at;
    }
    if (run == 0)
        return QString::fromUtf8(bytes);
    text.append(QString::fromUtf8(bytes.constData() + run, at - run));
    return text;
}

QByteArray nameOnDisk(const QString &recorded)
{
    QByteArray bytes;
    bytes.reserve(recorded.size());
    qsizetype start = 0;
    for (qsizetype i = 0; i < recorded.size(); ++i) {
        const char16_t unit = recorded.at(i).unicode();
        const bool escaped = unit >= EscapeBase + 0x80 && unit <= EscapeBase + 0xff
            && !(i > 0 && QChar::isHighSurrogate(recorded.at(i - 1).unicode()));
        if (!escaped)
            continue;
        bytes.append(QStringView(recorded).mid(start, i - start).toUtf8());
        bytes.append(char(unit - EscapeBase));
        start = i + 1;
    }
    bytes.append(QStringView(recorded).mid(start).toUtf8());
    return bytes;
}

QString readableName(const QByteArray &bytes)
{
    QString text;
    qsizetype at = 0;
    while (at < bytes.size()) {
        const int length = utf8SequenceLength(bytes, at);
        if (length == 0) {
            text.append(QStringLiteral("\\x%1").arg(uchar(bytes.at(at)), 2, 16, QLatin1Char('0')));
            ++at;
            continue;
        }
        text.append(QString::fromUtf8(bytes.constData() + at, length));
        at += length;
    }
    return text;
}

std::optional<RecordedFileState> RecordedFileState::fromText(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char(' '));
    if (parts.size() != 2)
        return std::nullopt;
    bool sizeOk = false;
    bool timeOk = false;
    const RecordedFileState state{parts.at(0).toLongLong(&sizeOk), parts.at(1).toLongLong(&timeOk)};
    if (!sizeOk || !timeOk || state.size < 0)
        return std::nullopt;
    return state;
}

std::optional<FolderEntries> walkFolder(const QString &folder, QString *error)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return FolderEntries();
        if (error)
            *error = QStringLiteral("cannot open %1: %2").arg(folder, errnoText(errno));
        return std::nullopt;
    }
    const auto root = std::make_shared<const UniqueFd>(fd);
    // The folders are walked side by side: on a folder of many thousand entries the walk
    // is the larger part of what a record costs at the end of an install. Each folder
    // found waits on one stack shared by the workers, with its parent held open (it is
    // opened from there, never through a path that could have changed), and is taken by
    // whichever worker is free: trees of every shape keep every worker busy. The last in
    // is the first out, so that few folders are held open at a time.
    struct Pending
    {
        std::shared_ptr<const UniqueFd> parent; // none for the walked folder itself
        QByteArray name;
        QByteArray path;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Pending> pending{Pending()};
    int busy = 0;
    QString failure;
    const auto fail = [&](const QByteArray &path, const QString &reason) {
        const std::lock_guard lock(mutex);
        if (failure.isEmpty())
            failure = QStringLiteral("cannot look at %1/%2: %3").arg(folder, readableName(path), reason);
    };
    // Looks at every entry of one folder: into `found`, its folders onto `below`.
    const auto walkOne = [&](const Pending &next, QList<FolderEntry> &found, std::vector<Pending> &below) {
        const std::shared_ptr<const UniqueFd> opened = next.parent
            ? std::make_shared<const UniqueFd>(::openat(next.parent->get(), next.name.constData(),
                                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))
            : root;
        if (!opened->isValid())
            return fail(next.path, errnoText(errno));
        const QByteArray prefix = next.path.isEmpty() ? QByteArray() : next.path + '/';
        QList<QByteArray> names;
        const bool listed = Walk::list(
            opened->get(), prefix, [&names](const QByteArray &name) { names.append(name); },
            [&fail](const QByteArray &path, const QString &reason) {
                fail(path, reason);
                return false;
            });
        if (!listed)
            return;
        for (const QByteArray &name : std::as_const(names)) {
            QByteArray path = prefix + name;
            struct stat info = {};
            if (::fstatat(opened->get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                return fail(path, errnoText(errno));
            const bool isFolder = S_ISDIR(info.st_mode);
            if (isFolder)
                below.push_back(Pending{opened, name, path});
            found.append(FolderEntry{std::move(path), isFolder, fileState(info)});
        }
    };
    const unsigned workers = std::min<unsigned>(std::max(1u, std::thread::hardware_concurrency()), 8u);
    std::vector<QList<FolderEntry>> found(workers);
    // Works until the stack is empty and no worker can add to it any more, or one failed.
    const auto work = [&](QList<FolderEntry> &into) {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return !failure.isEmpty() || !pending.empty() || busy == 0; });
            if (!failure.isEmpty() || pending.empty()) {
                changed.notify_all();
                return;
            }
            const Pending next = std::move(pending.back());
            pending.pop_back();
            ++busy;
            lock.unlock();
            std::vector<Pending> below;
            walkOne(next, into, below);
            lock.lock();
            --busy;
            for (Pending &folder : below)
                pending.push_back(std::move(folder));
            if (!below.empty() || busy == 0 || !failure.isEmpty())
                changed.notify_all();
        }
    };
    // This thread alone until there are folders for more than one.
    while (failure.isEmpty() && pending.size() == 1) {
        const Pending next = std::move(pending.back());
        pending.pop_back();
        walkOne(next, found[0], pending);
    }
    // Counted before any worker starts taking from the stack.
    const size_t ready = pending.size();
    std::vector<std::thread> threads;
    try {
        for (unsigned i = 1; i < workers && i < ready; ++i)
            threads.emplace_back(work, std::ref(found[i]));
    } catch (const std::system_error &) {
        // No more threads to be had: the ones there (this one at least) take every folder.
    }
    work(found[0]);
    for (std::thread &thread : threads)
        thread.join();
    if (!failure.isEmpty()) {
        if (error)
            *error = failure;
        return std::nullopt;
    }
    // Every folder after what it holds: the rest first, then the folders from the deepest.
    qsizetype total = 0;
    for (const QList<FolderEntry> &part : found)
        total += part.size();
    std::vector<const FolderEntry *> order;
    order.reserve(size_t(total));
    std::vector<const FolderEntry *> folders;
    for (const QList<FolderEntry> &part : found) {
        for (const FolderEntry &entry : part) {
            if (entry.isFolder)
                folders.push_back(&entry);
            else
                order.push_back(&entry);
        }
    }
    const auto depth = [](const FolderEntry *entry) { return entry->path.count('/'); };
    std::stable_sort(folders.begin(), folders.end(),
                     [&depth](const FolderEntry *a, const FolderEntry *b) { return depth(a) > depth(b); });
    order.insert(order.end(), folders.cbegin(), folders.cend());
    return FolderEntries(std::move(found), std::move(order));
}

RemovalOutcome removeWrittenEntries(const QString &folder, const RemovalEvidence &evidence)
{
    RemovalOutcome outcome;
    const QByteArray folderName = QFile::encodeName(folder);
    const int fd = ::open(folderName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            outcome.failed.append({QByteArray("."), errnoText(errno)});
        return outcome;
    }
    Walk walk;
    walk.walk(
        fd, QByteArray(),
        [&](int parent, const QByteArray &name, const QByteArray &path, const struct stat &info) {
            const bool written = evidence.isWritten(path);
            if (S_ISDIR(info.st_mode)) {
                // One that still holds something is named through what it holds.
                if (!isEmptyFolder(parent, name))
                    return;
                if (!written) {
                    outcome.kept.append(path);
                } else if (::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0) {
                    outcome.removed.append(path);
                } else {
                    outcome.failed.append({path, errnoText(errno)});
                }
                return;
            }
            if (!written) {
                outcome.kept.append(path);
                return;
            }
            const auto recorded = evidence.states.constFind(path);
            if (recorded != evidence.states.cend() && fileState(info) != std::optional(*recorded)) {
                outcome.changed.append(path);
                return;
            }
            if (::unlinkat(parent, name.constData(), 0) == 0)
                outcome.removed.append(path);
            else
                outcome.failed.append({path, errnoText(errno)});
        },
        [&outcome](const QByteArray &path, const QString &reason) {
            outcome.failed.append({path, reason});
            return true;
        });
    ::close(fd);
    if (outcome.kept.isEmpty() && outcome.changed.isEmpty() && outcome.failed.isEmpty())
        outcome.folderRemoved = ::rmdir(folderName.constData()) == 0;
    if (!outcome.folderRemoved && outcome.kept.isEmpty() && outcome.changed.isEmpty() && outcome.failed.isEmpty())
        outcome.failed.append({QByteArray("."), errnoText(errno)});
    std::sort(outcome.kept.begin(), outcome.kept.end());
    std::sort(outcome.changed.begin(), outcome.changed.end());
    std::sort(outcome.failed.begin(), outcome.failed.end());
    return outcome;
}

} // namespace Instora::Core
