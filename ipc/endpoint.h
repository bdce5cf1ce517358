#pragma once

#include <QMetaType>
#include <QString>

namespace Instora::ClientIPC {

// Where a client transport connects to.
struct Endpoint
{
    QString transport; // kind of transport, "localsocket" for local sockets
    QString name;      // the local socket's server name; empty means the default name
    QString extra;     // unused
};

} // namespace Instora::ClientIPC

Q_DECLARE_METATYPE(Instora::ClientIPC::Endpoint)
