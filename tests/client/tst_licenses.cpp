// Licence agreements through the client library against the real service in this
// process: the requirements the payload holds, the service's own licence questions
// answered through a job's prompts, and a rejection of the service reaching the job.

#include "client/packages.h"
#include "client/packages_p.h"
#include "client/requirements.h"
#include "client/userprompt.h"
#include "clientkit.h"
#include "licensekit.h"
#include "servicekit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

using namespace Instora;
using namespace Instora::Test;
using ClientIPC::ErrorCode;
using Service::ServiceManager;

namespace {

const QString EnterpriseId = QStringLiteral("Orvo Enterprise License Agreement");

// One agreement as the client reads it: id, title, text, accept and reject texts.
using Listed = QStringList;

Listed listed(const Client::LicenseAgreement &agreement)
{
    return {agreement.id, agreement.title, agreement.text, agreement.acceptText, agreement.rejectText};
}

// The real service with its package server (which never answers an install, so an
// online requirements call stays pending) and a session of the client library as the
// service's only connection.
struct RealServiceSession
{
    explicit RealServiceSession(ServiceManager::RunMode mode) : licenses(mode), session(completeInfo())
    {
        licenses.server.setNoAnswer("POST", "/api/v1/packages/install");
        licenses.client.reset();
        session.setServiceSocket(licenses.service.socketName);
        connected = waitFor([this] { return probe().connectionCount() == 0; }) && session.connectToService()
            && waitFor([this] { return probe().connectionCount() == 1; });
    }

    Service::ServiceManagerProbe probe() { return licenses.probe(); }

    LicenseFixture licenses;
    Client::Session session;
    bool connected = false;
};

// An online requirements call the package server never answers: the job stays running
// and its request id is one the service's questions and errors can be sent for.
Client::PackageRequirementsJob *pendingJob(RealServiceSession &fixture, Client::Packages &packages,
                                           QString *requestId)
{
    Client::PackageRequirementsJob *job = packages.fetchRequirements({Client::PackageReference("tool", "1.0.0")});
    *requestId = Client::PackagesPrivate::get(packages)->currentRequestId;
    if (!waitFor([&] { return fixture.probe().serverHttp().requestsInFlight() == 1; }))
        return nullptr;
    return job;
}

} // namespace

class tst_Licenses : public QObject
{
    Q_OBJECT

private slots:
    // The payload's agreements in the service's display order (Enterprise first, the
    // others in file order) with the texts of their first supported document, and no
    // rules offline.
    void requirementsFromThePayload_data()
    {
        QTest::addColumn<QByteArray>("agreementsJson");
        QTest::addColumn<QList<Listed>>("expected");
        QTest::addColumn<QString>("damage"); // the error of a payload the installer cannot ask from

        const QJsonArray all{
            agreement("plain", "md", "Agree"),
            agreement("mixed", QJsonArray{document("p", "pdf", "Pdf title", "PdfYes", "PdfNo"),
                                          document("m", "md", "Md title", "MdYes", "MdNo")}),
            agreement(EnterpriseId, "text", "I accept"),
        };
        QTest::newRow("display order and texts")
            << QJsonDocument(all).toJson()
            << QList<Listed>{{EnterpriseId, EnterpriseId + " title", "enterprise terms", "I accept", "Decline"},
                             {"plain", "plain title", "plain terms ünïcode", "Agree", "Decline"},
                             {"mixed", "Md title", "mixed in markdown", "MdYes", "MdNo"}}
            << QString();
        // Asked as the online install asks it: by its title and answers, without a text.
        QTest::newRow("only unsupported documents")
            << QJsonDocument(QJsonArray{agreement("pdfonly", QJsonArray{document("p", "pdf", "Pdf", "Yes")})}).toJson()
            << QList<Listed>{{"pdfonly", "Pdf", "", "Yes", "Decline"}} << QString();
        QTest::newRow("no agreements file") << QByteArray() << QList<Listed>{} << QString();
    }

    void requirementsFromThePayload()
    {
        QFETCH(QByteArray, agreementsJson);
        QFETCH(QList<Listed>, expected);
        QFETCH(QString, damage);
        LicensePayload payload;
        payload.set(agreementsJson.isNull() ? std::nullopt : std::optional<QByteArray>(agreementsJson),
                    {{"plain.md", "plain terms ünïcode"},
                     {"mixed.md", "mixed in markdown"},
                     {"mixed.pdf", "pdf bytes"},
                     {EnterpriseId + ".text", "enterprise terms"}});
        RealServiceSession fixture(ServiceManager::Offline);
        QVERIFY(fixture.connected);
        Client::Packages packages(fixture.session);

        Client::PackageRequirementsJob *job = packages.fetchRequirements({Client::PackageReference("tool", "1.0.0")});
        QSignalSpy finished(job, &Client::Job::finished);
        QSignalSpy failed(job, &Client::Job::failed);
        if (!damage.isEmpty()) {
            QVERIFY(failed.wait(5000));
            QCOMPARE(int(job->error().code()), 5001);
            QCOMPARE(job->error().message(), damage);
            return;
        }
        QVERIFY(finished.wait(5000));
        QList<Listed> got;
        for (const Client::LicenseAgreement &agreement : job->result().licenseAgreements()) {
            got.append(listed(agreement));
            QCOMPARE(agreement.format, QString()); // offline names no format
        }
        QCOMPARE(got, expected);
        QVERIFY(job->result().unsatisfiedRules().isEmpty());
        QCOMPARE(fixture.licenses.server.requests().size(), 0);
    }

