/*
 * Replaces the surroundings of a package plan so that a test decides how and when each step ends.
 * TestExecutor takes download, install and remove requests, looks up each outcome by package id,
 * and reports it at once, through the event loop, from a worker thread, or when the test releases
 * it. TestFailureHandler and RecordingStore give prepared answers to failure questions and commits
 * and record what they were asked. PlanFixture builds the packages and layered tasks such a run
 * works on.
 */
#include "servicetestdoubles.h"

#include "network/filedownloader.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaEnum>
#include <QThread>

namespace Instora::Test {

using PackageFormat::IPackage;
using Service::FailureDecision;
using Service::PackageTask;

namespace {

// Takes its items and ends the way a finished chunk does, with nothing fetched.
class LosingDownloader : public Network::FileDownloader
{
public:
    explicit LosingDownloader(QObject *parent) : FileDownloader(QStringLiteral("lost"), parent) {}

    FileDownloader *clone(QObject *parent) const override { return new LosingDownloader(parent); }
    void reset() override { stopAndWait(); }

    bool doDownload() override
    {
        // Without a pending item no finish is announced, so the return value tells whether one
        // will follow.
        if (isAborted() || !hasPendingItems())
            return false;
        (void)fileItemsInChunks();
        // Queued, so the finish is handled from the event loop and not in the middle of
        // doDownload().
        QMetaObject::invokeMethod(this, &FileDownloader::archiveDownloadTaskFinished, Qt::QueuedConnection);
        return true;
    }
};

} // namespace

void registerLosingDownloader()
{
    Network::FileDownloaderFactory::instance().registerFileDownloader<LosingDownloader>(QStringLiteral("lost"));
}

QString idOf(const IPackage *package)
{
    return package ? package->id() : QStringLiteral("(null)");
}

QString stateName(PackageTask::State state)
{
    // A value outside the enum has no key and gives an empty string.
    return QString::fromLatin1(QMetaEnum::fromType<PackageTask::State>().valueToKey(state));
}

TestExecutor::TestExecutor(Delivery delivery, QObject *parent)
    : QObject(parent), downloadDelivery(delivery), installDelivery(delivery)
{
    // A fixed size lets up to eight worker installs overlap even on a machine with few cores,
    // where the default would run them one after another.
    m_pool.setMaxThreadCount(8);
}

TestExecutor::~TestExecutor()
{
    // Workers post their report through this object, so they must end before it goes. Reports
    // still queued are then dropped with it.
    m_pool.waitForDone();
}

void TestExecutor::deliver(Delivery delivery, std::function<void()> report)
{
    // Held has no branch here and would be queued; the callers sort it out before they call.
    if (delivery == Delivery::Synchronous)
        report();
    else
        QMetaObject::invokeMethod(this, std::move(report), Qt::QueuedConnection);
}

void TestExecutor::download(const QList<IPackage *> &packages, DownloadCallback packageDone,
                            ProgressCallback progress)
{
    ++downloadRequests;
    QStringList ids;
    for (const IPackage *package : packages)
        ids.append(idOf(package));
    events.append(QStringLiteral("download ") + ids.join(QLatin1Char(' ')));
    // Kept for reportForeign() and reportProgress(), which therefore use the callbacks of the
    // latest request.
    m_downloadCallback = packageDone;
    m_progressCallback = progress;

    for (IPackage *package : packages) {
        const QString id = idOf(package);
        auto report = [this, packageDone, package, id](bool ok, const QString &error) {
            // Logged before the callback, so whatever the callback adds to events comes after this
            // entry.
            events.append((ok ? QStringLiteral("downloaded ") : QStringLiteral("download failed ")) + id);
            packageDone(package, ok, error);
            if (reportTwice)
                packageDone(package, ok, error);
        };
        if (downloadDelivery == Delivery::Held || heldDownloads.contains(id)) {
            m_heldDownloads.insert(id, report);
            continue;
        }
        // An entry in downloadErrors means failure, even when its text is empty.
        const bool ok = !downloadErrors.contains(id);
        const QString error = downloadErrors.value(id);
        // Downloads have no worker thread of their own, so WorkerThread is treated as
        // Asynchronous.
        deliver(downloadDelivery == Delivery::Synchronous ? Delivery::Synchronous : Delivery::Asynchronous,
                [report, ok, error] { report(ok, error); });
    }
}

// Shared by install() and remove(), and only the first event tells them apart: removing a logs
// "remove a" and then "installed a" or "failed a".
void TestExecutor::complete(const QString &verb, const QString &id, CompletionCallback done)
{
    handedOver.append(id);
    events.append(verb + QLatin1Char(' ') + id);
    ++m_inFlight;
    auto report = [this, id, done](bool ok, const QString &error) {
        // Counted down once per package, outside the reportTwice branch, so a repeated report does
        // not upset waitUntilIdle().
        --m_inFlight;
        events.append((ok ? QStringLiteral("installed ") : QStringLiteral("failed ")) + id);
        done(ok, error);
        if (reportTwice)
            done(ok, error);
    };
    const bool ok = !installErrors.contains(id);
    const QString error = installErrors.value(id);
    switch (installDelivery) {
    case Delivery::Held:
        m_heldInstalls.insert(id, report);
        break;
    case Delivery::WorkerThread: {
        const int ms = workMs.value(id, 100);
        m_pool.start([this, report, ok, error, ms]() mutable {
            QThread::msleep(ms);
            // Goes back to the executor's thread, so events and m_inFlight need no lock.
            QMetaObject::invokeMethod(
                this, [report = std::move(report), ok, error] { report(ok, error); }, Qt::QueuedConnection);
        });
        break;
    }
    default:
        // With Synchronous delivery done runs before install() or remove() returns.
        deliver(installDelivery, [report, ok, error] { report(ok, error); });
        break;
    }
}

void TestExecutor::install(IPackage *package, CompletionCallback done)
{
    complete(QStringLiteral("install"), idOf(package), std::move(done));
}

void TestExecutor::remove(const IPackage *package, CompletionCallback done)
{
    complete(QStringLiteral("remove"), idOf(package), std::move(done));
}

bool TestExecutor::releaseDownload(const QString &id, bool ok, const QString &error)
{
    // take() removes the entry, so a second release of the same id finds an empty function and
    // returns false, as an unknown id does.
    const auto report = m_heldDownloads.take(id);
    if (!report)
        return false;
    report(ok, error);
    return true;
}

bool TestExecutor::releaseInstall(const QString &id, bool ok, const QString &error)
{
    const auto report = m_heldInstalls.take(id);
    if (!report)
        return false;
    report(ok, error);
    return true;
}

void TestExecutor::reportProgress(double fraction)
{
    if (m_progressCallback)
        m_progressCallback(fraction);
}

void TestExecutor::reportForeign(IPackage *package)
{
    // Reports success for a package that may not belong to the request, past the error table and
    // the event log.
    if (m_downloadCallback)
        m_downloadCallback(package, true, QString());
}

bool TestExecutor::waitUntilIdle(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Held installs wait for the test and do not count as work. With two in flight and one
        // held, 2 <= 1 fails; once the other has reported, 1 <= 1 holds.
        if (m_pool.activeThreadCount() == 0 && m_inFlight <= m_heldInstalls.size()) {
            // One more pass handles what the last reports have posted.
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return true;
        }
        QThread::msleep(2);
    }
    return false;
}

