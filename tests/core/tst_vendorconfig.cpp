/*
 * Checks how a vendor configuration is read from JSON, what it answers afterwards, and how it is
 * written back or packed for embedding. A setup step fills one temporary folder with small fixture
 * files, and the tests then parse JSON text whose relative asset paths point into that folder.
 * Strict parsing is compared by its exact list of messages, relaxed parsing by the warnings it
 * logs and the values that survive. One case needs a process without rights to a file, so the
 * program also starts itself as a child that parses a file strictly and prints the messages.
 * Fixtures are shared, so a test that removes one has to put it back.
 */
#include "core/vendorconfig.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

using Instora::Core::VendorConfig;

namespace {

// The top-level keys in the order in which the messages list them. Several rows build their
// expected text from this, so a new section or another order in the parser has to be followed
// here.
const QString scKnownTopLevel = QStringLiteral("formatVersion, product, assets, texts, output, install");
// A bare member without the outer braces, so that it can be pasted between the format version and
// further members.
const char scProduct[] = R"("product": {"name": "Acme Studio", "vendor": "Acme", "version": "2.0"})";

// A configuration document with a valid product and the given further members.
QByteArray document(const QByteArray &members = QByteArray(), const QByteArray &version = "1")
{
    // The version is pasted in as raw JSON, not as a quoted value. That lets a row pass 0, 1.5 or,
    // with its own quotes, the string "1" to test the type check.
    QByteArray text = "{\"formatVersion\": " + version + ", " + scProduct;
    // The comma belongs to the further members: with none given, a trailing comma would make the
    // text invalid JSON and parse() would abort the run.
    if (!members.isEmpty())
        text += ", " + members;
    return text + "}";
}

// Replaces the file's content completely. The bytes are on disk when this returns, because the
// local QFile closes in its destructor. A failed QVERIFY marks the test as failed but leaves just
// this helper; the calling test goes on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, with initTestCase() first;
// strictMessages() is run once for each row of strictMessages_data().
class TestVendorConfig : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object, so files made by one test are still there for the later
    // ones. It is also the base folder for relative asset paths in parse().
    QTemporaryDir m_dir;

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // Turns fixture text into a configuration. The errors pointer is handed on as it is and may be
    // null, which some tests use on purpose.
    std::optional<VendorConfig> parse(const QByteArray &json, VendorConfig::ParseMode mode,
                                      QStringList *errors)
    {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
        // Text that is not JSON is a mistake in the fixture and not a case under test, so it stops
        // the whole run at once. Broken files are tested through fromFile() in fileFailures().
        if (error.error != QJsonParseError::NoError)
            qFatal("fixture is not JSON: %s", json.constData());
        return VendorConfig::fromJson(doc.object(), QDir(m_dir.path()), mode, errors);
    }

private slots:
    void initTestCase();
    void strictMessages_data();
    void strictMessages();
    void relaxedDropsBadValuesAndWarns();
    void fileFailures();
    void unreadableCatalogAsNobody();
    void accessors();
    void jsonRoundTrip();
    void embedPayload();
    void assetData();
};

// Hidden from moc, which cannot read the multi-line JSON fixtures.
#ifndef Q_MOC_RUN

void TestVendorConfig::initTestCase()
{
    // The later tests resolve their assets in this folder, so nothing after it makes sense if the
    // folder could not be created.
    QVERIFY(m_dir.isValid());
    writeFile(path(QStringLiteral("icon.png")), QByteArray(100, 'i'));
    // The pair around the asset limit of 1048576 bytes: this file has exactly that size and must
    // pass, the next one has 1048577 and must be refused.
    writeFile(path(QStringLiteral("exact.png")), QByteArray(1048576, 'e'));
    writeFile(path(QStringLiteral("over.png")), QByteArray(1048577, 'o'));
    writeFile(path(QStringLiteral("App.icns")), "icns");
    writeFile(path(QStringLiteral("Upper.ICNS")), "icns");
    writeFile(path(QStringLiteral("App.png")), "png");
    writeFile(path(QStringLiteral("app.ico")), "ico");
    writeFile(path(QStringLiteral("Assets.car")), "BOMStore and more");
    // The signature "BOMStore" takes 8 bytes, so 8388608 - 8 filler bytes make a file of exactly
    // the catalog limit. The next file is one byte longer. Both carry the signature, so that size
    // is the one thing that differs.
    writeFile(path(QStringLiteral("exact.car")), "BOMStore" + QByteArray(8388608 - 8, 'c'));
    writeFile(path(QStringLiteral("over.car")), "BOMStore" + QByteArray(8388609 - 8, 'c'));
    writeFile(path(QStringLiteral("bad.car")), "NotABOMStore");
    // Three bytes, fewer than the eight of the signature, for the case where the file ends before
    // the signature could be complete.
    writeFile(path(QStringLiteral("short.car")), "BOM");
    // Has the right signature but the wrong suffix, so a message about it can come from the suffix
    // check alone.
    writeFile(path(QStringLiteral("catalog.bin")), "BOMStore");
    // A folder whose name looks like an image file: it exists, so it passes a mere check for
    // existence and has to be caught as not being a file.
    QVERIFY(QDir(m_dir.path()).mkdir(QStringLiteral("folder.png")));
}

