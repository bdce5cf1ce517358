#pragma once

#include "packageformat/installdirectives.h"
#include "packageformat/ipackage.h"

namespace Instora::PackageFormat {

// One package installed from one archive, with its install directives.
class ArchivePackage : public IPackage
{
    Q_OBJECT
    Q_PROPERTY(QString downloadUrl READ downloadUrl NOTIFY downloadUrlChanged)

public:
    ArchivePackage(const QString &id, const QString &version, QObject *parent = nullptr);
    ArchivePackage(const QString &id, const QString &version, const std::vector<QString> &requirements,
                   QObject *parent = nullptr);

    QString typeName() const override { return QStringLiteral("Archive"); }
    bool canInstall() const override { return true; }
    bool hasArchive() const override { return !integrityInfo().filename.isEmpty(); }
    // Appends the extraction (when there is an archive to extract) and one operation per
    // exec and string-replace directive in run order. A second call appends a second set.
    void createOperations() override;
    bool validate() const override;
    quint64 uncompressedSize() const override { return packageData().uncompressedSize; }
    quint64 compressedSize() const override { return packageData().compressedSize; }

    Q_INVOKABLE QString downloadUrl() const { return m_downloadUrl; }
    Q_INVOKABLE void setDownloadUrl(const QString &url);
    // The archive to extract: a downloaded file or an "installer://" resource.
    Q_INVOKABLE QString localTempPath() const { return m_localTempPath; }
    Q_INVOKABLE void setLocalTempPath(const QString &path) { m_localTempPath = path; }

    const InstallDirectives &installDirectives() const { return m_installDirectives; }
    void setInstallDirectives(const InstallDirectives &directives) { m_installDirectives = directives; }

    // Adds "Extract" [path, install path] when the archive factory can read the file and
    // the install path is absolute and clean; otherwise logs why and adds nothing.
    void createOperationForArchive(const QString &path);

    // Published for callers that want the size from the archive; it reports 0.
    Q_INVOKABLE quint64 updateUncompressedSize();

signals:
    void downloadUrlChanged();
    void downloadProgressChanged(qint64 bytesReceived, qint64 bytesTotal);

private:
    QString m_downloadUrl;
    QString m_localTempPath;
    InstallDirectives m_installDirectives;
};

// An install path can be extracted into only when it is absolute and clean (no "." or
// ".." parts, no doubled separators): a relative one would resolve against the service's
// working folder. On refusal the error names the package and the path.
bool isUsableInstallPath(const QString &path, QString *error = nullptr, const QString &packageId = QString());

// Whether a package whose manifest names the install folder `declaredPath` installs into
// installRoot itself or a folder below it: "@INSTALL_ROOT@" stands for the root and an
// empty path means the root. *resolved (may be null) gets the folder, cleaned.
bool installsInsideRoot(const QString &declaredPath, const QString &installRoot, QString *resolved = nullptr);

} // namespace Instora::PackageFormat
