// Jobs driven by their controller without a service: the posted ends and their
// thresholds, progress per kind, cancel and pause by job type; and the value types that
// share one record between copies.

#include "client/job.h"
#include "client/packagereference.h"
#include "client/queryjobs.h"
#include "client/userprompt.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaProperty>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

using namespace Instora;
using Client::Job;
using Client::JobController;

namespace {

// Runs act and returns the signals that the job emits during it and in two turns of the event
// loop, in order, as text the data rows can compare. An end that is only posted shows up because
// the events are processed here, after act has returned.
QStringList signalsOf(Job *job, const std::function<void()> &act)
{
    QStringList names;
    // QVariant turns the status into its enumerator name, so the rows' "status:Finished" depends
    // on that spelling.
    QObject::connect(job, &Job::statusChanged, job, [&names](Job::Status status) {
        names << QStringLiteral("status:") + QVariant::fromValue(status).toString();
    });
    QObject::connect(job, &Job::message, job, [&names](const QString &t) { names << "message:" + t; });
    QObject::connect(job, &Job::finished, job, [&names] { names << QStringLiteral("finished"); });
    QObject::connect(job, &Job::failed, job, [&names] { names << QStringLiteral("failed"); });
    QObject::connect(job, &Job::canceled, job, [&names] { names << QStringLiteral("canceled"); });
    act();
    QCoreApplication::processEvents();
    // A second turn picks up what handlers in the first one may have queued, so a late extra
    // signal would also land in the list.
    QCoreApplication::processEvents();
    // The lambdas hold a reference to the local list and the job outlives this call, so they must
    // go before the return. This drops every connection from the job's signals, the caller's own
    // included.
    job->disconnect();
    return names;
}

} // namespace

class tst_Jobs : public QObject
{
    Q_OBJECT

private slots:
    // Each row sets the job's state before the end, the end asked for, and the exact signals in
    // order: message first, then the status, then the closing signal. A job that has already
    // finished must emit nothing more.
    void postedEnds_data()
    {
        QTest::addColumn<QString>("before"); // "", "canceling", "finished"
        QTest::addColumn<QString>("end");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("finish with a message") << "" << "finish:done"
                                               << QStringList{"message:done", "status:Finished", "finished"};
        QTest::newRow("finish without a message") << "" << "finish:" << QStringList{"status:Finished", "finished"};
        // A cancellation the service could not carry out: the call's own end is what happened.
        QTest::newRow("finish while canceling") << "canceling" << "finish:done"
                                                << QStringList{"message:done", "status:Finished", "finished"};
        QTest::newRow("fail while canceling") << "canceling" << "fail" << QStringList{"status:Failed", "failed"};
        QTest::newRow("cancel while canceling") << "canceling" << "cancel"
                                                << QStringList{"status:Canceled", "canceled"};
        QTest::newRow("fail after finished") << "finished" << "fail" << QStringList{};
        QTest::newRow("cancel after finished") << "finished" << "cancel" << QStringList{};
    }

    void postedEnds()
    {
        QFETCH(QString, before);
        QFETCH(QString, end);
        QFETCH(QStringList, expected);
        Client::PackageCommandJob job;
        // On the heap because the controller deletes itself after its end; a stack object would be
        // destroyed twice.
        auto *controller = new JobController(&job);
        controller->setStatus(Job::Status::Running);
        if (before == "canceling") {
            job.cancel();
            QCOMPARE(job.status(), Job::Status::Canceling);
        } else if (before == "finished") {
            // An end uses up its controller, so a second one finishes the job and leaves the first
            // free to try a late end. The null message keeps this step to a plain finish.
            JobController *first = new JobController(&job);
            first->finish(QString());
            QTRY_COMPARE(job.status(), Job::Status::Finished);
        }
        Client::Error seenInStatus;
        // Reads the error from inside the status signal, to prove that a listener there can
        // already see it.
        connect(&job, &Job::statusChanged, this, [&] { seenInStatus = job.error(); });
        QPointer<JobController> alive(controller);
        const QStringList names = signalsOf(&job, [&] {
            // "finish:" has 7 characters, so "finish:done" passes "done" and a bare "finish:"
            // passes an empty message, for which no message signal is expected.
            if (end.startsWith("finish:"))
                controller->finish(end.mid(7));
            else if (end == "fail")
                controller->fail(Client::Error(ClientIPC::ErrorCategory::ServiceConnection,
                                               ClientIPC::ErrorCode::SocketError, "lost"));
            else
                controller->cancel();
            // Still inside act, before any event is processed, so the old status must hold. A
            // failed check here leaves only the lambda, not the test.
            QCOMPARE(job.status(), before == "canceling" ? Job::Status::Canceling
                                   : before == "finished" ? Job::Status::Finished
                                                          : Job::Status::Running); // posted
        });
        QCOMPARE(names, expected);
        if (expected.contains("failed"))
            QCOMPARE(seenInStatus.code(), ClientIPC::ErrorCode::SocketError); // stored first
        QTRY_VERIFY(!alive); // the controller goes once it has posted the end
    }