// Each row gives a document and the full list of messages expected for it, in order. An empty list
// means that the document must be accepted.
void TestVendorConfig::strictMessages_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QStringList>("messages");

    const QString dir = QDir::toNativeSeparators(m_dir.path());
    // Builds the path as the messages show it: the test folder in native form, a slash and the
    // name exactly as the document gave it.
    const auto at = [&](const char *name) { return dir + QLatin1Char('/') + QLatin1String(name); };
    // One message serves for a wrong type, zero, a fraction and a missing version alike.
    const QString versionMessage =
        QStringLiteral("Value of 'formatVersion' must be a positive whole number; expected 1.");

    QTest::newRow("unknown top-level key") << document(R"("extra": 1)")
        << QStringList{"Unknown key 'extra'. Expected one of: " + scKnownTopLevel + "."};
    // The raw literal includes the quotes, so the document holds the JSON string "1" and not the
    // number 1.
    QTest::newRow("formatVersion string") << document({}, R"("1")") << QStringList{versionMessage};
    QTest::newRow("formatVersion 0") << document({}, "0") << QStringList{versionMessage};
    QTest::newRow("formatVersion 1.5") << document({}, "1.5") << QStringList{versionMessage};
    QTest::newRow("formatVersion missing")
        << QByteArray(R"({"product": {"name": "P", "vendor": "V", "version": "1"}})")
        << QStringList{versionMessage};
    // The number under 'texts' would earn a message of its own in version 1. Its absence here
    // shows that a newer version ends the reading after the check of the top-level keys, which
    // still reports 'zzz'.
    QTest::newRow("formatVersion 2 ends the reading")
        << document(R"("texts": 5, "zzz": 1)", "2")
        << QStringList{"Unknown key 'zzz'. Expected one of: " + scKnownTopLevel + ".",
                       "Vendor configuration is version 2, but this build understands only up to version 1."};
    // Keys are matched with their case. 'Product' is therefore unknown, the real section counts as
    // empty, and each of its three required values is reported as missing.
    QTest::newRow("capitalised section")
        << QByteArray(R"({"formatVersion": 1, "Product": {"name": "P", "vendor": "V", "version": "1"}})")
        << QStringList{"Unknown key 'Product'. Expected one of: " + scKnownTopLevel + ".",
                       "Missing required 'product.name'.", "Missing required 'product.vendor'.",
                       "Missing required 'product.version'."};
    QTest::newRow("capitalised product key")
        << QByteArray(R"({"formatVersion": 1, "product": {"Name": "P", "vendor": "V", "version": "1"}})")
        << QStringList{"Unknown key 'product.Name'. Expected one of: name, vendor, version.",
                       "Missing required 'product.name'."};
    // A value of the wrong type is reported and then treated as absent, so a required one gives
    // two messages, in this order.
    QTest::newRow("vendor not a string")
        << QByteArray(R"({"formatVersion": 1, "product": {"name": "P", "vendor": 42, "version": "1"}})")
        << QStringList{"Value of 'product.vendor' must be a string.", "Missing required 'product.vendor'."};
    // An empty string has the right type but counts as missing, so a single message is expected.
    QTest::newRow("empty product name")
        << QByteArray(R"({"formatVersion": 1, "product": {"name": "", "vendor": "V", "version": "1"}})")
        << QStringList{"Missing required 'product.name'."};
    QTest::newRow("section not an object") << document(R"("texts": [1])")
        << QStringList{"Value of 'texts' must be an object."};
    // A JSON null is not the same as leaving the key out: it is reported as a value of the wrong
    // type.
    QTest::newRow("texts: wrong key and null")
        << document(R"("texts": {"WindowTitle": "x", "launchLabel": null})")
        << QStringList{"Unknown key 'texts.WindowTitle'. Expected one of: windowTitle, welcomeSubtitle, "
                       "targetDirPrompt, storageHint, licenseSubtitle, installingTitle, finishedTitle, "
                       "finishedMessage, launchLabel.",
                       "Value of 'texts.launchLabel' must be a string."};
    QTest::newRow("asset exactly at the limit") << document(R"("assets": {"icon": "exact.png"})")
                                                << QStringList();
    QTest::newRow("asset one byte over") << document(R"("assets": {"headerIcon": "over.png"})")
        << QStringList{"File referenced by 'assets.headerIcon' is larger than the 1048576 byte limit: " + at("over.png")};
    // A catalog has its own, larger limit of 8388608 bytes, eight times that of the other assets.
    // The bundle icon and the icon name are given as well because a catalog without them would add
    // two more messages.
    QTest::newRow("catalog exactly at its limit")
        << document(R"("assets": {"bundleIconCatalog": "exact.car", "bundleIcon": "App.icns"}, "output": {"bundleIconName": "AppIcon"})")
        << QStringList();
    QTest::newRow("catalog over its limit")
        << document(R"("assets": {"bundleIconCatalog": "over.car", "bundleIcon": "App.icns"}, "output": {"bundleIconName": "AppIcon"})")
        << QStringList{"File referenced by 'assets.bundleIconCatalog' is larger than the 8388608 byte limit: " + at("over.car")};
    // The message shows the path resolved against the base folder, not the relative text of the
    // document.
    QTest::newRow("asset missing") << document(R"("assets": {"icon": "sub/none.png"})")
        << QStringList{"File referenced by 'assets.icon' does not exist: " + at("sub/none.png")};
    QTest::newRow("asset is a folder") << document(R"("assets": {"icon": "folder.png"})")
        << QStringList{"Path referenced by 'assets.icon' is not a file: " + at("folder.png")};
    QTest::newRow("asset not a string") << document(R"("assets": {"icon": 5, "Icon": "x"})")
        << QStringList{"Unknown key 'assets.Icon'. Expected one of: icon, headerIcon, bundleIcon, executableIcon, bundleIconCatalog.",
                       "Value of 'assets.icon' must be a string."};
    QTest::newRow("bundle icon suffix") << document(R"("assets": {"bundleIcon": "App.png"})")
        << QStringList{"File referenced by 'assets.bundleIcon' must be an .icns file: " + at("App.png")};
    // The suffix is compared without regard to case, so .ICNS passes where .png does not.
    QTest::newRow("bundle icon suffix in capitals") << document(R"("assets": {"bundleIcon": "Upper.ICNS"})")
                                                    << QStringList();
    QTest::newRow("executable icon suffix") << document(R"("assets": {"executableIcon": "icon.png"})")
        << QStringList{"File referenced by 'assets.executableIcon' must be an .ico file: " + at("icon.png")};
    QTest::newRow("catalog suffix")
        << document(R"("assets": {"bundleIconCatalog": "catalog.bin", "bundleIcon": "App.icns"}, "output": {"bundleIconName": "AppIcon"})")
        << QStringList{"File referenced by 'assets.bundleIconCatalog' must be a .car file: " + at("catalog.bin")};
    QTest::newRow("catalog signature")
        << document(R"("assets": {"bundleIconCatalog": "bad.car", "bundleIcon": "App.icns"}, "output": {"bundleIconName": "AppIcon"})")
        << QStringList{"File referenced by 'assets.bundleIconCatalog' is not a compiled asset catalog: " + at("bad.car")};
    // A file too short to hold the signature gets the same message as one with wrong bytes, not a
    // separate read error.
    QTest::newRow("catalog shorter than its signature")
        << document(R"("assets": {"bundleIconCatalog": "short.car", "bundleIcon": "App.icns"}, "output": {"bundleIconName": "AppIcon"})")
        << QStringList{"File referenced by 'assets.bundleIconCatalog' is not a compiled asset catalog: " + at("short.car")};
    // The number 7 is reported for its type and then counts as no name, so the catalog also lacks
    // its name. With the missing bundle icon that makes three messages.
    QTest::newRow("catalog without icon name and bundle icon")
        << document(R"("assets": {"bundleIconCatalog": "Assets.car"}, "output": {"bundleIconName": 7})")
        << QStringList{"Value of 'output.bundleIconName' must be a string.",
                       "'assets.bundleIconCatalog' requires 'output.bundleIconName' to name the icon in the catalog.",
                       "'assets.bundleIconCatalog' requires 'assets.bundleIcon' for macOS versions that do not read the catalog."};
    QTest::newRow("icon name without catalog") << document(R"("output": {"bundleIconName": "AppIcon"})")
        << QStringList{"'output.bundleIconName' requires 'assets.bundleIconCatalog'."};
    QTest::newRow("icon name with a separator") << document(R"("output": {"bundleIconName": "a\\b"})")
        << QStringList{"Value of 'output.bundleIconName' must not contain path separators: a\\b",
                       "'output.bundleIconName' requires 'assets.bundleIconCatalog'."};
    // Strict reading is for files on disk and refuses an embedded path. Relaxed reading accepts
    // one, as relaxedDropsBadValuesAndWarns() checks.
    QTest::newRow("embedded asset path") << document(R"("assets": {"icon": "installer://config/icon.png"})")
        << QStringList{"Value of 'assets.icon' must name a file, not an embedded resource: installer://config/icon.png"};
    QTest::newRow("bundle identifier with an underscore")
        << document(R"("output": {"bundleIdentifier": "com.acme_app"})")
        << QStringList{"Value of 'output.bundleIdentifier' contains characters not allowed in a bundle identifier: com.acme_app"};
    // Letters of both cases, digits, hyphens and dots are allowed; the row above shows that an
    // underscore is not.
    QTest::newRow("bundle identifier allowed") << document(R"("output": {"bundleIdentifier": "com.Acme-1.app"})")
                                               << QStringList();
    QTest::newRow("installer name ..") << document(R"("output": {"installerName": ".."})")
        << QStringList{"Value of 'output.installerName' is not usable as a file name: .."};
    QTest::newRow("installer name .") << document(R"("output": {"installerName": "."})")
        << QStringList{"Value of 'output.installerName' is not usable as a file name: ."};
    QTest::newRow("installer name with a colon") << document(R"("output": {"installerName": "a:b"})")
        << QStringList{"Value of 'output.installerName' is not usable as a file name: a:b"};
    // The unknown key is reported first although 'x' comes after 'installerName' in the document
    // and in the alphabet: the keys of a section are checked before its values.
    QTest::newRow("installer name with a slash") << document(R"("output": {"installerName": "a/b", "x": 1})")
        << QStringList{"Unknown key 'output.x'. Expected one of: installerName, bundleIdentifier, bundleIconName.",
                       "Value of 'output.installerName' is not usable as a file name: a/b"};
    // Only the two special folder names "." and ".." are refused for their dots; three dots are an
    // ordinary file name.
    QTest::newRow("installer name ...") << document(R"("output": {"installerName": "..."})") << QStringList();
    // The tilde is shell notation and is not expanded here, so the path counts as relative. A home
    // folder has to be written as @HomeDir@, as in a row below.
    QTest::newRow("target with a tilde") << document(R"("install": {"defaultTargetDir": "~/x"})")
        << QStringList{"Value of 'install.defaultTargetDir' must be an absolute path or start with @HomeDir@: ~/x"};
    QTest::newRow("relative target") << document(R"("install": {"defaultTargetDir": "Apps/Tool"})")
        << QStringList{"Value of 'install.defaultTargetDir' must be an absolute path or start with @HomeDir@: Apps/Tool"};
    QTest::newRow("home target") << document(R"("install": {"defaultTargetDir": "@HomeDir@/Apps"})")
                                 << QStringList();
    // The string "false" is not converted to a flag; only a JSON true or false will do.
    QTest::newRow("flag as a string") << document(R"("install": {"bundleServiceTools": "false", "Extra": 1})")
        << QStringList{"Unknown key 'install.Extra'. Expected one of: defaultTargetDir, bundleServiceTools.",
                       "Value of 'install.bundleServiceTools' must be true or false."};
}

