// "packages/create-offline" over a live socket: thin installers, vendor configurations,
// packages from the package server's offline endpoints or from the service's own payload,
// the written bundle read back (and installed again), failures, and the builder's worker.
// The suite runs from a folder of its own holding "binarystub" (the payload stub) and a
// stand-in "orvocli"; the service writes into a temporary working folder.

#include "binaryformat/binarycontent.h"
#include "binaryformat/binarycreator.h"
#include "binaryformat/binaryformatenginehandler.h"
#include "core/error.h"
#include "core/paths.h"
#include "licensekit.h"
#include "onlinekit.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <sys/stat.h>

using namespace Instora;
using namespace Instora::Test;
using Service::ServiceManager;

namespace {

// Used both to set the fake server's replies and to count the requests that reached it.
const QByteArray OfflineInstallPath = "/api/v1/packages/offline-install";
const QByteArray OfflineDownloadPath = "/api/v1/packages/offline-download";

// The path the service writes to, resolved in its working folder.
QString expectedTarget(const QString &name)
{
    // A relative result is resolved against the current folder, so call this only while the test's
    // WorkingFolder exists.
    return QFileInfo(BinaryFormat::BinaryCreator::offlineInstallerTargetPath(name, QDate::currentDate()))
        .absoluteFilePath();
}

QString successMessage(const QString &target)
{
    return QStringLiteral("Offline installer created successfully to: '%1'").arg(target);
}

// The payload of a written bundle, collections and resources in their order.
struct ReadBack
{
    QList<BinaryFormat::ResourceCollection> collections;

    // Gathers the resources of every collection with this name, in payload order. A missing
    // collection and an empty one both give an empty list; hasCollection() tells them apart.
    QStringList names(const QByteArray &collection) const
    {
        QStringList found;
        for (const BinaryFormat::ResourceCollection &c : collections) {
            if (c.name() != collection)
                continue;
            for (const auto &resource : c.resources())
                found.append(QString::fromUtf8(resource->name()));
        }
        return found;
    }
    bool hasCollection(const QByteArray &name) const
    {
        for (const BinaryFormat::ResourceCollection &c : collections) {
            if (c.name() == name)
                return true;
        }
        return false;
    }
};

// Opens the payload inside the bundle and reads its collections; a file that cannot be opened or
// parsed gives no value. The caller provides the file, which stays open after a successful return,
// so keep it alive for as long as the resources are in use.
std::optional<ReadBack> readBundle(const QString &bundle, QFile &file)
{
    file.setFileName(bundle + "/Contents/Resources/installer.dat");
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    BinaryFormat::ResourceCollectionManager manager;
    try {
        BinaryFormat::BinaryContent::readBinaryContent(&file, &manager, nullptr, BinaryFormat::PayloadCookie);
    } catch (const Core::Error &) {
        return std::nullopt;
    }
    return ReadBack{manager.collections()};
}

// What the bundle's stub lists of its payload: "collection/resource" per line.
QStringList stubListing(const QString &bundle)
{
    // The executable has the bundle's name without ".app": "Named_2030-01-02.app" holds
    // "Contents/MacOS/Named_2030-01-02".
    const QString name = QFileInfo(bundle).completeBaseName();
    QProcess stub;
    stub.start(bundle + "/Contents/MacOS/" + name, {});
    // A failure comes back as a single entry with the stub's error text. No expected entry matches
    // it, and the caller's message then prints the reason.
    if (!stub.waitForFinished(60000) || stub.exitCode() != 0)
        return {QStringLiteral("stub failed: ") + QString::fromUtf8(stub.readAllStandardError())};
    QStringList entries;
    for (const QByteArray &line : stub.readAllStandardOutput().split('\n')) {
        // The text up to the first space is the entry; the rest of the line is dropped. The final
        // newline leaves an empty last piece, which is skipped.
        if (!line.isEmpty())
            entries.append(QString::fromUtf8(line.split(' ').value(0)));
    }
    return entries;
}

// Returns the path, or an empty string when the file cannot be opened or is not written in full,
// so callers test for isEmpty(). An existing file is overwritten; missing folders are not created.
QString writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    return path;
}

