/*
 * Lets worker threads ask a client's front end for administrator rights and block until the answer
 * arrives. Each owner has an entry in m_asks whose state moves from Idle to Pending and then to
 * Granted or Denied; one mutex guards the entries and one wait condition reports their changes.
 * gainAdminRights() queues the elevationNeeded signal and sleeps, and the handleElevationResult
 * functions settle the entry and wake it. Calls to RemoteClient are made without the lock, so a
 * state read before such a call has to be checked again after it.
 */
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
    // The object belongs to the thread that makes the first call, and gainAdminRights() refuses to
    // wait on that thread.
    static ElevationManager s_instance;
    return &s_instance;
}

void ElevationManager::setOperationConnection(QPointer<Instora::ClientIPC::IIPC> connection, Owner owner)
{
    QMutexLocker locker(&m_lock);
    Ask &ask = m_asks[owner];
    ask.connection = connection;
    // A new connection gives a denied owner another chance; without this, gainAdminRights() would
    // keep failing at once. Pending and Granted states stay as they are.
    if (ask.state == Denied)
        ask.state = Idle;
}

void ElevationManager::setElevationReason(const QString &reason, Owner owner)
{
    QMutexLocker locker(&m_lock);
    m_asks[owner].reason = reason;
}

QString ElevationManager::elevationReason() const
{
    QMutexLocker locker(&m_lock);
    return m_asks.value(m_current).reason;
}

void ElevationManager::setRequestDeadlineMs(int deadlineMs)
{
    QMutexLocker locker(&m_lock);
    // Zero and negative values select 150000 ms. A request already waiting keeps the deadline it
    // started with.
    m_deadlineMs = deadlineMs > 0 ? deadlineMs : 150000;
}

ElevationManager::Owner ElevationManager::askingOwner() const
{
    QMutexLocker locker(&m_lock);
    return m_current;
}

bool ElevationManager::isAsking(Owner owner) const
{
    QMutexLocker locker(&m_lock);
    const auto it = m_asks.constFind(owner);
    return it != m_asks.cend() && it->state == Pending;
}

bool ElevationManager::grantedToOthers(Owner owner) const
{
    QMutexLocker locker(&m_lock);
    for (auto it = m_asks.cbegin(); it != m_asks.cend(); ++it) {
        if (it.key() != owner && it->state == Granted)
            return true;
    }
    return false;
}

// Takes no lock itself: gainAdminRights() calls it with m_lock held, and locking again would
// deadlock.
bool ElevationManager::otherPending(Owner owner) const
{
    for (auto it = m_asks.cbegin(); it != m_asks.cend(); ++it) {
        if (it.key() != owner && it->state == Pending)
            return true;
    }
    return false;
}

bool ElevationManager::gainAdminRights(Owner owner)
{
    QMutexLocker locker(&m_lock);
    // One deadline covers the whole call, including the wait behind another owner: with 150 s in
    // total and 100 s spent in that queue, 50 s remain for this owner's own answer.
    const QDeadlineTimer deadline(m_deadlineMs);
    const auto timedOut = [this, owner] {
        qCWarning(lcService) << "ElevationManager: elevation request timed out";
        m_asks[owner].state = Denied;
        m_condition.wakeAll();
        return false;
    };
    for (;;) {
        if (m_asks[owner].state == Granted) {
            // Checking the session, and starting the server again, may take the whole
            // start deadline: done without the lock, so that the service's thread
            // (isElevated, the result) never waits for it. Afterwards the state is
            // looked at again.
            const quint64 grant = m_asks[owner].grant;
            locker.unlock();
            RemoteClient *client = RemoteClient::instance();
            const bool usable = client->verifyElevatedSession()
                || (!client->socketName().isEmpty() && client->ensureElevatedSession());
            locker.relock();
            if (usable)
                return true;
            Ask &ask = m_asks[owner];
            // The grant number tells a new grant from the one just checked. If grant 3 proved
            // unusable but the entry now holds grant 4, the rights are good; if it still holds 3,
            // it goes back to Idle and the loop asks the user again.
            if (ask.state == Granted && ask.grant != grant)
                return true; // granted anew meanwhile, and proven by the service
            if (ask.state == Granted)
                ask.state = Idle;
            continue;
        }
        if (m_asks[owner].state == Denied)
            return false;
        // Waiting here would block the event loop that has to deliver the queued signal and the
        // client's answer, so the call fails at once and leaves the state unchanged.
        if (QThread::currentThread() == thread()) {
            qCWarning(lcService) << "ElevationManager: elevation cannot be requested from the thread "
                                    "that delivers the client's response";
            return false;
        }
        // When another thread has already asked for the same owner the state is Pending; this
        // block is then skipped and both threads wait for the one answer.
        if (m_asks[owner].state == Idle) {
            if (deadline.hasExpired())
                return timedOut();
            // Another request's front end is being asked: its answer is not ours.
            if (otherPending(owner)) {
                // A wait can time out just as the state changes, so a timeout counts only if the
                // owner is still Idle and still blocked.
                if (!m_condition.wait(&m_lock, deadline) && m_asks[owner].state == Idle && otherPending(owner))
                    return timedOut();
                continue;
            }
            Ask &ask = m_asks[owner];
            ask.state = Pending;
            m_current = owner;
            const QPointer<Instora::ClientIPC::IIPC> connection = ask.connection;
            // Queued so that listeners run on this object's thread rather than under the lock held
            // here; the wait below releases the lock while the answer is outstanding.
            QMetaObject::invokeMethod(
                this, [this, connection] { emit elevationNeeded(connection); }, Qt::QueuedConnection);
        }
        while (m_asks[owner].state == Pending) {
            if (!m_condition.wait(&m_lock, deadline) && m_asks[owner].state == Pending)
                return timedOut();
        }
        return m_asks[owner].state == Granted;
    }
}

