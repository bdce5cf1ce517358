#pragma once

// A small OpenID Connect issuer on 127.0.0.1 for the sign-in tests: discovery, an
// authorize endpoint that redirects straight back with a code, a token endpoint that
// checks PKCE and can rotate or refuse refresh tokens, and userinfo. ID tokens are
// unsigned JWTs.

#include "httptestserver.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include <functional>

namespace Instora::Test {

class FakeIssuer : public QObject
{
    Q_OBJECT
public:
    explicit FakeIssuer(QObject *parent = nullptr);
    // With `https`: served over TLS with a self-signed certificate for 127.0.0.1 made at
    // run time (issuerUrl() is then empty when that failed).
    explicit FakeIssuer(bool https, QObject *parent = nullptr);

    QUrl issuerUrl() const;            // http(s)://127.0.0.1:<port>/oidc
    QString clientId = QStringLiteral("test-client");

    // Discovery.
    QJsonObject discoveryOverrides;    // merged over the document
    QStringList discoveryRemovals;     // members left out
    QByteArray discoveryBody;          // sent as is when not empty

    // Authorization.
    QString authorizeError;            // redirect with this "error" instead of a code
    QString authorizeStateOverride;    // redirect with this state

    // Tokens.
    QString subject = QStringLiteral("subject-1");
    QString idTokenEmail = QStringLiteral("id@example.test");
    bool issueIdToken = true;
    bool issueRefreshToken = true;
    int expiresIn = 3600;
    std::function<void(QJsonObject &claims)> adjustClaims;   // on every ID token
    bool refuseCodeExchange = false;   // answer the code exchange with invalid_grant
    bool omitAccessToken = false;      // token answers without "access_token"
    bool refuseRefresh = false;        // answer every renewal with invalid_grant
    int refreshBarrier = 0;            // hold renewals until this many have arrived
    int refusalDelayMs = 0;            // delay of an invalid_grant answer to a renewal
    std::function<void()> onRefreshRequest;   // called as a renewal arrives

    // UserInfo.
    QString userinfoSub;               // empty: the token's subject
    QString userinfoEmail = QStringLiteral("info@example.test");

    // What happened.
    QList<QUrlQuery> authorizeRequests;
    QList<QUrlQuery> tokenRequests;    // forms of every token request
    int refreshRequests = 0;
    int userinfoRequests = 0;
    QStringList issuedAccessTokens;

    // Makes `token` a refresh token the token endpoint accepts.
    void acceptRefreshToken(const QString &token) { m_refreshTokens.insert(token); }
    bool refreshTokenValid(const QString &token) const { return m_refreshTokens.contains(token); }

    // An unsigned JWT with these claims.
    static QString makeJwt(const QJsonObject &claims);

private:
    using Reply = HttpTestServer::Reply;
    struct CodeGrant
    {
        QString challenge;
        QString nonce;
        QString redirectUri;
        QString clientId;
    };

    void handle(const HttpRequest &request, const Reply &reply);
    void handleToken(const Reply &reply, const QUrlQuery &form);
    void answerRefresh(const Reply &reply, const QUrlQuery &form);
    void send(const Reply &reply, int status, const QByteArray &body,
              const QByteArray &contentType = "application/json",
              const QList<QPair<QByteArray, QByteArray>> &headers = {});
    QJsonObject issueTokens(const QString &nonce, bool withIdToken);

    bool makeCertificate();

    HttpTestServer m_server;
    bool m_https = false;
    QHash<QString, CodeGrant> m_codes;
    QSet<QString> m_refreshTokens;
    QList<QPair<Reply, QUrlQuery>> m_heldRefreshes;
    int m_counter = 0;
};

} // namespace Instora::Test
