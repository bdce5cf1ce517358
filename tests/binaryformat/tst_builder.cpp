#include "binaryformat/binarycontent.h"
#include "binaryformat/binarycreator.h"
#include "binaryformat/binaryformatenginehandler.h"
#include "core/vendorconfig.h"
#include "packageformat/archivepackage.h"
#include "packageformat/packagemanifest.h"
#include "packageformat/productpackage.h"
#include "testsupport.h"
#include "../archive/archivetestutil.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <csignal>
#include <memory>

#include <sys/resource.h>

using namespace Instora;
using BinaryFormat::BinaryCreator;
using BinaryFormat::BinaryCreatorArgs;

namespace {

const QString scStub = QStringLiteral(INSTORA_PAYLOAD_STUB);
const QString scInstallerBuilder = QStringLiteral(INSTORA_INSTALLER_BUILDER);

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

QByteArray sha512(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex();
}

// Every path below a folder (relative, sorted), folders marked with a trailing "/".
QStringList tree(const QString &root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString relative = QDir(root).relativeFilePath(it.filePath());
        entries.append(it.fileInfo().isDir() && !it.fileInfo().isSymLink() ? relative + QLatin1Char('/') : relative);
    }
    entries.sort();
    return entries;
}

// "<collection>/<resource>" -> "<size> <sha512>" as printed by the payload stub.
QMap<QString, QString> runStub(const QString &program, QByteArray *payloadLine = nullptr)
{
    QProcess process;
    process.start(program, {});
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        qWarning() << "stub failed:" << process.readAllStandardError();
        return {};
    }
    QMap<QString, QString> resources;
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        if (line.startsWith("payload ") && payloadLine)
            *payloadLine = line.mid(8);
        if (line.isEmpty() || line.startsWith("payload ") || line.startsWith("collection "))
            continue;
        const qsizetype blank = line.indexOf(' ');
        resources.insert(QString::fromUtf8(line.left(blank)), QString::fromUtf8(line.mid(blank + 1)));
    }
    return resources;
}

QString entry(const QByteArray &bytes)
{
    return QString::number(bytes.size()) + QLatin1Char(' ') + QString::fromLatin1(sha512(bytes));
}

// Child: builds an installer into the folder args[0] while files may not grow past the
// stub's size plus 100000 bytes (writes past it fail instead of raising a signal), then
// prints the builder's error.
int limitedBuildChild(const QStringList &args)
{
    const QString folder = args.value(0);
    const QString archive = folder + QStringLiteral("/big.tar.gz");
    QByteArray bytes(400000, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7919) >> 3);
    writeFile(archive, bytes);
    PackageFormat::ArchivePackage package(QStringLiteral("big"), QStringLiteral("1.0.0"));
    PackageFormat::PackageIntegrityInfo integrity;
    integrity.filename = QStringLiteral("big.tar.gz");
    integrity.sha = QString::fromLatin1(sha512(bytes));
    package.setIntegrityInfo(integrity);
    package.setLocalTempPath(archive);
    BinaryCreatorArgs creatorArgs;
    creatorArgs.targetPath = folder + QStringLiteral("/installer");
    creatorArgs.inputBinaryPath = scStub;
    creatorArgs.packages = {&package};
    ::signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = rlim_t(QFileInfo(scStub).size() + 100000);
    const struct rlimit fileSize {limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &fileSize);
    BinaryCreator creator;
    const bool created = creator.create(creatorArgs);
    Test::printLine(created ? QByteArray("created") : creator.error().toUtf8());
    return 0;
}

} // namespace

