// The packages API against a scripted service: what each call sends, how its job is
// driven from the answers, progress, messages and questions, one call at a time per
// object, cancelling, and what is read from results.

#include "client/packages.h"
#include "client/userprompt.h"
#include "clientkit.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

using namespace Instora;
using namespace Instora::Test;
using Client::Job;
using Client::PackageReference;
using Client::PackageRequestOptions;
using ClientIPC::ErrorCategory;
using ClientIPC::ErrorCode;
using ClientIPC::JsonRPCMessage;
using PackageFormat::LaunchDirective;

namespace {

// JSON written with single quotes, which keeps the texts below readable.
QByteArray J(const char *text)
{
    // Replaces each single quote, so the texts cannot contain an apostrophe: {'id':'a'} becomes
    // {"id":"a"}.
    return QByteArray(text).replace('\'', '"');
}

// Text that is not valid JSON, or whose top level is not an object, gives an empty object without
// any error. A typing mistake in an expected text would therefore compare as {}.
QJsonObject parse(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// Records the job's signals as one ordered list of names.
struct SignalLog
{
    // Signals sent before the log exists are not recorded. The connections write through this, so
    // the log has to stay where it was built; a copy would receive nothing more.
    explicit SignalLog(Job *job)
    {
        // The variant turns the enum value into its key, which gives entries such as
        // "status:Failed".
        QObject::connect(job, &Job::statusChanged, job, [this](Job::Status status) {
            names << QStringLiteral("status:") + QVariant::fromValue(status).toString();
        });
        QObject::connect(job, &Job::message, job, [this](const QString &text) { names << "message:" + text; });
        QObject::connect(job, &Job::finished, job, [this] { names << QStringLiteral("finished"); });
        QObject::connect(job, &Job::failed, job, [this] { names << QStringLiteral("failed"); });
        QObject::connect(job, &Job::canceled, job, [this] { names << QStringLiteral("canceled"); });
    }
    QStringList names;
};

// The packages object is built on the session before the constructor body connects it to the fake
// service.
struct PackagesFixture : FakeServiceSession
{
    PackagesFixture() : packages(session) { QVERIFY(connect()); }
    // The newest request of the method as the service received it.
    JsonRPCMessage request(const QString &method) { return service.waitForRequest(method); }
    // As a member of the derived struct it is destroyed before the session in the base, which it
    // refers to.
    Client::Packages packages;
};

} // namespace

class tst_Packages : public QObject
{
    Q_OBJECT

private slots:
    // The call column picks a branch in paramsOnTheWire(), so a new row needs a branch with the
    // same text; without one nothing is sent and the wait for the request finds nothing.
    void paramsOnTheWire_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QByteArray>("params");
        QTest::newRow("empty version keeps its @") << "installNoVersion" << "packages/install"
                                                   << QByteArray(J("{'packages':['tool@']}"));
        // An empty package list is left out altogether and not sent as an empty array.
        QTest::newRow("nothing to send") << "installNothing" << "packages/install" << QByteArray("{}");
        // The branch for this row also sets a time-out of 100 ms, which must not appear in the
        // parameters of a command.
        QTest::newRow("answers only, in order")
            << "installAnswers" << "packages/install"
            << QByteArray(J("{'answers':[{'id':'eula','replyChoice':'Accept'},{'id':'tos','replyChoice':'Agree'}]}"));
        // Written with escaped quotes and not through J(), which would also change an apostrophe
        // in the name of the current folder.
        QTest::newRow("relative vendor configuration made absolute")
            << "createOffline" << "packages/create-offline"
            << QByteArray("{\"packages\":[\"a@1.0\",\"b@2.0\"],\"vendorConfig\":\"")
                   + QDir::current().absoluteFilePath("conf/vendorconfig.json").toUtf8() + "\"}";
        QTest::newRow("the install's own folder")
            << "installFolder" << "packages/install" << QByteArray(J("{'installationPath':'/srv/tools','packages':['tool@1']}"));
        // The branch sets 2500 ms, yet the package list is all that goes out; the same value does
        // travel with the requirements query below.
        QTest::newRow("commands send no time-out") << "installTimeout" << "packages/install"
                                                   << QByteArray(J("{'packages':['tool@1']}"));
        QTest::newRow("purge with defaults") << "purge" << "packages/purge" << QByteArray("{}");
        // The package goes out as an object with id and version, not as the "id@version" text of
        // the other calls, and the version is present even when it is empty.
        QTest::newRow("info sends an object") << "info" << "packages/info"
                                              << QByteArray(J("{'package':{'id':'tool','version':''}}"));
        QTest::newRow("requirements of nothing") << "requirements" << "packages/requirements"
                                                 << QByteArray("{}");
        // The time-out travels as a string inside an array of options. The branch also sets a
        // licence answer and a vendor configuration, and neither is sent with this query.
        QTest::newRow("queries send a positive time-out")
            << "requirementsTimeout" << "packages/requirements"
            << QByteArray(J("{'packages':['tool@1'],'options':[{'timeout':'2500'}]}"));
        // The branch passes -5 and a null filter pointer: the options are left out, but the
        // filters array is sent, empty.
        QTest::newRow("no time-out at zero or below") << "searchNegative" << "packages/search"
                                                      << QByteArray(J("{'filters':[]}"));
        // The branch sets version, module, level and hostOs in that order; they come out sorted by
        // key as hostOs, level, module and packageVersion. The level stays a number, and the
        // compiler set to an empty text is missing.
        QTest::newRow("filters as one-member objects in key order")
            << "listFilters" << "packages/list"
            << QByteArray(J("{'filters':[{'hostOs':'linux'},{'level':3},{'module':'core'},{'packageVersion':'2.0'}]}"));
        QTest::newRow("updates take filters too") << "updates" << "packages/updates"
                                                  << QByteArray(J("{'filters':[{'author':'Orvo'}]}"));
    }

