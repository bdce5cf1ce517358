#pragma once

#include <QByteArray>

namespace Instora::IPC::Constants {

// The packet command word of every JSON-RPC message between a front end and the service.
inline const QByteArray scJsonType = QByteArrayLiteral("JSON");

// The integer "type" of a settings entry: kept in the service's memory only, or saved.
enum class SettingsType {
    Transient = 0,
    Persistent = 1,
};

} // namespace Instora::IPC::Constants
