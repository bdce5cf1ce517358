/*
 * Turns bytes from loopback sockets into requests, hands them to the test's handler and writes the
 * answers back. Data goes from accept() to read(), which buffers per socket and lets parse() cut
 * complete requests off the front; dispatch() records each and calls the handler, and
 * Reply::send() leads to write(), now or after a delay. The connection table is the shared state:
 * an entry lives until its socket disconnects, and that can happen inside a handler or a write, so
 * entries are looked up again afterwards. A TLS configuration counts only if set before the first
 * listen().
 */
#include "httptestserver.h"

#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace Instora::Test {

namespace {

// Statuses not listed still go out with their number; only the phrase is a filler.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace

// Copies of a Reply share one State, so the first send() through one of them uses up the answer
// for all.
void HttpTestServer::Reply::send(const HttpResponse &response) const
{
    if (!m_state || m_state->sent || !m_server)
        return;
    // Set before the delay starts, so a second send() during the wait is ignored too.
    m_state->sent = true;
    HttpTestServer *server = m_server;
    const QPointer<QTcpSocket> socket = m_socket;
    const std::shared_ptr<State> state = m_state;
    const auto answer = [server, socket, state, response] {
        // Counts down even when the client has gone, or inFlight() would stay raised; answered()
        // is then not emitted.
        --server->m_inFlight;
        if (!socket)
            return;
        server->write(socket, response);
        Q_EMIT server->answered(state->request);
    };
    if (response.delayMs > 0)
        QTimer::singleShot(response.delayMs, server, answer);
    else
        answer();
}

HttpTestServer::HttpTestServer(QObject *parent) : QObject(parent) {}

HttpTestServer::~HttpTestServer()
{
    // The sockets go with the listening server; none may call back into this half-destroyed one.
    for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it)
        it.key()->disconnect(this);
    // Deleted here because ~QObject would delete this child only after the members are gone.
    delete m_server;
}

bool HttpTestServer::listen(quint16 port)
{
    // Created once and reused, so listen() after close() works again, with the kind of server
    // chosen the first time.
    if (!m_server) {
        if (m_tls) {
            auto *server = new QSslServer(this);
            server->setSslConfiguration(*m_tls);
            m_server = server;
        } else {
            m_server = new QTcpServer(this);
        }
        // With TLS this signal comes once the handshake is done and the socket is queued, so
        // nextPendingConnection() has something to return.
        connect(m_server, &QTcpServer::pendingConnectionAvailable, this, &HttpTestServer::accept);
    }
    if (!m_server->listen(QHostAddress::LocalHost, port)) {
        qWarning("HttpTestServer cannot listen on 127.0.0.1:%d: %s", int(port),
                 qPrintable(m_server->errorString()));
        return false;
    }
    m_port = m_server->serverPort();
    return true;
}

void HttpTestServer::close()
{
    if (m_server)
        m_server->close();
    // A copy of the keys, because abort() emits disconnected at once and that removes the entry
    // from m_connections.
    const QList<QTcpSocket *> sockets = m_connections.keys();
    for (QTcpSocket *socket : sockets)
        socket->abort();
}

bool HttpTestServer::isListening() const
{
    return m_server && m_server->isListening();
}

QString HttpTestServer::url(const QString &path, const QString &scheme) const
{
    // A scheme that is passed in wins over the server's own, so a test can build an http URL for
    // an HTTPS port.
    const QString protocol = !scheme.isEmpty() ? scheme : m_tls ? QStringLiteral("https") : QStringLiteral("http");
    return QStringLiteral("%1://127.0.0.1:%2%3").arg(protocol).arg(m_port).arg(path);
}

QList<QByteArray> HttpTestServer::paths() const
{
    QList<QByteArray> result;
    for (const HttpRequest &request : requests)
        result.append(request.path);
    return result;
}

int HttpTestServer::count(const QByteArray &path) const
{
    // Compares the whole target: "/a?x=1" does not count for "/a".
    return int(std::count_if(requests.cbegin(), requests.cend(),
                             [&](const HttpRequest &request) { return request.path == path; }));
}

void HttpTestServer::accept()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        m_connections.insert(socket, Connection());
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_connections.remove(socket);
            socket->deleteLater();
        });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        // Bytes that came before readyRead was connected give no further signal, so they are read
        // now.
        if (socket->bytesAvailable() > 0)
            read(socket);
    }
}

void HttpTestServer::read(QTcpSocket *socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    // Drained before the check, so whatever follows the one request of a closing connection is
    // thrown away.
    const QByteArray bytes = socket->readAll();
    if (it->answered)
        return; // a connection without keep-alive serves one request only
    it->buffer += bytes;
    // One read may hold several requests; with keep-alive they are served in turn until the rest
    // is incomplete.
    while (!it->answered) {
        HttpRequest request;
        const std::optional<int> refusal = parse(it->buffer, request);
        if (!refusal)
            return;
        if (!m_keepAlive)
            it->answered = true;
        if (*refusal != 0) {
            // Even with keep-alive a refusal ends the connection, as the start of the next request
            // is unknown. A refused request is not added to requests and does not count as in
            // flight.
            it->answered = true;
            it->buffer.clear();
            HttpResponse response;
            response.status = *refusal;
            write(socket, response);
            socket->disconnectFromHost();
            return;
        }
        dispatch(socket, request);
        // The handler may have closed the connection.
        it = m_connections.find(socket);
        if (it == m_connections.end())
            return;
    }
}

