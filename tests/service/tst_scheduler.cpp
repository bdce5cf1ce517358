/*
 * Runs a Scheduler against a test executor and a test failure handler and checks which state
 * changes, progress values and end signals come out, and in what order. A test builds a plan of
 * layered tasks, hands it to startInstall or startDownload, and then either lets the executor
 * report by itself or releases held downloads and installs one by one. The Harness logs what the
 * scheduler emits, while the executor logs what it was asked to do, so the tests can compare both
 * sides. Held reports are what make the in-between states observable: a release call drives the
 * scheduler one step, and the checks after it describe that step.
 */
#include "servicetestdoubles.h"
#include "service/scheduler.h"
#include "testsupport.h"

#include <QRegularExpression>
#include <QSignalSpy>

using namespace Instora::Service;
using Instora::PackageFormat::ArchivePackage;
using Instora::Test::PlanFixture;
using Instora::Test::TestExecutor;
using Instora::Test::TestFailureHandler;
using Delivery = Instora::Test::TestExecutor::Delivery;

namespace {

// A scheduler over the test executor and failure handler, with everything it reports.
struct Harness
{
    // The members are already built when this body runs, so the signals can be connected here. The
    // lambdas write into this object, which is why the harness has to stay where it was
    // constructed.
    explicit Harness(Delivery delivery = Delivery::Synchronous) : executor(delivery)
    {
        // An entry reads "a Installed": package id, a space, state name. Tests search for these
        // exact strings. The lambda dereferences the task's package, so it relies on the scheduler
        // reporting only tasks that have one.
        QObject::connect(&scheduler, &Scheduler::taskStateChanged, &scheduler, [this](const PackageTask *task) {
            states.append(task->package()->id() + QLatin1Char(' ') + Instora::Test::stateName(task->state()));
        });
        QObject::connect(&scheduler, &Scheduler::downloadProgress, &scheduler,
                         [this](double fraction) { progress.append(fraction); });
        // Keeps the length of the executor's log at the moment of the signal. If it still equals
        // the log's length later, nothing was logged after the end.
        QObject::connect(&scheduler, &Scheduler::finished, &scheduler, [this] {
            ++finished;
            eventsAtFinish = executor.events.size();
        });
        QObject::connect(&scheduler, &Scheduler::aborted, &scheduler,
                         [this](const QString &reason) { aborted.append(reason); });
    }

    // The position of a state change in the order the scheduler reported them.
    qsizetype at(const QString &entry) const { return states.indexOf(entry); }

    // The order of these three members matters: the scheduler takes the executor and the handler
    // by reference, so both must be constructed before it and destroyed after it.
    TestExecutor executor;
    TestFailureHandler handler;
    Scheduler scheduler{executor, handler};
    QStringList states;
    QList<double> progress;
    int finished = 0;
    // Starts at -1 so that a run that never finished cannot be confused with one that finished
    // before the executor logged anything.
    qsizetype eventsAtFinish = -1;
    QStringList aborted;
};

// The reason expected from an aborted run when the failure itself came without a message.
const QString kUserAborted = QStringLiteral("User aborted package transaction");

} // namespace

// Qt Test runs each private slot as a test; a slot ending in _data runs first and supplies the
// rows its partner fetches by column name. Each test builds its own Harness, so no state passes
// from one test or row to the next.
class TestScheduler : public QObject
{
    Q_OBJECT

private slots:
    void startWhileRunningChangesNothing_data()
    {
        QTest::addColumn<Delivery>("delivery");
        QTest::newRow("synchronous") << Delivery::Synchronous;
        QTest::newRow("asynchronous") << Delivery::Asynchronous;
    }

