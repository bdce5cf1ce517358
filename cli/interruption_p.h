#pragma once

#include <csignal>

// The command line's interruption flag, for the readers that act on it themselves.
namespace Instora::OrvoCLI {

// Whether SIGINT or SIGTERM has come and not been taken yet.
bool interruptionPending();
// Takes the flag: true when it was set.
bool takeInterruptionFlag();
// While it lives, SIGINT, SIGTERM and SIGHUP set the flag through a handler that does not
// restart interrupted calls, so that a blocking read of an answer ends at once; the
// earlier actions are put back when it goes.
class InterruptibleReads
{
public:
    InterruptibleReads();
    ~InterruptibleReads();
    InterruptibleReads(const InterruptibleReads &) = delete;
    InterruptibleReads &operator=(const InterruptibleReads &) = delete;

private:
    struct sigaction m_previous[3] = {};
};

} // namespace Instora::OrvoCLI
