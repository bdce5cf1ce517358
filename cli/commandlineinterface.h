#pragma once

#include "cli/progressbar.h"
#include "client/error.h"
#include "client/job.h"
#include "client/packagereference.h"
#include "client/requestoptions.h"
#include "client/requirements.h"
#include "packageformat/installdirectives.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QTimer;
class QUrl;

namespace Instora::Auth {
class OidcAuthenticator;
}

namespace Instora::Client {
class PackageFilters;
class Packages;
class ServiceLauncher;
class Session;
class Settings;
class UserPrompt;
} // namespace Instora::Client

namespace Instora::OrvoCLI {

class CommandParser;

// The command-line front end: the connection to the installation service, the terminal
// progress bars, and what every command shares: ending the process with an exit code
// through exit(), turning SIGINT and SIGTERM into a cancellation, showing job progress,
// messages and questions, the telemetry consent steps and the install road. run()
// dispatches the general command set against a separately running service (started
// when none answers); a subclass may dispatch its own table instead. Lives on the main
// thread; owned by main. The parser outlives it.
//
// Status lines go through lcCli (standard error, with the log prefix); menus, prompts and
// bars go to standard output; answers are read from standard input one line at a time.
class CommandLineInterface : public QObject
{
    Q_OBJECT
public:
    CommandLineInterface(const CommandParser &parser, const Client::ClientInfo &clientInfo);
    ~CommandLineInterface() override;

    // Starts the command. 0: started, the event loop is to run until exit() is called;
    // any other value is the process's exit code at once.
    virtual int run();
    // Reaction to an interruption: a browser sign-in in progress is cancelled (its failure
    // ends the run). A running package command (install, create-offline, …) is asked to
    // stop, and the run ends as the service reports its end: "Cancelled." when it stopped
    // or nothing of it went on, its error, or its success when it completed after all;
    // what the service says meanwhile (the step that goes on) is shown. A second
    // interruption while that is awaited ends the run at once. Otherwise "Cancelled.",
    // the running package job cancelled, exit(1).
    virtual void onCancelSignalReceived();
    // Opens a sign-in address in the system browser; a subclass may replace it.
    virtual void openBrowser(const QUrl &url);

    // Disconnects the session, then ends the event loop with the code once control is back
    // in it. The first code given is the one the process ends with.
    void exit(int code);
    // The code of the first exit() call, if any: a loop that a nested wait quit before
    // the application's own loop ran is not entered again.
    std::optional<int> exitCode() const { return m_exitCode; }

public slots:
    void onStatusChanged(Instora::Client::Job::Status status);
    void onProgressChanged(Instora::Client::Job::ProgressType type, double percent);
    void onMessage(const QString &text);
    void onFinished();
    void onFailed(const Instora::Client::Error &error);
    // The service answered the cancellation of the running command: nothing of it goes on.
    void onCanceled();
    void onUserPromptRequested(Instora::Client::UserPrompt *prompt);

protected:
    // Packages that come with the program are not downloaded: no download bar.
    void hideDownloadProgress();

    // Telemetry consent.
    bool applyTelemetryConsentFlags();
    bool telemetryConsentIsSet();
    void acceptTelemetry();
    void disableTelemetry();
    void telemetryStatus();

    // The install road: requirements, licence review, the install job, the launch list.
    void fetchRequirementsAndInstall(const QList<Client::PackageReference> &packages);
    bool handleUnsatisfiedRules(const QList<Client::UnsatisfiedRule> &rules);
    bool reviewLicenses(const QList<Client::LicenseAgreement> &agreements,
                        Client::PackageRequestOptions &options);
    void printPostInstallActions(const QList<PackageFormat::LaunchDirective> &directives);
    // Runs once the licence step has been passed, just before the install request; false
    // ends the run with exit code 1 (the reason told). Nothing to do by default.
    virtual bool beforeInstallRequest() { return true; }
    // Whether the service runs in this process: a second interruption then hastens its
    // stop itself (what it started is killed at once), and the run waits for the service
    // to tell how the stop ended. Otherwise the run ends at once and leaves the stop to
    // the service.
    virtual bool serviceInThisProcess() const { return false; }

    // Package arguments: "id" or "id@version", split at the last "@"; malformed ones are
    // reported and skipped.
    QList<Client::PackageReference> packageReferences(const QStringList &arguments) const;
    // Unknown options as free properties (every value, in order), then the named filter
    // options, which replace a free property of the same key.
    void packageFilters(Client::PackageFilters &filters) const;

