// The service's command-line tools copied into the user's local binary folder: a tool
// name taken there by a file of the user's is kept aside and named, never replaced
// without a word; what an installation put there (by its record) or the same bytes are
// replaced.

#include "core/toolrecord.h"
#include "service/servicetools.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <sys/stat.h>

using namespace Instora;

namespace {

// The three scripts differ in content, so comparing bytes after the copy shows which one ended up
// at a path.
const QByteArray Installer = "#!/bin/sh\necho the installer's orvocli\n";
const QByteArray Earlier = "#!/bin/sh\necho an earlier installer's orvocli\n";
const QByteArray Users = "#!/bin/sh\nexec /opt/mine/orvocli --profile work \"$@\"\n";

// A short write counts as failure, not just a failed open. The file closes when the function
// returns, so later reads see the full content.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

QByteArray digestOf(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

} // namespace

// Qt Test pairs the slots by the _data suffix and runs takenToolName once for each row, so a new
// case normally needs only a new row.
class TestServiceTools : public QObject
{
    Q_OBJECT

private slots:
    void takenToolName_data();
    void takenToolName();
};

void TestServiceTools::takenToolName_data()
{
    // "folder" is a fourth value, used by the last row.
    QTest::addColumn<QString>("present");   // what is at ~/.local/bin/orvocli: "none", "file", "link"
    QTest::addColumn<QByteArray>("bytes");  // of the file there
    QTest::addColumn<QStringList>("recorded"); // the records' entries ("@" stands for the digest of `bytes`)
    QTest::addColumn<bool>("keptAside");
    QTest::newRow("nothing there") << "none" << QByteArray() << QStringList() << false;
    QTest::newRow("the same bytes, not recorded") << "file" << Installer << QStringList() << false;
    // The digest matches the file present, so it is replaced although its bytes differ from the
    // new tool's.
    QTest::newRow("an earlier installer's copy, recorded") << "file" << Earlier << QStringList{"orvocli/@"} << false;
    // An entry without a slash and digest claims the file by name alone, whatever its bytes.
    QTest::newRow("recorded by name by an earlier build") << "file" << Earlier << QStringList{"orvocli"} << false;
    QTest::newRow("the user's own, not recorded") << "file" << Users << QStringList() << true;
    // Here "@" becomes the digest of the user's own file, so the digest matches but the name does
    // not. Both have to match before a file is replaced.
    QTest::newRow("the user's own, another tool recorded") << "file" << Users
                                                           << QStringList{"OrvoSoftwareManagementService/@"} << true;
    // The digest is spelled out because it must be that of other bytes than those present; "@"
    // would make the record match.
    QTest::newRow("changed since the install recorded it")
        << "file" << Users << QStringList{"orvocli/" + QString::fromLatin1(digestOf(Earlier))} << true;
    QTest::newRow("a link of the user's") << "link" << QByteArray() << QStringList() << true;
    // Not a tool at all: the copy is refused, naming it, and nothing is moved.
    QTest::newRow("a folder of the user's") << "folder" << QByteArray() << QStringList() << false;
}

void TestServiceTools::takenToolName()
{
    QFETCH(QString, present);
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, recorded);
    QFETCH(bool, keptAside);
    // The row's tag is part of the path, so no row sees files left by another.
    const QString root = Test::IsolatedEnvironment::current().root() + QStringLiteral("/tools-") + QTest::currentDataTag();
    const QString source = root + QStringLiteral("/data");
    const QString bin = root + QStringLiteral("/bin");
    QVERIFY(QDir().mkpath(source) && QDir().mkpath(bin));
    QVERIFY(writeFile(source + QStringLiteral("/orvocli"), Installer));
    QVERIFY(writeFile(source + QStringLiteral("/OrvoSoftwareManagementService"), "service"));
    const QString tool = bin + QStringLiteral("/orvocli");
    // "none" matches no branch and leaves the name free. The folder gets a subfolder so that the
    // test can later tell that its content stayed in place.
    if (present == QLatin1String("file"))
        QVERIFY(writeFile(tool, bytes));
    else if (present == QLatin1String("link"))
        QVERIFY(QFile::link(QStringLiteral("/bin/true"), tool));
    else if (present == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(tool + QStringLiteral("/inside")));
    // A name taken by the user's earlier keeping is never written over.
    QVERIFY(writeFile(bin + QStringLiteral("/orvocli.orvo-old"), "kept before"));
    // Done before the call, since the copy must receive real digests. Entries without "@" pass
    // through unchanged.
    recorded.replaceInStrings(QStringLiteral("@"), QString::fromLatin1(digestOf(bytes)));

