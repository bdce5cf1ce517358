/*
 * Serves a flat list of package records to Qt views, answering one role at a time from the record
 * of the asked row. Installations are matched to rows by position, while replacements are looked
 * up by id and version. The setters swap their data inside a full model reset, so attached views
 * drop their indexes and read the rows again.
 */
#include "packageformat/packagelistmodel.h"

namespace Instora::PackageFormat {

PackageListModel::PackageListModel(QObject *parent) : QAbstractListModel(parent)
{
    registerPackageDataTypes();
}

int PackageListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_packages.size());
}

QVariant PackageListModel::data(const QModelIndex &index, int role) const
{
    // An index kept from before a reset may point past the new end, so the row is checked against
    // the current list.
    if (!index.isValid() || index.row() < 0 || index.row() >= m_packages.size())
        return QVariant();
    const PackageData &package = m_packages.at(index.row());
    switch (role) {
    case PackageRole:
        return QVariant::fromValue(package);
    case IdRole:
        return package.id;
    case NameRole:
        return package.name;
    case VersionRole:
        return package.version;
    case DescriptionRole:
        return package.description;
    case ProductIdRole:
        return package.productId;
    case ProductNameRole:
        return package.productName;
    case LicenseRole:
        return package.license;
    case CompressedSizeRole:
        return QVariant::fromValue(package.compressedSize);
    case UncompressedSizeRole:
        return QVariant::fromValue(package.uncompressedSize);
    case ReplacesRole:
        return m_replacements.value(package.id + QLatin1Char('@') + package.version);
    default:
        return QVariant();
    }
}

QHash<int, QByteArray> PackageListModel::roleNames() const
{
    return {
        {PackageRole, "package"},
        {IdRole, "id"},
        {NameRole, "name"},
        {VersionRole, "version"},
        {DescriptionRole, "description"},
        {ProductIdRole, "productId"},
        {ProductNameRole, "productName"},
        {LicenseRole, "license"},
        {CompressedSizeRole, "compressedSize"},
        {UncompressedSizeRole, "uncompressedSize"},
    };
}

void PackageListModel::setPackages(const QList<PackageData> &packages)
{
    beginResetModel();
    m_packages = packages;
    endResetModel();
}

void PackageListModel::setReplacements(const QHash<QString, QString> &replacements)
{
    beginResetModel();
    m_replacements = replacements;
    endResetModel();
}

void PackageListModel::setInstallations(const QList<Installation> &installations)
{
    beginResetModel();
    m_installations = installations;
    endResetModel();
}

PackageListModel::Installation PackageListModel::installationAt(int row) const
{
    // QList::value gives a default Installation (empty folder, not unfinished) for a negative row
    // or one past the end, so this list may be shorter than the rows.
    return m_installations.value(row);
}

const PackageData *PackageListModel::at(int row) const
{
    if (row < 0 || row >= m_packages.size())
        return nullptr;
    return &m_packages.at(row);
}

} // namespace Instora::PackageFormat
