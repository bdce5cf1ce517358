// "packages/requirements" over a live socket: offline from the installer payload, online
// from a fake package server.

#include "licensekit.h"

using namespace Instora;
using namespace Instora::Test;
using Service::ServiceManager;

namespace {

// The online tests both script the reply for this path and count the requests that reach it, so
// one constant keeps the two from drifting apart.
const QByteArray InstallPath = "/api/v1/packages/install";
// Both listing tests put this agreement last in their input and expect it first in the reply.
// Spaces and "@" are fine in an agreement id, unlike the slash in "a/b", which the damaged-payload
// rows expect to be refused.
const QString EnterpriseId = QStringLiteral("Orvo Enterprise License Agreement@3.1");

// Builds one entry of the "agreements" array as the reply must hold it. Whole objects are
// compared, so a key too many or too few fails a test just as a wrong value does.
QJsonObject listed(const QString &id, const QString &title, const QString &text, const QString &accept,
                   const QString &reject = QStringLiteral("Decline"), const QString &format = QString())
{
    QJsonObject entry{{"id", id}, {"title", title}, {"text", text}, {"acceptText", accept}, {"rejectText", reject}};
    // The key is left out rather than set to an empty string: offline replies carry no "format" at
    // all, and an entry with an empty one would not compare equal.
    if (!format.isEmpty())
        entry.insert("format", format);
    return entry;
}

QJsonObject requestFor(const QJsonArray &packages)
{
    return QJsonObject{{"packages", packages}};
}

} // namespace

