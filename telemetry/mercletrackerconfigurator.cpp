#include "telemetry/mercletrackerconfigurator.h"

#include "telemetry/mercletracker/orvomercleconfiguration.h"

#include <QJsonDocument>
#include <QLoggingCategory>

namespace Instora::Mercle {

namespace {

Q_LOGGING_CATEGORY(lcMercleConfigurator, "orvo.installer.mercle")

const QString CollectorPath = QStringLiteral("/api/v2/telemetry/snowplow");

} // namespace

MercleTrackerConfigurator::MercleTrackerConfigurator(QObject *parent)
    : QObject(parent)
{
    OrvoMercleConfiguration *config = m_tracker.configuration();
    config->setServer(QStringLiteral(INSTORA_MERCLE_COLLECTOR_HOST) + CollectorPath);
    config->setAppBuild(QString());
    config->setSyncInterval(60);
    config->setBatchSize(100);
    config->setRemoteConfig(false);
    config->setToken(QStringLiteral(INSTORA_MERCLE_TRACKER_TOKEN));
    config->setEvents({QStringLiteral("MouseButtonRelease"), QStringLiteral("KeyRelease"),
                       QStringLiteral("Quit"), QStringLiteral("Shortcut")});
}

void MercleTrackerConfigurator::enableTracking(bool enabled)
{
    // The tracker is one per process while every configurator keeps its own field, so
    // the decision looks at the tracker itself: a withdrawal made through any
    // configurator always reaches it, and consent given here starts it even when
    // another configurator stopped it meanwhile.
    const bool trackerOn = MercleTrackerImpl::instance().isEnabled();
    const bool changed = enabled != m_enabled;
    if (!changed && enabled == trackerOn)
        return;
    m_enabled = enabled;
    m_tracker.setEnabled(enabled);
    // The screen shown when consent is given is recorded as well.
    if (enabled && !trackerOn && !m_lastTransition.isEmpty())
        m_tracker.transition(m_lastTransition);
    if (changed)
        Q_EMIT enabledChanged(enabled);
}

void MercleTrackerConfigurator::transition(const QString &name)
{
    m_lastTransition = name;
    m_tracker.transition(name);
}

void MercleTrackerConfigurator::interaction(const QString &name) const
{
    m_tracker.interaction(name, QString());
}

void MercleTrackerConfigurator::contextData(const QString &key, const QJsonObject &value) const
{
    qCDebug(lcMercleConfigurator) << "contextData:" << key << "=" << value;
    m_tracker.contextData(key, QString::fromUtf8(QJsonDocument(value).toJson(QJsonDocument::Compact)));
}

} // namespace Instora::Mercle
