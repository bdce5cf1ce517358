// installer-builder --stub FILE --manifest FILE --archives DIR --out PATH
//                   [--agreements FILE] [--licenses DIR] [--vendor-config FILE] [--data FILE]...
// Builds an offline installer with the project's builder; an OUT ending in ".app" gives
// an application bundle. Prints the builder's error and exits 1 on failure.
//
// What it embeds is checked first, so that it never builds an installer that cannot work
// or that carries what it should not: each archive against its manifest entry (size and
// SHA-512), each install folder inside "@INSTALL_ROOT@", each agreement's document and
// accept text. Only regular files are read, within a size cap, and only where they stay
// inside the folders given; every refusal names the file and ends with exit code 1.
#include "binaryformat/binarycreator.h"
#include "core/fileutils.h"
#include "core/sha512.h"
#include "core/vendorconfig.h"
#include "packageformat/archivepackage.h"
#include "packageformat/packagemanifest.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonObject>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTextStream>

#include <memory>
#include <optional>

using namespace Instora;

namespace {

int fail(const QString &message)
{
    QTextStream(stderr) << message << Qt::endl;
    return 1;
}

// The caps on what is read whole into memory.
constexpr qint64 MaxJsonBytes = 64 * 1024 * 1024;
constexpr qint64 MaxLicenceBytes = 16 * 1024 * 1024;

// The root that "@INSTALL_ROOT@" stands for while install folders are judged.
const QString ProbeRoot = QStringLiteral("/install-root");

// The formats an agreement's document may have (the first document in one of them is it).
const QStringList DocumentFormats = {QStringLiteral("text"), QStringLiteral("md")};

bool readJson(const QString &path, QJsonDocument *document, QString *error)
{
    QString reason;
    const std::optional<QByteArray> bytes = Core::readRegularFile(path, MaxJsonBytes, &reason);
    if (!bytes) {
        *error = QStringLiteral("Cannot read %1: %2").arg(path, reason);
        return false;
    }
    QJsonParseError parseError;
    *document = QJsonDocument::fromJson(*bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("%1 is not valid JSON: %2").arg(path, parseError.errorString());
        return false;
    }
    return true;
}

// The file `name` of `folder` as a regular file that lies inside the folder once every
// link on the way is followed; otherwise nothing, with the reason naming the file.
std::optional<QString> fileInside(const QDir &folder, const QString &name, QString *error)
{
    const QString path = folder.filePath(name);
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) {
        *error = QStringLiteral("%1 does not exist.").arg(path);
        return std::nullopt;
    }
    const QString canonicalFolder = folder.canonicalPath();
    const QString target = info.canonicalFilePath();
    if (target.isEmpty()) {
        *error = QStringLiteral("%1 is a link to nothing.").arg(path);
        return std::nullopt;
    }
    if (canonicalFolder.isEmpty()
        || !target.startsWith(canonicalFolder == QLatin1String("/") ? canonicalFolder : canonicalFolder + QLatin1Char('/'))) {
        *error = QStringLiteral("%1 leads outside %2.").arg(path, folder.path());
        return std::nullopt;
    }
    if (!QFileInfo(target).isFile()) {
        *error = QStringLiteral("%1 is not a regular file.").arg(path);
        return std::nullopt;
    }
    return path;
}

// The archive of one manifest entry: inside the archives folder, of the size and digest
// the entry gives.
bool checkArchive(const PackageFormat::ArchivePackage &package, const QString &path, QString *error)
{
    const QString fail = QStringLiteral("%1: the archive of package \"%2\" ").arg(path, package.id());
    const qint64 size = QFileInfo(path).size();
    if (quint64(size) != package.compressedSize()) {
        *error = fail + QStringLiteral("has %1 bytes, but the manifest says %2.").arg(size).arg(package.compressedSize());
        return false;
    }
    const QString digest = package.integrityInfo().sha;
    if (digest.isEmpty())
        return true; // installed unchecked, with a warning: the manifest's choice
    if (!Core::isSha512Hex(digest)) {
        *error = fail + QStringLiteral("has a manifest digest that is not a SHA-512 digest: \"%1\".").arg(digest);
        return false;
    }
    QString reason;
    const QString actual = Core::fileSha512(path, &reason);
    if (actual.isEmpty()) {
        *error = fail + QStringLiteral("cannot be read: %1").arg(reason);
        return false;
    }
    if (actual.compare(digest, Qt::CaseInsensitive) != 0) {
        *error = fail + QStringLiteral("does not match the SHA-512 digest of the manifest.");
        return false;
    }
    return true;
}

