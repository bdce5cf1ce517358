#pragma once

// The package server the online suites talk to: canned replies per method and path on a
// loopback HttpTestServer (HTTP, or HTTPS with a certificate made at run time), the log
// of every request, and archives and licence documents to download. Delays, stalls,
// throttled bodies, redirects and status codes are fields of the canned HttpResponse; a
// request can also be left without any answer.

#include "httptestserver.h"

#include <QByteArray>
#include <QHash>
#include <QJsonDocument>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QString>

namespace Instora::Test {

class FakePackageServer : public QObject
{
    Q_OBJECT

public:
    // Where licence documents are served, the document id following percent-encoded.
    static constexpr char LicenseDownloadPath[] = "/api/v1/license-agreements/download/";

    explicit FakePackageServer(QObject *parent = nullptr);

    // Listens on 127.0.0.1; false with the reason in `error` when it cannot.
    bool start(bool https = false, QString *error = nullptr);
    // "<scheme>://127.0.0.1:<port>", the client's base URL.
    QString baseUrl() const { return m_server.url(); }
    HttpTestServer &http() { return m_server; }
    // The HTTPS certificate (null for HTTP), for a client that is to trust it.
    QSslCertificate certificate() const { return m_certificate; }

    // A canned reply for method and path (the query is not part of the match); a later
    // one for the same pair replaces it. Unknown pairs get a 404 with a JSON "message".
    void setReply(const QByteArray &method, const QByteArray &path, const HttpResponse &response);
    void setJsonReply(const QByteArray &method, const QByteArray &path, const QJsonDocument &document,
                      int status = 200);
    // Requests to method and path are logged and never answered.
    void setNoAnswer(const QByteArray &method, const QByteArray &path);
    // GET of `path` answers these bytes as application/octet-stream.
    void serveArchive(const QByteArray &path, const QByteArray &bytes);
    // The same, honouring a request's "Range: bytes=N-" with 206 and the rest; with
    // cutEvery > 0 every answer closes its connection after that many body bytes.
    void serveRangedArchive(const QByteArray &path, const QByteArray &bytes, qint64 cutEvery = 0);
    // GET of the licence download path with this id (encoded) answers the text.
    void serveLicenseDocument(const QString &documentId, const QByteArray &text);

    // Every request, in arrival order.
    const QList<HttpRequest> &requests() const { return m_server.requests; }
    QList<HttpRequest> requestsTo(const QByteArray &method, const QByteArray &path) const;
    // The path of a request without its query.
    static QByteArray pathOf(const HttpRequest &request);

private:
    using Key = QPair<QByteArray, QByteArray>;
    struct Canned
    {
        HttpResponse response;
        bool answer = true;
    };

    void handle(const HttpRequest &request, const HttpTestServer::Reply &reply);

    HttpTestServer m_server;
    QSslCertificate m_certificate;
    QHash<Key, Canned> m_replies;
    struct Ranged
    {
        QByteArray bytes;
        qint64 cutEvery = 0;
    };
    QHash<QByteArray, Ranged> m_ranged; // by path
};

} // namespace Instora::Test
