/*
 * Turns an archive package's data into the list of operations that install it, and checks install
 * paths. createOperations queues the extraction first and then one operation per directive, using
 * createOperation and addOperation from IPackage, which owns the results. An archive with an
 * unusable install path or an unsupported name is logged and gets no extraction. The two free
 * functions at the end judge paths as text only and never touch the disk.
 */
#include "packageformat/archivepackage.h"

#include "archive/archivefactory.h"
#include "core/logging.h"

#include <QDir>

#include <memory>

namespace Instora::PackageFormat {

ArchivePackage::ArchivePackage(const QString &id, const QString &version, QObject *parent)
    : IPackage(id, version, parent)
{
}

ArchivePackage::ArchivePackage(const QString &id, const QString &version,
                               const std::vector<QString> &requirements, QObject *parent)
    : IPackage(id, version, requirements, parent)
{
}

void ArchivePackage::setDownloadUrl(const QString &url)
{
    if (m_downloadUrl == url)
        return;
    m_downloadUrl = url;
    emit downloadUrlChanged();
}

void ArchivePackage::createOperations()
{
    // Queued before the directives, because those run programs and replace text in files the
    // archive brings.
    if (!m_localTempPath.isEmpty())
        createOperationForArchive(m_localTempPath);

    for (const SortedDirective &directive : m_installDirectives.sortedDirectives()) {
        // The variant's current type picks the matching toOperationSpec overload at compile time,
        // so a new directive type without an overload does not build.
        const OperationSpec spec = std::visit([](const auto &d) { return toOperationSpec(d); }, directive);
        Operations::UpdateOperation *operation = createOperation(spec.name, spec.arguments);
        // createOperation returns null for an unregistered name; addOperation below ignores that
        // null, so the remaining directives are still queued.
        if (operation && spec.elevated)
            operation->setRequiresElevation(true);
        addOperation(operation);
    }
    // Stops IPackage::operations() from calling this method again and appending a second set.
    setOperationsCreated(true);
}

void ArchivePackage::createOperationForArchive(const QString &path)
{
    QString error;
    if (!isUsableInstallPath(installPath(), &error, uniqueId())) {
        qCCritical(lcPackageFormat).noquote() << error;
        return;
    }
    // The name's suffix decides; opening the archive is the extraction's backup step, on
    // the executor's pool thread, which fails with the reason when it cannot be read.
    if (!Archive::ArchiveFactory::instance().handlerFor(path).isEmpty()) {
        addOperation(createOperation(QStringLiteral("Extract"), {path, installPath()}));
        return;
    }
    qCCritical(lcPackageFormat) << "Archive" << path << "is not supported";
}

// Stops at the first gap and logs it. Only the package data is looked at; the install path is
// checked in createOperationForArchive.
bool ArchivePackage::validate() const
{
    if (!hasArchive()) {
        qCWarning(lcPackageFormat) << "ArchivePackage" << uniqueId() << "has no archive";
        return false;
    }
    if (name().isEmpty()) {
        qCWarning(lcPackageFormat) << "ArchivePackage" << uniqueId() << "has no name";
        return false;
    }
    if (integrityInfo().sha.isEmpty()) {
        qCWarning(lcPackageFormat) << "ArchivePackage" << uniqueId() << "missing SHA checksum";
        return false;
    }
    return true;
}

quint64 ArchivePackage::updateUncompressedSize()
{
    const QString filename = integrityInfo().filename;
    if (!filename.isEmpty()) {
        std::unique_ptr<Archive::AbstractArchive> archive(Archive::ArchiveFactory::instance().create(filename));
        if (archive)
            archive->open(QIODevice::ReadOnly);
    }
    setUncompressedSize(0);
    return 0;
}

bool isUsableInstallPath(const QString &path, QString *error, const QString &packageId)
{
    // Trailing slashes are forgiven: "/opt/app/" is compared as "/opt/app". The size test keeps
    // "/" from becoming empty.
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    // cleanPath changes any path with "..", "." or doubled separators, so "/opt//app" differs from
    // its cleaned form and is refused.
    if (!trimmed.isEmpty() && QDir::isAbsolutePath(trimmed) && QDir::cleanPath(trimmed) == trimmed)
        return true;
    if (error) {
        *error = QStringLiteral("Cannot install package \"%1\": the install path \"%2\" is not an absolute, "
                                "clean folder path.")
                     .arg(packageId, path);
    }
    return false;
}

bool installsInsideRoot(const QString &declaredPath, const QString &installRoot, QString *resolved)
{
    const QString root = QDir::cleanPath(installRoot);
    QString folder = declaredPath.isEmpty() ? installRoot : declaredPath;
    // Cleaning comes after the substitution, so ".." is resolved before the comparison: with root
    // "/opt/app", "@INSTALL_ROOT@/../x" becomes "/opt/x" and is outside.
    folder = QDir::cleanPath(folder.replace(QStringLiteral("@INSTALL_ROOT@"), installRoot));
    if (resolved)
        *resolved = folder;
    // The closing slash keeps a sibling with the same beginning out: "/opt/app2" does not start
    // with "/opt/app/". A root of "/" already ends in one and gets no second.
    const QString below = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return folder == root || folder.startsWith(below);
}

} // namespace Instora::PackageFormat
