/*
 * Builds an installer from a program, packages and extra files: one executable with the payload
 * appended, or, when the target name ends in .app, a bundle directory with the payload in
 * Contents/Resources/installer.dat. create() checks the arguments and turns exceptions into
 * m_error and a false result, while assemble() works on temporaries beside the target and renames
 * the result into place. On the way, fillManager() gathers named collections of resources, which
 * mostly just refer to files by path. writeBinaryContent() reads those files later, so generated
 * and supplied files alike must stay in place until it returns.
 */
#include "binaryformat/binarycreator.h"

#include "core/binaryio.h"
#include "core/error.h"
#include "core/fileutils.h"
#include "core/processutils.h"
#include "packageformat/archivepackage.h"
#include "packageformat/ipackage.h"
#include "packageformat/packagemanifest.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSet>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QXmlStreamWriter>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace Instora::BinaryFormat {

namespace {

// Uses the class's translation context by its full name, so that the free helpers share one
// context with the class.
QString tr(const char *text)
{
    return QCoreApplication::translate("Instora::BinaryFormat::BinaryCreator", text);
}

// Amounts to rwxr-xr-x on Unix. Qt creates temporary files and directories for the owner alone, so
// the finished result needs these set before others can run it.
constexpr QFileDevice::Permissions scExecutablePermissions =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser
    | QFileDevice::WriteUser | QFileDevice::ExeUser | QFileDevice::ReadGroup | QFileDevice::ExeGroup
    | QFileDevice::ReadOther | QFileDevice::ExeOther;

const QString scBundleVersion = QStringLiteral("1.0.0");

constexpr auto &isPlainComponent = Core::isPlainFileName;

QString sizeText(qint64 size)
{
    return QLatin1Char('(') + Core::humanReadableSize(size, 2) + QLatin1Char(')');
}

// Writes the whole of `bytes` into a new file; false (with the file's error text) when
// it cannot be opened or not everything was written.
bool writeWholeFile(QFile &file, const QByteArray &bytes, bool requireContent)
{
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const qint64 written = file.write(bytes);
    // An empty array passes the size comparison (0 written, 0 expected), so requireContent is what
    // refuses it. The file is buffered, so write() may only have filled memory; flush() is where a
    // full disk shows up.
    if (written != bytes.size() || (requireContent && written <= 0) || !file.flush()) {
        file.close();
        return false;
    }
    file.close();
    // close() returns nothing, so a failure in it can only be seen in the file's error state.
    return file.error() == QFileDevice::NoError;
}

// Each collection writes its files into a folder of its own inside the temporary
// folder: a licence document named like the manifest or the vendor configuration can
// then never take its place.
QString collectionFolder(const QTemporaryDir &tempDir, const char *collection)
{
    const QString folder = tempDir.filePath(QString::fromLatin1(collection));
    // mkpath() also succeeds when the folder already exists, so asking twice for the same
    // collection does no harm.
    if (!QDir().mkpath(folder))
        throw Core::Error(tr("Cannot create temporary directory: %1").arg(folder));
    // The slash is part of the result: callers append the bare file name.
    return folder + QLatin1Char('/');
}

// Returns 0 or the errno of the failure. rename() replaces an existing file in one step, where
// QFile::rename() would refuse, but it cannot cross file systems and cannot replace a directory
// that has content.
int renameOver(const QString &from, const QString &to)
{
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0 ? 0 : errno;
}

// Package ids name resource collections, so they must not collide with the installer's
// own collections or with each other, and must be usable in an "installer://" name.
void checkPackageIds(const QList<PackageFormat::IPackage *> &packages)
{
    // The names fillManager() gives its own collections, plus the one for the meta resources.
    static const QStringList reserved = {QStringLiteral("metadata"), QStringLiteral("data"),
                                         QStringLiteral("licenses"), QStringLiteral("config"),
                                         QString::fromLatin1(scMetaResourcesCollection)};
    QSet<QString> seen;
    // Null entries are passed over here just as in fillManager(), so they never count as a missing
    // or repeated id.
    for (const PackageFormat::IPackage *package : packages) {
        if (!package)
            continue;
        const QString id = package->id();
        if (!isPlainComponent(id))
            throw Core::Error(tr("Package id \"%1\" cannot name a resource collection.").arg(id));
        if (reserved.contains(id))
            throw Core::Error(tr("Package id \"%1\" is reserved for the installer's own data.").arg(id));
        // The manager keeps collections in a hash by name, so two packages with one id could not
        // both be kept.
        if (seen.contains(id))
            throw Core::Error(tr("Package id \"%1\" is used by more than one package.").arg(id));
        seen.insert(id);
    }
}

} // namespace

