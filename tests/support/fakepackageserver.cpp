/*
 * Answers HTTP requests in tests from replies registered beforehand, over plain HTTP or TLS. The
 * setters fill two tables: canned replies keyed by method and path, and archives that can be
 * fetched from an offset. Each request reaches handle(), which looks in the archive table first
 * for GET, then in the canned replies, and otherwise sends a 404 naming the method and path. Query
 * strings are ignored in these lookups.
 */
#include "fakepackageserver.h"

#include "testcertificate.h"

#include <QJsonObject>
#include <QUrl>

namespace Instora::Test {

FakePackageServer::FakePackageServer(QObject *parent)
    : QObject(parent)
{
    // The deferred form passes the reply object along instead of expecting a return value, which
    // is what lets handle() leave a request unanswered.
    m_server.deferredHandler = [this](const HttpRequest &request, const HttpTestServer::Reply &reply) {
        handle(request, reply);
    };
}

// The TLS configuration is set before listening starts, so that the first connection already uses
// it. On failure the result is false; a null error is accepted when listening fails.
bool FakePackageServer::start(bool https, QString *error)
{
    if (https) {
        const std::optional<QSslConfiguration> configuration = makeTestTlsConfiguration(error);
        if (!configuration)
            return false;
        m_server.setTlsConfiguration(*configuration);
        m_certificate = configuration->localCertificate();
    }
    if (!m_server.listen()) {
        if (error)
            *error = QStringLiteral("cannot listen on 127.0.0.1");
        return false;
    }
    return true;
}

// Inserting replaces an earlier entry for the same method and path, including one made by
// setNoAnswer.
void FakePackageServer::setReply(const QByteArray &method, const QByteArray &path, const HttpResponse &response)
{
    m_replies.insert({method, path}, {response, true});
}

void FakePackageServer::setJsonReply(const QByteArray &method, const QByteArray &path, const QJsonDocument &document,
                                     int status)
{
    HttpResponse response;
    response.status = status;
    response.body = document.toJson(QJsonDocument::Compact);
    response.headers = {{"Content-Type", "application/json"}};
    setReply(method, path, response);
}

// The entry exists but is marked as not to be answered, which differs from having no entry: that
// would produce a 404.
void FakePackageServer::setNoAnswer(const QByteArray &method, const QByteArray &path)
{
    m_replies.insert({method, path}, {HttpResponse(), false});
}

void FakePackageServer::serveArchive(const QByteArray &path, const QByteArray &bytes)
{
    HttpResponse response;
    response.body = bytes;
    response.headers = {{"Content-Type", "application/octet-stream"}};
    setReply("GET", path, response);
}

// The canned GET is dropped, and handle() checks this table first, so a later setReply for GET on
// the same path is not reached.
void FakePackageServer::serveRangedArchive(const QByteArray &path, const QByteArray &bytes, qint64 cutEvery)
{
    m_replies.remove({"GET", path});
    m_ranged.insert(path, {bytes, cutEvery});
}

void FakePackageServer::serveLicenseDocument(const QString &documentId, const QByteArray &text)
{
    HttpResponse response;
    response.body = text;
    response.headers = {{"Content-Type", "application/octet-stream"}};
    // The id is encoded as one path segment, for example "a/b" as "a%2Fb". The key stays encoded,
    // and pathOf does not decode the request either.
    setReply("GET", QByteArray(LicenseDownloadPath) + QUrl::toPercentEncoding(documentId), response);
}

QList<HttpRequest> FakePackageServer::requestsTo(const QByteArray &method, const QByteArray &path) const
{
    QList<HttpRequest> result;
    for (const HttpRequest &request : m_server.requests) {
        if (request.method == method && pathOf(request) == path)
            result.append(request);
    }
    return result;
}

// "/list?page=2" gives "/list"; a path without "?" is returned whole.
QByteArray FakePackageServer::pathOf(const HttpRequest &request)
{
    const qsizetype query = request.path.indexOf('?');
    return query < 0 ? request.path : request.path.left(query);
}

void FakePackageServer::handle(const HttpRequest &request, const HttpTestServer::Reply &reply)
{
    if (request.method == "GET") {
        const auto ranged = m_ranged.constFind(pathOf(request));
        if (ranged != m_ranged.constEnd()) {
            const qint64 total = ranged->bytes.size();
            qint64 from = 0;
            const QByteArray range = request.headers.value("range");
            // Only the open-ended form sets an offset: "bytes=400-" has 10 characters, so mid(6,
            // 3) yields "400". Anything else starts at 0, and the bound keeps the offset within
            // the archive.
            if (range.startsWith("bytes=") && range.endsWith('-'))
                from = qBound<qint64>(0, range.mid(6, range.size() - 7).toLongLong(), total);
            HttpResponse response;
            response.body = ranged->bytes.mid(from);
            response.headers = {{"Content-Type", "application/octet-stream"}};
            // With 1000 bytes and an offset of 400, the body holds 600 bytes and the header reads
            // "bytes 400-999/1000". Without a Range header the status keeps its default.
            if (!range.isEmpty()) {
                response.status = 206;
                response.headers.append({"Content-Range", "bytes " + QByteArray::number(from) + '-'
                                                              + QByteArray::number(total - 1) + '/'
                                                              + QByteArray::number(total)});
            }
            // Only a body longer than cutEvery is cut, so a resuming client can finish. With 1000
            // bytes and cutEvery 300, requests from 0, 300 and 600 are cut, while the last 100
            // bytes from 900 go out whole. Zero turns cutting off.
            if (ranged->cutEvery > 0 && response.body.size() > ranged->cutEvery)
                response.closeAfter = ranged->cutEvery;
            reply.send(response);
            return;
        }
    }
    const auto it = m_replies.constFind({request.method, pathOf(request)});
    if (it == m_replies.constEnd()) {
        HttpResponse response;
        response.status = 404;
        response.body = QJsonDocument(QJsonObject{{QStringLiteral("message"),
                                                   QStringLiteral("No canned reply for %1 %2")
                                                       .arg(QString::fromLatin1(request.method),
                                                            QString::fromLatin1(pathOf(request)))}})
                            .toJson(QJsonDocument::Compact);
        response.headers = {{"Content-Type", "application/json"}};
        reply.send(response);
        return;
    }
    if (it->answer)
        reply.send(it->response);   // otherwise the connection stays open, unanswered
}

} // namespace Instora::Test
