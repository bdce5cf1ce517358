#pragma once

#include "client/packages.h"
#include "client/sessionbackend.h"

#include <QJsonObject>
#include <QPointer>

#include <functional>

namespace Instora::Client {

class PackagesPrivate : public QObject
{
    Q_OBJECT
public:
    PackagesPrivate(Session &session, Packages *packages);
    ~PackagesPrivate() override;

    static PackagesPrivate *get(Packages &packages) { return packages.d; }

    PackageCommandJob *performPackageTransaction(const QString &method,
                                                 const QList<PackageReference> &packages,
                                                 const PackageRequestOptions &options);
    // Reads a successful answer into the job; the controller then finishes it.
    using ParseFunction = std::function<void(Job *job, const QJsonObject &result)>;
    template<typename JobType>
    JobType *performPackageQuery(const QString &method, QJsonObject params, ParseFunction parse,
                                 const PackageRequestOptions &options);
    PackageListJob *PerformListPackagesQuery(const QString &method, PackageFilters *filters,
                                             const PackageRequestOptions &options);
    void attachUserPrompt(UserPrompt *prompt, JobController *controller, const QString &requestId);
    void cancel();

    Session *session;
    QPointer<SessionBackend> backend;
    QPointer<Job> currentJob;
    QPointer<JobController> currentController;
    QString currentRequestId;
    // Where the current job's cancellation is: asked ("packages/cancel" sent, not yet
    // answered), or awaited (the service said the call goes on to its own end).
    enum class CancelState { None, Asked, Awaited };
    CancelState cancelState = CancelState::None;
    // The call's own end, when it came while its cancellation was asked: it is what
    // happened, and ends the job once the cancellation is answered.
    std::function<void(JobController *)> heldEnd;
    Packages *q;

private:
    // Starts a call for a new job; onResult reads the answer into the job.
    using ResultFunction =
        std::function<void(Job *job, JobController *controller, const QJsonObject &result)>;
    void start(Job *job, const QString &method, const QJsonObject &params, ResultFunction onResult);
    bool isCurrent(const Job *job) const;
    void clearCurrent();
};

} // namespace Instora::Client
