// The wizard run from its first page to its last, on the real models and the real
// in-process service, each run in a child process of its own (a fresh environment, its
// own event loop and its own exit code): the example product installed and launched,
// a package whose program fails, and the window closed while a package's program runs.

#include "guitestsupport.h"
#include "wizardharness.h"
#include "wizardtestsupport.h"

#include "authtestsupport.h"
#include "fakeissuer.h"
#include "main/roads.h"

#include "app/installermodel.h"
#include "app/oidcaccountmodel.h"
#include "app/uicontroller.h"
#include "cli/commandparser.h"
#include "client/error.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/runonce.h"
#include "core/terminationsignals.h"
#include "core/vendorconfig.h"
#include "scriptedservice.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStyleHints>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <qpa/qwindowsysteminterface.h>

#include <csignal>

#include <unistd.h>

using namespace Instora;
using namespace Instora::Test;

namespace {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Whether any descriptor of `pid` is open on `path`.
bool holdsFile(pid_t pid, const QString &path)
{
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    const QStringList entries = QDir(fds).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (QFileInfo(fds + QLatin1Char('/') + entry).symLinkTarget() == path)
            return true;
    }
    return false;
}

// Whether another open of the lock file could take its lock now (the lock belongs to
// each open, so this also tells within the process that holds it).
bool lockFree(const QString &path)
{
    Core::RunOnceChecker probe(path);
    return !probe.isRunning(Core::RunOnceChecker::Lockfile, QCoreApplication::applicationFilePath());
}

// The run inside the child: drives the window page by page, polling for each page, and
// prints what a parent checks as "key value" lines.
class Driver : public QObject
{
public:
    Driver(WizardHarness &harness, RecordingMercle &mercle, const QString &scenario)
        : m_harness(harness), m_mercle(mercle), m_scenario(scenario)
    {
        // "signal:<number>:<page>": the real sign-in, then that signal on that page.
        const QStringList parts = scenario.split(QLatin1Char(':'));
        if (parts.size() == 3 && parts.at(0) == QLatin1String("signal")) {
            m_signal = parts.at(1).toInt();
            m_signalPage = parts.at(2);
        }
        m_deadline.setRemainingTime(90000);
        connect(&m_tick, &QTimer::timeout, this, &Driver::step);
        m_tick.start(50);
    }

    QByteArray journal() const
    {
        return readFile(Instora::Core::installationJournalPath());
    }

private:
    QString page() const
    {
        QQuickItem *current = m_harness.currentPage();
        return current ? current->objectName() : QString();
    }

    QQuickItem *launchButton(int index) const
    {
        return m_harness.item(QStringLiteral("launchButton_%1").arg(index));
    }

    void report(const QByteArray &key, const QByteArray &value) { printLine(key + ' ' + value); }

