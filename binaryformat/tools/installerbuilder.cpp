// installer-builder --stub FILE --manifest FILE --archives DIR --out PATH
//                   [--agreements FILE] [--licenses DIR] [--vendor-config FILE] [--data FILE]...
// Builds an offline installer with the project's builder; an OUT ending in ".app" gives
// an application bundle. Prints the builder's error and exits 1 on failure.
//
// What it embeds is checked, so that it never builds an installer that cannot work or
// that carries what it should not: each archive against its manifest entry (size and
// SHA-512) and each of its entries against the rules the install extracts by, each
// install folder inside "@INSTALL_ROOT@", each agreement as the installer will ask for
// it. Only regular files are read, within a size cap, and only where they stay inside
// the folders given; every refusal names the file (and the entry or agreement) and ends
// with exit code 1, with no output made.
//
// The archives are hashed and walked on the thread pool while the builder copies them,
// the largest first: a build takes about as long as the copy or as hashing the largest
// archive, whichever is longer. The installer is moved into place only once they all
// passed.
#include "archive/extractionrules.h"
#include "binaryformat/binarycreator.h"
#include "core/fileutils.h"
#include "core/sha512.h"
#include "core/vendorconfig.h"
#include "packageformat/archivepackage.h"
#include "packageformat/packagemanifest.h"
#include "service/licenseagreement.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QTextStream>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <numeric>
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

