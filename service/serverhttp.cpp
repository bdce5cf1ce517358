/*
 * Talks to the package server over HTTP and hands each outcome to a callback as a success flag, a
 * result and an error text. A public call wraps its callback with track, builds the request and,
 * except for raw downloads, waits in sendAuthorized for a token. watchReply then collects the body
 * under a size cap and a deadline, and handleReply or handleRawReply turns the finished reply into
 * the callback's arguments. These stages pass their findings on as dynamic properties of the
 * reply, so a reason has to be set before the reply is aborted. The current owner is stamped on
 * the reply too, which is how cancelRequests finds it and how follow-up calls made in a callback
 * inherit it.
 */
#include "service/serverhttp.h"

#include "auth/bearertokenprovider.h"
#include "auth/oidcauthenticator.h"
#include "core/logging.h"
#include "service/serverprotocol.h"

#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <optional>

#ifndef INSTORA_PACKAGE_SERVER_URL
// A build may define this beforehand; it has to be a string literal, because QStringLiteral takes
// it in defaultBaseUrl.
#define INSTORA_PACKAGE_SERVER_URL "https://packages.orvo.com"
#endif

namespace Instora::Service {

namespace {

// These paths are appended to the base URL as plain text, hence the leading slash.
const QString s_installEndpoint = QStringLiteral("/api/v1/packages/install");
const QString s_offlineInstallEndpoint = QStringLiteral("/api/v1/packages/offline-install");
const QString s_offlineDownloadEndpoint = QStringLiteral("/api/v1/packages/offline-download");
const QString s_downloadEndpoint = QStringLiteral("/api/v1/packages/download");
const QString s_searchEndpoint = QStringLiteral("/api/v1/packages");
// Ends in a slash because the encoded document id is appended to it.
const QString s_licenseDownloadEndpoint = QStringLiteral("/api/v1/license-agreements/download/");
const QString s_licenseConsentEndpoint = QStringLiteral("/api/v1/license-agreements/consent");

const char kJsonType[] = "application/json";
// Names of the dynamic properties on a reply. watchReply and cancelRequests write them, the reply
// handlers read them.
const char kOversized[] = "instoraOversized";
const char kLimit[] = "instoraLimit";
const char kBody[] = "instoraBody";
const char kEndText[] = "instoraEndText"; // why the service itself ended the reply
const char kOwner[] = "instoraOwner";

// The reply hands its bytes over in pieces of at most this much, so every piece is
// counted against the cap as it comes.
constexpr qint64 kReadPieceBytes = 64 * 1024;

// Debug lines show at most this much of a body.
constexpr qsizetype kLoggedBodyBytes = 2048;

QString initialBaseUrl()
{
    // Being set is what counts: a variable set to nothing still replaces the built-in default.
    if (qEnvironmentVariableIsSet(ServerHttp::ServiceUrlVariable))
        return qEnvironmentVariable(ServerHttp::ServiceUrlVariable);
    return ServerHttp::defaultBaseUrl();
}

// A URL for the log: never its user info.
QString displayUrl(const QString &text)
{
    const QUrl url(text);
    // Checked before validity, since an empty QUrl counts as invalid and would be shown as the
    // placeholder.
    if (text.isEmpty())
        return text;
    if (!url.isValid())
        return QStringLiteral("<invalid URL>");
    return url.toString(QUrl::RemoveUserInfo);
}

// A body for a debug line: bounded, with every byte outside printable ASCII escaped, so
// a server cannot forge log lines or flood the log.
QString loggedBody(const QByteArray &body)
{
    QString text;
    const qsizetype shown = std::min(body.size(), kLoggedBodyBytes);
    text.reserve(shown + 32);
    for (qsizetype i = 0; i < shown; ++i) {
        // char may be signed; as uchar a byte such as 0xe9 is escaped as \xe9 and not as a
        // negative number.
        const uchar c = uchar(body.at(i));
        // The backslash is doubled so that escapes stay unambiguous: a newline byte is shown as
        // \x0a, while a body that literally holds those four characters is shown as \\x0a.
        if (c == '\\')
            text += QLatin1String("\\\\");
        else if (c >= 0x20 && c < 0x7f)
            text += QLatin1Char(char(c));
        else
            text += QStringLiteral("\\x%1").arg(c, 2, 16, QLatin1Char('0'));
    }
    // A body of 5000 bytes shows its first 2048 and then "... (5000 bytes)".
    if (body.size() > shown)
        text += QStringLiteral("... (%1 bytes)").arg(body.size());
    return text;
}

QString errorName(QNetworkReply::NetworkError error)
{
    // valueToKey gives null for a value the enum does not name; the number is logged then.
    const char *key = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
    return key ? QString::fromLatin1(key) : QString::number(int(error));
}

QString oversizedText(qint64 limit)
{
    // A free function has no tr of its own, so the text is translated in the context of
    // ServerHttp.
    return ServerHttp::tr("reply larger than %1 bytes").arg(limit);
}

// The "message" of a JSON error body, else its "error"; empty for anything else.
QString serverMessage(const QByteArray &body)
{
    QJsonParseError parseError;
    const QJsonObject object = QJsonDocument::fromJson(body, &parseError).object();
    if (parseError.error != QJsonParseError::NoError)
        return {};
    // toString gives an empty string for a missing or non-string value, so a "message" that is a
    // number falls through to "error". A body that is a JSON array gives an empty object and thus
    // an empty result.
    const QString message = object.value(QLatin1String("message")).toString();
    return message.isEmpty() ? object.value(QLatin1String("error")).toString() : message;
}

} // namespace

// Members are initialised in the order the class declares them, so m_network has to be declared
// before m_tokenProvider, which takes it.
ServerHttp::ServerHttp(Auth::OrvoCredentialStorage *storage, const QString &environmentId, QObject *parent)
    : QObject(parent)
    , m_network(new QNetworkAccessManager(this))
    , m_tokenProvider(new Auth::BearerTokenProvider(storage, m_network, this))
    , m_environmentId(environmentId)
    , m_baseUrl(initialBaseUrl())
{
    // Qt ends a transfer in which no bytes move for this long. The limit on the whole request is
    // the separate deadline in watchReply.
    m_network->setTransferTimeout(m_transferTimeoutMs);
}

ServerHttp::~ServerHttp() = default;

QString ServerHttp::defaultBaseUrl()
{
    return QStringLiteral(INSTORA_PACKAGE_SERVER_URL);
}

void ServerHttp::install(const QJsonArray &packages, JsonCallback callback)
{
    postRequest(s_installEndpoint, ServerProtocol::buildInstallRequest(packages), std::move(callback));
}

void ServerHttp::offlineInstall(const QJsonArray &packages, JsonCallback callback)
{
    postRequest(s_offlineInstallEndpoint, ServerProtocol::buildInstallRequest(packages), std::move(callback));
}

void ServerHttp::offlineDownload(const QList<PackageFormat::ArchivePackage *> &packages, JsonCallback callback)
{
    postRequest(s_offlineDownloadEndpoint, ServerProtocol::buildDownloadRequest(packages), std::move(callback));
}

void ServerHttp::download(const QList<PackageFormat::ArchivePackage *> &packages, JsonCallback callback)
{
    postRequest(s_downloadEndpoint, ServerProtocol::buildDownloadRequest(packages), std::move(callback));
}

void ServerHttp::search(const QUrlQuery &query, JsonCallback callback)
{
    getRequest(s_searchEndpoint, query, std::move(callback));
}

void ServerHttp::downloadLicenseDocument(const QString &documentId, RawCallback callback)
{
    // Encoded whole, so that whatever the server named stays one segment of the path.
    // "." and ".." cannot: the network layer resolves them (encoded or not) and the
    // request would go to another path.
    if (documentId == QLatin1String(".") || documentId == QLatin1String("..")) {
        // Tracked like a request that is sent, so the in-flight count rises and falls here as
        // well.
        RawCallback done = track(std::move(callback));
        const QString error = tr("Invalid license document id: %1").arg(documentId);
        qCDebug(lcServiceHttp).noquote() << "← error:" << error;
        // Queued, so the caller never gets its callback before this method has returned. With this
        // object as context, the call is dropped if the object is destroyed first.
        QMetaObject::invokeMethod(this, [done, error] { done(false, QByteArray(), error); }, Qt::QueuedConnection);
        return;
    }
    // For example, the id "a/b" is sent as "a%2Fb" and stays one segment.
    getRawRequest(s_licenseDownloadEndpoint + QString::fromLatin1(QUrl::toPercentEncoding(documentId)),
                  std::move(callback));
}

QString ServerHttp::licenseDocumentUrl(const QString &documentId) const
{
    // Built like the request's URL but meant for showing: user info in the base URL is removed.
    return displayUrl(m_baseUrl + s_licenseDownloadEndpoint + QString::fromLatin1(QUrl::toPercentEncoding(documentId)));
}

// Sends JSON but treats the reply as raw bytes, so an answer with an empty body counts as success;
// postRequest would report it as a parse error.
void ServerHttp::postLicenseConsent(const QString &agreementId, bool accepted, RawCallback callback)
{
    RawCallback done = track(std::move(callback));
    const QJsonObject body{{QStringLiteral("agreementId"), agreementId}, {QStringLiteral("accepted"), accepted}};
    sendJsonPost(
        s_licenseConsentEndpoint, body, [this, done](QNetworkReply *reply) { handleRawReply(reply, done); },
        [done](const QString &error) { done(false, QByteArray(), error); });
}

void ServerHttp::setTelemetryConsent(bool consent)
{
    // Read when a request is built, so a call already waiting for its token keeps the earlier
    // choice.
    m_telemetryConsent = consent;
}

void ServerHttp::setTransferTimeout(int milliseconds)
{
    // Changes the limit on stalled transfers; the deadline in watchReply is not touched.
    m_transferTimeoutMs = milliseconds;
    m_network->setTransferTimeout(milliseconds);
}

void ServerHttp::postRequest(const QString &path, const QJsonObject &body, JsonCallback callback)
{
    // Both handlers below hold a copy of this wrapper, and the copies share one slot, so whichever
    // reports first is the one that counts.
    JsonCallback done = track(std::move(callback));
    sendJsonPost(
        path, body, [this, done](QNetworkReply *reply) { handleReply(reply, done); },
        [done](const QString &error) { done(false, QJsonDocument(), error); });
}

// onError is for a failure to get the token, when nothing is sent. Network and HTTP failures
// arrive through onReply, as properties of a finished reply.
void ServerHttp::sendJsonPost(const QString &path, const QJsonObject &body, ReplyHandler onReply,
                              ErrorHandler onError)
{
    // Serialised now and captured by value, because the post may happen only after this method has
    // returned.
    const QByteArray data = QJsonDocument(body).toJson(QJsonDocument::Compact);
    QNetworkRequest request = makeRequest(path);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray(kJsonType));
    request.setRawHeader("accept", kJsonType);
    applyEnvIdHeader(request);
    applyTelemetryConsentHeader(request);
    qCDebug(lcServiceHttp).noquote() << "→ POST" << path << loggedBody(data);
    sendAuthorized(
        request, [this, data](const QNetworkRequest &prepared) { return m_network->post(prepared, data); },
        [this, onReply = std::move(onReply)](QNetworkReply *reply) {
            watchReply(reply, m_maxJsonReplyBytes, onReply);
        },
        std::move(onError));
}

