#pragma once

#include <QByteArray>
#include <QDir>
#include <QHash>
#include <QJsonObject>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace Instora::Core {

// What the installer builder embeds for one vendor configuration.
struct VendorConfigPayload
{
    QByteArray configJson;              // the bytes of "vendorconfig.json"
    QHash<QString, QString> assetFiles; // embedded resource name -> source file path
    QString productName;
    QString bundleIdentifier;           // stored or derived
    QString bundleIconResource;         // embedded name of the bundle icon, or empty
    QString executableIconResource;     // embedded name of the executable icon, or empty
    QString iconCatalogResource;        // embedded name of the icon catalog, or empty
    QString bundleIconName;             // set only when the catalog is embedded
};

// The branding of an installer: product, texts, images, names of built installers,
// default installation folder and whether the service's tools are installed. An
// immutable value, made by defaults() or by the readers.
class VendorConfig
{
    Q_GADGET

public:
    enum Text {
        WindowTitle,
        WelcomeSubtitle,
        TargetDirPrompt,
        StorageHint,
        LicenseSubtitle,
        InstallingTitle,
        FinishedTitle,
        FinishedMessage,
        LaunchLabel,
    };
    Q_ENUM(Text)

    enum Asset {
        Icon,
        HeaderIcon,
        BundleIcon,
        ExecutableIcon,
        BundleIconCatalog,
    };
    Q_ENUM(Asset)

    // Strict collects every message and gives no result when there is one; Relaxed
    // logs each as a warning and leaves the offending value out.
    enum ParseMode {
        Strict = 0,
        Relaxed = 1,
    };
    Q_ENUM(ParseMode)

    VendorConfig() = default;

    static VendorConfig defaults();
    // The reverse-domain prefix, ending in a dot, of every derived bundle identifier.
    static QString bundleIdentifierPrefix();

    QString productName() const { return m_productName; }
    QString vendorName() const { return m_vendorName; }
    QString productVersion() const { return m_productVersion; }
    // The configured text exactly as stored, else the template filled with the
    // product name.
    QString text(Text text) const;
    static QString textTemplate(Text text);
    QString assetPath(Asset asset) const { return m_assets.value(asset); }
    QString installerName() const;
    QString bundleIdentifier() const;
    QString bundleIconName() const { return m_bundleIconName; }
    // "@HomeDir@" expanded, cleaned; empty when none is configured.
    QString defaultTargetDir() const;
    bool bundleServiceTools() const { return m_bundleServiceTools; }

    // The JSON key of a text or an asset: the enumerator name, first letter lower case.
    static QString jsonKey(Text text);
    static QString jsonKey(Asset asset);

    static std::optional<VendorConfig> fromJson(const QJsonObject &root, const QDir &baseDir,
                                                ParseMode mode, QStringList *errors);
    static std::optional<VendorConfig> fromFile(const QString &path, ParseMode mode,
                                                QStringList *errors);
    QJsonObject toJson() const;

    // The configuration embedded in the running installer's payload, read relaxed;
    // none when there is none or it is unusable. Each message it logs also goes into
    // the list when one is given.
    static std::optional<VendorConfig> fromEmbedded(QStringList *errors = nullptr);
    VendorConfigPayload embedPayload() const;
    static QString embeddedAssetName(Asset asset, const QString &suffix);
    static QString embeddedAssetPath(Asset asset, const QString &suffix);
    // The bytes of an asset wherever it lies; empty (with a warning) when unreadable.
    QByteArray assetData(Asset asset) const;

    bool operator==(const VendorConfig &other) const;
    bool operator!=(const VendorConfig &other) const { return !(*this == other); }

private:
    friend class VendorConfigReader;

    QString m_productName;
    QString m_vendorName;
    QString m_productVersion;
    QHash<Text, QString> m_texts;
    QHash<Asset, QString> m_assets;
    QString m_installerName;
    QString m_bundleIdentifier;
    QString m_bundleIconName;
    QString m_defaultTargetDir;
    bool m_bundleServiceTools = true;
};

} // namespace Instora::Core

Q_DECLARE_METATYPE(Instora::Core::VendorConfig)
