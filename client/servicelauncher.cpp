/*
 * Starts the service executable as a detached process and blocks until its local socket accepts a
 * connection or a time limit passes. startService() probes the socket first and calls launch()
 * only when nothing answers; launch() checks the file, starts the process and then polls with the
 * same probe. Failures go through record(), and a launch that succeeds clears the stored error.
 */
#include "client/servicelauncher.h"

#include "core/processutils.h"
#include "ipc/localclientipc.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include <chrono>

namespace Instora::Client {

using ClientIPC::ErrorCategory;
using ClientIPC::ErrorCode;
using namespace std::chrono_literals;

namespace {
constexpr int DefaultStartupTimeoutMs = 10000;
constexpr int ProbeIntervalMs = 100;

int startupTimeoutMs()
{
    bool ok = false;
    // Text that is no whole number, or a value of zero or less, gives the default: "2500" means
    // 2500 ms, while "0", "5s" or an unset variable means 10000 ms.
    const int value = qEnvironmentVariable("TAV_SERVICE_STARTUP_TIMEOUT_MS").toInt(&ok);
    return ok && value > 0 ? value : DefaultStartupTimeoutMs;
}
} // namespace

class ServiceLauncherPrivate : public QObject
{
public:
    explicit ServiceLauncherPrivate(ServiceLauncher *launcher)
        : QObject(launcher), q(launcher)
    {
    }

    void record(const Error &error)
    {
        // Stored before the signal goes out, so a slot that calls lastError() already reads this
        // error.
        lastError = error;
        emit q->errorOccurred(error);
    }

    bool launch(const QString &path);

    Error lastError;
    QString servicePath;
    ServiceLauncher *q;
};

bool ServiceLauncherPrivate::launch(const QString &path)
{
    if (!QFileInfo::exists(path)) {
        record(Error(ErrorCategory::ServiceLifecycle, ErrorCode::ServiceNotFound,
                     QStringLiteral("Cannot find service executable: %1.").arg(path)));
        return false;
    }
    // Kept from here on even if the start fails or times out; a path that does not exist leaves
    // the earlier value.
    servicePath = path;
    qint64 pid = 0;
    // The service outlives this client: it must not hold the client's terminal or the
    // pipe a caller reads the client's output from, and its working folder (where it
    // writes offline installers) is the user's home, not wherever this program lies.
    if (!Core::startDetachedDiscardingOutput(path, {QStringLiteral("--no-console-log")}, QDir::homePath(),
                                             &pid)) {
        record(Error(ErrorCategory::ServiceLifecycle, ErrorCode::ServiceStartFailed,
                     QStringLiteral("Cannot start service process: %1").arg(path)));
        return false;
    }

    const int limit = startupTimeoutMs();
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const qint64 elapsed = clock.elapsed();
        if (elapsed >= limit) {
            // The process is left running, so a later startService() may find it answering.
            record(Error(ErrorCategory::ServiceLifecycle, ErrorCode::ServiceStartTimeout,
                         QStringLiteral("Service started (pid %1) but socket not available "
                                        "within %2 ms")
                             .arg(QString::number(pid), QString::number(elapsed))));
            return false;
        }
        // The limit is tested only at the top of a round, so the wait can overrun it: with 10000
        // ms, a round begun at 9990 ms still sleeps 100 ms and probes, and an answer then counts
        // as success.
        QThread::msleep(ProbeIntervalMs);
        if (q->isServiceRunning())
            break;
    }
    lastError = Error();
    return true;
}

ServiceLauncher::ServiceLauncher(QObject *parent)
    : QObject(parent), d(new ServiceLauncherPrivate(this))
{
}

ServiceLauncher::~ServiceLauncher()
{
    // Deleting d takes it off this object's child list, so ~QObject() does not delete it a second
    // time.
    delete d;
}

bool ServiceLauncher::startService()
{
    if (isServiceRunning())
        return true;
    return d->launch(defaultServiceExecutablePath());
}

bool ServiceLauncher::stopService()
{
    return false;
}

bool ServiceLauncher::isServiceRunning()
{
    // Through the transport, so that a listener of another account counts as none.
    ClientIPC::LocalClientIPC probe;
    if (!probe.connectToServer(300ms))
        return false;
    probe.disconnectFromServer();
    return true;
}

Error ServiceLauncher::lastError() const
{
    return d->lastError;
}

QString ServiceLauncher::servicePath() const
{
    return d->servicePath;
}

} // namespace Instora::Client
