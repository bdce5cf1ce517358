// The session and its back end against the real service and a scripted one: connecting
// and its failures, what a lost connection does to the calls in flight, the identity on
// every request, how service messages are routed, and that no question of the service
// is left without an answer.

#include "client/packages.h"
#include "client/packages_p.h"
#include "client/servicelauncher.h"
#include "client/settings.h"
#include "client/userprompt.h"
#include "clientkit.h"
#include "servicekit.h"

#include "ipc/localclientipc.h"
#include "ipc/localserver.h"
#include "core/paths.h"
#include "privilege/peeridentity.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSemaphore>
#include <QSettings>
#include <QSignalSpy>
#include <QUuid>

#include <sys/stat.h>
#include <unistd.h>

using namespace Instora;
using namespace Instora::Test;
using Client::Error;
using Client::Session;
using ClientIPC::ErrorCategory;
using ClientIPC::ErrorCode;
using ClientIPC::JsonRPCMessage;

namespace {

// Child: listens on the path (made by this account) until killed.
int childListen(const QStringList &args)
{
    // The path comes from the first argument. If the socket cannot be opened the child exits with
    // code 2 before printing anything, so the waiting parent sees a process that has ended without
    // "ready".
    ServerIPC::LocalServer server;
    if (!server.listen(args.value(0)))
        return 2;
    // Printed only once the socket is open. startNobodyListener blocks on this line, so its caller
    // can use the path as soon as the function returns normally.
    printLine("ready");
    // Ends the child after 30 seconds by itself, so a test run that dies before killing it leaves
    // no listener behind for good.
    QTimer::singleShot(30000, qApp, &QCoreApplication::quit);
    return QCoreApplication::exec();
}

// Deleter for a child held in a unique_ptr: a test that returns early from a failed check still
// stops its process.
struct ChildKiller
{
    void operator()(QProcess *process) const
    {
        // A process that is still starting counts as not ended and is killed too. The wait of up
        // to 5 seconds lets the kill take effect first, because deleting a QProcess that still
        // runs makes Qt warn.
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
        delete process;
    }
};
using Child = std::unique_ptr<QProcess, ChildKiller>;

// A listener run by uid 65534 in a folder of its own; the path of its socket.
Child startNobodyListener(QString *socketPath)
{
    // The time in milliseconds gives the call a folder of its own, so a socket left by an earlier
    // run of the helper is not found in its place.
    const QString dir = IsolatedEnvironment::current().root() + QStringLiteral("/nobody-%1")
                            .arg(QDateTime::currentMSecsSinceEpoch());
    QDir().mkpath(dir);
    const QByteArray encoded = QFile::encodeName(dir);
    // The child runs as uid 65534 and has to create the socket file here, so the folder is handed
    // to that account. Changing an owner needs the rights of root. A failure is only logged, and
    // the caller notices it by checking that the socket exists.
    if (::chown(encoded.constData(), NobodyUid, NobodyUid) != 0)
        qWarning("cannot hand %s to uid 65534", encoded.constData());
    *socketPath = dir + QStringLiteral("/service");
    Child child(startChild(QStringLiteral("listen"), {*socketPath}, ChildOptions::nobody()));
    QByteArray out;
    // Output may arrive in pieces, such as "rea" and then "dy" with its line end, so it is
    // collected before the search. The loop ends on the full line, when the child has exited, or
    // after 10 seconds without output. The child is returned in all three cases, so the caller
    // must check the socket itself.
    while (!out.contains("ready\n") && child->state() == QProcess::Running
           && child->waitForReadyRead(10000))
        out += child->readAllStandardOutput();
    return child;
}

// Compares category and code, and the text only when a message is given: the default null QString
// skips that check. A failed QCOMPARE returns from this helper alone. The failure is recorded, but
// the calling test goes on with its next line.
void checkError(const Error &error, ErrorCategory category, ErrorCode code,
                const QString &message = QString())
{
    QCOMPARE(error.category(), category);
    QCOMPARE(error.code(), code);
    if (!message.isNull())
        QCOMPARE(error.message(), message);
}

} // namespace

// Qt Test runs the private slots one after another, and a slot ending in _data supplies the rows
// for the slot it is named after. Tests use either ServiceFixture, which runs the real service, or
// FakeServiceSession and ScriptedService, whose answers the test dictates. CallOutcome supplies
// the callbacks and collects how a call ended. The starter set on AdminAuthorization outlives a
// single test, so a test that installs one has to clear it again.
class tst_Session : public QObject
{
    Q_OBJECT

private slots:
    // The number picks the one field that the test clears. 0, 1 and 2 are compared in turn and 3
    // falls through to the last branch, so a further row needs a branch of its own there.
    void incompleteIdentityNeverConnects_data()
    {
        QTest::addColumn<int>("missing");
        QTest::newRow("user agent") << 0;
        QTest::newRow("author") << 1;
        QTest::newRow("name") << 2;
        QTest::newRow("version") << 3;
    }