// A payload of the running service: a manifest with one package whose archive resource
// is the given file.
class OwnPayload
{
public:
    // Writes the manifest and registers it together with the archive as the payload of this
    // process. The archive is given by its path, so the file must exist for as long as the payload
    // is used; only its size is read here. Registration goes to a process-wide instance and does
    // not end with this object.
    bool registerPackage(const QString &id, const QString &archivePath, const QByteArray &sha)
    {
        const QJsonObject package{{"packageId", id},
                                  {"packageVersion", "1.0.0"},
                                  {"packageName", id},
                                  {"compressedSize", QFileInfo(archivePath).size()},
                                  {"sha512", QString::fromLatin1(sha)},
                                  {"filename", id + ".tar.gz"},
                                  {"installDir", "@INSTALL_ROOT@/" + id},
                                  {"manifest", QJsonObject{{"depends", QJsonArray{}}}}};
        const QString manifest = writeFile(
            m_dir.filePath("manifest.json"),
            QJsonDocument(QJsonObject{{"version", "1.0.0"}, {"packages", QJsonArray{package}}}).toJson());
        if (manifest.isEmpty())
            return false;
        BinaryFormat::ResourceCollection metadata("metadata");
        metadata.appendResource(QSharedPointer<BinaryFormat::Resource>::create(manifest, "manifest.json"));
        BinaryFormat::ResourceCollection archive(id.toUtf8());
        archive.appendResource(
            QSharedPointer<BinaryFormat::Resource>::create(archivePath, (id + ".tar.gz").toUtf8()));
        BinaryFormat::BinaryFormatEngineHandler::instance()->registerResources({metadata, archive});
        return true;
    }
    // Test files are kept here and not in the working folder, because some tests count what the
    // service leaves there.
    QString path(const QString &name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
};

// The service's working folder for one test.
struct WorkingFolder
{
    // Makes the temporary folder current. Declare this before the fixtures: locals are destroyed
    // in reverse order, so the service then ends while its folder is still there.
    WorkingFolder() : previous(QDir::currentPath()) { QDir::setCurrent(dir.path()); }
    // Runs before the members are destroyed, so the process has left the folder by the time it is
    // deleted.
    ~WorkingFolder() { QDir::setCurrent(previous); }
    QTemporaryDir dir;
    QString previous;
};

} // namespace

// The tests run in one process and share three things: the current folder, which WorkingFolder
// sets and restores, the payload registered with the engine handler, and the stub beside the
// executable. A test that changes one of them must not rely on what an earlier test left there.
class tst_CreateOffline : public QObject
{
    Q_OBJECT

private:
    // An online package "<id>@1.0.0" with agreement "<id>-terms", served by the fake server
    // through the offline endpoints; the reply also lists a rule, which must be ignored.
    void serveOnlinePackage(LicenseFixture &fixture, const QString &id, const QByteArray &archive,
                            const QJsonObject &terms = {})
    {
        // The reply names the package and its checksum but no address; that comes from the
        // download endpoint below. The checksum is taken from the same bytes that are served, so
        // the archive passes verification.
        fixture.server.setJsonReply(
            "POST", OfflineInstallPath,
            QJsonDocument(QJsonObject{
                {"packages", QJsonArray{QJsonObject{{"packageId", id},
                                                    {"packageVersion", "1.0.0"},
                                                    {"packageName", id},
                                                    {"filename", id + ".tar.gz"},
                                                    {"sha512", QString::fromLatin1(sha512(archive))},
                                                    {"manifest", QJsonObject{{"install_directives",
                                                                              QJsonObject{{"install_dir",
                                                                                           "@INSTALL_ROOT@/" + id}}}}}}}},
                {"licenseAgreements", QJsonArray{terms.isEmpty() ? agreement(id + "-terms", "md", "Accept") : terms}},
                {"unsatisfiedRules", QJsonArray{QJsonObject{{"rule", QJsonObject{{"conditionType", "la_accepted"}}}}}}}));
        // This path must match the "url" in the next reply, or the download would find nothing.
        fixture.server.serveArchive("/archives/" + id.toUtf8() + ".tar.gz", archive);
        fixture.server.setJsonReply(
            "POST", OfflineDownloadPath,
            QJsonDocument(QJsonObject{{"urls", QJsonArray{QJsonObject{
                                                   {"packageId", id},
                                                   {"packageVersion", "1.0.0"},
                                                   {"url", fixture.server.baseUrl() + "/archives/" + id + ".tar.gz"}}}}}));
        // The document is filed under the standard agreement id even when other terms are passed
        // in. A test whose agreement has another id must serve its own document.
        fixture.server.serveLicenseDocument("doc-" + id + "-terms", "terms of " + id.toUtf8());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A failure here makes Qt Test skip all the tests, which gives one clear message instead
        // of a failure in each build.
        QVERIFY2(QFileInfo::exists(QCoreApplication::applicationDirPath() + "/binarystub"), "no stub beside the suite");
    }

