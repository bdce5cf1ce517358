/*
 * Runs a program either in this process or, when elevated, in the privileged server, behind calls
 * shaped like those of QProcess. Such a call asks route() first, then uses m_process and m_tree
 * here or sends a command word through forward() or forwardWithoutResult(), which take m_lock for
 * the exchange. Signals come straight from m_process, or from a timer that polls the server and
 * hands the records to emitRecords(). Calls are routed one by one, so the setters and start() must
 * take the same route to reach the same process.
 */
#include "operations/qprocesswrapper.h"

#include "core/logging.h"
#include "core/processutils.h"
#include "core/terminationsignals.h"
#include "operations/processprotocol.h"
#include "privilege/elevationscope.h"
#include "privilege/remoteclient.h"

#include <QDeadlineTimer>
#include <QDir>

#include <algorithm>
#include <csignal>

namespace Instora::Operations {

namespace Protocol = ProcessProtocol;

namespace {
constexpr int PollIntervalMs = 250;
} // namespace

QProcessWrapper::QProcessWrapper(QObject *parent)
    : RemoteObject(QString(Protocol::QProcess), parent)
{
    qRegisterMetaType<QProcess::ExitStatus>();
    qRegisterMetaType<QProcess::ProcessError>();
    qRegisterMetaType<QProcess::ProcessState>();

    connect(&m_process, &QProcess::started, this, &QProcessWrapper::started);
    connect(&m_process, &QProcess::finished, this, &QProcessWrapper::finished);
    connect(&m_process, &QProcess::errorOccurred, this, &QProcessWrapper::errorOccurred);
    connect(&m_process, &QProcess::readyRead, this, &QProcessWrapper::readyRead);
    // The server records no signal of this kind, so it comes for a local program only; a remote
    // one announces output with readyRead.
    connect(&m_process, &QProcess::readyReadStandardError, this, &QProcessWrapper::readyReadStandardError);
    connect(&m_timer, &QTimer::timeout, this, &QProcessWrapper::processSignals);

    if (PrivilegeManager::RemoteClient::instance()->isRoutingEnabled()) {
        m_timer.setInterval(PollIntervalMs);
        m_timer.start();
    }
}

QProcessWrapper::~QProcessWrapper()
{
    m_timer.stop();
    // A program that still runs here is ended with its wrapper, a stopped one is waited
    // for until nothing of it runs; one in the server ends when the connection closes.
    m_tree->finish();
    // If QProcess still counts the program as running, this lets it notice the end, for 30 seconds
    // at most by default, before its destructor would kill the program.
    if (m_process.state() != QProcess::NotRunning)
        m_process.waitForFinished();
}

// Half the channel's timeout, so that the server's answer to a wait comes before the exchange is
// given up. A timeout of 1 would give 0 and is raised to 1; StopCheckMs caps the slice so that a
// stop request is seen soon.
int QProcessWrapper::waitSliceMs()
{
    return std::clamp(channelTimeoutMs() / 2, 1, StopCheckMs);
}

// Before the first forwarded command a missing connection is normal, hence the test of
// m_forwarded. Nothing here clears m_lost once it is set.
void QProcessWrapper::noticeLostConnection() const
{
    // The server side closed while nothing was asked (the socket noticed it in the event
    // loop), or an exchange failed and dropped the connection.
    if (!m_lost && m_forwarded && PrivilegeManager::RemoteClient::instance()->isRoutingEnabled()
        && !isConnectedToServer())
        m_lost = true;
}

QProcessWrapper::Route QProcessWrapper::route() const
{
    // Tested before connecting: the server keeps one process per connection, so a new connection
    // would know nothing of the program started over the old one.
    noticeLostConnection();
    if (m_lost)
        return Route::Lost;
    if (m_unreachable)
        return Route::Unreachable;
    if (!const_cast<QProcessWrapper *>(this)->connectToServer()) {
        if (!PrivilegeManager::ElevationScope::isElevatedForCurrentThread())
            return Route::Local;
        qCWarning(lcService) << "A program that needs administrator rights cannot reach the privileged "
                                "server; it is not started";
        // Remembered, so that later calls neither try again nor start a program whose earlier
        // settings were dropped.
        m_unreachable = true;
        return Route::Unreachable;
    }
    m_forwarded = true;
    return Route::Remote;
}

bool QProcessWrapper::isConnectionLost() const
{
    noticeLostConnection();
    return m_lost;
}

QString QProcessWrapper::lostConnectionText()
{
    return QStringLiteral("The connection to the privileged server was lost");
}

QString QProcessWrapper::unreachableServerText()
{
    return QStringLiteral("It needs administrator rights, but the privileged server cannot be reached");
}

// Request and answer stay under one lock, so that no other exchange gets between them. A failed
// exchange yields T{}: false, 0 or an empty value. As 0 is also a valid exit code and means
// NotRunning as a state, isConnectionLost() tells whether such an answer can be believed.
template<typename T, typename... Args>
T QProcessWrapper::forward(QLatin1StringView command, const Args &...args) const
{
    const QString word(command);
    QWriteLocker locker(&m_lock);
    writeData(word, args...);
    T value{};
    if (waitForWritten())
        value = readData<T>(word);
    noticeLostConnection();
    return value;
}

// For commands to which the server's handler sends no value: the setters, start, terminate and
// kill. The caller gets no result; a connection dropped on the way shows in m_lost.
template<typename... Args>
void QProcessWrapper::forwardWithoutResult(QLatin1StringView command, const Args &...args)
{
    QWriteLocker locker(&m_lock);
    callRemoteMethodDefaultReply(QString(command), args...);
    noticeLostConnection();
}

// Without a usable route the setting is dropped silently, as in the other setters and start(); a
// later wait then returns false and errorString() gives the reason.
void QProcessWrapper::setWorkingDirectory(const QString &dir)
{
    const Route way = route();
    if (way == Route::Lost || way == Route::Unreachable)
        return;
    if (way == Route::Remote)
        forwardWithoutResult(Protocol::SetWorkingDirectory, dir);
    else
        m_process.setWorkingDirectory(dir);
}

void QProcessWrapper::setProcessEnvironment(const QProcessEnvironment &environment)
{
    const Route way = route();
    if (way == Route::Lost || way == Route::Unreachable)
        return;
    // Of these "NAME=value" strings the server takes over only LANG, LC_* and TZ, and only when
    // the value names no file; the rest is ignored there.
    if (way == Route::Remote)
        forwardWithoutResult(Protocol::SetEnvironment, environment.toStringList());
    else
        m_process.setProcessEnvironment(environment);
}

void QProcessWrapper::setProcessChannelMode(QProcess::ProcessChannelMode mode)
{
    const Route way = route();
    if (way == Route::Lost || way == Route::Unreachable)
        return;
    if (way == Route::Remote)
        forwardWithoutResult(Protocol::SetProcessChannelMode, int(mode));
    else
        m_process.setProcessChannelMode(mode);
}

void QProcessWrapper::start(const QString &program, const QStringList &arguments,
                            QIODevice::OpenMode mode)
{
    const Route way = route();
    if (way == Route::Lost || way == Route::Unreachable)
        return;
    // This returns before the outcome is known: a refused start shows in waitForStarted(),
    // errorString() or a polled errorOccurred. The server ignores a start while its process still
    // runs.
    if (way == Route::Remote)
        forwardWithoutResult(Protocol::Start, program, arguments, int(mode.toInt()));
    else
        startLocally(program, arguments, mode);
}

// Goes through the tree rather than m_process, so that what the program itself started is reached
// too. Any signal but SIGKILL counts as a request to terminate.
void QProcessWrapper::signalLocally(int signal)
{
    if (signal == SIGKILL)
        m_tree->kill();
    else
        m_tree->terminate();
}

void QProcessWrapper::startLocally(const QString &program, const QStringList &arguments, QIODevice::OpenMode mode)
{
    // Started again: the earlier program's tree is done with (it has ended, or goes now).
    if (m_startedLocally) {
        m_tree->finish();
        if (m_process.state() != QProcess::NotRunning)
            m_process.waitForFinished();
        // Only the tree is new; m_process stays, with its settings and the signal connections made
        // in the constructor.
        m_tree = std::make_unique<Core::ProgramTree>(&m_process);
    }
    m_startedLocally = true;
    m_tree->start(program, arguments, mode);
}

// Waits in slices instead of one long exchange, so that the channel does not time out and a stop
// request can be forwarded in between. With slices of 250 ms, a wait of 700 ms asks for 250, 250
// and somewhat under 200, then gives up. A negative time waits without limit.
bool QProcessWrapper::waitRemotely(QLatin1StringView command, int msecs)
{
    const QDeadlineTimer deadline = msecs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever)
                                              : QDeadlineTimer(msecs);
    const bool forStart = command == Protocol::WaitForStarted;
    bool wasRunning = false;
    for (;;) {
        // remainingTime() is -1 for an endless deadline; the clamp would make that 0 and the loop
        // would ask without pause.
        const qint64 left = deadline.isForever() ? waitSliceMs() : deadline.remainingTime();
        const int slice = int(std::clamp<qint64>(left, 0, waitSliceMs()));
        if (forward<bool>(command, slice))
            return true;
        if (m_lost)
            return false;
        // exchange(0) takes the request away, so one signal is forwarded once. As it is then gone,
        // m_terminateForwarded below lets a second request still turn into a kill.
        int signal = m_stopSignal ? m_stopSignal->exchange(0) : 0;
        // Asked twice to end, this process kills what it started at once.
        if ((signal != 0 || m_terminateForwarded) && Core::terminationHastened())
            signal = SIGKILL;
        if (signal != 0 && !m_killForwarded) {
            forwardWithoutResult(signal == SIGKILL ? Protocol::Kill : Protocol::Terminate);
            (signal == SIGKILL ? m_killForwarded : m_terminateForwarded) = true;
            if (m_lost)
                return false;
        }
        // The server may have seen the change between two of its waits; its state says.
        // A program that started and ended right after this wait gave up is asked for once
        // more: the server answers for the change it saw without a wait.
        const QProcess::ProcessState now = state();
        if (m_lost)
            return false;
        // NotRunning means either a failed start or a program already over. The wait of 0 tells
        // them apart, as the server then answers whether the program has started since the last
        // start command.
        if (forStart && now != QProcess::Starting)
            return now == QProcess::Running || (now == QProcess::NotRunning && forward<bool>(command, 0));
        // If an earlier pass saw the program not yet ended, NotRunning is its end. On the first
        // pass the server must say: true for an end no wait has reported yet, false when nothing
        // ran.
        if (!forStart && now == QProcess::NotRunning)
            return wasRunning || forward<bool>(command, 0);
        wasRunning = true;
        // Checked last, so that even a wait of 0 ms asks the server once and looks at the state.
        if (deadline.hasExpired())
            return false;
    }
}

