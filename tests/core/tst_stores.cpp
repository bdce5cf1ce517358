/*
 * Tests the settings store, the writer of its INI text and the replacement of placeholders in
 * strings. Most store tests write or omit a file, load it, set values and save, then read the
 * result with a second store, so that it comes from the disk and not from memory. Failure tests
 * check three things together: the returned result, the message logged and what is left on the
 * disk. The INI writer is compared with real QSettings output for fixed and random values.
 */
#include "core/initext.h"
#include "core/keptfile.h"
#include "core/variablestore.h"
#include "testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

using namespace Instora::Storage;

namespace {

// Replaces the content of an existing file, which saveKeepsWhatOthersWrote uses to change a file
// behind a loaded store.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

} // namespace

// A slot whose name ends in _data supplies the rows for the slot without that ending, so the two
// have to be renamed together.
class TestStores : public QObject
{
    Q_OBJECT

private slots:
    void transientShadowsPersistent();
    void sectionKeysRoundTrip();
    void loadAddsToExisting();
    void listValuesKeepTheirText();
    void saveWithoutLoadFails();
    void garbageIniFails();
    void saveToUnwritablePathFails();
    void damagedFileIsKeptOrRefused_data();
    void damagedFileIsKeptOrRefused();
    void saveKeepsWhatOthersWrote();
    void valueThatWouldMakeTheFileUnreadableIsRefused();
    void lockThatIsNoFile_data();
    void lockThatIsNoFile();
    void iniTextIsWhatQSettingsWrites_data();
    void iniTextIsWhatQSettingsWrites();
    void replaceVariables_data();
    void replaceVariables();
    void replaceVariablesInList();
};

void TestStores::transientShadowsPersistent()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("settings.ini");
    SettingsStore store;
    QVERIFY(store.load(path)); // missing file: no error, nothing loaded
    QVERIFY(store.values().isEmpty());

    // No third argument means transient. The persistent value is set afterwards and still does not
    // show, so the kind of value decides and not the order of the calls.
    store.setValue("key", "a");
    store.setValue("key", "b", SettingsStore::Persistent);
    QCOMPARE(store.value("key"), QString("a"));
    QCOMPARE(store.values().value("key"), QString("a"));
    store.setValue("empty", "p", SettingsStore::Persistent);
    store.setValue("empty", "", SettingsStore::Transient);
    QCOMPARE(store.value("empty", "default"), QString()); // an empty transient value still shadows
    store.setValue("other", "x", SettingsStore::Persistence(7)); // anything but 1 is transient
    QVERIFY(store.contains("other"));
    QCOMPARE(store.value("missing", "default"), QString("default"));
    QVERIFY(!store.contains("missing"));
    // Saving goes to the path given to load, although there was no file when load was called.
    QVERIFY(store.save());

    SettingsStore reread;
    QVERIFY(reread.load(path));
    QCOMPARE(reread.value("key"), QString("b")); // the persistent value reached the file
    QCOMPARE(reread.value("empty"), QString("p"));
    QVERIFY(!reread.contains("other"));
}

void TestStores::sectionKeysRoundTrip()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("s.ini");
    // A key above the first section keeps its plain name; one inside a section is addressed as
    // section/key.
    QVERIFY(writeFile(path, "top=1\n[section]\nkey=value with spaces\n"));
    SettingsStore store;
    QVERIFY(store.load(path));
    QCOMPARE(store.value("section/key"), QString("value with spaces"));
    QCOMPARE(store.value("top"), QString("1"));
    store.setValue("section/key", "changed", SettingsStore::Persistent);
    store.setValue("section/new", "n", SettingsStore::Persistent);
    QVERIFY(store.save());
    const QByteArray text = Instora::Test::readFile(path);
    // Checks the raw text as one block: the old line is replaced, not repeated, and the new key
    // joins the existing section.
    QVERIFY2(text.contains("[section]\nkey=changed\nnew=n\n"), text.constData());
}

void TestStores::loadAddsToExisting()
{
    QTemporaryDir dir;
    const QString first = dir.filePath("first.ini");
    const QString second = dir.filePath("second.ini");
    // Both files have b, to show which of them wins: values of a later load replace those of an
    // earlier one, and the other keys stay.
    QVERIFY(writeFile(first, "a=1\nb=1\n"));
    QVERIFY(writeFile(second, "b=2\nc=2\n"));
    SettingsStore store;
    QVERIFY(store.load(first));
    QVERIFY(store.load(second));
    QCOMPARE(store.value("a"), QString("1"));
    QCOMPARE(store.value("b"), QString("2"));
    QCOMPARE(store.value("c"), QString("2"));
    QVERIFY(store.save()); // goes to the second file
    SettingsStore reread;
    QVERIFY(reread.load(second));
    // This key was only in the first file, so the save wrote the merged values and not just those
    // loaded last.
    QCOMPARE(reread.value("a"), QString("1"));
}

