// The start without arguments, as the user meets it: the example installer's window on
// a virtual display, or, without a display, one line pointing to the command line.

#include "core/runonce.h"
#include "programrun.h"
#include "testsupport.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>

using namespace Instora;
using namespace Instora::Test;

namespace {

const QString DemoInstaller = QStringLiteral(INSTORA_DEMO_INSTALLER);
const QString Title = QStringLiteral("Demo Product Installer");

QString lockFilePath(const QString &program)
{
    return Core::singleInstanceLockFilePath(QFileInfo(program).fileName());
}

// True when the program's lock is free: taken and given back at once.
bool lockIsFree(const QString &program)
{
    Core::RunOnceChecker checker(lockFilePath(program));
    return !checker.isRunning(Core::RunOnceChecker::Lockfile, QString());
}

// The environment of a start from a desktop session: no platform asked for.
QProcessEnvironment desktopEnvironment()
{
    QProcessEnvironment environment = programEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QT_QUICK_BACKEND"})
        environment.remove(QString::fromLatin1(name));
    return environment;
}

// Child, run on a virtual display: starts the program, waits for its window and reports the
// top-level windows carrying the title and whether the program holds its lock.
int windowChild(const QStringList &args)
{
    const QString program = args.value(0);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.remove(QStringLiteral("QT_QUICK_BACKEND"));
    // The keyboard-map library of the X platform reads past a string end in a way the
    // sanitizer's strict string checks report (inside that library, not ours).
    QString sanitizer = environment.value(QStringLiteral("ASAN_OPTIONS"));
    sanitizer.replace(QStringLiteral("strict_string_checks=1"), QStringLiteral("strict_string_checks=0"));
    if (!sanitizer.isEmpty())
        environment.insert(QStringLiteral("ASAN_OPTIONS"), sanitizer);
    // The display must answer before the program starts: a server that cannot be reached
    // is this machine's trouble, and it would look like the program's "no display" line.
    bool reachable = false;
    for (const QDeadlineTimer serverUp(20000); !reachable && !serverUp.hasExpired();) {
        QProcess probe;
        probe.start(QStringLiteral("xwininfo"), {QStringLiteral("-root")});
        reachable = probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit
                    && probe.exitCode() == 0;
        if (!reachable)
            QThread::msleep(200);
    }
    if (!reachable) {
        printLine("DISPLAY unreachable");
        return 3;
    }
    // Should the program still miss the display, its X platform says why.
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.qpa.xcb=true"));
    QProcess installer;
    installer.setProcessEnvironment(environment);
    installer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    installer.start(program, QStringList());
    if (!installer.waitForStarted(10000))
        return 2;

    int windows = 0;
    QByteArray tree;
    const QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired() && installer.state() == QProcess::Running) {
        QProcess xwininfo;
        xwininfo.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
        xwininfo.waitForFinished(10000);
        tree = xwininfo.readAllStandardOutput();
        windows = int(tree.count("\"" + Title.toUtf8() + "\":"));
        if (windows > 0)
            break;
        installer.waitForFinished(200);   // also lets the state follow a program that ended
    }
    // A moment more for a second window, should one come.
    QThread::msleep(500);
    QProcess again;
    again.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
    again.waitForFinished(10000);
    tree = again.readAllStandardOutput();
    windows = int(tree.count("\"" + Title.toUtf8() + "\":"));

    printLine("WINDOWS " + QByteArray::number(windows));
    printLine(QByteArray("LOCK ") + (lockIsFree(program) ? "free" : "held"));
    printLine(QByteArray("RUNNING ") + (installer.state() == QProcess::Running ? "yes" : "no"));
    installer.terminate();
    if (!installer.waitForFinished(10000)) {
        installer.kill();
        installer.waitForFinished(5000);
    }
    return 0;
}

} // namespace

