#pragma once

#include "ipc/iipc.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

namespace Instora::Service {

// What the service asks a client while one of the client's requests is being worked on.
struct QuestionParams
{
    QString type;            // "choice", "text", "directoryPath" or "filePath"
    QString id;              // the question's own id, echoed back by the client
    QString title;
    QString message;
    QString defaultAnswer;
    QStringList choices;
    QString placeHolderText;
};

// The client's answer; a field the client did not send is empty, and so is every field
// of a cancelled answer or of a question whose client has gone.
struct QuestionReply
{
    QString id;
    QString replyChoice;
    QString replyText;
};

// Puts questions to clients as "service/question" requests and hands each answer to the
// callback parked for it. A question is keyed by the id of the client's pending request
// and answered only by the connection it was sent on. Every parked callback is called at
// most once: with the answer, or with an empty reply when its connection closes. Used on
// the service's main thread only.
class ClientQuestionSender : public QObject
{
public:
    using Callback = std::function<void(const QuestionReply &)>;

    explicit ClientQuestionSender(QObject *parent = nullptr);
    // Drops the open questions without calling them.
    ~ClientQuestionSender() override;

    // Sends the question on the connection and parks the callback under requestId; an
    // earlier question under the same id is dropped uncalled. Without a connection the
    // callback gets an empty reply from the event loop.
    void sendQuestion(ClientIPC::IIPC *connection, const QString &requestId, const QuestionParams &params,
                      Callback callback);

    // True when the message is the answer to an open question asked on `from`; the
    // question is then closed and its callback called.
    bool handleResponse(const QJsonObject &message, const ClientIPC::IIPC *from);

    // Answers every open question whose connection no longer exists with an empty reply.
    void dropClosedConnections();

    int openQuestionCount() const { return int(m_open.size()); }

    static QJsonObject paramsToJson(const QuestionParams &params);

private:
    struct OpenQuestion
    {
        QPointer<ClientIPC::IIPC> connection;
        Callback callback;
    };

    QHash<QString, OpenQuestion> m_open;
};

} // namespace Instora::Service
