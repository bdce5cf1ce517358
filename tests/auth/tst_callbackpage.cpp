// The page the loopback listener shows in the browser after the redirect.

#include "authtestsupport.h"
#include "fakeissuer.h"
#include "testsupport.h"

#include "auth/callbackpage.h"
#include "auth/oidcauthenticator.h"
#include "auth/orvocredentialstorage.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

using namespace Instora;

namespace {

// Checks the HTML that callbackPageBody builds from the redirect's parameters and the state a
// running sign-in expects. The first tests call the function directly and search the returned
// text; the last one starts a real login against a FakeIssuer and reads the page its listener
// sends back. The two titles mark which outcome a page shows. They are the untranslated source
// texts and are searched for in raw form, apostrophe included.
const char SuccessTitle[] = "You're signed in";
const char FailureTitle[] = "Sign-in was not completed";

// A translation that puts characters special to HTML into every text.
class MarkupTranslator : public QTranslator
{
public:
    // Qt takes a null string as "not translated here" and goes on to the source text, so texts of
    // other contexts stay as they are. The prefix holds three characters that HTML escaping must
    // replace: <, & and the double quote.
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        if (qstrcmp(context, "Instora::Auth::CallbackPage") != 0)
            return QString();
        return QStringLiteral("<&\"x ") + QString::fromUtf8(sourceText);
    }
    // No translation file is loaded, so the base class would report an empty translator and
    // installTranslator() would return false.
    bool isEmpty() const override { return false; }
};

} // namespace

class TestCallbackPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { Test::useSecretFile(); }

    // Success needs a code, the expected state, no error and a running sign-in. The later rows
    // each break at least one of these conditions; the last one repeats the first row's parameters
    // without a flow.
    void outcome_data()
    {
        QTest::addColumn<QVariantMap>("parameters");
        QTest::addColumn<bool>("withFlow");
        QTest::addColumn<bool>("success");
        const QString state = QStringLiteral("expected-state");
        QTest::newRow("code and state") << QVariantMap{{"code", "c"}, {"state", state}} << true << true;
        QTest::newRow("error with a code")
            << QVariantMap{{"code", "c"}, {"state", state}, {"error", "access_denied"}} << true << false;
        QTest::newRow("error alone") << QVariantMap{{"error", "access_denied"}, {"state", state}} << true << false;
        QTest::newRow("wrong state") << QVariantMap{{"code", "c"}, {"state", "other"}} << true << false;
        QTest::newRow("no state") << QVariantMap{{"code", "c"}} << true << false;
        QTest::newRow("no code") << QVariantMap{{"state", state}} << true << false;
        QTest::newRow("no sign-in running") << QVariantMap{{"code", "c"}, {"state", state}} << false << false;
    }
    void outcome()
    {
        QFETCH(QVariantMap, parameters);
        QFETCH(bool, withFlow);
        QFETCH(bool, success);
        const QString state = QStringLiteral("expected-state");
        // A null state pointer is how the caller says that no sign-in is running.
        const QString page = Auth::callbackPageBody(parameters, withFlow ? &state : nullptr);
        QCOMPARE(page.contains(QLatin1String(SuccessTitle)), success);
        // Checking the opposite title and icon as well proves that the page doesn't show both
        // outcomes at once.
        QCOMPARE(page.contains(QLatin1String(FailureTitle)), !success);
        QCOMPARE(page.contains(QLatin1String(Auth::scCallbackSuccessIcon)), success);
        QCOMPARE(page.contains(QLatin1String(Auth::scCallbackErrorIcon)), !success);
        QVERIFY(page.startsWith(QLatin1String(Auth::scCallbackFaviconStart)));
        QVERIFY(page.endsWith(QLatin1String("</p>\n</main>")));
    }

    void selfContained()
    {
        const QString state = QStringLiteral("s");
        const QString page = Auth::callbackPageBody({{"code", "c"}, {"state", "s"}}, &state);
        // Nothing is loaded from anywhere: every reference is a data: URI.
        QVERIFY(!page.contains(QLatin1String("http:")));
        QVERIFY(!page.contains(QLatin1String("https:")));
        const QRegularExpression reference(QStringLiteral("(?:href|src)\\s*=\\s*\"([^\"]*)|url\\(([^)]*)"));
        auto it = reference.globalMatch(page);
        int references = 0;
        while (it.hasNext()) {
            const auto match = it.next();
            // One match fills one of the two groups, href/src or url(), and the other is empty, so
            // joining them gives the target whichever form was found.
            const QString target = match.captured(1) + match.captured(2);
            QVERIFY2(target.startsWith(QLatin1String("data:")), qPrintable(target.left(40)));
            ++references;
        }
        // Without this count the loop would also pass on a page in which the expression found
        // nothing.
        QCOMPARE(references, 2);   // the icon and the font

        // The inlined files are what they claim to be.
        const QByteArray icon = QByteArray::fromBase64(Auth::scCallbackFaviconBase64);
        // The length 8 is needed because the literal starts with a zero byte: without it the
        // prefix would be empty and match anything.
        QVERIFY(icon.startsWith(QByteArray("\0\0\1\0\1\0\x20\x20", 8)));   // one 32x32 image
        const QByteArray font = QByteArray::fromBase64(Auth::scCallbackHeadingFontBase64);
        QVERIFY(font.startsWith("wOF2"));
        QVERIFY(page.contains(QLatin1String("font-weight:600")));
        QVERIFY(page.contains(QLatin1String("@media (prefers-color-scheme: light)")));
    }

    void textsAreEscaped()
    {
        MarkupTranslator translator;
        QVERIFY(QCoreApplication::installTranslator(&translator));
        const QString state = QStringLiteral("s");
        const QString success = Auth::callbackPageBody({{"code", "c"}, {"state", "s"}}, &state);
        const QString failure = Auth::callbackPageBody({{"error", "e"}}, &state);
        // Both pages are built while the translator is installed, and it is removed before the
        // checks, since a failing check leaves the function at once.
        QCoreApplication::removeTranslator(&translator);
        for (const QString &page : {success, failure}) {
            QVERIFY(page.contains(QLatin1String("<h1>&lt;&amp;&quot;x ")));
            QVERIFY(page.contains(QLatin1String("<p>&lt;&amp;&quot;x ")));
            QVERIFY(!page.contains(QLatin1String("<&")));
        }
    }

    // The listener serves the page for the redirect it receives.
    void servedForARedirectWithAWrongState()
    {
        Test::FakeIssuer issuer;
        issuer.clientId = Auth::OidcClientConfig::defaultConfig().clientId;
        // The issuer sends this state back in place of the one the authenticator generated.
        issuer.authorizeStateOverride = QStringLiteral("forged");
        qputenv(Auth::scEnvOidcIssuerUrl, issuer.issuerUrl().toString().toUtf8());
        QTemporaryDir dir;
        Auth::OrvoCredentialStorage store(dir.path() + QStringLiteral("/Orvo.ini"));
        Auth::OidcAuthenticator authenticator(&store);
        QSignalSpy url(&authenticator, &Auth::OidcAuthenticator::authorizationUrlReady);
        QSignalSpy succeeded(&authenticator, &Auth::OidcAuthenticator::succeeded);
        QVERIFY(authenticator.login());
        // login() only starts the sign-in; the address arrives later by signal, and QTRY_COMPARE
        // runs the event loop until then.
        QTRY_COMPARE(url.size(), 1);
        const QByteArray page = Test::fetchLikeBrowser(url.first().first().toUrl());
        QVERIFY(page.startsWith("<html><head><title>"));
        QVERIFY(page.contains(FailureTitle));
        // A forged redirect does not end the sign-in; the user can still finish it.
        QTest::qWait(100);
        QVERIFY(authenticator.isActive());
        QCOMPARE(succeeded.size(), 0);
        // No token request means that the code from the forged redirect was not exchanged. The
        // wait above gives a late request or signal time to show up.
        QCOMPARE(issuer.tokenRequests.size(), 0);
        authenticator.cancel();
        qunsetenv(Auth::scEnvOidcIssuerUrl);
    }
};

INSTORA_TEST_MAIN(TestCallbackPage)

#include "tst_callbackpage.moc"