// Gives a bare file name without a directory: "out/Setup" becomes "Setup_", the date as
// year-month-day, then ".app". Without a slash lastIndexOf() returns -1 and mid(0) keeps the whole
// name. Because of the ending, assemble() would build a bundle for this target.
QString BinaryCreator::offlineInstallerTargetPath(const QString &installerName, const QDate &date)
{
    QString name = installerName;
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    if (!isPlainComponent(name))
        name = QStringLiteral("OrvoSoftwareManagementServiceInstaller");
    return name + QLatin1Char('_') + date.toString(Qt::ISODate) + QLatin1String(".app");
}

// Every path that returns false sets m_error first; a successful run leaves it as it was.
bool BinaryCreator::create(BinaryCreatorArgs &args)
{
    Core::setMaxOpenFileDescriptors();

    // Named, so that whoever reads the message knows which file was looked for.
    if (args.inputBinaryPath.isEmpty() || !QFileInfo::exists(args.inputBinaryPath)) {
        m_error = args.inputBinaryPath.isEmpty()
            ? tr("Error: Input binary not found at the specified location.")
            : tr("Error: Input binary not found at the specified location: %1").arg(args.inputBinaryPath);
        return false;
    }
    // Copied whole: a FIFO or a device would hang or flood the copy.
    if (!QFileInfo(args.inputBinaryPath).isFile()) {
        m_error = tr("Error: Input binary %1 is not a regular file.").arg(args.inputBinaryPath);
        return false;
    }
    // An installer without a program in front of its payload could never start.
    if (QFileInfo(args.inputBinaryPath).size() == 0) {
        m_error = tr("Error: Input binary %1 is empty.").arg(args.inputBinaryPath);
        return false;
    }
    if (args.targetPath.isEmpty()) {
        m_error = tr("Error: Target binary parameter missing.");
        return false;
    }
    // One package or one additional file is enough; licence texts or a vendor configuration alone
    // are not.
    if (args.packages.isEmpty() && args.additionalFiles.isEmpty()) {
        m_error = tr("Error: Cannot assemble installer without packages or additional files.");
        return false;
    }

    qDebug() << "Creating the binary";
    // assemble() reports failures in two ways: it sets m_error itself and returns false, or it
    // throws, as for a bad package id or a temporary that cannot be created. Only the thrown ones
    // get the prefix added below.
    try {
        ResourceCollectionManager manager;
        return assemble(args, manager);
    } catch (const Core::Error &error) {
        m_error = tr("Caught exception: %1").arg(error.message());
    } catch (...) {
        m_error = tr("Caught unknown exception");
    }
    return false;
}

