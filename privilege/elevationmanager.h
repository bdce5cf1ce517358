#pragma once

#include "ipc/iipc.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWaitCondition>

namespace Instora::Service {

// The process-wide broker through which the service's worker threads obtain
// administrator rights: it asks the front end of the request that needs them (through
// the service, on the main thread) and wakes every waiting worker with the outcome.
// A grant belongs to the request that obtained it: another request asks its own front
// end anew, and at most one request is out to a front end at a time (the privileged
// client follows one server at a time). Callers that name no request share owner 0.
class ElevationManager : public QObject
{
    Q_OBJECT

public:
    enum State : int {
        Idle = 0,
        Pending = 1,
        Granted = 2,
        Denied = 3,
    };
    // The request that asks; 0 for callers that name none.
    using Owner = quint64;

    // Made on first use; the service makes it on the main thread when it starts.
    static ElevationManager *instance();

    // The front end to ask for the owner's rights. A refusal recorded for the owner is
    // forgotten, so that it may ask again.
    void setOperationConnection(QPointer<Instora::ClientIPC::IIPC> connection, Owner owner = 0);
    void setElevationReason(const QString &reason, Owner owner = 0);
    // The reason of the request out to a front end now (else of the last one asked).
    QString elevationReason() const;

    // Worker threads only: true when administrator rights are available to the owner,
    // asking its front end first when needed (after any other owner's request out now
    // has been answered). Blocks until the outcome or the deadline; the lock is never
    // held while the privileged session is checked or started, nor while waiting.
    bool gainAdminRights(Owner owner = 0);
    // The owner holds a grant, and the privileged session answers (checked on a fresh
    // connection in production); a grant whose server has gone is forgotten.
    bool isElevated(Owner owner = 0) const;
    // The owner's request has ended: its grant, or refusal, goes with it.
    void releaseOwner(Owner owner);
    // The owner's waiting workers give up at once with false (its service stops).
    void abandon(Owner owner);
    // The elevated work is over: forgets every grant and ends the privileged server, so
    // that the next work that needs rights asks for them anew. True when a server was
    // running and confirmed its end.
    bool endElevation();

    // How long an asker waits (150000 ms); a seam for tests.
    void setRequestDeadlineMs(int deadlineMs);

    // The owner whose request is out to a front end now (else was asked last).
    Owner askingOwner() const;
    // The owner's request is out to its front end and its workers wait for the answer.
    bool isAsking(Owner owner) const;
    // Another owner holds a grant: the privileged session is in use by another request,
    // and must not be replaced under it.
    bool grantedToOthers(Owner owner) const;

Q_SIGNALS:
    void elevationNeeded(QPointer<Instora::ClientIPC::IIPC> conn);

public Q_SLOTS:
    // The outcome of the request out to a front end now (else of the last one asked).
    void handleElevationResult(bool success);
    // The outcome of the owner's request; nothing when that request no longer waits for
    // one (it gave up, or ended), so that a late answer never decides another's.
    void handleElevationResultOf(Owner owner, bool success);

private:
    ElevationManager();

    struct Ask
    {
        State state = Idle;
        QPointer<Instora::ClientIPC::IIPC> connection;
        QString reason;
        quint64 grant = 0; // which grant, while Granted
    };
    bool otherPending(Owner owner) const;
    // Records the outcome on the ask and wakes every waiter; under the lock.
    void settle(Ask &ask, bool success);

    mutable QMutex m_lock;
    mutable QHash<Owner, Ask> m_asks;
    Owner m_current = 0; // whose request is out (Pending), else was asked last
    QWaitCondition m_condition;
    int m_deadlineMs = 150000;
    quint64 m_grantCount = 0; // successful results so far: tells a fresh grant from an old one
};

} // namespace Instora::Service

Q_DECLARE_METATYPE(QPointer<Instora::ClientIPC::IIPC>)
