// Bearer tokens for the package server's requests, against a fake issuer on 127.0.0.1.

#include "authtestsupport.h"
#include "fakeissuer.h"
#include "testsupport.h"

#include "auth/bearertokenprovider.h"
#include "auth/oidcauthenticator.h"
#include "auth/orvocredentialstorage.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>

using namespace Instora;
using Auth::BearerTokenProvider;
using Auth::OidcTokens;
using Auth::OrvoCredentialStorage;

namespace {

// One callback of prepare(): which request it belonged to, the error it got, and the token the
// provider offered at that moment.
struct Answer
{
    int index;
    QString error;
    QString token;
};

} // namespace

// Checks which token a request would carry and when a renewal is made for it. Tests write a login
// to a file with storeLogin(), give the provider a store object of its own on the same path, and
// compare the answers with the issuer's request counts. Where no renewal is due, they expect the
// callback before prepare() returns.
class TestBearerTokenProvider : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    int m_counter = 0;
    QNetworkAccessManager m_manager;

    // Each call gives a new folder, /b1, /b2 and so on, so no test sees the storage of another.
    QString freshPath() { return m_dir.path() + QStringLiteral("/b%1/Orvo.ini").arg(++m_counter); }

    // Writes a login as an earlier sign-in would have left it. A negative `secondsLeft` makes it
    // already expired, and `issuerText` makes it come from a different issuer.
    void storeLogin(Test::FakeIssuer &issuer, const QString &path, int secondsLeft,
                    const QString &issuerText = QString(), const QString &pat = QString())
    {
        OidcTokens tokens;
        tokens.accessToken = QStringLiteral("access-stored");
        tokens.refreshToken = QStringLiteral("refresh-stored");
        tokens.expiresAt = QDateTime::currentDateTimeUtc().addSecs(secondsLeft);
        tokens.tokenType = QStringLiteral("bearer");
        tokens.sub = issuer.subject;
        tokens.issuer = issuerText.isEmpty() ? issuer.issuerUrl().toString() : issuerText;
        // Lets the stored refresh token renew once, unless the test sets refuseRefresh.
        issuer.acceptRefreshToken(tokens.refreshToken);
        OrvoCredentialStorage store(path);
        // A failed QVERIFY leaves only this helper. The calling test is marked as failed but goes
        // on.
        QVERIFY(store.storeOidcTokens(tokens));
        // An empty `pat` writes nothing, so a personal token saved earlier on the same path stays.
        if (!pat.isEmpty()) {
            store.setPersonalAccessToken(pat);
            QVERIFY(store.savePersonalAccessToken());
        }
    }

    // Four requests prepared at once; answers in the order they were given.
    QList<Answer> prepareFour(BearerTokenProvider &provider)
    {
        QList<Answer> answers;
        for (int i = 0; i < 4; ++i) {
            provider.prepare([&answers, &provider, i](const QString &error) {
                // The token is read inside the callback, as that is the moment a waiting request
                // would be sent.
                answers << Answer{i, error, provider.bearerToken()};
            });
        }
        if (!QTest::qWaitFor([&answers] { return answers.size() == 4; }, 20000))
            qWarning("not every request was answered in time");
        // Leaves time for a callback that runs twice, which would push the size past the 4 the
        // callers check.
        QTest::qWait(50);
        return answers;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        Test::useSecretFile();
    }

    void init()
    {
        // Set per test, as the issuer's port changes.
        qunsetenv(Auth::scEnvOidcIssuerUrl);
    }

    void noStoreNoHeader()
    {
        // Without a store there is nothing to offer, and that counts as success without a token,
        // not as an error.
        BearerTokenProvider provider(nullptr, &m_manager);
        bool called = false;
        provider.prepare([&called](const QString &error) {
            called = true;
            QVERIFY(error.isEmpty());
        });
        // No event loop ran in between, so this holds only if prepare() called back directly.
        QVERIFY(called);
        QVERIFY(provider.bearerToken().isEmpty());
    }

    void noFileNoHeader()
    {
        // Nothing has been written to this path, so the store has no file to read.
        OrvoCredentialStorage store(freshPath());
        BearerTokenProvider provider(&store, &m_manager);
        bool called = false;
        provider.prepare([&called](const QString &error) {
            called = true;
            QVERIFY(error.isEmpty());
        });
        QVERIFY(called);   // at once
        QVERIFY(provider.bearerToken().isEmpty());
    }

    void personalAccessTokenOnly()
    {
        Test::FakeIssuer issuer;
        qputenv(Auth::scEnvOidcIssuerUrl, issuer.issuerUrl().toString().toUtf8());
        const QString path = freshPath();
        // Written through a separate object, so the provider's store has to find the token in the
        // file.
        OrvoCredentialStorage writer(path);
        writer.setPersonalAccessToken(QStringLiteral("pat-only"));
        QVERIFY(writer.savePersonalAccessToken());
        OrvoCredentialStorage store(path);
        BearerTokenProvider provider(&store, &m_manager);
        bool called = false;
        // Becomes true only if the callback ran and reported no error.
        provider.prepare([&called](const QString &error) { called = error.isEmpty(); });
        QVERIFY(called);
        QCOMPARE(provider.bearerToken(), QStringLiteral("pat-only"));
        // A personal token is used as it is, without any contact with the token endpoint.
        QCOMPARE(issuer.tokenRequests.size(), 0);
    }

    void preparesDuringOneRenewalShareIt()
    {
        Test::FakeIssuer issuer;
        // The fake does not check the client on a renewal, but clientId becomes the audience of
        // the ID token it returns.
        issuer.clientId = Auth::OidcClientConfig::defaultConfig().clientId;
        qputenv(Auth::scEnvOidcIssuerUrl, issuer.issuerUrl().toString().toUtf8());
        const QString path = freshPath();
        // Expired a minute ago, so the first prepare() has to start a renewal and the other three
        // find it under way.
        storeLogin(issuer, path, -60);
        OrvoCredentialStorage store(path);
        BearerTokenProvider provider(&store, &m_manager);
        const QList<Answer> answers = prepareFour(provider);
        QCOMPARE(answers.size(), 4);
        // Refresh tokens rotate, so a second request with the same one would have been refused.
        QCOMPARE(issuer.refreshRequests, 1);
        for (int i = 0; i < 4; ++i) {
            // Callers are answered in the order in which they asked.
            QCOMPARE(answers.at(i).index, i);
            QCOMPARE(answers.at(i).error, QString());
            QCOMPARE(answers.at(i).token, issuer.issuedAccessTokens.last());
        }
        // Fresh now: the next request needs no renewal.
        bool called = false;
        provider.prepare([&called](const QString &error) { called = error.isEmpty(); });
        QVERIFY(called);
        QCOMPARE(issuer.refreshRequests, 1);
    }

    // The error column is empty in the first row because a usable personal token hides the failed
    // renewal from the request.
    void failedRenewal_data()
    {
        QTest::addColumn<QString>("pat");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("token");
        QTest::newRow("falls back to the personal token") << "pat-fallback" << "" << "pat-fallback";
        QTest::newRow("no personal token")
            << "" << "Cannot renew the Orvo account login: The refresh token has been revoked. Log in again. Log in again."
            << "";
    }
    void failedRenewal()
    {
        QFETCH(QString, pat);
        QFETCH(QString, error);
        QFETCH(QString, token);
        Test::FakeIssuer issuer;
        issuer.clientId = Auth::OidcClientConfig::defaultConfig().clientId;
        issuer.refuseRefresh = true;
        qputenv(Auth::scEnvOidcIssuerUrl, issuer.issuerUrl().toString().toUtf8());
        const QString path = freshPath();
        storeLogin(issuer, path, -60, QString(), pat);
        OrvoCredentialStorage store(path);
        BearerTokenProvider provider(&store, &m_manager);
        const QList<Answer> answers = prepareFour(provider);
        QCOMPARE(answers.size(), 4);
        // A failure is shared like a success: the waiting requests do not each try again.
        QCOMPARE(issuer.refreshRequests, 1);
        for (const Answer &answer : answers) {
            QCOMPARE(answer.error, error);
            QCOMPARE(answer.token, token);
        }
    }

    void renewedTokenAlreadyExpired()
    {
        Test::FakeIssuer issuer;
        issuer.clientId = Auth::OidcClientConfig::defaultConfig().clientId;
        issuer.expiresIn = 20;   // within the 30 s margin
        qputenv(Auth::scEnvOidcIssuerUrl, issuer.issuerUrl().toString().toUtf8());
        const QString path = freshPath();
        storeLogin(issuer, path, -60);
        OrvoCredentialStorage store(path);
        BearerTokenProvider provider(&store, &m_manager);
        // An empty text would mean success, so a marker is needed to tell "not called yet" from
        // it.
        QString error = QStringLiteral("unset");
        provider.prepare([&error](const QString &text) { error = text; });
        // The renewal goes over the network, so this has to poll with the event loop running.
        QTRY_VERIFY(error != QLatin1String("unset"));
        QCOMPARE(error, QStringLiteral("The renewed Orvo account login has already expired. Log in again."));
    }

    void foreignIssuerUsesThePersonalToken()
    {
        Test::FakeIssuer issuer;
        qputenv(Auth::scEnvOidcIssuerUrl, issuer.issuerUrl().toString().toUtf8());
        const QString path = freshPath();
        // The login still has an hour left, so it is passed over for its issuer alone and not for
        // its age.
        storeLogin(issuer, path, 3600, QStringLiteral("https://old.example.test/oidc"),
                   QStringLiteral("pat-foreign"));
        OrvoCredentialStorage store(path);
        BearerTokenProvider provider(&store, &m_manager);
        bool called = false;
        provider.prepare([&called](const QString &error) { called = error.isEmpty(); });
        QVERIFY(called);
        // Has to come before bearerToken(), which logs the warning. QtTest fails the test if the
        // message does not appear.
        QTest::ignoreMessage(QtWarningMsg, "Skipping the login access token: it was issued by another issuer than the current one.");
        QCOMPARE(provider.bearerToken(), QStringLiteral("pat-foreign"));

        // Expired too: still no renewal against the current issuer.
        storeLogin(issuer, path, -60, QStringLiteral("https://old.example.test/oidc"));
        called = false;
        provider.prepare([&called](const QString &error) { called = error.isEmpty(); });
        QVERIFY(called);
        QCOMPARE(provider.bearerToken(), QStringLiteral("pat-foreign"));
        // The refresh token of one issuer must not be sent to another, and this issuer saw no
        // token request.
        QCOMPARE(issuer.tokenRequests.size(), 0);
    }

    void signInOfAnotherProcessCountsAtOnce()
    {
        Test::FakeIssuer issuer;
        qputenv(Auth::scEnvOidcIssuerUrl, issuer.issuerUrl().toString().toUtf8());
        const QString path = freshPath();
        // The same store and provider serve the whole test, so each change below has to be noticed
        // by a running provider.
        OrvoCredentialStorage store(path);
        BearerTokenProvider provider(&store, &m_manager);
        provider.prepare([](const QString &) {});
        QVERIFY(provider.bearerToken().isEmpty());

        storeLogin(issuer, path, 3600);   // another store object, as another process would
        // The callback can be ignored: with no renewal due, the result is ready when prepare()
        // returns.
        provider.prepare([](const QString &) {});
        QCOMPARE(provider.bearerToken(), QStringLiteral("access-stored"));

        OrvoCredentialStorage other(path);
        // A logout elsewhere must count as quickly as a sign-in, with no token kept from the
        // previous round.
        QVERIFY(other.clearOidcTokens());
        provider.prepare([](const QString &) {});
        QVERIFY(provider.bearerToken().isEmpty());
    }
};

INSTORA_TEST_MAIN(TestBearerTokenProvider)

#include "tst_bearertokenprovider.moc"
