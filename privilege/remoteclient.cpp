#include "privilege/remoteclient.h"

#include "core/logging.h"
#include "core/processutils.h"
#include "privilege/elevationscope.h"
#include "privilege/peeridentity.h"
#include "privilege/protocol.h"
#include "privilege/remoteobject.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QLocalSocket>
#include <QMutex>
#include <QPointer>
#include <QRecursiveMutex>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <utility>

namespace Instora::PrivilegeManager {

namespace {

std::atomic<int> s_keepAliveIntervalMs{5000};
std::atomic<int> s_startDeadlineMs{30000};
// Raised by stopWaiting(): a wait that began under an older value gives up.
std::atomic<quint64> s_waitGeneration{0};
constexpr int ReadyPollIntervalMs = 100;

// Whether the peer of a connected socket may be trusted as the server: root, and in
// debug mode also this process's own account.
bool acceptsServerAs(qint64 socketDescriptor, Constants::Mode mode)
{
    if (PeerIdentity::isPrivilegedSocketPeer(socketDescriptor))
        return true;
    const PeerIdentity peer = PeerIdentity::ofSocketPeer(socketDescriptor);
    if (mode == Constants::Mode::Debug && PeerIdentity::ofCurrentProcess().matches(peer))
        return true;
    qCWarning(lcService).noquote()
        << "Server at" << socketDescriptor << "runs as account"
        << (peer.isEmpty() ? QStringLiteral("unknown") : peer.toString()) << "- only root"
        << (mode == Constants::Mode::Production ? QStringLiteral("is")
                                                : QStringLiteral("or this process's account are"))
        << "accepted";
    return false;
}

// Proves itself to the server every few seconds, on a connection of its own that it
// closes again: the server keeps running only while clients present the key (a bare
// connection restarts nothing). Lives on the keep-alive thread; the tick blocks that
// thread for at most the session check's waits.
class KeepAliveObject : public QObject
{
public:
    explicit KeepAliveObject(std::function<void()> tick) : m_tick(std::move(tick)) {}

    void start()
    {
        delete m_timer;
        m_timer = new QTimer(this);
        connect(m_timer, &QTimer::timeout, this, [this] { m_tick(); });
        m_timer->start(s_keepAliveIntervalMs.load());
    }

private:
    std::function<void()> m_tick;
    QTimer *m_timer = nullptr;
};

} // namespace

// The client's own connection is the RemoteObject's socket: owned by this object, opened
// only by the stop procedure's authorize() and used on the thread that opened it. Whether
// a session runs is never judged from it, only from fresh connections.
class RemoteClientPrivate : public RemoteObject
{
public:
    explicit RemoteClientPrivate(RemoteClient *client)
        : RemoteObject(QStringLiteral("RemoteClientPrivate")), q(client)
    {
        keepAliveThread.setObjectName(QStringLiteral("KeepAlive"));
    }

    ~RemoteClientPrivate() override
    {
        stopKeepAlive();
        maybeStopServer();
        serverRunning.store(false);
        QMutexLocker locker(&dataLock);
        socketName.clear();
        serverProgram.clear();
        serverArguments.clear();
        startAs = Constants::StartAs::CurrentUser;
        key = Constants::fallbackAuthorizationKey();
        mode = Constants::Mode::Debug;
    }

    void stopKeepAlive()
    {
        keepAliveThread.quit();
        keepAliveThread.wait();
    }

    // Connects the socket to the server and authorizes on it: an accepted account (as
    // the mode accepts it), the key proven, "Authorize" answered with true.
    bool authorizeOn(QLocalSocket &socket, const QString &name, const QString &sessionKey,
                     Constants::Mode acceptAs) const;
    bool serverAcceptsKey(const QString &name, const QString &sessionKey) const;
    bool serverAcceptsKey(const QString &name, const QString &sessionKey, Constants::Mode acceptAs) const;
    // Asks the server on a fresh connection to end; true when it agreed.
    bool shutDownServer(const QString &name, const QString &sessionKey,
                        Constants::Mode acceptAs) const;
    Constants::Mode currentMode() const
    {
        QMutexLocker locker(&dataLock);
        return mode;
    }
    void maybeStartServer();
    void maybeStopServer();
    // One authorised visit to the running session's server, which keeps it alive.
    void keepAlive() const;
    // Polls the server every 100 ms until it proves the key and accepts it, the limit
    // has passed or stopWaiting() was called.
    bool awaitServer(const QString &name, const QString &sessionKey, Constants::Mode acceptAs,
                     int limitMs) const;