// Returns 0 for a complete request, which it removes from the buffer. While incomplete it leaves
// the buffer alone and starts over at the next read, so the caller passes a fresh request each
// time.
std::optional<int> HttpTestServer::parse(QByteArray &buffer, HttpRequest &request) const
{
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return buffer.size() > MaxHeaderBytes ? std::optional<int>(431) : std::nullopt;
    if (headerEnd > MaxHeaderBytes)
        return 431;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3 || !requestLine.at(2).startsWith("HTTP/1."))
        return 400;
    request.method = requestLine.at(0);
    request.path = requestLine.at(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return 400;
        // Names are lowered for the lookups below; a repeated header keeps its last value.
        request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    if (request.headers.contains("transfer-encoding"))
        return 400; // request bodies come with a length here
    qint64 length = 0;
    if (request.headers.contains("content-length")) {
        bool ok = false;
        length = request.headers.value("content-length").toLongLong(&ok);
        if (!ok || length < 0)
            return 400;
        // Decided from the headers alone, before the body has arrived.
        if (length > MaxBodyBytes)
            return 413;
    }
    // With headerEnd at 60 and a length of 10, 74 bytes are needed; anything after them stays for
    // the next request.
    if (buffer.size() - (headerEnd + 4) < length)
        return std::nullopt;
    request.body = buffer.mid(headerEnd + 4, length);
    buffer.remove(0, headerEnd + 4 + length);
    return 0;
}

void HttpTestServer::dispatch(QTcpSocket *socket, const HttpRequest &request)
{
    // Recorded before the handler runs, so the handler already finds its own request in the list.
    // The count raised here falls only in Reply::send(), so a request left unanswered stays in
    // flight.
    requests.append(request);
    ++m_inFlight;
    m_maxInFlight = std::max(m_maxInFlight, m_inFlight);
    Reply reply;
    reply.m_server = this;
    reply.m_socket = socket;
    reply.m_state = std::make_shared<Reply::State>();
    reply.m_state->request = request;
    if (deferredHandler)
        deferredHandler(request, reply);
    else if (handler)
        reply.send(handler(request));
    else
        reply.send({404, "none", {}, -1, 0});
}

void HttpTestServer::write(QTcpSocket *socket, const HttpResponse &response)
{
    if (response.closeAfter >= 0) {
        // The length of the whole body is announced, a part of it is sent, the
        // connection goes.
        HttpResponse part = response;
        // Clearing closeAfter ends the recursion. For a body of 100 and closeAfter 30, the header
        // says 100, 30 bytes go out, and disconnectFromHost() closes once they are written.
        part.closeAfter = -1;
        part.stallAfter = response.closeAfter;
        write(socket, part);
        socket->disconnectFromHost();
        return;
    }
    const bool stall = response.stallAfter >= 0;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    if (!response.omitLength)
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    for (const auto &header : response.headers)
        head += header.first + ": " + header.second + "\r\n";
    // A stalled answer stays open, so it must not announce a close. Without a length, closing is
    // the only end mark, even with keep-alive.
    if ((!m_keepAlive || response.omitLength) && !stall)
        head += "Connection: close\r\n";
    head += "\r\n";
    socket->write(head);

    const QByteArray body = stall ? response.body.left(response.stallAfter) : response.body;
    if (!stall && response.throttleBytes > 0) {
        writeThrottled(socket, body, response.throttleBytes, !m_keepAlive);
        return;
    }
    socket->write(body);
    m_bodyBytesWritten += body.size();
    if (!stall && (!m_keepAlive || response.omitLength))
        socket->disconnectFromHost();
}

// Needs pieceBytes above 0, or the offset would never advance. A body of 2500 in pieces of 1000
// takes three ticks: 1000, 1000, 500. The first piece goes at the first tick, after write() has
// returned; an empty body ends at that tick.
void HttpTestServer::writeThrottled(QTcpSocket *socket, const QByteArray &body, qint64 pieceBytes, bool close)
{
    // The timer goes with the socket, so a client that leaves stops the body.
    auto *timer = new QTimer(socket);
    timer->setInterval(10);
    // Shared because the lambda's own captures are const and the position must last between ticks.
    auto offset = std::make_shared<qint64>(0);
    connect(timer, &QTimer::timeout, socket, [this, socket, timer, body, pieceBytes, close, offset] {
        if (socket->state() != QAbstractSocket::ConnectedState) {
            timer->stop();
            return;
        }
        const QByteArray piece = body.mid(*offset, pieceBytes);
        socket->write(piece);
        *offset += piece.size();
        m_bodyBytesWritten += piece.size();
        if (*offset < body.size())
            return;
        timer->stop();
        timer->deleteLater();
        if (close)
            socket->disconnectFromHost();
    });
    timer->start();
}

} // namespace Instora::Test
