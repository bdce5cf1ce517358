#include "core/variablestore.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

using namespace Instora::Storage;

namespace {

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

} // namespace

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
    QVERIFY(writeFile(path, "top=1\n[section]\nkey=value with spaces\n"));
    SettingsStore store;
    QVERIFY(store.load(path));
    QCOMPARE(store.value("section/key"), QString("value with spaces"));
    QCOMPARE(store.value("top"), QString("1"));
    store.setValue("section/key", "changed", SettingsStore::Persistent);
    store.setValue("section/new", "n", SettingsStore::Persistent);
    QVERIFY(store.save());
    const QByteArray text = Instora::Test::readFile(path);
    QVERIFY2(text.contains("[section]\nkey=changed\nnew=n\n"), text.constData());
}

void TestStores::loadAddsToExisting()
{
    QTemporaryDir dir;
    const QString first = dir.filePath("first.ini");
    const QString second = dir.filePath("second.ini");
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
    QCOMPARE(reread.value("a"), QString("1"));
}

void TestStores::listValuesKeepTheirText()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("l.ini");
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
    QTest::ignoreMessage(QtWarningMsg, "Cannot save settings: no file path set");
    QVERIFY(!store.save());
    QCOMPARE(store.value("k"), QString("v"));
}

void TestStores::garbageIniFails()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("bad.ini");
    QVERIFY(writeFile(path, "[unterminated\nkey=value\n"));
    SettingsStore store;
    store.setValue("kept", "1", SettingsStore::Persistent);
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("^Cannot load settings from \".*/bad.ini\" - status: FormatError$"));
    QVERIFY(!store.load(path));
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
    QVERIFY(store.load(path));
    store.setValue("k", "v", SettingsStore::Persistent);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Cannot save settings to \".*/file/settings.ini\" - status: AccessError$"));
    QVERIFY(!store.save());
}

void TestStores::replaceVariables_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("root") << "@INSTALL_ROOT@/bin" << "/opt/x/bin";
    QTest::newRow("two keys") << "@PACKAGE_ROOT@:@INSTALL_ROOT@" << "/opt/x/pkg:/opt/x";
    QTest::newRow("twice") << "@INSTALL_ROOT@@INSTALL_ROOT@" << "/opt/x/opt/x";
    QTest::newRow("case-sensitive") << "@install_root@" << "@install_root@";
    QTest::newRow("unknown key") << "@OTHER@/x" << "@OTHER@/x";
    QTest::newRow("no placeholder") << "plain" << "plain";
    QTest::newRow("lone at") << "a@b" << "a@b";
    QTest::newRow("empty") << "" << "";
}

void TestStores::replaceVariables()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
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
    QCOMPARE(store.replaceVariables(in), (QStringList{"1", "", "x1y", "@B@"}));
}

INSTORA_TEST_MAIN(TestStores)
#include "tst_stores.moc"
