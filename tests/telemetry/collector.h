#pragma once

// A telemetry collector for the tests: HTTPS on 127.0.0.1 (port chosen by the system)
// with a self-signed certificate made at run time, recording every request.

#include "httptestserver.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

namespace Instora::Test {

struct CollectorRequest
{
    QByteArray path;
    QByteArray contentType;
    QByteArray body;
};

class TestCollector : public QObject
{
    Q_OBJECT

public:
    explicit TestCollector(QObject *parent = nullptr);

    bool start();                  // certificate + listen; false (with a QWARN) on failure
    // The host the certificate names (before start): 127.0.0.1 and localhost by default.
    void setCertificateHost(const QString &host) { m_certificateHost = host; }
    quint16 port() const { return m_port; }
    // "127.0.0.1:<port><path>": the configuration's server value.
    QString server(const QString &path = QStringLiteral("/collect")) const;

    // While down the collector refuses connections (and drops open ones).
    void setDown(bool down);
    void setStatus(int status) { m_status = status; }
    void setConfigBody(const QByteArray &body) { m_configBody = body; }

    QList<CollectorRequest> requests;   // in arrival order
    QList<CollectorRequest> uploads() const;   // requests to the tp2 address
    // Events of every upload in order, with their contexts decoded from "co".
    QList<QJsonObject> uploadedEvents() const;

Q_SIGNALS:
    void requestReceived();

private:
    HttpTestServer m_server;
    quint16 m_port = 0;
    int m_status = 200;
    QByteArray m_configBody;
    QString m_certificateHost;
};

// The contexts array of an event ("co" decoded).
QList<QJsonObject> contextsOf(const QJsonObject &event);
// The "data" of the first context whose schema name is `name`, or an empty object.
QJsonObject contextData(const QJsonObject &event, const QString &name);

// Reads the rows of an event cache through a connection of its own.
QList<QJsonObject> cachedEvents(const QString &databasePath);
qint64 cachedEventCount(const QString &databasePath);

} // namespace Instora::Test
