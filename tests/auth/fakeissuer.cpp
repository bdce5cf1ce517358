/*
 * Answers OpenID Connect requests from a local HTTP server and keeps the codes and tokens it hands
 * out in memory. handle() picks the endpoint by path. An authorize request stores a grant under a
 * new code, handleToken() trades that code for tokens through issueTokens(), and a renewal passes
 * through a hold list to answerRefresh(), which swaps one refresh token for the next. The public
 * fields are read while a request is being answered, so a test can change the behaviour between
 * two requests.
 */
#include "fakeissuer.h"

#include "testcertificate.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QTimer>

namespace Instora::Test {

FakeIssuer::FakeIssuer(QObject *parent) : FakeIssuer(false, parent)
{
}

FakeIssuer::FakeIssuer(bool https, QObject *parent) : QObject(parent)
{
    // Set before listen(), so no request can arrive without a handler.
    m_server.deferredHandler = [this](const HttpRequest &request, const Reply &reply) { handle(request, reply); };
    // Without a certificate the server never listens, and issuerUrl() stays empty as the sign of
    // it.
    if (https && !makeCertificate())
        return;
    m_https = https;
    m_server.listen();
}

QUrl FakeIssuer::issuerUrl() const
{
    if (!m_server.isListening())
        return QUrl();
    return QUrl(QStringLiteral("%1://127.0.0.1:%2/oidc")
                    .arg(m_https ? QStringLiteral("https") : QStringLiteral("http"))
                    .arg(m_server.port()));
}

bool FakeIssuer::makeCertificate()
{
    QString error;
    const std::optional<QSslConfiguration> configuration = makeTestTlsConfiguration(&error);
    if (!configuration) {
        qWarning().noquote() << error;
        return false;
    }
    m_server.setTlsConfiguration(*configuration);
    return true;
}

// Joins header, payload and an empty signature, which is why the text ends in a dot. Both parts
// are base64url without padding: empty claims, {}, become e30 and not e30=.
QString FakeIssuer::makeJwt(const QJsonObject &claims)
{
    const auto encode = [](const QByteArray &data) {
        return data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    const QByteArray header = encode(R"({"alg":"none","typ":"JWT"})");
    const QByteArray payload = encode(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    return QString::fromLatin1(header + '.' + payload + '.');
}

void FakeIssuer::send(const Reply &reply, int status, const QByteArray &body,
                      const QByteArray &contentType,
                      const QList<QPair<QByteArray, QByteArray>> &headers)
{
    HttpResponse response{status, body, {{"Content-Type", contentType}}, -1, 0};
    // Appended to the content type, as the redirect does with its Location.
    response.headers += headers;
    reply.send(response);
}

QJsonObject FakeIssuer::issueTokens(const QString &nonce, bool withIdToken)
{
    // The counter is shared with the authorization codes. On a new issuer the first sign-in takes
    // code-1 and then access-<port>-2 with refresh-<port>-2. The port keeps the tokens of two
    // issuers running side by side apart.
    ++m_counter;
    QJsonObject answer;
    const QString access = QStringLiteral("access-%1-%2").arg(m_server.port()).arg(m_counter);
    // Recorded even when the answer leaves the token out, so the list holds what was generated,
    // not what the client received.
    issuedAccessTokens << access;
    if (!omitAccessToken)
        answer.insert(QStringLiteral("access_token"), access);
    answer.insert(QStringLiteral("token_type"), QStringLiteral("Bearer"));
    // Zero or a negative value leaves the member out, for a client that gets no lifetime.
    if (expiresIn > 0)
        answer.insert(QStringLiteral("expires_in"), expiresIn);
    if (issueRefreshToken) {
        const QString refresh = QStringLiteral("refresh-%1-%2").arg(m_server.port()).arg(m_counter);
        // Good for one renewal, as answerRefresh() removes it again.
        m_refreshTokens.insert(refresh);
        answer.insert(QStringLiteral("refresh_token"), refresh);
    }
    if (withIdToken) {
        QJsonObject claims{{QStringLiteral("iss"), issuerUrl().toString()},
                           {QStringLiteral("aud"), clientId},
                           {QStringLiteral("sub"), subject},
                           {QStringLiteral("iat"), QDateTime::currentSecsSinceEpoch()},
                           {QStringLiteral("exp"), QDateTime::currentSecsSinceEpoch() + 600}};
        // Renewals pass an empty nonce, so their ID tokens carry no such claim.
        if (!nonce.isEmpty())
            claims.insert(QStringLiteral("nonce"), nonce);
        if (!idTokenEmail.isEmpty())
            claims.insert(QStringLiteral("email"), idTokenEmail);
        // Runs last, so a test can replace or remove any claim set above.
        if (adjustClaims)
            adjustClaims(claims);
        answer.insert(QStringLiteral("id_token"), makeJwt(claims));
    }
    return answer;
}

void FakeIssuer::handle(const HttpRequest &request, const Reply &reply)
{
    const QString path = request.url().path();
    const QString base = issuerUrl().path();
    if (path == base + QStringLiteral("/.well-known/openid-configuration")) {
        // A raw body bypasses the overrides and removals below, and need not be valid JSON.
        if (!discoveryBody.isEmpty()) {
            send(reply, 200, discoveryBody);
            return;
        }
        const QString root = issuerUrl().toString();
        QJsonObject document{{QStringLiteral("issuer"), root},
                             {QStringLiteral("authorization_endpoint"), root + QStringLiteral("/authorize")},
                             {QStringLiteral("token_endpoint"), root + QStringLiteral("/token")},
                             {QStringLiteral("userinfo_endpoint"), root + QStringLiteral("/userinfo")}};
        for (auto it = discoveryOverrides.begin(); it != discoveryOverrides.end(); ++it)
            document.insert(it.key(), it.value());
        // Removals come after the overrides, so a member named in both ends up absent.
        for (const QString &key : std::as_const(discoveryRemovals))
            document.remove(key);
        send(reply, 200, QJsonDocument(document).toJson());
    } else if (path == base + QStringLiteral("/authorize")) {
        const QUrlQuery query(request.url());
        authorizeRequests << query;
        // The address arrives percent-encoded as a query value and must be decoded fully before it
        // can be parsed as a URL.
        QUrl target(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
        QUrlQuery back;
        // The override applies to error redirects as well as to those with a code.
        const QString state = authorizeStateOverride.isEmpty()
                                  ? query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded)
                                  : authorizeStateOverride;
        if (!authorizeError.isEmpty()) {
            back.addQueryItem(QStringLiteral("error"), authorizeError);
        } else {
            const QString code = QStringLiteral("code-%1").arg(++m_counter);
            // Keeps what the later exchange needs: the challenge and the redirect address to
            // compare, and the nonce to repeat in the ID token.
            m_codes.insert(code, {query.queryItemValue(QStringLiteral("code_challenge")),
                                  query.queryItemValue(QStringLiteral("nonce"), QUrl::FullyDecoded),
                                  target.toString(),
                                  query.queryItemValue(QStringLiteral("client_id"), QUrl::FullyDecoded)});
            back.addQueryItem(QStringLiteral("code"), code);
        }
        back.addQueryItem(QStringLiteral("state"), state);
        // Replaces the whole query, so parameters already in the redirect address are lost.
        target.setQuery(back);
        send(reply, 302, QByteArray(), "text/plain", {{"Location", target.toEncoded()}});
    } else if (path == base + QStringLiteral("/token") && request.method == "POST") {
        const QUrlQuery form(QString::fromUtf8(request.body));
        tokenRequests << form;
        handleToken(reply, form);
    } else if (path == base + QStringLiteral("/userinfo")) {
        ++userinfoRequests;
        const QByteArray authorization = request.headers.value("authorization");
        // "Bearer " is seven characters, hence mid(7). Each access token in the list is accepted,
        // whatever its age.
        if (!authorization.startsWith("Bearer ")
            || !issuedAccessTokens.contains(QString::fromLatin1(authorization.mid(7)))) {
            send(reply, 401, R"({"error":"invalid_token"})");
            return;
        }
        // Setting userinfoSub gives an answer whose subject differs from the one in the ID token.
        QJsonObject details{{QStringLiteral("sub"), userinfoSub.isEmpty() ? subject : userinfoSub},
                            {QStringLiteral("email"), userinfoEmail}};
        send(reply, 200, QJsonDocument(details).toJson());
    } else {
        send(reply, 404, R"({"error":"not_found"})");
    }
}

void FakeIssuer::handleToken(const Reply &reply, const QUrlQuery &form)
{
    const QString grantType = form.queryItemValue(QStringLiteral("grant_type"), QUrl::FullyDecoded);
    if (grantType == QLatin1String("authorization_code")) {
        const QString code = form.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
        // take() removes the code, so it works once, even if the checks below fail. An unknown
        // code yields an empty grant, which the challenge check turns down.
        const CodeGrant grant = m_codes.take(code);
        const QByteArray verifier =
            form.queryItemValue(QStringLiteral("code_verifier"), QUrl::FullyDecoded).toLatin1();
        // PKCE with S256: the SHA-256 of the verifier as unpadded base64url, 43 characters, must
        // equal the challenge sent to the authorize endpoint.
        const QString challenge = QString::fromLatin1(
            QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        const bool ok = !grant.challenge.isEmpty() && challenge == grant.challenge
                        && form.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded)
                               == grant.redirectUri
                        && form.queryItemValue(QStringLiteral("client_id"), QUrl::FullyDecoded)
                               == clientId;
        if (!ok || refuseCodeExchange) {
            send(reply, 400, R"({"error":"invalid_grant"})");
            return;
        }
        send(reply, 200, QJsonDocument(issueTokens(grant.nonce, issueIdToken)).toJson());
        return;
    }
    if (grantType == QLatin1String("refresh_token")) {
        // Counted on arrival, so refused and held renewals are included.
        ++refreshRequests;
        // Runs before the renewal is held or answered, so a change made here, such as setting
        // refuseRefresh, already affects it.
        if (onRefreshRequest)
            onRefreshRequest();
        m_heldRefreshes.append({reply, form});
        // With a barrier of 0 or 1 the first renewal goes straight through. With 2 the first waits
        // (1 < 2) and the second releases both. If too few arrive, those held get no answer.
        if (m_heldRefreshes.size() < refreshBarrier)
            return;
        // Empties the list before answering, so a renewal that arrives later starts a new batch.
        const auto held = std::exchange(m_heldRefreshes, {});
        for (const auto &entry : held)
            answerRefresh(entry.first, entry.second);
        return;
    }
    send(reply, 400, R"({"error":"unsupported_grant_type"})");
}

void FakeIssuer::answerRefresh(const Reply &reply, const QUrlQuery &form)
{
    const QString token = form.queryItemValue(QStringLiteral("refresh_token"), QUrl::FullyDecoded);
    // A known token is spent here, so of two held renewals with the same token the first gets new
    // tokens and the second is refused. With refuseRefresh set, remove() is not reached and the
    // token stays valid.
    if (refuseRefresh || !m_refreshTokens.remove(token)) {
        // Even a delay of 0 answers from the event loop. With `this` as context, the timer does
        // nothing once the issuer is gone.
        QTimer::singleShot(refusalDelayMs, this, [this, reply] {
            send(reply, 400, R"({"error":"invalid_grant","error_description":"refresh token not valid"})");
        });
        return;
    }
    send(reply, 200, QJsonDocument(issueTokens(QString(), issueIdToken)).toJson());
}

} // namespace Instora::Test
