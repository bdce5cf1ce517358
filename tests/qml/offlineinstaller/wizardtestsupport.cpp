#include "wizardtestsupport.h"

#include "app/colorscheme.h"
#include "app/wizardlinks.h"
#include "testsupport.h"

#include <QClipboard>
#include <QHash>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTcpSocket>
#include <QUrl>
#include <QtQml>

namespace Instora::Test {

namespace {

// Stand-ins for the wizard's native types until their classes are in this tree: the
// enumerations the pages compare with, and the vendor texts they show.
class StandInInstallerModel : public QObject
{
    Q_OBJECT
public:
    enum class State { Disconnected, Connecting, Connected, Installing, Finished, Error };
    Q_ENUM(State)
    enum class Phase { Preparing, Downloading, Unpacking };
    Q_ENUM(Phase)
    using QObject::QObject;
};

class StandInOidcAccountModel : public QObject
{
    Q_OBJECT
public:
    enum class State { Auth, WaitingForBrowser, LoggedIn, Error };
    Q_ENUM(State)
    using QObject::QObject;
};

QHash<QString, QString> &brandingTexts()
{
    static QHash<QString, QString> texts{
        {QStringLiteral("productName"), QStringLiteral("Demo Product")},
        {QStringLiteral("windowTitle"), QStringLiteral("Demo Product Installer")},
        {QStringLiteral("welcomeSubtitle"), QStringLiteral("Choose where Demo Product goes.")},
        {QStringLiteral("targetDirPrompt"), QStringLiteral("Install Demo Product in:")},
        {QStringLiteral("storageHint"), QString()},
    };
    return texts;
}

class StandInBranding : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString productName READ productName CONSTANT)
    Q_PROPERTY(QString windowTitle READ windowTitle CONSTANT)
    Q_PROPERTY(QString welcomeSubtitle READ welcomeSubtitle CONSTANT)
    Q_PROPERTY(QString targetDirPrompt READ targetDirPrompt CONSTANT)
    Q_PROPERTY(QString storageHint READ storageHint CONSTANT)
    Q_PROPERTY(QUrl headerIconUrl READ headerIconUrl CONSTANT)
public:
    using QObject::QObject;
    QString productName() const { return brandingTexts().value(QStringLiteral("productName")); }
    QString windowTitle() const { return brandingTexts().value(QStringLiteral("windowTitle")); }
    QString welcomeSubtitle() const { return brandingTexts().value(QStringLiteral("welcomeSubtitle")); }
    QString targetDirPrompt() const { return brandingTexts().value(QStringLiteral("targetDirPrompt")); }
    QString storageHint() const { return brandingTexts().value(QStringLiteral("storageHint")); }
    QUrl headerIconUrl() const { return QUrl(QStringLiteral("qrc:/qt/qml/OfflineInstaller/images/AppIconsOW.svg")); }
};

class StandInBuildInfo : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QString buildDate READ buildDate CONSTANT)
public:
    using QObject::QObject;
    QString version() const { return QStringLiteral("1.0.0 beta 1"); }
    QString buildDate() const { return QStringLiteral("2026-12-16"); }
};

void registerStandIns()
{
    const char *uri = "OfflineInstaller";
    qmlRegisterType<StandInInstallerModel>(uri, 1, 0, "InstallerModel");
    qmlRegisterType<StandInOidcAccountModel>(uri, 1, 0, "OidcAccountModel");
    qmlRegisterSingletonInstance(uri, 1, 0, "Branding", new StandInBranding);
    qmlRegisterSingletonInstance(uri, 1, 0, "BuildInfo", new StandInBuildInfo);
    qmlRegisterSingletonInstance(uri, 1, 0, "ColorScheme", new App::ColorScheme);
    qmlRegisterSingletonInstance(uri, 1, 0, "WizardLinks", new App::WizardLinks);
}

} // namespace

WizardFixture::WizardFixture(QObject *parent)
    : QObject(parent)
{
    m_listener.listen(QHostAddress::LocalHost);
    connect(&m_listener, &QTcpServer::newConnection, this, [this] {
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
    brandingTexts().insert(key, value);
}

QUrl WizardFixture::folderUrl(const QString &path) const
{
    return QUrl::fromLocalFile(path);
}

void setUpWizardEngine(QQmlEngine *engine, RecordingMercle *mercle, WizardFixture *fixture)
{
    static bool registered = false;
    if (!registered) {
        registerStandIns();
        registered = true;
    }
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine->rootContext()->setContextProperty(QStringLiteral("mercle"), mercle);
    engine->rootContext()->setContextProperty(QStringLiteral("fixture"), fixture);
}

} // namespace Instora::Test

#include "wizardtestsupport.moc"
