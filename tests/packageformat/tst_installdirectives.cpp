/*
 * Tests the path of install directives from JSON to the operations they become. A fixture is
 * parsed, read by InstallDirectives::fromJson, and checked as fields, as the sorted list that
 * mixes exec and string replacement entries, or as the name, arguments and elevation of an
 * OperationSpec; the last test writes directives back to JSON and reads them again. Reading is
 * lenient: a value of the wrong type falls back to a default instead of failing the whole
 * document, and the tests pin down which of these cases warn and which stay silent.
 */
#include "packageformat/installdirectives.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

using namespace Instora::PackageFormat;

namespace {

// Returns the top-level object of a fixture; valid JSON of another kind, such as an array, would
// give an empty object.
QJsonObject parse(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // A mistyped fixture aborts the run; otherwise it would read as an empty object and could pass
    // for a test of default values.
    if (error.error != QJsonParseError::NoError)
        qFatal("bad fixture %s", json.constData());
    return document.object();
}

// Any warning not announced with QTest::ignoreMessage fails the test.
void failOnOtherWarnings()
{
    // This holds only until the running test function ends, so each test that wants it calls it
    // again. Messages announced with ignoreMessage are matched first and do not count as failures.
    QTest::failOnWarning(QRegularExpression(".*"));
}

} // namespace

class TestInstallDirectives : public QObject
{
    Q_OBJECT

private slots:
    void empty();
    void elevatedRights_data();
    void elevatedRights();
    void acceptedExitCodes_data();
    void acceptedExitCodes();
    void argsAndLists();
    void orderAndNonObjects();
    void sortIsStable();
    void execSpec_data();
    void execSpec();
    void replaceSpec();
    void roundTrip();
};

void TestInstallDirectives::empty()
{
    failOnOtherWarnings();
    // Both known members have the wrong type here, an object for the exec list and a list for the
    // postInstall object. They read as empty, and like the unknown member "other" they cause no
    // warning.
    const InstallDirectives none = InstallDirectives::fromJson(parse(R"({"other":1,"exec":{},"postInstall":[]})"));
    QVERIFY(none.exec.isEmpty());
    QVERIFY(none.stringReplace.isEmpty());
    QVERIFY(none.postInstall.isEmpty());
    QVERIFY(InstallDirectives().toJson().isEmpty());
    QVERIFY(InstallDirectives().sortedDirectives().isEmpty());
}

void TestInstallDirectives::elevatedRights_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<QString>("warning"); // empty: no warning expected

    // An empty value makes the test leave the member out, which is a different case from an
    // explicit null; both give false without a warning.
    QTest::newRow("missing") << QByteArray() << false << "";
    QTest::newRow("null") << QByteArray("null") << false << "";
    QTest::newRow("true") << QByteArray("true") << true << "";
    QTest::newRow("false") << QByteArray("false") << false << "";
    QTest::newRow("1") << QByteArray("1") << true << "";
    QTest::newRow("0") << QByteArray("0") << false << "";
    // The words true and false are accepted in either case and with blanks around them. The digits
    // as text are stricter: "1" is accepted, but " 1 " further down is refused.
    QTest::newRow("' TRUE '") << QByteArray("\" TRUE \"") << true << "";
    QTest::newRow("'False'") << QByteArray("\"False\"") << false << "";
    QTest::newRow("'1'") << QByteArray("\"1\"") << true << "";
    QTest::newRow("'0'") << QByteArray("\"0\"") << false << "";
    QTest::newRow("'yes'") << QByteArray("\"yes\"") << false
                           << R"(Ignoring invalid "elevatedRights" value: QJsonValue(string, "yes"))";
    QTest::newRow("' 1 '") << QByteArray("\" 1 \"") << false
                           << R"(Ignoring invalid "elevatedRights" value: QJsonValue(string, " 1 "))";
    // Of the numbers only 0 and 1 are taken as a flag; 2 gives false and a warning rather than
    // counting as true.
    QTest::newRow("2") << QByteArray("2") << false << R"(Ignoring invalid "elevatedRights" value: QJsonValue(double, 2))";
    QTest::newRow("array") << QByteArray("[true]") << false
                           << R"(Ignoring invalid "elevatedRights" value: QJsonValue(array, QJsonArray([true])))";
}

