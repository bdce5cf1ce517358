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

    // Where an installed package lies and whether its installation finished: what a
    // listing of installations says of each row besides its record.
    struct Installation
    {
        QString folder;          // the installation's folder; empty when not said
        bool unfinished = false; // it began and never finished (failed, stopped or still
                                 // running): what is on the disk may be anything between
                                 // old and new
    };

    void setPackages(const QList<PackageData> &packages);
    // One per row, in the rows' order; rows without one have none said.
    void setInstallations(const QList<Installation> &installations);
    Installation installationAt(int row) const;
    // Keys are a row's id, "@" and version (the "@" also for an empty version).
    void setReplacements(const QHash<QString, QString> &replacements);

    // The row's record, or null outside the rows; valid until the rows are replaced.
    const PackageData *at(int row) const;

private:
    QList<PackageData> m_packages;
    QHash<QString, QString> m_replacements;
    QList<Installation> m_installations;
};

} // namespace Instora::PackageFormat
