// The package server's client against a fake package server on 127.0.0.1 (and a fake
// account issuer for the tokens): URLs, headers, tokens, failure texts and bounds.

#include "authtestsupport.h"
#include "fakeissuer.h"
#include "fakepackageserver.h"
#include "testsupport.h"

#include "auth/bearertokenprovider.h"
#include "auth/oidcauthenticator.h"
#include "auth/orvocredentialstorage.h"
#include "service/serverhttp.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace Instora;
using Auth::OidcTokens;
using Auth::OrvoCredentialStorage;
using PackageFormat::ArchivePackage;
using Service::ServerHttp;
using Test::FakePackageServer;
using Test::HttpRequest;
using Test::HttpResponse;

namespace {

// Stored as the access token of the test login. It serves both to build the expected Authorization
// header and as the text searched for in captured log lines.
const char kToken[] = "access-stored-7f3a";

// Collects what a callback delivered. The number of calls is kept beside the result so that a test
// can tell a missing callback from a failed one, and notice a second one.
struct Outcome
{
    int calls = 0;
    bool ok = false;
    QJsonDocument json;
    QByteArray data;
    QString error;
};
using OutcomePtr = std::shared_ptr<Outcome>;

// What the server should see for one client call. endpoint() fills it by position, so the order of
// the fields is part of its use.
struct Endpoint
{
    QByteArray method;
    QByteArray path;
    QByteArray body;      // as the server receives it
    bool raw = false;     // the raw reply callback
    bool authorized = true;
};

// Names understood by both endpoint() and call(). Their order also links results to endpoints,
// where a test walks this list and its outcomes by index.
const QStringList kEndpoints = {"install", "offlineInstall", "download", "offlineDownload",
                                "search", "license", "consent"};

// Gives the expected request for a name from kEndpoints. There is no check for unknown names:
// whatever matches none of the comparisons gets the consent endpoint.
Endpoint endpoint(const QString &name)
{
    // Shared by four endpoints. The install calls pass the text "a@1" and the download calls a
    // package object with id a and version 1, and both must become this same document.
    const QByteArray install = "{\"packages\":[{\"packageId\":\"a\",\"packageVersion\":\"1\"}]}";
    if (name == "install")
        return {"POST", "/api/v1/packages/install", install};
    if (name == "offlineInstall")
        return {"POST", "/api/v1/packages/offline-install", install};
    if (name == "download")
        return {"POST", "/api/v1/packages/download", install};
    if (name == "offlineDownload")
        return {"POST", "/api/v1/packages/offline-download", install};
    if (name == "search")
        return {"GET", "/api/v1/packages", {}};
    // Raw bytes instead of JSON, and the one endpoint that must go out without a token even when a
    // login is stored.
    if (name == "license")
        return {"GET", "/api/v1/license-agreements/download/doc-1", {}, true, false};
    return {"POST", "/api/v1/license-agreements/consent", "{\"accepted\":true,\"agreementId\":\"ag\"}", true};
}

// Starts one endpoint; the outcome fills in when its callback runs.
OutcomePtr call(ServerHttp &client, const QString &name)
{
    // The callbacks hold a share of the outcome too, so one that runs after the test has let go of
    // its own share still writes to valid memory.
    auto outcome = std::make_shared<Outcome>();
    // Two callback shapes fill the same outcome: this one leaves data empty and the raw one leaves
    // json null. Tests can thus check that a failure delivers neither.
    const auto json = [outcome](bool ok, const QJsonDocument &reply, const QString &error) {
        ++outcome->calls;
        outcome->ok = ok;
        outcome->json = reply;
        outcome->error = error;
    };
    const auto raw = [outcome](bool ok, const QByteArray &data, const QString &error) {
        ++outcome->calls;
        outcome->ok = ok;
        outcome->data = data;
        outcome->error = error;
    };
    // The package is a child of the client, so it stays alive while a request may need it and is
    // deleted with the client.
    const QList<ArchivePackage *> packages = {new ArchivePackage("a", "1", &client)};
    if (name == "install")
        client.install(QJsonArray{"a@1"}, json);
    else if (name == "offlineInstall")
        client.offlineInstall(QJsonArray{"a@1"}, json);
    else if (name == "download")
        client.download(packages, json);
    else if (name == "offlineDownload")
        client.offlineDownload(packages, json);
    else if (name == "search")
        client.search(QUrlQuery("q=1"), json);
    else if (name == "license")
        client.downloadLicenseDocument("doc-1", raw);
    else
        client.postLicenseConsent("ag", true, raw);
    return outcome;
}

// Runs the event loop until the first callback or the time limit, and returns false at the limit.
// It stops at the first call, so tests that care about repeats wait a little longer and check the
// count.
bool waitFor(const OutcomePtr &outcome, int timeoutMs = 15000)
{
    return QTest::qWaitFor([&] { return outcome->calls > 0; }, timeoutMs);
}

// Every message of the process while one is alive, with the client's debug lines on.
class LogCapture
{
public:
    // The old lines are cleared before the handler is installed, so messages written from then on
    // are the only content. The lines are static, so only one capture may be alive at a time.
    LogCapture()
    {
        s_lines.clear();
        QLoggingCategory::setFilterRules(QStringLiteral("orvo.installer.service.http.debug=true"));
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    // Puts the earlier handler back and clears the filter rules, so the debug output does not
    // spread into later tests. The lines themselves stay until the next capture starts.
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        QLoggingCategory::setFilterRules(QString());
    }
    static QStringList lines()
    {
        // Returns a copy made under the lock, which the caller can walk through while other
        // threads keep logging.
        QMutexLocker lock(&s_mutex);
        return s_lines;
    }

private:
    // Static because a Qt message handler is a plain function pointer. It can be called from any
    // thread, hence the lock. Messages are stored and not passed on to the previous handler.
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        QMutexLocker lock(&s_mutex);
        // A line reads "type category text", with the type as its number, so a warning begins with
        // QtWarningMsg's value. Category and message are filled in together, so a "%2" within the
        // message is not taken for a placeholder.
        s_lines.append(QStringLiteral("%1 %2 %3").arg(int(type)).arg(QLatin1String(context.category), message));
    }
    static inline QMutex s_mutex;
    static inline QStringList s_lines;
    QtMessageHandler m_previous = nullptr;
};

