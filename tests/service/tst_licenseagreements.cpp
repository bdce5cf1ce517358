// Licence agreements inside the service: how each reader picks an agreement's document,
// the prompter over a live socket, the acceptances a client sends along, the consents,
// the documents of the package server and the texts saved into the installation root.

#include "licensekit.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>

using namespace Instora;
using namespace Instora::Test;
using Service::ServiceManager;

namespace {

// Every question in these tests is asked under this id, and the helper responses below carry the
// same one, so a response is matched to the question it answers.
const QString RequestId = QStringLiteral("req-1");

// Builds one answer of the client. Passing QJsonValue::Undefined leaves "replyChoice" out
// altogether, which is a different input from an empty string: answer("E", "") has the key,
// answer("E", QJsonValue::Undefined) does not.
QJsonObject answer(const QString &id, const QJsonValue &choice)
{
    QJsonObject object{{"id", id}};
    if (!choice.isUndefined())
        object.insert("replyChoice", choice);
    return object;
}

// The client's JSON-RPC response to a question.
QJsonObject questionResult(const QJsonObject &result)
{
    return QJsonObject{{"jsonrpc", "2.0"}, {"id", RequestId}, {"result", result}};
}

// The response of a client that cancels the question: it has an "error" member and no "result", so
// there is no choice to read from it.
QJsonObject questionError()
{
    return QJsonObject{{"jsonrpc", "2.0"},
                       {"id", RequestId},
                       {"error", QJsonObject{{"code", 10000}, {"message", "Cancelled by the user"}}}};
}

// What a done callback reported. The count is kept beside the value so that a callback that never
// came (0) and one that came twice (2) both fail a test, even when the value is the expected one.
// The callbacks hold it by reference, so it has to stay in scope while they can still run.
struct Outcome
{
    int calls = 0;
    bool value = false;
};

// Takes its list by value, so the caller's list keeps its order. Needed for the keys of a QHash,
// which come in no fixed order, before they are compared with a written list.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// Hidden files are listed too, so a leftover dot file beside the saved texts fails the comparison.
// A folder that does not exist gives an empty list, the same as an empty folder; a test that has
// to tell the two apart checks the folder's existence itself.
QStringList filesIn(const QString &folder)
{
    return sorted(QDir(folder).entryList(QDir::Files | QDir::Hidden));
}

// A file that cannot be opened reads as "<missing>" and not as empty bytes, so a comparison
// failure shows whether the file was absent or merely empty.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

// Each private slot is run by Qt Test as a test of its own, once per row where a slot of the same
// name with "_data" supplies rows. The fixture is a local of each test, so acceptances recorded in
// one do not reach the next. Where a LicensePayload is used it is declared before the fixture, so
// it is set up first and outlives it.
class tst_LicenseAgreements : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Every reader takes the same document of an agreement: the first one of a supported
    // format ("text", "md", case-sensitive); prompter and pre-answers fall back to the
    // first document only when none is supported.
    void documentChoiceAcrossReaders_data()
    {
        // The agreement is a raw JSON object so that rows can leave members out or give them the
        // wrong type.
        QTest::addColumn<QJsonObject>("agreement");
        // By the offline requirements; an agreement the installer could not ask for makes
        // them refuse the payload as damaged instead.
        QTest::addColumn<bool>("listed");
        // For a row that is not listed the title, text and accept text are still used by the later
        // steps, where the prompter may ask although the requirements refuse.
        QTest::addColumn<QString>("title");       // of the listing and the question
        QTest::addColumn<QString>("text");        // of the listing and the question
        QTest::addColumn<QString>("accept");      // the accepting answer everywhere
        // False means that the prompter finds nothing to ask and reports done(true) within the
        // call.
        QTest::addColumn<bool>("asked");
        QTest::addColumn<QStringList>("downloaded"); // payload names of the documents fetched
        QTest::addColumn<QStringList>("saved");      // files written once it is accepted

        // Asked, and listed, by its title and answers alone, as the online install asks it.
        QTest::newRow("TEXT in capitals is unsupported")
            << agreement("ag", QJsonArray{document("d1", "TEXT", "Upper", "Yes")}) << true << "Upper" << ""
            << "Yes" << true << QStringList() << QStringList();
        // The pdf stands first and has its own title and answers, so a reader that simply took the
        // first document would show "Pdf" and "PdfYes". The payload name is the agreement id and
        // the format, here "ag" and "md".
        QTest::newRow("pdf then md: the md document everywhere")
            << agreement("ag", QJsonArray{document("d1", "pdf", "Pdf", "PdfYes"), document("d2", "md", "Md", "MdYes")})
            << true << "Md" << "markdown text" << "MdYes" << true << QStringList{"ag.md"} << QStringList{"ag.md"};
        // The format "text" appears as it is in the payload name, "ag.text", but becomes the
        // extension "txt" in the installation root.
        QTest::newRow("text document saved as .txt")
            << agreement("ag", QJsonArray{document("d1", "text", "Plain", "Ok")}) << true << "Plain" << "plain text"
            << "Ok" << true << QStringList{"ag.text"} << QStringList{"ag.txt"};
        // The title 5 is a number and the options are a string where an object belongs, so title,
        // accept text and reject text all read as empty. The format is intact, so the agreement is
        // still asked, downloaded and saved, while the requirements refuse it.
        QTest::newRow("mistyped members read as empty")
            << agreement("ag", QJsonArray{QJsonObject{{"documentId", "d1"}, {"format", "md"}, {"title", 5},
                                                      {"options", "accept"}}})
            << false << "" << "markdown text" << "" << true << QStringList{"ag.md"} << QStringList{"ag.md"};
        // A string in place of the array counts as no documents at all, so there is nothing to
        // ask, fetch or save.
        QTest::newRow("documents not an array") << QJsonObject{{"agreementId", "ag"}, {"documents", "md"}} << false
                                                << "" << "" << "" << false << QStringList() << QStringList();
        // The document is fine in this row and the next two; the lack of a usable id alone keeps
        // the agreement out of every step.
        QTest::newRow("missing agreementId")
            << QJsonObject{{"documents", QJsonArray{document("d1", "md", "Md", "Yes")}}} << false << "" << "" << ""
            << false << QStringList() << QStringList();
        QTest::newRow("empty agreementId") << agreement("", QJsonArray{document("d1", "md", "Md", "Yes")}) << false
                                           << "" << "" << "" << false << QStringList() << QStringList();
        QTest::newRow("agreementId not a string")
            << QJsonObject{{"agreementId", 7}, {"documents", QJsonArray{document("d1", "md", "Md", "Yes")}}} << false
            << "" << "" << "" << false << QStringList() << QStringList();
    }

