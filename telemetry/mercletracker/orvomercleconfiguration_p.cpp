/*
 * Keeps the tracker's settings in a local and a remote map and answers getters from the remote map
 * first. Construction sets built-in defaults, then loadConfig lays a JSON file over them and, if
 * the application version matches, the stored remote JSON. Setters and parseConfig both end in
 * store(), which writes one map and emits the change signal. applyConfig replaces the whole remote
 * map when newly delivered data has a different hash. m_mutex guards both maps and must be
 * released before a signal is emitted, because emitChanged reads through the locking getters. An
 * INI state file carries hash, version, sync time and shutdown flag between runs.
 */
#include "telemetry/mercletracker/orvomercleconfiguration_p.h"

#include "telemetry/mercletracker/merclelogging.h"

#include "core/fileutils.h"
#include "core/keptfile.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QMutexLocker>
#include <QSettings>
#include <QStandardPaths>
#include <QUuid>

#include <cmath>
#include <functional>
#include <limits>

// The codes setPlatform accepts. The match is exact and case-sensitive, so "app" passes and "App"
// is refused.
const QSet<QString> SNOWPLOW_PLATFORMS = {
    QStringLiteral("web"), QStringLiteral("mob"), QStringLiteral("pc"), QStringLiteral("srv"),
    QStringLiteral("app"), QStringLiteral("tv"), QStringLiteral("cnsl"), QStringLiteral("iot"),
};

