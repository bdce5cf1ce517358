/*
 * Holds three value types: a package id with its version, a set of search criteria, and a proxy
 * description. References and filters are handles on a shared record that exists from construction
 * on, so their accessors reach it without a null test. The named filter accessors go through one
 * key-to-value map, the same one that property() and setProperty() open to other keys.
 * filtersToJson() walks that map to build the array for the service.
 */
#include "client/packagereference.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QMap>

namespace Instora::Client {

namespace {
const QString HostOsKey = QStringLiteral("hostOs");
const QString TargetOsKey = QStringLiteral("targetOs");
const QString HostArchKey = QStringLiteral("hostArch");
const QString TargetArchKey = QStringLiteral("targetArch");
const QString CompilerKey = QStringLiteral("compiler");
const QString VersionKey = QStringLiteral("packageVersion");
const QString AuthorKey = QStringLiteral("author");
const QString ProductKey = QStringLiteral("product");
const QString ModuleKey = QStringLiteral("module");

const int s_registered = [] {
    qRegisterMetaType<PackageReference>();
    qRegisterMetaType<QList<PackageReference>>();
    qRegisterMetaType<PackageFilters>();
    qRegisterMetaType<PackageFilters *>();
    qRegisterMetaType<ProxySettings>();
    return 0;
}();
} // namespace

class PackageReferencePrivate : public QSharedData
{
public:
    QString id;
    QString version;
};

class PackageFiltersPrivate : public QSharedData
{
public:
    // Being a QMap it iterates in ascending key order, which gives filtersToJson() its stable
    // output order.
    QMap<QString, QVariant> values;
};

PackageReference::PackageReference() : d(new PackageReferencePrivate) {}

PackageReference::PackageReference(const QString &id, const QString &version)
    : d(new PackageReferencePrivate)
{
    d->id = id;
    d->version = version;
}

// Defaulted here and not in the header, because destroying the shared pointer needs the complete
// private class. Declaring the copy operations also suppresses the implicit moves, so no object is
// left without a record.
PackageReference::PackageReference(const PackageReference &other) = default;
PackageReference &PackageReference::operator=(const PackageReference &other) = default;
PackageReference::~PackageReference() = default;

PackageReference PackageReference::create(const QString &id, const QString &version)
{
    return PackageReference(id, version);
}

QString PackageReference::id() const
{
    return d->id;
}

QString PackageReference::version() const
{
    return d->version;
}

void PackageReference::setId(const QString &id)
{
    // The explicitly shared pointer writes through without detaching: after b = a, b.setId() also
    // changes what a.id() returns.
    d->id = id;
}

void PackageReference::setVersion(const QString &version)
{
    d->version = version;
}

QString PackageReference::toWireString() const
{
    return d->id + QLatin1Char('@') + d->version;
}

PackageFilters::PackageFilters() : d(new PackageFiltersPrivate) {}
PackageFilters::PackageFilters(const PackageFilters &other) = default;
PackageFilters &PackageFilters::operator=(const PackageFilters &other) = default;
PackageFilters::~PackageFilters() = default;

PackageFilters PackageFilters::create()
{
    return PackageFilters();
}

QString PackageFilters::text(const QString &key) const
{
    // A missing key gives an invalid QVariant and so an empty string; a number set through
    // setProperty() reads back as its text.
    return d->values.value(key).toString();
}

QString PackageFilters::hostOs() const { return text(HostOsKey); }
void PackageFilters::setHostOs(const QString &value) { setProperty(HostOsKey, value); }
QString PackageFilters::targetOs() const { return text(TargetOsKey); }
void PackageFilters::setTargetOs(const QString &value) { setProperty(TargetOsKey, value); }
QString PackageFilters::hostArch() const { return text(HostArchKey); }
void PackageFilters::setHostArch(const QString &value) { setProperty(HostArchKey, value); }
QString PackageFilters::targetArch() const { return text(TargetArchKey); }
void PackageFilters::setTargetArch(const QString &value) { setProperty(TargetArchKey, value); }
QString PackageFilters::compiler() const { return text(CompilerKey); }
void PackageFilters::setCompiler(const QString &value) { setProperty(CompilerKey, value); }
QString PackageFilters::version() const { return text(VersionKey); }
void PackageFilters::setVersion(const QString &value) { setProperty(VersionKey, value); }
QString PackageFilters::author() const { return text(AuthorKey); }
void PackageFilters::setAuthor(const QString &value) { setProperty(AuthorKey, value); }
QString PackageFilters::product() const { return text(ProductKey); }
void PackageFilters::setProduct(const QString &value) { setProperty(ProductKey, value); }
QString PackageFilters::module() const { return text(ModuleKey); }
void PackageFilters::setModule(const QString &value) { setProperty(ModuleKey, value); }

QVariant PackageFilters::property(const QString &key, const QVariant &defaultValue) const
{
    // The default answers only for an absent key; a key stored with an invalid value returns that
    // invalid value.
    return d->values.value(key, defaultValue);
}

void PackageFilters::setProperty(const QString &key, const QVariant &value)
{
    // Replaces an earlier value. Storing an empty text keeps the key in properties() but takes the
    // criterion out of the JSON, which clears it for the service.
    d->values.insert(key, value);
}

QVariantMap PackageFilters::properties() const
{
    return d->values;
}

QJsonArray filtersToJson(const PackageFilters *filters)
{
    QJsonArray array;
    if (!filters)
        return array;
    const QVariantMap values = filters->properties();
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        // A number 0 or a false passes, since their texts are "0" and "false"; a value with no
        // text form, such as a map, is skipped. With hostOs "linux" and an empty module the result
        // is [{"hostOs":"linux"}].
        if (!it.value().isValid() || it.value().toString().isEmpty())
            continue;
        array.append(QJsonObject{{it.key(), QJsonValue::fromVariant(it.value())}});
    }
    return array;
}

ProxySettings ProxySettings::create(const QString &host, int port, const QString &username,
                                    const QString &password)
{
    ProxySettings settings;
    settings.m_host = host;
    settings.m_port = port;
    settings.m_username = username;
    settings.m_password = password;
    return settings;
}

} // namespace Instora::Client
