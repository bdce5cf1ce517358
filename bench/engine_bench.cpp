// engine-bench INSTALLER TARGET
//
// Installs the packages of an installer made by installer-builder (a single file, or a
// ".app" bundle) into TARGET the way the service does: reads the payload, builds the
// plan from the manifest's dependency layers and runs the real package engine with the
// real executor. Prints
//   packages=<packages installed> seconds=<time from the engine's start to its end>
// and exits 1 with the reason on any failure.
#include "binaryformat/binarycontent.h"
#include "binaryformat/binaryformatenginehandler.h"
#include "core/error.h"
#include "packageformat/archivepackage.h"
#include "packageformat/localdeviceinfo.h"
#include "service/packageengine.h"
#include "service/packageexecutor.h"
#include "service/installerpayload.h"
#include "service/servicemanager_install.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLoggingCategory>

#include <cstdio>
#include <memory>
#include <vector>

using namespace Instora;

namespace {

int fail(const QString &message)
{
    std::fprintf(stderr, "engine-bench: %s\n", qPrintable(message));
    return 1;
}

// The bench keeps no journal.
class NoStore : public Storage::ILocalPackageStore
{
public:
    bool commit(const Storage::PackageTransaction &, QString &) override { return true; }
};

QString payloadFile(const QString &installer)
{
    const QFileInfo info(installer);
    if (info.isDir())
        return info.absoluteFilePath() + QStringLiteral("/Contents/Resources/installer.dat");
    return info.absoluteFilePath();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() != 2)
        return fail(QStringLiteral("usage: engine-bench INSTALLER TARGET"));
    // The tracing of every operation step would be measured too.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));

    QFile file(payloadFile(args.at(0)));
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("Cannot open %1: %2").arg(file.fileName(), file.errorString()));
    BinaryFormat::ResourceCollectionManager manager;
    try {
        BinaryFormat::BinaryContent::readBinaryContent(&file, &manager, nullptr, BinaryFormat::PayloadCookie);
    } catch (const Core::Error &error) {
        return fail(error.message());
    }
    BinaryFormat::BinaryFormatEngineHandler::instance()->registerResources(manager.collections());

    // The service's own loading and planning.
    if (!QFile::exists(QStringLiteral("installer://metadata/manifest.json")))
        return fail(QStringLiteral("The payload holds no manifest"));
    QObject packages;
    const QList<PackageFormat::IPackage *> input = Service::loadOfflinePackages(&packages);
    if (input.isEmpty())
        return fail(QStringLiteral("The manifest lists no packages"));
    QString planError;
    const std::optional<Service::PackageTaskPlan> plan = Service::buildTaskPlan(input, &planError);
    if (!plan)
        return fail(planError);

    Service::PackageExecutor executor(QFileInfo(args.at(1)).absoluteFilePath());
    Service::PackageFailureHandler handler;
    NoStore store;
    auto *engine = new Service::PackageEngine(executor, handler, store);
    int installed = 0;
    QString failure;
    bool ended = false;
    QObject::connect(engine, &Service::PackageEngine::stateChanged, engine,
                     [&](const Service::PackageTask *task) { installed += task->state() == Service::PackageTask::Installed; });
    QObject::connect(engine, &Service::PackageEngine::finished, engine, [&] {
        ended = true;
        app.quit();
    });
    QObject::connect(engine, &Service::PackageEngine::failed, engine, [&](const QString &reason) {
        failure = reason.isEmpty() ? QStringLiteral("failed") : reason;
        ended = true;
        app.quit();
    });

    QElapsedTimer timer;
    timer.start();
    engine->install(*plan);
    if (!ended)
        app.exec();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    engine->release();
    if (!failure.isEmpty())
        return fail(failure);
    std::printf("packages=%d seconds=%.3f\n", installed, seconds);
    return 0;
}
