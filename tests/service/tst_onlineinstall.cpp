// The service in online mode against a fake package server: "packages/install" with its
// licence rules settled over up to three install requests, the download request, the
// archives fetched from the server, verified and installed; the server's names, URLs and
// digests checked before anything is fetched; "packages/list", "packages/search" and
// "packages/cancel".

#include "core/paths.h"
#include "licensekit.h"
#include "network/downloader.h"
#include "onlinekit.h"
#include "packageformat/archivepackage.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUrlQuery>

using namespace Instora;
using namespace Instora::Test;
using Service::ServiceManager;

namespace {

// These paths serve both to register canned replies on the fake server and to pick recorded
// requests out again. They carry no query: search() finds its request under the bare SearchPath
// although that request's URL has query items.
const QByteArray InstallPath = "/api/v1/packages/install";
const QByteArray DownloadPath = "/api/v1/packages/download";
const QByteArray SearchPath = "/api/v1/packages";
const QByteArray ConsentPath = "/api/v1/license-agreements/consent";

// The default condition is the one the service can settle by asking the client. resolution_data()
// passes another type to get a rule that no acceptance removes, which ends the request after its
// first install reply.
QJsonObject laRule(const QString &type = QStringLiteral("la_accepted"))
{
    return QJsonObject{{"rule", QJsonObject{{"conditionType", type}}}};
}

// A package of an install reply; its archive is declared at `size` bytes.
QJsonObject serverPackage(const QString &id, const QString &version, const QString &sha, const QStringList &depends = {},
                          qint64 size = 1000)
{
    QJsonArray dependencies;
    // Each dependency is required at 1.0.0 or later, so a package that is meant to satisfy one
    // must be served at such a version; endToEnd() serves "base" at exactly 1.0.0.
    for (const QString &dependency : depends)
        dependencies.append(QJsonObject{{"id", dependency}, {"version", ">=1.0.0"}});
    // The install directive puts each package in a folder named after its id below the
    // installation root. That is why the tests look for paths such as root + "/pkg/pkg.txt", and
    // why an id that is not a plain folder name matters in unusableNames().
    QJsonObject package{{"packageId", id},
                        {"packageVersion", version},
                        {"packageName", id},
                        {"filename", id + ".tar.gz"},
                        {"compressedSize", size},
                        {"manifest", QJsonObject{{"depends", dependencies},
                                                 {"install_directives",
                                                  QJsonObject{{"install_dir", "@INSTALL_ROOT@/" + id}}}}}};
    // The test is for a null string, not an empty one: QString() leaves the key out of the reply
    // altogether, which is how refusedDownloads() builds a package without a digest. An empty but
    // non-null string would still be sent.
    if (!sha.isNull())
        package.insert("sha512", sha);
    return package;
}

// The URL is taken exactly as given, so a test can hand the service a scheme, host or encoded file
// name of its choice. Id and version have to equal those of the install reply, since they are what
// ties the address to its package.
QJsonObject urlEntry(const QString &id, const QString &version, const QString &url)
{
    return QJsonObject{{"packageId", id}, {"packageVersion", version}, {"url", url}};
}

// The client's answer to a licence question.
QJsonObject acceptQuestion(const QJsonObject &question, const QString &choice = QStringLiteral("Accept"))
{
    // Two different ids are in play: the JSON-RPC id at the top level matches the answer to the
    // question, and the agreement's id inside "params" says which agreement the choice is for.
    // Both must go back to the service.
    const QString agreementId = question.value("params").toObject().value("id").toString();
    return QJsonObject{{"jsonrpc", "2.0"},
                       {"id", question.value("id")},
                       {"result", QJsonObject{{"id", agreementId}, {"replyChoice", choice}}}};
}

// An online service over a fake package server whose install endpoint answers with the
// given replies in turn (the last one again and again), whose consent endpoint accepts
// and which serves archives.
struct OnlineFixture
{
    OnlineFixture() : license(ServiceManager::Online)
    {
        // The handler already in place is copied and called for whatever this one does not answer,
        // so replies registered with setReply, setJsonReply or serveArchive keep working. The new
        // handler captures this, so the fixture must stay where it was constructed.
        auto original = license.server.http().deferredHandler;
        license.server.http().deferredHandler = [this, original](const HttpRequest &request,
                                                                  const HttpTestServer::Reply &reply) {
            const QByteArray path = FakePackageServer::pathOf(request);
            // Consents are answered before the registered replies are looked at, so a reply set
            // for ConsentPath on the server has no effect in this fixture. The request is still
            // recorded, and resolution() counts it.
            if (path == ConsentPath) {
                HttpResponse response;
                response.headers = {{"Content-Type", "application/json"}};
                response.body = "{}";
                reply.send(response);
                return;
            }
            // The list wins over a reply registered for InstallPath. A test that uses setJsonReply
            // or serveOnePackageSlowly() for the install endpoint must therefore leave
            // installReplies empty.
            if (path == InstallPath && !installReplies.isEmpty()) {
                // The counter keeps growing while the index stops at the last reply. With two
                // replies the requests get 0, 1, 1; with one they get 0, 0, 0, which is how a
                // single reply stands for a rule that never goes away.
                const int index = qMin(installCount++, int(installReplies.size()) - 1);
                HttpResponse response;
                response.headers = {{"Content-Type", "application/json"}};
                response.body = QJsonDocument(installReplies.at(index)).toJson();
                reply.send(response);
                return;
            }
            original(request, reply);
        };
    }

    RpcClient &client() { return *license.client; }
    FakePackageServer &server() { return license.server; }
    // The root is asked of the running service at each call. destroyedDuringDownload() therefore
    // reads it before the service is destroyed, and onePackageIntoTwoRootsAtOnce() before the
    // stored folder is changed.
    QString root() { return license.probe().installRoot(); }

    // The package is served at /archives/<file>; its URL entry for the download reply.
    QJsonObject serve(const QString &id, const QString &version, const QByteArray &bytes, const QString &file = {})
    {
        // The default file name is the one serverPackage() declares. The returned entry still has
        // to be passed to setDownloadReply(); serving the archive alone does not tell the service
        // where it is.
        const QString name = file.isEmpty() ? id + ".tar.gz" : file;
        server().serveArchive("/archives/" + name.toUtf8(), bytes);
        return urlEntry(id, version, server().baseUrl() + "/archives/" + name);
    }
    void setDownloadReply(const QJsonArray &urls)
    {
        // The reply is the same for every download request, whatever packages the request names. A
        // test with several installs puts all their entries into one reply, as cancel() does, and
        // the service takes the ones it needs.
        server().setJsonReply("POST", DownloadPath, QJsonDocument(QJsonObject{{"urls", urls}}));
    }
    // One package "<id>@1.0.0" whose archive (padded to about `size` bytes) is sent
    // `piece` bytes every 10 ms.
    bool serveOnePackageSlowly(const QString &id, qint64 size, qint64 piece)
    {
        const QByteArray archive = makeArchive(id, size);
        // An empty archive means that it could not be made. Callers wrap this method in QVERIFY,
        // so the test stops here and not later with a misleading download error.
        if (archive.isEmpty())
            return false;
        // This goes through the registered reply, so it works only while installReplies is empty.
        // The package declares the archive's true size here, where other tests keep the default of
        // 1000 bytes.
        server().setJsonReply("POST", InstallPath,
                              QJsonDocument(QJsonObject{{"packages", QJsonArray{serverPackage(
                                                                         id, "1.0.0", sha512(archive), {}, archive.size())}}}));
        HttpResponse slow;
        slow.body = archive;
        // The piece size sets how long the transfer stays open. An archive of 256 KiB in pieces of
        // 8 KiB takes about 32 steps, or a third of a second; in pieces of 1 KiB it takes about
        // 256 steps, or two and a half seconds.
        slow.throttleBytes = piece;
        server().setReply("GET", "/archives/" + id.toUtf8() + ".tar.gz", slow);
        setDownloadReply({urlEntry(id, "1.0.0", server().baseUrl() + "/archives/" + id + ".tar.gz")});
        return true;
    }
    QString install(const QJsonArray &packages, const QJsonArray &answers = {})
    {
        // Sends the request and returns its id without waiting, so that a test can answer
        // questions, cancel or disconnect while the install runs. The outcome is fetched later
        // with client().reply(id).
        return client().send("packages/install", QJsonObject{{"packages", packages}, {"answers", answers}});
    }
    // Requests that fetched an archive.
    int archiveFetches() const
    {
        // This counts requests that arrived, not transfers that finished: retries and a request
        // answered by a redirect count too. A count of 1 while a slow archive is still being sent
        // is how the tests catch the service in the middle of a download.
        int count = 0;
        for (const HttpRequest &request : license.server.requests())
            count += request.path.startsWith("/archives/") ? 1 : 0;
        return count;
    }

