#include "core/installationrecord.h"

#include "core/error.h"
#include "core/fileutils.h"
#include "core/installfolderlock.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/toolrecord.h"

#include <QDataStream>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

namespace Instora::Core {

namespace {

const QString ArchivesFolder = QStringLiteral("archives");
const QString MadeFile = QStringLiteral("made.txt");
const QString ToolsFile = QStringLiteral("tools.txt");
const QString BegunFile = QStringLiteral("begun");

qint64 clockNow(clockid_t clock)
{
    timespec now = {};
    ::clock_gettime(clock, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A moment that divides the change times of files: every file changed before it carries
// a time up to it, every file changed once this returns a later one. The system stamps
// files from a clock that may lag the precise one by a tick, so this waits (a few
// milliseconds at most) until that clock has passed the moment too.
qint64 dividingMoment()
{
    const qint64 moment = clockNow(CLOCK_REALTIME);
    for (int wait = 0; wait < 1000 && clockNow(CLOCK_REALTIME_COARSE) <= moment; ++wait)
        ::usleep(1000);
    return moment;
}

// The change time of an entry (not followed when it is a link), or nothing.
std::optional<qint64> changeTime(const QString &path)
{
    struct stat info = {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
}

// A relative path as a list of made.txt may hold it: no empty, "." or ".." component.
bool isPlainRelativePath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')))
        return false;
    const QStringList parts = path.split(QLatin1Char('/'));
    return std::all_of(parts.cbegin(), parts.cend(), [](const QString &part) { return isPlainFileName(part); });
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

bool writePathList(const QString &file, const QStringList &paths, QString *error)
{
    QByteArray bytes;
    {
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        stream.setVersion(QDataStream::Qt_6_0);
        stream << paths;
        if (stream.status() != QDataStream::Ok) {
            if (error)
                *error = QStringLiteral("the list of %1 paths is too large").arg(paths.size());
            return false;
        }
    }
    if (bytes.size() > MaxRecordListBytes) {
        if (error)
            *error = QStringLiteral("%1 would be larger than the %2 bytes it may hold")
                         .arg(file, QString::number(MaxRecordListBytes));
        return false;
    }
    if (!createDirectoryWithParents(QFileInfo(file).absolutePath())) {
        if (error)
            *error = QStringLiteral("cannot create the folder of %1").arg(file);
        return false;
    }
    return replaceFileContent(file, bytes, error);
}

InstallationRecord::InstallationRecord(const QString &installFolder)
    : m_installFolder(resolvedPath(installFolder)), m_recordFolder(installationRecordFolder(installFolder))
{
}

QString InstallationRecord::archivesFolder() const
{
    return m_recordFolder + QLatin1Char('/') + ArchivesFolder;
}

bool InstallationRecord::exists() const
{
    const QFileInfo folder(m_recordFolder);
    return folder.isDir() && !folder.isSymLink()
        && !QDir(m_recordFolder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

bool InstallationRecord::beginRun(QString *error)
{
    const QString file = m_recordFolder + QLatin1Char('/') + BegunFile;
    if (!createDirectoryWithParents(m_recordFolder)) {
        if (error)
            *error = QStringLiteral("cannot create the folder %1").arg(m_recordFolder);
        return false;
    }
    return replaceFileContent(file, QByteArray::number(dividingMoment()), error);
}

// When the last installation began; nothing when none is under way, or its start cannot
// be read (then nothing counts as made by time).
static std::optional<qint64> begunAt(const QString &recordFolder)
{
    const QString file = recordFolder + QLatin1Char('/') + BegunFile;
    if (!QFileInfo::exists(file) && !QFileInfo(file).isSymLink())
        return std::nullopt;
    QString error;
    const std::optional<QByteArray> bytes = readRegularFile(file, 64, &error);
    bool ok = false;
    const qint64 time = bytes ? bytes->trimmed().toLongLong(&ok) : 0;
    if (!ok || time < 0) {
        qCWarning(lcCore).noquote() << "Cannot read when the installation began from" << file
                                    << (bytes ? QStringLiteral("it holds no time") : error);
        return std::nullopt;
    }
    return time;
}

bool InstallationRecord::recordRun(bool completed, QString *error)
{
    const QString begun = m_recordFolder + QLatin1Char('/') + BegunFile;
    const std::optional<qint64> since = begunAt(m_recordFolder);
    if (since) {
        const QString madeFile = m_recordFolder + QLatin1Char('/') + MadeFile;
        QSet<QString> earlier;
        if (QFileInfo::exists(madeFile) || QFileInfo(madeFile).isSymLink()) {
            const std::optional<QStringList> listed = readPathList(madeFile, MaxRecordListBytes, error);
            if (!listed)
                return false;
            earlier = QSet<QString>(listed->cbegin(), listed->cend());
        }
        // What is in the folder now: what changed since the installation began, and what
        // earlier installations made that is still there. Links are listed, never followed.
        QStringList made;
        const QString prefix = m_installFolder + QLatin1Char('/');
        QDirIterator it(m_installFolder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!path.startsWith(prefix))
                continue;
            const QString relative = path.mid(prefix.size());
            const std::optional<qint64> changed = changeTime(path);
            if ((changed && *changed > *since) || earlier.contains(relative))
                made.append(relative);
        }
        made.sort();
        if (!writePathList(madeFile, made, error))
            return false;
    }
    if (completed && QFileInfo(begun).exists() && !QFile::remove(begun)) {
        if (error)
            *error = QStringLiteral("cannot remove %1").arg(begun);
        return false;
    }
    return true;
}

void InstallationRecord::abandonRun()
{
    QFile::remove(m_recordFolder + QLatin1Char('/') + BegunFile);
    // Nothing else kept: the record goes too.
    QDir().rmdir(m_recordFolder);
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
    return writePathList(m_recordFolder + QLatin1Char('/') + ToolsFile, all, error);
}

QStringList InstallationRecord::tools() const
{
    const QString file = m_recordFolder + QLatin1Char('/') + ToolsFile;
    if (!QFileInfo::exists(file))
        return {};
    QString error;
    const std::optional<QStringList> names = readPathList(file, 64 * 1024, &error);
    if (!names) {
        qCWarning(lcCore).noquote() << "Cannot read which tools an installation copied:" << error;
        return {};
    }
    return *names;
}

std::optional<QSet<QString>> InstallationRecord::writtenPaths(QString *error) const
{
    QSet<QString> paths;
    const QString prefix = m_installFolder + QLatin1Char('/');
    const QString madeFile = m_recordFolder + QLatin1Char('/') + MadeFile;
    if (QFileInfo::exists(madeFile) || QFileInfo(madeFile).isSymLink()) {
        const std::optional<QStringList> made = readPathList(madeFile, MaxRecordListBytes, error);
        if (!made)
            return std::nullopt;
        for (const QString &relative : *made) {
            if (isPlainRelativePath(relative))
                paths.insert(prefix + relative);
        }
    }
    // The archives' records name the paths they wrote in full.
    const QString archives = archivesFolder();
    for (const QString &name : QDir(archives).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
        const QString file = archives + QLatin1Char('/') + name + QLatin1Char('/') + name + QStringLiteral(".txt");
        if (!QFileInfo::exists(file))
            continue;
        const std::optional<QStringList> written = readPathList(file, MaxRecordListBytes, error);
        if (!written)
            return std::nullopt;
        for (const QString &path : *written) {
            const QString clean = QDir::cleanPath(path);
            if (clean.startsWith(prefix))
                paths.insert(clean);
        }
    }
    return paths;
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

} // namespace Instora::Core
