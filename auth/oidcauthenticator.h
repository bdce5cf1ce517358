#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

QT_BEGIN_NAMESPACE
class QNetworkAccessManager;
QT_END_NAMESPACE

namespace Instora::Auth {

class OrvoCredentialStorage;

// "ORVO_ACCOUNT_OIDC_ISSUER_URL": replaces the built-in issuer when set (even empty).
extern const char scEnvOidcIssuerUrl[];
// "ORVO_ACCOUNT_PERSONAL_ACCESS_TOKEN": a personal access token for the command line.
extern const char scEnvPersonalAccessToken[];
// The scopes every sign-in asks for.
extern const char scOidcScopes[];

struct OidcClientConfig
{
    QUrl issuerUrl;
    QString clientId;
    QString scopes;
    QString prompt;
    QString resource;

    static OidcClientConfig defaultConfig();
};

// The claims of a compact JWT (not verified); empty when the text is not one.
QJsonObject decodeJwtPayload(const QString &token);

class OidcAuthenticatorPrivate;

// Signs the user in to the account service in the system browser (OpenID Connect,
// authorization code with PKCE, loopback redirect) and renews the tokens, keeping them
// in the given store. Each accepted operation ends with exactly one succeeded() or
// failed(); destroying the authenticator ends it with neither.
class OidcAuthenticator : public QObject
{
    Q_OBJECT
public:
    enum Error : quint8 {
        Cancelled = 0,
        Network = 1,
        InvalidGrant = 2,
        ServerError = 3,
        InvalidResponse = 4,
        Storage = 5,
        IssuerMismatch = 6,
    };
    Q_ENUM(Error)

    OidcAuthenticator(OrvoCredentialStorage *storage, QNetworkAccessManager *manager = nullptr,
                      QObject *parent = nullptr);
    // With another configuration than defaultConfig() (the developer tool's --client-id).
    OidcAuthenticator(const OidcClientConfig &config, OrvoCredentialStorage *storage,
                      QNetworkAccessManager *manager = nullptr, QObject *parent = nullptr);
    ~OidcAuthenticator() override;

    bool login();
    bool refresh();
    void cancel();
    bool isActive() const;

    bool acceptsIssuer(const QString &issuer) const;
    static bool isAllowedEndpoint(const QUrl &url);

Q_SIGNALS:
    void authorizationUrlReady(const QUrl &url);
    void succeeded();
    void failed(Instora::Auth::OidcAuthenticator::Error error, const QString &message);

private:
    friend class OidcAuthenticatorPrivate;
    std::unique_ptr<OidcAuthenticatorPrivate> d;
};

} // namespace Instora::Auth

Q_DECLARE_METATYPE(Instora::Auth::OidcAuthenticator::Error)