    // Takes one agreement through all five readers on the same fixture. The order matters: the
    // prompter is answered with a rejection so that the id is still unaccepted when the
    // pre-answers are applied, and the id is marked by hand before saving, because the pre-answers
    // do not accept it in every row.
    void documentChoiceAcrossReaders()
    {
        QFETCH(QJsonObject, agreement);
        QFETCH(bool, listed);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QString, accept);
        QFETCH(bool, asked);
        QFETCH(QStringList, downloaded);
        QFETCH(QStringList, saved);

        const QJsonArray agreements{agreement};
        LicensePayload payload;
        // Each format has different bytes, so the text in the listing or the question tells which
        // file was read.
        payload.set(QJsonDocument(agreements).toJson(),
                    {{"ag.md", "markdown text"}, {"ag.text", "plain text"}, {"ag.pdf", "pdf bytes"}});
        LicenseFixture fixture;
        // Both documents can be fetched, so a wrong choice would show as an extra or different key
        // in the table and not as a failed download.
        fixture.server.serveLicenseDocument("d1", "first");
        fixture.server.serveLicenseDocument("d2", "second");
        LogCapture log;

        // Requirements.
        const QJsonObject reply = fixture.client->call("packages/requirements");
        // Exactly one of two outcomes is allowed: a listing with a single entry, or error 5001
        // with a message that names the list and goes on to the agreement.
        if (listed) {
            const QJsonArray listing = reply.value("result").toObject().value("agreements").toArray();
            QCOMPARE(listing.size(), 1);
            const QJsonObject entry = listing.at(0).toObject();
            QCOMPARE(entry.value("title").toString(), title);
            QCOMPARE(entry.value("text").toString(), text);
            QCOMPARE(entry.value("acceptText").toString(), accept);
        } else {
            QCOMPARE(reply.value("error").toObject().value("code").toInt(), 5001);
            QVERIFY(reply.value("error").toObject().value("message").toString().startsWith(
                "The installer's list of licence agreements (agreements.json): agreement "));
        }

        // Prompter.
        Outcome outcome;
        fixture.probe().prompter().ask(agreements, RequestId, fixture.connection(), [&](bool ok) {
            ++outcome.calls;
            outcome.value = ok;
        });
        // The question travels over the socket, so the answered case waits for its callback. In
        // the other case the callback is expected before ask() returns, and nothing is waited for.
        if (asked) {
            const QJsonObject params = fixture.client->nextServiceRequest("service/question").value("params").toObject();
            QCOMPARE(params.value("title").toString(), title);
            QCOMPARE(params.value("message").toString(), text);
            // The mistyped "options" has no reject text either.
            const QString reject = title.isEmpty() ? QString() : QStringLiteral("Decline");
            // The two answers are joined by a comma, for example "MdYes,Decline". In the mistyped
            // row both are empty and only the comma is left.
            QCOMPARE(params.value("choices").toString(), accept + "," + reject);
            // "no" is not the accept text of any row, so this has to be a rejection. In the
            // mistyped row it also differs from the empty accept text.
            fixture.client->sendObject(questionResult(answer("ag", "no")));
            QVERIFY(waitFor([&] { return outcome.calls == 1; }));
            QVERIFY(!outcome.value);
        } else {
            QCOMPARE(outcome.calls, 1);
            QVERIFY(outcome.value);
        }

