#pragma once

#include "packageformat/ipackage.h"

#include <QJsonDocument>
#include <QList>

namespace Instora::PackageFormat {

// The JSON list of the packages of an offline installer, both written (from packages)
// and read (into new archive packages). Each direction runs once and keeps its result.
// The manifest never owns the packages.
class PackageManifest
{
public:
    explicit PackageManifest(QList<IPackage *> packages);
    explicit PackageManifest(const QJsonDocument &document);

    // {"version": "1.0.0", "packages": [...]}; empty (with a warning) for no packages.
    QJsonDocument toJson();
    // New parentless archive packages that the caller must parent or delete.
    QList<IPackage *> packageList();

private:
    QJsonDocument m_document;
    QList<IPackage *> m_packages;
};

} // namespace Instora::PackageFormat