    void incompleteIdentityNeverConnects()
    {
        QFETCH(int, missing);
        // A service really listens on the path, so the failure can only come from the identity
        // check and not from a missing listener.
        ScriptedService service;
        QVERIFY(service.listen(freshSocketPath()));
        Client::ClientInfo info = completeInfo();
        if (missing == 0)
            info.setUserAgent(QString());
        else if (missing == 1)
            info.setAuthor(QString());
        else if (missing == 2)
            info.setName(QString());
        else
            info.setVersion(QString());
        QVERIFY(!info.isComplete());

        Session session(info);
        session.setServiceSocket(service.name());
        QSignalSpy states(&session, &Session::stateChanged);
        QSignalSpy errors(&session, &Session::errorOccurred);
        WarningCapture warnings;
        // The second attempt starts in the Error state. Both attempts emit an error and log a
        // warning, but the state changes only the first time, which gives 2 errors, 2 warnings and
        // 1 state signal below.
        for (int attempt = 0; attempt < 2; ++attempt) {
            QVERIFY(!session.connectToService());
            QCOMPARE(session.state(), Session::State::Error);
        }
        QCOMPARE(errors.size(), 2);
        checkError(session.lastError(), ErrorCategory::Configuration, ErrorCode::InvalidArguments,
                   QStringLiteral("Client information is incomplete: user agent, author, name and "
                                  "version must all be set"));
        QCOMPARE(states.size(), 1); // into Error once
        QCOMPARE(warnings.count(QStringLiteral("client information is incomplete")), 2);
        // A connection waiting at the listener is noticed only when events run. Without this step
        // the count could be 0 merely because the service had not looked yet.
        QCoreApplication::processEvents();
        QCOMPARE(service.connectionCount(), 0);
    }

    void nobodyListeningFailsQuickly()
    {
        Session session(completeInfo());
        // Nothing listens on this fresh path, so the connect has to fail by itself. The 5 second
        // limit below guards against an implementation that waits for a service to turn up.
        session.setServiceSocket(freshSocketPath());
        QSignalSpy errors(&session, &Session::errorOccurred);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!session.connectToService());
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(errors.size(), 1);
        checkError(session.lastError(), ErrorCategory::ServiceConnection, ErrorCode::ConnectionFailed);
        QVERIFY(!session.lastError().message().isEmpty());
        QCOMPARE(session.state(), Session::State::Error);

        // From Error, with no socket open, a disconnect does not wait.
        QSignalSpy states(&session, &Session::stateChanged);
        clock.restart();
        // Leaving Error is a change of state like any other: exactly one signal is expected, and
        // it carries Disconnected.
        session.disconnectFromService();
        // Well below the 5 s a disconnect may wait for an open socket.
        QVERIFY2(clock.elapsed() < 2500, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(session.state(), Session::State::Disconnected);
        QCOMPARE(states.size(), 1);
        QCOMPARE(states.at(0).at(0).value<Session::State>(), Session::State::Disconnected);
    }

    // Against the real service: a connect while connected is refused, and the calls on
    // the healthy connection still get their answers.
    void redundantConnectKeepsPendingCalls()
    {
        ServiceFixture fixture;
        fixture.start();
        Session session(completeInfo());
        session.setServiceSocket(fixture.socketName);
        QVERIFY(session.connectToService());
        QCOMPARE(session.state(), Session::State::Connected);
        checkError(session.lastError(), ErrorCategory::None, ErrorCode::None, QString(""));

        // The calls go straight to the back end because the test needs the two callbacks
        // themselves, not a job or a settings object built on top of them.
        Client::SessionBackend *backend = Client::SessionPrivate::get(session)->backend();
        CallOutcome first;
        CallOutcome second;
        const auto request = [] {
            return JsonRPCMessage::request(QStringLiteral("settings/get"),
                                           QJsonArray{QStringLiteral("installationPath")});
        };
        // Both calls are made before the second connect, and the test does not wait for them in
        // between. If the refused connect replaced or reset the socket, their answers would be
        // lost and the wait below would time out.
        backend->call(request(), first.onResult(), first.onError());
        backend->call(request(), second.onResult(), second.onError());

        // The spies start after the successful connect, so its own state changes are not counted.
        // What remains is one error from the refused connect and, at the end, one state change
        // from the disconnect.
        QSignalSpy errors(&session, &Session::errorOccurred);
        QSignalSpy states(&session, &Session::stateChanged);
        QVERIFY(!session.connectToService());
        QCOMPARE(errors.size(), 1);
        checkError(session.lastError(), ErrorCategory::ServiceConnection, ErrorCode::InvalidState,
                   QStringLiteral("Session already connecting or connected"));
        QCOMPARE(session.state(), Session::State::Connected);

        // One end and no error means that the call got exactly one result.
        QVERIFY(waitFor([&] { return first.ends() == 1 && second.ends() == 1; }));
        QCOMPARE(first.errors.size(), 0);
        QCOMPARE(second.errors.size(), 0);
        QVERIFY(first.results.at(0).isObject());

        // A plain disconnect reports no error.
        session.disconnectFromService();
        QCOMPARE(session.state(), Session::State::Disconnected);
        QCOMPARE(errors.size(), 1);
        QCOMPARE(states.size(), 1);
    }

