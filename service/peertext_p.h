#pragma once

#include <QByteArray>
#include <QString>

namespace Instora::Service {

// A peer's bytes as a log line or message can carry them (Core::bytesForLog): a bounded
// prefix, then (with withLength, or when cut) the total length. A client can send up to
// the framing's limit, and its bytes must not forge or flood log lines.
QString peerBytesForLog(const QByteArray &bytes, bool withLength = true);

} // namespace Instora::Service
