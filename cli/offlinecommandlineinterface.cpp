#include "cli/offlinecommandlineinterface.h"

#include "cli/clilogging.h"
#include "cli/commandparser.h"
#include "cli/terminalio.h"
#include "client/session.h"
#include "client/settings.h"
#include "core/paths.h"

#include <QCoreApplication>

using namespace Instora;
using namespace Instora::OrvoCLI;

OfflineCommandLineInterface::OfflineCommandLineInterface(const CommandParser &parser,
                                                         const Client::ClientInfo &clientInfo,
                                                         const QString &socketName, Core::VendorConfig vendorConfig)
    : CommandLineInterface(parser, clientInfo), m_vendorConfig(std::move(vendorConfig))
{
    // Every package comes with the installer.
    hideDownloadProgress();
    if (!socketName.isEmpty()) {
        m_session->setServiceSocket(socketName);
        m_session->setServiceExecutablePath(QCoreApplication::applicationFilePath());
    }
}

int OfflineCommandLineInterface::run()
{
    if (!optionsAccepted())
        return 1;
    if (!connectToService())
        return 1;

    const QString command = m_parser.activeCommand();
    if (command == QLatin1String("install"))
        return prepareInstall();
    if (command == QLatin1String("accept-telemetry"))
        acceptTelemetry();
    else if (command == QLatin1String("disable-telemetry"))
        disableTelemetry();
    else if (command == QLatin1String("telemetry-status"))
        telemetryStatus();
    else {
        // Nothing would ever end the event loop: say what is wrong and end now.
        const QString word = command.isEmpty() ? m_arguments.value(0) : command;
        if (word.isEmpty())
            qCInfo(lcCli).noquote() << m_parser.helpText();
        else
            qCWarning(lcCli).noquote() << "Unknown command:" << visibleText(word);
        return 1;
    }
    return 0;
}

int OfflineCommandLineInterface::prepareInstall()
{
    // A failed settings call or an interruption has ended the run already: nothing more
    // is sent (the session would connect again for it).
    if (!applyTelemetryConsentFlags() || exitCode())
        return 1;
    if (!telemetryConsentIsSet() || exitCode())
        return 1;
    if (!m_arguments.isEmpty()) {
        qCWarning(lcCli) << "Offline installer supports only installing all packages";
        return 1;
    }

    QString folder;
    if (m_parser.isSet(QStringLiteral("install-folder")))
        folder = m_parser.value(QStringLiteral("install-folder"));
    if (folder.isEmpty())
        folder = m_vendorConfig.defaultTargetDir();
    if (folder.isEmpty()) {
        folder = m_settings->installationPath();
        if (exitCode())
            return 1;
    }
    if (folder.isEmpty())
        folder = Core::defaultInstallationPath();

    m_installFolder = folder;
    // Judged by the service before the licences are put, stored only once they are accepted.
    m_requestFolder = folder;
    fetchRequirementsAndInstall({});
    return 0;
}

bool OfflineCommandLineInterface::beforeInstallRequest()
{
    if (!m_settings->setInstallationPath(m_installFolder)) {
        if (!isCancelled())
            qCWarning(lcCli) << "Cannot set installation path:" << m_settings->lastError().message();
        return false;
    }
    // The install names its folder itself.
    warnIfNotRemembered("the installation folder");
    return !exitCode();
}
