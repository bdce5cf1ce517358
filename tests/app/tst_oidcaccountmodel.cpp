// The account model: its state machine with the timers, URL opener, window raiser and
// authenticators of the test, sign-out, and one real sign-in against a fake issuer.

#include "app/oidcaccountmodel.h"
#include "appkit.h"
#include "auth/oidcauthenticator.h"
#include "auth/orvocredentialstorage.h"
#include "authtestsupport.h"
#include "fakeissuer.h"
#include "guitestsupport.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTimer>

#include <memory>

using namespace Instora;
using namespace Instora::Test;
using State = App::OidcAccountModel::State;

namespace {

const QString CannotStart = QStringLiteral("Cannot start the browser sign-in.");

// A model whose opener, raiser and authenticators the test sees.
struct Harness
{
    explicit Harness(int stallMs = 60000, int expiryMs = 60000, bool refusingAuthenticator = false)
    {
        App::OidcAccountModel::Seams seams;
        seams.urlOpener = [this](const QUrl &url) { opened.append(url); };
        seams.windowRaiser = [this] { ++raised; };
        seams.authenticatorFactory = [this, refusingAuthenticator](Auth::OrvoCredentialStorage *storage,
                                                                   QObject *parent) {
            auto *authenticator = new Auth::OidcAuthenticator(storage, nullptr, parent);
            // One that is busy already refuses the model's login.
            if (refusingAuthenticator)
                authenticator->login();
            authenticators.append(authenticator);
            return authenticator;
        };
        seams.stallIntervalMs = stallMs;
        seams.expiryIntervalMs = expiryMs;
        model = std::make_unique<App::OidcAccountModel>(seams);
        QObject::connect(model.get(), &App::OidcAccountModel::stateChanged, model.get(),
                         [this] { states.append(model->state()); });
        QObject::connect(model.get(), &App::OidcAccountModel::loginFailed, model.get(),
                         [this](const QString &text) { failures.append(text); });
    }

    Auth::OidcAuthenticator *current() const { return authenticators.isEmpty() ? nullptr : authenticators.last(); }

    QList<QUrl> opened;
    int raised = 0;
    QList<QPointer<Auth::OidcAuthenticator>> authenticators;
    QList<State> states;
    QStringList failures;
    std::unique_ptr<App::OidcAccountModel> model;
};

} // namespace