void TestVendorConfig::strictMessages()
{
    QFETCH(QByteArray, json);
    QFETCH(QStringList, messages);
    QStringList errors;
    const std::optional<VendorConfig> config = parse(json, VendorConfig::Strict, &errors);
    // Comparing whole lists fixes the wording, the number and the order of the messages, so an
    // extra one fails the row too.
    QCOMPARE(errors, messages);
    // In strict mode a single message is enough to leave no configuration, and without messages
    // there must be one.
    QCOMPARE(config.has_value(), messages.isEmpty());
    // No list: still no configuration, and nothing is logged.
    QCOMPARE(parse(json, VendorConfig::Strict, nullptr).has_value(), messages.isEmpty());
}

// Relaxed reading keeps what it can: a bad value is dropped with a warning, and its accessor falls
// back to a default or to an empty value.
void TestVendorConfig::relaxedDropsBadValuesAndWarns()
{
    // Mixes good and bad values in each section, so the checks below can show that a bad one does
    // not take its neighbours with it. The embedded bundle icon is expected to pass without a
    // warning.
    const QByteArray json = R"({"formatVersion": 1, "product": {"name": "Tool", "vendor": 42, "version": "3"}, "texts": {"windowTitle": "Welcome to %1", "finishedTitle": null}, "assets": {"icon": "over.png", "headerIcon": "icon.png", "bundleIcon": "installer://config/b.icns"}, "output": {"bundleIdentifier": "a_b", "installerName": "..", "bundleIconName": "Icon"}, "install": {"bundleServiceTools": "false", "defaultTargetDir": "~/x"}})";
    const QString over = QDir::toNativeSeparators(path(QStringLiteral("over.png")));
    const QStringList warnings{
        "Value of 'product.vendor' must be a string.",
        "Missing required 'product.vendor'.",
        "Value of 'texts.finishedTitle' must be a string.",
        "File referenced by 'assets.icon' is larger than the 1048576 byte limit: " + over,
        "Value of 'output.bundleIdentifier' contains characters not allowed in a bundle identifier: a_b",
        "'output.bundleIconName' requires 'assets.bundleIconCatalog'.",
        "Value of 'output.installerName' is not usable as a file name: ..",
        "Value of 'install.bundleServiceTools' must be true or false.",
        "Value of 'install.defaultTargetDir' must be an absolute path or start with @HomeDir@: ~/x",
    };
    // Has to come before the parsing. Qt Test fails a function when an announced message does not
    // arrive, so this loop demands each warning as well as hiding it. The order of arrival is not
    // checked.
    for (const QString &warning : warnings)
        QTest::ignoreMessage(QtWarningMsg, qPrintable("Vendor configuration: " + warning));
    QStringList errors;
    const std::optional<VendorConfig> config = parse(json, VendorConfig::Relaxed, &errors);
    // In this mode the messages go to the log, and the caller's list stays empty even when one is
    // passed.
    QVERIFY(errors.isEmpty());
    QVERIFY(config);
    QCOMPARE(config->productName(), QStringLiteral("Tool"));
    // The vendor is required, yet in relaxed mode its absence costs a warning and not the
    // configuration.
    QCOMPARE(config->vendorName(), QString());
    // The %1 is the vendor's own text and must come back literally, not be filled in as a
    // placeholder.
    QCOMPARE(config->text(VendorConfig::WindowTitle), QStringLiteral("Welcome to %1"));
    // The null title was dropped, so the default built from the product name "Tool" takes its
    // place.
    QCOMPARE(config->text(VendorConfig::FinishedTitle), QStringLiteral("Tool installed"));
    QCOMPARE(config->assetPath(VendorConfig::Icon), QString());
    QCOMPARE(config->assetPath(VendorConfig::HeaderIcon), path(QStringLiteral("icon.png")));
    QCOMPARE(config->assetPath(VendorConfig::BundleIcon), QStringLiteral("installer://config/b.icns"));
    // With both "a_b" and ".." dropped, the identifier and the installer name are derived again
    // from the product name: "Tool" gives "ToolInstaller".
    QCOMPARE(config->bundleIdentifier(), VendorConfig::bundleIdentifierPrefix() + "ToolInstaller");
    QCOMPARE(config->installerName(), QStringLiteral("ToolInstaller"));
    // A name without a catalog is warned about but kept, unlike the values that are wrong in
    // themselves.
    QCOMPARE(config->bundleIconName(), QStringLiteral("Icon"));
    // The refused string "false" must not switch the tools off: the flag keeps its default, true.
    QVERIFY(config->bundleServiceTools());
    QCOMPARE(config->defaultTargetDir(), QString());

    // Only a bad format version or an empty product name leaves nothing.
    QTest::ignoreMessage(QtWarningMsg, "Vendor configuration: Vendor configuration is version 2, "
                                       "but this build understands only up to version 1.");
    QVERIFY(!parse(document({}, "2"), VendorConfig::Relaxed, nullptr));
    QTest::ignoreMessage(QtWarningMsg, "Vendor configuration: Missing required 'product.name'.");
    QVERIFY(!parse(R"({"formatVersion": 1, "product": {"vendor": "V", "version": "1"}})",
                   VendorConfig::Relaxed, nullptr));
}

