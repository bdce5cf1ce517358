// The service's settings over a live socket, the installation-root checks, the
// environment id and the usage event of each packages request.

#include "servicekit.h"

#include "core/keptfile.h"
#include "core/paths.h"
#include "core/processutils.h"
#include "core/variablestore.h"
#include "packageformat/archivepackage.h"
#include "service/environmentid.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSysInfo>
#include <QtTest>

using namespace Instora;
using namespace Instora::Test;
using Service::ServiceManager;

namespace {

// Builds one element of the settings/set params. Leaving the type out gives the number 1, the one
// type whose value is written to the settings file; 0, "1" or 1.5 keep it in memory. The value is
// a QJsonValue rather than a string so that tests can also send booleans, numbers, objects and
// null.
QJsonObject entry(const QString &key, const QJsonValue &value, const QJsonValue &type = 1)
{
    return QJsonObject{{"key", key}, {"value", value}, {"type", type}};
}

// Compared as a whole object, so a reply that carries a further member, such as saveError, does
// not pass for a full success.
const QJsonObject Success{{"message", "Settings updated successfully"}};

// Creates the missing parent folders and then a one-byte file, so a single call lays out a branch
// of the tree. A failed QVERIFY marks the running test as failed but returns from this helper
// alone; the caller carries on.
void makeFile(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
}

// Records a finished installation at root in the service's journal, as an install does.
void recordInstallation(Service::ServiceManagerProbe &probe, const QString &root)
{
    // The journal files its own copy; the package stays ours.
    PackageFormat::ArchivePackage package(QStringLiteral("demo"), QStringLiteral("1.0.0"), nullptr);
    package.setProductId(QStringLiteral("demo-product"));
    package.setProductVersion(QStringLiteral("1.0.0"));
    package.setInstallPath(root + QStringLiteral("/demo"));
    // The transaction holds a pointer to the package on this stack frame, so the commit has to
    // happen before the function returns.
    Storage::PackageTransaction transaction;
    transaction.installRoot = root;
    transaction.installed.append(&package);
    QString error;
    QVERIFY2(probe.journal().commit(transaction, error), qPrintable(error));
}

// The folders of the installation-path tables below home: a file, a folder holding one
// hidden file, an empty one, a recorded root with a file of the user's beside it, a link
// to that root, another root recorded through a link ("shortcut" to "apps/other"), and
// the folders of an old journal (legacy: its package folders and licences only; docs:
// also a file of the user's).
void makeFolders(const QString &home)
{
    makeFile(home + "/file");
    makeFile(home + "/full/.hidden");
    QVERIFY(QDir().mkpath(home + "/empty"));
    // Needed by the accepted row "alias/../empty/new": alias leads to apps/installed, the step up
    // from there lands in apps, and the path ends up below this folder rather than below the empty
    // folder in home.
    QVERIFY(QDir().mkpath(home + "/apps/empty"));
    makeFile(home + "/apps/installed/demo/tool");
    makeFile(home + "/apps/precious.txt");
    // QFile::link takes the target first and the new link's name second, so alias is the link and
    // apps/installed the folder it leads to.
    QVERIFY(QFile::link(home + "/apps/installed", home + "/alias"));
    // The target is never created. Making the link works all the same, and that leaves the link to
    // nothing which the refusal rows ask for.
    QVERIFY(QFile::link(home + "/missing/target", home + "/dangling"));
    makeFile(home + "/apps/other/demo/tool");
    QVERIFY(QFile::link(home + "/apps/other", home + "/shortcut"));
    makeFile(home + "/legacy/tool/bin/tool");
    makeFile(home + "/legacy/LicenseAgreements/eula.txt");
    makeFile(home + "/docs/tool/bin/tool");
    makeFile(home + "/docs/thesis.txt");
}

// Their records: the root, and the old journal's packages filed by their own folders.
void recordFolders(Service::ServiceManagerProbe &probe, const QString &home)
{
    // Fills the journal of the running service through the probe, so the service has to be started
    // first. The first two records carry an installation root; the two added in the loop are
    // packages without one, known by their own folders alone.
    recordInstallation(probe, home + "/apps/installed");
    // Recorded under the link's spelling, not as apps/other. Messages about this installation are
    // therefore expected to name the shortcut even when the request names the real folder.
    recordInstallation(probe, home + "/shortcut");
    for (const QString &folder : {home + "/legacy/tool", home + "/docs/tool"}) {
        PackageFormat::ArchivePackage package(QStringLiteral("tool"), QStringLiteral("1.0.0"), nullptr);
        package.setInstallPath(folder);
        // Goes round commit(), so no root is filed with the package. That is why the refusals
        // below expect docs/tool and legacy/tool to be named, and not docs or legacy.
        probe.journal().addPackage(&package);
    }
    // The loop's packages are already destroyed here, so what is written has to come from the
    // journal's own copies.
    probe.journal().writeToDisk();
}

// The version-5 UUID as RFC 4122 computes it, for checking the service's own.
QString uuidV5(const QUuid &ns, const QByteArray &name)
{
    // The namespace goes in as its 16 raw bytes, not as text, followed by the name. SHA-1 gives 20
    // bytes, of which the first 16 make the UUID.
    QByteArray hash = QCryptographicHash::hash(ns.toRfc4122() + name, QCryptographicHash::Sha1).left(16);
    // Puts the version into the upper half of byte 6 and keeps the lower half: a hash byte 0xab
    // becomes 0x0b | 0x50 = 0x5b.
    hash[6] = char((uchar(hash[6]) & 0x0f) | 0x50);
    // Sets the top two bits of byte 8 to binary 10 and keeps the other six: 0xff becomes 0x3f |
    // 0x80 = 0xbf. The digit at that place is thus 8, 9, a or b.
    hash[8] = char((uchar(hash[8]) & 0x3f) | 0x80);
    return QUuid::fromRfc4122(hash).toString(QUuid::WithoutBraces);
}

// The tail expected at the end of source.id. Type and architecture are joined by an underscore
// because the hyphen separates the parts of that id; source.platform joins the same two with a
// hyphen.
QString platformPart()
{
    return Core::HostInfo::hostType() + QLatin1Char('_') + Core::HostInfo::hostArchitecture();
}

} // namespace

