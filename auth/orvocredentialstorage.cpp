#include "auth/orvocredentialstorage.h"

#include "auth/authlogging.h"
#include "auth/secretbackend.h"
#include "core/keptfile.h"
#include "core/regularfile.h"
#include "core/runonce.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>

#include <atomic>

#include <fcntl.h>
#include <unistd.h>

namespace Instora::Auth {

namespace {

const QString OidcGroup = QStringLiteral("auth/oidc_pkce");
const QString AccountGroup = QStringLiteral("auth/orvoaccount");
const QString PatGroup = QStringLiteral("auth/pat");

const QString AccessTokenKey = QStringLiteral("auth/oidc_pkce/access_token");
const QString RefreshTokenKey = QStringLiteral("auth/oidc_pkce/refresh_token");
const QString IdTokenKey = QStringLiteral("auth/oidc_pkce/id_token");
const QString ExpiresAtKey = QStringLiteral("auth/oidc_pkce/expires_at");
const QString TokenTypeKey = QStringLiteral("auth/oidc_pkce/token_type");
const QString SubKey = QStringLiteral("auth/oidc_pkce/sub");
const QString IssuerKey = QStringLiteral("auth/oidc_pkce/issuer");
const QString EmailKey = QStringLiteral("auth/orvoaccount/email");
const QString PatKey = QStringLiteral("auth/pat/access_token");

const QStringList OidcSecretKeys = {AccessTokenKey, RefreshTokenKey, IdTokenKey};

// Which secret store holds a group's token values: the stores differ between sessions
// (a desktop with the Secret Service, a terminal without a session bus), and a process
// must neither miss nor duplicate values kept in the other one.
const QString OidcStoreKey = QStringLiteral("auth/oidc_pkce/token_store");
const QString PatStoreKey = QStringLiteral("auth/pat/token_store");

std::atomic<int> s_lockTimeoutMs{10000};

QString tr(const char *text)
{
    return QCoreApplication::translate("Instora::Auth::OrvoCredentialStorage", text);
}

constexpr QFileDevice::Permissions OwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

QString formatExpiry(const QDateTime &expiresAt)
{
    if (!expiresAt.isValid())
        return QString();
    return expiresAt.toUTC().toString(Qt::ISODate);
}

QDateTime parseExpiry(const QString &text)
{
    if (text.isEmpty())
        return QDateTime();
    return QDateTime::fromString(text, Qt::ISODate);
}

} // namespace

class OrvoCredentialStoragePrivate
{
public:
    QString settingsPath;
    QString errorString;
    QString accountEmail;
    OidcTokens tokens;
    QString personalAccessToken;

    enum class ChangeResult { Written, Kept, Failed };
    bool storeUnreachable = false;   // the last secret read met a store not reachable here

    static QString storeKeyFor(const QString &key)
    {
        return key == PatKey ? PatStoreKey : OidcStoreKey;
    }

    static QString unreachableMessage()
    {
        return tr("signed in, but the secret store is not available here");
    }

    bool fail(const QString &message, bool log = true)
    {
        errorString = message;
        if (log)
            qCWarning(lcAuth).noquote() << message;
        return false;
    }

    // Reads a secret key: a value still standing in the INI file (older layout) wins,
    // then the secret store.
    bool readSecrets(QSettings &settings, const QStringList &keys,
                     QHash<QString, QString> *values)
    {
        QStringList missing;
        for (const QString &key : keys) {
            const QString clear = settings.value(key).toString();
            if (clear.isEmpty())
                missing << key;
            else
                values->insert(key, clear);
        }
        if (missing.isEmpty())
            return true;
        const std::shared_ptr<SecretBackend> backend =
            secretBackendFor(settings.value(storeKeyFor(keys.value(0))).toString());
        if (!backend) {
            storeUnreachable = true;
            return false;
        }
        QString reason;
        if (!backend->load(settingsPath, missing, values, &reason)) {
            qCWarning(lcAuth).noquote() << "Cannot read the stored tokens:" << reason;
            return false;
        }
        return true;
    }

