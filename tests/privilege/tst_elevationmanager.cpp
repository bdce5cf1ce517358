#include "ipc/localclientipc.h"
#include "privilege/elevationmanager.h"
#include "privilege/peeridentity.h"
#include "privilege/remoteclient.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFuture>
#include <QSignalSpy>
#include <QThread>
#include <QtConcurrent>

#include <memory>

using namespace Instora;
using Instora::Service::ElevationManager;

namespace {

// Asks for rights on a thread of its own; the result arrives as a future.
QFuture<bool> askOnWorker()
{
    return QtConcurrent::run([] { return ElevationManager::instance()->gainAdminRights(); });
}

// Runs the event loop until the future has a result or the time is up.
bool waitFor(const QFuture<bool> &future, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!future.isFinished() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return future.isFinished();
}

} // namespace

class tst_ElevationManager : public QObject
{
    Q_OBJECT

private:
    ElevationManager *m_manager = nullptr;
    std::unique_ptr<ClientIPC::LocalClientIPC> m_connection;

private Q_SLOTS:
    void initTestCase()
    {
        m_manager = ElevationManager::instance();
        m_connection = std::make_unique<ClientIPC::LocalClientIPC>();
    }

    void init()
    {
        // Every case starts from a fresh operation with no elevated session.
        PrivilegeManager::RemoteClient::instance()->setServerRunning(false);
        m_manager->handleElevationResult(false);
        m_manager->setOperationConnection(m_connection.get());
        m_manager->setRequestDeadlineMs(150000);
    }

    // Two workers asking at once make one request, and both get its outcome.
    void concurrentAskersShareOneRequest_data()
    {
        QTest::addColumn<bool>("granted");
        QTest::newRow("granted") << true;
        QTest::newRow("refused") << false;
    }

    void concurrentAskersShareOneRequest()
    {
        QFETCH(bool, granted);
        QSignalSpy requests(m_manager, &ElevationManager::elevationNeeded);
        const QFuture<bool> first = askOnWorker();
        const QFuture<bool> second = askOnWorker();
        QTRY_COMPARE(requests.count(), 1);
        QCOMPARE(requests.at(0).at(0).value<QPointer<ClientIPC::IIPC>>().data(),
                 static_cast<ClientIPC::IIPC *>(m_connection.get()));
        // Both are waiting: give the second time to join before the answer comes.
        QTest::qWait(200);
        QVERIFY(!first.isFinished() && !second.isFinished());
        PrivilegeManager::RemoteClient::instance()->setServerRunning(granted);
        m_manager->handleElevationResult(granted);
        QVERIFY(waitFor(first) && waitFor(second));
        QCOMPARE(first.result(), granted);
        QCOMPARE(second.result(), granted);
        QCOMPARE(requests.count(), 1);
        QCOMPARE(m_manager->isElevated(), granted);
    }

    // A refusal is remembered: later askers fail at once without a new request, until
    // the next operation sets its connection.
    void refusalIsRememberedUntilNextOperation()
    {
        QSignalSpy requests(m_manager, &ElevationManager::elevationNeeded);
        QFuture<bool> asked = askOnWorker();
        QTRY_COMPARE(requests.count(), 1);
        m_manager->handleElevationResult(false);
        QVERIFY(waitFor(asked));
        QVERIFY(!asked.result());

        asked = askOnWorker();
        QVERIFY(waitFor(asked, 2000));
        QVERIFY(!asked.result());
        QCoreApplication::processEvents();
        QCOMPARE(requests.count(), 1);

        m_manager->setOperationConnection(m_connection.get());
        asked = askOnWorker();
        QTRY_COMPARE(requests.count(), 2);
        m_manager->handleElevationResult(false);
        QVERIFY(waitFor(asked));
    }

