// "packages/install" over a live socket: the example installer's payload installed end to
// end with its licence steps, tools, progress, journal and launch list, and the ways a
// request stops before the engine.

#include "binaryformat/binarycontent.h"
#include "binaryformat/binaryformatenginehandler.h"
#include "core/error.h"
#include "core/paths.h"
#include "licensekit.h"
#include "testsupport.h"
#include "service/servicemanager.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace Instora;
using namespace Instora::Test;

namespace {

const QString ConsentPath = QStringLiteral("/api/v1/license-agreements/consent");

QJsonArray demoAnswers()
{
    return QJsonArray{QJsonObject{{"id", "demo-eula"}, {"replyChoice", "I accept"}},
                      QJsonObject{{"id", "demo-notices"}, {"replyChoice", "Accept"}}};
}

int modeOf(const QString &path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

// A manifest package without an archive, for the planning cases.
QJsonObject manifestPackage(const QString &id, const QJsonArray &depends)
{
    return QJsonObject{{"packageId", id},
                       {"packageVersion", "1.0.0"},
                       {"packageName", id},
                       {"filename", id + ".tar.gz"},
                       {"sha512", ""},
                       {"installDir", "@INSTALL_ROOT@/" + id},
                       {"manifest", QJsonObject{{"depends", depends}}}};
}

QJsonObject dependency(const QString &id)
{
    return QJsonObject{{"id", id}, {"version", ">=1.0.0"}};
}

// The consent endpoint answers 200 (the fake server knows no such route by itself).
void acceptConsents(LicenseFixture &fixture, int delayMs = 0)
{
    auto original = fixture.server.http().deferredHandler;
    fixture.server.http().deferredHandler = [original, delayMs](const HttpRequest &request,
                                                                const HttpTestServer::Reply &reply) {
        if (FakePackageServer::pathOf(request) != ConsentPath.toUtf8()) {
            original(request, reply);
            return;
        }
        HttpResponse response;
        response.headers = {{"Content-Type", "application/json"}};
        response.body = "{}";
        response.delayMs = delayMs;
        reply.send(response);
    };
}

} // namespace

class InstallPipelineTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void mainRoad();
    void stops_data();
    void stops();

private:
    // The example payload's collections, registered again before each test.
    void registerDemoPayload();
    void registerCollection(const QByteArray &name, const QHash<QByteArray, QByteArray> &files);

    QFile m_installer;
    QList<BinaryFormat::ResourceCollection> m_demo;
    QTemporaryDir m_files;
    int m_fileCount = 0;
};

void InstallPipelineTest::initTestCase()
{
    m_installer.setFileName(QStringLiteral(INSTORA_DEMO_INSTALLER));
    QVERIFY2(m_installer.open(QIODevice::ReadOnly), qPrintable(m_installer.errorString()));
    BinaryFormat::ResourceCollectionManager manager;
    try {
        BinaryFormat::BinaryContent::readBinaryContent(&m_installer, &manager, nullptr, BinaryFormat::PayloadCookie);
    } catch (const Core::Error &error) {
        QFAIL(qPrintable(error.message()));
    }
    m_demo = manager.collections();
    QVERIFY(m_files.isValid());
}

void InstallPipelineTest::init()
{
    registerDemoPayload();
}

void InstallPipelineTest::registerDemoPayload()
{
    BinaryFormat::BinaryFormatEngineHandler::instance()->registerResources(m_demo);
    // The service's own tools; the example installer carries none.
    registerCollection("data", {{"orvocli", "#!/bin/sh\necho orvocli\n"}, {"orvo-helper", "#!/bin/sh\n"}});
}

void InstallPipelineTest::registerCollection(const QByteArray &name, const QHash<QByteArray, QByteArray> &files)
{
    BinaryFormat::ResourceCollection collection(name);
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString path = m_files.filePath(QString::number(m_fileCount++));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(it.value()), it.value().size());
        file.close();
        collection.appendResource(QSharedPointer<BinaryFormat::Resource>::create(path, it.key()));
    }
    BinaryFormat::BinaryFormatEngineHandler::instance()->registerResources({collection});
}

