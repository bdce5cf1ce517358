/*
 * Exercises the job life cycle, the data types that file tasks exchange, and the observer that
 * turns transferred bytes into rates and progress text. A recording job writes its hooks and
 * signals into one list owned by the test, so a test can compare the exact order of events. A
 * failing task runs on a pool thread to show what reaches the waiting side through a future. The
 * observer tests feed samples in and fire the sampling step themselves, which keeps their rates
 * independent of the clock.
 */
#include "core/error.h"
#include "core/filetask.h"
#include "core/job.h"
#include "testsupport.h"

#include <QPointer>
#include <QSignalSpy>
#include <QThreadPool>
#include <QTimerEvent>
#include <QtConcurrent>

using namespace Instora::Core;

namespace {

// Records what happens, in order, into a shared log.
class RecordingJob : public Job
{
    Q_OBJECT

public:
    // The log is borrowed and must outlive the job, so the tests declare it first. Both
    // connections are direct within one thread, so entries land in the order of emission.
    explicit RecordingJob(QStringList *log, QObject *parent = nullptr) : Job(parent), m_log(log)
    {
        connect(this, &Job::started, this, [this] { m_log->append("started"); });
        connect(this, &Job::finished, this, [this] { m_log->append("finished"); });
    }

    // When set, doCancel finishes the job itself with this error, as the download job does.
    QString cancelText;
    bool finishInsideStart = false;

protected:
    // Unless finishInsideStart is set, the job stays unfinished after this returns.
    void doStart() override
    {
        m_log->append("doStart");
        if (finishInsideStart)
            emitFinished();
    }
    // With an empty cancelText nothing finishes here, so the error and the "finished" entry must
    // then come from cancel() itself.
    void doCancel() override
    {
        m_log->append("doCancel");
        if (!cancelText.isEmpty())
            emitFinishedWithError(1, cancelText);
    }

private:
    QStringList *m_log;
};

// Both overrides are needed for the type to survive a future: the exception is stored through
// clone() and rethrown through raise(). With the inherited versions it would arrive as a plain
// TaskException.
class AuthenticationRequired : public TaskException
{
public:
    using TaskException::TaskException;
    void raise() const override { throw *this; }
    AuthenticationRequired *clone() const override { return new AuthenticationRequired(*this); }
};

// Delivers a result for the first item and then fails, naming the source of the last. The item
// list must not be empty, since first() and last() require an element.
class FailingFileTask : public AbstractFileTask
{
public:
    void doTask(QPromise<FileTaskResult> &promise) override
    {
        const QList<FileTaskItem> items = taskItems();
        promise.addResult(FileTaskResult(items.first().target(), QByteArray("\x01\x02", 2), items.first()));
        promise.setException(AuthenticationRequired(QStringLiteral("needs login for %1").arg(items.last().source())));
    }
};

// Drives the sampling by hand: the real timer runs at an interval the test never reaches.
class ManualObserver : public FileTaskObserver
{
public:
    // No event loop runs in the tests that use this class, so timerEvent is reached through tick()
    // alone.
    ManualObserver(int interval) : FileTaskObserver(QCryptographicHash::Sha512, interval) { }
    void tick()
    {
        QTimerEvent event(0);
        timerEvent(&event);
    }
};

// Typed as qint64 so that products such as 2 * MiB match the qint64 test columns, which accept no
// other integer type.
constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * 1024;

} // namespace

class TestJobs : public QObject
{
    Q_OBJECT

private slots:
    void initialState();
    void startReturnsBeforeWork();
    void finishInsideStart();
    void amounts();
    void cancelWithoutCapability();
    void cancelWithCapability();
    void cancelKeepsEarlierError();
    void autoDelete();
    void taskExceptionSubclassCrossesThreads();
    void taskData();
    void progressText_data();
    void progressText();
    void rateAndProgressValue();
    void checksum();
};

