#pragma once

#include "client/error.h"
#include "client/packagereference.h"

#include <QObject>
#include <QString>
#include <QVariant>

namespace Instora::Client {

class SettingsPrivate;
class Session;

// The service's settings (telemetry consent, installation path), read and written one
// call at a time; each accessor waits in a nested event loop until the service answers
// or the call fails. A failure gives the accessor's failure value, errorOccurred and
// lastError. The session must outlive it.
class Settings : public QObject
{
    Q_OBJECT
    Q_PROPERTY(Instora::Client::Error lastError READ lastError)
public:
    Settings(Session &session, QObject *parent = nullptr);
    ~Settings() override;

    Q_INVOKABLE bool telemetryEnabled() const;
    Q_INVOKABLE bool isTelemetryConsentSet() const;
    Q_INVOKABLE bool setTelemetryEnabled(bool enabled);
    Q_INVOKABLE QString installationPath();
    Q_INVOKABLE bool setInstallationPath(const QString &installationPath);

    // The service keeps none of these: fixed answers, nothing is sent.
    Q_INVOKABLE Instora::Client::ProxySettings proxySettings() const;
    Q_INVOKABLE bool setProxySettings(const Instora::Client::ProxySettings &settings);
    Q_INVOKABLE QString metadataCachePath() const;
    Q_INVOKABLE bool setMetadataCachePath(const QString &cachePath);
    Q_INVOKABLE QString downloadCachePath() const;
    Q_INVOKABLE bool setDownloadCachePath(const QString &cachePath);
    Q_INVOKABLE QVariant value(const QString &key, const QVariant &defaultValue = QVariant());
    Q_INVOKABLE bool setValue(const QString &key, const QVariant &value);

    Q_INVOKABLE Instora::Client::Error lastError() const;
    // After a change the service took: why it could not save it (the change then holds
    // only while the service runs); empty when it was saved.
    Q_INVOKABLE QString unsavedReason() const;

signals:
    void errorOccurred(const Instora::Client::Error &error);

private:
    SettingsPrivate *d;
};

} // namespace Instora::Client
