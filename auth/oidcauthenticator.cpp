/*
 * Runs one browser login or one token renewal at a time against an OpenID Connect server and
 * writes the result to the credential storage. start() claims the operation, makes sure the
 * endpoints are known, from an earlier discovery or a fresh one, and goes on to loginStage() or
 * renewalStage(), which set up a Qt OAuth flow. The flow's grant and a separate watch on the token
 * endpoint's answers lead to finishWithSuccess() or finishWithError(). Both call cleanUp() before
 * they emit, so a slot may start the next operation. Queued work is dropped once its operation is
 * over.
 */
#include "auth/oidcauthenticator.h"

#include "auth/authlogging.h"
#include "auth/callbackpage.h"
#include "auth/orvocredentialstorage.h"

#include <QAbstractOAuth>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QHostAddress>
#include <QHstsPolicy>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QOAuth2AuthorizationCodeFlow>
#include <QOAuthHttpServerReplyHandler>
#include <QOAuthOobReplyHandler>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>

#include <functional>

namespace Instora::Auth {

const char scEnvOidcIssuerUrl[] = "ORVO_ACCOUNT_OIDC_ISSUER_URL";
const char scEnvPersonalAccessToken[] = "ORVO_ACCOUNT_PERSONAL_ACCESS_TOKEN";
// openid makes the server issue an ID token, which onLoginGranted() requires, and offline_access
// asks for the refresh token that renewals spend.
const char scOidcScopes[] = "openid offline_access profile email license:read packages:read";

namespace {

constexpr int RequestTimeoutMs = 30000;
// Byte limits for answers: this one for the discovery and userinfo documents, the next for the
// part of a refused renewal that inspectRefusal() looks at.
constexpr qint64 MaxDocumentSize = 65536;
constexpr qint64 MaxRefusalPeek = 4096;
// A page being written when a sign-in ends still reaches the browser: the listener
// stops accepting at once but lives this much longer.
constexpr int ListenerLingerMs = 2000;
// Dynamic property that limitBody() sets on a reply before aborting it, so the finished handler
// can tell an oversized body from a network error.
const char OversizedProperty[] = "instoraOversized";

// Gives OidcAuthenticatorPrivate, which is no QObject, a tr() with the context of
// OidcAuthenticator. The text must stay equal to that class's full name, or the lookups miss its
// translations.
QString tr(const char *text)
{
    return QCoreApplication::translate("Instora::Auth::OidcAuthenticator", text);
}

QString withoutTrailingSlash(const QString &text)
{
    return QUrl(text).adjusted(QUrl::StripTrailingSlash).toString();
}

// Reduces a URL to what identifies the token endpoint: /token/?a=1 and /token on the same host
// compare equal.
QUrl comparable(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::StripTrailingSlash);
}

// Base64url text of `bytes` random bytes from the system's generator, without padding.
QByteArray randomText(int bytes)
{
    // Rounds up to whole 32-bit words: 24 bytes take (24 + 3) / 4 = 6 words and 32 bytes take 8.
    // Surplus bytes of the last word are left out when raw is made.
    QList<quint32> words((bytes + 3) / 4);
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    const QByteArray raw(reinterpret_cast<const char *>(words.constData()), bytes);
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Aborts a reply whose body grows past the limit, so that nothing unbounded is kept.
void limitBody(QNetworkReply *reply, qint64 limit)
{
    // Nothing reads the body before the reply has finished, so bytesAvailable() is the size
    // received so far: 65536 bytes pass a limit of 65536, one more aborts. The property is set
    // first because abort() itself emits finished(), and the handler looks at it.
    QObject::connect(reply, &QIODevice::readyRead, reply, [reply, limit] {
        if (reply->bytesAvailable() > limit && !reply->property(OversizedProperty).toBool()) {
            reply->setProperty(OversizedProperty, true);
            reply->abort();
        }
    });
}

// Accepts an object only: valid JSON of another kind, such as an array, gives a false ok and an
// empty object, just like a parse error.
QJsonObject parseObject(const QByteArray &data, bool *ok)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    *ok = error.error == QJsonParseError::NoError && document.isObject();
    return *ok ? document.object() : QJsonObject();
}

// Looks the enum value up in the meta-object, so that messages show a name such as "ServerError";
// a value without a name is written as its number.
QString oauthErrorKey(QAbstractOAuth::Error error)
{
    const QMetaObject &meta = QAbstractOAuth::staticMetaObject;
    const QMetaEnum metaEnum = meta.enumerator(meta.indexOfEnumerator("Error"));
    const char *key = metaEnum.valueToKey(int(error));
    return key ? QString::fromLatin1(key) : QString::number(int(error));
}

} // namespace

OidcClientConfig OidcClientConfig::defaultConfig()
{
    OidcClientConfig config;
    // A variable that is set, even to an empty text, takes the place of the built-in issuer; an
    // empty URL then fails the endpoint check in fetchDiscovery().
    config.issuerUrl = qEnvironmentVariableIsSet(scEnvOidcIssuerUrl)
                           ? QUrl(qEnvironmentVariable(scEnvOidcIssuerUrl))
                           : QUrl(QStringLiteral(INSTORA_OIDC_ISSUER_URL));
    config.clientId = QStringLiteral(INSTORA_OIDC_CLIENT_ID);
    config.scopes = QString::fromLatin1(scOidcScopes);
    // OpenID Connect expects prompt=consent together with the offline_access scope.
    config.prompt = QStringLiteral("consent");
    config.resource = QStringLiteral(INSTORA_OIDC_RESOURCE);
    return config;
}

