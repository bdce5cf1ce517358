#pragma once

#include "privilege/peeridentity.h"

#include <QString>

#include <optional>

namespace Instora::Service {

// The request that follows "--start-server": MODE,SOCKET,KEY[,REQUESTER].
struct ElevatedServerRequest
{
    bool isDebug = false;
    bool isProduction = false;
    QString socketName;
    QString authorizationKey;
    QString requester;
    bool valid = false;
};

// Splits at every comma; a request with an empty field is not valid. A debug request
// falls back to the default socket name and the built-in key for fields it leaves out;
// a production request needs both.
ElevatedServerRequest parseElevatedServerRequest(const QString &text);

// The account whose clients the server accepts. Production: the account that asked
// for the start (AdminAuthorization::requester). Debug: the REQUESTER field when given;
// else, for root, SUDO_UID; else this process's effective account.
PrivilegeManager::PeerIdentity acceptedPeerForRequest(const ElevatedServerRequest &request);

// The whole life of the privileged server process; its result is the exit code.
// `switchIndex` is the index of "--start-server" in argv, and the request follows it.
int runElevatedServer(int argc, char **argv, int switchIndex);

// The privileged server role of any of our programs, decided before an application
// object exists: "--start-server" anywhere from the first argument to the one before the
// last (its request follows it) runs the server and nothing else, and its exit code is
// the value. Without such an argument: no value. A "--start-server" in last position is
// an ordinary argument.
std::optional<int> runElevatedServerIfRequested(int argc, char **argv);

} // namespace Instora::Service