    void step()
    {
        if (m_deadline.hasExpired()) {
            report("stuck-on", page().toUtf8());
            QCoreApplication::exit(3);
            return;
        }
        if (!m_harness.window()) {
            // Made by the UI controller's run: the top-level window of the wizard.
            for (QWindow *window : QGuiApplication::topLevelWindows()) {
                if (auto *quick = qobject_cast<QQuickWindow *>(window); quick && quick->isVisible())
                    m_harness.attachWindow(quick);
            }
            if (!m_harness.window())
                return;
            // As a desktop gives a new window the focus.
            m_harness.window()->requestActivate();
        }
        if (m_stage == 9)
            return;
        const QString current = page();
        // The window ignores clicks for a double-click interval after each page change.
        if (current != m_lastPage) {
            m_lastPage = current;
            m_pageSince.start();
        }
        if (m_pageSince.elapsed() < QGuiApplication::styleHints()->mouseDoubleClickInterval() + 100)
            return;
        if (current == QLatin1String("welcomePage") && m_stage == 0) {
            QQuickItem *overlay = m_harness.item(QStringLiteral("loadingOverlay"));
            QQuickItem *next = m_harness.item(QStringLiteral("continueButton"));
            if ((!overlay || !overlay->isVisible()) && next && next->isEnabled()) {
                m_harness.click(QStringLiteral("continueButton"));
                m_stage = 1;
            }
        } else if (current == QLatin1String("loginPage") && m_stage == 1 && m_signal != 0) {
            // Through the browser stand-in and the fake issuer.
            auto *account = m_harness.currentPage()->property("oidcAccountModel").value<App::OidcAccountModel *>();
            QQuickItem *next = m_harness.item(QStringLiteral("continueButton"));
            if (account && account->state() == App::OidcAccountModel::State::Auth && !m_signInStarted) {
                m_signInStarted = m_harness.click(QStringLiteral("continueWithOrvoAccountButton"));
            } else if (account && account->state() == App::OidcAccountModel::State::LoggedIn && next
                       && next->isVisible() && next->isEnabled()) {
                report("signed-in", account->email().toUtf8());
                m_harness.click(QStringLiteral("continueButton"));
                m_stage = 2;
            }
        } else if (current == QLatin1String("licensePage") && m_stage == 2 && m_signalPage == current) {
            sendSignal();
        } else if (current == QLatin1String("installPage") && m_stage == 3 && m_signal != 0) {
            const pid_t shell = descendantNamed(QCoreApplication::applicationPid(), "sh");
            const pid_t sleeper = shell ? childNamed(shell, "sleep") : 0;
            if (sleeper) {
                m_shell = shell;
                m_sleeper = sleeper;
                m_group = ::getpgid(shell);
                report("sleep-pid", QByteArray::number(sleeper));
                sendSignal();
            }
        } else if (current == QLatin1String("loginPage") && m_stage == 1) {
            auto *account = m_harness.currentPage()->property("oidcAccountModel").value<App::OidcAccountModel *>();
            if (account && account->state() != App::OidcAccountModel::State::LoggedIn)
                account->handleLoginSucceeded(QStringLiteral("ada@example.org"));
            QQuickItem *next = m_harness.item(QStringLiteral("continueButton"));
            if (next && next->isVisible() && next->isEnabled()) {
                m_harness.click(QStringLiteral("continueButton"));
                m_stage = 2;
            }
        } else if (current == QLatin1String("licensePage") && m_stage == 2) {
            m_journalBefore = journal();
            m_harness.click(QStringLiteral("acceptLicenseCheckBox"));
            m_harness.click(QStringLiteral("continueButton"));
            m_stage = 3;
        } else if (current == QLatin1String("installPage") && m_stage == 3
                   && m_scenario == QLatin1String("close")) {
            // Close once the package's program runs (a shell whose own child sleeps) and
            // the status line has named the package.
            const pid_t shell = descendantNamed(QCoreApplication::applicationPid(), "sh");
            const pid_t sleeper = shell ? childNamed(shell, "sleep") : 0;
            QQuickItem *status = m_harness.item(QStringLiteral("statusText"));
            if (sleeper && status && status->isVisible()) {
                m_shell = shell;
                m_sleeper = sleeper;
                report("sleep-pid", QByteArray::number(sleeper));
                report("status", status->property("text").toString().toUtf8());
                report("phase", m_harness.item(QStringLiteral("phaseText"))->property("text").toString().toUtf8());
                // The package's program must not carry the program's lock past its end.
                const QString lockPath = Core::singleInstanceLockFilePath(QCoreApplication::applicationName());
                report("lock-held-at-close", lockFree(lockPath) ? "0" : "1");
                report("sleep-holds-lock", holdsFile(sleeper, lockPath) ? "1" : "0");
                report("self-holds-lock", holdsFile(getpid(), lockPath) ? "1" : "0");
                report("journal-before", m_journalBefore.toBase64());
                m_stage = 4;
                // The close asks first; nothing stops while the question is open.
                m_harness.window()->close();
            }
        } else if (current == QLatin1String("installPage") && m_stage == 4) {
            QObject *question = m_harness.find(QStringLiteral("leaveQuestion"), false);
            QQuickItem *text = m_harness.item(QStringLiteral("leaveQuestionText"), false);
            if (question && question->property("visible").toBool() && text) {
                report("question", text->property("text").toString().toUtf8());
                report("sleep-alive-while-asking", processGone(m_sleeper) ? "0" : "1");
                m_stage = 5;
                m_closed.start();
                m_harness.clickItem(m_harness.item(QStringLiteral("leaveConfirmButton"), false));
            }
        } else if (current == QLatin1String("finishedPage") && m_stage == 3 && m_scenario == QLatin1String("retry")
                   && !m_retried) {
            m_retried = true;
            // The failed first attempt: back to the folder, another folder, once more.
            report("first-message", m_harness.item(QStringLiteral("messageText"))->property("text").toString().toUtf8().toBase64());
            m_harness.click(QStringLiteral("backButton"));
            m_stage = 10;
        } else if (current == QLatin1String("welcomePage") && m_stage == 10) {
            QQuickItem *field = m_harness.item(QStringLiteral("targetDirInput"));
            QQuickItem *next = m_harness.item(QStringLiteral("continueButton"));
            QQuickItem *banner = m_harness.item(QStringLiteral("errorBanner"));
            report("banner-after-back", banner && banner->isVisible() ? "1" : "0");
            field->setProperty("text", QDir::homePath() + QStringLiteral("/SecondTry"));
            if (next && next->isEnabled()) {
                m_harness.click(QStringLiteral("continueButton"));
                m_stage = 1;
            }
        } else if (current == QLatin1String("finishedPage") && m_stage == 3
                   && (m_scenario != QLatin1String("success") || launchButton(1))) {
            m_stage = 4;
            finished();
        }
    }