    // Makes the one call its row names, waits until the fake service has received the request, and
    // compares the parameters as they arrived there.
    void paramsOnTheWire()
    {
        QFETCH(QString, call);
        QFETCH(QString, method);
        QFETCH(QByteArray, params);
        PackagesFixture fixture;
        Client::Packages &packages = fixture.packages;
        PackageRequestOptions options;
        Client::PackageFilters filters;
        if (call == "installNoVersion") {
            packages.install({PackageReference("tool", "")});
        } else if (call == "installNothing") {
            packages.install({});
        } else if (call == "installAnswers") {
            options.licenseAnswers = {{"eula", "Accept"}, {"tos", "Agree"}};
            options.setTimeoutMs(100);
            packages.install({}, options);
        } else if (call == "createOffline") {
            options.setVendorConfigPath("conf/vendorconfig.json");
            packages.createOffline({PackageReference("a", "1.0"), PackageReference("b", "2.0")}, options);
        } else if (call == "installFolder") {
            options.setInstallationPath("/srv/tools");
            packages.install({PackageReference("tool", "1")}, options);
        } else if (call == "installTimeout") {
            options.setTimeoutMs(2500);
            packages.install({PackageReference("tool", "1")}, options);
        } else if (call == "purge") {
            packages.purge();
        } else if (call == "info") {
            packages.showPackageInfo(PackageReference::create("tool"));
        } else if (call == "requirements") {
            packages.fetchRequirements();
        } else if (call == "requirementsTimeout") {
            options.setTimeoutMs(2500);
            options.licenseAnswers = {{"eula", "Accept"}};
            options.setVendorConfigPath("x.json");
            packages.fetchRequirements({PackageReference("tool", "1")}, options);
        } else if (call == "searchNegative") {
            options.setTimeoutMs(-5);
            packages.searchAvailablePackages(nullptr, options);
        } else if (call == "listFilters") {
            filters.setVersion("2.0");
            filters.setModule("core");
            filters.setProperty("level", 3);
            filters.setHostOs("linux");
            filters.setCompiler(""); // the same as not set
            // The copy is just read back to show that it carries the values; the call below uses
            // the original.
            Client::PackageFilters copy = filters;
            QCOMPARE(copy.version(), QStringLiteral("2.0"));
            packages.listInstalledPackages(&filters);
        } else if (call == "updates") {
            filters.setAuthor("Orvo");
            packages.listAvailableUpdates(&filters);
        }
        const JsonRPCMessage sent = fixture.request(method);
        // QJsonObject keeps its members sorted by key, so the order of members in the expected
        // texts does not matter. The order inside arrays does, which is what the rows about
        // answers and filters depend on.
        QCOMPARE(QJsonDocument(sent.params().toObject()).toJson(QJsonDocument::Compact),
                 QJsonDocument(parse(params)).toJson(QJsonDocument::Compact));
        // Request ids are lower-case UUIDs without braces. QUuid::toString() adds braces by
        // default, and the anchored pattern would refuse them.
        const QRegularExpression uuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
        QVERIFY(uuid.match(sent.id()).hasMatch());
    }

