/*
 * Turns a JSON vendor configuration into a checked VendorConfig and back, and prepares one for
 * embedding in an installer. fromFile() and fromEmbedded() go through readFile(), which bounds,
 * reads and parses the bytes, then through read(), where fromJson() enters directly. The reader
 * reports violations in one of two modes: strict ones cost the result, relaxed ones are logged and
 * the offending value is mostly dropped. Accessors such as text() and installerName() derive a
 * value from the product name when none is stored. embedPayload() rewrites asset paths to the
 * embedded scheme that a later relaxed read accepts.
 */
#include "core/vendorconfig.h"

#include "core/fileutils.h"
#include "core/logging.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMetaEnum>

#include <cmath>

#ifndef INSTORA_BUNDLE_IDENTIFIER_PREFIX
// A build may define its own prefix. It is joined directly to the identifier's tail, so it has to
// bring its own trailing dot.
#define INSTORA_BUNDLE_IDENTIFIER_PREFIX "com.orvo."
#endif

namespace Instora::Core {

namespace {

const QString scInstallerScheme = QStringLiteral("installer://");
const QString scEmbeddedCollection = QStringLiteral("config");
const QString scEmbeddedConfigName = QStringLiteral("vendorconfig.json");
const QString scHomeDirPlaceholder = QStringLiteral("@HomeDir@");
constexpr int scFormatVersion = 1;
// Limits are in bytes: 1 MiB for ordinary assets and for the configuration itself, 8 MiB for an
// icon catalog.
constexpr qint64 scAssetSizeLimit = 1048576;
constexpr qint64 scCatalogSizeLimit = 8388608;
constexpr qint64 scConfigSizeLimit = 1048576;
// The bytes a compiled asset catalog starts with; readAsset() compares them with the head of the
// file.
const QByteArray scCatalogSignature = QByteArrayLiteral("BOMStore");

QString tr(const char *text)
{
    return QCoreApplication::translate("VendorConfig", text);
}

// Deliberately narrower than QChar::isLetterOrNumber(), which also accepts letters such as "é"
// that a bundle identifier may not hold.
bool isAsciiLetterOrDigit(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

bool startsWithScheme(const QString &path)
{
    return path.startsWith(scInstallerScheme, Qt::CaseInsensitive);
}

// JSON keys come straight from the enumerator names with the first letter lowered:
// BundleIconCatalog becomes "bundleIconCatalog". Renaming an enumerator therefore changes the file
// format. A value outside the enum has no key and gives an empty string.
template<typename Enum> QString keyOf(Enum value)
{
    QString key = QString::fromLatin1(QMetaEnum::fromType<Enum>().valueToKey(int(value)));
    if (!key.isEmpty())
        key[0] = key.at(0).toLower();
    return key;
}

template<typename Enum> QStringList allKeys()
{
    const QMetaEnum meta = QMetaEnum::fromType<Enum>();
    QStringList keys;
    for (int i = 0; i < meta.keyCount(); ++i)
        keys << keyOf(Enum(meta.value(i)));
    return keys;
}

// Goes through keyOf() for each enumerator, so it accepts exactly the spellings allKeys() lists:
// "bundleIcon" matches, "BundleIcon" does not.
template<typename Enum> std::optional<Enum> enumForKey(const QString &key)
{
    const QMetaEnum meta = QMetaEnum::fromType<Enum>();
    for (int i = 0; i < meta.keyCount(); ++i) {
        if (keyOf(Enum(meta.value(i))) == key)
            return Enum(meta.value(i));
    }
    return std::nullopt;
}

qint64 assetSizeLimit(VendorConfig::Asset asset)
{
    return asset == VendorConfig::BundleIconCatalog ? scCatalogSizeLimit : scAssetSizeLimit;
}

// The part of the file name after its last dot, case kept; empty when there is none.
QString suffixOf(const QString &path)
{
    // The folder part is cut off first, so that a dot in a folder name is not mistaken for a
    // suffix: "/a.b/icon" gives an empty one, "/a.b/icon.ICO" gives "ICO".
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1);
}

} // namespace

// Reads one configuration object; every violation goes through complain().
class VendorConfigReader
{
public:
    // With `listWarnings`, a relaxed reader also lists each message it logs.
    VendorConfigReader(VendorConfig::ParseMode mode, QStringList *errors, bool listWarnings = false)
        : m_mode(mode)
        , m_errors(errors)
        , m_listWarnings(listWarnings)
    {
    }