        // Pre-answers: the accept text the client copied from the listing.
        const bool acceptedByAnswer =
            fixture.probe().applyPreAnswers(agreements, QJsonArray{answer("ag", accept)}, fixture.connection(), "pre");
        // Only usable agreements (an id and documents, the ones asked) take part.
        QCOMPARE(acceptedByAnswer, !asked || !accept.isEmpty());
        // An agreement that is not usable lets the install go on without being recorded. In the
        // mistyped row the answer "" equals the empty accept text, yet it must neither go on nor
        // be recorded.
        QCOMPARE(fixture.probe().acceptedAgreements().isAccepted("ag"), asked && !accept.isEmpty());

        // Documents of the package server.
        QHash<QString, QByteArray> documents;
        // Counted apart from the table, since an empty table is a valid result and would look like
        // a callback that never came.
        int downloads = 0;
        fixture.probe().downloadLicenseDocuments(agreements, "dl", fixture.connection(),
                                                 [&](const QHash<QString, QByteArray> &table) {
                                                     ++downloads;
                                                     documents = table;
                                                 });
        QVERIFY(waitFor([&] { return downloads == 1; }));
        QCOMPARE(sorted(documents.keys()), downloaded);

        // Saving, once accepted.
        fixture.probe().acceptedAgreements().markAccepted("ag");
        // The folder does not exist yet; saving has to create it below the fixture's own home.
        const QString root = fixture.service.folders.home() + "/root";
        int saves = 0;
        fixture.probe().fetchAndSaveLicenses(agreements, root, [&] { ++saves; });
        // Checked without waiting: in this fixture's mode saving has to be finished when
        // fetchAndSaveLicenses returns.
        QCOMPARE(saves, 1);
        // The files carry the agreement's id as their name, and rows with nothing to save expect
        // an empty list, which an absent folder satisfies as well.
        QCOMPARE(filesIn(root + "/LicenseAgreements"), saved);
    }

    // Questions go one at a time in the order of the array; an accepted id is not asked,
    // an id that occurs twice is asked twice, and the text comes from the payload.
    void promptsOneAtATimeInArrayOrder()
    {
        LicensePayload payload;
        // No agreements list is put in the payload, just texts, because the agreements are handed
        // to the prompter directly. The "a/b.md" entry is a trap: its question below must come
        // with an empty message.
        payload.set(std::nullopt, {{"first.md", "First text"},
                                   {"Orvo Enterprise License Agreement@2.text", "Enterprise text"},
                                   {"a/b.md", "must not be read"}});
        LicenseFixture fixture;
        // Recorded before asking, so this id must be passed over although its document is usable.
        fixture.probe().acceptedAgreements().markAccepted("known");

        // Six agreements lead to four questions: "known" is already accepted and "empty" has no
        // documents. "first" is asked again at the end although it was accepted by then, so what
        // to ask has to be settled before the first question goes out, not checked again between
        // questions.
        const QJsonArray agreements{
            agreement("first"),
            agreement("known"),
            agreement("Orvo Enterprise License Agreement@2", "text"),
            agreement("a/b"),
            agreement("empty", QJsonArray()),
            agreement("first"),
        };
        Outcome outcome;
        fixture.probe().prompter().ask(agreements, RequestId, fixture.connection(), [&](bool ok) {
            ++outcome.calls;
            outcome.value = ok;
        });

        // In the order of the array. The id with spaces and "@2" must reach its payload file
        // unchanged, as the id followed by ".text".
        const QList<QPair<QString, QString>> expected{
            {"first", "First text"},
            {"Orvo Enterprise License Agreement@2", "Enterprise text"},
            {"a/b", ""},
            {"first", "First text"},
        };
        for (const auto &[id, text] : expected) {
            const QJsonObject question = fixture.client->nextServiceRequest("service/question");
            QCOMPARE(question.value("id").toString(), RequestId);
            const QJsonObject params = question.value("params").toObject();
            // The whole object is compared, so a missing, additional or renamed member fails too.
            // The title and the choices are those that agreement() puts into its default document.
            const QJsonObject expectedParams{{"type", "choice"},           {"id", id},
                                             {"title", id + " title"},     {"message", text},
                                             {"defaultAnswer", ""},        {"choices", "Accept,Decline"},
                                             {"placeHolderText", ""}};
            QCOMPARE(params, expectedParams);
            // Nothing further is asked before this one is answered.
            QVERIFY(fixture.client->noServiceRequestWithin(100));
            QCOMPARE(outcome.calls, 0);
            // The answer releases the next question, so each turn of the loop depends on the one
            // before it.
            fixture.client->sendObject(questionResult(answer(id, "Accept")));
        }
        QVERIFY(waitFor([&] { return outcome.calls == 1; }));
        QVERIFY(outcome.value);
        QVERIFY(fixture.client->noServiceRequestWithin(100));
        // "known" is left out because the test marked it itself; these three can only have been
        // recorded through their answers.
        for (const char *id : {"first", "Orvo Enterprise License Agreement@2", "a/b"})
            QVERIFY2(fixture.probe().acceptedAgreements().isAccepted(id), id);
        // Looked at again after the quiet period above, so a second, late callback would be
        // counted.
        QCOMPARE(outcome.calls, 1);
    }

    // Everything but the whole accept text is a rejection: done(false), nothing after it
    // is asked, and the agreement is not recorded.
    void promptRejections_data()
    {
        // The accept text of the first agreement; the second keeps the default one.
        QTest::addColumn<QString>("acceptText");
        QTest::addColumn<QJsonObject>("response");

        QTest::newRow("reject text") << "Accept" << questionResult(answer("one", "Decline"));
        QTest::newRow("other letter case") << "Accept" << questionResult(answer("one", "accept"));
        QTest::newRow("part of an accept text with a comma")
            << "Yes, I agree" << questionResult(answer("one", "Yes"));
        QTest::newRow("error response") << "Accept" << questionError();
        // In this row and the next two the choice reads as empty, just like the accept text. A
        // plain comparison of the two would accept; an empty accept text must never be matched.
        QTest::newRow("empty accept text, cancel") << "" << questionError();
        QTest::newRow("empty accept text, empty reply") << "" << questionResult(QJsonObject());
        QTest::newRow("empty accept text, empty choice") << "" << questionResult(answer("one", ""));
    }

    // Each row answers the first question in a way that must not count. The second agreement is
    // there to show that the chain stops: it must be neither asked nor recorded.
    void promptRejections()
    {
        QFETCH(QString, acceptText);
        QFETCH(QJsonObject, response);

        LicensePayload payload;
        payload.set(std::nullopt);
        LicenseFixture fixture;
        Outcome outcome;
        fixture.probe().prompter().ask(QJsonArray{agreement("one", "md", acceptText), agreement("two")}, RequestId,
                                       fixture.connection(), [&](bool ok) {
                                           ++outcome.calls;
                                           outcome.value = ok;
                                       });
        const QJsonObject question = fixture.client->nextServiceRequest("service/question");
        QCOMPARE(question.value("params").toObject().value("id").toString(), QStringLiteral("one"));
        fixture.client->sendObject(response);

        // Waits for any callback first and checks the exact count after the quiet period, so that
        // a second one arriving late is caught.
        QVERIFY(waitFor([&] { return outcome.calls > 0; }));
        QVERIFY(!outcome.value);
        QVERIFY(fixture.client->noServiceRequestWithin(200));
        QCOMPARE(outcome.calls, 1);
        QVERIFY(!fixture.probe().acceptedAgreements().isAccepted("one"));
        QVERIFY(!fixture.probe().acceptedAgreements().isAccepted("two"));
    }

    // The open question of a client that leaves is answered empty: one done(false).
    void promptClientLeavesAfterFirstAnswer()
    {
        LicensePayload payload;
        payload.set(std::nullopt);
        LicenseFixture fixture;
        Outcome outcome;
        fixture.probe().prompter().ask(QJsonArray{agreement("one"), agreement("two")}, RequestId,
                                       fixture.connection(), [&](bool ok) {
                                           ++outcome.calls;
                                           outcome.value = ok;
                                       });
        fixture.client->nextServiceRequest("service/question");
        fixture.client->sendObject(questionResult(answer("one", "Accept")));
        // Reading the second question before disconnecting makes sure that it is open when the
        // client goes; otherwise the test could end the connection between two questions.
        const QJsonObject second = fixture.client->nextServiceRequest("service/question");
        QCOMPARE(second.value("params").toObject().value("id").toString(), QStringLiteral("two"));

        fixture.client->disconnectFromService();
        QVERIFY(waitFor([&] { return outcome.calls > 0; }));
        // The condition is never true, so this just runs the event loop for 200 ms and gives a
        // second callback the time to show up.
        waitFor([] { return false; }, 200);
        QCOMPARE(outcome.calls, 1);
        QVERIFY(!outcome.value);
        // An acceptance is recorded as soon as it is given and stays recorded when the chain later
        // ends in a rejection.
        QVERIFY(fixture.probe().acceptedAgreements().isAccepted("one"));
        QVERIFY(!fixture.probe().acceptedAgreements().isAccepted("two"));
        QCOMPARE(fixture.probe().questions().openQuestionCount(), 0);
    }

    // A chain entered without a client logs, asks nothing and never reports.
    void promptWithoutConnection()
    {
        LicenseFixture fixture;
        LogCapture log;
        Outcome outcome;
        // A null QPointer is what the prompter would hold once the connection object has been
        // destroyed. The agreement itself is usable, so there is a question that cannot be asked.
        fixture.probe().prompter().ask(QJsonArray{agreement("one")}, RequestId, QPointer<ClientIPC::IIPC>(),
                                       [&](bool) { ++outcome.calls; });
        QVERIFY(fixture.client->noServiceRequestWithin(200));
        QCOMPARE(outcome.calls, 0);
        QCOMPARE(fixture.probe().questions().openQuestionCount(), 0);
        QCOMPARE(log.linesContaining("Client disconnected during license agreement prompts").size(), 1);

        // Nothing to ask: done(true) at once, with or without a client.
        fixture.probe().prompter().ask(QJsonArray{agreement("none", QJsonArray())}, RequestId,
                                       QPointer<ClientIPC::IIPC>(), [&](bool ok) {
                                           ++outcome.calls;
                                           outcome.value = ok;
                                       });
        // The count was still 0 after the first call, so this one callback belongs to the second.
        // It shows that an empty list of questions is settled before the connection is looked at.
        QCOMPARE(outcome.calls, 1);
        QVERIFY(outcome.value);
    }

    // The answers are matched with the four agreements A, B, C and E of the test below, whose
    // accept texts are "Yes A", "Yes B", "Yes C" and an empty one.
    void preAnswers_data()
    {
        QTest::addColumn<QJsonArray>("answers");
        QTest::addColumn<bool>("goesOn");
        QTest::addColumn<QString>("rejected"); // the id error 10000 names
        QTest::addColumn<QStringList>("marked");

        QTest::newRow("no answers") << QJsonArray() << true << "" << QStringList();
        // An answer with an id that no agreement has, the empty id included, is skipped and does
        // not count as a rejection, even though its choice is a valid accept text for A.
        QTest::newRow("unknown id ignored") << QJsonArray{answer("other", "Yes A"), answer("", "Yes A")} << true << ""
                                            << QStringList();
        // A is marked, B ends the processing and C is not reached, so its valid answer leaves no
        // mark. What was marked before the rejection stays marked.
        QTest::newRow("accept then reject")
            << QJsonArray{answer("A", "Yes A"), answer("B", "No B"), answer("C", "Yes C")} << false << "B"
            << QStringList{"A"};
        QTest::newRow("letter case") << QJsonArray{answer("A", "yes a")} << false << "A" << QStringList();
        // A missing choice reads as empty and so equals E's accept text; as in the prompter, that
        // must be a rejection. The next row does the same with the key present.
        QTest::newRow("missing replyChoice, empty accept text")
            << QJsonArray{answer("E", QJsonValue::Undefined)} << false << "E" << QStringList();
        QTest::newRow("empty replyChoice, empty accept text") << QJsonArray{answer("E", "")} << false << "E"
                                                              << QStringList();
        QTest::newRow("replyChoice not a string") << QJsonArray{answer("A", 1)} << false << "A" << QStringList();
        // The answers come in another order than the agreements, so they have to be matched by id
        // and not by position.
        QTest::newRow("all accepted") << QJsonArray{answer("B", "Yes B"), answer("A", "Yes A")} << true << ""
                                      << QStringList{"A", "B"};
    }

    void preAnswers()
    {
        QFETCH(QJsonArray, answers);
        QFETCH(bool, goesOn);
        QFETCH(QString, rejected);
        QFETCH(QStringList, marked);

        LicenseFixture fixture;
        const QJsonArray agreements{agreement("A", "md", "Yes A"), agreement("B", "text", "Yes B"),
                                    agreement("C", "md", "Yes C"), agreement("E", "md", "")};
        QCOMPARE(fixture.probe().applyPreAnswers(agreements, answers, fixture.connection(), RequestId), goesOn);
        // On false the error has already been sent under the request's id, so whoever calls
        // applyPreAnswers must not reply a second time. On true nothing may have been sent,
        // because the request is still running.
        if (!goesOn) {
            const QJsonObject expected{
                {"code", 10000},
                {"message", QStringLiteral("Installation aborted: license agreement '%1' was rejected.").arg(rejected)}};
            QCOMPARE(fixture.client->reply(RequestId).value("error").toObject(), expected);
        } else {
            QVERIFY(fixture.client->noReplyWithin(100));
        }
        QStringList accepted;
        // Walks the ids in a fixed order, so the result can be compared with the expected list
        // whatever order the answers had.
        for (const char *id : {"A", "B", "C", "E"}) {
            if (fixture.probe().acceptedAgreements().isAccepted(id))
                accepted << id;
        }
        QCOMPARE(accepted, marked);
    }

    // Every agreement is posted at once; done comes once, after the last reply, with the
    // failures.
    void consents()
    {
        LicenseFixture fixture;
        LogCapture log;
        // Kept so that the replacement below can pass on any request that is not a consent.
        auto original = fixture.server.http().deferredHandler;
        int answered = 0;
        connect(&fixture.server.http(), &HttpTestServer::answered, this, [&] { ++answered; });
        fixture.server.http().deferredHandler = [&](const HttpRequest &request, const HttpTestServer::Reply &reply) {
            // The agreement is named in the body of the post, not in its path, so the handler has
            // to parse the body to choose a reply.
            const QString id = QJsonDocument::fromJson(request.body).object().value("agreementId").toString();
            HttpResponse response;
            response.headers = {{"Content-Type", "application/json"}};
            response.body = "{}";
            if (id == "B") {
                // B fails after 150 ms, while C succeeds after 300 ms. A step that reported at the
                // first failure would be done with two replies counted instead of three.
                response.status = 500;
                response.body = R"({"message":"consent store down"})";
                response.delayMs = 150;
            } else if (id == "C") {
                response.delayMs = 300;
            }
            if (FakePackageServer::pathOf(request) == "/api/v1/license-agreements/consent")
                reply.send(response);
            else
                original(request, reply);
        };

        QList<QList<QString>> calls;
        // Starts at -1 so that a callback that never ran cannot be taken for one that ran before
        // any reply.
        int answeredAtDone = -1;
        // The fourth agreement has an empty id. It must be neither posted nor reported as failed,
        // hence three requests for four agreements.
        fixture.probe().postLicenseConsents(QJsonArray{agreement("A"), agreement("B"), agreement("C"), agreement("")},
                                            [&](const QList<QString> &failed) {
                                                calls.append(failed);
                                                answeredAtDone = answered;
                                            });
        QVERIFY(waitFor([&] { return !calls.isEmpty(); }));
        waitFor([] { return false; }, 200);
        QCOMPARE(calls.size(), 1);
        // Only the id whose post got status 500 is reported; the slow but successful C is not.
        QCOMPARE(calls.at(0), QList<QString>{"B"});
        QCOMPARE(answeredAtDone, 3);
        QCOMPARE(fixture.server.requests().size(), 3);
        for (const HttpRequest &request : fixture.server.requests())
            QCOMPARE(QJsonDocument::fromJson(request.body).object().value("accepted"), QJsonValue(true));
        QCOMPARE(log.linesContaining("Failed to post license consent for").size(), 1);
        QVERIFY(log.linesContaining("Failed to post license consent for").at(0).message.contains("B"));
    }

    // With nothing to post, the callback has to come within the call, with an empty list of
    // failures. The wait afterwards is there to catch a request sent all the same.
    void consentsWithoutAgreements()
    {
        LicenseFixture fixture;
        QList<QList<QString>> calls;
        fixture.probe().postLicenseConsents(QJsonArray{agreement("")},
                                            [&](const QList<QString> &failed) { calls.append(failed); });
        QCOMPARE(calls.size(), 1);
        QVERIFY(calls.at(0).isEmpty());
        waitFor([] { return false; }, 100);
        QCOMPARE(fixture.server.requests().size(), 0);
    }

    // A server that never answers still ends the step, through the REST client's time-out.
    void consentsToASilentServer()
    {
        LicenseFixture fixture;
        fixture.server.setNoAnswer("POST", "/api/v1/license-agreements/consent");
        // Has to be set before the consents are posted. It is kept short so the test ends quickly;
        // the 10 s limit of the wait below is just the outer bound.
        fixture.probe().serverHttp().setTransferTimeout(300);
        QList<QList<QString>> calls;
        fixture.probe().postLicenseConsents(QJsonArray{agreement("A"), agreement("B")},
                                            [&](const QList<QString> &failed) { calls.append(failed); });
        QVERIFY(waitFor([&] { return !calls.isEmpty(); }, 10000));
        waitFor([] { return false; }, 200);
        QCOMPARE(calls.size(), 1);
        // Both posts time out at about the same moment, so their order in the list is not relied
        // on.
        QCOMPARE(sorted(calls.at(0)), QStringList({"A", "B"}));
    }

    // Every supported document of every agreement whose id is one path component.
    void downloadDocuments()
    {
        LicenseFixture fixture;
        fixture.server.serveLicenseDocument("t1", "text bytes");
        fixture.server.serveLicenseDocument("m1", "md bytes");
        // The pdf and "x1" are served although they must not be fetched: if one were, the download
        // would succeed and show up in the table and in the request count.
        fixture.server.serveLicenseDocument("p1", "pdf bytes");
        fixture.server.serveLicenseDocument("x1", "other");
        // The first agreement has two supported documents and both are wanted, unlike the
        // prompter, which takes one. The ids "..", "." and "a/b" are not plain file names, so
        // their documents are left out without an error.
        const QJsonArray agreements{
            agreement("ag", QJsonArray{document("t1", "text", "T", "Yes"), document("m1", "md", "M", "Yes"),
                                       document("p1", "pdf", "P", "Yes")}),
            agreement("..", QJsonArray{document("x1", "md", "X", "Yes")}),
            agreement("a/b", QJsonArray{document("x1", "md", "X", "Yes")}),
            agreement(".", QJsonArray{document("x1", "text", "X", "Yes")}),
        };
        QList<QHash<QString, QByteArray>> calls;
        fixture.probe().downloadLicenseDocuments(agreements, RequestId, fixture.connection(),
                                                 [&](const QHash<QString, QByteArray> &table) { calls.append(table); });
        QVERIFY(waitFor([&] { return !calls.isEmpty(); }));
        // The keys are the payload names, built from id and format, so the two documents of one
        // agreement do not overwrite each other.
        const QHash<QString, QByteArray> expected{{"ag.text", "text bytes"}, {"ag.md", "md bytes"}};
        QCOMPARE(calls.at(0), expected);
        QCOMPARE(fixture.documentRequests().size(), 2);

        // Nothing to fetch: done at once.
        calls.clear();
        // The single agreement is ruled out by its id, so the callback must come before the call
        // returns, with an empty table.
        fixture.probe().downloadLicenseDocuments(QJsonArray{agreement("a/b")}, RequestId, fixture.connection(),
                                                 [&](const QHash<QString, QByteArray> &table) { calls.append(table); });
        QCOMPARE(calls.size(), 1);
        QVERIFY(calls.at(0).isEmpty());
        QVERIFY(fixture.client->noReplyWithin(100));
    }

    void downloadDocumentsSecondFails()
    {
        LicenseFixture fixture;
        fixture.server.serveLicenseDocument("doc-first", "first");
        HttpResponse missing;
        missing.status = 404;
        // The delay lets the first document arrive before the second fails, so the test covers a
        // failure after part of the work is done.
        missing.delayMs = 200;
        missing.body = R"({"message":"gone"})";
        fixture.server.setReply("GET", QByteArray(FakePackageServer::LicenseDownloadPath) + "doc-second", missing);

        int calls = 0;
        fixture.probe().downloadLicenseDocuments(QJsonArray{agreement("first"), agreement("second")}, RequestId,
                                                 fixture.connection(),
                                                 [&](const QHash<QString, QByteArray> &) { ++calls; });
        // The error goes straight to the client under the request's id. The done callback is then
        // never called, so the caller must not count on it for clean-up.
        const QJsonObject error = fixture.client->reply(RequestId).value("error").toObject();
        QCOMPARE(error.value("code").toInt(), 6001);
        const QString message = error.value("message").toString();
        // The fixed beginning is 49 characters long, so a size above 52 asks for at least four
        // characters of reason after it.
        QVERIFY2(message.startsWith("Failed to download license document 'second.md': ") && message.size() > 52,
                 qPrintable(message));
        QVERIFY(fixture.client->noReplyWithin(300));
        QCOMPARE(calls, 0);
    }

    // Texts of accepted agreements only, replacing what is there, never failing the install.
    void saveTexts_data()
    {
        // Held as an int in the table and turned back into a RunMode when the fixture is made.
        QTest::addColumn<int>("mode");
        QTest::addColumn<QStringList>("accepted");
        QTest::addColumn<bool>("rootThroughFile");
        QTest::addColumn<QStringList>("files");
        // The start of the one warning expected; empty when the row must log none of its own.
        QTest::addColumn<QString>("warning");

        const int offline = ServiceManager::Offline;
        const int online = ServiceManager::Online;
        QTest::newRow("offline, accepted only") << offline << QStringList{"md", "text"} << false
                                                << QStringList{"md.md", "text.txt"} << "";
        QTest::newRow("offline, nothing accepted") << offline << QStringList() << false << QStringList() << "";
        // "missing" is accepted but has no text in the payload. It costs one warning, and the text
        // of "md" is still written.
        QTest::newRow("offline, missing bundled text")
            << offline << QStringList{"md", "missing"} << false << QStringList{"md.md"}
            << "Cannot read bundled license text for";
        // The root lies below a regular file, so no folder can be created there, whatever the
        // rights of the user running the test.
        QTest::newRow("offline, root through a file") << offline << QStringList{"md"} << true << QStringList()
                                                      << "Cannot create LicenseAgreements directory:";
        QTest::newRow("online, accepted only") << online << QStringList{"md", "text"} << false
                                               << QStringList{"md.md", "text.txt"} << "";
        // No document is served for "missing", so its download fails while the other two arrive
        // and must still be saved.
        QTest::newRow("online, one download fails")
            << online << QStringList{"md", "text", "missing"} << false << QStringList{"md.md", "text.txt"}
            << "Cannot fetch license document";
        QTest::newRow("online, nothing accepted") << online << QStringList() << false << QStringList() << "";
        QTest::newRow("online, root through a file") << online << QStringList{"md"} << true << QStringList()
                                                     << "Cannot create LicenseAgreements directory:";
    }

    void saveTexts()
    {
        QFETCH(int, mode);
        QFETCH(QStringList, accepted);
        QFETCH(bool, rootThroughFile);
        QFETCH(QStringList, files);
        QFETCH(QString, warning);

        LicensePayload payload;
        // The same texts are put in the payload and on the server, so the expected files are the
        // same for both modes.
        payload.set(std::nullopt, {{"md.md", "# md text"}, {"text.text", "text text"}, {"other.md", "other"}});
        LicenseFixture fixture{ServiceManager::RunMode(mode)};
        fixture.server.serveLicenseDocument("doc-md", "# md text");
        fixture.server.serveLicenseDocument("doc-text", "text text");
        fixture.server.serveLicenseDocument("doc-other", "other");
        for (const QString &id : std::as_const(accepted))
            fixture.probe().acceptedAgreements().markAccepted(id);
        // Accepted in every row, so that it is the id alone that keeps this agreement from being
        // saved, and not a lack of acceptance.
        fixture.probe().acceptedAgreements().markAccepted("a/b");

        QString root = fixture.service.folders.home() + "/root";
        if (rootThroughFile) {
            QFile blocker(fixture.service.folders.home() + "/file");
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            // A path through a file that has just been created, which makes creating any folder
            // below it fail.
            root = blocker.fileName() + "/root";
        } else {
            QVERIFY(QDir().mkpath(root + "/LicenseAgreements"));
            QFile existing(root + "/LicenseAgreements/md.md");
            QVERIFY(existing.open(QIODevice::WriteOnly));
            // 45 bytes, to be replaced by the 9 bytes of "# md text". Writing without truncating
            // would leave the end of the old text behind.
            QVERIFY(existing.write("an older text that is longer than the new one") > 0);
            existing.close();
            // Without the folder made above, its existence afterwards shows whether saving created
            // it. "a/b" is still accepted in these rows, and it must not bring the folder into
            // being either.
            if (accepted.isEmpty())
                QVERIFY(QDir(root).removeRecursively());
        }

        // Started after the preparations, so that just the messages of the saving step are
        // counted.
        LogCapture log;
        const QJsonArray agreements{agreement("md"), agreement("text", "text"), agreement("other"),
                                    agreement("missing"), agreement("a/b")};
        int calls = 0;
        fixture.probe().fetchAndSaveLicenses(agreements, root, [&] { ++calls; });
        // Online the texts have to be downloaded first, so the callback comes later; the quiet
        // period after it would reveal a second one.
        QVERIFY(waitFor([&] { return calls > 0; }));
        waitFor([] { return false; }, 100);
        QCOMPARE(calls, 1);

        const QString folder = root + "/LicenseAgreements";
        // With nothing to save there must be no folder at all, not just an empty one.
        if (files.isEmpty()) {
            QVERIFY(!QFileInfo::exists(folder));
        } else {
            QCOMPARE(filesIn(folder), files);
            // Every row that expects files expects "md.md" among them, so this can be checked
            // without a condition.
            QCOMPARE(fileBytes(folder + "/md.md"), QByteArray("# md text"));
            if (files.contains("text.txt"))
                QCOMPARE(fileBytes(folder + "/text.txt"), QByteArray("text text"));
        }
        // Used as a path, "a/b" would make a subfolder "a"; it must appear neither in the licence
        // folder nor in the root.
        QVERIFY(!QFileInfo::exists(root + "/LicenseAgreements/a") && !QFileInfo::exists(root + "/a"));
        // Nothing fetched for an agreement that is not accepted or whose id is no file name.
        for (const HttpRequest &request : fixture.documentRequests())
            QVERIFY2(!request.path.contains("other") && !request.path.contains("a%2Fb"), request.path.constData());
        // One warning for the row's fault; the "a/b" agreement has its own (no bundled text).
        int warnings = 0;
        // A row without an expected warning searches for any "Cannot" instead, so an unforeseen
        // complaint of that kind fails it. Lines about "a/b" are left out of the count in both
        // cases.
        for (const LogCapture::Line &line : log.linesContaining(warning.isEmpty() ? "Cannot" : warning))
            warnings += line.message.contains("a/b") ? 0 : 1;
        QCOMPARE(warnings, warning.isEmpty() ? 0 : 1);
    }

    // A link at a text's name is never written through: the file it names stays as it
    // was, the other texts are saved.
    void savedTextsDoNotFollowLinks()
    {
        // Removed with all its contents when the test ends. The function under test is called
        // directly here, so neither a fixture nor a payload is needed.
        QTemporaryDir dir(QDir::tempPath() + "/links-XXXXXX");
        const QString victim = dir.filePath("victim");
        QFile file(victim);
        // The write has to report all 8 bytes of "precious", or the comparison at the end would
        // prove nothing.
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("precious") == 8);
        file.close();
        QVERIFY(QDir().mkpath(dir.filePath("root/LicenseAgreements")));
        // The link has exactly the name under which the first text is to be saved, and it leads
        // out of the installation root.
        QVERIFY(QFile::link(victim, dir.filePath("root/LicenseAgreements/road.md")));

        LogCapture log;
        Service::writeLicenseDocumentsToInstallDir({{"road.md", "the terms"}, {"new.md", "new terms"}},
                                                   dir.filePath("root"), false);

        // Opening the link for writing in the usual way would have replaced these bytes with "the
        // terms".
        QCOMPARE(fileBytes(victim), QByteArray("precious"));
        QCOMPARE(fileBytes(dir.filePath("root/LicenseAgreements/new.md")), QByteArray("new terms"));
        // One warning for the refused name, and none for "new.md".
        QCOMPARE(log.linesContaining("Cannot write license document:").size(), 1);
    }
};

// Supplies the program's entry point for the test class. The moc file has to be included after it
// because a class with Q_OBJECT is declared in this source file and not in a header; without it
// the meta-object code would be missing at link time.
INSTORA_TEST_MAIN(tst_LicenseAgreements)
#include "tst_licenseagreements.moc"
