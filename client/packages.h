#pragma once

#include "client/job.h"
#include "client/packagereference.h"
#include "client/queryjobs.h"
#include "client/requestoptions.h"

#include <QList>
#include <QObject>

namespace Instora::Client {

class PackagesPrivate;
class Session;

// Package work through the service: each call sends one request and returns its job at
// once (never null). One call at a time per object: a second call while one runs returns
// a job that fails. Jobs are children of this object. The session must outlive it.
class Packages : public QObject
{
    Q_OBJECT
public:
    explicit Packages(Session &session, QObject *parent = nullptr);
    ~Packages() override;

    Q_INVOKABLE Instora::Client::PackageCommandJob *install(
        const QList<Instora::Client::PackageReference> &packages,
        const Instora::Client::PackageRequestOptions &options = {});
    Q_INVOKABLE Instora::Client::PackageCommandJob *download(
        const QList<Instora::Client::PackageReference> &packages,
        const Instora::Client::PackageRequestOptions &options = {});
    Q_INVOKABLE Instora::Client::PackageCommandJob *createOffline(
        const QList<Instora::Client::PackageReference> &packages,
        const Instora::Client::PackageRequestOptions &options = {});
    Q_INVOKABLE Instora::Client::PackageCommandJob *update(
        const QList<Instora::Client::PackageReference> &packages = {},
        const Instora::Client::PackageRequestOptions &options = {});
    Q_INVOKABLE Instora::Client::PackageCommandJob *remove(
        const QList<Instora::Client::PackageReference> &packages,
        const Instora::Client::PackageRequestOptions &options = {});
    Q_INVOKABLE Instora::Client::PackageCommandJob *purge(
        const Instora::Client::PackageRequestOptions &options = {});

    Q_INVOKABLE Instora::Client::PackageListJob *searchAvailablePackages(
        Instora::Client::PackageFilters *filters = nullptr,
        const Instora::Client::PackageRequestOptions &options = {});
    Q_INVOKABLE Instora::Client::PackageListJob *listInstalledPackages(
        Instora::Client::PackageFilters *filters = nullptr,
        const Instora::Client::PackageRequestOptions &options = {});
    Q_INVOKABLE Instora::Client::PackageListJob *listAvailableUpdates(
        Instora::Client::PackageFilters *filters = nullptr,
        const Instora::Client::PackageRequestOptions &options = {});
    Q_INVOKABLE Instora::Client::PackageInfoJob *showPackageInfo(
        const Instora::Client::PackageReference &package,
        const Instora::Client::PackageRequestOptions &options = {});
    Q_INVOKABLE Instora::Client::PackageRequirementsJob *fetchRequirements(
        const QList<Instora::Client::PackageReference> &packages = {},
        const Instora::Client::PackageRequestOptions &options = {});

    // Asks the service to stop the running call. When the service answers that nothing of
    // it goes on, the job ends Canceled (Failed when the request fails) and this object is
    // free. When it answers that the call stops at its next safe point, or that a step
    // that cannot be stopped runs to its end, the job stays Canceling, gets the service's
    // word on it as a message, and ends as the call's own answer says (Failed, or
    // Finished when it completed after all). An answer of the call that came before the
    // service's word on the cancellation is likewise what ends the job.
    void cancel();

private:
    friend class PackagesPrivate;
    PackagesPrivate *d;
};

} // namespace Instora::Client
