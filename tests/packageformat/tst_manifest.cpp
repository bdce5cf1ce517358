/*
 * Checks the conversion between package objects and a JSON manifest in both directions. A
 * PackageManifest built from a package list is asked for toJson(), one built from a document is
 * asked for packageList(), and the round trip feeds the text of the first into the second. The
 * remaining tests cover empty, malformed and repeated calls. Warnings are part of the expected
 * result: ignoreMessage() must come before the call that warns, and the test fails if the message
 * never arrives.
 */
#include "packageformat/archivepackage.h"
#include "packageformat/packagemanifest.h"
#include "packageformat/productpackage.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <memory>

using namespace Instora::PackageFormat;

namespace {

// Shared tail of the install path warnings. ignoreMessage() compares the whole text when given a
// plain string, so a wording change in the library has to be repeated here.
const char *const kHint = "Installation may be incomplete or broken. Contact Orvo Support.";

// A syntax error yields a null document instead of stopping the test; emptyDirections() relies on
// that for its "not json" case.
QJsonDocument parse(const QByteArray &json)
{
    return QJsonDocument::fromJson(json);
}

// Owns what packageList() hands out.
struct OwnedList
{
    QList<IPackage *> packages;
    // Runs even when a QCOMPARE fails, because that macro returns from the test function early.
    // Hold only heap packages read from a document here, and don't copy the struct: a second owner
    // would delete the same pointers again.
    ~OwnedList() { qDeleteAll(packages); }
};

} // namespace

class TestManifest : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip();
    void emptyDirections();
    // Qt Test pairs this with packagesNotAnArray() through the _data suffix and runs that test
    // once per row.
    void packagesNotAnArray_data();
    void packagesNotAnArray();
    void lenientEntries();
    void keptResults();
};

