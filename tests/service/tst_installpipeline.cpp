// "packages/install" over a live socket: the example installer's payload installed end to
// end with its licence steps, tools, progress, journal and launch list, and the ways a
// request stops before the engine.

#include "binaryformat/binarycontent.h"
#include "binaryformat/binaryformatenginehandler.h"
#include "binaryformat/resource.h"
#include "core/error.h"
#include "core/installfolderlock.h"
#include "core/paths.h"
#include "core/runonce.h"
#include "licensekit.h"
#include "testsupport.h"
#include "operations/extractarchiveoperation.h"
#include "service/packagetask.h"
#include "service/servicemanager.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <atomic>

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

QJsonObject execDirective(const QString &script)
{
    return QJsonObject{{"order", 1}, {"cmd", "/bin/sh"}, {"args", QJsonArray{"-c", script}},
                       {"acceptedExitCodes", QJsonArray{0}}, {"elevatedRights", false}};
}

// A small payload made in the test: packages with one file each, as real tar.gz
// archives, an agreement "fixture" accepted with "Yes", and a manifest.
class FixturePayload
{
public:
    struct Package
    {
        QString id;
        QStringList depends;
        QString script; // run by an Execute directive after unpacking; none when empty
    };

    // Registers the payload; false (with a failed test) when an archive cannot be made.
    bool registerPackages(const QList<Package> &packages, const QJsonArray &agreements = defaultAgreements())
    {
        QJsonArray manifest;
        QList<BinaryFormat::ResourceCollection> collections;
        for (const Package &package : packages) {
            const QString source = m_dir.filePath(package.id + "-src");
            QDir().mkpath(source);
            QFile file(source + "/" + package.id + ".txt");
            if (!file.open(QIODevice::WriteOnly) || file.write(package.id.toUtf8()) <= 0)
                return false;
            file.close();
            const QString archive = m_dir.filePath(package.id + ".tar.gz");
            QFile::remove(archive);
            QProcess bsdtar;
            bsdtar.start("bsdtar", {"-czf", archive, "-C", source, "."});
            if (!bsdtar.waitForFinished(30000) || bsdtar.exitCode() != 0)
                return false;
            QFile bytes(archive);
            if (!bytes.open(QIODevice::ReadOnly))
                return false;
            const QByteArray sha = QCryptographicHash::hash(bytes.readAll(), QCryptographicHash::Sha512).toHex();
            QJsonArray depends;
            for (const QString &dependency : package.depends)
                depends.append(QJsonObject{{"id", dependency}, {"version", ">=1.0.0"}});
            QJsonObject directives;
            if (!package.script.isEmpty())
                directives.insert("exec", QJsonArray{execDirective(package.script)});
            manifest.append(QJsonObject{{"packageId", package.id},
                                        {"packageVersion", "1.0.0"},
                                        {"packageName", package.id},
                                        {"compressedSize", bytes.size()},
                                        {"uncompressedSize", 0},
                                        {"sha512", QString::fromLatin1(sha)},
                                        {"filename", package.id + ".tar.gz"},
                                        {"signature", ""},
                                        {"installDir", "@INSTALL_ROOT@/" + package.id},
                                        {"manifest", QJsonObject{{"depends", depends},
                                                                 {"installDirectives", directives}}}});
            BinaryFormat::ResourceCollection collection(package.id.toUtf8());
            collection.appendResource(
                QSharedPointer<BinaryFormat::Resource>::create(archive, (package.id + ".tar.gz").toUtf8()));
            collections.append(collection);
        }
        BinaryFormat::ResourceCollection metadata("metadata");
        metadata.appendResource(resource(QJsonDocument(QJsonObject{{"version", "1.0.0"}, {"packages", manifest}}).toJson(),
                                         "manifest.json"));
        metadata.appendResource(resource(QJsonDocument(agreements).toJson(), "agreements.json"));
        BinaryFormat::ResourceCollection licenses("licenses");
        licenses.appendResource(resource("fixture terms", "fixture.md"));
        for (const QJsonValue &value : agreements) {
            const QString id = value.toObject().value("agreementId").toString();
            if (id != QLatin1String("fixture"))
                licenses.appendResource(resource("fixture terms", (id + ".md").toUtf8()));
        }
        collections << metadata << licenses;
        BinaryFormat::BinaryFormatEngineHandler::instance()->registerResources(collections);
        return true;
    }