void TestInstallDirectives::elevatedRights()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, expected);
    QFETCH(QString, warning);
    // The value is spliced in as raw JSON, so a row can hold any type. The row "2" becomes
    // {"exec":[{"cmd":"x","elevatedRights":2}]}.
    const QByteArray json = value.isEmpty() ? QByteArray(R"({"exec":[{"cmd":"x"}]})")
                                            : R"({"exec":[{"cmd":"x","elevatedRights":)" + value + "}]}";
    // An announced warning that does not arrive fails the test, so the row checks that the warning
    // is given as well as its text.
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, warning.toUtf8().constData());
    failOnOtherWarnings();
    const InstallDirectives d = InstallDirectives::fromJson(parse(json));
    QCOMPARE(d.exec.size(), 1);
    QCOMPARE(d.exec.first().elevatedRights, expected);
    QCOMPARE(d.exec.first().cmd, QString("x")); // the rest of the object is read normally
}

void TestInstallDirectives::acceptedExitCodes_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<QStringList>("warnings");

    // Codes may be numbers or text, may be negative, and keep their order in the list.
    QTest::newRow("mixed") << QByteArray(R"(["0", 3010, "-1"])") << QList<int>{0, 3010, -1} << QStringList();
    QTest::newRow("blanks around text") << QByteArray(R"([" 7 "])") << QList<int>{7} << QStringList();
    QTest::newRow("abc") << QByteArray(R"(["abc"])") << QList<int>()
                         << QStringList{R"(Ignoring invalid acceptedExitCodes value: "abc")"};
    // A text that is no int is skipped with a warning and the rest of the list is kept. The second
    // one is a number, but above the int limit of 2147483647.
    QTest::newRow("two bad strings") << QByteArray(R"(["abc", 4, "99999999999"])") << QList<int>{4}
                                     << QStringList{R"(Ignoring invalid acceptedExitCodes value: "abc")",
                                                    R"(Ignoring invalid acceptedExitCodes value: "99999999999")"};
    // Entries that are not text are not skipped: whatever does not convert to an int becomes 0,
    // silently, so three such entries give three zeros.
    QTest::newRow("fraction and bool") << QByteArray("[1.5, true, null]") << QList<int>{0, 0, 0} << QStringList();
    // 4294967296 is 2^32 and does not fit an int, so it becomes 0 instead of being cut to its low
    // bits or dropped.
    QTest::newRow("number out of range") << QByteArray("[4294967296]") << QList<int>{0} << QStringList();
    // A bare value is not read as a list of one, unlike searchDir, which accepts a single string.
    QTest::newRow("single number") << QByteArray("5") << QList<int>() << QStringList();
    QTest::newRow("single string") << QByteArray("\"5\"") << QList<int>() << QStringList();
}

void TestInstallDirectives::acceptedExitCodes()
{
    QFETCH(QByteArray, value);
    QFETCH(QList<int>, codes);
    QFETCH(QStringList, warnings);
    for (const QString &warning : warnings)
        QTest::ignoreMessage(QtWarningMsg, warning.toUtf8().constData());
    failOnOtherWarnings();
    const InstallDirectives d =
        InstallDirectives::fromJson(parse(R"({"exec":[{"cmd":"c","acceptedExitCodes":)" + value + "}]}"));
    QCOMPARE(d.exec.first().acceptedExitCodes, codes);
}

