#pragma once

// A stand-in for the installation service that a test scripts: it listens on a real
// local socket (ServerIPC::LocalServer), answers requests by method, sends progress,
// messages, questions and elevation requests when the test says so, and records every
// message a client sends. For the cases a well-behaved service never produces.

#include "ipc/iipc.h"
#include "ipc/jsonrpcmessage.h"
#include "ipc/localserver.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

namespace Instora::Test {

class ScriptedService : public QObject
{
    Q_OBJECT
public:
    // Called with each request of its method; the script answers (or not) through the
    // service.
    using Script = std::function<void(const ClientIPC::JsonRPCMessage &request)>;

    explicit ScriptedService(QObject *parent = nullptr);
    ~ScriptedService() override;

    // Listens on a full path (or a name); true on success.
    bool listen(const QString &name);
    QString name() const { return m_name; }

    // Requests of a method without a script get no answer: they stay pending.
    void onMethod(const QString &method, Script script);
    void answer(const QString &method, const QJsonValue &result);
    void answerError(const QString &method, int code, const QString &message);

    // To the newest connection.
    void reply(const QString &id, const QJsonValue &result);
    void replyError(const QString &id, int code, const QString &message);
    void notify(const QString &method, const QJsonObject &params);
    void ask(const QString &method, const QJsonObject &params, const QString &id);
    void sendObject(const QJsonObject &object);
    void sendRaw(const QByteArray &payload);
    // Closes every client connection.
    void dropClients();

    // Every message received, in order.
    QList<ClientIPC::JsonRPCMessage> received() const { return m_received; }
    // The requests of a method received so far.
    QList<ClientIPC::JsonRPCMessage> requests(const QString &method) const;
    // The messages (responses and error responses) that carry this id and no method.
    QList<ClientIPC::JsonRPCMessage> repliesTo(const QString &id) const;
    // Waits until a message with the method has come in; the newest, or an empty one.
    ClientIPC::JsonRPCMessage waitForRequest(const QString &method, int timeoutMs = 5000);
    // Waits until count replies to id have come in.
    bool waitForReplies(const QString &id, int count = 1, int timeoutMs = 5000);
    int connectionCount() const;

private:
    void onConnection(ClientIPC::IIPC *connection);
    ClientIPC::IIPC *newest() const;

    ServerIPC::LocalServer m_server;
    QString m_name;
    QHash<QString, Script> m_scripts;
    QList<ClientIPC::JsonRPCMessage> m_received;
    QList<QPointer<ClientIPC::IIPC>> m_connections;
};

} // namespace Instora::Test
