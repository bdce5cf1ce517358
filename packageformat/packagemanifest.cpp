/*
 * Converts between package objects and the JSON manifest, in either direction. Whichever side the
 * constructor was given is the source; toJson() or packageList() derives the other on demand and
 * stores it in the matching member. A later call returns what is stored, so changes made to a
 * package after toJson() has run do not reach the document. Reading is tolerant: absent keys
 * become empty strings or zero sizes, and a missing install path only causes a warning.
 */
#include "packageformat/packagemanifest.h"

#include "core/logging.h"
#include "packageformat/archivepackage.h"

#include <QJsonArray>
#include <QJsonObject>

#include <cmath>

namespace Instora::PackageFormat {

namespace {

const QLatin1String kVersion("version");
const QLatin1String kPackages("packages");
const QLatin1String kPackageId("packageId");
const QLatin1String kPackageVersion("packageVersion");
const QLatin1String kPackageName("packageName");
const QLatin1String kProduct("product");
const QLatin1String kProductName("productName");
const QLatin1String kProductId("productId");
const QLatin1String kProductVersion("productVersion");
const QLatin1String kCompressedSize("compressedSize");
const QLatin1String kUncompressedSize("uncompressedSize");
const QLatin1String kSha512("sha512");
const QLatin1String kFilename("filename");
const QLatin1String kSignature("signature");
const QLatin1String kInstallDir("installDir");
const QLatin1String kManifest("manifest");
const QLatin1String kDepends("depends");
const QLatin1String kId("id");
const QLatin1String kInstallDirectives("installDirectives");

const char *const kSupportHint = "Installation may be incomplete or broken. Contact Orvo Support.";

// An integral, non-negative JSON number; anything else is 0. Integers that JSON text
// held exactly (up to 2^63-1) keep every digit.
quint64 readSize(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0;
    // toInteger returns -1 for a number that is no exact qint64, which sends it on to the double
    // check. So 1500 returns here, 1.5 fails the trunc test and gives 0, and 1e19 is too large for
    // qint64 but whole and below 2^64, so it is taken from the double. A negative integer such as
    // -5 also falls through and ends as 0.
    const qint64 integer = value.toInteger(-1);
    if (integer >= 0)
        return quint64(integer);
    const double d = value.toDouble();
    if (d >= 0 && d == std::trunc(d) && d < 18446744073709551616.0)
        return quint64(d);
    return 0;
}

QJsonValue writeSize(quint64 size)
{
    // Up to 2^63-1 the value goes in as an integer and keeps every digit. Above that only a double
    // can carry it, with 53 significant bits: 2^63 + 1 is written as 2^63.
    if (size <= quint64(std::numeric_limits<qint64>::max()))
        return QJsonValue(qint64(size));
    return QJsonValue(double(size));
}

} // namespace

PackageManifest::PackageManifest(QList<IPackage *> packages) : m_packages(std::move(packages)) { }

PackageManifest::PackageManifest(const QJsonDocument &document) : m_document(document) { }

QJsonDocument PackageManifest::toJson()
{
    // A manifest built from a document hands that document back unchanged, even after
    // packageList() has created packages from it.
    if (!m_document.isEmpty())
        return m_document;
    if (m_packages.isEmpty()) {
        qWarning() << "Cannot convert an empty package list to JSON.";
        return QJsonDocument();
    }

    QJsonArray entries;
    for (const IPackage *package : std::as_const(m_packages)) {
        if (!package)
            continue;
        const PackageData &data = package->packageData();
        const PackageIntegrityInfo integrity = package->integrityInfo();
        QJsonObject entry{
            {kPackageId, package->id()},
            {kPackageVersion, package->version()},
            {kPackageName, data.name},
            {kProduct, data.product},
            {kProductName, data.productName},
            {kProductId, data.productId},
            {kProductVersion, data.productVersion},
            {kCompressedSize, writeSize(data.compressedSize)},
            {kUncompressedSize, writeSize(data.uncompressedSize)},
            {kSha512, integrity.sha},
            {kFilename, integrity.filename},
            {kSignature, integrity.signature},
        };
        // A missing path does not stop the export: the entry is still written, just without the
        // installDir key, and packageList() warns again when it reads such an entry.
        if (package->installPath().isEmpty()) {
            qCWarning(lcPackageFormat) << "Package" << package->id() << "has no install path set."
                                       << kSupportHint;
        } else {
            entry.insert(kInstallDir, package->installPath());
        }

        QJsonArray depends;
        for (const QString &dependency : package->dependencies()) {
            const qsizetype at = dependency.indexOf(QLatin1Char('@'));
            if (at < 0)
                depends.append(QJsonObject{{kId, dependency}});
            else
                depends.append(QJsonObject{{kId, dependency.left(at)}, {kVersion, dependency.mid(at + 1)}});
        }
        QJsonObject manifest{{kDepends, depends}};
        // Install directives exist only on archive packages; for other kinds the cast gives null
        // and the manifest object holds just the dependencies.
        if (const auto *archive = qobject_cast<const ArchivePackage *>(package)) {
            const QJsonObject directives = archive->installDirectives().toJson();
            if (!directives.isEmpty())
                manifest.insert(kInstallDirectives, directives);
        }
        entry.insert(kManifest, manifest);
        entries.append(entry);
    }

    m_document = QJsonDocument(QJsonObject{{kVersion, QStringLiteral("1.0.0")}, {kPackages, entries}});
    return m_document;
}

QList<IPackage *> PackageManifest::packageList()
{
    // Packages given to the constructor are returned as they are, and so are those created by an
    // earlier call. Without this check a second call would append a duplicate of every entry.
    if (!m_packages.isEmpty())
        return m_packages;
    if (m_document.isEmpty()) {
        qWarning() << "Cannot create package list from empty JSON document.";
        return {};
    }

    // If the document's root is no object, or "packages" is absent or no array, this is an empty
    // array and the result is an empty list without a warning.
    const QJsonArray entries = m_document.object().value(kPackages).toArray();
    for (const QJsonValue &value : entries) {
        const QJsonObject entry = value.toObject();
        auto *package = new ArchivePackage(entry.value(kPackageId).toString(),
                                           entry.value(kPackageVersion).toString());
        package->setName(entry.value(kPackageName).toString());
        package->setProduct(entry.value(kProduct).toString());
        package->setProductName(entry.value(kProductName).toString());
        package->setProductId(entry.value(kProductId).toString());
        package->setProductVersion(entry.value(kProductVersion).toString());
        package->setCompressedSize(readSize(entry.value(kCompressedSize)));
        package->setUncompressedSize(readSize(entry.value(kUncompressedSize)));
        PackageIntegrityInfo integrity;
        integrity.sha = entry.value(kSha512).toString();
        integrity.filename = entry.value(kFilename).toString();
        integrity.signature = entry.value(kSignature).toString();
        package->setIntegrityInfo(integrity);

        const QString installDir = entry.value(kInstallDir).toString();
        if (!installDir.isEmpty()) {
            package->setInstallPath(installDir);
        } else {
            qCWarning(lcPackageFormat) << "Package" << package->id() << "has no install path in manifest."
                                       << kSupportHint;
        }

        const QJsonObject manifest = entry.value(kManifest).toObject();
        for (const QJsonValue &dependencyValue : manifest.value(kDepends).toArray()) {
            const QJsonObject dependency = dependencyValue.toObject();
            const QString id = dependency.value(kId).toString();
            // An absent version reads as an empty string, and the dependency is then added as the
            // bare id, without a trailing "@".
            const QString version = dependency.value(kVersion).toString();
            package->addDependency(version.isEmpty() ? id : id + QLatin1Char('@') + version);
        }
        const QJsonObject directives = manifest.value(kInstallDirectives).toObject();
        // Directives are set only when the manifest has some, mirroring toJson(), which leaves the
        // key out when they are empty.
        if (!directives.isEmpty())
            package->setInstallDirectives(InstallDirectives::fromJson(directives));
        m_packages.append(package);
    }
    return m_packages;
}

} // namespace Instora::PackageFormat