namespace {

// loadConfig searches several places for the first name; the other two files live in the per-user
// settings folder chosen by the constructor.
const QString ConfigFileName = QStringLiteral("orvomercle.conf");
const QString RemoteConfigFileName = QStringLiteral("orvomercle_remote_config.conf");
const QString StateFileName = QStringLiteral("orvomercle.ini");

// Keys of the state file. applyConfig writes the hash and version together; the shutdown flag is
// false while the program runs and true once it quits normally.
const QString KeyRemoteConfigHash = QStringLiteral("remoteConfigHash");
const QString KeyApplicationVersion = QStringLiteral("applicationVersion");
const QString KeyLastShutdown = QStringLiteral("lastShutdown");
const QString KeyLastSyncTime = QStringLiteral("lastSyncTime");

// A member counts as present when it exists and is not JSON null.
bool present(const QJsonObject &object, const QString &key)
{
    // Because null counts as absent, {"token": null} leaves the token as it was, while {"token":
    // ""} sets it to an empty string.
    const auto it = object.constFind(key);
    return it != object.constEnd() && !it->isNull() && !it->isUndefined();
}

// A whole number that fits a signed 32-bit integer, else 0.
int toInt32(const QJsonValue &value)
{
    // A number written as a string, such as "100", is not converted and gives 0.
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    // The range test must come before the cast, since converting an out-of-range double to int is
    // undefined. So 100.0 gives 100, while 2.5 and 3000000000 both give 0.
    if (!std::isfinite(number) || std::floor(number) != number
        || number < std::numeric_limits<qint32>::min() || number > std::numeric_limits<qint32>::max())
        return 0;
    return static_cast<int>(number);
}

// Seconds + 60 minutes + 3600 (hours + 24 days + 720 months); a month is 30 days.
int intervalSeconds(const QJsonObject &interval)
{
    // A missing part counts as 0. For {"hours": 1, "minutes": 30} the total is 60 * 30 + 3600 * 1
    // = 5400 seconds, and {"days": 1} gives 3600 * 24 = 86400. The parts are widened to 64 bits so
    // that the products and the sum cannot overflow.
    const qint64 seconds = toInt32(interval.value(QStringLiteral("seconds")));
    const qint64 minutes = toInt32(interval.value(QStringLiteral("minutes")));
    const qint64 hours = toInt32(interval.value(QStringLiteral("hours")));
    const qint64 days = toInt32(interval.value(QStringLiteral("days")));
    const qint64 months = toInt32(interval.value(QStringLiteral("months")));
    const qint64 total = seconds + 60 * minutes + 3600 * (hours + 24 * days + 720 * months);
    // Keeps the low 32 bits of the total and reads them as a signed number.
    return static_cast<int>(static_cast<quint32>(total));
}

// A value that is not an array gives an empty list. Elements that are not strings become empty
// strings and keep their place, so ["a", 1] yields "a" and "".
QStringList toStringList(const QJsonValue &value)
{
    QStringList list;
    const QJsonArray array = value.toArray();
    for (const QJsonValue &element : array)
        list.append(element.toString());
    return list;
}

// Interval objects count only when they are non-empty objects.
bool usableObject(const QJsonObject &object, const QString &key)
{
    // An empty interval object would add up to 0 seconds; skipping it keeps the interval already
    // set.
    return present(object, key) && object.value(key).isObject()
        && !object.value(key).toObject().isEmpty();
}

// The state file and the shared user id are kept files: read only as regular files of a
// sane size (a FIFO in their place must not hang the program), and never written through
// a link to something else; a damaged one is kept aside before it is written anew.
bool readableIni(const QString &path)
{
    const Instora::Core::KeptFile found = Instora::Core::inspectIniFile(path, Instora::Core::MaxSettingsFileBytes);
    if (!found.isDamaged())
        return true;
    qCCritical(lcMercleConfig).noquote() << QStringLiteral("Cannot read %1: %2.").arg(path, found.reason);
    return false;
}

// Must run before QSettings opens the file for writing. The file is inspected anew each time, and
// that finding decides whether prepareIniFileWrite lets the write go ahead.
bool writableIni(const QString &path)
{
    QString reason;
    if (Instora::Core::prepareIniFileWrite(
            path, Instora::Core::inspectIniFile(path, Instora::Core::MaxSettingsFileBytes), &reason))
        return true;
    qCCritical(lcMercleConfig).noquote() << QStringLiteral("Cannot write %1: %2").arg(path, reason);
    return false;
}

// A damaged file and a missing key look the same to the caller: both give defaultValue, though the
// damaged file is also logged.
QVariant readIniValue(const QString &path, const QString &key, const QVariant &defaultValue = QVariant())
{
    if (!readableIni(path))
        return defaultValue;
    return QSettings(path, QSettings::IniFormat).value(key, defaultValue);
}

// Applies change to the INI file at path when it may be written; false when it was not.
bool changeIni(const QString &path, const std::function<void(QSettings &)> &change)
{
    if (!writableIni(path))
        return false;
    // Opened only after the check has passed. Keys that the change does not touch stay in the
    // file, so each caller can update its own key alone.
    QSettings settings(path, QSettings::IniFormat);
    change(settings);
    // QSettings delays its writes, so without sync() the status below would not yet tell whether
    // this change reached the disk.
    settings.sync();
    if (settings.status() == QSettings::NoError)
        return true;
    qCWarning(lcMercleConfig) << "Cannot write" << path;
    return false;
}

// Where every program of this user that uses the tracker library keeps its user id.
QString sharedUserIdPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/OrvoProject/MercleTrackerGlobal.conf");
}

} // namespace

