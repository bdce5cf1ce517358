// The wizard road, taken when the program is started without arguments: the installer
// window on the desktop's display, or, without one, a line that points to the command line.

#include "main/roads.h"

#include "app/uicontroller.h"
#include "cli/clientinfo.h"
#include "cli/clilogging.h"
#include "core/terminationsignals.h"
#include "core/vendorconfig.h"
#include "service/servicemanager.h"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <QQuickStyle>
#include <QtGlobal>

namespace Instora::Main {

namespace {

bool platformChosenHere()
{
    return !qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
}

} // namespace

// Without a reachable X display a plain application object aborts the process. Unless a
// platform is asked for, the X platform is tried first and the "offscreen" one after
// it, so that the missing display can be reported (checkWizardDisplay). A Wayland
// session keeps Qt's own choice. Passed as arguments, not through the environment, so
// the programs the wizard starts keep the user's display settings.
std::optional<int> prepareWizardRoad(std::vector<char *> &arguments)
{
    if (!platformChosenHere() || qEnvironmentVariableIsSet("WAYLAND_DISPLAY"))
        return std::nullopt;
    static char platformSwitch[] = "-platform";
    static char platforms[] = "xcb;offscreen";
    arguments.insert(arguments.begin() + 1, {platformSwitch, platforms});
    // Falling back is the plan, so Qt's complaints about the X platform, and its word that
    // the X platform could not be loaded, are noise here; main installs the program's own
    // rules right after the application object exists.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.qpa.xcb.warning=false\n"
                                                    "qt.qpa.plugin.info=false\n"
                                                    "qt.qpa.plugin.warning=false"));
    return std::nullopt;
}

std::optional<int> checkWizardDisplay()
{
    if (!platformChosenHere() || QGuiApplication::platformName() != QLatin1String("offscreen"))
        return std::nullopt;
    qCWarning(OrvoCLI::lcCli).noquote()
        << QStringLiteral("Cannot open the installer window: no display is available. Run \"%1 help\" to "
                          "install from the command line.")
               .arg(QCoreApplication::applicationFilePath());
    return 1;
}

void showWizardMessage(const QString &text, const QString &title)
{
    if (QGuiApplication::platformName() == QLatin1String("offscreen") || Core::receivedTerminationSignal() != 0)
        return;
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    App::UiController::showMessage(text, title);
}

int runWizardRoad(const FrontEnd &frontEnd)
{
    // Ctrl-C or a termination closes the wizard like the end of its loop, so that the
    // log file is written out; one that came during the start-up opens no window.
    if (Core::receivedTerminationSignal() != 0)
        return 1;
    Core::watchTerminationSignals(QCoreApplication::instance(), [] { QCoreApplication::exit(1); });
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    const Client::ClientInfo clientInfo = OrvoCLI::clientInfoFromVendorConfig(
        frontEnd.vendorConfig, QStringLiteral("orvo-offline-gui"), QStringLiteral("1.0.0 beta 1"));
    return App::UiController::run(frontEnd.socketName, clientInfo, frontEnd.service.trackerConfigurator(),
                                  frontEnd.vendorConfig);
}

} // namespace Instora::Main