    // A call made while another is running still returns a job, never null, and that job reports
    // the refusal through its signals. The first call must not notice any of this.
    void secondCallFailsWhileFirstGoesOn()
    {
        PackagesFixture fixture;
        Client::PackageCommandJob *first = fixture.packages.install({});
        const QString firstId = fixture.request("packages/install").id();
        Client::PackageListJob *second = fixture.packages.listInstalledPackages();
        SignalLog log(second);
        // The refused job starts out as Running and fails later from the event loop. This gives
        // the caller time to connect to its signals after the call has returned.
        QCOMPARE(second->status(), Job::Status::Running);
        QCOMPARE(log.names, QStringList()); // nothing before the event loop
        QSignalSpy failed(second, &Job::failed);
        QVERIFY(failed.wait(5000));
        // The status changes before failed is emitted, so a handler of failed already reads the
        // final status.
        QCOMPARE(log.names, (QStringList{"status:Failed", "failed"}));
        QCOMPARE(second->error().category(), ErrorCategory::ServiceConnection);
        QCOMPARE(second->error().code(), ErrorCode::InvalidState);
        QCOMPARE(second->error().message(), QStringLiteral("Concurrent package operations are not supported"));
        QVERIFY(second->result() == nullptr);
        // The refusal is made in the client: no request for the second call has reached the
        // service.
        QCOMPARE(fixture.service.requests("packages/list").size(), 0);

        QCOMPARE(first->status(), Job::Status::Running);
        QSignalSpy finished(first, &Job::finished);
        // The answer is matched by request id, so the first job finishes as if the second call had
        // never been made.
        fixture.service.reply(firstId, QJsonObject{{"message", "ok"}});
        QVERIFY(finished.wait(5000));
        // Free again.
        fixture.packages.listInstalledPackages();
        // The request reaches the service only when the object has accepted the call, so receiving
        // it shows that the finished job no longer blocks.
        QVERIFY(!fixture.request("packages/list").id().isEmpty());
    }

    // A finished install: launch entries in array order, read as the service wrote them,
    // then message, status and finished in this order.
    void finishedCommandJob()
    {
        PackagesFixture fixture;
        // Registered before install() so that the request finds its answer waiting. The launch
        // array mixes a later order number first, a type with a capital letter, a number among the
        // arguments and an element that is no object.
        fixture.service.answer(
            "packages/install",
            parse(J("{'message':'Installed 2 packages','launch':[ {'order':2,'uri':'file:///opt/x/readme.html','type':'link'}, {'order':1,'uri':'/opt/x/bin/tool','type':'Link','args':['--first',5]}, 'not an object']}")));
        Client::PackageCommandJob *job = fixture.packages.install({});
        SignalLog log(job);
        QList<LaunchDirective> atFinish;
        // Reads the entries inside the handler, because a front end does the same: they have to be
        // complete by the time finished is emitted.
        connect(job, &Job::finished, this, [&] { atFinish = job->launchDirectives(); });
        QSignalSpy finished(job, &Job::finished);
        QVERIFY(finished.wait(5000));
        QCOMPARE(log.names, (QStringList{"message:Installed 2 packages", "status:Finished", "finished"}));
        // Three elements give three entries; the element that is no object is not skipped.
        QCOMPARE(atFinish.size(), 3);
        // The entry with order 2 stays in front of the one with order 1. Whoever runs the entries
        // has to sort them.
        QCOMPARE(atFinish.at(0).order, 2);
        QCOMPARE(atFinish.at(0).type, LaunchDirective::Type::Link);
        QCOMPARE(atFinish.at(0).uri, QStringLiteral("file:///opt/x/readme.html"));
        QCOMPARE(atFinish.at(1).order, 1);
        // The type is compared with its case: "link" is read as Link above, while "Link" with a
        // capital gives Executable.
        QCOMPARE(atFinish.at(1).type, LaunchDirective::Type::Executable);
        // The number 5 becomes an empty text and keeps its place, so the positions of the
        // arguments do not shift.
        QCOMPARE(atFinish.at(1).args, (QStringList{"--first", ""}));
        // An element that is no object is read as a default directive.
        QCOMPARE(atFinish.at(2), LaunchDirective());
    }