TestFailureHandler::TestFailureHandler(FailureDecision decision, QObject *parent)
    : QObject(parent), decision(decision)
{
}

void TestFailureHandler::queryFailureDecision(const Service::FailureContext &context, DecisionCallback decide)
{
    contexts.append(context);
    if (hold) {
        // Holds one question; a further one replaces it.
        m_held = decide;
        return;
    }
    decide(decision);
    if (answerTwice)
        decide(decision);
}

bool TestFailureHandler::answer(FailureDecision answer)
{
    if (!m_held)
        return false;
    // Emptied before the call, because decide() may lead straight to the next question; clearing
    // it afterwards would lose that one.
    const DecisionCallback decide = std::exchange(m_held, DecisionCallback());
    decide(answer);
    return true;
}

bool RecordingStore::commit(const Storage::PackageTransaction &transaction, QString &error)
{
    QStringList installedIds;
    for (const IPackage *package : transaction.installed)
        installedIds.append(idOf(package));
    QStringList removedIds;
    for (const IPackage *package : transaction.removed)
        removedIds.append(idOf(package));
    // Both lists grow by one entry per commit, even an empty or failing one, so the same index in
    // each means the same attempt.
    installed.append(installedIds);
    removed.append(removedIds);
    if (events)
        events->append(QStringLiteral("commit ") + installedIds.join(QLatin1Char(' ')));
    // Counts down: with failures at 2 the first two commits fail and the third succeeds.
    if (failures > 0) {
        --failures;
        error = failWith;
        return false;
    }
    return true;
}

PlanFixture::PlanFixture(const QList<QStringList> &layers, TaskParent taskParent)
{
    plan.layerCount = int(layers.size());
    // The layers {a, b} and {c} give a layerCount of 2 and the tasks a and b in layer 0 and c in
    // layer 1.
    for (int layer = 0; layer < layers.size(); ++layer) {
        for (const QString &id : layers.at(layer)) {
            auto *package = new PackageFormat::ArchivePackage(id, QStringLiteral("1.0.0"), &packages);
            package->setObjectName(id);
            package->setProductId(QStringLiteral("product"));
            // Without TasksOwned the task has no parent and is not deleted along with the
            // packages.
            plan.tasks.append(new PackageTask(package, layer, taskParent == TasksOwned ? &packages : nullptr));
        }
    }
}

PackageTask *PlanFixture::task(const QString &id) const
{
    for (PackageTask *task : plan.tasks) {
        // Skips null tasks and tasks without a package; if an id occurs twice, the first wins.
        if (task && task->package() && task->package()->id() == id)
            return task;
    }
    return nullptr;
}

IPackage *PlanFixture::package(const QString &id) const
{
    PackageTask *found = task(id);
    return found ? found->package() : nullptr;
}

} // namespace Instora::Test
