/*
 * Drives the wizard from one object: it connects to the installation service, fetches licence
 * agreements and packages, requests the installation and turns the answers into properties with
 * change signals. A successful connection leads through onSessionStateChanged into loadLicenses,
 * and the agreements gathered there supply the answers that startInstallation sends. Requests run
 * as jobs, whose finished and failed handlers move the state on. The run outcome is kept at file
 * level, outside the object, and setState marks it as failed on every error.
 */
#include "app/installermodel.h"

#include "app/uicontroller.h"
#include "client/packages.h"
#include "client/session.h"
#include "client/settings.h"
#include "client/userprompt.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/processutils.h"
#include "packageformat/localdeviceinfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QUrl>
#include <QVariantMap>

namespace Instora::App {

Q_LOGGING_CATEGORY(lcWizard, "orvo.installer.wizard")

namespace {

// Main thread only, like the models.
InstallerModel::RunOutcome s_runOutcome = InstallerModel::RunOutcome::Nothing;

// A text from outside (a package program's last words) as the log may carry it to a
// terminal: control characters other than line breaks and tabs written as escapes.
QString loggable(const QString &text)
{
    QString result;
    result.reserve(text.size());
    for (const QChar c : text) {
        const char16_t code = c.unicode();
        // Covers the C0 controls, DEL and the C1 range 0x80 to 0x9f, since terminals may act on
        // each of them. An escape character (0x1b) is written as the four visible characters \x1b.
        if ((code < 0x20 && code != u'\n' && code != u'\t') || code == 0x7f || (code >= 0x80 && code < 0xa0))
            result += QStringLiteral("\\x%1").arg(uint(code), 2, 16, QLatin1Char('0'));
        else
            result += c;
    }
    return result;
}

QString errorText(const Client::Error &error)
{
    // A failure must never read like a success, whatever the peer sent.
    const QString message = error.message();
    return message.isEmpty() ? QStringLiteral("Unknown error") : message;
}

bool isOpenableLink(const QUrl &url)
{
    // Schemes are compared in lower case, and a scheme missing from this list is refused.
    static const QStringList schemes{QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("file"),
                                     QStringLiteral("mailto")};
    return url.isValid() && schemes.contains(url.scheme().toLower());
}

} // namespace

// Returns exactly one label per directive, in the same order; startInstallation pairs the two
// lists by index.
QStringList InstallerModel::launchLabels(const QList<PackageFormat::LaunchDirective> &directives)
{
    const auto isLink = [](const PackageFormat::LaunchDirective &directive) {
        return directive.type == PackageFormat::LaunchDirective::Type::Link;
    };
    // Hosts are counted first, because a label needs more than the host name only when several
    // links share it.
    QHash<QString, int> linksPerHost;
    for (const PackageFormat::LaunchDirective &directive : directives) {
        if (isLink(directive))
            ++linksPerHost[QUrl(directive.uri).host()];
    }
    QStringList labels;
    for (const PackageFormat::LaunchDirective &directive : directives) {
        if (isLink(directive)) {
            const QUrl url(directive.uri);
            QString name = url.host();
            if (!name.isEmpty() && linksPerHost.value(name) > 1) {
                // Without its scheme the address still starts with two slashes, which mid(2)
                // removes: "//host/docs" becomes "host/docs", so two pages on one host get
                // different labels.
                name = url.toDisplayString(QUrl::RemoveScheme | QUrl::RemoveUserInfo | QUrl::StripTrailingSlash)
                           .mid(2);
            }
            // A link without a host, such as one to a local file, is named after the last part of
            // its path. If the path ends in a slash that part is empty, and the whole uri is used.
            if (name.isEmpty())
                name = QFileInfo(url.path()).fileName();
            if (name.isEmpty())
                name = directive.uri;
            labels.append(QCoreApplication::translate("InstallerModel", "Open %1").arg(name));
            continue;
        }
        QString name = QFileInfo(directive.uri).fileName();
        if (name.isEmpty())
            name = directive.uri;
        labels.append(QCoreApplication::translate("InstallerModel", "Run %1").arg(name));
    }
    return labels;
}

InstallerModel::InstallerModel(QObject *parent) : QObject(parent)
{
    const QString defaultTarget = UiController::defaultTargetDir();
    m_targetDir = defaultTarget.isEmpty() ? Core::defaultInstallationPath() : defaultTarget;
    // The last path component becomes the folder name that folderForChoice appends. A target such
    // as "/" has none, so the name is then taken from the default installation path.
    m_productFolderName = QFileInfo(QDir::cleanPath(m_targetDir)).fileName();
    if (m_productFolderName.isEmpty())
        m_productFolderName = QFileInfo(Core::defaultInstallationPath()).fileName();

    m_session = new Client::Session(UiController::defaultClientInfo(), this);
    const QString socketName = UiController::defaultSocketName();
    // With a socket name configured, the session is also given this program's own path as the
    // service executable. Without one, the session keeps its own settings.
    if (!socketName.isEmpty()) {
        m_session->setServiceSocket(socketName);
        m_session->setServiceExecutablePath(QCoreApplication::applicationFilePath());
    }
    m_packagesApi = new Client::Packages(*m_session, this);
    m_settings = new Client::Settings(*m_session, this);

    connect(m_settings, &Client::Settings::errorOccurred, this, &InstallerModel::onSettingsError);
    connect(m_session, &Client::Session::elevationRequired, this, &InstallerModel::onElevationRequired);
    connect(m_session, &Client::Session::stateChanged, this,
            [this](Client::Session::State sessionState) { onSessionStateChanged(int(sessionState)); });
}

InstallerModel::~InstallerModel()
{
    // A model being destroyed reports nothing more. Its session goes with it, and with the
    // session its socket: the service sees the connection close.
    disconnect(m_session, nullptr, this, nullptr);
}

// The handlers are removed before the connection is closed, so the resulting state change does not
// reach the model: its state and status message stay as they were.
void InstallerModel::leaveService()
{
    disconnect(m_session, nullptr, this, nullptr);
    m_session->disconnectFromService();
}

void InstallerModel::connectToService()
{
    setState(State::Connecting);
    setStatusMessage(QStringLiteral("Connecting to the installation service…"));
    // On success the work continues in onSessionStateChanged, which loads the licences once the
    // session reports that it is connected.
    if (m_session->connectToService(0))
        return;
    // The error state has to be set before the message, because setStatusMessage writes to the log
    // only while the state is Error. The other failure paths keep the same order.
    setState(State::Error);
    setStatusMessage(QStringLiteral("Cannot connect to the installation service: ")
                     + m_session->lastError().message());
    setLoadingFalse();
}

void InstallerModel::loadPackages()
{
    setStatusMessage(QStringLiteral("Loading package list…"));
    Client::PackageListJob *job = m_packagesApi->searchAvailablePackages(nullptr, {});
    connect(job, &Client::Job::finished, this, [this, job] {
        m_packages = job->result();
        emit packagesChanged();
        setStatusMessage(QStringLiteral("Ready to install"));
        clearLoading();
    });
    connect(job, &Client::Job::failed, this, [this](const Client::Error &error) {
        setState(State::Error);
        setStatusMessage(QStringLiteral("Failed to load packages: ") + error.message());
        setLoadingFalse();
    });
}

void InstallerModel::loadLicenses()
{
    Client::PackageRequirementsJob *job = m_packagesApi->fetchRequirements({}, {});
    connect(job, &Client::Job::finished, this, [this, job] {
        const Client::PackageRequirements requirements = job->result();
        QStringList lines;
        for (const Client::UnsatisfiedRule &rule : requirements.unsatisfiedRules()) {
            // Rules that the user can resolve do not block the installation here; the others are
            // collected and end in an error.
            if (rule.isResolvableByUser())
                continue;
            QString line = rule.userMessage();
            if (!rule.packages.isEmpty()) {
                // The affected packages are added to the rule's message, giving for example
                // "Message: first, second".
                QStringList ids;
                for (const Client::PackageReference &package : rule.packages)
                    ids.append(package.id());
                line += QStringLiteral(": ") + ids.join(QStringLiteral(", "));
            }
            lines.append(line);
        }
        // Blocking rules end the loading here, before the licence list is replaced, so the list
        // keeps its earlier content.
        if (!lines.isEmpty()) {
            setState(State::Error);
            setStatusMessage(lines.join(QLatin1Char('\n')));
            setLoadingFalse();
            return;
        }
        m_licenses.clear();
        for (const Client::LicenseAgreement &agreement : requirements.licenseAgreements()) {
            // The "id" and "acceptText" keys are read back by startInstallation and
            // onInstallPrompt; renaming them here alone would leave the agreements unanswered.
            m_licenses.append(QVariantMap{{QStringLiteral("id"), agreement.id},
                                          {QStringLiteral("name"), agreement.title},
                                          {QStringLiteral("text"), agreement.text},
                                          {QStringLiteral("acceptText"), agreement.acceptText}});
        }
        emit licensesChanged();
        clearLoading();
    });
    connect(job, &Client::Job::failed, this, [this](const Client::Error &error) {
        setState(State::Error);
        setStatusMessage(QStringLiteral("Failed to load license agreements: ") + error.message());
        setLoadingFalse();
    });
}

// The outcome belongs to the process and not to one model, so it can still be read after the model
// is gone.
InstallerModel::RunOutcome InstallerModel::runOutcome()
{
    return s_runOutcome;
}

void InstallerModel::resetRunOutcome()
{
    s_runOutcome = RunOutcome::Nothing;
}

void InstallerModel::startInstallation()
{
    // Clears the traces of an earlier attempt before the new job exists, so that its handlers
    // start from clean values.
    m_installFailed = false;
    s_runOutcome = RunOutcome::Installing;
    setState(State::Installing);
    // The install page shows the status line: nothing left over from the loading.
    setStatusMessage(QString());
    setProgress(0);
    setPhase(Phase::Preparing);
    if (!m_notices.isEmpty()) {
        m_notices.clear();
        emit noticesChanged();
    }

    Client::PackageRequestOptions options;
    // Sends the accept text of each listed agreement along with the request. An entry without an
    // id is left out, as nothing would tell which agreement it answers.
    for (const QVariant &entry : std::as_const(m_licenses)) {
        const QVariantMap map = entry.toMap();
        const QString id = map.value(QStringLiteral("id")).toString();
        if (id.isEmpty())
            continue;
        options.licenseAnswers.append({id, map.value(QStringLiteral("acceptText")).toString()});
    }

    Client::PackageCommandJob *job = m_packagesApi->install({}, options);
    connect(job, &Client::Job::progressChanged, this, &InstallerModel::onInstallProgress);
    connect(job, &Client::Job::userPromptRequested, this, &InstallerModel::onInstallPrompt);
    connect(job, &Client::Job::message, this, [this](const QString &text) {
        m_notices.append(text);
        emit noticesChanged();
    });
    // The install page's status line names the package being installed; from the first
    // package on the installation is past its preparation, also while a package's
    // program runs and no progress comes.
    connect(job, &Client::Job::packageStarted, this, [this](const QString &name) {
        // A package notice that arrives after the installation has ended must not overwrite the
        // final status.
        if (m_state != State::Installing)
            return;
        setPhase(Phase::Unpacking);
        setStatusMessage(QStringLiteral("Installing %1…").arg(name));
    });
    connect(job, &Client::Job::finished, this, [this, job] {
        // Set before setState, so that code reacting to the state change already reads the
        // successful outcome.
        s_runOutcome = RunOutcome::Succeeded;
        qCInfo(lcWizard).noquote() << QStringLiteral("Installation finished: the packages are installed in %1")
                                          .arg(m_targetDir);
        // The last progress report may have stopped short of the end, so the bar is filled
        // explicitly.
        setProgress(1);
        setPhase(Phase::Unpacking);
        // This announces the state change while the launch list is still the previous one. Code
        // that needs the new list should wait for launchDirectivesChanged or installFinished.
        setState(State::Finished);
        m_launchDirectives = job->launchDirectives();
        m_launchDirectiveMaps.clear();
        const QStringList labels = launchLabels(m_launchDirectives);
        for (qsizetype i = 0; i < m_launchDirectives.size(); ++i) {
            const PackageFormat::LaunchDirective &directive = m_launchDirectives.at(i);
            const QString &label = labels.at(i);
            // The position in this list is the index that executeLaunchDirective expects, so no
            // entry may be skipped or reordered.
            m_launchDirectiveMaps.append(QVariantMap{{QStringLiteral("uri"), directive.uri},
                                                     {QStringLiteral("type"), int(directive.type)},
                                                     {QStringLiteral("args"), directive.args},
                                                     {QStringLiteral("order"), directive.order},
                                                     {QStringLiteral("label"), label}});
        }
        emit launchDirectivesChanged();
        emit installFinished();
    });
    connect(job, &Client::Job::failed, this, [this](const Client::Error &error) {
        const QString message = errorText(error);
        // Marks this error as one that prepareNewAttempt may leave. It is set before the state
        // change, so that a handler of that signal can already start over.
        m_installFailed = true;
        setState(State::Error);
        setStatusMessage(QStringLiteral("Installation failed: ") + message);
        emit installFailed(message);
    });
}

// Turns percentages into a fraction from 0 to 1 and picks the phase. For example, a download at 40
// shows 0.4, the first install report of 10 then shows 0.1, and a download report of 60 after that
// is dropped.
void InstallerModel::onInstallProgress(Client::Job::ProgressType type, double percent)
{
    switch (type) {
    case Client::Job::ProgressType::Download:
        // Once unpacking has begun, download reports would make the bar and the phase jump back. A
        // finished download is skipped as well, so the bar waits for the first install report.
        if (percent < 100 && m_phase != Phase::Unpacking) {
            setProgress(percent / 100);
            setPhase(Phase::Downloading);
        }
        break;
    case Client::Job::ProgressType::Install:
        setProgress(percent / 100);
        setPhase(Phase::Unpacking);
        break;
    case Client::Job::ProgressType::Remove:
    case Client::Job::ProgressType::Query:
        break;
    }
}

// The acceptance of every listed agreement travels with the request, so a licence
// question can only be about one of them (all accepted on the licence page). Anything
// else has no one to answer it: refusing it fails the job visibly instead of leaving it
// waiting for ever.
void InstallerModel::onInstallPrompt(Client::UserPrompt *prompt)
{
    if (!prompt)
        return;
    const QString id = prompt->id();
    // A prompt without an id must not match an agreement that was itself listed without one.
    if (!id.isEmpty()) {
        for (const QVariant &entry : std::as_const(m_licenses)) {
            const QVariantMap map = entry.toMap();
            if (map.value(QStringLiteral("id")).toString() == id) {
                prompt->replyChoice(map.value(QStringLiteral("acceptText")).toString());
                return;
            }
        }
    }
    qCWarning(lcCore) << "Refusing a question of the installation service that the wizard cannot answer:"
                      << prompt->title();
    prompt->cancel();
}

// Asks the service only when the current folder has not been accepted yet, so repeated calls are
// cheap. On refusal it returns false, and onSettingsError may have filled in the reason for the
// folder field.
bool InstallerModel::setInstallationPath()
{
    if (!m_appliedPath.isEmpty() && m_targetDir == m_appliedPath)
        return true;
    // Keeps the value that is actually sent, so the accepted path is right even if the target
    // changes during the call.
    const QString asked = m_targetDir;
    if (!m_settings->setInstallationPath(asked))
        return false;
    m_appliedPath = asked;
    return true;
}

void InstallerModel::setTargetDir(const QString &dir)
{
    if (dir != m_targetDir) {
        m_targetDir = dir;
        // Acceptance applied to the old folder. Clearing it makes setInstallationPath ask again
        // and, until then, makes executeLaunchDirective refuse programs with a relative path.
        m_appliedPath.clear();
        emit targetDirChanged();
    }
    // Runs for an unchanged folder too, so entering the same path again removes the old error.
    setTargetDirError(QString());
}

void InstallerModel::setTelemetryEnabled(bool on)
{
    if (m_telemetryEnabled != on) {
        m_telemetryEnabled = on;
        emit telemetryEnabledChanged();
    }
    // Written even when the value has not changed: if the stored consent could not be read on
    // connecting, this call is what records the user's choice.
    m_settings->setTelemetryEnabled(m_telemetryEnabled);
}

void InstallerModel::setCrashReportingEnabled(bool on)
{
    if (m_crashReportingEnabled == on)
        return;
    m_crashReportingEnabled = on;
    emit crashReportingEnabledChanged();
}

void InstallerModel::executeLaunchDirective(int index)
{
    // An index outside the list is ignored without a message.
    if (index < 0 || index >= m_launchDirectives.size())
        return;
    const PackageFormat::LaunchDirective directive = m_launchDirectives.at(index);
    if (directive.type == PackageFormat::LaunchDirective::Type::Link) {
        // Only what a browser or file manager shows; never a scheme that runs something.
        const QUrl url(directive.uri, QUrl::StrictMode);
        // Strict parsing makes a malformed uri invalid, so it is refused here instead of being
        // repaired into something else.
        if (!isOpenableLink(url)) {
            qCWarning(lcCore) << "Refusing to open the launch link" << directive.uri;
            return;
        }
        Core::openUrl(url);
        return;
    }
    // A program is run by its path, never looked up on PATH or through a shell: an
    // absolute path as it is, any other uri below the accepted installation folder.
    QString program = directive.uri;
    // A relative program needs the accepted folder as its base; without one it would depend on the
    // current working directory, so it is refused.
    if (program.isEmpty() || (QDir::isRelativePath(program) && m_appliedPath.isEmpty())) {
        qCWarning(lcCore) << "Refusing to run the launch program" << directive.uri;
        return;
    }
    // With "/opt/product" accepted, "bin/app" becomes "/opt/product/bin/app".
    if (QDir::isRelativePath(program))
        program = QDir::cleanPath(m_appliedPath + QLatin1Char('/') + program);
    Core::startDetachedDiscardingOutput(program, directive.args, QString());
}

// Decides where a chosen folder leads. An empty choice or a folder without content is returned as
// it is, and so is one the journal knows as an installation root, which lets an existing
// installation be reused. Another folder with content gets the product folder appended:
// "/data/files" becomes "/data/files/Product" if that is the product's folder name.
QString InstallerModel::folderForChoice(const QString &chosen) const
{
    if (chosen.isEmpty() || !Core::isNonEmptyDirectory(chosen))
        return chosen;
    // The journal the service judges by, read here without ever being written.
    Storage::LocalDeviceInfo journal;
    journal.setPersistent(false);
    journal.setFileName(Core::installationJournalPath());
    if (journal.isKnownInstallationRoot(QDir::cleanPath(chosen)))
        return chosen;
    return QDir::cleanPath(chosen + QLatin1Char('/') + m_productFolderName);
}

void InstallerModel::prepareNewAttempt()
{
    // Only a failed installation can be retried this way. Errors from connecting or loading leave
    // the flag false, and the model stays in its error state.
    if (m_state != State::Error || !m_installFailed)
        return;
    m_installFailed = false;
    setProgress(0);
    setPhase(Phase::Preparing);
    setStatusMessage(QString());
    // Returns to the connected state without contacting the service again. The run outcome stays
    // failed until startInstallation sets it anew.
    setState(State::Connected);
}

void InstallerModel::onSessionStateChanged(int sessionState)
{
    switch (Client::Session::State(sessionState)) {
    case Client::Session::State::Disconnected:
        setState(State::Disconnected);
        break;
    case Client::Session::State::Connecting:
        setState(State::Connecting);
        break;
    case Client::Session::State::Error:
        setState(State::Error);
        break;
    case Client::Session::State::Connected: {
        // Writing the consent below reconnects when the service has already closed the
        // connection, and that reconnect lands here again. A service that closes every
        // connection at once would make that an endless recursion: the nested arrival
        // only marks it, and the outer one gives up.
        if (m_inConnectedHandler) {
            // Reports nothing itself: the outer call is still waiting in its settings write and
            // checks this mark when that returns.
            m_connectionDroppedInHandler = true;
            break;
        }
        setState(State::Connected);
        // The getter returns a plain bool and cannot signal failure, so the error counter is
        // compared before and after. If it goes from 0 to 1 during the read, the value is not
        // trusted and not written back.
        const int errorsBefore = m_settingsErrors;
        const bool stored = m_settings->telemetryEnabled();
        if (m_telemetryEnabled != stored) {
            m_telemetryEnabled = stored;
            emit telemetryEnabledChanged();
        }
        // From here on the service holds an explicit consent. A consent that could not be
        // read is not written back as if it had been "off" (the user's own choice decides);
        // a read that failed because the service closed the connection is that case below.
        m_inConnectedHandler = true;
        m_connectionDroppedInHandler = false;
        if (m_settingsErrors == errorsBefore)
            m_settings->setTelemetryEnabled(stored);
        else if (m_session->state() != Client::Session::State::Connected)
            m_connectionDroppedInHandler = true;
        m_inConnectedHandler = false;
        if (m_connectionDroppedInHandler) {
            m_connectionDroppedInHandler = false;
            setState(State::Error);
            setStatusMessage(QStringLiteral("Cannot connect to the installation service: ")
                             + QStringLiteral("the service closed the connection"));
            setLoadingFalse();
            break;
        }
        // Reached only if the connection survived the consent exchange, so the licence request
        // starts on a working session.
        loadLicenses();
        break;
    }
    }
}

void InstallerModel::onSettingsError(const Client::Error &error)
{
    // Counts every settings error, because onSessionStateChanged relies on the counter to notice a
    // failed read. Only a rejected folder is also shown beside the folder field.
    ++m_settingsErrors;
    if (error.code() == ClientIPC::ErrorCode::InvalidManagedDirectory)
        setTargetDirError(error.message());
}

void InstallerModel::onElevationRequired(const QString &reason)
{
    setStatusMessage(reason.isEmpty() ? QStringLiteral("Administrator authentication required…")
                                      : reason + QStringLiteral(" Waiting for authentication…"));
}

void InstallerModel::setState(State state)
{
    // Comes before the comparison, so an error that repeats the current state is still recorded as
    // a failed run, even though no signal follows.
    if (state == State::Error)
        s_runOutcome = RunOutcome::Failed;
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged();
}

void InstallerModel::setPhase(Phase phase)
{
    if (m_phase == phase)
        return;
    m_phase = phase;
    emit phaseChanged();
}

void InstallerModel::setProgress(double progress)
{
    // Emits on every call, even for an unchanged value, unlike the state and phase setters.
    m_progress = progress;
    emit progressChanged();
}

void InstallerModel::setStatusMessage(const QString &message)
{
    // What the wizard shows of a failure is in the log too.
    if (m_state == State::Error && !message.isEmpty())
        qCWarning(lcWizard).noquote() << loggable(message);
    // The comparison comes after the logging, so a failure repeated with the same text is logged
    // again but not announced again.
    if (m_statusMessage == message)
        return;
    m_statusMessage = message;
    emit statusMessageChanged();
}

void InstallerModel::setTargetDirError(const QString &error)
{
    if (m_targetDirError == error)
        return;
    m_targetDirError = error;
    emit targetDirErrorChanged();
}

void InstallerModel::setLoadingFalse()
{
    // Emits even if loading had already ended, whereas clearLoading stays silent in that case. The
    // error paths use this one.
    m_loading = false;
    emit loadingChanged();
}

void InstallerModel::clearLoading()
{
    if (!m_loading)
        return;
    m_loading = false;
    emit loadingChanged();
}

} // namespace Instora::App