    void finished()
    {
        QQuickItem *title = m_harness.item(QStringLiteral("titleText"));
        QQuickItem *message = m_harness.item(QStringLiteral("messageText"));
        QObject *steps = m_harness.find(QStringLiteral("stepIndicator"));
        QQuickItem *close = m_harness.item(QStringLiteral("closeButton"));
        report("transitions", m_mercle.calls().filter(QStringLiteral("transition:")).join(QLatin1Char(',')).toUtf8());
        report("title", title->property("text").toString().toUtf8());
        report("message", message->property("text").toString().toUtf8().toBase64());
        report("step", QByteArray::number(steps->property("currentStep").toInt()));
        report("close-variant", QByteArray::number(close->property("variant").toInt()));
        report("badge", m_harness.item(QStringLiteral("successBadge"))->isVisible() ? "1" : "0");
        int buttons = 0;
        while (launchButton(buttons))
            ++buttons;
        report("launch-buttons", QByteArray::number(buttons));
        if (buttons > 0) {
            // The installed tool becomes a marker program at the same path: what the
            // launch runs, with which arguments, shows in the marker file.
            const QString tool = QDir::homePath() + QStringLiteral("/DemoProduct/demo-tools/bin/demo-tool");
            const QString marker = QDir::homePath() + QStringLiteral("/launched.txt");
            writeFile(tool, "#!/bin/sh\nprintf '%s\\n' \"$0 $*\" > '" + marker.toUtf8() + "'\n");
            m_harness.clickItem(launchButton(0));
        } else if (m_scenario == QLatin1String("empty")) {
            // Escape on the last page closes, as Close does, in the whole window.
            QTest::keyClick(m_harness.window(), Qt::Key_Escape);
        } else {
            m_harness.click(QStringLiteral("closeButton"));
        }
        report("interactions", m_mercle.calls().filter(QStringLiteral("interaction:")).join(QLatin1Char(',')).toUtf8());
    }

    // The signal, as a terminal's Ctrl-C or a session's end sends it. The desktop goes on
    // meanwhile: the window manager moves the focus, the pointer moves over the window.
    // Here both come at the worst moment for the wizard, while the window that holds the
    // models is being taken down.
    void sendSignal()
    {
        auto *model = m_harness.currentPage()->property("viewModel").value<App::InstallerModel *>();
        QQuickWindow *window = m_harness.window();
        if (QObject *holder = model ? model->parent() : nullptr) {
            connect(holder, &QObject::destroyed, [window] {
                using Delivery = QWindowSystemInterface::AsynchronousDelivery;
                QWindowSystemInterface::handleWindowActivated<Delivery>(nullptr);
                QWindowSystemInterface::handleMouseEvent<Delivery>(window, QPointF(50, 50), QPointF(50, 50), Qt::NoButton,
                                                                   Qt::NoButton, QEvent::MouseMove);
            });
        }
        report("active-window", window->isActive() ? "1" : "0");
        report("signalled-on", page().toUtf8());
        m_stage = 9;
        ::kill(::getpid(), m_signal);
    }

public:
    pid_t sleeper() const { return m_sleeper; }
    pid_t shell() const { return m_shell; }
    pid_t group() const { return m_group; }
    QElapsedTimer closedAt() const { return m_closed; }

private:
    WizardHarness &m_harness;
    RecordingMercle &m_mercle;
    QString m_scenario;
    QTimer m_tick;
    QDeadlineTimer m_deadline;
    QByteArray m_journalBefore;
    pid_t m_sleeper = 0;
    pid_t m_shell = 0;
    pid_t m_group = 0;
    int m_signal = 0;
    QString m_signalPage;
    bool m_signInStarted = false;
    QElapsedTimer m_closed;
    QString m_lastPage;
    QElapsedTimer m_pageSince;
    bool m_retried = false;
    int m_stage = 0;
};

