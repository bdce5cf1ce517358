#pragma once

#include "core/programtree.h"
#include "privilege/remoteobject.h"

#include <QLatin1StringView>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QReadWriteLock>
#include <QTimer>

#include <atomic>
#include <memory>

namespace Instora::Operations {

// The part of the process interface that the operations use. Call by call, a program
// runs as a child of this process, or in the privileged server when the calling thread
// is inside an elevation scope (the remote type "QProcess"); the signals of a program in
// the server come back by polling every 250 ms on the thread that made the wrapper. A
// program of an elevation scope never runs here: when the server cannot be reached,
// nothing starts and errorString() says why.
class QProcessWrapper : public PrivilegeManager::RemoteObject
{
    Q_OBJECT

public:
    explicit QProcessWrapper(QObject *parent = nullptr);
    ~QProcessWrapper() override;

    void setWorkingDirectory(const QString &dir);
    void setProcessEnvironment(const QProcessEnvironment &environment);
    void setProcessChannelMode(QProcess::ProcessChannelMode mode);

    void start(const QString &program, const QStringList &arguments,
               QIODevice::OpenMode mode = QIODevice::ReadWrite);
    // Forwarded, a wait is a series of server waits each shorter than the channel's
    // window, until the program is done or the limit (none for -1) is reached.
    bool waitForStarted(int msecs = 30000);
    bool waitForFinished(int msecs = 30000);
    // A program of this process: it and everything it started (ProgramTree); after the
    // grace, what is left of it is killed. One in the server is ended there alike.
    void terminate();
    void kill();

    int exitCode() const;
    QProcess::ExitStatus exitStatus() const;
    QProcess::ProcessState state() const;
    QByteArray readAll();
    QByteArray readAllStandardError();
    QString errorString() const;
    // The program and what it started, when it was started in this process (a forwarded
    // one belongs to the server), else null. Lives as long as the wrapper; its stops may
    // come from any thread.
    Core::ProgramTree *localProgram();

    // Starts the program detached with the remembered umask; an empty working
    // directory keeps the caller's current one, in the server too.
    static bool startDetached(const QString &program, const QStringList &arguments,
                              const QString &workingDirectory = QString());

    // The connection of a forwarded program has failed: its end will never be known.
    bool isConnectionLost() const;

    // What errorString() says once the connection of a forwarded program has failed.
    static QString lostConnectionText();
    // What errorString() says when an elevated program could not reach the server.
    static QString unreachableServerText();

    // The longest single wait the server is asked for: half the channel's window, and
    // at most StopCheckMs, so that a stop is seen soon.
    static int waitSliceMs();
    static constexpr int StopCheckMs = 200;

    // A forwarded wait takes a signal stored here (by any thread) between two of its
    // slices and has the server end the program with it: SIGKILL kills, any other
    // terminates; a stop hastened by a second termination signal of this process kills.
    // The source must outlive the wrapper's waits; null: none.
    void setStopSignalSource(std::atomic<int> *source) { m_stopSignal = source; }

public Q_SLOTS:
    // Collects the signals of a program in the privileged server and emits them here.
    // When the connection fails, the program is reported as crashed (errorOccurred,
    // then finished), so that nobody waits for its end forever.
    void processSignals();

Q_SIGNALS:
    void started();
    void finished(int exitCode, QProcess::ExitStatus exitStatus);
    void errorOccurred(QProcess::ProcessError error);
    void readyRead();
    // A local program has written to its standard error (a program in the privileged
    // server never sends this: the server keeps the end of that output itself).
    void readyReadStandardError();

private:
    enum class Route { Local, Remote, Lost, Unreachable };
    // Local or forwarded for this call; Lost once the connection of a forwarded program
    // has failed: a new connection would find a new, empty process in the server, and
    // the program is not here either. Unreachable, for good, once a call of an elevation
    // scope found no server: such a program must not run without the rights it asks for.
    Route route() const;
    void noticeLostConnection() const;
    template<typename T, typename... Args>
    T forward(QLatin1StringView command, const Args &...args) const;
    template<typename... Args>
    void forwardWithoutResult(QLatin1StringView command, const Args &...args);
    bool waitRemotely(QLatin1StringView command, int msecs);
    QByteArray readRemotely(QLatin1StringView command);
    void emitRecords(const QList<QVariant> &records);
    void startLocally(const QString &program, const QStringList &arguments, QIODevice::OpenMode mode);
    void signalLocally(int signal);

    QProcess m_process;
    QTimer m_timer;
    mutable QReadWriteLock m_lock;
    mutable bool m_forwarded = false;
    mutable bool m_lost = false;
    mutable bool m_unreachable = false;
    // A forwarded program's end has been signalled.
    bool m_ended = false;
    std::atomic<int> *m_stopSignal = nullptr;
    // A forwarded program: the server was told to terminate it, to kill it.
    bool m_terminateForwarded = false;
    bool m_killForwarded = false;
    // The local program and everything it started; a new one for each start.
    std::unique_ptr<Core::ProgramTree> m_tree = std::make_unique<Core::ProgramTree>(&m_process);
    bool m_startedLocally = false;
};

} // namespace Instora::Operations