    // Keeps one run open, tries to start it again and to start another plan, and expects both
    // calls to leave the states, the executor's log and the layer counts as they were.
    void startWhileRunningChangesNothing()
    {
        QFETCH(Delivery, delivery);
        Harness h(delivery);
        // With b's archive missing, layer 0 cannot complete, so the run is certain to be still
        // open when the second start comes.
        h.executor.heldDownloads = {QStringLiteral("b")};
        PlanFixture fixture({{QStringLiteral("a"), QStringLiteral("b")}, {QStringLiteral("c")}});
        PlanFixture other({{QStringLiteral("x")}});

        h.scheduler.startInstall(fixture.plan);
        // The asynchronous row reports through the event loop, so the state has to be waited for;
        // in the synchronous row it is reached at once.
        QTRY_COMPARE(fixture.task(QStringLiteral("a"))->state(), PackageTask::Installed);
        QVERIFY(h.scheduler.isRunning());
        // Copies taken after a has settled and while b is held: from here on, a difference can
        // only come from the extra start calls.
        const QStringList states = h.states;
        const QStringList events = h.executor.events;

        h.scheduler.startInstall(fixture.plan);
        // The second attempt differs in both plan and kind of run, so neither may replace what is
        // running.
        h.scheduler.startDownload(other.plan);
        // Lets queued work be delivered first; otherwise a wrongly accepted start could go
        // unnoticed in the asynchronous row.
        QCoreApplication::processEvents();
        QCOMPARE(h.states, states);
        QCOMPARE(h.executor.events, events);
        // The one request belongs to the first start, which asks for all archives of the plan in a
        // single call.
        QCOMPARE(h.executor.downloadRequests, 1);
        QCOMPARE(other.task(QStringLiteral("x"))->state(), PackageTask::Pending);
        // Layer 0 still counts a and b. Had the other plan been taken over, its single task x
        // would make this 1.
        QCOMPARE(h.scheduler.tasksInLayer(0), 2);

        // Releasing b lets the original run reach its end, which shows that it is still intact
        // after the ignored calls.
        QVERIFY(h.executor.releaseDownload(QStringLiteral("b")));
        QTRY_COMPARE(h.finished, 1);
    }

    // Archives that are already local: all reported inside the start call.
    void localArchives_data()
    {
        QTest::addColumn<Delivery>("installs");
        QTest::addColumn<bool>("skipB");
        QTest::newRow("synchronous installs") << Delivery::Synchronous << false;
        QTest::newRow("asynchronous installs") << Delivery::Asynchronous << false;
        QTest::newRow("asynchronous, one skipped") << Delivery::Asynchronous << true;
    }

    // Downloads report inside startInstall in all rows, and only the delivery of installs varies.
    // The checks before the first wait therefore describe what the start call alone has done.
    void localArchives()
    {
        QFETCH(Delivery, installs);
        QFETCH(bool, skipB);
        Harness h;
        h.executor.installDelivery = installs;
        // The failing install of b is answered with Skip, so b ends as Skipped and must still let
        // layer 1 start.
        if (skipB) {
            h.executor.installErrors.insert(QStringLiteral("b"), QStringLiteral("broken"));
            h.handler.decision = FailureDecision::Skip;
        }
        PlanFixture fixture({{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}, {QStringLiteral("d")}});

        h.scheduler.startInstall(fixture.plan);
        for (const char *id : {"a", "b", "c", "d"})
            QVERIFY2(h.at(QString::fromLatin1(id) + QStringLiteral(" Downloaded")) >= 0, id);
        // One value for the whole run, although four archives arrived. The same check after the
        // end shows that installs add no progress of their own.
        QCOMPARE(h.progress, QList<double>{1.0});
        QCOMPARE(h.executor.downloadRequests, 1);
        // Only the first three entries are compared, because with synchronous installs d has
        // already been handed over as well by now.
        QCOMPARE(h.executor.handedOver.mid(0, 3), (QStringList{"a", "b", "c"}));
        // No asynchronous install has reported back yet, so layer 0 is incomplete and d must still
        // be waiting.
        if (installs == Delivery::Asynchronous)
            QCOMPARE(h.executor.handedOver.size(), 3);

        QTRY_COMPARE(h.finished, 1);
        QCOMPARE(h.executor.handedOver, (QStringList{"a", "b", "c", "d"}));
        // Positions in the state log stand for time: each task of layer 0 must have its final
        // entry, Installed or Skipped, before d's Installing entry.
        const qsizetype dStarts = h.at(QStringLiteral("d Installing"));
        QVERIFY(h.at(QStringLiteral("a Installed")) < dStarts);
        QVERIFY(h.at(QStringLiteral("c Installed")) < dStarts);
        QVERIFY(h.at(skipB ? QStringLiteral("b Skipped") : QStringLiteral("b Installed")) < dStarts);
        QCOMPARE(fixture.task(QStringLiteral("d"))->state(), PackageTask::Installed);
        QCOMPARE(h.progress, QList<double>{1.0});
        QVERIFY(h.aborted.isEmpty());
        QVERIFY(!h.scheduler.isRunning());
    }

