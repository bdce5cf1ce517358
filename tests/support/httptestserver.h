#pragma once

// A small scripted HTTP/1.1 server for the tests: it listens on 127.0.0.1 (a port the
// system chooses), reads each request with bounded header and body sizes, records it,
// and answers through a handler the test sets. An answer may arrive late or stall after
// part of its body; with a TLS configuration it speaks HTTPS.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

QT_BEGIN_NAMESPACE
class QTcpServer;
class QTcpSocket;
QT_END_NAMESPACE

namespace Instora::Test {

struct HttpRequest
{
    QByteArray method;
    QByteArray path;                         // the request target as sent, query included
    QHash<QByteArray, QByteArray> headers;   // lower-case names
    QByteArray body;

    QUrl url() const { return QUrl(QString::fromLatin1(path)); }
};

struct HttpResponse
{
    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    qint64 stallAfter = -1;   // send this many body bytes, then nothing more (the connection stays open)
    int delayMs = 0;          // answer this much later
    qint64 throttleBytes = 0; // send the body this many bytes at a time, 10 ms apart
    qint64 closeAfter = -1;   // send this many body bytes, then close the connection (a cut transfer)
    bool omitLength = false;  // no Content-Length: the body ends when the connection closes
};

class HttpTestServer : public QObject
{
    Q_OBJECT

public:
    // Answers one request once; answering again, or after the client left, does nothing.
    class Reply
    {
    public:
        void send(const HttpResponse &response) const;
        bool isOpen() const { return m_socket; }

    private:
        friend class HttpTestServer;
        struct State
        {
            HttpRequest request;
            bool sent = false;
        };
        QPointer<HttpTestServer> m_server;
        QPointer<QTcpSocket> m_socket;
        std::shared_ptr<State> m_state;
    };

    using Handler = std::function<HttpResponse(const HttpRequest &)>;
    using DeferredHandler = std::function<void(const HttpRequest &, const Reply &)>;

    static constexpr qsizetype MaxHeaderBytes = 64 * 1024;
    static constexpr qint64 MaxBodyBytes = 64 * 1024 * 1024;

    explicit HttpTestServer(QObject *parent = nullptr);
    ~HttpTestServer() override;

    // Serve HTTPS with this configuration (its certificate and key); set before listen().
    void setTlsConfiguration(const QSslConfiguration &configuration) { m_tls = configuration; }
    // Serve any number of requests per connection; by default each connection gets one
    // answer, marked "Connection: close", and is closed after it.
    void setKeepAlive(bool keepAlive) { m_keepAlive = keepAlive; }

    // Port 0: one the system chooses. False (with a warning) when it cannot listen.
    bool listen(quint16 port = 0);
    // Stops listening and drops every open connection.
    void close();
    bool isListening() const;
    quint16 port() const { return m_port; }
    // "<scheme>://127.0.0.1:<port><path>"
    QString url(const QString &path = QString(), const QString &scheme = QString()) const;

    // Used when `deferredHandler` is not set; without either every request gets a 404.
    Handler handler;
    // Gets a Reply to answer through, now or later.
    DeferredHandler deferredHandler;

    QList<HttpRequest> requests;   // in arrival order
    QList<QByteArray> paths() const;
    int count(const QByteArray &path) const;
    int inFlight() const { return m_inFlight; }         // received, not yet answered
    int maxInFlight() const { return m_maxInFlight; }
    // Body bytes handed to the connections so far (a throttled body counts as it goes).
    qint64 bodyBytesWritten() const { return m_bodyBytesWritten; }

Q_SIGNALS:
    // After the answer to `request` was written (a throttled body: once it has begun).
    void answered(const Instora::Test::HttpRequest &request);

private:
    struct Connection
    {
        QByteArray buffer;
        bool answered = false;   // without keep-alive: the one request was taken
    };

    void accept();
    void read(QTcpSocket *socket);
    // nullopt: incomplete; a status: the request is refused with it.
    std::optional<int> parse(QByteArray &buffer, HttpRequest &request) const;
    void dispatch(QTcpSocket *socket, const HttpRequest &request);
    void write(QTcpSocket *socket, const HttpResponse &response);
    void writeThrottled(QTcpSocket *socket, const QByteArray &body, qint64 pieceBytes, bool close);

    QTcpServer *m_server = nullptr;
    std::optional<QSslConfiguration> m_tls;
    bool m_keepAlive = false;
    quint16 m_port = 0;
    QHash<QTcpSocket *, Connection> m_connections;
    int m_inFlight = 0;
    int m_maxInFlight = 0;
    qint64 m_bodyBytesWritten = 0;
};

} // namespace Instora::Test