    // Sends a series of notifications for one running call and checks at the end which of them
    // became signals. Repeated percentages, empty texts and empty package names must stay silent.
    void progressAndMessages()
    {
        PackagesFixture fixture;
        Client::PackageCommandJob *job = fixture.packages.install({});
        const QString id = fixture.request("packages/install").id();
        QList<QPair<Job::ProgressType, double>> progress;
        QStringList messages;
        connect(job, &Job::progressChanged, this,
                [&](Job::ProgressType type, double percent) { progress.append({type, percent}); });
        connect(job, &Job::message, this, [&](const QString &text) { messages << text; });
        QStringList started;
        connect(job, &Job::packageStarted, this, [&](const QString &name) { started << name; });
        // Adds the id of the install request to a copy of the parameters; this id is what ties a
        // notification to the running job.
        const auto send = [&](const char *method, const QJsonObject &params) {
            QJsonObject withId = params;
            withId.insert("id", id);
            fixture.service.notify(method, withId);
        };
        // The text inside a progress notification is not passed on as a message: "Downloading" and
        // "Installing" are both missing from the messages expected at the end.
        send("service/progress", {{"type", "download"}, {"progress", 40}, {"message", "Downloading"}});
        send("service/progress", {{"type", "download"}, {"progress", 40}});
        send("service/progress", {{"type", "install"}, {"progress", 0}});
        // A package's start: the same percent again, with the package named.
        send("service/progress", {{"type", "install"}, {"progress", 0}, {"message", "Installing"}, {"package", "Demo Runtime"}});
        send("service/progress", {{"type", "install"}, {"progress", 50}});
        // The difference to 50 is about 1e-13 and does not count as a change, so no progress is
        // signalled. The package name still announces a start, and its markup is handed on
        // unaltered.
        send("service/progress", {{"type", "install"}, {"progress", 50.0000000000001}, {"package", "Demo <b>Tools</b>"}});
        send("service/progress", {{"type", "install"}, {"progress", 50}, {"package", ""}});
        // Neither signal may follow: a package named in a message notification is not a start, and
        // an empty text is not a message.
        send("service/message", {{"message", ""}, {"package", "not a start"}});
        // A percentage that is not a number gives no progress signal.
        send("service/progress", {{"type", "query"}, {"progress", "x"}});
        send("service/progress", {{"progress", 50}}); // no type: download
        send("service/message", {{"message", ""}});
        send("service/message", {{"message", "Tools copied"}});
        // Sent last on the same connection, so the notifications before it have been handled when
        // the job finishes. An answer without a message adds none to the list.
        fixture.service.reply(id, QJsonObject());
        QSignalSpy finished(job, &Job::finished);
        QVERIFY(finished.wait(5000));
        using P = QPair<Job::ProgressType, double>;
        // Of the percentages sent, download 40 counts once and install 0 not at all. Install 50
        // counts once although three notifications carry it or nearly so. The notification without
        // a type moves download from 40 to 50, so the last value is kept for each type separately.
        QCOMPARE(progress, (QList<P>{{Job::ProgressType::Download, 40},
                                     {Job::ProgressType::Install, 50},
                                     {Job::ProgressType::Download, 50}}));
        QCOMPARE(messages, QStringList{"Tools copied"});
        QCOMPARE(started, (QStringList{"Demo Runtime", "Demo <b>Tools</b>"}));
    }