    Service::ToolsCopy copy;
    QString error;
    const bool copied =
        Service::copyServiceTools(source, bin, root + QStringLiteral("/tools.lock"), recorded, &copy, &error);
    if (present == QLatin1String("folder")) {
        QVERIFY(!copied);
        QVERIFY2(error.startsWith(QStringLiteral("Cannot install: 'orvocli' cannot be overwritten.")), qPrintable(error));
        QVERIFY(QFileInfo(tool + QStringLiteral("/inside")).isDir());
        QVERIFY(copy.keptAside.isEmpty());
        return;
    }
    QVERIFY2(copied, qPrintable(error));
    QCOMPARE(readFile(tool), Installer);
    // readFile follows links, so the byte comparison alone would also pass if the copy had been
    // written through the link into its target.
    QVERIFY(!QFileInfo(tool).isSymLink());
    // writeFile creates the source without execute permission, so this bit has to come from the
    // copy.
    QCOMPARE(QFileInfo(tool).permissions() & QFileDevice::ExeOther, QFileDevice::ExeOther);
    QCOMPARE(readFile(bin + QStringLiteral("/orvocli.orvo-old")), QByteArray("kept before"));
    QStringList entries;
    // The names are listed in sorted order, as upper-case "O" sorts before lower-case "o". Only
    // the reported list needs sorting, and entries.last() is the entry for orvocli.
    for (const QString &name : {QStringLiteral("OrvoSoftwareManagementService"), QStringLiteral("orvocli")})
        entries.append(Core::RecordedTool{name, digestOf(readFile(bin + '/' + name))}.entry());
    QStringList copiedEntries = copy.copied;
    copiedEntries.sort();
    QCOMPARE(copiedEntries, entries);
    // What the record keeps proves the copy, and only while it is unchanged.
    QVERIFY(Core::isRecordedTool(tool, Core::RecordedTool::fromEntry(entries.last())));
    // An empty digest proves nothing here, although a name-only entry is enough for the copy to
    // replace a file.
    QVERIFY(!Core::isRecordedTool(tool, Core::RecordedTool{QStringLiteral("orvocli"), QByteArray()}));

    // The plain ".orvo-old" name was occupied above, so the next free name carries "-2".
    const QString aside = bin + QStringLiteral("/orvocli.orvo-old-2");
    if (!keptAside) {
        QVERIFY(copy.keptAside.isEmpty());
        QVERIFY(!QFileInfo::exists(aside));
        return;
    }
    // Each pair holds the original path first and the path it was moved to second.
    QCOMPARE(copy.keptAside.size(), 1);
    QCOMPARE(copy.keptAside.first().first, tool);
    QCOMPARE(copy.keptAside.first().second, aside);
    // The link itself must have been moved, still pointing at its old target; reading through it
    // would return the target's bytes instead.
    if (present == QLatin1String("link"))
        QCOMPARE(QFileInfo(aside).symLinkTarget(), QStringLiteral("/bin/true"));
    else
        QCOMPARE(readFile(aside), bytes);
}

INSTORA_TEST_MAIN(TestServiceTools)

#include "tst_servicetools.moc"
