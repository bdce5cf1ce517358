#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <memory>

namespace Instora::Auth {

// The tokens of one browser sign-in.
struct OidcTokens
{
    QString accessToken;
    QString refreshToken;
    QString idToken;
    QDateTime expiresAt;        // invalid when the issuer gave no expiry
    QString tokenType;          // "bearer"
    QString sub;
    QString issuer;             // no trailing slash
};

class OrvoCredentialStoragePrivate;

// The per-user store of account credentials, shared by every process of the user
// through one INI file and its lock file. Token values are kept out of the INI file
// (see SecretBackend); everything else is in it. Each object keeps its own copy in
// memory: it reads the file when told to and writes only under the lock file.
class OrvoCredentialStorage : public QObject
{
    Q_OBJECT
public:
    explicit OrvoCredentialStorage(QObject *parent = nullptr);
    // A store on another settings file (the developer tool's --settings).
    explicit OrvoCredentialStorage(const QString &settingsPath, QObject *parent = nullptr);
    ~OrvoCredentialStorage() override;

    static QString defaultSettingsPath();
    QString settingsPath() const;

    bool loadSettings();
    bool reloadOidcGroup();
    bool saveOidcTokens();
    bool saveRenewedOidcTokens(const QString &expectedRefreshToken);
    bool storeOidcTokens(const OidcTokens &tokens);
    bool storeRenewedOidcTokens(const OidcTokens &tokens, const QString &expectedRefreshToken);
    bool clearOidcTokens();
    bool savePersonalAccessToken();
    bool clearPersonalAccessToken();

    QString errorString() const;

    OidcTokens oidcTokens() const;
    QString oidcAccessToken() const;
    QString oidcRefreshToken() const;
    QString oidcSub() const;
    QString oidcIssuer() const;
    bool isOidcAccessTokenExpired() const;

    QString accountEmail() const;
    void setAccountEmail(const QString &email);
    QString personalAccessToken() const;
    void setPersonalAccessToken(const QString &token);

    // How long a write waits for the lock file (10000 ms). A seam for tests.
    static void setLockTimeoutMs(int milliseconds);
    static int lockTimeoutMs();

private:
    std::unique_ptr<OrvoCredentialStoragePrivate> d;
};

} // namespace Instora::Auth

Q_DECLARE_METATYPE(Instora::Auth::OidcTokens)