void ServerHttp::getRequest(const QString &path, const QUrlQuery &query, JsonCallback callback)
{
    JsonCallback done = track(std::move(callback));
    QNetworkRequest request = makeRequest(path, query);
    request.setRawHeader("accept", kJsonType);
    applyEnvIdHeader(request);
    applyTelemetryConsentHeader(request);
    if (query.isEmpty())
        qCDebug(lcServiceHttp).noquote() << "→ GET" << path;
    else
        qCDebug(lcServiceHttp).noquote() << "→ GET" << path + u'?' + query.toString(QUrl::FullyEncoded);
    sendAuthorized(
        request, [this](const QNetworkRequest &prepared) { return m_network->get(prepared); },
        [this, done](QNetworkReply *reply) {
            watchReply(reply, m_maxJsonReplyBytes, [this, done](QNetworkReply *r) { handleReply(r, done); });
        },
        [done](const QString &error) { done(false, QJsonDocument(), error); });
}

// Goes out at once without asking the token provider, so it carries no Authorization header and
// takes the owner that is current now.
void ServerHttp::getRawRequest(const QString &path, RawCallback callback)
{
    RawCallback done = track(std::move(callback));
    QNetworkRequest request = makeRequest(path);
    request.setRawHeader("accept", "application/octet-stream");
    applyEnvIdHeader(request);
    applyTelemetryConsentHeader(request);
    qCDebug(lcServiceHttp).noquote() << "→ GET" << path;
    QNetworkReply *reply = m_network->get(request);
    watchReply(reply, m_maxDocumentBytes, [this, done](QNetworkReply *r) { handleRawReply(r, done); });
}

