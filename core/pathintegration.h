#pragma once

#include <QString>
#include <QStringList>

// Makes a folder reachable from the user's shells through a marked block appended to the
// shell start-up files, and takes such blocks out again.
namespace Instora::Core {

inline const QString scMarkerBegin =
    QStringLiteral("# >>> Added by Orvo Software Management Service");
inline const QString scMarkerEnd =
    QStringLiteral("# <<< Added by Orvo Software Management Service");

// Appends the block for directory to every start-up file that has no block yet (a missing
// file is created). Every file is tried; the result is true when none failed. The error
// text describes the last failure; changed tells whether any file got a block.
bool addDirectoryToPath(const QString &directory, QString *error = nullptr,
                        bool *changed = nullptr);
bool addDirectoryToPath(const QString &directory, const QStringList &profiles,
                        QString *error = nullptr, bool *changed = nullptr);

// Takes every marked block out of the start-up files, whatever folder it adds (directory is
// not used). Missing files are skipped; each changed file is replaced atomically.
bool removeDirectoryFromPath(const QString &directory, QString *error = nullptr);
bool removeDirectoryFromPath(const QString &directory, const QStringList &profiles,
                             QString *error = nullptr);

} // namespace Instora::Core