// The order matters: the file paths come first, then the state of the previous run is read before
// it is overwritten, then defaults are set, and loadConfig goes last so that files can override
// the defaults. The application's name and version should be set before this runs, since the
// settings folder and the version check depend on them.
OrvoMercleConfigurationPrivate::OrvoMercleConfigurationPrivate(QObject *parent)
    : OrvoMercleConfiguration(parent)
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    // A failure here is only logged; the tracker goes on with settings in memory, and later file
    // writes report their own errors.
    if (!QDir(folder).exists() && !QDir().mkpath(folder))
        qCWarning(lcMercleConfig) << "Cannot create settings directory" << folder;

    m_remoteConfigFile.setFileName(folder + QLatin1Char('/') + RemoteConfigFileName);
    m_stateFilePath = folder + QLatin1Char('/') + StateFileName;

    if (readableIni(m_stateFilePath)) {
        const QSettings state(m_stateFilePath, QSettings::IniFormat);
        m_remoteConfigHash = state.value(KeyRemoteConfigHash).toByteArray();
        // With no stored flag, as on a first run, the previous shutdown counts as orderly.
        m_lastShutdown = state.value(KeyLastShutdown, true).toBool();
    }
    // Written only after the old flag has been read. If the process ends without aboutToQuit, this
    // false stays in the file and the next start finds it.
    changeIni(m_stateFilePath, [](QSettings &state) { state.setValue(KeyLastShutdown, false); });

    if (QCoreApplication *app = QCoreApplication::instance()) {
        // The lambda holds its own copy of the path. Passing this as the context object ends the
        // connection when the configuration is destroyed, and the flag then stays false.
        const QString stateFilePath = m_stateFilePath;
        connect(app, &QCoreApplication::aboutToQuit, this, [stateFilePath] {
            changeIni(stateFilePath, [](QSettings &state) { state.setValue(KeyLastShutdown, true); });
        });
    }

    // These go through the ordinary setters into the local map, so a configuration file or a later
    // setter call replaces them.
    setStorageType(QStringLiteral("SQLITE"));
    setBatchSize(100);
    // The empty id makes setUserId load the shared id or create it, so an id exists even when no
    // configuration file is found.
    setUserId(QString());
    setPlatform(QStringLiteral("app"));

    // The result is not used: without a usable file the defaults above stay in force.
    loadConfig();
}

// The lookup is per item, so a remote configuration that holds only a batch size leaves the other
// settings local. An item in neither map gives an invalid QVariant, which the getters turn into an
// empty string, an empty list, 0 or false.
QVariant OrvoMercleConfigurationPrivate::value(ConfigItem item) const
{
    QMutexLocker locker(&m_mutex);
    const auto remote = m_remoteConfig.constFind(item);
    if (remote != m_remoteConfig.constEnd())
        return *remote;
    return m_localConfig.value(item);
}

// The single way into either map for one item. It emits even if the value is unchanged or hidden
// by a remote one: with a remote batch size of 50, setBatchSize(10) stores 10 locally and signals
// 50.
void OrvoMercleConfigurationPrivate::store(ConfigItem item, const QVariant &value, ConfigMap &map)
{
    {
        // The inner scope releases the mutex before emitChanged, whose getters lock it again and
        // whose receivers may call back into this object.
        QMutexLocker locker(&m_mutex);
        map.insert(item, value);
    }
    emitChanged(item);
}

// Reads the value through the getter instead of taking it as an argument, so receivers get the
// value in force whichever map changed. A new ConfigItem needs a case here, or its changes go
// unannounced. Must be called without m_mutex held.
void OrvoMercleConfigurationPrivate::emitChanged(ConfigItem item)
{
    switch (item) {
    case Server: Q_EMIT serverChanged(server()); break;
    case Token: Q_EMIT tokenChanged(token()); break;
    case DeviceModel: Q_EMIT deviceModelChanged(deviceModel()); break;
    case DeviceVariant: Q_EMIT deviceVariantChanged(deviceVariant()); break;
    case DeviceScreenType: Q_EMIT deviceScreenTypeChanged(deviceScreenType()); break;
    case AppBuild: Q_EMIT appBuildChanged(appBuild()); break;
    case Platform: Q_EMIT platformChanged(platform()); break;
    case StorageType: Q_EMIT storageTypeChanged(storageType()); break;
    case StoragePath: Q_EMIT storagePathChanged(storagePath()); break;
    case StorageSize: Q_EMIT storageSizeChanged(storageSize()); break;
    case SyncInterval: Q_EMIT syncIntervalChanged(syncInterval()); break;
    case BatchSize: Q_EMIT batchSizeChanged(batchSize()); break;
    case Categories: Q_EMIT categoriesChanged(categories()); break;
    case Events: Q_EMIT eventsChanged(events()); break;
    case UserId: Q_EMIT userIdChanged(userId()); break;
    case RemoteConfig: Q_EMIT remoteConfigChanged(remoteConfig()); break;
    case RemoteConfigInterval: Q_EMIT remoteConfigIntervalChanged(remoteConfigInterval()); break;
    }
}