    // No packages, no vendor configuration: the stub, the service's own executable and
    // orvocli, nothing asked of the server.
    void thinInstaller()
    {
        WorkingFolder folder;
        LicenseFixture fixture(ServiceManager::Online);
        const QJsonObject reply = fixture.client->call("packages/create-offline", QJsonObject{{"packages", QJsonArray{}}});
        // The file name is spelled out by hand once, so that this test also checks the function
        // the other tests take their target from.
        const QString target = folder.dir.path() + "/OrvoSoftwareManagementServiceInstaller_"
            + QDate::currentDate().toString(Qt::ISODate) + ".app";
        QCOMPARE(expectedTarget("OrvoSoftwareManagementServiceInstaller"), target);
        QCOMPARE(reply.value("result").toObject().value("message").toString(), successMessage(target));
        QFile file;
        const std::optional<ReadBack> payload = readBundle(target, file);
        QVERIFY(payload);
        // The service runs inside the test program, so its "own executable" is the suite itself.
        // The order counts as well.
        QCOMPARE(payload->names("data"),
                 (QStringList{QFileInfo(QCoreApplication::applicationFilePath()).fileName(), "orvocli"}));
        QVERIFY(fixture.server.requests().isEmpty());
    }

    // The vendor configuration's checks come before anything is resolved; its installer
    // name and tools switch shape the bundle.
    void vendorConfiguration_data()
    {
        QTest::addColumn<QByteArray>("config");     // empty: the path given is relative
        QTest::addColumn<bool>("withPackage");
        QTest::addColumn<int>("code");              // 0: built
        QTest::addColumn<QString>("message");       // "%1": the configuration's path; a prefix for 2001 reader texts
        QTest::addColumn<QString>("installerName"); // of the bundle
        QTest::addColumn<bool>("tools");

        // Members without the outer braces, so that each row can append its own before closing the
        // object.
        const QByteArray product = R"("formatVersion": 1, "product": {"name": "Demo Product", "vendor": "V", "version": "1.0.0"})";
        // The rows that fail with a package ask for one the server could deliver. Only the early
        // check keeps the request from being sent.
        QTest::newRow("relative path") << QByteArray() << true << 2001
                                       << "Vendor configuration path must be absolute: relative/vendorconfig.json"
                                       << QString() << false;
        // A message ending in ": " is just the beginning; the test then demands that the reader's
        // own text follows.
        QTest::newRow("invalid file") << QByteArray(R"({"formatVersion": "one"})") << true << 2001
                                      << "Cannot use vendor configuration '%1': " << QString() << false;
        // Without tools and without packages the bundle would have nothing to install, so this is
        // refused. The "packages without tools" row has the same switch and is built.
        QTest::newRow("thin without tools")
            << QByteArray("{" + product + R"(, "install": {"bundleServiceTools": false}})") << false << 2001
            << "A thin installer needs at least one package: vendor configuration '%1' sets "
               "install.bundleServiceTools to false"
            << QString() << false;
        QTest::newRow("installer name") << QByteArray("{" + product + R"(, "output": {"installerName": "Named"}})")
                                        << false << 0 << QString() << "Named" << true;
        QTest::newRow("packages without tools")
            << QByteArray("{" + product + R"(, "install": {"bundleServiceTools": false}})") << true << 0 << QString()
            << "DemoProductInstaller" << false;
        // With no installer name given, the product name is used without its space and with
        // "Installer" added: "Demo Product" becomes "DemoProductInstaller".
        QTest::newRow("name from the product") << QByteArray("{" + product + "}") << false << 0 << QString()
                                               << "DemoProductInstaller" << true;
    }

