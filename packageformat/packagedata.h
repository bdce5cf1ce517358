#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

namespace Instora::PackageFormat {

// The descriptive record of a package. Its JSON form (one key per property, spelled as
// the property) is what the service sends and the client library reads back.
class PackageData
{
    Q_GADGET
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(QString version MEMBER version)
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(QStringList displayNames MEMBER displayNames)
    Q_PROPERTY(QString author MEMBER author)
    Q_PROPERTY(QString description MEMBER description)
    Q_PROPERTY(QString license MEMBER license)
    Q_PROPERTY(QString product MEMBER product)
    Q_PROPERTY(QString productId MEMBER productId)
    Q_PROPERTY(QString productVersion MEMBER productVersion)
    Q_PROPERTY(QString productName MEMBER productName)
    Q_PROPERTY(quint64 compressedSize MEMBER compressedSize)
    Q_PROPERTY(quint64 uncompressedSize MEMBER uncompressedSize)
    Q_PROPERTY(InstallState installState MEMBER installState)

public:
    // The published values; a peer knows no other. Whether an installation finished is
    // said beside the record (see PackageListModel::Installation).
    enum class InstallState { Uninstalled = 0, Installed = 1, UpdateAvailable = 2 };
    Q_ENUM(InstallState)

    QString id;
    QString version;
    QString name;
    QStringList displayNames;
    QString author;
    QString description;
    QString license;
    QString product;
    QString productId;
    QString productVersion;
    QString productName;
    quint64 compressedSize = 0;
    quint64 uncompressedSize = 0;
    InstallState installState = InstallState::Uninstalled;

    // Always all fourteen keys; the state as its number, never its name.
    QJsonObject toJson() const;
    // Lenient: a missing key or a value that does not convert keeps the default; keys
    // that are no property are ignored.
    static PackageData fromJson(const QJsonObject &object);

    friend bool operator==(const PackageData &, const PackageData &) = default;
};

// Names a package's archive and what is needed to check it. An empty filename means the
// package has no archive.
class PackageIntegrityInfo
{
    Q_GADGET
    Q_PROPERTY(QString sha MEMBER sha)
    Q_PROPERTY(QString filename MEMBER filename)
    Q_PROPERTY(QString signature MEMBER signature)
    Q_PROPERTY(QString pubKey MEMBER pubKey)

public:
    QString sha;
    QString filename;
    QString signature;
    QString pubKey;

    friend bool operator==(const PackageIntegrityInfo &, const PackageIntegrityInfo &) = default;
};

// Registers the value types with the meta-type system (safe to call more than once).
void registerPackageDataTypes();

} // namespace Instora::PackageFormat

Q_DECLARE_METATYPE(Instora::PackageFormat::PackageData)
Q_DECLARE_METATYPE(Instora::PackageFormat::PackageIntegrityInfo)
