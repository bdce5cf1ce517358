#pragma once

#include "telemetry/mercletracker/mercletrackertypes.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSet>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <optional>

class OrvoMercleConfigurationPrivate;
class OrvoMercleStorage;

// Turns tracker calls into Snowplow events, caches them and uploads them in batches.
// Lives on the tracker's worker thread: everything below runs there.
class OrvoMercleReporter : public QObject
{
    Q_OBJECT

public:
    OrvoMercleReporter();
    ~OrvoMercleReporter() override;

    // The screen size is read on the main thread (where the GUI lives) and handed over;
    // an invalid size means there is no primary screen.
    void init(OrvoMercleConfigurationPrivate *config, const QSize &screenSize = QSize());
    void startNewSession();

    void trackScreenView(const QString &name,
                         const std::optional<MercleTracker::ContextData<double>> &data = std::nullopt);
    void trackClickEvent(const QString &name, const QString &category,
                         const std::optional<MercleTracker::ContextData<double>> &data = std::nullopt);
    void trackEvent(const QString &type, const QString &object, const QString &objectName,
                    const std::optional<MercleTracker::EventCoordinates> &position = std::nullopt,
                    const std::optional<QString> &data = std::nullopt);
    void trackContextData(const MercleTracker::ContextData<QString> &data);
    void trackDeviceAndAppInfo();

    void addEvent(const QJsonArray &contexts);
    QJsonObject createUnstructuredEvent(const QJsonArray &contexts) const;

    void sync();
    void sendToBackend(const QSet<quint64> &ids, const QByteArray &body);
    void fetchRemoteConfig();

    // Called as the worker thread ends: stops the timers and closes the cache and the
    // network access on the thread that used them.
    void stop();

    // Whether a collector at this host may present a self-signed certificate: only
    // "localhost" and loopback addresses.
    static bool isLocalCollector(const QString &host);

private:
    void setupStorage();
    void scheduleSync();
    void scheduleRemoteConfig();
    int syncIntervalMs() const;

    QString applicationName;
    QString sessionId;
    QUrl collectorUrl;
    QUrl configUrl;
    QNetworkAccessManager *networkManager = nullptr;
    OrvoMercleConfigurationPrivate *trackerConfig = nullptr;
    OrvoMercleStorage *storage = nullptr;
    QString lastScreen;
    QTimer syncTimer;
    QTimer remoteConfigTimer;
    QSize screenSize;
    bool remoteConfigConnected = false;
};
