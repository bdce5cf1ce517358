// The general command set's dispatch and the package arguments of its commands.

#include "cli/clilogging.h"
#include "cli/commandlineinterface.h"
#include "cli/commandparser.h"
#include "cli/terminalio.h"
#include "client/packagereference.h"
#include "client/servicelauncher.h"
#include "client/session.h"
#include "client/settings.h"

#include <QSet>

namespace Instora::OrvoCLI {

namespace {

// Commands that run() lets through only once the telemetry consent is set. The consent commands
// themselves are not listed, so a user can still answer or query the consent while none is stored.
const QStringList scPackageMgmtCommands = {
    QStringLiteral("list"),    QStringLiteral("search"),   QStringLiteral("info"),
    QStringLiteral("install"), QStringLiteral("reinstall"), QStringLiteral("download"),
    QStringLiteral("uninstall-package"), QStringLiteral("create-offline"), QStringLiteral("update")};

// Commands that run() refuses without arguments. "update" is left out because an empty list there
// means every package.
const QSet<QString> scCommandsRequiringPackageArg = {
    QStringLiteral("info"), QStringLiteral("install"), QStringLiteral("reinstall"), QStringLiteral("download"),
    QStringLiteral("uninstall-package")};

// The commands whose positional arguments are package references.
const QSet<QString> scPackageArgumentCommands = {
    QStringLiteral("info"), QStringLiteral("install"), QStringLiteral("uninstall-package"),
    QStringLiteral("update"), QStringLiteral("create-offline")};

using Handler = void (CommandLineInterface::*)();

} // namespace

// Returns 1 when the run ends here, before a handler has started, and 0 once work has begun. After
// a 0 the event loop carries on, and the outcome arrives through exit() or onFinished(). The cheap
// checks of the command line come first, so a mistyped line starts no service.
int CommandLineInterface::run()
{
    const QString command = m_parser.activeCommand();
    if (!optionsAccepted())
        return 1;
    // These two commands branch off before the table, so they need no row in it and skip the
    // package, configuration, service and consent steps below. A 0 here does not mean success:
    // removeInstallation() queues its real exit code for the event loop.
    if (command == QLatin1String("remove-installation")) {
        removeInstallation();
        return 0;
    }
    if (command == QLatin1String("login")) {
        login();
        return 0;
    }

    struct Row
    {
        const char *word;
        Handler handler;
    };
    // Maps each command word to the member function that starts it. A new command that takes
    // packages or needs consent must also be entered in the sets at the top, or its checks are
    // skipped.
    static const Row table[] = {
        {"list", &CommandLineInterface::listInstalledPackages},
        {"search", &CommandLineInterface::searchAvailablePackages},
        {"info", &CommandLineInterface::showPackageInfo},
        {"install", &CommandLineInterface::install},
        {"uninstall-package", &CommandLineInterface::remove},
        {"create-offline", &CommandLineInterface::createOffline},
        {"update", &CommandLineInterface::update},
        {"accept-telemetry", &CommandLineInterface::acceptTelemetry},
        {"disable-telemetry", &CommandLineInterface::disableTelemetry},
        {"telemetry-status", &CommandLineInterface::telemetryStatus},
    };
    Handler handler = nullptr;
    for (const Row &row : table) {
        if (command == QLatin1String(row.word))
            handler = row.handler;
    }
    // A word without a handler would leave the event loop running for ever: say so and
    // end before any service is started.
    if (!handler) {
        // With no active command, the first positional argument is named in the warning. A line
        // with neither prints the help text, and both cases return 1.
        const QString word = command.isEmpty() ? m_arguments.value(0) : command;
        if (word.isEmpty())
            qCInfo(lcCli).noquote() << m_parser.helpText();
        else
            qCWarning(lcCli).noquote() << "Unknown command:" << visibleText(word);
        return 1;
    }

    if (scCommandsRequiringPackageArg.contains(command) && m_arguments.isEmpty()) {
        qCWarning(lcCli) << QStringLiteral("Cannot run '%1': No packages specified").arg(command);
        return 1;
    }
    // Arguments given but none usable: an empty list would mean every package.
    if (scPackageArgumentCommands.contains(command) && !m_arguments.isEmpty()) {
        // For example, "update name@" yields no usable reference and stops here, while "update
        // good name@" goes on with "good" alone.
        m_packageReferences = packageReferences(m_arguments);
        if (m_packageReferences.isEmpty())
            return 1;
    }
    // Checked before the service starts, so a bad "--config" fails early; createOffline() later
    // sends the path resolved here.
    if (!resolveVendorConfigPath())
        return 1;

    // Kept as a callable because connectToService() gets it too, to find or start a service again
    // when a connection fails.
    const auto findService = [this] {
        if (m_serviceLauncher->startService())
            return true;
        qCWarning(lcCli) << "Cannot start service:" << m_serviceLauncher->lastError().message();
        return false;
    };
    // The service found may end on idle before the connection reaches it; it has then
    // taken its name away, the connect fails, and a service is found or started again.
    if (!findService() || !connectToService(findService))
        return 1;

    // A failed settings call or an interruption inside these steps has ended the run.
    if (command == QLatin1String("install") && (!applyTelemetryConsentFlags() || exitCode()))
        return 1;
    // Comes after the install flags are applied, so that consent given on the same line is in
    // place before it is checked.
    if (scPackageMgmtCommands.contains(command) && (!telemetryConsentIsSet() || exitCode()))
        return 1;

    (this->*handler)();
    return 0;
}

QList<Client::PackageReference> CommandLineInterface::packageReferences(const QStringList &arguments) const
{
    QList<Client::PackageReference> references;
    for (const QString &argument : arguments) {
        const qsizetype at = argument.lastIndexOf(QLatin1Char('@'));
        if (at < 0) {
            references.append(Client::PackageReference(argument, QString()));
            continue;
        }
        if (at == 0) {
            qCWarning(lcCli) << "Invalid package reference:" << argument << "(missing package name)";
            continue;
        }
        const QString version = argument.mid(at + 1);
        if (version.isEmpty()) {
            qCWarning(lcCli) << "Invalid package reference:" << argument << "(missing version after '@')";
            continue;
        }
        references.append(Client::PackageReference(argument.left(at), version));
    }
    return references;
}

// Fills the filters in two passes: options unknown to the parser become free properties, then the
// named options go through their typed setters. Filters whose option is not given keep what the
// caller put in.
void CommandLineInterface::packageFilters(Client::PackageFilters &filters) const
{
    const QMap<QString, QStringList> unknown = m_parser.unknownOptions();
    for (auto it = unknown.cbegin(); it != unknown.cend(); ++it) {
        QString key = it.key();
        qsizetype dashes = 0;
        // Strips the leading dashes and no others, so "--some-key" becomes "some-key". A key made
        // of dashes alone ends up empty and is skipped.
        while (dashes < key.size() && key.at(dashes) == QLatin1Char('-'))
            ++dashes;
        key = key.mid(dashes);
        // The value is stored as a string list, even when the option has a single value.
        if (!key.isEmpty())
            filters.setProperty(key, QVariant(it.value()));
    }

    struct Named
    {
        const char *option;
        void (Client::PackageFilters::*setter)(const QString &);
    };
    static const Named named[] = {
        {"host-os", &Client::PackageFilters::setHostOs},
        {"host-arch", &Client::PackageFilters::setHostArch},
        {"target-os", &Client::PackageFilters::setTargetOs},
        {"target-arch", &Client::PackageFilters::setTargetArch},
        {"pkg-version", &Client::PackageFilters::setVersion},
    };
    for (const Named &option : named) {
        const QString name = QString::fromLatin1(option.option);
        if (m_parser.isSet(name))
            (filters.*option.setter)(m_parser.value(name));
    }
}

} // namespace Instora::OrvoCLI