bool OrvoMercleConfigurationPrivate::isValid()
{
    // A server is needed when syncing is on or no storage type is set. With the defaults, interval
    // 0 and storage "SQLITE", only the token is required; an interval of 60 makes the server
    // required too.
    const bool serverRequired = !(syncInterval() <= 0 && !storageType().isEmpty());
    if (serverRequired && server().isEmpty()) {
        qCWarning(lcMercleConfig) << "Missing server address";
        return false;
    }
    if (token().isEmpty()) {
        qCWarning(lcMercleConfig) << "missing token";
        return false;
    }
    return true;
}

// Getters: the remote value while the remote configuration holds the item.
QString OrvoMercleConfigurationPrivate::server() const { return value(Server).toString(); }
QString OrvoMercleConfigurationPrivate::token() const { return value(Token).toString(); }
QString OrvoMercleConfigurationPrivate::deviceModel() const { return value(DeviceModel).toString(); }
QString OrvoMercleConfigurationPrivate::deviceVariant() const { return value(DeviceVariant).toString(); }
QString OrvoMercleConfigurationPrivate::deviceScreenType() const { return value(DeviceScreenType).toString(); }
QString OrvoMercleConfigurationPrivate::appBuild() const { return value(AppBuild).toString(); }
QString OrvoMercleConfigurationPrivate::platform() const { return value(Platform).toString(); }
QString OrvoMercleConfigurationPrivate::storageType() const { return value(StorageType).toString(); }
QString OrvoMercleConfigurationPrivate::storagePath() const { return value(StoragePath).toString(); }
// An unset number reads as 0, which callers cannot tell from a stored 0.
int OrvoMercleConfigurationPrivate::storageSize() const { return value(StorageSize).toInt(); }
int OrvoMercleConfigurationPrivate::syncInterval() const { return value(SyncInterval).toInt(); }
int OrvoMercleConfigurationPrivate::batchSize() const { return value(BatchSize).toInt(); }
QStringList OrvoMercleConfigurationPrivate::categories() { return value(Categories).toStringList(); }
QStringList OrvoMercleConfigurationPrivate::events() { return value(Events).toStringList(); }
QString OrvoMercleConfigurationPrivate::userId() { return value(UserId).toString(); }
bool OrvoMercleConfigurationPrivate::remoteConfig() const { return value(RemoteConfig).toBool(); }
int OrvoMercleConfigurationPrivate::remoteConfigInterval() const { return value(RemoteConfigInterval).toInt(); }

// Public setters write the local configuration.
void OrvoMercleConfigurationPrivate::setServer(const QString &v) { setServer(v, m_localConfig); }
void OrvoMercleConfigurationPrivate::setToken(const QString &v) { setToken(v, m_localConfig); }
void OrvoMercleConfigurationPrivate::setDeviceModel(const QString &v) { setDeviceModel(v, m_localConfig); }
void OrvoMercleConfigurationPrivate::setDeviceVariant(const QString &v) { setDeviceVariant(v, m_localConfig); }
void OrvoMercleConfigurationPrivate::setDeviceScreenType(const QString &v) { setDeviceScreenType(v, m_localConfig); }
void OrvoMercleConfigurationPrivate::setAppBuild(const QString &v) { setAppBuild(v, m_localConfig); }
void OrvoMercleConfigurationPrivate::setPlatform(const QString &v) { setPlatform(v, m_localConfig); }
void OrvoMercleConfigurationPrivate::setStorageType(const QString &v) { setStorageType(v, m_localConfig); }
void OrvoMercleConfigurationPrivate::setStoragePath(const QString &v) { setStoragePath(v, m_localConfig); }
void OrvoMercleConfigurationPrivate::setStorageSize(int v) { setStorageSize(v, m_localConfig); }
void OrvoMercleConfigurationPrivate::setSyncInterval(int v) { setSyncInterval(v, m_localConfig); }
void OrvoMercleConfigurationPrivate::setBatchSize(int v) { setBatchSize(v, m_localConfig); }
void OrvoMercleConfigurationPrivate::setCategories(const QStringList &v) { setCategories(v, m_localConfig); }
void OrvoMercleConfigurationPrivate::setEvents(const QStringList &v) { setEvents(v, m_localConfig); }
void OrvoMercleConfigurationPrivate::setUserId(const QString &v) { setUserId(v, m_localConfig); }
void OrvoMercleConfigurationPrivate::setRemoteConfig(bool v) { setRemoteConfig(v, m_localConfig); }
void OrvoMercleConfigurationPrivate::setRemoteConfigInterval(int v) { setRemoteConfigInterval(v, m_localConfig); }