// Splits header.payload.signature and decodes the middle part; the other two are not looked at, so
// the caller has to judge the claims. A text without exactly three parts, or a payload that is
// empty or no JSON object, gives an empty object, in which coreClaimsValid() finds no issuer and
// says no.
QJsonObject decodeJwtPayload(const QString &token)
{
    const QStringList parts = token.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != 3)
        return {};
    const QByteArray payload =
        QByteArray::fromBase64(parts.at(1).toLatin1(), QByteArray::Base64UrlEncoding);
    if (payload.isEmpty())
        return {};
    bool ok = false;
    return parseObject(payload, &ok);
}

// Holds the state of the running operation and the steps between start() and the final signal. The
// managers and the discovered endpoints outlast an operation; what cleanUp() resets belongs to a
// single one.
class OidcAuthenticatorPrivate
{
public:
    enum class Operation { None = 0, Login = 1, Refresh = 2 };
    // What inspectRefusal() learnt from a refused renewal, kept until onFlowFailed() turns it into
    // the result: success with the tokens another process stored, or InvalidGrant. None leads to
    // an ordinary failure.
    enum class Outcome { None = 0, RenewedElsewhere = 1, Revoked = 2 };
    using Error = OidcAuthenticator::Error;

    OidcAuthenticator *q;
    OidcClientConfig config;
    // Not owned. The store can be destroyed while a reply is under way, so the handlers test this
    // pointer again before they write.
    QPointer<OrvoCredentialStorage> storage;
    QNetworkAccessManager *manager = nullptr;
    // The flows' requests go through a manager of their own: 6.4's flow lets no one
    // set a time-out on its requests, and this one has it as its default.
    QNetworkAccessManager *flowManager = nullptr;

    Operation operation = Operation::None;
    Outcome outcome = Outcome::None;
    // Number of the latest operation. Queued calls keep the value they were made under and do
    // nothing when it has moved on, so a late result of one operation cannot end the next.
    quint64 serial = 0;

    // The discovery results stay after an operation, so the next login or renewal of this object
    // skips the fetch.
    QUrl discoveredIssuer;
    QUrl authorizationEndpoint;
    QUrl tokenEndpoint;
    QUrl userinfoEndpoint;

    // The refresh token as it was when the renewal started. The store may be reloaded with another
    // one meanwhile, so the one that was sent is kept here.
    QString refreshTokenInUse;
    // Made anew for each login: state ties the redirect to it, nonce the ID token, and
    // codeVerifier the token request.
    QString state;
    QString nonce;
    QString codeVerifier;
    // Set once the flow has reported a grant; the queued check in onTokenAnswer() then leaves the
    // result to the grant's handler.
    bool tokenAnswerHandled = false;
    // Whether the last request to the loopback listener carried this sign-in's state.
    // Anyone who finds the port can send an error redirect; only the issuer knows it.
    bool callbackStateMatched = false;

    QPointer<QNetworkReply> discoveryReply;
    QPointer<QNetworkReply> userinfoReply;
    OidcTokens userinfoTokens;
    // flowManager serves one flow after another, so this connection has to be cut after each
    // operation, or later answers would be handled several times.
    QMetaObject::Connection managerWatch;
    QPointer<QOAuth2AuthorizationCodeFlow> flow;
    QPointer<QOAuthHttpServerReplyHandler> replyHandler;

    // ---- starting and finishing ----------------------------------------------

    bool start(Operation requested)
    {
        // False is returned only here. In the later cases the operation counts as started, and a
        // failure comes as a signal.
        if (operation != Operation::None) {
            qCWarning(lcAuth) << "An authentication operation is already in progress, ignoring"
                                 " the request.";
            return false;
        }
        // Claimed before the checks below, whose results are queued: until they are delivered,
        // isActive() is true and a second start is turned away.
        operation = requested;
        ++serial;
        outcome = Outcome::None;
        tokenAnswerHandled = false;

        if (!storage) {
            queueFailure(Error::Storage, tr("No credential storage is set."));
            return true;
        }
        if (requested == Operation::Refresh) {
            // Reads the store again first: another process may have renewed the tokens since, and
            // then the refresh token in memory is out of date.
            if (!storage->reloadOidcGroup()) {
                queueFailure(Error::Storage, tr("Cannot reload the credential storage: %1")
                                                 .arg(storage->errorString()));
                return true;
            }
            if (!q->acceptsIssuer(storage->oidcIssuer())) {
                queueFailure(Error::IssuerMismatch,
                             tr("The stored OIDC tokens were issued by a different server. Log "
                                "in again with the current issuer URL."));
                return true;
            }
            // An unexpired token ends the renewal as a success without any request.
            if (!storage->isOidcAccessTokenExpired()) {
                qCInfo(lcAuth) << "The access token was renewed by another process before the"
                                  " renewal started, reusing it.";
                queueSuccess();
                return true;
            }
            refreshTokenInUse = storage->oidcRefreshToken();
            if (refreshTokenInUse.isEmpty()) {
                queueFailure(Error::Storage, tr("No refresh token is stored."));
                return true;
            }
        }

        if (discoveredIssuer == config.issuerUrl && authorizationEndpoint.isValid()
            && tokenEndpoint.isValid())
            continueStage();
        else
            fetchDiscovery();
        return true;
    }

