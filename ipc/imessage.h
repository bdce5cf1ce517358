#pragma once

#include <QByteArray>

namespace Instora::ClientIPC {

// A message that travels as one packet: type() is the packet's command word and
// serialize() its payload.
class IMessage
{
public:
    virtual ~IMessage() = default;

    virtual QByteArray serialize() const = 0;
    virtual void deserialize(const QByteArray &bytes) = 0;
    virtual QByteArray type() const = 0;

protected:
    IMessage() = default;
    IMessage(const IMessage &) = default;
    IMessage &operator=(const IMessage &) = default;
};

} // namespace Instora::ClientIPC
