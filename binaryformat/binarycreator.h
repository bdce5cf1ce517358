#pragma once

#include "binaryformat/binarycontent.h"
#include "core/vendorconfig.h"

#include <QByteArray>
#include <QDate>
#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

QT_BEGIN_NAMESPACE
class QTemporaryDir;
QT_END_NAMESPACE

namespace Instora::PackageFormat {
class IPackage;
}

namespace Instora::BinaryFormat {

// What one installer is built from. The packages are not owned.
struct BinaryCreatorArgs
{
    QString targetPath;      // ends in ".app" (letter case kept): an application bundle
    QString inputBinaryPath; // the stub executable
    QList<QString> additionalFiles;
    QList<PackageFormat::IPackage *> packages;
    QJsonArray licenseAgreements;
    QHash<QString, QByteArray> licenseDocuments;
    std::optional<Core::VendorConfigPayload> vendorConfigPayload;
    // Optional: the check that the bytes of a package's archive (at `path`) pass while
    // they are copied into the payload (CopyCheck), so that what is checked is what is
    // embedded. A refusal fails the run, and the target stays as it was.
    std::function<std::shared_ptr<CopyCheck>(const PackageFormat::IPackage &package, const QString &path)>
        archiveCheck;
};

// Builds an offline installer: the stub followed by a payload, or an application bundle
// whose payload is Contents/Resources/installer.dat. Everything is built next to the
// target and moved into place only at the end, so a failed run leaves whatever was at
// the target untouched and no temporary files behind. One instance serves one run.
class BinaryCreator
{
public:
    bool create(BinaryCreatorArgs &args);
    QString error() const { return m_error; }

    // The path the installation service builds an offline installer at: the installer
    // name reduced to one file-name component (default
    // "OrvoSoftwareManagementServiceInstaller"), "_", the date and ".app".
    static QString offlineInstallerTargetPath(const QString &installerName, const QDate &date);

private:
    bool assemble(BinaryCreatorArgs &args, ResourceCollectionManager &manager);
    ResourceCollection createMetadataResourceCollection(QList<PackageFormat::IPackage *> packages,
                                                        const QJsonArray &agreements, QTemporaryDir &tempDir);
    ResourceCollection createDataResourceCollection(const QList<QString> &files);
    ResourceCollection createLicensesResourceCollection(const QHash<QString, QByteArray> &documents,
                                                        QTemporaryDir &tempDir);
    ResourceCollection createConfigResourceCollection(const Core::VendorConfigPayload &payload,
                                                      QTemporaryDir &tempDir);
    void fillManager(BinaryCreatorArgs &args, ResourceCollectionManager &manager, QTemporaryDir &tempDir);
    void fillBundle(const BinaryCreatorArgs &args, const QString &stage);

    QString m_error;
};

// The Info.plist text of an application bundle.
QString bundleInfoPlist(const QString &executable, const QString &name, const QString &identifier,
                        const QString &iconFile, const QString &iconName, const QString &version);

} // namespace Instora::BinaryFormat
