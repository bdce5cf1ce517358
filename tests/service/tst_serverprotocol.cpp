// The package server's JSON: request bodies, the search query and the reply readers.

#include "service/serverprotocol.h"
#include "testsupport.h"

#include <QDir>
#include <QSysInfo>
#include <QTest>

#include <memory>

using namespace Instora;
using namespace Instora::Service;
using PackageFormat::ArchivePackage;
using PackageFormat::LaunchDirective;

namespace {

// Fixtures are written with single quotes.
QJsonDocument parse(const char *json)
{
    // Every single quote in the fixture becomes a double quote, so a fixture value cannot itself
    // hold an apostrophe.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json).replace('\'', '"'), &error);
    // Stop here, because a failed parse gives a null document, which the readers turn into empty
    // results. A typo in a fixture could then pass as a correct "nothing read" result.
    if (error.error != QJsonParseError::NoError)
        qFatal("bad fixture: %s", qPrintable(error.errorString()));
    return document;
}

// Decoded key and value pairs in query order, with repeated keys kept, so comparing two lists
// checks order and duplicates as well as content.
QList<QPair<QString, QString>> items(const QUrlQuery &query)
{
    return query.queryItems(QUrl::FullyDecoded);
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills a table first, and the
// slot of the same name without the suffix then runs once per row, reading the columns with
// QFETCH. Column names and types must agree between the two.
class TestServerProtocol : public QObject
{
    Q_OBJECT

private slots:
    void installRequest_data()
    {
        QTest::addColumn<QJsonValue>("element");
        QTest::addColumn<QJsonObject>("entry");
        QTest::newRow("id and version") << QJsonValue("a@1") << QJsonObject{{"packageId", "a"}, {"packageVersion", "1"}};
        QTest::newRow("bare id") << QJsonValue("a") << QJsonObject{{"packageId", "a"}};
        // An empty version leaves packageVersion out of the entry, whereas the download request
        // writes it as an empty string.
        QTest::newRow("empty version") << QJsonValue("a@") << QJsonObject{{"packageId", "a"}};
        // An @ at the very start belongs to the id and does not separate a version.
        QTest::newRow("leading @") << QJsonValue("@a") << QJsonObject{{"packageId", "@a"}};
        // The split is at the first separating @, and whatever follows stays in the version:
        // "a@1@2" gives id "a" and version "1@2".
        QTest::newRow("two @") << QJsonValue("a@1@2") << QJsonObject{{"packageId", "a"}, {"packageVersion", "1@2"}};
        // An element that is not a string still produces an entry, with an empty id, instead of
        // being dropped.
        QTest::newRow("number") << QJsonValue(7) << QJsonObject{{"packageId", ""}};
    }

    void installRequest()
    {
        QFETCH(QJsonValue, element);
        QFETCH(QJsonObject, entry);
        // The fixed second element shows that an odd first one neither stops the loop nor shifts
        // what comes after it.
        const QJsonObject body = ServerProtocol::buildInstallRequest(QJsonArray{element, "z@9"});
        QCOMPARE(body.keys(), QStringList{"packages"});
        QCOMPARE(body.value("packages").toArray(),
                 (QJsonArray{entry, QJsonObject{{"packageId", "z"}, {"packageVersion", "9"}}}));
    }

    void downloadRequestAlwaysNamesTheVersion()
    {
        // The packages are children of this stack object, which deletes them when the test
        // returns.
        QObject owner;
        const QList<ArchivePackage *> packages = {new ArchivePackage("a", "1.0", &owner),
                                                  new ArchivePackage("b", "", &owner)};
        const QJsonObject body = ServerProtocol::buildDownloadRequest(packages);
        QCOMPARE(body, (QJsonObject{{"packages", QJsonArray{QJsonObject{{"packageId", "a"}, {"packageVersion", "1.0"}},
                                                            QJsonObject{{"packageId", "b"}, {"packageVersion", ""}}}}}));
    }

    // The expected lists fix the order: items from the filters come first, then those defaults
    // whose key no filter has used.
    void searchQuery_data()
    {
        using Items = QList<QPair<QString, QString>>;
        // The OS comes from a build-time macro and the architecture from the running machine, so
        // the expected values follow the host instead of being hard-coded.
        const QString os = QStringLiteral(INSTORA_SEARCH_HOST_OS);
        const QString arch = QSysInfo::currentCpuArchitecture();
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<Items>("expected");
        const Items defaults = {{"packageType", "alias"}, {"packagePresentation", "module_group"},
                                {"hostOs", os}, {"hostArch", arch}};
        QTest::newRow("no filters") << QJsonObject() << defaults;
        QTest::newRow("filters not an array") << QJsonObject{{"filters", "hostOs=x"}} << defaults;
        // The hostOs filter does more than override a value: the item moves to the front with the
        // filters, and the default hostOs is left out, so the key appears once.
        QTest::newRow("hostOs replaces the default")
            << QJsonObject{{"filters", QJsonArray{QJsonObject{{"hostOs", "plan9"}}}}}
            << Items{{"hostOs", "plan9"}, {"packageType", "alias"}, {"packagePresentation", "module_group"},
                     {"hostArch", arch}};
        // QJsonObject iterates its keys in sorted order, so alpha precedes zeta although it was
        // written second. The number 3 is not turned into "3" but gives an empty value, and both
        // zeta items survive because they come from separate filter objects.
        QTest::newRow("two members in key order, numeric value empty, repeats kept")
            << QJsonObject{{"filters", QJsonArray{QJsonObject{{"zeta", "z"}, {"alpha", 3}},
                                                  QJsonObject{{"zeta", "again"}}}}}
            << Items{{"alpha", ""}, {"zeta", "z"}, {"zeta", "again"}, {"packageType", "alias"},
                     {"packagePresentation", "module_group"}, {"hostOs", os}, {"hostArch", arch}};
        // Unescaped, the & would start a second hostOs item and the # would end the query. The
        // value has to be percent-encoded to stay one item, which the encoded round trip in
        // searchQuery checks.
        QTest::newRow("delimiters stay inside their value")
            << QJsonObject{{"filters", QJsonArray{QJsonObject{{"q", "a&hostOs=evil#x"}}}}}
            << Items{{"q", "a&hostOs=evil#x"}, {"packageType", "alias"}, {"packagePresentation", "module_group"},
                     {"hostOs", os}, {"hostArch", arch}};
    }

    void searchQuery()
    {
        QFETCH(QJsonObject, params);
        using Items = QList<QPair<QString, QString>>;
        // The alias is needed here because QFETCH is a macro, and the comma inside the template
        // arguments would split them into two macro arguments.
        QFETCH(Items, expected);
        const QUrlQuery query = ServerProtocol::buildSearchQuery(params);
        QCOMPARE(items(query), expected);
        // What the server receives parses back to the same items.
        QCOMPARE(items(QUrlQuery(query.toString(QUrl::FullyEncoded))), expected);
    }

    void searchResponse()
    {
        const QJsonArray packages = ServerProtocol::parseSearchResponse(parse("{'packages': ["
            "{'packageId': 'a', 'packageVersion': '1', 'packageName': 'A', 'packageDisplayName': 5,"
            "'authorDisplayName': 'Au', 'packageDescription': 'D', 'license': 'L', 'product': 'P',"
            "'productId': 'PI', 'productVersion': 'PV', 'productDisplayName': 'PN',"
            "'compressedSize': 10, 'uncompressedSize': 20, 'installState': 1, 'extra': true},"
            "{'packageId': 'b', 'packageDisplayName': ['x', 'y'], 'compressedSize': '12'}]}"));
        QCOMPARE(packages.size(), 2);
        // Comparing the whole object also proves that installState and extra were dropped.
        // displayNames keeps the raw JSON value, here the number 5, while the reply's other names
        // are mapped to shorter ones.
        QCOMPARE(packages.at(0).toObject(),
                 (QJsonObject{{"id", "a"}, {"version", "1"}, {"name", "A"}, {"displayNames", 5}, {"author", "Au"},
                              {"description", "D"}, {"license", "L"}, {"product", "P"}, {"productId", "PI"},
                              {"productVersion", "PV"}, {"productName", "PN"}, {"compressedSize", 10},
                              {"uncompressedSize", 20}}));
        const QJsonObject second = packages.at(1).toObject();
        QCOMPARE(second.value("displayNames"), QJsonValue(QJsonArray{"x", "y"}));
        // A size sent as a string is not converted: '12' reads as 0.
        QCOMPARE(second.value("compressedSize"), QJsonValue(0));
        // Text members missing from the reply are still present in the result, as empty strings.
        QCOMPARE(second.value("version"), QJsonValue(""));
        QVERIFY(!second.contains("installState"));
    }

    void installResponse()
    {
        QObject owner;
        // Four entries: a complete one, one with wrongly typed or out-of-range values, one with a
        // home-like path and sparse members, and one that is not an object.
        const QList<ArchivePackage *> packages = ServerProtocol::parseInstallResponse(parse("{'packages': ["
            "{'packageId': 'a', 'packageVersion': '1.0', 'packageName': 'A', 'product': 'P',"
            "'productDisplayName': 'PN', 'productId': 'PI', 'productVersion': 'PV', 'authorDisplayName': 'Au',"
            "'packageDisplayName': 'Shown', 'compressedSize': 11, 'uncompressedSize': 22,"
            "'sha512': 'abc', 'filename': 'a.tar.zst', 'signature': 'sig', 'packageDescription': 'ignored',"
            "'manifest': {'depends': [{'id': 'b', 'version': '>=1.0.0'}, {'id': 'c'}, {'id': 'd', 'version': ''}],"
            "'install_directives': {'install_dir': '~/Apps/A',"
            "'operations': {'exec': [{'order': 1, 'cmd': 'run', 'args': ['x']}]},"
            "'postInstall': {'launch': [{'order': 2, 'uri': 'https://x.test', 'type': 'link'}]}}}},"
            "{'packageId': 'b', 'packageVersion': '2', 'packageDisplayName': 9, 'sha512': '',"
            "'compressedSize': -5, 'uncompressedSize': 1.5,"
            "'manifest': {'install_directives': {'install_dir': '~', 'postInstall': 'not an object'}}},"
            "{'packageId': 'c', 'packageDisplayName': ['x', 3],"
            "'manifest': {'install_directives': {'install_dir': '~user/x', 'operations': {}}}},"
            "'not an object']}"),
                                                                                    &owner);
        // The string entry counts too. It becomes an empty package, so positions in the result
        // match positions in the reply.
        QCOMPARE(packages.size(), 4);
        for (ArchivePackage *package : packages)
            QCOMPARE(package->parent(), &owner);

        const ArchivePackage *a = packages.at(0);
        QCOMPARE(a->id(), "a");
        QCOMPARE(a->version(), "1.0");
        QCOMPARE(a->name(), "A");
        QCOMPARE(a->product(), "P");
        QCOMPARE(a->productName(), "PN");
        QCOMPARE(a->productId(), "PI");
        QCOMPARE(a->productVersion(), "PV");
        QCOMPARE(a->author(), "Au");
        // A single string becomes a list of one name.
        QCOMPARE(a->displayNames(), QStringList{"Shown"});
        QCOMPARE(a->compressedSize(), 11u);
        QCOMPARE(a->uncompressedSize(), 22u);
        // The fixture does carry packageDescription, but the install reader does not copy it,
        // unlike the search reader.
        QVERIFY(a->description().isEmpty());
        QCOMPARE(a->integrityInfo().sha, "abc");
        QCOMPARE(a->integrityInfo().filename, "a.tar.zst");
        QCOMPARE(a->integrityInfo().signature, "sig");
        // A dependency is written as id@version, and as the bare id when the version is missing or
        // empty, so no trailing @ appears.
        QCOMPARE(a->dependencies(), (std::vector<QString>{"b@>=1.0.0", "c", "d"}));
        QCOMPARE(a->installPath(), QDir::homePath() + "/Apps/A");
        QCOMPARE(a->installDirectives().exec.size(), 1);
        QCOMPARE(a->installDirectives().exec.at(0).cmd, "run");
        QCOMPARE(a->installDirectives().postInstall.launch.size(), 1);
        QCOMPARE(a->installDirectives().postInstall.launch.at(0).type, LaunchDirective::Type::Link);
        // The install reader leaves the URL empty; attachDownloadUrls fills it from a separate
        // reply.
        QVERIFY(a->downloadUrl().isEmpty());

        const ArchivePackage *b = packages.at(1);
        QVERIFY(b->displayNames().isEmpty());   // a number: nothing here, copied by the search reader
        // An empty sha512 reads back as "1", and package c shows the same for a missing one.
        // Testing the sha for emptiness therefore does not reveal that the server sent none.
        QCOMPARE(b->integrityInfo().sha, "1");
        // The sizes are unsigned, so -5 must become 0 instead of wrapping to a huge number. The
        // fractional 1.5 below also becomes 0 and is not truncated to 1.
        QCOMPARE(b->compressedSize(), 0u);
        QCOMPARE(b->uncompressedSize(), 0u);
        QCOMPARE(b->installPath(), QDir::homePath());
        QVERIFY(b->installDirectives().exec.isEmpty());
        QVERIFY(b->installDirectives().postInstall.isEmpty());

        const ArchivePackage *c = packages.at(2);
        QCOMPARE(c->version(), "");
        // Inside an array the number 3 is turned into "3", although a bare number, as in package
        // b, gives no names at all.
        QCOMPARE(c->displayNames(), (QStringList{"x", "3"}));
        QCOMPARE(c->integrityInfo().sha, "1");
        // The home directory replaces a ~ that stands alone or is followed by a slash. "~user/x"
        // is neither, so it passes through unchanged.
        QCOMPARE(c->installPath(), "~user/x");
        QVERIFY(c->installDirectives().exec.isEmpty());

        const ArchivePackage *empty = packages.at(3);
        QCOMPARE(empty->id(), "");
        QVERIFY(empty->installPath().isEmpty());
        QVERIFY(empty->dependencies().empty());
    }

    void nonObjectRepliesReadAsEmpty_data()
    {
        QTest::addColumn<QJsonDocument>("reply");
        // The inner object would be a valid reply by itself, but a top-level array is not searched
        // for one.
        QTest::newRow("array") << parse("[{'packages': [{'packageId': 'a'}]}]");
        QTest::newRow("null") << QJsonDocument();
        // Each member the readers look for is present with the wrong type, for example packages as
        // an object instead of an array.
        QTest::newRow("members of another type")
            << parse("{'packages': {'packageId': 'a'}, 'licenseAgreements': 'x', 'unsatisfiedRules': 1, 'urls': {}}");
    }

    void nonObjectRepliesReadAsEmpty()
    {
        QFETCH(QJsonDocument, reply);
        QObject owner;
        QVERIFY(ServerProtocol::parseInstallResponse(reply, &owner).isEmpty());
        // No package may be created and then left behind under the owner when the returned list is
        // empty.
        QVERIFY(owner.children().isEmpty());
        QVERIFY(ServerProtocol::parseSearchResponse(reply).isEmpty());
        QVERIFY(ServerProtocol::parseLicenseAgreements(reply).isEmpty());
        QVERIFY(ServerProtocol::parseUnsatisfiedRules(reply).isEmpty());
        // The URL is set beforehand to show that an unusable reply leaves it alone instead of
        // clearing it.
        auto *package = new ArchivePackage("a", "", &owner);
        package->setDownloadUrl("kept");
        ServerProtocol::attachDownloadUrls({package}, reply);
        QCOMPARE(package->downloadUrl(), "kept");
    }

    void agreementsAndRulesPassUnchanged()
    {
        const QJsonDocument reply = parse("{'licenseAgreements': [{'agreementId': 'x', 'documents': [], 'odd': 1}],"
            "'unsatisfiedRules': [{'rule': {'ruleId': 'r', 'conditionType': 'la_accepted'}, 'packages': []}]}");
        // The arrays are compared whole, so unknown members such as odd must survive and nothing
        // may be renamed, unlike in the search reader.
        QCOMPARE(ServerProtocol::parseLicenseAgreements(reply), reply.object().value("licenseAgreements").toArray());
        QCOMPARE(ServerProtocol::parseUnsatisfiedRules(reply), reply.object().value("unsatisfiedRules").toArray());
    }

    void sortAgreements_data()
    {
        const QString name = QStringLiteral("Orvo Enterprise License Agreement");
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QStringList>("expected");
        // The match at index 2 is moved to the front, and a and b each shift back one place while
        // keeping their order.
        QTest::newRow("third of four moves first")
            << QStringList{"a", "b", name + "@2.0", "d"} << QStringList{name + "@2.0", "a", "b", "d"};
        QTest::newRow("two matches: only the earlier moves")
            << QStringList{"a", name, name + "@1"} << QStringList{name, "a", name + "@1"};
        // The search starts at index 1, so a match already in front does not end it. The later
        // name@3 is found at index 2 and goes ahead of the plain name.
        QTest::newRow("first never examined, later match still moves")
            << QStringList{name, "b", name + "@3"} << QStringList{name + "@3", name, "b"};
        QTest::newRow("first alone matching: nothing moves") << QStringList{name, "b"} << QStringList{name, "b"};
        // An id matches when it equals the name or continues with @ directly after it. Text before
        // the name, or an "s" or "-2" after it, rules it out.
        QTest::newRow("substring is no match")
            << QStringList{"a", "My " + name, name + "s", name + "-2"} << QStringList{"a", "My " + name, name + "s", name + "-2"};
        QTest::newRow("empty") << QStringList() << QStringList();
    }

    void sortAgreements()
    {
        QFETCH(QStringList, ids);
        QFETCH(QStringList, expected);
        QJsonArray agreements;
        for (const QString &id : ids)
            agreements.append(QJsonObject{{"id", id}});
        // The array is reordered in place, so the ids are read back from the same variable.
        ServerProtocol::sortAgreementsForDisplay(agreements);
        QStringList result;
        for (const QJsonValue &agreement : agreements)
            result.append(agreement.toObject().value("id").toString());
        QCOMPARE(result, expected);
    }

    void resolvableRule_data()
    {
        QTest::addColumn<QJsonValue>("rule");
        QTest::addColumn<bool>("resolvable");
        QTest::newRow("inside rule") << QJsonValue(QJsonObject{{"rule", QJsonObject{{"conditionType", "la_accepted"}}}}) << true;
        // conditionType counts inside the nested rule object; beside it, it is ignored.
        QTest::newRow("top level") << QJsonValue(QJsonObject{{"conditionType", "la_accepted"}, {"rule", QJsonObject()}}) << false;
        QTest::newRow("other condition") << QJsonValue(QJsonObject{{"rule", QJsonObject{{"conditionType", "os_version"}}}}) << false;
        QTest::newRow("case differs") << QJsonValue(QJsonObject{{"rule", QJsonObject{{"conditionType", "LA_ACCEPTED"}}}}) << false;
        QTest::newRow("not an object") << QJsonValue("la_accepted") << false;
    }

    void resolvableRule()
    {
        QFETCH(QJsonValue, rule);
        QFETCH(bool, resolvable);
        QCOMPARE(ServerProtocol::isResolvableRule(rule), resolvable);
    }

    void downloadUrls()
    {
        QObject owner;
        auto *a = new ArchivePackage("a", "1.0.0-RC", &owner);
        auto *b = new ArchivePackage("b", "2", &owner);
        // Same id and version as b, to show which of two equal packages receives the URL.
        auto *twin = new ArchivePackage("b", "2", &owner);
        auto *c = new ArchivePackage("c", "", &owner);
        c->setDownloadUrl("old");
        ServerProtocol::attachDownloadUrls({a, b, twin, c}, parse("{'urls': ["
            "{'packageId': 'a', 'packageVersion': '1.0.0-rc', 'url': 'case'},"
            "{'packageId': 'b', 'packageVersion': '2', 'url': 'first'},"
            "{'packageId': 'zz', 'packageVersion': '2', 'url': 'nobody'},"
            "{'packageId': 'b', 'packageVersion': '2', 'url': 'later'}]}"));
        // Versions are compared with case, so '1.0.0-rc' in the reply does not match "1.0.0-RC".
        QVERIFY(a->downloadUrl().isEmpty());
        // Both replies for b@2 go to this package in turn: "first" is set, then "later" overwrites
        // it. The second reply does not move on to the twin.
        QCOMPARE(b->downloadUrl(), "later");
        QVERIFY(twin->downloadUrl().isEmpty());   // the first package of that id and version takes it
        // No reply names c, so its earlier URL stays. The entry for zz matches no package and is
        // skipped.
        QCOMPARE(c->downloadUrl(), "old");
    }
};

// The .moc include below is needed because the Q_OBJECT class is defined in a source file; without
// it the class's meta-object code would be missing at link time.
INSTORA_TEST_MAIN(TestServerProtocol)

#include "tst_serverprotocol.moc"
