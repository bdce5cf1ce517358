// Questions the service puts to a client, over a live socket: the wire form, how each
// kind of answer reaches its callback, and that every callback is called at most once.

#include "servicekit.h"

#include <QtTest>

using namespace Instora;
using namespace Instora::Test;
using Service::QuestionParams;
using Service::QuestionReply;

namespace {

// Builds the question that most tests here send. The default answer is the first choice, so
// question({"Yes"}) defaults to "Yes". With an empty list, value(0) gives an empty string where
// at(0) would assert, which the "no choices" row depends on.
QuestionParams question(const QStringList &choices = {"Accept", "Decline"})
{
    QuestionParams params;
    params.type = "choice";
    params.id = "eula-1";
    params.title = "Licence";
    // The comma and the quotes have to come through the JSON unchanged; wireFormat() compares this
    // text exactly.
    params.message = "Do you accept, \"really\"?";
    params.defaultAnswer = choices.value(0);
    params.choices = choices;
    return params;
}

// A JSON-RPC response to a question. The id here is the request id given to sendQuestion(), not
// the question's own id such as "eula-1", which travels inside the result.
QJsonObject answer(const QString &id, const QJsonObject &result)
{
    return QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
}

// A started service with one connected client. Every call of a callback handed over by ask() adds
// an entry to replies, so its size tells how often the callbacks ran. The client is declared after
// the fixture and is therefore destroyed before the service it talks to.
struct Asked
{
    ServiceFixture fixture;
    std::unique_ptr<RpcClient> client;
    QList<QuestionReply> replies;

    Asked()
    {
        fixture.start();
        client = fixture.client();
    }
    Service::ClientQuestionSender &sender() { return fixture.probe().questions(); }
    ClientIPC::IIPC *connection() { return fixture.probe().connection(); }
    // The callback captures this object, so it must stay in place while a question is open.
    void ask(const QString &requestId, const QuestionParams &params = question())
    {
        sender().sendQuestion(connection(), requestId, params,
                              [this](const QuestionReply &reply) { replies.append(reply); });
    }
};

} // namespace

class tst_ClientQuestions : public QObject
{
    Q_OBJECT

private slots:
    void wireFormat_data()
    {
        QTest::addColumn<QStringList>("choices");
        QTest::addColumn<QString>("joined");
        QTest::newRow("two choices") << QStringList{"Accept", "Decline"} << "Accept,Decline";
        QTest::newRow("no choices") << QStringList{} << "";
        // Choices are joined with plain commas and no quoting: "a,b" and "c" give "a,b,c", just as
        // three separate choices would.
        QTest::newRow("comma inside a choice") << QStringList{"a,b", "c"} << "a,b,c";
    }

    void wireFormat()
    {
        QFETCH(QStringList, choices);
        QFETCH(QString, joined);
        Asked asked;
        asked.ask("request-7", question(choices));
        const QJsonObject sent = asked.client->nextServiceRequest("service/question");
        QCOMPARE(sent.value("jsonrpc").toString(), QStringLiteral("2.0"));
        QCOMPARE(sent.value("id").toString(), QStringLiteral("request-7"));
        const QJsonObject params{{"type", "choice"},
                                 {"id", "eula-1"},
                                 {"title", "Licence"},
                                 {"message", "Do you accept, \"really\"?"},
                                 {"defaultAnswer", choices.value(0)},
                                 {"choices", joined},
                                 {"placeHolderText", ""}};
        // Comparing the whole object also catches a member too many. question() leaves the
        // placeholder text unset, and it must still be sent, as an empty string.
        QCOMPARE(sent.value("params").toObject(), params);
    }

