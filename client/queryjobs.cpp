/*
 * Registers the three query job pointer types with Qt's meta-type system during static
 * initialization and defines the jobs' constructors.
 */
#include "client/queryjobs.h"

namespace Instora::Client {

namespace {
const int s_registered = [] {
    qRegisterMetaType<PackageInfoJob *>();
    qRegisterMetaType<PackageListJob *>();
    qRegisterMetaType<PackageRequirementsJob *>();
    return 0;
}();
} // namespace

PackageInfoJob::PackageInfoJob(QObject *parent) : Job(parent) {}

// The model pointer starts null, so result() gives null until one is stored.
PackageListJob::PackageListJob(QObject *parent) : Job(parent), JobResult(nullptr) {}

PackageRequirementsJob::PackageRequirementsJob(QObject *parent) : Job(parent) {}

} // namespace Instora::Client
