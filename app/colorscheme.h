#pragma once

// The desktop's light or dark preference for the wizard. Qt 6.4 offers none, so it is
// read here from the desktop portal's "color-scheme" setting over D-Bus and followed
// while the wizard runs. The environment variable ORVO_COLOR_SCHEME ("light", "dark"
// or "unknown") overrides the portal; tests also write the property directly.

#include <QObject>
#include <QString>

class QDBusVariant;

namespace Instora::App {

class ColorScheme : public QObject
{
    Q_OBJECT
    Q_PROPERTY(Scheme scheme READ scheme WRITE setScheme NOTIFY schemeChanged)

public:
    enum class Scheme { Unknown, Light, Dark };
    Q_ENUM(Scheme)

    // Takes the override when the environment sets one; otherwise asks the portal of
    // the session bus (waiting at most a quarter of a second) and follows its changes.
    explicit ColorScheme(QObject *parent = nullptr);

    Scheme scheme() const { return m_scheme; }
    void setScheme(Scheme scheme);

    // The portal's value: 1 prefers dark, 2 prefers light, anything else is no preference.
    static Scheme fromPortalValue(uint value);
    // The override's value; ok becomes false when the text names no scheme.
    static Scheme fromOverride(const QString &text, bool *ok);

signals:
    void schemeChanged();

private slots:
    void portalSettingChanged(const QString &nameSpace, const QString &key, const QDBusVariant &value);

private:
    void readPortal();

    Scheme m_scheme = Scheme::Unknown;
};

} // namespace Instora::App
