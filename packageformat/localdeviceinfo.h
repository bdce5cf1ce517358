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
    // The installs keep a record of what they wrote in the root (InstallationRecord): the
    // journal entry says so, and a removal then requires that record.
    bool recordsKept = false;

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
    // unfinished and one completed record per package and root at most. Refused (false,
    // with nestingRefusal() in error) when root lies inside or around another recorded
    // installation, judged on the file as it is under its lock.
    bool beginInstallation(const QString &root, const QList<PackageFormat::IPackage *> &packages,
                           const QStringList &installPaths, QString &error);
    // Drops the unfinished records beginInstallation made for these packages at these
    // install paths under root (the record of the root itself for no packages): for an
    // installation that ended before it wrote anything. Completed records stay.
    bool abandonInstallation(const QString &root, const QList<PackageFormat::IPackage *> &packages,
                             const QStringList &installPaths, QString &error);
    // Drops the records of the installation at root (installationAt()); false when there
    // was none or the file cannot be written (with the reason in error).
    bool removeInstallationRoot(const QString &root, QString &error);

    // Roots and package folders are recorded as they were spelt when the installation
    // was made (a link of the user's included), and an installation recorded with its
    // root keeps the folder that root resolved to then: it is that folder, whatever the
    // spelling leads to later (a link re-pointed to a folder of the user's does not make
    // that folder an installation). Records that have no such folder (files written
    // before it was kept) are compared by the folder they resolve to now. The folder
    // asked about is resolved as the disk has it now.
    //
    // The records of the installation at folder: the products recorded with that folder
    // as their root, and, from journals written before roots were recorded (which name
    // each package's own folder as the root of its product), the products of the package
    // folders directly inside it while it holds nothing but recorded package folders and
    // the licence texts (looked at on the disk). An installation recorded with its root
    // is never part of the folder above it, and any folder higher up is none. The one
    // definition of a known installation, for accepting a folder to install into and for
    // removing an installation. The journal keeps ownership.
    QList<PackageFormat::IPackage *> installationAt(const QString &folder) const;
    // How installationAt() found it: as a recorded root, or above the package folders of
    // an older journal.
    enum class KnownInstallation { None, RecordedRoot, AboveRecordedPackages };
    KnownInstallation knownInstallation(const QString &folder) const;
    // installationAt() is not empty.
    bool isKnownInstallationRoot(const QString &root) const;
    // Whether the installation at folder keeps a record of what its installs wrote there
    // (one of its entries says so; installations of earlier builds keep none).
    bool keepsRecords(const QString &folder) const;
    // Whether root is recorded as an installation root.
    bool isRecordedInstallationRoot(const QString &root) const;
    // Installations never nest: another recorded installation (one that is not the one
    // at folder) whose root or package folder holds folder or is folder, or that lies
    // below folder. `other` is its root as recorded.
    struct Nesting
    {
        enum Kind { None, Inside, Holds } kind = None;
        QString other;
    };
    Nesting nestedInstallation(const QString &folder) const;
    // The refusal of a folder to install into that nestedInstallation() finds, naming the
    // other installation; empty when there is none, and for a folder that is itself a
    // recorded installation root (installed into again, also where an earlier build let
    // another installation nest with it).
    QString nestingRefusal(const QString &folder) const;
    // The recorded roots, one per folder, as first recorded.
    QStringList installationRoots() const;
    // Whether the product's installation has not finished (it was begun, never committed).
    bool isUnfinished(const PackageFormat::IPackage *product) const;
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
