#pragma once

#include "core/vendorconfig.h"

#include <QImage>
#include <QObject>
#include <QQuickImageProvider>
#include <QString>
#include <QUrl>

namespace Instora::App {

// The vendor's product name, texts and images for the QML (singleton "Branding"). The
// active configuration is process-wide: set before the QML engine exists and read by
// every instance; each property read evaluates it anew.
class Branding : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString productName READ productName CONSTANT)
    Q_PROPERTY(QString vendorName READ vendorName CONSTANT)
    Q_PROPERTY(QString windowTitle READ windowTitle CONSTANT)
    Q_PROPERTY(QString welcomeSubtitle READ welcomeSubtitle CONSTANT)
    Q_PROPERTY(QString targetDirPrompt READ targetDirPrompt CONSTANT)
    Q_PROPERTY(QString storageHint READ storageHint CONSTANT)
    Q_PROPERTY(QString licenseSubtitle READ licenseSubtitle CONSTANT)
    Q_PROPERTY(QString installingTitle READ installingTitle CONSTANT)
    Q_PROPERTY(QString finishedTitle READ finishedTitle CONSTANT)
    Q_PROPERTY(QString finishedMessage READ finishedMessage CONSTANT)
    Q_PROPERTY(QString launchLabel READ launchLabel CONSTANT)
    Q_PROPERTY(QUrl iconUrl READ iconUrl CONSTANT)
    Q_PROPERTY(QUrl headerIconUrl READ headerIconUrl CONSTANT)

public:
    explicit Branding(QObject *parent = nullptr);

    static const Core::VendorConfig &activeConfig();
    // Copies the configuration and forgets every image decoded for the previous one.
    static void setActiveConfig(const Core::VendorConfig &config);
    // The decoded asset of the active configuration, a null image when there is none or
    // it cannot be decoded. Decoded (and warned about) at most once per configuration;
    // safe from any thread.
    static QImage assetImage(Core::VendorConfig::Asset asset);

    // "qrc:/qt/qml/OfflineInstaller/images/AppIconsOW.svg".
    static QUrl builtInIconUrl();

    QString productName() const;
    QString vendorName() const;
    QString windowTitle() const;
    QString welcomeSubtitle() const;
    QString targetDirPrompt() const;
    QString storageHint() const;
    QString licenseSubtitle() const;
    QString installingTitle() const;
    QString finishedTitle() const;
    QString finishedMessage() const;
    QString launchLabel() const;
    QUrl iconUrl() const;
    QUrl headerIconUrl() const;
};

// The program's version and build date for the QML (singleton "BuildInfo").
class BuildInfo : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QString buildDate READ buildDate CONSTANT)

public:
    explicit BuildInfo(QObject *parent = nullptr);

    QString version() const;
    // The compile date as "yyyy-MM-dd"; the compiler's text when it cannot be read.
    QString buildDate() const;
    // The same conversion for any compiler date text ("Oct 26 2026").
    static QString formatBuildDate(const char *compilerDate);
};

// Serves "image://branding/icon" and "image://branding/headerIcon" from the active
// configuration. May be called on the engine's image-loading thread.
class BrandingImageProvider : public QQuickImageProvider
{
public:
    BrandingImageProvider();

    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
};

} // namespace Instora::App
