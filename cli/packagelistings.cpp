// The "list", "search" and "info" commands: queries whose answers are printed.

#include "cli/packagelistings.h"

#include "cli/clilogging.h"
#include "cli/commandlineinterface.h"
#include "cli/terminalio.h"
#include "client/packages.h"
#include "client/queryjobs.h"
#include "packageformat/packagelistmodel.h"

#include <QDir>
#include <QMetaEnum>

#include <algorithm>

namespace Instora::OrvoCLI {

// Flattens the model into plain values. The sort matters to packageListingLines, which compares a
// row only with the one before it: rows of one author or product must stand together, or their
// heading would appear twice.
QList<PackageRow> populatePackageRows(const PackageFormat::PackageListModel *model)
{
    QList<PackageRow> rows;
    if (!model)
        return rows;
    for (int k = 0; k < model->rowCount(); ++k) {
        const PackageFormat::PackageData *package = model->at(k);
        if (!package)
            continue;
        const PackageFormat::PackageListModel::Installation installation = model->installationAt(k);
        rows.append(PackageRow{package->author, package->productName, package->productVersion,
                               package->displayNames, package->id, package->version, installation.unfinished,
                               QDir::toNativeSeparators(installation.folder)});
    }
    // Plain text order, not version order: product version 1.10 comes before 1.9, since '1' sorts
    // before '9'. Rows equal in all four keys, such as two packages of one installation, may come
    // out in either order, because std::sort is not stable.
    std::sort(rows.begin(), rows.end(), [](const PackageRow &a, const PackageRow &b) {
        if (a.author != b.author)
            return a.author < b.author;
        if (a.productName != b.productName)
            return a.productName < b.productName;
        if (a.productVersion != b.productVersion)
            return a.productVersion < b.productVersion;
        return a.folder < b.folder;
    });
    return rows;
}

namespace {

// The third level of the listing: the product version, and where that installation lies
// when the row says so.
QString versionLine(const PackageRow &row)
{
    if (row.folder.isEmpty())
        return row.productVersion;
    // Version 2.1 and folder /opt/a give "2.1 in /opt/a"; without a version it is "in /opt/a",
    // with no leading blank.
    return row.productVersion + (row.productVersion.isEmpty() ? QString() : QStringLiteral(" ")) + QStringLiteral("in ")
        + row.folder;
}

} // namespace

QStringList packageListingLines(const QList<PackageRow> &rows)
{
    // One width for each column over all rows, so the ids line up across authors and products too.
    // Names (Core, x64) and (Documentation) give the widths 13 and 3.
    QList<qsizetype> widths;
    for (const PackageRow &row : rows) {
        for (qsizetype i = 0; i < row.displayNames.size(); ++i) {
            if (widths.size() < i + 1)
                widths.append(0);
            widths[i] = std::max(widths.at(i), row.displayNames.at(i).size());
        }
    }

    QStringList lines;
    // The headings last printed. A heading is written only when its text changes, and the empty
    // line before it only when a sibling came before it under the same parent.
    QString author, productName, productVersion;
    for (const PackageRow &row : rows) {
        if (row.author != author) {
            if (!author.isEmpty())
                lines.append(QString());
            lines.append(row.author);
            // Otherwise a product of the same name under the next author would get no heading of
            // its own.
            productName.clear();
            productVersion.clear();
        }
        if (row.productName != productName) {
            if (!productName.isEmpty())
                lines.append(QString());
            lines.append(QStringLiteral("  ") + row.productName);
            productVersion.clear();
        }
        // Compared with the folder included, so version 2.1 in two folders gets two headings. A
        // row with neither version nor folder yields an empty text, equal to the cleared value,
        // and goes straight under its product.
        if (versionLine(row) != productVersion) {
            if (!productVersion.isEmpty())
                lines.append(QString());
            lines.append(QStringLiteral("    ") + versionLine(row));
        }
        QStringList cells;
        // A row with fewer names than columns gets blanks for the rest, as value() returns an
        // empty string past the end; its id stays in line with the others.
        for (qsizetype j = 0; j < widths.size(); ++j)
            cells.append(row.displayNames.value(j).leftJustified(widths.at(j), QLatin1Char(' ')));
        lines.append(QStringLiteral("      ") + cells.join(QStringLiteral("  ")) + QStringLiteral("  ") + row.id
                     + QLatin1Char('@') + row.version
                     + (row.incomplete ? QStringLiteral("  (incomplete)") : QString()));
        author = row.author;
        productName = row.productName;
        productVersion = versionLine(row);
    }
    return lines;
}

template<typename Query>
void CommandLineInterface::packageListJob(Query query, const QString &emptyText)
{
    m_printDone = false;
    Client::PackageFilters filters;
    packageFilters(filters);
    const Client::PackageRequestOptions options;
    Client::PackageListJob *job = (m_packages->*query)(&filters, options);
    if (job) {
        // The text is captured by value, because the reference may be gone by the time the job
        // finishes. A null job skips the printing but is still handed to addConnectionsAndParent.
        connect(job, &Client::Job::finished, this, [job, emptyText] {
            const PackageFormat::PackageListModel *model = job->result();
            if (!model || model->rowCount(QModelIndex()) == 0) {
                qCInfo(lcCli).noquote() << emptyText;
                return;
            }
            qCInfo(lcCli).noquote() << "";
            // Line breaks are not kept here, so a line feed inside a name is shown as \n and
            // cannot begin a line of its own.
            for (const QString &line : packageListingLines(populatePackageRows(model)))
                qCInfo(lcCli).noquote() << visibleText(line);
        });
    }
    addConnectionsAndParent(job);
}

void CommandLineInterface::listInstalledPackages()
{
    packageListJob(&Client::Packages::listInstalledPackages, QStringLiteral("No packages installed."));
}

void CommandLineInterface::searchAvailablePackages()
{
    packageListJob(&Client::Packages::searchAvailablePackages,
                   QStringLiteral("No packages available for the given search parameters."));
}

void CommandLineInterface::showPackageInfo()
{
    if (m_arguments.isEmpty()) {
        qCWarning(lcCli) << "Cannot show package info: No package specified";
        exit(1);
        return;
    }
    // Only the first package named is shown. References already held are used before the arguments
    // are turned into new ones.
    const QList<Client::PackageReference> references =
        m_packageReferences.isEmpty() ? packageReferences(m_arguments) : m_packageReferences;
    if (references.isEmpty()) {
        exit(1);
        return;
    }
    m_printDone = false;
    Client::PackageInfoJob *job = m_packages->showPackageInfo(references.first(), {});
    if (job) {
        // The fields one per line, in the order of the package's record.
        connect(job, &Client::Job::finished, this, [job] {
            const PackageFormat::PackageData data = job->result();
            const auto line = [](const char *key, const QString &value) {
                qCInfo(lcCli).noquote() << QLatin1String(key) + QStringLiteral(": ") + visibleText(value);
            };
            line("id", data.id);
            line("version", data.version);
            line("name", data.name);
            line("displayNames", data.displayNames.join(QStringLiteral(", ")));
            line("author", data.author);
            line("description", data.description);
            line("license", data.license);
            line("product", data.product);
            line("productId", data.productId);
            line("productVersion", data.productVersion);
            line("productName", data.productName);
            line("compressedSize", QString::number(data.compressedSize));
            line("uncompressedSize", QString::number(data.uncompressedSize));
            // The state is printed by its enumerator's name. valueToKey returns null for a value
            // the enumeration lacks, which leaves the text after the colon empty.
            line("installState",
                 QString::fromLatin1(QMetaEnum::fromType<PackageFormat::PackageData::InstallState>().valueToKey(
                     int(data.installState))));
        });
    }
    addConnectionsAndParent(job);
}

} // namespace Instora::OrvoCLI
