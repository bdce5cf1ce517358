/*
 * Runs the wizard window inside the test process against a real service, with a relay between the
 * two that records and can delay traffic. start() prepares what the process shares: the
 * installer's resources, the branding, and a service and a relay on two local sockets.
 * loadWizard() then builds an engine whose window connects through the relay, so it relies on a
 * start() that succeeded. The lookups and clicks work on whichever window m_window points to.
 */
#include "wizardharness.h"

#include "app/branding.h"
#include "app/uicontroller.h"
#include "binaryformat/binarycontent.h"
#include "binaryformat/binaryformatenginehandler.h"
#include "client/error.h"
#include "core/error.h"
#include "core/vendorconfig.h"
#include "service/servicemanager.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace Instora::Test {

// Each accepted client gets its own connection to the service, so sessions stay apart on the wire,
// though their bytes are recorded in one shared buffer.
CountingRelay::CountingRelay(const QString &name, const QString &target, QObject *parent)
    : QObject(parent)
    , m_target(target)
{
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    // On Unix, a socket file left by a crashed process would make listen() fail.
    QLocalServer::removeServer(name);
    m_server.listen(name);
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *client = m_server.nextPendingConnection()) {
            // Parented to the client, so deleting the client also deletes its service connection.
            auto *service = new QLocalSocket(client);
            service->connectToServer(m_target);
            if (!service->waitForConnected(3000)) {
                client->abort();
                client->deleteLater();
                continue;
            }
            // The second socket is the context object, so the handler is dropped when either
            // captured pointer dies.
            connect(client, &QLocalSocket::readyRead, service, [this, client, service] {
                const QByteArray bytes = client->readAll();
                m_sent.append(bytes);
                service->write(bytes);
            });
            connect(service, &QLocalSocket::readyRead, client, [this, client, service] {
                // Held bytes stay unread in the service socket. readyRead does not fire again for
                // them, so released() has to fetch them.
                if (!m_held)
                    client->write(service->readAll());
            });
            connect(this, &CountingRelay::released, client, [client, service] {
                client->write(service->readAll());
            });
            connect(client, &QLocalSocket::disconnected, service, &QLocalSocket::disconnectFromServer);
            connect(service, &QLocalSocket::disconnected, client, &QLocalSocket::disconnectFromServer);
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        }
    });
}

void CountingRelay::setHeld(bool held)
{
    // Cleared before the signal, so answers arriving from then on pass straight through.
    m_held = held;
    if (!held)
        emit released();
}

int CountingRelay::count(const QByteArray &needle) const
{
    // Matches may span two reads, since the reads are joined in one buffer. Overlapping matches
    // count too: "aa" occurs twice in "aaa".
    return int(m_sent.count(needle));
}

WizardHarness::WizardHarness(QObject *parent)
    : QObject(parent)
{
}

WizardHarness::~WizardHarness()
{
    // Destroying the members alone would drop the engine without releasing its models first.
    unloadWizard();
}

bool WizardHarness::start(const QString &installerPath, QString *error)
{
    m_installer.setFileName(installerPath);
    if (!m_installer.open(QIODevice::ReadOnly)) {
        *error = m_installer.errorString();
        return false;
    }
    BinaryFormat::ResourceCollectionManager manager;
    try {
        BinaryFormat::BinaryContent::readBinaryContent(&m_installer, &manager, nullptr, BinaryFormat::PayloadCookie);
    } catch (const Core::Error &failure) {
        *error = failure.message();
        return false;
    }
    BinaryFormat::BinaryFormatEngineHandler::instance()->registerResources(manager.collections());
    // Without an embedded configuration the defaults apply. vendorConfig() dereferences this
    // pointer, so it must not be called earlier.
    m_vendorConfig = std::make_unique<Core::VendorConfig>(
        Core::VendorConfig::fromEmbedded().value_or(Core::VendorConfig::defaults()));
    const Core::VendorConfig &vendorConfig = *m_vendorConfig;

    // The process id keeps test processes running side by side apart: process 4242 uses
    // wizard-service-4242 and wizard-relay-4242.
    const QString pid = QString::number(QCoreApplication::applicationPid());
    const QString serviceSocket = QStringLiteral("wizard-service-") + pid;
    const QString relaySocket = QStringLiteral("wizard-relay-") + pid;
    m_socketName = relaySocket;
    m_service = std::make_unique<Service::ServiceManager>(Service::ServiceManager::Offline, serviceSocket);
    m_service->setBundleServiceTools(vendorConfig.bundleServiceTools());
    m_relay = std::make_unique<CountingRelay>(relaySocket, serviceSocket);
    // The relay's constructor cannot report a failed listen(), so it is checked here.
    if (!m_relay->isListening()) {
        *error = QStringLiteral("the relay cannot listen");
        return false;
    }

    Client::ClientInfo clientInfo;
    clientInfo.setUserAgent(QStringLiteral("orvo-offline-gui"));
    clientInfo.setAuthor(vendorConfig.vendorName());
    clientInfo.setName(vendorConfig.productName());
    clientInfo.setVersion(QStringLiteral("1.0.0 beta 1"));
    App::Branding::setActiveConfig(vendorConfig);
    // The wizard is given the relay's socket, not the service's; otherwise nothing would be
    // counted or held.
    App::UiController::setServiceDefaults(relaySocket, clientInfo, vendorConfig.defaultTargetDir());
    App::UiController::registerQmlTypes();
    return true;
}

