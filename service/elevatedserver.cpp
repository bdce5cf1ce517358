#include "service/elevatedserver.h"

#include "archive/archiveremotehandler.h"
#include "core/logging.h"
#include "core/processutils.h"
#include "core/terminationsignals.h"
#include "operations/processremotehandler.h"
#include "privilege/constants.h"
#include "privilege/fileengineremotehandler.h"
#include "privilege/remoteserver.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace Instora::Service {

using namespace PrivilegeManager;

namespace {

// Ends the server through the event loop when SIGTERM or SIGINT arrives: the server is
// deleted, which closes its connections, removes its socket and quits the loop.
void endOnTerminationSignals(RemoteServer *server)
{
    Core::watchTerminationSignals(server, [server] {
        qCDebug(lcService) << "[elevated-server] termination signal: shutting down";
        server->deleteLater();
    });
}

} // namespace

ElevatedServerRequest parseElevatedServerRequest(const QString &text)
{
    const QStringList fields = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    const auto field = [&fields](int index) {
        return index < fields.size() ? fields.at(index) : QString();
    };
    const QString mode = field(0);

    ElevatedServerRequest request;
    if (mode.compare(Constants::ModeDebug, Qt::CaseInsensitive) == 0) {
        request.isDebug = true;
        request.socketName = fields.size() > 1 ? field(1) : Constants::DefaultDebugSocketName;
        request.authorizationKey = fields.size() > 2 ? field(2)
                                                     : Constants::fallbackAuthorizationKey();
        request.requester = field(3);
        // Without a configured built-in key a debug server has no key to accept.
        request.valid = !request.authorizationKey.isEmpty();
    } else if (mode.compare(Constants::ModeProduction, Qt::CaseInsensitive) == 0) {
        request.isProduction = true;
        request.socketName = field(1);
        request.authorizationKey = field(2);
        request.requester = field(3);
        request.valid = !request.socketName.isEmpty() && !request.authorizationKey.isEmpty();
    }
    return request;
}

PeerIdentity acceptedPeerForRequest(const ElevatedServerRequest &request)
{
    if (request.isProduction)
        return AdminAuthorization::requester(request.requester);
    if (!request.requester.isEmpty())
        return PeerIdentity::fromString(request.requester);
    if (::geteuid() == 0) {
        const PeerIdentity sudoUser = PeerIdentity::fromString(qEnvironmentVariable("SUDO_UID"));
        if (!sudoUser.isEmpty())
            return sudoUser;
    }
    return PeerIdentity::ofCurrentProcess();
}

int runElevatedServer(int argc, char **argv, int switchIndex)
{
    // Neither the request nor any part of it is ever logged: it carries the key.
    const QString requestText = switchIndex + 1 < argc && argv[switchIndex + 1]
        ? QString::fromLocal8Bit(argv[switchIndex + 1])
        : QString();
    const ElevatedServerRequest request = parseElevatedServerRequest(requestText);
    if (!request.valid) {
        qCritical("Invalid arguments for --start-server. Expected: --start-server "
                  "MODE,SOCKET,KEY[,REQUESTER]");
        return 1;
    }

    const PeerIdentity acceptedPeer = acceptedPeerForRequest(request);
    if (acceptedPeer.isEmpty()) {
        qCritical("Cannot determine which account to accept clients from. The elevated server "
                  "must be started by the platform's authorization helper, or given a valid "
                  "REQUESTER.");
        return 1;
    }

    if (request.isProduction) {
        switch (Core::daemonizeDetachingFromParent()) {
        case 1:
            return 0;
        case 2:
            qCritical("Cannot detach the elevated server from the process that started it");
            return 1;
        default:
            break;
        }
        Core::resetEnvironmentToSafeMinimum();
        Core::restrictFileCreationMask();
        if (!Core::assumeElevatedIdentity())
            QCoreApplication::setSetuidAllowed(true);
    }

    QCoreApplication app(argc, argv);
    if (request.isProduction)
        Core::setupLogging(Core::LoggingTarget::File, QStringLiteral("service-elevated.log"));
    else
        Core::setupLoggingFromArgs(app.arguments(), QStringLiteral("service-elevated.log"));

    qCDebug(lcService).nospace() << "[elevated-server] started: isDebug=" << request.isDebug
                                 << " isProduction=" << request.isProduction
                                 << " acceptedPeer=" << acceptedPeer.toString()
                                 << " pid=" << QCoreApplication::applicationPid();

    auto *server = new RemoteServer;
    server->registerHandlerFactory(Archive::archiveHandlerFactory());
    server->registerHandlerFactory(fileEngineHandlerFactory());
    server->registerHandlerFactory(Operations::processHandlerFactory());
    QObject::connect(server, &QObject::destroyed, &app, &QCoreApplication::quit);
    // Before the socket is published: from then on a termination signal must find the
    // handler that removes it again.
    endOnTerminationSignals(server);

    server->init(request.socketName, request.authorizationKey,
                 request.isProduction ? Constants::Mode::Production : Constants::Mode::Debug,
                 acceptedPeer);
    server->start();
    if (!server->isListening()) {
        delete server;
        qCCritical(lcService) << "Elevated server failed to start listening on"
                              << request.socketName;
        return 1;
    }
    return app.exec();
}

std::optional<int> runElevatedServerIfRequested(int argc, char **argv)
{
    for (int i = 1; i < argc - 1; ++i) {
        if (argv[i] && qstrcmp(argv[i], "--start-server") == 0)
            return runElevatedServer(argc, argv, i);
    }
    return std::nullopt;
}

} // namespace Instora::Service