    // How a cancelled call ends is what the service says: Canceled when nothing of it goes
    // on; otherwise (it stops at its next safe point, or runs a step that cannot be
    // stopped to its end) the service's word as a message, then the call's own answer.
    // An answer that came before the service's word on the cancellation is what happened.
    void cancel_data()
    {
        // Picks who is asked to cancel: the job through its own slot, or the packages object. Both
        // have to lead to the same request and the same signals.
        QTest::addColumn<bool>("throughJob");
        QTest::addColumn<QString>("order");      // "answer first" or "cancel first"
        QTest::addColumn<QJsonObject>("cancelResult");
        QTest::addColumn<bool>("answerIsError");
        QTest::addColumn<QStringList>("expected");
        // An empty result is how the service says that nothing of the call goes on.
        const QJsonObject nothing;
        // Both this and the next value carry "running" and a text. The job then shows the text as
        // a message and goes on waiting for the answer of the call itself.
        const QJsonObject stopping{{"running", "stopping"}, {"message", "Stopping at the next safe point."}};
        const QJsonObject continues{{"running", "continues"}, {"message", "That step goes on."}};
        QTest::newRow("nothing goes on, through the packages object")
            << false << "cancel first" << nothing << false
            << QStringList{"status:Canceling", "status:Canceled", "canceled"};
        QTest::newRow("nothing goes on, through the job's own slot")
            << true << "cancel first" << nothing << false
            << QStringList{"status:Canceling", "status:Canceled", "canceled"};
        // The service has already answered the install, so the job ends as Finished with that
        // result although the cancellation succeeds.
        QTest::newRow("its result came first")
            << false << "answer first" << nothing << false
            << QStringList{"status:Canceling", "message:done anyway", "status:Finished", "finished"};
        // Once the service has said that the call is stopping, the error that ends it is reported
        // as a failure with the code UserCancelled, not as Canceled.
        QTest::newRow("stopping, then it fails")
            << false << "cancel first" << stopping << true
            << QStringList{"status:Canceling", "message:Stopping at the next safe point.", "status:Failed", "failed"};
        QTest::newRow("a step goes on, then it finishes")
            << true << "cancel first" << continues << false
            << QStringList{"status:Canceling", "message:That step goes on.", "message:done anyway", "status:Finished",
                           "finished"};
    }

    // Two requests are open at the same time, the install and its cancellation, and the test
    // answers them in the order the row names. The log then has to show one ending and no more.
    void cancel()
    {
        QFETCH(bool, throughJob);
        QFETCH(QString, order);
        QFETCH(QJsonObject, cancelResult);
        QFETCH(bool, answerIsError);
        QFETCH(QStringList, expected);
        PackagesFixture fixture;
        fixture.packages.cancel(); // idle: nothing is sent
        Client::PackageCommandJob *job = fixture.packages.install({});
        const QString id = fixture.request("packages/install").id();
        // Attached before cancel(), since the change to Canceling is the first entry expected in
        // every row.
        SignalLog log(job);
        if (throughJob)
            job->cancel();
        else
            fixture.packages.cancel();
        // The status changes inside cancel() itself, before the service has answered anything.
        QCOMPARE(job->status(), Job::Status::Canceling);
        fixture.packages.cancel(); // already Canceling: no second request
        const JsonRPCMessage cancel = fixture.request("packages/cancel");
        QCOMPARE(cancel.params().toObject(), QJsonObject());
        // Answers the install request, not the cancellation, with either an error or a result.
        const auto answer = [&] {
            if (answerIsError)
                fixture.service.replyError(id, 10000, "Installation cancelled.");
            else
                fixture.service.reply(id, QJsonObject{{"message", "done anyway"}});
        };
        if (order == QLatin1String("answer first")) {
            answer();
            // Gives the answer time to arrive. The job still being in Canceling shows that it
            // holds an early answer back until the service's word on the cancellation is there.
            QTest::qWait(100);
            QCOMPARE(job->status(), Job::Status::Canceling);
            fixture.service.reply(cancel.id(), cancelResult);
        } else {
            fixture.service.reply(cancel.id(), cancelResult);
            // With an empty result the job ends by itself and the install is never answered.
            // Otherwise it has to remain in Canceling until its own answer comes.
            if (!cancelResult.isEmpty()) {
                QTest::qWait(100);
                QCOMPARE(job->status(), Job::Status::Canceling);
                answer();
            }
        }
        // Relies on the order of the enum: the three final states must not come before Finished,
        // and Running and Canceling must.
        QVERIFY(QTest::qWaitFor([&] { return job->status() >= Job::Status::Finished; }, 5000));
        // Leaves time for a signal that should not come, such as a second ending, before the log
        // is compared as a whole.
        QTest::qWait(50);
        QCOMPARE(log.names, expected);
        if (answerIsError)
            QCOMPARE(job->error().code(), ErrorCode::UserCancelled);
        // cancel() was called three times: when idle, for real, and once more while Canceling. One
        // request is the proof that the other two sent nothing.
        QCOMPARE(fixture.service.requests("packages/cancel").size(), 1);
        QCOMPARE(fixture.service.requests("packages/install").size(), 1);
        // The object is free for the next call.
        fixture.packages.fetchRequirements();
        QVERIFY(!fixture.request("packages/requirements").id().isEmpty());
    }

