/*
 * Holds the one active vendor configuration and serves its texts and images to QML. The text
 * getters read the configuration afresh on each call, while images go through a cache that is
 * filled on first use and emptied when setActiveConfig replaces the configuration. An icon
 * property first tries to decode the asset: if that works it returns an image provider address,
 * which leads back through requestImage to the same cached picture, otherwise the address of the
 * built-in icon. One mutex guards the cache, because image requests may come from another thread.
 */
#include "app/branding.h"

#include "core/logging.h"

#include <QBuffer>
#include <QDate>
#include <QFileInfo>
#include <QHash>
#include <QImageReader>
#include <QLocale>
#include <QMutex>
#include <QMutexLocker>

namespace Instora::App {

namespace {

const char BuiltInIcon[] = ":/qt/qml/OfflineInstaller/images/AppIconsOW.svg";
const char ProviderId[] = "branding";

// The function-local static is built on first use, so callers that come before setActiveConfig get
// the default configuration.
Core::VendorConfig &activeConfigStorage()
{
    static Core::VendorConfig config = Core::VendorConfig::defaults();
    return config;
}

QHash<Core::VendorConfig::Asset, QImage> &assetCache()
{
    static QHash<Core::VendorConfig::Asset, QImage> cache;
    return cache;
}

QMutex &assetCacheMutex()
{
    static QMutex mutex;
    return mutex;
}

// Tries the format named by the file suffix first and detection by content second. A null image
// means that the configuration names no file, which is silent, or that both attempts failed, which
// is logged.
QImage decodeAsset(const Core::VendorConfig &config, Core::VendorConfig::Asset asset)
{
    const QString path = config.assetPath(asset);
    if (path.isEmpty())
        return QImage();
    QByteArray data = config.assetData(asset);
    // The buffer reads straight from data without copying it, so data has to outlive the buffer
    // and both readers.
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImage image;
    // Lower-cased because Qt lists its formats in lower case: a path ending in "Logo.PNG" gives
    // "png".
    const QByteArray format = QFileInfo(path).suffix().toLower().toLatin1();
    if (!format.isEmpty() && QImageReader::supportedImageFormats().contains(format)) {
        QImageReader reader(&buffer, format);
        image = reader.read();
        if (image.isNull())
            buffer.seek(0);
    }
    if (image.isNull()) {
        // A name that lies about the content: let the content say what it is.
        QImageReader reader(&buffer);
        reader.setAutoDetectImageFormat(true);
        image = reader.read();
    }
    if (image.isNull())
        qCWarning(lcCore) << "Cannot decode vendor asset" << path << "; using the bundled artwork.";
    return image;
}

// Decodes the asset right here, so an unreadable image falls back to the built-in icon instead of
// leaving QML with a broken address. The later provider request then finds the picture in the
// cache.
QUrl assetUrl(Core::VendorConfig::Asset asset, const QString &id)
{
    if (!Branding::assetImage(asset).isNull())
        return QUrl(QStringLiteral("image://") + QLatin1String(ProviderId) + QLatin1Char('/') + id);
    return Branding::builtInIconUrl();
}

} // namespace

Branding::Branding(QObject *parent) : QObject(parent) {}

const Core::VendorConfig &Branding::activeConfig()
{
    return activeConfigStorage();
}

void Branding::setActiveConfig(const Core::VendorConfig &config)
{
    // The configuration is replaced before the cache is cleared; the other way round, a lookup in
    // between could put an image of the old configuration back into the cache.
    activeConfigStorage() = config;
    QMutexLocker locker(&assetCacheMutex());
    assetCache().clear();
}

QImage Branding::assetImage(Core::VendorConfig::Asset asset)
{
    QMutexLocker locker(&assetCacheMutex());
    auto &cache = assetCache();
    const auto found = cache.constFind(asset);
    if (found != cache.constEnd())
        return found.value();
    // Decoding happens with the lock held, so two threads asking for the same asset do not both
    // decode it. A null result is stored as well, which keeps a broken asset from being decoded
    // and logged again on the next request.
    const QImage image = decodeAsset(activeConfigStorage(), asset);
    cache.insert(asset, image);
    return image;
}

QUrl Branding::builtInIconUrl()
{
    return QUrl(QStringLiteral("qrc") + QLatin1String(BuiltInIcon));
}

QString Branding::productName() const { return activeConfig().productName(); }
QString Branding::vendorName() const { return activeConfig().vendorName(); }
QString Branding::windowTitle() const { return activeConfig().text(Core::VendorConfig::WindowTitle); }
QString Branding::welcomeSubtitle() const { return activeConfig().text(Core::VendorConfig::WelcomeSubtitle); }
QString Branding::targetDirPrompt() const { return activeConfig().text(Core::VendorConfig::TargetDirPrompt); }
QString Branding::storageHint() const { return activeConfig().text(Core::VendorConfig::StorageHint); }
QString Branding::licenseSubtitle() const { return activeConfig().text(Core::VendorConfig::LicenseSubtitle); }
QString Branding::installingTitle() const { return activeConfig().text(Core::VendorConfig::InstallingTitle); }
QString Branding::finishedTitle() const { return activeConfig().text(Core::VendorConfig::FinishedTitle); }
QString Branding::finishedMessage() const { return activeConfig().text(Core::VendorConfig::FinishedMessage); }
QString Branding::launchLabel() const { return activeConfig().text(Core::VendorConfig::LaunchLabel); }

QUrl Branding::iconUrl() const
{
    return assetUrl(Core::VendorConfig::Icon, QStringLiteral("icon"));
}

QUrl Branding::headerIconUrl() const
{
    return assetUrl(Core::VendorConfig::HeaderIcon, QStringLiteral("headerIcon"));
}

BuildInfo::BuildInfo(QObject *parent) : QObject(parent) {}

QString BuildInfo::version() const
{
    return QStringLiteral("1.0.0 beta 1");
}

QString BuildInfo::buildDate() const
{
    return formatBuildDate(__DATE__);
}

QString BuildInfo::formatBuildDate(const char *compilerDate)
{
    // The compiler pads a one-digit day with a second space, which the pattern would not match.
    // "Jan  5 2026" is simplified to "Jan 5 2026" and comes out as "2026-01-05". The C locale
    // keeps the English month names readable whatever the user's language is.
    const QString simplified = QString::fromLatin1(compilerDate).simplified();
    const QDate date = QLocale::c().toDate(simplified, QStringLiteral("MMM d yyyy"));
    return date.isValid() ? date.toString(Qt::ISODate) : simplified;
}

BrandingImageProvider::BrandingImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage BrandingImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    // Has a value on every path that reaches the lookup, since an unknown id returns early.
    Core::VendorConfig::Asset asset;
    if (id == QLatin1String("headerIcon")) {
        asset = Core::VendorConfig::HeaderIcon;
    } else if (id == QLatin1String("icon")) {
        asset = Core::VendorConfig::Icon;
    } else {
        qCWarning(lcCore) << "No vendor image named" << id;
        return QImage();
    }
    const QImage image = Branding::assetImage(asset);
    if (image.isNull())
        return image;
    // Reports the size before scaling, as Qt expects of a provider. For a null image the caller's
    // size is left as it was.
    if (size)
        *size = image.size();
    // Scales only when both sides are given: a request of 64x0 returns the full image. The aspect
    // ratio is not kept, so a 100x50 image requested as 64x64 is stretched to a square.
    if (requestedSize.width() >= 1 && requestedSize.height() >= 1)
        return image.scaled(requestedSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
}

} // namespace Instora::App