// A JSON value as it is written, for a message.
QString jsonText(const QJsonValue &value)
{
    if (value.isUndefined())
        return QStringLiteral("missing");
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

// The size the manifest entry gives its archive: a whole number of bytes, 0 or more.
bool checkCompressedSize(const QString &manifestPath, const QString &packageId, const QJsonValue &value,
                         QString *error)
{
    const double size = value.toDouble(-1);
    if (value.isDouble() && size >= 0 && std::floor(size) == size)
        return true;
    *error = QStringLiteral("%1: the \"compressedSize\" of package \"%2\" is not a non-negative number: %3.")
                 .arg(manifestPath, packageId, jsonText(value));
    return false;
}

// The archive's size against its manifest entry: known at once, so checked before the
// build starts.
bool checkArchiveSize(const PackageFormat::ArchivePackage &package, const QString &path, QString *error)
{
    const qint64 size = QFileInfo(path).size();
    if (quint64(size) == package.compressedSize())
        return true;
    *error = QStringLiteral("%1: the archive of package \"%2\" has %3 bytes, but the manifest says %4.")
                 .arg(path, package.id(), QString::number(size), QString::number(package.compressedSize()));
    return false;
}

// The archive's digest against the manifest's: empty when it matches (or the manifest
// gives none), else the refusal.
QString digestRefusal(const QString &packageId, const QString &digest, const QString &path)
{
    if (digest.isEmpty())
        return {}; // installed unchecked, with a warning: the manifest's choice
    const QString prefix = QStringLiteral("%1: the archive of package \"%2\" ").arg(path, packageId);
    QString reason;
    const QString actual = Core::fileSha512(path, &reason);
    if (actual.isEmpty())
        return prefix + QStringLiteral("cannot be read: %1").arg(reason);
    if (actual.compare(digest, Qt::CaseInsensitive) != 0)
        return prefix + QStringLiteral("does not match the SHA-512 digest of the manifest.");
    return {};
}

// Every entry of the archive against the rules the install extracts it by: empty when
// the whole archive would extract, else the refusal naming the entry.
QString entriesRefusal(const QString &packageId, const QString &path, const std::atomic_bool *stop)
{
    QString member;
    const QString reason = Archive::Extraction::walkArchive(path, &member, stop);
    if (reason.isEmpty())
        return {};
    if (member.isEmpty())
        return QStringLiteral("%1: the archive of package \"%2\" cannot be installed: %3").arg(path, packageId, reason);
    return QStringLiteral("%1: the archive of package \"%2\" holds \"%3\", which cannot be installed: %4.")
        .arg(path, packageId, member, reason);
}

// The checks that read whole archives, started at once on a thread pool of their own.
// Whatever way the run ends, they are stopped (as far as they can be) and waited for,
// and the pool's threads end with it: the crypto library frees what it keeps per thread
// only when the thread ends.
class ArchiveChecks
{
public:
    // The crypto library sets itself up here, on this thread, before the pool's threads
    // use it at the same time.
    ArchiveChecks() { Core::Sha512Digest().result(); }

    ~ArchiveChecks()
    {
        m_stop.store(true);
        for (QFuture<QString> &check : m_checks)
            check.waitForFinished();
    }

    struct Archive
    {
        QString packageId;
        QString digest;
        QString path;
    };

    // Starts every check, the largest archives first: the digest of the largest one is
    // what the whole run waits for.
    void start(const QList<Archive> &archives)
    {
        QList<qsizetype> order(archives.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&archives](qsizetype a, qsizetype b) {
            return QFileInfo(archives.at(a).path).size() > QFileInfo(archives.at(b).path).size();
        });
        m_checks.resize(archives.size() * 2);
        for (const qsizetype i : std::as_const(order)) {
            const Archive &archive = archives.at(i);
            m_checks[2 * i] = QtConcurrent::run(&m_pool, [archive] {
                return digestRefusal(archive.packageId, archive.digest, archive.path);
            });
            m_checks[2 * i + 1] = QtConcurrent::run(
                &m_pool, [archive, stop = &m_stop] { return entriesRefusal(archive.packageId, archive.path, stop); });
        }
    }

    // The first refusal in the order of the archives (digest before entries), or empty.
    QString result()
    {
        for (QFuture<QString> &check : m_checks) {
            const QString refusal = check.result();
            if (!refusal.isEmpty()) {
                m_stop.store(true);
                return refusal;
            }
        }
        return {};
    }

private:
    QThreadPool m_pool; // destroyed last, once every check has ended
    std::atomic_bool m_stop{false};
    QList<QFuture<QString>> m_checks;
};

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
    const QString manifestPath = parser.value(manifest);
    QJsonDocument manifestDocument;
    if (!readJson(manifestPath, &manifestDocument, &error))
        return fail(error);
    const QJsonArray manifestEntries = manifestDocument.object().value(QStringLiteral("packages")).toArray();
    PackageFormat::PackageManifest packageManifest(manifestDocument);
    std::vector<std::unique_ptr<PackageFormat::IPackage>> owned;
    const QDir archiveDir(parser.value(archives));
    QList<ArchiveChecks::Archive> embedded;
    const QList<PackageFormat::IPackage *> packages = packageManifest.packageList();
    for (qsizetype i = 0; i < packages.size(); ++i) {
        PackageFormat::IPackage *package = packages.at(i);
        owned.emplace_back(package);
        if (!PackageFormat::installsInsideRoot(package->installPath(), ProbeRoot)) {
            return fail(QStringLiteral("%1: the install folder \"%2\" of package \"%3\" is not inside "
                                       "@INSTALL_ROOT@.")
                            .arg(manifestPath, package->installPath(), package->id()));
        }
        if (auto *archive = qobject_cast<PackageFormat::ArchivePackage *>(package)) {
            const QString fileName = archive->integrityInfo().filename;
            if (!fileName.isEmpty()) {
                if (!Core::isPlainFileName(fileName))
                    return fail(QStringLiteral("Archive file name \"%1\" is not a plain file name.").arg(fileName));
                if (!checkCompressedSize(manifestPath, package->id(),
                                         manifestEntries.at(i).toObject().value(QStringLiteral("compressedSize")), &error))
                    return fail(error);
                const std::optional<QString> path = fileInside(archiveDir, fileName, &error);
                if (!path || !checkArchiveSize(*archive, *path, &error))
                    return fail(error);
                const QString digest = archive->integrityInfo().sha;
                if (!digest.isEmpty() && !Core::isSha512Hex(digest)) {
                    return fail(QStringLiteral("%1: the archive of package \"%2\" has a manifest digest that is not a "
                                               "SHA-512 digest: \"%3\".")
                                    .arg(*path, package->id(), digest));
                }
                archive->setLocalTempPath(*path);
                embedded.append({package->id(), digest, *path});
            }
        }
        args.packages.append(package);
    }

    QByteArray agreementsJson;
    if (parser.isSet(agreements)) {
        QString reason;
        // No larger than an installer reads it back.
        const std::optional<QByteArray> bytes = Core::readRegularFile(
            parser.value(agreements), Service::LicenseAgreement::MaxAgreementsBytes, &reason);
        if (!bytes)
            return fail(QStringLiteral("Cannot read %1: %2").arg(parser.value(agreements), reason));
        agreementsJson = *bytes;
    }
    if (parser.isSet(licenses)) {
        const QDir dir(parser.value(licenses));
        if (!dir.exists())
            return fail(QStringLiteral("Licence folder %1 does not exist.").arg(dir.path()));
        // Every entry is a licence document: one that cannot be read as such is named,
        // never left out without a word.
        const QStringList names =
            dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString &name : names) {
            // What keeps the folder under version control (a .gitkeep) or an editor's
            // copy is no licence text: left out, and named.
            if (name.startsWith(QLatin1Char('.'))) {
                QTextStream(stderr) << QStringLiteral("Warning: %1 is hidden and not embedded: the licence folder "
                                                      "holds only licence documents.")
                                           .arg(dir.filePath(name))
                                    << Qt::endl;
                continue;
            }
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
        // Each agreement as the installer asks for it: the text "<agreementId>.<format>"
        // of its document in the licence folder.
        const QString folder = parser.isSet(licenses) ? parser.value(licenses) : QString();
        const std::optional<QJsonArray> usable = Service::LicenseAgreement::usableAgreements(
            agreementsJson, parser.value(agreements),
            [&args, &folder](const QString &agreementId, const QString &format) {
                const QString name = agreementId + QLatin1Char('.') + format;
                if (args.licenseDocuments.contains(name))
                    return QString();
                return folder.isEmpty() ? name : QDir(folder).filePath(name);
            },
            &error);
        if (!usable)
            return fail(error);
        args.licenseAgreements = *usable;
    }
    if (parser.isSet(vendorConfig)) {
        QStringList errors;
        const auto config = Core::VendorConfig::fromFile(parser.value(vendorConfig), Core::VendorConfig::Strict, &errors);
        if (!config)
            return fail(errors.join(QLatin1Char('\n')));
        args.vendorConfigPayload = config->embedPayload();
    }

    ArchiveChecks checks;
    checks.start(embedded);
    args.beforePublishing = [&checks] { return checks.result(); };

    BinaryFormat::BinaryCreator creator;
    if (!creator.create(args))
        return fail(creator.error());
    return 0;
}
