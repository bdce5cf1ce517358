#include "service/installerpayload.h"

#include "core/error.h"
#include "core/fileutils.h"
#include "service/licenseagreement.h"
#include "service/servicemanager_install.h"

#include <QFileInfo>
#include <QMetaEnum>
#include <QStringList>

namespace Instora::Service {

namespace {

const QString AgreementsResource = QStringLiteral("installer://metadata/agreements.json");
const QString LicensesCollection = QStringLiteral("installer://licenses/");
const QString VendorConfigResource = QStringLiteral("installer://config/vendorconfig.json");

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
    QString error;
    qDeleteAll(loadOfflinePackages(nullptr, &error));
    if (!error.isEmpty())
        throw Core::Error(error);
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

} // namespace Instora::Service
