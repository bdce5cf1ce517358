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
// The archives are copied the largest first, and hashed and walked on the thread pool
// from what was written while the copies go on: a build takes about as long as the copy
// or as hashing the largest archive, whichever is longer. The installer is moved into
// place only once they all passed.
#include "archive/extractionrules.h"
#include "binaryformat/binarycreator.h"
#include "core/fileutils.h"
#include "core/sha512.h"
#include "core/vendorconfig.h"
#include "packageformat/archivepackage.h"
#include "packageformat/packagemanifest.h"
#include "service/installerpayload.h"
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
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The checks of one package archive, run on the bytes as they were copied into the
// installer, each on a thread of its own that reads them back from the installer (from
// memory, since they were just written) as the copy goes on: their SHA-512 against the
// manifest's digest, and their entries against the rules the install extracts by. The
// copy itself only reads and writes, so the digest of the largest archive runs beside
// its copy instead of after each block. And the archive's size and time must still be
// what was checked before the build started (an archive still being written is refused,
// even without a digest).
class ArchiveCheck : public BinaryFormat::CopyCheck
{
public:
    struct Checked
    {
        QString packageId;
        QString digest; // empty: none, installed unchecked with a warning
        QString path;
        qint64 size = 0;
        struct timespec time = {};
    };

    ArchiveCheck(Checked checked, QThreadPool *checks) : m_checked(std::move(checked)), m_checks(checks) {}

    ~ArchiveCheck() override
    {
        // Never gone while a thread of its own still reads.
        ended(false);
        m_walk.waitForFinished();
        m_hash.waitForFinished();
    }

    // What the build checks the copy against: the archive as it is now.
    static Checked checked(const QString &packageId, const QString &digest, const QString &path)
    {
        Checked checked{packageId, digest, path};
        struct stat info = {};
        if (::stat(QFile::encodeName(path).constData(), &info) == 0) {
            checked.size = info.st_size;
            checked.time = info.st_mtim;
        }
        return checked;
    }

    void begin(int payloadFd, qint64 start, qint64 size) override
    {
        m_fd = payloadFd;
        m_start = start;
        m_size = size;
        m_begun = true;
        m_walk = QtConcurrent::run(m_checks, [this] { return entriesRefusal(); });
        if (!m_checked.digest.isEmpty())
            m_hash = QtConcurrent::run(m_checks, [this] { return writtenDigest(); });
    }

    void copied(const char *, qint64 size) override
    {
        const std::lock_guard lock(m_mutex);
        m_written += size;
        m_progress.notify_all();
    }

    void ended(bool complete) override
    {
        const std::lock_guard lock(m_mutex);
        if (m_ended)
            return;
        m_ended = true;
        m_complete = complete;
        m_progress.notify_all();
    }

    QString verdict() override
    {
        if (!m_begun)
            return {};
        m_refusal = judge();
        return m_refusal;
    }

    // The refusal verdict() gave, once it ran.
    QString refusal() const { return m_refusal; }

private:
    QString judge()
    {
        const QString walked = m_walk.result();
        const QString digest = m_checked.digest.isEmpty() ? QString() : m_hash.result();
        {
            const std::lock_guard lock(m_mutex);
            if (!m_complete)
                return {};
        }
        const QString prefix = QStringLiteral("%1: the archive of package \"%2\" ").arg(m_checked.path, m_checked.packageId);
        struct stat now = {};
        if (::stat(QFile::encodeName(m_checked.path).constData(), &now) != 0 || now.st_size != m_checked.size
            || m_size != m_checked.size || now.st_mtim.tv_sec != m_checked.time.tv_sec
            || now.st_mtim.tv_nsec != m_checked.time.tv_nsec) {
            return prefix + QStringLiteral("changed while the installer was built: build again once it is complete.");
        }
        if (!m_checked.digest.isEmpty() && digest.compare(m_checked.digest, Qt::CaseInsensitive) != 0)
            return prefix + QStringLiteral("does not match the SHA-512 digest of the manifest.");
        return walked;
    }

    // The bytes the copy has written from `at` on, read back from the installer; waits
    // for them while the copy goes on. 0 at the end, -1 when the copy ended before.
    qint64 readWritten(char *buffer, qint64 max, qint64 at)
    {
        std::unique_lock lock(m_mutex);
        m_progress.wait(lock, [this, at] { return m_ended || m_written > at || at >= m_size; });
        if (at >= m_size)
            return 0;
        if (m_written <= at)
            return m_complete ? 0 : -1;
        const qint64 available = std::min(max, m_written - at);
        lock.unlock();
        const ssize_t got = ::pread(m_fd, buffer, size_t(available), off_t(m_start + at));
        return got <= 0 ? -1 : qint64(got);
    }

    // The SHA-512 of the bytes in the installer, as lower-case hex; empty when they could
    // not all be read back (the copy failed, and says why).
    QString writtenDigest()
    {
        constexpr qint64 BlockSize = 1024 * 1024;
        const std::unique_ptr<char[]> buffer(new char[BlockSize]);
        Core::Sha512Digest digest;
        for (qint64 at = 0; at < m_size;) {
            const qint64 got = readWritten(buffer.get(), BlockSize, at);
            if (got <= 0)
                return {};
            digest.addData(buffer.get(), got);
            at += got;
        }
        return QString::fromLatin1(digest.result().toHex());
    }

