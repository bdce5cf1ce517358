// "OrvoSoftwareManagementService": the installation service in online mode on the user's
// default socket (owner-only, peers checked), started by the client library's launcher
// when no service answers. It ends after its idle time, or on SIGTERM or SIGINT.

#include "core/logging.h"
#include "core/terminationsignals.h"
#include "privilege/remotefileenginehandler.h"
#include "service/elevatedserver.h"
#include "service/servicemanager.h"

#include <QCoreApplication>

#include <optional>

using namespace Instora;

namespace {

const QString Version = QStringLiteral("1.0.0 beta 1");

} // namespace

int main(int argc, char *argv[])
{
    // The privileged server role, whichever of our programs an elevation starts.
    if (const std::optional<int> served = Service::runElevatedServerIfRequested(argc, argv))
        return *served;

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(Version);
    Core::setupLoggingFromArgs(app.arguments(), QStringLiteral("service.log"));
    // Inside an elevation scope Qt's file classes work in the privileged server.
    Service::installRemoteFileEngineHandler();

    Service::ServiceManager service(Service::ServiceManager::Online);
    QObject::connect(&service, &Service::ServiceManager::shutdown, &app,
                     [](int exitCode) { QCoreApplication::exit(exitCode); });
    // Asked to stop: the event loop ends, and the service's destructor runs its stop
    // steps (running package programs are ended) and removes its socket.
    Core::watchTerminationSignals(&app, [] {
        qCInfo(lcService) << "Termination signal received, exiting.";
        QCoreApplication::exit(0);
    });
    return QCoreApplication::exec();
}