// The setters that take a map serve both the public setters and parseConfig, so local and remote
// values pass the same checks. A refused value leaves the map untouched: a refused remote server
// therefore lets the local one show through.
void OrvoMercleConfigurationPrivate::setServer(const QString &server, ConfigMap &map)
{
    if (server.startsWith(QLatin1String("http"), Qt::CaseSensitive)) {
        qCWarning(lcMercleConfig) << "Invalid server address" << server;
        return;
    }
    store(Server, server, map);
}

void OrvoMercleConfigurationPrivate::setToken(const QString &token, ConfigMap &map) { store(Token, token, map); }
void OrvoMercleConfigurationPrivate::setDeviceModel(const QString &v, ConfigMap &map) { store(DeviceModel, v, map); }
void OrvoMercleConfigurationPrivate::setDeviceVariant(const QString &v, ConfigMap &map) { store(DeviceVariant, v, map); }

void OrvoMercleConfigurationPrivate::setDeviceScreenType(const QString &type, ConfigMap &map)
{
    // Refusal comes before store(), so neither the map nor the signal sees an unknown type.
    if (type != QLatin1String("TOUCH") && type != QLatin1String("NON_TOUCH")) {
        qCWarning(lcMercleConfig).noquote()
            << "Invalid screen type is specified, possible values are: TOUCH, NON_TOUCH";
        return;
    }
    store(DeviceScreenType, type, map);
}

void OrvoMercleConfigurationPrivate::setAppBuild(const QString &v, ConfigMap &map) { store(AppBuild, v, map); }

void OrvoMercleConfigurationPrivate::setPlatform(const QString &platform, ConfigMap &map)
{
    if (!SNOWPLOW_PLATFORMS.contains(platform)) {
        // QSet has no fixed order; sorting keeps the logged list the same from run to run.
        QStringList codes = SNOWPLOW_PLATFORMS.values();
        codes.sort();
        qCWarning(lcMercleConfig) << "Invalid platform is specified, possible values are:" << codes;
        return;
    }
    store(Platform, platform, map);
}

void OrvoMercleConfigurationPrivate::setStorageType(const QString &v, ConfigMap &map) { store(StorageType, v, map); }
void OrvoMercleConfigurationPrivate::setStoragePath(const QString &v, ConfigMap &map) { store(StoragePath, v, map); }
void OrvoMercleConfigurationPrivate::setStorageSize(int v, ConfigMap &map) { store(StorageSize, v, map); }
void OrvoMercleConfigurationPrivate::setSyncInterval(int v, ConfigMap &map) { store(SyncInterval, v, map); }
void OrvoMercleConfigurationPrivate::setBatchSize(int v, ConfigMap &map) { store(BatchSize, v, map); }
void OrvoMercleConfigurationPrivate::setCategories(const QStringList &v, ConfigMap &map) { store(Categories, v, map); }
void OrvoMercleConfigurationPrivate::setEvents(const QStringList &v, ConfigMap &map) { store(Events, v, map); }

