// The service frame over a live socket: envelope checks and dispatch, the routing of
// answers to questions, the idle shutdown and what destruction leaves behind.

#include "servicekit.h"

#include "ipc/jsonrpcmessage.h"
#include "ipc/localclientipc.h"

#include "core/paths.h"
#include "core/runonce.h"
#include "privilege/elevationmanager.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QThread>
#include <QUuid>
#include <QtTest>

#include <atomic>
#include <memory>

using namespace Instora;
using namespace Instora::Test;
using Service::ServiceManager;

namespace {

Service::QuestionParams licenceQuestion()
{
    Service::QuestionParams params;
    params.type = QStringLiteral("choice");
    params.id = QStringLiteral("eula");
    params.title = QStringLiteral("Licence");
    params.message = QStringLiteral("Accept?");
    params.choices = {QStringLiteral("Accept"), QStringLiteral("Decline")};
    return params;
}

// Child: args = the service's socket name, a folder. Connects, asks the service to
// install into the folder from now on, and prints what came of it: "ANSWERED", "CLOSED"
// (the service closed the connection) or "SILENT".
int runOtherClientChild(const QStringList &args)
{
    ClientIPC::LocalClientIPC ipc;
    ipc.setEndpoint({QStringLiteral("localsocket"), args.value(0), QString()});
    bool answered = false;
    bool closed = false;
    QObject::connect(&ipc, &ClientIPC::IIPC::receivedMessage, &ipc, [&answered] { answered = true; });
    QObject::connect(&ipc, &ClientIPC::IIPC::disconnected, &ipc, [&closed] { closed = true; });
    if (!ipc.connectToServer(std::chrono::milliseconds(5000)) || !ipc.isConnected()) {
        printLine("NO CONNECTION");
        return 1;
    }
    ipc.sendMessage(ClientIPC::JsonRPCMessage::request(
        QStringLiteral("settings/set"),
        QJsonArray{QJsonObject{{"key", "installationPath"}, {"value", args.value(1)}, {"type", 1}}},
        QStringLiteral("set-1")));
    const QDeadlineTimer deadline(20000);
    while (!answered && !closed && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    printLine(answered ? "ANSWERED" : closed ? "CLOSED" : "SILENT");
    return 0;
}

struct ReplyLog
{
    QList<Service::QuestionReply> replies;
    Service::ClientQuestionSender::Callback callback()
    {
        return [this](const Service::QuestionReply &reply) { replies.append(reply); };
    }
};

} // namespace

class tst_ServiceManager : public QObject
{
    Q_OBJECT

private slots:
    void envelopeAndDispatch_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("code");        // 0: a result is expected
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("event");   // the usage event's name; empty: none
        QTest::addColumn<bool>("packagesInEvent");

        QTest::newRow("no jsonrpc") << QByteArray(R"({"id":"r","method":"packages/list"})") << 2003
                                    << "Invalid or missing JSON-RPC version" << "" << false;
        QTest::newRow("jsonrpc 1.0") << QByteArray(R"({"jsonrpc":"1.0","id":"r","method":"packages/list"})") << 2003
                                     << "Unsupported JSON-RPC version: 1.0" << "" << false;
        QTest::newRow("jsonrpc number 2") << QByteArray(R"({"jsonrpc":2,"id":"r","method":"packages/list"})")
                                          << 2003 << "Unsupported JSON-RPC version: " << "" << false;
        QTest::newRow("no method") << QByteArray(R"({"jsonrpc":"2.0","id":"r","params":{}})") << 2003
                                   << "Missing method field" << "" << false;
        QTest::newRow("wrong case") << QByteArray(R"({"jsonrpc":"2.0","id":"r","method":"packages/Install"})")
                                    << 2000 << "Unknown method: packages/Install" << "" << false;
        QTest::newRow("method not a string") << QByteArray(R"({"jsonrpc":"2.0","id":"r","method":5})") << 2000
                                             << "Unknown method: " << "" << false;
        QTest::newRow("settings/get") << QByteArray(R"({"jsonrpc":"2.0","id":"r","method":"settings/get","params":[]})")
                                      << 0 << "" << "" << false;
        QTest::newRow("settings/set") << QByteArray(R"({"jsonrpc":"2.0","id":"r","method":"settings/set","params":[]})")
                                      << 0 << "" << "" << false;

