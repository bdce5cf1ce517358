#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace Instora::PackageFormat {
class PackageListModel;
}

namespace Instora::OrvoCLI {

// One package of a listing. A plain value.
struct PackageRow
{
    QString author;
    QString productName;
    QString productVersion;
    QStringList displayNames;
    QString id;
    QString version;
    // Its installation began and never finished: marked "(incomplete)" in the listing.
    bool incomplete = false;
    // The folder of its installation, when the listing says one (a search does not).
    QString folder;
};

// The model's packages as rows, sorted by author, product name, product version and
// folder (text order, case-sensitive). Null model: none.
QList<PackageRow> populatePackageRows(const PackageFormat::PackageListModel *model);

// The listing's lines after its first empty one: authors, indented products and
// product versions (each with the folder of its installation, "in <folder>", when the
// rows say one, so one product in two folders shows twice), and one line per package
// with its cells padded to the widest display name at each position (and
// "(incomplete)" after an incomplete one).
QStringList packageListingLines(const QList<PackageRow> &rows);

} // namespace Instora::OrvoCLI