    // Holds all reports and releases them one at a time, to show that a layer 0 task is installed
    // as soon as its own archive is there, while layer 1 needs the whole layer below it.
    void layerZeroStartsWhileOthersDownload()
    {
        Harness h(Delivery::Held);
        PlanFixture fixture({{QStringLiteral("a"), QStringLiteral("b")}, {QStringLiteral("c")}});
        h.scheduler.startInstall(fixture.plan);
        // Tasks of all layers enter Downloading at the start; layers restrict the installs, not
        // the downloads.
        for (PackageTask *task : fixture.plan.tasks)
            QCOMPARE(task->state(), PackageTask::Downloading);
        QVERIFY(h.executor.handedOver.isEmpty());

        QVERIFY(h.executor.releaseDownload(QStringLiteral("a")));
        // The hand-over happens inside the release call, without waiting for b's archive.
        QCOMPARE(h.executor.handedOver, QStringList{"a"});
        QCOMPARE(fixture.task(QStringLiteral("b"))->state(), PackageTask::Downloading);

        // Layer 1 waits for layer 0 even with its archive present.
        QVERIFY(h.executor.releaseDownload(QStringLiteral("c")));
        QCOMPARE(fixture.task(QStringLiteral("c"))->state(), PackageTask::Downloaded);
        QCOMPARE(h.executor.handedOver, QStringList{"a"});
        // Two of three archives have arrived and still no progress is reported; the 1.0 comes with
        // the last one, b.
        QVERIFY(h.progress.isEmpty());

        QVERIFY(h.executor.releaseDownload(QStringLiteral("b")));
        QCOMPARE(h.progress, QList<double>{1.0});
        QCOMPARE(h.executor.handedOver, (QStringList{"a", "b"}));
        QVERIFY(h.executor.releaseInstall(QStringLiteral("a")));
        // One of two tasks in layer 0 is done, so c, whose archive is ready, stays back and the
        // hand-over count remains 2.
        QCOMPARE(h.scheduler.completedInLayer(0), 1);
        QCOMPARE(h.executor.handedOver.size(), 2);
        QVERIFY(h.executor.releaseInstall(QStringLiteral("b")));
        // The second completion fills layer 0, and c is handed over in the same call.
        QCOMPARE(h.executor.handedOver, (QStringList{"a", "b", "c"}));
        QCOMPARE(h.finished, 0);
        QVERIFY(h.executor.releaseInstall(QStringLiteral("c")));
        QCOMPARE(h.finished, 1);
        QCOMPARE(h.scheduler.completedInLayer(1), 1);
        QCOMPARE(h.scheduler.outstandingCalls(), 0);
    }

    void failureWhileOthersRun_data()
    {
        QTest::addColumn<FailureDecision>("decision");
        QTest::addColumn<QString>("message");
        QTest::newRow("skip") << FailureDecision::Skip << QStringLiteral("disk full");
        QTest::newRow("abort") << FailureDecision::Abort << QStringLiteral("disk full");
        // A null message makes the abort reason fall back to kUserAborted, while the failure
        // context still carries the empty text.
        QTest::newRow("abort without a message") << FailureDecision::Abort << QString();
        // A number cast to the enum stands in for an answer the scheduler does not recognise; the
        // checks expect the same result as for Abort.
        QTest::newRow("unknown decision aborts") << static_cast<FailureDecision>(7) << QStringLiteral("x");
    }

