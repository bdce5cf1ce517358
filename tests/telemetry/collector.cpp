#include "collector.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSslConfiguration>
#include <QTest>
#include <QUuid>

namespace Instora::Test {

TestCollector::TestCollector(QObject *parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket *pending = m_server.nextPendingConnection())
            serve(static_cast<QSslSocket *>(pending));
    });
}

TestCollector::~TestCollector()
{
    // The sockets go with the server, after the buffers: they must not call back.
    const auto sockets = m_buffers.keys();
    for (QSslSocket *socket : sockets)
        socket->disconnect(this);
    m_server.close();
}

bool TestCollector::start()
{
    const QString key = m_dir.filePath(QStringLiteral("key.pem"));
    const QString cert = m_dir.filePath(QStringLiteral("cert.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                   QStringLiteral("-nodes"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert,
                   QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                   QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost")});
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
        qWarning() << "openssl failed:" << openssl.readAllStandardError();
        return false;
    }
    QFile keyFile(key), certFile(cert);
    if (!keyFile.open(QIODevice::ReadOnly) || !certFile.open(QIODevice::ReadOnly))
        return false;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
    configuration.setLocalCertificate(QSslCertificate(certFile.readAll()));
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_server.setSslConfiguration(configuration);
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        return false;
    m_port = m_server.serverPort();
    return true;
}

QString TestCollector::server(const QString &path) const
{
    return QStringLiteral("127.0.0.1:%1%2").arg(m_port).arg(path);
}

void TestCollector::setDown(bool down)
{
    if (down) {
        m_server.close();
        const auto sockets = m_buffers.keys();
        for (QSslSocket *socket : sockets)
            socket->abort();
    } else if (!m_server.isListening()) {
        m_server.listen(QHostAddress::LocalHost, m_port);
    }
}

void TestCollector::serve(QSslSocket *socket)
{
    m_buffers.insert(socket, QByteArray());
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] {
        m_buffers.remove(socket);
        socket->deleteLater();
    });
    connect(socket, &QIODevice::readyRead, this, [this, socket] {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        for (;;) {
            const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
            if (headerEnd < 0)
                return;
            const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
            qsizetype length = 0;
            CollectorRequest request;
            request.path = lines.value(0).split(' ').value(1);
            for (const QByteArray &line : lines.mid(1)) {
                const qsizetype colon = line.indexOf(':');
                const QByteArray name = line.left(colon).trimmed().toLower();
                const QByteArray value = line.mid(colon + 1).trimmed();
                if (name == "content-length")
                    length = value.toLongLong();
                else if (name == "content-type")
                    request.contentType = value;
            }
            if (buffer.size() < headerEnd + 4 + length)
                return;
            request.body = buffer.mid(headerEnd + 4, length);
            buffer.remove(0, headerEnd + 4 + length);

            const bool config = request.path.endsWith("/config");
            const QByteArray body = config ? m_configBody : QByteArray();
            const int status = config ? 200 : m_status;
            socket->write("HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Failed")
                          + "\r\nContent-Type: application/json\r\nContent-Length: "
                          + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            requests.append(request);
            Q_EMIT requestReceived();
        }
    });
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
    const QJsonObject co = QJsonDocument::fromJson(event.value(QLatin1String("co")).toString().toUtf8()).object();
    QList<QJsonObject> contexts;
    for (const QJsonValue &context : co.value(QLatin1String("data")).toArray())
        contexts.append(context.toObject());
    return contexts;
}

QJsonObject contextData(const QJsonObject &event, const QString &name)
{
    for (const QJsonObject &context : contextsOf(event)) {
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
    const QString name = QUuid::createUuid().toString();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(databasePath);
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
    qint64 count = -1;
    withCache(databasePath, [&count](QSqlQuery &query) {
        if (query.exec(QStringLiteral("SELECT COUNT(*) FROM events")) && query.next())
            count = query.value(0).toLongLong();
    });
    return count;
}

} // namespace Instora::Test