// The order matters: checks that need no output come first, then the temporaries, the program, the
// collections, the payload and last the rename. A failure before the rename leaves an existing
// target untouched.
bool BinaryCreator::assemble(BinaryCreatorArgs &args, ResourceCollectionManager &manager)
{
    const QString target = args.targetPath;
    const bool bundle = target.endsWith(QLatin1String(".app"));
    checkPackageIds(args.packages);

    const QFileInfo targetInfo(target);
    // A file cannot be renamed over a directory, so this is refused before the long work starts. A
    // link to a directory is allowed, because rename() replaces the link itself and not what it
    // points to.
    if (!bundle && targetInfo.isDir() && !targetInfo.isSymLink()) {
        m_error = tr("Cannot remove target %1: %2").arg(target, qt_error_string(EISDIR));
        return false;
    }

    // Everything is made beside the target, exclusively, and renamed into place at the
    // end; until then the temporaries remove themselves on every exit.
    std::unique_ptr<QTemporaryFile> output;
    // Exactly one of the two is set, depending on `bundle`; the other stays null.
    std::unique_ptr<QTemporaryDir> stage;
    if (bundle) {
        // The six X's are replaced by random characters. Starting from the target's own path keeps
        // the stage in the same directory, which the later rename() depends on.
        stage = std::make_unique<QTemporaryDir>(target + QLatin1String(".XXXXXX"));
        if (!stage->isValid() || !QDir().mkpath(stage->filePath(QStringLiteral("Contents/MacOS")))
            || !QDir().mkpath(stage->filePath(QStringLiteral("Contents/Resources")))) {
            throw Core::Error(tr("Cannot create bundle directories in %1").arg(target));
        }
    } else {
        // QTemporaryFile hides the open() that takes a mode, hence the cast to QFile below. The
        // call is virtual, so the unique file is still created.
        output = std::make_unique<QTemporaryFile>(target + QLatin1String(".XXXXXX"));
        // Unbuffered (here and for the bundle's payload): every write reaches the system
        // at once, so a full disk is reported with the failing call's own error text.
        if (!static_cast<QFile *>(output.get())->open(QIODevice::ReadWrite | QIODevice::Unbuffered))
            throw Core::Error(tr("Cannot copy %1 to %2: %3").arg(args.inputBinaryPath, target, output->errorString()));
    }

    // Failures in this block get their own prefix. Leaving it also closes payloadFile and deletes
    // the folder of generated files before anything is renamed.
    try {
        QFile payloadFile;
        // Null for a bundle until payloadFile has been opened.
        QFile *payload = output.get();
        if (bundle) {
            payloadFile.setFileName(stage->filePath(QStringLiteral("Contents/Resources/installer.dat")));
            // Readable too: the checks of the archives read back what was copied.
            if (!payloadFile.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
                throw Core::Error(tr("Cannot open file \"%1\" for writing: %2")
                                      .arg(QDir::toNativeSeparators(payloadFile.fileName()), payloadFile.errorString()));
            }
            payload = &payloadFile;
            fillBundle(args, stage->path());
        } else {
            QFile stub(args.inputBinaryPath);
            if (!stub.open(QIODevice::ReadOnly)) {
                throw Core::Error(
                    tr("Cannot copy %1 to %2: %3").arg(args.inputBinaryPath, output->fileName(), stub.errorString()));
            }
            // The payload is written at the current file position, so the program must be copied
            // first and nothing may seek in between. With a program of 5000 bytes the payload
            // starts at position 5000; in a bundle it starts at 0 of its own file.
            Core::appendData(output.get(), &stub, stub.size());
        }

        // Must outlive writeBinaryContent(): the manifest, licence and configuration resources are
        // files in this folder and are opened only when they are copied.
        QTemporaryDir tempDir(target + QLatin1String(".XXXXXX"));
        if (!tempDir.isValid())
            throw Core::Error(tr("Cannot create temporary directory: %1").arg(tempDir.errorString()));
        fillManager(args, manager, tempDir);
        BinaryContent::writeBinaryContent(payload, manager, InstallerMarker, PayloadCookie);
        if (!payload->flush())
            throw Core::Error(tr("Write failed: %1").arg(payload->errorString()));
        // Closing a QTemporaryFile does not delete it; that happens in its destructor, unless
        // auto-removal is turned off.
        payload->close();
    } catch (const Core::Error &error) {
        m_error = tr("Error occurred while assembling the installer: %1").arg(error.message());
        return false;
    }

    if (!bundle) {
        // Set before the rename, so that the target does not appear under its final name without
        // them.
        output->setPermissions(scExecutablePermissions);
        output->close();
        if (const int code = renameOver(output->fileName(), target)) {
            m_error = tr("Cannot write installer to %1: %2").arg(target, qt_error_string(code));
            return false;
        }
        // The file now belongs to the target path, so the temporary object gives it up.
        output->setAutoRemove(false);
        return true;
    }

    QFile::setPermissions(stage->path(), scExecutablePermissions);
    QString previous;
    // exists() follows links and is false for a dangling one, so the link itself is asked about as
    // well.
    if (targetInfo.exists() || targetInfo.isSymLink()) {
        // A bundle with content cannot be renamed over, so whatever holds the name is first moved
        // aside. If that fails, the old target is still in place and the stage removes itself.
        previous = Core::generateTemporaryFileName(target);
        if (const int code = renameOver(target, previous)) {
            m_error = tr("Cannot write installer to %1: %2").arg(target, qt_error_string(code));
            return false;
        }
    }
    // If this fails, the old target is moved back. `code` already holds the first error, so the
    // second rename cannot change the message.
    if (const int code = renameOver(stage->path(), target)) {
        if (!previous.isEmpty())
            renameOver(previous, target);
        m_error = tr("Cannot write installer to %1: %2").arg(target, qt_error_string(code));
        return false;
    }
    stage->setAutoRemove(false);
    if (!previous.isEmpty()) {
        // Deleted only once the new bundle is in place. A link is removed as a link, so the
        // directory it points to keeps its content.
        const QFileInfo old(previous);
        if (old.isDir() && !old.isSymLink())
            Core::removeDirectory(previous, true);
        else
            QFile::remove(previous);
    }
    return true;
}

