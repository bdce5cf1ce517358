// The developer tool account-login against a fake issuer on 127.0.0.1; the test reads
// the address it prints and plays the browser.

#include "authtestsupport.h"
#include "fakeissuer.h"
#include "testsupport.h"

#include "auth/oidcauthenticator.h"
#include "auth/orvocredentialstorage.h"

#include <QDateTime>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace Instora;

// Starts the real executable as a child process and judges it by exit code, output and the
// requests the issuer saw. The issuer lives in the test's own thread, so the event loop has to
// keep running while the tool works.
class TestAccountLoginTool : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    // Runs the tool; with `browse`, fetches the sign-in address it prints. No URL opener
    // is on PATH, so nothing else sees the address.
    QByteArray runTool(const QStringList &arguments, const Test::FakeIssuer &issuer, bool browse,
                       int *exitCode)
    {
        QProcess tool;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A folder that does not exist. It also leads to the "Cannot start the browser" text that
        // signInThenRenew() expects.
        environment.insert(QStringLiteral("PATH"), m_dir.path() + QStringLiteral("/no-tools"));
        // The port differs from issuer to issuer, so the address is handed over for each run.
        environment.insert(QString::fromLatin1(Auth::scEnvOidcIssuerUrl), issuer.issuerUrl().toString());
        tool.setProcessEnvironment(environment);
        tool.start(QStringLiteral(ACCOUNT_LOGIN_PATH), arguments);
        // `*exitCode` is left as it was, which is why callers start it at -1.
        if (!tool.waitForStarted(10000))
            return "not started";
        QByteArray out;
        // Starts out true when no browsing is wanted, so the output is not searched for an
        // address.
        bool browsed = !browse;
        // waitForFinished() alone would block the issuer, and the tool would wait for answers in
        // vain.
        const bool ended = QTest::qWaitFor([&] {
            // Output comes in pieces, so the search below runs over all that has been collected.
            out += tool.readAllStandardOutput();
            if (!browsed) {
                const auto match = QRegularExpression(QStringLiteral("(http://\\S+)")).match(QString::fromUtf8(out));
                if (match.hasMatch()) {
                    // The address stays in `out`, and without this flag each later round would
                    // fetch it again.
                    browsed = true;
                    Test::fetchLikeBrowser(QUrl(match.captured(1), QUrl::StrictMode));
                }
            }
            return tool.state() == QProcess::NotRunning;
        }, 30000);
        if (!ended)
            tool.kill();
        tool.waitForFinished(5000);
        // Picks up what the tool wrote between the last poll and its end.
        out += tool.readAllStandardOutput();
        *exitCode = ended ? tool.exitCode() : -1;
        return out;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        Test::useSecretFile();
    }

    void signInThenRenew()
    {
        Test::FakeIssuer issuer;
        // Must match --client-id below, as the token endpoint refuses a code exchange from another
        // client.
        issuer.clientId = QStringLiteral("tool-client");
        // The test does not create the folder "tool", so the sign-in has to work without it.
        const QString settings = m_dir.path() + QStringLiteral("/tool/Orvo.ini");
        int exitCode = -1;
        const QByteArray out = runTool({QStringLiteral("--settings"), settings,
                                        QStringLiteral("--client-id"), QStringLiteral("tool-client")},
                                       issuer, true, &exitCode);
        QVERIFY2(exitCode == 0, out.constData());
        const QByteArray expected = "signed in: issuer=" + issuer.issuerUrl().toString().toUtf8()
                                    + " subject=" + issuer.subject.toUtf8()
                                    + " email=" + issuer.idTokenEmail.toUtf8();
        QVERIFY2(out.contains(expected), out.constData());
        QVERIFY(out.contains("Cannot start the browser"));
        // Token values must not appear in what the tool prints.
        for (const QString &token : std::as_const(issuer.issuedAccessTokens))
            QVERIFY(!out.contains(token.toUtf8()));

        // Make the stored token expire, then renew.
        Auth::OrvoCredentialStorage store(settings);
        QVERIFY(store.loadSettings());
        Auth::OidcTokens tokens = store.oidcTokens();
        // Only the expiry changes, so the refresh token from the sign-in is still there to be
        // used.
        tokens.expiresAt = QDateTime::currentDateTimeUtc().addSecs(-10);
        QVERIFY(store.storeOidcTokens(tokens));
        const QByteArray renewed = runTool({QStringLiteral("--refresh"), QStringLiteral("--settings"), settings,
                                            QStringLiteral("--client-id"), QStringLiteral("tool-client")},
                                           issuer, false, &exitCode);
        QCOMPARE(exitCode, 0);
        QCOMPARE(renewed.trimmed(), QByteArray("renewed"));
        // The sign-in used the code grant, which is not counted here, so the one request belongs
        // to the second run.
        QCOMPARE(issuer.refreshRequests, 1);
    }

    void failureGivesKindAndText()
    {
        Test::FakeIssuer issuer;
        issuer.clientId = QStringLiteral("tool-client");
        issuer.refuseRefresh = true;
        // No settings file exists at this path. The expected error names the storage, which shows
        // that the tool stopped there and not at the refusal set up in the issuer.
        const QString settings = m_dir.path() + QStringLiteral("/none/Orvo.ini");
        int exitCode = -1;
        const QByteArray out = runTool({QStringLiteral("--refresh"), QStringLiteral("--settings"), settings},
                                       issuer, false, &exitCode);
        QCOMPARE(exitCode, 1);
        QCOMPARE(out.trimmed(), "Storage: Cannot reload the credential storage: Cannot find settings file: "
                                    + settings.toUtf8());
    }
};

INSTORA_TEST_MAIN(TestAccountLoginTool)

#include "tst_accountlogintool.moc"
