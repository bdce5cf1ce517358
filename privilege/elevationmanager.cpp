#include "privilege/elevationmanager.h"

#include "core/logging.h"
#include "privilege/remoteclient.h"

#include <QDeadlineTimer>
#include <QMetaObject>
#include <QThread>

namespace Instora::Service {

using PrivilegeManager::RemoteClient;

ElevationManager::ElevationManager()
{
    qRegisterMetaType<QPointer<Instora::ClientIPC::IIPC>>();
}

ElevationManager *ElevationManager::instance()
{
    static ElevationManager s_instance;
    return &s_instance;
}

void ElevationManager::setOperationConnection(QPointer<Instora::ClientIPC::IIPC> connection)
{
    QMutexLocker locker(&m_lock);
    m_connection = connection;
    if (m_state == Denied)
        m_state = Idle;
}

void ElevationManager::setElevationReason(const QString &reason)
{
    QMutexLocker locker(&m_lock);
    m_reason = reason;
}

QString ElevationManager::elevationReason() const
{
    QMutexLocker locker(&m_lock);
    return m_reason;
}

void ElevationManager::setRequestDeadlineMs(int deadlineMs)
{
    QMutexLocker locker(&m_lock);
    m_deadlineMs = deadlineMs > 0 ? deadlineMs : 150000;
}

bool ElevationManager::gainAdminRights()
{
    QMutexLocker locker(&m_lock);
    while (m_state == Granted) {
        // Checking the session, and starting the server again, may take the whole start
        // deadline: done without the lock, so that the service's thread (isElevated, the
        // result) never waits for it. Afterwards the state is looked at again.
        const quint64 grant = m_grantCount;
        locker.unlock();
        RemoteClient *client = RemoteClient::instance();
        const bool usable = client->verifyElevatedSession()
            || (!client->socketName().isEmpty() && client->ensureElevatedSession());
        locker.relock();
        if (usable)
            return true;
        if (m_state == Granted && m_grantCount != grant)
            return true; // granted anew meanwhile, and proven by the service
        if (m_state == Granted)
            m_state = Idle;
    }
    if (m_state == Denied)
        return false;
    if (QThread::currentThread() == thread()) {
        qCWarning(lcService) << "ElevationManager: elevation cannot be requested from the thread "
                                "that delivers the client's response";
        return false;
    }
    if (m_state == Idle) {
        m_state = Pending;
        const QPointer<Instora::ClientIPC::IIPC> connection = m_connection;
        QMetaObject::invokeMethod(
            this, [this, connection] { emit elevationNeeded(connection); }, Qt::QueuedConnection);
    }
    const QDeadlineTimer deadline(m_deadlineMs);
    while (m_state == Pending) {
        if (!m_condition.wait(&m_lock, deadline) && m_state == Pending) {
            qCWarning(lcService) << "ElevationManager: elevation request timed out";
            m_state = Denied;
            return false;
        }
    }
    return m_state == Granted;
}

bool ElevationManager::isElevated() const
{
    quint64 grant = 0;
    {
        QMutexLocker locker(&m_lock);
        if (m_state != Granted)
            return false;
        grant = m_grantCount;
    }
    // A grant is only as good as its server: one that has gone (killed, ended by its
    // watchdog) is checked here, without the lock, not trusted.
    RemoteClient *client = RemoteClient::instance();
    if (client->isElevationAvailable() && (!client->isProduction() || client->verifyElevatedSession()))
        return true;
    QMutexLocker locker(&m_lock);
    if (m_state == Granted && m_grantCount == grant)
        m_state = Idle;
    return false;
}

void ElevationManager::endElevation()
{
    {
        QMutexLocker locker(&m_lock);
        if (m_state == Granted)
            m_state = Idle;
    }
    RemoteClient::instance()->endElevatedSession();
}

void ElevationManager::handleElevationResult(bool success)
{
    QMutexLocker locker(&m_lock);
    qCDebug(lcService, "ElevationManager: handleElevationResult(%s)", success ? "true" : "false");
    m_state = success ? Granted : Denied;
    if (success)
        ++m_grantCount;
    m_condition.wakeAll();
}

} // namespace Instora::Service