bool ElevationManager::isElevated(Owner owner) const
{
    quint64 grant = 0;
    {
        QMutexLocker locker(&m_lock);
        const auto it = m_asks.constFind(owner);
        if (it == m_asks.cend() || it->state != Granted)
            return false;
        grant = it->grant;
    }
    // A grant is only as good as its server: one that has gone (killed, ended by its
    // watchdog) is checked here, without the lock, not trusted.
    RemoteClient *client = RemoteClient::instance();
    // Outside production an available elevation is enough; in production the session itself is
    // verified as well.
    if (client->isElevationAvailable() && (!client->isProduction() || client->verifyElevatedSession()))
        return true;
    QMutexLocker locker(&m_lock);
    const auto it = m_asks.find(owner);
    // The check ran without the lock, so the entry is reset only if it still holds the grant that
    // was checked; a newer one must survive.
    if (it != m_asks.end() && it->state == Granted && it->grant == grant)
        it->state = Idle;
    return false;
}

void ElevationManager::releaseOwner(Owner owner)
{
    if (owner == 0)
        return;
    QMutexLocker locker(&m_lock);
    m_asks.remove(owner);
    // Another owner may be queued behind this one's pending request and can go ahead now.
    m_condition.wakeAll();
}

void ElevationManager::abandon(Owner owner)
{
    QMutexLocker locker(&m_lock);
    m_asks[owner].state = Denied;
    m_condition.wakeAll();
}

bool ElevationManager::endElevation()
{
    {
        // The lock is confined to this block so that it is free again while the session is being
        // ended.
        QMutexLocker locker(&m_lock);
        for (Ask &ask : m_asks) {
            if (ask.state == Granted)
                ask.state = Idle;
        }
    }
    return RemoteClient::instance()->endElevatedSession();
}

void ElevationManager::handleElevationResultOf(Owner owner, bool success)
{
    QMutexLocker locker(&m_lock);
    const auto it = m_asks.find(owner);
    // An answer counts only for the request currently out. If owner 7 timed out, its state is
    // Denied and a late success must not turn it into a grant.
    if (it == m_asks.end() || it->state != Pending || owner != m_current) {
        qCDebug(lcService, "ElevationManager: an outcome for a request that no longer waits is dropped");
        return;
    }
    settle(*it, success);
}

void ElevationManager::handleElevationResult(bool success)
{
    QMutexLocker locker(&m_lock);
    qCDebug(lcService, "ElevationManager: handleElevationResult(%s)", success ? "true" : "false");
    // The request that was out has ended with its service's request: nobody to tell.
    if (m_current != 0 && !m_asks.contains(m_current)) {
        m_condition.wakeAll();
        return;
    }
    settle(m_asks[m_current], success);
}

// Callers hold m_lock. Each success takes a fresh number from m_grantCount, which is what lets
// gainAdminRights() and isElevated() recognise a renewed grant.
void ElevationManager::settle(Ask &ask, bool success)
{
    ask.state = success ? Granted : Denied;
    if (success)
        ask.grant = ++m_grantCount;
    m_condition.wakeAll();
}

} // namespace Instora::Service