// Covers what can go wrong before the content is judged: the file cannot be opened, is not JSON,
// or is JSON of the wrong kind. fromFile() is used directly, as parse() aborts on broken JSON.
void TestVendorConfig::fileFailures()
{
    QStringList errors;
    const QString missing = path(QStringLiteral("missing.json"));
    QVERIFY(!VendorConfig::fromFile(missing, VendorConfig::Strict, &errors));
    QCOMPARE(errors, QStringList{"Cannot open vendor configuration '" + missing + "': No such file or directory"});

    const QString broken = path(QStringLiteral("broken.json"));
    writeFile(broken, "{\"formatVersion\": 1,");
    errors.clear();
    QVERIFY(!VendorConfig::fromFile(broken, VendorConfig::Strict, &errors));
    QCOMPARE(errors.size(), 1);
    // Just the start is compared, because the reason at the end is the JSON parser's own text.
    QVERIFY2(errors.first().startsWith("Cannot parse vendor configuration '" + broken + "' at offset "),
             qPrintable(errors.first()));

    // A folder name that holds "%" is shown as it is.
    QDir(m_dir.path()).mkdir(QStringLiteral("100%2done"));
    // If the path were put into the message first and the offset by a later arg() call, the "%2"
    // in the folder name could be taken for a placeholder and replaced.
    const QString percent = path(QStringLiteral("100%2done/vendorconfig.json"));
    writeFile(percent, "{\"formatVersion\": 1,");
    errors.clear();
    QVERIFY(!VendorConfig::fromFile(percent, VendorConfig::Strict, &errors));
    QCOMPARE(errors.size(), 1);
    // The text written above is 20 bytes long and stops after the comma, so the parser fails at
    // its end, at offset 20.
    QVERIFY2(errors.first().startsWith("Cannot parse vendor configuration '" + percent + "' at offset 20: "),
             qPrintable(errors.first()));

    // This is valid JSON, so it passes the parser and must be refused for not being an object,
    // with a message of its own.
    const QString array = path(QStringLiteral("array.json"));
    writeFile(array, "[1, 2]");
    errors.clear();
    QVERIFY(!VendorConfig::fromFile(array, VendorConfig::Strict, &errors));
    QCOMPARE(errors, QStringList{"Vendor configuration '" + array + "' must contain a JSON object."});

    // Relative asset paths are taken against the file's own folder.
    QDir(m_dir.path()).mkdir(QStringLiteral("elsewhere"));
    const QString nested = path(QStringLiteral("elsewhere/vendorconfig.json"));
    writeFile(nested, document(R"("assets": {"icon": "../icon.png"})"));
    errors.clear();
    const auto config = VendorConfig::fromFile(nested, VendorConfig::Strict, &errors);
    QVERIFY2(config, qPrintable(errors.join(u'\n')));
    // "../icon.png" seen from "elsewhere" is the icon in the test folder, and the stored path is
    // expected without the "..".
    QCOMPARE(config->assetPath(VendorConfig::Icon), path(QStringLiteral("icon.png")));
}

