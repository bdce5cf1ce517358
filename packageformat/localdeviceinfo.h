#pragma once

#include "packageformat/productpackage.h"

#include <QJsonDocument>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace Instora::Storage {

// What one finished installation changed: the packages installed, then those removed.
// With an installation root, the installed packages are filed under it and its record is
// completed; without one, each under its own install path.
struct PackageTransaction
{
    QList<PackageFormat::IPackage *> installed;
    QList<PackageFormat::IPackage *> removed;
    QString installRoot;

    void clear()
    {
        installed.clear();
        removed.clear();
    }
};

class ILocalPackageStore
{
public:
    virtual ~ILocalPackageStore() = default;
    // Applies the transaction and writes the store; false with the reasons in `error`.
    virtual bool commit(const PackageTransaction &transaction, QString &error) = 0;
};

// The installation journal: installed products, each holding the packages installed for
// it, kept in "installationJournal.json". The journal owns its products and the packages
// under them, which are its own copies of what it was given: freeing a committed
// request's packages never changes it.
//
// Every program of the product shares one file, so the changes that reach the disk
// (beginInstallation, commit, removeInstallationRoot) take a lock file beside it, read
// the file again and write it whole, atomically, under that lock.
class LocalDeviceInfo : public ILocalPackageStore
{
public:
    enum class Status { NoError, NotLoaded, WriteFailed, NoUsableData };

    LocalDeviceInfo();
    // Writes the journal once more, then destroys every product.
    ~LocalDeviceInfo() override;

    // Loads the file; the same path again does nothing.
    void setFileName(const QString &fileName);
    QString fileName() const;
    // Whether writeToDisk reaches the disk.
    void setPersistent(bool persistent);
    bool isPersistent() const;

    void refresh();
    // refresh() when the file is not the one last read or written (another program of
    // the product wrote it since); what is only in memory stays otherwise.
    void refreshIfChanged();

    // In the order they were read or added; the journal keeps ownership.
    QList<PackageFormat::IPackage *> installedProducts() const;

    // Files a copy of the package under the product with its product id, product version
    // and install path (made when there is none); the package stays the caller's. A
    // package whose unique id the product already holds is left out.
    void addPackage(PackageFormat::IPackage *package);
    // Removes (and destroys) the first package with that unique id and install path; a
    // product left empty goes with it.
    bool removePackage(const QString &uniqueId, const QString &installPath);

    bool commit(const PackageTransaction &transaction, QString &error) override;

    // Records, before anything is written into root, the packages about to be installed
    // there, each at the install path given for it (in the same order), as an installation
    // that has not finished; the commit of its transaction completes it and replaces the
    // completed record of each package under that root, which stays until then. One
    // unfinished and one completed record per package and root at most.
    bool beginInstallation(const QString &root, const QList<PackageFormat::IPackage *> &packages,
                           const QStringList &installPaths, QString &error);
    // Drops the unfinished records beginInstallation made for these packages at these
    // install paths under root (the record of the root itself for no packages): for an
    // installation that ended before it wrote anything. Completed records stay.
    bool abandonInstallation(const QString &root, const QList<PackageFormat::IPackage *> &packages,
                             const QStringList &installPaths, QString &error);
    // Drops every product recorded under root; false when there was none or the file
    // cannot be written (with the reason in error).
    bool removeInstallationRoot(const QString &root, QString &error);
    // What the journal knows of a folder: a recorded installation root, or, from journals
    // written before roots were recorded, the folder directly above recorded package
    // folders that holds nothing but them and the licence texts (looked at on the disk).
    // Any folder higher up is none. The one definition for accepting a folder to install
    // into (either) and for removing an installation (a recorded root only).
    enum class KnownInstallation { None, RecordedRoot, AboveRecordedPackages };
    KnownInstallation knownInstallation(const QString &folder) const;
    // knownInstallation() is not None.
    bool isKnownInstallationRoot(const QString &root) const;
    // Whether root is recorded as an installation root.
    bool isRecordedInstallationRoot(const QString &root) const;
    // Whether the product's installation has not finished (it was begun, never committed).
    bool isUnfinished(const PackageFormat::IPackage *product) const;
    // The install paths of the packages of the unfinished records under root.
    QStringList unfinishedInstallPaths(const QString &root) const;
    // Writes the file when something changed and the journal is persistent; the old file
    // stays as it was when writing fails.
    void writeToDisk();

    // Whether the file exists but could not be read or parsed at the last refresh
    // (errorString() says why). Its records are then unknown: the next write keeps the
    // file beside the new one, or, when it is not a regular file, refuses to write.
    bool isDamaged() const;

    Status status() const;
    QString errorString() const;
    QString hostOs() const;
    QString hostOsVersion() const;
    QString hostArch() const;
    QJsonDocument document() const;

private:
    bool changeOnDisk(const std::function<void()> &change, QString &error);

    struct PackagesInfoData;
    std::unique_ptr<PackagesInfoData> d;
};

} // namespace Instora::Storage
