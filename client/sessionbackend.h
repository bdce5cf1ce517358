#pragma once

#include "client/error.h"
#include "ipc/jsonrpcmessage.h"

#include <QHash>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include <functional>

namespace Instora::Client {

class Session;
class UserPrompt;

// One outstanding request and the handlers of its caller.
struct PendingCall
{
    using ResultHandler = std::function<void(const QJsonValue &result)>;
    using ErrorHandler = std::function<void(const Error &error)>;
    using ProgressHandler = std::function<void(const QJsonValue &params)>;
    // Takes the prompt (it then belongs to the handler) and returns true, or returns
    // false when nobody will answer it, which leaves it to the back end.
    using QuestionHandler = std::function<bool(UserPrompt *prompt)>;

    QString id;
    ResultHandler onResult;
    ErrorHandler onError;
    ProgressHandler onProgress;
    QuestionHandler onQuestion;
};

// The JSON-RPC call layer of a session: sends requests with the client's identity, routes
// responses and service messages to the caller's handlers, answers the service's
// questions and elevation requests nobody else can, and fails every outstanding call
// when the connection fails. Owned by the session's private part.
class SessionBackend : public QObject
{
    Q_OBJECT
public:
    explicit SessionBackend(Session *session, QObject *parent = nullptr);
    ~SessionBackend() override;

    // Returns the request's id. Every call ends in exactly one of its result or error
    // handlers, unless the back end is destroyed first.
    QString call(const ClientIPC::JsonRPCMessage &request, PendingCall::ResultHandler onResult,
                 PendingCall::ErrorHandler onError, PendingCall::ProgressHandler onProgress = {},
                 PendingCall::QuestionHandler onQuestion = {});
    void sendResponse(const ClientIPC::JsonRPCMessage &message);

    // Forgets a call without calling any of its handlers.
    void drop(const QString &id);

public slots:
    void onMessageReceived(const Instora::ClientIPC::JsonRPCMessage &msg);
    void onConnectionError(const Instora::Client::Error &error);

private:
    void handleProgressNotification(const ClientIPC::JsonRPCMessage &msg);
    void handleQuestion(const ClientIPC::JsonRPCMessage &msg);
    void handleElevationRequired(const ClientIPC::JsonRPCMessage &msg);
    void handleCallResponse(const ClientIPC::JsonRPCMessage &msg);
    const PendingCall *pendingCall(const QString &id, const QString &method) const;
    QString resolveServiceExecutablePath() const;

    Session *m_session;
    QHash<QString, PendingCall> m_calls;
};

} // namespace Instora::Client