// Answers every request with a body that has no length and never ends, a piece every
// few milliseconds, until the client goes.
class EndlessServer : public QObject
{
public:
    // Answers on each connection once a chunk of the request contains the blank line that ends the
    // headers. Everything runs in the event loop of the thread that owns the server, so a test
    // must keep that loop running.
    EndlessServer()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // The property marks a connection that is already being answered; without it,
                    // further data from the client would start a second timer on the same socket.
                    if (!socket->readAll().contains("\r\n\r\n") || socket->property("answering").toBool())
                        return;
                    socket->setProperty("answering", true);
                    // Without a Content-Length and with "Connection: close", the body ends only
                    // when the connection does. The "[" opens a JSON array, and the spaces sent
                    // after it are legal whitespace, so the text never becomes invalid, only
                    // longer.
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n[");
                    // A child of the socket, so the writing stops when the socket is deleted.
                    auto *timer = new QTimer(socket);
                    connect(timer, &QTimer::timeout, socket, [this, socket] {
                        if (socket->state() == QAbstractSocket::ConnectedState)
                            written += socket->write(QByteArray(16 * 1024, ' '));
                    });
                    // 16 KiB every 2 ms: a cap of 64 KiB is passed after about five ticks, a cap
                    // of 32 KiB after about three.
                    timer->start(2);
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    // With no port given, the system picks a free one; url() is meaningful only after this has
    // succeeded.
    bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    qint64 written = 0;

private:
    QTcpServer m_server;
};

} // namespace