    void vendorConfiguration()
    {
        QFETCH(QByteArray, config);
        QFETCH(bool, withPackage);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(QString, installerName);
        QFETCH(bool, tools);

        WorkingFolder folder;
        LicenseFixture fixture(ServiceManager::Online);
        const QByteArray archive = makeArchive("vpkg");
        // Served for every row, including those that must fail, so that an empty request list
        // means the service did not ask, not that there was nothing to get.
        serveOnlinePackage(fixture, "vpkg", archive);
        const QString path = config.isEmpty() ? QStringLiteral("relative/vendorconfig.json")
                                              : writeFile(folder.dir.filePath("vendorconfig.json"), config);
        QVERIFY(!path.isEmpty());
        const QJsonObject reply = fixture.client->call(
            "packages/create-offline",
            QJsonObject{{"packages", withPackage ? QJsonArray{"vpkg@1.0.0"} : QJsonArray{}}, {"vendorConfig", path}});
        if (code != 0) {
            QCOMPARE(errorCode(reply), code);
            // arg() is used only where there is a placeholder, because Qt warns about an argument
            // it cannot place.
            const QString expected = message.contains("%1") ? message.arg(path) : message;
            QVERIFY2(errorMessage(reply).startsWith(expected), qPrintable(errorMessage(reply)));
            // For a message that ends in ": " the reply must be longer than the expected
            // beginning; for the others the second condition already holds.
            QVERIFY2(errorMessage(reply).size() > expected.size() || !message.endsWith(": "), "no reader text");
            QVERIFY(fixture.server.requests().isEmpty());
            QVERIFY(QDir(folder.dir.path()).entryList({"*.app"}, QDir::Dirs).isEmpty());
            return;
        }
        const QString target = expectedTarget(installerName);
        QCOMPARE(reply.value("result").toObject().value("message").toString(), successMessage(target));
        QFile file;
        const std::optional<ReadBack> payload = readBundle(target, file);
        QVERIFY(payload);
        // The two entries are the service's executable and orvocli. A missing "data" collection
        // also counts as 0.
        QCOMPARE(payload->names("data").size(), tools ? 2 : 0);
        QCOMPARE(payload->names("config"), QStringList{"vendorconfig.json"});
        // "vpkg" is the collection holding the package's archive, so it must be there exactly when
        // the package was asked for.
        QCOMPARE(payload->hasCollection("vpkg"), withPackage);
    }

    // A path that is no regular file of a sane size gives 2001 at once, and the service
    // goes on answering its other clients.
    void vendorConfigurationNotAFile_data() { addNotARegularFileRows(); }

