// Start-up of the installer. Until the installation service and the command line
// exist, the program runs what there is: logging, the single-instance lock, and the
// in-process service socket answering one JSON-RPC request from its own client.

#include "core/logging.h"
#include "core/runonce.h"
#include "ipc/errorcodes.h"
#include "ipc/jsonrpcmessage.h"
#include "ipc/localclientipc.h"
#include "ipc/localserver.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <chrono>

using namespace Instora;
using namespace std::chrono_literals;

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

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0 beta 1"));
    Core::setupLoggingFromArgs(app.arguments(), QStringLiteral("installer.log"));

    Core::RunOnceChecker runOnce(Core::singleInstanceLockFilePath(app.applicationName()));
    if (runOnce.isRunning(Core::RunOnceChecker::Lockfile, app.applicationFilePath())) {
        qCDebug(lcCore, "The %s instance is already running. Only one instance can be run at a time.",
                qPrintable(app.applicationName()));
        return 0;
    }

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
