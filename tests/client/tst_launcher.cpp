// The service launcher with real processes: a listener already there, no executable, a
// settings folder without the program, and a program that never listens.

#include "client/servicelauncher.h"
#include "clientkit.h"
#include "core/paths.h"
#include "ipc/localclientipc.h"
#include "ipc/localserver.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>

#include <signal.h>

using namespace Instora;
using namespace Instora::Test;
using Client::ServiceLauncher;
using ClientIPC::ErrorCategory;
using ClientIPC::ErrorCode;

namespace {

// A null folder removes the key, while an empty but non-null string would be stored as a value.
// cleanup() relies on this and passes QString() to undo what a test has set.
void setServiceInstallPath(const QString &folder)
{
    QSettings settings(Core::sharedSettingsPath(), QSettings::IniFormat);
    if (folder.isNull())
        settings.remove(QStringLiteral("serviceInstallPath"));
    else
        settings.setValue(QStringLiteral("serviceInstallPath"), folder);
    // Writes the change to the file at once, so it is there before the test creates its launcher.
    settings.sync();
}

} // namespace

class tst_Launcher : public QObject
{
    Q_OBJECT

private slots:
    // When a check fails here, Qt Test runs none of the test functions.
    void initTestCase()
    {
        // The rules below rely on there being no service program beside the tests.
        QVERIFY(!QFile::exists(Client::serviceExecutableIn(QCoreApplication::applicationDirPath())));
    }

    // Runs after each test function and each data row, also after a failed check, so neither the
    // settings entry nor the time-out reaches the next test.
    void cleanup()
    {
        setServiceInstallPath(QString());
        qunsetenv("TAV_SERVICE_STARTUP_TIMEOUT_MS");
    }

    // A listener on the default socket path is enough to count as a running service:
    // startService() succeeds without launching a program, so servicePath() stays empty, and
    // stopService() returns false for a service this launcher did not start.
    void listenerPresentStartsNothing()
    {
        ServerIPC::LocalServer server;
        QVERIFY(server.listen(ClientIPC::defaultServiceSocketPath()));
        ServiceLauncher launcher;
        QSignalSpy errors(&launcher, &ServiceLauncher::errorOccurred);
        QVERIFY(launcher.isServiceRunning());
        QVERIFY(launcher.startService());
        QCOMPARE(launcher.servicePath(), QString());
        QCOMPARE(errors.size(), 0);
        QVERIFY(!launcher.stopService());
    }

    void missingExecutable_data()
    {
        QTest::addColumn<bool>("withSettingsFolder");
        QTest::newRow("nothing anywhere") << false;
        QTest::newRow("settings folder without the program is passed over") << true;
    }

    void missingExecutable()
    {
        QFETCH(bool, withSettingsFolder);
        if (withSettingsFolder) {
            const QString folder = IsolatedEnvironment::current().root() + QStringLiteral("/tools");
            QVERIFY(QDir().mkpath(folder));
            setServiceInstallPath(folder);
        }
        ServiceLauncher launcher;
        QSignalSpy errors(&launcher, &ServiceLauncher::errorOccurred);
        QVERIFY(!launcher.isServiceRunning());
        QVERIFY(!launcher.startService());
        // Both rows expect the path beside the test program, so the settings folder does not
        // appear in the message even when it is set.
        const QString expected = QCoreApplication::applicationDirPath()
            + QStringLiteral("/OrvoSoftwareManagementService");
        QCOMPARE(errors.size(), 1);
        QCOMPARE(launcher.lastError().category(), ErrorCategory::ServiceLifecycle);
        QCOMPARE(launcher.lastError().code(), ErrorCode::ServiceNotFound);
        QCOMPARE(launcher.lastError().message(),
                 QStringLiteral("Cannot find service executable: %1.").arg(expected));
    }

    void programThatNeverListens()
    {
        const QString folder = IsolatedEnvironment::current().root() + QStringLiteral("/silent");
        QVERIFY(QDir().mkpath(folder));
        const QString program = Client::serviceExecutableIn(folder);
        QFile script(program);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // exec replaces the shell with sleep under the same pid, so the kill at the end reaches
        // the process that sleeps and leaves no child behind.
        script.write("#!/bin/sh\nexec sleep 20\n");
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        setServiceInstallPath(folder);
        qputenv("TAV_SERVICE_STARTUP_TIMEOUT_MS", "500");

        ServiceLauncher launcher;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!launcher.startService());
        const qint64 elapsed = clock.elapsed();
        // The 500 ms set above, not the program's 20 s.
        QVERIFY2(elapsed >= 500 && elapsed < 10000, qPrintable(QString::number(elapsed)));
        QCOMPARE(launcher.lastError().code(), ErrorCode::ServiceStartTimeout);
        QCOMPARE(launcher.servicePath(), program);
        // The message is where the test gets the pid from. With "(pid 4321)" and "within 500 ms"
        // the captures are 4321 and 500.
        const QRegularExpression text(
            QStringLiteral("^Service started \\(pid (\\d+)\\) but socket not available within (\\d+) ms$"));
        const QRegularExpressionMatch match = text.match(launcher.lastError().message());
        QVERIFY2(match.hasMatch(), qPrintable(launcher.lastError().message()));
        const qint64 pid = match.captured(1).toLongLong();
        QVERIFY(match.captured(2).toInt() >= 500);
        // The process is left running; it is ours to end.
        QVERIFY(pid > 0);
        // Signal 0 delivers nothing and just tests that the process exists, so the time-out did
        // not end it. The check for a positive pid has to come first, because kill() with pid 0
        // addresses the whole process group of the test.
        QCOMPARE(::kill(pid_t(pid), 0), 0);
        ::kill(pid_t(pid), SIGKILL);
    }
};

INSTORA_TEST_MAIN(tst_Launcher)
#include "tst_launcher.moc"