void TestJobs::initialState()
{
    QStringList log;
    RecordingJob job(&log);
    QCOMPARE(job.error(), 0);
    QCOMPARE(job.errorString(), QString());
    QCOMPARE(job.totalAmount(), 100u);
    QCOMPARE(job.processedAmount(), 0u);
    QCOMPARE(job.timeout(), -1);
    QVERIFY(job.autoDelete());
    QCOMPARE(job.capabilities(), Job::Capabilities());
    QCOMPARE(job.property("timeout").toInt(), -1);
    QVERIFY(job.setProperty("timeout", 5000));
    QCOMPARE(job.timeout(), 5000);
    // Lookup by name finds registered types only, so these lines prove the registration, not just
    // that the types exist.
    QVERIFY(QMetaType::fromName("Instora::Core::Job*").isValid());
    QVERIFY(QMetaType::fromName("Instora::Core::JobError").isValid());
}

void TestJobs::startReturnsBeforeWork()
{
    QStringList log;
    auto *job = new RecordingJob(&log);
    job->setAutoDelete(false);
    job->start();
    log.append("start returned");
    // Spins the event loop until the log matches. "started" comes after doStart has returned, not
    // before it.
    QTRY_COMPARE(log, (QStringList{"start returned", "doStart", "started"}));
    delete job;
}

void TestJobs::finishInsideStart()
{
    QStringList log;
    RecordingJob job(&log);
    // The job lives on the stack, so deleting itself after finishing would free memory it does not
    // own.
    job.setAutoDelete(false);
    job.finishInsideStart = true;
    job.start();
    // Finishing within doStart puts "finished" ahead of "started", an order that listeners have to
    // cope with.
    QTRY_COMPARE(log, (QStringList{"doStart", "finished", "started"}));
}

void TestJobs::amounts()
{
    QStringList log;
    RecordingJob job(&log);
    QSignalSpy progress(&job, &Job::progress);
    QSignalSpy total(&job, &Job::totalProgress);
    job.setTotalAmount(100);
    job.setTotalAmount(100);
    QCOMPARE(total.size(), 2); // always emitted
    // Zero is already the initial value, so no signal is due. Of the two later calls with 40 only
    // the first is a change, which makes one signal in total.
    job.setProcessedAmount(0);
    QCOMPARE(progress.size(), 0); // unchanged: nothing
    job.setTotalAmount(400);
    job.setProcessedAmount(40);
    job.setProcessedAmount(40);
    QCOMPARE(progress.size(), 1);
    QCOMPARE(progress.at(0).at(0).value<Job *>(), &job);
    QCOMPARE(progress.at(0).at(1).toULongLong(), 40u);
    QCOMPARE(progress.at(0).at(2).toULongLong(), 400u);
}

void TestJobs::cancelWithoutCapability()
{
    QStringList log;
    RecordingJob job(&log);
    job.setAutoDelete(false);
    // Must come before cancel(). It also acts as a check, because the test fails if the announced
    // message never appears.
    QTest::ignoreMessage(QtDebugMsg, "The current job cannot be canceled, missing \"Cancelable\" capability.");
    job.cancel();
    QCOMPARE(log, QStringList());
    QCOMPARE(job.error(), 0);
}

void TestJobs::cancelWithCapability()
{
    QStringList log;
    RecordingJob job(&log);
    job.setAutoDelete(false);
    job.setCapabilities(Job::Cancelable);
    job.cancel();
    // Compared without waiting: cancel() runs doCancel and emits finished before it returns. As
    // doCancel set no error, the job gets code 1 and the text "Canceled".
    QCOMPARE(log, (QStringList{"doCancel", "finished"}));
    QCOMPARE(job.error(), 1);
    QCOMPARE(job.errorString(), QString("Canceled"));
}

void TestJobs::cancelKeepsEarlierError()
{
    QStringList log;
    RecordingJob job(&log);
    job.setAutoDelete(false);
    job.setCapabilities(Job::Cancelable);
    job.cancelText = "Download canceled.";
    job.cancel();
    // finished twice: once from doCancel, once from cancel itself.
    QCOMPARE(log, (QStringList{"doCancel", "finished", "finished"}));
    QCOMPARE(job.error(), 1);
    QCOMPARE(job.errorString(), QString("Download canceled."));
}

