#pragma once

// A remote type of the tests' own, "Test", served by the privileged server the tests
// start, and the child role that runs such a server.

#include "privilege/remoteserver.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QThread>

namespace Instora::Test {

class TestRemoteHandler : public PrivilegeManager::IRemoteHandler
{
public:
    QString type() const override { return QStringLiteral("Test"); }
    QString signalPollCommand() const override { return QStringLiteral("GetTestSignals"); }
    void handleCreate() override { ++m_created; }
    void handleCommand(PrivilegeManager::RemoteServerReply *reply, const QString &command,
                       QDataStream &arguments) override
    {
        if (command == QLatin1String("Test::echo")) {
            int value = 0;
            arguments >> value;
            reply->send(value);
        } else if (command == QLatin1String("Test::replyTwice")) {
            reply->send(1);
            reply->send(2);
        } else if (command == QLatin1String("Test::sleep")) {
            int ms = 0;
            arguments >> ms;
            QThread::msleep(ulong(ms));
            reply->send(true);
        } else if (command == QLatin1String("Test::created")) {
            reply->send(m_created);
        }
        // Anything else sends nothing and is answered "DefaultReply".
    }
    QList<QVariant> takeSignals() override { return {QVariant(QStringLiteral("signal"))}; }

private:
    int m_created = 0;
};

inline PrivilegeManager::HandlerFactory testHandlerFactory()
{
    return [] { return new TestRemoteHandler; };
}

// Child: serves "Test" on args[0] with key args[1] in mode args[2] ("debug" or
// "production") for account args[3] (empty: this process's). Prints "listening" once
// it does, and runs until the server ends.
inline int runTestServer(const QStringList &args)
{
    using namespace PrivilegeManager;
    auto *server = new RemoteServer;
    server->registerHandlerFactory(testHandlerFactory());
    QObject::connect(server, &QObject::destroyed, qApp, &QCoreApplication::quit);
    const PeerIdentity peer = args.value(3).isEmpty() ? PeerIdentity::ofCurrentProcess()
                                                       : PeerIdentity::fromString(args.value(3));
    server->init(args.value(0), args.value(1),
                 args.value(2) == QLatin1String("production") ? Constants::Mode::Production
                                                              : Constants::Mode::Debug,
                 peer);
    server->start();
    if (!server->isListening()) {
        printLine("failed");
        delete server;
        return 1;
    }
    printLine("listening");
    return QCoreApplication::exec();
}

} // namespace Instora::Test
