#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

namespace Instora::Core {

// Files the product keeps and reads back later (the installation journal, the shared
// settings, the telemetry state, the account store and its token file) are read and
// written by these rules: a file is read only when it is a regular file, opened without
// blocking, within a size cap; one that exists and cannot be used is never replaced
// silently, and nothing is ever written through a link to something that is not a
// regular file.

// What was found at a kept file's path.
struct KeptFile
{
    enum class State {
        Missing, // nothing there (a link whose target is missing counts as missing)
        Read,    // a regular file, read whole into `bytes`
        Damaged, // something there that cannot be used: `reason` says why
    };
    State state = State::Missing;
    QByteArray bytes;
    QString reason;
    // For a damaged file: whether its entry is a regular file (or a link to one), which may
    // be moved aside and replaced; a FIFO, a device, a folder or a link to one is not.
    bool replaceable = true;

    bool isDamaged() const { return state == State::Damaged; }
};

// Reads the kept file at `path` whole, when it is a regular file of at most maxBytes.
KeptFile readKeptFile(const QString &path, qint64 maxBytes);

// readKeptFile, then for an INI file whether QSettings can parse what it holds (a file it
// cannot parse is damaged), and its values into *values (may be null). The bytes are not
// kept.
KeptFile readIniFile(const QString &path, qint64 maxBytes, QVariantMap *values);
KeptFile inspectIniFile(const QString &path, qint64 maxBytes);

// Whether a kept file may be written at `path`: nothing is there, or a regular file is
// (directly or at the end of links). Otherwise false with a reason naming the path.
bool isReplaceableFile(const QString &path, QString *error);

// Moves the damaged file at `path` aside to "<path>.damaged-<yyyyMMdd-HHmmss>" (a
// number appended while that name is taken) and says so in a critical line naming both
// and the reason. The new name, or empty with the reason in *error when it cannot be
// moved.
QString keepDamagedFile(const QString &path, const QString &reason, QString *error);

// Makes way for writing a kept file that was found as `found`: a damaged regular file is
// moved aside (keepDamagedFile); a damaged entry that is no regular file is refused. The
// place is then checked once more (isReplaceableFile). False with the reason in *error
// when the file must not be written.
bool prepareKeptFileWrite(const QString &path, const KeptFile &found, QString *error);

// prepareKeptFileWrite for an INI file written through QSettings, which guards its writes
// with a lock file "<path>.lock" that it opens by name and waits on for good: something
// there that is no regular file (a FIFO, a device node, a folder, a link to one) refuses
// the write at once, before anything is moved or written.
bool prepareIniFileWrite(const QString &path, const KeptFile &found, QString *error);

// The caps of the kept files.
constexpr qint64 MaxJournalBytes = 32 * 1024 * 1024;
constexpr qint64 MaxSettingsFileBytes = 4 * 1024 * 1024;

} // namespace Instora::Core
