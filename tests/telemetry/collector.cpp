/*
 * Plays the server side of the telemetry tests and reads back what a client sent or stored. One
 * lambda answers each request from the current settings, another appends it to the list that
 * uploads() and uploadedEvents() later filter and parse. start() has to run before server() or
 * setDown(), since both use the port it saves. The free functions unpack contexts from event JSON
 * and read rows straight from an SQLite cache file.
 */
#include "collector.h"

#include "testcertificate.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>
#include <QUuid>

namespace Instora::Test {

TestCollector::TestCollector(QObject *parent)
    : QObject(parent)
{
    // The tracker keeps its connection open between uploads.
    m_server.setKeepAlive(true);
    m_server.handler = [this](const HttpRequest &request) -> HttpResponse {
        // Configuration requests get 200 whatever setStatus() says, so uploads can be made to fail
        // while the remote configuration stays available.
        const bool config = request.path.endsWith("/config");
        return {config ? 200 : m_status, config ? m_configBody : QByteArray(),
                {{"Content-Type", "application/json"}}, -1, 0};
    };
    connect(&m_server, &HttpTestServer::answered, this, [this](const HttpRequest &request) {
        requests.append({request.path, request.headers.value("content-type"), request.body});
        Q_EMIT requestReceived();
    });
}

bool TestCollector::start()
{
    // A certificate for another host makes a client's name check fail.
    QString error;
    const std::optional<QSslConfiguration> configuration = makeTestTlsConfiguration(&error, m_certificateHost);
    if (!configuration) {
        qWarning().noquote() << error;
        return false;
    }
    m_server.setTlsConfiguration(*configuration);
    if (!m_server.listen())
        return false;
    m_port = m_server.port();
    return true;
}

QString TestCollector::server(const QString &path) const
{
    return QStringLiteral("127.0.0.1:%1%2").arg(m_port).arg(path);
}

void TestCollector::setDown(bool down)
{
    // Listening on the saved port again keeps the address from server() valid after an outage.
    if (down)
        m_server.close();
    else if (!m_server.isListening())
        m_server.listen(m_port);
}

QList<CollectorRequest> TestCollector::uploads() const
{
    QList<CollectorRequest> result;
    for (const CollectorRequest &request : requests) {
        if (request.path.endsWith("/com.snowplowanalytics.snowplow/tp2"))
            result.append(request);
    }
    return result;
}

QList<QJsonObject> TestCollector::uploadedEvents() const
{
    QList<QJsonObject> events;
    for (const CollectorRequest &request : uploads()) {
        const QJsonArray data = QJsonDocument::fromJson(request.body).object().value(QLatin1String("data")).toArray();
        for (const QJsonValue &event : data)
            events.append(event.toObject());
    }
    return events;
}

QList<QJsonObject> contextsOf(const QJsonObject &event)
{
    // "co" holds JSON as a string, so it takes a second parse; text that does not parse gives an
    // empty list.
    const QJsonObject co = QJsonDocument::fromJson(event.value(QLatin1String("co")).toString().toUtf8()).object();
    QList<QJsonObject> contexts;
    for (const QJsonValue &context : co.value(QLatin1String("data")).toArray())
        contexts.append(context.toObject());
    return contexts;
}

QJsonObject contextData(const QJsonObject &event, const QString &name)
{
    for (const QJsonObject &context : contextsOf(event)) {
        // A schema such as "iglu:vendor/qevent/jsonschema/1-0-0" has "qevent" at index 1; value(1)
        // gives an empty string when there is no slash.
        const QStringList parts = context.value(QLatin1String("schema")).toString().split(QLatin1Char('/'));
        if (parts.value(1) == name)
            return context.value(QLatin1String("data")).toObject();
    }
    return QJsonObject();
}

namespace {

template<typename Function>
void withCache(const QString &databasePath, Function function)
{
    // A fresh name keeps connections apart. The inner block destroys the query and the database
    // handle before removeDatabase(), which warns about a connection still in use.
    const QString name = QUuid::createUuid().toString();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(databasePath);
        // Read-only mode does not create a missing file: open() fails, the function is not called
        // and the caller keeps its initial result.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            QSqlQuery query(db);
            function(query);
        }
    }
    QSqlDatabase::removeDatabase(name);
}

} // namespace

QList<QJsonObject> cachedEvents(const QString &databasePath)
{
    QList<QJsonObject> events;
    withCache(databasePath, [&events](QSqlQuery &query) {
        if (query.exec(QStringLiteral("SELECT data FROM events ORDER BY id")))
            while (query.next())
                events.append(QJsonDocument::fromJson(query.value(0).toByteArray()).object());
    });
    return events;
}

qint64 cachedEventCount(const QString &databasePath)
{
    // -1 means the cache could not be read, which a waiting test can tell from a cache with 0
    // rows.
    qint64 count = -1;
    withCache(databasePath, [&count](QSqlQuery &query) {
        if (query.exec(QStringLiteral("SELECT COUNT(*) FROM events")) && query.next())
            count = query.value(0).toLongLong();
    });
    return count;
}

} // namespace Instora::Test
