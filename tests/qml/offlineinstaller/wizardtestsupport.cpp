/*
 * Backs the `fixture` object that the wizard's QML tests call from script, and prepares the engine
 * that runs them. setUpWizardEngine adds the import path and the two context properties, after
 * which a test reaches the fixture by name. Connections are counted on the event loop, so a test
 * sees a new count only once events have been handled. A branding change starts from the active
 * configuration and makes the result active in its turn.
 */
#include "wizardtestsupport.h"

#include "app/branding.h"
#include "app/uicontroller.h"
#include "core/vendorconfig.h"
#include "testsupport.h"

#include <QClipboard>
#include <QDir>
#include <QJsonObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTcpSocket>
#include <QUrl>
#include <QtQml>

namespace Instora::Test {


WizardFixture::WizardFixture(QObject *parent)
    : QObject(parent)
{
    // With no port given, the system picks a free one, which serverPort() then reports.
    m_listener.listen(QHostAddress::LocalHost);
    connect(&m_listener, &QTcpServer::newConnection, this, [this] {
        // One signal can stand for several waiting connections, so the queue is drained until it
        // yields null.
        while (QTcpSocket *socket = m_listener.nextPendingConnection()) {
            ++m_connections;
            socket->close();
            socket->deleteLater();
        }
    });
}

QString WizardFixture::tempDir() const
{
    return IsolatedEnvironment::current().tmp();
}

QString WizardFixture::clipboardText() const
{
    return QGuiApplication::clipboard()->text();
}

void WizardFixture::setClipboardText(const QString &text) const
{
    QGuiApplication::clipboard()->setText(text);
}

void WizardFixture::setBrandingText(const QString &key, const QString &value)
{
    QJsonObject root = App::Branding::activeConfig().toJson();
    // The built-in defaults name no product version, which a configuration file must.
    QJsonObject product = root.value(QStringLiteral("product")).toObject();
    if (!product.contains(QStringLiteral("version")))
        product.insert(QStringLiteral("version"), QStringLiteral("1.0.0"));
    root.insert(QStringLiteral("product"), product);
    QJsonObject texts = root.value(QStringLiteral("texts")).toObject();
    if (value.isEmpty())
        texts.remove(key);
    else
        texts.insert(key, value);
    root.insert(QStringLiteral("texts"), texts);
    QStringList errors;
    const auto config = Core::VendorConfig::fromJson(root, QDir(), Core::VendorConfig::Strict, &errors);
    // A rejected configuration leaves the active branding as it was; the test only gets a warning.
    if (!config) {
        qWarning() << "Cannot make the branding for the test:" << errors;
        return;
    }
    App::Branding::setActiveConfig(*config);
}

QUrl WizardFixture::folderUrl(const QString &path) const
{
    return QUrl::fromLocalFile(path);
}

void setUpWizardEngine(QQmlEngine *engine, RecordingMercle *mercle, WizardFixture *fixture)
{
    App::UiController::registerQmlTypes();
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine->rootContext()->setContextProperty(QStringLiteral("mercle"), mercle);
    engine->rootContext()->setContextProperty(QStringLiteral("fixture"), fixture);
}

} // namespace Instora::Test

