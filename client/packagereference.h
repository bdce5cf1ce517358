#pragma once

#include <QExplicitlySharedDataPointer>
#include <QJsonArray>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace Instora::Client {

class PackageReferencePrivate;
class PackageFiltersPrivate;

// A package id and version. Copies share one record, and a setter changes every copy.
class PackageReference
{
    Q_GADGET
    Q_PROPERTY(QString id READ id WRITE setId)
    Q_PROPERTY(QString version READ version WRITE setVersion)
public:
    PackageReference();
    PackageReference(const QString &id, const QString &version);
    PackageReference(const PackageReference &other);
    PackageReference &operator=(const PackageReference &other);
    ~PackageReference();

    Q_INVOKABLE static Instora::Client::PackageReference create(const QString &id,
                                                                const QString &version = QString());

    QString id() const;
    QString version() const;
    void setId(const QString &id);
    void setVersion(const QString &version);

    // The wire form of the package lists: id, "@", version (the "@" also after an empty
    // version).
    QString toWireString() const;

private:
    QExplicitlySharedDataPointer<PackageReferencePrivate> d;
};

// Criteria for listing and searching packages: a key-ordered map. Copies share one
// record, and a setter changes every copy.
class PackageFilters
{
    Q_GADGET
    Q_PROPERTY(QString hostOs READ hostOs WRITE setHostOs)
    Q_PROPERTY(QString targetOs READ targetOs WRITE setTargetOs)
    Q_PROPERTY(QString hostArch READ hostArch WRITE setHostArch)
    Q_PROPERTY(QString targetArch READ targetArch WRITE setTargetArch)
    Q_PROPERTY(QString compiler READ compiler WRITE setCompiler)
    Q_PROPERTY(QString version READ version WRITE setVersion)
    Q_PROPERTY(QString author READ author WRITE setAuthor)
    Q_PROPERTY(QString product READ product WRITE setProduct)
    Q_PROPERTY(QString module READ module WRITE setModule)
public:
    PackageFilters();
    PackageFilters(const PackageFilters &other);
    PackageFilters &operator=(const PackageFilters &other);
    ~PackageFilters();

    Q_INVOKABLE static Instora::Client::PackageFilters create();

    QString hostOs() const;
    void setHostOs(const QString &value);
    QString targetOs() const;
    void setTargetOs(const QString &value);
    QString hostArch() const;
    void setHostArch(const QString &value);
    QString targetArch() const;
    void setTargetArch(const QString &value);
    QString compiler() const;
    void setCompiler(const QString &value);
    QString version() const; // stored under "packageVersion"
    void setVersion(const QString &value);
    QString author() const;
    void setAuthor(const QString &value);
    QString product() const;
    void setProduct(const QString &value);
    QString module() const;
    void setModule(const QString &value);

    Q_INVOKABLE QVariant property(const QString &key, const QVariant &defaultValue = QVariant()) const;
    Q_INVOKABLE void setProperty(const QString &key, const QVariant &value);
    Q_INVOKABLE QVariantMap properties() const;

private:
    QString text(const QString &key) const;

    QExplicitlySharedDataPointer<PackageFiltersPrivate> d;
};

// The filters as the service reads them: one single-member object per set entry, in
// ascending key order; entries without a value or with an empty text are left out.
// Empty for a null pointer.
QJsonArray filtersToJson(const PackageFilters *filters);

// A proxy description; the service keeps none, so the settings answer with an empty one.
class ProxySettings
{
    Q_GADGET
    Q_PROPERTY(QString host READ host CONSTANT)
    Q_PROPERTY(int port READ port CONSTANT)
    Q_PROPERTY(QString username READ username CONSTANT)
    Q_PROPERTY(QString password READ password CONSTANT)
public:
    ProxySettings() = default;

    Q_INVOKABLE static Instora::Client::ProxySettings create(const QString &host, int port,
                                                             const QString &username = QString(),
                                                             const QString &password = QString());

    QString host() const { return m_host; }
    int port() const { return m_port; }
    QString username() const { return m_username; }
    QString password() const { return m_password; }

private:
    QString m_host;
    int m_port = 0;
    QString m_username;
    QString m_password;
};

} // namespace Instora::Client

Q_DECLARE_METATYPE(Instora::Client::PackageReference)
Q_DECLARE_METATYPE(Instora::Client::PackageFilters)
Q_DECLARE_METATYPE(Instora::Client::PackageFilters *)
Q_DECLARE_METATYPE(Instora::Client::ProxySettings)
