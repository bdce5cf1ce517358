#pragma once

#include "privilege/remoteobject.h"

#include <QLatin1StringView>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QReadWriteLock>
#include <QTimer>

#include <atomic>

namespace Instora::Operations {

// The part of the process interface that the operations use. Call by call, a program
// runs as a child of this process, or in the privileged server when the calling thread
// is inside an elevation scope and a server runs (the remote type "QProcess"); the
// signals of a program in the server come back by polling every 250 ms on the thread
// that made the wrapper.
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
    // A program of this process: its whole process group gets the signal, whether or not
    // the program itself is still there.
    void terminate();
    void kill();

    int exitCode() const;
    QProcess::ExitStatus exitStatus() const;
    QProcess::ProcessState state() const;
    QByteArray readAll();
    QByteArray readAllStandardError();
    QString errorString() const;
    // The child's process id when the program runs in this process, else 0 (a forwarded
    // program belongs to the server).
    qint64 localProcessId() const;
    // The process group of the program that was last started in this process (its own,
    // remembered from its start, also after it has ended), else 0.
    qint64 localProcessGroup() const;

    // Starts the program detached with the remembered umask; an empty working
    // directory keeps the caller's current one, in the server too.
    static bool startDetached(const QString &program, const QStringList &arguments,
                              const QString &workingDirectory = QString());

    // The connection of a forwarded program has failed: its end will never be known.
    bool isConnectionLost() const;

    // What errorString() says once the connection of a forwarded program has failed.
    static QString lostConnectionText();

    // The longest single wait the server is asked for: half the channel's window, and
    // at most StopCheckMs, so that a stop is seen soon.
    static int waitSliceMs();
    static constexpr int StopCheckMs = 200;

    // A forwarded wait takes a signal stored here (by any thread) between two of its
    // slices and has the server end the program with it: SIGKILL kills, any other
    // terminates. The source must outlive the wrapper's waits; null: none.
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
    enum class Route { Local, Remote, Lost };
    // Local or forwarded for this call; Lost once the connection of a forwarded program
    // has failed: a new connection would find a new, empty process in the server, and
    // the program is not here either.
    Route route() const;
    bool routed() const { return route() == Route::Remote; }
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
    // A forwarded program's end has been signalled.
    bool m_ended = false;
    std::atomic<int> *m_stopSignal = nullptr;
    // The local program's process group, from its start on; 0 before.
    qint64 m_group = 0;
};

} // namespace Instora::Operations
