// The real lock wait of the token store: a writer gives up after 10 seconds.

#include "authtestsupport.h"
#include "testsupport.h"

#include "auth/orvocredentialstorage.h"

#include <QElapsedTimer>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace Instora;
using Auth::OrvoCredentialStorage;

namespace {
// A child process holds the lock file beside the settings file while the test tries to save
// through OrvoCredentialStorage with its default time limit. The child prints "locked" once it
// owns the lock, and the parent waits for that output before it saves.
int childHoldLock(const QStringList &args)
{
    QLockFile lock(args.value(0) + QStringLiteral(".auth.lock"));
    if (!lock.lock())
        return 2;
    Test::printLine("locked");
    QThread::msleep(args.value(1).toULong());
    return 0;
}
} // namespace

class TestCredentialLock : public QObject
{
    Q_OBJECT
private slots:
    void writeGivesUpAfterTenSeconds()
    {
        Test::useSecretFile();
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/Orvo.ini");
        // The 13 s hold must outlast the 10 s limit, or the save would get the lock and succeed.
        std::unique_ptr<QProcess> holder(
            Test::startChild(QStringLiteral("holdlock"), {path, QStringLiteral("13000")}));
        QVERIFY(holder->waitForReadyRead(10000));
        QCOMPARE(OrvoCredentialStorage::lockTimeoutMs(), 10000);

        OrvoCredentialStorage store(path);
        store.setPersonalAccessToken(QStringLiteral("p"));
        QElapsedTimer timer;
        timer.start();
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Cannot lock settings file: ") + path));
        QVERIFY(!store.savePersonalAccessToken());
        // Half a second of tolerance below the 10 s limit; a save that failed at once would be
        // caught here.
        QVERIFY(timer.elapsed() >= 9500);
        QCOMPARE(store.errorString(), QStringLiteral("Cannot lock settings file: ") + path);
        // About 3 s of the child's hold are left by now.
        QVERIFY(holder->waitForFinished(10000));
    }
};

INSTORA_TEST_MAIN(TestCredentialLock, {QStringLiteral("holdlock"), childHoldLock})

#include "tst_credentiallock.moc"