// For the failures a well-behaved service never sends: a stand-in that lists one
// agreement and answers the installation with `failure` ("empty": an error without
// words; "question": a question about an agreement it never listed, then, once the
// wizard has declined it, the error the service gives for a declined agreement).
std::unique_ptr<ScriptedService> scriptedService(const WizardHarness &harness, const QString &failure)
{
    auto service = std::make_unique<ScriptedService>();
    if (!service->listen(QDir::tempPath() + QStringLiteral("/scripted")))
        return nullptr;
    service->answer(QStringLiteral("settings/get"), QJsonObject());
    service->answer(QStringLiteral("settings/set"), QJsonObject());
    service->answer(QStringLiteral("packages/requirements"),
                    QJsonObject{{"agreements", QJsonArray{QJsonObject{{"id", "eula"}, {"title", "EULA"},
                                                                      {"text", "terms"}, {"format", "md"},
                                                                      {"acceptText", "I accept"},
                                                                      {"rejectText", "Decline"}}}},
                                {"unsatisfiedRules", QJsonArray()}});
    ScriptedService *raw = service.get();
    raw->onMethod(QStringLiteral("packages/install"), [raw, failure](const ClientIPC::JsonRPCMessage &request) {
        const QString id = request.id();
        if (failure == QLatin1String("empty")) {
            raw->replyError(id, 13000, QString());
            return;
        }
        raw->ask(QStringLiteral("service/question"),
                 {{"type", "choice"}, {"id", "other"}, {"title", "Other"}, {"choices", "Yes,No"}}, id);
        auto *poll = new QTimer(raw);
        QObject::connect(poll, &QTimer::timeout, raw, [raw, id, poll] {
            if (raw->repliesTo(id).isEmpty())
                return;
            poll->stop();
            printLine("question-reply-code " + QByteArray::number(raw->repliesTo(id).first().error().value("code").toInt()));
            raw->replyError(id, 10000, QStringLiteral("Installation aborted: license agreement not accepted."));
        });
        poll->start(20);
    });
    Client::ClientInfo clientInfo;
    clientInfo.setUserAgent(QStringLiteral("orvo-offline-gui"));
    clientInfo.setAuthor(harness.vendorConfig().vendorName());
    clientInfo.setName(harness.vendorConfig().productName());
    clientInfo.setVersion(QStringLiteral("1.0.0 beta 1"));
    App::UiController::setServiceDefaults(service->name(), clientInfo, harness.vendorConfig().defaultTargetDir());
    return service;
}

// A browser on PATH that opens the sign-in page as a browser does: it follows the
// issuer's redirect back to the wizard's loopback address.
void installFetchingXdgOpen(const QString &folder)
{
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/xdg-open");
    writeFile(path, "#!/bin/sh\nexec curl -s -L --noproxy '*' --max-time 60 -o /dev/null \"$1\"\n");
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("PATH", folder.toLocal8Bit() + ':' + qgetenv("PATH"));
}

// "--wizard-run <scenario> <installer>": the child's entry point.
int wizardRun(int argc, char **argv)
{
    IsolatedEnvironment environment;
    const QString scenario = QString::fromLocal8Bit(argv[2]);
    const bool signalled = scenario.startsWith(QLatin1String("signal:"));
    if (signalled) {
        // As the program's main does first.
        Core::installTerminationSignalHandler();
        installFetchingXdgOpen(environment.tmp() + QStringLiteral("/browser"));
        useSecretFile();
    }
    QGuiApplication app(argc, argv);
    // The log as the program keeps it.
    Core::setupLogging(Core::LoggingTarget::Console | Core::LoggingTarget::File, QStringLiteral("installer.log"));
    Core::installFilterRules();
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    int result = 0;
    pid_t sleeper = 0;
    pid_t shell = 0;
    pid_t group = 0;
    QElapsedTimer closed;
    QByteArray journalAfter;
    // The program's single-instance lock, taken as its main takes it, before the service
    // exists and released after it is gone.
    const QString lockPath = Core::singleInstanceLockFilePath(app.applicationName());
    {
        Core::RunOnceChecker runOnce(lockPath);
        if (lockPath.isEmpty() || runOnce.isRunning(Core::RunOnceChecker::Lockfile, app.applicationFilePath())) {
            printLine("lock-refused " + lockPath.toUtf8());
            return 2;
        }
        {
            WizardHarness harness;
            QString error;
            if (!harness.start(QString::fromLocal8Bit(argv[3]), &error)) {
                printLine("start-failed " + error.toUtf8());
                return 2;
            }
            // The wizard talks to the stand-in instead of the harness's service.
            std::unique_ptr<ScriptedService> scripted;
            if (scenario == QLatin1String("empty") || scenario == QLatin1String("question")) {
                scripted = scriptedService(harness, scenario);
                if (!scripted)
                    return 2;
            }
            // The retry package's program refuses its first run.
            if (scenario == QLatin1String("retry") && !writeFile(QDir::homePath() + QStringLiteral("/fail-once"), "x"))
                return 2;
            RecordingMercle mercle;
            if (signalled) {
                // The wizard as the program runs it, from its road on, signed in against
                // the fake issuer; as in the program, the service goes after it.
                FakeIssuer issuer;
                issuer.clientId = QStringLiteral(INSTORA_OIDC_CLIENT_ID);
                qputenv("ORVO_ACCOUNT_OIDC_ISSUER_URL", issuer.issuerUrl().toString().toUtf8());
                Driver driver(harness, mercle, scenario);
                OrvoCLI::CommandParser parser;
                const QString socketName = harness.socketName();
                result = Main::runWizardRoad({parser, socketName, *harness.service(), harness.vendorConfig()});
                sleeper = driver.sleeper();
                shell = driver.shell();
                group = driver.group();
            } else {
                QQuickWindow *window = harness.loadWizard(&mercle);
                if (!window)
                    return 2;
                // The program's own road: Qt.quit() ends the loop with 0, and the run's outcome
                // decides the exit code.
                QObject::connect(harness.engine(), &QQmlEngine::quit, &app, &QCoreApplication::quit,
                                 Qt::QueuedConnection);
                Driver driver(harness, mercle, scenario);
                App::InstallerModel::resetRunOutcome();
                result = App::UiController::exitCode(app.exec());
                // The launched program runs detached; it needs the installed folder, which goes
                // with this process's environment.
                const QString marker = QDir::homePath() + QStringLiteral("/launched.txt");
                QDeadlineTimer launched(10000);
                while (scenario == QLatin1String("success") && !QFileInfo::exists(marker) && !launched.hasExpired())
                    QThread::msleep(50);
                QThread::msleep(100);
                printLine("launched " + readFile(marker).trimmed().toBase64());
                sleeper = driver.sleeper();
                shell = driver.shell();
                // As the program's main: the window and its models go, then the service.
                harness.unloadWizard();
                journalAfter = driver.journal();
                closed = driver.closedAt();
            }
        }
    }
    // The harness (and with it the service) is gone here, then the lock.
    const qint64 closeToExitMs = closed.isValid() ? closed.elapsed() : -1;
    printLine("exit " + QByteArray::number(result));
    printLine("close-to-exit-ms " + QByteArray::number(closeToExitMs));
    if (sleeper)
        printLine(processGone(sleeper) ? "sleep-gone 1" : "sleep-gone 0");
    if (shell)
        printLine(processGone(shell) ? "shell-gone 1" : "shell-gone 0");
    if (group > 0)
        printLine(processGroupGone(group) ? "group-gone 1" : "group-gone 0");
    printLine("journal-after " + journalAfter.toBase64());
    printLine(lockFree(lockPath) ? "lock-free-after 1" : "lock-free-after 0");
    // Closed, so that everything it got is on the disk.
    Core::setupLogging(Core::LoggingTargets(), QString());
    printLine("log " + readFile(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
                                + QStringLiteral("/installer.log"))
                           .toBase64());
    return result;
}