void TestJobs::autoDelete()
{
    QStringList log;
    QPointer<RecordingJob> deleted = new RecordingJob(&log);
    deleted->setCapabilities(Job::Cancelable);
    deleted->cancelText = "twice";
    deleted->cancel(); // two finished, two deferred deletes: still one clean deletion
    QVERIFY(deleted); // valid until control returns to the event loop
    QTRY_VERIFY(!deleted);

    QPointer<RecordingJob> kept = new RecordingJob(&log);
    kept->setAutoDelete(false);
    kept->emitFinishedWithError(7, "failed");
    // Delivers pending deferred deletes at once, and the short wait gives any later one a chance
    // to strike before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(20);
    QVERIFY(kept);
    QCOMPARE(kept->error(), 7);
    delete kept;
}

void TestJobs::taskExceptionSubclassCrossesThreads()
{
    FailingFileTask task;
    task.setTaskItems({FileTaskItem("https://a/x", "/t/x"), FileTaskItem("https://a/y", "/t/y")});
    QFuture<FileTaskResult> future = QtConcurrent::run(QThreadPool::globalInstance(),
                                                       [&task](QPromise<FileTaskResult> &promise) {
                                                           task.doTask(promise);
                                                       });
    bool caughtSubclass = false;
    try {
        // Rethrows the stored exception once the task has ended, so results() is not reached here.
        // The wait also keeps the task, captured by reference, alive for as long as the pool
        // thread uses it.
        future.waitForFinished();
        future.results();
    } catch (const AuthenticationRequired &e) {
        caughtSubclass = true;
        QCOMPARE(e.message(), QString("needs login for https://a/y"));
    } catch (const TaskException &) {
        QFAIL("caught only as the base class");
    }
    // Without this flag the test would also pass if nothing were thrown.
    QVERIFY(caughtSubclass);
    QVERIFY(QMetaType::fromName("Instora::Core::TaskException").isValid());
    QVERIFY(QMetaType::fromName("Instora::Core::FileTaskResult").isValid());
}

void TestJobs::taskData()
{
    const FileTaskItem empty;
    QCOMPARE(empty.source(), QString());
    QCOMPARE(empty.target(), QString());
    QVERIFY(!empty.roleValue(0).isValid());

    FileTaskItem item("https://h/f.tar.gz", "/cache/f.tar.gz");
    item.setRoleValue(0, "abcd");
    FileTaskItem copy = item;
    copy.setRoleValue(5, "pkg"); // the copy detaches
    QVERIFY(!item.roleValue(5).isValid());

    const FileTaskResult result("/cache/f.tar.gz", "\xff", item);
    // Sorted so that the comparison does not depend on the order in which roles() lists them.
    QList<int> roles = result.roles();
    std::sort(roles.begin(), roles.end());
    QCOMPARE(roles, (QList<int>{0, 1, 3}));
    QCOMPARE(result.roleValue(1).value<FileTaskItem>().roleValue(0).toString(), QString("abcd"));

    AbstractFileTask *task = new FailingFileTask;
    task->setTaskItems({item, copy});
    QCOMPARE(task->taskItems().size(), 2);
    QCOMPARE(task->taskItems().at(1).roleValue(5).toString(), QString("pkg"));
    // Setting replaces the list instead of appending to it, so an empty list clears the two items.
    task->setTaskItems({});
    QVERIFY(task->taskItems().isEmpty());
    delete task;
}

