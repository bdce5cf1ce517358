#pragma once

// The two roles around the privileged server, played the way the installation
// service and the client library play them: the service asks its front end for
// elevation when a worker needs rights, the front end starts the server through the
// administrator-start layer and answers "ready", and the service proves the server.

#include "ipc/errorcodes.h"
#include "ipc/jsonrpcmessage.h"
#include "ipc/localclientipc.h"
#include "ipc/localserver.h"
#include "privilege/elevationmanager.h"
#include "privilege/peeridentity.h"
#include "privilege/remoteclient.h"
#include "testsupport.h"

#include <QDir>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QThread>
#include <QUuid>
#include <QtConcurrent>

#include <chrono>

namespace Instora::Test {

// The service's part: elevation requests to the front end and their responses.
class ServiceHarness : public QObject
{
public:
    explicit ServiceHarness(int readyLimitMs) : m_readyLimitMs(readyLimitMs)
    {
        Service::ElevationManager *manager = Service::ElevationManager::instance();
        connect(manager, &Service::ElevationManager::elevationNeeded, this,
                [this](QPointer<ClientIPC::IIPC> connection) { onElevationNeeded(connection); });
        connect(&m_server, &ServerIPC::ServerBase::newServerConnection, this,
                [this](ClientIPC::IIPC *connection) { accept(connection); });
    }

    bool listen(const QString &name) { return m_server.listen(name); }

private:
    struct Pending
    {
        QPointer<ClientIPC::IIPC> connection;
        QString socketName;
        QString key;
    };

    void accept(ClientIPC::IIPC *connection)
    {
        const QPointer<ClientIPC::IIPC> guarded(connection);
        connect(connection, &ClientIPC::IIPC::receivedMessage, this,
                [this, guarded](const QByteArray &payload, const QString &) {
                    const ClientIPC::JsonRPCMessage message(
                        QJsonDocument::fromJson(payload).object());
                    if (message.isResponse() && m_pending.contains(message.id()))
                        handleElevationResponse(message);
                    else if (message.method() == QLatin1String("test/work") && guarded)
                        work(guarded, message.id());
                });
        connect(connection, &QObject::destroyed, this, [this, connection] {
            for (auto it = m_pending.begin(); it != m_pending.end();) {
                if (!it->connection || it->connection.data() == connection) {
                    it = m_pending.erase(it);
                    Service::ElevationManager::instance()->handleElevationResult(false);
                } else {
                    ++it;
                }
            }
        });
    }

    // One operation that needs administrator rights, run on a worker thread.
    void work(const QPointer<ClientIPC::IIPC> &connection, const QString &id)
    {
        Service::ElevationManager *manager = Service::ElevationManager::instance();
        manager->setOperationConnection(connection);
        manager->setElevationReason(QStringLiteral("The test folder needs administrator rights"));
        QThread *worker = QThread::create([this, connection, id, manager] {
            const bool granted = manager->gainAdminRights();
            QMetaObject::invokeMethod(this, [connection, id, granted] {
                if (connection)
                    connection->sendMessage(ClientIPC::JsonRPCMessage::response(
                        id, QJsonObject{{QStringLiteral("granted"), granted}}));
            });
        });
        connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        worker->start();
    }

    void onElevationNeeded(const QPointer<ClientIPC::IIPC> &connection)
    {
        if (!connection) {
            Service::ElevationManager::instance()->handleElevationResult(false);
            return;
        }
        const QString socketName = QDir::tempPath() + QStringLiteral("/tav_elevated_")
            + QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString key = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const auto request = ClientIPC::JsonRPCMessage::request(
            QStringLiteral("service/elevation-required"),
            QJsonObject{{QStringLiteral("elevatedSocketName"), socketName},
                        {QStringLiteral("authorizationKey"), key},
                        {QStringLiteral("reason"),
                         Service::ElevationManager::instance()->elevationReason()}},
            QString());
        m_pending.insert(request.id(), Pending{connection, socketName, key});
        connection->sendMessage(request);
    }

