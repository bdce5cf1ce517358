#pragma once

#include <QByteArray>
#include <QString>

namespace Instora::Service {

// A peer's bytes as a log line or message can carry them: a bounded prefix in which
// control characters, line breaks and bytes that are not UTF-8 appear as \xNN, then
// (with withLength, or when cut) the total length.
QString peerBytesForLog(const QByteArray &bytes, bool withLength = true);

} // namespace Instora::Service