    static QJsonArray defaultAgreements() { return QJsonArray{agreement("fixture", "md", "Yes")}; }
    static QJsonArray answers() { return QJsonArray{QJsonObject{{"id", "fixture"}, {"replyChoice", "Yes"}}}; }

private:
    QSharedPointer<BinaryFormat::Resource> resource(const QByteArray &bytes, const QByteArray &name)
    {
        const QString path = m_dir.filePath("r" + QString::number(m_count++));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush())
            QTest::qFail("cannot write a payload file", __FILE__, __LINE__);
        file.close();
        return QSharedPointer<BinaryFormat::Resource>::create(path, name);
    }

    QTemporaryDir m_dir;
    int m_count = 0;
};

// What the journal holds of the installation: nothing (empty), recorded before its first
// write and never finished ("unfinished"), or committed ("completed").
QString recordState(const QString &journalFile)
{
    const QByteArray text = readFile(journalFile);
    if (!text.contains("\"packageId\""))
        return QString();
    return text.contains(R"("installState":"unfinished")") ? QStringLiteral("unfinished") : QStringLiteral("completed");
}

QJsonObject settingEntry(const QString &key, const QString &value)
{
    return QJsonObject{{"key", key}, {"value", value}, {"type", 1}};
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
    void tools_data();
    void tools();
    void engineFailureKeepsEarlierLayers();
    void consentsThatNeverAnswer();
    void settingsChangeMidRunKeepsTheRoot();
    void overlappingInstalls();
    void onePayloadIntoTwoRootsAtOnce();
    void clientLeavesMidRun_data();
    void clientLeavesMidRun();
    void repeatedInstallsLeaveNothingBehind();
    void destroyedMidRunCommitsNothing();
    void destroyedDuringALongProgramEndsIt();
    void idleShutdownWaitsForTheEngine();
    void cancelledExtractionFails();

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
    // Each accepted agreement's text, saved under the name its format gives.
    for (const QString &saved : {QStringLiteral("demo-eula.md"), QStringLiteral("demo-notices.txt")}) {
        QFile text(root + "/LicenseAgreements/" + saved);
        QVERIFY2(text.open(QIODevice::ReadOnly), qPrintable(saved));
        QVERIFY(!text.readAll().isEmpty());
    }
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
    QStringList started;
    bool third = false;
    for (const QJsonObject &message : progress) {
        const QJsonObject params = message.value("params").toObject();
        QCOMPARE(params.value("id").toString(), id);
        // A package's start repeats the percent reached so far; the series are the others.
        if (params.contains("package")) {
            started.append(params.value("package").toString());
            continue;
        }
        if (types.isEmpty() || types.last() != params.value("type").toString())
            types.append(params.value("type").toString());
        const double percent = params.value("progress").toDouble();
        if (params.value("type").toString() == "install" && qAbs(percent - 100.0 / 3) < 1e-9)
            third = true;
    }
    QCOMPARE(types, (QStringList{"download", "install"}));
    // Each package's start names it.
    started.sort();
    QCOMPARE(started, (QStringList{"Demo Documentation", "Demo Runtime", "Demo Tools"}));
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

    // The journal files the packages under the request's root, once each.
    QStringList records;
    const QJsonArray products = QJsonDocument::fromJson(readFile(fixture.service.folders.journalFile()))
                                    .object().value("payload").toObject().value("installed").toArray();
    for (const QJsonValue &product : products) {
        QCOMPARE(product.toObject().value("rootInstallDir").toString(), root);
        for (const QJsonValue &package : product.toObject().value("packages").toArray())
            records.append(package.toObject().value("packageId").toString());
    }
    records.sort();
    QCOMPARE(records, (QStringList{"demo-docs", "demo-runtime", "demo-tools"}));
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
    // A payload whose manifest is missing or damaged never reports success, and writes nothing.
    QTest::newRow("no manifest") << int(Service::ServiceManager::Offline) << QByteArray("-") << demoAnswers() << 5001
                                 << QStringList{"package manifest (manifest.json) is missing"};
    // "!": the example's manifest, whose reads fail.
    QTest::newRow("manifest unreadable") << int(Service::ServiceManager::Offline) << QByteArray("!") << demoAnswers()
                                         << 5001 << QStringList{"package manifest (manifest.json) cannot be read"};
    QTest::newRow("manifest not JSON") << int(Service::ServiceManager::Offline) << QByteArray("{\"packages\": [")
                                       << demoAnswers() << 5001 << QStringList{"package manifest (manifest.json) cannot be parsed"};
    QTest::newRow("manifest without a package list")
        << int(Service::ServiceManager::Offline) << QByteArray("[1, 2]") << demoAnswers() << 5001
        << QStringList{"package manifest (manifest.json) cannot be parsed"};
    QTest::newRow("manifest names no package") << int(Service::ServiceManager::Offline) << manifest({})
                                               << demoAnswers() << 5001
                                               << QStringList{"package manifest (manifest.json) names no package"};
    QTest::newRow("online without packages") << int(Service::ServiceManager::Online) << QByteArray() << QJsonArray{}
                                             << 2001 << QStringList{"Cannot install: no packages specified"};
    // "#": the example's manifest, and a folder where the root's lock file goes: that
    // lock cannot be used, and nothing else holds it.
    QTest::newRow("root's lock file unusable")
        << int(Service::ServiceManager::Offline) << QByteArray("#") << demoAnswers() << 9000
        << QStringList{"': its lock file cannot be used: Cannot create lock file \"", "a folder is in its place"};
}