void TestStores::listValuesKeepTheirText()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("l.ini");
    // QSettings would read an unquoted comma as a list of two strings. The store has to hand back
    // the text as written, and a save must not change what the next load gives.
    QVERIFY(writeFile(path, "list=a,b\n"));
    SettingsStore store;
    QVERIFY(store.load(path));
    QCOMPARE(store.value("list"), QString("a,b"));
    QVERIFY(store.save());
    SettingsStore reread;
    QVERIFY(reread.load(path));
    QCOMPARE(reread.value("list"), QString("a,b"));
}

void TestStores::saveWithoutLoadFails()
{
    SettingsStore store;
    store.setValue("k", "v", SettingsStore::Persistent);
    // An expected message is announced before the call. If it does not come, the test fails, so
    // this checks the wording too.
    QTest::ignoreMessage(QtWarningMsg, "Cannot save settings: no file path set");
    QVERIFY(!store.save());
    QCOMPARE(store.value("k"), QString("v"));
}

void TestStores::garbageIniFails()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("bad.ini");
    // The section header has no closing bracket, which makes the whole file invalid even though
    // the second line is well formed.
    QVERIFY(writeFile(path, "[unterminated\nkey=value\n"));
    SettingsStore store;
    store.setValue("kept", "1", SettingsStore::Persistent);
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression("^Cannot load settings from .*/bad.ini: it is not a valid INI file.$"));
    QVERIFY(!store.load(path));
    // A failed load still sets the path and leaves the values set earlier in place.
    QCOMPARE(store.filePath(), path);
    QCOMPARE(store.value("kept"), QString("1"));
}

void TestStores::saveToUnwritablePathFails()
{
    QTemporaryDir dir;
    // A regular file where the folder should be: even root cannot write below it.
    QVERIFY(writeFile(dir.filePath("file"), "x"));
    const QString path = dir.filePath("file/settings.ini");
    SettingsStore store;
    // A path below a regular file counts as a missing file here, so loading succeeds and the
    // trouble shows only on saving.
    QVERIFY(store.load(path));
    store.setValue("k", "v", SettingsStore::Persistent);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Cannot save settings to .*/file/settings.ini: .*/file/"
                                                          "settings.ini cannot be written: Not a directory$"));
    QVERIFY(!store.save());
}

// A settings file that cannot be used: loading says so at once (a FIFO never blocks it),
// and saving keeps a damaged regular file beside the new one, while what is no regular
// file is refused and stays as it is, a device node behind a link included.
void TestStores::damagedFileIsKeptOrRefused_data()
{
    // Either a word that occupyKeptFile understands or, when it begins with a bracket, the file's
    // content itself.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("kept"); // moved aside and written anew; otherwise refused
    QTest::newRow("fifo") << "fifo" << "not a regular file" << false;
    QTest::newRow("link to a device node") << "device link" << "not a regular file" << false;
    QTest::newRow("oversized") << "oversized" << "larger than the 4194304 byte limit" << true;
    QTest::newRow("not INI") << "[unterminated\n" << "it is not a valid INI file" << true;
}

void TestStores::damagedFileIsKeptOrRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QFETCH(bool, kept);
    QTemporaryDir dir;
    const QString path = dir.filePath("settings.ini");
    if (kind.startsWith('[')) {
        QVERIFY(writeFile(path, kind.toUtf8()));
    } else if (!Instora::Test::occupyKeptFile(kind, path, Instora::Core::MaxSettingsFileBytes + 1)) {
        QSKIP("cannot make the file's replacement here (a device node needs root)");
    }
    // Only regular files are read for the later comparison; reading a FIFO without a writer could
    // block the test.
    const QByteArray before = kind == "oversized" || kind.startsWith('[') ? Instora::Test::readFile(path) : QByteArray();

    SettingsStore store;
    // The path is escaped because its dots would otherwise match any character.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Cannot load settings from " + QRegularExpression::escape(path)
                                                           + ": " + QRegularExpression::escape(reason) + "\\.$"));
    QVERIFY(!store.load(path));
    QCOMPARE(store.damage(), reason);
    // After a failed load, a key that was not set is not known, so a caller can tell "could not be
    // read" from a value that is there.
    QVERIFY(!store.isKnown("k"));
    store.setValue("k", "v", SettingsStore::Persistent);
    QVERIFY(store.isKnown("k")); // set since: known, whatever the file held
    QString error;
    if (!kept) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Cannot save settings to "));
        QVERIFY(!store.save(&error));
        QVERIFY2(error.startsWith(path + " cannot be used (not a regular file)"), qPrintable(error));
        // QDir::System makes the listing include FIFOs, device nodes and broken links. One entry
        // is expected, or two when the link has its node beside it, so a refused save leaves no
        // other file in the folder.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size(),
                 kind == "device link" ? 2 : 1);
        if (kind == "device link") {
            QVERIFY(QFileInfo(path).isSymLink());
            QVERIFY(Instora::Test::isDeviceNode(Instora::Test::deviceNodeBeside(path)));
        }
        return;
    }
    // The name of the kept file ends in eight digits, a hyphen and six digits, so the test matches
    // their pattern and not a fixed value.
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression("^" + QRegularExpression::escape(path) + " cannot be used \\(.*\\): it was "
                                            "kept as .*settings.ini.damaged-\\d{8}-\\d{6}, and a new file takes its place.$"));
    QVERIFY2(store.save(&error), qPrintable(error));
    // Once the new file is written, the store no longer reports damage.
    QCOMPARE(store.damage(), QString());
    const QStringList damaged = QDir(dir.path()).entryList({"settings.ini.damaged-*"});
    QCOMPARE(damaged.size(), 1);
    // The damaged file was moved aside byte for byte, so its content can still be recovered.
    QCOMPARE(Instora::Test::readFile(dir.filePath(damaged.first())), before);
    SettingsStore reread;
    QVERIFY(reread.load(path));
    QCOMPARE(reread.value("k"), QString("v"));
}

// Another program of the product wrote a key since this store loaded the file: a save
// writes this store's values and keeps that key.
void TestStores::saveKeepsWhatOthersWrote()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("settings.ini");
    QVERIFY(writeFile(path, "mine=1\n"));
    SettingsStore store;
    QVERIFY(store.load(path));
    // Adds two keys and leaves mine at 1. The store still holds what it loaded and learns of the
    // new keys only when it saves.
    QVERIFY(writeFile(path, "mine=1\ntheirs=2\n[section]\nkey=3\n"));
    store.setValue("mine", "4", SettingsStore::Persistent);
    QVERIFY(store.save());
    SettingsStore reread;
    QVERIFY(reread.load(path));
    // The whole map is compared: mine has the store's 4, and the keys added meanwhile survive with
    // their own values.
    QCOMPARE(reread.values(), (QHash<QString, QString>{{"mine", "4"}, {"theirs", "2"}, {"section/key", "3"}}));
    // Nothing of the save is left beside the file.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{"settings.ini"});
}

// A value so large that the file would be over the cap the next load reads is refused:
// the file keeps every value it held, and the store can still save the others.
void TestStores::valueThatWouldMakeTheFileUnreadableIsRefused()
{
    QTemporaryDir dir;
    // Its folder is made by the first save, as on a first start.
    const QString path = dir.filePath("data/OrvoCompany/settings.ini");
    SettingsStore store;
    QVERIFY(store.load(path));
    store.setValue("telemetry", "true", SettingsStore::Persistent);
    store.setValue("installationPath", "/opt/x", SettingsStore::Persistent);
    QVERIFY(store.save());
    const QByteArray before = Instora::Test::readFile(path);

    // A copy takes the oversized value, so the first store keeps only the values that it has
    // already saved.
    SettingsStore changed = store;
    // 5 * 1024 * 1024 is 5242880 characters, well above the 4194304 bytes the file may hold.
    changed.setValue("note", QString(5 * 1024 * 1024, QLatin1Char('n')), SettingsStore::Persistent);
    QString error;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Cannot save settings to "));
    QVERIFY(!changed.save(&error));
    QCOMPARE(error, QStringLiteral("the settings would be larger than the 4194304 bytes the file may hold"));
    // The size has to be checked before the old file is touched, or the refusal would cost the
    // values already stored.
    QCOMPARE(Instora::Test::readFile(path), before);

    SettingsStore reread;
    QVERIFY(reread.load(path));
    QCOMPARE(reread.value("telemetry"), QString("true"));
    QCOMPARE(reread.value("installationPath"), QString("/opt/x"));
}