// A catalog that exists but cannot be read must be refused like one without the signature.
// Permissions depend on the user a process runs as, and the owner of the file could read it, so
// the check runs in a child as another user.
void TestVendorConfig::unreadableCatalogAsNobody()
{
    // The folder and the configuration are open to uid 65534; the catalog is not.
    QVERIFY(QFile::setPermissions(m_dir.path(), QFile::permissions(m_dir.path()) | QFile::ExeOther | QFile::ReadOther));
    const QString sealed = path(QStringLiteral("sealed.car"));
    // The content is a valid signature, so the missing right to read it is the one reason left for
    // a refusal.
    writeFile(sealed, "BOMStore");
    QVERIFY(QFile::setPermissions(sealed, QFile::ReadOwner | QFile::WriteOwner));
    const QString config = path(QStringLiteral("sealed.json"));
    writeFile(config, document(R"("assets": {"bundleIconCatalog": "sealed.car", "bundleIcon": "App.icns"}, "output": {"bundleIconName": "AppIcon"})"));
    QFile::setPermissions(config, QFile::ReadOwner | QFile::ReadOther | QFile::ReadGroup);
    // "strict" is the name under which strictChild() is registered at the end, and the path
    // becomes its first argument.
    const Instora::Test::ChildResult result = Instora::Test::runChild(
        QStringLiteral("strict"), {config}, Instora::Test::ChildOptions::nobody());
    QCOMPARE(result.exitCode, 1);
    // Trimming removes the line end that the child printed. The comparison covers the whole
    // output, so a second message would fail it.
    QCOMPARE(result.out.trimmed(),
             ("File referenced by 'assets.bundleIconCatalog' is not a compiled asset catalog: " + sealed).toUtf8());
}