bool QProcessWrapper::waitForStarted(int msecs)
{
    const Route way = route();
    if (way == Route::Lost || way == Route::Unreachable)
        return false;
    if (way == Route::Remote)
        return waitRemotely(Protocol::WaitForStarted, msecs);
    return m_process.waitForStarted(msecs);
}

bool QProcessWrapper::waitForFinished(int msecs)
{
    const Route way = route();
    if (way == Route::Lost || way == Route::Unreachable)
        return false;
    if (way == Route::Remote)
        return waitRemotely(Protocol::WaitForFinished, msecs);
    // The local wait goes straight to QProcess and does not look at m_stopSignal.
    return m_process.waitForFinished(msecs);
}

void QProcessWrapper::terminate()
{
    const Route way = route();
    if (way == Route::Lost || way == Route::Unreachable)
        return;
    if (way == Route::Remote)
        forwardWithoutResult(Protocol::Terminate);
    else
        signalLocally(SIGTERM);
}

void QProcessWrapper::kill()
{
    const Route way = route();
    if (way == Route::Lost || way == Route::Unreachable)
        return;
    if (way == Route::Remote)
        forwardWithoutResult(Protocol::Kill);
    else
        signalLocally(SIGKILL);
}

// Without a route, -1 here and CrashExit from exitStatus() make the program look failed, the same
// pair processSignals() emits for a lost connection.
int QProcessWrapper::exitCode() const
{
    const Route way = route();
    if (way == Route::Lost || way == Route::Unreachable)
        return -1;
    if (way == Route::Remote)
        return forward<int>(Protocol::ExitCode);
    return m_process.exitCode();
}

