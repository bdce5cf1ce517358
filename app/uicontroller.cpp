#include "app/uicontroller.h"

#include "app/branding.h"
#include "app/colorscheme.h"
#include "app/defaultfont.h"
#include "app/installermodel.h"
#include "app/oidcaccountmodel.h"
#include "app/wizardlinks.h"
#include "core/logging.h"
#include "core/terminationsignals.h"
#include "core/vendorconfig.h"
#include "telemetry/mercletrackerconfigurator.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QWindow>
#include <QtQml>

namespace Instora::App {

namespace {

const char ModuleUri[] = "OfflineInstaller";

// Written by run (or a test set-up) before any installer model exists, read by each
// model's constructor.
QString s_defaultSocketName;
Client::ClientInfo s_defaultClientInfo;
QString s_defaultTargetDir;

QUrl &mainQmlUrlStorage()
{
    static QUrl url(QStringLiteral("qrc:/qt/qml/OfflineInstaller/Main.qml"));
    return url;
}

// Plain Qt Quick: it must work when the payload, and with it the branding, is unusable.
const char MessageWindowQml[] = R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window

ApplicationWindow {
    id: window
    objectName: "messageWindow"
    required property string message
    required property string windowTitle
    title: windowTitle
    width: 480
    height: Math.max(140, column.implicitHeight + 48)
    // In the middle of the screen, where the wizard's window would be.
    x: Screen.virtualX + (Screen.width - width) / 2
    y: Screen.virtualY + (Screen.height - height) / 2
    visible: true

    // Close shows that it has the keyboard focus, as Tab would give it: the user sees
    // what Return will press. Given again when the window becomes active, which would
    // otherwise take the ring away.
    function showFocus() {
        closeButton.forceActiveFocus(Qt.TabFocusReason)
        if (closeButton.activeFocus)
            closeButton.focusReason = Qt.TabFocusReason
    }
    Component.onCompleted: showFocus()
    onActiveChanged: if (active) showFocus()

    // Escape closes it as Close does.
    Shortcut {
        sequences: [StandardKey.Cancel]
        onActivated: window.close()
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16

        Text {
            objectName: "messageText"
            Layout.fillWidth: true
            text: window.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }

        Button {
            id: closeButton
            objectName: "messageCloseButton"
            Layout.alignment: Qt.AlignRight
            text: qsTr("Close")
            focus: true
            onClicked: window.close()
            // Return, or the keypad's Enter, which means the same to the user.
            Keys.onReturnPressed: closeButton.clicked()
            Keys.onEnterPressed: closeButton.clicked()
        }
    }
}
)";

QIcon windowIcon(const Core::VendorConfig &vendorConfig)
{
    const QIcon builtIn(UiController::builtInIconPath());
    const QByteArray data = vendorConfig.assetData(Core::VendorConfig::Icon);
    if (data.isEmpty())
        return builtIn;
    const QString path = vendorConfig.assetPath(Core::VendorConfig::Icon);
    const QString suffix = QFileInfo(path).suffix();
    QPixmap pixmap;
    if (pixmap.loadFromData(data, suffix.isEmpty() ? nullptr : suffix.toLatin1().constData()))
        return QIcon(pixmap);
    qCWarning(lcCore) << "Cannot decode the vendor window icon" << path;
    return builtIn;
}

} // namespace

void UiController::registerQmlTypes()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    qmlRegisterType<InstallerModel>(ModuleUri, 1, 0, "InstallerModel");
    qmlRegisterType<OidcAccountModel>(ModuleUri, 1, 0, "OidcAccountModel");
    // The singletons hold no state of their own (they read the process-wide active
    // configuration), so each engine gets its own instance, owned by that engine: a test
    // process may run several engines one after the other.
    qmlRegisterSingletonType<Branding>(ModuleUri, 1, 0, "Branding",
                                       [](QQmlEngine *, QJSEngine *) -> QObject * { return new Branding; });
    qmlRegisterSingletonType<BuildInfo>(ModuleUri, 1, 0, "BuildInfo",
                                        [](QQmlEngine *, QJSEngine *) -> QObject * { return new BuildInfo; });
    // The desktop's light or dark preference, which the window's theme follows, and the
    // addresses the pages open.
    qmlRegisterSingletonType<ColorScheme>(ModuleUri, 1, 0, "ColorScheme",
                                          [](QQmlEngine *, QJSEngine *) -> QObject * { return new ColorScheme; });
    qmlRegisterSingletonType<WizardLinks>(ModuleUri, 1, 0, "WizardLinks",
                                          [](QQmlEngine *, QJSEngine *) -> QObject * { return new WizardLinks; });
}

void UiController::setServiceDefaults(const QString &socketName, const Client::ClientInfo &clientInfo,
                                      const QString &defaultTargetDir)
{
    s_defaultSocketName = socketName;
    s_defaultClientInfo = clientInfo;
    s_defaultTargetDir = defaultTargetDir;
}