const RawEntry wizardRunEntry("--wizard-run", wizardRun);

} // namespace

class WizardRunTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void endToEnd();
    void failingProgram();
    void closeWhileInstalling();
    void retryAfterFailure();
    void scriptedFailure_data();
    void scriptedFailure();
    void signalled_data();
    void signalled();

private:
    struct Run
    {
        int exitCode = -1;
        qint64 elapsedMs = 0;
        QMap<QByteArray, QByteArray> lines;
        QByteArray err;
    };
    Run run(const QString &scenario, const QString &installer,
            const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
    QString build(const QString &name, const QString &script);

    QTemporaryDir m_dir;
    QTcpServer m_listener; // what an image in a failure text would ask for
    int m_connections = 0;
    QString m_failing;
    QString m_sleeper;
    QString m_retry;
};

// An installer of one package of one file whose install runs `script` in a shell.
QString WizardRunTest::build(const QString &name, const QString &script)
{
    const QString input = m_dir.filePath(name + QStringLiteral("-in"));
    const QString source = input + QStringLiteral("/src");
    if (!writeFile(source + QStringLiteral("/") + name + QStringLiteral(".txt"), name.toUtf8()))
        return QString();
    const QString archive = input + QStringLiteral("/archives/") + name + QStringLiteral(".tar.gz");
    QDir().mkpath(QFileInfo(archive).absolutePath());
    QProcess bsdtar;
    bsdtar.start(QStringLiteral("bsdtar"), {QStringLiteral("-czf"), archive, QStringLiteral("-C"), source, QStringLiteral(".")});
    if (!bsdtar.waitForFinished(30000) || bsdtar.exitCode() != 0)
        return QString();
    const QByteArray bytes = readFile(archive);
    const QJsonObject directives{
        {"exec", QJsonArray{QJsonObject{{"order", 1}, {"cmd", "/bin/sh"}, {"args", QJsonArray{"-c", script}},
                                        {"acceptedExitCodes", QJsonArray{0}}, {"elevatedRights", false}}}},
        {"postInstall", QJsonObject{{"launch", QJsonArray{QJsonObject{{"order", 1}, {"uri", "https://example.com/"},
                                                                      {"type", "link"}, {"args", QJsonArray()}}}}}}};
    const QJsonArray manifest{QJsonObject{
        {"packageId", name}, {"packageVersion", "1.0.0"}, {"packageName", name},
        {"compressedSize", bytes.size()}, {"uncompressedSize", 0},
        {"sha512", QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex())},
        {"filename", name + ".tar.gz"}, {"signature", ""}, {"installDir", "@INSTALL_ROOT@/" + name},
        {"manifest", QJsonObject{{"depends", QJsonArray()}, {"installDirectives", directives}}}}};
    if (!writeFile(input + QStringLiteral("/manifest.json"),
                   QJsonDocument(QJsonObject{{"version", "1.0.0"}, {"packages", manifest}}).toJson()))
        return QString();
    QProcess builder;
    builder.start(QStringLiteral(INSTORA_INSTALLER_BUILDER),
                  {QStringLiteral("--stub"), QStringLiteral(INSTORA_BINARYSTUB), QStringLiteral("--manifest"),
                   input + QStringLiteral("/manifest.json"), QStringLiteral("--archives"),
                   input + QStringLiteral("/archives"), QStringLiteral("--out"), m_dir.filePath(name)});
    if (!builder.waitForFinished(60000) || builder.exitCode() != 0) {
        qWarning() << builder.readAllStandardError();
        return QString();
    }
    return m_dir.filePath(name);
}