// Fills the manager without writing the payload. The data collection is added even with no files;
// metadata, licenses and config are added only when there is something for them.
void BinaryCreator::fillManager(BinaryCreatorArgs &args, ResourceCollectionManager &manager, QTemporaryDir &tempDir)
{
    if (!args.packages.isEmpty() || !args.licenseAgreements.isEmpty())
        manager.insertCollection(createMetadataResourceCollection(args.packages, args.licenseAgreements, tempDir));
    manager.insertCollection(createDataResourceCollection(args.additionalFiles));
    if (!args.licenseDocuments.isEmpty())
        manager.insertCollection(createLicensesResourceCollection(args.licenseDocuments, tempDir));
    if (args.vendorConfigPayload)
        manager.insertCollection(createConfigResourceCollection(*args.vendorConfigPayload, tempDir));

    for (PackageFormat::IPackage *package : std::as_const(args.packages)) {
        if (!package)
            continue;
        // The collection's name is the id that checkPackageIds() has already accepted.
        ResourceCollection collection(package->id().toUtf8());
        qDebug() << "Creating resource archive for" << package->id();
        if (const auto *archive = qobject_cast<const PackageFormat::ArchivePackage *>(package)) {
            const QString path = archive->localTempPath();
            if (!path.isEmpty() || archive->hasArchive()) {
                // The manifest reader opens "installer://<id>/<integrity file name>".
                const QString fileName = archive->integrityInfo().filename;
                // The file name from the integrity data wins because the reader asks for it. If it
                // is not a plain name, the name of the local file is used: a path of
                // "/tmp/x/tool.7z" gives "tool.7z".
                const QString name = isPlainComponent(fileName) ? fileName : QFileInfo(path).fileName();
                auto resource = QSharedPointer<Resource>::create(path, name.toUtf8());
                // Only attached at this point; the archive is copied later, in
                // writeBinaryContent().
                if (args.archiveCheck)
                    resource->setCopyCheck(args.archiveCheck(*package, path));
                collection.appendResource(resource);
                qDebug().noquote() << "Appending " << name << sizeText(resource->size());
            }
        }
        // Added even when nothing was appended, so each non-null package has a collection under
        // its id, whatever its kind.
        manager.insertCollection(collection);
    }
}

