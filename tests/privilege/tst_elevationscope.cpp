/*
 * Checks that elevation is a nesting depth held per thread: a scope raises it, a Suspension drops
 * it to zero and later restores it, and a token carries the state to a thread that would otherwise
 * start plain. The later tests check how RemoteClient combines that thread state with the flag
 * given to setServerRunning. They share the one client instance of the process, so each ends with
 * the flag off for whatever runs next.
 */
#include "privilege/elevationscope.h"
#include "privilege/remoteclient.h"
#include "testsupport.h"

#include <QThread>

#include <functional>
#include <optional>

using namespace Instora::PrivilegeManager;

namespace {

// Runs the function on a fresh thread and returns its result.
bool onNewThread(const std::function<bool()> &function)
{
    bool result = false;
    // The lambda reaches result and function by reference, so wait() has to come before the
    // return: it keeps both alive until the thread ends and makes the written value visible here.
    std::unique_ptr<QThread> thread(QThread::create([&] { result = function(); }));
    thread->start();
    thread->wait();
    return result;
}

} // namespace

class tst_ElevationScope : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void nestingAndSuspension();
    void tokens();
    void routingNeedsRunningServerAndScope();
    void verifyWithoutServer();
};

void tst_ElevationScope::nestingAndSuspension()
{
    QVERIFY(!ElevationScope::isElevatedForCurrentThread());
    {
        ElevationScope outer;
        QVERIFY(outer.isElevated());
        {
            ElevationScope inner;
            QVERIFY(ElevationScope::isElevatedForCurrentThread());
            {
                ElevationScope::Suspension suspension;
                QVERIFY(!ElevationScope::isElevatedForCurrentThread());
                QVERIFY(!ElevationScope::currentToken().isElevated());
                // A scope opened inside the suspension counts and goes again.
                {
                    ElevationScope again;
                    QVERIFY(ElevationScope::isElevatedForCurrentThread());
                }
                QVERIFY(!ElevationScope::isElevatedForCurrentThread());
            }
            QVERIFY(ElevationScope::isElevatedForCurrentThread());
        }
        // The depth was restored to 2 and one scope ended: still elevated.
        QVERIFY(ElevationScope::isElevatedForCurrentThread());
    }
    QVERIFY(!ElevationScope::isElevatedForCurrentThread());
}

void tst_ElevationScope::tokens()
{
    // Every new thread starts at depth 0, whatever the creating thread holds.
    ElevationScope scope;
    QVERIFY(!onNewThread([] { return ElevationScope::isElevatedForCurrentThread(); }));

    const ElevationScope::Token elevated = ElevationScope::currentToken();
    QVERIFY(elevated.isElevated());
    // The token is taken on this thread and copied into the lambda. Calling currentToken() inside
    // the lambda would read the new thread's own depth, 0.
    QVERIFY(onNewThread([elevated] {
        const ElevationScope fromToken(elevated);
        return fromToken.isElevated() && ElevationScope::isElevatedForCurrentThread();
    }));

    // A token of a non-elevated thread adds nothing, and its end takes nothing away.
    ElevationScope::Token plain;
    {
        const ElevationScope::Suspension suspension;
        // The outer scope is still open, so only inside the suspension does this thread hand out a
        // plain token.
        plain = ElevationScope::currentToken();
    }
    QVERIFY(!plain.isElevated());
    QVERIFY(onNewThread([plain] {
        bool stillPlain = false;
        {
            const ElevationScope fromToken(plain);
            stillPlain = !fromToken.isElevated() && !ElevationScope::isElevatedForCurrentThread();
        }
        ElevationScope own;
        // The optional lets the token's scope end while own stays open. If the end of a plain
        // scope lowered the depth, it would go from 1 to 0 and the last check would fail.
        std::optional<ElevationScope> fromToken;
        fromToken.emplace(plain);
        fromToken.reset();
        return stillPlain && ElevationScope::isElevatedForCurrentThread();
    }));
}

void tst_ElevationScope::routingNeedsRunningServerAndScope()
{
    RemoteClient *client = RemoteClient::instance();
    QCOMPARE(RemoteClient::instance(), client);
    QVERIFY(!client->isElevationAvailable());
    {
        ElevationScope scope;
        QVERIFY(!client->isRoutingEnabled());
    }

    client->setServerRunning(true);
    QVERIFY(client->isElevationAvailable());
    QVERIFY(!client->isRoutingEnabled());
    {
        ElevationScope scope;
        QVERIFY(client->isRoutingEnabled());
        // The server flag is shared by all threads, the scope is not: the same client answers
        // differently on a thread without one.
        QVERIFY(!onNewThread([client] { return client->isRoutingEnabled(); }));
    }
    client->setServerRunning(false);
}

void tst_ElevationScope::verifyWithoutServer()
{
    RemoteClient *client = RemoteClient::instance();
    QVERIFY(!client->verifyElevatedSession());
    // A session believed running but not answering is given up.
    client->setServerRunning(true);
    // The failed check itself clears the flag, so no setServerRunning(false) has to follow.
    QVERIFY(!client->verifyElevatedSession());
    QVERIFY(!client->isElevationAvailable());
}

INSTORA_TEST_MAIN(tst_ElevationScope)
#include "tst_elevationscope.moc"