    bool readOidc(QSettings &settings)
    {
        QHash<QString, QString> secrets;
        const bool secretsRead = readSecrets(settings, OidcSecretKeys, &secrets);
        tokens.accessToken = secrets.value(AccessTokenKey);
        tokens.refreshToken = secrets.value(RefreshTokenKey);
        tokens.idToken = secrets.value(IdTokenKey);
        tokens.expiresAt = parseExpiry(settings.value(ExpiresAtKey).toString());
        tokens.tokenType = settings.value(TokenTypeKey).toString();
        tokens.sub = settings.value(SubKey).toString();
        tokens.issuer = settings.value(IssuerKey).toString();
        accountEmail = settings.value(EmailKey).toString();
        return secretsRead;
    }

    bool readPat(QSettings &settings)
    {
        QHash<QString, QString> secrets;
        const bool secretsRead = readSecrets(settings, {PatKey}, &secrets);
        personalAccessToken = secrets.value(PatKey);
        return secretsRead;
    }

    QString lockPath() const { return settingsPath + QStringLiteral(".auth.lock"); }

    // The lock was not had: another process keeps it, or (said with what it is, since no
    // other process holds anything) something that is no file stands where it goes.
    QString lockFailureMessage(const Core::LockFile &lock) const
    {
        if (lock.failure() == Core::LockFile::Failure::HeldByAnother || !Core::holdsNoRegularFile(lock.fileName()))
            return tr("Cannot lock settings file: %1").arg(settingsPath);
        return tr("Cannot lock settings file: %1: %2").arg(settingsPath, lock.errorString());
    }

    bool read(bool withPat)
    {
        if (!QFileInfo::exists(settingsPath))
            return fail(tr("Cannot find settings file: %1").arg(settingsPath), false);
        // Only a regular file of a sane size is read: a FIFO or a device in its place
        // must not hang or flood the program.
        const Core::KeptFile found = Core::inspectIniFile(settingsPath, Core::MaxSettingsFileBytes);
        if (found.isDamaged()) {
            if (withPat) {
                accountEmail.clear();
                tokens = OidcTokens();
                personalAccessToken.clear();
            }
            qCCritical(lcAuth).noquote() << tr("Cannot read settings file %1: %2.").arg(settingsPath, found.reason);
            return fail(tr("Cannot read settings file: %1").arg(settingsPath), false);
        }
        // A save writes the secret store and then the INI file; only under the lock do
        // both belong to the same save. An account that cannot create the lock file
        // next to the settings file reads without it (and cannot read a private file
        // of another account anyway).
        // Something in the lock file's place that is no file is refused at once, never
        // waited on.
        Core::LockFile lock(lockPath());
        if (!Core::lockSharedState(lock, s_lockTimeoutMs.load()))
            return fail(lockFailureMessage(lock));
        const auto unlock = qScopeGuard([&lock] { lock.unlock(); });
        bool secretsRead = true;
        storeUnreachable = false;
        QSettings::Status status;
        {
            QSettings settings(settingsPath, QSettings::IniFormat);
            secretsRead = readOidc(settings) && secretsRead;
            if (withPat)
                secretsRead = readPat(settings) && secretsRead;
            status = settings.status();
        }
        if (status == QSettings::NoError && storeUnreachable) {
            // Not signed out: what the settings file holds stays, the tokens are missing.
            return fail(unreachableMessage());
        }
        if (status != QSettings::NoError || !secretsRead) {
            if (withPat) {
                accountEmail.clear();
                tokens = OidcTokens();
                personalAccessToken.clear();
            }
            return fail(tr("Cannot read settings file: %1").arg(settingsPath));
        }
        errorString.clear();
        return true;
    }

    bool restrictPermissions()
    {
        if (!QFile::setPermissions(settingsPath, OwnerOnly))
            return fail(tr("Cannot restrict permissions of settings file: %1").arg(settingsPath));
        return true;
    }