    // The service's own licence questions reach the running job as choice prompts, one at
    // a time in order, with the title, the bundled text and the accept and reject texts;
    // the answer given in the prompt handler decides what the service records.
    void serviceLicenceQuestionsAnswered_data()
    {
        QTest::addColumn<QStringList>("answers"); // per question: a choice, or "cancel"
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QStringList>("acceptedIds");
        QTest::newRow("both accepted") << QStringList{"Agree", "I accept"} << true
                                       << QStringList{"first", "second"};
        QTest::newRow("second rejected") << QStringList{"Agree", "Decline"} << false << QStringList{"first"};
        QTest::newRow("first canceled") << QStringList{"cancel"} << false << QStringList{};
        QTest::newRow("accept text with other case") << QStringList{"agree"} << false << QStringList{};
    }

    void serviceLicenceQuestionsAnswered()
    {
        QFETCH(QStringList, answers);
        QFETCH(bool, accepted);
        QFETCH(QStringList, acceptedIds);
        const QJsonArray agreements{agreement("first", "md", "Agree"),
                                    agreement("second", QJsonArray{document("d2", "text", "Second", "I accept", "No")})};
        LicensePayload payload;
        payload.set(std::nullopt, {{"first.md", "first terms"}, {"second.text", "second terms"}});
        RealServiceSession fixture(ServiceManager::Online);
        QVERIFY(fixture.connected);
        Client::Packages packages(fixture.session);
        QString requestId;
        Client::PackageRequirementsJob *job = pendingJob(fixture, packages, &requestId);
        QVERIFY(job);

        QList<QStringList> prompts;
        connect(job, &Client::Job::userPromptRequested, this, [&](Client::UserPrompt *prompt) {
            prompts.append({prompt->id(), prompt->title(), prompt->message(), prompt->choices().join('|')});
            QCOMPARE(prompt->type(), Client::UserPrompt::Type::Choice);
            const QString answer = answers.value(prompts.size() - 1);
            if (answer == QLatin1String("cancel"))
                prompt->cancel();
            else
                prompt->replyChoice(answer);
        });
        QList<bool> results;
        fixture.probe().prompter().ask(agreements, requestId, fixture.probe().connection(),
                                       [&results](bool ok) { results.append(ok); });
        QVERIFY(waitFor([&] { return !results.isEmpty(); }));
        QCOMPARE(results, QList<bool>{accepted});

        const QList<QStringList> expected{{"first", "first title", "first terms", "Agree|Decline"},
                                          {"second", "Second", "second terms", "I accept|No"}};
        QCOMPARE(prompts, expected.mid(0, answers.size()));
        for (const QString &id : {QStringLiteral("first"), QStringLiteral("second")})
            QCOMPARE(fixture.probe().acceptedAgreements().isAccepted(id), acceptedIds.contains(id));
        // The questions leave the call itself running.
        QCOMPARE(job->status(), Client::Job::Status::Running);
    }

    // Pre-answers the service rejects fail the running job with 10000 and the service's
    // text; accepted ones leave it running.
    void rejectedPreAnswersFailTheJob_data()
    {
        QTest::addColumn<QJsonArray>("answers");
        QTest::addColumn<QString>("rejected"); // empty when all are accepted
        QTest::newRow("wrong choice")
            << QJsonArray{QJsonObject{{"id", "first"}, {"replyChoice", "Agree"}},
                          QJsonObject{{"id", "second"}, {"replyChoice", "No"}}}
            << "second";
        QTest::newRow("empty choice") << QJsonArray{QJsonObject{{"id", "first"}, {"replyChoice", ""}}} << "first";
        QTest::newRow("all accepted") << QJsonArray{QJsonObject{{"id", "first"}, {"replyChoice", "Agree"}}}
                                      << QString();
    }

    void rejectedPreAnswersFailTheJob()
    {
        QFETCH(QJsonArray, answers);
        QFETCH(QString, rejected);
        const QJsonArray agreements{agreement("first", "md", "Agree"), agreement("second", "md", "Yes")};
        RealServiceSession fixture(ServiceManager::Online);
        QVERIFY(fixture.connected);
        Client::Packages packages(fixture.session);
        QString requestId;
        Client::PackageRequirementsJob *job = pendingJob(fixture, packages, &requestId);
        QVERIFY(job);
        QSignalSpy failed(job, &Client::Job::failed);

        const bool ok =
            fixture.probe().applyPreAnswers(agreements, answers, fixture.probe().connection(), requestId);
        QCOMPARE(ok, rejected.isEmpty());
        if (rejected.isEmpty()) {
            QVERIFY(!failed.wait(300));
            QCOMPARE(job->status(), Client::Job::Status::Running);
            return;
        }
        QVERIFY(failed.wait(5000));
        QCOMPARE(job->error().code(), ErrorCode::UserCancelled);
        QCOMPARE(int(job->error().code()), 10000);
        QCOMPARE(job->error().message(),
                 QStringLiteral("Installation aborted: license agreement '%1' was rejected.").arg(rejected));
        // The object is free for the next call at once.
        Client::PackageRequirementsJob *next = packages.fetchRequirements({Client::PackageReference("tool", "1.0.0")});
        QVERIFY(next->status() != Client::Job::Status::Failed);
    }
};

INSTORA_TEST_MAIN(tst_Licenses)
#include "tst_licenses.moc"
