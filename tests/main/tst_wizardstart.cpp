// The start without arguments, as the user meets it: the example installer's window on
// a virtual display, or, without a display, one line pointing to the command line.

#include "core/runonce.h"
#include "programrun.h"
#include "testsupport.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>

#ifdef INSTORA_HAVE_XCB
#include <xcb/xcb.h>
#endif

using namespace Instora;
using namespace Instora::Test;

namespace {

const QString DemoInstaller = QStringLiteral(INSTORA_DEMO_INSTALLER);
const QString Title = QStringLiteral("Demo Product Installer");

// Overall deadlines, not budgets: every wait ends as soon as what it waits for has
// happened. The wizard of a sanitizer build needs a few seconds of processor time before
// its window is up, and many times that on a machine whose processors are all busy (42 s
// at a load of 36 on 8 processors): only a program that never gets there fails.
constexpr int StartMs = 180000; // a program's window, or its single-instance lock, is there
constexpr int EndMs = 120000;   // a program asked to end has ended
constexpr int DisplayMs = 60000; // the virtual display answers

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

// The program's environment on the virtual display of this child, once that display
// answers; false (and a line for the parent) when it does not.
bool displayEnvironment(QProcessEnvironment *environment)
{
    *environment = QProcessEnvironment::systemEnvironment();
    environment->remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment->remove(QStringLiteral("QT_QUICK_BACKEND"));
    // The keyboard-map library of the X platform reads past a string end in a way the
    // sanitizer's strict string checks report (inside that library, not ours).
    QString sanitizer = environment->value(QStringLiteral("ASAN_OPTIONS"));
    sanitizer.replace(QStringLiteral("strict_string_checks=1"), QStringLiteral("strict_string_checks=0"));
    if (!sanitizer.isEmpty())
        environment->insert(QStringLiteral("ASAN_OPTIONS"), sanitizer);
    // The display must answer before the program starts: a server that cannot be reached
    // is this machine's trouble, and it would look like the program's "no display" line.
    bool reachable = false;
    for (const QDeadlineTimer serverUp(DisplayMs); !reachable && !serverUp.hasExpired();) {
        QProcess probe;
        probe.start(QStringLiteral("xwininfo"), {QStringLiteral("-root")});
        reachable = probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit
                    && probe.exitCode() == 0;
        if (!reachable)
            QThread::msleep(200);
    }
    if (!reachable)
        printLine("DISPLAY unreachable");
    return reachable;
}

// Child, run on a virtual display: starts the program, waits for its window and reports the
// top-level windows carrying the title and whether the program holds its lock.
int windowChild(const QStringList &args)
{
    const QString program = args.value(0);
    QProcessEnvironment environment;
    if (!displayEnvironment(&environment))
        return 3;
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
    const QDeadlineTimer deadline(StartMs);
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
    if (!installer.waitForFinished(EndMs)) {
        installer.kill();
        installer.waitForFinished(5000);
    }
    return 0;
}

#ifdef INSTORA_HAVE_XCB
// The top-level windows of the display, as a window manager sees them, and the request
// to close one that a window manager sends when its close button is pressed.
class Display
{
public:
    Display() : m_connection(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(m_connection))
            return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        m_name = atom("_NET_WM_NAME");
        m_protocols = atom("WM_PROTOCOLS");
        m_delete = atom("WM_DELETE_WINDOW");
    }
    ~Display() { xcb_disconnect(m_connection); }

    bool isOpen() const { return m_root != 0; }

