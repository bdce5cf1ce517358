/*
 * Turns application events into telemetry records. The configured names are resolved to event
 * types, and eventFilter() then sees each event before its receiver does, reporting it at once or
 * holding it back first. Pointer and key events are held until a different delivery starts,
 * resizes until the next tracked event of another type. Both kinds of held record share one set of
 * pending fields, so the order of the flushing steps in eventFilter() matters.
 */
#include "telemetry/mercletracker/orvomercleeventfilter.h"

#include "telemetry/mercletracker/merclelogging.h"
#include "telemetry/mercletracker/orvomercletracker.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventPoint>
#include <QKeySequence>
#include <QMetaEnum>
#include <QtGui/QtEvents>

#include <limits>

namespace {

// A type without an enumerator, such as an application's own registered event type, has no key and
// gives an empty string.
QString typeName(int type)
{
    return QString::fromLatin1(QMetaEnum::fromType<QEvent::Type>().valueToKey(type));
}

// Drops the fraction and saturates at the ends: 12.9 gives 12, -3.7 gives -3 and 1e12 gives
// 2147483647. The negated comparison also catches NaN, which fails every ordering test and so ends
// up at the minimum.
qint32 truncated(qreal value)
{
    // Positions come from outside; keep the conversion defined for any value.
    if (!(value > -2147483648.0))
        return std::numeric_limits<qint32>::min();
    if (!(value < 2147483647.0))
        return std::numeric_limits<qint32>::max();
    return static_cast<qint32>(value);
}

MercleTracker::EventCoordinates truncated(const QPointF &point)
{
    return {truncated(point.x()), truncated(point.y())};
}

// Typed characters are never recorded: plain or shifted text becomes "[text]".
QString keyData(const QKeyEvent *event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    if (!event->text().isEmpty() && (modifiers == Qt::NoModifier || modifiers == Qt::ShiftModifier))
        return QStringLiteral("[text]");
    // Keys that produce no text are written by name, so F5 is recorded as "F5".
    return QKeySequence(QKeyCombination(modifiers, Qt::Key(event->key())))
        .toString(QKeySequence::PortableText);
}

} // namespace

OrvoMercleEventFilter::OrvoMercleEventFilter(MercleTrackerImpl *tracker)
    : tracker(tracker)
{
    OrvoMercleConfigurationPrivate *config = tracker->configuration();
    // Connected before the first read, so a change made in between is not lost. Remote
    // configurations are applied on the reporter's thread; the automatic connection then queues
    // the call to this object's thread.
    connect(config, &OrvoMercleConfiguration::eventsChanged, this, &OrvoMercleEventFilter::configureEvents);
    configureEvents(config->events());
}

OrvoMercleEventFilter::~OrvoMercleEventFilter()
{
    // The application object may already be gone when the tracker is torn down late.
    if (QCoreApplication *app = QCoreApplication::instance())
        app->removeEventFilter(this);
}

void OrvoMercleEventFilter::configureEvents(const QStringList &events)
{
    trackedTypes.clear();
    const QMetaEnum types = QMetaEnum::fromType<QEvent::Type>();
    for (const QString &name : events) {
        bool found = false;
        const int value = types.keyToValue(name.toLatin1().constData(), &found);
        // Names must match the QEvent::Type keys exactly, for example "MouseButtonPress"; an
        // unknown one is logged and skipped without affecting the rest.
        if (found)
            trackedTypes.insert(value, name);
        else
            qCWarning(lcMercleEventFilter) << "unknown event enabled:" << name;
    }
    if (trackedTypes.isEmpty()) {
        qCInfo(lcMercleEventFilter) << "no events to track";
        return;
    }
    qCInfo(lcMercleEventFilter) << "tracking events" << trackedTypes.values();
    if (QCoreApplication *app = QCoreApplication::instance()) {
        // Repeating this on a later change adds no second delivery: Qt moves a filter that is
        // already installed instead of calling it twice.
        app->installEventFilter(this);
    } else {
        qCCritical(lcMercleEventFilter)
            << "QGuiApplication needs to be created before the Orvo Mercle Tracker can be initialized";
    }
}

// Builds a path from the root object down to the receiver, using the class name where an object
// has no name, for example "mainWindow/QWidget/okButton".
QString OrvoMercleEventFilter::generateName(const QObject *object)
{
    QStringList parts;
    for (const QObject *o = object; o; o = o->parent()) {
        const QString name = o->objectName();
        parts.prepend(name.isEmpty() ? QString::fromLatin1(o->metaObject()->className()) : name);
    }
    return parts.join(QLatin1Char('/'));
}

// Takes the closest name, starting with the object itself and going up through its parents; empty
// if none of them is named.
QString OrvoMercleEventFilter::objectName(const QObject *object)
{
    for (const QObject *o = object; o; o = o->parent()) {
        if (!o->objectName().isEmpty())
            return o->objectName();
    }
    return QString();
}

