#include "core/installationrecord.h"

#include "core/error.h"
#include "core/fileutils.h"
#include "core/installfolderlock.h"
#include "core/keptfile.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/regularfile.h"
#include "core/replacementfile.h"
#include "core/toolrecord.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtEndian>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Instora::Core {

namespace {

const QString ArchivesFolder = QStringLiteral("archives");
const QString MadeFile = QStringLiteral("made.txt");
const QString StateFile = QStringLiteral("state.txt");
const QString ToolsFile = QStringLiteral("tools.txt");
const QString BegunFile = QStringLiteral("begun");
const QString BeforeFile = QStringLiteral("before.txt");
// The copy of a file the user changed, kept beside it in case a run replaces it.
const QByteArray KeptCopySuffix = ".orvo-old";

bool existsOrIsLink(const QString &path)
{
    struct stat info = {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// A relative path as a list of made.txt may hold it: no empty, "." or ".." component.
bool isPlainRelativePath(const QByteArray &path)
{
    if (path.isEmpty() || path.startsWith('/'))
        return false;
    const QList<QByteArray> parts = path.split('/');
    return std::all_of(parts.cbegin(), parts.cend(),
                       [](const QByteArray &part) { return !part.isEmpty() && part != "." && part != ".."; });
}

// A list of the record that may be missing: an empty list then.
std::optional<QStringList> readOptionalList(const QString &file, QString *error)
{
    if (!existsOrIsLink(file))
        return QStringList();
    return readPathList(file, MaxRecordListBytes, error);
}

QSet<QByteArray> namesOnDisk(const QStringList &recorded)
{
    QSet<QByteArray> names;
    names.reserve(recorded.size());
    for (const QString &path : recorded) {
        const QByteArray bytes = nameOnDisk(path);
        if (isPlainRelativePath(bytes))
            names.insert(bytes);
    }
    return names;
}

QStringList recordedNames(const QList<QByteArray> &paths)
{
    QStringList names;
    names.reserve(paths.size());
    for (const QByteArray &path : paths)
        names.append(recordedName(path));
    return names;
}

// Copies the regular file `from` to a new file `to` (both relative to the folder fd),
// keeping its mode and times. False with errno when it cannot.
bool copyBeside(int folder, const QByteArray &from, const QByteArray &to)
{
    const int in = ::openat(folder, from.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        return false;
    const UniqueFd inCloser(in);
    struct stat info = {};
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return false;
    }
    const int out = ::openat(folder, to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             info.st_mode & 07777);
    if (out < 0)
        return false;
    const UniqueFd outCloser(out);
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int saved = errno;
            ::unlinkat(folder, to.constData(), 0);
            errno = saved;
            return false;
        }
        if (got == 0)
            break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out, buffer + done, size_t(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                const int saved = put < 0 ? errno : EIO;
                ::unlinkat(folder, to.constData(), 0);
                errno = saved;
                return false;
            }
            done += put;
        }
    }
    const timespec times[2] = {info.st_atim, info.st_mtim};
    ::futimens(out, times);
    return true;
}

using FileStates = QHash<QByteArray, RecordedFileState>;

// "state.txt": per regular file the installations wrote, "<size> <modified> <path>", as
// it was when the installation that wrote it completed. Read on its own, without regard
// to "made.txt": a state whose path is not made counts for nothing, a made file without
// one was written by a run that did not complete.
std::optional<FileStates> readStates(const QString &file, QString *error)
{
    const std::optional<QStringList> entries = readOptionalList(file, error);
    if (!entries)
        return std::nullopt;
    FileStates states;
    states.reserve(entries->size());
    for (const QString &entry : *entries) {
        const qsizetype first = entry.indexOf(QLatin1Char(' '));
        const qsizetype second = first < 0 ? -1 : entry.indexOf(QLatin1Char(' '), first + 1);
        const std::optional<RecordedFileState> state =
            second < 0 ? std::nullopt : RecordedFileState::fromText(entry.left(second));
        if (!state) {
            if (error)
                *error = QStringLiteral("%1 does not hold the states of files").arg(file);
            return std::nullopt;
        }
        states.insert(nameOnDisk(entry.mid(second + 1)), *state);
    }
    return states;
}

