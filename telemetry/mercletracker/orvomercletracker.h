#pragma once

#include "telemetry/mercletracker/mercletrackertypes.h"
#include "telemetry/mercletracker/orvomercleconfiguration_p.h"

#include <QObject>
#include <QString>

#include <optional>

class OrvoMercleConfiguration;
class OrvoMercleEventFilter;
class OrvoMercleReporter;
class QThread;

// Handle to the process-wide tracker. Handles carry no state: every handle reaches
// the same instance, and destroying one leaves tracking as it is.
class OrvoMercleTracker : public QObject
{
    Q_OBJECT

public:
    OrvoMercleTracker();

    void setEnabled(bool enabled);
    OrvoMercleConfiguration *configuration() const;
    void transition(const QString &name) const;
    void interaction(const QString &name, const QString &category) const;
    void contextData(const QString &key, const QString &value) const;
};

// The one tracker of the process. While tracking is on it owns a worker thread with
// the reporter, and the application event filter; recording calls are posted to the
// reporter and dropped while tracking is off.
class MercleTrackerImpl
{
public:
    virtual ~MercleTrackerImpl();

    static MercleTrackerImpl &instance();

    void init();
    void deinit();
    OrvoMercleConfigurationPrivate *configuration();

    void sendScreenView(const QString &name,
                        const std::optional<MercleTracker::ContextData<double>> &data = std::nullopt);
    void sendClickEvent(const QString &name, const QString &category,
                        const std::optional<MercleTracker::ContextData<double>> &data = std::nullopt);
    void sendEvent(const QString &type, const QString &object, const QString &objectName,
                   const std::optional<MercleTracker::EventCoordinates> &position = std::nullopt,
                   const std::optional<QString> &data = std::nullopt);
    void sendContextData(const MercleTracker::ContextData<QString> &data) const;

    bool isEnabled() const { return initialised; }

private:
    MercleTrackerImpl();
    MercleTrackerImpl(const MercleTrackerImpl &) = delete;
    MercleTrackerImpl &operator=(const MercleTrackerImpl &) = delete;

    template<typename Functor>
    void post(Functor &&functor) const;

    OrvoMercleConfigurationPrivate trackerConfig;
    OrvoMercleReporter *reporter = nullptr;
    OrvoMercleEventFilter *eventFilter = nullptr;
    QThread *thread = nullptr;
    bool initialised = false;
};
