// SIGINT and SIGTERM from the first moment of the run until a front end takes them over:
// an interruption during the start-up ends the run with exit code 1 and an orderly
// tear-down (the log file written out), never with the signal's own status.

#include "main/roads.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace Instora::Main {

namespace {

std::atomic<int> g_interruption{0};
static_assert(std::atomic<int>::is_always_lock_free);
int g_wakeUp[2] = {-1, -1};

// Async-signal-safe: an atomic store and one write to a non-blocking pipe.
void onInterruption(int signalNumber)
{
    g_interruption.store(signalNumber);
    if (g_wakeUp[1] >= 0) {
        const char byte = 1;
        const ssize_t ignored = ::write(g_wakeUp[1], &byte, 1);
        (void)ignored;
    }
}

} // namespace

void installStartupInterruptHandler()
{
    if (::pipe2(g_wakeUp, O_CLOEXEC | O_NONBLOCK) != 0)
        g_wakeUp[0] = g_wakeUp[1] = -1;
    struct sigaction action = {};
    action.sa_handler = onInterruption;
    sigemptyset(&action.sa_mask);
    // The start-up goes on to its end; the front end acts on the interruption then.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int startupInterruption()
{
    return g_interruption.load();
}

void quitLoopOnInterruption(QObject *context)
{
    if (g_wakeUp[0] < 0)
        return;
    auto *notifier = new QSocketNotifier(g_wakeUp[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [] { QCoreApplication::exit(1); });
}

} // namespace Instora::Main