std::optional<RecordedFileState> stateAt(int folder, const QByteArray &path)
{
    struct stat info = {};
    if (::fstatat(folder, path.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return RecordedFileState{qint64(info.st_size), qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

} // namespace

QString installationRecordFolder(const QString &installFolder)
{
    return QFileInfo(installationJournalPath()).absolutePath() + QStringLiteral("/installerResources/")
        + installationFolderKey(installFolder);
}

std::optional<QStringList> readPathList(const QString &file, qint64 maxBytes, QString *error)
{
    const std::optional<QByteArray> bytes = readRegularFile(file, maxBytes, error);
    if (!bytes)
        return std::nullopt;
    const auto damaged = [error, &file] {
        if (error)
            *error = QStringLiteral("%1 does not hold a list of paths").arg(file);
        return std::nullopt;
    };
    QStringList paths;
    // An extraction that wrote nothing leaves its record empty.
    if (bytes->isEmpty())
        return paths;
    const char *data = bytes->constData();
    const qsizetype size = bytes->size();
    if (size < 4)
        return damaged();
    const quint32 count = qFromBigEndian<quint32>(data);
    qsizetype position = 4;
    // Every string takes at least its four bytes of size: a count beyond that is damage,
    // found before anything is reserved for it.
    if (qint64(count) > (size - position) / 4)
        return damaged();
    paths.reserve(qsizetype(count));
    for (quint32 i = 0; i < count; ++i) {
        if (size - position < 4)
            return damaged();
        const quint32 length = qFromBigEndian<quint32>(data + position);
        position += 4;
        if (length == 0xffffffffu) {
            paths.append(QString());
            continue;
        }
        if (length % 2 != 0 || qint64(length) > size - position)
            return damaged();
        QString path(qsizetype(length / 2), Qt::Uninitialized);
        qFromBigEndian<quint16>(data + position, length / 2, path.data());
        position += length;
        paths.append(path);
    }
    if (position != size)
        return damaged();
    return paths;
}

namespace {

// A list in the form of the records (what QDataStream writes for a QStringList), built
// entry by entry straight from the names on disk: a record's end writes lists of many
// thousand paths, and a QStringList of them and a stream over it cost more than the walk
// that found them. Given a file, the list goes there as it is built, through one small
// buffer used again and again: fresh memory for a whole list of a hundred thousand paths
// costs more than writing them.
class ListBytes
{
public:
    ListBytes() { m_bytes.resize(sizeof(quint32)); }
    explicit ListBytes(ReplacementFile *file)
        : m_file(file)
    {
        m_bytes.reserve(BufferBytes + 4096);
        m_bytes.resize(sizeof(quint32));
    }

    // Appends the entry asciiPrefix + recordedName(name).
    void add(std::string_view asciiPrefix, const QByteArray &name)
    {
        const bool ascii = std::all_of(name.cbegin(), name.cend(), [](char c) { return uchar(c) < 0x80; });
        if (!ascii) {
            add(QString::fromLatin1(asciiPrefix.data(), qsizetype(asciiPrefix.size())) + recordedName(name));
            return;
        }
        char *out = grow(qsizetype(asciiPrefix.size()) + name.size());
        for (const char c : asciiPrefix) {
            *out++ = 0;
            *out++ = c;
        }
        for (const char c : name) {
            *out++ = 0;
            *out++ = c;
        }
        passOn();
    }
    void add(const QByteArray &name) { add(std::string_view(), name); }
    // Appends the "state.txt" entry of a file: "<size> <modified> " + recordedName(name).
    void add(const RecordedFileState &state, const QByteArray &name)
    {
        // Two 64-bit numbers in decimal and their spaces fit.
        char text[64];
        char *end = std::to_chars(text, text + 30, state.size).ptr;
        *end++ = ' ';
        end = std::to_chars(end, text + 62, state.modified).ptr;
        *end++ = ' ';
        add(std::string_view(text, size_t(end - text)), name);
    }
    void add(const QString &entry)
    {
        if (entry.isNull()) {
            const qsizetype at = m_bytes.size();
            m_bytes.resize(at + qsizetype(sizeof(quint32)));
            qToBigEndian<quint32>(0xffffffffu, m_bytes.data() + at);
            ++m_count;
        } else {
            qToBigEndian<quint16>(entry.utf16(), entry.size(), grow(entry.size()));
        }
        passOn();
    }

    // The whole list; nothing, with the reason, when it would be larger than a record's
    // list may be.
    std::optional<QByteArray> finish(const QString &file, QString *error)
    {
        if (!fits(file, error))
            return std::nullopt;
        qToBigEndian<quint32>(m_count, m_bytes.data());
        return m_bytes;
    }

    // Ends a list that went to its file: the rest of it, then its count at the start.
    // False with the reason when it could not be written or would be larger than a
    // record's list may be.
    bool finishFile(const QString &file, QString *error)
    {
        const auto fail = [&](const QString &reason) {
            if (error)
                *error = QStringLiteral("cannot write %1: %2").arg(file, reason);
            return false;
        };
        if (!fits(file, error))
            return false;
        if (!m_failure.isEmpty())
            return fail(m_failure);
        QString reason;
        if (!m_bytes.isEmpty() && !m_file->write(m_bytes.constData(), m_bytes.size(), &reason))
            return fail(reason);
        char count[sizeof(quint32)];
        qToBigEndian<quint32>(m_count, count);
        if (::pwrite(m_file->handle(), count, sizeof count, 0) != qsizetype(sizeof count))
            return fail(QString::fromLocal8Bit(std::strerror(errno)));
        return true;
    }

private:
    static constexpr qsizetype BufferBytes = 64 * 1024;

    // Room for an entry of `units` UTF-16 code units after its size; where they go.
    char *grow(qsizetype units)
    {
        const qsizetype at = m_bytes.size();
        m_bytes.resize(at + qsizetype(sizeof(quint32)) + 2 * units);
        qToBigEndian<quint32>(quint32(2 * units), m_bytes.data() + at);
        ++m_count;
        return m_bytes.data() + at + qsizetype(sizeof(quint32));
    }

    // A full buffer goes to the file; the first failure stops the writing and is told
    // when the list ends.
    void passOn()
    {
        if (!m_file || m_bytes.size() < BufferBytes)
            return;
        m_passed += m_bytes.size();
        if (m_failure.isEmpty() && m_passed <= MaxRecordListBytes
            && !m_file->write(m_bytes.constData(), m_bytes.size(), &m_failure) && m_failure.isEmpty()) {
            m_failure = QStringLiteral("the write failed");
        }
        m_bytes.resize(0);
    }

    bool fits(const QString &file, QString *error) const
    {
        if (m_passed + m_bytes.size() <= MaxRecordListBytes)
            return true;
        if (error)
            *error = QStringLiteral("%1 would be larger than the %2 bytes it may hold")
                         .arg(file, QString::number(MaxRecordListBytes));
        return false;
    }

    ReplacementFile *m_file = nullptr;
    QByteArray m_bytes;
    qint64 m_passed = 0; // bytes handed to the file
    quint32 m_count = 0;
    QString m_failure;
};

// Writes a list whole, in place of the file, making its folder where it is missing.
bool writeList(const QString &file, ListBytes &list, QString *error)
{
    const std::optional<QByteArray> bytes = list.finish(file, error);
    if (!bytes)
        return false;
    if (!createDirectoryWithParents(QFileInfo(file).absolutePath())) {
        if (error)
            *error = QStringLiteral("cannot create the folder of %1").arg(file);
        return false;
    }
    return replaceFileContent(file, *bytes, error);
}

// Lists of the record (name in the record's folder, its new content, written whole),
// put in place in their order and brought to the disk together: every file's bytes,
// then the folder once, rather than each file and the folder once per file.
bool publishLists(int folderFd, const QString &folder, const QList<QPair<QString, ReplacementFile *>> &lists,
                  QString *error)
{
    const auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    // The disk starts on each while the next is asked; each is waited for below.
    for (const auto &[name, file] : lists)
        ::sync_file_range(file->handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
    QString reason;
    for (const auto &[name, file] : lists) {
        if (::fdatasync(file->handle()) != 0)
            return fail(QStringLiteral("cannot write %1/%2: %3")
                            .arg(folder, name, QString::fromLocal8Bit(std::strerror(errno))));
    }
    for (const auto &[name, file] : lists) {
        if (!file->publish(false, &reason))
            return fail(QStringLiteral("cannot write %1/%2: %3").arg(folder, name, reason));
    }
    if (::fsync(folderFd) != 0)
        return fail(QStringLiteral("cannot write %1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
    return true;
}

} // namespace

bool writePathList(const QString &file, const QStringList &paths, QString *error)
{
    ListBytes list;
    for (const QString &path : paths)
        list.add(path);
    return writeList(file, list, error);
}

InstallationRecord::InstallationRecord(const QString &installFolder)
    : m_installFolder(resolvedPath(installFolder)), m_recordFolder(installationRecordFolder(installFolder))
{
}

QString InstallationRecord::file(const QString &name) const
{
    return m_recordFolder + QLatin1Char('/') + name;
}

QString InstallationRecord::archivesFolder() const
{
    return file(ArchivesFolder);
}

bool InstallationRecord::exists() const
{
    return existsOrIsLink(m_recordFolder);
}

bool InstallationRecord::interrupted() const
{
    // The list of what was there marks a run under way; earlier builds wrote a mark of
    // its own beside it.
    return existsOrIsLink(file(BeforeFile)) || existsOrIsLink(file(BegunFile));
}

std::optional<QSet<QByteArray>> InstallationRecord::archivePaths(QString *error) const
{
    QSet<QByteArray> paths;
    const QByteArray prefix = QFile::encodeName(m_installFolder) + '/';
    const QString archives = archivesFolder();
    for (const QString &name : QDir(archives).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
        const QString list = archives + QLatin1Char('/') + name + QLatin1Char('/') + name + QStringLiteral(".txt");
        if (!existsOrIsLink(list))
            continue;
        const std::optional<QStringList> written = readPathList(list, MaxRecordListBytes, error);
        if (!written)
            return std::nullopt;
        for (const QString &path : *written) {
            const QByteArray clean = nameOnDisk(QDir::cleanPath(path));
            if (clean.startsWith(prefix) && isPlainRelativePath(clean.mid(prefix.size())))
                paths.insert(clean.mid(prefix.size()));
        }
    }
    return paths;
}

std::optional<RemovalEvidence> InstallationRecord::evidence(QString *error) const
{
    const auto refuse = [error](const QString &reason) -> std::optional<RemovalEvidence> {
        if (error)
            *error = reason;
        return std::nullopt;
    };
    struct stat info = {};
    if (::lstat(QFile::encodeName(m_recordFolder).constData(), &info) != 0)
        return refuse(QStringLiteral("its record %1 is missing").arg(m_recordFolder));
    if (!S_ISDIR(info.st_mode))
        return refuse(QStringLiteral("its record %1 is not a folder").arg(m_recordFolder));
    const bool isInterrupted = interrupted();
    if (!existsOrIsLink(file(MadeFile)) && !isInterrupted)
        return refuse(QStringLiteral("its record %1 holds no list of what the installations wrote").arg(m_recordFolder));
    RemovalEvidence evidence;
    QString reason;
    const std::optional<QStringList> made = readOptionalList(file(MadeFile), &reason);
    const std::optional<FileStates> states = made ? readStates(file(StateFile), &reason) : std::nullopt;
    if (!made || !states)
        return refuse(reason);
    evidence.written = namesOnDisk(*made);
    for (auto state = states->cbegin(); state != states->cend(); ++state) {
        if (evidence.written.contains(state.key()))
            evidence.states.insert(state.key(), state.value());
    }
    const std::optional<QSet<QByteArray>> archives = archivePaths(&reason);
    if (!archives)
        return refuse(reason);
    evidence.written.unite(*archives);
    if (isInterrupted) {
        // A run of an earlier build left no list of what was there: nothing more is known.
        if (existsOrIsLink(file(BeforeFile))) {
            const std::optional<QStringList> before = readPathList(file(BeforeFile), MaxRecordListBytes, &reason);
            if (!before)
                return refuse(reason);
            evidence.presentBeforeInterruptedRun = namesOnDisk(*before);
        }
    }
    return evidence;
}

bool InstallationRecord::addTools(const QStringList &names, QString *error)
{
    QStringList all = tools();
    for (const QString &name : names) {
        // An entry says what was put there last: it replaces the one of the same tool.
        const QString tool = RecordedTool::fromEntry(name).name;
        all.removeIf([&tool](const QString &entry) { return RecordedTool::fromEntry(entry).name == tool; });
        all.append(name);
    }
    return writePathList(file(ToolsFile), all, error);
}

QStringList InstallationRecord::tools() const
{
    const QString list = file(ToolsFile);
    if (!QFileInfo::exists(list))
        return {};
    QString error;
    const std::optional<QStringList> names = readPathList(list, 64 * 1024, &error);
    if (!names) {
        qCWarning(lcCore).noquote() << "Cannot read which tools an installation copied:" << error;
        return {};
    }
    return *names;
}

bool InstallationRecord::remove(QString *error)
{
    try {
        removeDirectory(m_recordFolder);
    } catch (const Error &caught) {
        if (error)
            *error = caught.message();
        return false;
    }
    return true;
}

InstallationRun::InstallationRun(const QString &installFolder) : m_record(installFolder) { }

InstallationRun::~InstallationRun()
{
    if (!m_running)
        return;
    if (!m_writing) {
        abandon();
        return;
    }
    QString error;
    if (!record(false, &error))
        qCWarning(lcCore).noquote() << "Cannot record what the installation wrote in" << m_record.installFolder()
                                    << ":" << error;
}

bool InstallationRun::begin(const QStringList &carried, QString *error)
{
    const auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    const QString folder = m_record.recordFolder();
    // Something in the record's place that is no folder (a link, a file) is kept aside:
    // the record is made anew.
    struct stat info = {};
    if (::lstat(QFile::encodeName(folder).constData(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        QString reason;
        if (keepDamagedFile(folder, QStringLiteral("it is no folder"), &reason).isEmpty())
            return fail(QStringLiteral("cannot keep aside %1: %2").arg(folder, reason));
    }
    if (!createDirectoryWithParents(folder))
        return fail(QStringLiteral("cannot create the folder %1").arg(folder));

    // A list that cannot be read is kept aside, named, and made anew from what is known.
    QString reason;
    std::optional<QStringList> made = readOptionalList(m_record.file(MadeFile), &reason);
    std::optional<FileStates> states = made ? readStates(m_record.file(StateFile), &reason) : std::nullopt;
    if (!made || !states) {
        for (const QString &name : {MadeFile, StateFile}) {
            QString keptError;
            if (existsOrIsLink(m_record.file(name))
                && keepDamagedFile(m_record.file(name), reason, &keptError).isEmpty()) {
                return fail(QStringLiteral("cannot keep aside %1: %2").arg(m_record.file(name), keptError));
            }
        }
        made = QStringList();
        states = FileStates();
    }

    const std::optional<FolderEntries> present = walkFolder(m_record.installFolder(), &reason);
    if (!present)
        return fail(reason);

    // The earliest start of a run that never recorded stays, with what was there then.
    bool keepsEarlier = false;
    if (m_record.interrupted() && existsOrIsLink(m_record.file(BeforeFile))) {
        QString beforeError;
        keepsEarlier = readPathList(m_record.file(BeforeFile), MaxRecordListBytes, &beforeError).has_value();
        if (!keepsEarlier)
            keepDamagedFile(m_record.file(BeforeFile), beforeError, &beforeError);
    }

    // What earlier builds recorded, for a folder that gets its first record now.
    if (made->isEmpty() && !carried.isEmpty()) {
        QSet<QByteArray> there;
        for (const FolderEntry &entry : *present)
            there.insert(entry.path);
        const QByteArray prefix = QFile::encodeName(m_record.installFolder()) + '/';
        QSet<QByteArray> taken;
        for (const QString &path : carried) {
            const QByteArray bytes = nameOnDisk(QDir::cleanPath(path));
            if (bytes.startsWith(prefix) && there.contains(bytes.mid(prefix.size())))
                taken.insert(bytes.mid(prefix.size()));
        }
        QList<QByteArray> list(taken.cbegin(), taken.cend());
        std::sort(list.begin(), list.end());
        if (!writePathList(m_record.file(MadeFile), recordedNames(list), &reason))
            return fail(reason);
        made = recordedNames(list);
    }

    // The user's changes to files of the record: copied beside them before anything is
    // written, and counted among what was there.
    QList<QByteArray> copies;
    const int installFolder =
        ::open(QFile::encodeName(m_record.installFolder()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const UniqueFd folderCloser(installFolder);
    const QSet<QByteArray> madePaths = namesOnDisk(*made);
    for (auto recorded = states->cbegin(); installFolder >= 0 && recorded != states->cend(); ++recorded) {
        const QByteArray path = recorded.key();
        if (!madePaths.contains(path))
            continue;
        const std::optional<RecordedFileState> now = stateAt(installFolder, path);
        if (!now || *now == recorded.value())
            continue;
        QByteArray copy = path + KeptCopySuffix;
        for (int n = 2; ::faccessat(installFolder, copy.constData(), F_OK, AT_SYMLINK_NOFOLLOW) == 0; ++n)
            copy = path + KeptCopySuffix + '-' + QByteArray::number(n);
        if (!copyBeside(installFolder, path, copy)) {
            return fail(QStringLiteral("cannot keep a copy of %1/%2, which was changed since it was installed: %3")
                            .arg(m_record.installFolder(), readableName(path),
                                 QString::fromLocal8Bit(std::strerror(errno))));
        }
        copies.append(copy);
        m_asides.append({path, copy, now});
    }

    if (!keepsEarlier) {
        ListBytes before;
        for (const FolderEntry &entry : *present)
            before.add(entry.path);
        for (const QByteArray &copy : std::as_const(copies))
            before.add(copy);
        if (!writeList(m_record.file(BeforeFile), before, &reason))
            return fail(reason);
        m_startedByThisRun = true;
    } else if (!copies.isEmpty()) {
        // The copies are the user's, also for the interrupted run's evidence.
        std::optional<QStringList> before = readPathList(m_record.file(BeforeFile), MaxRecordListBytes, &reason);
        if (!before)
            return fail(reason);
        before->append(recordedNames(copies));
        if (!writePathList(m_record.file(BeforeFile), *before, &reason))
            return fail(reason);
    }
    m_running = true;
    return true;
}

bool InstallationRun::record(bool completed, QString *error)
{
    m_running = false;
    const auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    QString reason;
    const std::optional<QStringList> beforeList = readPathList(m_record.file(BeforeFile), MaxRecordListBytes, &reason);
    if (!beforeList)
        return fail(reason);
    const QSet<QByteArray> before = namesOnDisk(*beforeList);
    const std::optional<QStringList> made = readOptionalList(m_record.file(MadeFile), &reason);
    const std::optional<FileStates> states = made ? readStates(m_record.file(StateFile), &reason) : std::nullopt;
    if (!made || !states)
        return fail(reason);
    const QSet<QByteArray> earlier = namesOnDisk(*made);
    const std::optional<FolderEntries> present = walkFolder(m_record.installFolder(), &reason);
    if (!present)
        return fail(reason);

    // The copies of the user's files that the run left as they were go again: the file
    // beside each is still the user's.
    const int installFolder =
        ::open(QFile::encodeName(m_record.installFolder()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const UniqueFd folderCloser(installFolder);
    QSet<QByteArray> copiesGone;
    m_keptCopies.clear();
    for (const Aside &aside : std::as_const(m_asides)) {
        if (installFolder >= 0 && stateAt(installFolder, aside.path) == aside.stateAtBegin
            && ::unlinkat(installFolder, aside.copy.constData(), 0) == 0) {
            copiesGone.insert(aside.copy);
            continue;
        }
        m_keptCopies.append(m_record.installFolder() + QLatin1Char('/') + readableName(aside.copy));
    }
    // Files the user changed, which the run did not replace, keep their recorded state:
    // they stay the user's changes.
    QSet<QByteArray> changedByUser;
    for (const Aside &aside : std::as_const(m_asides)) {
        if (copiesGone.contains(aside.copy))
            changedByUser.insert(aside.path);
    }

    // What the archives wrote matters only for what was there when the run began and is
    // not recorded yet (none of that on a first install): their lists are read only then.
    std::optional<QSet<QByteArray>> archives;
    for (const FolderEntry &entry : *present) {
        if (!archives && !earlier.contains(entry.path) && before.contains(entry.path)) {
            archives = m_record.archivePaths(&reason);
            if (!archives)
                return fail(reason);
        }
    }

    // Both lists go straight to their new files as they are made; the made paths are
    // the walk's own, sorted by reference.
    const QString recordFolder = m_record.recordFolder();
    const int recordFd =
        ::open(QFile::encodeName(recordFolder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (recordFd < 0)
        return fail(QStringLiteral("cannot open %1: %2").arg(recordFolder, QString::fromLocal8Bit(std::strerror(errno))));
    const UniqueFd recordCloser(recordFd);
    ReplacementFile stateFile;
    ReplacementFile madeFile;
    if (!stateFile.open(recordFd, QFile::encodeName(StateFile), 0666, &reason))
        return fail(QStringLiteral("cannot write %1: %2").arg(m_record.file(StateFile), reason));
    if (!madeFile.open(recordFd, QFile::encodeName(MadeFile), 0666, &reason))
        return fail(QStringLiteral("cannot write %1: %2").arg(m_record.file(MadeFile), reason));
    // What the run made: what it recorded earlier, and what is new since it began or its
    // archives wrote over; not the copies of the user's files that went again.
    const auto isMade = [&](const FolderEntry &entry) {
        if (copiesGone.contains(entry.path))
            return false;
        return earlier.contains(entry.path) || !before.contains(entry.path) || archives->contains(entry.path);
    };
    // A completed run keeps the state of its files; an earlier state stays for files the
    // user changed and the run left alone, and for every file of a run that did not
    // complete.
    const auto stateOf = [&](const FolderEntry &entry) -> std::optional<RecordedFileState> {
        if (completed && entry.file && !changedByUser.contains(entry.path))
            return entry.file;
        if (const auto found = states->constFind(entry.path); earlier.contains(entry.path) && found != states->cend())
            return found.value();
        return std::nullopt;
    };
    // The states are written beside the made paths, which are sorted (by reference, the
    // walk's own) and written here: on a large installation each is a good part of what
    // the record's end costs. Both only read what is above.
    ListBytes statesNow(&stateFile);
    const auto writeStates = [&present, &isMade, &stateOf, &statesNow] {
        for (const FolderEntry &entry : *present) {
            if (!isMade(entry))
                continue;
            if (const std::optional<RecordedFileState> state = stateOf(entry))
                statesNow.add(*state, entry.path);
        }
    };
    std::thread statesWriter;
    try {
        statesWriter = std::thread(writeStates);
    } catch (const std::system_error &) {
        // No thread to be had: this one writes them too.
        writeStates();
    }
    std::vector<const QByteArray *> madeNow;
    madeNow.reserve(size_t(present->size()));
    for (const FolderEntry &entry : *present) {
        if (isMade(entry))
            madeNow.push_back(&entry.path);
    }
    std::sort(madeNow.begin(), madeNow.end(), [](const QByteArray *a, const QByteArray *b) { return *a < *b; });
    ListBytes madeList(&madeFile);
    for (const QByteArray *path : madeNow)
        madeList.add(*path);
    if (statesWriter.joinable())
        statesWriter.join();
    // The states first: a record cut between the two writes holds older states for newer
    // files, which keeps them rather than deleting a change.
    if (!statesNow.finishFile(m_record.file(StateFile), &reason) || !madeList.finishFile(m_record.file(MadeFile), &reason)
        || !publishLists(recordFd, recordFolder, {{StateFile, &stateFile}, {MadeFile, &madeFile}}, &reason)) {
        return fail(reason);
    }
    // What the run wrote is recorded: no evidence of an interrupted run is needed any more.
    for (const QString &name : {BegunFile, BeforeFile}) {
        if (existsOrIsLink(m_record.file(name)) && !QFile::remove(m_record.file(name)))
            return fail(QStringLiteral("cannot remove %1").arg(m_record.file(name)));
    }
    return true;
}

void InstallationRun::abandon()
{
    m_running = false;
    // An interrupted run's evidence that was there first stays.
    if (!m_startedByThisRun)
        return;
    QFile::remove(m_record.file(BegunFile));
    QFile::remove(m_record.file(BeforeFile));
    // Nothing else kept: the record goes too.
    QDir().rmdir(m_record.recordFolder());
}

QStringList earlierExtractionRecords(const QString &folder, const QStringList &packageIds)
{
    QStringList paths;
    const QString prefix = resolvedPath(folder) + QLatin1Char('/');
    // Each program kept them in its own data folder, named after the program.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QStringList programs = QDir(data).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString &program : programs) {
        const QString resources = data + QLatin1Char('/') + program + QStringLiteral("/installerResources/");
        for (const QString &id : packageIds) {
            if (!isPlainFileName(id))
                continue;
            const QString list = resources + id + QLatin1Char('/') + id + QStringLiteral(".txt");
            if (!existsOrIsLink(list))
                continue;
            QString error;
            const std::optional<QStringList> written = readPathList(list, MaxRecordListBytes, &error);
            if (!written) {
                qCWarning(lcCore).noquote() << "Cannot read what an earlier install unpacked:" << error;
                continue;
            }
            for (const QString &path : *written) {
                const QString clean = QDir::cleanPath(path);
                if (clean.startsWith(prefix))
                    paths.append(clean);
            }
        }
    }
    return paths;
}

} // namespace Instora::Core
