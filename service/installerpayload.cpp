#include "service/installerpayload.h"

#include "binaryformat/binarycontent.h"
#include "binaryformat/binaryformatenginehandler.h"
#include "core/error.h"
#include "core/fileutils.h"
#include "core/sha512.h"
#include "packageformat/archivepackage.h"
#include "resolver/dependencyresolver.h"
#include "service/licenseagreement.h"
#include "service/servicemanager_install.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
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

// The cap on the manifest, as the packages are read from it.
constexpr qint64 MaxManifestBytes = 64 * 1024 * 1024;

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

bool startsWithScheme(const QString &path)
{
    return path.startsWith(QLatin1String("installer://"), Qt::CaseInsensitive);
}

} // namespace

std::optional<QJsonArray> loadOfflineAgreements(QString *error)
{
    if (!QFileInfo(AgreementsResource).isFile())
        return QJsonArray();
    QString reason;
    const std::optional<QByteArray> bytes
        = Core::readRegularFile(AgreementsResource, LicenseAgreement::MaxAgreementsBytes, &reason);
    if (!bytes) {
        *error = QStringLiteral("%1 cannot be read: %2").arg(AgreementsResource, reason);
        return std::nullopt;
    }
    return LicenseAgreement::usableAgreements(
        *bytes, AgreementsResource,
        [](const QString &agreementId, const QString &format) {
            const QString text = LicensesCollection + agreementId + QLatin1Char('.') + format;
            return QFileInfo(text).isFile() ? QString() : text;
        },
        error);
}

std::optional<Core::VendorConfig> checkInstallerPayload()
{
    checkCollections();
    QString error;
    const QList<PackageFormat::IPackage *> packages = loadOfflinePackages(nullptr, &error);
    const auto deletePackages = qScopeGuard([&packages] { qDeleteAll(packages); });
    if (!error.isEmpty())
        throw Core::Error(error);
    // Read as the packages were read from it: what loadOfflinePackages parsed.
    if (QFileInfo(ManifestResource).isFile()) {
        const std::optional<QByteArray> manifest = Core::readRegularFile(ManifestResource, MaxManifestBytes, &error);
        if (!manifest)
            throw Core::Error(QStringLiteral("%1 cannot be read: %2").arg(ManifestResource, error));
        const QJsonArray entries = QJsonDocument::fromJson(*manifest).object().value(QStringLiteral("packages")).toArray();
        if (entries.isEmpty())
            throw Core::Error(QStringLiteral("%1 names no package.").arg(ManifestResource));
        error = manifestRefusal(entries, packages);
        if (!error.isEmpty())
            throw Core::Error(ManifestResource + QStringLiteral(": ") + error);
    }
    if (!loadOfflineAgreements(&error))
        throw Core::Error(error);

    // Read as the start-up reads it, where each problem alone would only drop a value:
    // in a payload the builder wrote, there is none.
    QStringList problems;
    const std::optional<Core::VendorConfig> config = Core::VendorConfig::fromEmbedded(&problems);
    if (!problems.isEmpty())
        throw Core::Error(VendorConfigResource + QStringLiteral(": ") + problems.join(QStringLiteral("; ")));
    if (!config)
        return std::nullopt;
    const QMetaEnum assets = QMetaEnum::fromType<Core::VendorConfig::Asset>();
    for (int i = 0; i < assets.keyCount(); ++i) {
        const auto asset = Core::VendorConfig::Asset(assets.value(i));
        const QString path = config->assetPath(asset);
        if (startsWithScheme(path) && !QFileInfo(path).isFile()) {
            throw Core::Error(QStringLiteral("%1: the asset \"%2\" names %3, which the installer does not carry.")
                                  .arg(VendorConfigResource, Core::VendorConfig::jsonKey(asset), path));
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