    void mainThreadIsRefused()
    {
        QSignalSpy requests(m_manager, &ElevationManager::elevationNeeded);
        QTest::ignoreMessage(QtWarningMsg, "ElevationManager: elevation cannot be requested from "
                                           "the thread that delivers the client's response");
        QVERIFY(!m_manager->gainAdminRights());
        QCoreApplication::processEvents();
        QCOMPARE(requests.count(), 0);
    }

    // With no answer, the asker gives up at the deadline and the state is Denied.
    void unansweredRequestTimesOut()
    {
        m_manager->setRequestDeadlineMs(300);
        QSignalSpy requests(m_manager, &ElevationManager::elevationNeeded);
        QTest::ignoreMessage(QtWarningMsg, "ElevationManager: elevation request timed out");
        QElapsedTimer timer;
        timer.start();
        QFuture<bool> asked = askOnWorker();
        QVERIFY(waitFor(asked));
        QVERIFY(!asked.result());
        QVERIFY(timer.elapsed() >= 250);
        // Denied: the next asker fails at once and asks nobody.
        asked = askOnWorker();
        QVERIFY(waitFor(asked, 2000));
        QVERIFY(!asked.result());
        QCOMPARE(requests.count(), 1);
    }

    // Rights granted while the privileged server no longer answers are asked for again.
    void grantWithoutServerAsksAgain()
    {
        QSignalSpy requests(m_manager, &ElevationManager::elevationNeeded);
        QFuture<bool> asked = askOnWorker();
        QTRY_COMPARE(requests.count(), 1);
        m_manager->handleElevationResult(true);
        QVERIFY(waitFor(asked));
        QVERIFY(asked.result());
        QVERIFY(!m_manager->isElevated());

        asked = askOnWorker();
        QTRY_COMPARE(requests.count(), 2);
        m_manager->handleElevationResult(false);
        QVERIFY(waitFor(asked));
        QVERIFY(!asked.result());
    }

    // Re-checking a grant may start the server again and wait for it for the whole start
    // deadline. Meanwhile the service's thread gets its answers at once, and a second
    // asker ends up sharing the one request that follows.
    void startThatNeverBecomesReadyBlocksNoOne()
    {
        using namespace PrivilegeManager;
        RemoteClient *client = RemoteClient::instance();
        client->init(QDir::tempPath() + QStringLiteral("/nobody-listens"), QStringLiteral("key"),
                     Constants::Mode::Production, Constants::StartAs::Administrator);
        AdminAuthorization::setStarterForTesting([](const QString &, const QStringList &, const QByteArray &) { return true; });
        RemoteClient::setStartDeadlineMsForTesting(1500);
        m_manager->handleElevationResult(true); // the grant of an earlier operation
        QSignalSpy requests(m_manager, &ElevationManager::elevationNeeded);

        const QFuture<bool> first = askOnWorker();
        QTest::qWait(200);
        const QFuture<bool> second = askOnWorker();
        QElapsedTimer timer;
        timer.start();
        int slowest = 0;
        while (requests.isEmpty() && timer.elapsed() < 20000) {
            QElapsedTimer call;
            call.start();
            QVERIFY(!m_manager->isElevated());
            slowest = qMax(slowest, int(call.elapsed()));
            QTest::qWait(20);
        }
        QVERIFY2(slowest < 250, QByteArray::number(slowest));
        QCOMPARE(requests.count(), 1);
        QVERIFY(!first.isFinished());

        client->setServerRunning(true);
        m_manager->handleElevationResult(true);
        QVERIFY(waitFor(first) && waitFor(second));
        QVERIFY(first.result());
        QVERIFY(second.result());
        QCOMPARE(requests.count(), 1);

        AdminAuthorization::setStarterForTesting({});
        RemoteClient::setStartDeadlineMsForTesting(0);
        client->init(QString(), QString(), Constants::Mode::Debug, Constants::StartAs::CurrentUser);
    }
};

INSTORA_TEST_MAIN(tst_ElevationManager)
#include "tst_elevationmanager.moc"