void InstallPipelineTest::stops()
{
    QFETCH(int, mode);
    QFETCH(QByteArray, manifest);
    QFETCH(QJsonArray, answers);
    QFETCH(int, code);
    QFETCH(QStringList, texts);

    if (manifest == "!") {
        BinaryFormat::Resource::setReadHookForTesting(
            [](const QByteArray &name, qint64) { return name != "manifest.json"; });
    } else if (!manifest.isEmpty() && manifest != "#") {
        QHash<QByteArray, QByteArray> metadata;
        if (manifest != "-")
            metadata.insert("manifest.json", manifest);
        QFile agreements(QStringLiteral("installer://metadata/agreements.json"));
        QVERIFY(agreements.open(QIODevice::ReadOnly));
        metadata.insert("agreements.json", agreements.readAll());
        registerCollection("metadata", metadata);
        // The payload carries each archive the manifest names.
        const QJsonArray packages = QJsonDocument::fromJson(manifest).object().value("packages").toArray();
        for (const QJsonValue &package : packages) {
            const QJsonObject entry = package.toObject();
            registerCollection(entry.value("packageId").toString().toUtf8(),
                               {{entry.value("filename").toString().toUtf8(), "an archive never read"}});
        }
    }

    const auto removeHook = qScopeGuard([] { BinaryFormat::Resource::setReadHookForTesting({}); });

    LicenseFixture fixture{Service::ServiceManager::RunMode(mode)};
    acceptConsents(fixture);
    RpcClient &client = *fixture.client;
    const QString root = fixture.probe().installRoot();
    const QString lock = Core::installationFolderLockPath(root);
    if (manifest == "#")
        QVERIFY(QDir().mkpath(lock));
    const auto removeLock = qScopeGuard([&] { QDir(lock).removeRecursively(); });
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

void InstallPipelineTest::tools_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("empty data") << "empty";
    QTest::newRow("present tool of the user's kept aside") << "present";
    QTest::newRow("blocked by a folder") << "blocked";
    QTest::newRow("copy stopped after its first block") << "stopped";
    QTest::newRow("tools off") << "off";
}

