/*
 * Exercises the installer's local-socket IPC by running real servers and clients against each
 * other, mostly inside this one process and its single event loop. A typical test starts a
 * LocalServer, connects a LocalClientIPC or a bare QLocalSocket, exchanges framed packets and then
 * checks signals, connection lists, warnings and the files on disk. Where a second process,
 * another account or another environment is needed, the test binary starts itself again with the
 * name of one of the child functions, which report back through printed words and exit codes.
 * Spies have to exist before the action they watch, and what the server notices arrives once the
 * event loop runs, hence the many waiting checks.
 */
#include "ipc/jsonrpcmessage.h"
#include "ipc/localclientipc.h"
#include "ipc/localserver.h"
#include "ipc/packet.h"
#include "testsupport.h"

#include <QBuffer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace Instora;
using ClientIPC::IIPC;
using ClientIPC::JsonRPCMessage;
using ClientIPC::LocalClientIPC;
using ClientIPC::defaultServiceSocketPath;
using ServerIPC::LocalServer;

namespace {

// Answers every request with a response that carries the request's params back.
void serveEcho(LocalServer *server, QList<JsonRPCMessage> *received = nullptr)
{
    // The outer handler lives as long as the server and the inner one as long as its connection,
    // since those are the context objects. The list behind `received` is borrowed, so it has to
    // exist for as long as messages can still arrive.
    QObject::connect(server, &ServerIPC::ServerBase::newServerConnection, server,
                     [received](IIPC *connection) {
                         QObject::connect(
                             connection, &IIPC::receivedMessage, connection,
                             [connection, received](const QByteArray &payload, const QString &) {
                                 JsonRPCMessage message;
                                 message.deserialize(payload);
                                 if (received)
                                     received->append(message);
                                 // The reply keeps the request's id and moves its params into the
                                 // result, so a client that sent params {"n": 7} reads 7 back from
                                 // result()["n"].
                                 connection->sendMessage(
                                     JsonRPCMessage::response(message.id(), message.params()));
                             });
                     });
}

// Runs the real sender into a memory buffer, so raw sockets can write exactly what the IPC classes
// would. The bytes are a 4-byte length, the command, a zero byte and the payload, and the length
// counts what follows it. For "JSON" and the 10 bytes of {"id":"3"} the length is 4 + 1 + 10 = 15
// and the packet has 19 bytes.
QByteArray packet(const QByteArray &command, const QByteArray &payload)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    Core::sendPacket(&buffer, command, payload);
    return buffer.data();
}

// lstat looks at the path itself and not through a link. A missing file gives 0, so two missing
// files would compare as equal; callers first check that the inode they remember is not 0.
ino_t inodeOf(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// QLocalServer puts a name without a leading slash into the temporary folder, so "again" becomes
// <temp>/again. Absolute names are used as they are.
QString socketFile(const QString &name)
{
    return name.startsWith(QLatin1Char('/')) ? name : QDir::tempPath() + QLatin1Char('/') + name;
}

// Keeps the warnings of the IPC category while it exists.
class IpcWarnings
{
public:
    // The handler reaches the object through a static pointer, so that is set before the handler
    // is installed. Only one object may exist at a time: a second would take over the pointer, and
    // its destructor would leave it null for the first.
    IpcWarnings()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&IpcWarnings::handle);
    }
    // The handler goes first and the pointer after it, the reverse of the constructor, so a
    // message logged in between still finds its target.
    ~IpcWarnings()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }

    bool contains(const QString &text) const
    {
        return std::any_of(m_lines.begin(), m_lines.end(),
                           [&text](const QString &line) { return line.contains(text); });
    }
    QStringList lines() const { return m_lines; }

private:
    // Qt takes a plain function pointer, which is why this is static. It copies warnings of the
    // IPC category into the list and passes messages of every kind on to the earlier handler, so
    // the test output stays complete.
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (s_current && type == QtWarningMsg
            && qstrcmp(context.category, "orvo.installer.service.ipc") == 0)
            s_current->m_lines.append(text);
        if (s_current && s_current->m_previous)
            s_current->m_previous(type, context, text);
    }

    static inline IpcWarnings *s_current = nullptr;
    // Stays null until qInstallMessageHandler has returned, so handle() checks it before calling.
    QtMessageHandler m_previous = nullptr;
    QStringList m_lines;
};

// A child process of ours, killed when the test is done with it.
struct ChildDeleter
{
    // Destroying a QProcess that still runs makes Qt warn and block, so the child is killed and
    // reaped first. The wait is limited to 5 seconds.
    void operator()(QProcess *process) const
    {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
        delete process;
    }
};
using Child = std::unique_ptr<QProcess, ChildDeleter>;

// Starts a LocalServer that echoes requests in a child process and waits until it listens.
Child startListener(const QString &name, const Test::ChildOptions &options = {})
{
    // The child is returned even if it did not get ready. Callers notice that through their next
    // check, such as the socket file missing, and the warning below then shows what the child
    // printed.
    Child child(Test::startChild(QStringLiteral("listen"), {name}, options));
    QByteArray out;
    // Output can arrive in pieces, so it is collected until the whole line is there. The loop also
    // ends when the child exits or stays silent for 10 seconds.
    while (!out.contains("ready\n") && child->state() == QProcess::Running
           && child->waitForReadyRead(10000))
        out += child->readAllStandardOutput();
    if (!out.contains("ready\n"))
        qWarning("listener child did not start: %s %s", out.constData(),
                 child->readAllStandardError().constData());
    return child;
}

