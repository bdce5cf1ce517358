// Throughput of the packet framing and of JSON-RPC messages over the service's local
// socket, in one process, as the front end and the in-process service use them.

#include "ipc/jsonrpcmessage.h"
#include "ipc/localclientipc.h"
#include "ipc/localserver.h"
#include "ipc/packet.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>

using namespace Instora;
using namespace std::chrono_literals;

namespace {

// The byte count is the total over the whole run, not per item, and the rate divides it by
// 1048576. A run of 200000 packets of 100 bytes passes 20000000 bytes, so one second would print
// about 19.1 MiB/s.
void report(const char *what, qint64 count, qint64 bytes, qint64 nanoseconds)
{
    const double seconds = double(nanoseconds) / 1e9;
    std::printf("%-40s %10lld in %8.3f s  %12.0f /s  %8.1f MiB/s\n", what,
                static_cast<long long>(count), seconds, double(count) / seconds,
                double(bytes) / seconds / (1024.0 * 1024.0));
}

// Writes all packets into one memory buffer and then reads them all back, so the time covers both
// directions. The buffer holds the whole run at once: 500 payloads of 1 MiB need over 500 MiB of
// memory.
void framing(int count, int payloadSize)
{
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    const QByteArray payload(payloadSize, 'x');
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i)
        Core::sendPacket(&buffer, QByteArrayLiteral("JSON"), payload);
    // The buffer has a single position for reading and writing. After the last packet it stands at
    // the end, so without this rewind nothing would be left to receive.
    buffer.seek(0);
    QByteArray command, body;
    int received = 0;
    while (Core::receivePacket(&buffer, &command, &body))
        ++received;
    const qint64 elapsed = timer.nsecsElapsed();
    // The receive loop ends at the first false, whatever the cause, so only the count shows that
    // packets were lost. A mismatch aborts the run instead of printing a rate for less work.
    if (received != count)
        qFatal("framing: %d of %d packets came back", received, count);
    char label[64];
    std::snprintf(label, sizeof label, "framing, %d-byte payload", payloadSize);
    report(label, count, qint64(count) * payloadSize, elapsed);
}

// Keeps exactly one request in flight: the handler of each answer sends the next request, so the
// result reflects round-trip latency rather than pipelined throughput. The count must be at least
// 1, because only an arriving answer can end the event loop.
void socketRoundTrips(int count)
{
    ServerIPC::LocalServer server;
    QTemporaryDir dir;
    const QString name = dir.path() + QStringLiteral("/bench.sock");
    if (!server.listen(name))
        qFatal("cannot listen on %s", qPrintable(name));
    // Connected before the client connects, so that the signal for its connection finds a
    // receiver.
    QObject::connect(&server, &ServerIPC::ServerBase::newServerConnection, &server,
                     [](ClientIPC::IIPC *connection) {
                         QObject::connect(connection, &ClientIPC::IIPC::receivedMessage, connection,
                                          [connection](const QByteArray &payload, const QString &) {
                                              ClientIPC::JsonRPCMessage request;
                                              request.deserialize(payload);
                                              connection->sendMessage(ClientIPC::JsonRPCMessage::response(
                                                  request.id(), QJsonObject{{QStringLiteral("ok"), true}}));
                                          });
                     });

    ClientIPC::LocalClientIPC client;
    client.setEndpoint({QStringLiteral("localsocket"), name, QString()});
    if (!client.connectToServer(1000ms))
        qFatal("cannot connect");

    int answered = 0;
    qint64 bytes = 0;
    QElapsedTimer timer;
    const auto sendNext = [&] {
        client.sendMessage(ClientIPC::JsonRPCMessage::request(
            QStringLiteral("settings/get"), QJsonObject{{QStringLiteral("key"), QStringLiteral("installPath")}}));
    };
    QObject::connect(&client, &ClientIPC::IIPC::receivedMessage, &client,
                     [&](const QByteArray &payload, const QString &) {
                         // Only the answers are counted, so the printed MiB/s leaves out the bytes
                         // of the requests.
                         bytes += payload.size();
                         if (++answered == count)
                             QCoreApplication::exit(0);
                         else
                             sendNext();
                     });
    timer.start();
    // The first request starts the chain; the event loop then carries it until the last answer
    // calls exit.
    sendNext();
    QCoreApplication::exec();
    report("JSON-RPC request/response round trips", answered, bytes, timer.nsecsElapsed());
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Packet traces would measure the console, not the transport.
    QLoggingCategory::setFilterRules(QStringLiteral("orvo.installer.*.debug=false"));
    framing(200000, 100);
    framing(500, 1 << 20);
    socketRoundTrips(20000);
    return 0;
}
