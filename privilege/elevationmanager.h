#pragma once

#include "ipc/iipc.h"

#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWaitCondition>

namespace Instora::Service {

// The process-wide broker through which the service's worker threads obtain
// administrator rights: it asks the front end of the current operation (through the
// service, on the main thread) and wakes every waiting worker with the outcome.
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

    // Made on first use; the service makes it on the main thread when it starts.
    static ElevationManager *instance();

    void setOperationConnection(QPointer<Instora::ClientIPC::IIPC> connection);
    void setElevationReason(const QString &reason);
    QString elevationReason() const;

    // Worker threads only: true when administrator rights are available, asking the
    // front end first when needed. Blocks until the outcome or the deadline; the lock is
    // never held while the privileged session is checked or started, nor while waiting.
    bool gainAdminRights();
    // Granted, and the privileged session answers (checked on a fresh connection in
    // production); a grant whose server has gone is forgotten.
    bool isElevated() const;
    // The elevated work is over: forgets a grant and ends the privileged server, so that
    // the next work that needs rights asks for them anew.
    void endElevation();

    // How long an asker waits (150000 ms); a seam for tests.
    void setRequestDeadlineMs(int deadlineMs);

Q_SIGNALS:
    void elevationNeeded(QPointer<Instora::ClientIPC::IIPC> conn);

public Q_SLOTS:
    void handleElevationResult(bool success);

private:
    ElevationManager();

    mutable QMutex m_lock;
    mutable State m_state = Idle;
    QPointer<Instora::ClientIPC::IIPC> m_connection;
    QString m_reason;
    QWaitCondition m_condition;
    int m_deadlineMs = 150000;
    quint64 m_grantCount = 0; // successful results so far: tells a fresh grant from an old one
};

} // namespace Instora::Service

Q_DECLARE_METATYPE(QPointer<Instora::ClientIPC::IIPC>)