    void vendorConfigurationNotAFile()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        WorkingFolder folder;
        LicenseFixture fixture(ServiceManager::Online);
        const QString path = makeNotARegularFile(kind, folder.dir.path());
        QVERIFY(!path.isEmpty());
        // A second connection, so that the service can be tried while the first client's request
        // is still being handled.
        const std::unique_ptr<RpcClient> other = fixture.service.client();
        // Sent without waiting for the reply. The other client's call comes next, and it would
        // hang if reading the path blocked the service.
        const QString id = fixture.client->send(
            "packages/create-offline", QJsonObject{{"packages", QJsonArray{"vpkg@1.0.0"}}, {"vendorConfig", path}});
        const QJsonObject settings = other->call("settings/get", QJsonArray{});
        QVERIFY2(settings.contains("result"), qPrintable(show(settings)));
        const QJsonObject reply = fixture.client->reply(id);
        QCOMPARE(errorCode(reply), 2001);
        // The path appears twice, and arg() with two arguments fills both places in one pass, so a
        // percent sign in the path cannot be mistaken for the second placeholder.
        QCOMPARE(errorMessage(reply),
                 QStringLiteral("Cannot use vendor configuration '%1': Cannot open vendor configuration '%1': %2")
                     .arg(path, reason));
        QVERIFY(fixture.server.requests().isEmpty());
    }

    // Online with packages: the offline endpoints, no rules, no questions; the bundle
    // carries manifest, agreements, documents and archive, and installs again offline.
    // An agreement only in a format the installer does not show (a pdf) is carried
    // without a text, listed and asked by its title and answers, as the online install
    // asks it.
    void onlineWithPackages_data()
    {
        QTest::addColumn<QString>("format");
        QTest::newRow("md") << "md";
        QTest::newRow("pdf only") << "pdf";
    }

    void onlineWithPackages()
    {
        QFETCH(QString, format);
        // Decides every later difference between the rows: the text in the bundle, the text in the
        // list, whether a question is asked, and the file after the install.
        const bool shown = format == QLatin1String("md");
        WorkingFolder folder;
        LicenseFixture fixture(ServiceManager::Online);
        const QByteArray archive = makeArchive("opkg");
        serveOnlinePackage(fixture, "opkg", archive, agreement("opkg-terms", format, "Accept"));
        // The list of answers is empty although the package has an agreement. Making an installer
        // needs no consent; that is asked for when the installer runs.
        const QJsonObject reply = fixture.client->call("packages/create-offline",
                                                       QJsonObject{{"packages", QJsonArray{"opkg@1.0.0"}},
                                                                   {"answers", QJsonArray{}}});
        QVERIFY2(reply.contains("result"), qPrintable(show(reply)));
        const QString target = expectedTarget("OrvoSoftwareManagementServiceInstaller");
        QCOMPARE(reply.value("result").toObject().value("message").toString(), successMessage(target));
        QCOMPARE(fixture.server.requestsTo("POST", OfflineInstallPath).size(), 1);
        QCOMPARE(fixture.server.requestsTo("POST", OfflineDownloadPath).size(), 1);
        // The ordinary install and consent endpoints must stay untouched, since nothing is
        // installed or accepted here.
        QVERIFY(fixture.server.requestsTo("POST", "/api/v1/packages/install").isEmpty());
        QVERIFY(fixture.server.requestsTo("POST", "/api/v1/license-agreements/consent").isEmpty());
        QVERIFY(fixture.client->takeServiceRequests("service/question").isEmpty());

        // The stub lists its payload itself, so this checks the finished program and not only that
        // readBundle() can parse what was written.
        const QStringList listing = stubListing(target);
        for (const QString &entry : {QStringLiteral("metadata/manifest.json"), QStringLiteral("metadata/agreements.json"),
                                     QStringLiteral("opkg/opkg.tar.gz"), QStringLiteral("data/orvocli")}) {
            QVERIFY2(listing.contains(entry), qPrintable(entry + " not in " + listing.join(", ")));
        }
        // The text is stored under "licenses" only for the format that is shown. For the pdf row
        // the entry must be absent.
        QCOMPARE(listing.contains(QStringLiteral("licenses/opkg-terms.md")), shown);

        // The written payload, registered as the running program's, installs offline.
        QFile file;
        // The file is declared before the offline service and so is closed after that has ended;
        // the registered collections came from this file.
        const std::optional<ReadBack> payload = readBundle(target, file);
        QVERIFY(payload);
        BinaryFormat::BinaryFormatEngineHandler::instance()->registerResources(payload->collections);
        ServiceFixture offline(ServiceManager::Offline);
        offline.start();
        auto client = offline.client();
        // What a client sees before installing. The agreement must be listed for both formats,
        // with an empty text for the pdf.
        const QJsonArray listed =
            client->call("packages/requirements", QJsonObject()).value("result").toObject().value("agreements").toArray();
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.at(0).toObject().value("title").toString(), QStringLiteral("opkg-terms title"));
        QCOMPARE(listed.at(0).toObject().value("acceptText").toString(), QStringLiteral("Accept"));
        QCOMPARE(listed.at(0).toObject().value("text").toString(),
                 shown ? QStringLiteral("terms of opkg") : QString());
        QString id;
        if (shown) {
            // An answer sent along with the request settles the agreement, so this branch waits
            // for no question.
            id = client->send("packages/install", QJsonObject{{"answers", QJsonArray{QJsonObject{
                                                                             {"id", "opkg-terms"},
                                                                             {"replyChoice", "Accept"}}}}});
        } else {
            // Without an answer given along, the installer asks.
            id = client->send("packages/install", QJsonObject());
            const QJsonObject question = client->nextServiceRequest("service/question", 30000);
            const QJsonObject params = question.value("params").toObject();
            QCOMPARE(params.value("id").toString(), QStringLiteral("opkg-terms"));
            QCOMPARE(params.value("title").toString(), QStringLiteral("opkg-terms title"));
            QCOMPARE(params.value("choices").toString(), QStringLiteral("Accept,Decline"));
            // Two ids are needed: the outer one repeats the request's id so that the answer finds
            // its question, and the inner one names the agreement.
            client->sendObject(QJsonObject{{"jsonrpc", "2.0"},
                                           {"id", question.value("id")},
                                           {"result", QJsonObject{{"id", "opkg-terms"}, {"replyChoice", "Accept"}}}});
        }
        const QJsonObject installed = client->reply(id, 30000);
        QVERIFY2(installed.contains("result"), qPrintable(show(installed)));
        const QString root = offline.probe().installRoot();
        // The package was served with the install folder "@INSTALL_ROOT@/opkg", so its file must
        // end up under "opkg" in the real root.
        QVERIFY(QFileInfo::exists(root + "/opkg/opkg.txt"));
        QFile terms(root + "/LicenseAgreements/opkg-terms.md");
        // Opening the file doubles as the check that it exists: it must succeed for md and fail
        // for the pdf, for which no text is written.
        QCOMPARE(terms.open(QIODevice::ReadOnly), shown);
        if (shown)
            QCOMPARE(terms.readAll(), QByteArray("terms of opkg"));
    }

    void licenceDocumentFails()
    {
        WorkingFolder folder;
        LicenseFixture fixture(ServiceManager::Online);
        const QByteArray archive = makeArchive("dpkg");
        serveOnlinePackage(fixture, "dpkg", archive);
        HttpResponse missing;
        missing.status = 500;
        // Set after serveOnlinePackage(), which serves a good document under this id. Endpoints
        // and archive still work, so the document is the only thing that can fail.
        fixture.server.setReply("GET", QByteArray(FakePackageServer::LicenseDownloadPath) + "doc-dpkg-terms", missing);
        const QJsonObject reply =
            fixture.client->call("packages/create-offline", QJsonObject{{"packages", QJsonArray{"dpkg@1.0.0"}}});
        QCOMPARE(errorCode(reply), 6001);
        // The failure must be reported once, with no second reply following it.
        QVERIFY(fixture.client->noReplyWithin(200));
        QVERIFY(QDir(folder.dir.path()).entryList({"*.app"}, QDir::Dirs).isEmpty());
    }

    // Agreements of the server that the new installer could not ask for: nothing is
    // written, and the error names the agreement; an installer that would refuse to start
    // (or install without asking) is never made.
    void unusableAgreement_data()
    {
        QTest::addColumn<QJsonObject>("terms");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no accept text") << agreement("upkg-terms", "md", "") << "agreement \"upkg-terms\" has no accept text";
        QTest::newRow("no document") << agreement("upkg-terms", QJsonArray()) << "agreement \"upkg-terms\" has no document";
        // Used as a file name, "../upkg-terms" would point outside its folder. The error therefore
        // gives the agreement's position in the list, 1, and not its id.
        QTest::newRow("id that is no file name") << agreement("../upkg-terms", "md", "Accept")
                                                 << "agreement 1 has no usable \"agreementId\"";
    }

    void unusableAgreement()
    {
        QFETCH(QJsonObject, terms);
        QFETCH(QString, reason);
        WorkingFolder folder;
        LicenseFixture fixture(ServiceManager::Online);
        serveOnlinePackage(fixture, "upkg", makeArchive("upkg"), terms);
        // The odd id gets a document too, so that the build fails because of the id and not
        // because a download is missing.
        fixture.server.serveLicenseDocument("doc-../upkg-terms", "terms");
        const QJsonObject reply =
            fixture.client->call("packages/create-offline", QJsonObject{{"packages", QJsonArray{"upkg@1.0.0"}}});
        QVERIFY2(errorMessage(reply).startsWith("Failed to create installer: ") && errorMessage(reply).contains(reason),
                 qPrintable(show(reply)));
        QVERIFY(!QFileInfo::exists(expectedTarget("OrvoSoftwareManagementServiceInstaller")));
    }

    // An offline service packs its own payload again, whatever was asked for.
    void offlineServiceRepacksItsPayload()
    {
        WorkingFolder folder;
        OwnPayload own;
        const QByteArray archive = makeArchive("own");
        const QString archivePath = writeFile(own.path("own.tar.gz"), archive);
        QVERIFY(own.registerPackage("own", archivePath, sha512(archive)));
        LicenseFixture fixture(ServiceManager::Offline);
        // Asks for a package that neither the payload nor the server has. The request succeeds all
        // the same, because an offline service does not use the list to choose what it packs.
        const QJsonObject reply =
            fixture.client->call("packages/create-offline", QJsonObject{{"packages", QJsonArray{"other@2.0.0"}}});
        QVERIFY2(reply.contains("result"), qPrintable(show(reply)));
        QFile file;
        const std::optional<ReadBack> payload = readBundle(expectedTarget("OrvoSoftwareManagementServiceInstaller"), file);
        QVERIFY(payload);
        QCOMPARE(payload->names("own"), QStringList{"own.tar.gz"});
        // "own" packed, "other" left out and no request to the server: together they show that the
        // payload was the only source.
        QVERIFY(!payload->hasCollection("other"));
        QVERIFY(fixture.server.requests().isEmpty());
    }

    // Without a stub beside the executable: 12000 with the builder's own text.
    void noStub()
    {
        WorkingFolder folder;
        const QString stub = QCoreApplication::applicationDirPath() + "/binarystub";
        QVERIFY(QFile::rename(stub, stub + ".hidden"));
        LicenseFixture fixture(ServiceManager::Online);
        const QJsonObject reply = fixture.client->call("packages/create-offline", QJsonObject{});
        // Put back before the reply is checked. A failing QCOMPARE returns from the function at
        // once, and the tests after this one would then run without a stub.
        QVERIFY(QFile::rename(stub + ".hidden", stub));
        QCOMPARE(errorCode(reply), 12000);
        QCOMPARE(errorMessage(reply), QStringLiteral("Error: Input binary not found at the specified location: ") + stub);
    }

    // A payload archive whose file has gone cannot be copied for the builder: the worker's
    // Core::Error is answered as such.
    void payloadArchiveGone()
    {
        WorkingFolder folder;
        OwnPayload own;
        const QString gone = own.path("gone.tar.gz");
        QVERIFY(!writeFile(gone, "bytes").isEmpty());
        QVERIFY(own.registerPackage("gone", gone, QByteArray()));
        // Removed only after registering, which needs the file's size. The payload still lists the
        // archive, so the loss is noticed when the builder's copy is made.
        QVERIFY(QFile::remove(gone));
        LicenseFixture fixture(ServiceManager::Offline);
        const QJsonObject reply =
            fixture.client->call("packages/create-offline", QJsonObject{{"packages", QJsonArray{"x"}}});
        QCOMPARE(errorCode(reply), 12000);
        QVERIFY2(errorMessage(reply).startsWith(
                     "Failed to create installer: Cannot copy archive 'installer://gone/gone.tar.gz'"),
                 qPrintable(errorMessage(reply)));
        // Hidden entries are counted too: a failed build must not leave even a temporary file in
        // the working folder.
        QVERIFY(QDir(folder.dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    }

    // A client that leaves while the archives download gets nothing, and nothing is built.
    void clientLeavesDuringDownload()
    {
        WorkingFolder folder;
        LicenseFixture fixture(ServiceManager::Online);
        const QByteArray archive = makeArchive("lpkg");
        serveOnlinePackage(fixture, "lpkg", archive);
        HttpResponse slow;
        slow.body = archive;
        // Holds the archive back for half a second, which leaves time to disconnect after the
        // request has reached the server and before the download is complete.
        slow.delayMs = 500;
        fixture.server.setReply("GET", "/archives/lpkg.tar.gz", slow);
        // Starts before the request is sent, so that the line awaited below cannot be missed.
        LogCapture log;
        fixture.client->send("packages/create-offline", QJsonObject{{"packages", QJsonArray{"lpkg@1.0.0"}}});
        // Without this wait the client might leave before the download begins, and the test would
        // cover a different moment.
        QVERIFY(waitFor([&] { return !fixture.server.requestsTo("GET", "/archives/lpkg.tar.gz").isEmpty(); }));
        fixture.client->disconnectFromService();
        QVERIFY(waitFor([&] {
            return !log.linesContaining("Client disconnected before operation could be completed").isEmpty();
        }, 10000));
        // Gives a build that was wrongly started time to show a bundle before the folder is
        // checked.
        QTest::qWait(200);
        QVERIFY(QDir(folder.dir.path()).entryList({"*.app"}, QDir::Dirs).isEmpty());
        QVERIFY(fixture.documentRequests().isEmpty());
    }

    // While about 200 MB are written the service answers at once, and the build still
    // gets exactly one reply; destroying the service during a build waits for it, then
    // the cache goes.
    void builderRunsOnAWorker()
    {
        WorkingFolder folder;
        OwnPayload own;
        const QString big = own.path("big.tar.gz");
        {
            QFile file(big);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Sets the size without writing the content, so the test itself spends little time on
            // it: 200 * 1024 * 1024 is 209715200 bytes. The block closes the file before its size
            // is read for the manifest.
            QVERIFY(file.resize(200 * 1024 * 1024));
        }
        QVERIFY(own.registerPackage("big", big, QByteArray()));
        LicenseFixture fixture(ServiceManager::Offline);
        const QString target = expectedTarget("OrvoSoftwareManagementServiceInstaller");
        // Counts everything in the working folder, hidden files included, because that is how the
        // builder's unfinished output is noticed.
        const auto entries = [&] {
            return QDir(folder.dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size();
        };
        const QString id = fixture.client->send("packages/create-offline", QJsonObject{{"packages", QJsonArray{"x"}}});
        // The builder works beside the target, which appears only at the end.
        QVERIFY(waitFor([&] { return entries() > 0; }, 10000));
        // The target is checked before each call and again after the loop. It appears only when
        // the build is done, so its absence at the end proves that all three answers came during
        // the build.
        for (int i = 0; i < 3; ++i) {
            QVERIFY(!QFileInfo::exists(target));
            QElapsedTimer timer;
            timer.start();
            const QJsonObject settings = fixture.client->call("settings/get", QJsonArray{});
            QVERIFY(settings.contains("result"));
            // Answered while the build goes on (the target checks show it); the bound only
            // catches a service that is stuck, so it is generous for a busy machine.
            QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
        }
        QVERIFY2(!QFileInfo::exists(target), "the build ended before the service was asked");
        const QJsonObject reply = fixture.client->reply(id, 120000);
        QVERIFY2(reply.contains("result"), qPrintable(show(reply)));
        QVERIFY(fixture.client->noReplyWithin(200));
        // Checks all replies this client has had: the calls made in between must not have led to
        // an id being answered twice.
        QVERIFY(fixture.client->repliesUnique());

        // A second build, and the service destroyed while it runs: it waits for the
        // worker (which finishes its bundle); the shared cache, which this offline service
        // put nothing into, stays as it was.
        const QString cache = Core::archiveCacheDir();
        // A marker in the shared cache; if it is still there afterwards, the folder was not
        // cleared.
        QVERIFY(QDir().mkpath(cache + "/marker"));
        const int before = entries();
        fixture.client->send("packages/create-offline", QJsonObject{{"packages", QJsonArray{"x"}}});
        // The first bundle is already in the folder, so one entry more than before means that the
        // second build has started writing.
        QVERIFY(waitFor([&] { return entries() > before; }, 10000));
        // Destroys the service in the middle of the build. The destructor must not return before
        // the worker has ended, because the checks below follow without any waiting.
        fixture.service.service.reset();
        QVERIFY(QFileInfo::exists(cache + "/marker"));
        // The second bundle has the same name and date and takes the place of the first. With one
        // entry before, the count goes to two during the build and back to one, so nothing
        // temporary is left.
        QCOMPARE(entries(), before);
        QVERIFY(QFileInfo::exists(target));
    }
};

INSTORA_TEST_MAIN(tst_CreateOffline)
#include "tst_createoffline.moc"