    // Empty when the whole archive would extract, else the refusal naming the entry.
    QString entriesRefusal()
    {
        const Archive::Extraction::ArchiveBytes bytes{
            m_size, [this](char *buffer, qint64 max, qint64 at) { return readWritten(buffer, max, at); }};
        QString member;
        const QString reason = Archive::Extraction::walkArchive(bytes, &member);
        if (reason.isEmpty())
            return {};
        if (member.isEmpty()) {
            return QStringLiteral("%1: the archive of package \"%2\" cannot be installed: %3")
                .arg(m_checked.path, m_checked.packageId, reason);
        }
        return QStringLiteral("%1: the archive of package \"%2\" holds \"%3\", which cannot be installed: %4.")
            .arg(m_checked.path, m_checked.packageId, member, reason);
    }

    const Checked m_checked;
    QThreadPool *m_checks;
    QString m_refusal;
    int m_fd = -1;
    qint64 m_start = 0;
    qint64 m_size = 0;
    bool m_begun = false;
    QFuture<QString> m_walk;
    QFuture<QString> m_hash;
    std::mutex m_mutex;
    std::condition_variable m_progress;
    qint64 m_written = 0;
    bool m_ended = false;
    bool m_complete = false;
};

// Test seam: INSTORA_TEST_BUILDER_CHANGE="MODE:PATH" changes the file PATH after it was
// checked and before it is copied: "append" adds bytes; "rewrite" changes one byte and
// puts its size and time back as they were.
void changeForTesting()
{
    const QString seam = qEnvironmentVariable("INSTORA_TEST_BUILDER_CHANGE");
    const qsizetype colon = seam.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return;
    const QString mode = seam.left(colon);
    const QByteArray path = QFile::encodeName(seam.mid(colon + 1));
    struct stat before = {};
    if (::stat(path.constData(), &before) != 0)
        return;
    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::ReadWrite))
        return;
    if (mode == QLatin1String("append")) {
        file.seek(file.size());
        file.write("changed");
        return;
    }
    file.seek(file.size() / 2);
    char byte = 0;
    file.getChar(&byte);
    file.seek(file.size() / 2);
    file.putChar(char(byte ^ 0x55));
    file.close();
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, path.constData(), times, 0);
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
    const QString manifestPath = parser.value(manifest);
    QJsonDocument manifestDocument;
    if (!readJson(manifestPath, &manifestDocument, &error))
        return fail(error);
    const QJsonArray manifestEntries = manifestDocument.object().value(QStringLiteral("packages")).toArray();
    PackageFormat::PackageManifest packageManifest(manifestDocument);
    std::vector<std::unique_ptr<PackageFormat::IPackage>> owned;
    const QDir archiveDir(parser.value(archives));
    QHash<QString, ArchiveCheck::Checked> embedded; // by package id
    const QList<PackageFormat::IPackage *> packages = packageManifest.packageList();
    for (PackageFormat::IPackage *package : packages)
        owned.emplace_back(package);
    // What the installer's start-up would refuse, refused before anything is written.
    error = Service::manifestRefusal(manifestEntries, packages);
    if (!error.isEmpty())
        return fail(manifestPath + QStringLiteral(": ") + error);
    for (qsizetype i = 0; i < packages.size(); ++i) {
        PackageFormat::IPackage *package = packages.at(i);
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
                const QString digest = Core::isNoDigest(archive->integrityInfo().sha) ? QString()
                                                                                   : archive->integrityInfo().sha;
                archive->setLocalTempPath(*path);
                embedded.insert(package->id(), ArchiveCheck::checked(package->id(), digest, *path));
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

    // The crypto library sets itself up here, on this thread, before the checks use it
    // on several at the same time.
    Core::Sha512Digest().result();
    // Ended after the copies: the checks wait on them, two threads for each archive (its
    // walk and its digest), so that none waits for another archive's. The crypto library
    // frees what it keeps per thread when the threads end.
    QThreadPool checkThreads;
    checkThreads.setMaxThreadCount(std::max<int>(2 * int(embedded.size()), 1));
    QList<std::shared_ptr<ArchiveCheck>> checks;
    args.archiveCheck = [&embedded, &checkThreads, &checks](const PackageFormat::IPackage &package,
                                                            const QString &path) -> std::shared_ptr<BinaryFormat::CopyCheck> {
        const auto found = embedded.constFind(package.id());
        if (found == embedded.cend() || found->path != path)
            return nullptr;
        checks.append(std::make_shared<ArchiveCheck>(*found, &checkThreads));
        return checks.constLast();
    };
    changeForTesting();

    BinaryFormat::BinaryCreator creator;
    if (!creator.create(args)) {
        // An archive's refusal alone, as the checks before the build say theirs.
        for (const std::shared_ptr<ArchiveCheck> &check : std::as_const(checks)) {
            if (!check->refusal().isEmpty())
                return fail(check->refusal());
        }
        return fail(creator.error());
    }
    return 0;
}
