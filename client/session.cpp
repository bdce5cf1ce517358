/*
 * Keeps one connection to the service over a local socket and offers blocking calls to open and
 * close it on top of the transport's signals. Session forwards to SessionPrivate, which holds the
 * state; connecting and disconnecting each run a nested event loop until a transport signal or a
 * timer ends it, so other slots can run meanwhile. Outgoing messages pass through send(), which
 * connects first when needed, and incoming payloads are parsed in onPayload() and passed on as
 * messageReceived(). Errors go through record(), which can also fail the calls that are waiting.
 */
#include "client/session.h"

#include "client/session_p.h"
#include "client/sessionbackend.h"
#include "ipc/localclientipc.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTimer>

#include <chrono>

namespace Instora::Client {

using ClientIPC::ErrorCategory;
using ClientIPC::ErrorCode;
using namespace std::chrono_literals;

namespace {
const QString TransportKind = QStringLiteral("localsocket");
// The transport's own wait for the socket, which bounds every connect attempt.
constexpr auto TransportWait = 300ms;
constexpr int DisconnectWaitMs = 5000;

const int s_registered = [] {
    qRegisterMetaType<Session::State>();
    qRegisterMetaType<ClientIPC::JsonRPCMessage>();
    return 0;
}();
} // namespace

SessionPrivate::SessionPrivate(Session *session, const ClientInfo &clientInfo)
    : q(session), info(clientInfo), transport(new ClientIPC::LocalClientIPC(session))
{
    transport->setEndpoint({TransportKind, QString(), QString()});
    connect(transport, &ClientIPC::IIPC::receivedMessage, this,
            [this](const QByteArray &payload, const QString &) { onPayload(payload); });
    // A loss is reported only while connected, so it is reported once.
    connect(transport, &ClientIPC::IIPC::errorOccurred, this, &SessionPrivate::onTransportError);
    connect(transport, &ClientIPC::IIPC::disconnected, this,
            &SessionPrivate::onTransportDisconnected);
}

SessionPrivate::~SessionPrivate()
{
    delete m_backend;
}

// Created on first use and then shared by later calls; the destructor deletes it, which does
// nothing if it was never asked for.
SessionBackend *SessionPrivate::backend()
{
    if (!m_backend)
        m_backend = new SessionBackend(q);
    return m_backend;
}

void SessionPrivate::onPayload(const QByteArray &payload)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &parseError);
    // Valid JSON that is an array is dropped as well, since a message is built from an object. The
    // drop is only logged: state and last error stay as they are, and waiting calls are not
    // failed.
    if (document.isNull() || !document.isObject()) {
        const Error error(ErrorCategory::ServiceProtocol, ErrorCode::InvalidResponseFormat,
                          QStringLiteral("Received invalid response JSON"));
        qWarning().noquote() << error.message() << "category" << int(error.category()) << "code"
                             << int(error.code());
        return;
    }
    emit messageReceived(ClientIPC::JsonRPCMessage(document.object()));
}

void SessionPrivate::setState(Session::State state)
{
    if (state == m_state)
        return;
    // Stored before the signal, and an unchanged state emits nothing, so slots see one signal for
    // each real change.
    m_state = state;
    emit q->stateChanged(state);
}

void SessionPrivate::record(const Error &error, bool failCalls)
{
    // Stored before both signals, so their slots can read it through lastError(); errorOccurred()
    // goes out ahead of callsFailed().
    m_lastError = error;
    emit q->errorOccurred(error);
    if (failCalls)
        emit callsFailed(error);
}

void SessionPrivate::onTransportError(const QString &text)
{
    // While connecting, the temporary handler in connectToService() reports the error instead;
    // during a wanted disconnect, whatever the closing socket reports is expected.
    if (m_disconnecting || m_state != Session::State::Connected)
        return;
    record(Error(ErrorCategory::ServiceConnection, ErrorCode::SocketError, text));
    // Changes only after the error is announced, so slots of errorOccurred() still find the
    // session Connected, and a connectToService() called from one is refused.
    setState(Session::State::Disconnected);
}

void SessionPrivate::onTransportDisconnected()
{
    if (m_disconnecting || m_state != Session::State::Connected)
        return;
    record(Error(ErrorCategory::ServiceConnection, ErrorCode::SocketError,
                 QStringLiteral("Lost connection to installationservice")));
    setState(Session::State::Disconnected);
}

