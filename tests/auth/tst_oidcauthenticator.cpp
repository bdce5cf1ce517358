// Browser sign-in and renewal against a fake OpenID issuer on 127.0.0.1; the test
// plays the browser by fetching the authorization URL.

#include "authtestsupport.h"
#include "fakeissuer.h"
#include "testsupport.h"

#include "auth/oidcauthenticator.h"
#include "auth/orvocredentialstorage.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslError>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

using namespace Instora;
using Auth::OidcAuthenticator;
using Auth::OidcTokens;
using Auth::OrvoCredentialStorage;
using Test::FakeIssuer;

namespace {

// Taken from the default configuration rather than written out, so the fake issuer and the
// authenticator agree on the ID. The audience cases in loginChecks also build their claims from
// this value.
QString clientId()
{
    return Auth::OidcClientConfig::defaultConfig().clientId;
}

// Points the authenticator at the issuer, as developers and tests do.
void useIssuer(const FakeIssuer &issuer)
{
    // The issuer address reaches the authenticator through the environment, not through a
    // constructor argument. The variable is process-wide, so it outlives the issuer object until
    // cleanup() removes it.
    qputenv(Auth::scEnvOidcIssuerUrl, issuer.issuerUrl().toString().toUtf8());
}

// Call this before a login or a renewal starts. Tests that need a different issuer address
// overwrite the variable afterwards, as two loginChecks cases do.
void prepareIssuer(FakeIssuer &issuer)
{
    issuer.clientId = clientId();
    useIssuer(issuer);
}

// Stores a sign-in whose access token has expired, with a refresh token the issuer knows.
OidcTokens storeExpiredLogin(FakeIssuer &issuer, const QString &settingsPath,
                             const QString &refreshToken = QStringLiteral("refresh-start"))
{
    // The three identity-related fields have to fit the issuer: a different issuer string ends the
    // renewal with IssuerMismatch, and a different subject makes the refreshed ID token fail
    // validation.
    OidcTokens tokens;
    tokens.accessToken = QStringLiteral("access-old");
    tokens.refreshToken = refreshToken;
    tokens.idToken = QStringLiteral("id-old");
    // One minute in the past, so the renewal really has to ask the issuer. With an expiry still
    // ahead, refresh() succeeds from the file alone, as the "fresh" case of refreshStartChecks
    // shows.
    tokens.expiresAt = QDateTime::currentDateTimeUtc().addSecs(-60);
    tokens.tokenType = QStringLiteral("bearer");
    tokens.sub = issuer.subject;
    tokens.issuer = issuer.issuerUrl().toString();
    // The issuer has to know this token before the renewal presents it; otherwise the test would
    // exercise a refusal instead of a rotation.
    issuer.acceptRefreshToken(refreshToken);
    OrvoCredentialStorage store(settingsPath);
    // An address that differs from the issuer's own, so a test can see whether the renewal
    // replaced it: renewalRotatesTokens expects the issuer's address in the file afterwards.
    store.setAccountEmail(QStringLiteral("old@example.test"));
    if (!store.storeOidcTokens(tokens))
        qWarning() << "cannot store" << store.errorString();
    return tokens;
}

// Turns the enum value into its key name through the meta-object system, so a failing child prints
// a readable name instead of a number. A value without a key gives an empty string.
QString childKeyOf(OidcAuthenticator::Error error)
{
    return QString::fromLatin1(QMetaEnum::fromType<OidcAuthenticator::Error>().valueToKey(error));
}

// Child: one renewal on the default store of the shared HOME.
int childRefresh(const QStringList &)
{
    // The child is a process of its own and does not pass through initTestCase(), so it has to
    // select the secret file itself. Without the same choice as the parent it would not look for
    // the tokens where the parent stored them.
    Test::useSecretFile();
    OrvoCredentialStorage store;
    store.loadSettings();
    OidcAuthenticator authenticator(&store);
    const Test::AuthOutcome outcome = Test::runRefresh(authenticator);
    // The parent reads the result from standard output and the exit code. On success the line is
    // "succeeded " followed by the access token now held by the store, which
    // renewalAcrossProcesses compares with the one token the issuer handed out.
    if (outcome.succeeded) {
        Test::printLine("succeeded " + store.oidcAccessToken().toUtf8());
        return 0;
    }
    Test::printLine("failed " + childKeyOf(outcome.error).toUtf8() + ' ' + outcome.message.toUtf8());
    return 1;
}

} // namespace

// Each test builds its own issuer, store and authenticator, runs one operation and then checks
// three sides: the reported outcome, the requests the issuer counted, and often the file as read
// back by a second store object. The settings folder, the path counter and the environment
// variable for the issuer address are what the tests share, so each takes a new path and cleanup()
// clears the variable. A test that starts child processes uses the default settings path instead.
class TestOidcAuthenticator : public QObject
{
    Q_OBJECT

private:
    // Holds the settings files and removes the whole folder when the test object is destroyed.
    QTemporaryDir m_dir;
    // Counts up for the whole run and is never reset, so two tests or two data rows do not share a
    // settings file.
    int m_counter = 0;

