#include "core/installationremoval.h"

#include "core/regularfile.h"

#include <QFile>
#include <QStringDecoder>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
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

std::optional<QList<FolderEntry>> walkFolder(const QString &folder, QString *error)
{
    QList<FolderEntry> entries;
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return entries;
        if (error)
            *error = QStringLiteral("cannot open %1: %2").arg(folder, errnoText(errno));
        return std::nullopt;
    }
    const UniqueFd folderCloser(fd);
    // The folders are walked side by side, from the top or, where the top holds fewer
    // folders than there are workers (one package's folder), from one level below: on a
    // folder of many thousand entries the walk is the larger part of what a record costs
    // at the end of an install. Each part keeps its entries in a list of its own; they are
    // put together in the order of a walk, every folder after what it holds.
    struct Part
    {
        int parent = -1; // the opened folder that holds it
        QByteArray name;
        QByteArray path;
        struct stat info = {};
        bool walks = false; // a folder whose entries the part holds (else itself only)
        QList<FolderEntry> entries;
        QString failure;
    };
    const auto failed = [&folder](Part &part, const QByteArray &path, int code) {
        part.failure = QStringLiteral("cannot look at %1/%2: %3").arg(folder, readableName(path), errnoText(code));
        return false;
    };
    // The parts of one folder (opened as parentFd), each looked at.
    const auto partsOf = [&](int parentFd, const QByteArray &prefix, QList<Part> *into) {
        QList<Part> found;
        QString listFailure;
        const bool listed = Walk::list(
            parentFd, prefix,
            [&](const QByteArray &name) {
                Part part;
                part.parent = parentFd;
                part.name = name;
                part.path = prefix + name;
                if (::fstatat(parentFd, name.constData(), &part.info, AT_SYMLINK_NOFOLLOW) != 0)
                    failed(part, part.path, errno);
                part.walks = part.failure.isEmpty() && S_ISDIR(part.info.st_mode);
                found.append(std::move(part));
            },
            [&](const QByteArray &path, const QString &reason) {
                listFailure = QStringLiteral("cannot look at %1/%2: %3").arg(folder, readableName(path), reason);
                return false;
            });
        if (!listed) {
            Part failure;
            failure.failure = listFailure;
            into->append(failure);
            return;
        }
        into->append(std::move(found));
    };
    const unsigned workers = std::min<unsigned>(std::max(1u, std::thread::hardware_concurrency()), 8u);
    QList<Part> parts;
    partsOf(fd, QByteArray(), &parts);
    std::vector<UniqueFd> held;
    if (qsizetype(std::count_if(parts.cbegin(), parts.cend(), [](const Part &part) { return part.walks; }))
        < qsizetype(workers)) {
        QList<Part> below;
        for (Part &part : parts) {
            if (part.walks) {
                const int child =
                    ::openat(part.parent, part.name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child < 0) {
                    failed(part, part.path, errno);
                } else {
                    held.emplace_back(child);
                    partsOf(child, part.path + '/', &below);
                }
                part.walks = false;
            }
            below.append(std::move(part));
        }
        parts = std::move(below);
    }
    const auto walkPart = [&failed, &folder](Part &part) {
        if (!part.walks)
            return;
        const int child = ::openat(part.parent, part.name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            failed(part, part.path, errno);
            return;
        }
        const UniqueFd childCloser(child);
        Walk walk;
        walk.walk(
            child, part.path + '/',
            [&part](int, const QByteArray &, const QByteArray &path, const struct stat &info) {
                part.entries.append(FolderEntry{path, S_ISDIR(info.st_mode), fileState(info)});
            },
            [&part, &folder](const QByteArray &path, const QString &reason) {
                part.failure = QStringLiteral("cannot look at %1/%2: %3").arg(folder, readableName(path), reason);
                return false;
            });
    };
    // Taken apart before the threads start: none of them touches the list itself.
    Part *const all = parts.data();
    const qsizetype count = parts.size();
    std::atomic<qsizetype> next = 0;
    const auto work = [all, count, &next, &walkPart] {
        for (qsizetype i = next++; i < count; i = next++)
            walkPart(all[i]);
    };
    std::vector<std::thread> threads;
    const qsizetype walking = std::count_if(parts.cbegin(), parts.cend(), [](const Part &part) { return part.walks; });
    try {
        for (unsigned i = 1; i < workers && qsizetype(i) < walking; ++i)
            threads.emplace_back(work);
    } catch (const std::system_error &) {
        // No more threads to be had: the ones there (this one at least) take every part.
    }
    work();
    for (std::thread &thread : threads)
        thread.join();
    for (Part &part : parts) {
        if (!part.failure.isEmpty()) {
            if (error)
                *error = part.failure;
            return std::nullopt;
        }
        entries.append(std::move(part.entries));
        entries.append(FolderEntry{part.path, S_ISDIR(part.info.st_mode), fileState(part.info)});
    }
    return entries;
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