    void progressIsDeduplicatedPerKind()
    {
        Job job;
        JobController controller(&job);
        QSignalSpy progress(&job, &Job::progressChanged);
        // Five calls must give three signals. With a kind starting at 0, the first 0 and the
        // repeated 50 change nothing, which leaves Install 50, Download 50 and Install 120.5.
        controller.setProgress(Job::ProgressType::Install, 0);
        controller.setProgress(Job::ProgressType::Install, 50);
        controller.setProgress(Job::ProgressType::Install, 50);
        controller.setProgress(Job::ProgressType::Download, 50);
        controller.setProgress(Job::ProgressType::Install, 120.5); // passed through as sent
        QCOMPARE(progress.size(), 3);
        QCOMPARE(progress.at(2).at(1).toDouble(), 120.5);
    }

    void cancelAndPauseByJobType()
    {
        Job plain;
        // The temporary controller is gone after this statement, yet the job stays Running: losing
        // a controller does not end a job.
        JobController(&plain).setStatus(Job::Status::Running);
        plain.cancel();
        plain.pause();
        QCOMPARE(plain.status(), Job::Status::Running);

        // A list job can be canceled but not paused, so pause and resume leave it Running.
        Client::PackageListJob list;
        JobController(&list).setStatus(Job::Status::Running);
        QVERIFY(list.isCancellable());
        list.pause();
        list.resume();
        QCOMPARE(list.status(), Job::Status::Running);
        // Created after the Running change, so it counts only what cancel causes; the second
        // cancel must add no signal.
        QSignalSpy changes(&list, &Job::statusChanged);
        list.cancel();
        list.cancel();
        QCOMPARE(list.status(), Job::Status::Canceling);
        QCOMPARE(changes.size(), 1);
    }

    void promptGoesWithItsJob()
    {
        // On the heap so that the test can delete it while the prompt is pending. The prompt gets
        // no parent here, so the QPointer turning null shows that the job's end took it along.
        auto *job = new Client::PackageCommandJob;
        JobController controller(job);
        QPointer<Client::UserPrompt> prompt(new Client::UserPrompt(
            Client::UserPrompt::Type::Text, "q", "t", "m", "", {""}, ""));
        QSignalSpy requested(job, &Job::userPromptRequested);
        QVERIFY(controller.setUserPrompt(prompt)); // the spy listens
        QCOMPARE(requested.size(), 1);
        delete job;
        QVERIFY(!prompt);
    }

    // Copies of references and filters share one record: a setter changes every copy.
    void valueTypesShareTheirRecord()
    {
        Client::PackageReference reference("tool", "1.0");
        Client::PackageReference copy = reference;
        // A copy is therefore no snapshot: the original reads "2.0" although only the copy was
        // set.
        copy.setVersion("2.0");
        QCOMPARE(reference.version(), QStringLiteral("2.0"));

        Client::PackageFilters filters;
        Client::PackageFilters other = filters;
        other.setVersion("3.1");
        // The version is stored under the key "packageVersion". A missing key gives the caller's
        // fallback, here 7, and an unset host OS reads as an empty string.
        QCOMPARE(filters.properties().value("packageVersion").toString(), QStringLiteral("3.1"));
        QCOMPARE(filters.property("absent", 7).toInt(), 7);
        QCOMPARE(filters.hostOs(), QString());
        QCOMPARE(Client::filtersToJson(nullptr), QJsonArray());
    }

    void errorThroughTheMetaObject()
    {
        const Client::Error error(ClientIPC::ErrorCategory::ServiceLifecycle,
                                  ClientIPC::ErrorCode::ServiceNotFound, "missing");
        Client::Error copy;
        QCOMPARE(copy.code(), ClientIPC::ErrorCode::None);
        QCOMPARE(copy.message(), QString());
        copy = error;
        const QMetaObject &meta = Client::Error::staticMetaObject;
        // Error is a gadget, not a QObject, so its properties are read through the static
        // meta-object. A misspelled name gives index -1 and an invalid variant, and the
        // comparisons below would then fail.
        const QVariant category = meta.property(meta.indexOfProperty("category")).readOnGadget(&copy);
        const QVariant code = meta.property(meta.indexOfProperty("code")).readOnGadget(&copy);
        QCOMPARE(category.value<ClientIPC::ErrorCategory>(), ClientIPC::ErrorCategory::ServiceLifecycle);
        QCOMPARE(code.value<ClientIPC::ErrorCode>(), ClientIPC::ErrorCode::ServiceNotFound);
        QCOMPARE(meta.property(meta.indexOfProperty("message")).readOnGadget(&copy).toString(),
                 QStringLiteral("missing"));
        // The source is not read again after the move; only the target has to carry the code.
        Client::Error moved = std::move(copy);
        QCOMPARE(moved.code(), ClientIPC::ErrorCode::ServiceNotFound);
    }
};

// The Q_OBJECT class is defined in this .cpp, so its moc output has to be included after it, or
// its meta-object would be missing at link time.
INSTORA_TEST_MAIN(tst_Jobs)
#include "tst_jobs.moc"