    // Fails b's install while a and c are installing and e is still downloading, and keeps the
    // question to the handler open. The checks cover the time before the answer, then the skip
    // path or the abort path.
    void failureWhileOthersRun()
    {
        QFETCH(FailureDecision, decision);
        QFETCH(QString, message);
        Harness h;
        h.executor.installDelivery = Delivery::Held;
        h.executor.heldDownloads = {QStringLiteral("e")};
        // The handler keeps the question instead of answering within the call, which gives the
        // test room to report other results before the decision.
        h.handler.hold = true;
        PlanFixture fixture(
            {{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("e")}, {QStringLiteral("d")}});

        h.scheduler.startInstall(fixture.plan);
        // e is in layer 0 too but has no archive yet, so only three of its four tasks are handed
        // over.
        QCOMPARE(h.executor.handedOver, (QStringList{"a", "b", "c"}));

        QVERIFY(h.executor.releaseInstall(QStringLiteral("b"), false, message));
        QVERIFY(h.handler.hasQuestion());
        QCOMPARE(h.handler.contexts.size(), 1);
        // A copy, so the checks below do not depend on the handler's list staying unchanged.
        const FailureContext context = h.handler.contexts.first();
        QCOMPARE(context.package, fixture.package(QStringLiteral("b")));
        QCOMPARE(context.type, FailureType::InstallFailure);
        QCOMPARE(context.message, message);
        QCOMPARE(context.attempts, 1);
        // The failed task keeps its state until the decision; only the answer moves it on.
        QCOMPARE(fixture.task(QStringLiteral("b"))->state(), PackageTask::Installing);

        // Completions still count while the decision is pending; nothing new starts.
        QVERIFY(h.executor.releaseInstall(QStringLiteral("a")));
        QCOMPARE(fixture.task(QStringLiteral("a"))->state(), PackageTask::Installed);
        QCOMPARE(h.scheduler.completedInLayer(0), 1);
        // e could be installed now, as its archive is there and its layer is the current one. Only
        // the open question holds it back, hence still three hand-overs.
        QVERIFY(h.executor.releaseDownload(QStringLiteral("e")));
        QCOMPARE(fixture.task(QStringLiteral("e"))->state(), PackageTask::Downloaded);
        QCOMPARE(h.executor.handedOver.size(), 3);

        QVERIFY(h.handler.answer(decision));
        if (decision == FailureDecision::Skip) {
            QCOMPARE(fixture.task(QStringLiteral("b"))->state(), PackageTask::Skipped);
            // A skipped task counts as completed: a installed and b skipped make 2 of the 4 tasks
            // in layer 0.
            QCOMPARE(h.scheduler.completedInLayer(0), 2);
            // The answer itself resumes the run, so e is handed over before answer returns.
            QCOMPARE(h.executor.handedOver, (QStringList{"a", "b", "c", "e"}));
            // c and e bring layer 0 to 4 of 4. Only then is d handed over, so its release would
            // fail if the layer had been left incomplete.
            QVERIFY(h.executor.releaseInstall(QStringLiteral("c")));
            QVERIFY(h.executor.releaseInstall(QStringLiteral("e")));
            QVERIFY(h.executor.releaseInstall(QStringLiteral("d")));
            QCOMPARE(h.finished, 1);
            QVERIFY(h.aborted.isEmpty());
            return;
        }

        QCOMPARE(h.aborted, QStringList{message.isEmpty() ? kUserAborted : message});
        QVERIFY(!h.scheduler.isRunning());
        const QStringList states = h.states;
        // c was already with the executor when the run was aborted. The abort does not recall it,
        // so one call remains outstanding.
        QCOMPARE(h.scheduler.outstandingCalls(), 1);
        // The late success is only counted off, from 1 to 0. c stays Installing, and neither a
        // state change nor a second end signal follows.
        QVERIFY(h.executor.releaseInstall(QStringLiteral("c")));
        QCOMPARE(h.states, states);
        QCOMPARE(fixture.task(QStringLiteral("c"))->state(), PackageTask::Installing);
        QCOMPARE(h.executor.handedOver.size(), 3);
        QCOMPARE(h.finished, 0);
        QCOMPARE(h.aborted.size(), 1);
        QCOMPARE(h.scheduler.outstandingCalls(), 0);
        // The question was used up by the first answer, so there is nothing left to answer.
        QVERIFY(!h.handler.answer(FailureDecision::Skip));
    }