QProcess::ExitStatus QProcessWrapper::exitStatus() const
{
    const Route way = route();
    if (way == Route::Lost || way == Route::Unreachable)
        return QProcess::CrashExit;
    if (way == Route::Remote)
        return QProcess::ExitStatus(forward<int>(Protocol::ExitStatus));
    return m_process.exitStatus();
}

QProcess::ProcessState QProcessWrapper::state() const
{
    const Route way = route();
    // Nothing more can be learned of the program, so a caller that loops until it has ended does
    // not loop forever.
    if (way == Route::Lost || way == Route::Unreachable)
        return QProcess::NotRunning;
    if (way == Route::Remote)
        return QProcess::ProcessState(forward<int>(Protocol::State));
    return m_process.state();
}

// Null until a program was started here. The wrapper owns the tree and replaces it at the next
// local start, so the pointer must not be kept across one.
Core::ProgramTree *QProcessWrapper::localProgram()
{
    return m_startedLocally ? m_tree.get() : nullptr;
}

QByteArray QProcessWrapper::readRemotely(QLatin1StringView command)
{
    // The server answers in chunks; a full one means more may be there.
    QByteArray all;
    for (;;) {
        const QByteArray chunk = forward<QByteArray>(command);
        all += chunk;
        // A failed exchange gives an empty chunk and so ends the loop too; what came before it is
        // still returned. A chunk of exactly 4 MiB leads to one more request.
        if (chunk.size() < Protocol::OutputChunkBytes || m_lost)
            return all;
    }
}

