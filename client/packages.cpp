/*
 * Turns package calls into JSON-RPC requests and the service's answers into jobs. A package call
 * builds its parameters, creates a job and passes both to start(), which sends the request and
 * routes progress, questions and the final answer to that job through a controller. One call runs
 * at a time, and its job, controller, request id, cancel state and held end form one shared record
 * that is cleared together. Cancelling is a second request whose answer can arrive before or after
 * the first one's, and the two settle functions together give the job one end.
 */
#include "client/packages.h"

#include "client/job_p.h"
#include "client/packages_p.h"
#include "client/session_p.h"
#include "client/userprompt.h"
#include "packageformat/packagelistmodel.h"

#include <QFileInfo>
#include <QHash>
#include <QJsonArray>

#include <utility>

namespace Instora::Client {

using ClientIPC::ErrorCategory;
using ClientIPC::ErrorCode;
using ClientIPC::JsonRPCMessage;
using PackageFormat::LaunchDirective;
using PackageFormat::PackageData;
using PackageFormat::PackageListModel;

namespace {

QJsonArray packagesToJson(const QList<PackageReference> &packages)
{
    QJsonArray array;
    for (const PackageReference &package : packages)
        array.append(package.toWireString());
    return array;
}

// Canceling does not count as open: a job in that state takes its end through the cancel rules in
// start() and cancel().
bool isOpen(const Job *job)
{
    const Job::Status status = job->status();
    return status == Job::Status::Pending || status == Job::Status::Running
        || status == Job::Status::Paused;
}

Job::ProgressType progressTypeOf(const QString &word)
{
    if (word == QLatin1String("install"))
        return Job::ProgressType::Install;
    if (word == QLatin1String("remove"))
        return Job::ProgressType::Remove;
    if (word == QLatin1String("query"))
        return Job::ProgressType::Query;
    // Any other word, and a missing one, counts as Download.
    return Job::ProgressType::Download;
}

LaunchDirective launchDirectiveFromJson(const QJsonObject &entry)
{
    LaunchDirective directive;
    directive.order = entry.value(QLatin1String("order")).toInt(0);
    directive.uri = entry.value(QLatin1String("uri")).toString();
    // Only "link" makes a Link; a missing or unknown type becomes Executable.
    directive.type = entry.value(QLatin1String("type")).toString() == QLatin1String("link")
        ? LaunchDirective::Type::Link
        : LaunchDirective::Type::Executable;
    const QJsonArray args = entry.value(QLatin1String("args")).toArray();
    for (const QJsonValue &arg : args)
        directive.args.append(arg.toString());
    return directive;
}

// Reads each entry itself as the package, or the object under `member` when one is named. An entry
// that is not an object still yields a record, so the result keeps the array's length, which the
// index pairing in PerformListPackagesQuery() relies on.
QList<PackageData> packagesFromJson(const QJsonArray &array, const char *member = nullptr)
{
    QList<PackageData> packages;
    for (const QJsonValue &value : array) {
        const QJsonObject object = value.toObject();
        packages.append(PackageData::fromJson(
            member ? object.value(QLatin1String(member)).toObject() : object));
    }
    return packages;
}

QString uniqueIdOf(const PackageData &package)
{
    return package.id + QLatin1Char('@') + package.version;
}

} // namespace

PackagesPrivate::PackagesPrivate(Session &s, Packages *packages)
    : session(&s), backend(SessionPrivate::get(s)->backend()), q(packages)
{
}

PackagesPrivate::~PackagesPrivate()
{
    // The service's answer to a call in flight has nobody left to read it.
    if (backend && currentJob)
        backend->drop(currentRequestId);
}

// The null test matters: callbacks pass a guarded pointer that turns null when the job is deleted,
// and null must not match an idle object whose currentJob is null too.
bool PackagesPrivate::isCurrent(const Job *job) const
{
    return job && currentJob == job;
}

// Frees the object for the next call. The held end goes too, so code that still needs it has to
// take it out first, as cancel() does.
void PackagesPrivate::clearCurrent()
{
    currentJob = nullptr;
    currentController = nullptr;
    currentRequestId.clear();
    cancelState = CancelState::None;
    heldEnd = nullptr;
}

// Sends one call for a job the caller has just made. A failure found here is posted through the
// controller, so the caller gets the job back first and can still connect to failed. Running is
// set before the caller can connect, so it shows in status() and not as a signal.
void PackagesPrivate::start(Job *job, const QString &method, const QJsonObject &params,
                            ResultFunction onResult)
{
    auto *controller = new JobController(job, q);
    // A controller whose job is deleted has nothing left to drive.
    connect(job, &QObject::destroyed, controller, &QObject::deleteLater);
    controller->setStatus(Job::Status::Running);

    const QPointer<PackagesPrivate> self(this);
    // Job::cancel() lands here. A current job takes the full route through the service; one that
    // was refused, or whose call has already settled, is just marked Canceling, and its posted end
    // still applies because Canceling sorts before Finished.
    JobPrivate::get(job)->cancelHandler = [self, job] {
        if (self && self->isCurrent(job))
            self->cancel();
        else
            JobPrivate::get(job)->setStatus(Job::Status::Canceling);
    };

    if (!backend) {
        // The session is gone; nothing can be sent.
        controller->fail(Error(ErrorCategory::ServiceConnection, ErrorCode::ConnectionFailed,
                               QStringLiteral("The session no longer exists")));
        return;
    }
    // The refusal comes before currentJob is assigned, so the second job fails by itself and the
    // running call keeps its state.
    if (currentJob) {
        controller->fail(Error(ErrorCategory::ServiceConnection, ErrorCode::InvalidState,
                               QStringLiteral("Concurrent package operations are not supported")));
        return;
    }
    currentJob = job;
    currentController = controller;

    const JsonRPCMessage request = JsonRPCMessage::request(method, params);
    const QString requestId = request.id();
    currentRequestId = requestId;
    const QPointer<Job> guard(job);
    const QPointer<JobController> driver(controller);

    // The call's own end. While its cancellation is asked, the end is held until the
    // service has answered that; once the service said the call goes on, it ends the job.
    auto settle = [self, guard, driver](std::function<void(JobController *)> end) {
        if (!self || !guard || !self->isCurrent(guard))
            return;
        const bool canceling = guard->status() == Job::Status::Canceling;
        // If the call succeeds while the cancel request is still open, its end waits in heldEnd;
        // the answer to the cancel request then runs it, and the job ends as Finished instead of
        // Canceled.
        if (canceling && self->cancelState == CancelState::Asked) {
            self->heldEnd = std::move(end);
            return;
        }
        // Passes Pending, Running, Paused, and Canceling once the service has said the call goes
        // on. Another state takes no end from this call.
        if (!isOpen(guard) && !(canceling && self->cancelState == CancelState::Awaited))
            return;
        // Cleared before the end runs, so a handler of finished or failed can start the next call
        // on the same object.
        self->clearCurrent();
        if (driver)
            end(driver);
    };
    // The result is captured but not parsed yet, so a held end runs onResult only on release. A
    // result that is not an object reads as an empty one, and the job still finishes.
    auto onCallResult = [settle, guard, onResult](const QJsonValue &result) {
        settle([guard, onResult, object = result.toObject()](JobController *c) {
            if (guard)
                onResult(guard, c, object);
        });
    };
    auto onCallError = [settle](const Error &error) {
        settle([error](JobController *c) { c->fail(error); });
    };
    // A report is either progress or a message: {"type":"install","progress":40,"package":"tool"}
    // gives progressChanged(Install, 40), if 40 is new, and then packageStarted("tool"), and its
    // "message" is not looked at. Being current is enough, so reports still get through while the
    // job is Canceling.
    auto onProgress = [self, guard, driver](const QJsonValue &value) {
        if (!self || !guard || !self->isCurrent(guard) || !driver)
            return;
        const QJsonObject params = value.toObject();
        if (params.contains(QLatin1String("progress"))) {
            driver->setProgress(progressTypeOf(params.value(QLatin1String("type")).toString()),
                                params.value(QLatin1String("progress")).toDouble(0));
            // Sent when a package starts; a progress report without it names nothing.
            const QString package = params.value(QLatin1String("package")).toString();
            if (!package.isEmpty() && driver)
                driver->setPackageStarted(package);
            return;
        }
        const QString text = params.value(QLatin1String("message")).toString();
        if (!text.isEmpty())
            driver->setMessage(text);
    };
    auto onQuestion = [self, guard, driver, requestId](UserPrompt *prompt) -> bool {
        if (!self || !guard || !self->isCurrent(guard) || !driver)
            return false;
        // Connected before the prompt is announced, because a handler may answer it directly
        // inside the signal.
        self->attachUserPrompt(prompt, driver, requestId);
        const QPointer<UserPrompt> asked(prompt);
        const bool listened = driver->setUserPrompt(prompt);
        // Nobody to answer it: the service must not wait for a reply that never comes.
        if (asked && !listened && !asked->isCompleted() && !asked->isCanceled())
            asked->cancel();
        return true;
    };
    backend->call(request, onCallResult, onCallError, onProgress, onQuestion);
}

// Sends the user's answer back under the id of the package call, with the prompt's own id inside
// the result. A choice answered "yes" is sent as "replyChoice":"yes"; other prompt types use
// "replyText". Cancelling the prompt replies with an error but does not end the job, whose end
// still comes from the answer to the call.
void PackagesPrivate::attachUserPrompt(UserPrompt *prompt, JobController *, const QString &requestId)
{
    connect(prompt, &UserPrompt::completed, this, [this, prompt, requestId] {
        const QString member = prompt->type() == UserPrompt::Type::Choice
            ? QStringLiteral("replyChoice")
            : QStringLiteral("replyText");
        if (backend)
            backend->sendResponse(JsonRPCMessage::response(
                requestId, QJsonObject{{QStringLiteral("id"), prompt->id()}, {member, prompt->answer()}}));
    });
    connect(prompt, &UserPrompt::canceled, this, [this, requestId] {
        if (backend)
            backend->sendResponse(JsonRPCMessage::errorResponse(
                requestId, int(ErrorCode::UserCancelled),
                QStringLiteral("User canceled while answering prompt")));
    });
}

// Shared path of the calls that change or fetch packages. Options left empty are not sent at all,
// so the service sees a missing member and not an empty one; purge() uses this to send no package
// list.
PackageCommandJob *PackagesPrivate::performPackageTransaction(const QString &method,
                                                              const QList<PackageReference> &packages,
                                                              const PackageRequestOptions &options)
{
    QJsonObject params;
    if (!packages.isEmpty())
        params.insert(QStringLiteral("packages"), packagesToJson(packages));
    if (!options.licenseAnswers.isEmpty()) {
        QJsonArray answers;
        for (const LicenseAnswer &answer : options.licenseAnswers)
            answers.append(QJsonObject{{QStringLiteral("id"), answer.id},
                                       {QStringLiteral("replyChoice"), answer.replyChoice}});
        params.insert(QStringLiteral("answers"), answers);
    }
    // Resolved against this process's working directory, so a relative path does not depend on the
    // directory of whoever reads it.
    if (!options.vendorConfigPath().isEmpty())
        params.insert(QStringLiteral("vendorConfig"),
                      QFileInfo(options.vendorConfigPath()).absoluteFilePath());
    if (!options.installationPath().isEmpty())
        params.insert(QStringLiteral("installationPath"), options.installationPath());

    auto *job = new PackageCommandJob(q);
    start(job, method, params, [](Job *j, JobController *controller, const QJsonObject &result) {
        QList<LaunchDirective> directives;
        const QJsonArray launch = result.value(QLatin1String("launch")).toArray();
        for (const QJsonValue &entry : launch)
            directives.append(launchDirectiveFromJson(entry.toObject()));
        // Set before finish(), so a handler of finished can read them. They keep the order of the
        // array; `order` is carried along but not sorted by. The cast holds because start() hands
        // back the job created above.
        if (!directives.isEmpty())
            static_cast<PackageCommandJob *>(j)->setLaunchDirectives(directives);
        controller->finish(result.value(QLatin1String("message")).toString());
    });
    return job;
}

// Runs a query whose `parse` stores the result in the job before finish() posts the end, so a
// handler of finished finds it there. `parse` may cast its job to JobType, since that is what is
// created here.
template<typename JobType>
JobType *PackagesPrivate::performPackageQuery(const QString &method, QJsonObject params,
                                              ParseFunction parse,
                                              const PackageRequestOptions &options)
{
    // The timeout travels as text in a list of single-member objects: 5000 becomes
    // "options":[{"timeout":"5000"}]. Zero or less sends no options.
    if (options.timeoutMs() > 0)
        params.insert(QStringLiteral("options"),
                      QJsonArray{QJsonObject{{QStringLiteral("timeout"),
                                              QString::number(options.timeoutMs())}}});
    auto *job = new JobType(q);
    start(job, method, params,
          [parse](Job *j, JobController *controller, const QJsonObject &result) {
              parse(j, result);
              controller->finish(QString());
          });
    return job;
}

// The filters are turned into JSON at once, so the caller's pointer is not needed after the call
// returns; null gives an empty list of filters.
PackageListJob *PackagesPrivate::PerformListPackagesQuery(const QString &method,
                                                          PackageFilters *filters,
                                                          const PackageRequestOptions &options)
{
    const QJsonObject params{{QStringLiteral("filters"), filtersToJson(filters)}};
    return performPackageQuery<PackageListJob>(
        method, params,
        [](Job *j, const QJsonObject &result) {
            auto *job = static_cast<PackageListJob *>(j);
            auto *model = new PackageListModel(job);
            const QJsonArray packages = result.value(QLatin1String("packages")).toArray();
            model->setPackages(packagesFromJson(packages));
            // Said beside each record of a listing of installations; a search says none.
            QList<PackageListModel::Installation> installations;
            // Appends one entry for each package, with an empty folder and false where nothing is
            // said, so index i means the same package in both lists.
            for (const QJsonValue &value : packages) {
                const QJsonObject object = value.toObject();
                installations.append({object.value(QLatin1String("installationFolder")).toString(),
                                      object.value(QLatin1String("unfinished")).toBool()});
            }
            model->setInstallations(installations);
            job->m_result = model;
        },
        options);
}

// Cancels the current call in two steps: mark the job, then ask the service. A second cancel is
// dropped by the status test, so a job has at most one such request.
void PackagesPrivate::cancel()
{
    Job *job = currentJob;
    if (!job || job->status() >= Job::Status::Canceling || !backend)
        return;
    JobPrivate::get(job)->setStatus(Job::Status::Canceling);
    cancelState = CancelState::Asked;

    const QPointer<PackagesPrivate> self(this);
    const QPointer<Job> guard(job);
    const QPointer<JobController> driver(currentController);
    // The answer decides how the cancelled job ends; the object is then free, unless the
    // service goes on to the call's own end.
    auto settle = [self, guard, driver](const std::function<void(JobController *)> &end) {
        if (!self)
            return;
        const bool current = self->isCurrent(guard);
        // The call ended before the cancellation was answered: that end is what happened.
        std::function<void(JobController *)> held = current ? std::exchange(self->heldEnd, nullptr) : nullptr;
        // Clears the record of this job, or leftovers when no call is current. When another job is
        // current its state stays untouched, so a late answer cannot end the wrong call.
        if (current || !self->currentJob)
            self->clearCurrent();
        if (driver)
            held ? held(driver) : end(driver);
    };
    backend->call(
        JsonRPCMessage::request(QStringLiteral("packages/cancel"), QJsonObject()),
        [self, guard, driver, settle](const QJsonValue &value) {
            const QJsonObject result = value.toObject();
            // The service stops the call at its next safe point, or lets a step that cannot
            // be stopped run to its end: the call's own answer tells what happened.
            if (self && self->isCurrent(guard) && !self->heldEnd
                && !result.value(QLatin1String("running")).toString().isEmpty()) {
                // Reached only with no held end. With one, the call has already answered and no
                // further answer would come, so the code below releases it.
                self->cancelState = CancelState::Awaited;
                const QString text = result.value(QLatin1String("message")).toString();
                if (driver && !text.isEmpty())
                    driver->setMessage(text);
                return;
            }
            // Unless an end was held, the job ends as Canceled here, or as Failed when the cancel
            // request itself fails. A later answer to the call then finds the job no longer
            // current and is ignored.
            settle([](JobController *c) { c->cancel(); });
        },
        [settle](const Error &error) { settle([error](JobController *c) { c->fail(error); }); });
}

Packages::Packages(Session &session, QObject *parent)
    : QObject(parent), d(new PackagesPrivate(session, this))
{
}

// Deleted before the child jobs, which QObject destroys afterwards: their cancel handlers find
// `self` null, and the call still in flight is dropped.
Packages::~Packages()
{
    delete d;
}

PackageCommandJob *Packages::install(const QList<PackageReference> &packages,
                                     const PackageRequestOptions &options)
{
    return d->performPackageTransaction(QStringLiteral("packages/install"), packages, options);
}

PackageCommandJob *Packages::download(const QList<PackageReference> &packages,
                                      const PackageRequestOptions &options)
{
    return d->performPackageTransaction(QStringLiteral("packages/download"), packages, options);
}

PackageCommandJob *Packages::createOffline(const QList<PackageReference> &packages,
                                           const PackageRequestOptions &options)
{
    return d->performPackageTransaction(QStringLiteral("packages/create-offline"), packages,
                                        options);
}

PackageCommandJob *Packages::update(const QList<PackageReference> &packages,
                                    const PackageRequestOptions &options)
{
    return d->performPackageTransaction(QStringLiteral("packages/update"), packages, options);
}

PackageCommandJob *Packages::remove(const QList<PackageReference> &packages,
                                    const PackageRequestOptions &options)
{
    return d->performPackageTransaction(QStringLiteral("packages/remove"), packages, options);
}

PackageCommandJob *Packages::purge(const PackageRequestOptions &options)
{
    return d->performPackageTransaction(QStringLiteral("packages/purge"), {}, options);
}

PackageListJob *Packages::searchAvailablePackages(PackageFilters *filters,
                                                  const PackageRequestOptions &options)
{
    return d->PerformListPackagesQuery(QStringLiteral("packages/search"), filters, options);
}

PackageListJob *Packages::listInstalledPackages(PackageFilters *filters,
                                                const PackageRequestOptions &options)
{
    return d->PerformListPackagesQuery(QStringLiteral("packages/list"), filters, options);
}

PackageListJob *Packages::listAvailableUpdates(PackageFilters *filters,
                                               const PackageRequestOptions &options)
{
    const QJsonObject params{{QStringLiteral("filters"), filtersToJson(filters)}};
    return d->performPackageQuery<PackageListJob>(
        QStringLiteral("packages/updates"), params,
        [](Job *j, const QJsonObject &result) {
            auto *job = static_cast<PackageListJob *>(j);
            const QJsonArray pairs = result.value(QLatin1String("packages")).toArray();
            QList<PackageData> packages;
            QHash<QString, QString> replacements;
            for (const QJsonValue &value : pairs) {
                const QJsonObject pair = value.toObject();
                const PackageData newPackage =
                    PackageData::fromJson(pair.value(QLatin1String("new_package")).toObject());
                const PackageData oldPackage =
                    PackageData::fromJson(pair.value(QLatin1String("old_package")).toObject());
                packages.append(newPackage);
                replacements.insert(uniqueIdOf(newPackage), uniqueIdOf(oldPackage));
            }
            auto *model = new PackageListModel(job);
            model->setPackages(packages);
            model->setReplacements(replacements);
            job->m_result = model;
        },
        options);
}

// Sends id and version as separate members, not in the joined "id@version" form of the package
// lists.
PackageInfoJob *Packages::showPackageInfo(const PackageReference &package,
                                          const PackageRequestOptions &options)
{
    const QJsonObject params{{QStringLiteral("package"),
                              QJsonObject{{QStringLiteral("id"), package.id()},
                                          {QStringLiteral("version"), package.version()}}}};
    return d->performPackageQuery<PackageInfoJob>(
        QStringLiteral("packages/info"), params,
        [](Job *j, const QJsonObject &result) {
            static_cast<PackageInfoJob *>(j)->m_result =
                PackageData::fromJson(result.value(QLatin1String("package")).toObject());
        },
        options);
}

PackageRequirementsJob *Packages::fetchRequirements(const QList<PackageReference> &packages,
                                                    const PackageRequestOptions &options)
{
    QJsonObject params;
    if (!packages.isEmpty())
        params.insert(QStringLiteral("packages"), packagesToJson(packages));
    // Judged by the service before it lists what the user must accept.
    if (!options.installationPath().isEmpty())
        params.insert(QStringLiteral("installationPath"), options.installationPath());
    return d->performPackageQuery<PackageRequirementsJob>(
        QStringLiteral("packages/requirements"), params,
        [](Job *j, const QJsonObject &result) {
            // Missing lists read as empty arrays, so an answer without either gives empty
            // requirements and the job still finishes.
            QList<LicenseAgreement> agreements;
            for (const QJsonValue &value : result.value(QLatin1String("agreements")).toArray())
                agreements.append(LicenseAgreement::fromJson(value.toObject()));
            QList<UnsatisfiedRule> rules;
            for (const QJsonValue &value : result.value(QLatin1String("unsatisfiedRules")).toArray())
                rules.append(UnsatisfiedRule::fromJson(value.toObject()));
            PackageRequirements requirements;
            requirements.setLicenseAgreements(agreements);
            requirements.setUnsatisfiedRules(rules);
            static_cast<PackageRequirementsJob *>(j)->m_result = requirements;
        },
        options);
}

// Cancels the current call, if there is one, without asking isCancellable(), so it also reaches a
// job whose own cancel() does nothing.
void Packages::cancel()
{
    d->cancel();
}

} // namespace Instora::Client