    // Delivers from the event loop, so a caller of login() or refresh() gets its return value
    // before the signal. The call is bound to q and dropped with it; the serial and operation
    // checks drop it when the operation was cancelled or replaced meanwhile.
    void queueResult(std::function<void()> deliver)
    {
        const quint64 expected = serial;
        QMetaObject::invokeMethod(
            q,
            [this, expected, deliver = std::move(deliver)] {
                if (expected != serial || operation == Operation::None)
                    return;
                deliver();
            },
            Qt::QueuedConnection);
    }

    void queueFailure(Error error, const QString &message)
    {
        queueResult([this, error, message] { finishWithError(error, message); });
    }

    void queueSuccess()
    {
        queueResult([this] { finishWithSuccess(); });
    }

    void finishWithSuccess()
    {
        if (operation == Operation::None)
            return;
        cleanUp();
        Q_EMIT q->succeeded();
    }

    void finishWithError(Error error, const QString &message)
    {
        // An operation that has already ended reports nothing more, which also makes cancel() do
        // nothing when idle.
        if (operation == Operation::None)
            return;
        if (operation == Operation::Login)
            qCDebug(lcAuth).noquote() << "Browser login failed:" << message;
        else
            qCWarning(lcAuth).noquote() << "Access token renewal failed:" << message;
        cleanUp();
        Q_EMIT q->failed(error, message);
    }

    // Returns to the idle state and lets go of what the operation used, without a signal of its
    // own; the destructor runs it too. The reply pointers are cleared before abort(), because that
    // emits finished() and the handlers recognise a dropped reply by the mismatch.
    void cleanUp()
    {
        operation = Operation::None;
        outcome = Outcome::None;
        refreshTokenInUse.clear();
        state.clear();
        nonce.clear();
        codeVerifier.clear();
        tokenAnswerHandled = false;
        callbackStateMatched = false;
        // Cut before the token replies are aborted below, so that their finished() does not reach
        // onTokenAnswer().
        QObject::disconnect(managerWatch);

        if (QNetworkReply *reply = discoveryReply.data()) {
            discoveryReply = nullptr;
            reply->abort();
        }
        if (QNetworkReply *reply = userinfoReply.data()) {
            userinfoReply = nullptr;
            reply->abort();
        }
        // A token request still under way would call into its flow's reply handler after
        // the flow is gone; end it while both exist.
        const auto flowReplies = flowManager->findChildren<QNetworkReply *>();
        for (QNetworkReply *reply : flowReplies) {
            if (!reply->isFinished())
                reply->abort();
        }
        // This may run inside a signal of the flow, so the flow is detached now and deleted later.
        // Its parameter function captures this object and is therefore taken away as well.
        if (QOAuth2AuthorizationCodeFlow *oldFlow = flow.data()) {
            flow = nullptr;
            QObject::disconnect(oldFlow, nullptr, q, nullptr);
            oldFlow->setModifyParametersFunction({});
            oldFlow->deleteLater();
        }
        if (QOAuthHttpServerReplyHandler *handler = replyHandler.data()) {
            replyHandler = nullptr;
            QObject::disconnect(handler, nullptr, q, nullptr);
            handler->close();
            // The handler is the timer's context object, so the timer lapses if the handler is
            // deleted with its parent first.
            QTimer::singleShot(ListenerLingerMs, handler, &QObject::deleteLater);
        }
    }

    // ---- discovery -------------------------------------------------------------

    QNetworkRequest jsonRequest(const QUrl &url) const
    {
        QNetworkRequest request(url);
        request.setRawHeader("accept", "application/json");
        request.setTransferTimeout(RequestTimeoutMs);
        return request;
    }

    void fetchDiscovery()
    {
        // The failure is queued because start() is still running and has to return first.
        if (!OidcAuthenticator::isAllowedEndpoint(config.issuerUrl)) {
            queueFailure(Error::InvalidResponse,
                         tr("The OIDC issuer URL must use HTTPS (or HTTP on a loopback address): %1")
                             .arg(config.issuerUrl.toString()));
            return;
        }
        QUrl url = config.issuerUrl;
        // Appended to the issuer's own path. The constructor has stripped a trailing slash, so the
        // issuer path /realm/ gives /realm/.well-known/openid-configuration without a double
        // slash.
        url.setPath(url.path() + QStringLiteral("/.well-known/openid-configuration"));
        qCDebug(lcAuth).noquote() << "Fetching the discovery document from"
                                  << url.toString(QUrl::RemoveUserInfo);
        QNetworkReply *reply = manager->get(jsonRequest(url));
        discoveryReply = reply;
        limitBody(reply, MaxDocumentSize);
        QObject::connect(reply, &QNetworkReply::finished, q,
                         [this, reply] { onDiscoveryFinished(reply); });
    }