        const struct { const char *method; const char *event; bool packages; } methods[] = {
            {"packages/list", "List installed packages", false},
            {"packages/search", "Search packages", false},
            {"packages/cancel", "Cancel package operation", false},
            {"packages/install", "Install package", true},
            {"packages/requirements", "Fetch requirements", true},
            {"packages/create-offline", "Create offline installer", true},
            {"packages/info", "Show package info", false},
            {"packages/purge", "Purge installation", false},
            {"packages/update", "Update package", true},
            {"packages/remove", "Remove package", true},
            {"packages/updates", "List available updates", false},
            {"packages/download", "Download package", true},
        };
        for (const auto &m : methods) {
            const QJsonObject request{{"jsonrpc", "2.0"}, {"id", "r"}, {"method", m.method},
                                      {"params", QJsonObject{{"packages", QJsonArray{"demo@1.0.0"}}}}};
            // Methods with a handler answer with a result (offline: from the payload, which
            // is empty here).
            const bool handled = qstrcmp(m.method, "packages/requirements") == 0
                || qstrcmp(m.method, "packages/install") == 0 || qstrcmp(m.method, "packages/list") == 0
                || qstrcmp(m.method, "packages/cancel") == 0;
            // Offline-installer creation finds no stub beside this suite.
            if (qstrcmp(m.method, "packages/create-offline") == 0) {
                QTest::newRow(m.method) << QJsonDocument(request).toJson(QJsonDocument::Compact) << 12000
                                        << QStringLiteral("Error: Input binary not found at the specified location: ")
                                               + QCoreApplication::applicationDirPath() + QStringLiteral("/binarystub")
                                        << QString::fromLatin1(m.event) << m.packages;
                continue;
            }
            // The search asks the package server, which is not there (see the test).
            if (qstrcmp(m.method, "packages/search") == 0) {
                QTest::newRow(m.method) << QJsonDocument(request).toJson(QJsonDocument::Compact) << 6001
                                        << QStringLiteral("Search failed. ") << QString::fromLatin1(m.event)
                                        << m.packages;
                continue;
            }
            QTest::newRow(m.method) << QJsonDocument(request).toJson(QJsonDocument::Compact) << (handled ? 0 : 12000)
                                    << (handled ? QString() : QString::fromLatin1(m.method) + " is not yet implemented")
                                    << QString::fromLatin1(m.event) << m.packages;
        }
    }

    void envelopeAndDispatch()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(QString, event);
        QFETCH(bool, packagesInEvent);

        ServiceFixture fixture;
        // The test environment's package server refuses every connection: nothing
        // leaves the machine.
        fixture.start();
        LogCapture log;
        auto client = fixture.client();
        client->sendRaw(request);
        const QJsonObject reply = client->reply(QStringLiteral("r"));

        QCOMPARE(reply.value("jsonrpc").toString(), QStringLiteral("2.0"));
        if (code == 0) {
            QVERIFY2(reply.contains("result"), qPrintable(QJsonDocument(reply).toJson()));
        } else if (code == 6001) {
            // The failure text is the network's.
            QCOMPARE(reply.value("error").toObject().value("code").toInt(), code);
            QVERIFY(reply.value("error").toObject().value("message").toString().startsWith(message));
        } else {
            // The error object holds the code and the message, nothing else.
            const QJsonObject expected{{"code", code}, {"message", message}};
            QCOMPARE(reply.value("error").toObject(), expected);
        }

