#pragma once

#include "core/terminationsignals.h"

// The command line's interruption: the program's termination signal, for the readers
// that act on it themselves.
namespace Instora::OrvoCLI {

// Whether SIGINT, SIGTERM or SIGHUP has come and not been taken yet.
inline bool interruptionPending()
{
    return Core::terminationSignalPending();
}

// Takes it: true when it was there.
inline bool takeInterruptionFlag()
{
    return Core::takeTerminationSignal();
}

// While it lives, an interruption ends a blocking read of an answer at once.
using InterruptibleReads = Core::TerminationInterruptsCalls;

} // namespace Instora::OrvoCLI