    void skipOfLastOutstandingTaskFinishes_data()
    {
        QTest::addColumn<bool>("downloadRun");
        QTest::addColumn<bool>("downloadFails");
        QTest::newRow("install fails") << false << false;
        QTest::newRow("download fails in an install run") << false << true;
        QTest::newRow("download fails in a download run") << true << true;
    }

    // Makes b the last open task of the run and lets it fail. Skipping it has to trigger the end
    // of the run, just as a success would.
    void skipOfLastOutstandingTaskFinishes()
    {
        QFETCH(bool, downloadRun);
        QFETCH(bool, downloadFails);
        Harness h;
        h.handler.decision = FailureDecision::Skip;
        // Task a goes through completely inside the start call, so the run then waits for b alone.
        h.executor.heldDownloads = {QStringLiteral("b")};
        PlanFixture fixture({{QStringLiteral("a")}, {QStringLiteral("b")}});
        if (downloadFails)
            h.executor.downloadErrors.insert(QStringLiteral("b"), QStringLiteral("404"));
        else
            h.executor.installErrors.insert(QStringLiteral("b"), QStringLiteral("broken"));

        downloadRun ? h.scheduler.startDownload(fixture.plan) : h.scheduler.startInstall(fixture.plan);
        QCOMPARE(h.finished, 0);
        // In the install row this one call covers b's download, its failing install, the Skip
        // answer and the end of the run, since all of these are delivered synchronously.
        QVERIFY(h.executor.releaseDownload(QStringLiteral("b"), !downloadFails, QStringLiteral("404")));
        QCOMPARE(fixture.task(QStringLiteral("b"))->state(), PackageTask::Skipped);
        QCOMPARE(h.finished, 1);
        // The final 1.0 is due even when the last download failed and was skipped.
        QCOMPARE(h.progress, QList<double>{1.0});
        QCOMPARE(h.handler.contexts.first().type,
                 downloadFails ? FailureType::DownloadFailure : FailureType::InstallFailure);
        QCOMPARE(h.scheduler.completedInLayer(1), 1);
        QVERIFY(h.aborted.isEmpty());
    }

    // Reports a download for a package that is in no plan, and expects a warning and no other
    // effect.
    void unknownPackageReportIsOnlyLogged()
    {
        Harness h(Delivery::Held);
        PlanFixture fixture({{QStringLiteral("a")}});
        ArchivePackage stranger(QStringLiteral("stranger"), QStringLiteral("2.0.0"));
        h.scheduler.startInstall(fixture.plan);
        const QStringList states = h.states;

        // Turns any warning into a failure, apart from the one announced on the next line, which
        // in turn must appear for the test to pass.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        QTest::ignoreMessage(QtWarningMsg, "Received download completion for unknown package stranger");
        h.executor.reportForeign(&stranger);
        QCOMPARE(h.states, states);
        QVERIFY(h.progress.isEmpty());
        QCOMPARE(h.finished, 0);
        QVERIFY(h.executor.handedOver.isEmpty());
        // The open call is a's download. Counting the stranger's report against it would bring
        // this to 0 too early.
        QCOMPARE(h.scheduler.outstandingCalls(), 1);
        QVERIFY(h.scheduler.isRunning());
    }

