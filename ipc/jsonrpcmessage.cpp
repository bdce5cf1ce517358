/*
 * Builds and reads JSON-RPC 2.0 messages on top of a single QJsonObject: the static builders fill
 * it, the accessors look up keys on demand, and serialize and deserialize turn it into JSON text
 * and back. Nothing is validated on arrival, so a receiver deserializes first and then asks
 * isResponse or isNotification what it holds. A well-formed request answers false to both.
 */
#include "ipc/jsonrpcmessage.h"

#include "ipc/constants.h"

#include <QJsonDocument>
#include <QUuid>

namespace Instora::ClientIPC {

namespace {

const QString kJsonRpc = QStringLiteral("jsonrpc");
const QString kVersion = QStringLiteral("2.0");
const QString kMethod = QStringLiteral("method");
const QString kParams = QStringLiteral("params");
const QString kId = QStringLiteral("id");
const QString kResult = QStringLiteral("result");
const QString kError = QStringLiteral("error");

// The client library hands messages through queued signals; make the type known by name.
void registerMessageType()
{
    qRegisterMetaType<JsonRPCMessage>("Instora::ClientIPC::JsonRPCMessage");
}
Q_CONSTRUCTOR_FUNCTION(registerMessageType)

} // namespace

JsonRPCMessage::JsonRPCMessage(const QJsonObject &object) : m_object(object) {}

JsonRPCMessage JsonRPCMessage::request(const QString &method, const QJsonValue &params,
                                       const QString &id)
{
    QJsonObject object;
    object.insert(kJsonRpc, kVersion);
    object.insert(kMethod, method);
    // An undefined value leaves the key out, while a JSON null is stored as null.
    if (!params.isUndefined())
        object.insert(kParams, params);
    // The id is what makes this a request; without the key, isNotification would accept the
    // message.
    object.insert(kId, id.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : id);
    return JsonRPCMessage(object);
}

JsonRPCMessage JsonRPCMessage::notification(const QString &method, const QJsonValue &params)
{
    QJsonObject object;
    object.insert(kJsonRpc, kVersion);
    object.insert(kMethod, method);
    if (!params.isUndefined())
        object.insert(kParams, params);
    return JsonRPCMessage(object);
}

JsonRPCMessage JsonRPCMessage::response(const QString &id, const QJsonValue &result)
{
    QJsonObject object;
    object.insert(kJsonRpc, kVersion);
    object.insert(kId, id);
    // With an undefined result only version and id remain, and isResponse is then false. A JSON
    // null keeps the key and so still counts as a response.
    if (!result.isUndefined())
        object.insert(kResult, result);
    return JsonRPCMessage(object);
}

JsonRPCMessage JsonRPCMessage::errorResponse(const QString &id, int code, const QString &message)
{
    QJsonObject object;
    object.insert(kJsonRpc, kVersion);
    object.insert(kId, id);
    object.insert(kError, QJsonObject{{QStringLiteral("code"), code},
                                      {QStringLiteral("message"), message}});
    return JsonRPCMessage(object);
}

void JsonRPCMessage::setField(const QString &key, const QJsonValue &value)
{
    // Replaces an existing value; an undefined value removes the key. Setting "id" on a
    // notification stops it from being one.
    m_object.insert(key, value);
}

QString JsonRPCMessage::id() const
{
    // Only a string id is returned: a received id of 7 reads as empty here, although isResponse
    // still sees the key.
    return m_object.value(kId).toString();
}

QString JsonRPCMessage::method() const
{
    return m_object.value(kMethod).toString();
}

QJsonValue JsonRPCMessage::params() const
{
    return m_object.value(kParams);
}

QJsonValue JsonRPCMessage::result() const
{
    return m_object.value(kResult);
}

QJsonObject JsonRPCMessage::error() const
{
    return m_object.value(kError).toObject();
}

bool JsonRPCMessage::hasVersion() const
{
    const QJsonValue version = m_object.value(kJsonRpc);
    // The version has to be the string "2.0"; the number 2.0 fails the first test.
    return version.isString() && version.toString() == kVersion;
}

bool JsonRPCMessage::isNotification() const
{
    // Presence of the key decides, not its value, so a message with "id": null is no notification.
    return hasVersion() && m_object.contains(kMethod) && !m_object.contains(kId);
}

bool JsonRPCMessage::isResponse() const
{
    return hasVersion() && (m_object.contains(kResult) || m_object.contains(kError))
        && m_object.contains(kId);
}

QByteArray JsonRPCMessage::serialize() const
{
    return QJsonDocument(m_object).toJson(QJsonDocument::Compact);
}

void JsonRPCMessage::deserialize(const QByteArray &bytes)
{
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    // Malformed bytes, or valid JSON with an array at the top, clear the previous content.
    // hasVersion then fails, so both kind checks return false.
    m_object = document.isObject() ? document.object() : QJsonObject();
}

QByteArray JsonRPCMessage::type() const
{
    return IPC::Constants::scJsonType;
}

} // namespace Instora::ClientIPC