// Checks the values the accessors derive when the document leaves them out, the cleaning of names
// and paths, and equality.
void TestVendorConfig::accessors()
{
    const VendorConfig defaults = VendorConfig::defaults();
    QCOMPARE(defaults.text(VendorConfig::WindowTitle), QStringLiteral("Orvo Workbench Installation"));
    QCOMPARE(defaults.text(VendorConfig::StorageHint),
             QStringLiteral("A typical installation requires 1GB of storage space."));
    QCOMPARE(defaults.installerName(), QStringLiteral("OrvoSoftwareManagementServiceInstaller"));
    QCOMPARE(defaults.bundleIdentifier(),
             VendorConfig::bundleIdentifierPrefix() + "OrvoSoftwareManagementServiceInstaller");
    QVERIFY(VendorConfig::bundleIdentifierPrefix().endsWith(u'.'));
    QVERIFY(defaults.bundleServiceTools());
    // The built-in defaults describe a real product, whereas a default-constructed configuration
    // is a different, emptier value. Both still have the service tools switched on.
    QVERIFY(defaults != VendorConfig());
    QVERIFY(VendorConfig().bundleServiceTools());

    // Reads a document with the given product name and, unless it is empty, an installer name.
    // Both are pasted in unescaped, so they must be valid inside a JSON string.
    const auto named = [&](const QByteArray &product, const QByteArray &output = {}) {
        QByteArray json = "{\"formatVersion\": 1, \"product\": {\"name\": \"" + product
            + "\", \"vendor\": \"V\", \"version\": \"1\"}";
        if (!output.isEmpty())
            json += ", \"output\": {\"installerName\": \"" + output + "\"}";
        QStringList errors;
        const auto config = parse(json + "}", VendorConfig::Strict, &errors);
        // If a fixture is refused, an empty configuration takes its place, and the comparison
        // below reports the difference instead of reading an empty optional.
        return config.value_or(VendorConfig());
    };
    // Spaces and dots are left out of the derived name: "Acme Studio 2.0" becomes "AcmeStudio20",
    // then "Installer" is added.
    QCOMPARE(named("Acme Studio 2.0").installerName(), QStringLiteral("AcmeStudio20Installer"));
    // A storage hint has no general default: the one of the built-in product must not appear for
    // another vendor's product.
    QCOMPARE(named("Acme Studio 2.0").text(VendorConfig::StorageHint), QString());
    QCOMPARE(named("Acme Studio 2.0").text(VendorConfig::LaunchLabel), QStringLiteral("Open Acme Studio 2.0"));
    // Nothing of this name survives the cleaning, so the added word alone is the file name, which
    // is therefore not empty.
    QCOMPARE(named("!!! ...").installerName(), QStringLiteral("Installer"));
    QCOMPARE(named("!!! ...").bundleIdentifier(), VendorConfig::bundleIdentifierPrefix() + "Installer");
    // A given installer name gets no added word. For the identifier the space inside becomes a
    // hyphen, while the "!" at the end leaves nothing behind: "My App!" gives "My-App".
    QCOMPARE(named("P", "My App!").bundleIdentifier(), VendorConfig::bundleIdentifierPrefix() + "My-App");
    // With no usable character left, the identifier is the bare prefix, which ends with a dot.
    QCOMPARE(named("P", "___").bundleIdentifier(), VendorConfig::bundleIdentifierPrefix());
    QCOMPARE(named("Études b_c").installerName(), QStringLiteral("Étudesb_cInstaller"));
    // The file name above keeps the accented letter and the underscore, but the identifier's
    // character set is narrower: "É" at the start is lost and "_" becomes a hyphen.
    QCOMPARE(named("Études b_c").bundleIdentifier(), VendorConfig::bundleIdentifierPrefix() + "tudesb-cInstaller");

    // Dereferences the result directly, so it may be called only with a folder that strict reading
    // accepts.
    const auto target = [&](const QByteArray &dir) {
        QStringList errors;
        return parse(document("\"install\": {\"defaultTargetDir\": \"" + dir + "\"}"), VendorConfig::Strict, &errors)
            ->defaultTargetDir();
    };
    // The placeholder is replaced by the home folder and the path is then cleaned: "Apps/.."
    // cancels out and the final slash goes.
    QCOMPARE(target("@HomeDir@/Apps/../Tools/"), QDir::homePath() + "/Tools");
    // Here the word does not start the path. As an ordinary folder name it is taken back by the
    // ".." after it, which leaves /opt/x.
    QCOMPARE(target("/opt/@homedir@/../x/"), QStringLiteral("/opt/x"));

    // Equality ignores the order in which texts were inserted.
    QStringList errors;
    const auto one = parse(document(R"("texts": {"launchLabel": "L", "finishedTitle": "F"})"), VendorConfig::Strict, &errors);
    const auto two = parse(document(R"("texts": {"finishedTitle": "F", "launchLabel": "L"})"), VendorConfig::Strict, &errors);
    QVERIFY(one && two);
    QVERIFY(*one == *two);
    // Goes through the meta type, as generic Qt code such as QVariant does. It returns false for a
    // type without a known comparison, so this also checks that one is available there.
    QVERIFY(QMetaType::fromType<VendorConfig>().equals(&*one, &*two));
}