    // The search itself is never answered. The error given to the cancel request is what ends the
    // job, with its code and its text.
    void failedCancelFailsTheJob()
    {
        PackagesFixture fixture;
        fixture.service.answerError("packages/cancel", 12000, "cannot stop");
        Client::PackageListJob *job = fixture.packages.searchAvailablePackages();
        // Waits until the search has reached the service, so that there is a running call to
        // cancel.
        fixture.request("packages/search");
        job->cancel();
        QSignalSpy failed(job, &Job::failed);
        QVERIFY(failed.wait(5000));
        QCOMPARE(job->status(), Job::Status::Failed);
        // The code 12000 sent by the service reads back as InternalError.
        QCOMPARE(job->error().code(), ErrorCode::InternalError);
        QCOMPARE(job->error().message(), QStringLiteral("cannot stop"));
    }

    // Under AddressSanitizer: what arrives for a deleted job or packages object is dropped.
    void deletingMidCallIsClean_data()
    {
        QTest::addColumn<bool>("deletePackages");
        QTest::newRow("job deleted") << false;
        QTest::newRow("packages object deleted") << true;
    }

    // Uses the plain session and not PackagesFixture, because the packages object has to be
    // deleted on its own while the session goes on receiving.
    void deletingMidCallIsClean()
    {
        QFETCH(bool, deletePackages);
        FakeServiceSession fake;
        QVERIFY(fake.connect());
        auto *packages = new Client::Packages(fake.session);
        Client::PackageCommandJob *job = packages->install({});
        QSignalSpy prompts(job, &Job::userPromptRequested);
        const QString id = fake.service.waitForRequest("packages/install").id();
        if (deletePackages)
            delete packages;
        else
            delete job;
        // A notification, a question and the final answer, all for the request whose receiver has
        // just been deleted.
        fake.service.notify("service/progress", {{"id", id}, {"progress", 30}});
        fake.service.ask("service/question", {{"type", "text"}, {"id", "q"}}, id);
        fake.service.reply(id, QJsonObject{{"message", "late"}});
        // Runs the event loop long enough for all three to arrive.
        QTest::qWait(200);
        if (!deletePackages) {
            // The question of the deleted job is refused, and the object is free.
            QCOMPARE(fake.service.repliesTo(id).size(), 1);
            // The question is answered with an error even though nobody is left to ask, so the
            // service does not wait for a reply that cannot come.
            QCOMPARE(fake.service.repliesTo(id).at(0).error().value("code").toInt(), 10000);
            packages->install({});
            // Two counts the install whose job was deleted and the new one. The macro keeps
            // running the event loop until the count is reached or its time is up.
            QTRY_COMPARE(fake.service.requests("packages/install").size(), 2);
            // In the other row the object was already deleted above, so this delete belongs inside
            // the branch.
            delete packages;
        }
        // A last turn of the event loop for whatever is still queued after the deletions.
        QCoreApplication::processEvents();
    }