    void handleElevationResponse(const ClientIPC::JsonRPCMessage &response)
    {
        const Pending pending = m_pending.take(response.id());
        Service::ElevationManager *manager = Service::ElevationManager::instance();
        if (!pending.connection) {
            qWarning("Client disconnected while waiting for elevation");
            manager->handleElevationResult(false);
            return;
        }
        if (!response.result().toObject().value(QStringLiteral("ready")).toBool()) {
            manager->handleElevationResult(false);
            return;
        }
        PrivilegeManager::RemoteClient *client = PrivilegeManager::RemoteClient::instance();
        client->init(pending.socketName, pending.key, PrivilegeManager::Constants::Mode::Production,
                     PrivilegeManager::Constants::StartAs::CurrentUser);
        const int limit = m_readyLimitMs;
        QThread *waiter = QThread::create([this, client, manager, limit] {
            const bool ready = client->waitForServerReady(limit);
            QMetaObject::invokeMethod(this, [client, manager, ready] {
                client->setServerRunning(ready);
                if (!ready)
                    qWarning("Elevated server did not become ready within 30 s — elevation failed");
                manager->handleElevationResult(ready);
            });
        });
        connect(waiter, &QThread::finished, waiter, &QObject::deleteLater);
        waiter->start();
    }

    QHash<QString, Pending> m_pending;
    int m_readyLimitMs;
    // Last: its connections, destroyed with it, still find the pending requests.
    ServerIPC::LocalServer m_server;
};

// The front end's part: starts the privileged server when the service asks.
class FrontEndHarness : public QObject
{
public:
    explicit FrontEndHarness(const QString &serverProgram) : m_serverProgram(serverProgram)
    {
        connect(&m_transport, &ClientIPC::IIPC::receivedMessage, this,
                [this](const QByteArray &payload, const QString &) {
                    const ClientIPC::JsonRPCMessage message(
                        QJsonDocument::fromJson(payload).object());
                    if (message.method() == QLatin1String("service/elevation-required"))
                        handleElevationRequired(message);
                    else if (message.isResponse() && message.id() == m_workId)
                        m_granted = message.result().toObject().value(QStringLiteral("granted")).toBool();
                });
    }

    bool connectTo(const QString &name)
    {
        m_transport.setEndpoint({QStringLiteral("localsocket"), name, QString()});
        return m_transport.connectToServer(std::chrono::milliseconds(300)) && m_transport.isConnected();
    }

    // Asks the service for work that needs administrator rights; its outcome, or
    // nothing when no answer came in time.
    std::optional<bool> requestWork(int timeoutMs)
    {
        const auto request = ClientIPC::JsonRPCMessage::request(QStringLiteral("test/work"),
                                                                QJsonObject(), QString());
        m_workId = request.id();
        m_granted.reset();
        m_transport.sendMessage(request);
        QDeadlineTimer deadline(timeoutMs);
        while (!m_granted && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return m_granted;
    }

private:
    void handleElevationRequired(const ClientIPC::JsonRPCMessage &request)
    {
        const QJsonObject params = request.params().toObject();
        const QString socketName = params.value(QStringLiteral("elevatedSocketName")).toString();
        const QString key = params.value(QStringLiteral("authorizationKey")).toString();
        if (socketName.isEmpty() || key.isEmpty()) {
            qWarning("Received an elevation request without a socket name or authorization key");
            m_transport.sendMessage(ClientIPC::JsonRPCMessage::errorResponse(
                request.id(), int(ClientIPC::ErrorCode::InternalError),
                QStringLiteral("Incomplete elevation request parameters")));
            return;
        }
        const QStringList arguments{
            QStringLiteral("--start-server"),
            QStringLiteral("%1,%2,%3,%4")
                .arg(QStringLiteral("PRODUCTION"), socketName, key,
                     PrivilegeManager::PeerIdentity::ofCurrentProcess().toString())};
        const QString program = m_serverProgram;
        const QString id = request.id();
        QThread *starter = QThread::create([this, program, arguments, id] {
            const bool started = PrivilegeManager::AdminAuthorization::execute(program, arguments);
            QMetaObject::invokeMethod(this, [this, program, id, started] {
                if (!started)
                    qWarning() << "Elevation failed: cannot start elevated server from" << program;
                m_transport.sendMessage(ClientIPC::JsonRPCMessage::response(
                    id, QJsonObject{{QStringLiteral("ready"), started}}));
            });
        });
        connect(starter, &QThread::finished, starter, &QObject::deleteLater);
        starter->start();
    }

    ClientIPC::LocalClientIPC m_transport;
    QString m_serverProgram;
    QString m_workId;
    std::optional<bool> m_granted;
};

} // namespace Instora::Test