    // Each message answers request "r"; the columns hold what the callback must receive.
    void answers_data()
    {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("choice");
        QTest::addColumn<QString>("text");
        QTest::newRow("choice") << answer("r", {{"id", "eula-1"}, {"replyChoice", "Accept"}}) << "eula-1" << "Accept"
                                << "";
        // The id passed on is the one in the result: "q" arrives although the question was sent as
        // "eula-1".
        QTest::newRow("text") << answer("r", {{"id", "q"}, {"replyText", "/opt/x"}}) << "q" << "" << "/opt/x";
        // Members of the wrong type do not spoil the answer. The callback still runs, with each of
        // them read as empty.
        QTest::newRow("non-string members") << answer("r", {{"id", 1}, {"replyChoice", true}}) << "" << "" << "";
        // An error, or a result that is no object, still ends the question: the callback gets a
        // reply with all three texts empty.
        QTest::newRow("error") << QJsonObject{{"jsonrpc", "2.0"}, {"id", "r"},
                                              {"error", QJsonObject{{"code", 10000},
                                                                    {"message", "User canceled while answering prompt"}}}}
                               << "" << "" << "";
        QTest::newRow("string result") << QJsonObject{{"jsonrpc", "2.0"}, {"id", "r"}, {"result", "Accept"}} << ""
                                       << "" << "";
    }

    void answers()
    {
        QFETCH(QJsonObject, message);
        QFETCH(QString, id);
        QFETCH(QString, choice);
        QFETCH(QString, text);
        Asked asked;
        asked.ask("r");
        // Takes the question off the client first, so that the answer is sent after the question
        // has arrived.
        asked.client->nextServiceRequest("service/question");
        asked.client->sendObject(message);
        QVERIFY(waitFor([&] { return !asked.replies.isEmpty(); }));
        QCOMPARE(asked.replies.size(), 1);
        QCOMPARE(asked.replies.at(0).id, id);
        QCOMPARE(asked.replies.at(0).replyChoice, choice);
        QCOMPARE(asked.replies.at(0).replyText, text);
        // An answer is itself a response, so the service must send nothing back for it.
        QVERIFY(asked.client->noReplyWithin(100));

        // The same answer again finds nothing.
        QVERIFY(!asked.sender().handleResponse(message, asked.connection()));
        QCOMPARE(asked.replies.size(), 1);
    }

    // Each row breaks one condition for an answer to "r": the id must be that of an open question,
    // the message must not be a request, the version must be "2.0", and there must be an id at
    // all.
    void notAnAnswer_data()
    {
        QTest::addColumn<QJsonObject>("message");
        QTest::newRow("unknown id") << answer("other", {{"replyChoice", "Accept"}});
        QTest::newRow("request with the id") << QJsonObject{{"jsonrpc", "2.0"}, {"id", "r"}, {"method", "x"}};
        QTest::newRow("version 1.0") << QJsonObject{{"jsonrpc", "1.0"}, {"id", "r"}, {"result", QJsonObject()}};
        QTest::newRow("no id") << QJsonObject{{"jsonrpc", "2.0"}, {"result", QJsonObject()}};
    }

    void notAnAnswer()
    {
        QFETCH(QJsonObject, message);
        Asked asked;
        asked.ask("r");
        // Calling the sender directly shows its return value: false means the message was not
        // taken, and the question must stay open for a real answer.
        QVERIFY(!asked.sender().handleResponse(message, asked.connection()));
        QCOMPARE(asked.sender().openQuestionCount(), 1);
        // From another connection, or none, even a fitting answer is not taken.
        QVERIFY(!asked.sender().handleResponse(answer("r", {}), nullptr));
        // The second client is there only so that connection(1) exists; it has to stay connected
        // until the check is done.
        auto other = asked.fixture.client();
        QVERIFY(!asked.sender().handleResponse(answer("r", {}), asked.fixture.probe().connection(1)));
        QCOMPARE(asked.sender().openQuestionCount(), 1);
        QVERIFY(asked.replies.isEmpty());
    }