void TestJobs::progressText_data()
{
    QTest::addColumn<qint64>("transferred");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("rate"); // bytes per second fed through one 1000 ms sample
    QTest::addColumn<QString>("text");

    QTest::newRow("shared unit cut") << 3 * MiB / 2 << 3 * MiB << 512 * KiB
                                     << "1.50 of 3.00 MB (512.00 KB/sec) - 3 second(s) remaining.";
    // 3072 - 500 = 2572 KB are left, and at 512 KB/sec that is 5.02 seconds, shown as 5.
    QTest::newRow("different units") << 500 * KiB << 3 * MiB << 512 * KiB
                                     << "500.00 KB of 3.00 MB (512.00 KB/sec) - 5 second(s) remaining.";
    QTest::newRow("nothing known") << qint64(0) << qint64(0) << qint64(0)
                                   << "(0.00 bytes/sec) - unknown time remaining.";
    QTest::newRow("received only") << 2 * KiB << qint64(0) << qint64(100)
                                   << "2.00 KB received. (100.00 bytes/sec) - unknown time remaining.";
    QTest::newRow("no rate") << MiB << 2 * MiB << qint64(0)
                             << "1.00 of 2.00 MB (0.00 bytes/sec) - unknown time remaining.";
    // 3725 seconds are 1 hour, 2 minutes and 5 seconds; the text stops after two units and drops
    // the 5 seconds.
    QTest::newRow("hour and minutes") << qint64(0) << qint64(3725) << qint64(1)
                                      << "0.00 bytes of 3.64 KB (1.00 bytes/sec) - 1 hour(s), 2 minute(s) remaining.";
    // 172830 seconds are 2 days and 30 seconds. The zero hours and minutes are left out and do not
    // use up one of the two units.
    QTest::newRow("days and seconds") << qint64(0) << qint64(2 * 86400 + 30) << qint64(1)
                                      << "0.00 bytes of 168.78 KB (1.00 bytes/sec) - 2 day(s), 30 second(s) remaining.";
    // With nothing left to transfer and a known rate, the text still says 1 second, not 0.
    QTest::newRow("all done") << MiB << MiB << KiB << "1.00 of 1.00 MB (1.00 KB/sec) - 1 second(s) remaining.";
}

void TestJobs::progressText()
{
    QFETCH(qint64, transferred);
    QFETCH(qint64, total);
    QFETCH(qint64, rate);
    QFETCH(QString, text);
    ManualObserver observer(1000); // one sample per second: the sample is the rate
    observer.setBytesToTransfer(total);
    observer.setBytesTransfered(transferred);
    observer.addSample(rate);
    observer.tick();
    QCOMPARE(observer.bytesPerSecond(), rate);
    QCOMPARE(observer.progressText(), text);
}

void TestJobs::rateAndProgressValue()
{
    ManualObserver observer(100);
    observer.addSample(1000);
    observer.tick();
    // 1000 bytes in 100 ms make 10000 per second, so a lone sample is averaged over the one
    // interval seen, not over a full window.
    QCOMPARE(observer.bytesPerSecond(), 10000);
    for (int i = 0; i < 59; ++i) {
        // Together with the first sample, the nine huge ones make up the ten oldest intervals. If
        // even one still counted, the average would be far above 5000.
        observer.addSample(i < 9 ? 999999 : 500);
        observer.tick();
    }
    // 60 intervals: only the last 50 (all 500 bytes) count.
    QCOMPARE(observer.bytesPerSecond(), 5000);
    observer.tick(); // an empty interval
    // The empty interval pushes out one sample of 500, leaving 49 * 500 / 50 = 490 bytes per 100
    // ms.
    QCOMPARE(observer.bytesPerSecond(), 4900);

    QCOMPARE(observer.progressValue(), 0);
    observer.setBytesToTransfer(200);
    observer.setBytesTransfered(100);
    QCOMPARE(observer.progressValue(), 50);
    observer.setBytesTransfered(200);
    QCOMPARE(observer.progressValue(), 100);
    observer.setBytesTransfered(201);
    // More bytes than announced give 0, not a value above 100.
    QCOMPARE(observer.progressValue(), 0);
}

void TestJobs::checksum()
{
    FileTaskObserver observer(QCryptographicHash::Sha512);
    observer.addCheckSumData("abc");
    QCOMPARE(observer.checkSum(), QCryptographicHash::hash("abc", QCryptographicHash::Sha512));
    observer.resetCheckSumData();
    observer.addCheckSumData("x");
    // Equal to the hash of "x" alone, so the reset dropped the earlier "abc".
    QCOMPARE(observer.checkSum(), QCryptographicHash::hash("x", QCryptographicHash::Sha512));
    QVERIFY(!observer.downloadFinished());
    // Checksum data does not count as transferred bytes; the two are fed separately.
    QCOMPARE(observer.bytesTransfered(), 0);
}

INSTORA_TEST_MAIN(TestJobs)
#include "tst_jobs.moc"