    RemoteClient *q;
    QRecursiveMutex startLock;
    mutable QMutex dataLock;
    QString socketName;
    Constants::StartAs startAs = Constants::StartAs::CurrentUser;
    std::atomic<bool> serverRunning{false};
    QString serverProgram;
    QStringList serverArguments;
    QString key = Constants::fallbackAuthorizationKey();
    QThread keepAliveThread;
    Constants::Mode mode = Constants::Mode::Debug;
};

bool RemoteClientPrivate::authorizeOn(QLocalSocket &socket, const QString &name,
                                      const QString &sessionKey, Constants::Mode acceptAs) const
{
    socket.connectToServer(name, QIODevice::ReadWrite);
    if (!socket.waitForConnected(Constants::SessionCheckTimeoutMs))
        return false;
    if (!acceptsServerAs(socket.socketDescriptor(), acceptAs)) {
        qCWarning(lcService) << "Refusing to authorize with" << name
                             << ": the server does not run as an accepted account";
        return false;
    }
    if (sessionKey.isEmpty() || !serverProvesKey(&socket, sessionKey, Constants::SessionCheckTimeoutMs)) {
        qCWarning(lcService) << "Refusing to authorize with" << name
                             << ": the server cannot prove it holds the key";
        return false;
    }
    bool answer = false;
    return exchange(&socket, Constants::Authorize, sessionKey, &answer, Constants::SessionCheckTimeoutMs)
        && answer;
}

bool RemoteClientPrivate::serverAcceptsKey(const QString &name, const QString &sessionKey) const
{
    return serverAcceptsKey(name, sessionKey, currentMode());
}

bool RemoteClientPrivate::serverAcceptsKey(const QString &name, const QString &sessionKey,
                                           Constants::Mode acceptAs) const
{
    QLocalSocket socket;
    const bool accepted = authorizeOn(socket, name, sessionKey, acceptAs);
    socket.abort();
    return accepted;
}

bool RemoteClientPrivate::shutDownServer(const QString &name, const QString &sessionKey,
                                         Constants::Mode acceptAs) const
{
    QLocalSocket socket;
    bool answer = false;
    const bool done = authorizeOn(socket, name, sessionKey, acceptAs)
        && exchangePayload(&socket, Constants::Shutdown, encodeValues(), &answer, Constants::SessionCheckTimeoutMs)
        && answer;
    socket.abort();
    return done;
}

bool RemoteClientPrivate::awaitServer(const QString &name, const QString &sessionKey, Constants::Mode acceptAs,
                                      int limitMs) const
{
    const quint64 generation = s_waitGeneration.load();
    const QDeadlineTimer deadline(limitMs);
    for (;;) {
        if (s_waitGeneration.load() != generation)
            return false;
        if (serverAcceptsKey(name, sessionKey, acceptAs))
            return true;
        if (deadline.hasExpired() || s_waitGeneration.load() != generation)
            return false;
        QThread::msleep(ReadyPollIntervalMs);
    }
}

void RemoteClientPrivate::keepAlive() const
{
    if (!serverRunning.load())
        return;
    QString name;
    QString sessionKey;
    {
        QMutexLocker locker(&dataLock);
        name = socketName;
        sessionKey = key;
    }
    if (!name.isEmpty())
        serverAcceptsKey(name, sessionKey);
}

void RemoteClientPrivate::maybeStartServer()
{
    QString program;
    QStringList arguments;
    Constants::StartAs method;
    Constants::Mode currentMode;
    QString name;
    QString sessionKey;
    {
        QMutexLocker locker(&dataLock);
        program = serverProgram;
        arguments = serverArguments;
        method = startAs;
        currentMode = mode;
        name = socketName;
        sessionKey = key;
    }
    if (currentMode == Constants::Mode::Debug) {
        serverRunning.store(true);
        return;
    }
    // Whether a session runs is proven on a fresh connection: a connection kept from an
    // earlier check may still read "connected" after the server has gone (nobody
    // processes the close when its thread has ended).
    if (serverRunning.load() && serverAcceptsKey(name, sessionKey))
        return;
    QMutexLocker startLocker(&startLock);
    if (serverRunning.load() && serverAcceptsKey(name, sessionKey))
        return;
    serverRunning.store(false);

    // A copy of this program under this process's own account could never be accepted
    // as the server (production accepts only root); rights are asked for anew instead.
    if (method != Constants::StartAs::Administrator)
        return;
    // The server program is judged like every program root runs before rights are asked.
    QString failure;
    if (!AdminAuthorization::execute(program, arguments, sessionKey.toUtf8() + '\n', &failure)) {
        if (!failure.isEmpty())
            qCWarning(lcService).noquote() << "Administrator rights were not obtained:" << failure;
        return;
    }

    const quint64 generation = s_waitGeneration.load();
    QEventLoop loop;
    QTimer tick;
    const QDeadlineTimer deadline(s_startDeadlineMs.load());
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        serverRunning.store(serverAcceptsKey(name, sessionKey));
        if (serverRunning.load() || deadline.hasExpired() || s_waitGeneration.load() != generation)
            loop.quit();
    });
    tick.start(ReadyPollIntervalMs);
    loop.exec();
}

