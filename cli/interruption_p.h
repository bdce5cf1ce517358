#pragma once

#include <csignal>

// The command line's interruption flag, for the readers that act on it themselves.
namespace Instora::OrvoCLI {

// Whether SIGINT or SIGTERM has come and not been taken yet.
bool interruptionPending();
// Takes the flag: true when it was set.
bool takeInterruptionFlag();
// The flag's handler for SIGINT without restarting interrupted calls, so that a blocking
// read ends at once; the previous action goes to `previous`.
void installPromptInterruptHandler(struct sigaction *previous);

} // namespace Instora::OrvoCLI
