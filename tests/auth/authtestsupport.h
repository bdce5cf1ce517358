#pragma once

// Helpers shared by the account-login suites.

#include "auth/oidcauthenticator.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace Instora::Test {

// GET `url` the way a browser would (following redirects); returns the final body.
QByteArray fetchLikeBrowser(const QUrl &url, QUrl *finalUrl = nullptr);

// The end of one authenticator operation.
struct AuthOutcome
{
    bool finished = false;
    bool succeeded = false;
    Auth::OidcAuthenticator::Error error = Auth::OidcAuthenticator::Cancelled;
    QString message;
    int emissions = 0;        // succeeded + failed emissions seen
    QUrl authorizationUrl;    // as the authenticator reported it
    QByteArray page;          // what the loopback listener answered the browser
};

// Runs login() (playing the browser when the authorization URL arrives) or refresh()
// and waits for the outcome; `started` receives the call's result.
AuthOutcome runLogin(Auth::OidcAuthenticator &authenticator, bool *started = nullptr);
AuthOutcome runRefresh(Auth::OidcAuthenticator &authenticator, bool *started = nullptr);

// The file the test's token values go to, kept out of the INI file.
QString secretFileOf(const QString &settingsPath);

// The permission bits of a file or folder (-1 when it is missing).
int fileMode(const QString &path);

// Makes this process (and the children it starts) keep token values in the file.
void useSecretFile();

} // namespace Instora::Test