QString UiController::defaultSocketName()
{
    return s_defaultSocketName;
}

Client::ClientInfo UiController::defaultClientInfo()
{
    return s_defaultClientInfo;
}

QString UiController::defaultTargetDir()
{
    return s_defaultTargetDir;
}

QUrl UiController::mainQmlUrl()
{
    return mainQmlUrlStorage();
}

void UiController::setMainQmlUrl(const QUrl &url)
{
    mainQmlUrlStorage() = url;
}

QString UiController::builtInIconPath()
{
    return QStringLiteral(":/qt/qml/OfflineInstaller/images/AppIconsOW.svg");
}

void UiController::showMessage(const QString &text, const QString &title)
{
    qCDebug(lcCore).noquote() << "Start-up message window:" << text;
    QQmlApplicationEngine engine;
    engine.setInitialProperties({{QStringLiteral("message"), text}, {QStringLiteral("windowTitle"), title}});
    engine.loadData(QByteArray(MessageWindowQml), QUrl(QStringLiteral("qrc:/startup/MessageWindow.qml")));
    const QList<QObject *> roots = engine.rootObjects();
    auto *window = roots.isEmpty() ? nullptr : qobject_cast<QWindow *>(roots.constFirst());
    if (!window)
        return;
    QEventLoop loop;
    QObject::connect(window, &QWindow::visibleChanged, &loop, [&loop](bool visible) {
        if (!visible)
            loop.quit();
    });
    // SIGTERM or SIGINT ends it too, also one that came before.
    Core::watchTerminationSignals(&loop, [&loop] { loop.quit(); });
    if (window->isVisible())
        loop.exec();
}

int UiController::exitCode(int loopResult)
{
    switch (InstallerModel::runOutcome()) {
    case InstallerModel::RunOutcome::Installing:
        qCWarning(lcWizard) << "Installation stopped: the installer ended before the installation finished.";
        return loopResult != 0 ? loopResult : 1;
    case InstallerModel::RunOutcome::Failed:
        return loopResult != 0 ? loopResult : 1;
    case InstallerModel::RunOutcome::Nothing:
    case InstallerModel::RunOutcome::Succeeded:
        break;
    }
    return loopResult;
}

int UiController::run(const QString &socketName, const Client::ClientInfo &clientInfo,
                      Mercle::MercleTrackerConfigurator *configurator, const Core::VendorConfig &vendorConfig)
{
    // The order matters: the models read the defaults in their constructors, and the
    // branding serves the active configuration.
    Branding::setActiveConfig(vendorConfig);
    setServiceDefaults(socketName, clientInfo, vendorConfig.defaultTargetDir());
    QGuiApplication::setWindowIcon(windowIcon(vendorConfig));
    registerQmlTypes();
    useDesignSystemDefaultFont();

    QQmlApplicationEngine engine;
    Mercle::MercleTrackerConfigurator *ownConfigurator = nullptr;
    if (!configurator) {
        ownConfigurator = new Mercle::MercleTrackerConfigurator(&engine);
        configurator = ownConfigurator;
    }
    engine.rootContext()->setContextProperty(QStringLiteral("mercle"), configurator);
    engine.addImageProvider(QStringLiteral("branding"), new BrandingImageProvider);
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.load(mainQmlUrl());

    if (engine.rootObjects().isEmpty()) {
        delete ownConfigurator;
        return 1;
    }
    InstallerModel::resetRunOutcome();
    // A termination that came while the window was being made ended the loop its models
    // wait for the service in, not this one, which had not started: it ends the wizard
    // before this loop starts. One that comes later wakes this loop.
    const int result = exitCode(Core::receivedTerminationSignal() != 0 ? 1 : QGuiApplication::exec());
    releaseModels(engine.rootObjects());
    // The window leaves the screen at once, with every event the display still had for it
    // handled while it is whole; the engine then takes it down without an event loop.
    for (QObject *root : engine.rootObjects()) {
        if (auto *window = qobject_cast<QWindow *>(root))
            window->hide();
    }
    QGuiApplication::sync();
    delete ownConfigurator;
    return result;
}

void UiController::releaseModels(const QList<QObject *> &roots)
{
    QList<QPointer<InstallerModel>> models;
    for (QObject *root : roots) {
        if (!root)
            continue;
        const QList<InstallerModel *> found = root->findChildren<InstallerModel *>();
        for (InstallerModel *model : found)
            models.append(model);
        if (auto *model = qobject_cast<InstallerModel *>(root))
            models.append(model);
    }
    // Guarded: the event loop of one model's wait may take another away.
    for (const QPointer<InstallerModel> &model : std::as_const(models)) {
        if (model)
            model->leaveService();
    }
}

} // namespace Instora::App
