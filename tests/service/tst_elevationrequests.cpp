// The service's elevation requests over a live socket, as root: the forced-elevation gate
// asks the client, and the test plays the client (refusing, answering with an error,
// never answering, granting with a privileged server it starts itself, leaving, or
// answering on another connection); and a service destroyed while a gate waits.

#include "core/paths.h"
#include "elevationkit.h"
#include "privilege/elevationmanager.h"
#include "privilege/peeridentity.h"
#include "privilege/remoteclient.h"
#include "servertesthelpers.h"
#include "service/elevatedserver.h"
#include "servicekit.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>
#include <QtConcurrent>

#include <csignal>

using namespace Instora;
using namespace Instora::Test;
using Service::ElevationManager;

namespace {

int serverEntry(int argc, char **argv)
{
    return Service::runElevatedServer(argc, argv, 1);
}
const RawEntry s_serverEntry("--start-server", serverEntry);

const QString ElevationMethod = QStringLiteral("service/elevation-required");

bool isUuid(const QString &text)
{
    return text.size() == 36 && QUuid::fromString(text).toString(QUuid::WithoutBraces) == text;
}

QJsonObject readyReply(const QString &id, bool ready)
{
    return QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"result", QJsonObject{{"ready", ready}}}};
}

QString text(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

class tst_ElevationRequests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        // Two packages whose programs need rights, one command in both.
        const QString folder = IsolatedEnvironment::current().root() + QStringLiteral("/payload-%1").arg(++m_count);
        const auto problem = registerPayload(
            folder, QJsonArray{payloadPackage("alpha", QJsonObject{{"a.txt", QJsonArray{"a", 0644}}},
                                              QJsonArray{execDirective("/bin/sh", {"-c", "echo a > @PACKAGE_ROOT@/ran"}, true)}),
                               payloadPackage("beta", QJsonObject{{"b.txt", QJsonArray{"b", 0644}}},
                                              QJsonArray{execDirective("/bin/sh", {"-c", "echo b > @PACKAGE_ROOT@/ran"}, true),
                                                         execDirective("/usr/bin/env", {"true"}, true, 2)})});
        QVERIFY2(!problem, qPrintable(problem.value_or(QString())));
    }

    void cleanup()
    {
        // The broker and the privileged channel are the process's: each test starts
        // without a recorded outcome or a running session.
        ElevationManager::instance()->setRequestDeadlineMs(0);
        ElevationManager::instance()->handleElevationResult(false);
        PrivilegeManager::RemoteClient::instance()->setServerRunning(false);
        for (const QString &socket : std::as_const(m_servers)) {
            const pid_t pid = serverPid(socket);
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                waitForProcessEnd(pid, 10000);
            }
        }
        m_servers.clear();
    }

    // One request, and every way it ends without rights: the install answers 4000, saying
    // what failed where it is known, and none of its programs ran.
    void refusals_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<QString>("failure");
        QTest::newRow("refused") << "refuse" << QString() << "elevation was not granted";
        QTest::newRow("refused, saying why") << "refuseSaying" << QString()
                                             << "the request for them was dismissed or not authorised";
        QTest::newRow("error response") << "error" << QString() << "elevation was not granted";
        QTest::newRow("server never ready") << "readyWithoutServer"
                                            << "Elevated server did not become ready within 0.3 s — elevation failed"
                                            << "the privileged server did not become ready within 0.3 s";
        QTest::newRow("no reply before the deadline") << "silence" << "ElevationManager: elevation request timed out"
                                                      << "elevation was not granted";
    }

    void refusals()
    {
        QFETCH(QString, answer);
        QFETCH(QString, warning);
        QFETCH(QString, failure);
        ServiceFixture fixture;
        LogCapture log;
        fixture.start();
        fixture.probe().setServerReadyWaitMs(300);
        if (answer == QLatin1String("silence"))
            ElevationManager::instance()->setRequestDeadlineMs(300);
        auto client = fixture.client();
        const QString root = fixture.probe().installRoot();

        const QString id = client->send("packages/install", QJsonObject{{"answers", roadAnswers()}});
        const QJsonObject request = client->nextServiceRequest(ElevationMethod);
        const QString requestId = request.value("id").toString();
        // Named as it lies on the disk: /bin/sh is the system's link to its shell.
        const QString shell = QFileInfo(QStringLiteral("/bin/sh")).canonicalFilePath();
        QCOMPARE(request.value("params").toObject().value("reason").toString(),
                 QStringLiteral("Administrator rights are required to run \"%1\", \"/usr/bin/env\".").arg(shell));
        if (answer == QLatin1String("refuse")) {
            client->sendObject(readyReply(requestId, false));
        } else if (answer == QLatin1String("refuseSaying")) {
            client->sendObject(QJsonObject{{"jsonrpc", "2.0"},
                                           {"id", requestId},
                                           {"result", QJsonObject{{"ready", false}, {"failure", failure}}}});
        } else if (answer == QLatin1String("error")) {
            client->sendObject(QJsonObject{{"jsonrpc", "2.0"},
                                           {"id", requestId},
                                           {"error", QJsonObject{{"code", 2003}, {"message", "no"}}}});
        } else if (answer == QLatin1String("readyWithoutServer")) {
            client->sendObject(readyReply(requestId, true));
        }

        const QJsonObject reply = client->reply(id, 10000);
        QCOMPARE(reply.value("error").toObject(),
                 (QJsonObject{{"code", 4000},
                              {"message", "Cannot run \"" + shell + "\", \"/usr/bin/env\": elevated rights are required, "
                                          "but " + failure}}));
        QVERIFY(!QFileInfo::exists(root + "/alpha"));
        QCOMPARE(fixture.probe().pendingElevationCount(), answer == QLatin1String("silence") ? 1 : 0);
        if (!warning.isEmpty())
            QCOMPARE(log.linesContaining(warning).size(), 1);
        // Nothing else went to the client, and nothing of the reply was taken for a request.
        QVERIFY(client->noReplyWithin(100));
    }

    // Two installs (into two folders) waiting at once ask their own clients, one after
    // the other: a grant serves only the request that obtained it. Both go on after
    // their own grant, each with a server its "client" started as root.
    void twoInstallsAskInTurn()
    {
        ServiceFixture fixture;
        fixture.start();
        auto first = fixture.client();
        auto second = fixture.client();
        const QString rootA = IsolatedEnvironment::current().root() + QStringLiteral("/two-a");
        const QString rootB = IsolatedEnvironment::current().root() + QStringLiteral("/two-b");
        const auto setRoot = [](RpcClient &client, const QString &root) {
            return client.call("settings/set", QJsonArray{QJsonObject{{"key", "installationPath"},
                                                                      {"value", root}, {"type", 1}}});
        };
        QVERIFY(setRoot(*first, rootA).contains("result"));
        const QString idA = first->send("packages/install", QJsonObject{{"answers", roadAnswers()}});
        QVERIFY(setRoot(*second, rootB).contains("result"));
        const QString idB = second->send("packages/install", QJsonObject{{"answers", roadAnswers()}});

        QList<RpcClient *> asked;
        for (int round = 0; round < 2; ++round) {
            QList<QJsonObject> toFirst;
            QList<QJsonObject> toSecond;
            const auto take = [&] {
                toFirst += first->takeServiceRequests(ElevationMethod);
                toSecond += second->takeServiceRequests(ElevationMethod);
                return !toFirst.isEmpty() || !toSecond.isEmpty();
            };
            QVERIFY(waitFor(take, 30000));
            waitFor([] { return false; }, 300); // a second request would have come by now
            take();
            QCOMPARE(toFirst.size() + toSecond.size(), 1);
            RpcClient *client = toFirst.isEmpty() ? second.get() : first.get();
            QVERIFY(!asked.contains(client));
            asked.append(client);
            const QJsonObject request = toFirst.isEmpty() ? toSecond.first() : toFirst.first();
            const QJsonObject params = request.value("params").toObject();
            const QString socket = params.value("elevatedSocketName").toString();
            QVERIFY(PrivilegeManager::AdminAuthorization::execute(
                QCoreApplication::applicationFilePath(),
                {QStringLiteral("--start-server"),
                 QStringLiteral("PRODUCTION,%1,%2,0").arg(socket, params.value("authorizationKey").toString())}));
            m_servers.append(socket);
            client->sendObject(readyReply(request.value("id").toString(), true));
        }

        // Both went on past the gate: the accepted agreement is saved in each folder, and
        // neither was refused. (Two runs of one payload at once may still collide on
        // reading the same archive, which is not this road's.)
        const QJsonObject replyA = first->reply(idA, 30000);
        const QJsonObject replyB = second->reply(idB, 30000);
        for (const QJsonObject &reply : {replyA, replyB})
            QVERIFY2(reply.value("error").toObject().value("code").toInt() != 4000, qPrintable(text(reply)));
        for (const QString &root : {rootA, rootB})
            QVERIFY2(QFileInfo::exists(root + "/LicenseAgreements/road.md"), qPrintable(root));
        if (replyA.contains("result") && replyB.contains("result")) {
            for (const QString &root : {rootA, rootB})
                QCOMPARE(readFile(root + "/alpha/ran"), QByteArray("a\n"));
        }
        QVERIFY(first->takeServiceRequests(ElevationMethod).isEmpty());
        QVERIFY(second->takeServiceRequests(ElevationMethod).isEmpty());
    }

    // The client that was asked leaves: the waiting gate is released at once (the
    // broker's deadline is the real one), nothing is sent, and the next client is asked.
    void askedClientLeaves()
    {
        ServiceFixture fixture;
        LogCapture log;
        fixture.start();
        auto leaving = fixture.client();
        leaving->send("packages/install", QJsonObject{{"answers", roadAnswers()}});
        leaving->nextServiceRequest(ElevationMethod);
        QElapsedTimer elapsed;
        elapsed.start();
        leaving.reset();
        QVERIFY(waitFor([&] { return fixture.probe().elevationWorkersRunning() == 0; }, 20000));
        // Far below the 30 s wait for the privileged server.
        QVERIFY2(elapsed.elapsed() < 15000, QByteArray::number(elapsed.elapsed()));
        QCOMPARE(fixture.probe().pendingElevationCount(), 0);
        QCOMPARE(log.linesContaining("Client disconnected while waiting for elevation").size(), 1);

        auto next = fixture.client();
        const QString id = next->send("packages/install", QJsonObject{{"answers", roadAnswers()}});
        const QJsonObject request = next->nextServiceRequest(ElevationMethod);
        next->sendObject(readyReply(request.value("id").toString(), false));
        QCOMPARE(next->reply(id).value("error").toObject().value("code").toInt(), 4000);
    }

    // A reply from a connection that was not asked is a request like any other; the
    // question stays open for the client that was.
    void replyFromAnotherConnection()
    {
        ServiceFixture fixture;
        fixture.start();
        auto asked = fixture.client();
        auto other = fixture.client();
        const QString id = asked->send("packages/install", QJsonObject{{"answers", roadAnswers()}});
        const QString requestId = asked->nextServiceRequest(ElevationMethod).value("id").toString();

        other->sendObject(readyReply(requestId, true));
        QCOMPARE(other->reply(requestId).value("error").toObject(),
                 (QJsonObject{{"code", 2003}, {"message", "Missing method field"}}));
        QCOMPARE(fixture.probe().pendingElevationCount(), 1);
        QVERIFY(asked->noReplyWithin(200));

        asked->sendObject(readyReply(requestId, false));
        QCOMPARE(asked->reply(id).value("error").toObject().value("code").toInt(), 4000);
        QCOMPARE(fixture.probe().pendingElevationCount(), 0);
    }

    // The end of a request the broker already gave up on (its client leaving, or its late
    // refusal) does not refuse the request the broker waits for now.
    void staleRequestDoesNotRefuseTheCurrentOne_data()
    {
        QTest::addColumn<bool>("leaves");
        QTest::newRow("stale client leaves") << true;
        QTest::newRow("stale refusal arrives") << false;
    }

    void staleRequestDoesNotRefuseTheCurrentOne()
    {
        QFETCH(bool, leaves);
        ServiceFixture fixture;
        fixture.start();
        auto stale = fixture.client();
        auto current = fixture.client();
        ElevationManager::instance()->setRequestDeadlineMs(300);
        const QString staleId = stale->send("packages/install", QJsonObject{{"answers", roadAnswers()}});
        const QString staleRequest = stale->nextServiceRequest(ElevationMethod).value("id").toString();
        QCOMPARE(stale->reply(staleId).value("error").toObject().value("code").toInt(), 4000);
        ElevationManager::instance()->setRequestDeadlineMs(0);

        const QString id = current->send("packages/install", QJsonObject{{"answers", roadAnswers()}});
        const QString request = current->nextServiceRequest(ElevationMethod).value("id").toString();
        QCOMPARE(fixture.probe().pendingElevationCount(), 2);
        if (leaves)
            stale.reset();
        else
            stale->sendObject(readyReply(staleRequest, false));
        QVERIFY(waitFor([&] { return fixture.probe().pendingElevationCount() == 1; }));
        QVERIFY(current->noReplyWithin(500));
        QCOMPARE(fixture.probe().elevationWorkersRunning(), 1);

        current->sendObject(readyReply(request, false));
        QCOMPARE(current->reply(id).value("error").toObject().value("code").toInt(), 4000);
    }

    // Every request has its own socket name, key and id; "reason" only when there is one.
    void requestParameters()
    {
        ServiceFixture fixture;
        fixture.start();
        auto client = fixture.client();
        ElevationManager *broker = ElevationManager::instance();
        QStringList seen;
        for (int round = 0; round < 3; ++round) {
            const bool withReason = round < 2;
            QFuture<bool> asking;
            QString installId;
            if (withReason) {
                installId = client->send("packages/install", QJsonObject{{"answers", roadAnswers()}});
            } else {
                broker->setOperationConnection(fixture.probe().connection());
                broker->setElevationReason(QString());
                asking = QtConcurrent::run([broker] { return broker->gainAdminRights(); });
            }
            const QJsonObject request = client->nextServiceRequest(ElevationMethod);
            const QJsonObject params = request.value("params").toObject();
            const QString socket = params.value("elevatedSocketName").toString();
            // In a fresh folder of the service's own that nobody else can write.
            const QFileInfo name(socket);
            QVERIFY2(name.fileName().startsWith("tav_elevated_") && isUuid(name.fileName().mid(13)), qPrintable(socket));
            QCOMPARE(QFileInfo(name.path()).dir().path(), QDir::tempPath());
            struct stat folder {};
            QCOMPARE(::lstat(QFile::encodeName(name.path()).constData(), &folder), 0);
            QVERIFY(S_ISDIR(folder.st_mode) && folder.st_uid == ::geteuid() && (folder.st_mode & 0777) == 0700);
            seen << name.path();
            QVERIFY(isUuid(params.value("authorizationKey").toString()));
            QVERIFY(isUuid(request.value("id").toString()));
            QCOMPARE(params.contains("reason"), withReason);
            seen << socket << params.value("authorizationKey").toString() << request.value("id").toString();
            client->sendObject(readyReply(request.value("id").toString(), false));
            if (withReason) {
                QCOMPARE(client->reply(installId).value("error").toObject().value("code").toInt(), 4000);
            } else {
                QVERIFY(waitFor([&] { return asking.isFinished(); }));
                QVERIFY(!asking.result());
            }
        }
        seen.removeDuplicates();
        QCOMPARE(seen.size(), 12);
    }

    // A grant whose privileged server has gone is not trusted: the next install asks the
    // client anew at once, and nothing is started as the service's own account.
    void grantOfAGoneServer()
    {
        using namespace PrivilegeManager;
        ServiceFixture fixture;
        fixture.start();
        auto client = fixture.client();
        const QString gone = QDir::tempPath() + QStringLiteral("/gone-server");
        RemoteClient::instance()->init(gone, QUuid::createUuid().toString(QUuid::WithoutBraces),
                                       Constants::Mode::Production, Constants::StartAs::CurrentUser);
        RemoteClient::instance()->setServerRunning(true);
        ElevationManager::instance()->handleElevationResult(true);

        QElapsedTimer asked;
        asked.start();
        const QString id = client->send("packages/install", QJsonObject{{"answers", roadAnswers()}});
        const QJsonObject request = client->nextServiceRequest(ElevationMethod);
        QVERIFY2(!request.isEmpty() && asked.elapsed() < 1000, QByteArray::number(asked.elapsed()));
        QCOMPARE(processesWithCommandLineHolding(QFile::encodeName(gone)), QList<qint64>());
        client->sendObject(readyReply(request.value("id").toString(), false));
        QCOMPARE(client->reply(id, 10000).value("error").toObject().value("code").toInt(), 4000);
        QCOMPARE(processesWithCommandLineHolding(QFile::encodeName(gone)), QList<qint64>());
        RemoteClient::instance()->init(QString(), QString(), Constants::Mode::Debug, Constants::StartAs::CurrentUser);
    }

    // Destroyed while a gate waits for a client that never answers: the destructor ends
    // the wait, the worker has ended before its stop steps finish, and it returns soon.
    // The archive cache, which other programs of the product share, stays.
    void shutdownWhileAGateWaits()
    {
        ServiceFixture fixture;
        fixture.start();
        auto client = fixture.client();
        client->send("packages/install", QJsonObject{{"answers", roadAnswers()}});
        client->nextServiceRequest(ElevationMethod);
        QCOMPARE(fixture.probe().elevationWorkersRunning(), 1);

        const QString cache = Core::archiveCacheDir();
        QVERIFY(QDir().mkpath(cache));
        int runningAtLastStep = -1;
        auto probe = fixture.probe();
        probe.addStopStep([&] { runningAtLastStep = probe.elevationWorkersRunning(); });
        QElapsedTimer elapsed;
        elapsed.start();
        fixture.service.reset();
        // Far below the 30 s wait for the privileged server: the stop ended the wait.
        QVERIFY2(elapsed.elapsed() < 15000, QByteArray::number(elapsed.elapsed()));
        QCOMPARE(runningAtLastStep, 0);
        QVERIFY(QFileInfo::exists(cache));
    }

private:
    int m_count = 0;
    QStringList m_servers;
};

INSTORA_TEST_MAIN(tst_ElevationRequests)
#include "tst_elevationrequests.moc"
