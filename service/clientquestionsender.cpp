#include "service/clientquestionsender.h"

#include "ipc/jsonrpcmessage.h"

#include <QJsonValue>
#include <QList>

#include <utility>

namespace Instora::Service {

namespace {

const QString QuestionMethod = QStringLiteral("service/question");

} // namespace

ClientQuestionSender::ClientQuestionSender(QObject *parent) : QObject(parent) {}

ClientQuestionSender::~ClientQuestionSender() = default;

QJsonObject ClientQuestionSender::paramsToJson(const QuestionParams &params)
{
    return QJsonObject{
        {QStringLiteral("type"), params.type},
        {QStringLiteral("id"), params.id},
        {QStringLiteral("title"), params.title},
        {QStringLiteral("message"), params.message},
        {QStringLiteral("defaultAnswer"), params.defaultAnswer},
        {QStringLiteral("choices"), params.choices.join(QLatin1Char(','))},
        {QStringLiteral("placeHolderText"), params.placeHolderText},
    };
}

void ClientQuestionSender::sendQuestion(ClientIPC::IIPC *connection, const QString &requestId,
                                        const QuestionParams &params, Callback callback)
{
    if (!connection) {
        // Nobody can answer: the asker still hears back once, as for a cancelled answer.
        QMetaObject::invokeMethod(
            this, [callback = std::move(callback)] { callback(QuestionReply()); }, Qt::QueuedConnection);
        return;
    }
    m_open.insert(requestId, OpenQuestion{connection, std::move(callback)});
    connection->sendMessage(ClientIPC::JsonRPCMessage::request(QuestionMethod, paramsToJson(params), requestId));
}

bool ClientQuestionSender::handleResponse(const QJsonObject &message, const ClientIPC::IIPC *from)
{
    const ClientIPC::JsonRPCMessage response(message);
    if (!response.isResponse())
        return false;
    const auto it = m_open.find(response.id());
    // An answer counts only from the client that was asked: any other connection could
    // otherwise accept an agreement on someone else's behalf.
    if (it == m_open.end() || !from || it->connection.data() != from)
        return false;

    // Out of the table before the call, so the callback may ask again under the same id.
    const Callback callback = std::move(it->callback);
    m_open.erase(it);

    QuestionReply reply;
    if (response.error().isEmpty()) {
        const QJsonObject result = response.result().toObject();
        reply.id = result.value(QStringLiteral("id")).toString();
        reply.replyChoice = result.value(QStringLiteral("replyChoice")).toString();
        reply.replyText = result.value(QStringLiteral("replyText")).toString();
    }
    if (callback)
        callback(reply);
    return true;
}

void ClientQuestionSender::dropClosedConnections()
{
    QList<Callback> dropped;
    for (auto it = m_open.begin(); it != m_open.end();) {
        if (it->connection) {
            ++it;
            continue;
        }
        dropped.append(std::move(it->callback));
        it = m_open.erase(it);
    }
    for (const Callback &callback : std::as_const(dropped)) {
        if (callback)
            callback(QuestionReply());
    }
}

} // namespace Instora::Service
