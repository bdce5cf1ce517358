#include "cli/commandlineinterface.h"

#include "cli/clilogging.h"
#include "cli/commandparser.h"
#include "cli/terminalio.h"
#include "cli/interruption_p.h"
#include "auth/oidcauthenticator.h"
#include "client/packages.h"
#include "client/servicelauncher.h"
#include "client/session.h"
#include "client/settings.h"
#include "client/userprompt.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>

#include <sys/ioctl.h>
#include <unistd.h>

namespace Instora::OrvoCLI {

namespace {

// Set when the terminal's size changed; the next drawing measures it again.
std::atomic<bool> g_resized{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void resizeHandler(int)
{
    g_resized.store(true);
}

// The bar's line besides its cells: the prefix, "[", "]", a blank and "100%"; one
// column more stays free, so that no terminal wraps the line at its last column.
constexpr int BarPrefixColumns = 13;
constexpr int BarFrameColumns = 8;
constexpr int BarCells = 80;
// The service answers a cancellation at once; this is for one that hangs.
constexpr int CancelAnswerWaitMs = 15000;

bool cursorCodesWanted()
{
    return ::isatty(STDOUT_FILENO) == 1 && qgetenv("TERM") != "dumb";
}

// Interrupted calls are restarted, so that no call of the libraries fails for the
// signal.
void installSignalHandler(int signalNumber, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signalNumber, &action, nullptr);
}

int barIndexOf(Client::Job::ProgressType type)
{
    switch (type) {
    case Client::Job::ProgressType::Download:
        return 0;
    case Client::Job::ProgressType::Install:
    case Client::Job::ProgressType::Remove:
        return 1;
    case Client::Job::ProgressType::Query:
        break;
    }
    return -1;
}

int wholePercent(double percent)
{
    if (std::isnan(percent) || percent <= 0)
        return 0;
    if (percent >= 100)
        return 100;
    return int(percent);
}

} // namespace

CommandLineInterface::CommandLineInterface(const CommandParser &parser, const Client::ClientInfo &clientInfo)
    : m_parser(parser),
      m_clientInfo(clientInfo),
      m_progressBars({&m_downloadBar, &m_installBar}, stdout)
{
    qRegisterMetaType<Client::Job::Status>();
    qRegisterMetaType<Client::Job::ProgressType>();
    qRegisterMetaType<Client::Error>();
    qRegisterMetaType<Client::UserPrompt *>();

    m_arguments = m_parser.positionalArguments();
    m_terminalOutput = cursorCodesWanted();
    // An interruption shows the cursor again at once (the bars may have hidden it) and
    // leaves the rest to the main thread; a closed terminal ends the run like one.
    Core::installTerminationSignalHandler();
    Core::stopOnHangUp();
    if (m_terminalOutput)
        Core::setTerminationSignalNotice(STDOUT_FILENO, QByteArray(ShowCursor));
    initializeSession();
    if (m_terminalOutput) {
        installSignalHandler(SIGWINCH, resizeHandler);
        fitBarsToTerminal();
    }

    // Also one that came before: the run is cancelled as soon as the loop runs.
    Core::watchTerminationSignals(this, [this] { pollInterruption(); });
}

CommandLineInterface::~CommandLineInterface()
{
    Core::setTerminationSignalNotice(-1, QByteArray());
}

void CommandLineInterface::initializeSession()
{
    m_serviceLauncher = new Client::ServiceLauncher(this);
    m_session = new Client::Session(m_clientInfo, this);
    m_packages = new Client::Packages(*m_session, this);
    m_settings = new Client::Settings(*m_session, this);
    connect(m_session, &Client::Session::elevationRequired, this, &CommandLineInterface::onElevationRequired);
    setupProgressBar(m_downloadBar, "Downloading: ");
    setupProgressBar(m_installBar, "Installing:  ");
}

void CommandLineInterface::setupProgressBar(ProgressBar &bar, const QByteArray &prefix)
{
    bar.setShowPercentage(true);
    bar.setPrefixText(prefix);
    bar.setBarWidth(80);
}

void CommandLineInterface::fitBarsToTerminal()
{
    struct winsize size = {};
    int cells = BarCells;
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        cells = std::clamp(int(size.ws_col) - BarPrefixColumns - BarFrameColumns, 1, BarCells);
    m_downloadBar.setBarWidth(cells);
    m_installBar.setBarWidth(cells);
}

void CommandLineInterface::reportPhase(int index, int percent)
{
    ProgressBar &bar = index == 0 ? m_downloadBar : m_installBar;
    if (bar.setProgress(percent) && bar.isCompleted())
        writeOut(index == 0 ? QStringLiteral("Downloading\u2026 100%\n") : QStringLiteral("Installing\u2026 100%\n"));
}

void CommandLineInterface::hideDownloadProgress()
{
    m_showDownloadProgress = false;
    m_progressBars.setVisible(0, false);
}

void CommandLineInterface::exit(int code)
{
    if (!m_exitCode)
        m_exitCode = code;
    m_session->disconnectFromService();
    const int first = *m_exitCode;
    QTimer::singleShot(0, [first] { QCoreApplication::exit(first); });
}

bool CommandLineInterface::optionsAccepted() const
{
    const QString command = m_parser.activeCommand();
    if (command == QLatin1String("list") || command == QLatin1String("search"))
        return true;
    const QString fault = m_parser.optionFaultText(QCoreApplication::applicationName());
    if (fault.isEmpty())
        return true;
    qCWarning(lcCli).noquote() << fault;
    return false;
}

bool CommandLineInterface::connectToService(const std::function<bool()> &findServiceAgain)
{
    bool connected = m_session->connectToService(0);
    // Nothing has been sent yet, so connecting again cannot repeat a request.
    if (!connected && !isCancelled() && findServiceAgain) {
        if (!findServiceAgain())
            return false;
        connected = m_session->connectToService(0);
    }
    // An interruption while connecting has ended the run already.
    if (isCancelled())
        return false;
    if (!connected) {
        qCWarning(lcCli) << "Cannot connect to service:" << m_session->lastError().message();
        return false;
    }
    connect(m_settings, &Client::Settings::errorOccurred, this, [this](const Client::Error &error) {
        // After an interruption the failures of the calls it cut short are no news.
        if (!isCancelled())
            qCWarning(lcCli) << "Settings error:" << error.message();
        exit(1);
    });
    return true;
}

void CommandLineInterface::warnIfNotRemembered(const char *what)
{
    const QString reason = m_settings->unsavedReason();
    if (!reason.isEmpty())
        qCWarning(lcCli) << "Cannot remember" << what << "for later runs:" << reason;
}

void CommandLineInterface::pollInterruption()
{
    if (m_interruptionDeferred)
        return;
    if (Core::takeTerminationSignal())
        onCancelSignalReceived();
}

bool CommandLineInterface::takeInterruption()
{
    if (!Core::takeTerminationSignal())
        return false;
    onCancelSignalReceived();
    return true;
}

void CommandLineInterface::onCancelSignalReceived()
{
    // The sign-in's own failure path reports the cancellation and ends the run.
    if (m_authenticator && m_authenticator->isActive()) {
        m_authenticator->cancel();
        return;
    }
    if (m_cancelled)
        return;
    if (m_stopRequested) {
        // Asked twice. The service of this process kills what it started at once now; the
        // run ends as soon as it has told so.
        if (serviceInThisProcess())
            return;
        // The service elsewhere goes on with its stop as it told.
        endCancelledRun("Not waiting for the end: the service completes the cancellation on its own.");
        return;
    }
    const Client::Job::Status status = m_commandJob ? m_commandJob->status() : Client::Job::Status::Finished;
    if (status == Client::Job::Status::Pending || status == Client::Job::Status::Running
        || status == Client::Job::Status::Paused) {
        // A command that changes things may not stop at once: the service says how it
        // ends, and "Cancelled." is written only when it did not go on.
        m_stopRequested = true;
        m_cancelAnswerTimer = new QTimer(this);
        m_cancelAnswerTimer->setSingleShot(true);
        connect(m_cancelAnswerTimer, &QTimer::timeout, this, [this] {
            if (!isCancelled())
                endCancelledRun("The service did not answer the cancellation; the operation may go on.", true);
        });
        m_cancelAnswerTimer->start(CancelAnswerWaitMs);
        m_packages->cancel();
        return;
    }
    m_cancelled = true;
    qCInfo(lcCli) << "Cancelled.";
    m_packages->cancel();
    exit(1);
}

void CommandLineInterface::onCanceled()
{
    if (!isCancelled())
        endCancelledRun("Cancelled.");
}

void CommandLineInterface::endCancelledRun(const char *line, bool warning)
{
    m_cancelled = true;
    showCursor();
    if (warning)
        qCWarning(lcCli) << line;
    else
        qCInfo(lcCli) << line;
    exit(1);
}

void CommandLineInterface::onElevationRequired(const QString &reason)
{
    if (reason.isEmpty())
        qCInfo(lcCli).noquote() << QStringLiteral(
            "Administrator authentication required \u2014 please approve the system dialog to continue.");
    else
        qCInfo(lcCli).noquote() << visibleText(reason);
}

void CommandLineInterface::showCursor()
{
    if (!m_cursorHidden)
        return;
    writeOut(ShowCursor);
    m_cursorHidden = false;
}

void CommandLineInterface::addConnectionsAndParent(Client::Job *job)
{
    if (!job) {
        qCWarning(lcCli) << "Cannot start job";
        exit(1);
        return;
    }
    if (!job->parent())
        job->setParent(this);
    if (qobject_cast<Client::PackageCommandJob *>(job))
        m_commandJob = job;
    connect(job, &Client::Job::statusChanged, this, &CommandLineInterface::onStatusChanged);
    connect(job, &Client::Job::progressChanged, this, &CommandLineInterface::onProgressChanged);
    connect(job, &Client::Job::message, this, &CommandLineInterface::onMessage);
    connect(job, &Client::Job::finished, this, &CommandLineInterface::onFinished);
    connect(job, &Client::Job::failed, this, &CommandLineInterface::onFailed);
    connect(job, &Client::Job::userPromptRequested, this, &CommandLineInterface::onUserPromptRequested);
    connect(job, &Client::Job::canceled, this, &CommandLineInterface::onCanceled);
}

void CommandLineInterface::onStatusChanged(Client::Job::Status) {}

void CommandLineInterface::onProgressChanged(Client::Job::ProgressType type, double percent)
{
    // After "Cancelled." the run says nothing more.
    if (isCancelled())
        return;
    const int index = barIndexOf(type);
    const bool shown = index > 0 || (index == 0 && m_showDownloadProgress);
    if (!m_terminalOutput) {
        if (shown)
            reportPhase(index, wholePercent(percent));
        return;
    }
    if (!m_cursorHidden) {
        writeOut(HideCursor);
        m_cursorHidden = true;
    }
    if (!shown)
        return;
    if (g_resized.exchange(false))
        fitBarsToTerminal();
    m_progressBars.setProgress(index, wholePercent(percent));
}

void CommandLineInterface::onMessage(const QString &text)
{
    if (isCancelled())
        return;
    // The service's word on the cancellation: the end it announces is awaited.
    if (m_stopRequested && m_cancelAnswerTimer)
        m_cancelAnswerTimer->stop();
    qCInfo(lcCli).noquote() << visibleText(text);
}

void CommandLineInterface::onFailed(const Client::Error &error)
{
    if (isCancelled())
        return;
    m_installJob = nullptr;
    showCursor();
    // Stopped as asked: the service's own text says how far it got.
    if (m_stopRequested && error.code() == ClientIPC::ErrorCode::UserCancelled) {
        qCInfo(lcCli).noquote() << visibleText(error.message());
        endCancelledRun("Cancelled.");
        return;
    }
    qCWarning(lcCli) << error.message();
    exit(1);
}

void CommandLineInterface::onUserPromptRequested(Client::UserPrompt *prompt)
{
    if (!prompt)
        return;
    showCursor();
    QString question;
    if (!prompt->title().isEmpty())
        question += QLatin1Char('\n') + visibleText(prompt->title()) + QLatin1Char('\n');
    if (!prompt->message().isEmpty())
        question += visibleText(prompt->message()) + QLatin1Char('\n');

    const QString defaultAnswer = prompt->defaultAnswer();
    const QStringList choices = prompt->choices();
    const bool choice = prompt->type() == Client::UserPrompt::Type::Choice;
    if (choice) {
        for (int i = 0; i < choices.size(); ++i)
            question += QStringLiteral("  %1) ").arg(i + 1) + visibleText(choices.at(i)) + QLatin1Char('\n');
        question += defaultAnswer.isEmpty()
            ? QStringLiteral("Enter choice: ")
            : QStringLiteral("Enter choice [") + visibleText(defaultAnswer) + QStringLiteral("]: ");
    } else {
        if (!prompt->placeholderText().isEmpty())
            question += QLatin1Char('(') + visibleText(prompt->placeholderText()) + QStringLiteral(") ");
        question += defaultAnswer.isEmpty() ? QStringLiteral(": ")
                                            : QLatin1Char('[') + visibleText(defaultAnswer) + QStringLiteral("]: ");
    }
    writeOut(question);

    const QPointer<Client::UserPrompt> asked(prompt);
    bool overlong = false;
    QString answer;
    {
        const InterruptibleReads interruptible;
        answer = readInputLine(&overlong).value_or(QString()).trimmed();
    }
    if (overlong) {
        // Invalid input is no answer, not the default one.
        if (!takeInterruption() && asked && !asked->isCompleted() && !asked->isCanceled())
            asked->cancel();
        return;
    }
    if (takeInterruption()) {
        // The job is cancelled; the question still gets its refusal, so nobody waits for it.
        if (asked && !asked->isCompleted() && !asked->isCanceled())
            asked->cancel();
        return;
    }
    if (!asked)
        return;

    if (!choice) {
        asked->replyText(answer.isEmpty() ? defaultAnswer : answer);
        return;
    }
    if (answer.isEmpty() && !defaultAnswer.isEmpty()) {
        asked->replyChoice(defaultAnswer);
        return;
    }
    bool isNumber = false;
    const int number = answer.toInt(&isNumber, 10);
    if (isNumber && number >= 1 && number <= choices.size()) {
        asked->replyChoice(choices.at(number - 1));
        return;
    }
    // The service compares the reply with its choice exactly: the choice's own text goes
    // back, whatever letter case was typed.
    for (const QString &option : choices) {
        if (!answer.isEmpty() && option.compare(answer, Qt::CaseInsensitive) == 0) {
            asked->replyChoice(option);
            return;
        }
    }
    qCWarning(lcCli) << "Invalid choice:" << answer;
    asked->cancel();
}

} // namespace Instora::OrvoCLI
