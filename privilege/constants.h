#pragma once

#include <QByteArray>
#include <QString>

namespace Instora::PrivilegeManager::Constants {

// Command words of the privileged channel. Every answer of the server is a "Reply"
// packet; "DefaultReply" is a text carried inside one, never a command word.
inline const QString ProveKey = QStringLiteral("ProveKey");
inline const QString Authorize = QStringLiteral("Authorize");
inline const QString Create = QStringLiteral("Create");
inline const QString Shutdown = QStringLiteral("Shutdown");
inline const QString Reply = QStringLiteral("Reply");
inline const QString DefaultReply = QStringLiteral("DefaultReply");

// Mode words of the server's start request.
inline const QString ModeDebug = QStringLiteral("DEBUG");
inline const QString ModeProduction = QStringLiteral("PRODUCTION");

// The KEY field of a start request whose key follows as one line on standard input.
inline const QString KeyFromStandardInput = QStringLiteral("-");

// The socket of a debug server started without a name.
inline const QString DefaultDebugSocketName = QStringLiteral("OrvoSoftwareManagementServiceDebug");

// The key that a debug client or server uses when it was given none. It is a build
// setting, empty unless configured, and it is never accepted in production.
QString fallbackAuthorizationKey();

enum class Mode : int {
    Debug = 0,
    Production = 1,
};

// Any value other than Administrator behaves as CurrentUser.
enum class StartAs : int {
    CurrentUser = 0,
    Administrator = 1,
};

// Length of a "ProveKey" challenge and of its proof.
constexpr int ChallengeSize = 32;

// Waits of a remote object (connect, proof, "Authorize", each wait for written data or
// for an answer) and of the session check, in milliseconds.
constexpr int ChannelTimeoutMs = 30000;
constexpr int SessionCheckTimeoutMs = 2000;
// How long a server connection waits for data before it looks at its events again.
constexpr int ServerPollIntervalMs = 250;

} // namespace Instora::PrivilegeManager::Constants
