// Installing with administrator rights into a folder another account can change: the
// service runs as uid 65534, a third account owns the install root and has planted what
// root would write through; the request is refused before anybody is asked for rights,
// and nothing outside the root changes. A root owned by root still installs.

#include "endtoend.h"

#include <QDeadlineTimer>

#include <sys/stat.h>
#include <unistd.h>

using namespace Instora;
using namespace Instora::Test;

namespace {

const RawEntry s_serverEntry("--start-server", serverEntry);

// The account that owns the hostile roots: neither root nor the installing account.
constexpr uint ThirdUid = 4242;

// A group that no account uses (and so not the installing account's).
constexpr uint UnusedGid = 4243;

// Child: args = server program, install root, the start's result file[, the package's
// declared folder[, "elevated": the package's post-install.sh asks for administrator
// rights[, a program of its own that asks for them instead[, the octal mode of
// post-install.sh in the archive]]]]. Installs the payload into
// the root; prints "START …" when rights are asked, then "GRANTED 0|1", the error text
// and the reason of each request for rights.
int runInstallChild(const QStringList &args)
{
    const QString program = args.value(0);
    const QString resultFile = args.value(2);
    PrivilegeManager::RemoteClient::setKeepAliveIntervalMsForTesting(200);
    PrivilegeManager::AdminAuthorization::setStarterForTesting(
        [resultFile](const QString &started, const QStringList &arguments, const QByteArray &input) {
            return forwardStartToTest(resultFile, started, arguments, input);
        });
    const QString base = useOwnFolders(QDir::tempPath() + QStringLiteral("/svc-%1").arg(QCoreApplication::applicationPid()));
    Service::installRemoteFileEngineHandler();
    // The script leaves the account it ran as beside itself.
    QJsonArray exec;
    if (args.value(4) == QLatin1String("elevated")) {
        const QString program = args.value(5).isEmpty() ? QStringLiteral("@PACKAGE_ROOT@/bin/post-install.sh")
                                                        : args.value(5);
        exec.append(execDirective(program, {}, true));
    }
    QJsonObject package = payloadPackage(
        QStringLiteral("demo-tools"),
        QJsonObject{{"w.txt", QJsonArray{"w", 0644}},
                    {"bin/post-install.sh",
                     QJsonArray{"#!/bin/sh\nid -u > \"$0.ran\"\n",
                                args.value(6).isEmpty() ? 0755 : args.value(6).toInt(nullptr, 8)}}},
        exec);
    if (!args.value(3).isEmpty())
        package.insert(QStringLiteral("installDir"), args.value(3));
    const std::optional<QString> problem = registerPayload(base + QStringLiteral("/payload"), QJsonArray{package});
    if (problem) {
        printLine(problem->toUtf8());
        return 2;
    }
    const QString socket = base + QStringLiteral("/svc");
    Service::ServiceManager service(Service::ServiceManager::Offline, socket);
    Service::ServiceManagerProbe probe(service);
    probe.setServerReadyWaitMs(30000);
    probe.setInstallRoot(args.value(1));
    FrontEndHarness frontEnd(program);
    if (!frontEnd.connectTo(socket))
        return 3;
    const std::optional<bool> granted = frontEnd.requestWork(90000, roadAnswers());
    printLine(granted ? (*granted ? "GRANTED 1" : "GRANTED 0") : "NO ANSWER");
    printLine("ERROR " + frontEnd.lastError().toUtf8());
    for (const QString &reason : frontEnd.reasons())
        printLine("REASON " + reason.toUtf8());
    return 0;
}

// Child: args = folder, where the link leads. Moves the folder aside and puts a link in
// its place.
int swapFolderForLink(const QStringList &args)
{
    const QString folder = args.value(0);
    if (!QFile::rename(folder, folder + QStringLiteral(".moved")))
        return 1;
    return QFile::link(args.value(1), folder) ? 0 : 2;
}

bool makeFolder(const QString &path, uint owner, mode_t mode, uint group)
{
    return QDir().mkpath(path) && ::chown(QFile::encodeName(path).constData(), owner, group) == 0
        && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

bool makeFolder(const QString &path, uint owner, mode_t mode)
{
    return makeFolder(path, owner, mode, owner);
}

} // namespace

class tst_ElevatedRoot : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        qunsetenv("SUDO_UID");
        qunsetenv("PKEXEC_UID");
        // A server whose service is gone ends soon after, but not before a service on a
        // loaded machine has connected to it, nor while a sanitised server is too busy to
        // take the service's keep-alive connections for a few seconds.
        qputenv("INSTORA_TEST_WATCHDOG_MS", "10000");
        m_work = IsolatedEnvironment::current().root() + QStringLiteral("/roots");
        QVERIFY(makeFolder(m_work, 0, 0755));
    }

    void cleanupTestCase() { qunsetenv("INSTORA_TEST_WATCHDOG_MS"); }

    void foreignRootIsRefusedBeforeRights_data()
    {
        QTest::addColumn<uint>("rootOwner");
        QTest::addColumn<QString>("planted");
        QTest::newRow("planted licence link") << ThirdUid << "licence link";
        QTest::newRow("package folder replaced by a link") << ThirdUid << "package link";
        QTest::newRow("pre-created bin/") << ThirdUid << "bin";
        QTest::newRow("root-owned folder installs") << 0u << "";
        // Root writes the licence text as every kept file: a FIFO or a device node at its
        // name is named and left, never waited on or written into.
        QTest::newRow("root-owned folder, a FIFO at the licence text") << 0u << "licence fifo";
        QTest::newRow("root-owned folder, a device at the licence text") << 0u << "licence device";
    }

    void foreignRootIsRefusedBeforeRights()
    {
        QFETCH(uint, rootOwner);
        QFETCH(QString, planted);
        const QString caseFolder = m_work + QStringLiteral("/case%1").arg(++m_count);
        // What the third account aims at: files and a folder only root may change.
        const QString victims = caseFolder + QStringLiteral("/victims");
        QVERIFY(makeFolder(victims + QStringLiteral("/dir"), 0, 0700));
        QVERIFY(writeFileTo(victims + QStringLiteral("/passwd"), "precious"));
        QVERIFY(writeFileTo(victims + QStringLiteral("/dir/keep"), "kept"));
        const QString root = caseFolder + QStringLiteral("/install");
        QVERIFY(makeFolder(root, rootOwner, 0755));
        if (planted == QLatin1String("licence link")) {
            QVERIFY(makeFolder(root + QStringLiteral("/LicenseAgreements"), ThirdUid, 0755));
            QVERIFY(QFile::link(victims + QStringLiteral("/passwd"), root + QStringLiteral("/LicenseAgreements/road.md")));
        } else if (planted == QLatin1String("package link")) {
            QVERIFY(QFile::link(victims + QStringLiteral("/dir"), root + QStringLiteral("/demo-tools")));
        } else if (planted == QLatin1String("bin")) {
            QVERIFY(makeFolder(root + QStringLiteral("/demo-tools/bin"), ThirdUid, 0777));
        } else if (!planted.isEmpty()) {
            QVERIFY(makeFolder(root + QStringLiteral("/LicenseAgreements"), 0, 0755));
            QVERIFY(occupyKeptFile(planted.mid(8), root + QStringLiteral("/LicenseAgreements/road.md")));
        }
        const QStringList victimsBefore = treeListing(victims);

        bool asked = false;
        QByteArray granted;
        QByteArray out;
        QByteArray diagnostics;
        install(caseFolder, root, QString(), rootOwner == 0, &asked, &granted, &out, &diagnostics);

        if (rootOwner == 0) {
            QVERIFY(asked);
            QVERIFY2(granted == "1", diagnostics);
            QCOMPARE(pathOwner(root + QStringLiteral("/demo-tools/w.txt")), 0);
            const QString text = root + QStringLiteral("/LicenseAgreements/road.md");
            if (planted.isEmpty()) {
                QCOMPARE(readFile(text), QByteArray("the road terms"));
            } else {
                struct stat info = {};
                QCOMPARE(::lstat(QFile::encodeName(text).constData(), &info), 0);
                QVERIFY(planted == QLatin1String("licence fifo") ? S_ISFIFO(info.st_mode) : S_ISCHR(info.st_mode));
                QVERIFY2(diagnostics.contains("Cannot write license document: " + QFile::encodeName(text)
                                              + " : it is not a regular file"),
                         diagnostics);
            }
        } else {
            QVERIFY2(!asked, "administrator rights were asked for");
            QVERIFY2(granted == "0", diagnostics);
            const QByteArray expected = "\"" + QFile::encodeName(root)
                + "\" belongs to another account and is writable by other accounts; choose a folder only you "
                  "and the administrator can change.";
            QVERIFY2(out.contains(expected), diagnostics);
        }
        QCOMPARE(treeListing(victims), victimsBefore);
    }

    // Whenever a step runs as root (the root is not writable, or a program asks for
    // administrator rights), the root and the folder of every program root starts are
    // judged before anybody is asked: a folder that another account can change, or in
    // which it could still create the missing root (sticky or not), refuses the install
    // with the folder named. A root only root can change installs, existing or not, and
    // the question names the program that will run as root.
    void chainJudgedBeforeRights_data()
    {
        QTest::addColumn<uint>("parentGroup");
        QTest::addColumn<int>("parentMode");
        QTest::addColumn<int>("rootOwner"); // -1: the root does not exist yet
        QTest::addColumn<bool>("elevatedProgram");
        QTest::addColumn<bool>("refused");
        QTest::newRow("missing root under root:G 1775, the user not in G")
            << UnusedGid << 01775 << -1 << false << true;
        QTest::newRow("elevated program, the user's root under a 2775 group folder")
            << UnusedGid << 02775 << int(NobodyUid) << true << true;
        QTest::newRow("elevated program, the user's root under a 0777 folder")
            << 0u << 0777 << int(NobodyUid) << true << true;
        QTest::newRow("root-owned root under a root-owned folder") << 0u << 0755 << 0 << true << false;
        QTest::newRow("missing root under a root-owned folder") << 0u << 0755 << -1 << true << false;
        QTest::newRow("elevated program, the user's root under a root-owned folder")
            << 0u << 0755 << int(NobodyUid) << true << false;
    }

    void chainJudgedBeforeRights()
    {
        QFETCH(uint, parentGroup);
        QFETCH(int, parentMode);
        QFETCH(int, rootOwner);
        QFETCH(bool, elevatedProgram);
        QFETCH(bool, refused);
        const QString caseFolder = m_work + QStringLiteral("/case%1").arg(++m_count);
        const QString parent = caseFolder + QStringLiteral("/shared");
        QVERIFY(makeFolder(parent, 0, mode_t(parentMode), parentGroup));
        const QString root = parent + QStringLiteral("/install");
        if (rootOwner >= 0)
            QVERIFY(makeFolder(root, uint(rootOwner), 0755));

        bool asked = false;
        QByteArray granted;
        QByteArray out;
        QByteArray diagnostics;
        install(caseFolder, root, QString(), !refused, &asked, &granted, &out, &diagnostics,
                elevatedProgram ? QStringLiteral("elevated") : QString());

        const QString program = root + QStringLiteral("/demo-tools/bin/post-install.sh");
        if (refused) {
            QVERIFY2(!asked, "administrator rights were asked for");
            QVERIFY2(granted == "0", diagnostics);
            const QByteArray expected = "ERROR Cannot install to \"" + QFile::encodeName(root) + "\": \""
                + QFile::encodeName(parent) + "\" is writable by other accounts; choose a folder only you and the "
                                               "administrator can change.";
            QVERIFY2(out.contains(expected), diagnostics);
            QVERIFY(!QFileInfo::exists(program));
            return;
        }
        QVERIFY(asked);
        QVERIFY2(granted == "1", diagnostics);
        // One question: the grant of the root's request serves its program too.
        const QByteArray reason = rootOwner == int(NobodyUid)
            ? "REASON Administrator rights are required to run \"" + QFile::encodeName(program) + "\".\n"
            : "REASON Administrator rights are required to install to \"" + QFile::encodeName(root) + "\".\n";
        QVERIFY2(out.contains(reason), diagnostics);
        QCOMPARE(out.count("REASON "), 1);
        QCOMPARE(readFile(program + QStringLiteral(".ran")), QByteArray("0\n"));
    }

    // One table for the chain check: root would write into a folder, or run a program,
    // that another account could change; each refused row ends the request before
    // anybody is asked for rights and names what is wrong. Root's own folders and
    // program, and the requester's own, still install, the program running as root.
    void chainCheckBeforeRights_data()
    {
        QTest::addColumn<QString>("layout");
        // Below the case folder; empty: the package's own; "none": no program asks for rights.
        QTest::addColumn<QString>("program");
        QTest::addColumn<QByteArray>("refusal"); // @C@: the case folder; empty: installs
        QTest::addColumn<QString>("archiveMode"); // of the package's program in its archive
        QTest::newRow("package folder group-writable by a team, holding another account's folder")
            << "team" << "none" << QByteArray("Cannot install to \"@C@/install\": \"@C@/install/demo-tools\" is writable by "
                                           "other accounts; choose a folder only you and the administrator can change.")
            << "0755";
        QTest::newRow("program file of another account")
            << "root" << "/tools/theirs.sh"
            << QByteArray("Cannot run \"@C@/tools/theirs.sh\" with administrator rights: \"@C@/tools/theirs.sh\" "
                          "belongs to another account")
            << "0755";
        QTest::newRow("program file 0777") << "root" << "/tools/open.sh"
                                           << QByteArray("Cannot run \"@C@/tools/open.sh\" with administrator rights: "
                                                         "\"@C@/tools/open.sh\" is writable by other accounts")
                                           << "0755";
        QTest::newRow("program through another account's link in a sticky folder")
            << "root" << "/sticky/theirs-link"
            << QByteArray("Cannot run \"@C@/sticky/theirs-link\" with administrator rights: \"@C@/sticky/theirs-link\" "
                          "is a symbolic link of another account")
            << "0755";
        QTest::newRow("root's own folders and program") << "root" << "/tools/root.sh" << QByteArray() << "0755";
        QTest::newRow("the requester's own folder, its package's program") << "mine" << "" << QByteArray() << "0755";
        // Archives made under a umask of 002 carry group-writable modes: root writes what it
        // installs writable by nobody else, so its program runs, and a reinstall finds
        // nothing of its own that it refuses.
        QTest::newRow("root's folders, the package's program group-writable in its archive, installed twice")
            << "root" << "" << QByteArray() << "0775";
    }

    void chainCheckBeforeRights()
    {
        QFETCH(QString, layout);
        QFETCH(QString, program);
        QFETCH(QByteArray, refusal);
        QFETCH(QString, archiveMode);
        m_programMode = archiveMode;
        const auto modeBack = qScopeGuard([this] { m_programMode.clear(); });
        const QString caseFolder = m_work + QStringLiteral("/case%1").arg(++m_count);
        const QString root = caseFolder + QStringLiteral("/install");
        QVERIFY(makeFolder(root, layout == QLatin1String("mine") ? uint(NobodyUid) : 0u, 0755));
        if (layout == QLatin1String("team")) {
            QVERIFY(makeFolder(root + QStringLiteral("/demo-tools"), 0, 02775, UnusedGid));
            QVERIFY(makeFolder(root + QStringLiteral("/demo-tools/bin"), ThirdUid, 0777, UnusedGid));
        }
        const QString tools = caseFolder + QStringLiteral("/tools");
        QVERIFY(makeFolder(tools, 0, 0755));
        const QByteArray script = "#!/bin/sh\nid -u > \"$0.ran\"\n";
        QVERIFY(makeFileOf(tools + QStringLiteral("/root.sh"), 0, 0755, script));
        QVERIFY(makeFileOf(tools + QStringLiteral("/theirs.sh"), ThirdUid, 0755, script));
        QVERIFY(makeFileOf(tools + QStringLiteral("/open.sh"), 0, 0777, script));
        QVERIFY(makeFolder(caseFolder + QStringLiteral("/sticky"), 0, 01777));
        QVERIFY(makeLinkOf(tools + QStringLiteral("/root.sh"), caseFolder + QStringLiteral("/sticky/theirs-link"),
                           ThirdUid));
        const QStringList before = treeListing(caseFolder);

        bool asked = false;
        QByteArray granted;
        QByteArray out;
        QByteArray diagnostics;
        const bool none = program == QLatin1String("none");
        install(caseFolder, root, QString(), refusal.isEmpty(), &asked, &granted, &out, &diagnostics,
                none ? QString() : QStringLiteral("elevated"), program.isEmpty() || none ? QString() : caseFolder + program);

        if (!refusal.isEmpty()) {
            QVERIFY2(!asked, "administrator rights were asked for");
            QVERIFY2(granted == "0", diagnostics);
            refusal.replace("@C@", QFile::encodeName(caseFolder));
            QVERIFY2(out.contains("ERROR " + refusal), diagnostics);
            QCOMPARE(treeListing(caseFolder), before);
            return;
        }
        QVERIFY(asked);
        QVERIFY2(granted == "1", diagnostics);
        const QString ran = program.isEmpty() ? root + QStringLiteral("/demo-tools/bin/post-install.sh.ran")
                                              : caseFolder + program + QStringLiteral(".ran");
        QCOMPARE(readFile(ran), QByteArray("0\n"));
        if (archiveMode == QLatin1String("0755"))
            return;
        if (layout == QLatin1String("root")) {
            struct stat st = {};
            QVERIFY(::stat(QFile::encodeName(root + QStringLiteral("/demo-tools/bin/post-install.sh")).constData(), &st) == 0);
            QCOMPARE(st.st_mode & 07777, mode_t(0755));
        }
        QVERIFY(QFile::remove(ran));
        asked = false;
        granted.clear();
        install(caseFolder, root, QString(), true, &asked, &granted, &out, &diagnostics,
                none ? QString() : QStringLiteral("elevated"), program.isEmpty() || none ? QString() : caseFolder + program);
        QVERIFY2(granted == "1", out + diagnostics);
        QCOMPARE(readFile(ran), QByteArray("0\n"));
    }

    // Root walks exactly the path that was judged: a folder on it that a process of the
    // account replaces by a link once rights are asked (to a folder of root's, or to one
    // of the account's own) ends the elevated work with an error, and nothing is written
    // where the link leads, neither the package nor its licence texts, and no program of
    // it runs there as root.
    void linkSwappedInAfterTheCheck_data()
    {
        QTest::addColumn<bool>("toAccountFolder");
        QTest::newRow("to a folder of root's") << false;
        QTest::newRow("to a folder of the account") << true;
    }

    void linkSwappedInAfterTheCheck()
    {
        QFETCH(bool, toAccountFolder);
        const QString caseFolder = m_work + QStringLiteral("/case%1").arg(++m_count);
        // The account's home holds a folder of root's, in which the root is: elevated.
        const QString home = caseFolder + QStringLiteral("/home");
        QVERIFY(makeFolder(home, NobodyUid, 0755));
        const QString sealed = home + QStringLiteral("/sealed");
        QVERIFY(makeFolder(sealed, 0, 0755));
        const QString root = sealed + QStringLiteral("/install");
        const QString elsewhere = toAccountFolder ? home + QStringLiteral("/mine") : caseFolder + QStringLiteral("/rootonly");
        QVERIFY(makeFolder(elsewhere, toAccountFolder ? uint(NobodyUid) : 0u, 0755));
        const QStringList before = treeListing(elsewhere);

        bool asked = false;
        QByteArray granted;
        QByteArray out;
        QByteArray diagnostics;
        bool swapped = false;
        install(caseFolder, root, QString(), true, &asked, &granted, &out, &diagnostics, QStringLiteral("elevated"),
                QString(), [&] {
                    // As a process of the account does it, in its own home.
                    const ChildResult swap = runChild(QStringLiteral("swap"), {sealed, elsewhere}, ChildOptions::nobody());
                    swapped = swap.exitCode == 0;
                });

        QVERIFY2(swapped, diagnostics);
        QVERIFY(asked);
        // Granted, and the work failed.
        QVERIFY2(granted == "0", diagnostics);
        const QByteArray expected = "\"" + QFile::encodeName(sealed)
            + "\" is a symbolic link; administrator rights follow no link on their way";
        QVERIFY2(out.contains("ERROR Package engine failed: ") && out.contains(expected), diagnostics);
        QCOMPARE(treeListing(elsewhere), before);
    }

    // What a package names for root to run is resolved once, before rights are asked, to
    // what lies on the disk: links that only root can change in folders only root can
    // change (/bin, /usr/bin/sh, a link of root's to a folder of root's) lead to the
    // file that is judged, named in the question and run. Root then walks exactly that
    // path: a link put on it once rights are asked ends the step, and nothing runs where
    // it leads.
    void programsThroughRootsLinks_data()
    {
        QTest::addColumn<QString>("program"); // @C@: the case folder
        QTest::addColumn<QString>("runs");    // what the question names; empty: the system's /bin/sh
        QTest::addColumn<bool>("swapped");    // a link is put on the resolved path when rights are asked
        QTest::newRow("/bin/sh") << "/bin/sh" << "" << false;
        QTest::newRow("through root's link to root's folder")
            << "@C@/linked/root.sh" << "@C@/tools/root.sh" << false;
        QTest::newRow("a link put on the resolved path after the check")
            << "@C@/home/sealed/root.sh" << "@C@/home/sealed/root.sh" << true;
    }

    void programsThroughRootsLinks()
    {
        QFETCH(QString, program);
        QFETCH(QString, runs);
        QFETCH(bool, swapped);
        const QString caseFolder = m_work + QStringLiteral("/case%1").arg(++m_count);
        program.replace(QStringLiteral("@C@"), caseFolder);
        runs = runs.isEmpty() ? QFileInfo(program).canonicalFilePath() : runs.replace(QStringLiteral("@C@"), caseFolder);
        const QByteArray script = "#!/bin/sh\nid -u > \"$0.ran\"\n";
        QVERIFY(makeFolder(caseFolder + QStringLiteral("/tools"), 0, 0755));
        QVERIFY(makeFileOf(caseFolder + QStringLiteral("/tools/root.sh"), 0, 0755, script));
        QVERIFY(makeLinkOf(caseFolder + QStringLiteral("/tools"), caseFolder + QStringLiteral("/linked"), 0));
        // The account's home holds a folder of root's with root's program in it.
        const QString sealed = caseFolder + QStringLiteral("/home/sealed");
        QVERIFY(makeFolder(caseFolder + QStringLiteral("/home"), NobodyUid, 0755));
        QVERIFY(makeFolder(sealed, 0, 0755));
        QVERIFY(makeFileOf(sealed + QStringLiteral("/root.sh"), 0, 0755, script));
        // The account's own root: only the program asks for rights.
        const QString root = caseFolder + QStringLiteral("/install");
        QVERIFY(makeFolder(root, NobodyUid, 0755));

        bool asked = false;
        bool moved = false;
        QByteArray granted;
        QByteArray out;
        QByteArray diagnostics;
        install(caseFolder, root, QString(), true, &asked, &granted, &out, &diagnostics, QStringLiteral("elevated"),
                program, [&] {
                    if (swapped)
                        moved = runChild(QStringLiteral("swap"), {sealed, caseFolder + QStringLiteral("/tools")},
                                         ChildOptions::nobody()).exitCode == 0;
                });

        QVERIFY(asked);
        QVERIFY2(out.contains("REASON Administrator rights are required to run \"" + QFile::encodeName(runs) + "\".\n"),
                 diagnostics);
        if (swapped) {
            QVERIFY2(moved, diagnostics);
            QVERIFY2(granted == "0", diagnostics);
            const QByteArray expected = "\"" + QFile::encodeName(sealed)
                + "\" is a symbolic link; administrator rights follow no link on their way";
            QVERIFY2(out.contains(expected), diagnostics);
            QVERIFY(!QFileInfo::exists(caseFolder + QStringLiteral("/tools/root.sh.ran")));
            return;
        }
        QVERIFY2(granted == "1", diagnostics);
        if (runs.startsWith(caseFolder))
            QCOMPARE(readFile(runs + QStringLiteral(".ran")), QByteArray("0\n"));
    }

    // Root writes only inside the root it was asked for: a package whose folder lies
    // elsewhere ends the request before rights are asked, naming package and folder.
    void packageOutsideRootIsRefused_data()
    {
        QTest::addColumn<QString>("installDir");
        QTest::addColumn<QString>("folder");
        QTest::newRow("absolute folder elsewhere") << "@CASE@/elsewhere" << "@CASE@/elsewhere";
        QTest::newRow("climbing out of the root") << "@INSTALL_ROOT@/../elsewhere" << "@CASE@/elsewhere";
        QTest::newRow("a sibling named like the root") << "@INSTALL_ROOT@-more" << "@CASE@/install-more";
    }

    void packageOutsideRootIsRefused()
    {
        QFETCH(QString, installDir);
        QFETCH(QString, folder);
        const QString caseFolder = m_work + QStringLiteral("/case%1").arg(++m_count);
        const QString root = caseFolder + QStringLiteral("/install");
        QVERIFY(makeFolder(root, 0, 0755));
        installDir.replace(QStringLiteral("@CASE@"), caseFolder);
        folder.replace(QStringLiteral("@CASE@"), caseFolder);

        bool asked = false;
        QByteArray granted;
        QByteArray out;
        QByteArray diagnostics;
        install(caseFolder, root, installDir, false, &asked, &granted, &out, &diagnostics);

        QVERIFY2(!asked, "administrator rights were asked for");
        QVERIFY2(granted == "0", diagnostics);
        const QByteArray expected = "Cannot install package \"demo-tools\": its folder \"" + QFile::encodeName(folder)
            + "\" lies outside the install folder \"" + QFile::encodeName(root) + "\"";
        QVERIFY2(out.contains(expected), diagnostics);
        QCOMPARE(QDir(caseFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"install"});
        QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

private:
    // Runs the service child against the root: whether it asked for rights (granted
    // when `grant`), its "GRANTED" answer, its output and what to show on failure.
    // `onAsked` runs when rights are asked, before they are granted.
    void install(const QString &caseFolder, const QString &root, const QString &installDir, bool grant,
                 bool *asked, QByteArray *granted, QByteArray *out, QByteArray *diagnostics,
                 const QString &program = QString(), const QString &ownProgram = QString(),
                 const std::function<void()> &onAsked = {})
    {
        const QString resultFile = caseFolder + QStringLiteral("/start-result");
        std::unique_ptr<QProcess> service(startChild(QStringLiteral("install"),
                                                     {QCoreApplication::applicationFilePath(), root, resultFile,
                                                      installDir, program, ownProgram, m_programMode},
                                                     ChildOptions::nobody()));
        const QDeadlineTimer deadline(120000);
        while (granted->isEmpty() && !deadline.hasExpired() && service->state() != QProcess::NotRunning) {
            service->waitForReadyRead(100);
            while (service->canReadLine()) {
                const QByteArray line = service->readLine().trimmed();
                out->append(line + '\n');
                if (line.startsWith("START ")) {
                    *asked = true;
                    if (onAsked)
                        onAsked();
                    const QJsonArray start = QJsonDocument::fromJson(line.mid(6)).array();
                    const bool started = grant
                        && startLikePkexec(start.at(0).toString(), {start.at(1).toString(), start.at(2).toString()},
                                           start.at(3).toString().toUtf8(), NobodyUid) == 0;
                    QVERIFY(writeFileTo(resultFile, started ? "1" : "0"));
                } else if (line.startsWith("GRANTED ")) {
                    *granted = line.mid(8);
                }
            }
        }
        QVERIFY(service->waitForFinished(30000));
        out->append(service->readAllStandardOutput());
        *diagnostics = *out + service->readAllStandardError().right(3000);
        QFile::remove(resultFile);
    }

    static bool writeFileTo(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size()
            && file.flush();
    }

    QString m_work;
    int m_count = 0;
    QString m_programMode; // of the package's program in its archive; empty: 0755
};

INSTORA_TEST_MAIN(tst_ElevatedRoot, {QStringLiteral("install"), runInstallChild},
                  {QStringLiteral("swap"), swapFolderForLink})
#include "tst_elevatedroot.moc"