// Each test row gets a new package server and a new issuer from init(). Tests keep the credential
// store in a variable declared before the client, because the client receives only a plain pointer
// and must be destroyed first.
class TestServerHttp : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    // Numbers the credential files, so each store in the shared temporary directory starts from a
    // path of its own.
    int m_counter = 0;
    std::unique_ptr<FakePackageServer> m_server;
    std::unique_ptr<Test::FakeIssuer> m_issuer;

    // A credential store at a fresh path, holding a current login of the fake issuer.
    std::unique_ptr<OrvoCredentialStorage> storeWithLogin(int secondsLeft = 3600)
    {
        const QString path = m_dir.path() + QStringLiteral("/s%1/Orvo.ini").arg(++m_counter);
        {
            // The writer lives in its own block, so it is destroyed before the returned store is
            // opened on the same path; the login therefore reaches that store through the file.
            OidcTokens tokens;
            tokens.accessToken = QString::fromLatin1(kToken);
            tokens.refreshToken = QStringLiteral("refresh-stored");
            // A negative value gives a login that has already expired, which makes the client try
            // to renew it.
            tokens.expiresAt = QDateTime::currentDateTimeUtc().addSecs(secondsLeft);
            tokens.tokenType = QStringLiteral("bearer");
            tokens.sub = m_issuer->subject;
            tokens.issuer = m_issuer->issuerUrl().toString();
            // The issuer has to know the refresh token, otherwise a renewal would be refused for a
            // reason the test did not intend.
            m_issuer->acceptRefreshToken(tokens.refreshToken);
            OrvoCredentialStorage writer(path);
            // QVERIFY contains a plain return and cannot be used in a function that returns a
            // value, so a failure here is only logged.
            if (!writer.storeOidcTokens(tokens))
                qWarning("cannot store the test login");
        }
        return std::make_unique<OrvoCredentialStorage>(path);
    }

    std::unique_ptr<ServerHttp> client(const QString &baseUrl, OrvoCredentialStorage *store = nullptr,
                                       const QString &environmentId = QStringLiteral("env-1"))
    {
        // The constructor takes no URL, so the address travels through the environment variable,
        // which must be set before the client is built.
        qputenv(ServerHttp::ServiceUrlVariable, baseUrl.toUtf8());
        return std::make_unique<ServerHttp>(store, environmentId);
    }

    // A port nothing listens on.
    static quint16 closedPort()
    {
        // Listens briefly to get a free port number, then closes it again. Returns 0 if listening
        // fails.
        Test::HttpTestServer probe;
        if (!probe.listen())
            return 0;
        const quint16 port = probe.port();
        probe.close();
        return port;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        Test::useSecretFile();
    }

    // Runs before each data row too, not just once per test function, so recorded requests and
    // configured replies start out empty.
    void init()
    {
        m_server = std::make_unique<FakePackageServer>();
        QVERIFY(m_server->start());
        m_issuer = std::make_unique<Test::FakeIssuer>();
        // The issuer's address differs from row to row, so the variable is set again each time,
        // before a test builds its client.
        qputenv(Auth::scEnvOidcIssuerUrl, m_issuer->issuerUrl().toString().toUtf8());
    }

    // Qt Test calls this after failed rows as well, so an early return from a check does not leave
    // the servers running for the next row.
    void cleanup()
    {
        m_server.reset();
        m_issuer.reset();
        Test::useClosedPackageServer();
    }

    void endpoints_data()
    {
        QTest::addColumn<QString>("name");
        for (const QString &name : kEndpoints)
            QTest::newRow(qPrintable(name)) << name;
    }

    // Method, path, body and headers of every endpoint, and the reply handed back.
    void endpoints()
    {
        QFETCH(QString, name);
        const Endpoint expected = endpoint(name);
        // The same JSON text is served to all endpoints. The raw ones must hand it back byte for
        // byte, the others parsed.
        m_server->setReply(expected.method, expected.path,
                           {200, "{\"packages\":[]}", {{"Content-Type", "application/json"}}, -1, 0});
        // All endpoints get a stored login, including the one that must not use it; only then does
        // a missing header say something.
        const auto store = storeWithLogin();
        const auto http = client(m_server->baseUrl(), store.get());
        http->setTelemetryConsent(true);
        const OutcomePtr outcome = call(*http, name);
        QVERIFY(waitFor(outcome));
        QVERIFY2(outcome->ok, qPrintable(outcome->error));
        QVERIFY(outcome->error.isEmpty());
        if (expected.raw)
            QCOMPARE(outcome->data, QByteArray("{\"packages\":[]}"));
        else
            QCOMPARE(outcome->json.object().value("packages"), QJsonValue(QJsonArray()));

        // Exactly one request: the client neither repeats the call nor sends anything beside it.
        QCOMPARE(m_server->requests().size(), 1);
        const HttpRequest request = m_server->requests().first();
        QCOMPARE(request.method, expected.method);
        QCOMPARE(FakePackageServer::pathOf(request), expected.path);
        if (expected.method == "POST") {
            // Member order aside, the server reads the same document.
            QCOMPARE(QJsonDocument::fromJson(request.body), QJsonDocument::fromJson(expected.body));
            // The content type belongs to a body, so GET requests must carry neither.
            QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
        } else {
            QVERIFY(request.body.isEmpty());
            QVERIFY(!request.headers.contains("content-type"));
        }
        // pathOf was compared without the query, so the full path with "?q=1" is checked
        // separately here.
        if (name == "search")
            QCOMPARE(request.path, QByteArray("/api/v1/packages?q=1"));
        QCOMPARE(request.headers.value("accept"),
                 name == "license" ? QByteArray("application/octet-stream") : QByteArray("application/json"));
        QCOMPARE(request.headers.value("orvo-env-id"), QByteArray("env-1"));
        QCOMPARE(request.headers.value("orvo-tel-con"), QByteArray("1"));
        // An absent header reads as an empty value, which is what the license document request
        // must give.
        QCOMPARE(request.headers.value("authorization"),
                 expected.authorized ? QByteArray("Bearer ") + kToken : QByteArray());
        QCOMPARE(outcome->calls, 1);
        QCOMPARE(http->requestsInFlight(), 0);
    }

    void identificationHeaders_data()
    {
        QTest::addColumn<QString>("environmentId");
        QTest::addColumn<bool>("consent");
        QTest::newRow("id, consent") << "env-2" << true;
        QTest::newRow("no id, no consent") << "" << false;
        QTest::newRow("id, consent withdrawn") << "env-3" << false;
    }

    // Sends one JSON request and one raw request and looks only at their headers; whether the
    // server's reply counts as success plays no part.
    void identificationHeaders()
    {
        QFETCH(QString, environmentId);
        QFETCH(bool, consent);
        const auto http = client(m_server->baseUrl(), nullptr, environmentId);
        // Consent is first granted and then set to the row's value, so a false row shows that
        // withdrawing it removes the header again.
        http->setTelemetryConsent(true);
        http->setTelemetryConsent(consent);
        for (const QString &name : {QStringLiteral("install"), QStringLiteral("license")})
            QVERIFY(waitFor(call(*http, name)));
        QCOMPARE(m_server->requests().size(), 2);
        for (const HttpRequest &request : m_server->requests()) {
            // The header must be missing altogether when there is no id. Comparing values alone
            // would not tell a missing header from an empty one.
            QCOMPARE(request.headers.contains("orvo-env-id"), !environmentId.isEmpty());
            QCOMPARE(request.headers.value("orvo-env-id"), environmentId.toUtf8());
            QCOMPARE(request.headers.contains("orvo-tel-con"), consent);
            QVERIFY(!request.headers.contains("authorization"));   // no store, no token
        }
    }

    void tokenOnlyToHttpsOrLoopbackIp_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("https");
        QTest::addColumn<bool>("sent");
        QTest::newRow("http 127.0.0.1") << "127.0.0.1" << false << true;
        // Only the name differs from the first row. A host name is not accepted as loopback, even
        // this one, because what it resolves to is not fixed by the URL.
        QTest::newRow("http localhost") << "localhost" << false << false;
        QTest::newRow("https 127.0.0.1") << "127.0.0.1" << true << true;
    }

    // The token goes only where the address allows it; the request goes anyway, and
    // neither the token nor the address's user info reaches the log.
    void tokenOnlyToHttpsOrLoopbackIp()
    {
        QFETCH(QString, host);
        QFETCH(bool, https);
        QFETCH(bool, sent);
        // The default configuration applies to the whole process, so the original is kept and
        // restored for the tests that follow.
        const QSslConfiguration defaults = QSslConfiguration::defaultConfiguration();
        if (https) {
            // Replaces the plain server from init() by one that speaks TLS. Its certificate has to
            // be added to the defaults before the client is built and connects.
            m_server = std::make_unique<FakePackageServer>();
            QString error;
            QVERIFY2(m_server->start(true, &error), qPrintable(error));
            QSslConfiguration trusting = defaults;
            trusting.addCaCertificate(m_server->certificate());
            QSslConfiguration::setDefaultConfiguration(trusting);
        }
        // Runs on each way out of the function, including the return hidden in a failing check.
        const auto restore = qScopeGuard([&] { QSslConfiguration::setDefaultConfiguration(defaults); });
        m_server->setJsonReply("POST", "/api/v1/packages/install", QJsonDocument(QJsonObject{{"ok", true}}));

        const auto store = storeWithLogin();
        // The address carries a user name and a password so that the log can be searched for them
        // afterwards.
        const QString base = QStringLiteral("%1://user:pw@%2:%3")
                                 .arg(https ? "https" : "http", host).arg(m_server->http().port());
        QStringList lines;
        {
            // The capture starts before the client is built, so messages from its constructor are
            // included. The lines are copied out before the block ends.
            LogCapture capture;
            const auto http = client(base, store.get());
            const OutcomePtr outcome = call(*http, "install");
            QVERIFY(waitFor(outcome));
            QVERIFY2(outcome->ok, qPrintable(outcome->error));
            lines = LogCapture::lines();
        }
        // The request arrives in all rows; withholding the token does not stop the call.
        QCOMPARE(m_server->requests().size(), 1);
        const QByteArray authorization = m_server->requests().first().headers.value("authorization");
        QCOMPARE(authorization, sent ? QByteArray("Bearer ") + kToken : QByteArray());

        // The expected text shows the address without its "user:pw@" part, so it also fixes how
        // the client shortens a URL for the log.
        const QString warning = QStringLiteral("Skipping Authorization header: service URL is not HTTPS or loopback: "
                                               "http://localhost:%1").arg(m_server->http().port());
        bool warned = false;
        for (const QString &line : lines) {
            QVERIFY2(!line.contains(QLatin1String(kToken)), qPrintable(line));
            QVERIFY2(!line.contains(QLatin1String("pw")), qPrintable(line));
            // Both the severity and the end of the line must match; the category in between is
            // left open.
            warned = warned || (line.startsWith(QString::number(QtWarningMsg)) && line.endsWith(warning));
        }
        QCOMPARE(warned, !sent);
        // Shows that the client's debug lines were really captured. Without them, finding no token
        // in the log would prove nothing.
        QVERIFY(lines.join('\n').contains(QStringLiteral("→ POST /api/v1/packages/install")));
    }

    void noStoredTokenNoHeader()
    {
        // Nothing has been written to this path, so the store exists but holds no login. The
        // request must still go out, just without the header.
        const QString path = m_dir.path() + QStringLiteral("/empty%1/Orvo.ini").arg(++m_counter);
        OrvoCredentialStorage store(path);
        const auto http = client(m_server->baseUrl(), &store);
        QVERIFY(waitFor(call(*http, "install")));
        QCOMPARE(m_server->requests().size(), 1);
        QVERIFY(!m_server->requests().first().headers.contains("authorization"));
    }

    void redirects_data()
    {
        QTest::addColumn<bool>("otherOrigin");
        QTest::addColumn<bool>("withToken");
        QTest::addColumn<bool>("followed");
        QTest::newRow("same origin, token") << false << true << true;
        QTest::newRow("other origin, token: not followed") << true << true << false;
        QTest::newRow("other origin, no token") << true << false << true;
    }

    // A request that carries the token follows redirects only within its origin, so the
    // token never reaches another one.
    void redirects()
    {
        // Lets the install endpoint redirect either to another path on the same server or to a
        // second server, which counts as another origin because its port differs.
        QFETCH(bool, otherOrigin);
        QFETCH(bool, withToken);
        QFETCH(bool, followed);
        FakePackageServer other;
        QVERIFY(other.start());
        FakePackageServer &target = otherOrigin ? other : *m_server;
        target.setJsonReply("POST", "/api/v1/moved", QJsonDocument(QJsonObject{{"moved", true}}));
        // Status 307 makes the client repeat the request with the same method and body, which is
        // why the target is set up for POST.
        m_server->setReply("POST", "/api/v1/packages/install",
                           {307, "", {{"Location", target.baseUrl().toUtf8() + "/api/v1/moved"}}, -1, 0});
        // Without a login the pointer is null, and with no token at stake the redirect may lead
        // anywhere.
        const auto store = withToken ? storeWithLogin() : nullptr;
        const auto http = client(m_server->baseUrl(), store.get());
        const OutcomePtr outcome = call(*http, "install");
        QVERIFY(waitFor(outcome));
        const QByteArray bearer = withToken ? QByteArray("Bearer ") + kToken : QByteArray();
        // The first request carries the token in both token rows; the limit applies to where the
        // redirect may go.
        QCOMPARE(m_server->requests().first().headers.value("authorization"), bearer);
        const QList<HttpRequest> moved = target.requestsTo("POST", "/api/v1/moved");
        QCOMPARE(moved.size(), followed ? 1 : 0);
        QCOMPARE(outcome->ok, followed);
        if (followed) {
            QCOMPARE(outcome->json.object().value("moved"), QJsonValue(true));
            // Within the same origin the token is sent again; at the other origin there was none
            // to send.
            QCOMPARE(moved.first().headers.value("authorization"), otherOrigin ? QByteArray() : bearer);
        } else {
            // A redirect that is not followed ends as a failure, with the same prefix as other
            // server errors.
            QVERIFY2(outcome->error.startsWith("Server replied: "), qPrintable(outcome->error));
        }
    }

    void documentIdStaysOneSegment_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QByteArray>("path");   // empty: refused, nothing sent
        // "/" becomes %2F and "?" becomes %3F, so the id can neither add path levels nor start a
        // query. The dots may stay, as they are only part of a longer segment.
        QTest::newRow("slashes, dots, query") << "a/../b?x" << QByteArray("/api/v1/license-agreements/download/a%2F..%2Fb%3Fx");
        // "%" itself must be escaped, to %25, or the server would decode a different id; "#"
        // becomes %23 and the space %20.
        QTest::newRow("percent, hash, space") << "50%#1 x" << QByteArray("/api/v1/license-agreements/download/50%25%231%20x");
        // As a complete segment, ".." or "." is a step in the path, and it has no character that
        // escaping would change. These ids are therefore refused before anything is sent.
        QTest::newRow("dot dot") << ".." << QByteArray();
        QTest::newRow("dot") << "." << QByteArray();
    }

    void documentIdStaysOneSegment()
    {
        QFETCH(QString, id);
        QFETCH(QByteArray, path);
        m_server->serveLicenseDocument(id, "text");
        // These are the two places where ".." and "." would lead if they were sent. With replies
        // waiting there, such a request would succeed visibly instead of ending in a 404.
        m_server->setReply("GET", "/api/v1/license-agreements/", {200, "collection", {}, -1, 0});
        m_server->setReply("GET", "/api/v1/license-agreements/download/", {200, "collection", {}, -1, 0});
        const auto http = client(m_server->baseUrl());
        // call() always asks for "doc-1", so this test builds its own callback to pass the row's
        // id.
        auto outcome = std::make_shared<Outcome>();
        http->downloadLicenseDocument(id, [outcome](bool ok, const QByteArray &data, const QString &error) {
            ++outcome->calls;
            outcome->ok = ok;
            outcome->data = data;
            outcome->error = error;
        });
        // Holds for a refused id as well: its error comes later through the event loop, so a
        // caller can finish its own setup first.
        QCOMPARE(outcome->calls, 0);   // never within the call
        QVERIFY(waitFor(outcome));
        // Leaves time for a second callback, which the count on the next line would reveal.
        QTest::qWait(50);
        QCOMPARE(outcome->calls, 1);
        QCOMPARE(http->requestsInFlight(), 0);
        if (path.isEmpty()) {
            QVERIFY(m_server->requests().isEmpty());
            QVERIFY(!outcome->ok);
            QCOMPARE(outcome->error, "Invalid license document id: " + id);
            return;
        }
        QCOMPARE(m_server->requests().size(), 1);
        QCOMPARE(m_server->requests().first().path, path);
        QVERIFY2(outcome->ok, qPrintable(outcome->error));
        QCOMPARE(outcome->data, QByteArray("text"));
    }

    void failedRenewalSendsNothing()
    {
        m_issuer->refuseRefresh = true;
        // The login expired 60 seconds ago and the issuer refuses to renew it, so no usable token
        // can be had.
        const auto store = storeWithLogin(-60);
        const auto http = client(m_server->baseUrl(), store.get());
        // Each expected warning is announced separately: one for the client here and one for the
        // provider further down.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Cannot renew the Orvo account login"));
        const OutcomePtr outcome = call(*http, "install");
        QVERIFY(waitFor(outcome));
        QVERIFY(!outcome->ok);
        QVERIFY(outcome->json.isNull());

        // The provider's own text for a store like it, word for word.
        const auto twin = storeWithLogin(-60);
        // Asks a provider directly, so the client's error can be compared with the provider's
        // wording without repeating that text here.
        QNetworkAccessManager manager;
        Auth::BearerTokenProvider provider(twin.get(), &manager);
        QString providerText;
        bool answered = false;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Cannot renew the Orvo account login"));
        provider.prepare([&](const QString &error) {
            providerText = error;
            answered = true;
        });
        // The callback writes to local variables by reference, so the function must not go on
        // before it has run.
        QTRY_VERIFY_WITH_TIMEOUT(answered, 15000);
        QVERIFY(providerText.startsWith("Cannot renew the Orvo account login: "));
        QCOMPARE(outcome->error, providerText);
        // Checked after both attempts: when the renewal fails, the install request is not sent
        // without a token either.
        QVERIFY(m_server->requests().isEmpty());
        QCOMPARE(outcome->calls, 1);
        QCOMPARE(http->requestsInFlight(), 0);
    }

    void failureTexts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("status");   // 0: nothing listens
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error");   // ending in "*": a prefix
        // An empty message does not count, so the text is taken from the error member.
        QTest::newRow("404 error member") << "install" << 404 << QByteArray("{\"message\":\"\",\"error\":\"E\"}") << false
                                          << "Server replied: E";
        QTest::newRow("404 message first") << "search" << 404 << QByteArray("{\"message\":\"M\",\"error\":\"E\"}") << false
                                           << "Server replied: M";
        // A message that is a number is not used as text, and what remains is the HTTP status.
        QTest::newRow("400 message not a text") << "download" << 400 << QByteArray("{\"message\":5}") << false
                                                << "Server replied: HTTP 400";
        QTest::newRow("503 html") << "offlineInstall" << 503 << QByteArray("<html>down</html>") << false
                                  << "Server replied: HTTP 503";
        QTest::newRow("refused") << "install" << 0 << QByteArray() << false << "Server replied: Connection refused";
        // Status 200 is not enough for a JSON endpoint: an empty body cannot be parsed and fails
        // with a text of its own.
        QTest::newRow("empty 200") << "offlineDownload" << 200 << QByteArray() << false
                                   << "Cannot parse server response: *";
        // Any JSON document is accepted at the top level, not only an object.
        QTest::newRow("array 200") << "install" << 200 << QByteArray("[1,2]") << true << "";
        // Raw endpoints do not look into the error body and do not add the "Server replied: "
        // prefix; the network layer's text is passed on as it is.
        QTest::newRow("raw: bare network text") << "license" << 404 << QByteArray("{\"message\":\"M\"}") << false
                                                << "Error transferring *";
        QTest::newRow("consent: bare network text") << "consent" << 500 << QByteArray("{\"message\":\"M\"}") << false
                                                    << "Error transferring *";
        QTest::newRow("raw refused") << "consent" << 0 << QByteArray() << false << "Connection refused";
    }

    void failureTexts()
    {
        QFETCH(QString, name);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        const Endpoint target = endpoint(name);
        QString base = m_server->baseUrl();
        // Status 0 is the table's mark for a connection that is refused, so the client is pointed
        // at a port that was just closed.
        if (status == 0)
            base = QStringLiteral("http://127.0.0.1:%1").arg(closedPort());
        else
            m_server->setReply(target.method, target.path, {status, body, {}, -1, 0});
        const auto http = client(base);
        const OutcomePtr outcome = call(*http, name);
        QVERIFY(waitFor(outcome));
        QCOMPARE(outcome->ok, ok);
        // After a prefix at least one more character must follow. "Error transferring *" has 20
        // characters and its prefix 19, so an error of only 19 characters fails.
        if (error.endsWith('*'))
            QVERIFY2(outcome->error.startsWith(error.chopped(1)) && outcome->error.size() >= error.size(),
                     qPrintable(outcome->error));
        else
            QCOMPARE(outcome->error, error);
        if (ok) {
            QVERIFY(outcome->json.isArray());
        } else {
            QVERIFY(outcome->json.isNull());
            QVERIFY(outcome->data.isEmpty());
            // Looks for the quoted form as it stands in the body, so the row that legitimately
            // shows M as its message still passes.
            QVERIFY(!outcome->error.contains("\"M\""));
        }
        QTest::qWait(20);
        QCOMPARE(outcome->calls, 1);
    }

    // A server that accepts and never answers fails every endpoint once the lowered
    // time-out passes; each callback runs once and the in-flight count returns to 0.
    void silentServerTimesOut()
    {
        for (const QString &name : kEndpoints) {
            const Endpoint target = endpoint(name);
            m_server->setNoAnswer(target.method, target.path);
        }
        // No store, so no token has to be fetched first.
        const auto http = client(m_server->baseUrl());
        http->setTransferTimeout(300);
        // Counts the changes of the in-flight number: one up and one down per request, which makes
        // 14 for the seven endpoints, with 0 as the last value reported.
        QSignalSpy inFlight(http.get(), &ServerHttp::requestsInFlightChanged);
        QList<OutcomePtr> outcomes;
        for (const QString &name : kEndpoints)
            outcomes.append(call(*http, name));
        // Checked before the event loop runs again: a request counts from the moment of the call.
        QCOMPARE(http->requestsInFlight(), int(kEndpoints.size()));
        for (const OutcomePtr &outcome : outcomes)
            QVERIFY(waitFor(outcome, 20000));
        for (qsizetype i = 0; i < outcomes.size(); ++i) {
            const OutcomePtr &outcome = outcomes.at(i);
            QVERIFY2(!outcome->ok, qPrintable(kEndpoints.at(i)));
            QVERIFY2(!outcome->error.isEmpty(), qPrintable(kEndpoints.at(i)));
            // Time-outs follow the same rule as other network failures: JSON endpoints add the
            // prefix, raw ones do not.
            if (!endpoint(kEndpoints.at(i)).raw)
                QVERIFY2(outcome->error.startsWith("Server replied: "), qPrintable(outcome->error));
        }
        QCOMPARE(http->requestsInFlight(), 0);
        QCOMPARE(inFlight.size(), 2 * kEndpoints.size());
        QCOMPARE(inFlight.last().value(0).toInt(), 0);
        // Longer than the 300 ms time-out, so a timer left running would fire within this wait and
        // show up as a second callback.
        QTest::qWait(400);
        for (const OutcomePtr &outcome : outcomes)
            QCOMPARE(outcome->calls, 1);
    }

    void oversizedReplies_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("throttle");
        QTest::addColumn<QString>("error");
        QTest::newRow("json, throttled body") << "install" << qint64(16 * 1024)
                                              << "Server replied: reply larger than 65536 bytes";
        QTest::newRow("json, announced length") << "search" << qint64(0)
                                                << "Server replied: reply larger than 65536 bytes";
        // Documents have a cap of their own. The consent row below uses the JSON cap although its
        // callback is raw, hence 65536 there.
        QTest::newRow("document, throttled body") << "license" << qint64(16 * 1024)
                                                  << "reply larger than 32768 bytes";
        QTest::newRow("consent, announced length") << "consent" << qint64(0)
                                                   << "reply larger than 65536 bytes";
    }

    // A reply beyond the lowered cap fails with its text before the server is through.
    void oversizedReplies()
    {
        QFETCH(QString, name);
        QFETCH(qint64, throttle);
        QFETCH(QString, error);
        // An empty JSON array padded with spaces to 4 MiB plus 2 bytes. It would parse without
        // error, so only its size can make the call fail.
        const QByteArray body = '[' + QByteArray(4 * 1024 * 1024, ' ') + ']';
        const Endpoint target = endpoint(name);
        HttpResponse response{200, body, {}, -1, 0};
        response.throttleBytes = throttle;
        m_server->setReply(target.method, target.path, response);
        const auto http = client(m_server->baseUrl());
        http->setMaxJsonReplyBytes(64 * 1024);
        http->setMaxDocumentBytes(32 * 1024);
        const OutcomePtr outcome = call(*http, name);
        QVERIFY(waitFor(outcome));
        // With a throttled body the server must still have bytes left when the error arrives,
        // which shows that the client broke off and did not read to the end first.
        if (throttle > 0)
            QVERIFY(m_server->http().bodyBytesWritten() < body.size());
        QVERIFY(!outcome->ok);
        QCOMPARE(outcome->error, error);
        QVERIFY(outcome->data.isEmpty());
        QTest::qWait(20);
        QCOMPARE(outcome->calls, 1);
    }

    void replyAtTheCapIsRead()
    {
        // Two brackets and 65534 spaces make exactly 65536 bytes, and the document below has
        // exactly 32768. The caps are inclusive: a reply of that size is still delivered whole.
        const QByteArray body = '[' + QByteArray(64 * 1024 - 2, ' ') + ']';
        m_server->setReply("POST", "/api/v1/packages/install", {200, body, {}, -1, 0});
        m_server->serveLicenseDocument("doc-1", QByteArray(32 * 1024, 'd'));
        const auto http = client(m_server->baseUrl());
        http->setMaxJsonReplyBytes(64 * 1024);
        http->setMaxDocumentBytes(32 * 1024);
        const OutcomePtr json = call(*http, "install");
        const OutcomePtr document = call(*http, "license");
        QVERIFY(waitFor(json));
        QVERIFY(waitFor(document));
        QVERIFY2(json->ok, qPrintable(json->error));
        QVERIFY(json->json.isArray());
        QVERIFY2(document->ok, qPrintable(document->error));
        QCOMPARE(document->data.size(), 32 * 1024);
    }

    // A body without a length that never ends is cut at the cap; nothing else would
    // end it, as bytes keep arriving.
    void endlessReplyIsCut_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("error");
        QTest::newRow("json") << "search" << "Server replied: reply larger than 65536 bytes";
        QTest::newRow("document") << "license" << "reply larger than 32768 bytes";
    }

    void endlessReplyIsCut()
    {
        QFETCH(QString, name);
        QFETCH(QString, error);
        // Declared before the client, so the server outlives the connections the client opens to
        // it.
        EndlessServer endless;
        QVERIFY(endless.listen());
        const auto http = client(endless.url());
        http->setMaxJsonReplyBytes(64 * 1024);
        http->setMaxDocumentBytes(32 * 1024);
        // Every run ends at the cap, long before the inactivity time-out could.
        http->setTransferTimeout(60000);
        // Repeated on the same client, so a request that was cut off must not disturb the ones
        // after it.
        for (int run = 0; run < 5; ++run) {
            const OutcomePtr outcome = call(*http, name);
            QVERIFY2(waitFor(outcome, 20000), qPrintable(QString::number(run)));
            QVERIFY(!outcome->ok);
            QCOMPARE(outcome->error, error);
            QTest::qWait(20);
            QCOMPARE(outcome->calls, 1);
        }
    }

    // Replies still on their way when the client goes are not handled.
    void destroyedClientCallsNothing()
    {
        for (const QString &name : kEndpoints) {
            const Endpoint target = endpoint(name);
            m_server->setReply(target.method, target.path, {200, "[]", {}, -1, 200});
        }
        const auto store = storeWithLogin();
        auto http = client(m_server->baseUrl(), store.get());
        QList<OutcomePtr> outcomes;
        // Started with a stored login, so requests with and without a token are both under way
        // when the client goes.
        for (const QString &name : kEndpoints)
            outcomes.append(call(*http, name));
        // Destroying the client earlier could miss the point, as possibly nothing would have
        // reached the server yet.
        QTRY_VERIFY(m_server->http().inFlight() > 0);   // on their way
        http.reset();
        QTest::qWait(500);
        // The callbacks are dropped and not called with an error, so callers must not count on
        // hearing back once they delete the client.
        for (const OutcomePtr &outcome : outcomes)
            QCOMPARE(outcome->calls, 0);
    }

    void baseUrls()
    {
        // Removed before the first client is built, so this one falls back to the address set at
        // build time.
        qunsetenv(ServerHttp::ServiceUrlVariable);
        ServerHttp unset(nullptr, QString());
        QCOMPARE(unset.baseUrl(), QStringLiteral(INSTORA_PACKAGE_SERVER_URL));
        QCOMPARE(ServerHttp::defaultBaseUrl(), QStringLiteral(INSTORA_PACKAGE_SERVER_URL));
        QCOMPARE(unset.transferTimeout(), ServerHttp::DefaultTransferTimeoutMs);

        // A trailing slash stays in the request's URL (the network layer tidies the
        // path it puts on the wire).
        m_server->setJsonReply("POST", "/api/v1/packages/install", QJsonDocument(QJsonObject()));
        const auto slash = client(m_server->baseUrl() + '/');
        // The client's network manager is reached as its child object, because only there can the
        // URL be seen as the client built it.
        auto *manager = slash->findChild<QNetworkAccessManager *>();
        QVERIFY(manager);
        QList<QUrl> urls;
        connect(manager, &QNetworkAccessManager::finished, this,
                [&urls](QNetworkReply *reply) { urls.append(reply->url()); });
        const OutcomePtr slashed = call(*slash, "install");
        QVERIFY(waitFor(slashed));
        QVERIFY2(slashed->ok, qPrintable(slashed->error));
        // The base ends in "/" and the path begins with one, so both appear side by side; the
        // client joins them without normalising.
        QCOMPARE(urls, QList<QUrl>{QUrl(m_server->baseUrl() + "//api/v1/packages/install")});

        // Set but empty: the bare path, refused by the network layer.
        const auto empty = client(QString());
        // An empty variable differs from a missing one: it is taken as the address and does not
        // lead back to the default.
        QCOMPARE(empty->baseUrl(), QString());
        const OutcomePtr bare = call(*empty, "install");
        QVERIFY(waitFor(bare));
        QVERIFY(!bare->ok);
        // The prefix is 16 characters long, so a longer error means that some text from the
        // network layer follows it.
        QVERIFY2(bare->error.startsWith("Server replied: ") && bare->error.size() > 16, qPrintable(bare->error));
        // The one request is the one made through the address with the slash; the call with the
        // empty address never reached a server.
        QCOMPARE(m_server->requests().size(), 1);
    }
};

// The moc include below belongs to the test class, whose Q_OBJECT code has to be compiled together
// with this .cpp.
INSTORA_TEST_MAIN(TestServerHttp)

#include "tst_serverhttp.moc"
