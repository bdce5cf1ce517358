#pragma once

// What the client library's suites share: a complete identity, fresh socket paths in
// the private runtime folder, a session on a scripted service, and a capture of the
// library's warnings.

#include "client/error.h"
#include "client/session.h"
#include "client/session_p.h"
#include "client/sessionbackend.h"
#include "scriptedservice.h"
#include "testsupport.h"

#include <QJsonObject>
#include <QMutex>
#include <QStringList>
#include <QtTest>

#include <memory>

namespace Instora::Test {

inline Client::ClientInfo completeInfo()
{
    Client::ClientInfo info;
    info.setUserAgent(QStringLiteral("TestAgent/1.0"));
    info.setAuthor(QStringLiteral("Orvo Test"));
    info.setName(QStringLiteral("Client Tests"));
    info.setVersion(QStringLiteral("1.2.3"));
    return info;
}

// A socket path no other test of this process uses.
inline QString freshSocketPath()
{
    static int counter = 0;
    return IsolatedEnvironment::current().runtime() + QStringLiteral("/fake-%1").arg(++counter);
}

// Keeps every warning while it lives.
class WarningCapture
{
public:
    WarningCapture()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&WarningCapture::handle);
    }
    ~WarningCapture()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    QStringList lines() const { return m_lines; }
    int count(const QString &text) const
    {
        int n = 0;
        for (const QString &line : m_lines)
            n += line.contains(text) ? 1 : 0;
        return n;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (s_current && type == QtWarningMsg)
            s_current->m_lines.append(text);
        if (s_current && s_current->m_previous)
            s_current->m_previous(type, context, text);
    }
    static inline WarningCapture *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    QStringList m_lines;
};

// A session that talks to a scripted service on a fresh socket.
struct FakeServiceSession
{
    FakeServiceSession() : session(completeInfo())
    {
        QVERIFY(service.listen(freshSocketPath()));
        session.setServiceSocket(service.name());
    }
    Client::SessionBackend *backend() { return Client::SessionPrivate::get(session)->backend(); }
    bool connect()
    {
        return session.connectToService() && waitFor([this] { return service.connectionCount() == 1; });
    }
    static bool waitFor(const std::function<bool()> &condition, int timeoutMs = 5000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!condition()) {
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    ScriptedService service;
    Client::Session session;
};

// Handlers of one back-end call and what reached them.
struct CallOutcome
{
    QList<QJsonValue> results;
    QList<Client::Error> errors;
    Client::PendingCall::ResultHandler onResult()
    {
        return [this](const QJsonValue &value) { results.append(value); };
    }
    Client::PendingCall::ErrorHandler onError()
    {
        return [this](const Client::Error &error) { errors.append(error); };
    }
    int ends() const { return int(results.size() + errors.size()); }
};

} // namespace Instora::Test