// Every agreement names its id, has a document in a supported format whose text the
// licence folder holds, and an accept text on its first document (the one the installer
// asks with).
bool checkAgreements(const QString &file, const QJsonArray &agreements, const QHash<QString, QByteArray> &documents,
                     const QString &licenseFolder, QString *error)
{
    for (qsizetype i = 0; i < agreements.size(); ++i) {
        const QJsonObject agreement = agreements.at(i).toObject();
        const QString id = agreement.value(QStringLiteral("agreementId")).toString();
        if (!Core::isPlainFileName(id)) {
            *error = QStringLiteral("%1: agreement %2 has no usable \"agreementId\".").arg(file).arg(i + 1);
            return false;
        }
        const QJsonArray texts = agreement.value(QStringLiteral("documents")).toArray();
        QString format;
        for (const QJsonValue &text : texts) {
            const QString candidate = text.toObject().value(QStringLiteral("format")).toString();
            if (DocumentFormats.contains(candidate)) {
                format = candidate;
                break;
            }
        }
        if (format.isEmpty()) {
            *error = QStringLiteral("%1: agreement \"%2\" has no document in the format \"text\" or \"md\".")
                         .arg(file, id);
            return false;
        }
        const QString name = id + QLatin1Char('.') + format;
        if (!documents.contains(name)) {
            *error = QStringLiteral("%1: the document of agreement \"%2\" is missing.")
                         .arg(licenseFolder.isEmpty() ? name : QDir(licenseFolder).filePath(name), id);
            return false;
        }
        const QJsonObject options = texts.first().toObject().value(QStringLiteral("options")).toObject();
        if (options.value(QStringLiteral("accept")).toString().trimmed().isEmpty()) {
            *error = QStringLiteral("%1: agreement \"%2\" has no accept text.").arg(file, id);
            return false;
        }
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
    for (const QString &file : std::as_const(args.additionalFiles)) {
        // Streamed into the payload: a FIFO or a device would hang or flood it.
        if (QFileInfo::exists(file) && !QFileInfo(file).isFile())
            return fail(QStringLiteral("%1 is not a regular file.").arg(file));
    }
    QJsonDocument manifestDocument;
    if (!readJson(parser.value(manifest), &manifestDocument, &error))
        return fail(error);
    PackageFormat::PackageManifest packageManifest(manifestDocument);
    std::vector<std::unique_ptr<PackageFormat::IPackage>> owned;
    const QDir archiveDir(parser.value(archives));
    for (PackageFormat::IPackage *package : packageManifest.packageList()) {
        owned.emplace_back(package);
        if (!PackageFormat::installsInsideRoot(package->installPath(), ProbeRoot)) {
            return fail(QStringLiteral("%1: the install folder \"%2\" of package \"%3\" is not inside "
                                       "@INSTALL_ROOT@.")
                            .arg(parser.value(manifest), package->installPath(), package->id()));
        }
        if (auto *archive = qobject_cast<PackageFormat::ArchivePackage *>(package)) {
            const QString fileName = archive->integrityInfo().filename;
            if (!fileName.isEmpty()) {
                if (!Core::isPlainFileName(fileName))
                    return fail(QStringLiteral("Archive file name \"%1\" is not a plain file name.").arg(fileName));
                const std::optional<QString> path = fileInside(archiveDir, fileName, &error);
                if (!path || !checkArchive(*archive, *path, &error))
                    return fail(error);
                archive->setLocalTempPath(*path);
            }
        }
        args.packages.append(package);
    }

    if (parser.isSet(licenses)) {
        const QDir dir(parser.value(licenses));
        if (!dir.exists())
            return fail(QStringLiteral("Licence folder %1 does not exist.").arg(dir.path()));
        // Every entry is a licence document: one that cannot be read as such is named,
        // never left out without a word.
        for (const QString &name : dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
            const std::optional<QString> path = fileInside(dir, name, &error);
            if (!path)
                return fail(error);
            QString reason;
            const std::optional<QByteArray> text = Core::readRegularFile(*path, MaxLicenceBytes, &reason);
            if (!text)
                return fail(QStringLiteral("Cannot read %1: %2").arg(*path, reason));
            args.licenseDocuments.insert(name, *text);
        }
    }
    if (parser.isSet(agreements)) {
        QJsonDocument document;
        if (!readJson(parser.value(agreements), &document, &error))
            return fail(error);
        if (!document.isArray())
            return fail(QStringLiteral("%1 does not hold a JSON array.").arg(parser.value(agreements)));
        if (!checkAgreements(parser.value(agreements), document.array(), args.licenseDocuments,
                             parser.isSet(licenses) ? parser.value(licenses) : QString(), &error))
            return fail(error);
        args.licenseAgreements = document.array();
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