    // The general commands.
    void listInstalledPackages();
    void searchAvailablePackages();
    void showPackageInfo();
    void login();
    void loginWithPersonalAccessToken();
    void loginWithBrowser();
    void install();
    void remove();
    void update();
    void createOffline();
    void removeInstallation();
    bool resolveVendorConfigPath();

    // Hands a job to the terminal display; a null job ends the run with "Cannot start job".
    void addConnectionsAndParent(Client::Job *job);

    // True once an interruption has been acted on; nothing more is started or written.
    bool isCancelled() const { return m_cancelled; }

    // The active command's options: an option it does not declare, or one of its value
    // options without a value, is refused with a line that points to the command's help.
    // "list" and "search" take any option as a filter and are not checked. True when the
    // command may go on.
    bool optionsAccepted() const;

    // Connects the session and has every later settings failure end the run with its
    // line; false (the run is over) when the connection failed or was interrupted. When
    // the first connect fails, `findServiceAgain` (when given) finds or starts a service
    // once more and the connect is tried once again; it says itself why it could not.
    bool connectToService(const std::function<bool()> &findServiceAgain = {});
    // After a settings change the service took but could not save: a warning that `what`
    // holds for this run only, with the reason. Nothing when it was saved.
    void warnIfNotRemembered(const char *what);

    const CommandParser &m_parser;
    Client::ClientInfo m_clientInfo;
    QStringList m_arguments;
    Client::ServiceLauncher *m_serviceLauncher = nullptr;
    Auth::OidcAuthenticator *m_authenticator = nullptr; // a browser sign-in; a child
    QString m_vendorConfigPath; // the checked "--config" file of create-offline
    // The folder the requirements and install requests name ("--install-folder", or the
    // one the offline installer chose); empty: the service's stored one. Another client
    // may change that setting while this install runs.
    QString m_requestFolder;
    // The package arguments as references, made once by run() before the service starts.
    QList<Client::PackageReference> m_packageReferences;
    Client::Session *m_session = nullptr;
    Client::Packages *m_packages = nullptr;
    Client::Settings *m_settings = nullptr;
    ProgressBar m_downloadBar;
    ProgressBar m_installBar;
    MultiProgress m_progressBars;
    bool m_cursorHidden = false;
    // Standard output is a terminal that understands cursor movement: the bars and the
    // cursor codes are drawn. Otherwise (a file, a pipe, TERM=dumb) each phase writes one
    // plain line when it completes.
    bool m_terminalOutput = false;
    Client::PackageCommandJob *m_installJob = nullptr;
    // The package command shown by addConnectionsAndParent, while it runs.
    QPointer<Client::Job> m_commandJob;
    bool m_printDone = true;

private:
    template<typename Query>
    void packageListJob(Query query, const QString &emptyText);
    void initializeSession();
    static void setupProgressBar(ProgressBar &bar, const QByteArray &prefix);
    // Gives the bars as many cells as the terminal's width leaves (80 at most).
    void fitBarsToTerminal();
    // The plain line of a phase without bars, once, when it completes.
    void reportPhase(int index, int percent);
    void onElevationRequired(const QString &reason);
    // Acts on an interruption (SIGINT, SIGTERM, SIGHUP) when it comes, unless a change
    // on its way to the service holds it back.
    void pollInterruption();
    // After a line of input: an interruption that came while it was awaited is acted on
    // now. True when it was.
    bool takeInterruption();
    void onRequirementsFetched(const QList<Client::PackageReference> &packages,
                               const Client::PackageRequirements &requirements);
    void showCursor();
    // Ends a run whose command was cancelled (or whose end is no longer awaited) with the
    // line and exit code 1; nothing is written afterwards.
    void endCancelledRun(const char *line, bool warning = false);
    // "accept-telemetry" and "disable-telemetry".
    void changeTelemetry(bool enabled);

    // Set when an interruption asked the running command to stop: its end is awaited.
    bool m_stopRequested = false;
    // How long the service may take to answer the cancellation before the run ends
    // without its word.
    QTimer *m_cancelAnswerTimer = nullptr;
    bool m_showDownloadProgress = true;
    // While a change is on its way to the service, an interruption waits for its answer.
    bool m_interruptionDeferred = false;
    bool m_cancelled = false;
    std::optional<int> m_exitCode;
};

} // namespace Instora::OrvoCLI