// Qt Test runs the private slots as tests; a slot named like another with _data added supplies its
// rows, and QFETCH finds a column by its name, so both must be renamed together. The service tests
// build a ServiceFixture of their own and share no state through members. What must be there when
// the service starts, such as files or stored settings, is written before fixture.start();
// requests then go through a client, while the probe and readSetting look at the service's memory
// and at the settings file.
class tst_ServiceSettings : public QObject
{
    Q_OBJECT

private slots:
    // Checks that settings/get answers with the stored keys alone: a key asked for twice appears
    // once, and an unknown key or an element that is no string is left out without an error.
    void getReturnsOnlyStoredKeys()
    {
        ServiceFixture fixture;
        // Written before the start, so that the value reaches the service from the settings file
        // and not through a request.
        writeSetting("color", "blue");
        fixture.start();
        auto client = fixture.client();
        QCOMPARE(client->call("settings/get", QJsonArray{"color", "missing", "color", 5}).value("result").toObject(),
                 (QJsonObject{{"color", "blue"}}));
        // A setting nobody has made is absent from the answer; no default is filled in. After the
        // type-0 set below, the same request returns the value.
        QCOMPARE(client->call("settings/get", QJsonArray{"telemetry"}).value("result").toObject(), QJsonObject());
        QCOMPARE(client->call("settings/set", QJsonArray{entry("telemetry", "false", 0)}).value("result").toObject(),
                 Success);
        QCOMPARE(client->call("settings/get", QJsonArray{"telemetry"}).value("result").toObject(),
                 (QJsonObject{{"telemetry", "false"}}));
        // Params that are no array ask for nothing.
        QCOMPARE(client->call("settings/get", QJsonObject{{"color", true}}).value("result").toObject(), QJsonObject());
    }

    // Rows of paths the service has to refuse, each with the exact message. The home folder is
    // known only once a fixture exists, so both columns carry the placeholder and the test
    // replaces it.
    void refusedInstallationPath_data()
    {
        QTest::addColumn<QString>("path"); // @HOME@ stands for the test's home folder
        QTest::addColumn<QString>("message");
        const QString unknown = QStringLiteral("Installation path is not empty and does not contain a known "
                                               "installation: ");
        QTest::newRow("empty") << "" << "Installation path is empty";
        QTest::newRow("relative") << "rel/dir" << "Installation path must be an absolute path: rel/dir";
        QTest::newRow("a file") << "@HOME@/file" << "Installation path exists but is not a directory: @HOME@/file";
        // The path itself does not exist here. The message names the ancestor that stands in the
        // way, not the path asked for.
        QTest::newRow("below a file")
            << "@HOME@/file/sub" << "Installation path cannot be created: @HOME@/file is a file, not a folder";
        // A dot file counts as content, so a folder that looks empty in a plain listing is still
        // refused.
        QTest::newRow("one hidden file") << "@HOME@/full" << unknown + "@HOME@/full";
        // Installations never nest: removing one would take the other's files with it.
        const QString holds = QStringLiteral("Installation path holds another installation (%1): %2");
        const QString inside = QStringLiteral("Installation path lies inside another installation (%1): %2");
        // The folder also holds precious.txt, so it would fail as a non-empty unknown folder too.
        // The row pins down that the installation below it is the reason reported.
        QTest::newRow("parent of a recorded root holding another file")
            << "@HOME@/apps" << holds.arg("@HOME@/apps/installed", "@HOME@/apps");
        // Home lies above all the recorded folders, so the row also fixes which of them the
        // message names: apps/installed.
        QTest::newRow("home") << "@HOME@" << holds.arg("@HOME@/apps/installed", "@HOME@");
        QTest::newRow("the root folder") << "/" << holds.arg("@HOME@/apps/installed", "/");
        // The counterpart of the accepted legacy folder. Both hold an old package folder, but
        // thesis.txt belongs to no installation, and that turns acceptance into refusal.
        QTest::newRow("above an old journal's package folder, holding another file")
            << "@HOME@/docs" << holds.arg("@HOME@/docs/tool", "@HOME@/docs");
        QTest::newRow("inside a recorded root")
            << "@HOME@/apps/installed/new" << inside.arg("@HOME@/apps/installed", "@HOME@/apps/installed/new");
        QTest::newRow("inside a package folder")
            << "@HOME@/apps/installed/demo/x" << inside.arg("@HOME@/apps/installed", "@HOME@/apps/installed/demo/x");
        QTest::newRow("a package folder")
            << "@HOME@/apps/installed/demo" << inside.arg("@HOME@/apps/installed", "@HOME@/apps/installed/demo");
        // The request names the real folder while the journal knows the link. The two have to be
        // compared after links are resolved, yet the message quotes the recorded spelling.
        QTest::newRow("inside a root recorded through a link")
            << "@HOME@/apps/other/new" << inside.arg("@HOME@/shortcut", "@HOME@/apps/other/new");
        // The reverse case: the journal has the real folder and the request comes through alias.
        // The message quotes the request as it was written, not as resolved.
        QTest::newRow("inside a recorded root, through its link")
            << "@HOME@/alias/new" << inside.arg("@HOME@/apps/installed", "@HOME@/alias/new");
        QTest::newRow("inside an old journal's package folder")
            << "@HOME@/legacy/tool/bin" << inside.arg("@HOME@/legacy/tool", "@HOME@/legacy/tool/bin");
        // A link to nothing would pass for a folder still to be made.
        QTest::newRow("a link to nothing")
            << "@HOME@/dangling" << "Installation path cannot be used: @HOME@/dangling is a link to nothing";
        // The link is a parent here and not the path itself, so the check has to look at the
        // ancestors as well. The message names the link, without the sub part.
        QTest::newRow("a folder below a link to nothing")
            << "@HOME@/dangling/sub" << "Installation path cannot be used: @HOME@/dangling is a link to nothing";
        // The replacement character is what decoding leaves in place of bytes that are no
        // characters, so a name containing it no longer tells which folder was meant.
        QTest::newRow("a name not valid in the system's encoding")
            << QString("@HOME@/f") + QChar(QChar::ReplacementCharacter) + "lder"
            << QString("Installation path is not valid in the system's character encoding (a name holds bytes that "
                       "are no characters): @HOME@/f")
                + QChar(QChar::ReplacementCharacter) + "lder";
    }