void TestManifest::roundTrip()
{
    // Four dependency shapes: no version, a version, an "@" with nothing after it, and two "@"
    // signs, where only the first one separates id from version.
    ArchivePackage archive("a", "1.2.3", {"a", "b@>=1.0", "b@", "x@y@z"});
    archive.setName("Package A");
    archive.setProduct("prod");
    archive.setProductName("Product");
    archive.setProductId("prod.id");
    archive.setProductVersion("2024.1");
    // 2^53 + 1, which a double would round to 9007199254740992, so the value shows whether sizes
    // stay integers all the way.
    archive.setCompressedSize(9007199254740993ULL);
    archive.setUncompressedSize(2048);
    archive.setIntegrityInfo({"ABCDEF", "a.tar.gz", "sig", "ignored key"});
    archive.setInstallPath("/opt/a");
    archive.setDescription("not carried");
    InstallDirectives directives;
    ExecDirective exec;
    exec.cmd = "@INSTALL_ROOT@/setup";
    // The empty first argument must keep its place; dropping it would shift "x" to the front.
    exec.args = {"", "x"};
    exec.elevatedRights = true;
    exec.acceptedExitCodes = {0, 3010};
    directives.exec = {exec};
    StringReplaceDirective replace;
    replace.searchPattern = "p";
    replace.includePattern = {"*.ini"};
    directives.stringReplace = {replace};
    LaunchDirective launch;
    launch.uri = "https://example.invalid";
    launch.type = LaunchDirective::Type::Link;
    directives.postInstall.launch = {launch};
    archive.setInstallDirectives(directives);

    ProductPackage product("p", "1.0.0"); // no install path: a warning, and no directives
    product.addDependency("a");

    QTest::ignoreMessage(QtWarningMsg, QString("Package \"p\" has no install path set. %1").arg(kHint).toUtf8().constData());
    // The manifest gets plain pointers to stack objects, so they must outlive it and must not be
    // deleted through it. The null sits in the middle to show that the packages around it keep
    // their order.
    PackageManifest writer({&archive, nullptr, &product});
    const QJsonDocument document = writer.toJson();
    const QJsonObject top = document.object();
    QCOMPARE(top.value("version").toString(), QString("1.0.0"));
    const QJsonArray entries = top.value("packages").toArray();
    QCOMPARE(entries.size(), 2); // the null pointer is skipped

    const QJsonObject first = entries.at(0).toObject();
    QCOMPARE(first.value("packageId").toString(), QString("a"));
    QCOMPARE(first.value("sha512").toString(), QString("ABCDEF"));
    QCOMPARE(first.value("compressedSize").toInteger(), qint64(9007199254740993LL));
    QCOMPARE(first.value("installDir").toString(), QString("/opt/a"));
    const QJsonArray depends = first.value("manifest").toObject().value("depends").toArray();
    QCOMPARE(depends.size(), 4);
    // Whole objects are compared, so an unexpected "version" key fails too: "a" gets no such key,
    // while "b@" gets one with an empty string.
    QCOMPARE(depends.at(0).toObject(), (QJsonObject{{"id", "a"}}));
    QCOMPARE(depends.at(1).toObject(), (QJsonObject{{"id", "b"}, {"version", ">=1.0"}}));
    QCOMPARE(depends.at(2).toObject(), (QJsonObject{{"id", "b"}, {"version", ""}}));
    QCOMPARE(depends.at(3).toObject(), (QJsonObject{{"id", "x"}, {"version", "y@z"}}));
    QVERIFY(first.value("manifest").toObject().contains("installDirectives"));
    const QJsonObject second = entries.at(1).toObject();
    // Without an install path both keys are left out, not written as empty values.
    QVERIFY(!second.contains("installDir"));
    QVERIFY(!second.value("manifest").toObject().contains("installDirectives"));

    // Through text, as the payload stores it.
    PackageManifest reader(parse(document.toJson(QJsonDocument::Indented)));
    QTest::ignoreMessage(QtWarningMsg, QString("Package \"p\" has no install path in manifest. %1").arg(kHint).toUtf8().constData());
    OwnedList read{reader.packageList()};
    QCOMPARE(read.packages.size(), 2);
    auto *a = qobject_cast<ArchivePackage *>(read.packages.at(0));
    QVERIFY(a);
    QCOMPARE(a->uniqueId(), QString("a@1.2.3"));
    // The third entry changes on the way: "b@" is written with an empty version, and an empty
    // version is read back without the "@", giving "b".
    QCOMPARE(a->dependencies(), (std::vector<QString>{"a", "b@>=1.0", "b", "x@y@z"}));
    QCOMPARE(a->name(), QString("Package A"));
    QCOMPARE(a->product(), QString("prod"));
    QCOMPARE(a->productName(), QString("Product"));
    QCOMPARE(a->productId(), QString("prod.id"));
    QCOMPARE(a->productVersion(), QString("2024.1"));
    QCOMPARE(a->compressedSize(), 9007199254740993ULL);
    QCOMPARE(a->uncompressedSize(), 2048u);
    // The fourth field has no place in the manifest and returns empty.
    QCOMPARE(a->integrityInfo(), (PackageIntegrityInfo{"ABCDEF", "a.tar.gz", "sig", ""}));
    QCOMPARE(a->installPath(), QString("/opt/a"));
    QCOMPARE(a->description(), QString());
    InstallDirectives expected = directives; // empty exec args survive; nothing else was empty
    QCOMPARE(a->installDirectives(), expected);
    auto *p = qobject_cast<ArchivePackage *>(read.packages.at(1)); // a product comes back as an archive
    QVERIFY(p);
    QCOMPARE(p->installPath(), QString());
    QCOMPARE(p->dependencies(), std::vector<QString>{"a"});
    // With no QObject parent nothing else deletes the package, which is why the list is held in
    // OwnedList.
    QCOMPARE(p->parent(), nullptr);
}

void TestManifest::emptyDirections()
{
    QTest::ignoreMessage(QtWarningMsg, "Cannot convert an empty package list to JSON.");
    PackageManifest writer(QList<IPackage *>{});
    QVERIFY(writer.toJson().isEmpty());

    // Each ignoreMessage() call covers a single message, so the same text is registered again for
    // the garbage case below.
    QTest::ignoreMessage(QtWarningMsg, "Cannot create package list from empty JSON document.");
    // Braces matter here: with parentheses the line would declare a function instead of creating
    // an object.
    PackageManifest reader{QJsonDocument()};
    QVERIFY(reader.packageList().isEmpty());
    // Text that is not JSON parses to an empty document.
    QTest::ignoreMessage(QtWarningMsg, "Cannot create package list from empty JSON document.");
    PackageManifest garbage(parse("not json"));
    QVERIFY(garbage.packageList().isEmpty());
}

