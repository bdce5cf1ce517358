#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>

namespace Instora::Auth {
class OidcAuthenticator;
class OrvoCredentialStorage;
} // namespace Instora::Auth

namespace Instora::App {

// The wizard's browser sign-in to the account service (QML type "OidcAccountModel"):
// starts an OpenID Connect login, opens its authorization page, marks it stalled after
// a while without an answer and abandons it after ten minutes, reports success with the
// account's e-mail address, signs out and opens the troubleshooting page. Runs on the
// main thread; its authenticator and credential storage are its children.
class OidcAccountModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString email READ email NOTIFY emailChanged)
    Q_PROPERTY(bool stalled READ stalled NOTIFY stalledChanged)
    Q_PROPERTY(QString authorizationUrl READ authorizationUrl NOTIFY authorizationUrlChanged)
    // The host of the account service the sign-in opens, for the login page's text.
    Q_PROPERTY(QString signInHost READ signInHost CONSTANT)

public:
    enum class State { Auth = 0, WaitingForBrowser = 1, LoggedIn = 2, Error = 3 };
    Q_ENUM(State)

    // What a test replaces; an unset member keeps the program's own behaviour.
    struct Seams
    {
        std::function<void(const QUrl &)> urlOpener;
        std::function<void()> windowRaiser;
        // Makes the authenticator of one sign-in on the given storage, as a child of the
        // given parent.
        std::function<Auth::OidcAuthenticator *(Auth::OrvoCredentialStorage *, QObject *)> authenticatorFactory;
        int stallIntervalMs = 25000;
        int expiryIntervalMs = 600000;
    };

    explicit OidcAccountModel(QObject *parent = nullptr);
    explicit OidcAccountModel(const Seams &seams, QObject *parent = nullptr);
    ~OidcAccountModel() override;

    State state() const { return m_state; }
    QString email() const { return m_email; }
    bool stalled() const { return m_stalled; }
    QString authorizationUrl() const;
    QString signInHost() const;

    Q_INVOKABLE void startLogin();
    Q_INVOKABLE void reopenBrowser();
    Q_INVOKABLE void cancelLogin();
    Q_INVOKABLE void signOut();
    // In Auth: a sign-in stored by an earlier run (a refresh token from the configured
    // issuer) makes the model LoggedIn with its e-mail address, so a restart does not ask
    // for the browser again. True when it did.
    Q_INVOKABLE bool restoreStoredSignIn();
    Q_INVOKABLE void openTroubleshooting();

    // The troubleshooting page: https, the support host, "/troubleshoot".
    static QUrl troubleshootingUrl();

public Q_SLOTS:
    void handleLoginSucceeded(const QString &email);
    void handleLoginFailed(const QString &errorString);

Q_SIGNALS:
    void stateChanged();
    void emailChanged();
    void stalledChanged();
    void authorizationUrlChanged();
    void loginSucceeded();
    void loginFailed(const QString &errorString);
    void signOutFailed(const QString &errorString);

private:
    void enterState(State state);
    void setStalled(bool stalled);
    void setEmail(const QString &email);
    void discardAuthenticator();
    void startTimers();
    void onAuthorizationUrlReady(const QUrl &url);
    void onAuthenticatorSucceeded();
    void onAuthenticatorFailed(const QString &message);
    void onStallTimeout();
    void onExpiryTimeout();
    void failToStart();
    static void raiseWindow();

    std::function<void(const QUrl &)> m_urlOpener;
    std::function<void()> m_windowRaiser;
    std::function<Auth::OidcAuthenticator *(Auth::OrvoCredentialStorage *, QObject *)> m_authenticatorFactory;
    QUrl m_authorizationUrl;
    QTimer m_stallTimer;
    QTimer m_expiryTimer;
    Auth::OidcAuthenticator *m_authenticator = nullptr;
    Auth::OrvoCredentialStorage *m_storage = nullptr;
    State m_state = State::Auth;
    QString m_email;
    bool m_stalled = false;
};

} // namespace Instora::App