// An empty id means the shared one, whichever map is being written. A given id is stored as it is
// and does not touch the shared file.
void OrvoMercleConfigurationPrivate::setUserId(const QString &userId, ConfigMap &map)
{
    QString id = userId;
    if (id.isEmpty()) {
        // Shared by every program of this user that uses the tracker library (the file
        // QSettings' native format gives the organisation and application on this system).
        const QString path = sharedUserIdPath();
        const QString key = QStringLiteral("userId");
        // An unreadable shared file also gives an empty id here and leads to a new one.
        id = readIniValue(path, key).toString();
        if (id.isEmpty()) {
            qCDebug(lcMercleConfig) << "Generating new user id.";
            // The id is a random UUID in its 36-character form with hyphens.
            id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            // The new id is used in this run even if it cannot be saved; the next program would
            // then generate another.
            changeIni(path, [&key, &id](QSettings &shared) { shared.setValue(key, id); });
        }
    }
    store(UserId, id, map);
}

void OrvoMercleConfigurationPrivate::setRemoteConfig(bool v, ConfigMap &map) { store(RemoteConfig, v, map); }
void OrvoMercleConfigurationPrivate::setRemoteConfigInterval(int v, ConfigMap &map) { store(RemoteConfigInterval, v, map); }

// Returns false when no local file is found, read or parsed, and the remote file is then not
// looked at. It also returns false when the stored remote JSON does not parse, although the local
// values are already in place by then.
bool OrvoMercleConfigurationPrivate::loadConfig()
{
    // A non-empty variable ends the search: if its file cannot be read, no other place is tried.
    QString path = qEnvironmentVariable("ORVO_MERCLE_CONFIG");
    if (path.isEmpty()) {
        // The first existing file wins and files are never merged: embedded resource, then the
        // program's folder, then the current working directory.
        const QStringList candidates = {
            QStringLiteral(":/") + ConfigFileName,
            QCoreApplication::applicationDirPath() + QLatin1Char('/') + ConfigFileName,
            ConfigFileName,
        };
        for (const QString &candidate : candidates) {
            if (QFile::exists(candidate)) {
                path = candidate;
                break;
            }
        }
        if (path.isEmpty()) {
            // locate() returns an empty string when the file is in none of the user or system
            // configuration folders, which leads on to Qt's data folder as the last resort.
            path = QStandardPaths::locate(QStandardPaths::GenericConfigLocation,
                                          QStringLiteral("OrvoProject/") + ConfigFileName);
        }
        if (path.isEmpty()) {
            const QString last = QLibraryInfo::path(QLibraryInfo::DataPath)
                + QStringLiteral("/orvomercle/") + ConfigFileName;
            if (!QFile::exists(last)) {
                qCWarning(lcMercleConfig) << "Could not find configuration file:" << ConfigFileName;
                return false;
            }
            path = last;
        }
    }

    // The path may come from the environment: only a regular file within a cap is read, so
    // a FIFO or a device there leaves the built-in configuration in place instead of
    // holding every command at its start.
    QString reason;
    const std::optional<QByteArray> bytes =
        Instora::Core::readRegularFile(path, Instora::Core::MaxSettingsFileBytes, &reason);
    if (!bytes) {
        qCWarning(lcMercleConfig) << "Could no open configuration file" << path;
        qCDebug(lcMercleConfig).noquote() << reason;
        return false;
    }
    qCInfo(lcMercleConfig) << "Using configurations from:" << path;
    // Values go straight into the local map over the defaults; settings the file does not name
    // keep them.
    if (!parseConfig(*bytes, m_localConfig))
        return false;

    // Remote values stored under another application version are left out, and the local
    // configuration alone counts as success.
    if (readIniValue(m_stateFilePath, KeyApplicationVersion).toString() != QCoreApplication::applicationVersion()) {
        qCDebug(lcMercleConfig) << "Skip remote configuration from previous application version";
        return true;
    }
    const Instora::Core::KeptFile remote =
        Instora::Core::readKeptFile(m_remoteConfigFile.fileName(), Instora::Core::MaxSettingsFileBytes);
    // Damage to the stored remote file does not fail the load, since the local configuration has
    // already been applied.
    if (remote.isDamaged()) {
        qCCritical(lcMercleConfig).noquote()
            << QStringLiteral("Cannot read %1: %2.").arg(m_remoteConfigFile.fileName(), remote.reason);
        return true;
    }
    if (remote.state == Instora::Core::KeptFile::State::Read) {
        qCInfo(lcMercleConfig) << "Using remote configurations from:" << m_remoteConfigFile.fileName();
        return parseConfig(remote.bytes, m_remoteConfig);
    }
    return true;
}