WizardRunTest::Run WizardRunTest::run(const QString &scenario, const QString &installer,
                                      const QProcessEnvironment &environment)
{
    Run result;
    QProcess child;
    child.setProcessEnvironment(environment);
    QElapsedTimer elapsed;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--wizard-run"), scenario, installer});
    if (!child.waitForStarted(10000))
        return result;
    elapsed.start();
    if (!child.waitForFinished(120000)) {
        child.kill();
        child.waitForFinished();
    }
    result.elapsedMs = elapsed.elapsed();
    result.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    result.err = child.readAllStandardError();
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        const qsizetype space = line.indexOf(' ');
        if (space > 0)
            result.lines.insert(line.left(space), line.mid(space + 1));
    }
    if (result.exitCode != 0 || result.err.contains("AddressSanitizer"))
        qWarning().noquote() << result.lines << QString::fromUtf8(result.err.right(4000));
    return result;
}

void WizardRunTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(m_listener.listen(QHostAddress::LocalHost));
    connect(&m_listener, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_listener.nextPendingConnection()) {
            ++m_connections;
            socket->deleteLater();
        }
    });
    // Its failure text carries markup: a bold tag and an image on the local listener.
    m_failing = build(QStringLiteral("failing"),
                      QStringLiteral("echo 'first words' >&2; echo '<b>not bold</b> <img src=\"http://127.0.0.1:%1/x.png\">' >&2; false")
                          .arg(m_listener.serverPort()));
    // The shell waits for its own child: the stop must reach both.
    m_sleeper = build(QStringLiteral("sleeper"), QStringLiteral("sleep 30; :"));
    m_retry = build(QStringLiteral("retry"), QStringLiteral("if [ -e \"$HOME/fail-once\" ]; then rm -f \"$HOME/fail-once\"; "
                                                            "echo 'not this time' >&2; exit 1; fi"));
    QVERIFY(!m_retry.isEmpty());
    QVERIFY(!m_failing.isEmpty());
    QVERIFY(!m_sleeper.isEmpty());
}

void WizardRunTest::endToEnd()
{
    const Run result = run(QStringLiteral("success"), QStringLiteral(INSTORA_DEMO_INSTALLER));
    QCOMPARE(result.exitCode, 0);
    const QByteArray log = QByteArray::fromBase64(result.lines.value("log"));
    // No warning but the one of the consent that no package server took (none answers here).
    QVERIFY2(log.contains("] [INFO] [orvo.installer.wizard] Installation finished: ")
                 && log.count("[WARN]") == log.count("[WARN] [orvo.installer.service] Failed to post license consent"),
             log.constData());
    QVERIFY(!result.err.contains("AddressSanitizer"));
    QCOMPARE(result.lines.value("transitions"),
             QByteArray("transition:WelcomePage,transition:LoginPage,transition:LicenseAgreementPage,"
                        "transition:InstallPage,transition:FinishedPage"));
    QCOMPARE(result.lines.value("interactions"),
             QByteArray("interaction:continue,interaction:continue,interaction:continue,interaction:launch"));
    QCOMPARE(result.lines.value("badge"), QByteArray("1"));
    QCOMPARE(result.lines.value("close-variant"), QByteArray("1")); // Secondary beside the launch buttons
    QCOMPARE(result.lines.value("launch-buttons"), QByteArray("2"));
    QCOMPARE(result.lines.value("step"), QByteArray("4"));
    // The example's first directive ran: its tool with its arguments.
    const QByteArray launched = QByteArray::fromBase64(result.lines.value("launched"));
    QVERIFY2(launched.endsWith("/DemoProduct/demo-tools/bin/demo-tool --version"), launched.constData());
}

