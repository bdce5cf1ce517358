#pragma once

#include "telemetry/mercletracker/mercletrackertypes.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

class MercleTrackerImpl;

// Records the configured Qt event types application-wide. Pointer and key events are
// held back until a different event arrives, so one delivery to several receivers
// gives one record naming the last receiver; resizes wait for the next recorded event.
class OrvoMercleEventFilter : public QObject
{
    Q_OBJECT

public:
    explicit OrvoMercleEventFilter(MercleTrackerImpl *tracker);
    ~OrvoMercleEventFilter() override;

    bool eventFilter(QObject *receiver, QEvent *event) override;

    static QString generateName(const QObject *object);
    static QString objectName(const QObject *object);

    void configureEvents(const QStringList &events);

private:
    void report(int type, const QString &name, const QString &objectName,
                const std::optional<MercleTracker::EventCoordinates> &position,
                const std::optional<QString> &data);

    MercleTrackerImpl *tracker;
    QMap<int, QString> trackedTypes;
    bool pending = false;
    bool resizePending = false;
    int pendingType = 0;
    quint64 pendingTimestamp = 0;
    QString pendingName;
    QString pendingObjectName;
    std::optional<QString> pendingData;
    std::optional<MercleTracker::EventCoordinates> pendingPosition;
};