// The server keeps at most the last 1 MiB of output between two reads, so a caller that needs all
// of a talkative remote program's output must read often.
QByteArray QProcessWrapper::readAll()
{
    const Route way = route();
    if (way == Route::Lost || way == Route::Unreachable)
        return QByteArray();
    if (way == Route::Remote)
        return readRemotely(Protocol::ReadAll);
    return m_process.readAll();
}

QByteArray QProcessWrapper::readAllStandardError()
{
    const Route way = route();
    if (way == Route::Lost || way == Route::Unreachable)
        return QByteArray();
    // At most the last 8 KiB written since the previous read.
    if (way == Route::Remote)
        return readRemotely(Protocol::ReadAllStandardError);
    return m_process.readAllStandardError();
}

QString QProcessWrapper::errorString() const
{
    const Route way = route();
    if (way == Route::Lost)
        return lostConnectionText();
    if (way == Route::Unreachable)
        return unreachableServerText();
    // After a refused start the server answers why the program or its folder could not be reached,
    // instead of QProcess's own text.
    if (way == Route::Remote) {
        // An exchange that failed answers nothing: the caller gets the reason, not "".
        const QString text = forward<QString>(Protocol::ErrorString);
        return m_lost ? lostConnectionText() : text;
    }
    return m_process.errorString();
}

bool QProcessWrapper::startDetached(const QString &program, const QStringList &arguments,
                                    const QString &workingDirectory)
{
    // A temporary wrapper finds the route and carries the one exchange. The detached program
    // belongs to no tree, so it is not ended with this wrapper.
    QProcessWrapper wrapper;
    const Route way = wrapper.route();
    if (way == Route::Remote) {
        // The server's own folder means nothing to the caller: send the caller's.
        const QString dir = workingDirectory.isEmpty() ? QDir::currentPath() : workingDirectory;
        return wrapper.forward<bool>(Protocol::StartDetached, program, arguments, dir);
    }
    // No fallback to a start without the administrator rights that were asked for.
    if (way != Route::Local)
        return false;
    // Not the installer's terminal or pipes, as on the privileged road.
    return Core::startDetachedDiscardingOutput(program, arguments, workingDirectory);
}

void QProcessWrapper::processSignals()
{
    noticeLostConnection();
    if (!m_lost) {
        // A poll never opens a connection, and it does not wait for an exchange in progress: the
        // records stay on the server until a later tick.
        if (!isConnectedToServer() || !m_lock.tryLockForWrite())
            return;
        const QString word(Protocol::GetQProcessSignals);
        QList<QVariant> records;
        writeData(word);
        if (waitForWritten())
            records = readData<QList<QVariant>>(word);
        noticeLostConnection();
        // Released first: slots connected to the signals may issue commands.
        m_lock.unlock();
        emitRecords(records);
    }
    // Lost here or in any other call: the program's end will never be reported by the
    // server, so it is reported here, once, unless its end was reported already.
    if (m_lost && !m_ended) {
        // Set before the signals go out, so that a slot that leads back here does not report the
        // end twice.
        m_ended = true;
        m_timer.stop();
        emit errorOccurred(QProcess::Crashed);
        emit finished(-1, QProcess::CrashExit);
    }
}

// The list is flat, each name followed by its values: "started", "finished", 0, 0 emits started(),
// then finished(0, NormalExit). An unknown name is skipped, and so are its int values, as their
// text matches no name.
void QProcessWrapper::emitRecords(const QList<QVariant> &records)
{
    qsizetype i = 0;
    const qsizetype count = records.size();
    while (i < count) {
        const QString name = records.at(i++).toString();
        if (name == Protocol::SignalStarted) {
            emit started();
        } else if (name == Protocol::SignalReadyRead) {
            emit readyRead();
        } else if (name == Protocol::SignalFinished) {
            // A record cut short ends the list: nothing is read past its end.
            if (count - i < 2)
                return;
            const int code = records.at(i++).toInt();
            const int status = records.at(i++).toInt();
            // A connection lost after this adds no second end.
            m_ended = true;
            emit finished(code, QProcess::ExitStatus(status));
        } else if (name == Protocol::SignalErrorOccurred) {
            if (count - i < 1)
                return;
            emit errorOccurred(QProcess::ProcessError(records.at(i++).toInt()));
        }
    }
}

} // namespace Instora::Operations