ResourceCollection BinaryCreator::createMetadataResourceCollection(QList<PackageFormat::IPackage *> packages,
                                                                   const QJsonArray &agreements,
                                                                   QTemporaryDir &tempDir)
{
    PackageFormat::PackageManifest manifest(packages);
    const QJsonDocument document = manifest.toJson();
    if (document.isEmpty())
        throw Core::Error(tr("Cannot assemble installer from empty package manifest."));

    const QString folder = collectionFolder(tempDir, "metadata");
    QFile manifestFile(folder + QStringLiteral("manifest.json"));
    // An empty manifest file counts as a failure here, in addition to the check of the document
    // above.
    if (!writeWholeFile(manifestFile, document.toJson(QJsonDocument::Indented), true))
        throw Core::Error(tr("Error while writing manifest to file: %1").arg(manifestFile.errorString()));

    ResourceCollection collection("metadata");
    qDebug() << "Creating metadata resource collection";
    auto manifestResource = QSharedPointer<Resource>::create(manifestFile.fileName());
    collection.appendResource(manifestResource);
    qDebug().noquote() << "Appending " << manifestFile.fileName() << sizeText(manifestResource->size());

    // Agreements go into the same collection as the manifest; without any, no agreements.json is
    // stored.
    if (!agreements.isEmpty()) {
        QFile agreementsFile(folder + QStringLiteral("agreements.json"));
        if (!writeWholeFile(agreementsFile, QJsonDocument(agreements).toJson(QJsonDocument::Compact), true)) {
            throw Core::Error(
                tr("Error while writing license agreements to file: %1").arg(agreementsFile.errorString()));
        }
        auto resource = QSharedPointer<Resource>::create(agreementsFile.fileName());
        collection.appendResource(resource);
        qDebug().noquote() << "Appending " << agreementsFile.fileName() << sizeText(resource->size());
    }
    return collection;
}

// The resources point at the given files themselves and no copy is made first. A missing file is
// reported here by its path, before any payload is written.
ResourceCollection BinaryCreator::createDataResourceCollection(const QList<QString> &files)
{
    ResourceCollection collection("data");
    qDebug() << "Creating data resource collection";
    for (const QString &path : files) {
        if (!QFileInfo::exists(path))
            throw Core::Error(tr("Specified input file '%1' does not exist.").arg(path));
        auto resource = QSharedPointer<Resource>::create(path);
        collection.appendResource(resource);
        qDebug().noquote() << "Appending " << path << sizeText(resource->size());
    }
    return collection;
}

// QHash has no fixed order, so the documents may be appended in a different order from one run to
// the next.
ResourceCollection BinaryCreator::createLicensesResourceCollection(const QHash<QString, QByteArray> &documents,
                                                                   QTemporaryDir &tempDir)
{
    ResourceCollection collection("licenses");
    qDebug() << "Creating licenses resource collection";
    const QString folder = collectionFolder(tempDir, "licenses");
    for (auto it = documents.cbegin(); it != documents.cend(); ++it) {
        const QString &name = it.key();
        // The name becomes part of a path, and one such as "../x" would be written outside the
        // collection's folder.
        if (!isPlainComponent(name))
            throw Core::Error(tr("License document name '%1' is not a plain file name.").arg(name));
        QFile file(folder + name);
        // An empty document is accepted, unlike an empty manifest.
        if (!writeWholeFile(file, it.value(), false))
            throw Core::Error(tr("Error while writing license document '%1': %2").arg(name, file.errorString()));
        auto resource = QSharedPointer<Resource>::create(file.fileName());
        collection.appendResource(resource);
        qDebug().noquote() << "Appending license document " << name << sizeText(resource->size());
    }
    return collection;
}

ResourceCollection BinaryCreator::createConfigResourceCollection(const Core::VendorConfigPayload &payload,
                                                                 QTemporaryDir &tempDir)
{
    ResourceCollection collection("config");
    qDebug() << "Creating vendor configuration resource collection";
    QFile file(collectionFolder(tempDir, "config") + QStringLiteral("vendorconfig.json"));
    if (!writeWholeFile(file, payload.configJson, false)) {
        throw Core::Error(
            tr("Error while writing vendor configuration '%1': %2").arg(file.fileName(), file.errorString()));
    }
    // Stored under a fixed name that does not depend on the temporary path.
    auto config = QSharedPointer<Resource>::create(file.fileName(), QByteArrayLiteral("vendorconfig.json"));
    collection.appendResource(config);
    qDebug().noquote() << "Appending " << "vendorconfig.json" << sizeText(config->size());

    // The key is the name an asset is stored under and the value is the path it is read from.
    // Assets are not copied into the temporary folder.
    for (auto it = payload.assetFiles.cbegin(); it != payload.assetFiles.cend(); ++it) {
        auto asset = QSharedPointer<Resource>::create(it.value(), it.key().toUtf8());
        collection.appendResource(asset);
        qDebug().noquote() << "Appending vendor asset " << it.key() << sizeText(asset->size());
    }
    return collection;
}

} // namespace Instora::BinaryFormat
