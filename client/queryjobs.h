#pragma once

#include "client/job.h"
#include "client/requirements.h"
#include "packageformat/packagedata.h"
#include "packageformat/packagelistmodel.h"

namespace Instora::Client {

// The value a query job carries once it has finished; written only by the Packages layer.
template<typename T>
class JobResult
{
public:
    T result() const { return m_result; }

protected:
    explicit JobResult(const T &initial = T()) : m_result(initial) {}

private:
    friend class PackagesPrivate;
    friend class Packages;
    T m_result;
};

class PackageInfoJob : public Job, public JobResult<PackageFormat::PackageData>
{
    Q_OBJECT
    Q_PROPERTY(Instora::PackageFormat::PackageData result READ result NOTIFY finished)
public:
    explicit PackageInfoJob(QObject *parent = nullptr);
    bool isCancellable() const override { return true; }
    bool isPauseable() const override { return false; }
};

// The model is a child of the job: it goes with the job unless the front end re-parents it.
class PackageListJob : public Job, public JobResult<PackageFormat::PackageListModel *>
{
    Q_OBJECT
    Q_PROPERTY(Instora::PackageFormat::PackageListModel *result READ result NOTIFY finished)
public:
    explicit PackageListJob(QObject *parent = nullptr);
    bool isCancellable() const override { return true; }
    bool isPauseable() const override { return false; }
};

class PackageRequirementsJob : public Job, public JobResult<PackageRequirements>
{
    Q_OBJECT
    Q_PROPERTY(Instora::Client::PackageRequirements result READ result NOTIFY finished)
public:
    explicit PackageRequirementsJob(QObject *parent = nullptr);
    bool isCancellable() const override { return true; }
    bool isPauseable() const override { return false; }
};

} // namespace Instora::Client

Q_DECLARE_METATYPE(Instora::Client::PackageInfoJob *)
Q_DECLARE_METATYPE(Instora::Client::PackageListJob *)
Q_DECLARE_METATYPE(Instora::Client::PackageRequirementsJob *)
