#pragma once

// The wizard on the real models and the real in-process service, for the flow tests and
// the screenshot harness: the example installer's payload registered, the service
// listening behind a counting relay, the real Main.qml loaded, and items driven by
// their object names with QTest's mouse and key events.

#include <QByteArray>
#include <QFile>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QQmlApplicationEngine;
class QQuickItem;
#include <QQuickWindow>

namespace Instora::Core {
class VendorConfig;
}
namespace Instora::Service {
class ServiceManager;
}

namespace Instora::Test {

class RecordingMercle;

// Passes the bytes between the wizard's session and the service unchanged and keeps
// what the wizard sent, so a test can count the requests that reached the service.
class CountingRelay : public QObject
{
    Q_OBJECT

public:
    CountingRelay(const QString &name, const QString &target, QObject *parent = nullptr);
    bool isListening() const { return m_server.isListening(); }
    // Occurrences of `needle` in everything the clients sent so far.
    int count(const QByteArray &needle) const;
    // While held, the service's answers wait in the relay (a slow service).
    void setHeld(bool held);
    // Stops listening: the socket is gone, as with a service that is not running.
    void close() { m_server.close(); }

signals:
    void released();

private:
    QLocalServer m_server;
    QString m_target;
    QByteArray m_sent;
    bool m_held = false;
};

class WizardHarness : public QObject
{
    Q_OBJECT

public:
    explicit WizardHarness(QObject *parent = nullptr);
    ~WizardHarness() override;

    // Registers the payload of the installer at `installerPath`, makes its vendor
    // configuration the branding, starts the service and the relay. False on failure,
    // with the reason in `error`.
    bool start(const QString &installerPath, QString *error);

    Service::ServiceManager *service() const { return m_service.get(); }
    CountingRelay *relay() { return m_relay.get(); }
    // The socket the wizard connects to (the relay's) and the installer's configuration.
    QString socketName() const { return m_socketName; }
    const Core::VendorConfig &vendorConfig() const { return *m_vendorConfig; }
    // For a window that something else loaded (the UI controller's run).
    void attachWindow(QQuickWindow *window) { m_window = window; }

    // Loads the real Main.qml with `mercle` as the telemetry object (the engine is the
    // test's, so it can be dropped and made again). Null when no window came up.
    QQuickWindow *loadWizard(QObject *mercle);
    void unloadWizard();
    QQmlApplicationEngine *engine() const { return m_engine.get(); }
    QQuickWindow *window() const { return m_window; }
    int quitCount() const { return m_quits; }

    // The page on top of the stack and items by object name (the first match, in the
    // current page when `inPage` is set; items a Repeater made are found too).
    QQuickItem *currentPage() const;
    QObject *find(const QString &objectName, bool inPage = true) const;
    QQuickItem *item(const QString &objectName, bool inPage = true) const;
    // A left click in the middle of a visible item; false when it is not there.
    bool click(const QString &objectName);
    bool clickItem(QQuickItem *item);

private:
    QFile m_installer;
    std::unique_ptr<Service::ServiceManager> m_service;
    std::unique_ptr<CountingRelay> m_relay;
    std::unique_ptr<Core::VendorConfig> m_vendorConfig;
    QString m_socketName;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QPointer<QQuickWindow> m_window;
    int m_quits = 0;
};

} // namespace Instora::Test
