/*
 * Drives a PackageEngine through installs, downloads, aborts, releases and outright deletion, and
 * compares the order of what it reports. Harness ties the engine to a scripted executor, a failure
 * handler and a recording store, and puts the engine's signals and the store's commits into one
 * list. A plan goes in by layers; the engine reports progress, commits, and then emits finished or
 * failed. Tests about the engine's lifetime build it by hand and hold QPointer guards on it, its
 * scheduler and its tasks. One run uses the real PackageExecutor and another the LocalDeviceInfo
 * journal, so texts and file contents are checked there too.
 */
#include "servicetestdoubles.h"
#include "packageformat/localdeviceinfo.h"
#include "service/packageengine.h"
#include "service/packageexecutor.h"
#include "service/scheduler.h"
#include "testsupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QTemporaryDir>

using namespace Instora::Service;
using Instora::Storage::LocalDeviceInfo;
using Instora::Test::PlanFixture;
using Instora::Test::RecordingStore;
using Instora::Test::TestExecutor;
using Instora::Test::TestFailureHandler;
using Delivery = Instora::Test::TestExecutor::Delivery;

namespace {

// Layers are cut out of this list: mid(0, 2) gives a and b, mid(2) gives c and d. It is in sorted
// order, so the result of sorted() can be compared with it directly.
const QStringList kFour{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")};

// An engine over the test executor, handler and recording store; what it reports goes
// into one list together with the store's commits.
struct Harness
{
    explicit Harness(Delivery delivery = Delivery::Synchronous) : executor(delivery)
    {
        // The store writes into the same list as the lambdas below. That shared list is what shows
        // a commit to have come after the last progress and before finished.
        store.events = &events;
        engine = new PackageEngine(executor, handler, store);
        // The engine is the context object, so the connection ends with it. The lambda works
        // through this, so a Harness has to stay where it was constructed.
        QObject::connect(engine, &PackageEngine::progressChanged, engine,
                         [this](double percent, const QString &type, const QString &message) {
                             // A whole number prints without decimals: 25.0 becomes "progress 25
                             // install Installing". Type and message are filled in by one arg()
                             // call, so a percent sign inside the first is not taken for a place
                             // marker. When both are empty the entry ends in two blanks, which
                             // downloadRun relies on.
                             events.append(QStringLiteral("progress %1 %2 %3").arg(percent).arg(type, message));
                         });
        QObject::connect(engine, &PackageEngine::packageStarted, engine,
                         [this](double percent, const QString &type, const QString &message, const QString &package) {
                             started.append(QStringLiteral("%1 %2 %3 %4").arg(percent).arg(type, message, package));
                         });
        QObject::connect(engine, &PackageEngine::finished, engine, [this] { events.append(QStringLiteral("finished")); });
        QObject::connect(engine, &PackageEngine::failed, engine,
                         [this](const QString &reason) { events.append(QStringLiteral("failed: ") + reason); });
    }
    // Runs before the members are destroyed, so the executor, handler and store still exist while
    // the engine goes. If the engine has deleted itself before, the QPointer is null and the
    // delete does nothing.
    ~Harness() { delete engine; }

    // With no events the index is -1, for which value() gives an empty string. QTRY_COMPARE can
    // therefore poll this from the start.
    QString lastEvent() const { return events.value(events.size() - 1); }
    QStringList progress() const { return events.filter(QStringLiteral("progress ")); }

    TestExecutor executor;
    TestFailureHandler handler;
    RecordingStore store;
    QStringList events;
    QStringList started; // packageStarted, apart from the events above
    QPointer<PackageEngine> engine;
};

// Works on a copy. It is meant for lists whose order depends on which of several parallel installs
// got ahead.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

QList<QPointer<PackageTask>> guard(const PackageTaskPlan &plan)
{
    // The guards have to be taken before install(): a run that ends inside that call may already
    // have deleted its tasks, and the plan's raw pointers would then dangle.
    QList<QPointer<PackageTask>> tasks;
    for (PackageTask *task : plan.tasks)
        tasks.append(task);
    return tasks;
}

// Runs the event loop (deferred deletes included) until the object is gone.
bool waitGone(const QPointer<QObject> &object)
{
    // The wait is bounded by five seconds, so an object that is not deleted makes the caller's
    // check fail and does not hang the test.
    QDeadlineTimer deadline(5000);
    while (object && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // processEvents() called straight from a test function leaves deferred deletes waiting,
        // because they belong to an outer event loop. Without this explicit delivery a
        // deleteLater() would have no effect here and the wait would run out.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return object.isNull();
}

// An empty list gives true as well, so the answer means something only for a plan that had tasks.
bool allGone(const QList<QPointer<PackageTask>> &tasks)
{
    return std::all_of(tasks.cbegin(), tasks.cend(), [](const QPointer<PackageTask> &task) { return task.isNull(); });
}

} // namespace

// QtTest runs the private slots in the order of their declaration, and a slot with the suffix
// _data supplies the rows of its namesake. Each test makes its own engine and store, so one test's
// transaction cannot show up in another.
class TestPackageEngine : public QObject
{
    Q_OBJECT

private slots:
    // Both rows share one list of expected events: the engine's reports may not depend on the
    // thread on which an install ends.
    void fourLocalPackages_data()
    {
        QTest::addColumn<Delivery>("installs");
        QTest::newRow("asynchronous installs") << Delivery::Asynchronous;
        QTest::newRow("installs on worker threads") << Delivery::WorkerThread;
    }

    void fourLocalPackages()
    {
        QFETCH(Delivery, installs);
        Harness h;
        h.executor.installDelivery = installs;
        // The packages of a layer take different times, 10 and 30 ms, so a is done while b still
        // works. If the second layer started then, c would report a start at 25 percent and not at
        // 50.
        h.executor.workMs = {{"a", 10}, {"b", 30}, {"c", 10}, {"d", 30}};
        // Two layers, a with b and c with d. The tasks come without a parent, so the engine has to
        // take them over; startWhileRunningIsIgnored checks that it does.
        PlanFixture fixture({kFour.mid(0, 2), kFour.mid(2)}, PlanFixture::TasksWithoutParent);

        h.engine->install(fixture.plan);
        // Seven entries: one for the download, four install steps of 25 percent, the commit and
        // finished.
        QTRY_COMPARE(h.events.size(), 7);
        QCOMPARE(h.events.mid(0, 5), (QStringList{
                                         "progress 100 download Downloading",
                                         "progress 25 install Installing",
                                         "progress 50 install Installing",
                                         "progress 75 install Installing",
                                         "progress 100 install Installing",
                                     }));
        // The commit's text follows the order in which the installs ended, which may vary between
        // runs. So the prefix is compared here and the sorted package list on the next line.
        QVERIFY(h.events.at(5).startsWith(QStringLiteral("commit ")));
        QCOMPARE(sorted(h.store.installed.first()), kFour);
        QCOMPARE(h.events.at(6), QStringLiteral("finished"));
        QVERIFY(!h.engine->isRunning());
        // Each package's start, with the percent done before it; unnamed packages by id.
        QCOMPARE(sorted(h.started), (QStringList{"0 install Installing a", "0 install Installing b",
                                                 "50 install Installing c", "50 install Installing d"}));
    }

    void skippedTaskCountsButIsNotCommitted()
    {
        // b fails, the handler answers Skip, and the run goes on. A skipped task moves the
        // progress like a successful one, which gives four steps of 25 percent, while the store
        // gets three packages.
        Harness h(Delivery::Asynchronous);
        h.executor.installErrors.insert(QStringLiteral("b"), QStringLiteral("broken"));
        h.handler.decision = FailureDecision::Skip;
        PlanFixture fixture({kFour}, PlanFixture::TasksWithoutParent);
        h.engine->install(fixture.plan);
        QTRY_COMPARE(h.lastEvent(), QStringLiteral("finished"));
        // mid(1) drops the download entry that comes first, so the list starts with the first
        // install step.
        QCOMPARE(h.progress().mid(1), (QStringList{
                                          "progress 25 install Installing",
                                          "progress 50 install Installing",
                                          "progress 75 install Installing",
                                          "progress 100 install Installing",
                                      }));
        QCOMPARE(h.store.installed, QList<QStringList>{(QStringList{"a", "c", "d"})});
    }

    // Tasks the scheduler leaves out (no task, no package) do not count: the run still
    // reaches 100 %.
    void tasksLeftOutDoNotCount()
    {
        Harness h(Delivery::Asynchronous);
        PlanFixture fixture({kFour.mid(0, 2)}, PlanFixture::TasksWithoutParent);
        // A task without a package and a null pointer join a and b. If they counted, two finished
        // packages would give 25 and 50 percent; left out, they give 50 and 100.
        fixture.plan.tasks.append(new PackageTask);
        fixture.plan.tasks.append(nullptr);
        // One call covers one message, so the pattern is registered twice, once per entry left
        // out. A registered message that does not come fails the test.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("without a package")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("without a package")));
        h.engine->install(fixture.plan);
        QTRY_COMPARE(h.lastEvent(), QStringLiteral("finished"));
        QCOMPARE(h.progress().mid(1), (QStringList{"progress 50 install Installing", "progress 100 install Installing"}));
    }

    // A real download batch that ends without an error but without one package's archive:
    // that package fails with a text, the run ends, and the released engine goes.
    void batchMissingAPackageFailsItAndEnds()
    {
        Instora::Test::registerLosingDownloader();
        QTemporaryDir root;
        PackageExecutor executor(root.path());
        TestFailureHandler handler(FailureDecision::Skip);
        RecordingStore store;
        QStringList events;
        store.events = &events;
        QPointer<PackageEngine> engine = new PackageEngine(executor, handler, store);
        QObject::connect(engine, &PackageEngine::finished, engine, [&] { events.append(QStringLiteral("finished")); });
        QObject::connect(engine, &PackageEngine::failed, engine,
                         [&](const QString &reason) { events.append(QStringLiteral("failed: ") + reason); });
        QObject owner;
        // The package belongs to owner and not to the engine, so the pointer kept in
        // handler.contexts can still be compared after the run.
        auto *lost = new Instora::PackageFormat::ArchivePackage(QStringLiteral("lost"), QStringLiteral("1.0"), &owner);
        lost->setDownloadUrl(QStringLiteral("lost:///lost.tar.gz"));
        PackageTaskPlan plan;
        plan.layerCount = 1;
        plan.tasks = {new PackageTask(lost, 0)};

        engine->install(plan);
        // A real batch is at work here, so the limit is 20 s in place of the macro's default of 5
        // s.
        QTRY_VERIFY_WITH_TIMEOUT(events.contains(QStringLiteral("finished")), 20000);
        // The handler is asked once about the lost archive. Its Skip is what lets the run reach
        // finished, though no package is left to install.
        QCOMPARE(handler.contexts.size(), 1);
        QCOMPARE(handler.contexts.first().package, lost);
        QCOMPARE(handler.contexts.first().message,
                 QStringLiteral("Cannot download package 'lost': the download ended without its archive"));
        engine->release();
        QVERIFY(waitGone(QPointer<QObject>(engine.data())));
    }

    // A refused commit ends in failed, and the packages stay in the transaction: the
    // next commit of the engine brings them again.
    void failedCommitKeepsTheTransaction()
    {
        Harness h(Delivery::Asynchronous);
        // One commit is refused and the following one goes through, so both outcomes can be seen
        // on the same engine.
        h.store.failures = 1;
        h.store.failWith = QStringLiteral("disk full");
        PlanFixture fixture({kFour.mid(0, 2)}, PlanFixture::TasksWithoutParent);
        h.engine->install(fixture.plan);
        QTRY_COMPARE(h.lastEvent(), QStringLiteral("failed: Failed to commit package transactions: disk full"));
        QVERIFY(!h.events.contains(QStringLiteral("finished")));
        QVERIFY(!h.engine->isRunning());

        // The second plan brings e alone. That a and b stand before it in the next commit can only
        // come from the transaction which the first run left open.
        PlanFixture next({{QStringLiteral("e")}}, PlanFixture::TasksWithoutParent);
        h.engine->install(next.plan);
        QTRY_COMPARE(h.lastEvent(), QStringLiteral("finished"));
        QCOMPARE(h.store.installed.last(), (QStringList{"a", "b", "e"}));
    }

    // The real journal: a commit writes it; one that cannot be written fails with its text.
    void commitToTheJournal()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A plain file named "file" makes "file/journal.json" impossible to create, because its
        // parent is not a folder. This also works for root, whom missing write permission would
        // not stop.
        QFile blocker(dir.filePath(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        for (const bool writable : {true, false}) {
            LocalDeviceInfo journal;
            const QString path = writable ? dir.filePath(QStringLiteral("journal.json"))
                                          : dir.filePath(QStringLiteral("file/journal.json"));
            journal.setFileName(path);
            TestExecutor executor(Delivery::Asynchronous);
            TestFailureHandler handler;
            QPointer<PackageEngine> engine = new PackageEngine(executor, handler, journal);
            QStringList ends;
            connect(engine, &PackageEngine::finished, engine, [&] { ends.append(QStringLiteral("finished")); });
            connect(engine, &PackageEngine::failed, engine, [&](const QString &reason) { ends.append(reason); });
            PlanFixture fixture({kFour.mid(0, 2)}, PlanFixture::TasksWithoutParent);
            for (PackageTask *task : fixture.plan.tasks)
                task->package()->setInstallPath(dir.filePath(QStringLiteral("root")));
            engine->install(fixture.plan);
            QTRY_COMPARE(ends.size(), 1);
            if (writable) {
                QCOMPARE(ends.first(), QStringLiteral("finished"));
                const QByteArray text = Instora::Test::readFile(path);
                // The search is for compact JSON, without a blank after the colon. A change in the
                // journal's layout would fail here even if its content stayed the same.
                QVERIFY(text.contains("\"packageId\":\"a\""));
                QVERIFY(text.contains("\"packageId\":\"b\""));
            } else {
                QVERIFY2(ends.first().startsWith(QStringLiteral("Failed to commit package transactions: ")),
                         qPrintable(ends.first()));
                QVERIFY(ends.first().contains(QStringLiteral("journal")));
            }
            engine->release();
            // The engine has to be gone before this pass ends, because the executor, handler and
            // journal it was given are destroyed with the loop body.
            QTRY_VERIFY(engine.isNull());
        }
    }

    // An install of no packages ends later, committed like any other (so that its
    // root's record completes); a download of none commits nothing.
    void emptyPlanFinishesLater()
    {
        Harness h;
        PackageTaskPlan empty;
        h.engine->install(empty);
        // Even with synchronous delivery nothing is reported inside install(). The engine counts
        // as running until the event loop has delivered the end.
        QVERIFY(h.events.isEmpty());
        QVERIFY(h.engine->isRunning());
        QTRY_COMPARE(h.events, (QStringList{"commit ", "finished"}));
        // One commit with no packages in it, as opposed to no commit at all: the expected list has
        // one entry, and that entry is empty.
        QCOMPARE(h.store.installed, QList<QStringList>{QStringList()});
        QCOMPARE(h.executor.downloadRequests, 0);

        Harness download;
        download.engine->download(empty);
        QTRY_COMPARE(download.events, QStringList{"finished"});
        QVERIFY(download.store.installed.isEmpty());
    }

    // A failure found before any work starts ends the run inside install().
    void failedBeforeInstallReturns()
    {
        Harness h;
        h.executor.installErrors.insert(QStringLiteral("a"), QStringLiteral("bad archive"));
        bool returned = false;
        bool failedInside = false;
        // returned is still false while install() runs, so failedInside becomes true only if the
        // signal comes from inside the call. A queued signal would find returned set.
        connect(h.engine, &PackageEngine::failed, this, [&] { failedInside = !returned; });
        PlanFixture fixture({kFour}, PlanFixture::TasksWithoutParent);
        h.engine->install(fixture.plan);
        returned = true;
        QVERIFY(failedInside);
        // b, c and d stand in the same layer as the failing a. A single entry shows that they do
        // not bring a second end of the run.
        QCOMPARE(h.events.filter(QStringLiteral("failed")), QStringList{"failed: bad archive"});
        QVERIFY(h.store.installed.isEmpty());
        // A finished that had been queued by mistake would arrive here, which gives its absence on
        // the next line a meaning.
        QCoreApplication::processEvents();
        QVERIFY(!h.events.contains(QStringLiteral("finished")));
    }

    void downloadRun_data()
    {
        QTest::addColumn<bool>("skipB");
        QTest::newRow("all downloaded") << false;
        QTest::newRow("one skipped") << true;
    }

    void downloadRun()
    {
        QFETCH(bool, skipB);
        Harness h(Delivery::Held);
        h.handler.decision = FailureDecision::Skip;
        PlanFixture fixture({{QStringLiteral("a")}, {QStringLiteral("b")}}, PlanFixture::TasksWithoutParent);
        h.engine->download(fixture.plan);
        // Half of the batch makes 50 percent. The download stays open until the test releases each
        // package by name, so the order b before a is fixed.
        h.executor.reportProgress(0.5);
        QVERIFY(h.executor.releaseDownload(QStringLiteral("b"), !skipB, QStringLiteral("404")));
        QVERIFY(h.executor.releaseDownload(QStringLiteral("a")));
        QStringList expected{"progress 50 download Downloading"};
        // A skip is reported at the percentage reached so far, with an empty type and message.
        // That gives "progress 50" followed by two blanks.
        if (skipB)
            expected << "progress 50  ";
        // A download run that had packages does commit, here with an empty list since nothing was
        // installed. emptyPlanFinishesLater shows that one without packages does not.
        expected << "progress 100 download Downloading"
                 << "commit " << "finished";
        QCOMPARE(h.events, expected);
        QVERIFY(h.executor.handedOver.isEmpty());
        QVERIFY(h.started.isEmpty());
    }

    // A second start while a run is under way neither resets the progress nor reports an
    // early end.
    void startWhileRunningIsIgnored()
    {
        Harness h;
        // The installs wait for the test. Once a is released the run stands at one of two, a point
        // at which a second start could do damage to the count.
        h.executor.installDelivery = Delivery::Held;
        PlanFixture fixture({kFour.mid(0, 2)}, PlanFixture::TasksWithoutParent);
        QPointer<PackageTask> task = fixture.plan.tasks.first();
        h.engine->install(fixture.plan);
        QVERIFY(h.executor.releaseInstall(QStringLiteral("a")));
        QTest::ignoreMessage(QtWarningMsg, "The package engine is already running a plan; the new start is ignored");
        // An empty plan is the telling case: on an idle engine it would lead to a finished that
        // processEvents() then delivers, while b is still being installed.
        h.engine->install(PackageTaskPlan());
        QCoreApplication::processEvents();
        QVERIFY(h.executor.releaseInstall(QStringLiteral("b")));
        QCOMPARE(h.progress().last(), QStringLiteral("progress 100 install Installing"));
        QCOMPARE(h.events.count(QStringLiteral("finished")), 1);
        QCOMPARE(task->parent(), h.engine.data());
    }

    // An abort while other installs still work on other threads; the caller releases the
    // engine at once, and it stays until the last of them has reported.
    void abortThenReleaseWaitsForLateInstalls()
    {
        TestExecutor executor(Delivery::WorkerThread);
        executor.installErrors.insert(QStringLiteral("a"), QStringLiteral("broken"));
        // a fails after 5 ms while the others work for 800 ms. This leaves time to look at the
        // engine between the abort and the last report.
        executor.workMs = {{"a", 5}, {"b", 800}, {"c", 800}, {"d", 800}};
        RecordingStore store;
        auto *handler = new TestFailureHandler(FailureDecision::Abort);
        QPointer<PackageEngine> engine = new PackageEngine(executor, *handler, store);
        handler->setParent(engine);
        QPointer<QObject> handlerGuard = handler;
        QPointer<Scheduler> scheduler = engine->findChild<Scheduler *>();
        QStringList failures;
        connect(engine, &PackageEngine::failed, engine, [&](const QString &reason) {
            failures.append(reason);
            // Called from inside the engine's own signal. The engine's code is still on the stack,
            // so release() may not delete it on the spot.
            engine->release();
        });
        PlanFixture fixture({kFour}, PlanFixture::TasksWithoutParent);
        const auto tasks = guard(fixture.plan);

        engine->install(fixture.plan);
        QTRY_COMPARE(failures, QStringList{"broken"});
        QCoreApplication::processEvents();
        QVERIFY(executor.inFlight() > 0);
        QVERIFY(engine);
        QVERIFY(scheduler);
        QVERIFY(!tasks.first().isNull());

        QVERIFY(executor.waitUntilIdle());
        // Nothing more is asked of the engine here: the release from the failed handler takes
        // effect once the late installs have reported.
        QTRY_VERIFY(engine.isNull());
        QVERIFY(scheduler.isNull());
        QVERIFY(handlerGuard.isNull());
        QVERIFY(allGone(tasks));
        QVERIFY(store.installed.isEmpty());
    }

    // Deleted outright (its parent going at shutdown) while installs still work: their
    // reports find nothing.
    void deletedWhileInstallsRun()
    {
        TestExecutor executor(Delivery::WorkerThread);
        // The download part ends inside install(), so both installs are already handed out when
        // that call returns and inFlight() can be compared with 2 at once.
        executor.downloadDelivery = Delivery::Synchronous;
        executor.workMs = {{"a", 100}, {"b", 150}};
        RecordingStore store;
        TestFailureHandler handler;
        auto *parent = new QObject;
        auto *engine = new PackageEngine(executor, handler, store, parent);
        PlanFixture fixture({kFour.mid(0, 2)}, PlanFixture::TasksWithoutParent);
        const auto tasks = guard(fixture.plan);
        engine->install(fixture.plan);
        QCOMPARE(executor.inFlight(), 2);
        // The engine goes with its parent while both installs are still busy. The tasks have to be
        // gone on the next line, without a turn of the event loop.
        delete parent;
        QVERIFY(allGone(tasks));
        QVERIFY(executor.waitUntilIdle());
        QVERIFY(store.installed.isEmpty());
    }

    void releaseBeforeTheEndWaitsForIt()
    {
        TestExecutor executor(Delivery::Asynchronous);
        RecordingStore store;
        TestFailureHandler handler;
        QPointer<PackageEngine> engine = new PackageEngine(executor, handler, store);
        int finished = 0;
        connect(engine, &PackageEngine::finished, this, [&] { ++finished; });
        PlanFixture fixture({kFour.mid(0, 2), kFour.mid(2)}, PlanFixture::TasksWithoutParent);
        const auto tasks = guard(fixture.plan);
        engine->install(fixture.plan);
        // During a run this is a request: the run still commits and emits finished, and the engine
        // deletes itself afterwards.
        engine->release();
        // Delivers deferred deletes that are already posted, so an engine which had asked for its
        // deletion too early would be gone at the next check.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(engine);
        QTRY_VERIFY(engine.isNull());
        QCOMPARE(finished, 1);
        QCOMPARE(store.installed.size(), 1);
        QVERIFY(allGone(tasks));

        // An engine that never ran goes at once.
        QPointer<PackageEngine> idle = new PackageEngine(executor, handler, store);
        idle->release();
        QTRY_VERIFY(idle.isNull());
    }

    // Many requests one after another, each releasing its engine when it ends: nothing of
    // them stays behind (the leak check at exit covers what the guards cannot see).
    void thousandRunsLeaveNothingBehind()
    {
        TestExecutor executor;
        RecordingStore store;
        QList<QPointer<QObject>> left;
        int ends = 0;
        for (int i = 0; i < 1000; ++i) {
            // The first four runs cover the combinations: 0 fails synchronously, 1 succeeds
            // asynchronously, 2 succeeds synchronously and 3 fails asynchronously.
            executor.installDelivery = i % 2 ? Delivery::Asynchronous : Delivery::Synchronous;
            // The executor is shared by the runs, so without this the error for b would stay in
            // place from the first run on.
            executor.installErrors.clear();
            if (i % 3 == 0)
                executor.installErrors.insert(QStringLiteral("b"), QStringLiteral("broken"));
            auto *handler = new TestFailureHandler(FailureDecision::Abort);
            auto *engine = new PackageEngine(executor, *handler, store);
            handler->setParent(engine);
            connect(engine, &PackageEngine::finished, engine, [engine, &ends] { ++ends; engine->release(); });
            connect(engine, &PackageEngine::failed, engine, [engine, &ends] { ++ends; engine->release(); });
            PlanFixture fixture({{QStringLiteral("a"), QStringLiteral("b")}, {QStringLiteral("c")}},
                                PlanFixture::TasksWithoutParent);
            QPointer<QObject> engineGuard = engine;
            left << engineGuard << handler << engine->findChild<Scheduler *>();
            for (PackageTask *task : fixture.plan.tasks)
                left << task;
            engine->install(fixture.plan);
            QVERIFY(waitGone(engineGuard));
        }
        QCOMPARE(ends, 1000);
        // Six guards per run: engine, handler, scheduler and three tasks. The count matters
        // because an empty list would pass the next check.
        QCOMPARE(left.size(), 6000);
        QVERIFY(std::all_of(left.cbegin(), left.cend(), [](const QPointer<QObject> &o) { return o.isNull(); }));
        QCOMPARE(executor.inFlight(), 0);
    }
};

INSTORA_TEST_MAIN(TestPackageEngine)
#include "tst_packageengine.moc"