// Writes a configuration that uses every section and reads it back strictly, so the written form
// has to satisfy all the checks of a document by hand.
void TestVendorConfig::jsonRoundTrip()
{
    const QByteArray json = document(R"( "texts": {"windowTitle": "Install %1", "storageHint": "Some space", "launchLabel": ""}, "assets": {"icon": "icon.png", "bundleIcon": "App.icns", "executableIcon": "app.ico", "bundleIconCatalog": "Assets.car", "headerIcon": ""}, "output": {"installerName": "AcmeSetup", "bundleIdentifier": "com.acme.setup", "bundleIconName": "AppIcon"}, "install": {"defaultTargetDir": "@HomeDir@/Acme", "bundleServiceTools": false})");
    QStringList errors;
    const auto config = parse(json, VendorConfig::Strict, &errors);
    QVERIFY2(config, qPrintable(errors.join(u'\n')));
    const QJsonObject written = config->toJson();
    QCOMPARE(written.value("formatVersion").toInt(), 1);
    // An empty text counts as not set: it is accepted on reading and not written, and the copy
    // read back still equals the original.
    QVERIFY(!written.value("texts").toObject().contains("launchLabel"));
    // False differs from the default, so it must be written; left out, it would come back as true.
    QCOMPARE(written.value("install").toObject().value("bundleServiceTools"), QJsonValue(false));
    const auto back = VendorConfig::fromJson(written, QDir(m_dir.path()), VendorConfig::Strict, &errors);
    QVERIFY2(back, qPrintable(errors.join(u'\n')));
    QVERIFY(*back == *config);

    // A bare configuration writes only what it stores.
    const auto bare = parse(document(), VendorConfig::Strict, &errors);
    QVERIFY(bare);
    // The exact text can be compared because QJsonObject keeps its keys sorted. Defaults such as
    // the service tools flag must not appear in it, though the accessors still answer with them.
    QCOMPARE(QJsonDocument(bare->toJson()).toJson(QJsonDocument::Compact),
             QByteArray(R"({"formatVersion":1,"product":{"name":"Acme Studio","vendor":"Acme","version":"2.0"}})"));
    QVERIFY(bare->bundleServiceTools());
    QVERIFY(bare->assetPath(VendorConfig::Icon).isEmpty());
}