    // Sends one refused path and checks that it left no trace in the executor's root, in the
    // answer of settings/get or in the settings file.
    void refusedInstallationPath()
    {
        QFETCH(QString, path);
        QFETCH(QString, message);
        ServiceFixture fixture;
        path.replace("@HOME@", fixture.folders.home());
        message.replace("@HOME@", fixture.folders.home());
        makeFolders(fixture.folders.home());
        fixture.start();
        Service::ServiceManagerProbe probe = fixture.probe();
        // The records go in after the start, through the live journal, and before the request
        // whose checks read them.
        recordFolders(probe, fixture.folders.home());
        // Taken before the request, so the comparison below needs no knowledge of what the root is
        // by default.
        const QString rootBefore = fixture.probe().installRoot();
        auto client = fixture.client();

        const QJsonObject reply = client->call("settings/set", QJsonArray{entry("installationPath", path)});
        // The whole error object is compared, so the code, the message and the absence of further
        // members are all fixed.
        QCOMPARE(reply.value("error").toObject(), (QJsonObject{{"code", 9000}, {"message", message}}));
        QCOMPARE(fixture.probe().installRoot(), rootBefore);
        QCOMPARE(client->call("settings/get", QJsonArray{"installationPath"}).value("result").toObject(),
                 QJsonObject());
        QCOMPARE(readSetting("installationPath"), QString());
    }