class tst_OidcAccountModel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        useSecretFile();
        // An issuer that accepts connections and never answers: a sign-in stays waiting
        // for as long as a test needs.
        QVERIFY(m_silentIssuer.listen(QHostAddress::LocalHost));
        connect(&m_silentIssuer, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_silentIssuer.nextPendingConnection())
                socket->setParent(this);
        });
    }

    void init()
    {
        qputenv(Auth::scEnvOidcIssuerUrl,
                QStringLiteral("http://127.0.0.1:%1/oidc").arg(m_silentIssuer.serverPort()).toUtf8());
    }

    // A new sign-in drops the running one: whatever the old authenticator reports later
    // changes nothing.
    void staleAuthenticatorIgnored()
    {
        Harness harness;
        harness.model->startLogin();
        QPointer<Auth::OidcAuthenticator> first = harness.current();
        harness.model->startLogin();
        QCOMPARE(harness.authenticators.size(), 2);
        QVERIFY(first);   // deleted later, not at once
        QSignalSpy succeeded(harness.model.get(), &App::OidcAccountModel::loginSucceeded);
        emit first->succeeded();
        emit first->failed(Auth::OidcAuthenticator::Network, QStringLiteral("late"));
        emit first->authorizationUrlReady(QUrl(QStringLiteral("https://issuer.example/old")));
        QCOMPARE(harness.model->state(), State::WaitingForBrowser);
        QCOMPARE(succeeded.size(), 0);
        QVERIFY(harness.failures.isEmpty());
        QVERIFY(harness.opened.isEmpty());
        QTRY_VERIFY(!first);
        QCOMPARE(harness.raised, 0);
    }

    // The same address twice: one change, two openings of the browser.
    void sameUrlTwice()
    {
        Harness harness;
        harness.model->startLogin();
        QSignalSpy changed(harness.model.get(), &App::OidcAccountModel::authorizationUrlChanged);
        const QUrl url(QStringLiteral("https://issuer.example/authorize?state=a b&x=%2F"));
        emit harness.current()->authorizationUrlReady(url);
        emit harness.current()->authorizationUrlReady(url);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(harness.opened, (QList<QUrl>{url, url}));
        QCOMPARE(harness.model->authorizationUrl(), QString::fromUtf8(url.toEncoded(QUrl::FullyEncoded)));
    }

    // No answer for the stall time: stalled once; reopening clears it and starts the wait anew.
    void stall()
    {
        Harness harness(100);
        LogRecorder log;
        harness.model->startLogin();
        QSignalSpy stalledChanged(harness.model.get(), &App::OidcAccountModel::stalledChanged);
        QVERIFY(stalledChanged.wait(5000));
        QVERIFY(harness.model->stalled());
        QVERIFY(!stalledChanged.wait(300));   // single-shot
        QCOMPARE(harness.model->state(), State::WaitingForBrowser);
        QCOMPARE(log.linesContaining(QStringLiteral("Browser sign-in has had no response for 100 ms")).size(), 1);

        harness.model->reopenBrowser();   // no address yet: nothing
        QVERIFY(harness.model->stalled());
        QVERIFY(harness.opened.isEmpty());

        const QUrl url(QStringLiteral("https://issuer.example/authorize"));
        emit harness.current()->authorizationUrlReady(url);
        harness.model->reopenBrowser();
        QVERIFY(!harness.model->stalled());
        QCOMPARE(harness.opened, (QList<QUrl>{url, url}));
        QCOMPARE(stalledChanged.size(), 2);
        QVERIFY(stalledChanged.wait(5000));   // stalled again after another interval
        QVERIFY(harness.model->stalled());
    }

    // Ten minutes (here: a moment) without completion: Error with the expiry text, the
    // window raised once, the sign-in abandoned.
    void expiry()
    {
        Harness harness(60000, 150);
        LogRecorder log;
        harness.model->startLogin();
        emit harness.current()->authorizationUrlReady(QUrl(QStringLiteral("https://issuer.example/authorize")));
        QPointer<Auth::OidcAuthenticator> authenticator = harness.current();
        QVERIFY(QTest::qWaitFor([&] { return harness.model->state() == State::Error; }, 5000));
        QCOMPARE(harness.failures,
                 QStringList{QStringLiteral("You weren't signed in within 10 minute(s), so this link expired.")});
        QCOMPARE(harness.raised, 1);
        QVERIFY(harness.model->authorizationUrl().isEmpty());
        QCOMPARE(log.linesContaining(QStringLiteral("Browser sign-in did not complete within 150 ms, abandoning it"))
                     .size(),
                 1);
        QTRY_VERIFY(!authenticator);
        QTest::qWait(300);
        QCOMPARE(harness.raised, 1);
        QCOMPARE(harness.states, (QList<State>{State::WaitingForBrowser, State::Error}));
    }

    // Refused at the start, or handed an address that is no sign-in page: Error with one
    // text, and the browser is never opened.
    void cannotStart_data()
    {
        QTest::addColumn<bool>("refusing");
        QTest::addColumn<QString>("url");
        QTest::newRow("login refused") << true << QString();
        QTest::newRow("http elsewhere") << false << "http://issuer.example/authorize";
        QTest::newRow("javascript") << false << "javascript:alert(1)";
        QTest::newRow("file") << false << "file:///etc/passwd";
        QTest::newRow("option-like") << false << "-x";
    }

    void cannotStart()
    {
        QFETCH(bool, refusing);
        QFETCH(QString, url);
        Harness harness(60000, 60000, refusing);
        harness.model->startLogin();
        QPointer<Auth::OidcAuthenticator> authenticator = harness.current();
        if (!url.isEmpty()) {
            QCOMPARE(harness.model->state(), State::WaitingForBrowser);
            emit authenticator->authorizationUrlReady(QUrl(url));
            QTRY_VERIFY(!authenticator);   // discarded
        }
        QCOMPARE(harness.states, (QList<State>{State::WaitingForBrowser, State::Error}));
        QCOMPARE(harness.failures, QStringList{CannotStart});
        QVERIFY(harness.opened.isEmpty());
        QVERIFY(harness.model->authorizationUrl().isEmpty());
        QCOMPARE(harness.raised, 0);
    }

    void cancel()
    {
        Harness harness;
        harness.model->cancelLogin();   // nothing running: nothing happens
        QVERIFY(harness.states.isEmpty());
        harness.model->startLogin();
        QPointer<Auth::OidcAuthenticator> authenticator = harness.current();
        harness.model->cancelLogin();
        QCOMPARE(harness.states, (QList<State>{State::WaitingForBrowser, State::Auth}));
        QTRY_VERIFY(!authenticator);
        QVERIFY(harness.failures.isEmpty());
    }

    // Sign-out in LoggedIn: the e-mail goes first, then the state; in Auth without an
    // e-mail nothing is signalled.
    void signOut()
    {
        Harness harness;
        QStringList order;
        connect(harness.model.get(), &App::OidcAccountModel::emailChanged, this, [&] { order << "email"; });
        connect(harness.model.get(), &App::OidcAccountModel::stateChanged, this, [&] { order << "state"; });
        harness.model->signOut();
        QVERIFY(order.isEmpty());

        harness.model->handleLoginSucceeded(QStringLiteral("user@example.test"));
        QCOMPARE(harness.model->state(), State::LoggedIn);
        order.clear();
        harness.model->signOut();
        QCOMPARE(order, (QStringList{"email", "state"}));
        QVERIFY(harness.model->email().isEmpty());
        QCOMPARE(harness.model->state(), State::Auth);
    }

    // A store that cannot be written: signOutFailed with its text, nothing else changes.
    void signOutFails()
    {
        Harness harness;
        harness.model->handleLoginSucceeded(QStringLiteral("user@example.test"));
        // The store's folder cannot be made: a file lies where a folder must be.
        const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
        QTemporaryDir blocked;
        QFile file(blocked.filePath(QStringLiteral("file")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        qputenv("XDG_DATA_HOME", blocked.filePath(QStringLiteral("file/data")).toUtf8());
        const auto restore = qScopeGuard([dataHome] { qputenv("XDG_DATA_HOME", dataHome); });
        QSignalSpy failed(harness.model.get(), &App::OidcAccountModel::signOutFailed);
        harness.model->signOut();
        QCOMPARE(failed.size(), 1);
        QVERIFY(!failed.at(0).at(0).toString().isEmpty());
        QCOMPARE(harness.model->state(), State::LoggedIn);
        QCOMPARE(harness.model->email(), QStringLiteral("user@example.test"));
    }

    void troubleshootingAndHost()
    {
        Harness harness;
        harness.model->openTroubleshooting();
        QCOMPARE(harness.opened.size(), 1);
        QCOMPARE(harness.opened.at(0).scheme(), QStringLiteral("https"));
        QCOMPARE(harness.opened.at(0).path(), QStringLiteral("/troubleshoot"));
        QCOMPARE(harness.model->signInHost(), QStringLiteral("127.0.0.1"));
    }

    // One real sign-in: the browser is played by the opener, the issuer is a fake one.
    void realSignIn()
    {
        FakeIssuer issuer;
        issuer.clientId = QStringLiteral(INSTORA_OIDC_CLIENT_ID);
        QVERIFY(issuer.issuerUrl().isValid());
        qputenv(Auth::scEnvOidcIssuerUrl, issuer.issuerUrl().toString().toUtf8());
        int raised = 0;
        App::OidcAccountModel::Seams seams;
        seams.urlOpener = [](const QUrl &url) {
            QTimer::singleShot(0, qApp, [url] { fetchLikeBrowser(url); });
        };
        seams.windowRaiser = [&raised] { ++raised; };
        App::OidcAccountModel model(seams);
        QSignalSpy succeeded(&model, &App::OidcAccountModel::loginSucceeded);
        model.startLogin();
        QVERIFY(QTest::qWaitFor([&] { return model.state() != State::WaitingForBrowser; }, 20000));
        QCOMPARE(model.state(), State::LoggedIn);
        QCOMPARE(model.email(), issuer.idTokenEmail);
        QCOMPARE(succeeded.size(), 1);
        QCOMPARE(raised, 1);
        QCOMPARE(issuer.authorizeRequests.size(), 1);

        // A later run finds the stored sign-in and asks the browser nothing.
        App::OidcAccountModel restarted(seams);
        QVERIFY(restarted.restoreStoredSignIn());
        QCOMPARE(restarted.state(), State::LoggedIn);
        QCOMPARE(restarted.email(), issuer.idTokenEmail);
        QCOMPARE(issuer.authorizeRequests.size(), 1);
        // Not one of another issuer, and none once signed out.
        qputenv(Auth::scEnvOidcIssuerUrl, QByteArrayLiteral("http://127.0.0.1:1/other"));
        App::OidcAccountModel elsewhere(seams);
        QVERIFY(!elsewhere.restoreStoredSignIn());
        QCOMPARE(elsewhere.state(), State::Auth);
        qputenv(Auth::scEnvOidcIssuerUrl, issuer.issuerUrl().toString().toUtf8());
        restarted.signOut();
        App::OidcAccountModel signedOut(seams);
        QVERIFY(!signedOut.restoreStoredSignIn());
        QCOMPARE(signedOut.state(), State::Auth);
    }

private:
    QTcpServer m_silentIssuer;
};

INSTORA_GUI_TEST_MAIN(tst_OidcAccountModel)
#include "tst_oidcaccountmodel.moc"