void TestInstallDirectives::argsAndLists()
{
    failOnOtherWarnings();
    const InstallDirectives d = InstallDirectives::fromJson(parse(R"({
        "exec": [{"cmd": "c", "args": ["", "a", 5]}],
        "stringReplace": [
            {"searchDir": "single", "includePattern": ""},
            {"searchDir": ["", "d"], "includePattern": ["*.txt", ""]},
            {"searchDir": 7}
        ],
        "postInstall": {"launch": [
            {"uri": "u", "args": ["", "a"], "type": "link"},
            {"uri": "v", "type": "Link"},
            {"uri": "w", "type": "executable"}
        ]}
    })"));
    // Arguments of a command are positional, so the empty text stays and the number 5 becomes an
    // empty text; dropping either would shift the ones after it.
    QCOMPARE(d.exec.first().args, (QStringList{"", "a", ""}));
    // searchDir and includePattern take one string or a list, and empty entries are dropped in
    // both forms. A value of another type, such as 7, gives an empty list.
    QCOMPARE(d.stringReplace.at(0).searchDir, QStringList{"single"});
    QCOMPARE(d.stringReplace.at(0).includePattern, QStringList());
    QCOMPARE(d.stringReplace.at(1).searchDir, QStringList{"d"});
    QCOMPARE(d.stringReplace.at(1).includePattern, QStringList{"*.txt"});
    QCOMPARE(d.stringReplace.at(2).searchDir, QStringList());
    // The two leading empty strings are the search pattern and the replacement. They are kept when
    // unset because they are told apart by position, while the later arguments carry a prefix.
    QCOMPARE(toOperationSpec(d.stringReplace.at(1)).arguments,
             (QStringList{"", "", "searchDir=d", "include=*.txt"}));
    // Launch arguments drop empty entries, unlike the exec arguments checked above.
    QCOMPARE(d.postInstall.launch.at(0).args, QStringList{"a"});
    QCOMPARE(d.postInstall.launch.at(0).type, LaunchDirective::Type::Link);
    // The type is compared with case: "Link" is not "link" and falls back to Executable without a
    // warning.
    QCOMPARE(d.postInstall.launch.at(1).type, LaunchDirective::Type::Executable);
    QCOMPARE(d.postInstall.launch.at(2).type, LaunchDirective::Type::Executable);
}

void TestInstallDirectives::orderAndNonObjects()
{
    failOnOtherWarnings();
    const InstallDirectives d = InstallDirectives::fromJson(parse(R"({
        "exec": [7, {"order": -3, "cmd": 5}, {"order": 1.5}, {"order": "2"}, {"order": 3000000000}],
        "stringReplace": ["x"]
    })"));
    // Entries that are no objects are not skipped. The 7 becomes a default directive, so the count
    // stays 5 and each index matches the JSON.
    QCOMPARE(d.exec.size(), 5);
    QCOMPARE(d.exec.at(0), ExecDirective());
    QCOMPARE(d.exec.at(1).order, -3);
    QCOMPARE(d.exec.at(1).cmd, QString()); // a non-string gives an empty string
    // An order has to be a whole number that fits an int. 1.5, the text "2" and 3000000000 (above
    // 2147483647) each become 0.
    QCOMPARE(d.exec.at(2).order, 0);
    QCOMPARE(d.exec.at(3).order, 0);
    QCOMPARE(d.exec.at(4).order, 0);
    QCOMPARE(d.stringReplace.size(), 1);
    QCOMPARE(d.stringReplace.first(), StringReplaceDirective());
}

void TestInstallDirectives::sortIsStable()
{
    // The entries are given out of order, and three of them share order 1, to show how ties are
    // settled.
    InstallDirectives d;
    ExecDirective e2;
    e2.order = 2;
    e2.cmd = "e2";
    ExecDirective e1;
    e1.order = 1;
    e1.cmd = "e1";
    ExecDirective eNeg;
    eNeg.order = -1;
    eNeg.cmd = "eNeg";
    ExecDirective e1b;
    e1b.order = 1;
    e1b.cmd = "e1b";
    StringReplaceDirective s1;
    s1.order = 1;
    s1.searchPattern = "s1";
    StringReplaceDirective s0;
    // The order is left unset and counts as 0, which places s0 between eNeg at -1 and the entries
    // with order 1.
    s0.searchPattern = "s0";
    d.exec = {e2, e1, eNeg, e1b};
    d.stringReplace = {s1, s0};
    // Launch entries are not part of the sorted list: seven directives go in and six come out.
    d.postInstall.launch.append(LaunchDirective());

    QStringList order;
    for (const SortedDirective &item : d.sortedDirectives()) {
        // An item holds one of the two directive types; std::get would throw if it held neither,
        // so a third type would be noticed here.
        if (const auto *e = std::get_if<ExecDirective>(&item))
            order << e->cmd;
        else
            order << std::get<StringReplaceDirective>(item).searchPattern;
    }
    // At equal order the exec entries come before the replacements, and each kind keeps its given
    // order: e1, e1b, then s1.
    QCOMPARE(order, (QStringList{"eNeg", "s0", "e1", "e1b", "s1", "e2"}));
}