    void onDiscoveryFinished(QNetworkReply *reply)
    {
        reply->deleteLater();
        // A reply dropped by cleanUp() comes through here when it is aborted; it is only deleted.
        if (reply != discoveryReply.data())
            return;
        discoveryReply = nullptr;

        // Tested before the error, since limitBody() ends the reply with abort(), which sets an
        // error too.
        if (reply->property(OversizedProperty).toBool()) {
            finishWithError(Error::InvalidResponse, tr("Cannot parse the OIDC discovery document."));
            return;
        }
        if (reply->error() != QNetworkReply::NoError) {
            finishWithError(Error::Network, tr("Cannot fetch the OIDC discovery document: %1")
                                                .arg(reply->errorString()));
            return;
        }
        bool ok = false;
        const QJsonObject document = parseObject(reply->read(MaxDocumentSize), &ok);
        if (!ok) {
            finishWithError(Error::InvalidResponse, tr("Cannot parse the OIDC discovery document."));
            return;
        }
        // The document must name the issuer it was fetched for, a trailing slash aside; otherwise
        // its endpoints are not used.
        const QString issuer = withoutTrailingSlash(document.value(QLatin1String("issuer")).toString());
        if (issuer != config.issuerUrl.toString()) {
            finishWithError(Error::InvalidResponse,
                            tr("The OIDC discovery document names an unexpected issuer: %1").arg(issuer));
            return;
        }
        const QUrl authorization(document.value(QLatin1String("authorization_endpoint")).toString());
        const QUrl token(document.value(QLatin1String("token_endpoint")).toString());
        if (!OidcAuthenticator::isAllowedEndpoint(authorization)
            || !OidcAuthenticator::isAllowedEndpoint(token)) {
            finishWithError(Error::InvalidResponse,
                            tr("The OIDC discovery document has no valid HTTPS authorization and "
                               "token endpoints."));
            return;
        }
        // Optional: without an allowed userinfo endpoint the login goes on with what the ID token
        // says.
        const QUrl userinfo(document.value(QLatin1String("userinfo_endpoint")).toString());

        // Stored together and only after the checks, so a rejected document leaves the earlier
        // values untouched.
        discoveredIssuer = config.issuerUrl;
        authorizationEndpoint = authorization;
        tokenEndpoint = token;
        userinfoEndpoint = OidcAuthenticator::isAllowedEndpoint(userinfo) ? userinfo : QUrl();
        continueStage();
    }

    void continueStage()
    {
        if (operation == Operation::Login)
            loginStage();
        else if (operation == Operation::Refresh)
            renewalStage();
    }

    // ---- the OAuth flow --------------------------------------------------------

