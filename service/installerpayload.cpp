#include "service/installerpayload.h"

#include "binaryformat/binarycontent.h"
#include "binaryformat/binaryformatenginehandler.h"
#include "core/error.h"
#include "core/fileutils.h"
#include "core/sha512.h"
#include "packageformat/archivepackage.h"
#include "packageformat/packagemanifest.h"
#include "resolver/dependencyresolver.h"
#include "service/licenseagreement.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMetaEnum>
#include <QScopeGuard>
#include <QStringList>

#include <algorithm>
#include <vector>

namespace Instora::Service {

namespace {

const QString AgreementsResource = QStringLiteral("installer://metadata/agreements.json");
const QString LicensesCollection = QStringLiteral("installer://licenses/");
const QString VendorConfigResource = QStringLiteral("installer://config/vendorconfig.json");
const QString ManifestResource = QStringLiteral("installer://metadata/manifest.json");

// The payload's documents in a reason, as the vendor and the user know them: what they
// hold and the file name the builder gave them, never their address in the payload.
const QString AgreementsShown = QStringLiteral("The installer's list of licence agreements (agreements.json)");
const QString VendorConfigShown = QStringLiteral("The installer's vendor configuration (vendorconfig.json)");
const QString ManifestShown = QStringLiteral("the installer's package manifest (manifest.json)");

// As much as the reader of a vendor configuration takes.
constexpr qint64 MaxVendorConfigBytes = 1024 * 1024;
// The cap on a JSON resource of the payload that is read whole.
constexpr qint64 MaxPayloadJsonBytes = 64 * 1024 * 1024;

// A JSON value as it is written, for a message.
QString jsonText(const QJsonValue &value)
{
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

// The payload's own collections besides the unnamed meta resources: none at all is an
// installer that installs nothing while it says it succeeded. One without a manifest
// that carries only the service tools installs them, as the builder makes it; one that
// carries archives without a manifest is refused where the packages are read.
void checkCollections()
{
    QList<QByteArray> names = BinaryFormat::BinaryFormatEngineHandler::instance()->collectionNames();
    names.removeAll(QByteArray(BinaryFormat::scMetaResourcesCollection));
    if (names.isEmpty())
        throw Core::Error(QStringLiteral("The payload holds no resource collection."));
}

// The resource an "installer://" name selects, as the builder named it: "icon.png" of
// "installer://config/icon.png".
QString resourceName(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

bool startsWithScheme(const QString &path)
{
    return path.startsWith(QLatin1String("installer://"), Qt::CaseInsensitive);
}

// Whether the payload carries package archives: every collection but its own metadata,
// licence texts, tools, configuration and the payload's unnamed meta resources holds one
// package's archive.
bool payloadHoldsArchives()
{
    static const QList<QByteArray> Own{"metadata", "licenses", "data", "config",
                                       BinaryFormat::scMetaResourcesCollection};
    const QList<QByteArray> names = BinaryFormat::BinaryFormatEngineHandler::instance()->collectionNames();
    return std::any_of(names.cbegin(), names.cend(), [](const QByteArray &name) { return !Own.contains(name); });
}

// The payload's manifest, read and parsed once: its "packages" array as written and the
// packages read from it, each archive package pointed at its archive in the payload.
struct OfflineManifest
{
    bool present = false;
    QJsonArray entries;
    QList<PackageFormat::IPackage *> packages; // parentless: the caller owns them
    QString error;                             // empty unless the manifest is damaged
};

OfflineManifest readOfflineManifest()
{
    OfflineManifest read;
    auto fail = [&read](const QString &reason) {
        qDeleteAll(read.packages);
        read.packages.clear();
        read.error = QStringLiteral("Cannot install: ") + ManifestShown + QLatin1Char(' ') + reason;
        return read;
    };
    QFile file(ManifestResource);
    // A payload without a manifest installs nothing; one that carries archives without
    // naming them is damaged.
    if (!QFileInfo(file).isFile()) {
        if (payloadHoldsArchives())
            return fail(QStringLiteral("is missing, but the installer holds package archives."));
        return read;
    }
    read.present = true;
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot be read: ") + file.errorString());
    if (file.size() > MaxPayloadJsonBytes)
        return fail(QStringLiteral("is larger than %1 bytes.").arg(MaxPayloadJsonBytes));
    // A read that fails part-way leaves a cut text: name the read failure, not the parse
    // error it would cause.
    const QByteArray text = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return fail(QStringLiteral("cannot be read: ") + file.errorString());
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(QStringLiteral("cannot be parsed: ") + parseError.errorString());
    if (!document.isObject() || !document.object().value(QStringLiteral("packages")).isArray())
        return fail(QStringLiteral("cannot be parsed: it holds no list of packages."));
    read.entries = document.object().value(QStringLiteral("packages")).toArray();
    for (qsizetype i = 0; i < read.entries.size(); ++i) {
        if (!read.entries.at(i).isObject())
            return fail(QStringLiteral("cannot be parsed: package %1 is not an object.").arg(i + 1));
    }
    read.packages = PackageFormat::PackageManifest(document).packageList();
    if (read.packages.isEmpty() && payloadHoldsArchives())
        return fail(QStringLiteral("names no package, but the installer holds package archives."));
    for (PackageFormat::IPackage *package : std::as_const(read.packages)) {
        auto *archive = qobject_cast<PackageFormat::ArchivePackage *>(package);
        if (!archive || !archive->hasArchive())
            continue;
        // Each archive is a resource of the payload, named by its package: one that is
        // not there would fail the install only after the licences were accepted.
        const QString fileName = archive->integrityInfo().filename;
        const QString resource = QStringLiteral("installer://") + archive->id() + QLatin1Char('/') + fileName;
        if (!Core::isPlainFileName(archive->id()) || !Core::isPlainFileName(fileName)
            || !QFileInfo(resource).isFile()) {
            return fail(QStringLiteral("names the archive \"%1\" of package \"%2\", which the installer does not "
                                       "carry.")
                            .arg(fileName, archive->id()));
        }
        archive->setLocalTempPath(resource);
    }
    return read;
}

} // namespace

QList<PackageFormat::IPackage *> loadOfflinePackages(QObject *parent, QString *error)
{
    const OfflineManifest read = readOfflineManifest();
    if (!read.error.isEmpty()) {
        if (error)
            *error = read.error;
        return {};
    }
    for (PackageFormat::IPackage *package : read.packages)
        package->setParent(parent);
    return read.packages;
}

QStringList offlineArchivePaths()
{
    const OfflineManifest read = readOfflineManifest();
    QStringList paths;
    for (PackageFormat::IPackage *package : read.packages) {
        const auto *archive = qobject_cast<PackageFormat::ArchivePackage *>(package);
        if (read.error.isEmpty() && archive && archive->hasArchive())
            paths.append(archive->localTempPath());
    }
    qDeleteAll(read.packages);
    return paths;
}

std::optional<QJsonArray> loadOfflineAgreements(QString *error)
{
    if (!QFileInfo(AgreementsResource).isFile())
        return QJsonArray();
    QString reason;
    const std::optional<QByteArray> bytes
        = Core::readRegularFile(AgreementsResource, LicenseAgreement::MaxAgreementsBytes, &reason);
    if (!bytes) {
        *error = QStringLiteral("%1 cannot be read: %2").arg(AgreementsShown, reason);
        return std::nullopt;
    }
    return LicenseAgreement::usableAgreements(
        *bytes, AgreementsShown,
        [](const QString &agreementId, const QString &format) {
            // Named as the vendor gave it to the builder, not by its address in the payload.
            const QString name = agreementId + QLatin1Char('.') + format;
            return QFileInfo(LicensesCollection + name).isFile() ? QString() : name;
        },
        error);
}

std::optional<Core::VendorConfig> checkInstallerPayload()
{
    checkCollections();
    // The packages and the plan are judged on the one reading of the manifest.
    const OfflineManifest manifest = readOfflineManifest();
    const auto deletePackages = qScopeGuard([&manifest] { qDeleteAll(manifest.packages); });
    if (!manifest.error.isEmpty())
        throw Core::Error(manifest.error);
    if (manifest.present) {
        const QString manifestFailure = QStringLiteral("Cannot install: ") + ManifestShown;
        if (manifest.entries.isEmpty())
            throw Core::Error(manifestFailure + QStringLiteral(" names no package."));
        const QString refusal = manifestRefusal(manifest.entries, manifest.packages);
        if (!refusal.isEmpty())
            throw Core::Error(manifestFailure + QStringLiteral(": ") + refusal);
    }
    QString error;
    if (!loadOfflineAgreements(&error))
        throw Core::Error(error);

    // Damaged is only what no reader could take as a configuration at all. Every other
    // problem of the embedded copy is a warning of the start-up's relaxed reading, as the
    // copy of a later builder (a key this build does not know, a newer format version,
    // which runs on the defaults) must still install.
    if (QFileInfo(VendorConfigResource).isFile()) {
        QString reason;
        const std::optional<QByteArray> bytes =
            Core::readRegularFile(VendorConfigResource, MaxVendorConfigBytes, &reason);
        if (!bytes)
            throw Core::Error(QStringLiteral("%1 cannot be read: %2").arg(VendorConfigShown, reason));
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(*bytes, &parseError);
        if (parseError.error != QJsonParseError::NoError) {
            throw Core::Error(QStringLiteral("%1 is not valid JSON: %2")
                                  .arg(VendorConfigShown, parseError.errorString()));
        }
        if (!document.isObject())
            throw Core::Error(QStringLiteral("%1 does not hold a JSON object.").arg(VendorConfigShown));
    }
    const std::optional<Core::VendorConfig> config = Core::VendorConfig::fromEmbedded();
    if (!config)
        return std::nullopt;
    const QMetaEnum assets = QMetaEnum::fromType<Core::VendorConfig::Asset>();
    for (int i = 0; i < assets.keyCount(); ++i) {
        const auto asset = Core::VendorConfig::Asset(assets.value(i));
        const QString path = config->assetPath(asset);
        if (startsWithScheme(path) && !QFileInfo(path).isFile()) {
            throw Core::Error(QStringLiteral("%1: the asset \"%2\" names %3, which the installer does not carry.")
                                  .arg(VendorConfigShown, Core::VendorConfig::jsonKey(asset), resourceName(path)));
        }
    }
    return config;
}

QString manifestRefusal(const QJsonArray &entries, const QList<PackageFormat::IPackage *> &packages)
{
    for (qsizetype i = 0; i < entries.size() && i < packages.size(); ++i) {
        const QJsonObject entry = entries.at(i).toObject();
        const QString packageId = packages.at(i)->id();
        const QJsonValue digest = entry.value(QStringLiteral("sha512"));
        const bool none = digest.isUndefined() || digest.isNull() || (digest.isString() && Core::isNoDigest(digest.toString()));
        if (!none && !(digest.isString() && Core::isSha512Hex(digest.toString()))) {
            return QStringLiteral("the \"sha512\" of package \"%1\" is not a SHA-512 digest of 128 hexadecimal "
                                  "digits: %2.")
                .arg(packageId, jsonText(digest));
        }
        const QJsonValue fileName = entry.value(QStringLiteral("filename"));
        if (!fileName.isString() || fileName.toString().isEmpty())
            return QStringLiteral("package \"%1\" names no archive file (\"filename\").").arg(packageId);
    }

    // Ordered as the install orders them.
    const std::vector<PackageFormat::IPackage *> input(packages.cbegin(), packages.cend());
    const auto graph = Resolver::DependencyResolver<PackageFormat::IPackage>().resolve(input);
    if (!graph.unresolved.empty()) {
        const QString &requirement = graph.unresolved.front();
        for (const PackageFormat::IPackage *package : packages) {
            const std::vector<QString> dependencies = package->dependencies();
            if (std::find(dependencies.cbegin(), dependencies.cend(), requirement) != dependencies.cend()) {
                return QStringLiteral("package \"%1\" depends on \"%2\", which no package of the installer "
                                      "satisfies.")
                    .arg(package->id(), requirement);
            }
        }
    }
    if (!graph.cycleMembers.empty()) {
        return QStringLiteral("packages \"%1\" depend on each other in a cycle.")
            .arg(QStringList(graph.cycleMembers.cbegin(), graph.cycleMembers.cend()).join(QStringLiteral("\", \"")));
    }
    return {};
}

} // namespace Instora::Service
