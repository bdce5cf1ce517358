/*
 * Decides for each request which token the client may send. prepare() reloads the store, renews an
 * expired login token through the OidcAuthenticator and calls back; bearerToken() then only reads
 * what the store holds. Requests that arrive during a renewal are kept in waiting and answered
 * together by finish(), so one renewal serves them all.
 */
#include "auth/bearertokenprovider.h"

#include "auth/authlogging.h"
#include "auth/oidcauthenticator.h"
#include "auth/orvocredentialstorage.h"

#include <QCoreApplication>
#include <QList>
#include <QPointer>

namespace Instora::Auth {

class BearerTokenProviderPrivate
{
public:
    BearerTokenProvider *q;
    QPointer<OrvoCredentialStorage> storage;
    OidcAuthenticator *authenticator = nullptr;
    QList<BearerTokenProvider::Callback> waiting;

    // storage and authenticator must be set; prepare() tests both before calling this. Tokens from
    // another issuer are not renewed, as the authenticator would refuse them.
    bool needsRenewal() const
    {
        return !storage->oidcRefreshToken().isEmpty()
               && (storage->oidcAccessToken().isEmpty() || storage->isOidcAccessTokenExpired())
               && authenticator->acceptsIssuer(storage->oidcIssuer());
    }

    bool hasUsableAccessToken() const
    {
        if (!storage || !authenticator || storage->oidcAccessToken().isEmpty()
            || storage->isOidcAccessTokenExpired())
            return false;
        if (!authenticator->acceptsIssuer(storage->oidcIssuer())) {
            qCWarning(lcAuth) << "Skipping the login access token: it was issued by another"
                                 " issuer than the current one.";
            return false;
        }
        return true;
    }

    void finish(const QString &error)
    {
        // Of the two single-shot connections prepare() made, at most one has fired; the other
        // would still be there at the next renewal.
        QObject::disconnect(authenticator, nullptr, q, nullptr);
        if (!error.isEmpty())
            qCWarning(lcAuth).noquote() << error;
        // The list is emptied before the calls, so a callback may call prepare() again without
        // changing the list being walked.
        const QList<BearerTokenProvider::Callback> callbacks = std::exchange(waiting, {});
        for (const auto &callback : callbacks)
            callback(error);
    }
};

BearerTokenProvider::BearerTokenProvider(OrvoCredentialStorage *storage,
                                         QNetworkAccessManager *manager, QObject *parent)
    : QObject(parent), d(std::make_unique<BearerTokenProviderPrivate>())
{
    d->q = this;
    d->storage = storage;
    if (storage)
        d->authenticator = new OidcAuthenticator(storage, manager, this);
}

BearerTokenProvider::~BearerTokenProvider()
{
    // The authenticator goes with us and reports nothing; the waiting callbacks are
    // dropped uncalled.
    if (d->authenticator)
        QObject::disconnect(d->authenticator, nullptr, this, nullptr);
}

void BearerTokenProvider::prepare(Callback callback)
{
    if (!d->authenticator || !d->storage) {
        callback(QString());
        return;
    }
    // While a renewal runs, the store is left as it is and the callback just joins the queue.
    if (!d->authenticator->isActive()) {
        d->storage->loadSettings();   // a missing file leaves everything empty
        if (!d->needsRenewal()) {
            callback(QString());
            return;
        }
    }
    d->waiting.append(std::move(callback));
    if (d->authenticator->isActive())
        return;

    connect(
        d->authenticator, &OidcAuthenticator::succeeded, this,
        [this] {
            // Success can also mean another process's tokens, and a new token may have no lifetime
            // left, so the store is asked.
            if (!d->storage || d->storage->oidcAccessToken().isEmpty()
                || d->storage->isOidcAccessTokenExpired())
                d->finish(tr("The renewed Orvo account login has already expired. Log in again."));
            else
                d->finish(QString());
        },
        Qt::SingleShotConnection);
    connect(
        d->authenticator, &OidcAuthenticator::failed, this,
        [this](OidcAuthenticator::Error, const QString &message) {
            if (d->storage && !d->storage->personalAccessToken().isEmpty()) {
                qCDebug(lcAuth).noquote()
                    << "Renewing the login access token failed, falling back to the PAT:" << message;
                // An empty error lets the request go ahead: the login token is missing or expired,
                // so bearerToken() picks the personal access token.
                d->finish(QString());
            } else {
                d->finish(tr("Cannot renew the Orvo account login: %1 Log in again.").arg(message));
            }
        },
        Qt::SingleShotConnection);
    if (!d->authenticator->refresh())
        d->finish(tr("Cannot start the OIDC token renewal: an operation is already in progress."));
}

// Neither reloads nor renews, so call it after prepare() has called back. An empty text means that
// there is no token to send.
QString BearerTokenProvider::bearerToken() const
{
    if (d->hasUsableAccessToken()) {
        qCDebug(lcAuth) << "Authenticating with the login access token";
        return d->storage->oidcAccessToken();
    }
    if (d->storage) {
        const QString token = d->storage->personalAccessToken();
        if (!token.isEmpty())
            qCDebug(lcAuth) << "Authenticating with the personal access token";
        return token;
    }
    return QString();
}

} // namespace Instora::Auth