    // Reports a violation; false (and no result) in strict mode.
    bool complain(const QString &message)
    {
        if (m_mode == VendorConfig::Strict) {
            if (m_errors)
                m_errors->append(message);
            // Reading goes on after a strict violation so that one pass can list several of them;
            // read() looks at this flag at its end and withholds the result.
            m_ok = false;
            return false;
        }
        qCWarning(lcCore).noquote() << "Vendor configuration:" << message;
        // Here the list receives messages that did not cost the result, so a non-empty list does
        // not mean failure for a listing relaxed reader.
        if (m_listWarnings && m_errors)
            m_errors->append(message);
        return true;
    }

    std::optional<VendorConfig> readFile(const QString &path);

    std::optional<VendorConfig> read(const QJsonObject &root, const QDir &baseDir);

private:
    // The prefix is empty for the root and "product." and the like for a section, so the message
    // shows the full key. Unknown keys are reported but otherwise ignored.
    void checkKeys(const QJsonObject &object, const QString &prefix, const QStringList &allowed)
    {
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            if (!allowed.contains(it.key())) {
                complain(tr("Unknown key '%1%2'. Expected one of: %3.")
                             .arg(prefix, it.key(), allowed.join(QStringLiteral(", "))));
            }
        }
    }

    void readString(const QJsonObject &object, const QString &prefix, const QString &key,
                    QString *field)
    {
        const QJsonValue value = object.value(key);
        // JSON null counts as absent: the field keeps what it held and nothing is reported here.
        // Whether the key is required is for the caller to judge.
        if (value.isUndefined() || value.isNull())
            return;
        if (value.isString()) {
            *field = value.toString();
            return;
        }
        complain(tr("Value of '%1%2' must be a string.").arg(prefix, key));
    }

    // A missing, null or wrongly typed section comes back as an empty object, so read() can run
    // the same checks on it without special cases.
    QJsonObject section(const QJsonObject &root, const QString &name)
    {
        const QJsonValue value = root.value(name);
        if (value.isUndefined() || value.isNull())
            return {};
        if (!value.isObject()) {
            complain(tr("Value of '%1' must be an object.").arg(name));
            return {};
        }
        return value.toObject();
    }

    void readAsset(VendorConfig &config, VendorConfig::Asset asset, const QString &fullKey,
                   const QJsonValue &value, const QDir &baseDir);

    VendorConfig::ParseMode m_mode;
    // Not owned, and may be null; strict violations then show only in the missing result.
    QStringList *m_errors;
    bool m_listWarnings;
    // Nothing sets this back to true, so a reader serves one configuration; reusing it would carry
    // an earlier failure over.
    bool m_ok = true;
};