    void prompts_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("action");
        // The type of the question decides the member, not the function used to answer it.
        QTest::addColumn<QString>("member"); // of the result, or empty for the cancel error
        QTest::newRow("choice answered with replyChoice") << "choice" << "replyChoice" << "replyChoice";
        // Answering a choice with replyText() still sends the text as replyChoice.
        QTest::newRow("choice answered with replyText") << "choice" << "replyText" << "replyChoice";
        QTest::newRow("text") << "text" << "replyText" << "replyText";
        // An empty text is an answer like any other and is sent as such; it is not taken for a
        // cancellation.
        QTest::newRow("directory path, empty answer") << "directoryPath" << "empty" << "replyText";
        QTest::newRow("cancel") << "choice" << "cancel" << "";
    }

    // Asks one question during a running install, answers it from the handler as the row says, and
    // checks both what the service gets back and how the prompt describes itself afterwards.
    void prompts()
    {
        QFETCH(QString, type);
        QFETCH(QString, action);
        QFETCH(QString, member);
        PackagesFixture fixture;
        Client::PackageCommandJob *job = fixture.packages.install({});
        const QString id = fixture.request("packages/install").id();
        // Turns null when the prompt is deleted, which the last check of this test needs.
        QPointer<Client::UserPrompt> asked;
        // Answered inside the handler, as a terminal front end does.
        connect(job, &Job::userPromptRequested, this, [&](Client::UserPrompt *prompt) {
            asked = prompt;
            QCOMPARE(prompt->parent(), job);
            if (action == "replyChoice")
                prompt->replyChoice(prompt->choices().value(0));
            else if (action == "replyText")
                prompt->replyText("Accept");
            else if (action == "empty")
                prompt->replyText("");
            else
                prompt->cancel();
        });
        // Two ids are involved: the question is sent under the request id of the install, which
        // ties it to the job, and carries its own id "eula-7", which comes back inside the answer.
        fixture.service.ask("service/question",
                            {{"type", type}, {"id", "eula-7"}, {"title", "Licence"},
                             {"message", "Accept?"}, {"defaultAnswer", "Accept"},
                             {"choices", "Accept,,Decline"}, {"placeHolderText", "hint"}},
                            id);
        QVERIFY(fixture.service.waitForReplies(id));
        QVERIFY(asked);
        // The choices arrive as one text split at the commas. The empty part between two commas is
        // kept, so "Accept,,Decline" gives three choices.
        QCOMPARE(asked->choices(), (QStringList{"Accept", "", "Decline"}));
        QCOMPARE(asked->placeholderText(), QStringLiteral("hint"));
        QCOMPARE(asked->title(), QStringLiteral("Licence"));
        const JsonRPCMessage reply = fixture.service.repliesTo(id).at(0);
        // A cancelled prompt is answered with an error and no result, and it counts as canceled
        // but not as completed.
        if (member.isEmpty()) {
            QCOMPARE(reply.error().value("code").toInt(), 10000);
            QCOMPARE(reply.error().value("message").toString(),
                     QStringLiteral("User canceled while answering prompt"));
            QVERIFY(asked->isCanceled());
            QVERIFY(!asked->isCompleted());
        } else {
            const QString answer = action == "empty" ? "" : "Accept";
            // The whole object is compared: the question's id and one member with the answer,
            // nothing else.
            QCOMPARE(reply.result().toObject(), (QJsonObject{{"id", "eula-7"}, {member, answer}}));
            QVERIFY(asked->isCompleted());
        }
        // Neither an answer nor a cancelled prompt ends the job; the install request itself is
        // still open.
        QCOMPARE(job->status(), Job::Status::Running);
        // The prompt is a child of the job, so deleting the job deletes it too.
        delete job;
        QVERIFY(!asked); // gone with its job
    }

    // Requirements as the service sends them: rules read inside "rule".
    void requirementsAreRead()
    {
        PackagesFixture fixture;
        // The second rule has "la_accepted" beside "rule" and "LA_ACCEPTED" inside it, to tell
        // apart which of the two places is read and whether case matters.
        fixture.service.answer("packages/requirements", parse(J("{ 'agreements':[{'id':'eula','title':'EULA','text':'Terms','format':'md', 'acceptText':'Accept','rejectText':'Decline'},{'id':'tos','title':'ToS'}], 'unsatisfiedRules':[ {'rule':{'ruleId':'r1','ruleType':'installability','conditionType':'la_accepted', 'conditionId':'c1'}, 'packages':[{'packageId':'tool','packageVersion':'1.0'},{'packageId':'lib'}]}, {'conditionType':'la_accepted','rule':{'ruleType':'','conditionType':'LA_ACCEPTED'}}]}")));
        Client::PackageRequirementsJob *job = fixture.packages.fetchRequirements();
        // Before the answer the result is an empty value and can be read, unlike a list job, whose
        // result is a null pointer until then.
        QCOMPARE(job->result().licenseAgreements().size(), 0);
        QSignalSpy finished(job, &Job::finished);
        QVERIFY(finished.wait(5000));
        const Client::PackageRequirements requirements = job->result();
        QCOMPARE(requirements.licenseAgreements().size(), 2);
        QCOMPARE(requirements.licenseAgreements().at(0).acceptText, QStringLiteral("Accept"));
        QCOMPARE(requirements.licenseAgreements().at(0).format, QStringLiteral("md"));
        // The second agreement has just an id and a title; a missing member reads as an empty
        // text.
        QCOMPARE(requirements.licenseAgreements().at(1).text, QString());
        QCOMPARE(requirements.unsatisfiedRules().size(), 2);
        const Client::UnsatisfiedRule first = requirements.unsatisfiedRules().at(0);
        QCOMPARE(first.ruleId, QStringLiteral("r1"));
        QCOMPARE(first.conditionId, QStringLiteral("c1"));
        // The condition type "la_accepted" inside "rule" is one the user can resolve.
        QVERIFY(first.isResolvableByUser());
        QCOMPARE(first.userMessage(), QStringLiteral("Package requires an unmet installation condition"));
        QCOMPARE(first.packages.size(), 2);
        QCOMPARE(first.packages.at(0).toWireString(), QStringLiteral("tool@1.0"));
        // A package without a version is kept, with the version empty.
        QCOMPARE(first.packages.at(1).version(), QString());
        const Client::UnsatisfiedRule second = requirements.unsatisfiedRules().at(1);
        // The outer "la_accepted" has no effect, and the upper-case spelling inside the rule does
        // not match.
        QVERIFY(!second.isResolvableByUser());
        // An empty rule type is inserted as it is, so nothing follows the colon before the closing
        // bracket.
        QCOMPARE(second.userMessage(), QStringLiteral("Unmet installation requirement (rule type: )"));
    }

    // Results without their members are empty values, not errors.
    void resultsWithoutTheirArrays()
    {
        PackagesFixture fixture;
        fixture.service.answer("packages/requirements", QJsonObject());
        fixture.service.answer("packages/list", QJsonObject());
        Client::PackageRequirementsJob *requirements = fixture.packages.fetchRequirements();
        QSignalSpy done(requirements, &Job::finished);
        QVERIFY(done.wait(5000));
        QCOMPARE(requirements->result().licenseAgreements().size(), 0);
        QCOMPARE(requirements->result().unsatisfiedRules().size(), 0);

        Client::PackageListJob *list = fixture.packages.listInstalledPackages();
        // Null means that no answer has come yet. After the job has finished, the same answer
        // without packages gives a model with no rows, so the two cases can be told apart.
        QVERIFY(list->result() == nullptr);
        QSignalSpy listed(list, &Job::finished);
        QVERIFY(listed.wait(5000));
        // The model belongs to the job and goes with it, which the guarded pointer makes visible.
        // Whoever needs the rows has to keep the job alive.
        QPointer<PackageFormat::PackageListModel> model = list->result();
        QVERIFY(model);
        QCOMPARE(model->rowCount(), 0);
        delete list;
        QVERIFY(!model);
    }

    // Each entry of the answer pairs a new package with an old one. The new one supplies the row;
    // the old one shows up in ReplacesRole as "id@version".
    void updatesCarryTheirReplacements()
    {
        PackagesFixture fixture;
        fixture.service.answer("packages/updates", parse(J("{'packages':[ {'new_package':{'id':'tool','version':'2.0','name':'Tool'}, 'old_package':{'id':'tool','version':'1.0'}}]}")));
        Client::PackageListJob *job = fixture.packages.listAvailableUpdates();
        QSignalSpy finished(job, &Job::finished);
        QVERIFY(finished.wait(5000));
        PackageFormat::PackageListModel *model = job->result();
        // The pair gives one row, not two.
        QCOMPARE(model->rowCount(), 1);
        const QModelIndex row = model->index(0);
        QCOMPARE(model->data(row, PackageFormat::PackageListModel::VersionRole).toString(), QStringLiteral("2.0"));
        QCOMPARE(model->data(row, PackageFormat::PackageListModel::ReplacesRole).toString(),
                 QStringLiteral("tool@1.0"));
    }

    void serviceErrorFailsTheJob()
    {
        PackagesFixture fixture;
        fixture.service.answerError("packages/info", 12000, "packages/info is not yet implemented");
        Client::PackageInfoJob *job = fixture.packages.showPackageInfo(PackageReference("tool", "1"));
        QSignalSpy failed(job, &Job::failed);
        QVERIFY(failed.wait(5000));
        // An error from the service has no category here, while the refusal made in the client for
        // a second call has ServiceConnection.
        QCOMPARE(job->error().category(), ErrorCategory::None);
        QCOMPARE(job->error().code(), ErrorCode::InternalError);
        // A failed job still returns a value that can be read, equal to a default PackageData.
        QCOMPARE(job->result(), PackageFormat::PackageData());
    }
};

INSTORA_TEST_MAIN(tst_Packages)
#include "tst_packages.moc"