    void downloadRun_data()
    {
        QTest::addColumn<Delivery>("delivery");
        QTest::newRow("synchronous") << Delivery::Synchronous;
        QTest::newRow("asynchronous") << Delivery::Asynchronous;
    }

    // In a download run, a task is complete once it is downloaded: the layer counts fill up and
    // the run finishes without a single install being handed over.
    void downloadRun()
    {
        QFETCH(Delivery, delivery);
        Harness h(delivery);
        PlanFixture fixture({{QStringLiteral("a"), QStringLiteral("b")}, {QStringLiteral("c")}});
        h.scheduler.startDownload(fixture.plan);
        QTRY_COMPARE(h.finished, 1);
        QCOMPARE(h.scheduler.completedInLayer(0), 2);
        QCOMPARE(h.scheduler.completedInLayer(1), 1);
        QVERIFY(h.executor.handedOver.isEmpty());
        // The end follows the last report.
        QCOMPARE(h.executor.events.last(), QStringLiteral("downloaded c"));
        // Compares the log length at the finished signal with the length now; they are equal only
        // if the last download was logged before the signal and nothing after it.
        QCOMPARE(h.eventsAtFinish, h.executor.events.size());
        QCOMPARE(h.progress, QList<double>{1.0});
        for (PackageTask *task : fixture.plan.tasks)
            QCOMPARE(task->state(), PackageTask::Downloaded);
    }

    // Fractions reported by the executor are passed on unchanged and in order. The download of a
    // is never released, so no closing 1.0 gets mixed in.
    void progressPassesThrough()
    {
        Harness h(Delivery::Held);
        PlanFixture fixture({{QStringLiteral("a")}});
        h.scheduler.startDownload(fixture.plan);
        h.executor.reportProgress(0.25);
        h.executor.reportProgress(0.5);
        QCOMPARE(h.progress, (QList<double>{0.25, 0.5}));
    }

    // Layers outside the plan's range count like any other, null tasks and tasks without
    // a package are left out.
    void oddTasksStayInBounds()
    {
        Harness h(Delivery::Asynchronous);
        // Parent of the tasks, which it deletes at the end of the test; the packages live on the
        // stack.
        QObject owner;
        ArchivePackage a(QStringLiteral("a"), QString()), b(QStringLiteral("b"), QString()),
            c(QStringLiteral("c"), QString()), d(QStringLiteral("d"), QString());
        PackageTaskPlan plan;
        // The plan claims two layers, while its tasks name -1, 0, 1 and 7, so a container sized by
        // this count would be overrun at both ends.
        plan.layerCount = 2;
        plan.tasks = {new PackageTask(&a, 0, &owner), new PackageTask(&b, -1, &owner), nullptr,
                      new PackageTask(&owner), new PackageTask(&c, 1, &owner), new PackageTask(&d, 7, &owner)};
        // An expected message covers one occurrence, so two are needed: one for the null entry and
        // one for the task without a package.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("without a package")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("without a package")));
        h.scheduler.startInstall(plan);
        QTRY_COMPARE(h.finished, 1);
        QCOMPARE(h.scheduler.tasksInLayer(0), 1);
        QCOMPARE(h.scheduler.tasksInLayer(1), 1);
        QCOMPARE(h.scheduler.tasksInLayer(7), 1);
        // A layer that no task names counts 0 instead of being an error.
        QCOMPARE(h.scheduler.tasksInLayer(5), 0);
        QCOMPARE(h.scheduler.completedInLayer(-1), 1);
        // Installs follow the claimed layers, b (-1), a (0), c (1), d (7), whereas the download
        // request below keeps the plan's order, a b c d.
        QVERIFY(h.at(QStringLiteral("b Installed")) < h.at(QStringLiteral("a Installing")));
        QVERIFY(h.at(QStringLiteral("c Installed")) < h.at(QStringLiteral("d Installing")));
        QVERIFY(h.at(QStringLiteral("a Installed")) < h.at(QStringLiteral("c Installing")));
        QCOMPARE(h.executor.downloadRequests, 1);
        QCOMPARE(h.executor.events.first(), QStringLiteral("download a b c d"));
    }