// Runs a child to its end while this process keeps serving its own sockets.
Test::ChildResult runChildServing(const QString &name, const QStringList &args,
                                  const Test::ChildOptions &options)
{
    // The child connects to a server that lives in this process. Blocking in waitForFinished would
    // keep that server from accepting or answering, so an event loop runs instead.
    Child child(Test::startChild(name, args, options));
    // A child that has already ended will not emit finished() again, and the loop would then sit
    // out the whole timeout.
    if (child->state() != QProcess::NotRunning) {
        QEventLoop loop;
        QObject::connect(child.get(), &QProcess::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(options.timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    Test::ChildResult result;
    // Still running here means the timer ended the loop. The exit code then says nothing, and the
    // deleter kills the child when this function returns.
    result.timedOut = child->state() != QProcess::NotRunning;
    result.exitCode = child->exitCode();
    result.out = child->readAllStandardOutput();
    result.err = child->readAllStandardError();
    return result;
}

// Child: listens on the name and echoes until killed.
int childListen(const QStringList &args)
{
    // Exit code 2 stands for a failed listen; in that case "ready" is not printed and
    // startListener gives up as soon as the child is gone.
    LocalServer server;
    serveEcho(&server);
    if (!server.listen(args.value(0)))
        return 2;
    // Printed after listen() has succeeded, because startListener takes this line as the sign that
    // clients can connect.
    Test::printLine("ready");
    // Ends the child by itself after 30 seconds, in case the parent died without killing it.
    QTimer::singleShot(30000, qApp, &QCoreApplication::quit);
    return QCoreApplication::exec();
}

// Child: prints the default service socket path.
int childSocketPath(const QStringList &)
{
    // Runs as a process of its own so that defaultSocketPath() can hand it a different TMPDIR and
    // XDG_RUNTIME_DIR without changing the environment of the tests.
    Test::printLine(ClientIPC::defaultServiceSocketPath().toUtf8());
    return 0;
}

// Child: connects through LocalClientIPC and sends one request.
// Exit 0: no answer (refused or dropped), 1: answered, 3: nothing happened.
int childClient(const QStringList &args)
{
    LocalClientIPC client;
    client.setEndpoint({QStringLiteral("localsocket"), args.value(0), QString()});
    QStringList errors;
    QObject::connect(&client, &IIPC::errorOccurred, [&errors](const QString &e) { errors << e; });
    // A refusal and a later drop both exit with 0. The first word printed, "refused" or
    // "disconnected", tells the test at which stage the client was turned away.
    if (!client.connectToServer(3000ms)) {
        Test::printLine("refused: " + errors.join(QStringLiteral(" | ")).toUtf8());
        return 0;
    }
    // Keeps the value 3 if the 10-second timer ends the loop before an answer or a disconnect
    // does.
    int outcome = 3;
    QEventLoop loop;
    QObject::connect(&client, &IIPC::receivedMessage, &loop, [&] { outcome = 1; loop.quit(); });
    QObject::connect(&client, &IIPC::disconnected, &loop, [&] { outcome = 0; loop.quit(); });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    // Sent after both handlers are connected, so neither a quick answer nor a quick disconnect can
    // be missed.
    client.sendMessage(JsonRPCMessage::request(QStringLiteral("settings/get"), {}));
    loop.exec();
    Test::printLine(outcome == 1 ? "answer" : outcome == 0 ? "disconnected" : "timeout");
    return outcome;
}

// Child: like childClient, over a bare QLocalSocket that makes no checks of its own.
int childRawClient(const QStringList &args)
{
    // Without the client library's own check of the server's account, whatever turns this client
    // away is the server or the file permissions.
    QLocalSocket socket;
    socket.connectToServer(args.value(0));
    if (!socket.waitForConnected(3000)) {
        Test::printLine("refused: " + socket.errorString().toUtf8());
        return 0;
    }
    // Written straight to the socket in the normal framing, so a server that accepted this client
    // would answer it.
    socket.write(packet("JSON", JsonRPCMessage::request(QStringLiteral("m"), {}).serialize()));
    socket.flush();
    // There is no event loop here, so the socket is polled: 100 rounds of up to 100 ms give about
    // 10 seconds before "timeout".
    for (int i = 0; i < 100; ++i) {
        // Data is looked at before the state, so an answer followed at once by a disconnect still
        // counts as an answer.
        if (socket.bytesAvailable() > 0) {
            Test::printLine("answer");
            return 1;
        }
        if (socket.state() == QLocalSocket::UnconnectedState) {
            Test::printLine("disconnected");
            return 0;
        }
        socket.waitForReadyRead(100);
    }
    Test::printLine("timeout");
    return 3;
}

// A message of a type of its own that counts its destructions.
class CountedMessage : public ClientIPC::IMessage
{
public:
    // The counter belongs to the command that made the message and has to outlive it, since the
    // destructor writes to it.
    CountedMessage(const QByteArray &type, const QByteArray &payload, int *destroyed)
        : m_type(type), m_payload(payload), m_destroyed(destroyed)
    {
    }
    ~CountedMessage() override { ++*m_destroyed; }
    QByteArray serialize() const override { return m_payload; }
    void deserialize(const QByteArray &bytes) override { m_payload = bytes; }
    QByteArray type() const override { return m_type; }

private:
    QByteArray m_type;
    QByteArray m_payload;
    int *m_destroyed;
};

// A command whose message is a CountedMessage, or none when its type is empty.
class TestCommand : public ClientIPC::IClientCommand
{
public:
    // Both counters are mutable because toMessage() is const. The command must outlive the
    // messages it hands out, as they hold a pointer to `destroyed`.
    TestCommand(const QByteArray &type, const QByteArray &payload) : type(type), payload(payload) {}
    ClientIPC::IMessage *toMessage() const override
    {
        // Counted before the type is looked at, so a request that yields no message is counted
        // too.
        ++asked;
        // The caller owns the new message. Comparing `asked` with `destroyed` shows whether the
        // code that sent it also deleted it.
        return type.isEmpty() ? nullptr : new CountedMessage(type, payload, &destroyed);
    }

    QByteArray type;
    QByteArray payload;
    mutable int asked = 0;
    mutable int destroyed = 0;
};

} // namespace

// QtTest runs the slots in the order they are declared, and a slot named with _data supplies the
// rows for the one it is named after. The check macros return from the function when they fail, so
// cleanup that must happen regardless is left to destructors and scope guards.
class TestTransport : public QObject
{
    Q_OBJECT

    // A client connected to `server`, with the server side's connection.
    struct Connected
    {
        std::unique_ptr<LocalClientIPC> client;
        // The server side owns and deletes this object. The guarded pointer turns null when that
        // happens, which tests use to see that a connection was really destroyed.
        QPointer<IIPC> server;
    };

    // A failure is reported by leaving `server` null, so callers check that member. The client is
    // handed over in the result, and dropping the result ends the connection.
    Connected connectClient(LocalServer &server, const QString &name)
    {
        Connected result;
        // Created before the client connects, so an acceptance during connectToServer() is counted
        // as well.
        QSignalSpy accepted(&server, &ServerIPC::ServerBase::newServerConnection);
        result.client = std::make_unique<LocalClientIPC>();
        result.client->setEndpoint({QStringLiteral("localsocket"), name, QString()});
        if (!result.client->connectToServer(5000ms))
            return result;
        // wait() returns true only for a further signal. If the acceptance was already recorded,
        // waiting would run into the timeout, hence the check for an empty spy first.
        if (accepted.isEmpty() && !accepted.wait(5000))
            return result;
        result.server = accepted.takeFirst().at(0).value<IIPC *>();
        return result;
    }

private slots:
    void initTestCase()
    {
        // The packet trace is one line per message: too much for the bulk test's output.
        QLoggingCategory::setFilterRules(QStringLiteral("orvo.installer.service.ipc.debug=false"));
    }

    // Sends a large batch without pausing for answers, to show that nothing is lost, repeated or
    // reordered when much data is queued in both directions.
    void tenThousandMessagesEachWay()
    {
        LocalServer server;
        QList<JsonRPCMessage> atServer;
        serveEcho(&server, &atServer);
        QVERIFY(server.listen(QStringLiteral("bulk")));

        LocalClientIPC client;
        client.setEndpoint({QStringLiteral("localsocket"), QStringLiteral("bulk"), QString()});
        QList<JsonRPCMessage> atClient;
        QStringList types;
        connect(&client, &IIPC::receivedMessage, this,
                [&](const QByteArray &payload, const QString &type) {
                    JsonRPCMessage message;
                    message.deserialize(payload);
                    atClient.append(message);
                    // Adds a type only when it differs from the one before. A list holding the
                    // single entry "JSON" at the end therefore proves that all 10000 answers had
                    // that type.
                    if (types.isEmpty() || types.last() != type)
                        types.append(type);
                });
        QVERIFY(client.connectToServer(5000ms));

        constexpr int count = 10000;
        // With 200 characters in each message the padding alone adds up to 2,000,000 bytes each
        // way, so the stream is cut into reads at places unrelated to packet borders.
        const QString padding(200, QLatin1Char('p'));
        for (int i = 0; i < count; ++i)
            client.sendMessage(JsonRPCMessage::request(
                QStringLiteral("packages/list"), QJsonObject{{"n", i}, {"pad", padding}},
                QString::number(i)));

        QTRY_COMPARE_WITH_TIMEOUT(atClient.size(), count, 60000);
        // Needs no waiting: the echo stores a request before it answers it, so once the client has
        // 10000 answers the server has seen 10000 requests.
        QCOMPARE(atServer.size(), count);
        // The position in the list must equal the id, which was the loop counter when sending. A
        // swapped pair would fail here even though the counts match.
        for (int i = 0; i < count; ++i) {
            QCOMPARE(atServer.at(i).id(), QString::number(i));
            QCOMPARE(atServer.at(i).params().toObject().value("pad").toString(), padding);
            QCOMPARE(atClient.at(i).id(), QString::number(i));
            QCOMPARE(atClient.at(i).result().toObject().value("n").toInt(), i);
        }
        QCOMPARE(types, QStringList{QStringLiteral("JSON")});
    }

    // A stream socket keeps no message borders, so the reader has to cut packets out of whatever
    // bytes have arrived. The raw client decides exactly which bytes go out in one write.
    void packetsSplitOrJoinedInTheStream()
    {
        LocalServer server;
        QSignalSpy accepted(&server, &ServerIPC::ServerBase::newServerConnection);
        QVERIFY(server.listen(QStringLiteral("stream")));
        QLocalSocket raw;
        raw.connectToServer(QStringLiteral("stream"));
        QVERIFY(raw.waitForConnected(5000));
        // The kernel completes the client's connect before the server has accepted it. The server
        // does that when the event loop runs, which this wait provides.
        QVERIFY(accepted.wait(5000));
        IIPC *connection = accepted.at(0).at(0).value<IIPC *>();
        QSignalSpy received(connection, &IIPC::receivedMessage);

        // Two messages in one write: both, in order.
        raw.write(packet("JSON", R"({"id":"1"})") + packet("JSON", R"({"id":"2"})"));
        QTRY_COMPARE(received.size(), 2);
        QCOMPARE(received.at(0).at(0).toByteArray(), QByteArray(R"({"id":"1"})"));
        QCOMPARE(received.at(1).at(0).toByteArray(), QByteArray(R"({"id":"2"})"));
        QCOMPARE(received.at(1).at(1).toString(), QStringLiteral("JSON"));

        // One message in two parts: once, after the second part.
        const QByteArray third = packet("JSON", R"({"id":"3"})");
        // Seven bytes are the 4-byte length and "JSO", so the length is known but the packet, 19
        // bytes in all, is not complete. The other 12 follow below.
        raw.write(third.left(7));
        // Waits until the bytes have arrived and also shows that the reader leaves an incomplete
        // packet in the device instead of consuming part of it.
        QTRY_COMPARE(connection->device()->bytesAvailable(), 7);
        QCOMPARE(received.size(), 2);
        raw.write(third.mid(7));
        QTRY_COMPARE(received.size(), 3);
        QCOMPARE(received.at(2).at(0).toByteArray(), QByteArray(R"({"id":"3"})"));
        // Nothing may be left behind, or the next packet would be read from the wrong position.
        QCOMPARE(connection->device()->bytesAvailable(), 0);
    }

    void connectOutcomes()
    {
        // An empty endpoint name means the default socket.
        LocalServer server;
        QSignalSpy accepted(&server, &ServerIPC::ServerBase::newServerConnection);
        QVERIFY(server.listen(defaultServiceSocketPath()));
        LocalClientIPC client;
        QSignalSpy connectedSpy(&client, &IIPC::connected);
        QSignalSpy errors(&client, &IIPC::errorOccurred);
        // No endpoint was set on this client, so reaching the server shows that both sides work
        // out the same default path.
        QVERIFY(client.connectToServer(5000ms));
        QVERIFY(client.isConnected());
        QCOMPARE(connectedSpy.size(), 1);
        QVERIFY(accepted.wait(5000));

        // Connecting again while connected changes nothing and says nothing.
        QSignalSpy disconnectedSpy(&client, &IIPC::disconnected);
        QVERIFY(client.connectToServer(5000ms));
        QVERIFY(client.isConnected());
        // Gives pending events the chance to arrive. Without it the counts below could look right
        // just because a second accept or a signal had not been delivered yet.
        QCoreApplication::processEvents();
        QCOMPARE(connectedSpy.size(), 1);
        QCOMPARE(disconnectedSpy.size(), 0);
        QCOMPARE(errors.size(), 0);
        QCOMPARE(accepted.size(), 1);
        QCOMPARE(server.connections().size(), 1);

        // Leaving and coming back.
        client.disconnectFromServer();
        QVERIFY(!client.isConnected());
        QCOMPARE(disconnectedSpy.size(), 1);
        // The client knows of the disconnect at once, but the server hears of it through its
        // socket and removes the connection when the loop runs.
        QTRY_VERIFY(server.connections().isEmpty());
        QVERIFY(client.connectToServer(5000ms));
        QTRY_COMPARE(server.connections().size(), 1);

        // Nobody listening.
        LocalClientIPC lonely;
        lonely.setEndpoint({QStringLiteral("localsocket"), QStringLiteral("nobody-here"), {}});
        QSignalSpy lonelyErrors(&lonely, &IIPC::errorOccurred);
        QSignalSpy lonelyConnected(&lonely, &IIPC::connected);
        QVERIFY(!lonely.connectToServer(1000ms));
        QVERIFY(!lonely.isConnected());
        // At least one error is required and not exactly one; the last must carry text that can be
        // shown to a user.
        QVERIFY(!lonelyErrors.isEmpty());
        QVERIFY(!lonelyErrors.last().at(0).toString().isEmpty());
        QCOMPARE(lonelyConnected.size(), 0);
    }

    // Calling listen() on a server that already listens must not disturb clients, whether the name
    // stays or changes.
    void listenAgain()
    {
        LocalServer server;
        QVERIFY(server.listen(QStringLiteral("again")));
        // The inode identifies the socket file. If listen() removed and bound it again, the path
        // would look the same but the number could change.
        const ino_t inode = inodeOf(socketFile(QStringLiteral("again")));
        QVERIFY(inode != 0);
        Connected first = connectClient(server, QStringLiteral("again"));
        QVERIFY(first.server);

        // Same name: nothing is touched.
        QVERIFY(server.listen(QStringLiteral("again")));
        QCOMPARE(inodeOf(socketFile(QStringLiteral("again"))), inode);
        QVERIFY(first.client->isConnected());
        QCOMPARE(server.connections().size(), 1);
        // The result is a temporary, so this client goes away at the end of the statement. The
        // waiting check that follows lets the server notice and get back to one connection.
        QVERIFY(connectClient(server, QStringLiteral("again")).server);

        // Another name: the old socket goes, the connections stay.
        QTRY_COMPARE(server.connections().size(), 1);
        QVERIFY(server.listen(QStringLiteral("moved")));
        QCOMPARE(server.serverName(), QStringLiteral("moved"));
        QVERIFY(!QFile::exists(socketFile(QStringLiteral("again"))));
        QVERIFY(first.client->isConnected());
        // The surviving entry must be the very object from before the move and not a replacement
        // for it.
        QCOMPARE(server.connections(), QList<IIPC *>{first.server.data()});
    }

    void listenFailureIsReported()
    {
        IpcWarnings warnings;
        LocalServer server;
        // The parent folder does not exist, so binding fails for a reason that removing a stale
        // socket could not cure.
        const QString name = QDir::tempPath() + QStringLiteral("/missing-dir/svc");
        QVERIFY(!server.listen(name));
        QVERIFY2(warnings.contains(QStringLiteral("Cannot listen to IPC socket \"%1\" :").arg(name)),
                 qPrintable(warnings.lines().join('\n')));
        QVERIFY(warnings.contains(QStringLiteral("- check socket directory permissions")));
        // After a failed listen() the server must not claim a name it does not hold.
        QCOMPARE(server.serverName(), QString());
    }

    // Both rows leave a socket file with nobody behind it: one from a process that was killed
    // while listening, one from a socket that was bound but never listened.
    void staleSocketIsReplaced_data()
    {
        QTest::addColumn<bool>("fromKilledProcess");
        QTest::newRow("left by a killed listener") << true;
        QTest::newRow("bound and closed") << false;
    }

    void staleSocketIsReplaced()
    {
        QFETCH(bool, fromKilledProcess);
        const QString name = QStringLiteral("stale");
        const QString path = socketFile(name);
        if (fromKilledProcess) {
            Child child = startListener(name);
            QVERIFY(QFile::exists(path));
            child->kill(); // SIGKILL: the listener has no chance to remove its socket
            QVERIFY(child->waitForFinished(5000));
        } else {
            // Closing a bound Unix socket does not remove its file, so this leaves a stale one
            // without starting a process.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            QVERIFY(fd >= 0);
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            const QByteArray encoded = QFile::encodeName(path);
            // Cuts a path that is too long for sun_path and ends it with a zero byte, so the
            // address never runs past the array.
            qstrncpy(address.sun_path, encoded.constData(), sizeof(address.sun_path));
            QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
            ::close(fd);
        }
        QVERIFY(QFile::exists(path));

        IpcWarnings warnings;
        LocalServer server;
        serveEcho(&server);
        QVERIFY(server.listen(name));
        // Comparing the whole list shows that the retry succeeded on the first go: one warning
        // about the stale socket and no message about a failure after it.
        QCOMPARE(warnings.lines(),
                 QStringList{
                     QStringLiteral("IPC socket \"stale\" is in use, removing stale socket and retrying...")});
        QCOMPARE(server.serverName(), name);
        // A name in the server object is not enough. The new socket must also accept a client.
        QVERIFY(connectClient(server, name).server);
    }

    void listenLeavesWhatIsNotASocket_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("regular file") << QStringLiteral("file");
        QTest::newRow("empty regular file") << QStringLiteral("empty");
        QTest::newRow("folder") << QStringLiteral("folder");
        QTest::newRow("link to a file") << QStringLiteral("link");
        QTest::newRow("dangling link") << QStringLiteral("dangling");
    }

    // Clearing a stale socket means deleting a file, so listen() must make sure the path really is
    // a socket. Here the path holds something else, and the test checks that it survives
    // unchanged.
    void listenLeavesWhatIsNotASocket()
    {
        QFETCH(QString, kind);
        const QString name = QStringLiteral("taken-") + kind;
        const QString path = socketFile(name);
        // Used by the two link rows. For "dangling" the target is not created, so the link points
        // at nothing.
        const QString target = path + QStringLiteral(".target");
        const QByteArray content("someone's data\n");
        if (kind == QLatin1String("file")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        } else if (kind == QLatin1String("empty")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkdir(path));
        } else {
            if (kind == QLatin1String("link")) {
                QFile file(target);
                QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
            }
            QVERIFY(QFile::link(target, path));
        }
        // lstat describes the link itself. Following it would fail for the dangling link and would
        // describe the target in the other link row.
        struct stat before;
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &before), 0);

        IpcWarnings warnings;
        LocalServer server;
        QVERIFY(!server.listen(name));
        QCOMPARE(server.serverName(), QString());
        QCOMPARE(warnings.lines(),
                 QStringList{QStringLiteral("Cannot listen to IPC socket \"%1\" : \"%2\" exists and "
                                            "is not a socket, leaving it in place")
                                 .arg(name, path)});

        struct stat after;
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &after), 0);
        // The same inode and mode show that the entry was neither replaced nor given other
        // permissions or another file type.
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_mode, before.st_mode);
        if (kind == QLatin1String("file"))
            QCOMPARE(Test::readFile(path), content);
        if (kind == QLatin1String("link"))
            QCOMPARE(Test::readFile(target), content);
        // The attempt to listen must not have created a file through the link either.
        if (kind == QLatin1String("dangling"))
            QVERIFY(!QFile::exists(target));
    }

    // The counterpart to the stale socket: here a process does answer at the name, so the second
    // server has to give up and leave the file alone.
    void liveListenerIsKept()
    {
        const QString name = QStringLiteral("live");
        const QString path = socketFile(name);
        Child child = startListener(name);
        const ino_t inode = inodeOf(path);
        QVERIFY(inode != 0);

        IpcWarnings warnings;
        LocalServer server;
        QVERIFY(!server.listen(name));
        // Only the start and the end of the warning are compared; the text between them is left
        // open.
        QCOMPARE(warnings.lines().size(), 1);
        QVERIFY(warnings.lines().at(0).startsWith(QStringLiteral("IPC socket \"live\"")));
        QVERIFY(warnings.lines().at(0).endsWith(
            QStringLiteral("- another service instance is likely running")));
        QVERIFY(!warnings.contains(QStringLiteral("removing stale socket")));
        QCOMPARE(server.serverName(), QString());
        QCOMPARE(inodeOf(path), inode);

        // The other instance still serves its clients.
        LocalClientIPC client;
        client.setEndpoint({QStringLiteral("localsocket"), name, QString()});
        QSignalSpy answers(&client, &IIPC::receivedMessage);
        QVERIFY(client.connectToServer(5000ms));
        client.sendMessage(JsonRPCMessage::request(QStringLiteral("m"), 1, QStringLiteral("x")));
        QVERIFY(answers.wait(5000));
        QVERIFY(child->state() == QProcess::Running);
    }

    // The service of this process is reached through socket pairs that have no name: its
    // front end never connects by a name, so a listener of the account at any name the
    // endpoint could stand for (the default socket, the name as a path in the temporary
    // folder, that path in the runtime folder) is never reached, whether the service runs
    // or not; and serving it leaves no file behind. Each connect gets a pair of its own.
    void inProcessServiceHasNoName()
    {
        const QString name = ClientIPC::inProcessServiceName();
        const QString runtime = Test::IsolatedEnvironment::current().runtime();
        // QLocalServer does not create folders, so the one for the default socket has to exist
        // before a listener can be put there.
        QDir().mkpath(QFileInfo(defaultServiceSocketPath()).absolutePath());
        const QStringList takenNames{defaultServiceSocketPath(), QDir::tempPath() + QLatin1Char('/') + name,
                                     runtime + QLatin1Char('/') + name};
        std::vector<std::unique_ptr<QLocalServer>> others;
        for (const QString &taken : takenNames) {
            auto other = std::make_unique<QLocalServer>();
            QVERIFY2(other->listen(taken), qPrintable(taken + QStringLiteral(": ") + other->errorString()));
            others.push_back(std::move(other));
        }
        // Polls without waiting. `reached` stands last in the expression so that the remaining
        // listeners are still polled after one hit; with it first, the test would stop looking at
        // them.
        const auto reachedOthers = [&others] {
            bool reached = false;
            for (const auto &other : others)
                reached = other->waitForNewConnection(0) || other->hasPendingConnections() || reached;
            return reached;
        };
        // QDir leaves sockets out unless System is given, and it is sockets that this test looks
        // for.
        const auto filesIn = [](const QString &folder) {
            return QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
        };
        // Both listings are taken after the decoy listeners were bound, so their files appear
        // before and after alike and only additions by the service would make a difference.
        const QStringList tmpBefore = filesIn(QDir::tempPath());
        const QStringList runtimeBefore = filesIn(runtime);

        // Nothing is served in this process yet: the connect fails, and goes nowhere else.
        {
            LocalClientIPC client;
            client.setEndpoint({QStringLiteral("localsocket"), name, QString()});
            QSignalSpy errors(&client, &IIPC::errorOccurred);
            QVERIFY(!client.connectToServer(2000ms));
            // Exactly one error with the specific text shows that the client recognised the name
            // and did not try it as an ordinary socket path first.
            QCOMPARE(errors.size(), 1);
            QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("The installation service of this process is not running"));
        }
        QVERIFY(!reachedOthers());

        LocalServer server;
        serveEcho(&server);
        // What is published is a function that opens a new connection and returns the client's
        // descriptor. It refers to `server`, so it must be withdrawn while the server still
        // exists.
        QVERIFY(ClientIPC::publishInProcessService([&server] { return server.openInProcessConnection(); }));
        // Declared after the server and therefore destroyed before it, also when a check below
        // returns early.
        const auto withdraw = qScopeGuard([] { ClientIPC::withdrawInProcessService(); });
        // Only one service of this process at a time.
        QVERIFY(!ClientIPC::publishInProcessService([] { return -1; }));
        // The second round shows that the service can be reached again after a client has left.
        // The round number travels as params and returns as the result, so each answer belongs to
        // its own round.
        for (int round = 0; round < 2; ++round) {
            LocalClientIPC client;
            client.setEndpoint({QStringLiteral("localsocket"), name, QString()});
            QSignalSpy answers(&client, &IIPC::receivedMessage);
            QVERIFY(client.connectToServer(2000ms));
            QVERIFY(client.isConnected());
            client.sendMessage(JsonRPCMessage::request(QStringLiteral("m"), round, QStringLiteral("r")));
            QVERIFY(answers.wait(5000));
            JsonRPCMessage answer;
            answer.deserialize(answers.at(0).at(0).toByteArray());
            QCOMPARE(answer.result().toInt(), round);
            QCOMPARE(server.connections().size(), 1);
            client.disconnectFromServer();
            QTRY_VERIFY(server.connections().isEmpty());
        }
        QVERIFY(!reachedOthers());
        // The server never called listen(), so it has no name even though it has served two
        // clients.
        QCOMPARE(server.serverName(), QString());
        QCOMPARE(filesIn(QDir::tempPath()), tmpBefore);
        QCOMPARE(filesIn(runtime), runtimeBefore);
    }

    // A server that goes before its in-process connection was taken up closes the end.
    void inProcessConnectionOfAServerThatWent()
    {
        // The server goes out of scope before the event loop could run, so its own end of the pair
        // has not been put to use yet.
        int end = -1;
        {
            LocalServer server;
            end = server.openInProcessConnection();
            QVERIFY(end >= 0);
        }
        char byte = 0;
        // Reading 0 bytes from a stream socket means the peer has closed. MSG_DONTWAIT makes an
        // end that is still open fail with -1 instead of blocking the test.
        QCOMPARE(::recv(end, &byte, 1, MSG_DONTWAIT), ssize_t(0)); // the other end is closed
        ::close(end);
    }

    void closeDropsEveryConnection()
    {
        LocalServer server;
        QVERIFY(server.listen(QStringLiteral("closing")));
        Connected a = connectClient(server, QStringLiteral("closing"));
        Connected b = connectClient(server, QStringLiteral("closing"));
        QVERIFY(a.server && b.server);
        QCOMPARE(server.connections().size(), 2);
        // The spies are attached before close(), since the connections start to go away with that
        // call.
        QSignalSpy aGone(a.server.data(), &IIPC::disconnected);
        QSignalSpy bGone(b.server.data(), &IIPC::disconnected);
        QSignalSpy clientGone(a.client.get(), &IIPC::disconnected);

        server.close();
        // The list is empty as soon as close() returns, while the objects live on until the event
        // loop deletes them. Code that was called by a connection can therefore finish before the
        // object disappears.
        QVERIFY(server.connections().isEmpty());
        QVERIFY(a.server && b.server); // deleted later, not under the caller's feet
        // Unlike a failed listen(), close() keeps the name although the socket file is gone.
        QCOMPARE(server.serverName(), QStringLiteral("closing"));
        QVERIFY(!QFile::exists(socketFile(QStringLiteral("closing"))));
        QTRY_COMPARE(aGone.size(), 1);
        QTRY_COMPARE(bGone.size(), 1);
        QTRY_VERIFY(a.server.isNull());
        QTRY_VERIFY(b.server.isNull());
        QTRY_COMPARE(clientGone.size(), 1);
    }

    // Withdrawing takes the name away first and then every connection already waiting;
    // the next server at the name keeps its socket when the withdrawn one closes.
    void withdrawKeepsWhoWaitsAndLeavesTheName()
    {
        const QString name = QStringLiteral("withdrawn");
        const QString path = socketFile(name);
        LocalServer server;
        serveEcho(&server);
        QVERIFY(server.listen(name));
        QSignalSpy accepted(&server, &ServerIPC::ServerBase::newServerConnection);
        std::vector<std::unique_ptr<LocalClientIPC>> waiting;
        for (int i = 0; i < 2; ++i) {
            waiting.push_back(std::make_unique<LocalClientIPC>());
            waiting.back()->setEndpoint({QStringLiteral("localsocket"), name, QString()});
            QVERIFY(waiting.back()->connectToServer(5000ms));
        }
        // The clients are connected as far as the kernel is concerned but wait in the listen
        // queue, because no event loop has run since. That is the state withdraw() must not lose.
        QCOMPARE(accepted.size(), 0);

        // The return value is the number of waiting connections taken up. They are announced
        // during the call itself, so the spy has both without another turn of the event loop.
        QCOMPARE(server.withdraw(), 2);
        QCOMPARE(accepted.size(), 2);
        QCOMPARE(server.connections().size(), 2);
        QVERIFY(!QFile::exists(path));
        // With nothing left to withdraw, a second call does nothing and returns 0.
        QCOMPARE(server.withdraw(), 0);
        LocalClientIPC late;
        late.setEndpoint({QStringLiteral("localsocket"), name, QString()});
        // The file is gone, so a client that comes after the withdrawal cannot get in while the
        // earlier two stay connected.
        QVERIFY(!late.connectToServer(1000ms));

        // The connections taken up work both ways.
        QSignalSpy echoed(waiting.front().get(), &IIPC::receivedMessage);
        waiting.front()->sendMessage(JsonRPCMessage::request(QStringLiteral("m"), 1, QStringLiteral("x")));
        QVERIFY(echoed.wait(5000));

        // A server that comes next gets the name, and keeps it when this one closes.
        LocalServer next;
        IpcWarnings warnings;
        QVERIFY(next.listen(name));
        // No warning means the new server found the path free and did not have to clear a stale
        // socket.
        QCOMPARE(warnings.lines(), QStringList());
        const ino_t inode = inodeOf(path);
        // The withdrawn server still carries the same name. Removing the file at that path now
        // would cut off the server that took it over, so the inode must stay what it was.
        server.close();
        QCOMPARE(inodeOf(path), inode);
        QVERIFY(connectClient(next, name).server);
    }

    void departedClientLeavesTheList()
    {
        LocalServer server;
        QVERIFY(server.listen(QStringLiteral("departure")));
        // A receiver that watches the connection's end finds it gone from the list already.
        QList<bool> listedAtDestruction;
        connect(&server, &ServerIPC::ServerBase::newServerConnection, this,
                [&](IIPC *connection) {
                    // The pointer is only compared with the list entries and not used as an
                    // object: when destroyed() is emitted, the parts of the derived class are
                    // already gone.
                    connect(connection, &QObject::destroyed, this, [&, connection] {
                        listedAtDestruction.append(server.connections().contains(connection));
                    });
                });
        Connected c = connectClient(server, QStringLiteral("departure"));
        QVERIFY(c.server);
        QSignalSpy gone(c.server.data(), &IIPC::disconnected);

        // Never connects anywhere else, whatever the wait.
        QSignalSpy connectedSpy(c.server.data(), &IIPC::connected);
        // On the server's side the connection already exists, so connectToServer() just reports
        // true. It must do so with a zero timeout as well and without emitting connected() again.
        QVERIFY(c.server->connectToServer(0ms));
        QVERIFY(c.server->connectToServer(1000ms));
        QCOMPARE(connectedSpy.size(), 0);
        QCOMPARE(server.connections().size(), 1);

        c.client->disconnectFromServer();
        QTRY_COMPARE(gone.size(), 1);
        QTRY_VERIFY(c.server.isNull());
        // One entry shows that the connection was destroyed exactly once, and false that the
        // server had taken it off the list by then.
        QCOMPARE(listedAtDestruction, QList<bool>{false});
        QVERIFY(server.connections().isEmpty());
    }

    void negativeLengthClosesTheConnection()
    {
        const QByteArray good = packet("JSON", R"({"id":"1"})");
        // ffffffff read as a signed 32-bit length is -1. No packet border can be found after that,
        // so the valid packet behind it must not be delivered.
        const QByteArray poison = QByteArray::fromHex("ffffffff") + packet("JSON", R"({"id":"2"})");

        // Service side.
        {
            IpcWarnings warnings;
            LocalServer server;
            QSignalSpy accepted(&server, &ServerIPC::ServerBase::newServerConnection);
            QVERIFY(server.listen(QStringLiteral("poison")));
            QLocalSocket raw;
            raw.connectToServer(QStringLiteral("poison"));
            QVERIFY(raw.waitForConnected(5000));
            QVERIFY(accepted.wait(5000));
            QPointer<IIPC> connection = accepted.at(0).at(0).value<IIPC *>();
            QSignalSpy received(connection.data(), &IIPC::receivedMessage);
            QSignalSpy gone(connection.data(), &IIPC::disconnected);
            // One write carries a good packet, the bad length and another good packet. The first
            // is delivered, the second closes the connection and the third is dropped, which makes
            // one message in all.
            raw.write(good + poison);
            QTRY_VERIFY(connection.isNull());
            QCOMPARE(received.size(), 1);
            QCOMPARE(gone.size(), 1);
            QVERIFY(server.connections().isEmpty());
            QVERIFY(warnings.contains(QStringLiteral("negative length")));
            QTRY_COMPARE(raw.state(), QLocalSocket::UnconnectedState);
        }

        // Client side.
        {
            IpcWarnings warnings;
            // A plain QLocalServer plays the service here, because it can write bytes that the
            // real one would not send.
            QLocalServer rawServer;
            QVERIFY(rawServer.listen(QStringLiteral("poison-client")));
            LocalClientIPC client;
            client.setEndpoint({QStringLiteral("localsocket"), QStringLiteral("poison-client"), {}});
            QSignalSpy received(&client, &IIPC::receivedMessage);
            QSignalSpy gone(&client, &IIPC::disconnected);
            QVERIFY(client.connectToServer(5000ms));
            QVERIFY(rawServer.waitForNewConnection(5000));
            // The peer socket is a child of rawServer and is deleted together with it.
            QLocalSocket *peer = rawServer.nextPendingConnection();
            peer->write(good + poison);
            QTRY_COMPARE(gone.size(), 1);
            QCOMPARE(received.size(), 1);
            QVERIFY(!client.isConnected());
            QVERIFY(warnings.contains(QStringLiteral("negative length")));
        }
    }

    void commandsAreSentAsTheirMessages()
    {
        LocalServer server;
        QVERIFY(server.listen(QStringLiteral("commands")));
        Connected c = connectClient(server, QStringLiteral("commands"));
        QVERIFY(c.server);
        QSignalSpy atServer(c.server.data(), &IIPC::receivedMessage);
        QSignalSpy atClient(c.client.get(), &IIPC::receivedMessage);

        // A command without a message sends nothing; the next one goes out alone.
        TestCommand none{QByteArray(), QByteArray()};
        TestCommand custom{"Custom", "payload\0with zero"};
        // Both directions are tried because client and server connections are different classes
        // behind the same interface. The casts give the list one common type.
        for (IIPC *side : {static_cast<IIPC *>(c.client.get()), static_cast<IIPC *>(c.server.data())}) {
            side->sendCommand(none);
            side->sendCommand(custom);
        }
        QTRY_COMPARE(atServer.size(), 1);
        QTRY_COMPARE(atClient.size(), 1);
        for (const QSignalSpy *spy : {&atServer, &atClient}) {
            QCOMPARE(spy->at(0).at(0).toByteArray(), QByteArray("payload\0with zero"));
            QCOMPARE(spy->at(0).at(1).toString(), QStringLiteral("Custom"));
        }
        // Once for each side. A second call to toMessage() for one send would create an extra
        // message and raise this count.
        QCOMPARE(none.asked, 2);
        QCOMPARE(custom.asked, 2);
        QCOMPARE(custom.destroyed, 2); // each message is the sender's to delete
        // Waits a moment longer for a stray packet, such as an empty one for the command without a
        // message, before the counts are compared again.
        QTest::qWait(50);
        QCOMPARE(atServer.size(), 1);
        QCOMPARE(atClient.size(), 1);
    }

    // Either end may go away while connected: the other end hears of it both ways.
    void droppedPeerIsReported_data()
    {
        QTest::addColumn<bool>("serverDrops");
        QTest::newRow("the service drops the client") << true;
        QTest::newRow("the client drops the service") << false;
    }

    void droppedPeerIsReported()
    {
        QFETCH(bool, serverDrops);
        LocalServer server;
        QVERIFY(server.listen(QStringLiteral("dropping")));
        Connected c = connectClient(server, QStringLiteral("dropping"));
        QVERIFY(c.server);
        // `left` is the end that stays and has to notice. The casts give both branches of the
        // condition the same type.
        IIPC *dropping = serverDrops ? static_cast<IIPC *>(c.server.data()) : c.client.get();
        IIPC *left = serverDrops ? c.client.get() : static_cast<IIPC *>(c.server.data());
        QSignalSpy errors(left, &IIPC::errorOccurred);
        QSignalSpy gone(left, &IIPC::disconnected);

        // Aborts the socket underneath the connection object, so the other side sees a peer that
        // vanished and not an orderly disconnectFromServer().
        qobject_cast<QLocalSocket *>(dropping->device())->abort();
        QTRY_COMPARE(gone.size(), 1);
        // The loss is reported once as an error with text and once as a disconnect, not
        // repeatedly.
        QCOMPARE(errors.size(), 1);
        QVERIFY(!errors.at(0).at(0).toString().isEmpty());
        if (serverDrops) {
            QVERIFY(!c.client->isConnected());
            // Sending on a dropped connection changes nothing and crashes nothing.
            c.client->sendMessage(JsonRPCMessage::notification(QStringLiteral("late"), {}));
        } else {
            // The server deletes a connection that was lost, while a client object belongs to its
            // creator and stays usable.
            QTRY_VERIFY(c.server.isNull());
            QVERIFY(server.connections().isEmpty());
        }
    }

    // Covers connection objects without a socket, first one built with none and then one whose
    // socket is deleted while it is in use. Each call has to cope with a null device.
    void serverConnectionWithoutSocket()
    {
        ServerIPC::LocalServerIPC bare(nullptr);
        QSignalSpy errors(&bare, &IIPC::errorOccurred);
        QVERIFY(!bare.device());
        QVERIFY(!bare.isConnected());
        QVERIFY(!bare.connectToServer(100ms));
        bare.disconnectFromServer();
        bare.sendMessage(JsonRPCMessage::notification(QStringLiteral("nowhere"), {}));
        TestCommand custom{"Custom", "x"};
        bare.sendCommand(custom);
        // The message is deleted although there was no socket to send it on, so a failed send does
        // not leak it.
        QCOMPARE(custom.destroyed, 1);
        bare.onReadyRead();
        bare.onErrorOccurred(QLocalSocket::UnknownSocketError);
        // One error in total: the direct call to onErrorOccurred() reports an empty text, and none
        // of the calls before it raised an error.
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), QString());

        // A socket that was destroyed under the connection.
        LocalServer server;
        QVERIFY(server.listen(QStringLiteral("socketless")));
        Connected c = connectClient(server, QStringLiteral("socketless"));
        QVERIFY(c.server);
        // The connection object does not own up-to-date knowledge by itself; device() has to turn
        // null when the socket is deleted, or the calls below would use freed memory.
        delete c.server->device();
        QVERIFY(!c.server->device());
        QVERIFY(!c.server->isConnected());
        c.server->sendMessage(JsonRPCMessage::notification(QStringLiteral("nowhere"), {}));
        c.server->disconnectFromServer();
    }

    // A peer that announces more than the maximum and keeps sending is cut off at the
    // header; nothing it sends after that piles up on our side.
    void oversizeAnnouncementClosesTheConnection()
    {
        constexpr qint32 limit = 4096;
        // The limit applies to the whole process, so both ends of the connections below are bound
        // by it. The guard puts the default back even if a check returns early, since later tests
        // share the setting.
        Core::setMaxPacketLength(limit);
        const auto restore = qScopeGuard([] { Core::setMaxPacketLength(Core::DefaultMaxPacketLength); });
        // "JSON" and its zero byte take 5 of the 4096 bytes, which leaves 4091 for the payload.
        // With the 4-byte length in front the packet has 4100 bytes.
        const QByteArray atLimit = packet("JSON", QByteArray(limit - 5, 'a'));
        QCOMPARE(atLimit.size(), 4 + limit);

        IpcWarnings warnings;
        LocalServer server;
        QSignalSpy accepted(&server, &ServerIPC::ServerBase::newServerConnection);
        QVERIFY(server.listen(QStringLiteral("oversize")));

        // A packet of exactly the maximum length still arrives.
        QLocalSocket fair;
        fair.connectToServer(QStringLiteral("oversize"));
        QVERIFY(fair.waitForConnected(5000));
        QVERIFY(accepted.wait(5000));
        // Taken out of the spy so that the entry read after the next wait belongs to the second
        // client.
        QPointer<IIPC> fairConnection = accepted.takeFirst().at(0).value<IIPC *>();
        QSignalSpy fairReceived(fairConnection.data(), &IIPC::receivedMessage);
        fair.write(atLimit);
        QTRY_COMPARE(fairReceived.size(), 1);
        QCOMPARE(fairReceived.at(0).at(0).toByteArray(), QByteArray(limit - 5, 'a'));
        QVERIFY(fairConnection);

        // One announcing almost 2 GiB, then sending on.
        QLocalSocket greedy;
        greedy.connectToServer(QStringLiteral("oversize"));
        QVERIFY(greedy.waitForConnected(5000));
        QVERIFY(accepted.wait(5000));
        QPointer<IIPC> connection = accepted.takeFirst().at(0).value<IIPC *>();
        QSignalSpy received(connection.data(), &IIPC::receivedMessage);
        QPointer<QIODevice> device = connection->device();
        qint64 mostBuffered = 0;
        // Records the largest amount that was waiting in the socket. The guarded pointer is
        // checked because the device can be destroyed while its readyRead() is still being
        // handled.
        connect(device.data(), &QIODevice::readyRead, this, [&] {
            if (device)
                mostBuffered = qMax(mostBuffered, device->bytesAvailable());
        });

        // The length is stored with its lowest byte first, so f0 ff ff 7f is 0x7ffffff0 or
        // 2147483632. It is positive and thus passes as a number, but it is far above the limit of
        // 4096.
        greedy.write(QByteArray::fromHex("f0ffff7f") + "JSON" + '\0' + QByteArray(1024, 'g'));
        qint64 sent = 4 + 5 + 1024;
        // Offers up to 64 * 4096 = 262144 further bytes and stops early once the server has hung
        // up. The short waits let the server, which shares this event loop, read and react.
        for (int i = 0; i < 64 && greedy.state() == QLocalSocket::ConnectedState; ++i) {
            greedy.write(QByteArray(limit, 'g'));
            greedy.waitForBytesWritten(100);
            sent += limit;
            QTest::qWait(5);
        }
        QTRY_VERIFY(connection.isNull());
        QTRY_COMPARE(greedy.state(), QLocalSocket::UnconnectedState);
        QCOMPARE(received.size(), 0);
        // A reader that waited for the announced packet would collect everything sent. Two limits,
        // 8192 bytes, leave room for what had arrived before the cut.
        QVERIFY2(mostBuffered <= 2 * limit,
                 qPrintable(QStringLiteral("%1 bytes buffered of %2 sent").arg(mostBuffered).arg(sent)));
        QVERIFY2(warnings.contains(QStringLiteral("announcing 2147483632 bytes, more than the limit "
                                                  "of 4096 bytes")),
                 qPrintable(warnings.lines().join('\n')));
        // Only the offender is dropped; the first client is still connected to the same server.
        QCOMPARE(server.connections(), QList<IIPC *>{fairConnection.data()});

        // The front end's side guards itself the same way.
        QLocalServer rawServer;
        QVERIFY(rawServer.listen(QStringLiteral("oversize-client")));
        LocalClientIPC client;
        client.setEndpoint({QStringLiteral("localsocket"), QStringLiteral("oversize-client"), {}});
        QSignalSpy clientReceived(&client, &IIPC::receivedMessage);
        QSignalSpy clientGone(&client, &IIPC::disconnected);
        QVERIFY(client.connectToServer(5000ms));
        QVERIFY(rawServer.waitForNewConnection(5000));
        QLocalSocket *peer = rawServer.nextPendingConnection();
        peer->write(atLimit);
        QTRY_COMPARE(clientReceived.size(), 1);
        QByteArray overLimit(4 + limit + 1, 'b'); // one byte over, built by hand
        // Writes 4097 into the first four bytes. The array holds 4 + 4097 = 4101 bytes, so the
        // packet is complete and is turned down for its length alone.
        qToLittleEndian<qint32>(limit + 1, overLimit.data());
        peer->write(overLimit);
        QTRY_COMPARE(clientGone.size(), 1);
        // Still the one packet at the limit; the one that is a byte longer closed the connection
        // without being delivered.
        QCOMPARE(clientReceived.size(), 1);
        QVERIFY(warnings.contains(QStringLiteral("announcing 4097 bytes")));
    }

    // A reply the framing cannot carry goes as an error reply with the request's id, so the
    // client ends with a clear error instead of waiting for ever; a reply at the limit and
    // the connection itself are unaffected.
    void overlongReplyBecomesAnError()
    {
        constexpr qint32 limit = 4096;
        Core::setMaxPacketLength(limit);
        const auto restore = qScopeGuard([] { Core::setMaxPacketLength(Core::DefaultMaxPacketLength); });
        // Answers each request with a text of the length it asks for.
        LocalServer server;
        connect(&server, &ServerIPC::ServerBase::newServerConnection, this, [](IIPC *connection) {
            connect(connection, &IIPC::receivedMessage, connection, [connection](const QByteArray &payload, const QString &) {
                JsonRPCMessage request;
                request.deserialize(payload);
                // The request decides how long the answer gets, so one server can produce both a
                // reply that fits and one that does not.
                const int length = request.params().toObject().value("length").toInt();
                connection->sendMessage(
                    JsonRPCMessage::response(request.id(), QJsonObject{{"text", QString(length, QLatin1Char('x'))}}));
            });
        });
        QVERIFY(server.listen(QStringLiteral("overlong-reply")));
        LocalClientIPC client;
        client.setEndpoint({QStringLiteral("localsocket"), QStringLiteral("overlong-reply"), {}});
        QList<JsonRPCMessage> replies;
        connect(&client, &IIPC::receivedMessage, this, [&replies](const QByteArray &payload, const QString &) {
            JsonRPCMessage message;
            message.deserialize(payload);
            replies.append(message);
        });
        QVERIFY(client.connectToServer(5000ms));

        // The text alone is 4096 characters. With the JSON around it and the type in front, the
        // reply is certain to exceed the limit, while the request itself stays small.
        client.sendMessage(JsonRPCMessage::request(QStringLiteral("packages/list"), QJsonObject{{"length", limit}},
                                                   QStringLiteral("big")));
        client.sendMessage(JsonRPCMessage::request(QStringLiteral("packages/list"), QJsonObject{{"length", 100}},
                                                   QStringLiteral("small")));
        // Both replies come over the same connection and in order, so the one that was too long
        // neither closed the connection nor damaged the stream for the next.
        QTRY_COMPARE(replies.size(), 2);
        QCOMPARE(replies.at(0).id(), QStringLiteral("big"));
        // An error reply carries no result at all, which lets the client tell it from an answer
        // that is merely empty.
        QVERIFY(replies.at(0).result().isUndefined());
        QCOMPARE(replies.at(0).error().value("code").toInt(), 12000);
        QCOMPARE(replies.at(0).error().value("message").toString(),
                 QStringLiteral("The reply is larger than the 4096 bytes a message may hold and cannot be sent"));
        QCOMPARE(replies.at(1).id(), QStringLiteral("small"));
        QCOMPARE(replies.at(1).result().toObject().value("text").toString(), QString(100, QLatin1Char('x')));
    }

    // The socket folder must be reachable by uid 65534: absolute path, 0755 folders.
    void otherUsersCannotReachTheService()
    {
        const QString dir = Test::IsolatedEnvironment::current().root() + QStringLiteral("/sock");
        QVERIFY(QDir().mkpath(dir));
        // mkpath() is subject to the umask, so the mode is set explicitly. Without search
        // permission on the folder the other account would fail there and the socket's own checks
        // would not be tested.
        QCOMPARE(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
        const QString name = dir + QStringLiteral("/service");

        LocalServer server;
        serveEcho(&server);
        QSignalSpy accepted(&server, &ServerIPC::ServerBase::newServerConnection);
        QVERIFY(server.listen(name));
        struct stat info;
        QCOMPARE(::lstat(QFile::encodeName(name).constData(), &info), 0);
        // The group and all others have no rights on the socket. Connecting to a Unix socket needs
        // write permission on its file, so they are turned away by the system.
        QCOMPARE(info.st_mode & 0777, mode_t(0700));

        Test::ChildOptions nobody;
        nobody.asNobody = true;
        nobody.timeoutMs = 20000;

        // The socket's own permissions keep the other account out.
        Test::ChildResult result = runChildServing(QStringLiteral("client"), {name}, nobody);
        QVERIFY2(result.exitCode == 0 && result.out.startsWith("refused"),
                 result.out + result.err);

        // With the file opened up, the peer check refuses the connection itself.
        IpcWarnings warnings;
        // Opens the first barrier on purpose, because the check of the peer's user id is not
        // reached while the file permissions already refuse the connection.
        QCOMPARE(::chmod(QFile::encodeName(name).constData(), 0777), 0);
        result = runChildServing(QStringLiteral("raw"), {name}, nobody);
        // At this stage the connect itself succeeds and the server then hangs up, so the child
        // prints "disconnected" and not "refused".
        QVERIFY2(result.exitCode == 0 && result.out.startsWith("disconnected"),
                 result.out + result.err);
        QTRY_VERIFY2(warnings.contains(QStringLiteral("from user id 65534")),
                     qPrintable(warnings.lines().join('\n')));

        // The client library's transport also refuses a server of another account.
        result = runChildServing(QStringLiteral("client"), {name}, nobody);
        // Here the client's check speaks first: it sees that the server runs as user id 0, which
        // is not its own. The test therefore has to run as root.
        QVERIFY2(result.exitCode == 0 && result.out.startsWith("refused")
                     && result.out.contains("served by user id 0"),
                 result.out + result.err);

        QCoreApplication::processEvents();
        // None of the rejected attempts may have been announced as a connection, not even briefly.
        QCOMPARE(accepted.size(), 0);
        QVERIFY(server.connections().isEmpty());

        // Our own account is still welcome.
        QVERIFY(connectClient(server, name).server);
    }

    // The default socket is in the user's private runtime folder, never in the shared
    // temp folder: the system's runtime folder, else Qt's one below the temp folder, else
    // (when that one belongs to someone else) a private folder of our own.
    void defaultSocketPath_data()
    {
        QTest::addColumn<QString>("runtimeFolder"); // empty: XDG_RUNTIME_DIR unset
        QTest::addColumn<int>("qtFolderOwner");     // of <temp>/runtime-<user>, -1: absent
        QTest::addColumn<QString>("expectedFolder"); // below the temp folder, or absolute
        // The rows follow the order of preference. A set XDG_RUNTIME_DIR wins, without it Qt's
        // <temp>/runtime-root is used, and if that belongs to another account the choice falls on
        // orvoclient-0, where 0 is the user id.
        QTest::newRow("runtime folder") << "run" << -1 << "run";
        QTest::newRow("no runtime folder") << "" << -1 << "runtime-root";
        QTest::newRow("Qt's folder owned by another account") << "" << int(Test::NobodyUid)
                                                                << "orvoclient-0";
    }

    void defaultSocketPath()
    {
        QFETCH(QString, runtimeFolder);
        QFETCH(int, qtFolderOwner);
        QFETCH(QString, expectedFolder);
        // "runtime-root" contains the user's name and "orvoclient-0" the user's id, and chown() to
        // another account needs root as well.
        if (::geteuid() != 0)
            QSKIP("The folder names below assume the tests run as root");
        // Gives each row a new temporary folder, sp1, sp2 and so on, so that no row finds a folder
        // made by the one before.
        static int round = 0;
        const QString temp = Test::IsolatedEnvironment::current().root()
            + QStringLiteral("/sp%1").arg(++round);
        QVERIFY(QDir().mkpath(temp));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TMPDIR"), temp);
        if (runtimeFolder.isEmpty()) {
            environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        } else {
            QVERIFY(QDir().mkpath(temp + QLatin1Char('/') + runtimeFolder));
            // A runtime folder has to be private to its owner, so the mode is narrowed to 0700 and
            // does not depend on the umask.
            QVERIFY(QFile::setPermissions(temp + QLatin1Char('/') + runtimeFolder,
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), temp + QLatin1Char('/') + runtimeFolder);
        }
        if (qtFolderOwner >= 0) {
            const QByteArray qtFolder = QFile::encodeName(temp + QStringLiteral("/runtime-root"));
            // Created with the right mode and then given away, so the owner is the only thing
            // wrong with it.
            QCOMPARE(::mkdir(qtFolder.constData(), 0700), 0);
            QCOMPARE(::chown(qtFolder.constData(), uid_t(qtFolderOwner), gid_t(qtFolderOwner)), 0);
        }
        Test::ChildOptions options;
        options.environment = environment;
        // The blocking variant is enough here, since the child only prints a path and needs
        // nothing from this process.
        const Test::ChildResult result = Test::runChild(QStringLiteral("socketpath"), {}, options);
        QCOMPARE(result.exitCode, 0);
        const QString folder = temp + QLatin1Char('/') + expectedFolder;
        QCOMPARE(QString::fromUtf8(result.out.trimmed()), folder + QStringLiteral("/orvoclient_socket"));
        struct stat info;
        // In the last two rows nothing created the expected folder beforehand, so its existence
        // shows that asking for the path also makes the folder.
        QCOMPARE(::lstat(QFile::encodeName(folder).constData(), &info), 0);
        // The mask 07777 includes the set-id and sticky bits, so the mode must be exactly 0700
        // with no extra bit.
        QCOMPARE(info.st_mode & 07777, mode_t(0700));
        QCOMPARE(info.st_uid, ::geteuid());
    }

    void clientRefusesServerOfAnotherUser_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::newRow("plain name") << QStringLiteral("nobody");
        // %1, %2 and %3 are the markers of QString::arg(). If the message were filled in step by
        // step, a path containing them would be damaged by the later replacements.
        QTest::newRow("placeholders in the name") << QStringLiteral("nob%1%2%3ody");
    }

    void clientRefusesServerOfAnotherUser()
    {
        QFETCH(QString, folder);
        const QString dir = Test::IsolatedEnvironment::current().root() + QLatin1Char('/') + folder;
        QVERIFY(QDir().mkpath(dir));
        const QByteArray encodedDir = QFile::encodeName(dir);
        // The listener runs as the other account and must be able to create its socket in this
        // folder; 0755 lets this process look inside.
        QCOMPARE(::chown(encodedDir.constData(), Test::NobodyUid, Test::NobodyUid), 0);
        QCOMPARE(::chmod(encodedDir.constData(), 0755), 0);
        const QString name = dir + QStringLiteral("/service");

        Test::ChildOptions nobody;
        nobody.asNobody = true;
        Child child = startListener(name, nobody);
        QVERIFY(QFile::exists(name));

        LocalClientIPC client;
        client.setEndpoint({QStringLiteral("localsocket"), name, QString()});
        QSignalSpy connectedSpy(&client, &IIPC::connected);
        QSignalSpy disconnectedSpy(&client, &IIPC::disconnected);
        QSignalSpy errors(&client, &IIPC::errorOccurred);
        IpcWarnings warnings;
        // The listener is alive and the path is reachable, so the refusal comes from comparing
        // user ids and not from a failed connect.
        QVERIFY(!client.connectToServer(5000ms));
        QVERIFY(!client.isConnected());
        QCOMPARE(errors.size(), 1);
        // Put together by plain concatenation, so that markers in the folder name reach the
        // expected text unchanged.
        const QString expected = QLatin1String("Refusing the connection to \"") + name
            + QLatin1String("\": the socket is served by user id 65534, not by user id ")
            + QString::number(::geteuid());
        QCOMPARE(errors.at(0).at(0).toString(), expected);
        QCoreApplication::processEvents();
        // A refused server must not look like a connection that came and went: neither connected()
        // nor disconnected() is emitted, even after pending events have run.
        QCOMPARE(connectedSpy.size(), 0);
        QCOMPARE(disconnectedSpy.size(), 0);
        QVERIFY(warnings.contains(QStringLiteral("served by user id 65534")));
        QVERIFY(child->state() == QProcess::Running);
    }
};

// The pairs map the name given to startChild(), runChild() or runChildServing() to the function
// that the restarted binary runs instead of the tests. A name changed here must be changed in
// those calls too.
INSTORA_TEST_MAIN(TestTransport, {"listen", childListen}, {"client", childClient},
                  {"socketpath", childSocketPath},
                  {"raw", childRawClient})
#include "tst_transport.moc"