void InstallPipelineTest::tools()
{
    QFETCH(QString, kind);
    FixturePayload payload;
    QVERIFY(payload.registerPackages({{"solo", {}, {}}}));
    if (kind == "empty")
        registerCollection("data", {});

    LicenseFixture fixture;
    acceptConsents(fixture);
    if (kind == "off")
        fixture.service.service->setBundleServiceTools(false);
    const QString bin = Core::defaultBinInstallPath();
    const QString root = fixture.probe().installRoot();
    if (kind == "present") {
        QVERIFY(QDir().mkpath(bin));
        QFile old(bin + "/orvocli");
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old");
        old.close();
        QVERIFY(old.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    } else if (kind == "blocked") {
        QVERIFY(QDir().mkpath(bin + "/orvocli/inside"));
    }
    const QByteArray oldTool = "#!/bin/sh\necho old\n";
    if (kind == "stopped") {
        QVERIFY(QDir().mkpath(bin));
        QFile old(bin + "/orvocli");
        QVERIFY(old.open(QIODevice::WriteOnly));
        QCOMPARE(old.write(oldTool), oldTool.size());
        old.close();
        QVERIFY(old.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                   | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                   | QFileDevice::ExeOther));
        // A tool of several blocks, whose copy stops once the first is written.
        registerCollection("data", {{"orvocli", "#!/bin/sh\n" + QByteArray(3 * 1024 * 1024, '#')}});
        BinaryFormat::Resource::setReadHookForTesting(
            [](const QByteArray &name, qint64 position) { return name != "orvocli" || position < 1024 * 1024; });
    }
    const auto removeHook = qScopeGuard([] { BinaryFormat::Resource::setReadHookForTesting({}); });

    RpcClient &client = *fixture.client;
    const QString id = client.send("packages/install", QJsonObject{{"answers", FixturePayload::answers()}});
    const QJsonObject reply = client.reply(id, 30000);
    // The texts are written before the tools in every case.
    QVERIFY(QFileInfo::exists(root + "/LicenseAgreements/fixture.md"));

    if (kind == "blocked") {
        const QJsonObject error = reply.value("error").toObject();
        QCOMPARE(error.value("code").toInt(), 12000);
        QCOMPARE(error.value("message").toString(),
                 QStringLiteral("Cannot write binary file to disk: Cannot install: 'orvocli' cannot be overwritten. "
                                "Close all running Orvo tools and check you have write permissions to the "
                                "installation directory."));
        // The engine never started.
        QVERIFY(!QFileInfo::exists(root + "/solo"));
        QVERIFY(client.takeServiceRequests("service/progress").isEmpty());
        return;
    }
    if (kind == "stopped") {
        const QJsonObject error = reply.value("error").toObject();
        QCOMPARE(error.value("code").toInt(), 12000);
        QVERIFY2(error.value("message").toString().startsWith(
                     QStringLiteral("Cannot write binary file to disk: Cannot copy file 'installer://data/orvocli' "
                                    "to '%1/orvocli': ").arg(bin)),
                 qPrintable(error.value("message").toString()));
        // The working tool is still there, whole and executable, and nothing beside it.
        QCOMPARE(readFile(bin + "/orvocli"), oldTool);
        QCOMPARE(modeOf(bin + "/orvocli"), 0755);
        QCOMPARE(QDir(bin).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"orvocli"});
        QVERIFY(!QFileInfo::exists(root + "/solo"));
        return;
    }
    QVERIFY2(reply.contains("result"), qPrintable(QJsonDocument(reply).toJson()));
    QVERIFY(QFileInfo::exists(root + "/solo/solo.txt"));
    if (kind == "off") {
        QVERIFY(!QFileInfo::exists(bin));
        QVERIFY(readSetting("serviceInstallPath").isEmpty());
        QVERIFY(client.takeServiceRequests("service/message").isEmpty());
        return;
    }
    QCOMPARE(readSetting("serviceInstallPath"), bin);
    if (kind == "empty") {
        QVERIFY(QDir(bin).entryList(QDir::Files).isEmpty());
        return;
    }
    QFile tool(bin + "/orvocli");
    QVERIFY(tool.open(QIODevice::ReadOnly));
    QCOMPARE(tool.readAll(), QByteArray("#!/bin/sh\necho orvocli\n"));
    QCOMPARE(modeOf(tool.fileName()), 0755);
    if (kind == "present") {
        // No installation put it there: the user's own, kept aside and named.
        QCOMPARE(readFile(bin + "/orvocli.orvo-old"), QByteArray("old"));
        QStringList notices;
        for (const QJsonObject &message : client.takeServiceRequests("service/message"))
            notices.append(message.value("params").toObject().value("message").toString());
        QVERIFY2(notices.contains(QStringLiteral("Kept your own %1/orvocli as %1/orvocli.orvo-old: the installer's "
                                                 "tool of that name takes its place.")
                                      .arg(bin)),
                 qPrintable(notices.join('\n')));
    }
}