// Waits for the token provider, then sends and passes on the reply, or reports the provider's
// error. The send is a function so that posts and gets share this path and the request is made
// only once the token is there.
void ServerHttp::sendAuthorized(const QNetworkRequest &request, SendFunction send, ReplyHandler onReply,
                                ErrorHandler onError)
{
    const QPointer<ServerHttp> self(this);
    const quint64 owner = m_currentOwner;
    m_tokenProvider->prepare([self, owner, request, send = std::move(send), onReply = std::move(onReply),
                              onError = std::move(onError)](const QString &error) {
        // The token may outlive the wait of this object; then nothing is sent and neither handler
        // runs.
        if (!self)
            return;
        // The token may come later, under another owner: the call keeps its own.
        const quint64 previous = self->setCurrentOwner(owner);
        // A non-empty text means that the provider failed; the request is not sent.
        if (!error.isEmpty()) {
            onError(error);
        } else {
            // The captured request is const inside this lambda, so the header goes onto a copy.
            QNetworkRequest prepared = request;
            self->applyAuthHeader(prepared);
            onReply(send(prepared));
        }
        // Checked again because onError runs the caller's callback, which may delete this object.
        if (self)
            self->setCurrentOwner(previous);
    });
}

void ServerHttp::applyAuthHeader(QNetworkRequest &request) const
{
    // The token is withheld from a base URL that fails this check, but the request itself still
    // goes out, without the header.
    if (!Auth::OidcAuthenticator::isAllowedEndpoint(QUrl(m_baseUrl))) {
        qCWarning(lcServiceHttp).noquote()
            << "Skipping Authorization header: service URL is not HTTPS or loopback:" << displayUrl(m_baseUrl);
        return;
    }
    // Has to be read after prepare has called back, which is why sendAuthorized calls this method
    // from inside that callback.
    const QString token = m_tokenProvider->bearerToken();
    if (token.isEmpty())
        return;
    request.setRawHeader("Authorization", QStringLiteral("Bearer %1").arg(token).toUtf8());
    // A redirect to another origin must not take the token along.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
}

