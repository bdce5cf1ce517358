#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace Instora::Core {

// What the product keeps of each installation folder besides the journal: what its
// installations wrote there, so that a removal deletes exactly that and leaves the
// user's own files. It lives in one folder per installation folder, beside the journal
// every program of the product shares ("installerResources/<key>", the key naming the
// installation folder as the disk resolves it, as its lock does):
//
// - "archives/<name>/<name>.txt": per archive, the paths its last extraction there wrote;
// - "made.txt": the paths (relative to the installation folder) that appeared or changed
//   in the folder while an installation ran there: the archives' files, the licence texts
//   and what the packages' programs made;
// - "tools.txt": the command-line tools installations there put into the
//   user's local binary folder, each with the digest of what was put there
//   (Core::RecordedTool; earlier builds kept the names alone);
// - "begun": when the last installation into the folder began, until it completes.
//
// Every list is written as a QDataStream writes a QStringList, and read back within a cap.
class InstallationRecord
{
public:
    // For the installation folder `installFolder` (any spelling of it).
    explicit InstallationRecord(const QString &installFolder);

    // The folder of the record.
    QString recordFolder() const { return m_recordFolder; }
    // The installation folder as the disk resolves it.
    QString installFolder() const { return m_installFolder; }
    // Where the extractions into the folder keep their records, each in
    // "<name>/<name>.txt" (the name the extraction gives its archive).
    QString archivesFolder() const;

    // Whether anything is kept for the folder (an installation of this product's builds
    // that keep records went there).
    bool exists() const;

    // An installation into the folder begins: its start is kept. One that began earlier
    // and never recorded what it wrote (it was killed) counts for nothing from here on:
    // what appeared since may as well be the user's.
    bool beginRun(QString *error);
    // Records what appeared or changed in the folder since the installation began (the
    // one of the last beginRun()), keeping what earlier installations recorded that is
    // still there. With `completed`, it has completed and its start goes.
    bool recordRun(bool completed, QString *error);
    // An installation that wrote nothing into the folder ends: its start goes again, and
    // the record with it when it holds nothing else.
    void abandonRun();

    // Adds the entries (Core::RecordedTool) of tools an installation there copied; each
    // replaces the entry of the same tool.
    bool addTools(const QStringList &names, QString *error);
    // The tools installations there copied; nothing when none did or it cannot be read.
    QStringList tools() const;

    // Every path below the installation folder that the record says its installations
    // wrote, absolute; nothing with the reason in error when a list cannot be read.
    std::optional<QSet<QString>> writtenPaths(QString *error) const;

    // Removes the record.
    bool remove(QString *error);

private:
    QString m_installFolder;
    QString m_recordFolder;
};

// The folder of InstallationRecord for an installation folder.
QString installationRecordFolder(const QString &installFolder);

// The list format of the records: reads a list written as a QDataStream writes a
// QStringList (a 32-bit count, then per string its size in bytes and its UTF-16 code
// units, all big-endian), from a regular file of at most maxBytes. Nothing, with the
// reason in error, when the file cannot be read or holds anything else.
std::optional<QStringList> readPathList(const QString &file, qint64 maxBytes, QString *error);
// Writes a list in that form, atomically.
bool writePathList(const QString &file, const QStringList &paths, QString *error);

// The cap of a record's list.
constexpr qint64 MaxRecordListBytes = 256 * 1024 * 1024;

} // namespace Instora::Core