void InstallPipelineTest::engineFailureKeepsEarlierLayers()
{
    FixturePayload payload;
    QVERIFY(payload.registerPackages({{"base", {}, {}}, {"top", {"base"}, "exit 1"}}));
    LicenseFixture fixture;
    acceptConsents(fixture);
    const QString root = fixture.probe().installRoot();
    RpcClient &client = *fixture.client;
    const QJsonObject reply =
        client.reply(client.send("packages/install", QJsonObject{{"answers", FixturePayload::answers()}}), 30000);
    const QJsonObject error = reply.value("error").toObject();
    QCOMPARE(error.value("code").toInt(), 12000);
    QVERIFY2(error.value("message").toString().startsWith("Package engine failed: "),
             qPrintable(error.value("message").toString()));
    // Layer 0 stays; nothing is committed: the record stays unfinished.
    QVERIFY(QFileInfo::exists(root + "/base/base.txt"));
    QCOMPARE(recordState(fixture.service.folders.journalFile()), QStringLiteral("unfinished"));
}

void InstallPipelineTest::consentsThatNeverAnswer()
{
    FixturePayload payload;
    // Two agreements, each with an id of its own: an installer never carries one id twice.
    QVERIFY(payload.registerPackages({{"solo", {}, {}}},
                                     QJsonArray{agreement("fixture", "md", "Yes"), agreement("second", "md", "Yes")}));
    QJsonArray answers = FixturePayload::answers();
    answers.append(QJsonObject{{"id", "second"}, {"replyChoice", "Yes"}});
    LicenseFixture fixture;
    fixture.probe().serverHttp().setTransferTimeout(300);
    auto original = fixture.server.http().deferredHandler;
    // Consents are taken and never answered.
    fixture.server.http().deferredHandler = [original](const HttpRequest &request, const HttpTestServer::Reply &reply) {
        if (FakePackageServer::pathOf(request) != ConsentPath.toUtf8())
            original(request, reply);
    };
    RpcClient &client = *fixture.client;
    const QString id = client.send("packages/install", QJsonObject{{"answers", answers}});
    const QJsonObject reply = client.reply(id, 30000);
    QVERIFY2(reply.contains("result"), qPrintable(QJsonDocument(reply).toJson()));
    QStringList messages;
    for (const QJsonObject &notice : client.takeServiceRequests("service/message"))
        messages.append(notice.value("params").toObject().value("message").toString());
    QVERIFY2(messages.contains("Warning: could not register 2 of 2 license acceptance(s) with the Orvo account "
                               "service. Installation will continue, but the acceptance has not been recorded on "
                               "the backend."),
             qPrintable(messages.join('\n')));
}