// Checks one asset and stores its path only if it passes. A refused asset is simply absent from
// the configuration, which in relaxed mode still goes on to be returned.
void VendorConfigReader::readAsset(VendorConfig &config, VendorConfig::Asset asset,
                                   const QString &fullKey, const QJsonValue &value,
                                   const QDir &baseDir)
{
    if (!value.isString()) {
        complain(tr("Value of '%1' must be a string.").arg(fullKey));
        return;
    }
    const QString written = value.toString();
    // An empty string means the asset is not given, which agrees with how read() later decides
    // whether the catalog and the bundle icon were given.
    if (written.isEmpty())
        return;
    if (startsWithScheme(written)) {
        if (m_mode == VendorConfig::Strict) {
            // A file the user hands in must name real files, never a payload's.
            if (m_errors) {
                m_errors->append(tr("Value of '%1' must name a file, not an embedded resource: %2")
                                     .arg(fullKey, written));
            }
            m_ok = false;
        } else {
            // Stored as written, with no check of existence, size or type. assetData() applies the
            // size limit when the bytes are wanted.
            config.m_assets.insert(asset, written);
        }
        return;
    }

    // Relative names are resolved against baseDir and "." and ".." are folded: "../art/app.ico" in
    // "/work/cfg" becomes "/work/art/app.ico". An absolute name ignores baseDir.
    const QString absolute = QDir::cleanPath(baseDir.absoluteFilePath(written));
    const QString shown = QDir::toNativeSeparators(absolute);
    const QFileInfo info(absolute);
    if (!info.exists()) {
        complain(tr("File referenced by '%1' does not exist: %2").arg(fullKey, shown));
        return;
    }
    if (!info.isFile()) {
        complain(tr("Path referenced by '%1' is not a file: %2").arg(fullKey, shown));
        return;
    }
    const qint64 limit = assetSizeLimit(asset);
    // The limit itself is still allowed: an ordinary asset of 1048576 bytes passes, one of 1048577
    // does not.
    if (info.size() > limit) {
        complain(tr("File referenced by '%1' is larger than the %2 byte limit: %3")
                     .arg(fullKey, QString::number(limit), shown));
        return;
    }
    const QString suffix = info.suffix();
    // The types with a fixed format are checked by suffix, in any case. The switch has no default
    // label, so a compiler can warn when a new asset type is not handled here.
    switch (asset) {
    case VendorConfig::BundleIcon:
        if (suffix.compare(QLatin1String("icns"), Qt::CaseInsensitive) != 0) {
            complain(tr("File referenced by '%1' must be an .icns file: %2").arg(fullKey, shown));
            return;
        }
        break;
    case VendorConfig::ExecutableIcon:
        if (suffix.compare(QLatin1String("ico"), Qt::CaseInsensitive) != 0) {
            complain(tr("File referenced by '%1' must be an .ico file: %2").arg(fullKey, shown));
            return;
        }
        break;
    case VendorConfig::BundleIconCatalog: {
        if (suffix.compare(QLatin1String("car"), Qt::CaseInsensitive) != 0) {
            complain(tr("File referenced by '%1' must be a .car file: %2").arg(fullKey, shown));
            return;
        }
        QFile file(absolute);
        // The suffix alone is not enough for a catalog, so its first bytes are read as well. A
        // file shorter than the signature yields fewer bytes and fails the same comparison.
        if (!file.open(QIODevice::ReadOnly) || file.read(scCatalogSignature.size()) != scCatalogSignature) {
            complain(tr("File referenced by '%1' is not a compiled asset catalog: %2").arg(fullKey, shown));
            return;
        }
        break;
    }
    // These two may have any suffix; existence, being a file and the size limit are all that is
    // checked.
    case VendorConfig::Icon:
    case VendorConfig::HeaderIcon:
        break;
    }
    config.m_assets.insert(asset, absolute);
}