void ServerHttp::applyEnvIdHeader(QNetworkRequest &request) const
{
    // Without an id the header is left out, not sent empty.
    if (!m_environmentId.isEmpty())
        request.setRawHeader("orvo-env-id", m_environmentId.toUtf8());
}

void ServerHttp::applyTelemetryConsentHeader(QNetworkRequest &request) const
{
    // Consent is shown by the presence of the header; without consent nothing is sent, not a "0".
    if (m_telemetryConsent)
        request.setRawHeader("orvo-tel-con", "1");
}

void ServerHttp::cancelRequests(quint64 owner, const QString &reason)
{
    // Owner 0 stands for no owner, so requests made under it cannot be cancelled here.
    if (owner == 0)
        return;
    // Qt makes replies children of their manager. The list is a snapshot, so requests that
    // callbacks start during the loop are not visited, and the handlers delete replies with
    // deleteLater, which keeps its pointers valid meanwhile.
    const QList<QNetworkReply *> replies = m_network->findChildren<QNetworkReply *>();
    for (QNetworkReply *reply : replies) {
        // A reply that already has an end text keeps its first reason, for example the deadline's.
        if (reply->isFinished() || reply->property(kOwner).toULongLong() != owner
            || reply->property(kEndText).isValid()) {
            continue;
        }
        // Set before abort, which makes the reply emit finished; the handler looks for this text
        // there.
        reply->setProperty(kEndText, reason);
        reply->abort();
    }
}

