#pragma once

#include "client/error.h"
#include "client/job.h"
#include "packageformat/installdirectives.h"

#include <QAbstractListModel>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

namespace Instora::Client {
class Packages;
class Session;
class Settings;
class UserPrompt;
} // namespace Instora::Client

namespace Instora::App {

// "orvo.installer.wizard": the wizard's outcome (an installation that succeeded, was
// stopped, or the failure text it shows), which the built-in filter rules let through.
Q_DECLARE_LOGGING_CATEGORY(lcWizard)

// The wizard's view of the installation service (QML type "InstallerModel"): connects
// through the client library with the identity and socket the UI controller left, keeps
// the installation folder and the telemetry consent in step with the service, loads the
// licence agreements, installs with their acceptance and offers the launch directives.
// Owns its client-library objects; the jobs belong to the packages object.
class InstallerModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(Phase phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(QAbstractListModel *packages READ packages NOTIFY packagesChanged)
    Q_PROPERTY(QString targetDir READ targetDir WRITE setTargetDir NOTIFY targetDirChanged)
    Q_PROPERTY(QString targetDirError READ targetDirError NOTIFY targetDirErrorChanged)
    Q_PROPERTY(bool telemetryEnabled READ telemetryEnabled WRITE setTelemetryEnabled NOTIFY telemetryEnabledChanged)
    Q_PROPERTY(bool crashReportingEnabled READ crashReportingEnabled WRITE setCrashReportingEnabled
                   NOTIFY crashReportingEnabledChanged)
    Q_PROPERTY(QVariantList licenses READ licenses NOTIFY licensesChanged)
    Q_PROPERTY(QVariantList launchDirectives READ launchDirectives NOTIFY launchDirectivesChanged)
    // What the service said during the installation besides its progress, in order: the
    // tools' folder put on PATH in the shell profiles, licence acceptances it could not
    // register. The terminal prints the same lines.
    Q_PROPERTY(QStringList notices READ notices NOTIFY noticesChanged)

public:
    enum class State { Disconnected = 0, Connecting = 1, Connected = 2, Installing = 3, Finished = 4, Error = 5 };
    Q_ENUM(State)
    enum class Phase { Preparing = 0, Downloading = 1, Unpacking = 2 };
    Q_ENUM(Phase)

    explicit InstallerModel(QObject *parent = nullptr);
    // Never waits and runs no event loop: the window that holds the model may be halfway
    // through its own destruction. A connection still open is closed without waiting.
    ~InstallerModel() override;

    // Leaves the installation service: closes the session's connection and waits for it
    // to close; the model reports nothing of the session any more. For the owner of the
    // window, while the window is whole (the wait runs an event loop).
    void leaveService();

    // What each launch button says, one label per directive: "Run" and a program's file
    // name, "Open" and a link's host, or, when several links share that host, the host
    // with the link's path, so that no two of them read alike.
    static QStringList launchLabels(const QList<PackageFormat::LaunchDirective> &directives);

    // How the wizard's run has gone so far, over every model of the process: an error it
    // showed (a failed installation among them) counts until an installation succeeds.
    enum class RunOutcome { Nothing, Installing, Succeeded, Failed };
    static RunOutcome runOutcome();
    static void resetRunOutcome();

    State state() const { return m_state; }
    bool loading() const { return m_loading; }
    double progress() const { return m_progress; }
    Phase phase() const { return m_phase; }
    QString statusMessage() const { return m_statusMessage; }
    QAbstractListModel *packages() const { return m_packages; }
    QString targetDir() const { return m_targetDir; }
    QString targetDirError() const { return m_targetDirError; }
    bool telemetryEnabled() const { return m_telemetryEnabled; }
    bool crashReportingEnabled() const { return m_crashReportingEnabled; }
    QVariantList licenses() const { return m_licenses; }
    QVariantList launchDirectives() const { return m_launchDirectiveMaps; }
    QStringList notices() const { return m_notices; }

    Q_INVOKABLE void connectToService();
    Q_INVOKABLE void loadPackages();
    Q_INVOKABLE void loadLicenses();
    Q_INVOKABLE void startInstallation();
    Q_INVOKABLE bool setInstallationPath();
    Q_INVOKABLE void executeLaunchDirective(int index);
    // What the folder dialog's choice `chosen` stands for: the folder itself when it is
    // missing, empty or an installation the journal knows; otherwise a folder named like
    // the suggested one inside it, since the service takes no other non-empty folder.
    Q_INVOKABLE QString folderForChoice(const QString &chosen) const;
    // After a failed installation: back to Connected with no progress, so the welcome
    // page can take a folder and a second run can start. Does nothing in other states.
    Q_INVOKABLE void prepareNewAttempt();

    void setTargetDir(const QString &dir);
    void setTelemetryEnabled(bool on);
    void setCrashReportingEnabled(bool on);

Q_SIGNALS:
    void stateChanged();
    void loadingChanged();
    void progressChanged();
    void phaseChanged();
    void statusMessageChanged();
    void packagesChanged();
    void licensesChanged();
    void launchDirectivesChanged();
    void targetDirChanged();
    void targetDirErrorChanged();
    void telemetryEnabledChanged();
    void crashReportingEnabledChanged();
    void noticesChanged();
    void installFinished();
    void installFailed(const QString &error);

private:
    void onSessionStateChanged(int sessionState);
    void onSettingsError(const Client::Error &error);
    void onElevationRequired(const QString &reason);
    void onInstallProgress(Client::Job::ProgressType type, double percent);
    void onInstallPrompt(Client::UserPrompt *prompt);

    void setState(State state);
    void setPhase(Phase phase);
    void setProgress(double progress);
    void setStatusMessage(const QString &message);
    void setTargetDirError(const QString &error);
    void setLoadingFalse();   // emits always
    void clearLoading();      // emits only when it was true

    Client::Session *m_session = nullptr;
    Client::Packages *m_packagesApi = nullptr;
    Client::Settings *m_settings = nullptr;

    State m_state = State::Disconnected;
    bool m_loading = true;
    double m_progress = 0;
    Phase m_phase = Phase::Preparing;
    QString m_statusMessage;
    QPointer<QAbstractListModel> m_packages;
    QString m_targetDir;
    QString m_targetDirError;
    bool m_telemetryEnabled = false;
    bool m_crashReportingEnabled = false;
    // Re-entry guard of the session's Connected state (see onSessionStateChanged).
    bool m_inConnectedHandler = false;
    int m_settingsErrors = 0; // settings calls that failed so far
    bool m_connectionDroppedInHandler = false;
    QVariantList m_licenses;
    QVariantList m_launchDirectiveMaps;
    QStringList m_notices;
    QList<PackageFormat::LaunchDirective> m_launchDirectives;
    QString m_appliedPath;
    // The last component of the folder suggested at the start ("DemoProduct").
    QString m_productFolderName;
    // The Error state came from a failed installation (not from the connection).
    bool m_installFailed = false;
};

} // namespace Instora::App
