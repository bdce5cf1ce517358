#pragma once

#include "core/installationremoval.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace Instora::Core {

// What the product keeps of each installation folder besides the journal: what its
// installations provably wrote there, so that a removal deletes exactly that and leaves
// the user's own files. It lives in one folder per installation folder, beside the
// journal every program of the product shares ("installerResources/<key>", the key naming
// the installation folder as the disk resolves it, as its lock does):
//
// - "archives/<name>/<name>.txt": per archive, the paths its last extraction there wrote;
// - "made.txt": the paths (relative to the installation folder) that the installations
//   wrote: the archives' paths, and every entry that was not there when a run began (the
//   licence texts, what the packages' programs made). An entry that was there stays out,
//   whatever a run did to it, unless an archive wrote it;
// - "state.txt": for each path of "made.txt" in the same place, the size and modification
//   time of a regular file when the installation that wrote it completed (empty otherwise),
//   so that a file the user changed since is kept;
// - "tools.txt": the command-line tools installations there put into the
//   user's local binary folder, each with the digest of what was put there
//   (Core::RecordedTool; earlier builds kept the names alone);
// - "before.txt": a run is under way or was interrupted: the paths that were in the folder
//   when it began (earlier builds also marked the run with a file "begun"). It stays until
//   a run records, so that whoever comes next (a rerun, a removal) knows what the
//   interrupted run wrote.
//
// Every list is written as a QDataStream writes a QStringList, and read back within a cap.
// Names that are no UTF-8 are kept byte for byte (recordedName()).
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

    // Whether anything is at the record's place (a sound record or not).
    bool exists() const;
    // Whether a run began there and never recorded (it was killed or is running).
    bool interrupted() const;

    // What the record proves the installations wrote, for a removal. Nothing, with the
    // reason in error, when the record is missing, is no folder, holds no list of what was
    // written, or a list cannot be read: a removal then deletes nothing.
    std::optional<RemovalEvidence> evidence(QString *error) const;

    // Adds the entries (Core::RecordedTool) of tools an installation there copied; each
    // replaces the entry of the same tool.
    bool addTools(const QStringList &names, QString *error);
    // The tools installations there copied; nothing when none did or it cannot be read.
    QStringList tools() const;

    // Removes the record.
    bool remove(QString *error);

private:
    friend class InstallationRun;
    QString file(const QString &name) const;
    // The archives' paths below the installation folder, relative.
    std::optional<QSet<QByteArray>> archivePaths(QString *error) const;

    QString m_installFolder;
    QString m_recordFolder;
};

// The record of one installation run into a folder. begin() keeps what is in the folder
// before anything is written; record() keeps what the run wrote and ends the run. A run
// that ends any other way (abandon(), or the object going) writes nothing: its start
// stays as the evidence of an interrupted run when it may have written, and goes when it
// had not begun to write.
class InstallationRun
{
public:
    explicit InstallationRun(const QString &installFolder);
    ~InstallationRun();
    InstallationRun(const InstallationRun &) = delete;
    InstallationRun &operator=(const InstallationRun &) = delete;

    // Begins the run: the paths in the folder now (one pass), unless an interrupted run
    // left its own (the earliest start stays). `carried` are the absolute paths the
    // records of earlier builds say their installs wrote there: taken into a record made
    // now. A regular file of the record that the user changed since its install completed
    // is copied beside it ("<name>.orvo-old") in case the run replaces it. A damaged list
    // of the record is kept aside and rebuilt. False with the reason otherwise.
    bool begin(const QStringList &carried, QString *error);
    // Records what the run wrote and ends it; with `completed`, the run has completed: the
    // state of its files is kept and the evidence of interrupted runs goes.
    bool record(bool completed, QString *error);
    // Ends a run that wrote nothing into the folder: its start goes (unless an interrupted
    // run's evidence was there first), and the record with it when it holds nothing else.
    void abandon();
    // Whether begin() succeeded and the run has not ended.
    bool isRunning() const { return m_running; }
    // Notes that the run may have written into the folder from now on: it is no longer
    // abandoned when it ends without recording.
    void setWriting() { m_writing = true; }
    bool isWriting() const { return m_writing; }

    // The user's copies kept beside files the run replaced (record() fills it), absolute.
    QStringList keptCopies() const { return m_keptCopies; }

private:
    struct Aside
    {
        QByteArray path; // the recorded file, relative
        QByteArray copy; // its copy, relative
        std::optional<RecordedFileState> stateAtBegin;
    };

    InstallationRecord m_record;
    bool m_running = false;
    bool m_writing = false;
    bool m_startedByThisRun = false;
    QList<Aside> m_asides;
    QStringList m_keptCopies;
};

// What earlier builds kept of the extractions into folder: each package's list of the
// paths it unpacked, "installerResources/<package>/<package>.txt" in the data folder of
// the program that installed it. The absolute paths below folder that those lists name
// for the given packages; packages without a list add nothing.
QStringList earlierExtractionRecords(const QString &folder, const QStringList &packageIds);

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