class tst_WizardStart : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Without a display, or with one nobody serves: the line and exit code 1 at once, no
    // abort, before the lock (held here by "another copy") and before the payload (a
    // program without one).
    void noDisplay_data()
    {
        QTest::addColumn<QString>("display");
        QTest::addColumn<bool>("payload");
        QTest::newRow("no display") << QString() << true;
        QTest::newRow("unserved display") << ":97" << true;
        QTest::newRow("no display, no payload") << QString() << false;
    }

    void noDisplay()
    {
        QFETCH(QString, display);
        QFETCH(bool, payload);
        QTemporaryDir folder;
        const QString program = folder.filePath(payload ? QStringLiteral("demo-installer") : QStringLiteral("stub"));
        QVERIFY(copyProgram(payload ? DemoInstaller : QStringLiteral(INSTORA_BINARYSTUB), program));
        Core::RunOnceChecker otherInstance(lockFilePath(program));
        QVERIFY(!otherInstance.isRunning(Core::RunOnceChecker::Lockfile, QString()));

        QProcessEnvironment environment = desktopEnvironment();
        if (!display.isEmpty())
            environment.insert(QStringLiteral("DISPLAY"), display);
        QElapsedTimer clock;
        clock.start();
        const ProgramRun run = runProgram(program, {}, environment, 30000);
        const qint64 elapsed = clock.elapsed();
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        QCOMPARE(run.exitCode, 1);
        const QByteArray line = "[WARN] [orvo.installer.cli] Cannot open the installer window: no display is "
                                "available. Run \"" + program.toUtf8() + " help\" to install from the command line.\n";
        QVERIFY2(run.err.contains(line), run.err);
        QVERIFY2(!run.err.contains("already running") && !run.err.contains("Could not start"), run.err);
        // It ends without waiting for anything (generous for a sanitizer build on a busy machine).
        QVERIFY2(elapsed < 20000, qPrintable(QString::number(elapsed)));
    }

    // SIGINT or SIGTERM closes the wizard like the end of its loop: exit code 1, and the
    // log lines it had buffered are in its log file.
    void interrupted_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGTERM") << int(SIGTERM);
    }

    void interrupted()
    {
        QFETCH(int, signalNumber);
        QTemporaryDir folder;
        const QString name = QStringLiteral("wizard-%1").arg(signalNumber);
        const QString program = folder.filePath(name);
        QVERIFY(copyProgram(DemoInstaller, program));
        QProcessEnvironment environment = programEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("orvo.installer.*.debug=true"));
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(program, QStringList());
        QVERIFY(process.waitForStarted());
        const QString socket = QFileInfo(lockFilePath(program)).absolutePath()
            + QStringLiteral("/orvoclient_offline_") + QString::number(process.processId());
        QDeadlineTimer deadline(60000);
        while (!QFileInfo::exists(socket) && process.state() == QProcess::Running && !deadline.hasExpired())
            process.waitForFinished(50);
        QVERIFY2(QFileInfo::exists(socket), process.readAllStandardError());
        // The window is made, the loop runs: its service has a client.
        QThread::msleep(1000);

        QCOMPARE(::kill(pid_t(process.processId()), signalNumber), 0);
        QVERIFY(process.waitForFinished(30000));
        const QByteArray err = process.readAllStandardError();
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        const QByteArray log = readFile(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                                        + QLatin1Char('/') + name + QStringLiteral("/installer.log"));
        QVERIFY2(!log.isEmpty() && log.endsWith('\n'), err);
        // Everything the console got, the log file got too.
        const QList<QByteArray> lines = err.split('\n');
        for (const QByteArray &line : lines) {
            if (line.startsWith('['))
                QVERIFY2(log.contains(line), line);
        }
        QVERIFY(lockIsFree(program));
    }

    // On a real (virtual) display: exactly one top-level window with the vendor's title,
    // while the program holds its single-instance lock.
    void window()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("xwininfo")).isEmpty())
            QSKIP("Xvfb and xwininfo (scripts/setup installs them) are needed for a real window");
        // The server picks a free display itself and names it once it accepts clients;
        // choosing a number beforehand races with any other virtual display starting.
        QProcess server;
        server.setProcessChannelMode(QProcess::SeparateChannels);
        server.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                            QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                            QStringLiteral("1280x1024x24")});
        QVERIFY(server.waitForStarted(10000));
        QByteArray display;
        const QDeadlineTimer ready(30000);
        while (!display.contains('\n') && !ready.hasExpired() && server.state() == QProcess::Running) {
            server.waitForReadyRead(200);
            display += server.readAllStandardOutput();
        }
        QVERIFY2(display.contains('\n'), server.readAllStandardError());

        ChildOptions options;
        options.environment = desktopEnvironment();
        options.environment.remove(QStringLiteral("XAUTHORITY"));
        options.environment.insert(QStringLiteral("DISPLAY"), QLatin1Char(':') + QString::fromLatin1(display.trimmed()));
        options.timeoutMs = 120000;
        const ChildResult result = runChild(QStringLiteral("window"), {DemoInstaller}, options);
        server.terminate();
        server.waitForFinished(10000);
        const QByteArray &out = result.out;
        const QByteArray err = result.err + "\nDISPLAY :" + display.trimmed() + ", the server said:\n"
                               + server.readAllStandardError();
        QVERIFY2(!result.crashed && !result.timedOut, err);
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(out.contains("WINDOWS 1\n"), out + err);
        QVERIFY2(out.contains("LOCK held\n"), out + err);
        QVERIFY2(out.contains("RUNNING yes\n"), out + err);
    }
};

INSTORA_TEST_MAIN(tst_WizardStart, {"window", windowChild})
#include "tst_wizardstart.moc"
