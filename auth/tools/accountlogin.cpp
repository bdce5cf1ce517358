// account-login: one browser sign-in (or one renewal) against the issuer named by
// ORVO_ACCOUNT_OIDC_ISSUER_URL (else the built-in one), with the project's
// authenticator and a token store on the given settings file. Never prints a token.

#include "auth/oidcauthenticator.h"
#include "auth/orvocredentialstorage.h"
#include "core/logging.h"
#include "core/processutils.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QMetaEnum>
#include <QTextStream>

#include <cstdio>

using namespace Instora;

// Runs one sign-in or renewal from the command line and turns its outcome into text on standard
// output and an exit code. The options pick the settings file, the client identifier and the mode;
// the store is handed to the authenticator, whose signals drive the rest from the event loop. The
// handlers are connected before the operation starts, so that no signal is missed. Success exits
// with 0; a reported failure, or an operation that does not start, exits with 1.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("account-login"));
    Core::setupLogging(Core::LoggingTarget::Console, QString());

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Signs in to the account service in the browser."));
    parser.addHelpOption();
    const QCommandLineOption settingsOption(QStringLiteral("settings"),
                                            QStringLiteral("Token store settings file."),
                                            QStringLiteral("INI"));
    const QCommandLineOption clientIdOption(QStringLiteral("client-id"),
                                            QStringLiteral("Client identifier at the issuer."),
                                            QStringLiteral("ID"));
    const QCommandLineOption refreshOption(QStringLiteral("refresh"),
                                           QStringLiteral("Renew the stored tokens once."));
    parser.addOptions({settingsOption, clientIdOption, refreshOption});
    parser.process(app);

    const QString settingsPath = parser.isSet(settingsOption)
                                     ? parser.value(settingsOption)
                                     : Auth::OrvoCredentialStorage::defaultSettingsPath();
    // Declared before the authenticator, which is given its address, so that it is destroyed after
    // it.
    Auth::OrvoCredentialStorage storage(settingsPath);
    Auth::OidcClientConfig config = Auth::OidcClientConfig::defaultConfig();
    // The override must be in place before the authenticator is built from this configuration.
    if (parser.isSet(clientIdOption))
        config.clientId = parser.value(clientIdOption);
    Auth::OidcAuthenticator authenticator(config, &storage);

    QTextStream out(stdout);
    const bool refresh = parser.isSet(refreshOption);

    QObject::connect(&authenticator, &Auth::OidcAuthenticator::authorizationUrlReady, &app,
                     [&out](const QUrl &url) {
                         // Qt::endl flushes, so the address is on the screen while the event loop
                         // waits. FullyEncoded percent-encodes it, so it can be pasted into a
                         // browser as it stands.
                         out << "Opening the sign-in page in your browser. If it does not open, "
                                "visit:\n  "
                             << url.toString(QUrl::FullyEncoded) << Qt::endl;
                         if (!Core::openUrl(url))
                             out << "Cannot start the browser; open the address above by hand."
                                 << Qt::endl;
                     });
    QObject::connect(&authenticator, &Auth::OidcAuthenticator::succeeded, &app,
                     [&] {
                         // The locals captured by reference stay alive while the handlers run,
                         // because main() remains in exec() until exit() is called.
                         if (refresh) {
                             out << "renewed" << Qt::endl;
                         } else {
                             out << "signed in: issuer=" << storage.oidcIssuer()
                                 << " subject=" << storage.oidcSub()
                                 << " email=" << storage.accountEmail() << Qt::endl;
                         }
                         app.exit(0);
                     });
    QObject::connect(&authenticator, &Auth::OidcAuthenticator::failed, &app,
                     [&](Auth::OidcAuthenticator::Error error, const QString &message) {
                         // valueToKey() gives null for a value the enum does not name; the
                         // fallback below keeps a null pointer out of the stream.
                         const char *key =
                             QMetaEnum::fromType<Auth::OidcAuthenticator::Error>().valueToKey(error);
                         out << (key ? key : "Error") << ": " << message << Qt::endl;
                         app.exit(1);
                     });

    if (refresh)
        storage.loadSettings();   // a missing file is reported by the renewal itself
    const bool started = refresh ? authenticator.refresh() : authenticator.login();
    // Returns without entering the event loop, which would otherwise wait for an exit() call from
    // one of the handlers.
    if (!started) {
        out << "Cannot start: an operation is already in progress." << Qt::endl;
        return 1;
    }
    return app.exec();
}
