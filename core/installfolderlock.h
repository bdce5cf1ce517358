#pragma once

#include "core/runonce.h"

#include <QString>

#include <memory>

namespace Instora::Core {

// The lock of an installation folder: every program of the product holds it while it
// installs into the folder or removes it. It is keyed by the folder as the disk resolves
// it (resolvedPath), so every spelling of one folder takes the same lock, and it lives
// beside the journal every program of the product shares, where each session of the
// user finds it whatever its runtime folder. Null when another process holds it, or
// when the lock file cannot be used; in that second case error (when given) says why.
std::unique_ptr<LockFile> lockInstallationFolder(const QString &folder, QString *error = nullptr);
// The path of that lock file.
QString installationFolderLockPath(const QString &folder);
// The name that stands for an installation folder in the product's own files (its lock,
// its record): a hash of the folder as the disk resolves it.
QString installationFolderKey(const QString &folder);

} // namespace Instora::Core
