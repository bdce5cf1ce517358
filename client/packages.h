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

    // Asks the service to stop the running call; the job then ends Canceled (or Failed
    // when the request fails) and this object is free at once.
    void cancel();

private:
    friend class PackagesPrivate;
    PackagesPrivate *d;
};

} // namespace Instora::Client