    // One lost connection must be reported at two levels: once by the session, and once to every
    // call that was still waiting.
    void serviceClosingFailsEveryPendingCallOnce()
    {
        FakeServiceSession fake;
        QVERIFY(fake.connect());
        CallOutcome calls[3];
        for (CallOutcome &call : calls)
            fake.backend()->call(JsonRPCMessage::request(QStringLiteral("packages/list"), QJsonObject()),
                                 call.onResult(), call.onError());
        // The connection is dropped only after the service has read all three requests. Earlier,
        // some might still be unsent, and the test would not be about calls in flight.
        QVERIFY(FakeServiceSession::waitFor(
            [&] { return fake.service.requests(QStringLiteral("packages/list")).size() == 3; }));

        QSignalSpy errors(&fake.session, &Session::errorOccurred);
        QSignalSpy states(&fake.session, &Session::stateChanged);
        fake.service.dropClients();
        QVERIFY(FakeServiceSession::waitFor([&] { return fake.session.state() == Session::State::Disconnected; }));
        // The state may change before the last callbacks have run. The extra 100 ms also gives a
        // duplicate error, or a second end of a call, time to show up in the counts.
        QTest::qWait(100);
        QCOMPARE(errors.size(), 1);
        checkError(errors.at(0).at(0).value<Error>(), ErrorCategory::ServiceConnection,
                   ErrorCode::SocketError);
        QCOMPARE(states.size(), 1);
        // Three pending calls give three failures with the same code as the session's error, while
        // the session itself has emitted only one error.
        for (const CallOutcome &call : calls) {
            QCOMPARE(call.results.size(), 0);
            QCOMPARE(call.errors.size(), 1);
            QCOMPARE(call.errors.at(0).code(), ErrorCode::SocketError);
        }
    }

    void callWhileDisconnectedReconnectsOnce()
    {
        // The fake session is deliberately not connected here. The call has to open the connection
        // itself and then still send its request.
        FakeServiceSession fake;
        fake.service.answer(QStringLiteral("settings/get"), QJsonObject{{"installationPath", "/x"}});
        QSignalSpy states(&fake.session, &Session::stateChanged);
        CallOutcome call;
        fake.backend()->call(JsonRPCMessage::request(QStringLiteral("settings/get"),
                                                     QJsonArray{QStringLiteral("installationPath")}),
                             call.onResult(), call.onError());
        QVERIFY(FakeServiceSession::waitFor([&] { return call.ends() == 1; }));
        QCOMPARE(call.results.size(), 1);
        // Exactly two changes, Connecting and then Connected, together with one connection at the
        // service show that the call did not trigger a second connect.
        QCOMPARE(states.size(), 2);
        QCOMPARE(states.at(0).at(0).value<Session::State>(), Session::State::Connecting);
        QCOMPARE(states.at(1).at(0).value<Session::State>(), Session::State::Connected);
        QCOMPARE(fake.service.connectionCount(), 1);
    }

    // A call made from inside a connect's wait cannot be sent; it fails at once instead of
    // waiting for an answer that never comes.
    void callDuringConnectFailsAtOnce()
    {
        FakeServiceSession fake;
        CallOutcome call;
        // The handler runs inside connectToService, at the moment the state becomes Connecting.
        // That puts the nested call exactly into the window where no connection is ready yet.
        connect(&fake.session, &Session::stateChanged, this, [&](Session::State state) {
            if (state == Session::State::Connecting)
                fake.backend()->call(JsonRPCMessage::request(QStringLiteral("packages/list"), QJsonObject()),
                                     call.onResult(), call.onError());
        });
        QVERIFY(fake.session.connectToService());
        // Checked without any wait: the nested call must already have failed when connectToService
        // returns. The failure must not disturb the connect around it, which still ends in
        // Connected.
        QCOMPARE(call.errors.size(), 1);
        QCOMPARE(call.errors.at(0).code(), ErrorCode::InvalidState);
        QCOMPARE(fake.session.state(), Session::State::Connected);
    }