    // Rows of paths the service has to accept. The second column is the folder installed into, and
    // differs from the cleaned path just where a link takes part.
    void acceptedInstallationPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("root"); // empty: the path cleaned
        QTest::newRow("missing folder") << "@HOME@/new/deeper" << "";
        QTest::newRow("empty folder") << "@HOME@/empty" << "";
        QTest::newRow("journal root") << "@HOME@/apps/installed" << "";
        QTest::newRow("journal root with trailing slash") << "@HOME@/apps/installed/" << "";
        // Here the cleaned text and the real folder agree, because the empty folder is no link:
        // empty/../apps/installed is apps/installed either way.
        QTest::newRow("journal root through dot-dot") << "@HOME@/empty/../apps/installed" << "";
        // Accepted although it is not empty: it holds nothing but the package folder recorded in
        // the old journal and the licences.
        QTest::newRow("above an old journal's package folders") << "@HOME@/legacy" << "";
        // The user's own link to a folder: kept as the user wrote it, installed into the
        // folder it leads to; records of either spelling are found.
        QTest::newRow("journal root through a link") << "@HOME@/alias" << "@HOME@/apps/installed";
        // Links have to be resolved before the dot-dot. alias leads to apps/installed, one step up
        // is apps, so the result is apps/empty/new; cleaning the text first would give empty/new
        // directly below home.
        QTest::newRow("missing folder below a link") << "@HOME@/alias/../empty/new" << "@HOME@/apps/empty/new";
        QTest::newRow("journal root recorded through a link, named by its folder") << "@HOME@/apps/other" << "";
        QTest::newRow("journal root recorded through a link, named so") << "@HOME@/shortcut" << "@HOME@/apps/other";
    }

    // Runs on the same folders and records as the refusal test, so that the two tables together
    // draw the line between known and unknown folders.
    void acceptedInstallationPath()
    {
        QFETCH(QString, path);
        QFETCH(QString, root);
        ServiceFixture fixture;
        path.replace("@HOME@", fixture.folders.home());
        root.replace("@HOME@", fixture.folders.home());
        makeFolders(fixture.folders.home());
        fixture.start();
        Service::ServiceManagerProbe probe = fixture.probe();
        recordFolders(probe, fixture.folders.home());
        auto client = fixture.client();

        QCOMPARE(client->call("settings/set", QJsonArray{entry("installationPath", path)}).value("result").toObject(),
                 Success);
        // Stored and reported as the user wrote it; installed into the folder it resolves to.
        QCOMPARE(probe.installRoot(), root.isEmpty() ? QDir::cleanPath(path) : root);
        // Compared with the raw text: a trailing slash, a dot-dot or a link's name is kept in the
        // settings file even where the root in use is cleaned or resolved.
        QCOMPARE(readSetting("installationPath"), path);
        QCOMPARE(client->call("settings/get", QJsonArray{"installationPath"}).value("result").toObject(),
                 (QJsonObject{{"installationPath", path}}));
    }

    // A refused entry ends the request: what came before stays in memory, what comes
    // after is not looked at, nothing is saved and no success is sent.
    void refusalStopsTheBatch()
    {
        ServiceFixture fixture;
        fixture.start();
        auto client = fixture.client();
        // Sent without waiting, because the id is needed to fetch the error and then to watch for
        // a second answer. The three entries are a good one, a refused one and one that must not
        // be reached.
        const QString id = client->send(
            "settings/set", QJsonArray{entry("color", "red"), entry("installationPath", "relative"), entry("size", "L")});
        QCOMPARE(client->reply(id).value("error").toObject().value("code").toInt(), 9000);
        // A success sent after the error for the same batch would arrive in this pause.
        QVERIFY(client->noReplyWithin(200));
        // color precedes the refused entry and is in effect; size follows it and is missing.
        QCOMPARE(client->call("settings/get", QJsonArray{"color", "size"}).value("result").toObject(),
                 (QJsonObject{{"color", "red"}}));
        // The entry had type 1 and would normally be saved, but the refusal ends the request
        // before the file is written.
        QCOMPARE(readSetting("color"), QString());
        QVERIFY(client->repliesUnique());
    }

    void persistence()
    {
        ServiceFixture fixture;
        fixture.start();
        auto client = fixture.client();
        // A type that is not exactly the number 1 keeps the value in memory only; a
        // missing value is the empty string.
        QCOMPARE(client->call("settings/set", QJsonArray{entry("a", "x", "1"), entry("b", "y", 1.5),
                                                         QJsonObject{{"key", "c"}}})
                     .value("result").toObject(),
                 Success);
        // The key set without a value comes back as an empty string, whereas the empty key is left
        // out: empty and not set are different answers.
        QCOMPARE(client->call("settings/get", QJsonArray{"a", "b", "c", ""}).value("result").toObject(),
                 (QJsonObject{{"a", "x"}, {"b", "y"}, {"c", ""}}));
        QCOMPARE(readSetting("a"), QString());
        QCOMPARE(readSetting("b"), QString());

        // A transient value shadows a later persistent one; the persistent one is saved.
        QCOMPARE(client->call("settings/set", QJsonArray{entry("k", "memory", 0)}).value("result").toObject(), Success);
        // This second set succeeds and is saved, yet it does not replace the value in memory. The
        // next two checks look at both sides: settings/get still says "memory" while the file
        // holds "disk".
        QCOMPARE(client->call("settings/set", QJsonArray{entry("k", "disk", 1)}).value("result").toObject(), Success);
        QCOMPARE(client->call("settings/get", QJsonArray{"k"}).value("result").toObject(),
                 (QJsonObject{{"k", "memory"}}));
        QCOMPARE(readSetting("k"), QStringLiteral("disk"));

        // Only exactly "true" gives consent.
        QCOMPARE(client->call("settings/set", QJsonArray{entry("telemetry", "TRUE", 0)}).value("result").toObject(),
                 Success);
        // The comparison is case-sensitive, so "TRUE" is stored like other text but gives no
        // consent.
        QVERIFY(!fixture.probe().telemetryConsent());
    }

    // A change the settings file does not take holds for this run, and the answer says it
    // was not saved, and why: the values, the consent and the folder are in effect.
    void unwritableSettingsFileHoldsForTheRun()
    {
        ServiceFixture fixture;
        // The settings file's folder is a regular file: nothing can be saved.
        makeFile(QFileInfo(Core::sharedSettingsPath()).path());
        // Started once the blocking file is in place, so the settings folder cannot be created at
        // any time during the run.
        fixture.start();
        auto client = fixture.client();
        const QString folder = fixture.folders.home() + QStringLiteral("/chosen");
        // One request covers three kinds of effect: a plain value, the consent and the
        // installation root. Each entry has type 1, so a save is attempted.
        const QJsonObject reply = client->call(
            "settings/set",
            QJsonArray{entry("color", "green"), entry("telemetry", "true"), entry("installationPath", folder)});
        // The reply is a result and not an error, since the change did take effect. The reason
        // ends in the system's own text for a path whose parent is a regular file.
        QCOMPARE(reply.value("result").toObject(),
                 (QJsonObject{{"message", "Settings updated for this run only"},
                              {"saveError", QStringLiteral("Cannot save the settings: %1 cannot be written: Not a directory")
                                                .arg(Core::sharedSettingsPath())}}));
        QCOMPARE(client->call("settings/get", QJsonArray{"color", "telemetry"}).value("result").toObject(),
                 (QJsonObject{{"color", "green"}, {"telemetry", "true"}}));
        QVERIFY(fixture.probe().telemetryConsent());
        QCOMPARE(fixture.probe().installRoot(), folder);
    }

    // A value too large for the settings file holds for this run only: it fails no later
    // save, and the file keeps what it held.
    void oversizedValueFailsNoLaterSave()
    {
        ServiceFixture fixture;
        fixture.start();
        auto client = fixture.client();
        // Puts a known value into the file first, so that the end of the test can tell whether the
        // oversized one displaced it.
        QVERIFY(client->call("settings/set", QJsonArray{entry("color", "green")}).contains("result"));
        // One character above the limit for the whole file. Each x takes one byte, so the value
        // alone cannot fit, whatever the format adds around it.
        const QString large(int(Core::MaxSettingsFileBytes) + 1, QLatin1Char('x'));
        // Megabytes each way: on a loaded machine, with the sanitizers, that takes seconds.
        constexpr int LargeReplyMs = 60000;
        // Sending and waiting are separate steps here so that the wait can be given its own longer
        // limit.
        const QJsonObject refused =
            client->reply(client->send("settings/set", QJsonArray{entry("color", large)}), LargeReplyMs);
        QCOMPARE(refused.value("result").toObject().value("message").toString(),
                 QStringLiteral("Settings updated for this run only"));
        // The refusal concerns the file alone; in memory the full value is in use and comes back
        // unshortened.
        QCOMPARE(client->reply(client->send("settings/get", QJsonArray{"color"}), LargeReplyMs)
                     .value("result")
                     .toObject()
                     .value("color")
                     .toString(),
                 large);

        // The large value is still in memory at this point. If a save tried to write it again,
        // this small change would fail with it.
        const QJsonObject later = client->call("settings/set", QJsonArray{entry("telemetry", "true")});
        QCOMPARE(later.value("result").toObject(), (QJsonObject{{"message", "Settings updated successfully"}}));
        // A store of its own reads the file afresh, so the checks see what is on disk and not what
        // the service remembers: color is still "green" there.
        Storage::SettingsStore saved;
        QVERIFY(saved.load(Core::sharedSettingsPath()));
        QCOMPARE(saved.value("color"), QStringLiteral("green"));
        QCOMPARE(saved.value("telemetry"), QStringLiteral("true"));
    }

    // Params that are no array, that name no key at all, or that give a value that is no
    // string change nothing, and say so: the whole request is refused as invalid before
    // anything is set (a value read as empty would turn a "false" consent into none).
    void invalidSettingsParams_data()
    {
        QTest::addColumn<QJsonValue>("params");
        QTest::newRow("null") << QJsonValue(QJsonValue::Null);
        QTest::newRow("a number") << QJsonValue(5);
        QTest::newRow("a string") << QJsonValue("color=red");
        // An entry that would be fine inside an array is refused on its own; a single object is
        // not taken as a list of one.
        QTest::newRow("one entry as an object") << QJsonValue(QJsonObject{{"key", "color"}, {"value", "red"}});
        QTest::newRow("an entry that is a number") << QJsonValue(QJsonArray{5});
        QTest::newRow("an entry without a key") << QJsonValue(QJsonArray{QJsonObject{{"value", "red"}}});
        QTest::newRow("an empty key") << QJsonValue(QJsonArray{entry("", "red")});
        QTest::newRow("a key that is a number") << QJsonValue(QJsonArray{QJsonObject{{"key", 7}, {"value", "red"}}});
        // The good color entry comes first on purpose: it must not be applied either. This differs
        // from a refused installation path, where earlier entries stay in memory.
        QTest::newRow("telemetry true") << QJsonValue(QJsonArray{entry("color", "red"), entry("telemetry", true)});
        QTest::newRow("a number of seconds")
            << QJsonValue(QJsonArray{entry("color", "red"), entry("idleShutdownTimeoutSecs", 5)});
        QTest::newRow("a null value, after a good entry")
            << QJsonValue(QJsonArray{entry("color", "red"), entry("telemetry", QJsonValue::Null)});
        QTest::newRow("an object value") << QJsonValue(QJsonArray{entry("telemetry", QJsonObject{{"on", true}})});
    }

    // Checks that an invalid request changes neither the memory nor the file, starting from a
    // consent saved as "false".
    void invalidSettingsParams()
    {
        QFETCH(QJsonValue, params);
        ServiceFixture fixture;
        fixture.start();
        auto client = fixture.client();
        QCOMPARE(client->call("settings/set", QJsonArray{entry("telemetry", "false")}).value("result").toObject(),
                 Success);
        // The message is built by hand because the rows include params of every shape, such as
        // null, a number or a bare string.
        client->sendObject(QJsonObject{{"jsonrpc", "2.0"}, {"id", "bad"}, {"method", "settings/set"}, {"params", params}});
        const QJsonObject reply = client->reply(QStringLiteral("bad"));
        // An invalid request has its own code, 2001, apart from the 9000 of a refused installation
        // path.
        QCOMPARE(reply.value("error").toObject().value("code").toInt(), 2001);
        QVERIFY(!reply.contains("result"));
        // The consent saved before is intact, and neither color nor the seconds setting was picked
        // up from the entries around the bad value.
        QCOMPARE(client->call("settings/get", QJsonArray{"color", "telemetry", "idleShutdownTimeoutSecs"})
                     .value("result").toObject(),
                 (QJsonObject{{"telemetry", "false"}}));
        QCOMPARE(readSetting("color"), QString());
        QCOMPARE(readSetting("telemetry"), QStringLiteral("false"));
    }

    // An entry that names no key is skipped and the others are applied and saved; an entry
    // without a value sets the empty string.
    void entriesWithoutKeySkipped()
    {
        ServiceFixture fixture;
        fixture.start();
        auto client = fixture.client();
        // Four entries name no usable key: an empty one, a missing one, the number 7 and a bare 5.
        // Since others do name one, the request is valid as a whole; without color, size and shape
        // it would be refused.
        const QJsonArray params{entry("", "x"), QJsonObject{{"value", "blue"}}, entry("color", "red"),
                                QJsonObject{{"key", 7}, {"value", "y"}}, 5, entry("size", "L"),
                                QJsonObject{{"key", "shape"}, {"type", 1}}};
        QCOMPARE(client->call("settings/set", params).value("result").toObject(), Success);
        QCOMPARE(client->call("settings/get", QJsonArray{"", "color", "size", "shape"}).value("result").toObject(),
                 (QJsonObject{{"color", "red"}, {"size", "L"}, {"shape", ""}}));
        QCOMPARE(readSetting("color"), QStringLiteral("red"));
        QCOMPARE(readSetting("size"), QStringLiteral("L"));
    }

    // Whether the installation path and the journal reach the disk.
    void bundleServiceTools_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("tools");
        QTest::addColumn<bool>("kept");
        QTest::newRow("offline, tools off") << int(ServiceManager::Offline) << false << false;
        QTest::newRow("offline, tools on") << int(ServiceManager::Offline) << true << true;
        QTest::newRow("online, tools off") << int(ServiceManager::Online) << false << true;
    }

    void bundleServiceTools()
    {
        QFETCH(int, mode);
        QFETCH(bool, tools);
        QFETCH(bool, kept);
        ServiceFixture fixture{ServiceManager::RunMode(mode)};
        fixture.start();
        // Set after the start and before the first request, since the checks below depend on it.
        fixture.service->setBundleServiceTools(tools);
        Service::ServiceManagerProbe probe = fixture.probe();
        QCOMPARE(probe.recordsExtractedFiles(), kept);
        auto client = fixture.client();
        const QString root = fixture.folders.home() + "/elsewhere";
        QCOMPARE(client->call("settings/set", QJsonArray{entry("installationPath", root)}).value("result").toObject(),
                 Success);
        QCOMPARE(probe.installRoot(), root);
        // Reported in all the rows: where nothing is kept, the path still holds in memory for this
        // run.
        QCOMPARE(client->call("settings/get", QJsonArray{"installationPath"}).value("result").toObject(),
                 (QJsonObject{{"installationPath", root}}));
        QCOMPARE(readSetting("installationPath"), kept ? root : QString());

        // A type-0 entry changes the answer but not the executor's root.
        QCOMPARE(client->call("settings/set", QJsonArray{entry("installationPath", root + "2", 0)})
                     .value("result").toObject(),
                 Success);
        // The request named the root with a 2 added, but as a type-0 entry, so installs still go
        // to the first folder.
        QCOMPARE(probe.installRoot(), root);

        // The journal is kept either way: it makes the folder known to the next run.
        recordInstallation(probe, root);
        const QString journal = fixture.folders.journalFile();
        // Destroys the service while the fixture and its folders live on, so the file checked next
        // is what outlasts the service.
        fixture.service.reset();
        QVERIFY(QFile::exists(journal));
    }

    // Rows for an installation path already in the settings file when the service starts, and
    // whether the service can use it.
    void storedInstallationRootAtStart_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("used");
        QTest::newRow("missing folder") << "@HOME@/fresh" << true;
        QTest::newRow("non-empty unknown folder") << "@HOME@/taken" << false;
        QTest::newRow("relative") << "somewhere" << false;
        QTest::newRow("an installation the journal recorded through a link") << "@HOME@/real/recorded" << true;
    }

    // Prepares folders, a journal and the stored setting on disk, and only then starts the
    // service, so that it meets them as a later run would.
    void storedInstallationRootAtStart()
    {
        QFETCH(QString, stored);
        QFETCH(bool, used);
        ServiceFixture fixture;
        const QString home = fixture.folders.home();
        stored.replace("@HOME@", home);
        makeFile(home + "/taken/something");
        makeFile(home + "/real/recorded/demo/tool");
        QVERIFY(QFile::link(home + "/real", home + "/link"));
        {
            // The inner scope destroys this journal before the service starts and opens the same
            // file, so two journals never work on it at once.
            Storage::LocalDeviceInfo journal;
            journal.setFileName(fixture.folders.journalFile());
            PackageFormat::ArchivePackage package(QStringLiteral("demo"), QStringLiteral("1.0.0"), nullptr);
            package.setInstallPath(home + "/link/recorded/demo");
            Storage::PackageTransaction transaction;
            // Recorded through the link, while the row names real/recorded. The folder has
            // content, so it is usable only if both spellings are recognised as one place.
            transaction.installRoot = home + "/link/recorded";
            transaction.installed.append(&package);
            QString error;
            QVERIFY2(journal.commit(transaction, error), qPrintable(error));
        }
        writeSetting("installationPath", stored);
        // Has to exist before the start, because the warning about an unusable path is logged
        // while the service comes up.
        LogCapture log;
        fixture.start();
        // The stored folder stays the folder, as settings/get reports it; one that can no
        // longer be used refuses installs until the user sets another.
        QCOMPARE(fixture.probe().installRoot(), stored);
        QCOMPARE(log.linesContaining("Configured installation path cannot be used:").size(), used ? 0 : 1);
        // An unusable path is not wiped from the file, so the user can still see what was
        // configured.
        QCOMPARE(readSetting("installationPath"), stored);
        auto client = fixture.client();
        QCOMPARE(client->call("settings/get", QJsonArray{"installationPath"}).value("result").toObject(),
                 (QJsonObject{{"installationPath", stored}}));
        if (used)
            return;
        // The params are empty, so a refusal with 9000 shows that the folder is checked before
        // anything is made of the packages.
        const QJsonObject refused = client->call("packages/install", QJsonObject{}).value("error").toObject();
        QCOMPARE(refused.value("code").toInt(), 9000);
        QVERIFY2(!QFileInfo::exists(fixture.folders.home() + "/OrvoBeta"), "installed elsewhere");
        // Another folder ends the refusal.
        const QString other = fixture.folders.home() + "/other";
        QCOMPARE(client->call("settings/set", QJsonArray{entry("installationPath", other)}).value("result").toObject(),
                 Success);
        // A request without packages need not succeed. What counts is that a failure no longer
        // carries the folder's code.
        const QJsonObject reply = client->call("packages/install", QJsonObject{});
        QVERIFY2(reply.value("error").toObject().value("code").toInt() != 9000, qPrintable(QJsonDocument(reply).toJson()));
    }

    // The same machine id has to give the same environment id, equal to the one uuidV5 works out
    // independently; an empty machine id gives a random one.
    void environmentIdFromMachineId()
    {
        const QByteArray machine("0123456789abcdef0123456789abcdef");
        const QString id = Service::createEnvironmentId(machine);
        QCOMPARE(id, uuidV5(Service::scEnvironmentIdNamespace, machine));
        QCOMPARE(Service::createEnvironmentId(machine), id);
        QVERIFY(Service::createEnvironmentId("other machine") != id);

        const QString random = Service::createEnvironmentId(QByteArray());
        QCOMPARE(QUuid::fromString(random).version(), QUuid::Random);
        // 32 hexadecimal digits and 4 hyphens make 36, so the id carries no braces.
        QCOMPARE(random.size(), 36);
        QCOMPARE(random, random.toLower());
        QVERIFY(Service::createEnvironmentId(QByteArray()) != random);
    }

    void environmentIdAtStart()
    {
        {
            ServiceFixture fixture;
            fixture.start();
            // Saved while the service was made, before any client came.
            const QString saved = readSetting("environment-id");
            // Needs a host that reports a machine id: for an empty one each call returns a new
            // random id, and two calls could not agree.
            QCOMPARE(saved, Service::createEnvironmentId(QSysInfo::machineUniqueId()));
            QCOMPARE(fixture.probe().environmentId(), saved);
        }
        {
            ServiceFixture fixture;
            // A stored id is taken as it stands. It is not checked for being a UUID, and it is
            // neither replaced nor rewritten at the start.
            writeSetting("environment-id", "not a uuid at all");
            fixture.start();
            QCOMPARE(fixture.probe().environmentId(), QStringLiteral("not a uuid at all"));
            QCOMPARE(readSetting("environment-id"), QStringLiteral("not a uuid at all"));
        }
    }

    // The rule behind the rows: letters become lower case, letters, digits and dots stay, and a
    // run of other characters becomes a single underscore.
    void normalizedIdPart_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("normalized");
        QTest::newRow("blanks") << "Acme Team" << "acme_team";
        QTest::newRow("version") << "1.0.0 beta 1" << "1.0.0_beta_1";
        // Runs at the ends are shortened to one underscore but not trimmed away.
        QTest::newRow("runs at the ends") << "--x--" << "_x_";
        // Five characters lie between the letters, an underscore among them, and together they
        // give one underscore.
        QTest::newRow("mixed runs") << "a -_/+b" << "a_b";
        QTest::newRow("letters beyond ASCII") << QString::fromUtf8("Ünï Näme") << QString::fromUtf8("ünï_näme");
        // The character takes two UTF-16 units, which still count as one run. The literal is split
        // before the b because that is a hexadecimal digit and would otherwise be read as part of
        // the last escape.
        QTest::newRow("outside the basic plane") << QString::fromUtf8("a\xF0\x9F\x98\x80" "b") << "a_b";
    }

    void normalizedIdPart()
    {
        QFETCH(QString, text);
        QFETCH(QString, normalized);
        QCOMPARE(Service::normalizedIdPart(text), normalized);
    }

    // Rows for the client part of source.id: author, name and version, normalized and joined by
    // hyphens.
    void requestEvent_data()
    {
        QTest::addColumn<QJsonValue>("client"); // undefined: no "client" member
        QTest::addColumn<QString>("sourceId");  // without the platform part
        QTest::newRow("full client") << QJsonValue(QJsonObject{{"author", "Acme Team"}, {"name", "CLI Tool"},
                                                               {"version", "1.0.0 beta 1"}})
                                     << "acme_team-cli_tool-1.0.0_beta_1";
        QTest::newRow("no client") << QJsonValue(QJsonValue::Undefined) << "unknown-unknown-unknown";
        QTest::newRow("client not an object") << QJsonValue("cli") << "unknown-unknown-unknown";
        // The fields fall back to "unknown" one by one: the empty author and the numeric name are
        // replaced while the version "2" is kept.
        QTest::newRow("empty and non-string fields")
            << QJsonValue(QJsonObject{{"author", ""}, {"name", 5}, {"version", "2"}}) << "unknown-unknown-2";
        // Hyphens inside a field turn into underscores, so those left in the id are the
        // separators.
        QTest::newRow("hyphens") << QJsonValue(QJsonObject{{"author", "--x--"}, {"name", "n"}, {"version", "v"}})
                                 << "_x_-n-v";
    }

    void requestEvent()
    {
        QFETCH(QJsonValue, client);
        QFETCH(QString, sourceId);
        ServiceFixture fixture(ServiceManager::Online);
        fixture.start();
        // Created after the start, so the count below covers the request alone.
        LogCapture log;
        auto rpc = fixture.client();
        QJsonObject request{{"jsonrpc", "2.0"}, {"id", "r"}, {"method", "packages/search"}, {"userAgent", "kit/1"}};
        if (!client.isUndefined())
            request.insert("client", client);
        rpc->sendObject(request);
        // The reply is awaited before the log is read; by then the event has to be there.
        rpc->reply("r");

        QCOMPARE(log.usageEvents().size(), 1);
        const QJsonObject event = log.usageEvents().at(0);
        const QString platform = Core::HostInfo::hostType() + "-" + Core::HostInfo::hostArchitecture();
        QCOMPARE(event.value("source.id").toString(), sourceId + "-" + platformPart());
        QCOMPARE(event.value("source.platform").toString(), platform);
        QCOMPARE(event.value("source.type").toString(), QStringLiteral("application"));
        QCOMPARE(event.value("event.type").toString(), QStringLiteral("event_click"));
        QCOMPARE(event.value("network.userAgent").toString(), QStringLiteral("kit/1"));
        QCOMPARE(event.value("installer.name").toString(), QStringLiteral("OrvoSoftwareManagementService"));
        QCOMPARE(event.value("installer.type").toString(), QStringLiteral("online"));
        QVERIFY(!event.contains("event.packageName"));
    }

    void requestEventPackages_data()
    {
        QTest::addColumn<QJsonValue>("packages");
        QTest::addColumn<bool>("reported");
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << false;
        QTest::newRow("empty") << QJsonValue(QJsonArray()) << false;
        QTest::newRow("not an array") << QJsonValue("demo@1.0.0") << false;
        QTest::newRow("two") << QJsonValue(QJsonArray{"demo@1.0.0", "tool@2.0.0"}) << true;
    }

    // Checks that the event names the packages of an install request only when they come as a
    // non-empty array, and then passes that array on unchanged.
    void requestEventPackages()
    {
        QFETCH(QJsonValue, packages);
        QFETCH(bool, reported);
        ServiceFixture fixture;
        fixture.start();
        LogCapture log;
        auto rpc = fixture.client();
        QJsonObject params;
        if (!packages.isUndefined())
            params.insert("packages", packages);
        rpc->call("packages/install", params);
        QCOMPARE(log.usageEvents().size(), 1);
        const QJsonObject event = log.usageEvents().at(0);
        QCOMPARE(event.contains("event.packageName"), reported);
        if (reported)
            QCOMPARE(event.value("event.packageName"), packages);
        // This fixture was made without a run mode, which gives an offline service; the online
        // case is covered by the search request above.
        QCOMPARE(event.value("installer.type").toString(), QStringLiteral("offline"));
        QCOMPARE(event.value("network.userAgent").toString(), QString());
    }
};

INSTORA_TEST_MAIN(tst_ServiceSettings)
#include "tst_servicesettings.moc"
