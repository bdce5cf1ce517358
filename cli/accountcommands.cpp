// The "login" command: a personal access token, or the browser sign-in.

#include "auth/oidcauthenticator.h"
#include "auth/orvocredentialstorage.h"
#include "cli/clilogging.h"
#include "cli/commandlineinterface.h"
#include "cli/commandparser.h"
#include "cli/interruption_p.h"
#include "cli/terminalio.h"
#include "core/processutils.h"

#include <QByteArray>
#include <QDir>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <termios.h>
#include <unistd.h>

namespace Instora::OrvoCLI {

namespace {

// One line of standard input for the token. Ends early (no value) when an interruption
// has come or the line grows past the input cap.
std::optional<QByteArray> readTokenLine()
{
    QByteArray line;
    for (;;) {
        if (line.size() >= MaxInputLineBytes)
            return std::nullopt;
        char byte = 0;
        const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
        if (got < 0 && errno == EINTR) {
            if (interruptionPending())
                return std::nullopt;
            continue;
        }
        if (got <= 0 || byte == '\n')
            return line;
        line += byte;
    }
}

} // namespace

void CommandLineInterface::login()
{
    if (m_parser.isSet(QStringLiteral("pat")) || !qEnvironmentVariable(Auth::scEnvPersonalAccessToken).isEmpty())
        loginWithPersonalAccessToken();
    else
        loginWithBrowser();
}

void CommandLineInterface::loginWithPersonalAccessToken()
{
    QString token = qEnvironmentVariable(Auth::scEnvPersonalAccessToken);
    const bool fromEnvironment = !token.isEmpty();
    if (token.isEmpty()) {
        writeOut("Personal access token: ");
        const bool terminal = ::isatty(STDIN_FILENO) == 1;
        struct termios saved = {};
        bool echoOff = false;
        std::optional<QByteArray> line;
        {
            std::optional<InterruptibleReads> interruptible;
            if (terminal) {
                if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
                    struct termios hidden = saved;
                    hidden.c_lflag &= ~tcflag_t(ECHO);
                    echoOff = ::tcsetattr(STDIN_FILENO, TCSANOW, &hidden) == 0;
                }
                interruptible.emplace();
            }
            line = readTokenLine();
        }
        if (echoOff)
            ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        const bool interrupted = takeInterruptionFlag();
        writeOut("\n");
        if (interrupted) {
            qCWarning(lcCli) << "Login cancelled.";
            exit(1);
            return;
        }
        // An overlong line is no token.
        token = line ? QString::fromUtf8(*line).trimmed() : QString();
    }
    if (token.isEmpty()) {
        qCWarning(lcCli) << "Cannot store an empty personal access token.";
        exit(1);
        return;
    }
    // A token is one word of printable characters: a control character would travel into
    // the request headers that carry it, and a blank inside a typed line is a typing
    // slip. (A token from the environment is taken as set, blanks and all.)
    const bool typed = !fromEnvironment;
    const bool malformed = std::any_of(token.cbegin(), token.cend(), [typed](QChar c) {
        return c.category() == QChar::Other_Control || (typed && c.isSpace());
    });
    if (malformed) {
        qCWarning(lcCli) << "Cannot store a personal access token that holds white space or control characters.";
        exit(1);
        return;
    }

    Auth::OrvoCredentialStorage storage;
    storage.setPersonalAccessToken(token);
    if (!storage.savePersonalAccessToken()) {
        qCWarning(lcCli).noquote() << "Cannot store the personal access token in" << storage.settingsPath() << ":"
                                   << storage.errorString();
        exit(1);
        return;
    }
    if (!storage.clearOidcTokens()) {
        qCWarning(lcCli).noquote() << "Cannot clear the login tokens from" << storage.settingsPath() << ":"
                                   << storage.errorString();
        exit(1);
        return;
    }
    qCInfo(lcCli) << "Personal access token stored.";
    exit(0);
}

void CommandLineInterface::loginWithBrowser()
{
    delete m_authenticator;
    auto *storage = new Auth::OrvoCredentialStorage(this);
    m_authenticator = new Auth::OidcAuthenticator(storage, nullptr, this);

    connect(m_authenticator, &Auth::OidcAuthenticator::authorizationUrlReady, this, [this](const QUrl &url) {
        qCInfo(lcCli).noquote()
            << "Log in to your Orvo Account in the browser. If it does not open, open this URL:\n"
            << QString::fromUtf8(url.toEncoded(QUrl::FullyEncoded));
        openBrowser(url);
    });
    connect(m_authenticator, &Auth::OidcAuthenticator::succeeded, this, [this, storage] {
        if (!storage->clearPersonalAccessToken())
            qCWarning(lcCli).noquote() << "Cannot clear personal access token from" << storage->settingsPath()
                                       << ":" << storage->errorString();
        qCInfo(lcCli) << "Logged in successfully.";
        exit(0);
    });
    connect(m_authenticator, &Auth::OidcAuthenticator::failed, this,
            [this](Auth::OidcAuthenticator::Error, const QString &message) {
                qCWarning(lcCli).noquote() << "Login failed:" << visibleText(message);
                exit(1);
            });
    if (!m_authenticator->login()) {
        qCWarning(lcCli) << "Cannot start the login: an operation is already in progress.";
        exit(1);
    }
}

void CommandLineInterface::openBrowser(const QUrl &url)
{
    // Only an address of the account service goes to the desktop's handler, and never one
    // that it could read as an option.
    const QString text = QString::fromUtf8(url.toEncoded(QUrl::FullyEncoded));
    const bool allowed = Auth::OidcAuthenticator::isAllowedEndpoint(url) && !text.startsWith(QLatin1Char('-'));
    if (!allowed || !Core::openUrl(url))
        qCWarning(lcCli) << "Cannot open the browser, open the URL above by hand.";
}

} // namespace Instora::OrvoCLI