    void callAgainstDeadSocketFailsItsJob()
    {
        Session session(completeInfo());
        session.setServiceSocket(freshSocketPath());
        Client::Packages packages(session);
        WarningCapture warnings;
        // The job is returned before it reports its failure. The spy can be attached only
        // afterwards, so a failure signalled from inside install would be missed and the wait
        // would time out.
        Client::PackageCommandJob *job = packages.install({Client::PackageReference("tool", "1.0")});
        QSignalSpy failed(job, &Client::Job::failed);
        QVERIFY(failed.wait(5000));
        QCOMPARE(failed.size(), 1);
        checkError(job->error(), ErrorCategory::ServiceConnection, ErrorCode::ConnectionFailed);
        QCOMPARE(job->status(), Client::Job::Status::Failed);
        const QStringList dropped = warnings.lines().filter(QStringLiteral("message dropped"));
        QCOMPARE(dropped.size(), 1);
        // The dropped request must be traceable in the log by its method and its id. The pattern
        // expects the id as a lower-case UUID without braces, in groups of 8, 4, 4, 4 and 12
        // digits.
        const QRegularExpression named(QStringLiteral(
            "method='packages/install' id='[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}'"));
        QVERIFY2(named.match(dropped.at(0)).hasMatch(), qPrintable(dropped.at(0)));
    }

    // The transport refuses a socket served by another account; the session reports the
    // transport's text, and the launcher's probe sees no service there.
    void listenerOfAnotherAccountIsNoService()
    {
        QString socketPath;
        Child child = startNobodyListener(&socketPath);
        // startNobodyListener also returns when its child failed to start listening. Without this
        // check the connect below would fail for want of a socket and not because of the other
        // account.
        QVERIFY(QFile::exists(socketPath));

        Session session(completeInfo());
        session.setServiceSocket(socketPath);
        QVERIFY(!session.connectToService());
        checkError(session.lastError(), ErrorCategory::ServiceConnection, ErrorCode::ConnectionFailed);
        QVERIFY2(session.lastError().message().contains(QStringLiteral("served by user id 65534")),
                 qPrintable(session.lastError().message()));
        QCOMPARE(session.state(), Session::State::Error);

        // The same socket at the default path (a socket keeps its server when renamed).
        const QString defaultPath = ClientIPC::defaultServiceSocketPath();
        // The launcher is given no path, so the foreign socket is moved to where it looks by
        // default. It is removed at the end so that later tests do not find it there.
        QVERIFY(!defaultPath.isEmpty());
        QVERIFY(QFile::rename(socketPath, defaultPath));
        Client::ServiceLauncher launcher;
        QVERIFY(!launcher.isServiceRunning());
        QFile::remove(defaultPath);
    }

    // Every request carries the identity at the top level; the caller's message is kept.
    void identityOnEveryRequest()
    {
        FakeServiceSession fake;
        QVERIFY(fake.connect());
        const JsonRPCMessage request = JsonRPCMessage::request(QStringLiteral("packages/list"),
                                                               QJsonObject(), QStringLiteral("r-1"));
        CallOutcome call;
        fake.backend()->call(request, call.onResult(), call.onError());
        // What is inspected is the message as the service received it. Serializing it and parsing
        // it again shows at which level of the JSON object the identity sits.
        const JsonRPCMessage sent = fake.service.waitForRequest(QStringLiteral("packages/list"));
        const QJsonObject object = QJsonDocument::fromJson(sent.serialize()).object();
        QCOMPARE(object.value("userAgent").toString(), QStringLiteral("TestAgent/1.0"));
        QCOMPARE(object.value("client").toObject(),
                 (QJsonObject{{"author", "Orvo Test"}, {"name", "Client Tests"}, {"version", "1.2.3"}}));
        QCOMPARE(object.value("id").toString(), QStringLiteral("r-1"));
        QCOMPARE(object.value("jsonrpc").toString(), QStringLiteral("2.0"));
        // The message the caller passed in must be unchanged after the call, so the identity has
        // to be added to a copy.
        QVERIFY(!QJsonDocument::fromJson(request.serialize()).object().contains("userAgent"));
    }

    // Progress and messages reach the call named by params "id"; an error response is the
    // service's code with no category, and ends the call.
    void messagesAreRoutedById()
    {
        FakeServiceSession fake;
        QVERIFY(fake.connect());
        QList<QJsonValue> progressA;
        QList<QJsonValue> progressB;
        CallOutcome a;
        CallOutcome b;
        // The back end returns the id under which it sent the request. The scripted service uses
        // these ids below to address one call or the other.
        const QString idA = fake.backend()->call(
            JsonRPCMessage::request(QStringLiteral("packages/install"), QJsonObject()), a.onResult(),
            a.onError(), [&](const QJsonValue &v) { progressA.append(v); });
        const QString idB = fake.backend()->call(
            JsonRPCMessage::request(QStringLiteral("packages/list"), QJsonObject()), b.onResult(),
            b.onError(), [&](const QJsonValue &v) { progressB.append(v); });
        WarningCapture warnings;
        // All four messages travel over one connection and arrive in order, so once call a has
        // ended the three before it have been handled. The progress of 10 goes to b, "hello" goes
        // to a, and the id "nobody" matches no call and yields the first warning.
        fake.service.notify(QStringLiteral("service/progress"), {{"id", idB}, {"progress", 10}});
        fake.service.notify(QStringLiteral("service/message"), {{"id", idA}, {"message", "hello"}});
        fake.service.notify(QStringLiteral("service/progress"), {{"id", "nobody"}, {"progress", 5}});
        fake.service.replyError(idA, 9000, QStringLiteral("refused path"));
        QVERIFY(FakeServiceSession::waitFor([&] { return a.ends() == 1; }));
        QCOMPARE(progressA.size(), 1);
        QCOMPARE(progressA.at(0).toObject().value("message").toString(), QStringLiteral("hello"));
        QCOMPARE(progressB.size(), 1);
        QCOMPARE(progressB.at(0).toObject().value("progress").toInt(), 10);
        // The service's number 9000 arrives as InvalidManagedDirectory, with the service's own
        // text.
        checkError(a.errors.at(0), ErrorCategory::None, ErrorCode::InvalidManagedDirectory,
                   QStringLiteral("refused path"));
        QCOMPARE(warnings.count(QStringLiteral("for an unknown sender id")), 1);

        // The call is gone: a second response with its id only warns.
        fake.service.reply(idA, QJsonObject());
        QVERIFY(FakeServiceSession::waitFor(
            [&] { return warnings.count(QStringLiteral("for an unknown sender id")) == 2; }));
        QCOMPARE(a.ends(), 1);
        // Call b got progress but no response, so it is still pending. The end of call a must not
        // touch it.
        QCOMPARE(b.ends(), 0);
    }

