#pragma once

#include "telemetry/mercletracker/orvomercletracker.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

namespace Instora::Mercle {

// This program's front to the usage tracker: fixes the tracker configuration, keeps
// the consent switch and records screens, clicks and context data. Nothing is recorded
// before consent switches tracking on.
class MercleTrackerConfigurator : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool enabled READ isEnabled NOTIFY enabledChanged)

public:
    explicit MercleTrackerConfigurator(QObject *parent = nullptr);

    bool isEnabled() const { return m_enabled; }

    Q_INVOKABLE void enableTracking(bool enabled);
    Q_INVOKABLE void transition(const QString &name);
    Q_INVOKABLE void interaction(const QString &name) const;
    Q_INVOKABLE void contextData(const QString &key, const QJsonObject &value) const;

Q_SIGNALS:
    void enabledChanged(bool enabled);

private:
    QString m_lastTransition;
    OrvoMercleTracker m_tracker;
    bool m_enabled = false;
};

} // namespace Instora::Mercle