// Each test builds its own LicenseFixture and talks to it through fixture.client. Offline tests
// fill a LicensePayload before the fixture is created; online tests pass ServiceManager::Online
// and script fixture.server before the request goes out. Swapping either order would let the
// request meet a state the test did not set up.
class tst_Requirements : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A payload without agreements lists none.
    void offlineWithoutAgreements_data()
    {
        // Tells a payload without the file from one whose file is there but lists nothing; when it
        // is false, "content" is ignored.
        QTest::addColumn<bool>("hasFile");
        QTest::addColumn<QByteArray>("content");

        QTest::newRow("no agreements.json") << false << QByteArray();
        QTest::newRow("empty array") << true << QByteArray("[]");
    }

    void offlineWithoutAgreements()
    {
        QFETCH(bool, hasFile);
        QFETCH(QByteArray, content);

        LicensePayload payload;
        // The text file a.md is in the payload in both rows though no agreement names it, so a
        // stray text neither appears in the listing nor counts as damage.
        payload.set(hasFile ? std::optional<QByteArray>(content) : std::nullopt, {{"a.md", "text"}});
        LicenseFixture fixture;
        const QJsonObject reply = fixture.client->call("packages/requirements", requestFor({"a@1.0.0"}));
        // Both keys are expected as empty arrays, so a client can read them without checking
        // whether they exist.
        const QJsonObject expected{{"agreements", QJsonArray()}, {"unsatisfiedRules", QJsonArray()}};
        QCOMPARE(reply.value("result").toObject(), expected);
    }

    // Agreements the installer could not ask for are no listing with gaps: the payload is
    // damaged, and the request says where.
    void offlineDamagedAgreements_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("message");
        // Named as the user knows it, never by its address inside the installer.
        const QString file = QStringLiteral("The installer's list of licence agreements (agreements.json)");
        const auto json = [](const QJsonArray &agreements) { return QJsonDocument(agreements).toJson(); };

        // The expected message takes its ending from parsing the same bytes here, so the row
        // follows the wording of the Qt in use instead of a copied string.
        const QByteArray cut("[{\"agreementId\":");
        QJsonParseError parseError;
        QJsonDocument::fromJson(cut, &parseError);
        QTest::newRow("not JSON") << cut << file + " is not valid JSON: " + parseError.errorString();
        // This is valid JSON, so it passes the parser and must be caught by the check for an array
        // at the top.
        QTest::newRow("an object") << QByteArray(R"({"agreementId":"a","documents":[]})")
                                   << file + " does not hold a JSON array.";
        QTest::newRow("an element not an object") << QByteArray(R"([["a"]])") << file + ": agreement 1 is not an object.";
        // Agreement 1 is good and its text a.md exists, so the message shows two things: positions
        // count from 1, and one bad entry fails the whole request instead of being skipped.
        QTest::newRow("empty id") << json({agreement("a", "md", "Yes"), agreement("", "md", "Yes")})
                                  << file + ": agreement 2 has no usable \"agreementId\".";
        QTest::newRow("id with a slash") << json({agreement("a/b", "md", "Yes")})
                                         << file + ": agreement 1 has no usable \"agreementId\".";
        // From here on the id itself is usable, so the message names the agreement by id instead
        // of by position.
        QTest::newRow("no documents") << json({agreement("nodocs", QJsonArray())})
                                      << file + ": agreement \"nodocs\" has no document.";
        // Named as the vendor gave it to the builder.
        QTest::newRow("text missing") << json({agreement("a", "md", "Yes"), agreement("b", "md", "Yes")})
                                      << "b.md: the document of agreement \"b\" is missing.";
        // The pdf document has "Yes" but the md one has an empty accept text. Only the supported
        // document counts, so the pdf's text may not fill the gap. The file a.md is in the
        // payload, which rules out a missing text as the cause.
        QTest::newRow("accept text on another document")
            << json({agreement("a", QJsonArray{document("p", "pdf", "Pdf", "Yes"), document("m", "md", "Md", "")})})
            << file + ": agreement \"a\" has no accept text.";
    }

    void offlineDamagedAgreements()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, message);

        LicensePayload payload;
        // This one text serves all rows. It is enough for agreement "a", and the absence of b.md
        // is what the "text missing" row relies on.
        payload.set(content, {{"a.md", "text"}});
        LicenseFixture fixture;
        const QJsonObject reply = fixture.client->call("packages/requirements", requestFor({"a@1.0.0"}));
        // The whole error object is compared, so the code and message must match exactly and no
        // further key may appear.
        const QJsonObject expected{{"code", 5001}, {"message", message}};
        QCOMPARE(reply.value("error").toObject(), expected);
    }

    // The payload's agreements, whatever packages are asked for; Enterprise first, the
    // others in file order, each with its supported document and without "format".
    void offlineListing()
    {
        const QJsonArray agreements{
            agreement("plain", "md", "Agree"),
            agreement("mixed", QJsonArray{document("p", "pdf", "Pdf title", "PdfYes", "PdfNo"),
                                          document("m", "md", "Md title", "MdYes", "MdNo")}),
            agreement(EnterpriseId, "text", "I accept"),
        };
        LicensePayload payload;
        // A text is found by agreement id plus format, as in "mixed" and "md" giving mixed.md. The
        // empty plain.md must be listed with an empty text, not reported as missing. With
        // mixed.pdf present too, md can only win because of its format. The accented letters check
        // that the encoding survives the trip through payload and socket.
        payload.set(QJsonDocument(agreements).toJson(),
                    {{"plain.md", ""}, {"mixed.md", "markdown ünïcode"}, {"mixed.pdf", "pdf"},
                     {EnterpriseId + ".text", "enterprise"}});
        LicenseFixture fixture;
        // "plain" is marked as accepted before the request and is still expected in the reply: the
        // listing does not filter by earlier acceptance.
        fixture.probe().acceptedAgreements().markAccepted("plain");

        const QJsonObject reply =
            fixture.client->call("packages/requirements", requestFor({"unrelated@9.9.9", "other@1.0.0"}));
        const QJsonObject expected{
            {"agreements",
             QJsonArray{listed(EnterpriseId, EnterpriseId + " title", "enterprise", "I accept"),
                        listed("plain", "plain title", "", "Agree"),
                        listed("mixed", "Md title", "markdown ünïcode", "MdYes", "MdNo")}},
            {"unsatisfiedRules", QJsonArray()}};
        QCOMPARE(reply.value("result").toObject(), expected);
        // Nothing is asked of the package server offline.
        QCOMPARE(fixture.server.requests().size(), 0);
    }

    void onlineWithoutPackages_data()
    {
        QTest::addColumn<QJsonValue>("params");
        QTest::newRow("empty packages") << QJsonValue(requestFor({}));
        QTest::newRow("no packages") << QJsonValue(QJsonObject());
        // A bare string is not taken as a list of one; it gets the same error as an empty list.
        QTest::newRow("packages not an array") << QJsonValue(QJsonObject{{"packages", "a@1.0.0"}});
        QTest::newRow("no params") << QJsonValue(QJsonValue::Undefined);
    }

    // Offline the packages asked for make no difference, but online they are what the server is
    // asked about, so a request that yields none is refused before any server call.
    void onlineWithoutPackages()
    {
        QFETCH(QJsonValue, params);
        LicenseFixture fixture(ServiceManager::Online);
        const QJsonObject reply = fixture.client->call("packages/requirements", params);
        const QJsonObject expected{{"code", 2001},
                                   {"message", "packages/requirements requires at least one package in online mode"}};
        QCOMPARE(reply.value("error").toObject(), expected);
        // The condition never holds, so this lets the full 100 ms pass. A request sent by mistake
        // gets time to arrive; counting at once could read zero too early.
        waitFor([] { return false; }, 100);
        QCOMPARE(fixture.server.requests().size(), 0);
    }

    // The server's agreements with their downloaded texts and formats, and its rules as sent.
    void onlineListing()
    {
        LicenseFixture fixture(ServiceManager::Online);
        // The extra key and the array of mixed types have no counterpart in the second rule. They
        // show that rules are handed on whole, without being reduced to a set of known fields.
        const QJsonArray rules{QJsonObject{{"type", "disk"}, {"required", 1024}, {"extra", QJsonArray{1, "x"}}},
                               QJsonObject{{"type", "os"}, {"message", "Needs a newer system"}}};
        // "mixed" offers pdf, md and text in that order: the pdf is passed over and md, the first
        // supported one, is listed. The agreement with an empty id is dropped without an error,
        // whereas offline an empty id fails the request.
        const QJsonArray agreements{
            agreement("plain", QJsonArray{document("d-plain", "text", "Plain", "Yes", "No")}),
            agreement("mixed", QJsonArray{document("d-pdf", "pdf", "Pdf", "PdfYes"),
                                          document("d-md", "md", "Md", "MdYes"),
                                          document("d-text", "text", "Text", "TextYes")}),
            agreement("", QJsonArray{document("d-empty", "md", "Empty", "Yes")}),
            agreement(EnterpriseId, QJsonArray{document("d-ent", "md", "Enterprise", "I accept")}),
        };
        fixture.server.setJsonReply("POST", InstallPath,
                                    QJsonDocument(QJsonObject{{"licenseAgreements", agreements},
                                                              {"unsatisfiedRules", rules},
                                                              {"packages", QJsonArray()}}));
        // Texts are served for four documents only, the ones that must be fetched. That includes
        // d-text, although the listing shows d-md for its agreement; d-pdf and d-empty have no
        // text because nothing should ask for them.
        fixture.server.serveLicenseDocument("d-plain", "plain text");
        fixture.server.serveLicenseDocument("d-md", "# md");
        fixture.server.serveLicenseDocument("d-text", "text of mixed");
        fixture.server.serveLicenseDocument("d-ent", "enterprise");

        const QJsonArray packages{"alpha@1.0.0", "beta@2.0.0"};
        const QJsonObject reply = fixture.client->call("packages/requirements", requestFor(packages));
        const QJsonObject expected{
            {"agreements", QJsonArray{listed(EnterpriseId, "Enterprise", "enterprise", "I accept", "Decline", "md"),
                                      listed("plain", "Plain", "plain text", "Yes", "No", "text"),
                                      listed("mixed", "Md", "# md", "MdYes", "Decline", "md")}},
            {"unsatisfiedRules", rules}};
        QCOMPARE(reply.value("result").toObject(), expected);

        const QList<HttpRequest> installs = fixture.server.requestsTo("POST", InstallPath);
        QCOMPARE(installs.size(), 1);
        const QJsonArray sent{QJsonObject{{"packageId", "alpha"}, {"packageVersion", "1.0.0"}},
                              QJsonObject{{"packageId", "beta"}, {"packageVersion", "2.0.0"}}};
        QCOMPARE(QJsonDocument::fromJson(installs.at(0).body).object().value("packages").toArray(), sent);
        // Every supported document is fetched, the pdf and the id-less agreement's are not.
        QCOMPARE(fixture.documentRequests().size(), 4);
    }

    // The server's reply has no "licenseAgreements" key at all. That counts as an empty list, so
    // the rules still come through and no document is downloaded.
    void onlineWithoutAgreements()
    {
        LicenseFixture fixture(ServiceManager::Online);
        const QJsonArray rules{QJsonObject{{"type", "arch"}}};
        fixture.server.setJsonReply("POST", InstallPath, QJsonDocument(QJsonObject{{"unsatisfiedRules", rules}}));
        const QJsonObject reply = fixture.client->call("packages/requirements", requestFor({"alpha@1.0.0"}));
        const QJsonObject expected{{"agreements", QJsonArray()}, {"unsatisfiedRules", rules}};
        QCOMPARE(reply.value("result").toObject(), expected);
        QCOMPARE(fixture.documentRequests().size(), 0);
    }

    void onlineFailures_data()
    {
        // Chooses the stage that breaks: the install call itself, or the download of a document
        // that a successful install call named. Both must end in error code 6001.
        QTest::addColumn<bool>("installFails");
        QTest::addColumn<QString>("messageStart");
        QTest::newRow("install fails") << true << "Install failed. Server replied: ";
        QTest::newRow("document fails") << false << "Failed to download license document 'plain.md': ";
    }

    void onlineFailures()
    {
        QFETCH(bool, installFails);
        QFETCH(QString, messageStart);

        LicenseFixture fixture(ServiceManager::Online);
        if (installFails) {
            fixture.server.setJsonReply("POST", InstallPath, QJsonDocument(QJsonObject{{"message", "no such package"}}),
                                        500);
        } else {
            // The agreement is announced but its document is never served, which is what makes the
            // download fail.
            fixture.server.setJsonReply("POST", InstallPath,
                                        QJsonDocument(QJsonObject{{"licenseAgreements", QJsonArray{agreement("plain")}}}));
        }
        const QJsonObject reply = fixture.client->call("packages/requirements", requestFor({"alpha@1.0.0"}));
        const QJsonObject error = reply.value("error").toObject();
        QCOMPARE(error.value("code").toInt(), 6001);
        const QString message = error.value("message").toString();
        // A message equal to the fixed start is not enough. Something must follow it, so that the
        // user also learns the reason; its wording is left open.
        QVERIFY2(message.startsWith(messageStart) && message.size() > messageStart.size(), qPrintable(message));
        QVERIFY(!reply.contains("result"));
    }

    // A client that leaves while the documents download gets nothing; the service logs it once.
    void onlineClientGoneDuringDownloads()
    {
        LicenseFixture fixture(ServiceManager::Online);
        fixture.server.setJsonReply("POST", InstallPath,
                                    QJsonDocument(QJsonObject{{"licenseAgreements", QJsonArray{agreement("plain")}}}));
        HttpResponse slow;
        slow.body = "text";
        // Half a second keeps the download open long enough for the client to leave in the middle
        // of it. With a much shorter delay the answer could be finished before the disconnect.
        slow.delayMs = 500;
        fixture.server.setReply("GET", QByteArray(FakePackageServer::LicenseDownloadPath) + "doc-plain", slow);
        LogCapture log;

        fixture.client->send("packages/requirements", requestFor({"alpha@1.0.0"}));
        // The disconnect has to wait until the document request has reached the server; any
        // earlier and the test would cover the install call instead of the downloads.
        QVERIFY(waitFor([&] { return fixture.documentRequests().size() == 1; }));
        fixture.client->disconnectFromService();
        QVERIFY(waitFor(
            [&] { return !log.linesContaining("Client disconnected before operation could be completed").isEmpty(); }));
        // The first log line has been seen by now; this pause gives a second one time to appear
        // before the count is taken.
        waitFor([] { return false; }, 200);
        QCOMPARE(log.linesContaining("Client disconnected before operation could be completed").size(), 1);
        QCOMPARE(fixture.probe().serverHttp().requestsInFlight(), 0);
    }

    // A package-server call counts as work in flight: the idle timer waits for it. A
    // client's calls are abandoned when it leaves; a call no client made runs on.
    void serverCallsHoldTheIdleTimer()
    {
        LicenseFixture fixture(ServiceManager::Online);
        // The server never answers, so below only the client's leaving can bring the number of
        // open requests back to zero.
        fixture.server.setNoAnswer("POST", InstallPath);
        fixture.client->send("packages/requirements", requestFor({"alpha@1.0.0"}));
        // The count must be seen at 1 before the client leaves, or the following wait for 0 could
        // succeed before the request had even started.
        QVERIFY(waitFor([&] { return fixture.probe().serverHttp().requestsInFlight() == 1; }));
        fixture.client->disconnectFromService();
        QVERIFY(waitFor([&] { return fixture.probe().serverHttp().requestsInFlight() == 0; }));
        QVERIFY(waitFor([&] { return fixture.probe().idleTimerActive(); }));

        // The install path still gets no answer, so this timeout is what ends the next call. It is
        // set before install() so that it covers that call.
        fixture.probe().serverHttp().setTransferTimeout(500);
        bool answered = false;
        fixture.probe().serverHttp().install(QJsonArray{"alpha@1.0.0"},
                                             [&](bool, const QJsonDocument &, const QString &) { answered = true; });
        // Checked straight after install() with no waiting in between: the timer must already be
        // stopped when the call returns, not at some later turn of the event loop.
        QVERIFY(!fixture.probe().idleTimerActive());
        QVERIFY(waitFor([&] { return answered; }));
        QVERIFY(fixture.probe().idleTimerActive());
    }
};

INSTORA_TEST_MAIN(tst_Requirements)
#include "tst_requirements.moc"
