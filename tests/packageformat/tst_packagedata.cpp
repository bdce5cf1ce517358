/*
 * Checks the JSON form of a package record and the list model that presents such records to views.
 * Records are read from JSON objects, written back through text and compared as values; the model
 * is then filled with records and a replacement map and queried role by role. The tests share no
 * state, as each builds its own data.
 */
#include "packageformat/packagedata.h"
#include "packageformat/packagelistmodel.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace Instora::PackageFormat;

class TestPackageData : public QObject
{
    Q_OBJECT

private slots:
    void defaultRecordHasAllKeys();
    void fromJson_data();
    void fromJson();
    void roundTrip();
    void listModel();
};

void TestPackageData::defaultRecordHasAllKeys()
{
    const QJsonObject json = PackageData().toJson();
    // QJsonObject::keys() returns sorted keys, so this list has to stay alphabetical, and a key
    // for a new field goes in at its sorted place.
    const QStringList keys{"author", "compressedSize", "description", "displayNames", "id",
                           "installState", "license", "name", "product", "productId",
                           "productName", "productVersion", "uncompressedSize", "version"};
    QCOMPARE(json.keys(), keys);
    for (const char *text : {"id", "version", "name", "author", "description", "license", "product",
                             "productId", "productVersion", "productName"}) {
        // The type is checked first because toString() also returns an empty string for a missing
        // or non-string value, which would let the next comparison pass.
        QVERIFY2(json.value(QLatin1String(text)).isString(), text);
        QCOMPARE(json.value(QLatin1String(text)).toString(), QString());
    }
    QVERIFY(json.value("displayNames").isArray());
    QVERIFY(json.value("displayNames").toArray().isEmpty());
    // The -1 default exposes a missing or non-numeric value, which would otherwise look like the
    // expected 0.
    QCOMPARE(json.value("compressedSize").toInteger(-1), 0);
    QCOMPARE(json.value("uncompressedSize").toInteger(-1), 0);
    QVERIFY(json.value("installState").isDouble());
    QCOMPARE(json.value("installState").toInt(-1), 0);
}

void TestPackageData::fromJson_data()
{
    QTest::addColumn<QByteArray>("json");
    // Name of the PackageData property to inspect. Together with the QVariant column it lets one
    // table cover text, list, enum and size fields.
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("empty object") << QByteArray("{}") << "id" << QVariant(QString());
    QTest::newRow("unknown key ignored") << QByteArray(R"({"id":"a","bogus":1})") << "id" << QVariant(QString("a"));
    // A number is accepted for a text field and converted, so 3 becomes "3".
    QTest::newRow("numeric version as text") << QByteArray(R"({"version":3})") << "version" << QVariant(QString("3"));
    QTest::newRow("displayNames") << QByteArray(R"({"displayNames":["A","B"]})") << "displayNames"
                                  << QVariant(QStringList{"A", "B"});
    QTest::newRow("state as number") << QByteArray(R"({"installState":2})") << "installState"
                                     << QVariant::fromValue(PackageData::InstallState::UpdateAvailable);
    QTest::newRow("size") << QByteArray(R"({"compressedSize":1048576})") << "compressedSize"
                          << QVariant::fromValue(quint64(1048576));
    // 2^53 + 1 is the first whole number a double cannot hold; read through one it would end in
    // 992 instead of 993.
    QTest::newRow("size above 2^53") << QByteArray(R"({"uncompressedSize":9007199254740993})")
                                     << "uncompressedSize" << QVariant::fromValue(quint64(9007199254740993ULL));
    // 2^63 - 1, the largest signed 64-bit value. A double would round it up to 2^63, which no
    // longer fits that type.
    QTest::newRow("size near 2^63") << QByteArray(R"({"uncompressedSize":9223372036854775807})")
                                    << "uncompressedSize" << QVariant::fromValue(quint64(9223372036854775807ULL));
    // A plain cast of -5 to quint64 would give 18446744073709551611; the field must keep 0
    // instead.
    QTest::newRow("negative size stays 0") << QByteArray(R"({"compressedSize":-5})") << "compressedSize"
                                           << QVariant::fromValue(quint64(0));
    QTest::newRow("text size that is no number") << QByteArray(R"({"compressedSize":"abc"})") << "compressedSize"
                                                 << QVariant::fromValue(quint64(0));
    QTest::newRow("case-sensitive keys") << QByteArray(R"({"ID":"x"})") << "id" << QVariant(QString());
}

void TestPackageData::fromJson()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, field);
    QFETCH(QVariant, expected);
    const PackageData data = PackageData::fromJson(QJsonDocument::fromJson(json).object());
    const int index = PackageData::staticMetaObject.indexOfProperty(field.toLatin1());
    // indexOfProperty() returns -1 for an unknown name, so a typo in the table stops here instead
    // of reading an invalid property.
    QVERIFY(index >= 0);
    // PackageData is a value type with a meta-object, not a QObject, so the property is read from
    // a plain pointer to the record.
    const QVariant actual = PackageData::staticMetaObject.property(index).readOnGadget(&data);
    QCOMPARE(actual, expected);
}