// Checks the version first, then reads the sections into a fresh configuration. Relaxed mode
// clears or skips unusable values and continues, but a bad version or an empty product name gives
// no result in either mode.
std::optional<VendorConfig> VendorConfigReader::read(const QJsonObject &root, const QDir &baseDir)
{
    const QString product = QStringLiteral("product");
    const QString assets = QStringLiteral("assets");
    const QString texts = QStringLiteral("texts");
    const QString output = QStringLiteral("output");
    const QString install = QStringLiteral("install");
    const QString formatVersion = QStringLiteral("formatVersion");
    const auto prefix = [](const QString &name) { return name + QLatin1Char('.'); };

    checkKeys(root, QString(), {formatVersion, product, assets, texts, output, install});

    const QJsonValue version = root.value(formatVersion);
    const double number = version.isDouble() ? version.toDouble() : 0.0;
    // JSON numbers arrive as doubles, so wholeness is tested with floor(): 1 passes, while 0, 1.5
    // and the string "1" are refused.
    if (!version.isDouble() || !std::isfinite(number) || number < 1 || number != std::floor(number)) {
        complain(tr("Value of '%1' must be a positive whole number; expected %2.")
                     .arg(formatVersion)
                     .arg(scFormatVersion));
        return std::nullopt;
    }
    if (number > scFormatVersion) {
        complain(tr("Vendor configuration is version %1, but this build understands only up to version %2.")
                     .arg(QString::number(number, 'f', 0))
                     .arg(scFormatVersion));
        // Also final in relaxed mode: the keys of a newer format may mean something else, so none
        // of them is interpreted. With the current constant, version 2 stops here.
        return std::nullopt;
    }

    const QJsonObject productSection = section(root, product);
    const QJsonObject assetsSection = section(root, assets);
    const QJsonObject textsSection = section(root, texts);
    const QJsonObject outputSection = section(root, output);
    const QJsonObject installSection = section(root, install);

    VendorConfig config;

    // Product.
    const QStringList productKeys{QStringLiteral("name"), QStringLiteral("vendor"), QStringLiteral("version")};
    checkKeys(productSection, prefix(product), productKeys);
    readString(productSection, prefix(product), productKeys[0], &config.m_productName);
    readString(productSection, prefix(product), productKeys[1], &config.m_vendorName);
    readString(productSection, prefix(product), productKeys[2], &config.m_productVersion);
    // Runs parallel to productKeys; both lists must keep the same order, or the message would name
    // the wrong key.
    const QString *productFields[] = {&config.m_productName, &config.m_vendorName, &config.m_productVersion};
    for (int i = 0; i < 3; ++i) {
        // Tested on the field and not on the JSON, so a missing, null, empty or wrongly typed
        // value is reported as missing. In relaxed mode only an empty name goes on to cost the
        // result.
        if (productFields[i]->isEmpty())
            complain(tr("Missing required '%1.%2'.").arg(product, productKeys[i]));
    }

    // Texts.
    checkKeys(textsSection, prefix(texts), allKeys<VendorConfig::Text>());
    for (auto it = textsSection.constBegin(); it != textsSection.constEnd(); ++it) {
        const auto text = enumForKey<VendorConfig::Text>(it.key());
        // checkKeys() has already reported this key, so it is passed over without a second
        // message.
        if (!text)
            continue;
        // Null is reported here as a wrong type, whereas readString() treats it as absent.
        if (!it.value().isString()) {
            complain(tr("Value of '%1%2' must be a string.").arg(prefix(texts), it.key()));
            continue;
        }
        // Empty texts are not stored, so text() falls back to its template for them.
        if (!it.value().toString().isEmpty())
            config.m_texts.insert(*text, it.value().toString());
    }

    // Assets.
    checkKeys(assetsSection, prefix(assets), allKeys<VendorConfig::Asset>());
    for (auto it = assetsSection.constBegin(); it != assetsSection.constEnd(); ++it) {
        if (const auto asset = enumForKey<VendorConfig::Asset>(it.key()))
            readAsset(config, *asset, prefix(assets) + it.key(), it.value(), baseDir);
    }

    // Output.
    const QString installerName = QStringLiteral("installerName");
    const QString bundleIdentifier = QStringLiteral("bundleIdentifier");
    const QString bundleIconName = QStringLiteral("bundleIconName");
    checkKeys(outputSection, prefix(output), {installerName, bundleIdentifier, bundleIconName});
    readString(outputSection, prefix(output), installerName, &config.m_installerName);
    readString(outputSection, prefix(output), bundleIdentifier, &config.m_bundleIdentifier);
    // An empty identifier passes, as all_of() is true for an empty range, so leaving the key out
    // is no violation. "com.my_app" fails because of the underscore.
    const bool identifierUsable = std::all_of(
        config.m_bundleIdentifier.cbegin(), config.m_bundleIdentifier.cend(),
        [](QChar c) { return isAsciiLetterOrDigit(c) || c == u'-' || c == u'.'; });
    if (!identifierUsable) {
        complain(tr("Value of '%1%2' contains characters not allowed in a bundle identifier: %3")
                     .arg(prefix(output), bundleIdentifier, config.m_bundleIdentifier));
        // Once cleared, bundleIdentifier() derives one instead, so a relaxed configuration still
        // has a usable identifier.
        config.m_bundleIdentifier.clear();
    }
    readString(outputSection, prefix(output), bundleIconName, &config.m_bundleIconName);
    if (config.m_bundleIconName.contains(u'/') || config.m_bundleIconName.contains(u'\\')) {
        complain(tr("Value of '%1%2' must not contain path separators: %3")
                     .arg(prefix(output), bundleIconName, config.m_bundleIconName));
        config.m_bundleIconName.clear();
    }
    // Judged on the values as written, whatever became of them above.
    const QString catalogKey = VendorConfig::jsonKey(VendorConfig::BundleIconCatalog);
    const QString bundleIconKey = VendorConfig::jsonKey(VendorConfig::BundleIcon);
    // toString() gives an empty string for anything that is not a string, so such values count as
    // not given. A catalog that readAsset() refused still counts as given, which avoids a
    // misleading complaint that the icon name lacks its catalog.
    const bool catalogGiven = !assetsSection.value(catalogKey).toString().isEmpty();
    const bool iconNameGiven = !outputSection.value(bundleIconName).toString().isEmpty();
    const bool bundleIconGiven = !assetsSection.value(bundleIconKey).toString().isEmpty();
    // The catalog and the icon name need each other, and the catalog also needs a plain bundle
    // icon. These checks only report: in relaxed mode the incomplete combination stays in the
    // configuration.
    if (catalogGiven && !iconNameGiven) {
        complain(tr("'%1%2' requires '%3%4' to name the icon in the catalog.")
                     .arg(prefix(assets), catalogKey, prefix(output), bundleIconName));
    }
    if (catalogGiven && !bundleIconGiven) {
        complain(tr("'%1%2' requires '%1%3' for macOS versions that do not read the catalog.")
                     .arg(prefix(assets), catalogKey, bundleIconKey));
    }
    if (!catalogGiven && iconNameGiven) {
        complain(tr("'%1%2' requires '%3%4'.").arg(prefix(output), bundleIconName, prefix(assets), catalogKey));
    }
    // Refused on every platform, not just where the file system forbids them, so a configuration
    // is judged the same wherever it is read.
    static const QString forbidden = QStringLiteral("/\\:*?\"<>|");
    // This refers to the member itself, so the message below has to be built before the member is
    // cleared.
    const QString &name = config.m_installerName;
    if (!name.isEmpty()
        && (name == QLatin1String(".") || name == QLatin1String("..")
            || std::any_of(name.cbegin(), name.cend(), [](QChar c) { return forbidden.contains(c); }))) {
        complain(tr("Value of '%1%2' is not usable as a file name: %3").arg(prefix(output), installerName, name));
        config.m_installerName.clear();
    }

    // Install.
    const QString defaultTargetDir = QStringLiteral("defaultTargetDir");
    const QString bundleServiceTools = QStringLiteral("bundleServiceTools");
    checkKeys(installSection, prefix(install), {defaultTargetDir, bundleServiceTools});
    const QJsonValue tools = installSection.value(bundleServiceTools);
    // Only a JSON true or false is taken; the string "true" is reported. An absent or null key
    // leaves the member's initial value.
    if (tools.isBool())
        config.m_bundleServiceTools = tools.toBool();
    else if (!tools.isUndefined() && !tools.isNull())
        complain(tr("Value of '%1%2' must be true or false.").arg(prefix(install), bundleServiceTools));
    readString(installSection, prefix(install), defaultTargetDir, &config.m_defaultTargetDir);
    const QString &target = config.m_defaultTargetDir;
    // The placeholder needs its own exemption, because "@HomeDir@/Apps" counts as a relative path
    // until defaultTargetDir() expands it.
    if (!target.isEmpty() && !target.startsWith(scHomeDirPlaceholder) && QDir::isRelativePath(target)) {
        complain(tr("Value of '%1%2' must be an absolute path or start with %3: %4")
                     .arg(prefix(install), defaultTargetDir, scHomeDirPlaceholder, target));
        config.m_defaultTargetDir.clear();
    }

    // The strict violations collected along the way take effect here. The name is tested
    // separately because relaxed mode leaves m_ok true.
    if (!m_ok || config.m_productName.isEmpty())
        return std::nullopt;
    return config;
}

