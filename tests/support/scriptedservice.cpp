/*
 * Plays the service's side of a JSON-RPC conversation over a local socket, as a test directs. Each
 * payload from any client is recorded first; if it has both a method and an id, the script stored
 * for that method runs and may answer. Everything sent goes to the newest connection that still
 * exists, and is silently dropped when there is none. The waiting calls run the event loop, so
 * messages arrive and scripts run inside them, on the same thread.
 */
#include "scriptedservice.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>

namespace Instora::Test {

using ClientIPC::JsonRPCMessage;

namespace {
// A raw payload as a message of the framing's JSON type.
class RawMessage : public ClientIPC::IMessage
{
public:
    // Lets sendRaw() put any bytes through the normal framing, even ones that are not JSON.
    explicit RawMessage(const QByteArray &payload) : m_payload(payload) {}
    QByteArray serialize() const override { return m_payload; }
    void deserialize(const QByteArray &bytes) override { m_payload = bytes; }
    QByteArray type() const override { return QByteArrayLiteral("JSON"); }

private:
    QByteArray m_payload;
};

// The condition is tested before the deadline, so one that already holds succeeds without running
// events, and one met in the last round still counts. Each round handles events for up to 20 ms,
// so the timeout can be overrun a little.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}
} // namespace

ScriptedService::ScriptedService(QObject *parent) : QObject(parent)
{
    connect(&m_server, &ServerIPC::ServerBase::newServerConnection, this,
            &ScriptedService::onConnection);
}

ScriptedService::~ScriptedService() = default;

bool ScriptedService::listen(const QString &name)
{
    m_name = name;
    return m_server.listen(name);
}

void ScriptedService::onMethod(const QString &method, Script script)
{
    // Replaces an earlier script for the method, including one set by answer() or answerError().
    m_scripts.insert(method, std::move(script));
}

void ScriptedService::answer(const QString &method, const QJsonValue &result)
{
    onMethod(method, [this, result](const JsonRPCMessage &request) { reply(request.id(), result); });
}

void ScriptedService::answerError(const QString &method, int code, const QString &message)
{
    onMethod(method, [this, code, message](const JsonRPCMessage &request) {
        replyError(request.id(), code, message);
    });
}

void ScriptedService::onConnection(ClientIPC::IIPC *connection)
{
    m_connections.append(connection);
    connect(connection, &ClientIPC::IIPC::receivedMessage, this,
            [this](const QByteArray &payload, const QString &) {
                // A payload that is not a JSON object gives an empty object, which is still
                // recorded but runs no script.
                const QJsonObject object = QJsonDocument::fromJson(payload).object();
                const JsonRPCMessage message(object);
                m_received.append(message);
                // Notifications and replies stop here. The presence of the id key decides, not its
                // value.
                if (message.method().isEmpty() || !object.contains(QLatin1String("id")))
                    return;
                const auto it = m_scripts.constFind(message.method());
                if (it != m_scripts.cend()) {
                    // Copied because the script may call onMethod() for its own method, which
                    // would replace the function while it runs.
                    const Script script = it.value();
                    script(message);
                }
            });
}

// Pointers clear themselves when a connection is deleted: with A, B and C accepted and C deleted,
// this returns B. The result need not be the client whose request is being answered.
ClientIPC::IIPC *ScriptedService::newest() const
{
    for (auto it = m_connections.crbegin(); it != m_connections.crend(); ++it) {
        if (*it)
            return *it;
    }
    return nullptr;
}

void ScriptedService::reply(const QString &id, const QJsonValue &result)
{
    if (ClientIPC::IIPC *connection = newest())
        connection->sendMessage(JsonRPCMessage::response(id, result));
}

void ScriptedService::replyError(const QString &id, int code, const QString &message)
{
    if (ClientIPC::IIPC *connection = newest())
        connection->sendMessage(JsonRPCMessage::errorResponse(id, code, message));
}

void ScriptedService::notify(const QString &method, const QJsonObject &params)
{
    if (ClientIPC::IIPC *connection = newest())
        connection->sendMessage(JsonRPCMessage::notification(method, params));
}

// The test picks the id and can look for the client's answer with repliesTo() or waitForReplies().
void ScriptedService::ask(const QString &method, const QJsonObject &params, const QString &id)
{
    if (ClientIPC::IIPC *connection = newest())
        connection->sendMessage(JsonRPCMessage::request(method, params, id));
}

void ScriptedService::sendObject(const QJsonObject &object)
{
    if (ClientIPC::IIPC *connection = newest())
        connection->sendMessage(JsonRPCMessage(object));
}

void ScriptedService::sendRaw(const QByteArray &payload)
{
    if (ClientIPC::IIPC *connection = newest())
        connection->sendMessage(RawMessage(payload));
}

void ScriptedService::dropClients()
{
    // Entries stay in the list after the drop; the null check skips connections already deleted.
    for (const QPointer<ClientIPC::IIPC> &connection : std::as_const(m_connections)) {
        if (connection)
            connection->disconnectFromServer();
    }
}

// Goes by method alone, so notifications with that name are found as well.
QList<JsonRPCMessage> ScriptedService::requests(const QString &method) const
{
    QList<JsonRPCMessage> found;
    for (const JsonRPCMessage &message : m_received) {
        if (message.method() == method)
            found.append(message);
    }
    return found;
}

QList<JsonRPCMessage> ScriptedService::repliesTo(const QString &id) const
{
    QList<JsonRPCMessage> found;
    for (const JsonRPCMessage &message : m_received) {
        // The empty method keeps out a client's own request that happens to use the same id.
        if (message.method().isEmpty() && message.isResponse() && message.id() == id)
            found.append(message);
    }
    return found;
}

// Looks at everything received so far, so an earlier request with this method satisfies it at
// once. To wait for a second one, compare the size of requests().
JsonRPCMessage ScriptedService::waitForRequest(const QString &method, int timeoutMs)
{
    waitUntil([&] { return !requests(method).isEmpty(); }, timeoutMs);
    const QList<JsonRPCMessage> found = requests(method);
    return found.isEmpty() ? JsonRPCMessage() : found.last();
}

bool ScriptedService::waitForReplies(const QString &id, int count, int timeoutMs)
{
    // Counts from the start and accepts more than count; a count of 0 succeeds immediately.
    return waitUntil([&] { return repliesTo(id).size() >= count; }, timeoutMs);
}

int ScriptedService::connectionCount() const
{
    // Asks the server, since m_connections also keeps entries of clients that have left.
    return int(m_server.connections().size());
}

} // namespace Instora::Test