// Something that is no file in the place of the settings' lock file ends a save at once
// with a message naming it; the settings file stays as it was.
void TestStores::lockThatIsNoFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("fifo") << "fifo" << "something that is not a file is in its place";
    QTest::newRow("device node") << "device" << "something that is not a file is in its place";
    QTest::newRow("folder") << "folder" << "a folder is in its place";
}

void TestStores::lockThatIsNoFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = dir.filePath("settings.ini");
    QVERIFY(writeFile(path, "telemetry=true\n"));
    // The lock file is the settings path plus ".lock"; an obstacle under another name would not be
    // met by the save.
    if (!Instora::Test::occupyKeptFile(kind, path + ".lock"))
        QSKIP("cannot make the lock's replacement here (a device node needs root)");
    SettingsStore store;
    // Loading succeeds with the lock's place occupied, so only saving depends on it.
    QVERIFY(store.load(path));
    store.setValue("telemetry", "false", SettingsStore::Persistent);
    QString error;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Cannot save settings to "));
    QVERIFY(!store.save(&error));
    // Only the end is compared, since the text before it names the lock file in the temporary
    // folder.
    QVERIFY2(error.endsWith(reason), qPrintable(error));
    QCOMPARE(Instora::Test::readFile(path), QByteArray("telemetry=true\n"));
}

void TestStores::iniTextIsWhatQSettingsWrites_data()
{
    QTest::addColumn<QVariantMap>("values");
    QTest::newRow("nothing") << QVariantMap();
    QTest::newRow("general and sections, sorted") << QVariantMap{
        {"b", "2"}, {"a", "1"}, {"Z/k", "z"}, {"sec/y", "1"}, {"sec/x", "2"}, {"Sec/x", "3"}, {"a/b/c", "deep"}};
    // QSettings uses the header [General] for keys without a section, so a section really named
    // that, in any mix of case, must be written differently to stay apart from them.
    QTest::newRow("section named general") << QVariantMap{{"General/k", "v"}, {"gEnErAl/k", "w"}, {"k", "x"}};
    // QSettings writes most special characters of a key as percent codes: a space becomes %20, and
    // U+4E2D becomes %U4E2D.
    QTest::newRow("keys to escape") << QVariantMap{
        {"with space", "1"}, {"per%cent", "2"}, {QString::fromUtf8("caf\u00e9/\u00fcber"), "3"},
        {QString::fromUtf8("\u4e2d\u6587"), "4"}, {"back\\slash", "5"}, {"sec tion/k=ey", "6"}};
    // Commas, semicolons, equals signs and outer spaces need quotes, or they would be read as
    // syntax or trimmed. A leading @ is doubled, since QSettings uses it to mark typed values:
    // "@x" is written as "@@x".
    QTest::newRow("values to quote or escape") << QVariantMap{
        {"comma", "a,b"}, {"semi", "a;b"}, {"equals", "a=b"}, {"quote", "say \"hi\""}, {"back", "c:\\dir\\"},
        {"lead", " x"}, {"trail", "x "}, {"spaces", "   "}, {"empty", ""}, {"at", "@x"}, {"atat", "@@"},
        {"bytes", "@ByteArray(x)"}, {"variant", "@Variant(x)"}, {"del", QString(QChar(0x7f))}};
    QTest::newRow("values beyond ASCII") << QVariantMap{
        {"latin", QString::fromUtf8("caf\u00e9 \u00fcber")}, {"cjk", QString::fromUtf8("\u4e2d\u6587")},
        {"emoji", QString::fromUtf8("\U0001F600 \U0001F680")}, {"nbsp", QString::fromUtf8("\u00a0x\u00a0")}};
    // Also holds an integer and a string list, so the writer is tested with variants that are not
    // strings.
    QTest::newRow("values QSettings writes in a form of its own") << QVariantMap{
        {"newline", "a\nb"}, {"tab", "a\tb"}, {"nul", QString(QChar(0)) + "1"}, {"bell", "\a"},
        {"lone surrogate", QString(QChar(0xd800)) + "x"}, {"number", 5}, {"list", QStringList{"a", "b"}}};
    // Anything a user or a vendor may type, mixed at random from the characters that matter.
    const QStringList alphabet = QString::fromUtf8("a Z 0 9 _ - . / \\ % @ \" , ; = [ ] # \u00e9 \u00a0 \u4e2d \U0001F600")
                                     .split(u' ') << QStringLiteral(" ");
    // The seed is fixed, so each run builds the same rows and a failure in "random 17" can be
    // repeated.
    QRandomGenerator random(20261218);
    // Joins between 0 and most pieces. The upper bound of bounded is exclusive, hence the plus 1:
    // text(8) gives at most 8 pieces.
    const auto text = [&](int most) {
        QString s;
        for (int n = int(random.bounded(most + 1)); n > 0; --n)
            s += alphabet.at(random.bounded(alphabet.size()));
        return s;
    };
    for (int row = 0; row < 40; ++row) {
        QVariantMap values;
        // n starts between 0 and 5 and runs down to 0, so there are 1 to 6 attempts. Empty keys
        // are skipped and equal keys replace each other, so the map may end up smaller, even
        // empty.
        for (int n = int(random.bounded(6)); n >= 0; --n) {
            QString key = text(8);
            // QSettings knows a key only in its plain form: no empty parts.
            key = key.split(u'/', Qt::SkipEmptyParts).join(u'/');
            if (!key.isEmpty())
                values.insert(key, text(10));
        }
        QTest::addRow("random %d", row) << values;
    }
}