// A complete stand-alone configuration, not a base for parsed ones: read() starts from an empty
// object, so values missing from a file do not come from here.
VendorConfig VendorConfig::defaults()
{
    VendorConfig config;
    config.m_productName = QStringLiteral("Orvo Workbench");
    config.m_vendorName = QStringLiteral("The Orvo Company");
    config.m_texts.insert(WelcomeSubtitle, tr("Please select a dedicated directory for Orvo software."));
    config.m_texts.insert(TargetDirPrompt, tr("Please specify the directory where Orvo will be installed"));
    config.m_texts.insert(LicenseSubtitle,
                          tr("To use Orvo Workbench and Orvo framework you have to accept the license agreements."));
    config.m_texts.insert(StorageHint, tr("A typical installation requires 1GB of storage space."));
    config.m_installerName = QStringLiteral("OrvoSoftwareManagementServiceInstaller");
    config.m_bundleIdentifier = bundleIdentifierPrefix() + config.m_installerName;
    return config;
}

QString VendorConfig::bundleIdentifierPrefix()
{
    return QStringLiteral(INSTORA_BUNDLE_IDENTIFIER_PREFIX);
}

// The built-in wording, with %1 standing for the product name. An empty result means the text has
// no default, as for StorageHint.
QString VendorConfig::textTemplate(Text text)
{
    switch (text) {
    case WindowTitle:
        return tr("%1 Installation");
    case WelcomeSubtitle:
        return tr("Please select a dedicated directory for %1.");
    case TargetDirPrompt:
        return tr("Please specify the directory where %1 will be installed");
    case StorageHint:
        return QString();
    case LicenseSubtitle:
        return tr("To use %1 you have to accept the license agreements.");
    case InstallingTitle:
        return tr("%1 installing...");
    case FinishedTitle:
        return tr("%1 installed");
    case FinishedMessage:
        return tr("Congratulations, you now have %1.");
    case LaunchLabel:
        return tr("Open %1");
    }
    // Reached only by a value outside the enum, since each case above returns.
    return QString();
}

