// The installer model against the real installation service in this process, on the
// example product's payload: connecting, consent, licences, the installation folder, an
// installation and a failing one.

#include "app/branding.h"
#include "app/installermodel.h"
#include "app/uicontroller.h"
#include "appkit.h"
#include "binaryformat/binarycontent.h"
#include "binaryformat/binaryformatenginehandler.h"
#include "client/session.h"
#include "core/error.h"
#include "core/paths.h"
#include "packageformat/localdeviceinfo.h"
#include "fakepackageserver.h"
#include "guitestsupport.h"
#include "service/serverhttp.h"
#include "servicekit.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

using namespace Instora;
using namespace Instora::Test;

namespace {

Client::ClientInfo wizardIdentity()
{
    Client::ClientInfo info;
    info.setUserAgent(QStringLiteral("orvo-offline-gui"));
    info.setAuthor(QStringLiteral("Fixture Vendor"));
    info.setName(QStringLiteral("Fixture Product"));
    info.setVersion(QStringLiteral("2.0.0"));
    return info;
}

} // namespace

class tst_InstallerModel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        m_installer.setFileName(QStringLiteral(INSTORA_DEMO_INSTALLER));
        QVERIFY2(m_installer.open(QIODevice::ReadOnly), qPrintable(m_installer.errorString()));
        BinaryFormat::ResourceCollectionManager manager;
        try {
            BinaryFormat::BinaryContent::readBinaryContent(&m_installer, &manager, nullptr,
                                                           BinaryFormat::PayloadCookie);
        } catch (const Core::Error &error) {
            QFAIL(qPrintable(error.message()));
        }
        m_demo = manager.collections();
        QVERIFY(m_packageServer.start());
        // Licence consents go to a server on this machine, never out.
        qputenv(Service::ServerHttp::ServiceUrlVariable, m_packageServer.baseUrl().toUtf8());
        QVERIFY(m_files.isValid());
    }

    void init()
    {
        BinaryFormat::BinaryFormatEngineHandler::instance()->registerResources(m_demo);
        m_service = std::make_unique<ServiceFixture>();
        m_service->start().setBundleServiceTools(false);
        App::UiController::setServiceDefaults(m_service->socketName, wizardIdentity(), QString());
        App::Branding::setActiveConfig(vendorConfigWith(m_files.path(), {}));
    }

    void cleanup() { m_service.reset(); }

    // Connecting: the order of the notifications, a consent written back, the agreements.
    void connecting()
    {
        QStringList order;
        App::InstallerModel model;
        const auto record = [&](const char *name, auto signal) {
            connect(&model, signal, this, [&order, name, &model] {
                order.append(QString::fromLatin1(name)
                             + (qstrcmp(name, "stateChanged") == 0 ? "=" + QString::number(int(model.state()))
                                                                  : QString()));
            });
        };
        record("stateChanged", &App::InstallerModel::stateChanged);
        record("loadingChanged", &App::InstallerModel::loadingChanged);
        record("statusMessageChanged", &App::InstallerModel::statusMessageChanged);
        record("licensesChanged", &App::InstallerModel::licensesChanged);
        record("telemetryEnabledChanged", &App::InstallerModel::telemetryEnabledChanged);
        QCOMPARE(model.targetDir(), QDir::cleanPath(QDir::homePath() + "/OrvoBeta"));
        QVERIFY(model.loading());

        model.connectToService();
        QVERIFY(waitFor([&] { return !model.loading(); }, 10000));
        QCOMPARE(order, (QStringList{"stateChanged=1", "statusMessageChanged", "stateChanged=2", "licensesChanged",
                                     "loadingChanged"}));
        QCOMPARE(model.statusMessage(), QStringLiteral("Connecting to the installation service…"));
        QCOMPARE(model.state(), App::InstallerModel::State::Connected);
        QVERIFY(!model.telemetryEnabled());

        // A fresh user's consent is now an explicit "false" at the service.
        std::unique_ptr<RpcClient> client = m_service->client();
        const QJsonObject stored = client->call("settings/get", QJsonArray{"telemetry"});
        QCOMPARE(stored.value("result").toObject().value("telemetry").toString(), QStringLiteral("false"));

        const QVariantList licenses = model.licenses();
        QCOMPARE(licenses.size(), 2);
        const QVariantMap eula = licenses.at(0).toMap();
        QCOMPARE(eula.keys(), (QStringList{"acceptText", "id", "name", "text"}));
        QCOMPARE(eula.value("id").toString(), QStringLiteral("demo-eula"));
        QCOMPARE(eula.value("name").toString(), QStringLiteral("Demo End User Licence Agreement"));
        QCOMPARE(eula.value("acceptText").toString(), QStringLiteral("I accept"));
        QVERIFY(!eula.value("text").toString().isEmpty());
        QCOMPARE(licenses.at(1).toMap().value("id").toString(), QStringLiteral("demo-notices"));
        QCOMPARE(licenses.at(1).toMap().value("acceptText").toString(), QStringLiteral("Accept"));
    }

    // Leaving the service: the UI controller's release closes each model's connection and
    // waits for it, before their window goes. The destructor never waits (its window may
    // be half taken down: no event loop runs there), and the service still sees the close.
    void leavingTheService()
    {
        QObject window;
        auto *released = new App::InstallerModel(&window);
        released->connectToService();
        QVERIFY(waitFor([&] { return !released->loading(); }, 10000));
        auto *session = released->findChild<Client::Session *>();
        QVERIFY(session && session->isConnectedToService());
        App::UiController::releaseModels({&window});
        QCOMPARE(session->state(), Client::Session::State::Disconnected);
        QVERIFY(waitFor([&] { return m_service->probe().idleTimerActive(); }));

        auto *destroyed = new App::InstallerModel;
        destroyed->connectToService();
        QVERIFY(waitFor([&] { return !destroyed->loading(); }, 10000));
        QVERIFY(!m_service->probe().idleTimerActive());
        bool delivered = false;
        QMetaObject::invokeMethod(this, [&delivered] { delivered = true; }, Qt::QueuedConnection);
        delete destroyed;
        QVERIFY(!delivered);
        QVERIFY(waitFor([&] { return m_service->probe().idleTimerActive(); }));
        QVERIFY(delivered);
    }

    // An accepted folder is not asked about again until the folder is written anew, even
    // when it is written back to the accepted one. The service's answer shows whether it
    // was asked: the folder turns into a file after its acceptance.
    void installationPathAskedOnce()
    {
        App::InstallerModel model;
        model.connectToService();
        QVERIFY(waitFor([&] { return !model.loading(); }, 10000));
        QTemporaryDir folder;
        const QString target = folder.filePath(QStringLiteral("target"));
        model.setTargetDir(target);
        QVERIFY(model.setInstallationPath());
        QVERIFY(writeFile(target, "now a file"));

        QVERIFY(model.setInstallationPath());   // not asked
        QVERIFY(model.targetDirError().isEmpty());

        model.setTargetDir(folder.filePath(QStringLiteral("elsewhere")));
        model.setTargetDir(target);
        QSignalSpy errorChanged(&model, &App::InstallerModel::targetDirErrorChanged);
        QVERIFY(!model.setInstallationPath());   // asked, and refused
        QCOMPARE(errorChanged.size(), 1);
        QVERIFY2(model.targetDirError().contains(target), qPrintable(model.targetDirError()));
    }

    // A refused folder: false, the service's 9000 text, cleared by writing the same folder.
    void refusedFolder_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::newRow("empty") << QString();
        QTest::newRow("relative") << "relative/path";
        QTest::newRow("non-empty foreign folder") << "foreign";
    }

    void refusedFolder()
    {
        QFETCH(QString, folder);
        QTemporaryDir root;
        QString target = folder;
        if (folder == QLatin1String("foreign")) {
            target = root.filePath(folder);
            QVERIFY(writeFile(target + "/someone-elses.txt", "x"));
        }
        App::InstallerModel model;
        model.connectToService();
        QVERIFY(waitFor([&] { return !model.loading(); }, 10000));
        model.setTargetDir(target);

        // What the service itself says about the folder.
        std::unique_ptr<RpcClient> client = m_service->client();
        const QJsonObject refusal =
            client->call("settings/set", QJsonArray{QJsonObject{{"key", "installationPath"}, {"value", target}}});
        QCOMPARE(refusal.value("error").toObject().value("code").toInt(), 9000);
        const QString serviceText = refusal.value("error").toObject().value("message").toString();

        QVERIFY(!model.setInstallationPath());
        QCOMPARE(model.targetDirError(), serviceText);
        QCOMPARE(model.state(), App::InstallerModel::State::Connected);

        QSignalSpy dirChanged(&model, &App::InstallerModel::targetDirChanged);
        QSignalSpy errorChanged(&model, &App::InstallerModel::targetDirErrorChanged);
        model.setTargetDir(target);
        QCOMPARE(dirChanged.size(), 0);
        QCOMPARE(errorChanged.size(), 1);
        QVERIFY(model.targetDirError().isEmpty());
    }

    // The folder dialog's choice: a folder the service would refuse (not empty, no
    // installation) becomes the suggested folder's name inside it; every other choice
    // stays as it is. Whatever comes out, the service takes.
    void folderForChoice_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("proposed");
        QTest::newRow("missing folder") << "missing" << false;
        QTest::newRow("empty folder") << "empty" << false;
        QTest::newRow("foreign files") << "foreign" << true;
        QTest::newRow("only a hidden file") << "hidden" << true;
        QTest::newRow("a known installation") << "known" << false;
    }

    void folderForChoice()
    {
        QFETCH(QString, kind);
        QFETCH(bool, proposed);
        QTemporaryDir root;
        const QString chosen = root.filePath(kind);
        if (kind == QLatin1String("empty"))
            QVERIFY(QDir().mkpath(chosen));
        else if (kind == QLatin1String("foreign"))
            QVERIFY(writeFile(chosen + "/someone-elses.txt", "x"));
        else if (kind == QLatin1String("hidden"))
            QVERIFY(writeFile(chosen + "/.hidden", "x"));
        if (kind == QLatin1String("known")) {
            QVERIFY(writeFile(chosen + "/installed.txt", "x"));
            Storage::LocalDeviceInfo journal;
            journal.setFileName(Core::installationJournalPath());
            QString error;
            QVERIFY2(journal.beginInstallation(chosen, {}, {}, error), qPrintable(error));
        }
        // The product's folder name comes from the suggested folder.
        App::UiController::setServiceDefaults(m_service->socketName, wizardIdentity(),
                                              root.filePath(QStringLiteral("suggested/Fixture Product")));
        App::InstallerModel model;
        model.connectToService();
        QVERIFY(waitFor([&] { return !model.loading(); }, 10000));

        const QString folder = model.folderForChoice(chosen);
        QCOMPARE(folder, proposed ? chosen + QStringLiteral("/Fixture Product") : chosen);
        model.setTargetDir(folder);
        QVERIFY2(model.setInstallationPath(), qPrintable(model.targetDirError()));
        // The choice is only looked at: the journal and the folder stay as they were.
        QVERIFY(!QFileInfo::exists(chosen + QStringLiteral("/Fixture Product")));
    }

    // The whole installation: Finished, the launch list with a label per entry (what it
    // runs or opens), then the signal.
    void install()
    {
        App::InstallerModel model;
        model.connectToService();
        QVERIFY(waitFor([&] { return !model.loading(); }, 10000));
        QTemporaryDir folder;
        const QString target = folder.filePath(QStringLiteral("product"));
        model.setTargetDir(target);
        QVERIFY(model.setInstallationPath());

        // Once a package has started, the phase is no longer Preparing, also before any
        // progress of it arrives.
        QList<App::InstallerModel::Phase> phasesAtStart;
        connect(&model, &App::InstallerModel::statusMessageChanged, this, [&] {
            if (model.statusMessage().startsWith(QStringLiteral("Installing ")))
                phasesAtStart.append(model.phase());
        });
        QStringList order;
        connect(&model, &App::InstallerModel::launchDirectivesChanged, this, [&] { order << "launchDirectives"; });
        connect(&model, &App::InstallerModel::installFinished, this, [&] { order << "installFinished"; });
        QSignalSpy failed(&model, &App::InstallerModel::installFailed);
        model.startInstallation();
        QCOMPARE(model.state(), App::InstallerModel::State::Installing);
        QVERIFY(waitFor([&] { return !order.isEmpty() || !failed.isEmpty(); }, 60000));
        QVERIFY2(failed.isEmpty(), qPrintable(model.statusMessage()));
        QCOMPARE(order, (QStringList{"launchDirectives", "installFinished"}));
        QCOMPARE(model.state(), App::InstallerModel::State::Finished);
        QCOMPARE(model.progress(), 1.0);
        QCOMPARE(model.phase(), App::InstallerModel::Phase::Unpacking);
        QVERIFY(!phasesAtStart.isEmpty());
        for (App::InstallerModel::Phase phase : std::as_const(phasesAtStart))
            QCOMPARE(phase, App::InstallerModel::Phase::Unpacking);
        QVERIFY(QFileInfo::exists(target + "/LicenseAgreements"));

        const QVariantList launch = model.launchDirectives();
        QCOMPARE(launch.size(), 2);
        const QVariantMap tool = launch.at(0).toMap();
        QCOMPARE(tool.value("uri").toString(), target + "/demo-tools/bin/demo-tool");
        QCOMPARE(tool.value("type").toInt(), 0);
        QCOMPARE(tool.value("args").toStringList(), QStringList{"--version"});
        QCOMPARE(tool.value("order").toInt(), 1);
        QCOMPARE(tool.value("label").toString(), QStringLiteral("Run demo-tool"));
        const QVariantMap docs = launch.at(1).toMap();
        QCOMPARE(docs.value("uri").toString(), QStringLiteral("https://example.com/demo/docs"));
        QCOMPARE(docs.value("type").toInt(), 1);
        QCOMPARE(docs.value("label").toString(), QStringLiteral("Open example.com"));
    }

    // Each launch button says what it starts, and no two read alike: "Run" and the
    // program's file name, "Open" and the link's host, with the path when another link
    // shares the host.
    void launchLabels_data()
    {
        QTest::addColumn<QStringList>("uris");    // "run:" marks a program
        QTest::addColumn<QStringList>("labels");
        QTest::newRow("a program and a link")
            << QStringList{"run:/opt/p/bin/demo-tool", "https://example.com/demo/docs"}
            << QStringList{"Run demo-tool", "Open example.com"};
        QTest::newRow("two links on one host")
            << QStringList{"https://example.com/demo/docs", "https://example.com/demo/news/", "https://other.org/x"}
            << QStringList{"Open example.com/demo/docs", "Open example.com/demo/news", "Open other.org"};
        QTest::newRow("two links on one host, one without a path")
            << QStringList{"https://user@example.com", "https://example.com/docs?page=2"}
            << QStringList{"Open example.com", "Open example.com/docs?page=2"};
        QTest::newRow("a link without a host") << QStringList{"file:///opt/p/README.html"}
                                               << QStringList{"Open README.html"};
    }

    void launchLabels()
    {
        QFETCH(QStringList, uris);
        QFETCH(QStringList, labels);
        QList<PackageFormat::LaunchDirective> directives;
        for (const QString &uri : std::as_const(uris)) {
            PackageFormat::LaunchDirective directive;
            directive.uri = uri.startsWith(QLatin1String("run:")) ? uri.mid(4) : uri;
            directive.type = uri.startsWith(QLatin1String("run:")) ? PackageFormat::LaunchDirective::Type::Executable
                                                                     : PackageFormat::LaunchDirective::Type::Link;
            directives.append(directive);
        }
        QCOMPARE(App::InstallerModel::launchLabels(directives), labels);
    }

    // A package whose archive is damaged: Error, the status line and the signal's text.
    void failingInstall()
    {
        // The docs package's archive replaced by bytes whose digest cannot match.
        const QString broken = m_files.filePath(QStringLiteral("broken.zip"));
        QVERIFY(writeFile(broken, "this is no zip archive"));
        BinaryFormat::ResourceCollection docs("demo-docs");
        docs.appendResource(QSharedPointer<BinaryFormat::Resource>::create(broken, "demo-docs-0.9.0.zip"));
        BinaryFormat::BinaryFormatEngineHandler::instance()->registerResources({docs});

        App::InstallerModel model;
        model.connectToService();
        QVERIFY(waitFor([&] { return !model.loading(); }, 10000));
        QTemporaryDir folder;
        model.setTargetDir(folder.filePath(QStringLiteral("product")));
        QVERIFY(model.setInstallationPath());
        QSignalSpy finished(&model, &App::InstallerModel::installFinished);
        QSignalSpy failed(&model, &App::InstallerModel::installFailed);
        model.startInstallation();
        QVERIFY(waitFor([&] { return !failed.isEmpty() || !finished.isEmpty(); }, 60000));
        QCOMPARE(finished.size(), 0);
        QCOMPARE(failed.size(), 1);
        const QString message = failed.at(0).at(0).toString();
        QVERIFY(!message.isEmpty());
        QCOMPARE(model.state(), App::InstallerModel::State::Error);
        QCOMPARE(model.statusMessage(), "Installation failed: " + message);
        QVERIFY(model.launchDirectives().isEmpty());
    }

private:
    static bool writeFile(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
    }

    QFile m_installer;
    QList<BinaryFormat::ResourceCollection> m_demo;
    FakePackageServer m_packageServer;
    QTemporaryDir m_files;
    std::unique_ptr<ServiceFixture> m_service;
};

INSTORA_GUI_TEST_MAIN(tst_InstallerModel)
#include "tst_installermodel.moc"
