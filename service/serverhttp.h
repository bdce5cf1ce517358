#pragma once

// The service's client of the remote package server: one HTTP request per operation to a
// path under "/api/v1/", with the service's identification headers and, where the server
// address allows it, the user's bearer token. Every call returns at once; its callback
// runs exactly once, from the event loop (or within the call when the token provider
// answers at once), unless the client is destroyed first.
//
// The server is outside input: every request has a transfer time-out (no byte for that
// long) and an overall deadline, and every reply body is counted as it arrives and cut at
// a cap, so a server can neither hang the service nor fill its memory.
//
// Calls are made on behalf of an owner (a client connection's id, 0 for none): the owner
// current when a call is made, or when a callback runs (the owner of that callback's
// call), so the calls a callback makes belong to the same owner. cancelRequests() ends
// every call of one owner.

#include "packageformat/archivepackage.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrlQuery>

#include <functional>
#include <utility>

QT_BEGIN_NAMESPACE
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
QT_END_NAMESPACE

namespace Instora::Auth {
class BearerTokenProvider;
class OrvoCredentialStorage;
} // namespace Instora::Auth

namespace Instora::Service {

class ServerHttp : public QObject
{
    Q_OBJECT

public:
    // Success: (true, parsed reply, ""); failure: (false, null document, error text).
    using JsonCallback = std::function<void(bool ok, const QJsonDocument &reply, const QString &error)>;
    // Success: (true, body, ""); failure: (false, empty data, error text).
    using RawCallback = std::function<void(bool ok, const QByteArray &data, const QString &error)>;

    // "TAV_SERVICE_URL": replaces the built-in server address when set (even empty).
    static constexpr const char *ServiceUrlVariable = "TAV_SERVICE_URL";

    static constexpr int DefaultTransferTimeoutMs = 60000;
    static constexpr int DefaultDeadlineMs = 120000;
    static constexpr qint64 DefaultMaxJsonReplyBytes = 32 * 1024 * 1024;
    static constexpr qint64 DefaultMaxDocumentBytes = 16 * 1024 * 1024;

    // `storage` is the caller's and must outlive the client; null: requests never carry a
    // token.
    ServerHttp(Auth::OrvoCredentialStorage *storage, const QString &environmentId, QObject *parent = nullptr);
    ~ServerHttp() override;

    // The built-in server address (a build option).
    static QString defaultBaseUrl();

    virtual void install(const QJsonArray &packages, JsonCallback callback);
    virtual void offlineInstall(const QJsonArray &packages, JsonCallback callback);
    virtual void offlineDownload(const QList<PackageFormat::ArchivePackage *> &packages, JsonCallback callback);
    virtual void downloadLicenseDocument(const QString &documentId, RawCallback callback);
    // Where downloadLicenseDocument fetches the document, for people to read (no user info).
    QString licenseDocumentUrl(const QString &documentId) const;
    virtual void postLicenseConsent(const QString &agreementId, bool accepted, RawCallback callback);
    virtual void setTelemetryConsent(bool consent);

    void download(const QList<PackageFormat::ArchivePackage *> &packages, JsonCallback callback);
    void search(const QUrlQuery &query, JsonCallback callback);

    QString baseUrl() const { return m_baseUrl; }
    QString environmentId() const { return m_environmentId; }
    bool telemetryConsent() const { return m_telemetryConsent; }

    // Requests whose callback has not run yet (token preparation included).
    int requestsInFlight() const { return m_inFlight; }

    // The owner of the calls made from now on (see above); returns the previous one.
    quint64 setCurrentOwner(quint64 owner) { return std::exchange(m_currentOwner, owner); }
    quint64 currentOwner() const { return m_currentOwner; }
    // Ends every call of the owner that is on the network: each callback runs once, with
    // the failure text `reason`. Calls still waiting for a token are not reached.
    void cancelRequests(quint64 owner, const QString &reason);

    // Seams: how long a request may go without receiving a byte (token renewals on this
    // client's network access manager included), and the largest JSON reply and licence
    // document read; a longer one is aborted.
    void setTransferTimeout(int milliseconds);
    int transferTimeout() const { return m_transferTimeoutMs; }
    // Seam: how long a request may take in all, however slowly its bytes come.
    void setDeadline(int milliseconds) { m_deadlineMs = milliseconds; }
    int deadline() const { return m_deadlineMs; }
    void setMaxJsonReplyBytes(qint64 bytes) { m_maxJsonReplyBytes = bytes; }
    void setMaxDocumentBytes(qint64 bytes) { m_maxDocumentBytes = bytes; }

Q_SIGNALS:
    void requestsInFlightChanged(int count);

private:
    using SendFunction = std::function<QNetworkReply *(const QNetworkRequest &)>;
    using ReplyHandler = std::function<void(QNetworkReply *)>;
    using ErrorHandler = std::function<void(const QString &error)>;

    void postRequest(const QString &path, const QJsonObject &body, JsonCallback callback);
    // The JSON POST of `postRequest` and `postLicenseConsent`; `onReply` gets the
    // finished reply.
    void sendJsonPost(const QString &path, const QJsonObject &body, ReplyHandler onReply, ErrorHandler onError);
    void getRequest(const QString &path, const QUrlQuery &query, JsonCallback callback);
    void getRawRequest(const QString &path, RawCallback callback);
    void sendAuthorized(const QNetworkRequest &request, SendFunction send, ReplyHandler onReply,
                        ErrorHandler onError);
    void applyAuthHeader(QNetworkRequest &request) const;
    void applyEnvIdHeader(QNetworkRequest &request) const;
    void applyTelemetryConsentHeader(QNetworkRequest &request) const;
    void handleReply(QNetworkReply *reply, const JsonCallback &callback);
    void handleRawReply(QNetworkReply *reply, const RawCallback &callback);

    QNetworkRequest makeRequest(const QString &path, const QUrlQuery &query = QUrlQuery()) const;
    // Bounds the reply's body and routes its end to `onFinished`.
    void watchReply(QNetworkReply *reply, qint64 limit, ReplyHandler onFinished);
    // Counts the request until the wrapped callback has run once.
    template <typename Callback>
    Callback track(Callback callback);
    void changeInFlight(int delta);

    QNetworkAccessManager *m_network = nullptr;
    Auth::BearerTokenProvider *m_tokenProvider = nullptr;
    const QString m_environmentId;
    const QString m_baseUrl;
    bool m_telemetryConsent = false;

    int m_inFlight = 0;
    int m_transferTimeoutMs = DefaultTransferTimeoutMs;
    int m_deadlineMs = DefaultDeadlineMs;
    quint64 m_currentOwner = 0;
    qint64 m_maxJsonReplyBytes = DefaultMaxJsonReplyBytes;
    qint64 m_maxDocumentBytes = DefaultMaxDocumentBytes;
};

} // namespace Instora::Service
