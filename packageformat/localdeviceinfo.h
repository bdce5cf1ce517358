#pragma once

#include "packageformat/productpackage.h"

#include <QJsonDocument>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>

namespace Instora::Storage {

// What one finished installation changed: the packages installed, then those removed.
struct PackageTransaction
{
    QList<PackageFormat::IPackage *> installed;
    QList<PackageFormat::IPackage *> removed;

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
    // Writes the file when something changed and the journal is persistent; the old file
    // stays as it was when writing fails.
    void writeToDisk();

    Status status() const;
    QString errorString() const;
    QString hostOs() const;
    QString hostOsVersion() const;
    QString hostArch() const;
    QJsonDocument document() const;

private:
    struct PackagesInfoData;
    std::unique_ptr<PackagesInfoData> d;
};

} // namespace Instora::Storage