void InstallPipelineTest::mainRoad()
{
    LicenseFixture fixture;
    acceptConsents(fixture);
    RpcClient &client = *fixture.client;
    const QString root = fixture.probe().installRoot();
    const QString bin = Core::defaultBinInstallPath();

    const QJsonObject requirements = client.call("packages/requirements", QJsonObject{});
    QVERIFY2(requirements.contains("result"), qPrintable(QJsonDocument(requirements).toJson()));

    const QString id = client.send("packages/install", QJsonObject{{"packages", QJsonArray{}}, {"answers", demoAnswers()}});
    const QJsonObject reply = client.reply(id, 30000);
    QVERIFY2(reply.contains("result"), qPrintable(QJsonDocument(reply).toJson()));
    const QJsonObject result = reply.value("result").toObject();
    QCOMPARE(result.value("message").toString(), QStringLiteral("Packages installed successfully to %1").arg(root));

    // Nothing was asked: every agreement was pre-answered; both consents were posted.
    QVERIFY(client.takeServiceRequests("service/question").isEmpty());
    QCOMPARE(fixture.server.requestsTo("POST", ConsentPath.toUtf8()).size(), 2);

    // The texts, the tools and the packages.
    QVERIFY(QFileInfo(root + "/LicenseAgreements").isDir());
    QFile eula(root + "/LicenseAgreements/demo-eula.md");
    QVERIFY(eula.open(QIODevice::ReadOnly));
    QVERIFY(!eula.readAll().isEmpty());
    for (const QString &tool : {QStringLiteral("orvocli"), QStringLiteral("orvo-helper")})
        QCOMPARE(modeOf(bin + "/" + tool), 0755);
    QCOMPARE(readSetting("serviceInstallPath"), bin);
    QVERIFY(QFileInfo::exists(root + "/demo-tools/configured.txt"));
    QVERIFY(QFileInfo::exists(root + "/demo-runtime"));
    QVERIFY(QFileInfo::exists(root + "/demo-docs"));

    // Progress as the engine gives it: downloads first, then installs in thirds.
    const QList<QJsonObject> progress = client.takeServiceRequests("service/progress");
    QVERIFY(!progress.isEmpty());
    QStringList types;
    bool third = false;
    for (const QJsonObject &message : progress) {
        const QJsonObject params = message.value("params").toObject();
        QCOMPARE(params.value("id").toString(), id);
        if (types.isEmpty() || types.last() != params.value("type").toString())
            types.append(params.value("type").toString());
        const double percent = params.value("progress").toDouble();
        if (params.value("type").toString() == "install" && qAbs(percent - 100.0 / 3) < 1e-9)
            third = true;
    }
    QCOMPARE(types, (QStringList{"download", "install"}));
    QVERIFY2(third, "no unrounded third among the install progress values");

    // The PATH notice once.
    const QList<QJsonObject> notices = client.takeServiceRequests("service/message");
    QCOMPARE(notices.size(), 1);
    QCOMPARE(notices.first().value("params").toObject().value("message").toString(),
             QStringLiteral("Added %1 to PATH. Open a new terminal to use orvocli.").arg(bin));

    // The journal holds the three packages.
    QFile journal(fixture.service.folders.journalFile());
    QVERIFY(journal.open(QIODevice::ReadOnly));
    const QByteArray journalText = journal.readAll();
    for (const char *package : {"demo-runtime", "demo-tools", "demo-docs"})
        QVERIFY2(journalText.contains(package), package);

    // The launch list in order, variables replaced.
    const QJsonArray launch = result.value("launch").toArray();
    QCOMPARE(launch.size(), 2);
    const QJsonObject first = launch.at(0).toObject();
    QCOMPARE(first.value("order").toInt(), 1);
    QCOMPARE(first.value("type").toString(), QStringLiteral("executable"));
    QCOMPARE(first.value("uri").toString(), root + "/demo-tools/bin/demo-tool");
    QCOMPARE(first.value("args").toArray(), QJsonArray{"--version"});
    const QJsonObject second = launch.at(1).toObject();
    QCOMPARE(second.value("order").toInt(), 2);
    QCOMPARE(second.value("type").toString(), QStringLiteral("link"));

    // A second run succeeds and changes no profile, so it says nothing about PATH.
    const QString again = client.send("packages/install", QJsonObject{{"answers", demoAnswers()}});
    const QJsonObject secondReply = client.reply(again, 30000);
    QVERIFY2(secondReply.contains("result"), qPrintable(QJsonDocument(secondReply).toJson()));
    QVERIFY(client.takeServiceRequests("service/message").isEmpty());
}