void RemoteClientPrivate::maybeStopServer()
{
    Constants::Mode currentMode;
    {
        QMutexLocker locker(&dataLock);
        currentMode = mode;
    }
    if (currentMode == Constants::Mode::Debug) {
        serverRunning.store(false);
        return;
    }
    if (!serverRunning.load())
        return;
    QMutexLocker startLocker(&startLock);
    if (serverRunning.load() && authorize()) {
        writeData(Constants::Shutdown);
        const bool answer = waitForWritten() && readData<bool>(Constants::Shutdown);
        serverRunning.store(!answer);
    }
}

// ---------------------------------------------------------------------------------------

RemoteClient::RemoteClient() : d(new RemoteClientPrivate(this)) {}

RemoteClient::~RemoteClient()
{
    delete d;
}

RemoteClient *RemoteClient::instance()
{
    // Made once, even when several threads ask first at the same time, and kept for
    // the life of the process.
    static RemoteClient *const s_instance = new RemoteClient;
    return s_instance;
}

void RemoteClient::init(const QString &socketName, const QString &key, Constants::Mode mode,
                        Constants::StartAs startAs)
{
    if (mode == Constants::Mode::Production && (socketName.isEmpty() || key.isEmpty())) {
        qCCritical(lcService) << "A production session of the privileged server needs a socket "
                                 "name and an authorization key; the session is left unchanged";
        return;
    }
    // The key of a production session is held from now on: out of reach of other
    // processes of this account.
    if (mode == Constants::Mode::Production)
        Core::hideFromOtherProcessesOfAccount();
    {
        QMutexLocker locker(&d->dataLock);
        d->socketName = socketName;
        // Only a debug session falls back to the built-in key.
        d->key = key.isEmpty() ? Constants::fallbackAuthorizationKey() : key;
        d->mode = mode;
        if (mode == Constants::Mode::Debug)
            return;
        d->startAs = startAs;
        d->serverProgram = QCoreApplication::applicationFilePath();
        // The key travels on the server's standard input ("-"), never on a command line.
        d->serverArguments = QStringList{
            QStringLiteral("--start-server"),
            QStringLiteral("%1,%2,%3,%4")
                .arg(Constants::ModeProduction, socketName, Constants::KeyFromStandardInput,
                     PeerIdentity::ofCurrentProcess().toString())};
    }

    if (d->keepAliveThread.isRunning())
        return;
    RemoteClientPrivate *data = d;
    auto *keepAlive = new KeepAliveObject([data] { data->keepAlive(); });
    keepAlive->moveToThread(&d->keepAliveThread);
    QObject::connect(&d->keepAliveThread, &QThread::started, keepAlive,
                     [keepAlive] { keepAlive->start(); });
    QObject::connect(&d->keepAliveThread, &QThread::finished, keepAlive, &QObject::deleteLater);
    d->keepAliveThread.start();
    // The client lives as long as the process; its keep-alive thread must not outlive
    // the application object it posts events through.
    static const bool routineAdded = [] {
        qAddPostRoutine([] { RemoteClient::instance()->d->stopKeepAlive(); });
        return true;
    }();
    Q_UNUSED(routineAdded);
}

