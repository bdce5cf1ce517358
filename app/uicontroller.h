#pragma once

#include "client/error.h"

#include <QList>
#include <QString>
#include <QUrl>

QT_BEGIN_NAMESPACE
class QObject;
QT_END_NAMESPACE

namespace Instora::Core {
class VendorConfig;
}
namespace Instora::Mercle {
class MercleTrackerConfigurator;
}

namespace Instora::App {

// The graphical installer's entry: makes the vendor configuration the active branding,
// leaves the service's connection parameters for the installer models, sets the window
// icon, registers the native QML types, loads the wizard and runs the event loop.
class UiController
{
public:
    // Returns the exit code. `configurator` is the service's tracker configurator (it must
    // outlive the call); when null, one of run's own serves the QML and is deleted before
    // run returns. Called once, on the main thread, after the GUI application exists.
    static int run(const QString &socketName, const Client::ClientInfo &clientInfo,
                   Mercle::MercleTrackerConfigurator *configurator, const Core::VendorConfig &vendorConfig);

    // The wizard's exit code once its loop has ended with `loopResult`: 1 after an
    // installation that failed or was stopped (the window closed while it ran), or any
    // other error the wizard showed and no installation made good, even when the window
    // closed normally; a stop is logged.
    static int exitCode(int loopResult);

    // Before a wizard's window is taken down: every installer model in the object trees
    // of `roots` leaves the service, while the window is whole. The wait for the service
    // runs an event loop; inside the window's destruction it would deliver events (a
    // window manager's focus change) to a window half destroyed.
    static void releaseModels(const QList<QObject *> &roots);

    // A small window titled `title` (the product's window title) that shows `text` (a
    // start-up failure, or that another copy runs) with a Close button, which has the
    // focus; returns once the user has closed it. Needs the GUI application and a
    // display; nothing of the wizard's payload.
    static void showMessage(const QString &text, const QString &title);

    // The types "InstallerModel" and "OidcAccountModel" and the singletons "Branding" and
    // "BuildInfo" of the module "OfflineInstaller" 1.0. Safe to call more than once; the
    // QML test set-ups call it before they load pages.
    static void registerQmlTypes();

    // What every installer model created afterwards connects with and starts from (run
    // writes them before the engine exists). An empty socket name keeps the session's
    // default socket.
    static void setServiceDefaults(const QString &socketName, const Client::ClientInfo &clientInfo,
                                   const QString &defaultTargetDir);
    static QString defaultSocketName();
    static Client::ClientInfo defaultClientInfo();
    static QString defaultTargetDir();

    // The wizard's main file, "qrc:/qt/qml/OfflineInstaller/Main.qml" unless a test
    // points run at another one.
    static QUrl mainQmlUrl();
    static void setMainQmlUrl(const QUrl &url);

    // The built-in application icon.
    static QString builtInIconPath();
};

} // namespace Instora::App
