#pragma once

#include "packageformat/packagedata.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>

namespace Instora::PackageFormat {

// A one-column list of package records for list views and the command line's tables.
class PackageListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        PackageRole = Qt::UserRole + 1,
        IdRole,
        NameRole,
        VersionRole,
        DescriptionRole,
        ProductIdRole,
        ProductNameRole,
        LicenseRole,
        CompressedSizeRole,
        UncompressedSizeRole,
        ReplacesRole, // the installed package a row would replace; has no role name
    };
    Q_ENUM(Role)

    explicit PackageListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void setPackages(const QList<PackageData> &packages);
    // Keys are a row's id, "@" and version (the "@" also for an empty version).
    void setReplacements(const QHash<QString, QString> &replacements);

    // The row's record, or null outside the rows; valid until the rows are replaced.
    const PackageData *at(int row) const;

private:
    QList<PackageData> m_packages;
    QHash<QString, QString> m_replacements;
};

} // namespace Instora::PackageFormat