    // The service's request for administrator rights: only the socket names and keys the
    // service makes start anything; a start is announced first, goes to this program (or
    // the one the front end named, never one the settings name) and is answered under
    // the request's id; the key is logged nowhere.
    void elevationRequest_data()
    {
        QTest::addColumn<QString>("socketName");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("ownProgram");
        QTest::addColumn<bool>("startSucceeds");
        QTest::addColumn<QString>("refusal"); // the error's message; empty: a start
        // The socket's folder must be one only this account can change.
        const QString own = IsolatedEnvironment::current().runtime();
        // The valid pair used by the granted rows. Refused rows change one thing about it, so that
        // the refusal can be put down to that one thing.
        const QString socket = own + "/tav_elevated_" + QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString key = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString incomplete = QStringLiteral("Incomplete elevation request parameters");
        const QString invalid = QStringLiteral("Invalid elevation request parameters");
        // Makes a folder with the given mode and owner and returns a well-formed socket name
        // inside it, so the folder is the only possible ground for refusal. The mode is set
        // separately because mkpath leaves it to the process's umask.
        const auto folder = [](const QString &name, mode_t mode, uid_t owner) {
            const QString path = IsolatedEnvironment::current().root() + "/" + name;
            QDir().mkpath(path);
            ::chmod(QFile::encodeName(path).constData(), mode);
            [[maybe_unused]] const int changed = ::chown(QFile::encodeName(path).constData(), owner, owner);
            return path + "/tav_elevated_" + QUuid::createUuid().toString(QUuid::WithoutBraces);
        };
        // The link leads to the same folder that the granted rows use. The refusal is therefore
        // about the link itself and not about where it points.
        const QString linked = IsolatedEnvironment::current().root() + "/linked-folder";
        QFile::link(own, linked);
        QTest::newRow("no key") << socket << "" << "" << true << incomplete;
        QTest::newRow("no socket name") << "" << key << "" << true << incomplete;
        // The socket name becomes one field of a comma-separated argument,
        // "PRODUCTION,name,-,uid". A name ending in ",DEBUG" would push an additional field in
        // before the "-", so a comma has to be refused.
        QTest::newRow("comma in the socket name") << socket + ",DEBUG" << key << "" << true << invalid;
        // Mode 01777 is that of a usual shared temporary folder: anyone may create files there,
        // even though root owns it. The next two rows vary the group's write permission and the
        // owner in the same way.
        QTest::newRow("shared temporary folder") << folder("shared-tmp", 01777, 0) << key << "" << true << invalid;
        QTest::newRow("folder writable by its group") << folder("group-tmp", 0770, 0) << key << "" << true << invalid;
        QTest::newRow("folder of another account") << folder("other-tmp", 0700, 65533) << key << "" << true << invalid;
        const QString otherUuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        QTest::newRow("folder that is a link") << linked + "/tav_elevated_" + otherUuid << key << "" << true << invalid;
        QTest::newRow("folder that does not exist")
            << IsolatedEnvironment::current().root() + "/missing/tav_elevated_" + otherUuid << key << "" << true << invalid;
        QTest::newRow("relative socket name") << "tav_elevated_" + otherUuid << key << "" << true << invalid;
        QTest::newRow("socket name without a UUID") << own + "/tav_elevated_x" << key << "" << true << invalid;
        QTest::newRow("key that is no UUID") << socket << "secret" << "" << true << invalid;
        // The same key as in the granted rows, only in capitals: the check is on the exact
        // spelling and not on whether the text can be read as a UUID.
        QTest::newRow("upper-case key") << socket << key.toUpper() << "" << true << invalid;
        QTest::newRow("granted") << socket << key << "" << true << "";
        // A program of root's that the privilege tool may run (it is judged like every
        // program root runs).
        const QString frontEnd = IsolatedEnvironment::current().root() + "/front/end";
        QDir().mkpath(IsolatedEnvironment::current().root() + "/front");
        makeFileOf(frontEnd, 0, 0755, "#!/bin/sh\n");
        QTest::newRow("granted, program of the front end") << socket << key << frontEnd << true << "";
        // The refusal column stays empty because the request itself is valid. Only the start
        // fails, and that is answered with a result saying that the server is not ready, not with
        // an error.
        QTest::newRow("start refused") << socket << key << "" << false << "";
    }