    // Holds the fake server, the service and the first client. Some tests reset its service or
    // client by hand to watch a shutdown or a restart, after which the helpers that use them must
    // not be called until they are set again.
    LicenseFixture license;
    // Left empty, the install endpoint falls back to the reply registered on the server. Filled,
    // its entries are handed out in order and the last one repeats.
    QList<QJsonObject> installReplies;
    int installCount = 0;
};

// The texts under the cache folder and every file anywhere below the test's folders whose
// name the server chose.
QStringList filesNamed(const QString &root, const QString &name)
{
    QStringList found;
    // Hidden and system files are included, so that a leftover is found even when a plain listing
    // would not show it. Names are compared exactly, so a file with an added suffix does not
    // count.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileName() == name)
            found.append(path);
    }
    return found;
}

} // namespace

// Each test builds its own fixture with a fake server, a service and a client, prepares the
// server's replies, sends a request and then checks three things: the reply's code and text, the
// requests the server recorded, and what lies on the disk. The error codes tell the stages apart:
// 6001 for a failed or unusable server answer, 5002 for rules that cannot be settled, 10000 for a
// refusal or cancellation, 12000 for a package that failed in the engine.
class tst_OnlineInstall : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Rule, question, consent, a second install request, the download request for the
    // server's packages, the archives fetched, verified and installed; the agreements of
    // both replies reach the texts step.
    void endToEnd()
    {
        OnlineFixture fixture;
        const QByteArray base = makeArchive("base");
        const QByteArray app = makeArchive("app");
        QVERIFY(!base.isEmpty() && !app.isEmpty());
        // "app" depends on "base", and the server lists the dependency first. The download request
        // is later expected to name both in this same order.
        const QJsonArray packages{serverPackage("base", "1.0.0", sha512(base)),
                                  serverPackage("app", "2.0.0", sha512(app), {"base"})};
        // The first reply carries the rule and two agreements, the second has no rules left and
        // repeats only "second". The loop below therefore sees two questions, not three, and the
        // text of "first" can reach the disk only if the agreements of the first reply are kept.
        fixture.installReplies = {
            QJsonObject{{"packages", packages},
                        {"licenseAgreements", QJsonArray{agreement("first"), agreement("second")}},
                        {"unsatisfiedRules", QJsonArray{laRule()}}},
            QJsonObject{{"packages", packages}, {"licenseAgreements", QJsonArray{agreement("second")}}},
        };
        // serve() registers each archive and returns its URL entry, so archives and download reply
        // are complete before the install request is sent.
        fixture.setDownloadReply({fixture.serve("base", "1.0.0", base), fixture.serve("app", "2.0.0", app)});
        fixture.server().serveLicenseDocument("doc-first", "first text");
        fixture.server().serveLicenseDocument("doc-second", "second text");

        // The client asks for an id and version that the server never returns as a package. This
        // keeps the two lists apart: install requests must carry the client's list, the download
        // request the server's.
        const QString id = fixture.install({"app-bundle@7"});
        // The questions are expected in the order of the reply's agreements. Each is answered
        // before the next is awaited, so the loop does not depend on the service sending both at
        // once.
        for (const char *asked : {"first", "second"}) {
            const QJsonObject question = fixture.client().nextServiceRequest("service/question", 10000);
            QCOMPARE(question.value("params").toObject().value("id").toString(), QString::fromLatin1(asked));
            // The question carries the document fetched for it.
            QCOMPARE(question.value("params").toObject().value("message").toString(),
                     QString::fromLatin1(asked) + " text");
            fixture.client().sendObject(acceptQuestion(question));
        }
        const QJsonObject reply = fixture.client().reply(id, 30000);
        QVERIFY2(reply.contains("result"), qPrintable(show(reply)));
        const QString root = fixture.root();
        QCOMPARE(reply.value("result").toObject().value("message").toString(),
                 QStringLiteral("Packages installed successfully to %1").arg(root));

        // Two install requests with the client's list, consents in between, then one
        // download request naming the server's packages.
        const QList<HttpRequest> installs = fixture.server().requestsTo("POST", InstallPath);
        QCOMPARE(installs.size(), 2);
        for (const HttpRequest &request : installs) {
            const QJsonArray sent = QJsonDocument::fromJson(request.body).object().value("packages").toArray();
            // "app-bundle@7" is split at the "@" into id and version, and the second request
            // repeats the list unchanged even though the first reply already named other packages.
            QCOMPARE(sent, (QJsonArray{QJsonObject{{"packageId", "app-bundle"}, {"packageVersion", "7"}}}));
        }
        QCOMPARE(fixture.server().requestsTo("POST", ConsentPath).size(), 2);
        const QList<HttpRequest> downloads = fixture.server().requestsTo("POST", DownloadPath);
        QCOMPARE(downloads.size(), 1);
        QJsonArray named = QJsonDocument::fromJson(downloads.first().body).object().value("packages").toArray();
        QCOMPARE(named, (QJsonArray{QJsonObject{{"packageId", "base"}, {"packageVersion", "1.0.0"}},
                                    QJsonObject{{"packageId", "app"}, {"packageVersion", "2.0.0"}}}));
        // One fetch for each package: a digest that did not match or a resumed transfer would
        // raise the count above two.
        QCOMPARE(fixture.archiveFetches(), 2);

        // The packages, and the texts of both attempts' agreements (merged by id).
        QVERIFY(QFileInfo::exists(root + "/base/base.txt"));
        QVERIFY(QFileInfo::exists(root + "/app/app.txt"));
        QFile first(root + "/LicenseAgreements/first.md");
        QVERIFY(first.open(QIODevice::ReadOnly));
        QCOMPARE(first.readAll(), QByteArray("first text"));
        QVERIFY(QFileInfo::exists(root + "/LicenseAgreements/second.md"));
        // The journal holds both, and each archive left its own extract record.
        QFile journal(fixture.license.service.folders.journalFile());
        QVERIFY(journal.open(QIODevice::ReadOnly));
        const QByteArray journalText = journal.readAll();
        QVERIFY(journalText.contains("\"base\"") && journalText.contains("\"app\""));
        const QString records = fixture.license.service.folders.dataHome();
        // The records are named "<id>@<version>.txt". Exactly one of each shows that the second
        // package did not overwrite the first one's record and that nothing was recorded twice.
        QCOMPARE(filesNamed(records, "base@1.0.0.txt").size(), 1);
        QCOMPARE(filesNamed(records, "app@2.0.0.txt").size(), 1);
        QVERIFY(fixture.client().repliesUnique());
    }

    // A request that names its folder installs there, whatever the stored setting says,
    // after the checks a stored folder gets; the stored setting stays as it was.
    void requestNamesItsFolder_data()
    {
        // The message may contain "%1", because the temporary folder is known only when the test
        // body runs; the body fills in the path there.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("code"); // 0: installed there
        QTest::addColumn<QString>("message");
        QTest::newRow("an empty folder") << "empty" << 0 << QString();
        QTest::newRow("a relative path") << "relative" << 9000 << "Installation path must be an absolute path: rel/dir";
        QTest::newRow("a folder holding something else")
            << "occupied" << 9000 << "Installation path is not empty and does not contain a known installation: %1";
        QTest::newRow("not a text") << "number" << 2001 << "Cannot install: \"installationPath\" must name a folder";
    }

    void requestNamesItsFolder()
    {
        QFETCH(QString, kind);
        QFETCH(int, code);
        QFETCH(QString, message);
        OnlineFixture fixture;
        const QByteArray archive = makeArchive("pkg");
        fixture.installReplies = {QJsonObject{{"packages", QJsonArray{serverPackage("pkg", "1.0.0", sha512(archive))}}}};
        fixture.setDownloadReply({fixture.serve("pkg", "1.0.0", archive)});
        QTemporaryDir base;
        // The folder is given with a trailing slash and does not exist yet. The expected texts
        // name it without the slash, so the test also covers the tidying of the path and the
        // creation of the folder.
        QJsonValue folder = base.filePath("own/");
        if (kind == QLatin1String("relative")) {
            folder = "rel/dir";
        } else if (kind == QLatin1String("occupied")) {
            // An empty subfolder is enough to make the folder count as occupied; no file is
            // needed.
            QVERIFY(QDir().mkpath(base.filePath("own/theirs")));
        } else if (kind == QLatin1String("number")) {
            folder = 7;
        }
        // Read before the request and compared after the reply, which shows that the folder named
        // in the request did not find its way into the stored setting.
        const QString stored = fixture.root();
        const QString id = fixture.client().send(
            "packages/install", QJsonObject{{"packages", QJsonArray{"pkg"}}, {"installationPath", folder}});
        const QJsonObject reply = fixture.client().reply(id, 30000);
        QCOMPARE(fixture.root(), stored);
        QVERIFY(!QFileInfo::exists(stored + "/pkg"));
        if (code == 0) {
            QVERIFY2(reply.contains("result"), qPrintable(show(reply)));
            const QString own = base.filePath("own");
            QCOMPARE(reply.value("result").toObject().value("message").toString(),
                     QStringLiteral("Packages installed successfully to %1").arg(own));
            QVERIFY(QFileInfo::exists(own + "/pkg/pkg.txt"));
            return;
        }
        QCOMPARE(errorCode(reply), code);
        // Rows without "%1" pass through arg() unchanged; Qt only prints a warning about the
        // missing place marker.
        QCOMPARE(errorMessage(reply), message.arg(base.filePath("own")));
        // The folder is judged before anything is downloaded, so a refused path costs no transfer.
        QCOMPARE(fixture.archiveFetches(), 0);
    }

    // How the licence rules of the install replies end a request, or let it go on.
    void resolution_data()
    {
        QTest::addColumn<QList<QJsonObject>>("replies");
        QTest::addColumn<QJsonArray>("answers");
        QTest::addColumn<int>("questions");    // answered with the accept text
        QTest::addColumn<int>("installs");     // install requests sent
        QTest::addColumn<int>("consents");
        QTest::addColumn<int>("code");         // 0: the request installs
        QTest::addColumn<QString>("message");

        // The digest comes from an archive made here, while resolution() serves one that it makes
        // itself. The row that installs therefore relies on makeArchive() giving the same bytes
        // for the same name; otherwise it would end in a digest mismatch.
        const QByteArray archive = makeArchive("pkg");
        const QJsonArray packages{serverPackage("pkg", "1.0.0", sha512(archive))};
        // Shared by two rows: alone it repeats for every attempt, and as the first of two replies
        // it is followed by a different agreement.
        const QJsonObject ruled{{"packages", packages},
                                {"licenseAgreements", QJsonArray{agreement("eula")}},
                                {"unsatisfiedRules", QJsonArray{laRule()}}};
        // An agreement without an unsatisfied rule is not asked about and not consented to. The
        // request installs after a single install request.
        QTest::newRow("no rules") << QList<QJsonObject>{QJsonObject{
            {"packages", packages}, {"licenseAgreements", QJsonArray{agreement("eula")}}}}
                                  << QJsonArray() << 0 << 1 << 0 << 0 << QString();
        // Asked once: the acceptance counts in the later attempts, whose consents are posted again.
        QTest::newRow("a rule that never goes") << QList<QJsonObject>{ruled} << QJsonArray() << 1 << 3 << 3 << 5002
                                                << "Could not resolve all installation requirements";
        // One condition that an acceptance cannot settle blocks the whole request, even beside one
        // that it could. The client is not bothered with a question whose answer would change
        // nothing.
        QTest::newRow("another condition beside la_accepted")
            << QList<QJsonObject>{QJsonObject{{"packages", packages},
                                              {"licenseAgreements", QJsonArray{agreement("eula")}},
                                              {"unsatisfiedRules", QJsonArray{laRule(), laRule("subscription")}}}}
            << QJsonArray() << 0 << 1 << 0 << 5002 << "Installation blocked by unsatisfied requirements";
        // The rule could be settled by an acceptance, but the reply names no agreement to accept.
        // Sending the request again would not help, so it ends after the first attempt.
        QTest::newRow("rules without agreements")
            << QList<QJsonObject>{QJsonObject{{"packages", packages}, {"unsatisfiedRules", QJsonArray{laRule()}}}}
            << QJsonArray() << 0 << 1 << 0 << 5002
            << "Installation blocked: unsatisfied rules with no agreements to resolve";
        // The first attempt's agreement is pre-accepted; the second's is pre-rejected.
        QTest::newRow("pre-answer rejected on the second attempt")
            << QList<QJsonObject>{ruled, QJsonObject{{"packages", packages},
                                                     {"licenseAgreements", QJsonArray{agreement("terms")}},
                                                     {"unsatisfiedRules", QJsonArray{laRule()}}}}
            << QJsonArray{QJsonObject{{"id", "eula"}, {"replyChoice", "Accept"}},
                          QJsonObject{{"id", "terms"}, {"replyChoice", "Decline"}}}
            << 0 << 2 << 1 << 10000 << QString();
    }

    // Runs one row: the service works through the replies while the test answers the expected
    // number of questions, and then the server's records are compared with the row. In the
    // pre-answer row the first attempt posts one consent and the second is declined, giving two
    // install requests, one consent and no question.
    void resolution()
    {
        QFETCH(QList<QJsonObject>, replies);
        QFETCH(QJsonArray, answers);
        QFETCH(int, questions);
        QFETCH(int, installs);
        QFETCH(int, consents);
        QFETCH(int, code);
        QFETCH(QString, message);

        OnlineFixture fixture;
        fixture.installReplies = replies;
        const QByteArray archive = makeArchive("pkg");
        fixture.setDownloadReply({fixture.serve("pkg", "1.0.0", archive)});
        const QString id = fixture.install({"pkg"}, answers);
        // Just as many questions are answered as the row expects. One too many would stay
        // unanswered and show up in the check after the reply, one too few ends the loop at the
        // empty question.
        for (int i = 0; i < questions; ++i) {
            const QJsonObject question = fixture.client().nextServiceRequest("service/question", 10000);
            QVERIFY(!question.isEmpty());
            fixture.client().sendObject(acceptQuestion(question));
        }
        const QJsonObject reply = fixture.client().reply(id, 30000);
        // Collected after the final reply, so a question asked again in a later attempt is caught
        // here. In the row with three attempts the agreement must be asked about only in the
        // first.
        QVERIFY(fixture.client().takeServiceRequests("service/question").isEmpty());
        QCOMPARE(fixture.server().requestsTo("POST", InstallPath).size(), installs);
        QCOMPARE(fixture.server().requestsTo("POST", ConsentPath).size(), consents);
        if (code == 0) {
            QVERIFY2(reply.contains("result"), qPrintable(show(reply)));
            QVERIFY(QFileInfo::exists(fixture.root() + "/pkg/pkg.txt"));
            return;
        }
        QCOMPARE(errorCode(reply), code);
        // An empty message in the row means that only the error code is pinned down.
        if (!message.isEmpty())
            QCOMPARE(errorMessage(reply), message);
        // Rules are settled before the download request is made, so a request that fails on them
        // must not have asked for any address.
        QVERIFY(fixture.server().requestsTo("POST", DownloadPath).isEmpty());
        QCOMPARE(fixture.archiveFetches(), 0);
    }

    // Failed server calls: 6001 with "Install failed. " and the REST client's text; no
    // engine runs.
    void serverFailures_data()
    {
        QTest::addColumn<QByteArray>("failing");
        QTest::addColumn<QString>("message");
        // This reply has no body, so the text falls back to the HTTP status. The other row sends a
        // JSON "message" with its 500, and that text is shown in place of the status.
        QTest::newRow("install 503") << InstallPath << "Install failed. Server replied: HTTP 503";
        QTest::newRow("download request") << DownloadPath << "Install failed. Server replied: no archives today";
    }

    void serverFailures()
    {
        QFETCH(QByteArray, failing);
        QFETCH(QString, message);

        OnlineFixture fixture;
        const QByteArray archive = makeArchive("pkg");
        // Both endpoints first get good replies and the failing one is then replaced. The order
        // matters, since a later reply for the same path takes the place of the earlier one.
        fixture.server().setJsonReply(
            "POST", InstallPath,
            QJsonDocument(QJsonObject{{"packages", QJsonArray{serverPackage("pkg", "1.0.0", sha512(archive))}}}));
        fixture.setDownloadReply({fixture.serve("pkg", "1.0.0", archive)});
        if (failing == InstallPath) {
            HttpResponse unavailable;
            unavailable.status = 503;
            fixture.server().setReply("POST", failing, unavailable);
        } else {
            fixture.server().setJsonReply("POST", failing, QJsonDocument(QJsonObject{{"message", "no archives today"}}),
                                          500);
        }
        const QJsonObject reply = fixture.client().reply(fixture.install({"pkg"}), 30000);
        QCOMPARE(errorCode(reply), 6001);
        QCOMPARE(errorMessage(reply), message);
        // Without progress notes and archive fetches it is clear that the failure ended the
        // request before the engine took over.
        QVERIFY(fixture.client().takeServiceRequests("service/progress").isEmpty());
        QCOMPARE(fixture.archiveFetches(), 0);
        QVERIFY(!QFileInfo::exists(fixture.root() + "/pkg"));
    }

    // An agreement whose document cannot be fetched is still asked about, with its title
    // and the document's address.
    void questionWithoutItsDocument()
    {
        OnlineFixture fixture;
        // The digest belongs to no archive. It is never compared, because the client rejects the
        // agreement before anything is downloaded.
        fixture.installReplies = {QJsonObject{{"packages", QJsonArray{serverPackage("pkg", "1.0.0", sha512("x"))}},
                                              {"licenseAgreements", QJsonArray{agreement("gone")}},
                                              {"unsatisfiedRules", QJsonArray{laRule()}}}};
        fixture.server().setReply("GET", QByteArray(FakePackageServer::LicenseDownloadPath) + "doc-gone",
                                  {404, "no such document", {}, -1, 0});
        const QString id = fixture.install({"pkg"});
        const QJsonObject question = fixture.client().nextServiceRequest("service/question", 10000);
        QCOMPARE(question.value("params").toObject().value("message").toString(),
                 "gone title\n" + fixture.server().baseUrl() + "/api/v1/license-agreements/download/doc-gone");
        // A choice other than "Accept" ends the request with 10000, the same code that a declined
        // pre-answer gets in resolution().
        fixture.client().sendObject(acceptQuestion(question, "Reject"));
        QCOMPARE(errorCode(fixture.client().reply(id, 30000)), 10000);
    }

    // A package whose URL or digest the pipeline refuses fails before any fetch; a
    // package without a URL still gets its plan and fails in the engine.
    void refusedDownloads_data()
    {
        QTest::addColumn<QString>("url");      // "%1": the server's port
        QTest::addColumn<bool>("withDigest");
        QTest::addColumn<QString>("reason");

        QTest::newRow("file") << "file:///etc/hostname" << true << "only https download addresses are allowed";
        QTest::newRow("ftp") << "ftp://127.0.0.1:%1/archives/pkg.tar.gz" << true
                             << "only https download addresses are allowed";
        // Plain http is accepted for a loopback address written as a number, as the next row shows
        // by getting past this check. A host name is refused even when it is "localhost", since
        // what a name points to is decided by name resolution.
        QTest::newRow("http to a host name") << "http://localhost:%1/archives/pkg.tar.gz" << true
                                             << "only https download addresses are allowed";
        // The address itself is acceptable here, so the failure can only come from the missing
        // digest.
        QTest::newRow("no sha512") << "http://127.0.0.1:%1/archives/pkg.tar.gz" << false
                                   << "the package server sent no usable SHA-512 digest";
        // An empty URL stands for a download reply without an entry for the package. The empty
        // reason selects the other error text in the test body.
        QTest::newRow("no URL") << QString() << true << QString();
    }

    void refusedDownloads()
    {
        QFETCH(QString, url);
        QFETCH(bool, withDigest);
        QFETCH(QString, reason);

        OnlineFixture fixture;
        const QByteArray archive = makeArchive("pkg");
        // The archive is really there, so for the http rows a service that skipped the check would
        // fetch it, raise the count and install the package.
        fixture.server().serveArchive("/archives/pkg.tar.gz", archive);
        fixture.server().setJsonReply(
            "POST", InstallPath,
            QJsonDocument(QJsonObject{
                {"packages", QJsonArray{serverPackage("pkg", "1.0.0", withDigest ? sha512(archive) : QString())}}}));
        // The port is known only once the server runs, so it is filled in here. The "file" row has
        // no place for it and passes through arg() unchanged.
        fixture.setDownloadReply(url.isEmpty() ? QJsonArray()
                                               : QJsonArray{urlEntry("pkg", "1.0.0",
                                                                     url.arg(fixture.server().http().port()))});
        const QJsonObject reply = fixture.client().reply(fixture.install({"pkg"}), 30000);
        // These refusals come from the engine as 12000, unlike the unusable names, which end the
        // request with 6001 before a plan exists.
        QCOMPARE(errorCode(reply), 12000);
        const QString expected = reason.isEmpty()
            ? QStringLiteral("Package engine failed: Cannot find download URL for package 'pkg'")
            : QStringLiteral("Package engine failed: Cannot download package 'pkg': ") + reason;
        QCOMPARE(errorMessage(reply), expected);
        QCOMPARE(fixture.archiveFetches(), 0);
        QVERIFY(!QFileInfo::exists(fixture.root() + "/pkg"));
    }

    // A loopback archive address that redirects to plain http elsewhere is held to the
    // rule of the first address: refused before any connection there.
    void redirectLeavesTheRule_data()
    {
        QTest::addColumn<QString>("target"); // "%1": the port of a second server on 127.0.0.1
        QTest::newRow("http to a host name") << "http://localhost:%1/elsewhere/pkg.tar.gz";
        // The address is from a block reserved for documentation, so no real host is expected
        // there. The second server cannot notice a connection to it, and the error text is what
        // proves the refusal in this row.
        QTest::newRow("http to another address") << "http://192.0.2.1/pkg.tar.gz";
    }

    void redirectLeavesTheRule()
    {
        QFETCH(QString, target);
        OnlineFixture fixture;
        HttpTestServer elsewhere;
        QVERIFY(elsewhere.listen());
        // Only the first row has a place for the port; the check keeps arg() from warning about
        // the other.
        const QString location = target.contains("%1") ? target.arg(elsewhere.port()) : target;
        const QByteArray archive = makeArchive("pkg");
        // The second server would hand out the right archive with a matching digest. Following the
        // redirect would thus install the package, so the digest check cannot hide a redirect that
        // was wrongly followed.
        elsewhere.handler = [archive](const HttpRequest &) { return HttpResponse{200, archive, {}, -1, 0}; };
        fixture.server().setJsonReply(
            "POST", InstallPath,
            QJsonDocument(QJsonObject{{"packages", QJsonArray{serverPackage("pkg", "1.0.0", sha512(archive))}}}));
        fixture.server().setReply("GET", "/archives/pkg.tar.gz", {302, {}, {{"Location", location.toUtf8()}}, -1, 0});
        fixture.setDownloadReply({urlEntry("pkg", "1.0.0", fixture.server().baseUrl() + "/archives/pkg.tar.gz")});
        const QJsonObject reply = fixture.client().reply(fixture.install({"pkg"}), 30000);
        QCOMPARE(errorCode(reply), 12000);
        QCOMPARE(errorMessage(reply),
                 QStringLiteral("Package engine failed: Cannot download package 'pkg': Refusing to follow the "
                                "redirect from \"%1\" to \"%2\".")
                     .arg(fixture.server().baseUrl() + "/archives/pkg.tar.gz", location));
        // The one fetch is the request that was answered with the redirect. A refused redirect is
        // final and not tried again, unlike a wrong digest, which is fetched three times.
        QCOMPARE(fixture.archiveFetches(), 1);
        QVERIFY(elsewhere.requests.isEmpty());
        QVERIFY(!QFileInfo::exists(fixture.root() + "/pkg"));
    }

    // Names the server sends that cannot be one path component: 6001 before anything is
    // fetched, nothing created outside the cache.
    void unusableNames_data()
    {
        QTest::addColumn<QString>("packageId");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("file"); // the URL's last segment, encoded
        QTest::addColumn<QString>("named");

        // An id becomes a folder name, so "..", a slash and an empty text are all refused. The
        // last column holds the name as the error message is expected to quote it.
        QTest::newRow("id ..") << ".." << "1.0.0" << "pkg.tar.gz" << "..";
        QTest::newRow("id a/b") << "a/b" << "1.0.0" << "pkg.tar.gz" << "a/b";
        QTest::newRow("empty id") << "" << "1.0.0" << "pkg.tar.gz" << "";
        QTest::newRow("version 1/2") << "pkg" << "1/2" << "pkg.tar.gz" << "1/2";
        // The file name is judged after decoding: "a%2Fb" is a single segment in the URL but
        // becomes "a/b", and "%2E%2E" in the next row becomes "..". A check of the encoded text
        // would let both through.
        QTest::newRow("file name a/b") << "pkg" << "1.0.0" << "a%2Fb" << "a/b";
        QTest::newRow("file name ..") << "pkg" << "1.0.0" << "%2E%2E" << "..";
        // Shown escaped.
        QTest::newRow("file name with a line break") << "pkg" << "1.0.0" << "a%2F%0Ab" << "a/\\x0ab";
    }

    void unusableNames()
    {
        QFETCH(QString, packageId);
        QFETCH(QString, version);
        QFETCH(QString, file);
        QFETCH(QString, named);

        OnlineFixture fixture;
        const QByteArray archive = makeArchive("pkg");
        // The archive is served under the odd name as well, so a fetch that should not happen
        // would be answered and counted.
        fixture.server().serveArchive("/archives/" + file.toUtf8(), archive);
        fixture.server().setJsonReply(
            "POST", InstallPath,
            QJsonDocument(QJsonObject{{"packages", QJsonArray{serverPackage(packageId, version, sha512(archive))}}}));
        fixture.setDownloadReply({urlEntry(packageId, version, fixture.server().baseUrl() + "/archives/" + file)});
        const QJsonObject reply = fixture.client().reply(fixture.install({"pkg"}), 30000);
        QCOMPARE(errorCode(reply), 6001);
        // The name is quoted in its decoded form. In the row with a line break that character
        // appears as the text "\x0a", so a name from the server cannot break the message into two
        // lines.
        QCOMPARE(errorMessage(reply),
                 QStringLiteral("Install failed. The package server sent an unusable name: '%1'").arg(named));
        QCOMPARE(fixture.archiveFetches(), 0);
        // Nothing reached the cache but the lock the service holds beside its own folder.
        const QStringList cached = QDir(Core::archiveCacheDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        // Exactly one entry may exist, the lock of the running service. A second one would mean
        // that a folder or file was created from the server's names before they were judged.
        QVERIFY2(cached.size() == 1 && cached.first().startsWith("service-") && cached.first().endsWith(".lock"),
                 qPrintable(cached.join(", ")));
        // Not even the installation root was created, which is stronger than the check for a
        // package folder in the tests around this one.
        QVERIFY(!QFileInfo::exists(fixture.root()));
    }

    // An archive that never matches its digest fails its package after three fetches.
    void digestMismatch()
    {
        OnlineFixture fixture;
        const QByteArray archive = makeArchive("pkg");
        // The digest is that of other bytes, so every complete and correct transfer still fails
        // the verification.
        fixture.server().setJsonReply(
            "POST", InstallPath,
            QJsonDocument(QJsonObject{{"packages", QJsonArray{serverPackage("pkg", "1.0.0", sha512("other"))}}}));
        fixture.setDownloadReply({fixture.serve("pkg", "1.0.0", archive)});
        const QJsonObject reply = fixture.client().reply(fixture.install({"pkg"}), 30000);
        QCOMPARE(errorCode(reply), 12000);
        // Only the beginning of the text is compared; the part after the package's name is shown
        // if the check fails.
        QVERIFY2(errorMessage(reply).startsWith("Package engine failed: Cannot download package 'pkg': "),
                 qPrintable(errorMessage(reply)));
        // The archive is fetched afresh each time its digest is wrong, up to three fetches in all,
        // and nothing of it is unpacked.
        QCOMPARE(fixture.archiveFetches(), 3);
        QVERIFY(!QFileInfo::exists(fixture.root() + "/pkg"));
    }

    // A client that leaves while its archives download: a warning, and the install ends.
    void clientLeavesDuringDownload()
    {
        OnlineFixture fixture;
        // About 200 KiB in pieces of 8 KiB gives some 25 steps of 10 ms. The transfer is open for
        // a quarter of a second, long enough for the client to leave in the middle of it.
        QVERIFY(fixture.serveOnePackageSlowly("leaver", 200 * 1024, 8 * 1024));
        // The capture starts before the request, so that the warning cannot come too early to be
        // seen.
        LogCapture log;
        fixture.install({"leaver"});
        QVERIFY(waitFor([&] { return fixture.archiveFetches() == 1; }, 20000));
        fixture.client().disconnectFromService();
        // Leaving is not cancelling: the package must still arrive on the disk. No reply can be
        // awaited here because the client is gone, so the test watches the file, the log and the
        // journal instead.
        QVERIFY(waitFor([&] { return QFileInfo::exists(fixture.root() + "/leaver/leaver.txt"); }, 30000));
        QVERIFY(waitFor([&] {
            return !log.linesContaining("Client disconnected before install request could be completed").isEmpty();
        }));
        QVERIFY(waitFor([&] { return fixture.license.probe().journal().installedProducts().size() == 1; }));
    }

    // An archive server that takes the request and never answers: after the bounded
    // resumes the package fails, the root is free for the next install, and the service,
    // left without clients, idles out.
    void muteArchiveServer()
    {
        OnlineFixture fixture;
        // Started again with an idle time of 2 s.
        fixture.license.client.reset();
        // The client goes first and the old service after it. The setting is then written while no
        // service runs, so the new one finds it when it starts.
        fixture.license.service.service.reset();
        writeSetting("idleShutdownTimeoutSecs", "2");
        fixture.license.service.start();
        fixture.license.client = fixture.license.service.client();
        // The intervals are process-wide defaults and are shortened so that several fruitless
        // attempts fit into the test's time.
        Network::Downloader::setDefaultIntervals(300, 50);
        // A failing QCOMPARE or QVERIFY returns from the function at once. The guard puts the
        // default intervals back on that way out too, so that later tests are not run with the
        // short ones.
        const auto restoreIntervals = qScopeGuard([] { Network::Downloader::setDefaultIntervals(0, 0); });
        const QByteArray archive = makeArchive("mute");
        fixture.server().setJsonReply(
            "POST", InstallPath,
            QJsonDocument(QJsonObject{{"packages", QJsonArray{serverPackage("mute", "1.0.0", sha512(archive))}}}));
        fixture.server().setNoAnswer("GET", "/archives/mute.tar.gz");
        fixture.setDownloadReply({urlEntry("mute", "1.0.0", fixture.server().baseUrl() + "/archives/mute.tar.gz")});
        const QJsonObject failed = fixture.client().reply(fixture.install({"mute"}), 30000);
        QCOMPARE(errorCode(failed), 12000);
        QCOMPARE(errorMessage(failed), QStringLiteral("Package engine failed: Cannot download package 'mute': the "
                                                      "server sent no new data in 4 attempts"));
        // The first request and three resumes make the four attempts that the message speaks of.
        QCOMPARE(fixture.archiveFetches(), 4);

        // Replaces the silent reply for the same path with the real archive. The returned URL
        // entry is not needed, because the download reply set above already names this address.
        fixture.serve("mute", "1.0.0", archive);
        // The same package goes into the same root again. This succeeds only if the failed install
        // has given the root back and left nothing that blocks a new attempt.
        const QJsonObject installed = fixture.client().reply(fixture.install({"mute"}), 30000);
        QVERIFY2(installed.contains("result"), qPrintable(show(installed)));
        QVERIFY(QFileInfo::exists(fixture.root() + "/mute/mute.txt"));

        // The idle time can run out only when no client is connected. With the 2 seconds set
        // above, the wait of 10 seconds leaves ample room.
        fixture.license.client.reset();
        QVERIFY(waitFor([&] { return !fixture.license.service.shutdowns.isEmpty(); }, 10000));
        // Exactly one shutdown is reported, with the value 0.
        QCOMPARE(fixture.license.service.shutdowns, QList<int>{0});
    }

    // Installed packages as the journal holds them, gaps filled from their product.
    void listInstalled()
    {
        LicenseFixture fixture(ServiceManager::Online);
        // The packages are written straight into the journal that the running service uses, so the
        // list can be checked without any install.
        Storage::LocalDeviceInfo &journal = fixture.probe().journal();
        // The first package has no display name and no product name. From its dotted id the last
        // part, "editor", becomes the display name, and the product id "tools" stands in for the
        // product name.
        PackageFormat::ArchivePackage editor("com.example.tools.editor", "1.2.0");
        editor.setProductId("tools");
        editor.setProductVersion("3.0.0");
        PackageFormat::ArchivePackage named("viewer", "1.0.0");
        named.setProductId("tools");
        named.setProductVersion("3.0.0");
        // The second package brings its own names, which must win over the values that would be
        // filled in from its product.
        named.setProductName("Own product");
        named.setAuthor("Viewer Maker");
        named.setDisplayNames({"The Viewer"});
        journal.addPackage(&editor);
        journal.addPackage(&named);

        // Filters are ignored.
        const QJsonObject reply = fixture.client->call(
            "packages/list", QJsonObject{{"filters", QJsonArray{QJsonObject{{"id", "nothing"}}}}, {"options", QJsonArray{}}});
        const QJsonArray listed = reply.value("result").toObject().value("packages").toArray();
        QCOMPARE(listed.size(), 2);
        QJsonObject first = listed.at(0).toObject();
        QCOMPARE(first.value("id").toString(), QStringLiteral("com.example.tools.editor"));
        QCOMPARE(first.value("displayNames").toArray(), QJsonArray{"editor"});
        QCOMPARE(first.value("productName").toString(), QStringLiteral("tools"));
        QCOMPARE(first.value("productVersion").toString(), QStringLiteral("3.0.0"));
        // The record's fourteen keys, and beside them where the installation lies and
        // whether it finished.
        QCOMPARE(first.keys().size(), 16);
        // The default of -1 makes a missing key fail the comparison, where a plain toInt() would
        // give 0 and could pass for a real state.
        QCOMPARE(first.value("installState").toInt(-1), 1);
        // Compared as a JSON value, not with toBool(), which would also give false for a key that
        // is not there at all.
        QCOMPARE(first.value("unfinished"), QJsonValue(false));
        QVERIFY(first.value("installationFolder").isString());
        QJsonObject second = listed.at(1).toObject();
        QCOMPARE(second.value("displayNames").toArray(), QJsonArray{"The Viewer"});
        QCOMPARE(second.value("productName").toString(), QStringLiteral("Own product"));
        QCOMPARE(second.value("author").toString(), QStringLiteral("Viewer Maker"));
    }

    // An installation that began and never finished: its records keep a published
    // "installState" (1) and say so in "unfinished", with the folder of the installation.
    void listUnfinishedInstall()
    {
        LicenseFixture fixture(ServiceManager::Online);
        Storage::LocalDeviceInfo &journal = fixture.probe().journal();
        PackageFormat::ArchivePackage done("done", "1.0.0");
        done.setProductId("p");
        done.setProductVersion("1.0.0");
        // A finished package reports its own install path as its folder, as the last check of this
        // test shows, while the one only begun reports the root of its installation.
        done.setInstallPath("/first/done");
        journal.addPackage(&done);
        // On the disk before the next change, which reads the file again.
        journal.writeToDisk();
        PackageFormat::ArchivePackage begun("begun", "2.0.0");
        begun.setProductId("p");
        begun.setProductVersion("2.0.0");
        QString error;
        // The begun package is recorded with the root "/second" and its own folder below it. No
        // call finishes the installation, which leaves the journal in the state of an interrupted
        // install.
        QVERIFY2(journal.beginInstallation("/second", {&begun}, {"/second/begun"}, error), qPrintable(error));

        const QJsonArray listed =
            fixture.client->call("packages/list", QJsonObject{}).value("result").toObject().value("packages").toArray();
        QCOMPARE(listed.size(), 2);
        // The records are looked up by id, so the test does not depend on the order in which the
        // journal lists them.
        QMap<QString, QJsonObject> byId;
        for (const QJsonValue &value : listed)
            byId.insert(value.toObject().value("id").toString(), value.toObject());
        for (const QString &id : {QStringLiteral("done"), QStringLiteral("begun")}) {
            const int state = byId.value(id).value("installState").toInt(-1);
            // The published states are 0 to 2. A record that lacks the key gives -1 and fails, and
            // so would a new state number made up for unfinished installs.
            QVERIFY2(state >= 0 && state <= 2, qPrintable(id));
        }
        QCOMPARE(byId.value("begun").value("unfinished"), QJsonValue(true));
        QCOMPARE(byId.value("begun").value("installationFolder").toString(), QStringLiteral("/second"));
        QCOMPARE(byId.value("done").value("unfinished"), QJsonValue(false));
        QCOMPARE(byId.value("done").value("installationFolder").toString(), QStringLiteral("/first/done"));
    }

    // An empty journal gives an empty array under "packages", not an error or a missing key. The
    // whole result is compared, so an added key would fail the test too.
    void listEmptyJournal()
    {
        LicenseFixture fixture(ServiceManager::Online);
        const QJsonObject reply = fixture.client->call("packages/list", QJsonObject{});
        QCOMPARE(reply.value("result").toObject(), (QJsonObject{{"packages", QJsonArray{}}}));
    }

    // The filters and the defaults they leave reach the server; its packages come back
    // in the client's keys; a failure is 6001 "Search failed. " and the REST text.
    void search()
    {
        LicenseFixture fixture(ServiceManager::Online);
        fixture.server.setJsonReply(
            "GET", SearchPath,
            QJsonDocument(QJsonObject{{"packages", QJsonArray{QJsonObject{{"packageId", "found"},
                                                                            {"packageVersion", "1.0.0"}}}}}));
        const QJsonObject reply = fixture.client->call(
            "packages/search",
            QJsonObject{{"filters", QJsonArray{QJsonObject{{"hostOs", "plan9"}}, QJsonObject{{"name", "fo o"}}}}});
        const QJsonArray found = reply.value("result").toObject().value("packages").toArray();
        QCOMPARE(found.size(), 1);
        QCOMPARE(found.at(0).toObject().value("id").toString(), QStringLiteral("found"));
        const QList<HttpRequest> searches = fixture.server.requestsTo("GET", SearchPath);
        QCOMPARE(searches.size(), 1);
        const QUrlQuery query(searches.first().url());
        // The client named a host system, so its value replaces what the service would have sent.
        // The package type, presentation and architecture checked below were not named and must
        // come from the defaults.
        QCOMPARE(query.queryItemValue("hostOs"), QStringLiteral("plan9"));
        // The name contains a space, which has to be encoded in the URL. It is fully decoded here
        // so that the comparison is with the text the client sent.
        QCOMPARE(query.queryItemValue("name", QUrl::FullyDecoded), QStringLiteral("fo o"));
        QCOMPARE(query.queryItemValue("packageType"), QStringLiteral("alias"));
        QCOMPARE(query.queryItemValue("packagePresentation"), QStringLiteral("module_group"));
        QCOMPARE(query.queryItemValue("hostArch"), QSysInfo::currentCpuArchitecture());

        // The same endpoint now fails with 500. The JSON "message" of the body ends up in the
        // client's error text, as it does for a failed install.
        fixture.server.setJsonReply("GET", SearchPath, QJsonDocument(QJsonObject{{"message", "index down"}}), 500);
        const QJsonObject failed = fixture.client->call("packages/search", QJsonObject{});
        QCOMPARE(errorCode(failed), 6001);
        QCOMPARE(errorMessage(failed), QStringLiteral("Search failed. Server replied: index down"));
    }

    // A client that disconnects while its search is under way gets no reply, but the service must
    // let the server call end and log the matter once.
    void searchClientGone()
    {
        LicenseFixture fixture(ServiceManager::Online);
        HttpResponse late;
        // The reply is held back for 400 ms, which leaves time to disconnect after the request has
        // reached the server but before its answer is there.
        late.delayMs = 400;
        late.body = R"({"packages":[]})";
        late.headers = {{"Content-Type", "application/json"}};
        fixture.server.setReply("GET", SearchPath, late);
        LogCapture log;
        fixture.client->send("packages/search", QJsonObject{});
        QVERIFY(waitFor([&] { return fixture.server.requestsTo("GET", SearchPath).size() == 1; }));
        fixture.client->disconnectFromService();
        QVERIFY(waitFor([&] { return fixture.probe().serverHttp().requestsInFlight() == 0; }));
        // The short pause lets a second log line turn up if there is one, since the check demands
        // exactly one and not at least one.
        QTest::qWait(100);
        QCOMPARE(log.linesContaining("Client disconnected before request could be completed").size(), 1);
    }

    // A server that drips a byte at a time never trips the inactivity time-out; the
    // overall deadline ends the call with a clear text.
    void drippingServer_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("message");
        QTest::newRow("search") << "packages/search" << "Search failed. The package server did not answer in time";
        QTest::newRow("install") << "packages/install" << "Install failed. The package server did not answer in time";
    }

    void drippingServer()
    {
        QFETCH(QString, method);
        QFETCH(QString, message);
        LicenseFixture fixture(ServiceManager::Online);
        // The deadline is set on the service's own HTTP client and counts for the whole call, here
        // 1 second. The reply is awaited for 15 seconds, so a deadline that does not work shows as
        // a failed test.
        fixture.probe().serverHttp().setDeadline(1000);
        HttpResponse drip;
        // A mebibyte sent one byte every 10 ms would take almost three hours, so only the deadline
        // can end the call. Spaces are allowed before a JSON value, so the body gives no reason to
        // fail early either.
        drip.body = QByteArray(1024 * 1024, ' ');
        drip.throttleBytes = 1;
        drip.headers = {{"Content-Type", "application/json"}};
        // Both endpoints drip in both rows; the method of the row decides which of them is called.
        fixture.server.setReply("GET", SearchPath, drip);
        fixture.server.setReply("POST", InstallPath, drip);
        const QJsonObject params = method == "packages/search" ? QJsonObject{} : QJsonObject{{"packages", QJsonArray{"a"}}};
        const QString id = fixture.client->send(method, params);
        const QJsonObject reply = fixture.client->reply(id, 15000);
        QCOMPARE(errorCode(reply), 6001);
        QCOMPARE(errorMessage(reply), message);
        // The error reply alone does not show that the transfer was given up. The count has to
        // drop to zero too, or the dripping connection would live on behind the finished request.
        QVERIFY(waitFor([&] { return fixture.probe().serverHttp().requestsInFlight() == 0; }));
    }

    // "packages/cancel" reaches the client's running search; another client's search
    // goes on.
    void cancelEndsASearch()
    {
        LicenseFixture fixture(ServiceManager::Online);
        HttpResponse drip;
        drip.body = QByteArray(1024 * 1024, ' ');
        drip.throttleBytes = 1;
        drip.headers = {{"Content-Type", "application/json"}};
        fixture.server.setReply("GET", SearchPath, drip);
        const std::unique_ptr<RpcClient> other = fixture.service.client();
        const QString otherId = other->send("packages/search", QJsonObject{});
        const QString id = fixture.client->send("packages/search", QJsonObject{});
        // Both searches must have reached the server before the cancel, or the cancel could meet a
        // search that has not started.
        QVERIFY(waitFor([&] { return fixture.server.requestsTo("GET", SearchPath).size() == 2; }));
        // Sent without waiting, because two replies are now due: the one to the search and the one
        // to the cancel. Each is picked out by its own id, so their order does not matter.
        const QString cancelId = fixture.client->send("packages/cancel", QJsonObject{});
        const QJsonObject cancelled = fixture.client->reply(id, 5000);
        QCOMPARE(errorCode(cancelled), 6001);
        QCOMPARE(errorMessage(cancelled), QStringLiteral("Search failed. The request was cancelled"));
        QCOMPARE(fixture.client->reply(cancelId).value("result").toObject(), QJsonObject());
        QVERIFY(other->noReplyWithin(300));
        // One request is still in flight, the other client's. Together with the silence just
        // checked, it shows that the cancel was limited to the client that sent it.
        QCOMPARE(fixture.probe().serverHttp().requestsInFlight(), 1);
        // Ends the second search as well, which would otherwise drip on until its deadline.
        other->send("packages/cancel", QJsonObject{});
        QCOMPARE(errorCode(other->reply(otherId)), 6001);
    }

    // Cancelling a download does not hold the service up: another client's request sent
    // right behind the cancel is answered while the transfer ends on its own thread. The
    // engines here look for a cancellation only every 20 s, so a cancel that waited for
    // them would hold the service that long; the bound only catches such a wait.
    void cancelDoesNotHoldTheService()
    {
        // Set before the fixture exists, so that the service and its engines never run with other
        // values. The second value is the 20 seconds between two looks for a cancellation.
        Network::Downloader::setDefaultIntervals(30000, 20000);
        // The guard is declared before the fixture and so runs after the fixture is destroyed. The
        // long intervals stay in force until the service has gone.
        const auto restoreIntervals = qScopeGuard([] { Network::Downloader::setDefaultIntervals(0, 0); });
        OnlineFixture fixture;
        QVERIFY(fixture.serveOnePackageSlowly("slow", 256 * 1024, 1024));
        std::unique_ptr<RpcClient> other = fixture.license.service.client();
        const QString id = fixture.install({"slow"});
        QVERIFY(waitFor([&] { return fixture.archiveFetches() == 1; }, 20000));
        // Gives the transfer time to get under way after its request was seen, so that the cancel
        // meets a download with data flowing.
        QTest::qWait(200);
        QElapsedTimer timer;
        // The clock covers the cancel and the other client's call behind it. A service held up by
        // the cancel would answer that call late.
        timer.start();
        const QString cancelId = fixture.client().send("packages/cancel", QJsonObject{});
        const QJsonObject settings = other->call("settings/get", QJsonArray{});
        const qint64 elapsed = timer.elapsed();
        QVERIFY2(settings.contains("result"), qPrintable(show(settings)));
        QVERIFY2(elapsed < 2500, qPrintable(QString::number(elapsed)));
        QCOMPARE(fixture.client().reply(cancelId).value("result").toObject(), QJsonObject());
        // The request reports its cancellation, not the download's failure.
        const QJsonObject cancelled = fixture.client().reply(id, 30000);
        // The code is 10000 and not 12000: the download does break off, but the cancellation is
        // the cause that the client is told.
        QCOMPARE(errorCode(cancelled), 10000);
        QVERIFY2(errorMessage(cancelled).startsWith("Installation cancelled: "), qPrintable(errorMessage(cancelled)));
    }

    // Cancel with nothing running answers {}; during a throttled download it ends that
    // client's install, while another client's download goes on.
    void cancel()
    {
        OnlineFixture fixture;
        // With nothing to cancel the answer is the same empty object as after a real cancel, so a
        // client cannot tell from it whether something was stopped.
        QCOMPARE(fixture.client().call("packages/cancel", QJsonObject{}).value("result").toObject(), QJsonObject());

        const QByteArray slowA = makeArchive("slowa", 256 * 1024);
        const QByteArray slowB = makeArchive("slowb", 256 * 1024);
        // Each archive of about 256 KiB goes out in pieces of 2 KiB, some 128 steps or a good
        // second. That is the time in which the second install has to begin and the first to be
        // cancelled.
        for (const auto &[name, bytes] : {std::pair{QByteArray("slowa"), slowA}, std::pair{QByteArray("slowb"), slowB}}) {
            HttpResponse slow;
            slow.body = bytes;
            slow.throttleBytes = 2 * 1024;
            fixture.server().setReply("GET", "/archives/" + name + ".tar.gz", slow);
        }
        // The install reply names the package the client asked for.
        fixture.server().http().deferredHandler = [&fixture, slowA, slowB,
                                                   original = fixture.server().http().deferredHandler](
                                                      const HttpRequest &request, const HttpTestServer::Reply &reply) {
            // Other requests pass on to the handler that was there before, so the download reply,
            // the archives and the consents are still answered by the fixture.
            if (FakePackageServer::pathOf(request) != InstallPath) {
                original(request, reply);
                return;
            }
            // One server answers both clients, so the body of the request decides which package
            // goes back. The name "slowa" can occur only in the first client's request.
            const bool a = request.body.contains("slowa");
            HttpResponse response;
            response.headers = {{"Content-Type", "application/json"}};
            response.body = QJsonDocument(QJsonObject{
                {"packages", QJsonArray{serverPackage(a ? "slowa" : "slowb", "1.0.0", sha512(a ? slowA : slowB), {},
                                                      (a ? slowA : slowB).size())}}})
                                .toJson();
            reply.send(response);
        };
        // Both installs get this same reply. Each must pick the entry of its own package and leave
        // the other alone, which is why the fetches go from 1 to 2 and not to 3.
        fixture.setDownloadReply(
            {urlEntry("slowa", "1.0.0", fixture.server().baseUrl() + "/archives/slowa.tar.gz"),
             urlEntry("slowb", "1.0.0", fixture.server().baseUrl() + "/archives/slowb.tar.gz")});

        std::unique_ptr<RpcClient> other = fixture.license.service.client();
        const QString idA = fixture.install({"slowa"});
        // The first install must be in its download before the stored folder is changed below, so
        // that it has already settled on its own root.
        QVERIFY(waitFor([&] { return fixture.archiveFetches() == 1; }, 20000));
        // The second install goes into another folder.
        const QString otherRoot = fixture.license.service.folders.home() + "/second-root";
        const QJsonObject set = other->call(
            "settings/set", QJsonArray{QJsonObject{{"key", "installationPath"}, {"value", otherRoot}, {"type", 1}}});
        QVERIFY2(set.contains("result"), qPrintable(show(set)));
        const QString idB = other->send("packages/install", QJsonObject{{"packages", QJsonArray{"slowb"}}});
        QVERIFY(waitFor([&] { return fixture.archiveFetches() == 2; }, 20000));

        QCOMPARE(fixture.client().call("packages/cancel", QJsonObject{}).value("result").toObject(), QJsonObject());
        const QJsonObject cancelled = fixture.client().reply(idA, 30000);
        QCOMPARE(errorCode(cancelled), 10000);
        QVERIFY2(errorMessage(cancelled).startsWith("Installation cancelled: "), qPrintable(errorMessage(cancelled)));
        // The second install is awaited to its end and its file is checked, so a cancel that
        // stopped every running install would fail here.
        const QJsonObject finished = other->reply(idB, 30000);
        QVERIFY2(finished.contains("result"), qPrintable(show(finished)));
        QVERIFY(QFileInfo::exists(otherRoot + "/slowb/slowb.txt"));
        QVERIFY(!QFileInfo::exists(fixture.root() + "/slowa"));
    }

    // A cancel while the request waits for its client's answer to a licence question: the
    // cancel's answer says nothing goes on, and once the question is answered the request
    // ends before it records, writes or fetches anything.
    void cancelOnTheWay()
    {
        OnlineFixture fixture;
        const QByteArray archive = makeArchive("pkg");
        const QJsonArray packages{serverPackage("pkg", "1.0.0", sha512(archive))};
        // The second reply has no rules left. Without the cancel the accepted question would lead
        // straight to a complete install, so the empty disk at the end can only be due to the
        // cancel.
        fixture.installReplies = {
            QJsonObject{{"packages", packages},
                        {"licenseAgreements", QJsonArray{agreement("eula")}},
                        {"unsatisfiedRules", QJsonArray{laRule()}}},
            QJsonObject{{"packages", packages}}};
        fixture.setDownloadReply({fixture.serve("pkg", "1.0.0", archive)});
        fixture.server().serveLicenseDocument("doc-eula", "eula text");
        const QString id = fixture.install({"pkg"});
        const QJsonObject question = fixture.client().nextServiceRequest("service/question", 10000);
        QVERIFY(!question.isEmpty());
        // The cancel is answered while the question is still open, so it must not wait for the
        // request to end. The request itself ends only after the answer sent next.
        QCOMPARE(fixture.client().call("packages/cancel", QJsonObject{}).value("result").toObject(), QJsonObject());
        fixture.client().sendObject(acceptQuestion(question));
        const QJsonObject reply = fixture.client().reply(id, 30000);
        QCOMPARE(errorCode(reply), 10000);
        QCOMPARE(errorMessage(reply), QStringLiteral("Installation cancelled: it stopped at a safe point before it was "
                                                     "complete and is not recorded as installed."));
        QCOMPARE(fixture.archiveFetches(), 0);
        QVERIFY(!QFileInfo::exists(fixture.root()));
        QFile journal(fixture.license.service.folders.journalFile());
        // Either there is no journal file at all or it does not mention the package; both mean
        // that nothing was recorded.
        QVERIFY(!journal.open(QIODevice::ReadOnly) || !journal.readAll().contains("\"pkg\""));
    }

    // Destroying the service while an archive downloads stops the download before its
    // folder of the cache goes; the rest of the cache stays.
    void destroyedDuringDownload()
    {
        OnlineFixture fixture;
        // Stands for something in the shared cache folder that belongs to another program. It must
        // outlive the cleaning up of the service.
        const QString foreign = Core::archiveCacheDir() + "/other-program/keep.bin";
        QVERIFY(QDir().mkpath(QFileInfo(foreign).path()));
        // The temporary QFile creates the empty file and closes it again at the end of the
        // statement.
        QFile(foreign).open(QIODevice::WriteOnly);
        QVERIFY(fixture.serveOnePackageSlowly("pkg", 512 * 1024, 4 * 1024));
        fixture.install({"pkg"});
        QVERIFY(waitFor([&] { return fixture.archiveFetches() == 1; }, 20000));
        // The request alone does not mean that a file has been created. Without this wait the
        // later check that the archive is gone could pass because it had never been there.
        QVERIFY(waitFor([&] { return !filesNamed(Core::archiveCacheDir(), "pkg.tar.gz").isEmpty(); }));
        QTest::qWait(100);
        // The root is asked of the service, so it has to be read before the next line destroys it.
        const QString root = fixture.root();
        fixture.license.service.service.reset();
        QVERIFY(filesNamed(Core::archiveCacheDir(), "pkg.tar.gz").isEmpty());
        // The service's own folder and the lock beside it are both gone, and only the foreign
        // folder is left.
        QCOMPARE(QDir(Core::archiveCacheDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{"other-program"});
        // Nothing writes into the cache afterwards.
        QTest::qWait(300);
        // Checked a second time after the pause: a download thread that had outlived the service
        // would have created its file again by now.
        QVERIFY(filesNamed(Core::archiveCacheDir(), "pkg.tar.gz").isEmpty());
        QVERIFY(QFileInfo::exists(foreign));
        QVERIFY(!QFileInfo::exists(root + "/pkg"));
    }

    // Another service of the process (an offline installer's) that ends while this one
    // downloads leaves the download alone.
    void offlineServiceEndsDuringDownload()
    {
        OnlineFixture fixture;
        QVERIFY(fixture.serveOnePackageSlowly("pkg", 256 * 1024, 8 * 1024));
        const QString id = fixture.install({"pkg"});
        QVERIFY(waitFor([&] { return fixture.archiveFetches() == 1; }, 20000));
        // The partial archive is on the disk before the other service comes and goes, so there is
        // something that a careless clean-up could remove.
        QVERIFY(waitFor([&] { return !filesNamed(Core::archiveCacheDir(), "pkg.tar.gz").isEmpty(); }));
        {
            // Constructed and destroyed at once by the enclosing braces. It has a socket name of
            // its own and shares only the process and its folders with the service that is
            // downloading.
            ServiceManager offline(ServiceManager::Offline, uniqueSocketName());
        }
        const QJsonObject reply = fixture.client().reply(id, 60000);
        QVERIFY2(reply.contains("result"), qPrintable(show(reply)));
        QVERIFY(QFileInfo::exists(fixture.root() + "/pkg/pkg.txt"));
    }

    // Two clients install the same package into two roots at once: each download has its
    // own file, so neither truncates the archive the other verifies or extracts.
    void onePackageIntoTwoRootsAtOnce()
    {
        OnlineFixture fixture;
        QVERIFY(fixture.serveOnePackageSlowly("pkg", 256 * 1024, 8 * 1024));
        std::unique_ptr<RpcClient> other = fixture.license.service.client();
        const QString firstRoot = fixture.root();
        const QString idA = fixture.install({"pkg"});
        // The first install has begun its download into the old root before the setting is
        // changed. The change must affect only the second one, as the checks of both roots at the
        // end show.
        QVERIFY(waitFor([&] { return fixture.archiveFetches() == 1; }, 20000));
        const QString otherRoot = fixture.license.service.folders.home() + "/second-root";
        const QJsonObject set = other->call(
            "settings/set", QJsonArray{QJsonObject{{"key", "installationPath"}, {"value", otherRoot}, {"type", 1}}});
        QVERIFY2(set.contains("result"), qPrintable(show(set)));
        const QString idB = other->send("packages/install", QJsonObject{{"packages", QJsonArray{"pkg"}}});
        const QJsonObject first = fixture.client().reply(idA, 60000);
        const QJsonObject second = other->reply(idB, 60000);
        QVERIFY2(first.contains("result"), qPrintable(show(first)));
        QVERIFY2(second.contains("result"), qPrintable(show(second)));
        // Two fetches mean that the second install did not take over the first one's unfinished
        // file but downloaded its own copy.
        QCOMPARE(fixture.archiveFetches(), 2);
        QVERIFY(QFileInfo::exists(firstRoot + "/pkg/pkg.txt"));
        QVERIFY(QFileInfo::exists(otherRoot + "/pkg/pkg.txt"));
    }
};

// The test class is declared in a .cpp file, so the code that moc generates for its Q_OBJECT has
// to be included here at the end, after the class is complete. Without it the program would not
// link.
INSTORA_TEST_MAIN(tst_OnlineInstall)
#include "tst_onlineinstall.moc"