void InstallPipelineTest::settingsChangeMidRunKeepsTheRoot()
{
    FixturePayload payload;
    QVERIFY(payload.registerPackages({{"base", {}, "sleep 2"}, {"top", {"base"}, {}}}));
    LicenseFixture fixture;
    acceptConsents(fixture);
    const QString root = fixture.probe().installRoot();
    RpcClient &client = *fixture.client;
    const QString id = client.send("packages/install", QJsonObject{{"answers", FixturePayload::answers()}});
    // Once layer 0 runs, the installation path moves.
    QVERIFY(waitFor([&] { return QFileInfo::exists(root + "/base/base.txt"); }, 10000));
    const QString other = fixture.service.folders.home() + "/Elsewhere";
    const QJsonObject set = client.call("settings/set", QJsonArray{settingEntry("installationPath", other)});
    QVERIFY2(set.contains("result"), qPrintable(QJsonDocument(set).toJson()));
    QCOMPARE(fixture.probe().installRoot(), other);

    const QJsonObject reply = client.reply(id, 30000);
    QCOMPARE(reply.value("result").toObject().value("message").toString(),
             QStringLiteral("Packages installed successfully to %1").arg(root));
    QVERIFY(QFileInfo::exists(root + "/top/top.txt"));
    QVERIFY(QFileInfo::exists(root + "/LicenseAgreements/fixture.md"));
    QVERIFY(!QFileInfo::exists(other + "/top"));
}

void InstallPipelineTest::overlappingInstalls()
{
    FixturePayload payload;
    QVERIFY(payload.registerPackages({{"base", {}, "sleep 1"}, {"top", {"base"}, {}}}));
    LicenseFixture fixture;
    acceptConsents(fixture);
    const QString root = fixture.probe().installRoot();
    RpcClient &client = *fixture.client;
    auto second = fixture.service.client();

    const QString first = client.send("packages/install", QJsonObject{{"answers", FixturePayload::answers()}});
    QVERIFY(waitFor([&] { return QFileInfo::exists(root + "/base/base.txt"); }, 10000));
    // The same root: refused at once.
    const QJsonObject refused = second->call("packages/install", QJsonObject{{"answers", FixturePayload::answers()}});
    QCOMPARE(refused.value("error").toObject(),
             (QJsonObject{{"code", 9000},
                          {"message", QStringLiteral("Cannot install to '%1': another installation into this "
                                                     "folder is still running")
                                          .arg(root)}}));
    // Another root runs alongside.
    const QString other = fixture.service.folders.home() + "/Second";
    QVERIFY(client.call("settings/set", QJsonArray{settingEntry("installationPath", other)}).contains("result"));
    const QString parallel = second->send("packages/install", QJsonObject{{"answers", FixturePayload::answers()}});

    QVERIFY(client.reply(first, 30000).contains("result"));
    const QJsonObject parallelReply = second->reply(parallel, 30000);
    QVERIFY2(parallelReply.contains("result"), qPrintable(QJsonDocument(parallelReply).toJson()));
    QVERIFY(QFileInfo::exists(root + "/top/top.txt"));
    QVERIFY(QFileInfo::exists(other + "/top/top.txt"));

    // Once a request has ended its root is free again.
    QVERIFY(client.call("packages/install", QJsonObject{{"answers", FixturePayload::answers()}}).contains("result"));
}

// Two clients install one payload into two roots, both reading the same archive at the
// same moment: both succeed, and both trees are complete.
void InstallPipelineTest::onePayloadIntoTwoRootsAtOnce()
{
    FixturePayload payload;
    QVERIFY(payload.registerPackages({{"base", {}, {}}, {"top", {"base"}, {}}}));
    LicenseFixture fixture;
    acceptConsents(fixture);
    const QString root = fixture.probe().installRoot();
    RpcClient &client = *fixture.client;
    auto second = fixture.service.client();

    // The first read of base's archive waits until another reader has it open as well
    // (bounded, so that a reader that never comes fails the test instead of hanging it).
    std::atomic<int> readers{0};
    std::atomic<bool> overlapped{false};
    BinaryFormat::Resource::setReadHookForTesting([&readers, &overlapped](const QByteArray &name, qint64 position) {
        if (name != "base.tar.gz" || position != 0)
            return true;
        if (++readers == 1) {
            QDeadlineTimer deadline(30000);
            while (readers.load() < 2 && !deadline.hasExpired())
                QThread::msleep(5);
            overlapped = readers.load() >= 2;
        }
        return true;
    });
    const auto removeHook = qScopeGuard([] { BinaryFormat::Resource::setReadHookForTesting({}); });

    const QString first = client.send("packages/install", QJsonObject{{"answers", FixturePayload::answers()}});
    QVERIFY(waitFor([&] { return readers.load() >= 1; }, 15000));
    const QString other = fixture.service.folders.home() + "/Second";
    QVERIFY(client.call("settings/set", QJsonArray{settingEntry("installationPath", other)}).contains("result"));
    const QString parallel = second->send("packages/install", QJsonObject{{"answers", FixturePayload::answers()}});

    const QJsonObject firstReply = client.reply(first, 60000);
    const QJsonObject parallelReply = second->reply(parallel, 60000);
    QVERIFY2(firstReply.contains("result"), qPrintable(QJsonDocument(firstReply).toJson()));
    QVERIFY2(parallelReply.contains("result"), qPrintable(QJsonDocument(parallelReply).toJson()));
    QVERIFY(overlapped.load());
    for (const QString &installed : {root, other}) {
        QCOMPARE(readFile(installed + "/base/base.txt"), QByteArray("base"));
        QCOMPARE(readFile(installed + "/top/top.txt"), QByteArray("top"));
    }
}

