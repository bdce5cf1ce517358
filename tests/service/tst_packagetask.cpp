/*
 * Checks how a package task holds its package, layer, state and attempt count, how a plan of tasks
 * lists its packages, and that an executor can be found by its interface name. Each slot builds
 * its own objects, so no state passes between tests. Most run in one thread; the queued-signal
 * test alone starts a second one and must stop it before returning.
 */
#include "servicetestdoubles.h"
#include "service/packagetask.h"
#include "testsupport.h"

#include <QSignalSpy>
#include <QThread>

using namespace Instora::Service;
using Instora::PackageFormat::ArchivePackage;
using Instora::PackageFormat::IPackage;

class TestPackageTask : public QObject
{
    Q_OBJECT

private slots:
    void freshTask()
    {
        PackageTask bare;
        QCOMPARE(bare.package(), nullptr);
        QCOMPARE(bare.layer(), 0);
        QCOMPARE(bare.state(), PackageTask::Pending);
        QCOMPARE(bare.attempts(), 0);

        ArchivePackage package(QStringLiteral("a"), QStringLiteral("1.0.0"));
        PackageTask task(&package, 3);
        QCOMPARE(task.package(), &package);
        QCOMPARE(task.layer(), 3);
        QCOMPARE(task.state(), PackageTask::Pending);
    }

    void stateSignalsOnlyChanges()
    {
        PackageTask task;
        QSignalSpy spy(&task, &PackageTask::stateChanged);
        // A new task is already Pending, so this call changes nothing and must stay silent.
        task.setState(PackageTask::Pending);
        QCOMPARE(spy.count(), 0);
        task.setState(PackageTask::Downloading);
        task.setState(PackageTask::Downloading);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).value<PackageTask::State>(), PackageTask::Downloading);
        // Going back to an earlier state still counts as a change: four calls so far, two signals.
        task.setState(PackageTask::Pending);
        QCOMPARE(spy.count(), 2);
        QCOMPARE(task.state(), PackageTask::Pending);
    }

    void attemptsCount()
    {
        PackageTask task;
        QCOMPARE(task.increaseAttempts(), 1);
        QCOMPARE(task.increaseAttempts(), 2);
        QCOMPARE(task.attempts(), 2);
    }

    void planPackagesSkipsEmptyTasks()
    {
        QObject owner;
        ArchivePackage a(QStringLiteral("a"), QString());
        ArchivePackage b(QStringLiteral("b"), QString());
        PackageTaskPlan plan;
        QVERIFY(plan.packages().isEmpty());
        // Four entries yield two packages: the null pointer and the task without a package are
        // both passed over, and the order a, b is kept.
        plan.tasks = {new PackageTask(&a, 0, &owner), nullptr, new PackageTask(&owner), new PackageTask(&b, 1, &owner)};
        plan.layerCount = 2;
        QCOMPARE(plan.packages(), (QList<IPackage *>{&a, &b}));

        // Copies share the tasks.
        const PackageTaskPlan copy = plan;
        QCOMPARE(copy.tasks.first(), plan.tasks.first());
    }

    // The state and the task pointer travel through queued signals to another thread.
    void stateTravelsQueued()
    {
        registerTaskTypes();
        QThread thread;
        QObject receiver;
        receiver.moveToThread(&thread);
        thread.start();
        PackageTask task;
        // Atomic because the receiver's thread writes it while this one polls; -1 marks that
        // nothing has arrived yet.
        std::atomic<int> seen{-1};
        connect(&task, &PackageTask::stateChanged, &receiver,
                [&](PackageTask::State state) { seen = int(state); }, Qt::QueuedConnection);
        task.setState(PackageTask::Installed);
        QTRY_COMPARE(seen.load(), int(PackageTask::Installed));
        // Lookup by name finds registered types only.
        QVERIFY(QMetaType::fromName("const Instora::Service::PackageTask*").isValid());
        // A QThread must not be destroyed while it runs, so the loop is ended and waited for.
        thread.quit();
        thread.wait();
    }

    void executorAnswersItsInterfaceName()
    {
        Instora::Test::TestExecutor executor;
        QObject *object = &executor;
        QVERIFY(object->qt_metacast("IExecutor"));
        // The cast must give the address of the IExecutor base, which can differ from that of the
        // QObject.
        QCOMPARE(qobject_cast<IExecutor *>(object), static_cast<IExecutor *>(&executor));
    }
};

INSTORA_TEST_MAIN(TestPackageTask)
#include "tst_packagetask.moc"