    // Mapped windows by title.
    QMap<xcb_window_t, QByteArray> windows()
    {
        QMap<xcb_window_t, QByteArray> result;
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr);
        if (!tree)
            return result;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            xcb_get_window_attributes_reply_t *attributes = xcb_get_window_attributes_reply(
                m_connection, xcb_get_window_attributes(m_connection, children[i]), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            free(attributes);
            const QByteArray title = viewable ? property(children[i], m_name) : QByteArray();
            if (!title.isEmpty())
                result.insert(children[i], title);
        }
        free(tree);
        return result;
    }

    void requestClose(xcb_window_t window)
    {
        xcb_client_message_event_t event = {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = m_protocols;
        event.data.data32[0] = m_delete;
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(m_connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
        xcb_flush(m_connection);
    }

private:
    xcb_atom_t atom(const char *name)
    {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return result;
    }

    QByteArray property(xcb_window_t window, xcb_atom_t name)
    {
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
        QByteArray value;
        if (reply)
            value = QByteArray(static_cast<const char *>(xcb_get_property_value(reply)),
                               xcb_get_property_value_length(reply));
        free(reply);
        return value;
    }

    xcb_connection_t *m_connection;
    xcb_window_t m_root = 0;
    xcb_atom_t m_name = XCB_ATOM_NONE;
    xcb_atom_t m_protocols = XCB_ATOM_NONE;
    xcb_atom_t m_delete = XCB_ATOM_NONE;
};

// A mapped window whose title differs from `except`, waited for while `process` runs.
xcb_window_t waitForWindow(Display &display, QProcess &process, const QByteArray &except, QByteArray *title)
{
    const QDeadlineTimer deadline(StartMs);
    while (!deadline.hasExpired() && process.state() == QProcess::Running) {
        const QMap<xcb_window_t, QByteArray> windows = display.windows();
        for (auto it = windows.cbegin(); it != windows.cend(); ++it) {
            if (it.value() != except) {
                *title = it.value();
                return it.key();
            }
        }
        process.waitForFinished(100);
    }
    return 0;
}

// Child, run on a virtual display: the start-up message of `program` ("failure": its own
// start fails; "second": the example installer is running already and this is a second
// start of it). Reports the message window's title, whether the program waits while it
// is open, and its exit code and log once the window is closed as a window manager
// closes it, or, with a signal number as the third argument, once that signal has come.
int messageChild(const QStringList &args)
{
    const QString program = args.value(0);
    const bool second = args.value(1) == QLatin1String("second");
    const int signalNumber = args.value(2).toInt();
    QProcessEnvironment environment;
    if (!displayEnvironment(&environment))
        return 3;
    Display display;
    if (!display.isOpen()) {
        printLine("DISPLAY not open");
        return 3;
    }
    QProcess first;
    QByteArray wizardTitle;
    if (second) {
        first.setProcessEnvironment(environment);
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        first.start(program, QStringList());
        if (!first.waitForStarted(10000) || !waitForWindow(display, first, QByteArray(), &wizardTitle)) {
            printLine(QByteArray("FIRST no window; ") + (first.state() == QProcess::Running ? "running" : "ended"));
            first.kill();
            first.waitForFinished(EndMs);
            return 2;
        }
        printLine("FIRST " + wizardTitle);
    }
    QProcess installer;
    installer.setProcessEnvironment(environment);
    installer.start(program, QStringList());
    if (!installer.waitForStarted(10000))
        return 2;
    QByteArray title;
    const xcb_window_t window = waitForWindow(display, installer, wizardTitle, &title);
    printLine("MESSAGE " + title);
    if (window) {
        // It stays open until it is closed: the program waits.
        installer.waitForFinished(500);
        printLine(QByteArray("WAITING ") + (installer.state() == QProcess::Running ? "yes" : "no"));
        if (signalNumber == 0)
            display.requestClose(window);
        else
            ::kill(pid_t(installer.processId()), signalNumber);
    }
    // Killed at the deadline, it reports -1: it did not end by itself.
    if (!installer.waitForFinished(EndMs)) {
        installer.kill();
        installer.waitForFinished(EndMs);
    }
    printLine("EXIT " + QByteArray::number(installer.exitStatus() == QProcess::NormalExit ? installer.exitCode() : -1));
    printLine("LOG " + installer.readAllStandardError().toBase64());
    if (second) {
        printLine(QByteArray("FIRST-RUNNING ") + (first.state() == QProcess::Running ? "yes" : "no"));
        first.terminate();
        if (!first.waitForFinished(EndMs)) {
            first.kill();
            first.waitForFinished(5000);
        }
    }
    return 0;
}
#endif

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
        // It ends by itself: a program that waited for the display would time out.
        const ProgramRun run = runProgram(program, {}, environment, EndMs);
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        QCOMPARE(run.exitCode, 1);
        const QByteArray line = "[WARN] [orvo.installer.cli] Cannot open the installer window: no display is "
                                "available. Run \"" + program.toUtf8() + " help\" to install from the command line.\n";
        // That line alone: the planned fallback from the X platform is no news.
        QCOMPARE(run.err.right(line.size()), line);
        QVERIFY2(run.err.count('\n') == 1, run.err);
    }

    // SIGINT or SIGTERM closes the wizard like the end of its loop: exit code 1, and the
    // log lines it had buffered are in its log file.
    // The signal comes once the window is up (it has logged its first line), or as soon as
    // the program holds its lock, while it is still starting.
    void interrupted_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<bool>("windowUp");
        QTest::newRow("SIGINT") << int(SIGINT) << true;
        QTest::newRow("SIGTERM") << int(SIGTERM) << true;
        QTest::newRow("SIGINT while the window is made") << int(SIGINT) << false;
        QTest::newRow("SIGTERM while the window is made") << int(SIGTERM) << false;
    }

    void interrupted()
    {
        QFETCH(int, signalNumber);
        QFETCH(bool, windowUp);
        QTemporaryDir folder;
        const QString name = QStringLiteral("wizard-%1-%2").arg(signalNumber).arg(int(windowUp));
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
        // Under way: the program holds its single-instance lock.
        const QString lock = lockFilePath(program);
        QDeadlineTimer deadline(StartMs);
        while (!QFileInfo::exists(lock) && process.state() == QProcess::Running && !deadline.hasExpired())
            process.waitForFinished(50);
        QVERIFY2(QFileInfo::exists(lock), process.readAllStandardError());
        // A loaded machine may take seconds from the lock to the window: its first line
        // says it is there.
        QByteArray err;
        while (windowUp && !err.contains("] [") && process.state() == QProcess::Running && !deadline.hasExpired()) {
            process.waitForReadyRead(50);
            err += process.readAllStandardError();
        }
        QVERIFY2(!windowUp || err.contains("] ["), err);

        QCOMPARE(::kill(pid_t(process.processId()), signalNumber), 0);
        QVERIFY(process.waitForFinished(EndMs));
        err += process.readAllStandardError();
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        const QByteArray log = readFile(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                                        + QLatin1Char('/') + name + QStringLiteral("/installer.log"));
        // A signal that comes before anything was logged leaves nothing to write out.
        QVERIFY2((!windowUp || !log.isEmpty()) && (log.isEmpty() || log.endsWith('\n')), err);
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
        VirtualDisplay display;
        if (!display.serverFound() || QStandardPaths::findExecutable(QStringLiteral("xwininfo")).isEmpty())
            QSKIP("Xvfb and xwininfo (scripts/setup installs them) are needed for a real window");
        QVERIFY2(!display.name().isEmpty(), display.failure().constData());
        ChildOptions options = displayOptions(display);
        options.timeoutMs = DisplayMs + StartMs + 2 * EndMs;
        ChildResult result = runChild(QStringLiteral("window"), {DemoInstaller}, options);
        // On a loaded machine the virtual display may turn a client away: once more.
        if (result.err.contains("could not connect to display")) {
            QTest::qWait(2000);
            result = runChild(QStringLiteral("window"), {DemoInstaller}, options);
        }
        const QByteArray &out = result.out;
        const QByteArray err = result.err + "\nDISPLAY " + display.name().toUtf8() + ", the server said:\n"
                               + display.serverOutput();
        QVERIFY2(!result.crashed && !result.timedOut, err);
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(out.contains("WINDOWS 1\n"), out + err);
        QVERIFY2(out.contains("LOCK held\n"), out + err);
        QVERIFY2(out.contains("RUNNING yes\n"), out + err);
    }

    // On a desktop, a start-up failure (a corrupted payload) shows a message window and
    // ends with exit code 1 once it is closed; a second start while the wizard runs says
    // so in such a window, and the first copy runs on. SIGTERM or SIGINT ends such a window
    // at once, with exit code 1.
    // The window speaks plainly first: what is wrong and what to do, then the reader's
    // own words (its text is in the log at debug level).
    void startupMessage_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("logLine");
        QTest::addColumn<QByteArray>("shown");
        const QByteArray damaged("Start-up message window: The installer file is damaged or incomplete. Download it "
                                 "again.\n\nNo marker found, stopped after ");
        const QByteArray running("Start-up message window: The demo-installer instance is already running.");
        QTest::newRow("corrupted payload")
            << "failure" << 0 << 1 << QByteArray("[WARN] [orvo.installer.cli] Could not start the application: ")
            << damaged;
        QTest::newRow("second start") << "second" << 0 << 0 << QByteArray() << running;
        QTest::newRow("second start, SIGTERM") << "second" << int(SIGTERM) << 1 << QByteArray() << running;
        QTest::newRow("corrupted payload, SIGINT")
            << "failure" << int(SIGINT) << 1 << QByteArray("[WARN] [orvo.installer.cli] Could not start the application: ")
            << damaged;
    }

    void startupMessage()
    {
#ifndef INSTORA_HAVE_XCB
        QSKIP("The X client library (scripts/setup installs it) is needed to close a window as a desktop does");
#else
        QFETCH(QString, kind);
        QFETCH(int, signalNumber);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, logLine);
        QFETCH(QByteArray, shown);
        QTemporaryDir folder;
        const QString program = folder.filePath(QStringLiteral("demo-installer"));
        QVERIFY(copyProgram(DemoInstaller, program));
        if (kind == QLatin1String("failure")) {
            // Its end cut off: the payload cannot be found.
            QFile file(program);
            QVERIFY(file.resize(file.size() - 100));
        }
        VirtualDisplay display;
        if (!display.serverFound() || QStandardPaths::findExecutable(QStringLiteral("xwininfo")).isEmpty())
            QSKIP("Xvfb and xwininfo (scripts/setup installs them) are needed for a real window");
        QVERIFY2(!display.name().isEmpty(), display.failure().constData());
        ChildOptions options = displayOptions(display);
        // The X and D-Bus client libraries keep allocations to the end that the leak
        // check reports; the message's own leaks are checked without a display.
        options.environment.insert(QStringLiteral("ASAN_OPTIONS"),
                                   options.environment.value(QStringLiteral("ASAN_OPTIONS"))
                                       .replace(QStringLiteral("detect_leaks=1"), QStringLiteral("detect_leaks=0")));
        options.timeoutMs = DisplayMs + 2 * StartMs + 4 * EndMs;
        options.environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                                   QStringLiteral("*.debug=false;orvo.installer.core.debug=true"));
        ChildResult result = runChild(QStringLiteral("message"), {program, kind, QString::number(signalNumber)}, options);
        // On a loaded machine the virtual display may not take a client yet: once more.
        if (result.out.startsWith("DISPLAY not open")) {
            QTest::qWait(2000);
            result = runChild(QStringLiteral("message"), {program, kind, QString::number(signalNumber)}, options);
        }
        const QByteArray &out = result.out;
        const QByteArray log = QByteArray::fromBase64(out.mid(out.indexOf("LOG ") + 4).split('\n').value(0));
        const QByteArray err = out + result.err + "\nthe server said:\n" + display.serverOutput();
        QVERIFY2(!result.crashed && !result.timedOut && result.exitCode == 0, err);
        // Titled with the product's title; before the payload is read, the built-in one's.
        QVERIFY2(out.contains("MESSAGE Orvo Workbench Installation\n"), err);
        QVERIFY2(out.contains("WAITING yes\n"), err);
        // Ended by itself (by the close or the signal), with its own exit code.
        QVERIFY2(out.contains("EXIT " + QByteArray::number(exitCode) + "\n"), err);
        if (!logLine.isEmpty())
            QVERIFY2(log.contains(logLine), log);
        QVERIFY2(log.contains(shown), log);
        if (kind == QLatin1String("second")) {
            QVERIFY2(out.contains("FIRST " + Title.toUtf8() + "\n"), err);
            QVERIFY2(out.contains("FIRST-RUNNING yes\n"), err);
        }
#endif
    }

private:
    // The options of a child that runs a desktop start on the virtual display.
    static ChildOptions displayOptions(const VirtualDisplay &display)
    {
        ChildOptions options;
        options.environment = desktopEnvironment();
        options.environment.remove(QStringLiteral("XAUTHORITY"));
        options.environment.insert(QStringLiteral("DISPLAY"), display.name());
        return options;
    }
};

#ifdef INSTORA_HAVE_XCB
INSTORA_TEST_MAIN(tst_WizardStart, {"window", windowChild}, {"message", messageChild})
#else
INSTORA_TEST_MAIN(tst_WizardStart, {"window", windowChild})
#endif
#include "tst_wizardstart.moc"
