#include "service/installerpayload.h"

#include "core/error.h"
#include "core/fileutils.h"
#include "service/licenseagreement.h"
#include "service/servicemanager_install.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMetaEnum>
#include <QStringList>

namespace Instora::Service {

namespace {

const QString AgreementsResource = QStringLiteral("installer://metadata/agreements.json");
const QString LicensesCollection = QStringLiteral("installer://licenses/");
const QString VendorConfigResource = QStringLiteral("installer://config/vendorconfig.json");
// As much as the reader of a vendor configuration takes.
constexpr qint64 MaxVendorConfigBytes = 1024 * 1024;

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
            // Named as the vendor gave it to the builder, not by its address in the payload.
            const QString name = agreementId + QLatin1Char('.') + format;
            return QFileInfo(LicensesCollection + name).isFile() ? QString() : name;
        },
        error);
}

std::optional<Core::VendorConfig> checkInstallerPayload()
{
    QString error;
    qDeleteAll(loadOfflinePackages(nullptr, &error));
    if (!error.isEmpty())
        throw Core::Error(error);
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
            throw Core::Error(QStringLiteral("%1 cannot be read: %2").arg(VendorConfigResource, reason));
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(*bytes, &parseError);
        if (parseError.error != QJsonParseError::NoError) {
            throw Core::Error(QStringLiteral("%1 is not valid JSON: %2")
                                  .arg(VendorConfigResource, parseError.errorString()));
        }
        if (!document.isObject())
            throw Core::Error(QStringLiteral("%1 does not hold a JSON object.").arg(VendorConfigResource));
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
                                  .arg(VendorConfigResource, Core::VendorConfig::jsonKey(asset), path));
        }
    }
    return config;
}

} // namespace Instora::Service