// Packing gives the files to copy under their embedded names, the configuration rewritten to point
// to them, and the names a builder needs beside it.
void TestVendorConfig::embedPayload()
{
    // The suffix in capitals shows that the embedded name is made of the asset's key and the
    // file's own suffix, unchanged: "Logo.PNG" becomes "icon.PNG".
    writeFile(path(QStringLiteral("Logo.PNG")), "logo");
    const QString icon = path(QStringLiteral("Logo.PNG"));
    const QString bundleIcon = path(QStringLiteral("App.icns"));
    QTest::ignoreMessage(QtWarningMsg, "Vendor configuration: 'output.bundleIconName' requires 'assets.bundleIconCatalog'.");
    // Relaxed mode is needed for this fixture: strict reading would refuse both the embedded
    // header icon and the icon name without a catalog.
    const auto config = parse(document(R"("assets": {"icon": "Logo.PNG", "bundleIcon": "App.icns", "headerIcon": "installer://config/header.png"}, "output": {"bundleIconName": "AppIcon"})"),
                              VendorConfig::Relaxed, nullptr);
    QVERIFY(config);
    const Instora::Core::VendorConfigPayload payload = config->embedPayload();
    // Maps embedded name to source file. The header icon is missing here because its path is
    // already an embedded one, so there is no file to copy.
    QCOMPARE(payload.assetFiles, (QHash<QString, QString>{{"icon.PNG", icon}, {"bundleIcon.icns", bundleIcon}}));
    const QJsonObject embedded = QJsonDocument::fromJson(payload.configJson).object();
    QVERIFY(payload.configJson.contains("\n    ")); // indented
    const QJsonObject assets = embedded.value("assets").toObject();
    QCOMPARE(assets.value("icon").toString(), QStringLiteral("installer://config/icon.PNG"));
    QCOMPARE(assets.value("bundleIcon").toString(), QStringLiteral("installer://config/bundleIcon.icns"));
    QCOMPARE(assets.value("headerIcon").toString(), QStringLiteral("installer://config/header.png"));
    QCOMPARE(payload.bundleIconResource, QStringLiteral("bundleIcon.icns"));
    QCOMPARE(payload.executableIconResource, QString());
    QCOMPARE(payload.iconCatalogResource, QString());
    QCOMPARE(payload.bundleIconName, QString()); // no catalog, so no icon name
    QCOMPARE(payload.productName, QStringLiteral("Acme Studio"));
    // The payload carries the derived identifier, while the embedded JSON below must not contain
    // it, since the document did not set one.
    QCOMPARE(payload.bundleIdentifier, VendorConfig::bundleIdentifierPrefix() + "AcmeStudioInstaller");
    // The stored name stays in the embedded configuration even though the payload's own field is
    // empty for lack of a catalog.
    QCOMPARE(embedded.value("output").toObject().value("bundleIconName").toString(), QStringLiteral("AppIcon"));
    QVERIFY(!embedded.value("output").toObject().contains("bundleIdentifier"));
    // The configuration itself is unchanged.
    QCOMPARE(config->assetPath(VendorConfig::Icon), icon);

    // Without a suffix the name is the bare key, with no dot at its end.
    QCOMPARE(VendorConfig::embeddedAssetName(VendorConfig::ExecutableIcon, QString()), QStringLiteral("executableIcon"));
    QCOMPARE(VendorConfig::embeddedAssetPath(VendorConfig::BundleIconCatalog, "car"),
             QStringLiteral("installer://config/bundleIconCatalog.car"));

    QStringList errors;
    const auto withCatalog = parse(document(R"("assets": {"bundleIconCatalog": "Assets.car", "bundleIcon": "App.icns", "executableIcon": "app.ico"}, "output": {"bundleIconName": "AppIcon"})"),
                                   VendorConfig::Strict, &errors);
    QVERIFY2(withCatalog, qPrintable(errors.join(u'\n')));
    const auto catalogPayload = withCatalog->embedPayload();
    QCOMPARE(catalogPayload.iconCatalogResource, QStringLiteral("bundleIconCatalog.car"));
    QCOMPARE(catalogPayload.executableIconResource, QStringLiteral("executableIcon.ico"));
    // The counterpart to the empty name above: with a catalog present, the icon name is passed on.
    QCOMPARE(catalogPayload.bundleIconName, QStringLiteral("AppIcon"));
}

// Asset bytes are read from the file at each call, so a file that disappears after parsing shows
// up as a warning and empty data.
void TestVendorConfig::assetData()
{
    QStringList errors;
    const auto config = parse(document(R"("assets": {"icon": "icon.png"})"), VendorConfig::Strict, &errors);
    QVERIFY(config);
    QCOMPARE(config->assetData(VendorConfig::Icon), QByteArray(100, 'i'));
    QCOMPARE(config->assetData(VendorConfig::HeaderIcon), QByteArray()); // nothing logged

    // The first call has already returned the content, so an empty result after the removal shows
    // that the bytes are not kept in the configuration.
    QVERIFY(QFile::remove(path(QStringLiteral("icon.png"))));
    // The text has to match the log exactly, including the space before the colon.
    QTest::ignoreMessage(QtWarningMsg, qPrintable("Cannot read vendor asset " + path(QStringLiteral("icon.png"))
                                                  + " : No such file or directory"));
    QCOMPARE(config->assetData(VendorConfig::Icon), QByteArray());
    // Puts the shared fixture back as initTestCase() made it, for whatever uses the folder after
    // this.
    writeFile(path(QStringLiteral("icon.png")), QByteArray(100, 'i'));
}

#endif

// Reads a configuration file strictly and prints the messages, one a line.
static int strictChild(const QStringList &args)
{
    QStringList errors;
    const auto config = VendorConfig::fromFile(args.value(0), VendorConfig::Strict, &errors);
    for (const QString &error : errors)
        Instora::Test::printLine(error.toUtf8());
    // The exit code tells the parent whether a configuration came out, separately from the printed
    // messages: 1 stands for none.
    return config ? 0 : 1;
}

// The name has to match the one given to runChild() in unreadableCatalogAsNobody().
INSTORA_TEST_MAIN(TestVendorConfig, {QStringLiteral("strict"), strictChild})
#include "tst_vendorconfig.moc"
