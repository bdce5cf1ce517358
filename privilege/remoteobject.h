#pragma once

#include "privilege/protocol.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

QT_BEGIN_NAMESPACE
class QLocalSocket;
QT_END_NAMESPACE

namespace Instora::PrivilegeManager {

// The proxy half of an object that works with administrator rights: every operation
// first asks connectToServer() whether it is to be routed to the privileged server
// and works locally when not. The connection belongs to the thread that opened it.
class RemoteObject : public QObject
{
    Q_OBJECT

public:
    explicit RemoteObject(const QString &type, QObject *parent = nullptr);
    ~RemoteObject() override;

    QString typeName() const { return m_type; }

    // Opens and authorises the connection (server account, key proof, key) unless it
    // is open already.
    bool authorize();
    // True when this call is to be routed and the server object of this type exists.
    bool connectToServer(const QList<QVariant> &arguments = {});
    // A connection exists, routing is on for the calling thread and it is connected.
    bool isConnectedToServer() const;

    // Sends one command packet; does not wait.
    template<typename... Args>
    void writeData(const QString &command, const Args &...args) const
    {
        sendChannelPacket(m_socket, command, encodeValues(args...));
    }

    // Waits for the answer to `command` and decodes one value; a default value when
    // none comes (the connection is then dropped, so that a late answer is never read
    // as the answer to a later command).
    template<typename T>
    T readData(const QString &command) const
    {
        T value{};
        if (const std::optional<QByteArray> payload = readReplyPayload(command)) {
            QDataStream stream(*payload);
            prepareChannelStream(stream);
            stream >> value;
        }
        return value;
    }

    // A command without a result: sends it and checks the "DefaultReply" answer.
    template<typename... Args>
    void callRemoteMethodDefaultReply(const QString &command, const Args &...args) const
    {
        writeData(command, args...);
        QString answer;
        if (waitForWritten())
            answer = readData<QString>(command);
        checkDefaultReply(command, answer);
    }

    // Waits until the written command has left, each wait at most the channel's
    // time-out. False when the socket is not connected or a wait fails.
    bool waitForWritten() const;

    // Length of every wait of remote objects (connect, proof, "Authorize", writes and
    // answers); 30000 ms unless a test shortened it.
    static int channelTimeoutMs();
    static void setChannelTimeoutMsForTesting(int timeoutMs);

private:
    std::optional<QByteArray> readReplyPayload(const QString &command) const;
    void checkDefaultReply(const QString &command, const QString &answer) const;
    void dropConnection() const;
    // Drops the connection when the thread that opened it has ended; true when one is
    // kept.
    bool keepsConnection() const;

    QString m_type;
    // The connection to the server: owned by this object, made by authorize() and used
    // only on the thread that made it; dropped (closed and deleted) when it fails, when
    // this object goes, or before reuse once that thread has ended.
    mutable QLocalSocket *m_socket = nullptr;
    // Set, on that thread, when the thread that made the connection ends.
    mutable std::shared_ptr<std::atomic<bool>> m_socketThreadEnded;
};

// The answer to one command on the server. Only the first send goes out; when nothing
// was sent, the destructor answers "DefaultReply".
class RemoteServerReply
{
public:
    explicit RemoteServerReply(QLocalSocket *socket) : m_socket(socket) {}
    ~RemoteServerReply();

    template<typename T>
    void send(const T &value)
    {
        if (canSend())
            sendPayload(encodeValues(value));
    }

    bool hasReplied() const { return m_replied; }

private:
    RemoteServerReply(const RemoteServerReply &) = delete;
    RemoteServerReply &operator=(const RemoteServerReply &) = delete;

    bool canSend() const;
    void sendPayload(const QByteArray &payload);

    QLocalSocket *m_socket;
    bool m_replied = false;
};

// Warns when a handler left arguments unread or read past them.
class StreamChecker
{
public:
    StreamChecker(QDataStream *stream, const QString *command) : m_stream(stream), m_command(command) {}
    ~StreamChecker();

private:
    StreamChecker(const StreamChecker &) = delete;
    StreamChecker &operator=(const StreamChecker &) = delete;

    QDataStream *m_stream;
    const QString *m_command;
};

// The server half of a remote type: one handler per connection, made by a factory.
class IRemoteHandler
{
public:
    virtual ~IRemoteHandler() = default;
    virtual QString type() const = 0;
    // The word with which the proxy collects signals; empty when the type has none.
    virtual QString signalPollCommand() const = 0;
    virtual void handleCreate() = 0;
    virtual void handleCommand(RemoteServerReply *reply, const QString &command,
                               QDataStream &arguments) = 0;
    // The signals collected since the last call, removed from the handler.
    virtual QList<QVariant> takeSignals() = 0;
};

// Makes a new handler, owned by the caller, each time it is called.
using HandlerFactory = std::function<IRemoteHandler *()>;

} // namespace Instora::PrivilegeManager