QString VendorConfig::text(Text text) const
{
    const QString stored = m_texts.value(text);
    if (!stored.isEmpty())
        return stored;
    const QString pattern = textTemplate(text);
    // arg() runs only if the pattern has a place for the name; on one without, such as the empty
    // StorageHint, Qt would print a warning.
    return pattern.contains(QLatin1String("%1")) ? pattern.arg(m_productName) : pattern;
}

// A stored name wins; otherwise the product name is reduced to characters fit for a file name and
// "Installer" is added. "My App" becomes "MyAppInstaller". The result is not empty even if no
// character of the product name survives.
QString VendorConfig::installerName() const
{
    if (!m_installerName.isEmpty())
        return m_installerName;
    QString name;
    for (const QChar c : m_productName) {
        // ASCII is held to letters, digits, "_" and "-", while beyond ASCII letters and numbers of
        // other scripts are kept, so a name such as "Café" survives whole.
        const bool keep = c.unicode() < 0x80 ? (isAsciiLetterOrDigit(c) || c == u'_' || c == u'-')
                                             : (c.isLetter() || c.isNumber());
        if (keep)
            name += c;
    }
    return name + QStringLiteral("Installer");
}

// Without a stored identifier the tail is built from installerName(), with each run of other
// characters turned into one "-". An installer name "Setup (1)" gives "Setup-1": the space adds
// the dash, "(" adds no second one, and the dash left by ")" is trimmed.
QString VendorConfig::bundleIdentifier() const
{
    if (!m_bundleIdentifier.isEmpty())
        return m_bundleIdentifier;
    QString tail;
    for (const QChar c : installerName()) {
        if (isAsciiLetterOrDigit(c))
            tail += c;
        else if (!tail.isEmpty() && !tail.endsWith(u'-'))
            tail += u'-';
    }
    while (tail.endsWith(u'-'))
        tail.chop(1);
    return bundleIdentifierPrefix() + tail;
}

QString VendorConfig::defaultTargetDir() const
{
    if (m_defaultTargetDir.isEmpty())
        return QString();
    QString path = m_defaultTargetDir;
    // The home folder is filled in at each call and not when the file is read, so the stored value
    // stays portable and yields the home of the user running the program.
    if (path.startsWith(scHomeDirPlaceholder))
        path.replace(0, scHomeDirPlaceholder.size(), QDir::homePath());
    return QDir::cleanPath(path);
}

QString VendorConfig::jsonKey(Text text)
{
    return keyOf(text);
}

QString VendorConfig::jsonKey(Asset asset)
{
    return keyOf(asset);
}

// For callers that already hold the parsed object. They must supply the folder that relative asset
// names refer to, which readFile() otherwise takes from the file's path.
std::optional<VendorConfig> VendorConfig::fromJson(const QJsonObject &root, const QDir &baseDir,
                                                   ParseMode mode, QStringList *errors)
{
    VendorConfigReader reader(mode, errors);
    return reader.read(root, baseDir);
}

