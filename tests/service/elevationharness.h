#pragma once

// The front end's role around the privileged server, played the way the client library
// plays it: when the installation service asks for elevation, it starts the server
// through the administrator-start layer and answers "ready"; the service proves the
// server.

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
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QThread>
#include <QUuid>
#include <QtConcurrent>

#include <chrono>

namespace Instora::Test {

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
                    else if (message.isResponse() && message.id() == m_workId) {
                        m_error = message.error().value(QStringLiteral("message")).toString();
                        m_granted = message.error().isEmpty();
                    } else if (message.isResponse() && message.id() == m_settingsId) {
                        m_settingsDone = message.error().isEmpty();
                    }
                });
    }

    bool connectTo(const QString &name)
    {
        m_transport.setEndpoint({QStringLiteral("localsocket"), name, QString()});
        return m_transport.connectToServer(std::chrono::milliseconds(300)) && m_transport.isConnected();
    }

    // Asks the service for an install that needs administrator rights; whether it
    // succeeded, or nothing when no answer came in time.
    std::optional<bool> requestWork(int timeoutMs, const QJsonArray &answers)
    {
        startWork(answers);
        QDeadlineTimer deadline(timeoutMs);
        while (!m_granted && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return m_granted;
    }

    // The same request without waiting; its outcome shows in workResult().
    void startWork(const QJsonArray &answers)
    {
        const auto request = ClientIPC::JsonRPCMessage::request(
            QStringLiteral("packages/install"), QJsonObject{{QStringLiteral("answers"), answers}},
            QString());
        m_workId = request.id();
        m_granted.reset();
        m_transport.sendMessage(request);
    }
    std::optional<bool> workResult() const { return m_granted; }

    // Points the service's installation folder at path ("settings/set"); whether the
    // service took it within the time.
    bool setInstallFolder(const QString &path, int timeoutMs = 10000)
    {
        const auto request = ClientIPC::JsonRPCMessage::request(
            QStringLiteral("settings/set"),
            QJsonArray{QJsonObject{{QStringLiteral("key"), QStringLiteral("installationPath")},
                                   {QStringLiteral("value"), path},
                                   {QStringLiteral("type"), 1}}},
            QString());
        m_settingsId = request.id();
        m_settingsDone.reset();
        m_transport.sendMessage(request);
        QDeadlineTimer deadline(timeoutMs);
        while (!m_settingsDone && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return m_settingsDone.value_or(false);
    }

    // From now on every elevation request is answered "ready" at once without starting
    // anything, as a process of the account that plays a front end could.
    void answerReadyWithoutServer() { m_readyWithoutServer = true; }
    // The elevation requests answered so far.
    int answered() const { return m_answered; }

    // The error text of the last answer to requestWork; empty after a success.
    QString lastError() const { return m_error; }
    // The reason of every elevation request this front end received, in order.
    QStringList reasons() const { return m_reasons; }

private:
    void handleElevationRequired(const ClientIPC::JsonRPCMessage &request)
    {
        const QJsonObject params = request.params().toObject();
        m_reasons.append(params.value(QStringLiteral("reason")).toString());
        const QString socketName = params.value(QStringLiteral("elevatedSocketName")).toString();
        const QString key = params.value(QStringLiteral("authorizationKey")).toString();
        if (socketName.isEmpty() || key.isEmpty()) {
            qWarning("Received an elevation request without a socket name or authorization key");
            m_transport.sendMessage(ClientIPC::JsonRPCMessage::errorResponse(
                request.id(), int(ClientIPC::ErrorCode::InternalError),
                QStringLiteral("Incomplete elevation request parameters")));
            return;
        }
        if (m_readyWithoutServer) {
            m_transport.sendMessage(ClientIPC::JsonRPCMessage::response(
                request.id(), QJsonObject{{QStringLiteral("ready"), true}}));
            ++m_answered;
            return;
        }
        const QStringList arguments{
            QStringLiteral("--start-server"),
            QStringLiteral("%1,%2,%3,%4")
                .arg(QStringLiteral("PRODUCTION"), socketName, QStringLiteral("-"),
                     PrivilegeManager::PeerIdentity::ofCurrentProcess().toString())};
        const QString program = m_serverProgram;
        const QString id = request.id();
        const QByteArray input = key.toUtf8() + '\n';
        QThread *starter = QThread::create([this, program, arguments, input, id] {
            const bool started = PrivilegeManager::AdminAuthorization::execute(program, arguments, input);
            QMetaObject::invokeMethod(this, [this, program, id, started] {
                if (!started)
                    qWarning() << "Elevation failed: cannot start elevated server from" << program;
                m_transport.sendMessage(ClientIPC::JsonRPCMessage::response(
                    id, QJsonObject{{QStringLiteral("ready"), started}}));
                ++m_answered;
            });
        });
        connect(starter, &QThread::finished, starter, &QObject::deleteLater);
        starter->start();
    }

    ClientIPC::LocalClientIPC m_transport;
    QString m_serverProgram;
    QString m_workId;
    std::optional<bool> m_granted;
    QString m_error;
    QString m_settingsId;
    std::optional<bool> m_settingsDone;
    QStringList m_reasons;
    bool m_readyWithoutServer = false;
    int m_answered = 0;
};

} // namespace Instora::Test
