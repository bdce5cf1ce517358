// The command line's road from an install request to an installed system: what the
// installation requires, the licence dialogue on the terminal, the install job and the
// launch list at its end.

#include "cli/clilogging.h"
#include "cli/commandlineinterface.h"
#include "cli/interruption_p.h"
#include "cli/terminalio.h"
#include "client/packages.h"
#include "client/queryjobs.h"

#include <QPointer>

namespace Instora::OrvoCLI {

namespace {

const QString Rule70 = QString(70, QLatin1Char('='));

// Numbers the agreements from 1; reviewLicenses() subtracts 1 again when it looks up the chosen
// one.
QString licenseMenu(const QList<Client::LicenseAgreement> &agreements)
{
    QString menu = QStringLiteral("\nYou must accept the following license agreements to proceed:\n");
    for (int i = 0; i < agreements.size(); ++i)
        menu += QStringLiteral("  %1) ").arg(i + 1) + visibleText(agreements.at(i).title) + QLatin1Char('\n');
    menu += QStringLiteral("\n  Y) Accept all and continue\n  N) Abort installation\n");
    return menu;
}

QString agreementText(const Client::LicenseAgreement &agreement)
{
    // The text spans lines; everything else that could steer the terminal is shown.
    return QLatin1Char('\n') + Rule70 + QLatin1Char('\n') + visibleText(agreement.title) + QLatin1Char('\n') + Rule70
        + QStringLiteral("\n\n")
        + (agreement.text.isEmpty() ? QStringLiteral("(no text available)") : visibleText(agreement.text, true))
        + QLatin1Char('\n');
}

// Gives, for example, " (alpha 1.2, beta)" when beta has no version, and an empty string for no
// packages, so it can be appended to any message.
QString packageSuffix(const QList<Client::PackageReference> &packages)
{
    if (packages.isEmpty())
        return QString();
    QStringList names;
    for (const Client::PackageReference &package : packages)
        names.append(package.version().isEmpty() ? package.id() : package.id() + QLatin1Char(' ') + package.version());
    return QStringLiteral(" (") + names.join(QStringLiteral(", ")) + QLatin1Char(')');
}

} // namespace

// First step of an install: asks what the packages require and returns at once. The answer
// continues in onRequirementsFetched(), which sends the actual install request; a failure ends the
// run with 1.
void CommandLineInterface::fetchRequirementsAndInstall(const QList<Client::PackageReference> &packages)
{
    Client::PackageRequestOptions options;
    options.setInstallationPath(m_requestFolder);
    Client::PackageRequirementsJob *job = m_packages->fetchRequirements(packages, options);
    // The job may be gone by the time the handler runs, so it is reached through a guarded
    // pointer. The packages are captured by value because the caller's list need not outlive this
    // call.
    const QPointer<Client::PackageRequirementsJob> query(job);
    connect(job, &Client::Job::finished, this, [this, packages, query] {
        if (query)
            onRequirementsFetched(packages, query->result());
    });
    // After a cancellation the run has its ending already, and a second message or exit code would
    // contradict it.
    connect(job, &Client::Job::failed, this, [this](const Client::Error &error) {
        if (isCancelled())
            return;
        // A folder the service refuses is refused here, before any licence.
        if (error.code() == ClientIPC::ErrorCode::InvalidManagedDirectory)
            qCWarning(lcCli) << "Cannot set installation path:" << error.message();
        else
            qCWarning(lcCli) << "Could not fetch requirements:" << error.message();
        exit(1);
    });
}

void CommandLineInterface::onRequirementsFetched(const QList<Client::PackageReference> &packages,
                                                 const Client::PackageRequirements &requirements)
{
    if (isCancelled())
        return;
    // Rules the user can resolve do not stop the install here. The others are collected so that
    // they are all reported together.
    QList<Client::UnsatisfiedRule> blocking;
    for (const Client::UnsatisfiedRule &rule : requirements.unsatisfiedRules()) {
        if (!rule.isResolvableByUser())
            blocking.append(rule);
    }
    if (!handleUnsatisfiedRules(blocking)) {
        exit(1);
        return;
    }
    // The request names the same folder as the requirements query did, so what was checked is what
    // gets installed. reviewLicenses() adds the licence answers to these options.
    Client::PackageRequestOptions options;
    options.setInstallationPath(m_requestFolder);
    const QList<Client::LicenseAgreement> agreements = requirements.licenseAgreements();
    if (!agreements.isEmpty() && !reviewLicenses(agreements, options)) {
        // An interruption during the dialogue has ended the run already.
        if (isCancelled())
            return;
        qCInfo(lcCli) << "Installation aborted.";
        exit(1);
        return;
    }
    // The last step that can still stop the install before the request goes out. On a refusal the
    // exit code is set here, unless a cancellation has already ended the run.
    if (!beforeInstallRequest()) {
        if (!isCancelled())
            exit(1);
        return;
    }
    // Remembered so that onFinished() can read the launch list from the job.
    m_installJob = m_packages->install(packages, options);
    addConnectionsAndParent(m_installJob);
}

// Returns true for an empty list, which lets the caller go on; otherwise prints one line for each
// rule and returns false.
bool CommandLineInterface::handleUnsatisfiedRules(const QList<Client::UnsatisfiedRule> &rules)
{
    if (rules.isEmpty())
        return true;
    QString text = QStringLiteral("\nInstallation cannot proceed due to the following unmet requirements:\n");
    for (const Client::UnsatisfiedRule &rule : rules)
        text += QStringLiteral("  - ") + visibleText(rule.userMessage() + packageSuffix(rule.packages)) + QLatin1Char('\n');
    writeOut(text);
    return false;
}

// Loops until the user accepts everything or the dialogue ends. It returns false for "N", for the
// end of input and for an interruption; the caller tells the last one apart with isCancelled().
// The options are changed only on acceptance, so a refused dialogue leaves no answers behind.
bool CommandLineInterface::reviewLicenses(const QList<Client::LicenseAgreement> &agreements,
                                          Client::PackageRequestOptions &options)
{
    writeOut(licenseMenu(agreements));
    for (;;) {
        writeOut("\nEnter choice: ");
        std::optional<QString> line;
        {
            // The inner scope limits interruptible reading to this one line; printing the texts
            // and menus stays outside it.
            const InterruptibleReads interruptible;
            line = readInputLine();
        }
        // The interruption is checked first, so a line that arrived together with one is not taken
        // as an answer.
        if (takeInterruption() || !line)
            return false;
        const QString answer = line->trimmed();
        if (answer.isEmpty())
            continue;
        if (answer.compare(QLatin1String("Y"), Qt::CaseInsensitive) == 0) {
            // One "Y" answers every agreement, each with its own id and accept text; there is no
            // partial acceptance.
            for (const Client::LicenseAgreement &agreement : agreements)
                options.licenseAnswers.append(Client::LicenseAnswer{agreement.id, agreement.acceptText});
            return true;
        }
        if (answer.compare(QLatin1String("N"), Qt::CaseInsensitive) == 0)
            return false;
        bool isNumber = false;
        const int number = answer.toInt(&isNumber, 10);
        // With two agreements, "1" and "2" show a text, while "0" and "3" fall through to the
        // error message. Reading a text accepts nothing, so the menu is printed again.
        if (isNumber && number >= 1 && number <= agreements.size()) {
            writeOut(agreementText(agreements.at(number - 1)));
            writeOut(licenseMenu(agreements));
            continue;
        }
        writeOut(QStringLiteral("Invalid input. Enter a number (1-%1), Y to accept all, or N to abort.\n")
                     .arg(agreements.size()));
    }
}

// The successful end of a command, also used by removeInstallation(). A cancelled run returns
// early because its exit code is settled elsewhere.
void CommandLineInterface::onFinished()
{
    if (isCancelled())
        return;
    showCursor();
    // The cancellation came too late: what the service completed is reported as done.
    if (m_stopRequested)
        qCInfo(lcCli) << "Not cancelled: it had completed before it could be stopped.";
    // Null for commands other than an install, which therefore print no launch list. Cleared after
    // use so that the finished job is not read again.
    if (m_installJob) {
        printPostInstallActions(m_installJob->launchDirectives());
        m_installJob = nullptr;
    }
    if (m_printDone)
        qCInfo(lcCli) << "Done";
    exit(0);
}

// Prints nothing for an empty list, not even the heading. Links are shown as "Open:" and every
// other type as "Run:"; nothing is launched here.
void CommandLineInterface::printPostInstallActions(const QList<PackageFormat::LaunchDirective> &directives)
{
    if (directives.isEmpty())
        return;
    qCInfo(lcCli) << "You can now launch the following:";
    for (const PackageFormat::LaunchDirective &directive : directives) {
        const QString line = directive.type == PackageFormat::LaunchDirective::Type::Link ? QStringLiteral("  Open: %1") : QStringLiteral("  Run:  %1");
        qCInfo(lcCli).noquote() << line.arg(visibleText(directive.uri));
    }
}

} // namespace Instora::OrvoCLI