// The text of the kept settings must be what QSettings would write, byte for byte:
// other programs of the product read and write the same file.
void TestStores::iniTextIsWhatQSettingsWrites()
{
    QFETCH(QVariantMap, values);
    QTemporaryDir dir;
    const QString path = dir.filePath("expected.ini");
    {
        QSettings settings(path, QSettings::IniFormat);
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            settings.setValue(it.key(), it.value());
        // Forces the write now, so that status covers it; without the call, the text would be
        // written later and an error could go unnoticed.
        settings.sync();
        QCOMPARE(settings.status(), QSettings::NoError);
    }
    QFile expected(path);
    // With no values QSettings may write no file at all. The failed open then stands for an empty
    // text, which is what the writer has to return as well.
    const QByteArray wanted = expected.open(QIODevice::ReadOnly) ? expected.readAll() : QByteArray();
    QString error;
    const std::optional<QByteArray> text = Instora::Core::formatIniText(values, &error);
    // Must come before the optional is dereferenced; on failure it shows the writer's reason.
    QVERIFY2(text, qPrintable(error));
    QCOMPARE(*text, wanted);
}

void TestStores::replaceVariables_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("root") << "@INSTALL_ROOT@/bin" << "/opt/x/bin";
    QTest::newRow("two keys") << "@PACKAGE_ROOT@:@INSTALL_ROOT@" << "/opt/x/pkg:/opt/x";
    // The two neighbouring signs in the middle close one placeholder and open the next; they are
    // not a placeholder with an empty name.
    QTest::newRow("twice") << "@INSTALL_ROOT@@INSTALL_ROOT@" << "/opt/x/opt/x";
    QTest::newRow("case-sensitive") << "@install_root@" << "@install_root@";
    // An unknown name stays as written, signs included, rather than becoming empty.
    QTest::newRow("unknown key") << "@OTHER@/x" << "@OTHER@/x";
    QTest::newRow("no placeholder") << "plain" << "plain";
    QTest::newRow("lone at") << "a@b" << "a@b";
    QTest::newRow("empty") << "" << "";
}

void TestStores::replaceVariables()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    // Each row goes through both kinds of store, so their replacement rules cannot drift apart
    // unnoticed.
    VariableStore store;
    store.setValue("INSTALL_ROOT", "/opt/x");
    store.setValue("PACKAGE_ROOT", "/opt/x/pkg");
    QCOMPARE(store.replaceVariables(text), expected);

    SettingsStore settings; // the same over values(), transient ones included
    settings.setValue("INSTALL_ROOT", "/opt/x", SettingsStore::Persistent);
    settings.setValue("PACKAGE_ROOT", "/opt/x/pkg");
    QCOMPARE(settings.replaceVariables(text), expected);
}

void TestStores::replaceVariablesInList()
{
    VariableStore store;
    store.setValue("A", "1");
    const QStringList in{"@A@", "", "x@A@y", "@B@"};
    // Each string is replaced on its own. The empty one is kept, so the result has as many entries
    // as the input, in the same order.
    QCOMPARE(store.replaceVariables(in), (QStringList{"1", "", "x1y", "@B@"}));
}

INSTORA_TEST_MAIN(TestStores)
#include "tst_stores.moc"
