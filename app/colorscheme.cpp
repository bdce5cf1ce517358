/*
 * Finds the desktop's colour preference once at construction and then follows it through D-Bus
 * signals. A valid override from the environment ends the search before the bus is touched.
 * Otherwise the first read and the later change signals both pass through portalNumber and
 * fromPortalValue into setScheme, which notifies only on a real change.
 */
#include "app/colorscheme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>

#include <optional>

namespace Instora::App {

namespace {

const QString scPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString scPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString scSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString scAppearance = QStringLiteral("org.freedesktop.appearance");
const QString scColorSchemeKey = QStringLiteral("color-scheme");
const char scOverrideVariable[] = "ORVO_COLOR_SCHEME";
constexpr int scPortalTimeoutMs = 250;

// The portal wraps the value in one variant (SettingChanged) or two (Read).
QVariant unwrap(QVariant value)
{
    // Unwraps at most four layers, more than the two expected, so a deeply nested value cannot
    // keep the loop going. Whatever is still wrapped afterwards fails the type check in
    // portalNumber.
    for (int depth = 0; depth < 4 && value.canConvert<QDBusVariant>()
                        && value.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth)
        value = value.value<QDBusVariant>().variant();
    return value;
}

std::optional<uint> portalNumber(const QVariant &wrapped)
{
    const QVariant value = unwrap(wrapped);
    // Tests the exact type instead of converting, so a string "1" is not taken for the number 1.
    if (value.metaType() != QMetaType::fromType<uint>())
        return std::nullopt;
    return value.toUInt();
}

} // namespace

ColorScheme::ColorScheme(QObject *parent)
    : QObject(parent)
{
    if (qEnvironmentVariableIsSet(scOverrideVariable)) {
        bool ok = false;
        const Scheme scheme = fromOverride(qEnvironmentVariable(scOverrideVariable), &ok);
        // A valid override returns before the subscription, so later desktop changes do not alter
        // it. Text that names no scheme falls through to the portal.
        if (ok) {
            m_scheme = scheme;
            return;
        }
    }
    readPortal();
}

void ColorScheme::setScheme(Scheme scheme)
{
    if (m_scheme == scheme)
        return;
    m_scheme = scheme;
    emit schemeChanged();
}

ColorScheme::Scheme ColorScheme::fromPortalValue(uint value)
{
    switch (value) {
    case 1:
        return Scheme::Dark;
    case 2:
        return Scheme::Light;
    default:
        return Scheme::Unknown;
    }
}

// Case and surrounding spaces do not matter: " Dark " gives Dark. The word "unknown" sets ok to
// true and so counts as a deliberate choice, unlike unrecognised text, which returns the same
// scheme with ok false. The pointer must not be null.
ColorScheme::Scheme ColorScheme::fromOverride(const QString &text, bool *ok)
{
    const QString word = text.trimmed().toLower();
    *ok = true;
    if (word == QLatin1String("light"))
        return Scheme::Light;
    if (word == QLatin1String("dark"))
        return Scheme::Dark;
    if (word == QLatin1String("unknown"))
        return Scheme::Unknown;
    *ok = false;
    return Scheme::Unknown;
}

void ColorScheme::readPortal()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // Follow changes first, so one made between the read and the subscription is not lost.
    bus.connect(scPortalService, scPortalPath, scSettingsInterface, QStringLiteral("SettingChanged"),
                this, SLOT(portalSettingChanged(QString,QString,QDBusVariant)));

    QDBusMessage read = QDBusMessage::createMethodCall(scPortalService, scPortalPath,
                                                       scSettingsInterface, QStringLiteral("Read"));
    read << scAppearance << scColorSchemeKey;
    // A desktop without a running portal answers at once instead of starting one.
    read.setAutoStartService(false);
    // Blocks the caller until the answer or the timeout. After an error or an empty reply the
    // scheme stays as it is, and the subscription made above can still bring a value later.
    const QDBusMessage reply = bus.call(read, QDBus::Block, scPortalTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return;
    if (const auto number = portalNumber(reply.arguments().constFirst()))
        setScheme(fromPortalValue(*number));
}

void ColorScheme::portalSettingChanged(const QString &nameSpace, const QString &key,
                                       const QDBusVariant &value)
{
    // The signal is shared by all portal settings, so other namespaces and keys are dropped here.
    if (nameSpace != scAppearance || key != scColorSchemeKey)
        return;
    if (const auto number = portalNumber(QVariant::fromValue(value)))
        setScheme(fromPortalValue(*number));
}

} // namespace Instora::App
