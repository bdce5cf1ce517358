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
    if (m_state == Denied)
        return false;
    if (m_state == Granted) {
        RemoteClient *client = RemoteClient::instance();
        if (client->verifyElevatedSession())
            return true;
        if (!client->socketName().isEmpty() && client->ensureElevatedSession())
            return true;
        m_state = Idle;
    }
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
    QMutexLocker locker(&m_lock);
    return m_state == Granted && RemoteClient::instance()->isElevationAvailable();
}

void ElevationManager::handleElevationResult(bool success)
{
    QMutexLocker locker(&m_lock);
    qCDebug(lcService, "ElevationManager: handleElevationResult(%s)", success ? "true" : "false");
    m_state = success ? Granted : Denied;
    m_condition.wakeAll();
}

} // namespace Instora::Service