void WizardRunTest::failingProgram()
{
    const Run result = run(QStringLiteral("failure"), m_failing);
    // A failed installation is no success, also when the window closed normally; the log
    // holds the failure the wizard showed.
    QCOMPARE(result.exitCode, 1);
    const QByteArray log = QByteArray::fromBase64(result.lines.value("log"));
    QVERIFY2(log.contains("] [WARN] [orvo.installer.wizard] Installation failed: ")
                 && log.contains("Package 'failing': /bin/sh ended with exit code 1\nfirst words\n"),
             log.constData());
    QVERIFY(!result.err.contains("AddressSanitizer"));
    QCOMPARE(result.lines.value("transitions"),
             QByteArray("transition:WelcomePage,transition:LoginPage,transition:LicenseAgreementPage,"
                        "transition:InstallPage,transition:InstallFailedPage"));
    QCOMPARE(result.lines.value("interactions"),
             QByteArray("interaction:continue,interaction:continue,interaction:continue,interaction:close"));
    QCOMPARE(result.lines.value("title"), QByteArray("Installation failed"));
    const QByteArray message = QByteArray::fromBase64(result.lines.value("message"));
    // The package, the program and its code, then the program's last words as they came,
    // markup and all, and nothing fetched for them.
    QVERIFY2(message.contains("Package 'failing': /bin/sh ended with exit code 1\nfirst words\n"
                              "<b>not bold</b> <img src=\"http://127.0.0.1:"), message.constData());
    QVERIFY2(!message.contains("Operation \"Execute\""), message.constData());
    QTest::qWait(200);
    QCOMPARE(m_connections, 0);
    QCOMPARE(result.lines.value("badge"), QByteArray("0"));
    QCOMPARE(result.lines.value("close-variant"), QByteArray("0")); // Primary
    QCOMPARE(result.lines.value("launch-buttons"), QByteArray("0"));
    QCOMPARE(result.lines.value("step"), QByteArray("3")); // "Install" stays current
}

void WizardRunTest::closeWhileInstalling()
{
    const Run result = run(QStringLiteral("close"), m_sleeper);
    // Stopped: no success.
    QCOMPARE(result.exitCode, 1);
    QVERIFY(QByteArray::fromBase64(result.lines.value("log"))
                .contains("] [WARN] [orvo.installer.wizard] Installation stopped: "));
    QVERIFY(!result.err.contains("AddressSanitizer"));
    QVERIFY(result.lines.contains("sleep-pid"));
    // The status line named the package whose program ran.
    QCOMPARE(result.lines.value("status"), QByteArray("Installing sleeper…"));
    // The archive is in place and its program runs: past the preparation.
    QCOMPARE(result.lines.value("phase"), QByteArray("Installing"));
    // The close asked first, and the question held the installation as it was.
    QCOMPARE(result.lines.value("question"), QByteArray("The installation is not finished. Stop it and close?"));
    QCOMPARE(result.lines.value("sleep-alive-while-asking"), QByteArray("1"));
    // Confirmed: the program and its own child are gone.
    QCOMPARE(result.lines.value("sleep-gone"), QByteArray("1"));
    QCOMPARE(result.lines.value("shell-gone"), QByteArray("1"));
    QVERIFY(processGone(pid_t(result.lines.value("sleep-pid").toLongLong())));
    // Nothing was committed: the installation stays recorded as not finished.
    QVERIFY(!QByteArray::fromBase64(result.lines.value("journal-before")).contains("installState"));
    QVERIFY(QByteArray::fromBase64(result.lines.value("journal-after")).contains(R"("installState":"unfinished")"));
    // The lock was held while installing, the program's child never had it, and it is
    // free again once the window and the service are gone.
    QCOMPARE(result.lines.value("lock-held-at-close"), QByteArray("1"));
    QCOMPARE(result.lines.value("self-holds-lock"), QByteArray("1")); // the look finds a holder
    QCOMPARE(result.lines.value("sleep-holds-lock"), QByteArray("0"));
    QCOMPARE(result.lines.value("lock-free-after"), QByteArray("1"));
    QVERIFY(!result.lines.contains("transitions")); // never reached the finished page
    // About two seconds on a quiet machine; the bound leaves room for sanitizer builds on
    // a busy one.
    const qint64 closeToExit = result.lines.value("close-to-exit-ms").toLongLong();
    QVERIFY2(closeToExit >= 0 && closeToExit < 10000, result.lines.value("close-to-exit-ms").constData());
    qInfo("from the close to the end of the service: %lld ms", closeToExit);
}

// The failure page leads back to the folder; a second attempt in another folder, in the
// same window, installs.
void WizardRunTest::retryAfterFailure()
{
    const Run result = run(QStringLiteral("retry"), m_retry);
    QCOMPARE(result.exitCode, 0);
    QVERIFY(!result.err.contains("AddressSanitizer"));
    QVERIFY2(QByteArray::fromBase64(result.lines.value("first-message"))
                 .endsWith("Package 'retry': /bin/sh ended with exit code 1\nnot this time"),
             result.lines.value("first-message").constData());
    QCOMPARE(result.lines.value("banner-after-back"), QByteArray("0"));
    QCOMPARE(result.lines.value("transitions"),
             QByteArray("transition:WelcomePage,transition:LoginPage,transition:LicenseAgreementPage,"
                        "transition:InstallPage,transition:InstallFailedPage,transition:WelcomePage,"
                        "transition:LoginPage,transition:LicenseAgreementPage,transition:InstallPage,"
                        "transition:FinishedPage"));
    QCOMPARE(result.lines.value("step"), QByteArray("4"));
    QCOMPARE(result.lines.value("badge"), QByteArray("1"));
}