    void elevationRequest()
    {
        QFETCH(QString, socketName);
        QFETCH(QString, key);
        QFETCH(QString, ownProgram);
        QFETCH(bool, startSucceeds);
        QFETCH(QString, refusal);
        using PrivilegeManager::AdminAuthorization;

        // A settings file that names another service program, which exists.
        const QString elsewhere = IsolatedEnvironment::current().root() + "/elsewhere";
        QDir().mkpath(elsewhere);
        QFile other(elsewhere + "/OrvoSoftwareManagementService");
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.close();
        other.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
        // The temporary QSettings object writes its values when it is destroyed at the end of this
        // statement, so the file is complete before the session exists. The program it names
        // exists, so it cannot have been passed over for being absent.
        QSettings(Core::sharedSettingsPath(), QSettings::IniFormat).setValue("serviceInstallPath", elsewhere);

        // The starter may run on another thread than the test, so the list of starts is read and
        // written under this lock.
        QMutex lock;
        QList<QStringList> starts;
        // Stands in for the system's privilege tool: nothing is really started. Program, arguments
        // and standard input are stored as one flat list, with the input last, and are compared as
        // a whole below.
        AdminAuthorization::setStarterForTesting([&](const QString &program, const QStringList &arguments, const QByteArray &input) {
            QMutexLocker locker(&lock);
            starts.append(QStringList{program} + arguments + QStringList{QString::fromUtf8(input)});
            return startSucceeds;
        });
        const auto startCount = [&] {
            QMutexLocker locker(&lock);
            return starts.size();
        };
        LogCapture log;

        FakeServiceSession fake;
        if (!ownProgram.isEmpty())
            fake.session.setServiceExecutablePath(ownProgram);
        QVERIFY(fake.connect());
        fake.backend();
        QList<qsizetype> startsAtSignal;
        QSignalSpy elevation(&fake.session, &Session::elevationRequired);
        // Records how many starts had happened when the signal was emitted. Comparing the two
        // counts at the end of the test could not show which came first.
        connect(&fake.session, &Session::elevationRequired, this, [&] { startsAtSignal.append(startCount()); });
        fake.service.ask(QStringLiteral("service/elevation-required"),
                         {{"elevatedSocketName", socketName}, {"authorizationKey", key},
                          {"reason", "The folder needs administrator rights"}},
                         QStringLiteral("elev-1"));
        QVERIFY(fake.service.waitForReplies(QStringLiteral("elev-1")));
        // Leaves time for a second reply to the same request, which the count below would then
        // catch.
        QTest::qWait(50);
        // The starter refers to local variables of this test, so it is removed before the
        // comparisons below, any of which can leave the function early.
        AdminAuthorization::setStarterForTesting({});
        const QList<JsonRPCMessage> replies = fake.service.repliesTo(QStringLiteral("elev-1"));
        QCOMPARE(replies.size(), 1);
        if (!key.isEmpty())
            QCOMPARE(log.linesContaining(key).size(), 0);

        // A refused request must have no effect beyond its answer: no signal, no start, and one
        // error with code 2003 and the text for that row.
        if (!refusal.isEmpty()) {
            QCOMPARE(elevation.size(), 0);
            QCOMPARE(startCount(), 0);
            QCOMPARE(replies.at(0).error(), (QJsonObject{{"code", 2003}, {"message", refusal}}));
            return;
        }
        QCOMPARE(elevation.size(), 1);
        QCOMPARE(elevation.at(0).at(0).toString(), QStringLiteral("The folder needs administrator rights"));
        QCOMPARE(startsAtSignal, QList<qsizetype>{0}); // announced before the start
        // Without a program from the front end, the running executable is expected, which here is
        // the test itself. The last field of the argument is this process's effective user id, so
        // for uid 0 the argument ends in ",-,0".
        const QString program = ownProgram.isEmpty() ? QCoreApplication::applicationFilePath() : ownProgram;
        // The key goes to the server's standard input, never on its command line.
        QCOMPARE(starts, (QList<QStringList>{{program, "--start-server",
                                              "PRODUCTION," + socketName + ",-," + QString::number(::geteuid()),
                                              key + "\n"}}));
        // Both outcomes are answered with a result whose "ready" repeats what the starter
        // returned. Only the failed start also leaves a line in the log.
        QCOMPARE(replies.at(0).result().toObject(), (QJsonObject{{"ready", startSucceeds}}));
        QCOMPARE(log.linesContaining("Elevation failed: cannot start elevated server from " + program).size(),
                 startSucceeds ? 0 : 1);
    }