    void modifyParameters(QAbstractOAuth::Stage stage, QMultiMap<QString, QVariant> *parameters)
    {
        // The map can hold several values per key, so an insert alone would leave a value the flow
        // had already put in next to the new one.
        auto set = [parameters](const QString &key, const QString &value) {
            parameters->remove(key);
            parameters->insert(key, value);
        };
        switch (stage) {
        case QAbstractOAuth::Stage::RequestingAuthorization: {
            if (!config.prompt.isEmpty())
                set(QStringLiteral("prompt"), config.prompt);
            // PKCE: the browser request carries only the SHA-256 hash of the verifier, the token
            // request the verifier itself, so the server can tell that both come from the same
            // client. The 32-byte digest gives 43 characters once the padding is left out.
            const QByteArray challenge =
                QCryptographicHash::hash(codeVerifier.toLatin1(), QCryptographicHash::Sha256)
                    .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
            set(QStringLiteral("code_challenge"), QString::fromLatin1(challenge));
            set(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
            set(QStringLiteral("nonce"), nonce);
            break;
        }
        case QAbstractOAuth::Stage::RequestingAccessToken:
            set(QStringLiteral("code_verifier"), codeVerifier);
            break;
        case QAbstractOAuth::Stage::RefreshingAccessToken:
            // 6.4 sends the reply handler's callback and an empty secret on renewals;
            // a public client sends neither.
            parameters->remove(QStringLiteral("redirect_uri"));
            parameters->remove(QStringLiteral("client_secret"));
            break;
        default:
            break;
        }
        // Added at whatever stage the flow asks, token requests included; an empty setting leaves
        // it out.
        if (!config.resource.isEmpty())
            set(QStringLiteral("resource"), config.resource);
    }

    QOAuth2AuthorizationCodeFlow *createFlow()
    {
        // Owned by q and tracked by flow until cleanUp(). The parameter function reads nonce and
        // codeVerifier when a request is built, so they must be set before the flow is started.
        auto *newFlow = new QOAuth2AuthorizationCodeFlow(flowManager, q);
        newFlow->setClientIdentifier(config.clientId);
        newFlow->setAuthorizationUrl(authorizationEndpoint);
        newFlow->setAccessTokenUrl(tokenEndpoint);
        newFlow->setModifyParametersFunction(
            [this](QAbstractOAuth::Stage stage, QMultiMap<QString, QVariant> *parameters) {
                modifyParameters(stage, parameters);
            });
        flow = newFlow;
        return newFlow;
    }

    // 6.4's flow reports neither a failed token request nor an answer it could not use,
    // so every answer of the token endpoint is looked at here. The manager reports a
    // finished reply before the flow handles it; the verdict waits one turn of the
    // event loop, so a grant the flow reports for the same answer comes first.
    void watchTokenAnswers()
    {
        managerWatch = QObject::connect(flowManager, &QNetworkAccessManager::finished, q,
                                        [this](QNetworkReply *reply) { onTokenAnswer(reply); });
    }

    void onTokenAnswer(QNetworkReply *reply)
    {
        // When the caller gave no manager, this one carries the discovery and userinfo requests
        // too, so other answers are sorted out by URL.
        if (operation == Operation::None || comparable(reply->url()) != comparable(tokenEndpoint))
            return;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Looked at now, while the body is still unread; by the time of the queued call the flow
        // has had the reply.
        if (operation == Operation::Refresh && status == 400)
            inspectRefusal(reply);
        const bool failedRequest = reply->error() != QNetworkReply::NoError;
        const quint64 expected = serial;
        QMetaObject::invokeMethod(
            q,
            [this, expected, failedRequest, status] {
                // A granted login may still be waiting for the account details under the same
                // serial; tokenAnswerHandled is then what keeps this check from failing it.
                if (expected != serial || operation == Operation::None || tokenAnswerHandled)
                    return;
                // A status above 0, such as 400 or 500, means that the server answered; 0 means
                // that no HTTP answer came, as with a refused connection.
                if (failedRequest)
                    onFlowFailed(status > 0 ? QAbstractOAuth::Error::ServerError
                                            : QAbstractOAuth::Error::NetworkError);
                else
                    finishWithError(Error::InvalidResponse,
                                    tr("The token response holds no access token."));
            },
            Qt::QueuedConnection);
    }

    // Finds out why a renewal got status 400 and notes it in outcome for onFlowFailed(). Only
    // invalid_grant, OAuth's code for a refresh token that is no longer accepted, counts; anything
    // else stays an ordinary failure and leaves the store alone.
    void inspectRefusal(QNetworkReply *reply)
    {
        bool ok = false;
        // peek() leaves the body in place for the flow. A longer answer is cut at 4096 bytes and
        // then as a rule no longer parses, which makes it an ordinary failure.
        const QJsonObject answer = parseObject(reply->peek(MaxRefusalPeek), &ok);
        if (!ok || answer.value(QLatin1String("error")).toString() != QLatin1String("invalid_grant")
            || !storage)
            return;
        // Two processes can spend the same refresh token, and the slower one may be refused. An
        // unexpired access token in the reloaded store is taken as the other's work, and this
        // renewal then counts as a success.
        if (storage->reloadOidcGroup() && !storage->isOidcAccessTokenExpired()) {
            qCInfo(lcAuth) << "The refresh token was rejected because another process renewed"
                              " the tokens meanwhile, reusing them.";
            outcome = Outcome::RenewedElsewhere;
            return;
        }
        // Starts from the stored tokens, so that only the access and refresh token are emptied and
        // the other fields keep their values.
        OidcTokens revoked = storage->oidcTokens();
        revoked.accessToken.clear();
        revoked.refreshToken.clear();
        if (!storage->storeRenewedOidcTokens(revoked, refreshTokenInUse)) {
            qCWarning(lcAuth).noquote() << "Cannot clear revoked tokens:" << storage->errorString();
            storage->reloadOidcGroup();
        }
        outcome = Outcome::Revoked;
    }

    // Turns a failed token request into the result. Only a renewal can have an outcome to go by; a
    // login goes straight to the last line, which names the flow's error.
    void onFlowFailed(QAbstractOAuth::Error error)
    {
        if (operation == Operation::Refresh && outcome == Outcome::RenewedElsewhere) {
            finishWithSuccess();
            return;
        }
        if (operation == Operation::Refresh && outcome == Outcome::Revoked) {
            finishWithError(Error::InvalidGrant, tr("The refresh token has been revoked. Log in again."));
            return;
        }
        finishWithError(Error::Network, tr("The OIDC request failed: %1.").arg(oauthErrorKey(error)));
    }

    void onServerError(const QString &error, const QString &description)
    {
        if (!callbackStateMatched) {
            // The listener has answered with the failure page; the sign-in waits on.
            qCWarning(lcAuth) << "Ignoring a login redirect error that does not carry the"
                                 " login's state.";
            return;
        }
        // access_denied is OAuth's code for a refused authorization, as when the user declines on
        // the login page.
        if (error == QLatin1String("access_denied"))
            finishWithError(Error::ServerError, tr("The login was cancelled in the browser."));
        else if (!description.isEmpty())
            finishWithError(Error::ServerError,
                            tr("The login server reported: %1 (%2)").arg(error, description));
        else
            finishWithError(Error::ServerError, tr("The login server reported: %1").arg(error));
    }

    // Checks what must hold for the ID token of a login and of a renewal alike: issuer, audience
    // and expiry. The callers add their own check, the nonce for a login and the stored subject
    // for a renewal.
    bool coreClaimsValid(const QJsonObject &claims) const
    {
        if (withoutTrailingSlash(claims.value(QLatin1String("iss")).toString())
            != discoveredIssuer.toString())
            return false;
        // The aud claim may be one text or a list; in a list one entry equal to the client id is
        // enough. A missing claim or one of another type fails.
        const QJsonValue audience = claims.value(QLatin1String("aud"));
        bool audienceOk = false;
        if (audience.isString()) {
            audienceOk = audience.toString() == config.clientId;
        } else if (audience.isArray()) {
            const QJsonArray list = audience.toArray();
            for (const QJsonValue &entry : list)
                audienceOk = audienceOk || entry.toString() == config.clientId;
        }
        if (!audienceOk)
            return false;
        // A missing exp reads as 0 and so counts as expired; a token that expires in this very
        // second does too.
        const auto expiry = qint64(claims.value(QLatin1String("exp")).toDouble());
        return expiry > QDateTime::currentSecsSinceEpoch();
    }

    QString idTokenOfFlow() const
    {
        return flow->extraTokens().value(QStringLiteral("id_token")).toString();
    }

    QDateTime expiryOfFlow() const
    {
        const QDateTime expiry = flow->expirationAt();
        return expiry.isValid() ? expiry.toUTC() : QDateTime();
    }

    // ---- login -------------------------------------------------------------------

    void loginStage()
    {
        // Port 0 lets the system pick a free port on the loopback interface.
        auto *handler = new QOAuthHttpServerReplyHandler(QHostAddress(QHostAddress::LocalHost), 0, q);
        replyHandler = handler;
        handler->setCallbackPath(QStringLiteral("/callback"));
        // Before the flow is attached, so that the page is chosen before the flow acts.
        QObject::connect(
            handler, &QAbstractOAuthReplyHandler::callbackReceived, q,
            [this, handler](const QVariantMap &values) {
                const QString expected = flow ? flow->state() : QString();
                // Noted before the flow acts on the redirect, because onServerError() judges an
                // error redirect by it.
                callbackStateMatched =
                    flow && values.value(QStringLiteral("state")).toString() == expected;
                handler->setCallbackText(callbackPageBody(values, flow ? &expected : nullptr));
            },
            Qt::DirectConnection);
        if (!handler->isListening()) {
            // Queued, because with endpoints already known this still runs inside start().
            queueFailure(Error::Network,
                         tr("Cannot listen for the login redirect on the loopback interface."));
            return;
        }

        // 24 random bytes give 32 characters of text, with no padding to leave out.
        state = QString::fromLatin1(randomText(24));
        nonce = QString::fromLatin1(randomText(24));
        // PKCE allows no verifier shorter than 43 characters, so the byte count must not go down.
        codeVerifier = QString::fromLatin1(randomText(32)); // 43 characters

        QOAuth2AuthorizationCodeFlow *loginFlow = createFlow();
        loginFlow->setReplyHandler(handler);
        loginFlow->setState(state);
        QStringList scopes;
        // Drops repeated scopes and keeps the order of first mention: "openid email openid"
        // becomes "openid email".
        for (const QString &scope : config.scopes.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            if (!scopes.contains(scope))
                scopes << scope;
        }
        loginFlow->setScope(scopes.join(QLatin1Char(' ')));

        // No browser is opened here: the URL goes to whoever listens to authorizationUrlReady().
        QObject::connect(loginFlow, &QAbstractOAuth::authorizeWithBrowser, q,
                         &OidcAuthenticator::authorizationUrlReady);
        QObject::connect(loginFlow, &QAbstractOAuth::granted, q, [this] { onLoginGranted(); });
        QObject::connect(loginFlow, &QAbstractOAuth2::error, q,
                         [this](const QString &error, const QString &description, const QUrl &) {
                             onServerError(error, description);
                         });
        watchTokenAnswers();
        qCInfo(lcAuth) << "Starting the login in the browser.";
        loginFlow->grant();
    }

    // What a granted login and a granted renewal check first: the answer belongs to the
    // running operation, there is a store to write to, and it holds an access token. Gives
    // the access token, or an empty text once the operation has been ended (or ignored).
    QString grantedAccessToken(Operation expected)
    {
        if (operation != expected || !flow)
            return {};
        tokenAnswerHandled = true;
        if (!storage) {
            finishWithError(Error::Storage, tr("No credential storage is set."));
            return {};
        }
        const QString accessToken = flow->token();
        if (accessToken.isEmpty())
            finishWithError(Error::InvalidResponse, tr("The token response holds no access token."));
        return accessToken;
    }

    // Accepts the login only with an ID token that passes the core checks and carries this login's
    // nonce, which ties it to the request the browser made. A missing refresh token is no failure:
    // the login then lasts until its access token expires.
    void onLoginGranted()
    {
        const QString accessToken = grantedAccessToken(Operation::Login);
        if (accessToken.isEmpty())
            return;
        if (flow->refreshToken().isEmpty())
            qCWarning(lcAuth) << "The token response holds no refresh token, the login cannot be"
                                 " renewed.";
        const QString idToken = idTokenOfFlow();
        if (idToken.isEmpty()) {
            finishWithError(Error::InvalidResponse, tr("The token response holds no ID token."));
            return;
        }
        const QJsonObject claims = decodeJwtPayload(idToken);
        if (!coreClaimsValid(claims) || claims.value(QLatin1String("nonce")).toString() != nonce) {
            finishWithError(Error::InvalidResponse, tr("The ID token failed validation."));
            return;
        }

        OidcTokens tokens;
        tokens.accessToken = accessToken;
        tokens.refreshToken = flow->refreshToken();
        tokens.idToken = idToken;
        tokens.expiresAt = expiryOfFlow();
        tokens.tokenType = QStringLiteral("bearer");
        tokens.sub = claims.value(QLatin1String("sub")).toString();
        tokens.issuer = discoveredIssuer.toString();

        // The email comes from the ID token if it has one, else from the userinfo endpoint if
        // there is one. In the second case saving waits for the answer, and the operation stays
        // active until then.
        const QString email = claims.value(QLatin1String("email")).toString();
        if (!email.isEmpty()) {
            storage->setAccountEmail(email);
            saveLogin(tokens);
        } else if (userinfoEndpoint.isValid()) {
            fetchUserinfo(tokens);
        } else {
            saveLogin(tokens);
        }
    }

    void fetchUserinfo(const OidcTokens &tokens)
    {
        QNetworkRequest request = jsonRequest(userinfoEndpoint);
        request.setRawHeader("authorization", "Bearer " + tokens.accessToken.toUtf8());
        qCDebug(lcAuth).noquote() << "Fetching the account details from"
                                  << userinfoEndpoint.toString(QUrl::RemoveUserInfo);
        QNetworkReply *reply = manager->get(request);
        userinfoReply = reply;
        userinfoTokens = tokens;
        limitBody(reply, MaxDocumentSize);
        QObject::connect(reply, &QNetworkReply::finished, q,
                         [this, reply] { onUserinfoFinished(reply); });
    }

    // The email is all this adds, so a failed, oversized or unparsable answer costs only the
    // email: it is set to an empty text and the login is saved all the same.
    void onUserinfoFinished(QNetworkReply *reply)
    {
        reply->deleteLater();
        if (reply != userinfoReply.data())
            return;
        userinfoReply = nullptr;

        QString email;
        if (reply->error() != QNetworkReply::NoError
            && !reply->property(OversizedProperty).toBool()) {
            qCWarning(lcAuth).noquote()
                << "Cannot fetch the account details, the account email is not known:"
                << reply->errorString();
        } else {
            bool ok = false;
            const QJsonObject details = reply->property(OversizedProperty).toBool()
                                            ? QJsonObject()
                                            : parseObject(reply->read(MaxDocumentSize), &ok);
            const QString sub = details.value(QLatin1String("sub")).toString();
            // The details count only for the subject named in the ID token. An empty subject is no
            // match, even when both sides are empty.
            if (!sub.isEmpty() && sub == userinfoTokens.sub)
                email = details.value(QLatin1String("email")).toString();
            else
                qCWarning(lcAuth) << "The account details name another subject than the ID"
                                     " token, the account email is not known.";
        }
        if (!storage) {
            finishWithError(Error::Storage, tr("No credential storage is set."));
            return;
        }
        storage->setAccountEmail(email);
        // Copied out before the member is cleared, since saveLogin() takes a reference.
        const OidcTokens tokens = userinfoTokens;
        userinfoTokens = OidcTokens();
        saveLogin(tokens);
    }

    // Expects storage to be set; the callers have tested it in the same turn of the event loop.
    void saveLogin(const OidcTokens &tokens)
    {
        if (storage->storeOidcTokens(tokens)) {
            qCInfo(lcAuth) << "Browser login succeeded.";
            finishWithSuccess();
        } else {
            storageFailure(tr("Cannot store the login tokens: %1"));
        }
    }

    // The message holds a %1 for the store's error, which is read before loadSettings() because
    // that call may replace it. The reload is there to undo values set in memory that were not
    // saved, such as the account email.
    void storageFailure(const QString &message)
    {
        const QString kept = storage->errorString();
        if (!storage->loadSettings())
            qCWarning(lcAuth).noquote() << "Cannot restore credential storage after save failure:"
                                        << storage->errorString();
        finishWithError(Error::Storage, message.arg(kept));
    }

    // ---- renewal -----------------------------------------------------------------

    void renewalStage()
    {
        QOAuth2AuthorizationCodeFlow *renewal = createFlow();
        // 6.4 hands every token answer to the flow's reply handler; without one set, a
        // renewal has none to give it to.
        renewal->setReplyHandler(new QOAuthOobReplyHandler(renewal));
        renewal->setRefreshToken(refreshTokenInUse);
        QObject::connect(renewal, &QAbstractOAuth::granted, q, [this] { onRenewalGranted(); });
        watchTokenAnswers();
        qCInfo(lcAuth) << "Renewing the expired access token.";
        renewal->refreshAccessToken();
    }

    // A renewal answer need not bring an ID token. If it does, the token must pass the core checks
    // and name the stored subject, so a renewal cannot switch to another account.
    void onRenewalGranted()
    {
        const QString accessToken = grantedAccessToken(Operation::Refresh);
        if (accessToken.isEmpty())
            return;
        const QString idToken = idTokenOfFlow();
        QJsonObject claims;
        if (!idToken.isEmpty()) {
            claims = decodeJwtPayload(idToken);
            if (!coreClaimsValid(claims)
                || claims.value(QLatin1String("sub")).toString() != storage->oidcSub()) {
                finishWithError(Error::InvalidResponse, tr("The refreshed ID token failed validation."));
                return;
            }
        }

        // Begins with the stored values, since a renewal answer can leave fields out: without a
        // new refresh token or ID token the stored one stays.
        OidcTokens tokens = storage->oidcTokens();
        tokens.accessToken = accessToken;
        if (!flow->refreshToken().isEmpty())
            tokens.refreshToken = flow->refreshToken();
        if (!idToken.isEmpty()) {
            tokens.idToken = idToken;
            const QString email = claims.value(QLatin1String("email")).toString();
            if (!email.isEmpty())
                storage->setAccountEmail(email);
        }
        tokens.expiresAt = expiryOfFlow();
        tokens.tokenType = QStringLiteral("bearer");
        tokens.issuer = discoveredIssuer.toString();

        // The refresh token that was spent goes along with the new tokens, even when the server
        // has replaced it.
        if (storage->storeRenewedOidcTokens(tokens, refreshTokenInUse)) {
            qCInfo(lcAuth) << "Access token renewed.";
            finishWithSuccess();
        } else {
            storageFailure(tr("Cannot store the renewed tokens: %1"));
        }
    }
};

OidcAuthenticator::OidcAuthenticator(OrvoCredentialStorage *storage, QNetworkAccessManager *manager,
                                     QObject *parent)
    : OidcAuthenticator(OidcClientConfig::defaultConfig(), storage, manager, parent)
{
}

OidcAuthenticator::OidcAuthenticator(const OidcClientConfig &config, OrvoCredentialStorage *storage,
                                     QNetworkAccessManager *manager, QObject *parent)
    : QObject(parent), d(std::make_unique<OidcAuthenticatorPrivate>())
{
    qRegisterMetaType<Instora::Auth::OidcAuthenticator::Error>();
    d->q = this;
    d->config = config;
    // Kept without its trailing slash, the form that the issuer comparisons in this class expect.
    d->config.issuerUrl = config.issuerUrl.adjusted(QUrl::StripTrailingSlash);
    d->storage = storage;
    d->flowManager = new QNetworkAccessManager(this);
    d->flowManager->setTransferTimeout(RequestTimeoutMs);
    if (manager) {
        // Not owned: the caller's manager has to outlive this object. Its proxy and
        // strict-transport settings are copied once, so later changes to them do not reach the
        // flows.
        d->manager = manager;
        // The flow's requests trust what the caller's requests trust: its proxy, its
        // strict-transport policy, and its answers to TLS errors (a handler of the
        // caller's sslErrors that accepts a certificate accepts it for renewals too).
        d->flowManager->setProxy(manager->proxy());
        d->flowManager->setStrictTransportSecurityEnabled(manager->isStrictTransportSecurityEnabled());
        d->flowManager->addStrictTransportSecurityHosts(manager->strictTransportSecurityHosts());
        // Direct, because a handler's ignoreSslErrors() has to be called while the reply is still
        // emitting the signal.
        connect(d->flowManager, &QNetworkAccessManager::sslErrors, manager,
                &QNetworkAccessManager::sslErrors, Qt::DirectConnection);
    } else {
        d->manager = d->flowManager;
    }
}

OidcAuthenticator::~OidcAuthenticator()
{
    // Ends a running operation without a signal and detaches the flow and the listener, which as
    // child objects are deleted only after this destructor's body.
    d->cleanUp();
}

// A true return means only that the login has begun. authorizationUrlReady() then gives the URL to
// open, and the result comes as succeeded() or failed().
bool OidcAuthenticator::login()
{
    return d->start(OidcAuthenticatorPrivate::Operation::Login);
}

bool OidcAuthenticator::refresh()
{
    return d->start(OidcAuthenticatorPrivate::Operation::Refresh);
}

// Emits failed() before it returns, unlike the queued failures of start().
void OidcAuthenticator::cancel()
{
    d->finishWithError(Cancelled, tr("Cancelled."));
}

bool OidcAuthenticator::isActive() const
{
    return d->operation != OidcAuthenticatorPrivate::Operation::None;
}

// Tokens stored without an issuer are accepted; otherwise the texts must be equal once a trailing
// slash is off.
bool OidcAuthenticator::acceptsIssuer(const QString &issuer) const
{
    if (issuer.isEmpty())
        return true;
    return withoutTrailingSlash(issuer) == d->config.issuerUrl.toString();
}

// HTTPS is allowed for any host, plain HTTP only for a loopback IP address. The host is parsed and
// not looked up, so the name localhost does not pass with HTTP.
bool OidcAuthenticator::isAllowedEndpoint(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    QHostAddress address;
    return address.setAddress(url.host()) && address.isLoopback();
}

} // namespace Instora::Auth