std::optional<VendorConfig> VendorConfig::fromFile(const QString &path, ParseMode mode,
                                                   QStringList *errors)
{
    return VendorConfigReader(mode, errors).readFile(path);
}

// Each failure here ends without a result in both modes, since there is nothing left to read from;
// relaxed mode only changes where the message goes.
std::optional<VendorConfig> VendorConfigReader::readFile(const QString &path)
{
    const QString shown = QDir::toNativeSeparators(path);
    // The path may come from a client: only a regular file of a bounded size is read.
    QString readError;
    const std::optional<QByteArray> bytes = readRegularFile(path, scConfigSizeLimit, &readError);
    if (!bytes) {
        complain(tr("Cannot open vendor configuration '%1': %2").arg(shown, readError));
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        complain(tr("Cannot parse vendor configuration '%1' at offset %2: %3")
                     .arg(shown, QString::number(parseError.offset), parseError.errorString()));
        return std::nullopt;
    }
    if (!document.isObject()) {
        complain(tr("Vendor configuration '%1' must contain a JSON object.").arg(shown));
        return std::nullopt;
    }
    // An embedded path has no folder on disk, so the current directory stands in. It matters only
    // for relative asset names, and embedPayload() writes full scheme paths instead.
    const QDir baseDir = startsWithScheme(path) ? QDir::current() : QFileInfo(path).absoluteDir();
    return read(document.object(), baseDir);
}

// Writes what is stored, not what the accessors derive, so a value left to its fallback stays so
// after a round trip. Empty optional values and empty sections are left out.
QJsonObject VendorConfig::toJson() const
{
    QJsonObject root;
    root.insert(QStringLiteral("formatVersion"), scFormatVersion);

    QJsonObject product;
    product.insert(QStringLiteral("name"), m_productName);
    if (!m_vendorName.isEmpty())
        product.insert(QStringLiteral("vendor"), m_vendorName);
    if (!m_productVersion.isEmpty())
        product.insert(QStringLiteral("version"), m_productVersion);
    root.insert(QStringLiteral("product"), product);

    if (!m_texts.isEmpty()) {
        QJsonObject texts;
        for (auto it = m_texts.cbegin(); it != m_texts.cend(); ++it)
            texts.insert(jsonKey(it.key()), it.value());
        root.insert(QStringLiteral("texts"), texts);
    }
    if (!m_assets.isEmpty()) {
        QJsonObject assets;
        for (auto it = m_assets.cbegin(); it != m_assets.cend(); ++it)
            assets.insert(jsonKey(it.key()), it.value());
        root.insert(QStringLiteral("assets"), assets);
    }

    QJsonObject output;
    if (!m_installerName.isEmpty())
        output.insert(QStringLiteral("installerName"), m_installerName);
    if (!m_bundleIdentifier.isEmpty())
        output.insert(QStringLiteral("bundleIdentifier"), m_bundleIdentifier);
    if (!m_bundleIconName.isEmpty())
        output.insert(QStringLiteral("bundleIconName"), m_bundleIconName);
    if (!output.isEmpty())
        root.insert(QStringLiteral("output"), output);

    QJsonObject install;
    if (!m_defaultTargetDir.isEmpty())
        install.insert(QStringLiteral("defaultTargetDir"), m_defaultTargetDir);
    // Only false is written; when the key is absent, the reader keeps the member's initial value.
    if (!m_bundleServiceTools)
        install.insert(QStringLiteral("bundleServiceTools"), false);
    if (!install.isEmpty())
        root.insert(QStringLiteral("install"), install);
    return root;
}

// Returns no result both when nothing is embedded and when the embedded copy is unusable. The
// error list tells them apart: absence adds nothing to it.
std::optional<VendorConfig> VendorConfig::fromEmbedded(QStringList *errors)
{
    const QString path = scInstallerScheme + scEmbeddedCollection + QLatin1Char('/') + scEmbeddedConfigName;
    {
        // This trial open keeps a missing configuration, a normal case, from being reported as a
        // read error. The inner scope closes the file before readFile() opens it again.
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            qCDebug(lcCore) << "No vendor configuration embedded; using defaults.";
            return std::nullopt;
        }
    }
    // Every problem of the embedded copy is listed too: an installer built from a checked
    // configuration has none, so the caller can tell a damaged copy.
    return VendorConfigReader(Relaxed, errors, true).readFile(path);
}