// Sets only what the JSON names and never clears the map; applyConfig empties the remote map
// itself beforehand. Each accepted member emits its signal at once, so receivers may see a
// configuration that is only partly applied. Empty data is a success that changes nothing.
bool OrvoMercleConfigurationPrivate::parseConfig(const QByteArray &data, ConfigMap &map)
{
    if (data.isEmpty()) {
        qCDebug(lcMercleConfig) << "Empty configuration data";
        return true;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    // The whole document is checked before the first setter runs, so broken JSON changes nothing.
    // A valid document whose top level is an array is refused too.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        qCWarning(lcMercleConfig) << "Invalid JSON configuration:" << error.errorString();
        return false;
    }
    const QJsonObject config = document.object();
    // A member that is not a string gives an empty text, which its setter then stores or refuses
    // like any other.
    auto text = [&config](const char *key) { return config.value(QLatin1String(key)).toString(); };
    auto has = [&config](const char *key) { return present(config, QLatin1String(key)); };

    if (has("server"))
        setServer(text("server"), map);
    if (has("token"))
        setToken(text("token"), map);
    if (has("device_screen_type"))
        setDeviceScreenType(text("device_screen_type"), map);
    if (has("platform"))
        setPlatform(text("platform"), map);
    if (has("device_model"))
        setDeviceModel(text("device_model"), map);
    if (has("device_variant"))
        setDeviceVariant(text("device_variant"), map);
    if (has("app_build"))
        setAppBuild(text("app_build"), map);
    if (has("storage"))
        setStorageType(text("storage"), map);
    if (has("storage_path"))
        setStoragePath(text("storage_path"), map);
    if (has("storage_size"))
        setStorageSize(toInt32(config.value(QLatin1String("storage_size"))), map);
    if (usableObject(config, QStringLiteral("sync"))) {
        const QJsonObject sync = config.value(QLatin1String("sync")).toObject();
        // The batch size and the interval are independent: a sync object with only one of them
        // leaves the other setting alone.
        if (present(sync, QStringLiteral("max_batch_size")))
            setBatchSize(toInt32(sync.value(QLatin1String("max_batch_size"))), map);
        if (usableObject(sync, QStringLiteral("interval")))
            setSyncInterval(intervalSeconds(sync.value(QLatin1String("interval")).toObject()), map);
    }
    if (usableObject(config, QStringLiteral("sync_config"))) {
        const QJsonObject sync = config.value(QLatin1String("sync_config")).toObject();
        if (present(sync, QStringLiteral("enabled"))) {
            const QJsonValue enabled = sync.value(QLatin1String("enabled"));
            // Only a JSON false turns remote configuration off; a value of another type, such as 0
            // or "no", counts as true. Null is treated as absent and leaves the setting alone.
            setRemoteConfig(enabled.isBool() ? enabled.toBool() : true, map);
        }
        if (usableObject(sync, QStringLiteral("interval")))
            setRemoteConfigInterval(intervalSeconds(sync.value(QLatin1String("interval")).toObject()), map);
    }
    if (has("categories"))
        setCategories(toStringList(config.value(QLatin1String("categories"))), map);
    if (has("events"))
        setEvents(toStringList(config.value(QLatin1String("events"))), map);
    // An empty userId in the JSON selects the shared id, as in setUserId.
    if (has("userId"))
        setUserId(text("userId"), map);
    return true;
}

