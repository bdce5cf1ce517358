#pragma once

#include <QString>
#include <QStringView>

// Places the system uses on disk, and checks of a folder the user chose for installing.
// All paths use "/" as separator. None of these functions creates a folder or throws.
namespace Instora::Core {

// The user's home folder + "/OrvoBeta".
QString defaultInstallationPath();
// The settings file shared by the service and its clients, in the generic data location.
QString sharedSettingsPath();
// The installation journal every program of the product shares, beside the shared settings.
QString installationJournalPath();
// Where downloaded archives are kept, in the generic cache location.
QString archiveCacheDir();
// The user's local binary folder, home + "/.local/bin".
QString defaultBinInstallPath();

// Explains why a file below the archive cache could not be written (translated).
QString unwritableArchiveCacheHint();

// True when path lies below base or equals it; false when either is empty.
bool isPathUnder(const QString &path, const QString &base);
// Absolute (relative paths are taken against the current folder), cleaned, "/" separated,
// without a trailing separator except for the root itself.
QString normalizedPathForCompare(const QString &path);
// The path itself when it exists, else its nearest existing ancestor; empty when none.
QString findExistingAncestorPath(const QString &path);
// The folder an absolute path names on the disk as it is: symbolic links resolved and
// "." and ".." taken component by component (after a link, ".." climbs from its
// target); a part that does not exist yet is appended cleaned. Every spelling of one
// folder gives the same text. A relative or empty path comes back cleaned only.
QString resolvedPath(const QString &path);

// The error text, when given, is written only on failure.
bool hasExistingAncestor(const QString &path, QString *error = nullptr);
bool isAbsolutePathString(QStringView path);
bool isPathWritable(const QString &path, QString *error = nullptr);
// Also refused: a path on which a name is a symbolic link to nothing (a missing target, or
// a chain of links that never ends), whether the path itself or a folder on the way.
bool isValidInstallationPath(const QString &path, QString *error = nullptr);

// True for a folder holding at least one file, folder or link with an existing target,
// hidden ones included.
bool isNonEmptyDirectory(const QString &path);

} // namespace Instora::Core