void InstallPipelineTest::clientLeavesMidRun_data()
{
    QTest::addColumn<bool>("fails");
    QTest::newRow("completes") << false;
    QTest::newRow("fails") << true;
}

void InstallPipelineTest::clientLeavesMidRun()
{
    QFETCH(bool, fails);
    FixturePayload payload;
    QVERIFY(payload.registerPackages({{"base", {}, "sleep 1"}, {"top", {"base"}, fails ? "exit 1" : ""}}));
    LicenseFixture fixture;
    acceptConsents(fixture);
    LogCapture log;
    const QString root = fixture.probe().installRoot();
    fixture.client->send("packages/install", QJsonObject{{"answers", FixturePayload::answers()}});
    QVERIFY(waitFor([&] { return QFileInfo::exists(root + "/base/base.txt"); }, 10000));
    fixture.client.reset();

    if (fails) {
        QVERIFY(waitFor([&] { return !log.linesContaining("Client disconnected before install failure could be reported").isEmpty(); },
                        15000));
        QCOMPARE(recordState(fixture.service.folders.journalFile()), QStringLiteral("unfinished"));
        return;
    }
    QVERIFY(waitFor([&] { return recordState(fixture.service.folders.journalFile()) == "completed"; }, 15000));
    QVERIFY(waitFor([&] { return !log.linesContaining("Client disconnected before install request could be completed").isEmpty(); }, 5000));
    QVERIFY(QFileInfo::exists(root + "/top/top.txt"));
    // No PATH block was written for it.
    for (const QString &profile : {".profile", ".bashrc", ".zshrc", ".zprofile"}) {
        QFile file(fixture.service.folders.home() + "/" + profile);
        if (file.open(QIODevice::ReadOnly))
            QVERIFY2(!file.readAll().contains(".local/bin"), qPrintable(profile));
    }
}

void InstallPipelineTest::repeatedInstallsLeaveNothingBehind()
{
    FixturePayload payload;
    QVERIFY(payload.registerPackages({{"base", {}, {}}, {"top", {"base"}, {}}}));
    LicenseFixture fixture;
    acceptConsents(fixture);
    RpcClient &client = *fixture.client;
    Service::ServiceManager &service = *fixture.service.service;
    const int childrenBefore = service.children().size();
    for (int i = 0; i < 100; ++i) {
        const QJsonObject reply = client.call("packages/install", QJsonObject{{"answers", FixturePayload::answers()}});
        QVERIFY2(reply.contains("result"), qPrintable(QJsonDocument(reply).toJson()));
    }
    // Engines (with their tasks and packages) go from the event loop once released.
    QVERIFY(waitFor([&] { return service.children().size() == childrenBefore; }, 5000));
    QVERIFY(service.findChildren<Service::PackageTask *>().isEmpty());
    QVERIFY(service.findChildren<PackageFormat::IPackage *>().isEmpty());
}

