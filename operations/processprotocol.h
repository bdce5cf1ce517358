#pragma once

#include <QLatin1StringView>
#include <QtGlobal>

// The words of the remote type "QProcess", shared by QProcessWrapper and the privileged
// server's ProcessRemoteHandler, and the names of the signal records a poll collects.
namespace Instora::Operations::ProcessProtocol {

inline constexpr QLatin1StringView QProcess("QProcess");
inline constexpr QLatin1StringView GetQProcessSignals("GetQProcessSignals");

inline constexpr QLatin1StringView SetWorkingDirectory("QProcess::setWorkingDirectory");
inline constexpr QLatin1StringView SetEnvironment("QProcess::setEnvironment");
inline constexpr QLatin1StringView SetProcessChannelMode("QProcess::setProcessChannelMode");
inline constexpr QLatin1StringView Start("QProcess::start");
inline constexpr QLatin1StringView WaitForStarted("QProcess::waitForStarted");
inline constexpr QLatin1StringView WaitForFinished("QProcess::waitForFinished");
inline constexpr QLatin1StringView Terminate("QProcess::terminate");
inline constexpr QLatin1StringView Kill("QProcess::kill");
inline constexpr QLatin1StringView ExitCode("QProcess::exitCode");
inline constexpr QLatin1StringView ExitStatus("QProcess::exitStatus");
inline constexpr QLatin1StringView State("QProcess::state");
inline constexpr QLatin1StringView ReadAll("QProcess::readAll");
inline constexpr QLatin1StringView ReadAllStandardError("QProcess::readAllStandardError");
inline constexpr QLatin1StringView ErrorString("QProcess::errorString");
inline constexpr QLatin1StringView StartDetached("QProcess::startDetached");

// The most output one "readAll" or "readAllStandardError" answer carries; a full chunk
// means more may wait, and the wrapper asks again.
inline constexpr qint64 OutputChunkBytes = 4 * 1024 * 1024;

// What is kept of a program's standard error, on either side: its last bytes, read as
// they come. Enough for the last lines a failure shows.
inline constexpr qsizetype ErrorTailBytes = 8 * 1024;

// Signal records: the name, then its int values (finished: exit code and exit status;
// errorOccurred: the error).
inline constexpr QLatin1StringView SignalStarted("started");
inline constexpr QLatin1StringView SignalFinished("finished");
inline constexpr QLatin1StringView SignalReadyRead("readyRead");
inline constexpr QLatin1StringView SignalErrorOccurred("errorOccurred");

} // namespace Instora::Operations::ProcessProtocol
