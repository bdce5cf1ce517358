#pragma once

// What the running installer's payload carries for the service and the front ends, read
// and checked as a whole: a resource that cannot be read, parsed or has the wrong shape
// makes the installer damaged, never a silent fallback.

#include "core/vendorconfig.h"
#include "packageformat/ipackage.h"

#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace Instora::PackageFormat {
class IPackage;
}

namespace Instora::Service {

// The packages of the installer payload's manifest, each archive package pointed at its
// archive in the payload. Empty when the payload holds no manifest.
// A manifest that cannot be read or parsed, or that names no package while the payload
// holds archives, gives none and the reason in error (when given; untouched otherwise).
// The packages are parent's children (parentless when parent is null: the caller owns them).
QList<PackageFormat::IPackage *> loadOfflinePackages(QObject *parent, QString *error = nullptr);

// The archives of the payload's packages as their installs name them
// ("installer://<package id>/<file name>"), in the manifest's order; none when the manifest
// cannot be read.
QStringList offlineArchivePaths();

// The licence agreements of "installer://metadata/agreements.json", each with its text in
// "installer://licenses/"; an empty array when the payload carries none. Agreements the
// installer could not ask for (LicenseAgreement::usableAgreements), or a file that cannot
// be read, give nothing and the reason in *error.
std::optional<QJsonArray> loadOfflineAgreements(QString *error);

// Checks, once the payload's collections are registered, everything the installer reads
// from them besides the archives' bytes: the package manifest and that each archive it
// names is there, the licence agreements with their texts, and the embedded vendor
// configuration with the assets it names. Throws Core::Error naming the first resource
// that is damaged. Returns the embedded vendor configuration, none when the payload
// carries none.
std::optional<Core::VendorConfig> checkInstallerPayload();

// Why the packages of a manifest can never install, naming the package; empty when they
// can. `entries` is the manifest's "packages" array as written, `packages` what
// PackageManifest reads from it. Refused: a "sha512" that is present but no SHA-512
// digest of 128 hexadecimal digits (not a string included; empty, null and "1" mean
// none, installed unchecked with a warning), a package without "filename", a dependency
// no package of the manifest satisfies, and packages that depend on each other in a
// cycle. The builder and the start-up both ask it, so that an installer that is built
// starts, and one that starts can install.
QString manifestRefusal(const QJsonArray &entries, const QList<PackageFormat::IPackage *> &packages);

} // namespace Instora::Service