// The name depends on the asset type and not on the source file, so it is the same for any source
// with that suffix: "/art/logo.png" used as Icon becomes "icon.png".
QString VendorConfig::embeddedAssetName(Asset asset, const QString &suffix)
{
    return suffix.isEmpty() ? jsonKey(asset) : jsonKey(asset) + QLatin1Char('.') + suffix;
}

QString VendorConfig::embeddedAssetPath(Asset asset, const QString &suffix)
{
    return scInstallerScheme + scEmbeddedCollection + QLatin1Char('/') + embeddedAssetName(asset, suffix);
}

VendorConfigPayload VendorConfig::embedPayload() const
{
    VendorConfig copy = *this;
    VendorConfigPayload payload;
    // Looks at this object's assets and not at the copy's: the loop below rewrites the copy to
    // scheme paths, for which the later tests would say no. Assets that are already embedded have
    // no source file to list.
    const auto embeds = [this](Asset asset) {
        const QString path = m_assets.value(asset);
        return !path.isEmpty() && !startsWithScheme(path);
    };
    for (auto it = m_assets.cbegin(); it != m_assets.cend(); ++it) {
        if (!embeds(it.key()))
            continue;
        const QString suffix = suffixOf(it.value());
        payload.assetFiles.insert(embeddedAssetName(it.key(), suffix), it.value());
        // Changing the copy leaves the map being iterated untouched.
        copy.m_assets.insert(it.key(), embeddedAssetPath(it.key(), suffix));
    }
    // Has to follow the loop, or the JSON would still hold paths of the building machine.
    payload.configJson = QJsonDocument(copy.toJson()).toJson(QJsonDocument::Indented);
    payload.productName = m_productName;
    // The effective identifier, derived if need be, while the JSON holds one only if it was
    // stored.
    payload.bundleIdentifier = bundleIdentifier();
    if (embeds(BundleIcon))
        payload.bundleIconResource = embeddedAssetName(BundleIcon, suffixOf(m_assets.value(BundleIcon)));
    if (embeds(ExecutableIcon))
        payload.executableIconResource = embeddedAssetName(ExecutableIcon, suffixOf(m_assets.value(ExecutableIcon)));
    if (embeds(BundleIconCatalog)) {
        payload.iconCatalogResource = embeddedAssetName(BundleIconCatalog, suffixOf(m_assets.value(BundleIconCatalog)));
        // Passed on only together with a catalog, as the name refers to an icon inside it.
        payload.bundleIconName = m_bundleIconName;
    }
    return payload;
}

// No asset and an unreadable one both give empty data; only the second is logged.
QByteArray VendorConfig::assetData(Asset asset) const
{
    const QString path = assetPath(asset);
    if (path.isEmpty())
        return QByteArray();
    QString error;
    // The limit is applied again because the file may have changed since it was checked, and
    // scheme paths were stored without a size check.
    const std::optional<QByteArray> bytes = readRegularFile(path, assetSizeLimit(asset), &error);
    if (!bytes) {
        qCWarning(lcCore).noquote() << "Cannot read vendor asset" << path << ":" << error;
        return QByteArray();
    }
    return *bytes;
}

// Compares stored values, not effective ones: a configuration that spells out the installer name
// it would derive anyway differs from one that leaves it out. A new member has to be added here to
// count.
bool VendorConfig::operator==(const VendorConfig &other) const
{
    return m_productName == other.m_productName && m_vendorName == other.m_vendorName
        && m_productVersion == other.m_productVersion && m_texts == other.m_texts
        && m_assets == other.m_assets && m_installerName == other.m_installerName
        && m_bundleIdentifier == other.m_bundleIdentifier && m_bundleIconName == other.m_bundleIconName
        && m_defaultTargetDir == other.m_defaultTargetDir
        && m_bundleServiceTools == other.m_bundleServiceTools;
}

} // namespace Instora::Core