    // The order comes from the layers the tasks claim, whatever the plan's layer count
    // says: no task is handed over before every task of a lower claimed layer finished.
    void claimedLayersOrderTheRun_data()
    {
        QTest::addColumn<int>("layerCount");
        QTest::addColumn<QList<int>>("layers"); // of the tasks t0, t1, ... in plan order
        QTest::newRow("layer count 0") << 0 << QList<int>{0, 0, 1, 2};
        QTest::newRow("layer count too small") << 1 << QList<int>{0, 1, 1, 2, 2};
        // Sorted by claimed layer, this must run t3 (-2), then t2 and t4 (-1), then t1 (0), then
        // t0 (1), although the plan lists t0 first.
        QTest::newRow("negative layers") << 2 << QList<int>{1, 0, -1, -2, -1};
        // The unused numbers between 0, 4 and 9 must not stall the run: t1 and t4 go first, then
        // t2 and t3, then t0.
        QTest::newRow("gaps between layers") << 10 << QList<int>{9, 0, 4, 4, 0};
    }
    void claimedLayersOrderTheRun()
    {
        QFETCH(int, layerCount);
        QFETCH(QList<int>, layers);
        Harness h(Delivery::WorkerThread);
        QObject owner;
        PackageTaskPlan plan;
        plan.layerCount = layerCount;
        for (qsizetype i = 0; i < layers.size(); ++i) {
            auto *package = new ArchivePackage(QStringLiteral("t%1").arg(i), QString(), &owner);
            plan.tasks.append(new PackageTask(package, layers.at(i), &owner));
        }
        h.scheduler.startInstall(plan);
        // A longer limit than the default of the try macros.
        QTRY_COMPARE_WITH_TIMEOUT(h.finished, 1, 20000);
        QVERIFY(h.aborted.isEmpty());
        for (qsizetype i = 0; i < layers.size(); ++i) {
            // "install t1" marks the hand-over and "installed t1" the end. The list search
            // compares whole entries, so the one is not mistaken for the other.
            const qsizetype started = h.executor.events.indexOf(QStringLiteral("install t%1").arg(i));
            QVERIFY(started >= 0);
            for (qsizetype j = 0; j < layers.size(); ++j) {
                // Tasks of the same layer may overlap, so only pairs in which j has the lower
                // layer are compared.
                if (layers.at(j) >= layers.at(i))
                    continue;
                const qsizetype done = h.executor.events.indexOf(QStringLiteral("installed t%1").arg(j));
                QVERIFY2(done >= 0 && done < started,
                         qPrintable(QStringLiteral("t%1 (layer %2) started before t%3 (layer %4) finished: %5")
                                        .arg(QString::number(i), QString::number(layers.at(i)), QString::number(j),
                                             QString::number(layers.at(j)), h.executor.events.join(u", "))));
            }
        }
        for (const int layer : layers)
            QCOMPARE(h.scheduler.completedInLayer(layer), h.scheduler.tasksInLayer(layer));
    }

    // With nothing to do, the run finishes inside the start call and the executor is not asked for
    // anything.
    void planWithoutUsableTasksFinishes()
    {
        Harness h;
        PackageTaskPlan plan;
        h.scheduler.startInstall(plan);
        QCOMPARE(h.finished, 1);
        QCOMPARE(h.executor.downloadRequests, 0);
        QVERIFY(!h.scheduler.isRunning());
    }

    // An executor job may report its end twice, a handler may answer twice: only the
    // first report counts.
    void repeatedReportsActOnce_data()
    {
        QTest::addColumn<bool>("withFailure");
        QTest::newRow("successes") << false;
        QTest::newRow("a skipped failure") << true;
    }