void TestPackageData::roundTrip()
{
    // Each of the 14 keys listed in defaultRecordHasAllKeys() gets a value other than its default,
    // so a field lost on the way out or back differs in the final comparison.
    PackageData data;
    data.id = "pkg";
    data.version = "1.2.3";
    data.name = "Package";
    data.displayNames = {"One", "Two"};
    data.author = "Author";
    data.description = "Desc";
    data.license = "MIT";
    data.product = "prod";
    data.productId = "prod.id";
    data.productVersion = "2024";
    data.productName = "Product";
    data.compressedSize = 9007199254740993ULL; // 2^53 + 1: a double would lose it
    data.uncompressedSize = 42;
    data.installState = PackageData::InstallState::Installed;

    // Compact output puts no space after the colon, and the two text checks below depend on that.
    const QByteArray text = QJsonDocument(data.toJson()).toJson(QJsonDocument::Compact);
    QVERIFY(text.contains("\"installState\":1"));
    QVERIFY(text.contains("\"compressedSize\":9007199254740993"));
    QCOMPARE(PackageData::fromJson(QJsonDocument::fromJson(text).object()), data);
    // PackageRole hands out whole records inside a QVariant, so the type must survive that
    // wrapping unchanged.
    QCOMPARE(QVariant::fromValue(data).value<PackageData>(), data);

    PackageIntegrityInfo info{"sha", "file.tar.gz", "sig", "key"};
    const PackageIntegrityInfo copy = info;
    QCOMPARE(copy, info);
}

void TestPackageData::listModel()
{
    PackageListModel model;
    QCOMPARE(model.rowCount(), 0);
    // A row outside the list gives a null pointer, so callers have to test the result before using
    // it.
    QCOMPARE(model.at(0), nullptr);

    const QHash<int, QByteArray> names = model.roleNames();
    // There are eleven roles, 257 to 267, but ten names: ReplacesRole is left out, so it can be
    // reached by its number through data() but not by name from QML.
    QCOMPARE(names.size(), 10);
    QVERIFY(!names.contains(PackageListModel::ReplacesRole));
    QCOMPARE(int(PackageListModel::PackageRole), 257);
    QCOMPARE(int(PackageListModel::ReplacesRole), 267);
    QCOMPARE(names.value(PackageListModel::PackageRole), QByteArray("package"));
    QCOMPARE(names.value(PackageListModel::UncompressedSizeRole), QByteArray("uncompressedSize"));

    PackageData a;
    a.id = "a";
    a.version = "1.0.0";
    a.name = "A";
    a.description = "first";
    a.productId = "p";
    a.productName = "P";
    a.license = "L";
    a.compressedSize = 10;
    a.uncompressedSize = 20;
    PackageData b;
    b.id = "b"; // empty version
    PackageData c;
    c.id = "c";
    c.version = "2.0.0";

    int resets = 0;
    // Connected before the setters run so that both resets are counted, one for each setter.
    connect(&model, &QAbstractItemModel::modelReset, this, [&resets] { ++resets; });
    model.setPackages({a, b, c});
    // Keys are "id@version" of the listed package and values name what it replaces. There is
    // deliberately no entry for "c".
    model.setReplacements({{"a@1.0.0", "a@0.9.0"}, {"b@", "b@old"}});
    QCOMPARE(resets, 2);

    QCOMPARE(model.rowCount(), 3);
    // The list is flat: a valid parent index must report no rows, or tree-aware views would look
    // for children under each package.
    QCOMPARE(model.rowCount(model.index(0)), 0);
    QVERIFY(model.at(2));
    QCOMPARE(model.at(2)->id, QString("c"));
    QCOMPARE(model.at(3), nullptr);
    QCOMPARE(model.at(-1), nullptr);

    // Fetched after both setters, because a model reset invalidates indexes obtained earlier.
    const QModelIndex first = model.index(0);
    QCOMPARE(model.data(first, PackageListModel::PackageRole).value<PackageData>(), a);
    QCOMPARE(model.data(first, PackageListModel::IdRole).toString(), QString("a"));
    QCOMPARE(model.data(first, PackageListModel::NameRole).toString(), QString("A"));
    QCOMPARE(model.data(first, PackageListModel::VersionRole).toString(), QString("1.0.0"));
    QCOMPARE(model.data(first, PackageListModel::DescriptionRole).toString(), QString("first"));
    QCOMPARE(model.data(first, PackageListModel::ProductIdRole).toString(), QString("p"));
    QCOMPARE(model.data(first, PackageListModel::ProductNameRole).toString(), QString("P"));
    QCOMPARE(model.data(first, PackageListModel::LicenseRole).toString(), QString("L"));
    QCOMPARE(model.data(first, PackageListModel::CompressedSizeRole).toULongLong(), 10ULL);
    QCOMPARE(model.data(first, PackageListModel::UncompressedSizeRole).toULongLong(), 20ULL);
    QCOMPARE(model.data(first, PackageListModel::ReplacesRole).toString(), QString("a@0.9.0"));
    // An empty version is looked up as "id@".
    QCOMPARE(model.data(model.index(1), PackageListModel::ReplacesRole).toString(), QString("b@old"));
    const QVariant none = model.data(model.index(2), PackageListModel::ReplacesRole);
    // No replacement still gives a valid, empty string. An invalid QVariant is kept for roles the
    // model does not serve and for invalid indexes, as the last two checks show.
    QVERIFY(none.isValid());
    QCOMPARE(none.toString(), QString());

    QVERIFY(!model.data(first, Qt::DisplayRole).isValid());
    QVERIFY(!model.data(QModelIndex(), PackageListModel::IdRole).isValid());
}

INSTORA_TEST_MAIN(TestPackageData)
#include "tst_packagedata.moc"
