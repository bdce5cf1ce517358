/*
 * Declares the tracker's settings as an abstract QObject, so that each one can be used from C++,
 * through Qt's property system and through change signals. Each setting has a getter, a setter and
 * a signal that hands over a value, while validity is only computed and read. A caller fills in
 * the settings, connects to the signals it cares about and asks isValid() whether they suffice.
 * Storage, checks and precedence between sources are left to the implementation.
 */
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

// Every setting of the tracker, one property each. The one implementation is
// OrvoMercleConfigurationPrivate, reached through OrvoMercleTracker::configuration().
class OrvoMercleConfiguration : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool valid READ isValid FINAL)
    Q_PROPERTY(QString server READ server WRITE setServer NOTIFY serverChanged FINAL)
    Q_PROPERTY(QString token READ token WRITE setToken NOTIFY tokenChanged FINAL)
    Q_PROPERTY(QString deviceModel READ deviceModel WRITE setDeviceModel NOTIFY deviceModelChanged FINAL)
    Q_PROPERTY(QString deviceVariant READ deviceVariant WRITE setDeviceVariant NOTIFY deviceVariantChanged FINAL)
    Q_PROPERTY(QString deviceScreenType READ deviceScreenType WRITE setDeviceScreenType NOTIFY deviceScreenTypeChanged FINAL)
    Q_PROPERTY(QString appBuild READ appBuild WRITE setAppBuild NOTIFY appBuildChanged FINAL)
    Q_PROPERTY(QString platform READ platform WRITE setPlatform NOTIFY platformChanged FINAL)
    Q_PROPERTY(QString storageType READ storageType WRITE setStorageType NOTIFY storageTypeChanged FINAL)
    Q_PROPERTY(QString storagePath READ storagePath WRITE setStoragePath NOTIFY storagePathChanged FINAL)
    Q_PROPERTY(int storageSize READ storageSize WRITE setStorageSize NOTIFY storageSizeChanged FINAL)
    Q_PROPERTY(int syncInterval READ syncInterval WRITE setSyncInterval NOTIFY syncIntervalChanged FINAL)
    Q_PROPERTY(int batchSize READ batchSize WRITE setBatchSize NOTIFY batchSizeChanged FINAL)
    Q_PROPERTY(QStringList categories READ categories WRITE setCategories NOTIFY categoriesChanged FINAL)
    Q_PROPERTY(QStringList event READ events WRITE setEvents NOTIFY eventsChanged FINAL)
    Q_PROPERTY(QString userId READ userId WRITE setUserId NOTIFY userIdChanged FINAL)
    Q_PROPERTY(int remoteConfigInterval READ remoteConfigInterval WRITE setRemoteConfigInterval NOTIFY remoteConfigIntervalChanged FINAL)
    Q_PROPERTY(bool remoteConfig READ remoteConfig WRITE setRemoteConfig NOTIFY remoteConfigChanged FINAL)

public:
    using QObject::QObject;

Q_SIGNALS:
    // The argument is the value in force after the change, which can differ from the one just set:
    // while a remote value exists for the item, the signal carries the remote one. Setting an
    // equal value emits again, so receivers must tolerate repeats.
    void serverChanged(QString server);
    void tokenChanged(QString token);
    void deviceModelChanged(QString deviceModel);
    void deviceVariantChanged(QString deviceVariant);
    void deviceScreenTypeChanged(QString deviceScreenType);
    void appBuildChanged(QString appBuild);
    void platformChanged(QString platform);
    void storageTypeChanged(QString storageType);
    void storagePathChanged(QString storagePath);
    void storageSizeChanged(int storageSize);
    void syncIntervalChanged(int syncInterval);
    void batchSizeChanged(int batchSize);
    void categoriesChanged(QStringList categories);
    // Belongs to the property named event, so lookups by property name use the singular while the
    // C++ accessors use the plural.
    void eventsChanged(QStringList events);
    void userIdChanged(QString userId);
    void remoteConfigChanged(bool enabled);
    // The argument is the remote configuration interval, independent of the one
    // syncIntervalChanged carries.
    void remoteConfigIntervalChanged(int syncInterval);

public:
    // Computed afresh on each call and not const. The property has no notify signal, so ask again
    // after changing settings.
    virtual bool isValid() = 0;
    virtual QString server() const = 0;
    // The implementation refuses an address that begins with "http", logs a warning and keeps the
    // earlier value.
    virtual void setServer(const QString &server) = 0;
    virtual QString token() const = 0;
    virtual void setToken(const QString &token) = 0;
    virtual QString deviceModel() const = 0;
    virtual void setDeviceModel(const QString &deviceModel) = 0;
    virtual QString deviceVariant() const = 0;
    virtual void setDeviceVariant(const QString &deviceVariant) = 0;
    virtual QString deviceScreenType() const = 0;
    // Takes exactly TOUCH or NON_TOUCH; other text is logged and ignored.
    virtual void setDeviceScreenType(const QString &deviceScreenType) = 0;
    virtual QString appBuild() const = 0;
    virtual void setAppBuild(const QString &appBuild) = 0;
    virtual QString platform() const = 0;
    // Takes one of a fixed set of lower-case codes, such as "app" or "web"; other text is logged
    // and ignored.
    virtual void setPlatform(const QString &platform) = 0;
    virtual QString storageType() const = 0;
    virtual void setStorageType(const QString &storageType) = 0;
    virtual QString storagePath() const = 0;
    virtual void setStoragePath(const QString &storagePath) = 0;
    virtual int storageSize() const = 0;
    virtual void setStorageSize(int storageSize) = 0;
    virtual int syncInterval() const = 0;
    // In seconds when it comes from a configuration file. Zero or less, together with a storage
    // type, makes the server address optional in isValid().
    virtual void setSyncInterval(int syncInterval) = 0;
    virtual int batchSize() const = 0;
    virtual void setBatchSize(int batchSize) = 0;
    virtual QStringList categories() = 0;
    virtual void setCategories(const QStringList &categories) = 0;
    virtual QStringList events() = 0;
    virtual void setEvents(const QStringList &events) = 0;
    virtual QString userId() = 0;
    // An empty id does not clear the setting: the implementation puts the user's shared id in its
    // place, creating one if needed.
    virtual void setUserId(const QString &userId) = 0;
    virtual bool remoteConfig() const = 0;
    virtual void setRemoteConfig(bool enabled) = 0;
    virtual int remoteConfigInterval() const = 0;
    virtual void setRemoteConfigInterval(int remoteConfigInterval) = 0;
};