    // A session that goes while the system's dialog is open sends nothing when the
    // start ends.
    void sessionGoneDuringTheStart()
    {
        using PrivilegeManager::AdminAuthorization;
        // The first semaphore tells the test that the start has begun, the second holds the start
        // open until the test lets it go. Together they fix the order of events without relying on
        // timing.
        QSemaphore entered;
        QSemaphore release;
        AdminAuthorization::setStarterForTesting([&](const QString &, const QStringList &, const QByteArray &) {
            entered.release();
            release.acquire();
            return true;
        });
        LogCapture log;
        // Held by pointer so that the session can be destroyed in the middle of the test, while
        // the start is still waiting.
        auto fake = std::make_unique<FakeServiceSession>();
        QVERIFY(fake->connect());
        fake->backend();
        const QString socket = IsolatedEnvironment::current().runtime() + "/tav_elevated_"
            + QUuid::createUuid().toString(QUuid::WithoutBraces);
        fake->service.ask(QStringLiteral("service/elevation-required"),
                          {{"elevatedSocketName", socket},
                           {"authorizationKey", QUuid::createUuid().toString(QUuid::WithoutBraces)}},
                          QStringLiteral("elev-2"));
        // From here on the starter is blocked on the second semaphore. The wait can see this only
        // because the start does not run on the test's own thread.
        QVERIFY(FakeServiceSession::waitFor([&] { return entered.available() == 1; }));
        // The session has to go without waiting for the start, since the start is released only on
        // the next line. A destructor that waited for it would hang here.
        fake.reset();
        release.release();
        // The log line is the visible sign that the late outcome was dropped. It also means that
        // the starter has returned, so the semaphores it refers to may go out of scope afterwards.
        QVERIFY(FakeServiceSession::waitFor([&] {
            return !log.linesContaining("Elevation: SessionBackend destroyed before elevation response was "
                                        "delivered").isEmpty();
        }));
        AdminAuthorization::setStarterForTesting({});
    }

    // Every question that nobody here can answer is refused at once, exactly once, under
    // its own id: the service would otherwise wait for it.
    void unansweredQuestionsAreRefused_data()
    {
        // The text chooses the branch that prepares the situation. All rows end with the same
        // checks, so the service cannot tell from the answer which reason applied.
        QTest::addColumn<QString>("kind");
        QTest::newRow("unknown type") << "unknownType";
        QTest::newRow("empty type") << "emptyType";
        QTest::newRow("unknown id") << "unknownId";
        QTest::newRow("settings call") << "settingsCall";
        QTest::newRow("job no longer current") << "oldJob";
        QTest::newRow("job nobody listens to") << "unheardJob";
    }

    void unansweredQuestionsAreRefused()
    {
        QFETCH(QString, kind);
        FakeServiceSession fake;
        QVERIFY(fake.connect());
        Client::Packages packages(fake.session);
        QString type = QStringLiteral("choice");
        QString id;
        if (kind == QLatin1String("unknownType") || kind == QLatin1String("emptyType")
            || kind == QLatin1String("unheardJob")) {
            // The job is left without a handler for prompts on purpose. For the "unheardJob" row
            // that is the whole case: the type and the id are both good, but nobody would answer.
            Client::PackageCommandJob *job = packages.install({});
            Q_UNUSED(job);
            id = fake.service.waitForRequest(QStringLiteral("packages/install")).id();
            if (kind == QLatin1String("unknownType"))
                type = QStringLiteral("Colour");
            else if (kind == QLatin1String("emptyType"))
                type.clear();
        } else if (kind == QLatin1String("unknownId")) {
            id = QStringLiteral("no-such-call");
        } else if (kind == QLatin1String("settingsCall")) {
            Client::Settings settings(fake.session);
            // The service asks while the settings call waits, then answers it.
            fake.service.onMethod(QStringLiteral("settings/get"), [&](const JsonRPCMessage &request) {
                id = request.id();
                fake.service.ask(QStringLiteral("service/question"),
                                 {{"type", "choice"}, {"id", "q"}, {"choices", "Yes,No"}}, id);
                fake.service.reply(id, QJsonObject{{"installationPath", "/p"}});
            });
            QCOMPARE(settings.installationPath(), QStringLiteral("/p"));
            QVERIFY(fake.service.waitForReplies(id));
        } else if (kind == QLatin1String("oldJob")) {
            // The install is cancelled and its job has ended, but the service has not
            // answered the install itself yet when it asks.
            Client::PackageCommandJob *job = packages.install({});
            id = fake.service.waitForRequest(QStringLiteral("packages/install")).id();
            // The spy is itself connected to the prompt signal, so this refusal cannot come from a
            // lack of listeners. The signal must stay silent because the job has ended.
            QSignalSpy prompts(job, &Client::Job::userPromptRequested);
            QSignalSpy canceled(job, &Client::Job::canceled);
            packages.cancel();
            // Only the cancel request is answered. The install request stays open at the service,
            // which is why a question under its id is still possible.
            fake.service.reply(fake.service.waitForRequest(QStringLiteral("packages/cancel")).id(),
                               QJsonObject());
            QVERIFY(canceled.wait(5000));
            fake.service.ask(QStringLiteral("service/question"),
                             {{"type", type}, {"id", "q"}, {"choices", "Yes,No"}}, id);
            QVERIFY(fake.service.waitForReplies(id));
            QCOMPARE(prompts.size(), 0);
        }
        // Those two branches have already asked their question at the moment that matters to them.
        // Asking again would produce a second reply and break the count of one.
        if (kind != QLatin1String("settingsCall") && kind != QLatin1String("oldJob"))
            fake.service.ask(QStringLiteral("service/question"),
                             {{"type", type}, {"id", "q"}, {"choices", "Yes,No"}}, id);
        QVERIFY(fake.service.waitForReplies(id));
        // Waits a little longer, because the rule is exactly one reply and a duplicate could
        // arrive after the first.
        QTest::qWait(100);
        const QList<JsonRPCMessage> replies = fake.service.repliesTo(id);
        QCOMPARE(replies.size(), 1);
        QCOMPARE(replies.at(0).error().value("code").toInt(), 10000);
        QCOMPARE(replies.at(0).error().value("message").toString(),
                 QStringLiteral("User canceled while answering prompt"));
    }

