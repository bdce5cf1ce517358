/*
 * Runs a browser sign-in as a small state machine. Starting one makes a new credential storage and
 * authenticator, waits with two timers running, and opens the authorization address once the
 * authenticator reports it; the wait ends in success, failure, expiry or cancelling. Each change
 * of state goes through enterState, which stops the timers when the wait is over. The address is
 * held only after it passed the endpoint check, so opening it again needs no second check.
 */
#include "app/oidcaccountmodel.h"

#include "auth/oidcauthenticator.h"
#include "auth/orvocredentialstorage.h"
#include "core/logging.h"
#include "core/processutils.h"

#include <QGuiApplication>
#include <QWindow>

namespace Instora::App {

namespace {

// The host macro has to be a string literal: it is joined with its neighbours at compile time.
const QUrl scTroubleshootingUrl(QStringLiteral("https://" INSTORA_SUPPORT_HOST "/troubleshoot"));

} // namespace

OidcAccountModel::OidcAccountModel(QObject *parent) : OidcAccountModel(Seams(), parent) {}

OidcAccountModel::OidcAccountModel(const Seams &seams, QObject *parent)
    : QObject(parent),
      m_urlOpener(seams.urlOpener ? seams.urlOpener : [](const QUrl &url) { Core::openUrl(url); }),
      m_windowRaiser(seams.windowRaiser ? seams.windowRaiser : &OidcAccountModel::raiseWindow),
      m_authenticatorFactory(seams.authenticatorFactory
                                 ? seams.authenticatorFactory
                                 : [](Auth::OrvoCredentialStorage *storage, QObject *owner) {
                                       // The owner becomes the parent, so the model's destruction
                                       // also deletes an authenticator that is still there.
                                       return new Auth::OidcAuthenticator(storage, nullptr, owner);
                                   })
{
    // Each start gives at most one timeout, and starting a running timer begins its interval anew.
    m_stallTimer.setSingleShot(true);
    m_stallTimer.setInterval(seams.stallIntervalMs);
    m_expiryTimer.setSingleShot(true);
    m_expiryTimer.setInterval(seams.expiryIntervalMs);
    connect(&m_stallTimer, &QTimer::timeout, this, &OidcAccountModel::onStallTimeout);
    connect(&m_expiryTimer, &QTimer::timeout, this, &OidcAccountModel::onExpiryTimeout);
}

OidcAccountModel::~OidcAccountModel() = default;

QString OidcAccountModel::authorizationUrl() const
{
    // Percent-encoded, so the text is plain ASCII and can be pasted into a browser; empty while no
    // address is known.
    return QString::fromUtf8(m_authorizationUrl.toEncoded(QUrl::FullyEncoded));
}

QString OidcAccountModel::signInHost() const
{
    return Auth::OidcClientConfig::defaultConfig().issuerUrl.host();
}

QUrl OidcAccountModel::troubleshootingUrl()
{
    return scTroubleshootingUrl;
}

void OidcAccountModel::startLogin()
{
    // The previous authenticator goes before the storage it was made on.
    discardAuthenticator();
    if (m_storage) {
        m_storage->deleteLater();
        m_storage = nullptr;
    }
    setEmail(QString());

    m_storage = new Auth::OrvoCredentialStorage(this);
    m_authenticator = m_authenticatorFactory(m_storage, this);
    connect(m_authenticator, &Auth::OidcAuthenticator::authorizationUrlReady, this,
            &OidcAccountModel::onAuthorizationUrlReady);
    connect(m_authenticator, &Auth::OidcAuthenticator::succeeded, this, &OidcAccountModel::onAuthenticatorSucceeded);
    connect(m_authenticator, &Auth::OidcAuthenticator::failed, this,
            [this](Auth::OidcAuthenticator::Error, const QString &message) { onAuthenticatorFailed(message); });

    // The state, the timers and the connections are in place before login is called, so a signal
    // sent from within that call finds the model already waiting.
    enterState(State::WaitingForBrowser);
    // Needed when a sign-in is started during another: enterState returns early for an unchanged
    // state and would leave the old mark.
    setStalled(false);
    startTimers();
    if (!m_authenticator->login()) {
        enterState(State::Error);
        emit loginFailed(tr("Cannot start the browser sign-in."));
    }
}

// Gives the user the full stall and expiry intervals again, with the same authenticator still
// waiting for the answer.
void OidcAccountModel::reopenBrowser()
{
    if (m_state != State::WaitingForBrowser || m_authorizationUrl.isEmpty())
        return;
    setStalled(false);
    startTimers();
    m_urlOpener(m_authorizationUrl);
}

void OidcAccountModel::cancelLogin()
{
    if (m_state != State::WaitingForBrowser)
        return;
    discardAuthenticator();
    enterState(State::Auth);
}

void OidcAccountModel::signOut()
{
    Auth::OrvoCredentialStorage storage;
    // The stored tokens go first: if that fails, the address and the state stay as they were, and
    // the user still counts as signed in.
    if (!storage.clearOidcTokens()) {
        emit signOutFailed(storage.errorString());
        return;
    }
    setEmail(QString());
    enterState(State::Auth);
}

bool OidcAccountModel::restoreStoredSignIn()
{
    if (m_state != State::Auth)
        return false;
    Auth::OrvoCredentialStorage storage;
    if (!storage.loadSettings() || storage.oidcRefreshToken().isEmpty())
        return false;
    // Tokens of another issuer (a changed configuration) are no sign-in here.
    const QString issuer = Auth::OidcClientConfig::defaultConfig().issuerUrl.toString();
    // A stored issuer that lacks only the final slash is accepted: "a" with "/" added equals a
    // configured "a/".
    if (storage.oidcIssuer() != issuer && storage.oidcIssuer() + QLatin1Char('/') != issuer)
        return false;
    handleLoginSucceeded(storage.accountEmail());
    return true;
}

void OidcAccountModel::openTroubleshooting()
{
    m_urlOpener(scTroubleshootingUrl);
}

void OidcAccountModel::handleLoginSucceeded(const QString &email)
{
    // Set before the state, so that a handler of stateChanged already reads the new address.
    setEmail(email);
    enterState(State::LoggedIn);
    emit loginSucceeded();
}

void OidcAccountModel::handleLoginFailed(const QString &errorString)
{
    enterState(State::Error);
    emit loginFailed(errorString);
}

void OidcAccountModel::enterState(State state)
{
    // Entering the same state again emits nothing; a repeated failure is still reported, since the
    // callers emit loginFailed themselves.
    if (m_state == state)
        return;
    if (state != State::WaitingForBrowser) {
        m_stallTimer.stop();
        m_expiryTimer.stop();
    }
    setStalled(false);
    m_state = state;
    emit stateChanged();
}

void OidcAccountModel::setStalled(bool stalled)
{
    if (m_stalled == stalled)
        return;
    m_stalled = stalled;
    emit stalledChanged();
}

void OidcAccountModel::setEmail(const QString &email)
{
    if (m_email == email)
        return;
    m_email = email;
    emit emailChanged();
}

void OidcAccountModel::discardAuthenticator()
{
    // With the address gone, reopenBrowser has nothing to open until the next sign-in reports its
    // own.
    if (!m_authorizationUrl.isEmpty()) {
        m_authorizationUrl = QUrl();
        emit authorizationUrlChanged();
    }
    if (m_authenticator) {
        // Not cancelled: whatever it reports from now on no longer reaches the model.
        disconnect(m_authenticator, nullptr, this, nullptr);
        // Deleted later, not here: this can run inside a signal of the authenticator itself, as
        // when its address is refused.
        m_authenticator->deleteLater();
        m_authenticator = nullptr;
    }
}

void OidcAccountModel::startTimers()
{
    m_stallTimer.start();
    m_expiryTimer.start();
}

void OidcAccountModel::onAuthorizationUrlReady(const QUrl &url)
{
    // The page is opened in the user's browser: only a sign-in address over https (or
    // http on this machine) is, never another scheme that could run something.
    if (!Auth::OidcAuthenticator::isAllowedEndpoint(url)) {
        // A user name or password in the address stays out of the log.
        qCWarning(lcCore) << "Refusing to open the sign-in page" << url.toString(QUrl::RemoveUserInfo);
        failToStart();
        return;
    }
    if (url != m_authorizationUrl) {
        m_authorizationUrl = url;
        emit authorizationUrlChanged();
    }
    m_urlOpener(url);
}

void OidcAccountModel::onAuthenticatorSucceeded()
{
    // The storage outlives the sign-in until the next start, so the address can be read from it
    // here.
    const QString email = m_storage ? m_storage->accountEmail() : QString();
    handleLoginSucceeded(email);
    m_windowRaiser();
}

void OidcAccountModel::onAuthenticatorFailed(const QString &message)
{
    enterState(State::Error);
    emit loginFailed(message);
    m_windowRaiser();
}

void OidcAccountModel::failToStart()
{
    discardAuthenticator();
    enterState(State::Error);
    emit loginFailed(tr("Cannot start the browser sign-in."));
}

// Only marks the wait as stalled: the authenticator stays connected, and a late answer still signs
// the user in.
void OidcAccountModel::onStallTimeout()
{
    if (m_state != State::WaitingForBrowser)
        return;
    qCInfo(lcCore) << "Browser sign-in has had no response for" << m_stallTimer.interval() << "ms";
    setStalled(true);
}

void OidcAccountModel::onExpiryTimeout()
{
    if (m_state != State::WaitingForBrowser)
        return;
    qCWarning(lcCore) << "Browser sign-in did not complete within" << m_expiryTimer.interval()
                      << "ms, abandoning it";
    // Detached first, so that an answer arriving after the expiry cannot turn Error into LoggedIn.
    discardAuthenticator();
    enterState(State::Error);
    // The 10 is the default expiry interval in minutes (600000 ms / 60000) and has to change with
    // it.
    emit loginFailed(tr("You weren't signed in within %n minute(s), so this link expired.", nullptr, 10));
    m_windowRaiser();
}

// Brings forward the first visible plain window; the exact comparison of the type leaves out
// dialogs and popups.
void OidcAccountModel::raiseWindow()
{
    const QWindowList windows = QGuiApplication::topLevelWindows();
    for (QWindow *window : windows) {
        if (!window->isVisible() || window->type() != Qt::Window)
            continue;
        // Clears the minimized flag alone, so a maximized window comes back maximized.
        if (window->windowStates() & Qt::WindowMinimized)
            window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
        window->raise();
        window->requestActivate();
        // The desktop may refuse the activation; the alert then asks for attention, with 0 meaning
        // until the window becomes active.
        window->alert(0);
        return;
    }
}

} // namespace Instora::App