    // The first call gives /s1/Orvo.ini below the temporary folder, the second /s2/Orvo.ini.
    // Neither the file nor its folder is created here; the store does that when it first writes.
    // The "no file" case and the nothing-was-stored check in loginChecks depend on the file being
    // absent at this point.
    QString freshSettingsPath()
    {
        return m_dir.path() + QStringLiteral("/s%1/Orvo.ini").arg(++m_counter);
    }

private slots:
    // Runs once before the tests. The secret file must be chosen before a store is used, because
    // the tests inspect that file's permissions and reopen the stored tokens through other store
    // objects.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        Test::useSecretFile();
    }

    // Qt Test runs this after each test function and each data row, also after a failed one. An
    // address left behind would point the next test at an issuer that no longer listens.
    void cleanup()
    {
        qunsetenv(Auth::scEnvOidcIssuerUrl);
    }

    void endpointPolicy_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("https") << "https://id.example.test/oidc" << true;
        QTest::newRow("http loopback v4") << "http://127.0.0.1:8080/oidc" << true;
        QTest::newRow("http loopback 127/8") << "http://127.5.6.7/x" << true;
        QTest::newRow("http loopback v6") << "http://[::1]:9000/x" << true;
        QTest::newRow("http localhost name") << "http://localhost/oidc" << false;
        QTest::newRow("http remote") << "http://id.example.test/oidc" << false;
        QTest::newRow("ftp") << "ftp://127.0.0.1/x" << false;
        QTest::newRow("no host") << "https:///x" << false;
        QTest::newRow("empty") << "" << false;
    }
    void endpointPolicy()
    {
        QFETCH(QString, url);
        QFETCH(bool, allowed);
        QCOMPARE(OidcAuthenticator::isAllowedEndpoint(QUrl(url)), allowed);
    }

    // Encodes claims with a non-ASCII character and expects the identical object back. Malformed
    // input is reported as an empty object: a token needs exactly three parts separated by dots,
    // so "a.b" and "a.b.c.d" fail on the count and "a..c" on its empty middle part.
    void decodesJwtPayload()
    {
        const QJsonObject claims{{QStringLiteral("sub"), QStringLiteral("a\u00e9?>")}};
        QCOMPARE(Auth::decodeJwtPayload(FakeIssuer::makeJwt(claims)), claims);
        QVERIFY(Auth::decodeJwtPayload(QStringLiteral("a.b")).isEmpty());
        QVERIFY(Auth::decodeJwtPayload(QStringLiteral("a.b.c.d")).isEmpty());
        QVERIFY(Auth::decodeJwtPayload(QStringLiteral("a..c")).isEmpty());
        QVERIFY(Auth::decodeJwtPayload(QStringLiteral("a.W1td.c")).isEmpty()); // an array
    }

    // Follows one complete sign-in from the authorization URL through the code exchange to the
    // files on disk, then repeats it on the same authenticator to compare the per-login random
    // values.
    void loginEndToEnd()
    {
        FakeIssuer issuer;
        prepareIssuer(issuer);
        const QString path = freshSettingsPath();
        OrvoCredentialStorage store(path);
        // A personal access token is saved first to prove that storing the sign-in leaves other
        // credentials in the same store alone; it is read back further down.
        store.setPersonalAccessToken(QStringLiteral("pat-kept"));
        QVERIFY(store.savePersonalAccessToken());

        OidcAuthenticator authenticator(&store);
        const Test::AuthOutcome first = Test::runLogin(authenticator);
        QVERIFY2(first.succeeded, qPrintable(first.message));
        QCOMPARE(first.emissions, 1);
        // The apostrophe may arrive as an HTML entity or as a plain character, and both forms are
        // accepted.
        QVERIFY(first.page.contains("You&#39;re signed in") || first.page.contains("You're signed in"));

        // What the authorization request carried.
        QCOMPARE(issuer.authorizeRequests.size(), 1);
        const QUrlQuery query(first.authorizationUrl);
        // Full decoding is needed because values such as the redirect address and the scope list
        // contain characters that may be percent-encoded in the URL. Comparing the encoded form
        // would make the checks depend on how the query was escaped.
        const auto value = [&query](const char *key) {
            return query.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded);
        };
        QCOMPARE(value("response_type"), QStringLiteral("code"));
        QCOMPARE(value("client_id"), clientId());
        QCOMPARE(value("code_challenge_method"), QStringLiteral("S256"));
        // An S256 challenge is a SHA-256 hash in unpadded base64url: 32 bytes are 256 bits, at 6
        // bits per character that makes 42.67, rounded up to 43. A length of 44 would mean that
        // padding was left on.
        QCOMPARE(value("code_challenge").size(), 43);
        QCOMPARE(value("scope"), QString::fromLatin1(Auth::scOidcScopes));
        QCOMPARE(value("prompt"), QStringLiteral("consent"));
        QCOMPARE(value("resource"), Auth::OidcClientConfig::defaultConfig().resource);
        // The port is matched as any number because the listener's port is not known beforehand.
        // The host has to be the literal address, and the pattern is anchored at both ends so
        // nothing may follow the path.
        QVERIFY(QRegularExpression(QStringLiteral("^http://127\\.0\\.0\\.1:\\d+/callback$"))
                    .match(value("redirect_uri")).hasMatch());
        // State and nonce are random, so just a minimum length can be checked here. That they
        // change between logins is checked at the end of this test.
        QVERIFY(value("state").size() >= 22);
        QVERIFY(value("nonce").size() >= 22);
        // The code exchange proved the verifier: 43 characters.
        QCOMPARE(issuer.tokenRequests.size(), 1);
        QCOMPARE(issuer.tokenRequests.first()
                     .queryItemValue(QStringLiteral("code_verifier"), QUrl::FullyDecoded).size(), 43);

        // What the store holds.
        QCOMPARE(store.accountEmail(), issuer.idTokenEmail);
        QCOMPARE(store.oidcSub(), issuer.subject);
        QCOMPARE(store.oidcIssuer(), issuer.issuerUrl().toString());
        QCOMPARE(store.oidcAccessToken(), issuer.issuedAccessTokens.last());
        QVERIFY(!store.isOidcAccessTokenExpired());
        // A second store object on the same path sees what was written to disk. Checking just the
        // first one could pass on values that exist in memory alone.
        OrvoCredentialStorage reader(path);
        QVERIFY(reader.loadSettings());
        QCOMPARE(reader.oidcTokens().accessToken, store.oidcAccessToken());
        QCOMPARE(reader.oidcTokens().refreshToken, store.oidcRefreshToken());
        QCOMPARE(reader.oidcTokens().tokenType, QStringLiteral("bearer"));
        QCOMPARE(reader.personalAccessToken(), QStringLiteral("pat-kept"));

        // The INI is private and holds no token.
        QCOMPARE(Test::fileMode(path), 0600);
        const QByteArray ini = Test::readFile(path);
        QVERIFY(ini.contains("sub="));
        // The INI may hold the account details, such as the subject, but none of these four
        // values. Each is checked for being non-empty first, so a getter that returned nothing is
        // reported as such and not as a leak.
        for (const QString &secret : {store.oidcAccessToken(), store.oidcRefreshToken(),
                                      store.oidcTokens().idToken, QStringLiteral("pat-kept")}) {
            QVERIFY(!secret.isEmpty());
            QVERIFY2(!ini.contains(secret.toUtf8()), qPrintable(secret));
        }
        const QFileInfo secrets(Test::secretFileOf(path));
        QCOMPARE(Test::fileMode(secrets.absoluteFilePath()), 0600);
        QCOMPARE(Test::fileMode(secrets.absolutePath()), 0700);

        // A second login draws a new state, nonce and verifier.
        const Test::AuthOutcome second = Test::runLogin(authenticator);
        QVERIFY2(second.succeeded, qPrintable(second.message));
        const QUrlQuery secondQuery(second.authorizationUrl);
        QVERIFY(secondQuery.queryItemValue(QStringLiteral("state")) != value("state"));
        QVERIFY(secondQuery.queryItemValue(QStringLiteral("nonce")) != value("nonce"));
        QVERIFY(secondQuery.queryItemValue(QStringLiteral("code_challenge")) != value("code_challenge"));
    }

    // The request count shows which source was used. An ID token with an address makes the
    // userinfo call unnecessary, so 0 requests; without one the endpoint is asked once. An answer
    // about another subject costs that one request too, but its address is not taken over. If
    // discovery names no endpoint, nothing is asked and the address stored earlier stays.
    void loginEmail_data()
    {
        QTest::addColumn<QString>("idTokenEmail");
        QTest::addColumn<QString>("userinfoSub");
        QTest::addColumn<bool>("withUserinfo");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("userinfoRequests");
        QTest::newRow("from the ID token") << "id@example.test" << "" << true << "id@example.test" << 0;
        QTest::newRow("from userinfo") << "" << "" << true << "info@example.test" << 1;
        QTest::newRow("userinfo of another subject") << "" << "someone-else" << true << "" << 1;
        QTest::newRow("no userinfo endpoint") << "" << "" << false << "kept@example.test" << 0;
    }
    void loginEmail()
    {
        QFETCH(QString, idTokenEmail);
        QFETCH(QString, userinfoSub);
        QFETCH(bool, withUserinfo);
        QFETCH(QString, expected);
        QFETCH(int, userinfoRequests);

        FakeIssuer issuer;
        prepareIssuer(issuer);
        issuer.idTokenEmail = idTokenEmail;
        issuer.userinfoSub = userinfoSub;
        if (!withUserinfo)
            issuer.discoveryRemovals << QStringLiteral("userinfo_endpoint");
        OrvoCredentialStorage store(freshSettingsPath());
        // Gives the store an earlier address, so the last row can tell "left as it was" from
        // "never set".
        store.setAccountEmail(QStringLiteral("kept@example.test"));
        OidcAuthenticator authenticator(&store);
        const Test::AuthOutcome outcome = Test::runLogin(authenticator);
        QVERIFY2(outcome.succeeded, qPrintable(outcome.message));
        QCOMPARE(store.accountEmail(), expected);
        QCOMPARE(issuer.userinfoRequests, userinfoRequests);
        // The address has to be in the file as well as in memory, so it is compared once more
        // after a fresh load.
        OrvoCredentialStorage reader(store.settingsPath());
        QVERIFY(reader.loadSettings());
        QCOMPARE(reader.accountEmail(), expected);
    }

    // Each kind string selects one branch in loginChecks() and must match it exactly; an unmatched
    // one fails the test as an unknown case. In the succeeding rows the error and message columns
    // are fillers, because the test returns before comparing them.
    void loginChecks_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("message");   // %1 = the issuer URL

        // The enum value is kept as int because the data column is declared as int, and Qt Test
        // matches the type of a cell against the type of its column.
        const int invalid = OidcAuthenticator::InvalidResponse;
        const QString failedValidation = QStringLiteral("The ID token failed validation.");
        QTest::newRow("aud string") << "aud string" << true << 0 << "";
        QTest::newRow("aud array with client") << "aud array" << true << 0 << "";
        QTest::newRow("aud array without client") << "aud array foreign" << false << invalid << failedValidation;
        QTest::newRow("aud other string") << "aud foreign" << false << invalid << failedValidation;
        QTest::newRow("aud number") << "aud number" << false << invalid << failedValidation;
        QTest::newRow("exp now") << "exp now" << false << invalid << failedValidation;
        QTest::newRow("exp missing") << "exp missing" << false << invalid << failedValidation;
        QTest::newRow("iss with trailing slash") << "iss slash" << true << 0 << "";
        QTest::newRow("iss foreign") << "iss foreign" << false << invalid << failedValidation;
        QTest::newRow("nonce mismatch") << "nonce" << false << invalid << failedValidation;
        QTest::newRow("no ID token") << "no id token" << false << invalid
                                     << "The token response holds no ID token.";
        QTest::newRow("code exchange refused") << "code refused" << false << int(OidcAuthenticator::Network)
                                               << "The OIDC request failed: ServerError.";
        QTest::newRow("token answer without access token")
            << "no access token" << false << invalid << "The token response holds no access token.";
        QTest::newRow("discovery issuer with trailing slash") << "discovery slash" << true << 0 << "";
        QTest::newRow("discovery names a foreign issuer")
            << "discovery foreign" << false << invalid
            << "The OIDC discovery document names an unexpected issuer: https://other.example.test/oidc";
        QTest::newRow("http endpoint on a non-loopback host")
            << "discovery http" << false << invalid
            << "The OIDC discovery document has no valid HTTPS authorization and token endpoints.";
        // The padding is 70000 characters in a document that is otherwise ordinary JSON. It is
        // refused with the same message as the HTML page in the next row, so callers cannot tell
        // too large from unreadable by the text.
        QTest::newRow("oversized discovery document") << "discovery oversized" << false << invalid
                                                      << "Cannot parse the OIDC discovery document.";
        QTest::newRow("discovery not JSON") << "discovery garbage" << false << invalid
                                            << "Cannot parse the OIDC discovery document.";
        QTest::newRow("issuer over http on localhost")
            << "issuer localhost" << false << invalid
            << "The OIDC issuer URL must use HTTPS (or HTTP on a loopback address): http://localhost:1/oidc";
        QTest::newRow("issuer variable set but empty")
            << "issuer empty" << false << invalid
            << "The OIDC issuer URL must use HTTPS (or HTTP on a loopback address): ";
        // Both redirect errors give ServerError, but the text differs: access_denied is worded as
        // a cancelled login, while another code is passed on by name, here
        // temporarily_unavailable.
        QTest::newRow("sign-in refused in the browser")
            << "access denied" << false << int(OidcAuthenticator::ServerError)
            << "The login was cancelled in the browser.";
        QTest::newRow("other redirect error")
            << "server error" << false << int(OidcAuthenticator::ServerError)
            << "The login server reported: temporarily_unavailable";
    }
    void loginChecks()
    {
        QFETCH(QString, kind);
        QFETCH(bool, succeeds);
        QFETCH(int, error);
        QFETCH(QString, message);

        FakeIssuer issuer;
        prepareIssuer(issuer);
        const QString id = clientId();
        // Registers a change to the ID token's claims; the issuer applies it later, when it builds
        // the token. That is why the lambdas below capture the client ID by copy and the "exp now"
        // case reads the clock at that later moment.
        const auto claims = [&issuer](std::function<void(QJsonObject &)> change) {
            issuer.adjustClaims = std::move(change);
        };
        // Each branch departs from a working sign-in in a single point, so the outcome can be put
        // down to that point. In "exp now" the token expires in the second it is made: with exp
        // 1000 checked at 1000 it already counts as expired, so the expiry has to lie after the
        // current time. An audience array passes if the client ID is among its entries, whatever
        // else it lists.
        if (kind == QLatin1String("aud string"))
            claims([id](QJsonObject &c) { c[QStringLiteral("aud")] = id; });
        else if (kind == QLatin1String("aud array"))
            claims([id](QJsonObject &c) { c[QStringLiteral("aud")] = QJsonArray{QStringLiteral("other"), id}; });
        else if (kind == QLatin1String("aud array foreign"))
            claims([](QJsonObject &c) { c[QStringLiteral("aud")] = QJsonArray{QStringLiteral("other")}; });
        else if (kind == QLatin1String("aud foreign"))
            claims([](QJsonObject &c) { c[QStringLiteral("aud")] = QStringLiteral("other"); });
        else if (kind == QLatin1String("aud number"))
            claims([](QJsonObject &c) { c[QStringLiteral("aud")] = 42; });
        else if (kind == QLatin1String("exp now"))
            claims([](QJsonObject &c) { c[QStringLiteral("exp")] = QDateTime::currentSecsSinceEpoch(); });
        else if (kind == QLatin1String("exp missing"))
            claims([](QJsonObject &c) { c.remove(QStringLiteral("exp")); });
        else if (kind == QLatin1String("iss slash"))
            claims([](QJsonObject &c) { c[QStringLiteral("iss")] = c[QStringLiteral("iss")].toString() + QLatin1Char('/'); });
        else if (kind == QLatin1String("iss foreign"))
            claims([](QJsonObject &c) { c[QStringLiteral("iss")] = QStringLiteral("https://other.example.test/oidc"); });
        else if (kind == QLatin1String("nonce"))
            claims([](QJsonObject &c) { c[QStringLiteral("nonce")] = QStringLiteral("not-the-nonce"); });
        else if (kind == QLatin1String("no id token"))
            issuer.issueIdToken = false;
        else if (kind == QLatin1String("code refused"))
            issuer.refuseCodeExchange = true;
        else if (kind == QLatin1String("no access token"))
            issuer.omitAccessToken = true;
        else if (kind == QLatin1String("discovery slash"))
            issuer.discoveryOverrides[QStringLiteral("issuer")] = issuer.issuerUrl().toString() + QLatin1Char('/');
        else if (kind == QLatin1String("discovery foreign"))
            issuer.discoveryOverrides[QStringLiteral("issuer")] = QStringLiteral("https://other.example.test/oidc");
        else if (kind == QLatin1String("discovery http"))
            issuer.discoveryOverrides[QStringLiteral("token_endpoint")] = QStringLiteral("http://id.example.test/token");
        else if (kind == QLatin1String("discovery oversized"))
            issuer.discoveryOverrides[QStringLiteral("padding")] = QString(70000, QLatin1Char('x'));
        else if (kind == QLatin1String("discovery garbage"))
            issuer.discoveryBody = "<html>not json</html>";
        else if (kind == QLatin1String("issuer localhost"))
            qputenv(Auth::scEnvOidcIssuerUrl, "http://localhost:1/oidc");
        else if (kind == QLatin1String("issuer empty"))
            qputenv(Auth::scEnvOidcIssuerUrl, "");
        else if (kind == QLatin1String("access denied"))
            issuer.authorizeError = QStringLiteral("access_denied");
        else if (kind == QLatin1String("server error"))
            issuer.authorizeError = QStringLiteral("temporarily_unavailable");
        else
            QFAIL("unknown case");

        // The path has no file yet, and nothing is stored before the login runs. A file found
        // there afterwards could therefore come from the failed sign-in alone.
        const QString path = freshSettingsPath();
        OrvoCredentialStorage store(path);
        OidcAuthenticator authenticator(&store);
        const Test::AuthOutcome outcome = Test::runLogin(authenticator);
        // Checked before the result itself: an operation ends with exactly one final signal,
        // whether it succeeded or failed.
        QCOMPARE(outcome.emissions, 1);
        if (succeeds) {
            QVERIFY2(outcome.succeeded, qPrintable(outcome.message));
            return;
        }
        QVERIFY(!outcome.succeeded);
        QCOMPARE(int(outcome.error), error);
        QCOMPARE(outcome.message, message);
        // After a failure the authenticator has to be idle again, since a login started while it
        // is active is refused.
        QVERIFY(!authenticator.isActive());
        QVERIFY(!QFileInfo::exists(path));   // nothing was stored
        // Just the redirect errors reach the user by way of the browser, so the page text is
        // checked for those rows. Other failures may happen before a page is opened or after one
        // was served.
        if (error == OidcAuthenticator::ServerError)
            QVERIFY(outcome.page.contains("Sign-in was not completed"));
    }

    // Any local process can reach the listener; an error redirect without the sign-in's
    // state is not the issuer's answer and must neither end nor steer the sign-in.
    void forgedRedirectErrorsAreIgnored_data()
    {
        QTest::addColumn<QString>("query");
        QTest::newRow("denied, no state") << "error=access_denied";
        QTest::newRow("denied, wrong state") << "error=access_denied&state=wrong";
        QTest::newRow("server error, no state") << "error=server_error";
        QTest::newRow("described, wrong state")
            << "error=server_error&error_description=x&state=wrong";
        QTest::newRow("described, empty state") << "error=server_error&error_description=x&state=";
    }

    void forgedRedirectErrorsAreIgnored()
    {
        QFETCH(QString, query);
        FakeIssuer issuer;
        prepareIssuer(issuer);
        OrvoCredentialStorage store(freshSettingsPath());
        OidcAuthenticator authenticator(&store);
        // The spies are attached before login() so that no signal can be missed. The test drives
        // the steps itself instead of using runLogin(), because it has to slip in a forged request
        // between the URL being ready and the browser opening it.
        QSignalSpy failed(&authenticator, &OidcAuthenticator::failed);
        QSignalSpy succeeded(&authenticator, &OidcAuthenticator::succeeded);
        QSignalSpy urlReady(&authenticator, &OidcAuthenticator::authorizationUrlReady);
        QVERIFY(authenticator.login());
        QTRY_COMPARE(urlReady.size(), 1);
        const QUrl url = urlReady.first().first().toUrl();
        // Takes the listener's real address and port out of the authorization URL and replaces the
        // query. The forged request thus reaches the right listener and path, and just the state
        // gives it away.
        QUrl forged(QUrlQuery(url).queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
        forged.setQuery(query);

        const QByteArray page = Test::fetchLikeBrowser(forged);
        QVERIFY(page.contains("Sign-in was not completed"));
        // Runs the event loop for a moment, so that a failure signal still on its way would arrive
        // before the count is checked. Checking at once could pass too early.
        QTest::qWait(50);
        QCOMPARE(failed.size(), 0);
        QVERIFY(authenticator.isActive());

        // The real browser still completes the sign-in.
        const QByteArray realPage = Test::fetchLikeBrowser(url);
        QVERIFY(realPage.contains("signed in"));
        QTRY_COMPARE(succeeded.size(), 1);
        QCOMPARE(failed.size(), 0);
        QCOMPARE(store.oidcSub(), issuer.subject);
    }

    // One authenticator runs one operation at a time. Both login() and refresh() return false
    // while a login is pending, and the pending one goes on undisturbed: it still succeeds once,
    // with a single authorization request at the issuer.
    void loginWhileLoginRunsIsRefused()
    {
        FakeIssuer issuer;
        prepareIssuer(issuer);
        OrvoCredentialStorage store(freshSettingsPath());
        OidcAuthenticator authenticator(&store);
        QUrl url;
        connect(&authenticator, &OidcAuthenticator::authorizationUrlReady, this,
                [&url](const QUrl &u) { url = u; });
        QSignalSpy succeeded(&authenticator, &OidcAuthenticator::succeeded);
        QVERIFY(authenticator.login());
        // Has to be registered before the refused call, because it applies to a message still to
        // come. It also acts as a check: the test fails if the warning does not appear.
        QTest::ignoreMessage(QtWarningMsg, "An authentication operation is already in progress, ignoring the request.");
        QVERIFY(!authenticator.login());
        QVERIFY(!authenticator.refresh());
        QTRY_VERIFY(url.isValid());
        Test::fetchLikeBrowser(url);
        QTRY_COMPARE(succeeded.size(), 1);
        QCOMPARE(issuer.authorizeRequests.size(), 1);
    }

    // refresh() returns true although it cannot succeed, since true means that the operation was
    // started. The failure follows from the event loop, so a caller that connects or updates its
    // state right after the call does not miss it.
    void failureWithoutStoreIsQueued()
    {
        OidcAuthenticator authenticator(nullptr);
        QSignalSpy failed(&authenticator, &OidcAuthenticator::failed);
        QVERIFY(authenticator.refresh());
        QCOMPARE(failed.size(), 0);   // not before refresh() returned
        QTRY_COMPARE(failed.size(), 1);
        QCOMPARE(failed.first().at(0).value<OidcAuthenticator::Error>(), OidcAuthenticator::Storage);
        QCOMPARE(failed.first().at(1).toString(), QStringLiteral("No credential storage is set."));
    }

    // Cancelling while the browser is open reports the failure from within cancel() itself: the
    // count is 1 right after the call, with no event loop run in between. It has to free the
    // listener's port as well.
    void cancelDuringBrowserStep()
    {
        FakeIssuer issuer;
        prepareIssuer(issuer);
        OrvoCredentialStorage store(freshSettingsPath());
        OidcAuthenticator authenticator(&store);
        QSignalSpy failed(&authenticator, &OidcAuthenticator::failed);
        QSignalSpy succeeded(&authenticator, &OidcAuthenticator::succeeded);
        QSignalSpy urlReady(&authenticator, &OidcAuthenticator::authorizationUrlReady);
        QVERIFY(authenticator.login());
        QTRY_COMPARE(urlReady.size(), 1);
        const QUrl url = urlReady.first().first().toUrl();
        const QUrl redirect(QUrlQuery(url).queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
        // QUrl::port() gives -1 if the address could not be read. Converted to quint16 that would
        // become 65535, and the refused connection below could then pass without having tested the
        // listener.
        QVERIFY(redirect.port() > 0);

        authenticator.cancel();
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().at(0).value<OidcAuthenticator::Error>(), OidcAuthenticator::Cancelled);
        QCOMPARE(failed.first().at(1).toString(), QStringLiteral("Cancelled."));
        QVERIFY(!authenticator.isActive());
        authenticator.cancel();   // idle: nothing

        // The listener is closed: the browser's redirect finds no one.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(redirect.port()));
        QVERIFY(!socket.waitForConnected(2000));
        // Lets late events run before the final counts. Neither the second cancel() nor the closed
        // listener may add a signal to the single failure.
        QTest::qWait(100);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(succeeded.size(), 0);
    }

    void renewalRotatesTokens()
    {
        FakeIssuer issuer;
        prepareIssuer(issuer);
        const QString path = freshSettingsPath();
        storeExpiredLogin(issuer, path);
        // The store is handed over without loading it first. refresh() reloads the file itself, so
        // the stored tokens are found even though this object has not read them.
        OrvoCredentialStorage store(path);
        OidcAuthenticator authenticator(&store);
        const Test::AuthOutcome outcome = Test::runRefresh(authenticator);
        QVERIFY2(outcome.succeeded, qPrintable(outcome.message));
        QCOMPARE(issuer.refreshRequests, 1);
        // The last token request is the renewal's form. It carries the stored refresh token and
        // the client ID, but no redirect address, which belongs to the code exchange, and no
        // client secret.
        const QUrlQuery form = issuer.tokenRequests.last();
        QCOMPARE(form.queryItemValue(QStringLiteral("grant_type")), QStringLiteral("refresh_token"));
        QCOMPARE(form.queryItemValue(QStringLiteral("refresh_token")), QStringLiteral("refresh-start"));
        QCOMPARE(form.queryItemValue(QStringLiteral("client_id"), QUrl::FullyDecoded), clientId());
        QVERIFY(form.hasQueryItem(QStringLiteral("resource")));
        QVERIFY(!form.hasQueryItem(QStringLiteral("redirect_uri")));
        QVERIFY(!form.hasQueryItem(QStringLiteral("client_secret")));

        OrvoCredentialStorage reader(path);
        QVERIFY(reader.loadSettings());
        QCOMPARE(reader.oidcAccessToken(), issuer.issuedAccessTokens.last());
        // The old refresh token must be gone from the file and the new one accepted by the issuer.
        // Keeping the old one would make the next renewal present a token that was already used.
        QVERIFY(reader.oidcRefreshToken() != QStringLiteral("refresh-start"));
        QVERIFY(issuer.refreshTokenValid(reader.oidcRefreshToken()));
        QVERIFY(!reader.isOidcAccessTokenExpired());
        QCOMPARE(reader.accountEmail(), issuer.idTokenEmail);   // from the refreshed ID token
        QCOMPARE(reader.oidcSub(), issuer.subject);
    }

    // Everything this program and Qt log at every level during a sign-in, a renewal and
    // a sign-out: no token, authorization code, verifier or personal token.
    void debugLogHoldsNoSecret()
    {
        FakeIssuer issuer;
        prepareIssuer(issuer);
        const QString path = freshSettingsPath();
        // A Qt message handler is a plain function pointer, so the lambda below may not capture
        // anything. The static pointer is how it reaches the local list.
        static QStringList *sink = nullptr;
        QStringList lines;
        sink = &lines;
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext &context, const QString &message) {
                // The category is put in front of the text and may be null, hence the fallback;
                // fromLatin1 and the joined line then work for messages of either kind.
                sink->append(QString::fromLatin1(context.category ? context.category : "") + QLatin1Char(' ')
                             + message);
            });
        QStringList secrets;
        {
            OrvoCredentialStorage store(path);
            store.setPersonalAccessToken(QStringLiteral("pat-never-logged"));
            store.savePersonalAccessToken();
            OidcAuthenticator authenticator(&store);
            const Test::AuthOutcome login = Test::runLogin(authenticator);
            // The tokens are collected after each step, because the renewal replaces them and the
            // sign-out at the end empties the getters.
            secrets << store.oidcAccessToken() << store.oidcRefreshToken() << store.oidcTokens().idToken;
            // Sets the expiry into the past while keeping the tokens just received. Otherwise the
            // renewal would find a valid access token and finish without a token request, leaving
            // that part of the logging untested.
            OidcTokens expired = store.oidcTokens();
            expired.expiresAt = QDateTime::currentDateTimeUtc().addSecs(-60);
            store.storeOidcTokens(expired);
            const Test::AuthOutcome renewal = Test::runRefresh(authenticator);
            secrets << store.oidcAccessToken() << store.oidcRefreshToken() << store.oidcTokens().idToken;
            store.clearOidcTokens();
            store.clearPersonalAccessToken();
            // The handler and the filter rules are restored before the first check. A failing
            // QVERIFY2 leaves the function at once, and the handler would otherwise stay installed
            // with a pointer to a list that no longer exists.
            qInstallMessageHandler(previous);
            QLoggingCategory::setFilterRules(QString());
            QVERIFY2(login.succeeded, qPrintable(login.message));
            QVERIFY2(renewal.succeeded, qPrintable(renewal.message));
        }
        secrets << QStringLiteral("pat-never-logged") << issuer.issuedAccessTokens;
        for (const QUrlQuery &form : std::as_const(issuer.tokenRequests)) {
            // The code exchange sends code and code_verifier, the renewal sends refresh_token. A
            // key that is absent from a form gives an empty value and is skipped.
            for (const char *key : {"code", "code_verifier", "refresh_token"}) {
                const QString value = form.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded);
                if (!value.isEmpty())
                    secrets << value;
            }
        }
        // Guards against a search that passes because it looks for too little. One login and one
        // renewal give 3 + 3 stored tokens, 1 personal token, 2 issued access tokens and 3 form
        // values, 12 entries with some repeated, so 10 is comfortably reached.
        QVERIFY(secrets.size() >= 10);
        QVERIFY(lines.size() > 5);   // debug logging was really on
        const QString log = lines.join(QLatin1Char('\n'));
        for (const QString &secret : std::as_const(secrets)) {
            // An empty string is contained in every text, so a missing value would otherwise be
            // reported as a logged secret.
            QVERIFY(!secret.isEmpty());
            QVERIFY2(!log.contains(secret), qPrintable(QStringLiteral("logged: ") + secret));
        }
    }

    // The service's manager accepts its issuer's certificate through its sslErrors
    // handler; the renewal's token request must be trusted the same way.
    void renewalTrustsWhatTheCallersManagerTrusts()
    {
        // The argument makes the issuer serve HTTPS, which the next check confirms. Over plain
        // HTTP no certificate question would come up and the test would prove nothing.
        FakeIssuer issuer(true);
        QCOMPARE(issuer.issuerUrl().scheme(), QStringLiteral("https"));
        prepareIssuer(issuer);
        const QString path = freshSettingsPath();
        storeExpiredLogin(issuer, path);
        // Declared before the authenticator that receives its address, so it is destroyed after
        // it.
        QNetworkAccessManager manager;
        int accepted = 0;
        // ignoreSslErrors() has to be called while the signal is being handled; once the handler
        // returns, the reply fails. The counter shows how many requests came through this
        // manager's handler.
        connect(&manager, &QNetworkAccessManager::sslErrors, this,
                [&accepted](QNetworkReply *reply, const QList<QSslError> &errors) {
                    ++accepted;
                    reply->ignoreSslErrors(errors);   // this caller trusts its test issuer
                });
        OrvoCredentialStorage store(path);
        OidcAuthenticator authenticator(&store, &manager);
        const Test::AuthOutcome outcome = Test::runRefresh(authenticator);
        QVERIFY2(outcome.succeeded, qPrintable(outcome.message));
        QCOMPARE(issuer.refreshRequests, 1);
        QVERIFY(accepted >= 2);   // the discovery and the token request
    }

    // The stored sign-in belongs to the issuer's subject, while the refreshed ID token names
    // "other". Tokens of a different account must not slip in under the stored one, so the renewal
    // ends with InvalidResponse.
    void renewalRefusesForeignSubject()
    {
        FakeIssuer issuer;
        prepareIssuer(issuer);
        const QString path = freshSettingsPath();
        storeExpiredLogin(issuer, path);
        issuer.adjustClaims = [](QJsonObject &c) { c[QStringLiteral("sub")] = QStringLiteral("other"); };
        OrvoCredentialStorage store(path);
        OidcAuthenticator authenticator(&store);
        const Test::AuthOutcome outcome = Test::runRefresh(authenticator);
        QCOMPARE(outcome.error, OidcAuthenticator::InvalidResponse);
        QCOMPARE(outcome.message, QStringLiteral("The refreshed ID token failed validation."));
    }

    // These cases are settled before the network is used. An access token that is still valid
    // counts as success, because another process may have renewed it in the meantime; a different
    // issuer, a missing refresh token or a missing file ends the attempt.
    void refreshStartChecks_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("message");
        QTest::newRow("renewed by another process") << "fresh" << true << 0 << "";
        QTest::newRow("another issuer")
            << "issuer" << false << int(OidcAuthenticator::IssuerMismatch)
            << "The stored OIDC tokens were issued by a different server. Log in again with the current issuer URL.";
        QTest::newRow("no refresh token") << "no refresh" << false << int(OidcAuthenticator::Storage)
                                          << "No refresh token is stored.";
        QTest::newRow("no file") << "no file" << false << int(OidcAuthenticator::Storage)
                                 << "Cannot reload the credential storage: Cannot find settings file: %1";
    }
    void refreshStartChecks()
    {
        QFETCH(QString, kind);
        QFETCH(bool, succeeds);
        QFETCH(int, error);
        QFETCH(QString, message);

        FakeIssuer issuer;
        prepareIssuer(issuer);
        const QString path = freshSettingsPath();
        if (kind != QLatin1String("no file")) {
            // Starts from a complete expired sign-in and writes it again with one field changed,
            // so the other fields cannot be the cause. For "fresh" the expiry moves from 60
            // seconds ago to 600 seconds ahead. For "no file" this is skipped and the path stays
            // absent.
            OidcTokens tokens = storeExpiredLogin(issuer, path);
            if (kind == QLatin1String("fresh"))
                tokens.expiresAt = QDateTime::currentDateTimeUtc().addSecs(600);
            else if (kind == QLatin1String("issuer"))
                tokens.issuer = QStringLiteral("https://other.example.test/oidc");
            else if (kind == QLatin1String("no refresh"))
                tokens.refreshToken.clear();
            OrvoCredentialStorage writer(path);
            QVERIFY(writer.storeOidcTokens(tokens));
        }
        OrvoCredentialStorage store(path);
        OidcAuthenticator authenticator(&store);
        const Test::AuthOutcome outcome = Test::runRefresh(authenticator);
        QCOMPARE(outcome.emissions, 1);
        QCOMPARE(outcome.succeeded, succeeds);
        if (!succeeds) {
            QCOMPARE(int(outcome.error), error);
            // The path is known at run time alone, so it is filled in here. Texts without the
            // placeholder are used as they are, because QString::arg() prints a warning when there
            // is nothing to replace.
            QCOMPARE(outcome.message, message.contains(QLatin1String("%1")) ? message.arg(path) : message);
        }
        // Decided from the file alone: nothing went to the issuer.
        QCOMPARE(issuer.tokenRequests.size(), 0);
        QCOMPARE(issuer.authorizeRequests.size(), 0);
    }

    // A refused refresh token is of no further use, so it is removed from the file together with
    // the access token. The subject and the ID token remain, which keeps the record of who was
    // signed in.
    void revokedRefreshToken()
    {
        FakeIssuer issuer;
        prepareIssuer(issuer);
        issuer.refuseRefresh = true;
        const QString path = freshSettingsPath();
        const OidcTokens before = storeExpiredLogin(issuer, path);
        OrvoCredentialStorage store(path);
        OidcAuthenticator authenticator(&store);
        const Test::AuthOutcome outcome = Test::runRefresh(authenticator);
        QCOMPARE(outcome.error, OidcAuthenticator::InvalidGrant);
        QCOMPARE(outcome.message, QStringLiteral("The refresh token has been revoked. Log in again."));
        OrvoCredentialStorage reader(path);
        QVERIFY(reader.loadSettings());
        QVERIFY(reader.oidcAccessToken().isEmpty());
        QVERIFY(reader.oidcRefreshToken().isEmpty());
        QCOMPARE(reader.oidcSub(), before.sub);        // the rest of the sign-in stays
        QCOMPARE(reader.oidcTokens().idToken, before.idToken);
    }

    // The refusal concerns refresh-start, the token that was sent. By then the file holds
    // refresh-newer, so clearing it would throw away another process's working sign-in. The
    // renewal still reports InvalidGrant, but the newer token has to survive.
    void revokedKeepsNewerRefreshToken()
    {
        FakeIssuer issuer;
        prepareIssuer(issuer);
        issuer.refuseRefresh = true;
        const QString path = freshSettingsPath();
        storeExpiredLogin(issuer, path);
        // While the renewal is under way, another process stores a newer refresh token.
        issuer.onRefreshRequest = [path] {
            // Loads the file before storing, so the write changes the refresh token and carries
            // the other fields over. A separate store object stands in for the other process.
            OrvoCredentialStorage other(path);
            QVERIFY(other.loadSettings());
            OidcTokens newer = other.oidcTokens();
            newer.refreshToken = QStringLiteral("refresh-newer");
            QVERIFY(other.storeOidcTokens(newer));
        };
        OrvoCredentialStorage store(path);
        OidcAuthenticator authenticator(&store);
        const Test::AuthOutcome outcome = Test::runRefresh(authenticator);
        QCOMPARE(outcome.error, OidcAuthenticator::InvalidGrant);
        OrvoCredentialStorage reader(path);
        QVERIFY(reader.loadSettings());
        QCOMPARE(reader.oidcRefreshToken(), QStringLiteral("refresh-newer"));
        // The caller's own store must show the newer token too, not the refused one, so that a
        // following attempt does not start from stale memory.
        QCOMPARE(store.oidcRefreshToken(), QStringLiteral("refresh-newer"));
    }

    // An endpoint that fails says nothing about the refresh token. The error is therefore Network
    // and not InvalidGrant, and the stored token stays for a later attempt.
    void tokenEndpointFailure()
    {
        FakeIssuer issuer;
        prepareIssuer(issuer);
        const QString path = freshSettingsPath();
        storeExpiredLogin(issuer, path, QStringLiteral("refresh-start"));
        // The changed endpoint lies below the issuer's own loopback address, so it passes the
        // endpoint check and the failure comes from the request itself.
        issuer.discoveryOverrides[QStringLiteral("token_endpoint")] =
            issuer.issuerUrl().toString() + QStringLiteral("/missing");
        OrvoCredentialStorage store(path);
        OidcAuthenticator authenticator(&store);
        const Test::AuthOutcome outcome = Test::runRefresh(authenticator);
        QCOMPARE(outcome.error, OidcAuthenticator::Network);
        QCOMPARE(outcome.message, QStringLiteral("The OIDC request failed: ServerError."));
        OrvoCredentialStorage reader(path);
        QVERIFY(reader.loadSettings());
        QCOMPARE(reader.oidcRefreshToken(), QStringLiteral("refresh-start"));   // untouched
    }

    // Two processes present the same refresh token at once. The issuer honours it once and refuses
    // the reuse; the refused process then has to find the other's new tokens in the shared file
    // and succeed with them. Two requests, one issued access token and two successes are the
    // expected result.
    void renewalAcrossProcesses()
    {
        FakeIssuer issuer;
        prepareIssuer(issuer);
        // Both renewals arrive before either is answered; the reuse is refused a little
        // later, after the first process has stored what it got.
        issuer.refreshBarrier = 2;
        // The wait of 2.5 seconds is the time the first process has to write its tokens. If the
        // refusal came sooner, the second process could look into the file before there was
        // anything new to find.
        issuer.refusalDelayMs = 2500;
        storeExpiredLogin(issuer, OrvoCredentialStorage::defaultSettingsPath());

        // Both children are started before either is waited for. The issuer holds back its answers
        // until two renewals have arrived, so waiting for the first child before starting the
        // second would run into the timeout.
        QList<QProcess *> children;
        for (int i = 0; i < 2; ++i)
            children << Test::startChild(QStringLiteral("refresh"));
        for (QProcess *child : children) {
            // Polls with the event loop running, so this process goes on handling events while the
            // children work. The limit of 30 seconds leaves ample room beyond the delayed refusal.
            QTRY_VERIFY_WITH_TIMEOUT(child->state() == QProcess::NotRunning, 30000);
        }
        QCOMPARE(issuer.refreshRequests, 2);
        QCOMPARE(issuer.issuedAccessTokens.size(), 1);
        const QByteArray winner = issuer.issuedAccessTokens.first().toUtf8();
        for (QProcess *child : children) {
            // trimmed() removes the line end, so the output can be compared exactly: both children
            // must print the same token, the one the issuer handed out. The test owns the process
            // objects and deletes each after reading it.
            const QByteArray out = child->readAllStandardOutput().trimmed();
            QCOMPARE(child->exitCode(), 0);
            QCOMPARE(out, "succeeded " + winner);
            delete child;
        }
        // Uses the default path like the children. The file must hold the winner's access token
        // and a refresh token the issuer still accepts, which shows that the refused process did
        // not overwrite or clear them.
        OrvoCredentialStorage reader;
        QVERIFY(reader.loadSettings());
        QCOMPARE(reader.oidcAccessToken().toUtf8(), winner);
        QVERIFY(issuer.refreshTokenValid(reader.oidcRefreshToken()));
    }
};

// Ties the child name "refresh" to childRefresh(). It has to match the name given to startChild()
// in renewalAcrossProcesses.
INSTORA_TEST_MAIN(TestOidcAuthenticator, {QStringLiteral("refresh"), childRefresh})

#include "tst_oidcauthenticator.moc"
