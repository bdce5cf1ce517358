#pragma once

#include "client/session.h"
#include "ipc/jsonrpcmessage.h"

#include <QObject>

namespace Instora::ClientIPC {
class LocalClientIPC;
}

namespace Instora::Client {

class SessionBackend;

class SessionPrivate : public QObject
{
    Q_OBJECT
public:
    SessionPrivate(Session *session, const ClientInfo &info);
    ~SessionPrivate() override;

    static SessionPrivate *get(Session &session) { return session.d; }

    // Created on the first call; shared by every Packages and Settings of the session.
    SessionBackend *backend();
    // The single way out to the service; reconnects once when not connected, else drops
    // the message with a warning and returns false.
    bool send(const ClientIPC::JsonRPCMessage &message);

    Session::State state() const { return m_state; }
    Error lastError() const { return m_lastError; }
    bool isConnectedToService() const { return m_state == Session::State::Connected; }
    bool connectToService(int timeoutMs);
    void disconnectFromService();
    void setServiceSocket(const QString &socketName);

    Session *q;
    ClientInfo info;
    QString serviceExecutablePath;
    ClientIPC::LocalClientIPC *transport;

signals:
    void messageReceived(const Instora::ClientIPC::JsonRPCMessage &msg);
    // Every recorded error that ends the calls outstanding on the connection; a refused
    // redundant connect is not one of them.
    void callsFailed(const Instora::Client::Error &error);

private:
    void onPayload(const QByteArray &payload);
    void setState(Session::State state);
    // Replaces the last error and emits it; failCalls also ends the pending calls.
    void record(const Error &error, bool failCalls = true);
    void onTransportError(const QString &text);
    void onTransportDisconnected();

    Session::State m_state = Session::State::Disconnected;
    Error m_lastError;
    bool m_disconnecting = false;
    SessionBackend *m_backend = nullptr;
};

} // namespace Instora::Client