// Checks the causes in order: ended by the service, too large, network or HTTP error, unreadable
// JSON, success. The first two come before reply->error() because an aborted reply also carries an
// error, and its generic cancel text would hide the real reason.
void ServerHttp::handleReply(QNetworkReply *reply, const JsonCallback &callback)
{
    // Deferred, because this runs inside a signal of the reply.
    reply->deleteLater();
    if (const QVariant ended = reply->property(kEndText); ended.isValid()) {
        qCDebug(lcServiceHttp).noquote() << "← error:" << ended.toString();
        callback(false, QJsonDocument(), ended.toString());
        return;
    }
    if (reply->property(kOversized).toBool()) {
        const QString text = oversizedText(reply->property(kLimit).toLongLong());
        qCDebug(lcServiceHttp).noquote() << "← error:" << text;
        callback(false, QJsonDocument(), tr("Server replied: %1").arg(text));
        return;
    }
    // watchReply has drained the reply, so reading from it here would give nothing; the body is in
    // the property.
    const QByteArray body = reply->property(kBody).toByteArray();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError) {
        qCDebug(lcServiceHttp).noquote() << "← error:" << errorName(reply->error()) << loggedBody(body);
        QString text = serverMessage(body);
        // A 503 without a usable JSON message gives "HTTP 503". Status 0 means that no HTTP answer
        // came, for example on a refused connection, and Qt's own error text is used.
        if (text.isEmpty())
            text = status > 0 ? QStringLiteral("HTTP %1").arg(status) : reply->errorString();
        callback(false, QJsonDocument(), tr("Server replied: %1").arg(text));
        return;
    }
    QJsonParseError parseError;
    // An empty body is a parse error too, so a success status without JSON is reported as a
    // failure.
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qCDebug(lcServiceHttp).noquote() << "←" << status << loggedBody(body);
        callback(false, QJsonDocument(), tr("Cannot parse server response: %1").arg(parseError.errorString()));
        return;
    }
    qCDebug(lcServiceHttp).noquote() << "←" << status << loggedBody(body);
    callback(true, document, QString());
}

// Same order of checks as handleReply, but the body is not parsed, and error texts are passed on
// without the "Server replied" prefix.
void ServerHttp::handleRawReply(QNetworkReply *reply, const RawCallback &callback)
{
    reply->deleteLater();
    if (const QVariant ended = reply->property(kEndText); ended.isValid()) {
        qCDebug(lcServiceHttp).noquote() << "← error:" << ended.toString();
        callback(false, QByteArray(), ended.toString());
        return;
    }
    if (reply->property(kOversized).toBool()) {
        const QString text = oversizedText(reply->property(kLimit).toLongLong());
        qCDebug(lcServiceHttp).noquote() << "← error:" << text;
        callback(false, QByteArray(), text);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        qCDebug(lcServiceHttp).noquote() << "← error:" << errorName(reply->error()) << reply->errorString();
        // The body of an error reply is dropped, so a caller cannot take an error page for the
        // document.
        callback(false, QByteArray(), reply->errorString());
        return;
    }
    const QByteArray body = reply->property(kBody).toByteArray();
    qCDebug(lcServiceHttp).noquote() << "← raw" << body.size() << "bytes";
    callback(true, body, QString());
}

QNetworkRequest ServerHttp::makeRequest(const QString &path, const QUrlQuery &query) const
{
    // Joined as text and not resolved, so a path in the base URL survives: a base ending in
    // "/mirror" gives "/mirror/api/v1/packages". Resolving would replace that path.
    QUrl url(m_baseUrl + path, QUrl::TolerantMode);
    if (!query.isEmpty())
        url.setQuery(query);
    return QNetworkRequest(url);
}