    // Makes both doubles repeat their reports. A report counted twice would show up as an extra
    // completion, an extra state entry or a wrong number of outstanding calls.
    void repeatedReportsActOnce()
    {
        QFETCH(bool, withFailure);
        Harness h;
        h.executor.reportTwice = true;
        h.handler.answerTwice = true;
        h.handler.decision = FailureDecision::Skip;
        if (withFailure)
            h.executor.installErrors.insert(QStringLiteral("b"), QStringLiteral("broken"));
        PlanFixture fixture({{QStringLiteral("a"), QStringLiteral("b")}, {QStringLiteral("c")}});
        h.scheduler.startInstall(fixture.plan);
        QCOMPARE(h.finished, 1);
        QCOMPARE(h.progress, QList<double>{1.0});
        QCOMPARE(h.scheduler.completedInLayer(0), 2);
        QCOMPARE(h.scheduler.completedInLayer(1), 1);
        QCOMPARE(h.handler.contexts.size(), withFailure ? 1 : 0);
        QCOMPARE(h.states.count(QStringLiteral("a Installed")), 1);
        // Layer 0's last report arrives twice as well; acting on both would start c a second time.
        QCOMPARE(h.states.count(QStringLiteral("c Installing")), 1);
        QCOMPARE(h.scheduler.outstandingCalls(), 0);
    }

    // An aborted run's install that reports after a new run started touches nothing.
    void lateReportOfAnAbortedRun()
    {
        // Aborts a run while one of its installs is still held, starts a second run on the same
        // scheduler, and then lets the old install report.
        Harness h;
        h.executor.installDelivery = Delivery::Held;
        PlanFixture first({{QStringLiteral("a"), QStringLiteral("b")}});
        PlanFixture second({{QStringLiteral("x")}});
        h.scheduler.startInstall(first.plan);
        QVERIFY(h.executor.releaseInstall(QStringLiteral("b"), false, QStringLiteral("broken")));
        QCOMPARE(h.aborted, QStringList{"broken"});

        // Holding x's download keeps the second run open while the old report comes in.
        h.executor.downloadDelivery = Delivery::Held;
        h.scheduler.startInstall(second.plan);
        QVERIFY(h.scheduler.isRunning());
        // The count spans both runs: a's install from the aborted run and x's download from the
        // new one.
        QCOMPARE(h.scheduler.outstandingCalls(), 2);
        const QStringList states = h.states;
        QVERIFY(h.executor.releaseInstall(QStringLiteral("a")));
        QCOMPARE(h.states, states);
        // a keeps the state it had at the abort, and the second run goes on to finish normally.
        QCOMPARE(first.task(QStringLiteral("a"))->state(), PackageTask::Installing);
        QCOMPARE(h.scheduler.outstandingCalls(), 1);
        QVERIFY(h.scheduler.isRunning());
        QVERIFY(h.executor.releaseDownload(QStringLiteral("x")));
        QVERIFY(h.executor.releaseInstall(QStringLiteral("x")));
        QCOMPARE(h.finished, 1);
    }

    // Retry only sets the task back; nothing runs it again (see the scheduler).
    void retrySetsTheTaskBack()
    {
        // After the answer the task is Pending, and the executor has seen one hand-over. The run
        // is neither finished nor aborted, so the scheduler still counts as running.
        Harness h;
        h.handler.decision = FailureDecision::Retry;
        h.executor.installErrors.insert(QStringLiteral("a"), QStringLiteral("busy"));
        PlanFixture fixture({{QStringLiteral("a")}});
        h.scheduler.startInstall(fixture.plan);
        QCOMPARE(fixture.task(QStringLiteral("a"))->state(), PackageTask::Pending);
        QCOMPARE(h.handler.contexts.size(), 1);
        QCOMPARE(h.executor.handedOver.size(), 1);
        QCOMPARE(h.finished, 0);
        QVERIFY(h.aborted.isEmpty());
        QVERIFY(h.scheduler.isRunning());
    }
};

// The moc include that follows is needed because the Q_OBJECT class is defined in this .cpp and
// not in a header.
INSTORA_TEST_MAIN(TestScheduler)
#include "tst_scheduler.moc"