void OrvoMercleEventFilter::report(int type, const QString &name, const QString &objectName,
                                   const std::optional<MercleTracker::EventCoordinates> &position,
                                   const std::optional<QString> &data)
{
    tracker->sendEvent(typeName(type), name, objectName, position, data);
}

bool OrvoMercleEventFilter::eventFilter(QObject *receiver, QEvent *event)
{
    const int type = event->type();

    // 1. A held input event is reported once a different delivery starts.
    if (pending) {
        // The same type and timestamp mean that one input is being passed on to another receiver,
        // so the held record stays and hold() overwrites it below. Untracked events also reach
        // this check, so they release a held record too.
        const auto *input = event->isInputEvent() ? static_cast<const QInputEvent *>(event) : nullptr;
        if (!input || type != pendingType || input->timestamp() != pendingTimestamp) {
            report(pendingType, pendingName, pendingObjectName, pendingPosition, pendingData);
            pending = false;
        }
    }

    if (trackedTypes.isEmpty() || !trackedTypes.contains(type))
        return false;

    // Successive resizes overwrite each other: 800x600, then 1024x768, then a tracked key press
    // give one resize record with 1024 and 768. It must go out before hold() reuses the shared
    // fields. The reverse case is covered above, where a resize releases a held input event.
    if (resizePending && type != QEvent::Resize) {
        report(QEvent::Resize, pendingName, pendingObjectName, pendingPosition, std::nullopt);
        resizePending = false;
    }

    const QString name = generateName(receiver);
    const QString nearestName = objectName(receiver);
    // Call this only after a cast has shown that the event is a pointer or key event, because the
    // timestamp is read through an unchecked cast to QInputEvent.
    auto hold = [&](const std::optional<MercleTracker::EventCoordinates> &position,
                    const std::optional<QString> &data) {
        pendingName = name;
        pendingObjectName = nearestName;
        pendingData = data;
        pendingPosition = position;
        pendingTimestamp = static_cast<const QInputEvent *>(event)->timestamp();
        pendingType = type;
        pending = true;
    };
    auto now = [&](const std::optional<MercleTracker::EventCoordinates> &position = std::nullopt,
                   const std::optional<QString> &data = std::nullopt) {
        report(type, name, nearestName, position, data);
    };

    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Enter:
    case QEvent::Wheel:
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
    case QEvent::NonClientAreaMouseMove:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
        // The type number alone does not prove the class, as a plain QEvent can carry any type. If
        // the cast fails, the event is reported at once without details.
        if (const auto *pointer = dynamic_cast<const QSinglePointEvent *>(event)) {
            std::optional<MercleTracker::EventCoordinates> position;
            if (pointer->pointCount() > 0)
                position = truncated(pointer->points().first().globalPosition());
            const QString button = QString::fromLatin1(
                QMetaEnum::fromType<Qt::MouseButtons>().valueToKey(int(pointer->button())));
            hold(position, button);
        } else {
            now();
        }
        break;
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        if (const auto *key = dynamic_cast<const QKeyEvent *>(event))
            hold(std::nullopt, keyData(key));
        else
            now();
        break;
    case QEvent::Resize:
        if (const auto *resize = dynamic_cast<const QResizeEvent *>(event)) {
            pendingName = name;
            pendingObjectName = nearestName;
            // For a resize, the position fields carry the new width and height.
            pendingPosition = MercleTracker::EventCoordinates{resize->size().width(), resize->size().height()};
            resizePending = true;
        } else {
            now();
        }
        break;
    case QEvent::FocusIn:
    case QEvent::FocusOut:
        if (const auto *focus = dynamic_cast<const QFocusEvent *>(event))
            now(std::nullopt, QString::fromLatin1(QMetaEnum::fromType<Qt::FocusReason>().valueToKey(focus->reason())));
        else
            now();
        break;
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        if (const auto *drop = dynamic_cast<const QDropEvent *>(event))
            now(truncated(drop->position()));
        else
            now();
        break;
    case QEvent::ContextMenu:
        if (const auto *menu = dynamic_cast<const QContextMenuEvent *>(event))
            now(MercleTracker::EventCoordinates{menu->globalPos().x(), menu->globalPos().y()});
        else
            now();
        break;
    case QEvent::Shortcut:
        if (const auto *shortcut = dynamic_cast<const QShortcutEvent *>(event))
            now(std::nullopt, shortcut->key().toString(QKeySequence::PortableText));
        else
            now();
        break;
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
        if (const auto *touch = dynamic_cast<const QTouchEvent *>(event); touch && touch->pointCount() > 0)
            now(truncated(touch->points().first().scenePosition()));
        else
            now();
        break;
    case QEvent::NativeGesture:
        if (const auto *gesture = dynamic_cast<const QNativeGestureEvent *>(event);
            gesture && gesture->pointCount() > 0)
            now(truncated(gesture->points().first().position()));
        else
            now();
        break;
    default:
        now();
        break;
    }
    // The filter only observes; returning false lets the event go on to its receiver.
    return false;
}
