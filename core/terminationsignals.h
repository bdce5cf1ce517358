#pragma once

#include <QByteArray>
#include <QObject>

#include <functional>

namespace Instora::Core {

// The program's one handling of SIGTERM and SIGINT (and, where asked, SIGHUP), for every
// program of the product and every road of it. The handler does only what a handler may
// safely do: it records the signal, writes the notice, if one is set, and a byte to a
// pipe, and keeps errno as it was. The pipe wakes the event loops that watch for the
// signal; its reader drains it. So a program that is asked to stop leaves its loops and
// runs its clean-up, as on a normal end.
//
// The first signal asks for that stop. One that comes after it hastens the stop instead
// of dropping it: what the product started is killed at once rather than after its
// grace (ProgramTree), and the stop goes on to its end. (SIGKILL or SIGQUIT end a
// process that hangs.)

// Installs the handler for SIGTERM and SIGINT; the first call does it, later ones do
// nothing. False (with a warning) when the pipe cannot be made; the signals keep their
// default action then. Call it early, before the program starts any thread.
bool installTerminationSignalHandler();

// From now on SIGHUP (a closed terminal) asks for the stop too.
void stopOnHangUp();

// The first termination signal this process has received, 0 while none has come.
int receivedTerminationSignal();

// Whether a second termination signal has come: every stop of a program kills at once.
bool terminationHastened();

// Whether one has come that nobody has taken yet; taking it returns whether there was
// one. For the code that acts on it by itself (a read of the user's answer).
bool terminationSignalPending();
bool takeTerminationSignal();

// Runs `onSignal` once, on the thread of `context` and in its event loop, when a
// termination signal comes while `context` lives; when one has come already, right
// after the caller returns to the loop. Installs the handler if needed. The watch
// belongs to `context`. False (with a warning) when the handler cannot be installed.
bool watchTerminationSignals(QObject *context, std::function<void()> onSignal);

// Bytes that the handler writes to the descriptor when a signal comes (a terminal's
// "show the cursor" code, for example); at most 64. An empty text or fd < 0: none.
void setTerminationSignalNotice(int fd, const QByteArray &bytes);

// While one of these lives, a system call that a termination signal interrupts fails
// with EINTR instead of being restarted, so that a blocking read of the user's answer
// ends at once. Otherwise calls are restarted: no call of the libraries fails for a
// signal. Nests.
class TerminationInterruptsCalls
{
public:
    TerminationInterruptsCalls();
    ~TerminationInterruptsCalls();
    TerminationInterruptsCalls(const TerminationInterruptsCalls &) = delete;
    TerminationInterruptsCalls &operator=(const TerminationInterruptsCalls &) = delete;
};

} // namespace Instora::Core
