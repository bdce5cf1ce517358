#pragma once

// What the wizard's Quick Test suites give their QML: a recording stand-in for the
// telemetry object `mercle`, and `fixture`, the few things a QML test cannot do itself
// (a loopback listener that counts connections, the clipboard, the branding texts).

#include <QGuiApplication>
#include <QObject>
#include <QStringList>
#include <QTcpServer>
#include <QUrl>

class QQmlEngine;

namespace Instora::Test {

// Records every call the wizard makes on `mercle`, as "transition:Name",
// "interaction:word" and "enableTracking:true|false".
class RecordingMercle : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QStringList calls READ calls NOTIFY callsChanged)

public:
    using QObject::QObject;

    QStringList calls() const { return m_calls; }

    Q_INVOKABLE void transition(const QString &name) { record(QStringLiteral("transition:") + name); }
    Q_INVOKABLE void interaction(const QString &name) { record(QStringLiteral("interaction:") + name); }
    Q_INVOKABLE void enableTracking(bool enabled)
    {
        record(enabled ? QStringLiteral("enableTracking:true") : QStringLiteral("enableTracking:false"));
    }
    Q_INVOKABLE void clear()
    {
        m_calls.clear();
        emit callsChanged();
    }

signals:
    void callsChanged();

private:
    void record(const QString &call)
    {
        m_calls.append(call);
        emit callsChanged();
    }

    QStringList m_calls;
};

class WizardFixture : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int listenerPort READ listenerPort CONSTANT)
    Q_PROPERTY(int listenerConnections READ listenerConnections)
    Q_PROPERTY(QString tempDir READ tempDir CONSTANT)

public:
    explicit WizardFixture(QObject *parent = nullptr);

    int listenerPort() const { return m_listener.serverPort(); }
    int listenerConnections() const { return m_connections; }
    QString tempDir() const;

    Q_INVOKABLE QString clipboardText() const;
    Q_INVOKABLE void setClipboardText(const QString &text) const;
    // Replaces one text of the active branding; pages created afterwards show it.
    Q_INVOKABLE void setBrandingText(const QString &key, const QString &value);
    // The URL the folder dialog hands back for a local folder, as Qt writes it.
    Q_INVOKABLE QUrl folderUrl(const QString &path) const;

private:
    QTcpServer m_listener;
    int m_connections = 0;
};

// The QML registrations the wizard's pages need, and the context properties above.
void setUpWizardEngine(QQmlEngine *engine, RecordingMercle *mercle, WizardFixture *fixture);

} // namespace Instora::Test