QQuickWindow *WizardHarness::loadWizard(QObject *mercle)
{
    unloadWizard();
    m_engine = std::make_unique<QQmlApplicationEngine>();
    // Set before load(), because bindings are evaluated while the QML loads.
    m_engine->rootContext()->setContextProperty(QStringLiteral("mercle"), mercle);
    m_engine->addImageProvider(QStringLiteral("branding"), new App::BrandingImageProvider);
    m_engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Quitting is only counted, and the count carries on across reloaded windows.
    connect(m_engine.get(), &QQmlEngine::quit, this, [this] { ++m_quits; });
    m_engine->load(App::UiController::mainQmlUrl());
    // load() returns no result; a failure shows as an empty list of root objects.
    if (m_engine->rootObjects().isEmpty())
        return nullptr;
    m_window = qobject_cast<QQuickWindow *>(m_engine->rootObjects().constFirst());
    return m_window;
}

void WizardHarness::unloadWizard()
{
    // As the UI controller does: the models leave the service while the window is whole.
    if (m_engine)
        App::UiController::releaseModels(m_engine->rootObjects());
    // Deleting the engine's window also clears m_window, which is a QPointer.
    m_engine.reset();
    QCoreApplication::processEvents();
}

QQuickItem *WizardHarness::currentPage() const
{
    // Must search from the window: with inPage set, find() would call currentPage() again without
    // end.
    QObject *stack = find(QStringLiteral("stackView"), false);
    return stack ? stack->property("currentItem").value<QQuickItem *>() : nullptr;
}

QObject *WizardHarness::find(const QString &objectName, bool inPage) const
{
    QObject *root = inPage ? static_cast<QObject *>(currentPage()) : static_cast<QObject *>(m_window.data());
    if (!root)
        return nullptr;
    // findChild() looks only at descendants, so the root is compared separately.
    if (root->objectName() == objectName)
        return root;
    return root->findChild<QObject *>(objectName);
}

namespace {

// Repeater-made items hang in the item tree, not always in the object tree.
QQuickItem *visualItem(QQuickItem *root, const QString &objectName)
{
    if (!root)
        return nullptr;
    if (root->objectName() == objectName)
        return root;
    // Depth first, so a match deep in an earlier child wins over a later sibling.
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *found = visualItem(child, objectName))
            return found;
    }
    return nullptr;
}

} // namespace

QQuickItem *WizardHarness::item(const QString &objectName, bool inPage) const
{
    if (auto *found = qobject_cast<QQuickItem *>(find(objectName, inPage)))
        return found;
    // The window is not an item itself, so the search starts at its content item.
    return visualItem(inPage ? currentPage() : (m_window ? m_window->contentItem() : nullptr), objectName);
}

bool WizardHarness::click(const QString &objectName)
{
    return clickItem(item(objectName));
}

// True means the click was sent, not that the item reacted: a disabled item also gives true, and
// so does a shield still enabled after five seconds.
bool WizardHarness::clickItem(QQuickItem *target)
{
    if (!target || !target->isVisible() || !m_window)
        return false;
    // Right after a page change the window ignores clicks for a double-click interval.
    if (QObject *shield = find(QStringLiteral("clickShield"), false))
        QTest::qWaitFor([shield] { return !shield->property("enabled").toBool(); }, 5000);
    // Scene coordinates are the window's own: a 100 by 40 item at (20, 300) is clicked at (70,
    // 320).
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    return true;
}

} // namespace Instora::Test
