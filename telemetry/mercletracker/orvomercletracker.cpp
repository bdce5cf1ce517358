/*
 * Runs usage tracking on a worker thread behind handles that all forward to one process-wide
 * instance. init() checks the configuration, creates the reporter and the event filter, and starts
 * the thread; deinit() takes them down in a fixed order, and both do nothing when the state is
 * already right. Recording calls copy their arguments into a functor for the reporter's thread, or
 * return at once while tracking is off. The flag and pointers behind this are plain members, so
 * starting, stopping and recording belong on one thread.
 */
#include "telemetry/mercletracker/orvomercletracker.h"

#include "telemetry/mercletracker/merclelogging.h"
#include "telemetry/mercletracker/orvomercleeventfilter.h"
#include "telemetry/mercletracker/orvomerclereporter.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>

namespace {

// Tracking ends while the application object still exists, so the worker thread,
// its network access and its database never outlive the application.
void deinitAtExit()
{
    MercleTrackerImpl::instance().deinit();
}

} // namespace

OrvoMercleTracker::OrvoMercleTracker()
{
    qRegisterMetaType<OrvoMercleTracker *>();
}

void OrvoMercleTracker::setEnabled(bool enabled)
{
    // Enabling can leave tracking off: init() only logs an invalid configuration, and nothing is
    // returned to the caller.
    if (enabled)
        MercleTrackerImpl::instance().init();
    else
        MercleTrackerImpl::instance().deinit();
}

OrvoMercleConfiguration *OrvoMercleTracker::configuration() const
{
    // The settings belong to the shared instance, so a change made through one handle applies to
    // all, and callers must not delete the object.
    return MercleTrackerImpl::instance().configuration();
}

void OrvoMercleTracker::transition(const QString &name) const
{
    MercleTrackerImpl::instance().sendScreenView(name);
}

void OrvoMercleTracker::interaction(const QString &name, const QString &category) const
{
    MercleTrackerImpl::instance().sendClickEvent(name, category);
}

void OrvoMercleTracker::contextData(const QString &key, const QString &value) const
{
    MercleTrackerImpl::instance().sendContextData({key, value});
}

MercleTrackerImpl::MercleTrackerImpl()
{
    qAddPostRoutine(deinitAtExit);
    // Stops tracking as soon as the event loop ends; the post routine covers an application that
    // never ran one or did not exist yet. With trackerConfig as context, the connection ends
    // together with this object.
    if (QCoreApplication *app = QCoreApplication::instance())
        QObject::connect(app, &QCoreApplication::aboutToQuit, &trackerConfig, [this] { deinit(); });
}

MercleTrackerImpl::~MercleTrackerImpl()
{
    deinit();
    delete eventFilter;
    eventFilter = nullptr;
}

MercleTrackerImpl &MercleTrackerImpl::instance()
{
    static MercleTrackerImpl tracker;
    return tracker;
}

OrvoMercleConfigurationPrivate *MercleTrackerImpl::configuration()
{
    return &trackerConfig;
}

void MercleTrackerImpl::init()
{
    if (initialised)
        return;
    qCInfo(lcMercle) << "Enabling Orvo Mercle Tracker";
    // The flag stays false here, so init() can be called again once the configuration is complete.
    if (!trackerConfig.isValid()) {
        qCWarning(lcMercle) << "Failed to enabled Orvo Mercle Tracker, the configuration is not valid";
        return;
    }

    // The screen belongs to the GUI thread: read it here and hand it to the reporter.
    QSize screenSize;
    // Without a GUI application there is no screen to ask, and the size stays invalid.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        if (const QScreen *screen = QGuiApplication::primaryScreen())
            screenSize = screen->size();
    }

    thread = new QThread;
    thread->setObjectName(QStringLiteral("OrvoMercleTracker"));
    reporter = new OrvoMercleReporter;
    delete eventFilter;
    eventFilter = new OrvoMercleEventFilter(this);

    OrvoMercleReporter *worker = reporter;
    OrvoMercleConfigurationPrivate *config = &trackerConfig;
    QThread *caller = QThread::currentThread();
    QObject::connect(thread, &QThread::started, worker,
                     [worker, config, screenSize] { worker->init(config, screenSize); });
    // Emitted on the worker thread, where the reporter still lives. An object can only be moved
    // away from its current thread by that thread itself, so it is handed back here for deinit()
    // to delete.
    QObject::connect(thread, &QThread::finished, worker, [worker, caller] {
        worker->stop();
        worker->moveToThread(caller);
    });
    // Has to precede start(), so that the started handler runs init() on the worker thread, ahead
    // of any posted call.
    reporter->moveToThread(thread);
    thread->start(QThread::InheritPriority);
    initialised = true;
}

void MercleTrackerImpl::deinit()
{
    if (!initialised)
        return;
    qCInfo(lcMercle) << "Disabling Orvo Mercle Tracker";
    // The filter was given this tracker, so it goes before the reporter and thread that its calls
    // would need.
    delete eventFilter;
    eventFilter = nullptr;
    thread->quit();
    // Returns only after the finished handler has stopped the reporter and moved it back. Calls
    // still queued by then are discarded when the reporter is deleted.
    thread->wait();
    delete thread;
    thread = nullptr;
    delete reporter;
    reporter = nullptr;
    initialised = false;
}

template<typename Functor>
void MercleTrackerImpl::post(Functor &&functor) const
{
    // From another thread this queues the functor and returns without waiting; calls keep their
    // order. The reporter must exist, so callers check the flag first.
    QMetaObject::invokeMethod(reporter, std::forward<Functor>(functor));
}

void MercleTrackerImpl::sendScreenView(const QString &name,
                                       const std::optional<MercleTracker::ContextData<double>> &data)
{
    if (!initialised)
        return;
    // The functor runs later on the worker thread, so it takes copies of the pointer and the
    // arguments instead of reading members that deinit() resets.
    OrvoMercleReporter *target = reporter;
    post([target, name, data] { target->trackScreenView(name, data); });
}

void MercleTrackerImpl::sendClickEvent(const QString &name, const QString &category,
                                       const std::optional<MercleTracker::ContextData<double>> &data)
{
    if (!initialised)
        return;
    // An empty category passes the filter. With only "setup" configured, "setup" and "" are sent,
    // while "other" is dropped before anything is posted.
    if (!category.isEmpty() && !trackerConfig.categories().contains(category)) {
        qCDebug(lcMercle) << "category filtered:" << category;
        return;
    }
    OrvoMercleReporter *target = reporter;
    post([target, name, category, data] { target->trackClickEvent(name, category, data); });
}

void MercleTrackerImpl::sendEvent(const QString &type, const QString &object, const QString &objectName,
                                  const std::optional<MercleTracker::EventCoordinates> &position,
                                  const std::optional<QString> &data)
{
    if (!initialised)
        return;
    OrvoMercleReporter *target = reporter;
    post([target, type, object, objectName, position, data] {
        target->trackEvent(type, object, objectName, position, data);
    });
}

void MercleTrackerImpl::sendContextData(const MercleTracker::ContextData<QString> &data) const
{
    // Context data given while tracking is off is not kept for later, so it has to be sent again
    // after enabling.
    if (!initialised)
        return;
    OrvoMercleReporter *target = reporter;
    post([target, data] { target->trackContextData(data); });
}