void TestManifest::packagesNotAnArray_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("missing") << QByteArray(R"({"version":"1.0.0"})");
    QTest::newRow("object") << QByteArray(R"({"packages":{"packageId":"a"}})");
    QTest::newRow("string") << QByteArray(R"({"packages":"a"})");
    // object() on a document that holds an array returns an empty object, so "packages" is simply
    // not found.
    QTest::newRow("top-level array") << QByteArray(R"([{"packageId":"a"}])");
}

void TestManifest::packagesNotAnArray()
{
    QFETCH(QByteArray, json);
    // A document with content but no package array must give an empty list silently, unlike the
    // empty document in emptyDirections(), which warns.
    QTest::failOnWarning(QRegularExpression(".*"));
    PackageManifest reader(parse(json));
    QVERIFY(reader.packageList().isEmpty());
}

void TestManifest::lenientEntries()
{
    // Wrong types inside the array are tolerated value by value: a bad value falls back to its
    // default, and the entry around it is still read.
    PackageManifest reader(parse(R"({"packages":[
        7,
        {"packageId":"b","packageVersion":"1","installDir":"","compressedSize":1.5,"uncompressedSize":-3,
         "packageName":5,"sha512":"",
         "manifest":{"depends":[3, {"id":"c","version":7}, {"id":"d","version":"2"}],"installDirectives":{}}}
    ]})"));
    QTest::ignoreMessage(QtWarningMsg, QString("Package \"\" has no install path in manifest. %1").arg(kHint).toUtf8().constData());
    QTest::ignoreMessage(QtWarningMsg, QString("Package \"b\" has no install path in manifest. %1").arg(kHint).toUtf8().constData());
    OwnedList read{reader.packageList()};
    // The bare 7 is not dropped but becomes a package with empty fields, so list positions still
    // match array positions.
    QCOMPARE(read.packages.size(), 2);
    QCOMPARE(read.packages.at(0)->uniqueId(), QString()); // a non-object entry
    QCOMPARE(read.packages.at(0)->typeName(), QString("Archive"));
    const IPackage *b = read.packages.at(1);
    // Neither 1.5 nor -3 is a valid size; both read as 0, with no rounding and no wrap to a huge
    // unsigned number.
    QCOMPARE(b->compressedSize(), 0u);
    QCOMPARE(b->uncompressedSize(), 0u);
    QCOMPARE(b->name(), QString());
    QCOMPARE(b->integrityInfo().sha, QString());
    // The 3 is no object and becomes an empty string, the numeric version 7 counts as empty and
    // leaves "c", and only the well-formed entry gives "d@2".
    QCOMPARE(b->dependencies(), (std::vector<QString>{"", "c", "d@2"}));
    QVERIFY(qobject_cast<const ArchivePackage *>(b)->installDirectives() == InstallDirectives());
}

void TestManifest::keptResults()
{
    PackageManifest reader(parse(R"({"packages":[{"packageId":"a","installDir":"/x"}]})"));
    OwnedList read{reader.packageList()};
    // Only the first call creates packages. Putting the second list into another OwnedList would
    // delete them twice.
    QCOMPARE(reader.packageList(), read.packages); // the same pointers, nothing new
    const QJsonDocument original = parse(R"({"packages":[]})");
    PackageManifest fromDocument(original);
    // The document comes back as given, not rebuilt: a rebuilt one would carry the "version" key
    // that roundTrip() finds in written manifests.
    QCOMPARE(fromDocument.toJson(), original);

    ArchivePackage package("a", "1");
    package.setInstallPath("/x");
    PackageManifest writer(QList<IPackage *>{&package});
    // These are the caller's own stack pointers, so this list must never go into an OwnedList.
    QCOMPARE(writer.packageList(), QList<IPackage *>{&package});
    const QJsonDocument written = writer.toJson();
    package.setInstallPath("/changed");
    // The first toJson() result is kept, so the new path does not show up. Writing changed
    // packages takes a new PackageManifest.
    QCOMPARE(writer.toJson(), written);
}

INSTORA_TEST_MAIN(TestManifest)
#include "tst_manifest.moc"