void InstallPipelineTest::destroyedMidRunCommitsNothing()
{
    FixturePayload payload;
    QVERIFY(payload.registerPackages({{"base", {}, "sleep 1"}, {"top", {"base"}, {}}}));
    LicenseFixture fixture;
    acceptConsents(fixture);
    const QString root = fixture.probe().installRoot();
    fixture.client->send("packages/install", QJsonObject{{"answers", FixturePayload::answers()}});
    QVERIFY(waitFor([&] { return QFileInfo::exists(root + "/base/base.txt"); }, 10000));
    fixture.service.service.reset();
    // Nothing more runs and nothing is committed.
    QTest::qWait(200);
    QVERIFY(!QFileInfo::exists(root + "/top"));
    QCOMPARE(recordState(fixture.service.folders.journalFile()), QStringLiteral("unfinished"));
}

// The program is a child of the service: destroying the service ends it instead of
// waiting for it, and the run commits nothing.
void InstallPipelineTest::destroyedDuringALongProgramEndsIt()
{
    const QString marker = QStringLiteral("29.71");
    const auto programRuns = [&marker] {
        QProcess pgrep;
        pgrep.start("pgrep", {"-f", "^sleep " + marker + "$"});
        pgrep.waitForFinished(10000);
        return pgrep.exitCode() == 0;
    };
    FixturePayload payload;
    QVERIFY(payload.registerPackages({{"base", {}, "exec sleep " + marker}, {"top", {"base"}, {}}}));
    LicenseFixture fixture;
    acceptConsents(fixture);
    const QString root = fixture.probe().installRoot();
    fixture.client->send("packages/install", QJsonObject{{"answers", FixturePayload::answers()}});
    QVERIFY(waitFor(programRuns, 10000));
    QElapsedTimer destroying;
    destroying.start();
    fixture.service.service.reset();
    // Far below the program's 30 s: it was ended, not waited for.
    QVERIFY2(destroying.elapsed() < 15000, qPrintable(QString::number(destroying.elapsed())));
    QVERIFY(!programRuns());
    QVERIFY(!QFileInfo::exists(root + "/top"));
    QCOMPARE(recordState(fixture.service.folders.journalFile()), QStringLiteral("unfinished"));
}

void InstallPipelineTest::idleShutdownWaitsForTheEngine()
{
    FixturePayload payload;
    QVERIFY(payload.registerPackages({{"base", {}, "sleep 4"}}));
    LicenseFixture fixture;
    acceptConsents(fixture);
    // Started again with an idle time of 2 s.
    fixture.client.reset();
    fixture.service.service.reset();
    writeSetting("idleShutdownTimeoutSecs", "2");
    fixture.service.start();
    auto client = fixture.service.client();
    const QString root = fixture.probe().installRoot();
    client->send("packages/install", QJsonObject{{"answers", FixturePayload::answers()}});
    QVERIFY(waitFor([&] { return QFileInfo::exists(root + "/base/base.txt"); }, 10000));
    client.reset();

    // No client, but the engine runs: the service stays.
    QVERIFY(waitFor([&] { return recordState(fixture.service.folders.journalFile()) == "completed"; }, 15000));
    QVERIFY(fixture.service.shutdowns.isEmpty());
    QElapsedTimer sinceEnd;
    sinceEnd.start();
    QVERIFY(waitFor([&] { return !fixture.service.shutdowns.isEmpty(); }, 5000));
    QCOMPARE(fixture.service.shutdowns, QList<int>{0});
    QVERIFY2(sinceEnd.elapsed() >= 1500, qPrintable(QString::number(sinceEnd.elapsed())));
}

void InstallPipelineTest::cancelledExtractionFails()
{
    QTemporaryDir target;
    Operations::ExtractArchiveOperation operation;
    operation.setArguments({QStringLiteral(INSTORA_DEMO_INSTALLER), target.filePath("out")});
    operation.cancel();
    QVERIFY(!operation.performOperation());
    QVERIFY2(operation.errorString().contains("was cancelled"), qPrintable(operation.errorString()));
    QVERIFY(!QFileInfo::exists(target.filePath("out")));
}

INSTORA_TEST_MAIN(InstallPipelineTest)
#include "tst_installpipeline.moc"