    // The first callback is dropped without a call, not even with an empty reply; the answer
    // belongs to the later question.
    void secondQuestionUnderOneIdReplacesTheFirst()
    {
        Asked asked;
        QStringList calls;
        asked.sender().sendQuestion(asked.connection(), "r", question(),
                                    [&](const QuestionReply &) { calls << "first"; });
        asked.sender().sendQuestion(asked.connection(), "r", question(),
                                    [&](const QuestionReply &reply) { calls << "second " + reply.replyChoice; });
        QCOMPARE(asked.sender().openQuestionCount(), 1);
        asked.client->sendObject(answer("r", {{"replyChoice", "Decline"}}));
        QVERIFY(waitFor([&] { return !calls.isEmpty(); }));
        asked.client->sendObject(answer("r", {{"replyChoice", "Accept"}}));
        // The id is no longer open after the first answer, so the second one is treated like any
        // other unexpected message and gets an error under the same id.
        QCOMPARE(asked.client->reply("r").value("error").toObject().value("code").toInt(), 2003);
        QCOMPARE(calls, QStringList{"second Decline"});
    }

    // The callback asks again under the id that is just being answered. The old entry must be gone
    // before the callback runs; removing it afterwards would take the new question with it.
    void askingAgainFromTheCallback()
    {
        Asked asked;
        int calls = 0;
        // The function captures itself by reference, so it must outlive both calls; as a local of
        // the test it does.
        std::function<void(const QuestionReply &)> callback = [&](const QuestionReply &) {
            if (++calls == 1)
                asked.sender().sendQuestion(asked.connection(), "r", question({"Yes"}), callback);
        };
        asked.sender().sendQuestion(asked.connection(), "r", question(), callback);
        asked.client->nextServiceRequest("service/question");
        asked.client->sendObject(answer("r", {{"replyChoice", "Accept"}}));
        const QJsonObject second = asked.client->nextServiceRequest("service/question");
        QCOMPARE(second.value("params").toObject().value("choices").toString(), QStringLiteral("Yes"));
        QCOMPARE(calls, 1);
        // One call so far and one question open, the new one. The answer "Yes" then makes it two
        // calls and none open.
        QCOMPARE(asked.sender().openQuestionCount(), 1);
        asked.client->sendObject(answer("r", {{"replyChoice", "Yes"}}));
        QVERIFY(waitFor([&] { return calls == 2; }));
        QCOMPARE(asked.sender().openQuestionCount(), 0);
    }

    // A question whose client has gone is answered once, empty, and only it.
    void closedConnectionAnswersEmptyOnce()
    {
        Asked asked;
        // Connected after the client in Asked, so its connection is number 1.
        auto stays = asked.fixture.client();
        QList<QuestionReply> staying;
        asked.ask("gone");
        asked.sender().sendQuestion(asked.fixture.probe().connection(1), "stays", question(),
                                    [&](const QuestionReply &reply) { staying.append(reply); });
        asked.client->disconnectFromService();
        QVERIFY(waitFor([&] { return !asked.replies.isEmpty(); }));
        // The condition is never true, so this is just a pause of 200 ms in which a second call of
        // the callback would show up.
        waitFor([] { return false; }, 200);
        QCOMPARE(asked.replies.size(), 1);
        QCOMPARE(asked.replies.at(0).id, QString());
        QCOMPARE(asked.replies.at(0).replyChoice, QString());
        QVERIFY(staying.isEmpty());
        // The question still open is "stays", whose client is still connected.
        QCOMPARE(asked.sender().openQuestionCount(), 1);
    }

    // With no connection there is nobody to ask, but the caller still gets its one callback. It
    // comes after sendQuestion() has returned, so callers need not expect it in the middle of
    // their own code.
    void noConnectionAnswersEmptyLater()
    {
        Asked asked;
        asked.sender().sendQuestion(nullptr, "r", question(),
                                    [&](const QuestionReply &reply) { asked.replies.append(reply); });
        QVERIFY(asked.replies.isEmpty()); // not from inside the call
        QVERIFY(waitFor([&] { return !asked.replies.isEmpty(); }));
        waitFor([] { return false; }, 100);
        QCOMPARE(asked.replies.size(), 1);
        QCOMPARE(asked.sender().openQuestionCount(), 0);
    }
};

INSTORA_TEST_MAIN(tst_ClientQuestions)
#include "tst_clientquestions.moc"
