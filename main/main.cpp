// Start-up of the installer. Until the installation service and the command line
// exist, the program runs what there is: logging, the single-instance lock, and the
// in-process service socket answering one JSON-RPC request from its own client.

#include "core/error.h"
#include "core/logging.h"
#include "core/runonce.h"
#include "ipc/errorcodes.h"
#include "ipc/jsonrpcmessage.h"
#include "ipc/localclientipc.h"
#include "ipc/localserver.h"
#include "privilege/remotefileenginehandler.h"
#include "service/elevatedserver.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <chrono>
#include <exception>

using namespace Instora;
using namespace std::chrono_literals;

namespace Instora::OrvoCLI {
namespace {
// The command line's category: main reports through it why the program cannot start.
Q_LOGGING_CATEGORY(lcCli, "orvo.installer.cli")
} // namespace
} // namespace Instora::OrvoCLI

namespace {

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// Answers every request: no method is served yet.
void serve(ClientIPC::IIPC *connection)
{
    QObject::connect(connection, &ClientIPC::IIPC::receivedMessage, connection,
                     [connection](const QByteArray &payload, const QString &) {
                         const QJsonDocument document = QJsonDocument::fromJson(payload);
                         if (!document.isObject()) {
                             qCWarning(lcService) << "Received invalid JSON document from client:"
                                                  << payload;
                             return;
                         }
                         const ClientIPC::JsonRPCMessage request(document.object());
                         if (request.id().isEmpty())
                             return;
                         connection->sendMessage(ClientIPC::JsonRPCMessage::errorResponse(
                             request.id(), int(ClientIPC::ErrorCode::UnknownCommand),
                             QStringLiteral("Unknown method: %1").arg(request.method())));
                     });
}

// Everything after the application object exists; failures are thrown to main.
int run(QCoreApplication &app)
{
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0 beta 1"));
    Core::setupLoggingFromArgs(app.arguments(), QStringLiteral("installer.log"));

    // Without a private folder for the lock there is no way to tell whether another copy
    // runs; saying that one does would end the program as if all were well.
    const QString lockFilePath = Core::singleInstanceLockFilePath(app.applicationName());
    if (lockFilePath.isEmpty()) {
        throw Core::Error(QStringLiteral("No private folder for the single-instance lock file of "
                                         "%1: neither the runtime folder nor the temporary "
                                         "folder can hold it")
                              .arg(app.applicationName()));
    }
    Core::RunOnceChecker runOnce(lockFilePath);
    if (runOnce.isRunning(Core::RunOnceChecker::Lockfile, app.applicationFilePath())) {
        qCDebug(lcCore, "The %s instance is already running. Only one instance can be run at a time.",
                qPrintable(app.applicationName()));
        return 0;
    }
    // Before the payload's handler exists: Qt asks the most recent handler first, and
    // the payload's must keep seeing its "installer://" names in any letter case.
    Service::installRemoteFileEngineHandler();

    ServerIPC::LocalServer server;
    const QString socketName
        = QStringLiteral("orvoclient_offline_%1").arg(QCoreApplication::applicationPid());
    if (!server.listen(socketName))
        return 1;
    QObject::connect(&server, &ServerIPC::ServerBase::newServerConnection, &server, serve);
    out() << "Service listening on " << socketName << Qt::endl;

    ClientIPC::LocalClientIPC client;
    client.setEndpoint({QStringLiteral("localsocket"), socketName, QString()});
    QObject::connect(&client, &ClientIPC::IIPC::receivedMessage, &app,
                     [](const QByteArray &payload, const QString &) {
                         out() << "Service answered: " << QString::fromUtf8(payload) << Qt::endl;
                         QCoreApplication::exit(0);
                     });
    QObject::connect(&client, &ClientIPC::IIPC::errorOccurred, &app, [](const QString &text) {
        out() << "Connection failed: " << text << Qt::endl;
        QCoreApplication::exit(1);
    });
    if (!client.connectToServer(300ms))
        return 1;

    const auto request = ClientIPC::JsonRPCMessage::request(QStringLiteral("settings/get"),
                                                            QJsonObject());
    out() << "Client sent: " << QString::fromUtf8(request.serialize()) << Qt::endl;
    client.sendMessage(request);
    return app.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    // The privileged server role: "--start-server" anywhere from the first argument to
    // the one before the last, followed by its request. Decided before any application
    // object exists; a "--start-server" in last position is an ordinary argument.
    if (argc >= 3) {
        for (int i = 1; i < argc - 1; ++i) {
            if (argv[i] && qstrcmp(argv[i], "--start-server") == 0)
                return Service::runElevatedServer(argc, argv, i);
        }
    }

    QCoreApplication app(argc, argv);
    // No failure of the start-up or of the run may end the process as an abort: each is
    // reported on one line and ends it with exit code 1. Everything run() made is gone
    // by then, the single-instance lock included.
    try {
        return run(app);
    } catch (const Core::Error &error) {
        qCWarning(OrvoCLI::lcCli) << "Could not start the application:" << error.message();
    } catch (const Core::TaskException &error) {
        qCWarning(OrvoCLI::lcCli) << "Could not start the application:" << error.message();
    } catch (const std::exception &error) {
        qCWarning(OrvoCLI::lcCli) << "Could not start the application:"
                                  << QString::fromLocal8Bit(error.what());
    } catch (...) {
        qCWarning(OrvoCLI::lcCli) << "Could not start the application:"
                                  << QStringLiteral("unknown error");
    }
    return 1;
}
