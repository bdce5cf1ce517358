/*
 * Builds telemetry events, caches them and uploads them in batches to the collector. The track
 * methods each assemble contexts and pass them to addEvent(), which stores the finished event or,
 * without storage, posts it directly. A single-shot timer drives sync(), which sends one batch;
 * the reply handler removes that batch and restarts the timer until the storage is empty. init()
 * must come first, because it sets the configuration pointer that the other steps use, and stop()
 * ends the network work for good. Changed settings come back as signals that rebuild the storage
 * or reschedule the timers.
 */
#include "telemetry/mercletracker/orvomerclereporter.h"

#include "telemetry/mercletracker/merclelogging.h"
#include "telemetry/mercletracker/orvomercleconfiguration_p.h"
#include "telemetry/mercletracker/orvomerclestorage.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QHostAddress>
#include <QJsonDocument>
#include <QLocale>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>
#include <QUuid>

#include <algorithm>

namespace {

// Fixed at build time by the macro, which has to expand to a string literal.
const QString SchemaVendor = QStringLiteral(MERCLE_SCHEMA_VENDOR);
// Counted in QString units (UTF-16), not in bytes.
constexpr int ContextPartLength = 4096;

// For "device" and "1-0-1" the result is iglu:, the vendor, then /device/jsonschema/1-0-1. Passing
// the three values in one arg() call keeps a percent sign in one of them from being taken as a
// place marker.
QString schema(const QString &name, const QString &version)
{
    return QStringLiteral("iglu:%1/%2/jsonschema/%3").arg(SchemaVendor, name, version);
}

QJsonObject context(const QString &name, const QString &version, const QJsonObject &data)
{
    return QJsonObject{{QStringLiteral("schema"), schema(name, version)}, {QStringLiteral("data"), data}};
}

// Here the value is a JSON number; trackContextData() uses the same schema with text values.
QJsonObject numberContext(const MercleTracker::ContextData<double> &data)
{
    return context(QStringLiteral("context_data"), QStringLiteral("2-0-2"),
                   QJsonObject{{QStringLiteral("key"), data.key}, {QStringLiteral("val"), data.value}});
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

bool OrvoMercleReporter::isLocalCollector(const QString &host)
{
    if (host == QLatin1String("localhost"))
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// The manager and both timers are children of the reporter, so they move along when it is moved to
// another thread.
OrvoMercleReporter::OrvoMercleReporter()
    : applicationName(QCoreApplication::applicationName())
    , networkManager(new QNetworkAccessManager(this))
    , syncTimer(this)
    , remoteConfigTimer(this)
{
    qRegisterMetaType<OrvoMercleReporter *>();
    // Each pass rearms the timer itself, either in sync() once nothing is left or when the reply
    // has finished, so a slow upload is not overtaken by a repeating tick. The remote
    // configuration timer does repeat.
    syncTimer.setSingleShot(true);
}

OrvoMercleReporter::~OrvoMercleReporter()
{
    delete storage;
}

void OrvoMercleReporter::stop()
{
    // The timers stop first, so no timeout can start new work while the rest is taken down.
    syncTimer.stop();
    remoteConfigTimer.stop();
    delete storage;
    storage = nullptr;
    if (networkManager) {
        // Replies still running are abandoned: their handlers must not run any more.
        const auto replies = networkManager->findChildren<QNetworkReply *>();
        for (QNetworkReply *reply : replies) {
            // Disconnecting has to come before abort(), which emits finished() and would otherwise
            // run the handler in the middle of the shutdown.
            reply->disconnect(this);
            reply->abort();
        }
        delete networkManager;
        // The null pointer makes later calls of sendToBackend() and fetchRemoteConfig() return at
        // once; the manager is not created again.
        networkManager = nullptr;
    }
}

// Widens before multiplying, so large intervals do not overflow: 300 seconds give 300000 ms, while
// 3000000 seconds are capped at 2147483647 ms, about 24.8 days. The lower bound is one second,
// also for an interval of zero.
int OrvoMercleReporter::syncIntervalMs() const
{
    const qint64 ms = qint64(trackerConfig->syncInterval()) * 1000;
    return int(std::clamp<qint64>(ms, 1000, std::numeric_limits<int>::max()));
}

void OrvoMercleReporter::init(OrvoMercleConfigurationPrivate *config, const QSize &size)
{
    trackerConfig = config;
    screenSize = size;
    // Both addresses are built once from the server name set at this moment.
    collectorUrl = QUrl(QStringLiteral("https://%1/com.snowplowanalytics.snowplow/tp2").arg(config->server()));
    configUrl = QUrl(QStringLiteral("https://%1/config").arg(config->server()));

    if (isLocalCollector(collectorUrl.host())) {
        connect(networkManager, &QNetworkAccessManager::sslErrors, this,
                [](QNetworkReply *reply, const QList<QSslError> &errors) {
                    // Only a loopback collector gets this handler, and only a self-signed
                    // certificate reported as the first error is accepted. Since just that error
                    // is listed, a further one still fails the connection.
                    if (!errors.isEmpty() && errors.first().error() == QSslError::SelfSignedCertificate)
                        reply->ignoreSslErrors({errors.first()});
                });
    }

    // Needed before the first event is built, as every event carries the session id.
    startNewSession();
    qCDebug(lcMercleEvents) << "Using user identifier:" << config->userId();
    if (config->syncInterval() != 0)
        qCInfo(lcMercleEvents) << "Sending events to:" << config->server();
    else
        qCInfo(lcMercleEvents) << "Working in offline mode";

    connect(config, &OrvoMercleConfiguration::storageTypeChanged, this, &OrvoMercleReporter::setupStorage);
    connect(config, &OrvoMercleConfiguration::storagePathChanged, this, &OrvoMercleReporter::setupStorage);
    connect(config, &OrvoMercleConfiguration::storageSizeChanged, this, &OrvoMercleReporter::setupStorage);
    // Must run before scheduleSync(), which leaves the timer stopped when there is no storage.
    setupStorage();

    connect(&syncTimer, &QTimer::timeout, this, &OrvoMercleReporter::sync);
    // finished() is emitted by the ending thread, so the timer is stopped in the thread it lives
    // in; Qt does not allow stopping a timer from another thread.
    connect(QThread::currentThread(), &QThread::finished, &syncTimer, &QTimer::stop);

    connect(config, &OrvoMercleConfiguration::syncIntervalChanged, this, &OrvoMercleReporter::scheduleSync);
    scheduleSync();

    connect(config, &OrvoMercleConfiguration::remoteConfigChanged, this,
            &OrvoMercleReporter::scheduleRemoteConfig);
    connect(config, &OrvoMercleConfiguration::remoteConfigIntervalChanged, this,
            &OrvoMercleReporter::scheduleRemoteConfig);
    scheduleRemoteConfig();

    // Comes last because it already adds an event and so needs the session, the storage and the
    // collector address.
    trackDeviceAndAppInfo();
}

// Events already in the cache keep their old session id, because it is written into each event
// when it is created.
void OrvoMercleReporter::startNewSession()
{
    sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    qCInfo(lcMercleEvents) << "Using new session id:" << sessionId;
}

// Runs at start and again whenever the storage type, path or size changes. With an empty or
// unknown type, or if opening fails, the pointer ends up null, and addEvent() then works without a
// cache.
void OrvoMercleReporter::setupStorage()
{
    QString directory = trackerConfig->storagePath();
    if (directory.isEmpty())
        directory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(directory);
    const QString file = QStringLiteral("%1/MercleTracker.db").arg(directory);

    const QString type = trackerConfig->storageType();
    OrvoMercleStorage *next = nullptr;
    if (type.isEmpty())
        qCInfo(lcMercleStorage) << "An empty storage type is specified, caching will be disabled.";
    else if (type == QLatin1String("SQLITE"))
        next = new OrvoSQLiteStorage(file, trackerConfig->storageSize());
    else if (type == QLatin1String("SQLITE-ZLIB"))
        next = new OrvoSQLiteZlibStorage(file, trackerConfig->storageSize());
    else if (type == QLatin1String("SQLITE-ZSTD"))
        next = new OrvoSQLiteZstdStorage(file, trackerConfig->storageSize());
    else
        qCWarning(lcMercleStorage) << type << "is not a valid storage type, caching will be disabled.";

    // The old storage goes before the new one is opened, because the file name is the same for
    // each type and both may refer to the same database.
    delete storage;
    storage = next;
    if (storage) {
        qCDebug(lcMercleStorage) << "Using" << type << "event storage:" << file;
        if (!storage->open()) {
            qCWarning(lcMercleStorage) << "Failed to open storage, caching will be disabled.";
            delete storage;
            storage = nullptr;
        }
    }
}

void OrvoMercleReporter::scheduleSync()
{
    // Stopping first means that a change to offline mode, or a missing storage, leaves no old
    // timeout behind.
    syncTimer.stop();
    if (!storage || trackerConfig->syncInterval() <= 0)
        return;
    qint64 interval = syncIntervalMs();
    const QDateTime last = trackerConfig->lastSync();
    if (last.isNull()) {
        // With no earlier sync known, the wait is one full interval from now.
        trackerConfig->setLastSync(QDateTime::currentDateTime());
    } else {
        // A stored time ahead of the clock (the clock was set back, or the state came
        // from another machine) counts as "just now": the wait never exceeds one
        // interval, or uploads would stall until the clock caught up with it.
        const qint64 elapsed = std::max<qint64>(last.secsTo(QDateTime::currentDateTime()), 0);
        qCDebug(lcMercleEvents) << "Last sync at" << last << elapsed << "seconds ago.";
        // Waits only for the rest of the interval, even across restarts. With 3600 seconds and a
        // sync 600 seconds ago, 3000000 ms remain; after 5000 seconds the rest is negative and the
        // minimum of 1000 ms applies.
        interval = std::clamp<qint64>((qint64(trackerConfig->syncInterval()) - elapsed) * 1000, 1000,
                                      std::numeric_limits<int>::max());
    }
    syncTimer.start(int(interval));
    qCInfo(lcMercleEvents) << "Next sync in" << syncTimer.remainingTime() / 1000 << "seconds";
}

// Called at start and on each change of the two settings. If the check is enabled but the interval
// is zero or less, the timer stays off and sync() fetches the configuration whenever it finds the
// cache empty.
void OrvoMercleReporter::scheduleRemoteConfig()
{
    remoteConfigTimer.stop();
    const bool enabled = trackerConfig->remoteConfig();
    const int seconds = trackerConfig->remoteConfigInterval();
    if (enabled && seconds > 0) {
        const qint64 ms = std::clamp<qint64>(qint64(seconds) * 1000, 1000, std::numeric_limits<int>::max());
        // This method runs repeatedly, and a second connection would fetch twice for each timeout.
        if (!remoteConfigConnected) {
            connect(&remoteConfigTimer, &QTimer::timeout, this, &OrvoMercleReporter::fetchRemoteConfig);
            remoteConfigConnected = true;
        }
        remoteConfigTimer.start(int(ms));
        qCInfo(lcMercleConfig) << "Next remote configuration check in"
                               << remoteConfigTimer.remainingTime() / 1000 << "seconds";
    } else if (!enabled) {
        qCInfo(lcMercleConfig) << "Remote configuration check is disabled";
    }
}

void OrvoMercleReporter::trackScreenView(const QString &name,
                                         const std::optional<MercleTracker::ContextData<double>> &data)
{
    QJsonArray contexts{context(QStringLiteral("screen_view"), QStringLiteral("1-0-1"),
                                QJsonObject{{QStringLiteral("object_id"), name},
                                            {QStringLiteral("previous_id"), lastScreen}})};
    if (data)
        contexts.append(numberContext(*data));
    addEvent(contexts);
    // Updated only after the event is built. Viewing "Home" and then "Settings" gives the second
    // event the previous_id "Home"; set earlier, it would name itself. Clicks and Qt events use
    // this value as their screen_id.
    lastScreen = name;
}

void OrvoMercleReporter::trackClickEvent(const QString &name, const QString &category,
                                         const std::optional<MercleTracker::ContextData<double>> &data)
{
    QJsonArray contexts{context(QStringLiteral("event_click"), QStringLiteral("1-0-1"),
                                QJsonObject{{QStringLiteral("object_id"), name},
                                            {QStringLiteral("category"), category},
                                            {QStringLiteral("screen_id"), lastScreen}})};
    if (data)
        contexts.append(numberContext(*data));
    addEvent(contexts);
}

void OrvoMercleReporter::trackEvent(const QString &type, const QString &object, const QString &objectName,
                                    const std::optional<MercleTracker::EventCoordinates> &position,
                                    const std::optional<QString> &data)
{
    QJsonObject event{{QStringLiteral("type"), type},
                      {QStringLiteral("object"), object},
                      {QStringLiteral("screen_id"), lastScreen}};
    // Missing details are left out of the object instead of being sent as empty values.
    if (!objectName.isEmpty())
        event.insert(QStringLiteral("object_name"), objectName);
    if (data)
        event.insert(QStringLiteral("data"), *data);
    if (position)
        event.insert(QStringLiteral("position"),
                     QJsonObject{{QStringLiteral("x"), position->x}, {QStringLiteral("y"), position->y}});
    addEvent(QJsonArray{context(QStringLiteral("qevent"), QStringLiteral("1-0-1"), event)});
}

void OrvoMercleReporter::trackContextData(const MercleTracker::ContextData<QString> &data)
{
    // Exactly 4096 units still fit into one item without multipart fields.
    const bool multipart = data.value.size() > ContextPartLength;
    QJsonArray contexts;
    // A value of 10000 units gives three items of 4096, 4096 and 1808 with multipart_sort 0, 1 and
    // 2. They stay together in one event, and the number lets the receiver join them in order.
    for (qsizetype start = 0, part = 0; start < data.value.size(); start += ContextPartLength, ++part) {
        QJsonObject item{{QStringLiteral("key"), data.key},
                         {QStringLiteral("val"), data.value.mid(start, ContextPartLength)}};
        if (multipart) {
            item.insert(QStringLiteral("multipart"), true);
            item.insert(QStringLiteral("multipart_sort"), qint64(part));
        }
        contexts.append(context(QStringLiteral("context_data"), QStringLiteral("2-0-2"), item));
    }
    addEvent(contexts);
}

// Unset configuration values are omitted, whereas the resolution is always present and is empty
// when the screen size is invalid.
void OrvoMercleReporter::trackDeviceAndAppInfo()
{
    QJsonObject device;
    if (!trackerConfig->deviceModel().isEmpty())
        device.insert(QStringLiteral("model"), trackerConfig->deviceModel());
    if (!trackerConfig->deviceVariant().isEmpty())
        device.insert(QStringLiteral("variant"), trackerConfig->deviceVariant());
    if (!trackerConfig->deviceScreenType().isEmpty())
        device.insert(QStringLiteral("screen_type"), trackerConfig->deviceScreenType());
    QString resolution;
    if (screenSize.isValid())
        resolution = QStringLiteral("%1x%2").arg(screenSize.width()).arg(screenSize.height());
    else
        qCWarning(lcMercleEvents) << "Failed to get the screen resolution.";
    device.insert(QStringLiteral("screen_resolution"), resolution);
    device.insert(QStringLiteral("cpu_architecture"), QSysInfo::currentCpuArchitecture());
    device.insert(QStringLiteral("kernel_type"), QSysInfo::kernelType());
    device.insert(QStringLiteral("kernel_version"), QSysInfo::kernelVersion());
    device.insert(QStringLiteral("os_type"), QSysInfo::productType());
    device.insert(QStringLiteral("os_version"), QSysInfo::productVersion());

    QJsonObject application;
    if (!trackerConfig->appBuild().isEmpty())
        application.insert(QStringLiteral("build"), trackerConfig->appBuild());
    application.insert(QStringLiteral("version"), QCoreApplication::applicationVersion());
    application.insert(QStringLiteral("qt_version"), QString::fromLatin1(qVersion()));
    application.insert(QStringLiteral("last_shutdown"), trackerConfig->lastShutdown());

    addEvent(QJsonArray{context(QStringLiteral("device"), QStringLiteral("1-0-1"), device),
                        context(QStringLiteral("application"), QStringLiteral("1-0-1"), application)});
}

// The contexts are wrapped in their own schema and then serialized into a string, so "co" holds
// JSON as text and not as a nested object. The time and the event id are fixed here and not at
// upload, so a cached event that is sent again keeps both and can be recognized as a repeat.
QJsonObject OrvoMercleReporter::createUnstructuredEvent(const QJsonArray &contexts) const
{
    const QJsonObject co{
        {QStringLiteral("schema"),
         QStringLiteral("iglu:com.snowplowanalytics.snowplow/contexts/jsonschema/1-0-0")},
        {QStringLiteral("data"), contexts}};
    return QJsonObject{
        {QStringLiteral("e"), QStringLiteral("ue")},
        {QStringLiteral("tna"), trackerConfig->token()},
        {QStringLiteral("dtm"), QString::number(QDateTime::currentMSecsSinceEpoch())},
        {QStringLiteral("eid"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
        {QStringLiteral("tv"), QStringLiteral("6.9.3")},
        {QStringLiteral("lang"), QLocale::system().name()},
        {QStringLiteral("aid"), applicationName},
        {QStringLiteral("sid"), sessionId},
        {QStringLiteral("duid"), trackerConfig->userId()},
        {QStringLiteral("p"), trackerConfig->platform()},
        {QStringLiteral("co"), QString::fromUtf8(compact(co))},
    };
}

namespace {

// Direct sending and batches share this envelope; a single event is simply an array of one.
QByteArray batchBody(const QJsonArray &events)
{
    return compact(QJsonObject{
        {QStringLiteral("schema"),
         QStringLiteral("iglu:com.snowplowanalytics.snowplow/payload_data/jsonschema/1-0-4")},
        {QStringLiteral("data"), events}});
}

} // namespace

void OrvoMercleReporter::addEvent(const QJsonArray &contexts)
{
    const QJsonObject event = createUnstructuredEvent(contexts);
    qCDebug(lcMercleEvents) << "New event" << event;
    if (storage) {
        // Only stored here; the upload is left to sync().
        storage->add(compact(event));
    } else if (trackerConfig->syncInterval() != 0) {
        qCDebug(lcMercleEvents) << "Storage is not available, sending event immediately.";
        // No cached entry belongs to this event, so the id 0 only fills the set; the reply handler
        // does not use the ids while there is no storage. In offline mode without storage the
        // event is dropped.
        sendToBackend(QSet<quint64>{0}, batchBody(QJsonArray{event}));
    }
}

// Sends at most one batch per call, and the reply handler triggers the next one. If get() returns
// 100 of 250 events at a time, three uploads follow each other and a fourth call finds nothing
// left. Only then is the sync time stored and a full interval started, so an interrupted upload
// still counts as overdue after a restart.
void OrvoMercleReporter::sync()
{
    if (!storage)
        return;
    const QList<OrvoMercleStorage::EventData> batch = storage->get(trackerConfig->batchSize(), 0);
    if (!batch.isEmpty()) {
        qCDebug(lcMercleEvents) << storage->size() << "events in the cache";
        QJsonArray events;
        QSet<quint64> ids;
        for (const OrvoMercleStorage::EventData &event : batch) {
            // The cache holds serialized events; they are parsed again so that the batch contains
            // objects and not strings.
            events.append(QJsonDocument::fromJson(event.data).object());
            ids.insert(event.id);
        }
        sendToBackend(ids, batchBody(events));
        return;
    }
    const QDateTime now = QDateTime::currentDateTime();
    qCInfo(lcMercleEvents) << "All events sent at" << now.toString(Qt::TextDate);
    trackerConfig->setLastSync(now);
    syncTimer.start(syncIntervalMs());
    // Covers the case where remote configuration is enabled but has no running timer of its own.
    if (trackerConfig->remoteConfig() && !remoteConfigTimer.isActive())
        fetchRemoteConfig();
}

void OrvoMercleReporter::sendToBackend(const QSet<quint64> &ids, const QByteArray &body)
{
    if (!networkManager)
        return;
    qCDebug(lcMercleEvents) << "Sending" << ids.size() << "events in" << body.size() << "bytes";
    QNetworkRequest request(collectorUrl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply *reply = networkManager->post(request, body);
    // The ids are captured by value, as the reply arrives long after the caller has returned. With
    // the reporter as context object, the handler is not called once the reporter is destroyed.
    connect(reply, &QNetworkReply::finished, this, [this, reply, ids] {
        // Zero restarts the timer at once, so that the next batch follows directly after a
        // success.
        int next = 0;
        if (reply->error() != QNetworkReply::NoError) {
            // An unreachable collector is routine (offline machines); the events stay cached.
            qCDebug(lcMercleEvents) << "Failed to sent events:"
                                    << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()
                                    << reply->errorString();
            // After a failure the same events are tried again one full interval later.
            next = syncIntervalMs();
        } else {
            qCDebug(lcMercleEvents) << "Events have been sent successfully.";
            // The storage may have been replaced or closed while the request was running. If the
            // removal fails, the cache is given up: the same events would otherwise be read and
            // sent again without end.
            if (storage && !storage->remove(ids)) {
                qCCritical(lcMercleEvents) << "Failed to remove events from storage, disable event caching";
                delete storage;
                storage = nullptr;
                syncTimer.stop();
            }
        }
        // Deletion is deferred because this code runs inside a signal of the reply.
        reply->deleteLater();
        if (storage)
            syncTimer.start(next);
    });
}

// Identifies the application by name, version and token. On failure applyConfig() is not called,
// so the current settings stay in force until the next check.
void OrvoMercleReporter::fetchRemoteConfig()
{
    if (!networkManager)
        return;
    qCDebug(lcMercleConfig) << "Checking for remote configurations";
    const QByteArray body = compact(QJsonObject{
        {QStringLiteral("app_id"), applicationName},
        {QStringLiteral("app_version"), QCoreApplication::applicationVersion()},
        {QStringLiteral("token"), trackerConfig->token()}});
    QNetworkRequest request(configUrl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply *reply = networkManager->post(request, body);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        if (reply->error() != QNetworkReply::NoError) {
            qCWarning(lcMercleConfig) << "Failed to fetch remote configuration:"
                                      << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()
                                      << reply->errorString();
        } else {
            // Changes applied here can come straight back through the connections made in init(),
            // rebuilding the storage or restarting the timers.
            trackerConfig->applyConfig(reply->readAll());
        }
        reply->deleteLater();
    });
}