// Failures only a stand-in service produces end on the failure page as a whole run.
void WizardRunTest::scriptedFailure_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("empty error text") << QStringLiteral("empty") << QByteArray("Unknown error");
    QTest::newRow("question about no listed agreement")
        << QStringLiteral("question") << QByteArray("Installation aborted: license agreement not accepted.");
}

void WizardRunTest::scriptedFailure()
{
    QFETCH(QString, scenario);
    QFETCH(QByteArray, message);
    const Run result = run(scenario, QStringLiteral(INSTORA_DEMO_INSTALLER));
    QCOMPARE(result.exitCode, 1);
    QVERIFY(!result.err.contains("AddressSanitizer"));
    QCOMPARE(result.lines.value("transitions"),
             QByteArray("transition:WelcomePage,transition:LoginPage,transition:LicenseAgreementPage,"
                        "transition:InstallPage,transition:InstallFailedPage"));
    QCOMPARE(result.lines.value("title"), QByteArray("Installation failed"));
    QCOMPARE(QByteArray::fromBase64(result.lines.value("message")), message);
    QCOMPARE(result.lines.value("close-variant"), QByteArray("0")); // Primary
    QCOMPARE(result.lines.value("badge"), QByteArray("0"));
    QCOMPARE(result.lines.value("step"), QByteArray("3"));
    // Closed by its button, or by Escape ("empty"), which the window lets the page have.
    QVERIFY2(result.lines.value("interactions").endsWith(",interaction:close"), result.lines.value("interactions"));
    if (scenario == QLatin1String("question"))
        QCOMPARE(result.lines.value("question-reply-code"), QByteArray("10000")); // declined, not left open
}

// SIGTERM or SIGINT (a session's end, Ctrl-C in the terminal that started it) once the
// sign-in has been made, on a real display: the wizard ends with exit code 1, without a
// crash, also when the focus moves while its window is taken down, and the package's
// program and everything in its group are gone with the installer.
void WizardRunTest::signalled_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("page");
    QTest::newRow("SIGTERM during the package's program") << int(SIGTERM) << "installPage";
    QTest::newRow("SIGINT during the package's program") << int(SIGINT) << "installPage";
    QTest::newRow("SIGTERM on the licence page") << int(SIGTERM) << "licensePage";
}

void WizardRunTest::signalled()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, page);
    VirtualDisplay display;
    if (!display.serverFound())
        QSKIP("Xvfb (scripts/setup installs it) is needed for a real window");
    QVERIFY2(!display.name().isEmpty(), display.failure().constData());
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
        QSKIP("curl (scripts/setup installs it) plays the browser of the sign-in");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("DISPLAY"), display.name());
    environment.remove(QStringLiteral("XAUTHORITY"));
    // The X client libraries keep allocations to the end that the leak check reports,
    // and their keyboard map reads past a string end in a way the strict string checks
    // report: theirs, not ours (the models' own leaks are checked offscreen).
    QString sanitizer = environment.value(QStringLiteral("ASAN_OPTIONS"));
    sanitizer.replace(QStringLiteral("strict_string_checks=1"), QStringLiteral("strict_string_checks=0"));
    sanitizer.replace(QStringLiteral("detect_leaks=1"), QStringLiteral("detect_leaks=0"));
    if (!sanitizer.isEmpty())
        environment.insert(QStringLiteral("ASAN_OPTIONS"), sanitizer);

    const Run result = run(QStringLiteral("signal:%1:%2").arg(signalNumber).arg(page), m_sleeper, environment);
    const QByteArray said = result.err.right(6000) + "\nthe server said:\n" + display.serverOutput();
    QVERIFY2(!result.err.contains("AddressSanitizer"), said.constData());
    QCOMPARE(result.lines.value("signed-in"), QByteArray("id@example.test"));
    QCOMPARE(result.lines.value("signalled-on"), page.toUtf8());
    // The window had the focus that the window manager then takes away.
    QCOMPARE(result.lines.value("active-window"), QByteArray("1"));
    QVERIFY2(result.exitCode == 1, said.constData());
    QCOMPARE(result.lines.value("exit"), QByteArray("1"));
    if (page == QLatin1String("installPage")) {
        QVERIFY(QByteArray::fromBase64(result.lines.value("log"))
                    .contains("] [WARN] [orvo.installer.wizard] Installation stopped: "));
        QCOMPARE(result.lines.value("sleep-gone"), QByteArray("1"));
        QCOMPARE(result.lines.value("shell-gone"), QByteArray("1"));
        QCOMPARE(result.lines.value("group-gone"), QByteArray("1"));
    }
    QCOMPARE(result.lines.value("lock-free-after"), QByteArray("1"));
}

INSTORA_GUI_TEST_MAIN(WizardRunTest)
#include "tst_wizardrun.moc"
