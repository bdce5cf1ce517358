#pragma once

#include "ipc/imessage.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QMetaType>
#include <QString>

namespace Instora::ClientIPC {

// A JSON-RPC 2.0 message: request, notification, response or error response.
// Identifiers are always strings.
class JsonRPCMessage : public IMessage
{
public:
    explicit JsonRPCMessage(const QJsonObject &object = QJsonObject());
    JsonRPCMessage(const JsonRPCMessage &) = default;
    JsonRPCMessage &operator=(const JsonRPCMessage &) = default;
    ~JsonRPCMessage() override = default;

    // An empty id is replaced by a fresh UUID written without braces.
    static JsonRPCMessage request(const QString &method, const QJsonValue &params,
                                  const QString &id = QString());
    static JsonRPCMessage notification(const QString &method, const QJsonValue &params);
    static JsonRPCMessage response(const QString &id, const QJsonValue &result);
    static JsonRPCMessage errorResponse(const QString &id, int code, const QString &message);

    void setField(const QString &key, const QJsonValue &value);

    QString id() const;
    QString method() const;
    QJsonValue params() const;   // undefined when absent
    QJsonValue result() const;   // undefined when absent
    QJsonObject error() const;   // empty when absent or not an object

    bool isNotification() const;
    bool isResponse() const;

    QByteArray serialize() const override;
    void deserialize(const QByteArray &bytes) override;
    QByteArray type() const override;

private:
    bool hasVersion() const;

    QJsonObject m_object;
};

} // namespace Instora::ClientIPC

Q_DECLARE_METATYPE(Instora::ClientIPC::JsonRPCMessage)
