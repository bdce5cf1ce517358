/*
 * Runs one login or renewal of an authenticator to its end and records what it reported.
 * runLogin() and runRefresh() share run(), which connects to the signals before it starts the
 * operation, plays the browser through fetchLikeBrowser() once an authorization URL arrives, and
 * spins the event loop until an outcome or a timeout.
 */
#include "authtestsupport.h"

#include "auth/secretbackend.h"

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

namespace Instora::Test {

QByteArray fetchLikeBrowser(const QUrl &url, QUrl *finalUrl)
{
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(QNetworkRequest(url));
    // wait() runs an event loop, so a server in this same thread can answer meanwhile.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(15000);
    if (finalUrl)
        *finalUrl = reply->url();
    const QByteArray body = reply->readAll();
    delete reply;
    return body;
}

namespace {

AuthOutcome run(Auth::OidcAuthenticator &authenticator, bool login, bool *started)
{
    AuthOutcome outcome;
    // Declared after `outcome`, so it is destroyed first and cuts the connections that refer to
    // it.
    QObject context;
    QObject::connect(&authenticator, &Auth::OidcAuthenticator::authorizationUrlReady, &context,
                     [&outcome](const QUrl &url) {
                         outcome.authorizationUrl = url;
                         // Later, from the event loop, as a browser would.
                         QTimer::singleShot(0, [&outcome, url] {
                             outcome.page = fetchLikeBrowser(url);
                         });
                     });
    QObject::connect(&authenticator, &Auth::OidcAuthenticator::succeeded, &context, [&outcome] {
        outcome.finished = true;
        outcome.succeeded = true;
        // Counted apart from `finished`, which would look the same after a second report.
        ++outcome.emissions;
    });
    QObject::connect(&authenticator, &Auth::OidcAuthenticator::failed, &context,
                     [&outcome](Auth::OidcAuthenticator::Error error, const QString &message) {
                         outcome.finished = true;
                         outcome.error = error;
                         outcome.message = message;
                         ++outcome.emissions;
                     });
    // The connections exist by now, so an outcome emitted during the call itself is recorded too.
    const bool accepted = login ? authenticator.login() : authenticator.refresh();
    if (started)
        *started = accepted;
    // A call that was not accepted is not waited for, and `outcome` keeps its defaults.
    if (accepted)
        if (!QTest::qWaitFor([&outcome] { return outcome.finished; }, 20000))
            qWarning("the authenticator reported no outcome in time");
    // Let the browser's fetch (and anything stray) finish.
    QTest::qWait(50);
    return outcome;
}

} // namespace

AuthOutcome runLogin(Auth::OidcAuthenticator &authenticator, bool *started)
{
    return run(authenticator, true, started);
}

AuthOutcome runRefresh(Auth::OidcAuthenticator &authenticator, bool *started)
{
    return run(authenticator, false, started);
}

QString secretFileOf(const QString &settingsPath)
{
    return Auth::SecretFileBackend::fileFor(settingsPath);
}

int fileMode(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // Drops the file type but keeps setuid, setgid and sticky: 0100600 becomes 0600.
    return int(info.st_mode & 07777);
}

void useSecretFile()
{
    // Child processes inherit the changed environment, while the backend set next applies to this
    // process alone.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    Auth::setDefaultSecretBackend(std::make_shared<Auth::SecretFileBackend>());
}

} // namespace Instora::Test