// Takes the complete remote configuration, not a difference: items missing from data go back to
// their local values. Empty data removes the remote configuration. Returns false when there is
// nothing to do and true once the remote map has been replaced, even if the new data could not be
// parsed or stored.
bool OrvoMercleConfigurationPrivate::applyConfig(const QByteArray &data)
{
    // Nothing to remove: no remote file is stored and none was delivered.
    if (data.isEmpty() && !m_remoteConfigFile.exists())
        return false;

    // MD5 serves only to notice a change in the bytes, so the same settings with different spacing
    // count as new.
    const QByteArray hash = QCryptographicHash::hash(data, QCryptographicHash::Md5);
    if (hash == m_remoteConfigHash) {
        qCDebug(lcMercleConfig) << "No changes to the remote configurations";
        return false;
    }
    // Set before parsing, so a repeated delivery of the same bytes stops at the check above,
    // whether or not they parsed.
    m_remoteConfigHash = hash;

    QList<ConfigItem> overridden;
    {
        QMutexLocker locker(&m_mutex);
        // Remembers which items the old remote configuration supplied, since those it loses need a
        // signal later. Until parseConfig fills the map again, getters answer with local values.
        overridden = m_remoteConfig.keys();
        m_remoteConfig.clear();
    }

    if (!data.isEmpty()) {
        qCDebug(lcMercleConfig) << "New remote configuration with checksum:" << hash.toHex();
        // The version goes in with the hash so that loadConfig can tell at the next start whether
        // the stored file belongs to the running version.
        changeIni(m_stateFilePath, [&hash](QSettings &state) {
            state.setValue(KeyRemoteConfigHash, hash);
            state.setValue(KeyApplicationVersion, QCoreApplication::applicationVersion());
        });

        qCDebug(lcMercleConfig) << "Storing remote configuration to" << m_remoteConfigFile.fileName();
        QString reason;
        // A failed write is only logged; the new values still take effect for this run.
        if (!Instora::Core::replaceFileContent(m_remoteConfigFile.fileName(), data, &reason))
            qCWarning(lcMercleConfig) << "Could not store remote configuration:" << reason;

        if (!parseConfig(data, m_remoteConfig))
            qCWarning(lcMercleConfig) << "Could not apply remote configuration";

        QMutexLocker locker(&m_mutex);
        // Items present again were already announced by store(). If the old map held Server and
        // BatchSize and the new one holds only BatchSize, Server is what remains to announce.
        // After a parse failure every old item remains.
        overridden.removeIf([this](ConfigItem item) { return m_remoteConfig.contains(item); });
    } else {
        qCDebug(lcMercleConfig) << "Remote configuration has been removed, restore local config";
        m_remoteConfigFile.remove();
        // The hash goes together with the file, so the next start has no hash of a configuration
        // that is gone.
        changeIni(m_stateFilePath, [](QSettings &state) { state.remove(KeyRemoteConfigHash); });
    }

    // The lock taken above has ended with its block, so the getters can lock again. Each signal
    // carries the local value now in force.
    for (ConfigItem item : std::as_const(overridden))
        emitChanged(item);
    return true;
}

// Read from the state file at each call, not cached. Gives an invalid QDateTime when no sync was
// recorded or the file is damaged, so callers should test isValid().
QDateTime OrvoMercleConfigurationPrivate::lastSync() const
{
    return readIniValue(m_stateFilePath, KeyLastSyncTime).toDateTime();
}

// A failed write is logged but not reported to the caller; lastSync() then goes on returning the
// earlier time.
void OrvoMercleConfigurationPrivate::setLastSync(const QDateTime &time)
{
    changeIni(m_stateFilePath, [&time](QSettings &state) { state.setValue(KeyLastSyncTime, time); });
}

// Tells how the previous run ended, as read at construction. The state file itself already holds
// the flag of the current run, so it must not be read again for this.
bool OrvoMercleConfigurationPrivate::lastShutdown() const
{
    return m_lastShutdown;
}