QString RemoteClient::socketName() const
{
    QMutexLocker locker(&d->dataLock);
    return d->socketName;
}

bool RemoteClient::isProduction() const
{
    QMutexLocker locker(&d->dataLock);
    return d->mode == Constants::Mode::Production;
}

QString RemoteClient::authorizationKey() const
{
    QMutexLocker locker(&d->dataLock);
    return d->key;
}

bool RemoteClient::acceptsServer(qint64 socketDescriptor) const
{
    return acceptsServerAs(socketDescriptor, d->currentMode());
}

bool RemoteClient::ensureElevatedSession()
{
    d->maybeStartServer();
    return d->serverRunning.load();
}

bool RemoteClient::verifyElevatedSession()
{
    if (!d->serverRunning.load())
        return false;
    QString name;
    QString key;
    {
        QMutexLocker locker(&d->dataLock);
        name = d->socketName;
        key = d->key;
    }
    const bool accepted = d->serverAcceptsKey(name, key);
    if (!accepted)
        d->serverRunning.store(false);
    return accepted;
}

bool RemoteClient::endElevatedSession()
{
    QString name;
    QString key;
    Constants::Mode mode;
    {
        QMutexLocker locker(&d->dataLock);
        name = d->socketName;
        key = d->key;
        mode = d->mode;
    }
    const bool wasRunning = d->serverRunning.exchange(false);
    if (mode != Constants::Mode::Production || !wasRunning || name.isEmpty())
        return false;
    if (d->shutDownServer(name, key, mode))
        return true;
    qCWarning(lcService) << "The privileged server at" << name << "did not confirm its end";
    return false;
}

bool RemoteClient::waitForServerReady(int limitMs)
{
    QString name;
    QString key;
    Constants::Mode mode;
    {
        QMutexLocker locker(&d->dataLock);
        name = d->socketName;
        key = d->key;
        mode = d->mode;
    }
    if (!d->awaitServer(name, key, mode, limitMs))
        return false;
    d->serverRunning.store(true);
    return true;
}

bool RemoteClient::waitForServerAt(const QString &socketName, const QString &key, int limitMs)
{
    return !socketName.isEmpty() && !key.isEmpty()
        && d->awaitServer(socketName, key, Constants::Mode::Production, limitMs);
}

bool RemoteClient::endServerAt(const QString &socketName, const QString &key)
{
    return !socketName.isEmpty() && !key.isEmpty()
        && d->shutDownServer(socketName, key, Constants::Mode::Production);
}

void RemoteClient::stopWaiting()
{
    s_waitGeneration.fetch_add(1);
}

void RemoteClient::setServerRunning(bool running)
{
    d->serverRunning.store(running);
}

bool RemoteClient::isElevationAvailable() const
{
    return d->serverRunning.load();
}

bool RemoteClient::isRoutingEnabled() const
{
    return d->serverRunning.load() && ElevationScope::isElevatedForCurrentThread();
}

int RemoteClient::keepAliveIntervalMs()
{
    return s_keepAliveIntervalMs.load();
}

void RemoteClient::setKeepAliveIntervalMsForTesting(int intervalMs)
{
    s_keepAliveIntervalMs.store(intervalMs > 0 ? intervalMs : 5000);
}

void RemoteClient::setStartDeadlineMsForTesting(int deadlineMs)
{
    s_startDeadlineMs.store(deadlineMs > 0 ? deadlineMs : 30000);
}

} // namespace Instora::PrivilegeManager