// Has to be called right after sending, while the call's owner is current and before the event
// loop delivers data. onFinished gets the reply with its body and any reason for its end stored as
// properties.
void ServerHttp::watchReply(QNetworkReply *reply, qint64 limit, ReplyHandler onFinished)
{
    // Held to the cap: every piece is taken from the reply as it comes and counted, and
    // a body that goes beyond the cap (or announces it) is aborted at once.
    reply->setProperty(kLimit, limit);
    reply->setProperty(kOwner, m_currentOwner);
    // One byte beyond the cap is enough to notice an excess: a cap of 100 gives a buffer of 101, a
    // large cap gives 64 KiB.
    reply->setReadBufferSize(qMin(limit + 1, kReadPieceBytes));
    // Shared, because the lambdas below are copied into connections and have to fill and read the
    // same buffer.
    auto body = std::make_shared<QByteArray>();
    const auto refuse = [reply] {
        if (reply->property(kOversized).toBool() || reply->isFinished())
            return;
        // Set before abort, since the finished handler may run before abort returns and reads this
        // flag.
        reply->setProperty(kOversized, true);
        reply->abort();
    };
    const auto take = [reply, body, limit, refuse] {
        // An aborted reply is closed and has nothing more to read.
        if (!reply->isOpen() || reply->property(kOversized).toBool())
            return;
        // One readyRead can stand for more than one piece, so the reply is read until it is empty.
        while (reply->bytesAvailable() > 0) {
            const QByteArray piece = reply->read(kReadPieceBytes);
            // A read that gives nothing although bytes were announced would otherwise loop
            // forever.
            if (piece.isEmpty())
                break;
            // The cap itself is allowed: with a cap of 100 and 60 bytes held, a piece of 40 is
            // kept and a piece of 41 is not.
            if (body->size() + piece.size() > limit) {
                // Emptied before refuse, because the abort may run the finished handler at once,
                // and that hands on whatever is held here.
                body->clear();
                refuse();
                return;
            }
            body->append(piece);
        }
    };
    // However slowly the bytes come, the request ends at its deadline.
    auto *deadline = new QTimer(reply);
    // The timer belongs to the reply and goes with it. It runs from this point, so time spent
    // waiting for the token does not count.
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, reply, [reply] {
        if (reply->isFinished() || reply->property(kEndText).isValid())
            return;
        // Stored first, so that the handler reports this text and not Qt's cancel error.
        reply->setProperty(kEndText, tr("The package server did not answer in time"));
        reply->abort();
    });
    deadline->start(m_deadlineMs);
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, limit, refuse] {
        // An announced length above the cap ends the request without waiting for the body. Without
        // that header only the counting in take applies.
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > limit)
            refuse();
    });
    connect(reply, &QIODevice::readyRead, reply, take);
    const QPointer<ServerHttp> self(this);
    connect(reply, &QNetworkReply::finished, this,
            [self, reply, body, take, onFinished = std::move(onFinished)] {
                // Picks up bytes still unread when the reply finishes.
                take();
                reply->setProperty(kBody, *body);
                // The callbacks of this call, and the calls they make, keep its owner.
                const quint64 previous = self->setCurrentOwner(reply->property(kOwner).toULongLong());
                onFinished(reply);
                // The callback may have deleted this object, so it is checked before the owner is
                // put back.
                if (self)
                    self->setCurrentOwner(previous);
            });
}

// Counts the call as in flight and returns a wrapper that runs the callback once, however often it
// or its copies are called. The generic result parameter lets one template serve the JSON and the
// raw callbacks.
template <typename Callback>
Callback ServerHttp::track(Callback callback)
{
    changeInFlight(1);
    // Held through a shared pointer, because the success and error handlers each keep a copy of
    // the wrapper and have to see the same used-up state.
    auto pending = std::make_shared<std::optional<Callback>>(std::move(callback));
    const QPointer<ServerHttp> self(this);
    return [self, pending](bool ok, const auto &result, const QString &error) {
        if (!pending->has_value())
            return;
        // Taken out and the slot emptied before the call, so a callback that leads back to this
        // wrapper finds nothing to run.
        const Callback call = std::move(**pending);
        pending->reset();
        // Lowered before the callback runs, so the callback sees a count without its own request.
        // If the object is gone, the callback is still called.
        if (self)
            self->changeInFlight(-1);
        // A caller may pass an empty callback; its request is counted all the same.
        if (call)
            call(ok, result, error);
    };
}

void ServerHttp::changeInFlight(int delta)
{
    m_inFlight += delta;
    // Sends the new total at each change. As track comes before the sending, directly connected
    // slots hear of a request before it goes out.
    Q_EMIT requestsInFlightChanged(m_inFlight);
}

} // namespace Instora::Service