void TestInstallDirectives::execSpec_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("elevated");

    QTest::newRow("plain") << QByteArray(R"({"cmd":"run.sh","args":["-a","b c"]})")
                           << QStringList{"run.sh", "-a", "b c"} << false;
    // The optional parts come before the command: first the exit codes in braces, then the working
    // directory. The placeholder in the command is passed on unexpanded.
    QTest::newRow("all set") << QByteArray(R"({"cmd":"@INSTALL_ROOT@/x","args":["y"],"workingDir":"/w",
                                              "acceptedExitCodes":["0",3010,"-1"],"elevatedRights":true})")
                             << QStringList{"{0,3010,-1}", "workingdirectory=/w", "@INSTALL_ROOT@/x", "y"} << true;
    QTest::newRow("working dir only") << QByteArray(R"({"cmd":"c","workingDir":"/w"})")
                                      << QStringList{"workingdirectory=/w", "c"} << false;
    // A missing command still takes its place as an empty string; without it the argument "a"
    // would be read as the command.
    QTest::newRow("empty cmd") << QByteArray(R"({"args":["a"]})") << QStringList{"", "a"} << false;
}

void TestInstallDirectives::execSpec()
{
    QFETCH(QByteArray, json);
    QFETCH(QStringList, arguments);
    QFETCH(bool, elevated);
    const InstallDirectives d = InstallDirectives::fromJson(parse(R"({"exec":[)" + json + "]}"));
    const OperationSpec spec = toOperationSpec(d.exec.first());
    QCOMPARE(spec.name, QString("Execute"));
    QCOMPARE(spec.arguments, arguments);
    QCOMPARE(spec.elevated, elevated);
}

void TestInstallDirectives::replaceSpec()
{
    StringReplaceDirective r;
    // The pattern is the text foo(\d+) and reaches the operation as written, with no escaping
    // added.
    r.searchPattern = "foo(\\d+)";
    r.replacement = "bar";
    r.searchDir = {"@INSTALL_ROOT@/etc", "/b"};
    r.includePattern = {"*.conf", "*.ini"};
    const OperationSpec spec = toOperationSpec(r);
    QCOMPARE(spec.name, QString("Replace"));
    // Each folder and each pattern becomes an argument of its own, folders first, so no separator
    // inside one argument is needed.
    QCOMPARE(spec.arguments, (QStringList{"foo(\\d+)", "bar", "searchDir=@INSTALL_ROOT@/etc", "searchDir=/b",
                                          "include=*.conf", "include=*.ini"}));
    QVERIFY(!spec.elevated);
    QCOMPARE(toOperationSpec(StringReplaceDirective()).arguments, (QStringList{"", ""}));
}

void TestInstallDirectives::roundTrip()
{
    // Each list holds one filled entry and one that is nearly or wholly default, so the round trip
    // covers members that are written and members that are left out.
    InstallDirectives d;
    ExecDirective e;
    e.order = 2;
    e.cmd = "c";
    e.workingDir = "/w";
    e.acceptedExitCodes = {0, -2};
    e.elevatedRights = true;
    ExecDirective plain;
    plain.cmd = "p";
    d.exec = {e, plain};
    StringReplaceDirective s;
    s.order = -1;
    s.searchPattern = "a";
    s.replacement = "b";
    s.searchDir = {"d"};
    d.stringReplace = {s, StringReplaceDirective()};
    LaunchDirective l;
    l.order = 1;
    l.uri = "https://example.invalid";
    l.type = LaunchDirective::Type::Link;
    l.args = {"x"};
    d.postInstall.launch = {l, LaunchDirective()};

    const QJsonObject json = d.toJson();
    // Index 1 is the entry that sets only cmd. Its args are empty but still written, as are the
    // empty searchPattern and replacement below; keys() returns the names sorted.
    const QJsonObject plainJson = json.value("exec").toArray().at(1).toObject();
    QCOMPARE(plainJson.keys(), (QStringList{"args", "cmd", "order"})); // false and empties are left out
    QCOMPARE(json.value("stringReplace").toArray().at(1).toObject().keys(),
             (QStringList{"order", "replacement", "searchPattern"}));
    // The launch type is written even when it is the default, so the file states it outright.
    QCOMPARE(json.value("postInstall").toObject().value("launch").toArray().at(1).toObject().value("type").toString(),
             QString("executable"));
    // Members left out while writing must read back as the same defaults, or this comparison
    // fails; negative values (order -1, exit code -2) have to survive as well.
    QCOMPARE(InstallDirectives::fromJson(json), d);
}

INSTORA_TEST_MAIN(TestInstallDirectives)
#include "tst_installdirectives.moc"