bool SessionPrivate::connectToService(int timeoutMs)
{
    if (!info.isComplete()) {
        qWarning("SessionPrivate::connectToService: client information is incomplete; user "
                 "agent, author, name and version must all be set");
        record(Error(ErrorCategory::Configuration, ErrorCode::InvalidArguments,
                     QStringLiteral("Client information is incomplete: user agent, author, name "
                                    "and version must all be set")));
        setState(Session::State::Error);
        return false;
    }
    if (m_state == Session::State::Connecting || m_state == Session::State::Connected) {
        // The connection in place stays healthy, and so do the calls waiting on it.
        record(Error(ErrorCategory::ServiceConnection, ErrorCode::InvalidState,
                     QStringLiteral("Session already connecting or connected")),
               false);
        return false;
    }

    // Set before the nested loop runs: a slot that calls connectToService() or send() meanwhile
    // meets the check above and gets false, and no second attempt starts.
    setState(Session::State::Connecting);
    QEventLoop loop;
    bool connected = false;
    bool settled = false;
    // The transport may report one failure twice (the socket's error and its own).
    const auto settle = [&](bool outcome, const Error &error) {
        if (settled)
            return;
        settled = true;
        connected = outcome;
        if (!outcome)
            record(error);
        loop.quit();
    };
    const QMetaObject::Connection onConnected =
        connect(transport, &ClientIPC::IIPC::connected, &loop, [&] { settle(true, Error()); });
    const QMetaObject::Connection onError =
        connect(transport, &ClientIPC::IIPC::errorOccurred, &loop, [&](const QString &text) {
            settle(false, Error(ErrorCategory::ServiceConnection, ErrorCode::ConnectionFailed, text));
        });
    // With 0 or less no timer is armed, and the transport's own 300 ms wait is the limit. The loop
    // is the timer's context object, so a shot still pending when this call returns is dropped and
    // cannot touch its dead locals.
    if (timeoutMs > 0) {
        QTimer::singleShot(timeoutMs, &loop, [&] {
            settle(false, Error(ErrorCategory::ServiceConnection, ErrorCode::ConnectionTimeout,
                                QStringLiteral("Cannot connect to the service within the given "
                                               "timeout")));
        });
    }
    ClientIPC::LocalClientIPC *socket = transport;
    // Queued so that the attempt begins inside loop.exec(). Called directly, it could signal its
    // outcome before the loop runs; quit() would then have no effect, and exec() would wait for a
    // signal that has already passed.
    QMetaObject::invokeMethod(socket, [socket] { socket->connectToServer(TransportWait); },
                              Qt::QueuedConnection);
    loop.exec();
    disconnect(onConnected);
    disconnect(onError);

    if (connected) {
        setState(Session::State::Connected);
        m_lastError = Error();
        return true;
    }
    setState(Session::State::Error);
    return false;
}

void SessionPrivate::disconnectFromService()
{
    if (m_state == Session::State::Disconnected)
        return;
    // Without an open socket there is nothing to wait for.
    if (transport->isConnected()) {
        // Makes both transport handlers ignore the coming signals, so a wanted disconnect records
        // no error and fails no calls.
        m_disconnecting = true;
        QEventLoop loop;
        const QMetaObject::Connection onDisconnected =
            connect(transport, &ClientIPC::IIPC::disconnected, &loop, &QEventLoop::quit);
        // Bounds the wait to 5 seconds; the state becomes Disconnected below whether or not the
        // transport confirmed.
        QTimer::singleShot(DisconnectWaitMs, &loop, &QEventLoop::quit);
        ClientIPC::LocalClientIPC *socket = transport;
        // Queued for the same reason as the connect call: the signal must come while the loop is
        // running.
        QMetaObject::invokeMethod(socket, [socket] { socket->disconnectFromServer(); },
                                  Qt::QueuedConnection);
        loop.exec();
        disconnect(onDisconnected);
        m_disconnecting = false;
    }
    setState(Session::State::Disconnected);
}

void SessionPrivate::setServiceSocket(const QString &socketName)
{
    transport->setEndpoint({TransportKind, socketName, QString()});
}

bool SessionPrivate::send(const ClientIPC::JsonRPCMessage &message)
{
    // From Disconnected or Error this blocks until the connect attempt settles. While another
    // attempt is under way, connectToService() refuses and the message is dropped, not kept for
    // later. True means only that the transport was given the message.
    if (m_state != Session::State::Connected && !connectToService(0)) {
        qWarning("SessionPrivate::send: not connected to service — message dropped (method='%s' "
                 "id='%s')",
                 qUtf8Printable(message.method()), qUtf8Printable(message.id()));
        return false;
    }
    transport->sendMessage(message);
    return true;
}

Session::Session(const ClientInfo &info, QObject *parent)
    : QObject(parent), d(new SessionPrivate(this, info))
{
}

Session::~Session()
{
    delete d;
}

bool Session::isConnectedToService() const
{
    return d->isConnectedToService();
}

bool Session::connectToService(int timeoutMs)
{
    return d->connectToService(timeoutMs);
}

void Session::disconnectFromService()
{
    d->disconnectFromService();
}

ClientInfo Session::clientInfo() const
{
    return d->info;
}

void Session::setServiceSocket(const QString &socketName)
{
    d->setServiceSocket(socketName);
}

Session::State Session::state() const
{
    return d->state();
}

Error Session::lastError() const
{
    return d->lastError();
}

void Session::setServiceExecutablePath(const QString &path)
{
    // Only stored: connectToService() neither reads this path nor starts a process.
    d->serviceExecutablePath = path;
}

QString Session::serviceExecutablePath() const
{
    return d->serviceExecutablePath;
}

} // namespace Instora::Client
