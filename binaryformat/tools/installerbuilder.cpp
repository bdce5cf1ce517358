// installer-builder --stub FILE --manifest FILE --archives DIR --out PATH
//                   [--agreements FILE] [--licenses DIR] [--vendor-config FILE] [--data FILE]...
// Builds an offline installer with the project's builder; an OUT ending in ".app" gives
// an application bundle. Prints the builder's error and exits 1 on failure.
#include "binaryformat/binarycreator.h"
#include "core/vendorconfig.h"
#include "packageformat/archivepackage.h"
#include "packageformat/packagemanifest.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTextStream>

#include <memory>

using namespace Instora;

namespace {

int fail(const QString &message)
{
    QTextStream(stderr) << message << Qt::endl;
    return 1;
}

bool readJson(const QString &path, QJsonDocument *document, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    QJsonParseError parseError;
    *document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("%1 is not valid JSON: %2").arg(path, parseError.errorString());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Builds an offline installer from a stub and package archives."));
    parser.addHelpOption();
    const QCommandLineOption stub(QStringLiteral("stub"), QStringLiteral("The stub executable."), QStringLiteral("FILE"));
    const QCommandLineOption manifest(QStringLiteral("manifest"), QStringLiteral("The package manifest."),
                                      QStringLiteral("FILE"));
    const QCommandLineOption archives(QStringLiteral("archives"),
                                      QStringLiteral("Folder with each package's archive under its file name."),
                                      QStringLiteral("DIR"));
    const QCommandLineOption out(QStringLiteral("out"), QStringLiteral("The installer to write (\".app\": a bundle)."),
                                 QStringLiteral("PATH"));
    const QCommandLineOption agreements(QStringLiteral("agreements"),
                                        QStringLiteral("JSON array of licence agreements."), QStringLiteral("FILE"));
    const QCommandLineOption licenses(QStringLiteral("licenses"), QStringLiteral("Folder of licence documents."),
                                      QStringLiteral("DIR"));
    const QCommandLineOption vendorConfig(QStringLiteral("vendor-config"),
                                          QStringLiteral("Vendor configuration to embed."), QStringLiteral("FILE"));
    const QCommandLineOption data(QStringLiteral("data"), QStringLiteral("Additional file (repeatable)."),
                                  QStringLiteral("FILE"));
    parser.addOptions({stub, manifest, archives, out, agreements, licenses, vendorConfig, data});
    parser.process(app);

    for (const QCommandLineOption &required : {stub, manifest, archives, out}) {
        if (!parser.isSet(required))
            return fail(QStringLiteral("Missing --%1.").arg(required.names().first()));
    }

    BinaryFormat::BinaryCreatorArgs args;
    args.inputBinaryPath = parser.value(stub);
    args.targetPath = parser.value(out);
    args.additionalFiles = parser.values(data);

    QString error;
    QJsonDocument manifestDocument;
    if (!readJson(parser.value(manifest), &manifestDocument, &error))
        return fail(error);
    PackageFormat::PackageManifest packageManifest(manifestDocument);
    std::vector<std::unique_ptr<PackageFormat::IPackage>> owned;
    const QDir archiveDir(parser.value(archives));
    for (PackageFormat::IPackage *package : packageManifest.packageList()) {
        owned.emplace_back(package);
        if (auto *archive = qobject_cast<PackageFormat::ArchivePackage *>(package)) {
            const QString fileName = archive->integrityInfo().filename;
            if (!fileName.isEmpty()) {
                if (fileName.contains(QLatin1Char('/')) || fileName == QLatin1String("..") || fileName == QLatin1String("."))
                    return fail(QStringLiteral("Archive file name \"%1\" is not a plain file name.").arg(fileName));
                archive->setLocalTempPath(archiveDir.filePath(fileName));
            }
        }
        args.packages.append(package);
    }

    if (parser.isSet(agreements)) {
        QJsonDocument document;
        if (!readJson(parser.value(agreements), &document, &error))
            return fail(error);
        if (!document.isArray())
            return fail(QStringLiteral("%1 does not hold a JSON array.").arg(parser.value(agreements)));
        args.licenseAgreements = document.array();
    }
    if (parser.isSet(licenses)) {
        const QDir dir(parser.value(licenses));
        if (!dir.exists())
            return fail(QStringLiteral("Licence folder %1 does not exist.").arg(dir.path()));
        for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
            QFile file(dir.filePath(name));
            if (!file.open(QIODevice::ReadOnly))
                return fail(QStringLiteral("Cannot read %1: %2").arg(file.fileName(), file.errorString()));
            args.licenseDocuments.insert(name, file.readAll());
        }
    }
    if (parser.isSet(vendorConfig)) {
        QStringList errors;
        const auto config = Core::VendorConfig::fromFile(parser.value(vendorConfig), Core::VendorConfig::Strict, &errors);
        if (!config)
            return fail(errors.join(QLatin1Char('\n')));
        args.vendorConfigPayload = config->embedPayload();
    }

    BinaryFormat::BinaryCreator creator;
    if (!creator.create(args))
        return fail(creator.error());
    return 0;
}
