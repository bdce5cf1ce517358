#pragma once

#include <QObject>

#include <functional>

namespace Instora::Core {

// Turns SIGTERM and SIGINT into a call on the event loop of the thread that owns
// `context`: the signal handler only writes a byte to a pipe (all a handler may safely
// do), and a notifier on the pipe's other end runs `onSignal` there. So a program that
// is asked to stop leaves its event loop and runs its clean-up, as on a normal end.
//
// The notifier belongs to `context`; the pipe and the handlers, made by the first call,
// stay for the process. False (with a warning) when the pipe cannot be made.
bool watchTerminationSignals(QObject *context, std::function<void()> onSignal);

} // namespace Instora::Core
