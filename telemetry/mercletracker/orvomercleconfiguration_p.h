/*
 * Keeps the tracker's settings in two maps keyed by item, one local and one remote, and serves
 * values through getters that do not show which map was used. Each plain setter has an overload
 * that names its target map, so the same typed setters can fill either one. The reporter reads the
 * getters, reacts to the change signals and passes fetched replies to applyConfig(). The last sync
 * time and the last shutdown flag are not map items and have accessors of their own.
 */
#pragma once

#include "telemetry/mercletracker/orvomercleconfiguration.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QMap>
#include <QMutex>
#include <QSet>
#include <QVariant>

// The accepted Snowplow platform codes.
extern const QSet<QString> SNOWPLOW_PLATFORMS;

// Keys of both maps. The values are untyped QVariants, so the setter and getter of an item must
// agree on its type; the map itself does not check it.
enum ConfigItem {
    Server,
    Token,
    DeviceModel,
    DeviceVariant,
    DeviceScreenType,
    AppBuild,
    Platform,
    StorageType,
    StoragePath,
    StorageSize,
    SyncInterval,
    BatchSize,
    Categories,
    Events,
    UserId,
    RemoteConfig,
    RemoteConfigInterval,
};

using ConfigMap = QMap<ConfigItem, QVariant>;

// The effective configuration: library defaults, then the configuration file, then
// values set by the program, each overridden by a remote configuration while it holds
// the item. Written on the main thread, read (and updated by remote configurations)
// on the reporter's thread: both maps are guarded by one mutex, and change signals are
// always emitted after it is released.
class OrvoMercleConfigurationPrivate : public OrvoMercleConfiguration
{
    Q_OBJECT

public:
    explicit OrvoMercleConfigurationPrivate(QObject *parent = nullptr);

    bool isValid() override;
    QString server() const override;
    void setServer(const QString &server) override;
    QString token() const override;
    void setToken(const QString &token) override;
    QString deviceModel() const override;
    void setDeviceModel(const QString &deviceModel) override;
    QString deviceVariant() const override;
    void setDeviceVariant(const QString &deviceVariant) override;
    QString deviceScreenType() const override;
    void setDeviceScreenType(const QString &deviceScreenType) override;
    QString appBuild() const override;
    void setAppBuild(const QString &appBuild) override;
    QString platform() const override;
    void setPlatform(const QString &platform) override;
    // The reporter knows SQLITE, SQLITE-ZLIB and SQLITE-ZSTD, matched exactly; an empty or
    // different value turns caching off.
    QString storageType() const override;
    void setStorageType(const QString &storageType) override;
    // When this is empty, the reporter falls back to the writable application data directory.
    QString storagePath() const override;
    void setStoragePath(const QString &storagePath) override;
    int storageSize() const override;
    void setStorageSize(int storageSize) override;
    // In seconds. Zero means offline mode: the upload timer is not scheduled, and events are not
    // posted directly when there is no storage.
    int syncInterval() const override;
    void setSyncInterval(int syncInterval) override;
    int batchSize() const override;
    void setBatchSize(int batchSize) override;
    QStringList categories() override;
    void setCategories(const QStringList &categories) override;
    QStringList events() override;
    void setEvents(const QStringList &events) override;
    QString userId() override;
    void setUserId(const QString &userId) override;
    bool remoteConfig() const override;
    void setRemoteConfig(bool enabled) override;
    // In seconds. Zero or less leaves the periodic check off even while remoteConfig() is true.
    int remoteConfigInterval() const override;
    void setRemoteConfigInterval(int remoteConfigInterval) override;

    // The same setters writing into a given map (the local or the remote one).
    void setServer(const QString &server, ConfigMap &map);
    void setToken(const QString &token, ConfigMap &map);
    void setDeviceModel(const QString &deviceModel, ConfigMap &map);
    void setDeviceVariant(const QString &deviceVariant, ConfigMap &map);
    void setDeviceScreenType(const QString &deviceScreenType, ConfigMap &map);
    void setAppBuild(const QString &appBuild, ConfigMap &map);
    void setPlatform(const QString &platform, ConfigMap &map);
    void setStorageType(const QString &storageType, ConfigMap &map);
    void setStoragePath(const QString &storagePath, ConfigMap &map);
    void setStorageSize(int storageSize, ConfigMap &map);
    void setSyncInterval(int syncInterval, ConfigMap &map);
    void setBatchSize(int batchSize, ConfigMap &map);
    void setCategories(const QStringList &categories, ConfigMap &map);
    void setEvents(const QStringList &events, ConfigMap &map);
    void setUserId(const QString &userId, ConfigMap &map);
    void setRemoteConfig(bool enabled, ConfigMap &map);
    void setRemoteConfigInterval(int remoteConfigInterval, ConfigMap &map);

    bool loadConfig();
    bool parseConfig(const QByteArray &data, ConfigMap &map);
    // Takes the raw body of a configuration reply, on the reporter's thread.
    bool applyConfig(const QByteArray &data);

    // Null until a time has been stored; the reporter then stores the current time and waits one
    // full interval.
    QDateTime lastSync() const;
    void setLastSync(const QDateTime &time);
    bool lastShutdown() const;

private:
    QVariant value(ConfigItem item) const;
    void store(ConfigItem item, const QVariant &value, ConfigMap &map);
    // Must run with the mutex released: a directly connected slot such as the reporter's
    // setupStorage() calls getters at once, and a QMutex locked twice by one thread deadlocks.
    void emitChanged(ConfigItem item);

    ConfigMap m_localConfig;
    ConfigMap m_remoteConfig;
    QString m_stateFilePath;
    QByteArray m_remoteConfigHash;
    QFile m_remoteConfigFile;
    bool m_lastShutdown = true;
    // Mutable so that the const getters can lock it.
    mutable QMutex m_mutex;   // guards both maps
};
