#include "packageformat/packagedata.h"

#include <QJsonValue>
#include <QMetaProperty>
#include <QVariant>

namespace Instora::PackageFormat {

QJsonObject PackageData::toJson() const
{
    QJsonObject object;
    const QMetaObject &meta = staticMetaObject;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QMetaProperty property = meta.property(i);
        QVariant value = property.readOnGadget(this);
        if (property.isEnumType())
            value = QVariant(value.toInt());
        object.insert(QString::fromLatin1(property.name()), QJsonValue::fromVariant(value));
    }
    return object;
}

PackageData PackageData::fromJson(const QJsonObject &object)
{
    PackageData data;
    const QMetaObject &meta = staticMetaObject;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QMetaProperty property = meta.property(i);
        const auto found = object.constFind(QString::fromLatin1(property.name()));
        if (found == object.constEnd())
            continue;
        const QJsonValue json = found.value();
        // A negative number has no unsigned form: Qt would wrap it to a huge size.
        if (property.metaType() == QMetaType::fromType<quint64>() && json.isDouble()
            && json.toDouble() < 0) {
            continue;
        }
        // writeOnGadget converts the variant to the property's type and writes nothing
        // when that fails, so the default stays.
        property.writeOnGadget(&data, json.toVariant());
    }
    return data;
}

void registerPackageDataTypes()
{
    qRegisterMetaType<PackageData>();
    qRegisterMetaType<PackageIntegrityInfo>();
    qRegisterMetaType<PackageData::InstallState>();
}

} // namespace Instora::PackageFormat
