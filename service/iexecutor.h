#pragma once

#include "packageformat/ipackage.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace Instora::Service {

// What the scheduler has done with packages. Every callback is delivered on the thread
// that made the call, either before the call returns or later from that thread's event
// loop. Implementations inherit QObject first and this interface second, and declare it
// with Q_INTERFACES so that the meta-object answers a cast to "IExecutor".
class IExecutor
{
public:
    // Called once per listed package: ok with an empty error when its archive is present
    // locally, otherwise not ok with the reason.
    using DownloadCallback = std::function<void(PackageFormat::IPackage *package, bool ok, const QString &error)>;
    // The fraction (0.0 to 1.0) of all bytes transferred.
    using ProgressCallback = std::function<void(double fraction)>;
    // Called once when the work on the package is over.
    using CompletionCallback = std::function<void(bool ok, const QString &error)>;

    virtual ~IExecutor() = default;

    // Makes the archive of every listed package available locally. An empty progress
    // callback means no progress reports.
    virtual void download(const QList<PackageFormat::IPackage *> &packages, DownloadCallback packageDone,
                          ProgressCallback progress) = 0;
    // Installs one package whose archive is present.
    virtual void install(PackageFormat::IPackage *package, CompletionCallback done) = 0;
    // Removes one installed package.
    virtual void remove(const PackageFormat::IPackage *package, CompletionCallback done) = 0;
};

} // namespace Instora::Service

Q_DECLARE_INTERFACE(Instora::Service::IExecutor, "IExecutor")