    // The real service's question reaches the job as a prompt, and the answer given in
    // the handler reaches the service's callback.
    void realServiceQuestionIsAnswered()
    {
        ServiceFixture fixture;
        fixture.start();
        Session session(completeInfo());
        session.setServiceSocket(fixture.socketName);
        QVERIFY(session.connectToService());
        Client::Packages packages(session);
        // The client can be connected before the service has registered the connection. The
        // probe's connection is used below to send the question, so it has to be there first.
        QVERIFY(waitFor([&] { return fixture.probe().connectionCount() == 1; }));

        // The install of the empty payload ends at once; the question is written before
        // the service reads the request, so it arrives while the call is pending.
        Client::PackageCommandJob *job = packages.install({});
        QStringList choices;
        // Connected before the question is sent, so that somebody is listening when it arrives.
        // The reply is given directly in the handler.
        connect(job, &Client::Job::userPromptRequested, this, [&](Client::UserPrompt *prompt) {
            choices = prompt->choices();
            prompt->replyChoice(QStringLiteral("Accept"));
        });
        QList<Service::QuestionReply> replies;
        Service::QuestionParams params;
        params.type = QStringLiteral("choice");
        params.id = QStringLiteral("eula-1");
        params.title = QStringLiteral("Licence");
        params.choices = {QStringLiteral("Accept"), QStringLiteral("Decline")};
        // A question reaches a job through the id of the request it belongs to. That id is not
        // public, so it is read from the private part of Packages, and an empty one would address
        // no call.
        const QString requestId = Client::PackagesPrivate::get(packages)->currentRequestId;
        QVERIFY(!requestId.isEmpty());
        fixture.probe().questions().sendQuestion(
            fixture.probe().connection(), requestId, params,
            [&replies](const Service::QuestionReply &reply) { replies.append(reply); });
        QSignalSpy finished(job, &Client::Job::finished);
        QVERIFY(finished.wait(5000));
        QCOMPARE(choices, (QStringList{"Accept", "Decline"}));
        // The job's end at the client and the reply's arrival at the service are separate events,
        // so the callback gets a wait of its own.
        QVERIFY(waitFor([&] { return replies.size() == 1; }));
        QCOMPARE(replies.at(0).id, QStringLiteral("eula-1"));
        QCOMPARE(replies.at(0).replyChoice, QStringLiteral("Accept"));
    }

    void payloadThatIsNoObjectIsIgnored()
    {
        FakeServiceSession fake;
        QVERIFY(fake.connect());
        QSignalSpy errors(&fake.session, &Session::errorOccurred);
        WarningCapture warnings;
        // The first text is valid JSON but an array, the second is no JSON at all. Both must lead
        // to the same warning and leave the connection, the state and the last error as they were.
        fake.service.sendRaw("[1,2]");
        fake.service.sendRaw("not json");
        QVERIFY(FakeServiceSession::waitFor(
            [&] { return warnings.count(QStringLiteral("Received invalid response JSON")) == 2; }));
        QCOMPARE(errors.size(), 0);
        QCOMPARE(fake.session.state(), Session::State::Connected);
        checkError(fake.session.lastError(), ErrorCategory::None, ErrorCode::None);
    }
};

// Pairs the name "listen" with childListen. startNobodyListener passes the same name to
// startChild, so the two have to be changed together.
INSTORA_TEST_MAIN(tst_Session, {"listen", childListen})
#include "tst_session.moc"