void InstallPipelineTest::stops_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("manifest"); // empty: the example's; "-": none
    QTest::addColumn<QJsonArray>("answers");
    QTest::addColumn<int>("code");            // 0: success
    QTest::addColumn<QStringList>("texts");   // in the error message

    const QJsonArray cycle{manifestPackage("alpha", {dependency("beta")}), manifestPackage("beta", {dependency("alpha")})};
    const QJsonArray missing{manifestPackage("alpha", {dependency("gamma")})};
    auto manifest = [](const QJsonArray &packages) {
        return QJsonDocument(QJsonObject{{"version", "1.0.0"}, {"packages", packages}}).toJson();
    };
    QTest::newRow("cycle") << int(Service::ServiceManager::Offline) << manifest(cycle) << demoAnswers() << 5001
                           << QStringList{"Cannot determine installation order. Circular dependency detected between: ",
                                          "alpha", "beta"};
    QTest::newRow("unresolvable") << int(Service::ServiceManager::Offline) << manifest(missing) << demoAnswers() << 5001
                                  << QStringList{"Cannot install: unresolvable dependencies: ", "gamma"};
    const QJsonArray rejected{QJsonObject{{"id", "demo-eula"}, {"replyChoice", "I decline"}},
                              QJsonObject{{"id", "demo-notices"}, {"replyChoice", "Accept"}}};
    QTest::newRow("agreement rejected") << int(Service::ServiceManager::Offline) << QByteArray() << rejected << 10000
                                        << QStringList{};
    QTest::newRow("no manifest") << int(Service::ServiceManager::Offline) << QByteArray("-") << demoAnswers() << 0
                                 << QStringList{};
    QTest::newRow("online without packages") << int(Service::ServiceManager::Online) << QByteArray() << QJsonArray{}
                                             << 2001 << QStringList{"Cannot install: no packages specified"};
}

void InstallPipelineTest::stops()
{
    QFETCH(int, mode);
    QFETCH(QByteArray, manifest);
    QFETCH(QJsonArray, answers);
    QFETCH(int, code);
    QFETCH(QStringList, texts);

    if (!manifest.isEmpty()) {
        QHash<QByteArray, QByteArray> metadata;
        if (manifest != "-")
            metadata.insert("manifest.json", manifest);
        QFile agreements(QStringLiteral("installer://metadata/agreements.json"));
        QVERIFY(agreements.open(QIODevice::ReadOnly));
        metadata.insert("agreements.json", agreements.readAll());
        registerCollection("metadata", metadata);
    }

    LicenseFixture fixture{Service::ServiceManager::RunMode(mode)};
    acceptConsents(fixture);
    RpcClient &client = *fixture.client;
    const QString root = fixture.probe().installRoot();
    const QString id = client.send("packages/install", QJsonObject{{"answers", answers}});
    const QJsonObject reply = client.reply(id, 30000);

    if (code == 0) {
        QVERIFY2(reply.contains("result"), qPrintable(QJsonDocument(reply).toJson()));
        QVERIFY(!reply.value("result").toObject().contains("launch"));
        return;
    }
    const QJsonObject error = reply.value("error").toObject();
    QCOMPARE(error.value("code").toInt(), code);
    for (const QString &text : std::as_const(texts))
        QVERIFY2(error.value("message").toString().contains(text), qPrintable(error.value("message").toString()));
    // Nothing was asked, posted or written.
    QVERIFY(client.takeServiceRequests("service/question").isEmpty());
    QVERIFY(fixture.server.requestsTo("POST", ConsentPath.toUtf8()).isEmpty());
    QVERIFY(!QFileInfo::exists(root));
    QVERIFY(!QFileInfo::exists(Core::defaultBinInstallPath()));
}

INSTORA_TEST_MAIN(InstallPipelineTest)
#include "tst_installpipeline.moc"