        const QList<QJsonObject> events = log.usageEvents();
        if (event.isEmpty()) {
            QCOMPARE(events.size(), 0);
        } else {
            QCOMPARE(events.size(), 1);
            QCOMPARE(events.at(0).value("event.name").toString(), event);
            QCOMPARE(events.at(0).value("event.category").toString(),
                     QJsonDocument::fromJson(request).object().value("method").toString());
            QCOMPARE(events.at(0).contains("event.packageName"), packagesInEvent);
            // The event is recorded before the reply is written.
            const QList<LogCapture::Line> lines = log.lines();
            qsizetype eventAt = -1, errorAt = -1;
            for (qsizetype i = 0; i < lines.size(); ++i) {
                if (eventAt < 0 && lines.at(i).message.startsWith(u"contextData:"))
                    eventAt = i;
                if (errorAt < 0 && lines.at(i).message.contains(message))
                    errorAt = i;
            }
            // (A handled method logs no error line to order against.)
            QVERIFY(eventAt >= 0 && (message.isEmpty() || errorAt > eventAt));
        }
    }

    void numericIdIsAnsweredWithEmptyId()
    {
        ServiceFixture fixture;
        fixture.start();
        auto client = fixture.client();
        client->sendRaw(R"({"jsonrpc":"2.0","id":7,"method":"packages/Install"})");
        const QJsonObject reply = client->nextReply();
        QVERIFY(reply.value("id").isString());
        QCOMPARE(reply.value("id").toString(), QString());
        QCOMPARE(reply.value("error").toObject().value("code").toInt(), 2000);
    }

    // What is not a JSON object gets no reply, and the log shows a bounded, escaped
    // prefix of it with its length.
    void undecodableMessages_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("JSON array") << QByteArray(R"([{"jsonrpc":"2.0","id":"r","method":"packages/list"}])");
        QTest::newRow("garbage bytes") << QByteArray("\x01\xff\xfe\nfake log line\r\x1b[31m\xc3(");
        // A C1 control, a line separator and a direction override, each well-formed UTF-8.
        QTest::newRow("controls beyond ASCII") << QByteArray("caf\xc3\xa9 \xc2\x85 \xe2\x80\xa8 \xe2\x80\xae!");
        QByteArray big(1024 * 1024, 'x');
        big[0] = '\n';
        big[100] = '\xff';
        QTest::newRow("1 MiB not JSON") << big;
    }

    void undecodableMessages()
    {
        QFETCH(QByteArray, payload);
        ServiceFixture fixture;
        fixture.start();
        LogCapture log;
        auto client = fixture.client();
        client->sendRaw(payload);
        QVERIFY(waitFor([&] { return !log.linesContaining("Received invalid JSON document").isEmpty(); }));
        QVERIFY(client->noReplyWithin(200));

        const QString line = log.linesContaining("Received invalid JSON document").at(0).message;
        QVERIFY2(line.size() < 1200, qPrintable(QString::number(line.size())));
        for (const QChar c : line) {
            const QChar::Category category = c.category();
            QVERIFY2(category != QChar::Other_Control && category != QChar::Other_Format
                         && category != QChar::Separator_Line && category != QChar::Separator_Paragraph
                         && c != QChar::ReplacementCharacter,
                     qPrintable(line));
        }
        QVERIFY2(line.endsWith(QStringLiteral("(%1 bytes)").arg(payload.size())), qPrintable(line));
        if (payload.startsWith('\x01'))
            QVERIFY2(line.contains("\\x01\\xff\\xfe\\x0afake log line\\x0d\\x1b[31m\\xc3("), qPrintable(line));
        if (payload.startsWith("caf"))
            QVERIFY2(line.contains(QString::fromUtf8("caf\xc3\xa9 \\xc2\\x85 \\xe2\\x80\\xa8 \\xe2\\x80\\xae!")),
                     qPrintable(line));

        // The connection still serves requests.
        const QJsonObject reply = client->call("settings/get", QJsonArray());
        QCOMPARE(reply.value("result").toObject(), QJsonObject());
        QVERIFY(client->isConnected());
    }

    // A request nested deeper than the parser goes (10 000 levels in its params) is no
    // garbage: its sender hears JSON-RPC's parse error, with a null id as its own cannot
    // be read, and the connection goes on serving.
    void deeplyNestedRequest()
    {
        ServiceFixture fixture;
        fixture.start();
        auto client = fixture.client();
        const int depth = 10000;
        client->sendRaw(R"({"jsonrpc":"2.0","id":"deep","method":"settings/set","params":)" + QByteArray(depth, '[')
                        + QByteArray(depth, ']') + "}");
        const QJsonObject reply = client->nextReply();
        QCOMPARE(reply.value("jsonrpc").toString(), QStringLiteral("2.0"));
        QVERIFY(reply.value("id").isNull());
        QCOMPARE(reply.value("error").toObject().value("code").toInt(), -32700);
        QVERIFY(!reply.contains("result"));
        QVERIFY(client->noReplyWithin(200));
        QCOMPARE(client->call("settings/get", QJsonArray()).value("result").toObject(), QJsonObject());
        QVERIFY(client->isConnected());
    }

    void envelopeWarningIsBounded()
    {
        ServiceFixture fixture;
        fixture.start();
        LogCapture log;
        auto client = fixture.client();
        const QString version = QStringLiteral("9\n") + QString(5000, u'v');
        client->sendObject(QJsonObject{{"jsonrpc", version}, {"id", "r"}, {"method", "packages/list"}});
        const QJsonObject reply = client->reply("r");
        QCOMPARE(reply.value("error").toObject().value("message").toString(),
                 QStringLiteral("Unsupported JSON-RPC version: ") + version);
        const QList<LogCapture::Line> lines = log.linesContaining("Unsupported JSON-RPC version");
        QVERIFY(!lines.isEmpty());
        for (const LogCapture::Line &line : lines) {
            QVERIFY2(line.message.size() < 1200, qPrintable(QString::number(line.message.size())));
            QVERIFY(!line.message.contains(u'\n'));
        }
    }

    // Answers go to the question they belong to, and only from the client asked.
    void routing()
    {
        ServiceFixture fixture;
        fixture.start();
        auto asked = fixture.client();
        auto other = fixture.client();
        Service::ServiceManagerProbe probe = fixture.probe();
        QCOMPARE(probe.connectionCount(), 2);
        // The connections are listed in the order the clients came.
        ReplyLog log;
        probe.questions().sendQuestion(probe.connection(0), "req-1", licenceQuestion(), log.callback());
        const QJsonObject question = asked->nextServiceRequest("service/question");
        QCOMPARE(question.value("id").toString(), QStringLiteral("req-1"));

        const QJsonObject answer{{"jsonrpc", "2.0"}, {"id", "req-1"}, {"method", "packages/install"},
                                 {"result", QJsonObject{{"id", "eula"}, {"replyChoice", "Accept"}}}};
        // From the other client it is no answer; without a "method" it is a bad request.
        QJsonObject foreign = answer;
        foreign.remove("method");
        other->sendObject(foreign);
        const QJsonObject refused = other->reply("req-1");
        QCOMPARE(refused.value("error").toObject(),
                 (QJsonObject{{"code", 2003}, {"message", "Missing method field"}}));
        QCOMPARE(log.replies.size(), 0);
        QCOMPARE(probe.questions().openQuestionCount(), 1);

        // From the asked client, even with a "method", it is the answer.
        asked->sendObject(answer);
        QVERIFY(waitFor([&] { return log.replies.size() == 1; }));
        QCOMPARE(log.replies.at(0).id, QStringLiteral("eula"));
        QCOMPARE(log.replies.at(0).replyChoice, QStringLiteral("Accept"));
        QVERIFY(asked->noReplyWithin(200));
        QCOMPARE(probe.questions().openQuestionCount(), 0);

        // The same answer again finds no question and is treated as a request.
        QJsonObject again = answer;
        again.remove("method");
        asked->sendObject(again);
        QCOMPARE(asked->reply("req-1").value("error").toObject().value("code").toInt(), 2003);

        // A response with an id nobody asked under.
        asked->sendObject(QJsonObject{{"jsonrpc", "2.0"}, {"id", "nobody"}, {"result", QJsonObject()}});
        QCOMPARE(asked->reply("nobody").value("error").toObject(),
                 (QJsonObject{{"code", 2003}, {"message", "Missing method field"}}));
        QCOMPARE(log.replies.size(), 1);
    }

    void idleInterval_data()
    {
        QTest::addColumn<QString>("setting"); // null: unset
        QTest::addColumn<int>("interval");
        QTest::newRow("unset") << QString() << 60000;
        for (const char *value : {"0", "1", "-5", "abc", "99999999999", "2.5", ""})
            QTest::addRow("'%s'", value) << QString::fromLatin1(value) << 1000;
        QTest::newRow("2") << "2" << 2000;
        QTest::newRow("largest clamped") << "2147483647" << 2147483000;
        QTest::newRow("smallest clamped") << "2147484" << 2147483000;
        QTest::newRow("largest unclamped") << "2147483" << 2147483000;
    }

    void idleInterval()
    {
        QFETCH(QString, setting);
        QFETCH(int, interval);
        ServiceFixture fixture;
        if (!setting.isNull())
            writeSetting("idleShutdownTimeoutSecs", setting);
        fixture.start();
        QCOMPARE(fixture.probe().idleInterval(), interval);
        QVERIFY(fixture.probe().idleTimerActive());
    }

    void idleShutdownWithoutClients()
    {
        ServiceFixture fixture;
        writeSetting("idleShutdownTimeoutSecs", "2");
        QElapsedTimer clock;
        clock.start();
        fixture.start();
        QVERIFY(waitFor([&] { return !fixture.shutdowns.isEmpty(); }, 10000));
        QVERIFY2(clock.elapsed() >= 1900, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(fixture.shutdowns, QList<int>{0});
    }

    void idleTimerFollowsClientsAndWork()
    {
        ServiceFixture fixture;
        writeSetting("idleShutdownTimeoutSecs", "2");
        fixture.start();
        Service::ServiceManagerProbe probe = fixture.probe();

        auto first = fixture.client();
        QVERIFY(!probe.idleTimerActive());
        auto second = fixture.client();
        first->disconnectFromService();
        QVERIFY(waitFor([&] { return probe.connectionCount() == 1; }));
        QVERIFY(!probe.idleTimerActive());
        second->disconnectFromService();
        QVERIFY(waitFor([&] { return probe.connectionCount() == 0; }));
        QVERIFY(probe.idleTimerActive());

        // Work in flight holds the timer off, also across a client's visit.
        probe.beginWork();
        QVERIFY(!probe.idleTimerActive());
        auto visitor = fixture.client();
        visitor->disconnectFromService();
        QVERIFY(waitFor([&] { return probe.connectionCount() == 0; }));
        QVERIFY(!probe.idleTimerActive());
        waitFor([] { return false; }, 2500);
        QVERIFY(fixture.shutdowns.isEmpty());
        probe.endWork();
        QVERIFY(probe.idleTimerActive());
        QVERIFY(waitFor([&] { return !fixture.shutdowns.isEmpty(); }, 10000));
        QCOMPARE(fixture.shutdowns, QList<int>{0});
    }

    // The idle time runs out while clients are connecting: connections waiting at the
    // socket (their connect has returned, the service has not taken them up yet) are
    // served, a client that comes after that finds no socket (and would start another
    // service), and the service still ends once idle again.
    void idleTimeoutServesWhoReachedIt_data()
    {
        QTest::addColumn<int>("waiting"); // clients whose connect returned before the timeout
        QTest::addColumn<bool>("late");   // a client trying after the timeout
        QTest::newRow("nobody connecting") << 0 << false;
        QTest::newRow("one connection waiting") << 1 << false;
        QTest::newRow("two connections waiting") << 2 << false;
        QTest::newRow("connecting after the timeout") << 0 << true;
        QTest::newRow("waiting and after the timeout") << 1 << true;
    }

    void idleTimeoutServesWhoReachedIt()
    {
        QFETCH(int, waiting);
        QFETCH(bool, late);
        ServiceFixture fixture;
        writeSetting("idleShutdownTimeoutSecs", "1");
        fixture.start();
        Service::ServiceManagerProbe probe = fixture.probe();
        const QString path = QDir::tempPath() + QLatin1Char('/') + fixture.socketName;
        QVERIFY(QFileInfo::exists(path));

        // No event of the service runs between the connects and the timeout.
        std::vector<std::unique_ptr<RpcClient>> clients;
        for (int i = 0; i < waiting; ++i) {
            clients.push_back(std::make_unique<RpcClient>(fixture.socketName));
            QVERIFY(clients.back()->connectToService());
            clients.back()->send("settings/get", QJsonArray(), QStringLiteral("get-%1").arg(i));
        }
        QCOMPARE(probe.connectionCount(), 0);
        probe.idleTimeout();

        QCOMPARE(fixture.shutdowns, waiting == 0 ? QList<int>{0} : QList<int>());
        QCOMPARE(probe.connectionCount(), waiting);
        QVERIFY(!QFileInfo::exists(path));
        if (late) {
            ClientIPC::LocalClientIPC latecomer;
            latecomer.setEndpoint({QStringLiteral("localsocket"), fixture.socketName, QString()});
            QSignalSpy errors(&latecomer, &ClientIPC::IIPC::errorOccurred);
            QVERIFY(!latecomer.connectToServer(std::chrono::milliseconds(2000)));
            QVERIFY(!errors.isEmpty());
        }
        if (waiting == 0)
            return;
        for (int i = 0; i < waiting; ++i) {
            QCOMPARE(clients.at(i)->reply(QStringLiteral("get-%1").arg(i)).value("result").toObject(),
                     QJsonObject());
            QVERIFY(clients.at(i)->isConnected());
        }
        QVERIFY(fixture.shutdowns.isEmpty());
        QVERIFY(!probe.idleTimerActive());
        for (const auto &client : clients)
            client->disconnectFromService();
        QVERIFY(waitFor([&] { return !fixture.shutdowns.isEmpty(); }, 10000));
        QCOMPARE(fixture.shutdowns, QList<int>{0});
    }

    // A client that leaves with a question open: its asker hears an empty reply once, and
    // the service still ends when idle.
    void clientLeavingWithOpenQuestion()
    {
        ServiceFixture fixture;
        writeSetting("idleShutdownTimeoutSecs", "2");
        fixture.start();
        Service::ServiceManagerProbe probe = fixture.probe();
        auto client = fixture.client();
        ReplyLog log;
        probe.questions().sendQuestion(probe.connection(0), "req-9", licenceQuestion(), log.callback());
        client->nextServiceRequest("service/question");
        client->disconnectFromService();
        QVERIFY(waitFor([&] { return !log.replies.isEmpty(); }));
        QVERIFY(waitFor([&] { return !fixture.shutdowns.isEmpty(); }, 10000));
        QCOMPARE(log.replies.size(), 1);
        QCOMPARE(log.replies.at(0).id, QString());
        QCOMPARE(log.replies.at(0).replyChoice, QString());
        QCOMPARE(log.replies.at(0).replyText, QString());
        QCOMPARE(probe.questions().openQuestionCount(), 0);
    }

    void listenFailureIsReportedAfterConstruction()
    {
        ServiceFixture fixture;
        const QString file = fixture.folders.home() + "/not-a-folder";
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        fixture.socketName = file + "/socket";
        fixture.start();
        QVERIFY(fixture.shutdowns.isEmpty());
        QVERIFY(waitFor([&] { return !fixture.shutdowns.isEmpty(); }));
        QCOMPARE(fixture.shutdowns, QList<int>{1});
        QVERIFY(!fixture.probe().idleTimerActive());
    }

    void emptySocketNameListensOnDefault()
    {
        ServiceFixture fixture;
        fixture.socketName = QString();
        fixture.start();
        const QString path = ClientIPC::defaultServiceSocketPath();
        QVERIFY(path.endsWith(QLatin1String("/orvoclient_socket")));
        QVERIFY(QFileInfo(path).isAbsolute());
        RpcClient client(path);
        QVERIFY(client.connectToService());
        QCOMPARE(client.call("settings/get", QJsonArray()).value("result").toObject(), QJsonObject());
    }

    // A worker asking for rights has the client of its operation asked; the client's
    // refusal reaches the worker at once, not at its deadline.
    void elevationGoesToTheClient()
    {
        ServiceFixture fixture;
        fixture.start();
        auto client = fixture.client();
        Service::ElevationManager *broker = Service::ElevationManager::instance();
        broker->setRequestDeadlineMs(60000);
        broker->setOperationConnection(fixture.probe().connection());
        std::atomic<int> granted{-1};
        std::unique_ptr<QThread> worker(QThread::create([&] { granted = broker->gainAdminRights() ? 1 : 0; }));
        worker->start();
        const QJsonObject request = client->nextServiceRequest("service/elevation-required", 20000);
        client->sendObject(QJsonObject{{"jsonrpc", "2.0"},
                                       {"id", request.value("id").toString()},
                                       {"result", QJsonObject{{"ready", false}}}});
        QVERIFY(waitFor([&] { return granted != -1; }, 20000));
        QVERIFY(worker->wait(5000));
        broker->setRequestDeadlineMs(0);
        QCOMPARE(granted.load(), 0);
        QVERIFY(client->noReplyWithin(100));
    }

    // The offline installer's service, served in its process alone, has no name another
    // process of the account could connect by: what that process asks for changes
    // nothing, while this process is served. The stand-alone service serves every process
    // of the account.
    void otherProcessOfTheAccount_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("inProcess");
        QTest::newRow("offline installer's service") << int(ServiceManager::Offline) << true;
        QTest::newRow("stand-alone service") << int(ServiceManager::Online) << false;
    }

    void otherProcessOfTheAccount()
    {
        QFETCH(int, mode);
        QFETCH(bool, inProcess);
        ServiceFixture fixture{ServiceManager::RunMode(mode)};
        if (inProcess)
            fixture.socketName = ClientIPC::inProcessServiceName();
        fixture.start();
        QVERIFY(fixture.service->isListening());
        const QString before = fixture.probe().installRoot();
        const QString elsewhere = IsolatedEnvironment::current().root() + QStringLiteral("/elsewhere-%1").arg(mode);

        std::unique_ptr<QProcess> other(startChild(QStringLiteral("other-client"), {fixture.socketName, elsewhere}));
        QVERIFY(other->waitForStarted(10000));
        QVERIFY(waitFor([&] { return other->state() == QProcess::NotRunning; }, 30000));
        const QByteArray out = other->readAllStandardOutput().trimmed();

        if (!inProcess) {
            QCOMPARE(out, QByteArray("ANSWERED"));
            QCOMPARE(fixture.probe().installRoot(), elsewhere);
            return;
        }
        QCOMPARE(out, QByteArray("NO CONNECTION"));
        QCOMPARE(fixture.probe().installRoot(), before);
        QVERIFY(!fixture.probe().settings().contains(QStringLiteral("installationPath")));
        QVERIFY(!readSetting(QStringLiteral("installationPath")).contains(QStringLiteral("elsewhere")));
        // This process itself is served as ever, on a connection of its own each time.
        for (int i = 0; i < 2; ++i) {
            auto own = fixture.client();
            QVERIFY(own->call("settings/get", QJsonArray()).contains("result"));
        }
    }

    // An in-process service that cannot serve says why and asks to shut down with 1 (the
    // installer then ends before either front end waits on it); a service that goes
    // withdraws, so that the next one of the process serves.
    void inProcessServiceThatCannotStart()
    {
        QVERIFY(ClientIPC::publishInProcessService([] { return -1; }));
        {
            ServiceFixture fixture;
            fixture.socketName = ClientIPC::inProcessServiceName();
            fixture.start();
            ClientIPC::withdrawInProcessService();
            QVERIFY(!fixture.service->isListening());
            QCOMPARE(fixture.service->startFailure(),
                     QStringLiteral("Another installation service already runs in this process"));
            QVERIFY(waitFor([&] { return !fixture.shutdowns.isEmpty(); }));
            QCOMPARE(fixture.shutdowns, QList<int>{1});
        }
        {
            ServiceFixture fixture;
            fixture.socketName = ClientIPC::inProcessServiceName();
            fixture.start();
            QVERIFY(fixture.service->isListening());
            QVERIFY(fixture.client()->call("settings/get", QJsonArray()).contains("result"));
        }
        ServiceFixture next;
        next.socketName = ClientIPC::inProcessServiceName();
        next.start();
        QVERIFY(next.service->isListening());
    }

    // Destruction: stop steps first, then the archive cache goes, whatever is in it; two
    // clients and an open question do not trouble it.
    void destruction()
    {
        // An online service: it has a folder of its own in the shared cache.
        ServiceFixture fixture(Service::ServiceManager::Online);
        fixture.start();
        Service::ServiceManagerProbe probe = fixture.probe();
        const QString cache = probe.downloadFolder();
        QVERIFY(Core::isPathUnder(cache, Core::archiveCacheDir()));
        QVERIFY(QDir().mkpath(cache));
        QStringList order;
        probe.addStopStep([&] { order << (QDir(cache).exists() ? "step, cache there" : "step, cache gone"); });
        auto first = fixture.client();
        auto second = fixture.client();
        ReplyLog log;
        probe.questions().sendQuestion(probe.connection(1), "req-2", licenceQuestion(), log.callback());
        second->nextServiceRequest("service/question");

        fixture.service.reset();
        QCOMPARE(order, QStringList{"step, cache there"});
        QVERIFY(!QDir(cache).exists());
        // Only its own folder goes.
        QVERIFY(QDir(Core::archiveCacheDir()).exists());
        QVERIFY(waitFor([&] { return !first->isConnected() && !second->isConnected(); }));
        QVERIFY(log.replies.isEmpty());
    }

    // An online service holds the lock of its cache folder while it runs, and removes the
    // folders of services that died without removing theirs: those whose lock nobody
    // holds. A living service's folder, and anything not named like a service's, stay.
    void deadServicesFoldersRemoved()
    {
        ServiceFixture fixture(Service::ServiceManager::Online);
        const QString cache = Core::archiveCacheDir();
        const auto folderOf = [&cache] {
            return cache + QStringLiteral("/service-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        };
        const QString dead = folderOf();
        const QString deadWithStaleLock = folderOf();
        const QString living = folderOf();
        const QString foreign = cache + QStringLiteral("/service-notes");
        for (const QString &folder : {dead, deadWithStaleLock, living, foreign})
            QVERIFY(QDir().mkpath(folder + QStringLiteral("/1")));
        // A lock file a killed service left, and one a living service holds.
        QFile stale(deadWithStaleLock + QStringLiteral(".lock"));
        QVERIFY(stale.open(QIODevice::WriteOnly) && stale.write("99999999") == 8);
        stale.close();
        Core::LockFile livingLock(living + QStringLiteral(".lock"));
        QVERIFY(livingLock.lock());

        fixture.start();
        QVERIFY(!QFileInfo::exists(dead));
        QVERIFY(!QFileInfo::exists(deadWithStaleLock));
        QVERIFY(!QFileInfo::exists(deadWithStaleLock + QStringLiteral(".lock")));
        QVERIFY(QFileInfo::exists(living + QStringLiteral("/1")));
        QVERIFY(QFileInfo::exists(foreign + QStringLiteral("/1")));
        const QString own = fixture.probe().downloadFolder();
        QVERIFY(QFileInfo::exists(own + QStringLiteral(".lock")));

        // Its own folder and lock go with it.
        QVERIFY(QDir().mkpath(own));
        fixture.service.reset();
        QVERIFY(!QFileInfo::exists(own));
        QVERIFY(!QFileInfo::exists(own + QStringLiteral(".lock")));
        QVERIFY(QFileInfo::exists(living + QStringLiteral("/1")));
        livingLock.unlock();
    }
};

INSTORA_TEST_MAIN(tst_ServiceManager, {QStringLiteral("other-client"), runOtherClientChild})
#include "tst_servicemanager.moc"