    // The write protocol: folder, lock, mode 0600, change, flush, mode 0600 again.
    template<typename Change>
    bool write(Change change)
    {
        Core::LockFile lock(lockPath());
        const QString folder = QFileInfo(settingsPath).absolutePath();
        if (!QDir().mkpath(folder))
            return fail(tr("Cannot create directory: %1").arg(folder));
        if (!Core::acquirePolling(lock, s_lockTimeoutMs.load()))
            return fail(lockFailureMessage(lock));
        const auto unlock = qScopeGuard([&lock] { lock.unlock(); });

        // Before anything is stored anywhere: a damaged file is kept aside (and said so),
        // and nothing is written through a link to something that is not a regular file.
        QString refusal;
        if (!Core::prepareIniFileWrite(settingsPath,
                                        Core::inspectIniFile(settingsPath, Core::MaxSettingsFileBytes), &refusal))
            return fail(tr("Cannot write settings file: %1").arg(refusal));

        if (QFileInfo::exists(settingsPath)) {
            if (!restrictPermissions())
                return false;
        } else {
            const int fd = ::open(QFile::encodeName(settingsPath).constData(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0)
                return fail(tr("Cannot restrict permissions of settings file: %1").arg(settingsPath));
            ::close(fd);
        }

        ChangeResult result;
        QSettings::Status status;
        {
            QSettings settings(settingsPath, QSettings::IniFormat);
            result = change(settings);
            if (result == ChangeResult::Written)
                settings.sync();
            status = settings.status();
        }
        if (result == ChangeResult::Failed)
            return false;
        if (result == ChangeResult::Kept) {
            errorString.clear();
            return true;
        }
        if (status != QSettings::NoError)
            return fail(tr("Failed to write settings file: %1").arg(settingsPath));
        if (!restrictPermissions())
            return false;
        errorString.clear();
        return true;
    }

    // Writes token values into the store that holds the group's values already (this
    // process's own for a group that has none yet) and records it; a store that cannot
    // be reached here is never replaced by another behind the user's back.
    bool storeSecrets(QSettings &settings, const QHash<QString, QString> &changes)
    {
        const QString storeKey = storeKeyFor(changes.cbegin().key());
        const std::shared_ptr<SecretBackend> backend = secretBackendFor(settings.value(storeKey).toString());
        if (!backend)
            return fail(unreachableMessage());
        QString reason;
        if (!backend->store(settingsPath, changes, &reason)) {
            qCWarning(lcAuth).noquote() << "Cannot store the tokens:" << reason;
            // Said with its reason: a token file in a state the user must mend is named.
            fail(tr("Cannot store the tokens: %1").arg(reason), false);
            return false;
        }
        settings.setValue(storeKey, backend->name());
        return true;
    }

    ChangeResult writeOidc(QSettings &settings)
    {
        if (!storeSecrets(settings, {{AccessTokenKey, tokens.accessToken},
                           {RefreshTokenKey, tokens.refreshToken},
                           {IdTokenKey, tokens.idToken}}))
            return ChangeResult::Failed;
        for (const QString &key : OidcSecretKeys)
            settings.remove(key);   // a value left in the clear by an older layout
        settings.setValue(ExpiresAtKey, formatExpiry(tokens.expiresAt));
        settings.setValue(TokenTypeKey, tokens.tokenType);
        settings.setValue(SubKey, tokens.sub);
        settings.setValue(IssuerKey, tokens.issuer);
        settings.setValue(EmailKey, accountEmail);
        return ChangeResult::Written;
    }
};

OrvoCredentialStorage::OrvoCredentialStorage(QObject *parent)
    : OrvoCredentialStorage(defaultSettingsPath(), parent)
{
}

OrvoCredentialStorage::OrvoCredentialStorage(const QString &settingsPath, QObject *parent)
    : QObject(parent), d(std::make_unique<OrvoCredentialStoragePrivate>())
{
    d->settingsPath = settingsPath;
}

OrvoCredentialStorage::~OrvoCredentialStorage() = default;

QString OrvoCredentialStorage::defaultSettingsPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
           + QStringLiteral("/Orvo/Orvo.ini");
}

QString OrvoCredentialStorage::settingsPath() const
{
    return d->settingsPath;
}

bool OrvoCredentialStorage::loadSettings()
{
    d->accountEmail.clear();
    d->tokens = OidcTokens();
    d->personalAccessToken.clear();
    return d->read(true);
}

bool OrvoCredentialStorage::reloadOidcGroup()
{
    return d->read(false);
}

bool OrvoCredentialStorage::saveOidcTokens()
{
    return d->write([this](QSettings &settings) { return d->writeOidc(settings); });
}

bool OrvoCredentialStorage::saveRenewedOidcTokens(const QString &expectedRefreshToken)
{
    using Result = OrvoCredentialStoragePrivate::ChangeResult;
    return d->write([this, &expectedRefreshToken](QSettings &settings) {
        d->storeUnreachable = false;
        QHash<QString, QString> stored;
        const bool secretsRead = d->readSecrets(settings, {RefreshTokenKey}, &stored);
        if (settings.status() != QSettings::NoError || !secretsRead) {
            d->fail(d->storeUnreachable ? d->unreachableMessage()
                                        : tr("Cannot read settings file: %1").arg(d->settingsPath));
            return Result::Failed;
        }
        if (stored.value(RefreshTokenKey) == expectedRefreshToken)
            return d->writeOidc(settings);
        qCInfo(lcAuth) << "Newer tokens were stored during the renewal, discarding the renewed"
                          " tokens.";
        d->readOidc(settings);
        return Result::Kept;
    });
}

bool OrvoCredentialStorage::storeOidcTokens(const OidcTokens &tokens)
{
    const OidcTokens previous = d->tokens;
    d->tokens = tokens;
    if (saveOidcTokens())
        return true;
    d->tokens = previous;
    return false;
}

bool OrvoCredentialStorage::storeRenewedOidcTokens(const OidcTokens &tokens,
                                                   const QString &expectedRefreshToken)
{
    const OidcTokens previous = d->tokens;
    d->tokens = tokens;
    if (saveRenewedOidcTokens(expectedRefreshToken))
        return true;
    d->tokens = previous;
    return false;
}

bool OrvoCredentialStorage::clearOidcTokens()
{
    using Result = OrvoCredentialStoragePrivate::ChangeResult;
    const bool ok = d->write([this](QSettings &settings) {
        if (!d->storeSecrets(settings, {{AccessTokenKey, QString()},
                              {RefreshTokenKey, QString()},
                              {IdTokenKey, QString()}}))
            return Result::Failed;
        settings.remove(OidcGroup);
        settings.remove(AccountGroup);
        return Result::Written;
    });
    if (ok) {
        d->accountEmail.clear();
        d->tokens = OidcTokens();
    }
    return ok;
}

bool OrvoCredentialStorage::savePersonalAccessToken()
{
    using Result = OrvoCredentialStoragePrivate::ChangeResult;
    return d->write([this](QSettings &settings) {
        if (!d->storeSecrets(settings, {{PatKey, d->personalAccessToken}}))
            return Result::Failed;
        settings.remove(PatKey);   // a value left in the clear by an older layout
        return Result::Written;
    });
}

bool OrvoCredentialStorage::clearPersonalAccessToken()
{
    using Result = OrvoCredentialStoragePrivate::ChangeResult;
    const bool ok = d->write([this](QSettings &settings) {
        if (!d->storeSecrets(settings, {{PatKey, QString()}}))
            return Result::Failed;
        settings.remove(PatGroup);
        return Result::Written;
    });
    if (ok)
        d->personalAccessToken.clear();
    return ok;
}

QString OrvoCredentialStorage::errorString() const
{
    return d->errorString;
}

OidcTokens OrvoCredentialStorage::oidcTokens() const
{
    return d->tokens;
}

QString OrvoCredentialStorage::oidcAccessToken() const
{
    return d->tokens.accessToken;
}

QString OrvoCredentialStorage::oidcRefreshToken() const
{
    return d->tokens.refreshToken;
}

QString OrvoCredentialStorage::oidcSub() const
{
    return d->tokens.sub;
}

QString OrvoCredentialStorage::oidcIssuer() const
{
    return d->tokens.issuer;
}

bool OrvoCredentialStorage::isOidcAccessTokenExpired() const
{
    if (!d->tokens.expiresAt.isValid())
        return true;
    return d->tokens.expiresAt <= QDateTime::currentDateTimeUtc().addSecs(30);
}

QString OrvoCredentialStorage::accountEmail() const
{
    return d->accountEmail;
}

void OrvoCredentialStorage::setAccountEmail(const QString &email)
{
    d->accountEmail = email;
}

QString OrvoCredentialStorage::personalAccessToken() const
{
    return d->personalAccessToken;
}

void OrvoCredentialStorage::setPersonalAccessToken(const QString &token)
{
    d->personalAccessToken = token;
}

void OrvoCredentialStorage::setLockTimeoutMs(int milliseconds)
{
    s_lockTimeoutMs.store(milliseconds);
}

int OrvoCredentialStorage::lockTimeoutMs()
{
    return s_lockTimeoutMs.load();
}

} // namespace Instora::Auth