class TestBuilder : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QByteArray m_archiveA;
    QByteArray m_archiveB;
    QByteArray m_toolArchive; // a real archive, for the builder tool that reads its entries
    QString m_data;
    std::vector<std::unique_ptr<PackageFormat::IPackage>> m_packages;

    PackageFormat::ArchivePackage *archivePackage(const QString &id, const QString &fileName, const QString &path)
    {
        auto *package = new PackageFormat::ArchivePackage(id, QStringLiteral("1.0.0"));
        PackageFormat::PackageIntegrityInfo integrity;
        integrity.filename = fileName;
        integrity.sha = QString::fromLatin1(sha512(readFile(path)));
        package->setIntegrityInfo(integrity);
        package->setLocalTempPath(path);
        package->setInstallPath(QStringLiteral("/opt/demo/") + id);
        m_packages.emplace_back(package);
        return package;
    }

    BinaryCreatorArgs fullArgs(const QString &target)
    {
        BinaryCreatorArgs args;
        args.targetPath = target;
        args.inputBinaryPath = scStub;
        args.additionalFiles = {m_data};
        auto *a = archivePackage(QStringLiteral("pkg-a"), QStringLiteral("a-1.0.tar.gz"),
                                 m_dir.filePath(QStringLiteral("archives/a-1.0.tar.gz")));
        // Stored under another local name: the resource takes the integrity file name.
        auto *b = archivePackage(QStringLiteral("pkg-b"), QStringLiteral("b-2.0.zip"),
                                 m_dir.filePath(QStringLiteral("archives/download.tmp")));
        b->addDependency(QStringLiteral("pkg-a@>=1.0.0"));
        args.packages = {a, b};
        args.licenseAgreements = QJsonDocument::fromJson(R"([{"agreementId":"eula","documents":[]}])").array();
        args.licenseDocuments = {{QStringLiteral("eula.md"), "# EULA\n"}, {QStringLiteral("empty.txt"), QByteArray()}};
        return args;
    }

    // Files in the system's temporary folder and in `folder`, to find leftovers.
    QStringList snapshot(const QString &folder) const
    {
        return tree(QDir::tempPath()) + QStringList{QStringLiteral("--")} + tree(folder);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(scStub).isExecutable());
        m_archiveA = QByteArray(70000, 'a') + "end of a";
        m_archiveB = QByteArray("PK\x03\x04 not really a zip");
        writeFile(m_dir.filePath(QStringLiteral("archives/a-1.0.tar.gz")), m_archiveA);
        writeFile(m_dir.filePath(QStringLiteral("archives/download.tmp")), m_archiveB);
        m_data = m_dir.filePath(QStringLiteral("tools/orvocli"));
        writeFile(m_data, "#!/bin/sh\necho tool\n");
        const QString toolArchive = m_dir.filePath(QStringLiteral("archives/tool.tar.gz"));
        QVERIFY(ArchiveTest::writeArchive(toolArchive, {ArchiveTest::dirEntry("bin"),
                                                        ArchiveTest::fileEntry("bin/tool", QByteArray(70000, 'a'))}));
        m_toolArchive = readFile(toolArchive);
    }

    void singleExecutable()
    {
        const QString target = m_dir.filePath(QStringLiteral("out/installer"));
        QDir().mkpath(QFileInfo(target).absolutePath());
        writeFile(target, "an older installer");
        BinaryCreatorArgs args = fullArgs(target);
        BinaryCreator creator;
        QVERIFY2(creator.create(args), qPrintable(creator.error()));
        QVERIFY(creator.error().isEmpty());

        const QByteArray stub = readFile(scStub);
        const QByteArray built = readFile(target);
        QVERIFY(built.startsWith(stub));
        QVERIFY(built.size() > stub.size());
        QCOMPARE(QFileInfo(target).permissions() & 0x7777, QFileDevice::Permissions(0x7755));
        QCOMPARE(tree(QFileInfo(target).absolutePath()), QStringList{QStringLiteral("installer")});

        QByteArray payloadLine;
        const QMap<QString, QString> resources = runStub(target, &payloadLine);
        QCOMPARE(payloadLine, QFileInfo(target).canonicalFilePath().toUtf8());
        QCOMPARE(resources.value(QStringLiteral("pkg-a/a-1.0.tar.gz")), entry(m_archiveA));
        QCOMPARE(resources.value(QStringLiteral("pkg-b/b-2.0.zip")), entry(m_archiveB));
        QCOMPARE(resources.value(QStringLiteral("data/orvocli")), entry(readFile(m_data)));
        QCOMPARE(resources.value(QStringLiteral("licenses/eula.md")), entry("# EULA\n"));
        QCOMPARE(resources.value(QStringLiteral("licenses/empty.txt")), entry(QByteArray()));
        QCOMPARE(resources.value(QStringLiteral("metadata/agreements.json")),
                 entry(R"([{"agreementId":"eula","documents":[]}])"));
        QVERIFY(resources.contains(QStringLiteral("metadata/manifest.json")));
        QCOMPARE(resources.size(), 7);

        // The manifest read back through "installer://" names archives that open there.
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        BinaryFormat::ResourceCollectionManager manager;
        BinaryFormat::BinaryContent::readBinaryContent(&file, &manager, nullptr, BinaryFormat::PayloadCookie);
        BinaryFormat::BinaryFormatEngineHandler::instance()->registerResources(manager.collections());
        QFile manifestFile(QStringLiteral("installer://metadata/manifest.json"));
        QVERIFY(manifestFile.open(QIODevice::ReadOnly));
        PackageFormat::PackageManifest manifest(QJsonDocument::fromJson(manifestFile.readAll()));
        const QList<PackageFormat::IPackage *> packages = manifest.packageList();
        QCOMPARE(packages.size(), 2);
        std::vector<std::unique_ptr<PackageFormat::IPackage>> read;
        for (PackageFormat::IPackage *package : packages)
            read.emplace_back(package);
        const QList<QByteArray> contents = {m_archiveA, m_archiveB};
        for (int i = 0; i < packages.size(); ++i) {
            const PackageFormat::IPackage *owned = packages.at(i);
            const QString name = QStringLiteral("installer://%1/%2").arg(owned->id(), owned->integrityInfo().filename);
            QFile archive(name);
            QVERIFY2(archive.open(QIODevice::ReadOnly), qPrintable(name));
            QCOMPARE(archive.readAll(), contents.at(i));
            QCOMPARE(owned->integrityInfo().sha, QString::fromLatin1(sha512(contents.at(i))));
        }
        QCOMPARE(packages.at(1)->dependencies(), std::vector<QString>{QStringLiteral("pkg-a@>=1.0.0")});
    }

    // A write that fails part-way reports the system's reason, not an unknown error.
    void writeFailureSaysWhy()
    {
        const QString folder = m_dir.filePath(QStringLiteral("limited"));
        QVERIFY(QDir().mkpath(folder));
        const Test::ChildResult result = Test::runChild(QStringLiteral("limited-build"), {folder});
        QCOMPARE(result.exitCode, 0);
        const QByteArray line = result.out.trimmed();
        QVERIFY2(line.startsWith("Error occurred while assembling the installer: Write failed after ")
                     && line.endsWith(": File too large"),
                 line.constData());
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/installer")));
    }

    void bundle()
    {
        const QString target = m_dir.filePath(QStringLiteral("bundles/Installer_2025-01-31.app"));
        writeFile(target + QStringLiteral("/Contents/Stale.txt"), "from an older bundle");
        BinaryCreatorArgs args = fullArgs(target);
        BinaryCreator creator;
        QVERIFY2(creator.create(args), qPrintable(creator.error()));

        const QString executable = QStringLiteral("Contents/MacOS/Installer_2025-01-31");
        QCOMPARE(tree(target), (QStringList{QStringLiteral("Contents/"), QStringLiteral("Contents/Info.plist"),
                                            QStringLiteral("Contents/MacOS/"), executable,
                                            QStringLiteral("Contents/PkgInfo"), QStringLiteral("Contents/Resources/"),
                                            QStringLiteral("Contents/Resources/installer.dat")}));
        QCOMPARE(tree(QFileInfo(target).absolutePath()).first(), QStringLiteral("Installer_2025-01-31.app/"));
        QCOMPARE(readFile(target + QStringLiteral("/Contents/PkgInfo")), QByteArray("APPL????"));
        QCOMPARE(readFile(target + QLatin1Char('/') + executable), readFile(scStub));
        QCOMPARE(QFileInfo(target + QLatin1Char('/') + executable).permissions() & 0x7777,
                 QFileDevice::Permissions(0x7755));
        // installer.dat is the payload alone.
        QFile dat(target + QStringLiteral("/Contents/Resources/installer.dat"));
        QVERIFY(dat.open(QIODevice::ReadOnly));
        const BinaryFormat::BinaryLayout layout = BinaryFormat::BinaryContent::binaryLayout(&dat, BinaryFormat::PayloadCookie);
        QCOMPARE(layout.endOfExecutable, 0);

        // Info.plist: the keys in their order, the built-in branding without icons.
        QXmlStreamReader reader(readFile(target + QStringLiteral("/Contents/Info.plist")));
        QStringList keys;
        QStringList values;
        while (!reader.atEnd()) {
            reader.readNext();
            if (reader.isDTD())
                QVERIFY(reader.text().contains(QLatin1String("-//Apple//DTD PLIST 1.0//EN")));
            if (reader.isStartElement() && reader.name() == QLatin1String("key"))
                keys.append(reader.readElementText());
            else if (reader.isStartElement() && reader.name() == QLatin1String("string"))
                values.append(reader.readElementText());
        }
        QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
        QCOMPARE(keys, (QStringList{"CFBundleInfoDictionaryVersion", "CFBundleExecutable", "CFBundleIdentifier",
                                    "CFBundleName", "CFBundleDisplayName", "CFBundlePackageType",
                                    "CFBundleShortVersionString", "CFBundleVersion", "NSPrincipalClass"}));
        const Core::VendorConfig defaults = Core::VendorConfig::defaults();
        QCOMPARE(values, (QStringList{"6.0", "Installer_2025-01-31", defaults.bundleIdentifier(),
                                      defaults.productName(), defaults.productName(), "APPL", "1.0.0", "1.0.0",
                                      "NSApplication"}));
        QVERIFY(readFile(target + QStringLiteral("/Contents/Info.plist")).endsWith("</plist>\n"));

        // The bundle's executable reads ../Resources/installer.dat.
        QByteArray payloadLine;
        const QMap<QString, QString> resources = runStub(target + QLatin1Char('/') + executable, &payloadLine);
        QCOMPARE(payloadLine, QFileInfo(dat.fileName()).canonicalFilePath().toUtf8());
        QCOMPARE(resources.value(QStringLiteral("pkg-a/a-1.0.tar.gz")), entry(m_archiveA));
        QCOMPARE(resources.value(QStringLiteral("pkg-b/b-2.0.zip")), entry(m_archiveB));
        QCOMPARE(resources.size(), 7);
    }

    void bundleWithVendorIcons()
    {
        const QString icon = m_dir.filePath(QStringLiteral("brand/app.icns"));
        const QString catalog = m_dir.filePath(QStringLiteral("brand/Assets.car"));
        writeFile(icon, "icns bytes");
        writeFile(catalog, "car bytes");
        Core::VendorConfigPayload payload;
        payload.configJson = R"({"formatVersion": 1})";
        payload.productName = QStringLiteral("Brand <&> Product");
        payload.bundleIdentifier = QStringLiteral("com.example.brand");
        payload.assetFiles = {{QStringLiteral("bundleIcon.icns"), icon}, {QStringLiteral("bundleIconCatalog.car"), catalog}};
        payload.bundleIconResource = QStringLiteral("bundleIcon.icns");
        payload.iconCatalogResource = QStringLiteral("bundleIconCatalog.car");
        payload.bundleIconName = QStringLiteral("AppIcon");

        const QString target = m_dir.filePath(QStringLiteral("brand/My.Tool.app"));
        BinaryCreatorArgs args;
        args.targetPath = target;
        args.inputBinaryPath = scStub;
        args.additionalFiles = {m_data};
        args.vendorConfigPayload = payload;
        BinaryCreator creator;
        QVERIFY2(creator.create(args), qPrintable(creator.error()));
        QCOMPARE(readFile(target + QStringLiteral("/Contents/Resources/bundleIcon.icns")), QByteArray("icns bytes"));
        QCOMPARE(readFile(target + QStringLiteral("/Contents/Resources/Assets.car")), QByteArray("car bytes"));
        QVERIFY(QFileInfo::exists(target + QStringLiteral("/Contents/MacOS/My.Tool")));
        const QByteArray plist = readFile(target + QStringLiteral("/Contents/Info.plist"));
        QVERIFY(plist.contains("<key>CFBundleIconFile</key><string>bundleIcon.icns</string>"
                               "<key>CFBundleIconName</key><string>AppIcon</string>"));
        QVERIFY(plist.contains("<string>Brand &lt;&amp;&gt; Product</string>"));

        const QMap<QString, QString> resources = runStub(target + QStringLiteral("/Contents/MacOS/My.Tool"));
        QCOMPARE(resources.value(QStringLiteral("config/vendorconfig.json")), entry(payload.configJson));
        QCOMPARE(resources.value(QStringLiteral("config/bundleIcon.icns")), entry("icns bytes"));
        QVERIFY(!resources.contains(QStringLiteral("metadata/manifest.json")));

        // An icon that disappeared fails the run and leaves the earlier bundle.
        QFile::remove(icon);
        BinaryCreator second;
        QVERIFY(!second.create(args));
        QCOMPARE(second.error(), QStringLiteral("Error occurred while assembling the installer: Cannot copy bundle icon "
                                                "%1 to %2/Contents/Resources/bundleIcon.icns")
                                     .arg(icon, target));
        QCOMPARE(readFile(target + QStringLiteral("/Contents/Resources/Assets.car")), QByteArray("car bytes"));
    }

    void failures_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("target"); // relative to the row's folder; "" stays empty
        QTest::addColumn<QString>("message"); // %1 target, %2 stub, %3 row folder; "^" = prefix

        QTest::newRow("missing stub") << "missing stub" << "inst"
                                      << "Error: Input binary not found at the specified location: %3/no-stub";
        QTest::newRow("missing stub and no target") << "missing stub" << ""
                                                    << "Error: Input binary not found at the specified location: "
                                                       "%3/no-stub";
        QTest::newRow("empty stub") << "empty stub" << "inst" << "Error: Input binary %3/empty-stub is empty.";
        QTest::newRow("empty target") << "full" << "" << "Error: Target binary parameter missing.";
        QTest::newRow("nothing to embed") << "nothing" << "inst"
                                          << "Error: Cannot assemble installer without packages or additional files.";
        QTest::newRow("file removed after listing")
            << "removed file" << "inst"
            << "Error occurred while assembling the installer: Specified input file '%3/gone.bin' does not exist.";
        QTest::newRow("licence ..") << "licence .." << "inst"
                                    << "Error occurred while assembling the installer: License document name '..' is "
                                       "not a plain file name.";
        QTest::newRow("licence a/b") << "licence a/b" << "Inst.app"
                                     << "Error occurred while assembling the installer: License document name 'a/b' "
                                        "is not a plain file name.";
        QTest::newRow("reserved id") << "id data" << "inst"
                                     << "Caught exception: Package id \"data\" is reserved for the installer's own "
                                        "data.";
        QTest::newRow("reserved id OrvoResources") << "id OrvoResources" << "Inst.app"
                                                   << "Caught exception: Package id \"OrvoResources\" is reserved for "
                                                      "the installer's own data.";
        QTest::newRow("id with /") << "id a/b" << "inst"
                                   << "Caught exception: Package id \"a/b\" cannot name a resource collection.";
        QTest::newRow("duplicate id") << "duplicate" << "inst"
                                      << "Caught exception: Package id \"pkg-a\" is used by more than one package.";
        QTest::newRow("agreements without packages")
            << "agreements only" << "inst"
            << "Error occurred while assembling the installer: Cannot assemble installer from empty package manifest.";
        QTest::newRow("target is a folder") << "full" << "folder" << "Cannot remove target %1: Is a directory";
        QTest::newRow("target through a file") << "full" << "plain/inst" << "^Caught exception: Cannot copy %2 to %1: ";
        QTest::newRow("bundle through a file") << "full" << "plain/Inst.app"
                                               << "Caught exception: Cannot create bundle directories in %1";
        QTest::newRow("bundle named .app") << "full" << ".app"
                                           << "Error occurred while assembling the installer: Cannot determine bundle "
                                              "executable name from %1";
    }

    void failures()
    {
        QFETCH(QString, kind);
        QFETCH(QString, target);
        QFETCH(QString, message);

        QTemporaryDir row(m_dir.filePath(QStringLiteral("row-XXXXXX")));
        const QString folder = row.path();
        // What was there before: an installer, a bundle, a folder and a plain file.
        writeFile(folder + QStringLiteral("/inst"), "earlier installer");
        writeFile(folder + QStringLiteral("/Inst.app/Contents/MacOS/Inst"), "earlier bundle");
        writeFile(folder + QStringLiteral("/folder/keep"), "kept");
        writeFile(folder + QStringLiteral("/plain"), "a plain file");
        writeFile(folder + QStringLiteral("/empty-stub"), QByteArray());
        const QStringList before = snapshot(folder);

        BinaryCreatorArgs args = fullArgs(target.isEmpty() ? QString() : folder + QLatin1Char('/') + target);
        if (kind == QLatin1String("missing stub")) {
            args.inputBinaryPath = folder + QStringLiteral("/no-stub");
        } else if (kind == QLatin1String("empty stub")) {
            args.inputBinaryPath = folder + QStringLiteral("/empty-stub");
        } else if (kind == QLatin1String("nothing")) {
            args.packages.clear();
            args.additionalFiles.clear();
        } else if (kind == QLatin1String("removed file")) {
            args.additionalFiles.append(folder + QStringLiteral("/gone.bin"));
        } else if (kind.startsWith(QLatin1String("licence "))) {
            args.licenseDocuments.insert(kind.mid(8), "text");
        } else if (kind.startsWith(QLatin1String("id "))) {
            args.packages.append(archivePackage(kind.mid(3), QStringLiteral("x.zip"), m_data));
        } else if (kind == QLatin1String("duplicate")) {
            args.packages.append(archivePackage(QStringLiteral("pkg-a"), QStringLiteral("x.zip"), m_data));
        } else if (kind == QLatin1String("agreements only")) {
            args.packages.clear();
        }
        message.replace(QLatin1String("%1"), args.targetPath)
            .replace(QLatin1String("%2"), scStub)
            .replace(QLatin1String("%3"), folder);

        BinaryCreator creator;
        QVERIFY(!creator.create(args));
        if (message.startsWith(QLatin1Char('^')))
            QVERIFY2(creator.error().startsWith(message.mid(1)), qPrintable(creator.error()));
        else
            QCOMPARE(creator.error(), message);

        QCOMPARE(snapshot(folder), before);
        QCOMPARE(readFile(folder + QStringLiteral("/inst")), QByteArray("earlier installer"));
        QCOMPARE(readFile(folder + QStringLiteral("/Inst.app/Contents/MacOS/Inst")), QByteArray("earlier bundle"));
    }

    // A licence document may carry the name of a file the builder writes itself; each
    // keeps its own content.
    void licenceNamedLikeBuilderFiles_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("manifest") << "manifest.json";
        QTest::newRow("agreements") << "agreements.json";
        QTest::newRow("vendor configuration") << "vendorconfig.json";
    }

    void licenceNamedLikeBuilderFiles()
    {
        QFETCH(QString, name);
        const QByteArray vendorJson = R"({"formatVersion": 1})";
        const auto build = [&](const QString &target, bool withLicence) {
            BinaryCreatorArgs args = fullArgs(target);
            Core::VendorConfigPayload vendor;
            vendor.configJson = vendorJson;
            args.vendorConfigPayload = vendor;
            if (withLicence)
                args.licenseDocuments.insert(name, "licence text");
            BinaryCreator creator;
            const bool ok = creator.create(args);
            return ok ? runStub(target) : QMap<QString, QString>{{QStringLiteral("error"), creator.error()}};
        };
        const QString folder = m_dir.filePath(QStringLiteral("named-") + QString(name).remove(QLatin1Char('.')));
        QDir().mkpath(folder);
        const QMap<QString, QString> plain = build(folder + QStringLiteral("/plain"), false);
        const QMap<QString, QString> licensed = build(folder + QStringLiteral("/licensed"), true);
        QVERIFY2(!licensed.contains(QStringLiteral("error")), qPrintable(licensed.value(QStringLiteral("error"))));

        QCOMPARE(licensed.value(QStringLiteral("licenses/") + name), entry("licence text"));
        for (const QString &own : {QStringLiteral("metadata/manifest.json"), QStringLiteral("metadata/agreements.json")}) {
            QVERIFY(!plain.value(own).isEmpty());
            QCOMPARE(licensed.value(own), plain.value(own));
        }
        QCOMPARE(licensed.value(QStringLiteral("config/vendorconfig.json")), entry(vendorJson));
    }

    void onlyAdditionalFilesAndCaseSensitiveSuffix()
    {
        const QString target = m_dir.filePath(QStringLiteral("plainout/Foo.APP"));
        QDir().mkpath(QFileInfo(target).absolutePath());
        BinaryCreatorArgs args;
        args.targetPath = target;
        args.inputBinaryPath = scStub;
        args.additionalFiles = {m_data};
        auto *product = new PackageFormat::ProductPackage(QStringLiteral("product"), QStringLiteral("1"));
        m_packages.emplace_back(product);
        product->setInstallPath(QStringLiteral("/opt/p"));
        args.packages = {product};
        BinaryCreator creator;
        QVERIFY2(creator.create(args), qPrintable(creator.error()));
        QVERIFY(QFileInfo(target).isFile());
        const QMap<QString, QString> resources = runStub(target);
        QCOMPARE(resources.keys(), (QStringList{QStringLiteral("data/orvocli"), QStringLiteral("metadata/manifest.json")}));
    }

    void installerBuilderTool()
    {
        const QString folder = m_dir.filePath(QStringLiteral("tool"));
        writeFile(folder + QStringLiteral("/archives/a-1.0.tar.gz"), m_toolArchive);
        writeFile(folder + QStringLiteral("/manifest.json"),
                  R"({"version":"1.0.0","packages":[{"packageId":"pkg-a","packageVersion":"1.0.0",)"
                  R"("filename":"a-1.0.tar.gz","installDir":"@INSTALL_ROOT@/a","compressedSize":)"
                  + QByteArray::number(m_toolArchive.size()) + R"(,"manifest":{"depends":[]}}]})");
        writeFile(folder + QStringLiteral("/licenses/eula.md"), "# EULA\n");
        const QStringList common = {QStringLiteral("--manifest"), folder + QStringLiteral("/manifest.json"),
                                    QStringLiteral("--archives"), folder + QStringLiteral("/archives"),
                                    QStringLiteral("--licenses"), folder + QStringLiteral("/licenses"),
                                    QStringLiteral("--data"), m_data};

        QProcess tool;
        tool.start(scInstallerBuilder, QStringList{QStringLiteral("--stub"), scStub, QStringLiteral("--out"),
                                                   folder + QStringLiteral("/out")} + common);
        QVERIFY(tool.waitForFinished(30000));
        QCOMPARE(tool.exitCode(), 0);
        const QMap<QString, QString> resources = runStub(folder + QStringLiteral("/out"));
        QCOMPARE(resources.value(QStringLiteral("pkg-a/a-1.0.tar.gz")), entry(m_toolArchive));
        QCOMPARE(resources.value(QStringLiteral("licenses/eula.md")), entry("# EULA\n"));
        QCOMPARE(resources.value(QStringLiteral("data/orvocli")), entry(readFile(m_data)));

        tool.start(scInstallerBuilder, QStringList{QStringLiteral("--stub"), folder + QStringLiteral("/none"),
                                                   QStringLiteral("--out"), folder + QStringLiteral("/Out.app")} + common);
        QVERIFY(tool.waitForFinished(30000));
        QCOMPARE(tool.exitCode(), 1);
        QVERIFY(tool.readAllStandardError().contains("Error: Input binary not found at the specified location: "
                                                     + QFile::encodeName(folder) + "/none"));
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/Out.app")));
    }

    // The builder checks what it embeds against what the installer will rely on, and reads
    // only regular files inside the folders it was given, within a cap: each refusal ends
    // with exit code 1 and names the file (and the entry or the agreement), and no output
    // is made. It never packs what no install could extract or ask for.
    void installerBuilderRefusals_data()
    {
        QTest::addColumn<QString>("change");
        // In the message: %1 is the row's folder, %2 the archive's size, %3 one more.
        QTest::addColumn<QString>("named");
        QTest::newRow("valid") << "" << "";
        QTest::newRow("wrong digest") << "digest" << "%1/archives/a-1.0.tar.gz: the archive of package \"pkg-a\" "
                                                     "does not match the SHA-512 digest of the manifest.";
        QTest::newRow("wrong size") << "size" << "%1/archives/a-1.0.tar.gz: the archive of package \"pkg-a\" has "
                                                 "%2 bytes, but the manifest says %3.";
        QTest::newRow("archive member linking out")
            << "member link" << "%1/archives/a-1.0.tar.gz: the archive of package \"pkg-a\" holds \"sysetc\", which "
                                "cannot be installed: the symbolic link points outside the target folder.";
        QTest::newRow("absolute archive member")
            << "member absolute" << "%1/archives/a-1.0.tar.gz: the archive of package \"pkg-a\" holds \"/etc/evil\", "
                                    "which cannot be installed: the path leads outside the target folder.";
        QTest::newRow("archive member climbing out")
            << "member dot-dot" << "%1/archives/a-1.0.tar.gz: the archive of package \"pkg-a\" holds \"bin/../../evil\", "
                                   "which cannot be installed: the path leads outside the target folder.";
        QTest::newRow("archive member written through a link")
            << "member through link" << "%1/archives/a-1.0.tar.gz: the archive of package \"pkg-a\" holds "
                                        "\"lib/evil\", which cannot be installed: the path passes through a symbolic link.";
        QTest::newRow("no archive at all")
            << "not an archive" << "^%1/archives/a-1.0.tar.gz: the archive of package \"pkg-a\" cannot be installed: "
                                   "Cannot open archive for reading: ";
        QTest::newRow("accept text only on an unused document")
            << "accept on html" << "%1/agreements.json: agreement \"eula\" has no accept text.";
        QTest::newRow("empty stub") << "empty stub" << "Error: Input binary %1/stub is empty.";
        // What the previous build built: each package's collection carries its own copy.
        QTest::newRow("two packages sharing an archive") << "shared archive" << "";
        QTest::newRow("compressedSize a string")
            << "size text" << "%1/manifest.json: the \"compressedSize\" of package \"pkg-a\" is not a non-negative "
                              "number: \"%2\".";
        QTest::newRow("compressedSize negative")
            << "size negative" << "%1/manifest.json: the \"compressedSize\" of package \"pkg-a\" is not a "
                                  "non-negative number: -1.";
        QTest::newRow("compressedSize missing")
            << "size missing" << "%1/manifest.json: the \"compressedSize\" of package \"pkg-a\" is not a "
                                 "non-negative number: missing.";
        // Left out with a warning (shown by the builder's start-up test).
        QTest::newRow("hidden file among the licences") << "hidden licence" << "";
        QTest::newRow("missing archive") << "no archive" << "%1/archives/a-1.0.tar.gz does not exist.";
        QTest::newRow("archive linked out of its folder")
            << "archive link" << "%1/archives/a-1.0.tar.gz leads outside %1/archives.";
        QTest::newRow("licence linked out of its folder")
            << "licence link" << "%1/licenses/eula.md leads outside %1/licenses.";
        QTest::newRow("licence fifo") << "licence fifo" << "%1/licenses/eula.md is not a regular file.";
        QTest::newRow("licence folder") << "licence folder" << "%1/licenses/notes is not a regular file.";
        QTest::newRow("licence linked to a device") << "licence device"
                                                    << "%1/licenses/eula.md is not a regular file.";
        QTest::newRow("oversized licence") << "licence oversized"
                                           << "Cannot read %1/licenses/eula.md: larger than the 16777216 byte limit";
        QTest::newRow("agreement without its document")
            << "no document" << "%1/licenses/eula.md: the document of agreement \"eula\" is missing.";
        // Asked by its title and answers, as the online install asks it.
        QTest::newRow("agreement in no supported format") << "pdf only" << "";
        QTest::newRow("agreement without documents")
            << "no documents" << "%1/agreements.json: agreement \"eula\" has no document.";
        QTest::newRow("agreement without accept text")
            << "no accept" << "%1/agreements.json: agreement \"eula\" has no accept text.";
        QTest::newRow("install folder outside the root")
            << "outside" << "%1/manifest.json: the install folder \"/opt/a\" of package \"pkg-a\" is not inside "
                            "@INSTALL_ROOT@.";
        QTest::newRow("install folder climbing out")
            << "climbing" << "%1/manifest.json: the install folder \"@INSTALL_ROOT@/../a\" of package \"pkg-a\" is "
                             "not inside @INSTALL_ROOT@.";
        QTest::newRow("fifo as manifest") << "manifest fifo" << "Cannot read %1/manifest.json: not a regular file";

        // What the installer's start-up refuses as damage is never built.
        QTest::newRow("digest with a letter r")
            << "digest r" << "^%1/manifest.json: the \"sha512\" of package \"pkg-a\" is not a SHA-512 digest of 128 "
                             "hexadecimal digits: \"";
        QTest::newRow("digest ff") << "digest ff" << "%1/manifest.json: the \"sha512\" of package \"pkg-a\" is not a "
                                                     "SHA-512 digest of 128 hexadecimal digits: \"ff\".";
        QTest::newRow("digest a number") << "digest 5" << "%1/manifest.json: the \"sha512\" of package \"pkg-a\" is "
                                                          "not a SHA-512 digest of 128 hexadecimal digits: 5.";
        QTest::newRow("no digest: the vendor's choice") << "digest empty" << "";
        QTest::newRow("dependency on no package of the manifest")
            << "depends ghost" << "%1/manifest.json: package \"pkg-a\" depends on \"ghost@>=1.0.0\", which no package "
                                  "of the installer satisfies.";
        QTest::newRow("dependency cycle") << "depends cycle" << "%1/manifest.json: packages \"pkg-a@1.0.0\" depend on "
                                                                "each other in a cycle.";
        QTest::newRow("package without filename")
            << "no filename" << "%1/manifest.json: package \"pkg-a\" names no archive file (\"filename\").";
        QTest::newRow("two agreements with one id")
            << "agreement twice" << "%1/agreements.json: agreement \"eula\" is given more than once.";

        // Entries the extraction cannot make from what came before them.
        const QString holds = QStringLiteral("%1/archives/a-1.0.tar.gz: the archive of package \"pkg-a\" holds ");
        QTest::newRow("hard link to a later entry")
            << "hard link forward" << holds + "\"bin/h\", which cannot be installed: the hard link names "
                                              "\"bin/later\", which no entry before it makes.";
        QTest::newRow("hard link to nothing")
            << "hard link nowhere" << holds + "\"bin/h\", which cannot be installed: the hard link names "
                                              "\"bin/none\", which no entry before it makes.";
        QTest::newRow("hard link to a folder")
            << "hard link folder" << holds + "\"h\", which cannot be installed: the hard link names the folder "
                                             "\"bin\", and a hard link can only name a file.";
        QTest::newRow("entry without a name")
            << "empty name" << "%1/archives/a-1.0.tar.gz: the archive of package \"pkg-a\" cannot be installed: the "
                               "entry has no name";
        QTest::newRow("file where a folder with entries was")
            << "file over folder" << holds + "\"bin\", which cannot be installed: the entry is no folder, but entries "
                                             "before it made a folder with entries there.";
        QTest::newRow("folder below a file")
            << "folder below file" << holds + "\"bin/tool/x\", which cannot be installed: an entry before it made the "
                                              "file \"bin/tool\" where this entry needs a folder.";
        QTest::newRow("file over an empty folder, hard link to a file before it")
            << "allowed replacements" << "";

        // The archive changes after it was checked, before it is copied: what is embedded
        // is what was checked, or nothing is built.
        QTest::newRow("archive grown while built")
            << "grown" << "%1/archives/a-1.0.tar.gz: the archive of package \"pkg-a\" changed while the installer was "
                          "built: build again once it is complete.";
        QTest::newRow("archive grown while built, no digest")
            << "grown no digest" << "%1/archives/a-1.0.tar.gz: the archive of package \"pkg-a\" changed while the "
                                    "installer was built: build again once it is complete.";
        QTest::newRow("archive rewritten while built, size and time kept")
            << "rewritten" << "%1/archives/a-1.0.tar.gz: the archive of package \"pkg-a\" does not match the SHA-512 "
                              "digest of the manifest.";
    }

    void installerBuilderRefusals()
    {
        QFETCH(QString, change);
        QFETCH(QString, named);
        QTemporaryDir row(m_dir.filePath(QStringLiteral("refusal-XXXXXX")));
        const QString folder = row.path();

        const QString archivePath = folder + QStringLiteral("/archives/a-1.0.tar.gz");
        QList<ArchiveTest::Entry> members{ArchiveTest::dirEntry("bin"), ArchiveTest::fileEntry("bin/tool", "tool")};
        if (change == QLatin1String("member link"))
            members.append(ArchiveTest::linkEntry("sysetc", "/etc"));
        if (change == QLatin1String("member absolute"))
            members.append(ArchiveTest::fileEntry("/etc/evil", "evil"));
        if (change == QLatin1String("member dot-dot"))
            members.append(ArchiveTest::fileEntry("bin/../../evil", "evil"));
        if (change == QLatin1String("member through link"))
            members << ArchiveTest::linkEntry("lib", "bin") << ArchiveTest::fileEntry("lib/evil", "evil");
        if (change == QLatin1String("hard link forward"))
            members << ArchiveTest::hardlinkEntry("bin/h", "bin/later") << ArchiveTest::fileEntry("bin/later", "later");
        if (change == QLatin1String("hard link nowhere"))
            members << ArchiveTest::hardlinkEntry("bin/h", "bin/none");
        if (change == QLatin1String("hard link folder"))
            members << ArchiveTest::hardlinkEntry("h", "bin");
        if (change == QLatin1String("file over folder"))
            members << ArchiveTest::fileEntry("bin", "a file now");
        if (change == QLatin1String("folder below file"))
            members << ArchiveTest::fileEntry("bin/tool/x", "below a file");
        if (change == QLatin1String("allowed replacements")) {
            members << ArchiveTest::dirEntry("empty") << ArchiveTest::fileEntry("empty", "a file now")
                    << ArchiveTest::hardlinkEntry("h", "bin/tool");
        }
        QDir().mkpath(folder + QStringLiteral("/archives"));
        if (change == QLatin1String("not an archive")) {
            writeFile(archivePath, m_archiveA);
        } else if (change == QLatin1String("empty name")) {
            // No writer makes an entry without a name: the first header's name is cleared
            // and its checksum made again (a plain tar, read whatever its name says).
            const QString plain = folder + QStringLiteral("/plain.tar");
            QVERIFY(ArchiveTest::writeArchive(plain, {ArchiveTest::fileEntry("E", "nameless")}));
            QByteArray tar = readFile(plain);
            QVERIFY(tar.size() >= 512);
            tar[0] = '\0';
            tar.replace(148, 8, QByteArray(8, ' '));
            int sum = 0;
            for (int i = 0; i < 512; ++i)
                sum += uchar(tar.at(i));
            tar.replace(148, 8, QByteArray::number(sum, 8).rightJustified(6, '0') + QByteArray("\0 ", 2));
            writeFile(archivePath, tar);
        } else {
            QVERIFY(ArchiveTest::writeArchive(archivePath, members));
        }
        const QByteArray archive = readFile(archivePath);
        named.replace(QStringLiteral("%1"), folder)
            .replace(QStringLiteral("%2"), QString::number(archive.size()))
            .replace(QStringLiteral("%3"), QString::number(archive.size() + 1));

        QString installDir = QStringLiteral("@INSTALL_ROOT@/a");
        if (change == QLatin1String("outside"))
            installDir = QStringLiteral("/opt/a");
        if (change == QLatin1String("climbing"))
            installDir = QStringLiteral("@INSTALL_ROOT@/../a");
        QJsonObject manifestEntry{
            {"packageId", "pkg-a"}, {"packageVersion", "1.0.0"}, {"filename", "a-1.0.tar.gz"},
            {"compressedSize", archive.size() + (change == QLatin1String("size") ? 1 : 0)},
            {"sha512", QString::fromLatin1(sha512(change == QLatin1String("digest") ? archive + "x" : archive))},
            {"installDir", installDir}, {"manifest", QJsonObject{{"depends", QJsonArray()}}}};
        if (change == QLatin1String("size text"))
            manifestEntry.insert("compressedSize", QString::number(archive.size()));
        if (change == QLatin1String("size negative"))
            manifestEntry.insert("compressedSize", -1);
        if (change == QLatin1String("size missing"))
            manifestEntry.remove("compressedSize");
        if (change == QLatin1String("digest r")) {
            QString digest = manifestEntry.value("sha512").toString();
            digest[5] = QLatin1Char('r');
            manifestEntry.insert("sha512", digest);
        }
        if (change == QLatin1String("digest ff"))
            manifestEntry.insert("sha512", "ff");
        if (change == QLatin1String("digest 5"))
            manifestEntry.insert("sha512", 5);
        if (change == QLatin1String("digest empty") || change == QLatin1String("grown no digest"))
            manifestEntry.insert("sha512", "");
        if (change == QLatin1String("depends ghost"))
            manifestEntry.insert("manifest", QJsonObject{{"depends", QJsonArray{QJsonObject{{"id", "ghost"}, {"version", ">=1.0.0"}}}}});
        if (change == QLatin1String("depends cycle"))
            manifestEntry.insert("manifest", QJsonObject{{"depends", QJsonArray{QJsonObject{{"id", "pkg-a"}}}}});
        if (change == QLatin1String("no filename"))
            manifestEntry.remove("filename");
        QJsonArray manifestEntries{manifestEntry};
        if (change == QLatin1String("shared archive")) {
            manifestEntry.insert("packageId", "pkg-b");
            manifestEntry.insert("installDir", "@INSTALL_ROOT@/b");
            manifestEntries.append(manifestEntry);
        }
        writeFile(folder + QStringLiteral("/manifest.json"),
                  QJsonDocument(QJsonObject{{"version", "1.0.0"}, {"packages", manifestEntries}}).toJson());
        QJsonObject document{{"format", change == QLatin1String("pdf only") ? "pdf" : "md"}, {"title", "EULA"},
                             {"options", QJsonObject{{"accept", change == QLatin1String("no accept")
                                                                        || change == QLatin1String("accept on html")
                                                                    ? ""
                                                                    : "I accept"},
                                                     {"reject", "I decline"}}}};
        QJsonArray documents{document};
        if (change == QLatin1String("no documents"))
            documents = QJsonArray();
        // The installer asks with the first document in a supported format, whatever
        // comes before it.
        if (change == QLatin1String("accept on html")) {
            documents.prepend(QJsonObject{{"format", "html"}, {"title", "EULA"},
                                          {"options", QJsonObject{{"accept", "I accept"}, {"reject", "I decline"}}}});
        }
        QJsonArray agreements{QJsonObject{{"agreementId", "eula"}, {"documents", documents}}};
        if (change == QLatin1String("agreement twice"))
            agreements.append(agreements.first());
        writeFile(folder + QStringLiteral("/agreements.json"), QJsonDocument(agreements).toJson());
        QString stub = scStub;
        if (change == QLatin1String("empty stub")) {
            stub = folder + QStringLiteral("/stub");
            writeFile(stub, QByteArray());
        }
        if (change == QLatin1String("hidden licence"))
            writeFile(folder + QStringLiteral("/licenses/.eula.md.swp"), "an editor's copy");
        const QString licence = folder + QStringLiteral("/licenses/eula.md");
        writeFile(licence, "# EULA\n");
        writeFile(folder + QStringLiteral("/outside/secret"), "not a licence");

        const auto replaceWithLink = [](const QString &path, const QString &target) {
            QFile::remove(path);
            QVERIFY(QFile::link(target, path));
        };
        if (change == QLatin1String("no archive"))
            QVERIFY(QFile::remove(folder + QStringLiteral("/archives/a-1.0.tar.gz")));
        if (change == QLatin1String("archive link")) {
            writeFile(folder + QStringLiteral("/outside/a-1.0.tar.gz"), archive);
            replaceWithLink(folder + QStringLiteral("/archives/a-1.0.tar.gz"), folder + QStringLiteral("/outside/a-1.0.tar.gz"));
        }
        if (change == QLatin1String("licence link"))
            replaceWithLink(licence, folder + QStringLiteral("/outside/secret"));
        if (change == QLatin1String("licence folder"))
            QVERIFY(QDir().mkpath(folder + QStringLiteral("/licenses/notes")));
        if (change == QLatin1String("no document"))
            QVERIFY(QFile::remove(licence));
        if (change == QLatin1String("licence fifo") && !Test::occupyKeptFile(QStringLiteral("fifo"), licence))
            QFAIL("no FIFO");
        if (change == QLatin1String("licence oversized")
            && !Test::occupyKeptFile(QStringLiteral("oversized"), licence, 16 * 1024 * 1024 + 1))
            QFAIL("no oversized file");
        if (change == QLatin1String("manifest fifo")
            && !Test::occupyKeptFile(QStringLiteral("fifo"), folder + QStringLiteral("/manifest.json")))
            QFAIL("no FIFO");
        // A device node inside the folder, in a folder of its own (refused after the
        // licence, which comes first by name), and the licence a link to it.
        const QString node = folder + QStringLiteral("/licenses/nodes/device");
        if (change == QLatin1String("licence device")) {
            QVERIFY(QDir().mkpath(QFileInfo(node).absolutePath()));
            if (!Test::occupyKeptFile(QStringLiteral("device link"), licence))
                QSKIP("a device node needs root");
            QVERIFY(QFile::rename(Test::deviceNodeBeside(licence), node));
            replaceWithLink(licence, node);
        }

        QProcess tool;
        if (change == QLatin1String("grown") || change == QLatin1String("grown no digest")
            || change == QLatin1String("rewritten")) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("INSTORA_TEST_BUILDER_CHANGE"),
                               (change == QLatin1String("rewritten") ? QStringLiteral("rewrite:") : QStringLiteral("append:"))
                                   + archivePath);
            tool.setProcessEnvironment(environment);
        }
        tool.start(scInstallerBuilder,
                   {QStringLiteral("--stub"), stub, QStringLiteral("--manifest"), folder + QStringLiteral("/manifest.json"),
                    QStringLiteral("--archives"), folder + QStringLiteral("/archives"), QStringLiteral("--agreements"),
                    folder + QStringLiteral("/agreements.json"), QStringLiteral("--licenses"),
                    folder + QStringLiteral("/licenses"), QStringLiteral("--out"), folder + QStringLiteral("/out")});
        QVERIFY(tool.waitForFinished(60000));
        const QByteArray error = tool.readAllStandardError();
        if (named.isEmpty()) {
            QVERIFY2(tool.exitCode() == 0, error.constData());
            const QMap<QString, QString> resources = runStub(folder + QStringLiteral("/out"));
            QCOMPARE(resources.value(QStringLiteral("licenses/eula.md")), entry("# EULA\n"));
            QVERIFY(!resources.contains(QStringLiteral("licenses/.eula.md.swp")));
            if (change == QLatin1String("shared archive"))
                QCOMPARE(resources.value(QStringLiteral("pkg-b/a-1.0.tar.gz")), entry(archive));
            return;
        }
        QCOMPARE(tool.exitCode(), 1);
        // The refusal is the last line: a check that ran while the archives were copied
        // ends a build that has listed what it packed.
        const QString last = QString::fromUtf8(error).trimmed().section(QLatin1Char('\n'), -1);
        if (named.startsWith(QLatin1Char('^')))
            QVERIFY2(last.startsWith(named.mid(1)), error.constData());
        else
            QVERIFY2(last == named, error.constData());
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/out")));
        QCOMPARE(QDir(folder).entryList({QStringLiteral("out.*")}, QDir::AllEntries | QDir::Hidden), QStringList());
        if (change == QLatin1String("licence device"))
            QVERIFY(Test::isDeviceNode(node));
    }

    void offlineInstallerTargetPath_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "DemoInstaller" << "DemoInstaller_2025-01-31.app";
        QTest::newRow("path") << "../../etc/Evil" << "Evil_2025-01-31.app";
        QTest::newRow("empty") << "" << "OrvoSoftwareManagementServiceInstaller_2025-01-31.app";
        QTest::newRow("dots") << "a/.." << "OrvoSoftwareManagementServiceInstaller_2025-01-31.app";
    }

    void offlineInstallerTargetPath()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(BinaryCreator::offlineInstallerTargetPath(name, QDate(2025, 1, 31)), expected);
    }
};

INSTORA_TEST_MAIN(TestBuilder, {"limited-build", limitedBuildChild})
#include "tst_builder.moc"
