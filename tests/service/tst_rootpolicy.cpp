// The policy that judges, before rights are asked, what root would write into and run
// for a request of account 1000: the programs that run as root, the package folders,
// and the refusal when another account could change any of them. The test runs as root
// and hands folders and files to the accounts the rows need.

#include "packageformat/archivepackage.h"
#include "service/rootpolicy.h"
#include "testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

using namespace Instora;
using Service::RootWork;

namespace {

// The account the work is done for. Its own folders, files and links are no ground for refusal;
// those of ThirdUid are.
constexpr uint Requester = 1000;
constexpr uint ThirdUid = 4242;
// A group no account uses, so not the requester's.
constexpr uint TeamGid = 4243;

// Owner, mode and group are all integers, so swapped arguments still compile: the mode stands
// between owner and group. Callers wrap the result in QVERIFY, because a folder that was not set
// up as asked would make the row meaningless.
bool makeFolder(const QString &path, uint owner, int mode, uint group)
{
    return Test::makeFolderOf(path, owner, mode, group);
}

bool makeFile(const QString &path, uint owner, int mode)
{
    return Test::makeFileOf(path, owner, mode, "#!/bin/sh\n");
}

} // namespace

// programsThatRunAsRoot checks how the lists of programs and folders are made from a package.
// chainCheck then feeds such lists to foreignChainRefusal against real folders, files and links,
// whose owners and modes decide the outcome.
class TestRootPolicy : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // The base folder belongs to root and is writable by root alone, so a refusal in a row
        // comes from what that row set up and not from this folder.
        m_base = Test::IsolatedEnvironment::current().root() + QStringLiteral("/policy");
        QVERIFY(makeFolder(m_base, 0, 0755, 0));
    }

    // Which programs run as root: the declared ones always, every one when the whole
    // request is elevated; each as it will be started, variables replaced, a bare name
    // found in the elevated search path.
    void programsThatRunAsRoot()
    {
        PackageFormat::ArchivePackage package(QStringLiteral("tools"), QStringLiteral("1.0.0"));
        package.setInstallPath(QStringLiteral("@INSTALL_ROOT@/tools"));
        // The last value of an entry says whether the program is declared to run as root; only the
        // first one is. The fourth value of the third entry is the folder its relative path starts
        // from.
        PackageFormat::InstallDirectives directives;
        directives.exec.append({1, QStringLiteral("@PACKAGE_ROOT@/bin/setup.sh"), {}, {}, {}, true});
        directives.exec.append({2, QStringLiteral("sh"), {}, {}, {}, false});
        directives.exec.append({3, QStringLiteral("bin/relative"), {}, QStringLiteral("@PACKAGE_ROOT@"), {}, false});
        package.setInstallDirectives(directives);
        // The list holds plain pointers to the local package and does not own it, so the package
        // must outlive each use of the list.
        const QList<PackageFormat::IPackage *> packages{&package};

        // With false only declared programs count. The path is resolved in steps: @PACKAGE_ROOT@
        // becomes @INSTALL_ROOT@/tools, that becomes /opt/x/tools, and the result is
        // /opt/x/tools/bin/setup.sh.
        const QList<Service::RootProgram> declared = Service::rootPrograms(packages, QStringLiteral("/opt/x"), false);
        QCOMPARE(declared.size(), 1);
        QCOMPARE(declared.at(0).path, QStringLiteral("/opt/x/tools/bin/setup.sh"));
        QVERIFY(declared.at(0).declared);

        // With true the undeclared programs join in, in the order of the directives, and
        // "declared" still tells them apart.
        const QList<Service::RootProgram> all = Service::rootPrograms(packages, QStringLiteral("/opt/x"), true);
        QCOMPARE(all.size(), 3);
        // Found as named, taken as it lies on the disk (/usr/bin/sh is a link to dash).
        QVERIFY(all.at(1).named.endsWith(QLatin1String("/sh")));
        // The expected path is worked out from the name that was found, since where "sh" really
        // lies differs between systems.
        QCOMPARE(all.at(1).path, QFileInfo(all.at(1).named).canonicalFilePath());
        QVERIFY(!all.at(1).declared);
        QCOMPARE(all.at(2).path, QStringLiteral("/opt/x/tools/bin/relative"));
        QCOMPARE(Service::packageFolders(packages, QStringLiteral("/opt/x")), QStringList{"/opt/x/tools"});
    }

    // One table for the chain check: each refused row names what another account could
    // change; the rest install.
    void chainCheck_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<bool>("rootWrites"); // root installs (not only runs programs)
        QTest::addColumn<QString>("cmd");     // @CASE@: the case folder
        QTest::addColumn<QString>("refusal"); // the start of it; empty: installs
        // The %1 is filled in by the row, with a path that may itself hold @CASE@; chainCheck
        // replaces that marker later, once the case folder has a name.
        const QString writable = QStringLiteral("Cannot install to \"@CASE@/install\": \"%1\" is writable by other "
                                                "accounts; choose a folder only you and the administrator can change.");
        QTest::newRow("root's own folders and program")
            << "root" << true << "@CASE@/tools/root.sh" << "";
        QTest::newRow("the requester's own folder and program, only the program elevated")
            << "mine" << false << "@PACKAGE_ROOT@/bin/setup.sh" << "";
        QTest::newRow("a bare name from the elevated search path") << "root" << true << "sh" << "";
        QTest::newRow("the system's /bin/sh, through root's links") << "root" << true << "/bin/sh" << "";
        // The command is empty, so the refusal can only come from the folders. The pkg folder is
        // named although pkg/bin inside it belongs to the third account: the outer folder is
        // reported first.
        QTest::newRow("package folder group-writable by a team, holding another account's folder")
            << "team" << true << "" << writable.arg(QStringLiteral("@CASE@/install/pkg"));
        QTest::newRow("licence folder of another account")
            << "licences" << true << ""
            << "Cannot install to \"@CASE@/install\": \"@CASE@/install/LicenseAgreements\" belongs to another account";
        QTest::newRow("program file of another account")
            << "root" << true << "@CASE@/tools/theirs.sh"
            << "Cannot run \"@CASE@/tools/theirs.sh\" with administrator rights: \"@CASE@/tools/theirs.sh\" belongs "
               "to another account";
        // The file belongs to root, so the mode alone must be enough to refuse it.
        QTest::newRow("program file 0777")
            << "root" << true << "@CASE@/tools/open.sh"
            << "Cannot run \"@CASE@/tools/open.sh\" with administrator rights: \"@CASE@/tools/open.sh\" is writable "
               "by other accounts";
        // The link's target is root's own root.sh, which passes in another row, so only the owner
        // of the link is at fault. The sticky bit stops accounts from replacing each other's
        // entries, which is why the 01777 folder itself is not what gets named.
        QTest::newRow("program reached through another account's link in a sticky folder")
            << "root" << false << "@CASE@/sticky/theirs-link"
            << "Cannot run \"@CASE@/sticky/theirs-link\" with administrator rights: \"@CASE@/sticky/theirs-link\" is "
               "a symbolic link of another account";
        QTest::newRow("program reached through the requester's link in a sticky folder")
            << "root" << false << "@CASE@/sticky/mine-link" << "";
        // Owning the file is not enough: whoever owns the folder can put another file in its
        // place, so the folder is what the message names.
        QTest::newRow("the requester's program in another account's folder")
            << "root" << false << "@CASE@/theirs/mine.sh"
            << "Cannot run \"@CASE@/theirs/mine.sh\" with administrator rights: \"@CASE@/theirs\" belongs to another "
               "account";
    }

    void chainCheck()
    {
        QFETCH(QString, layout);
        QFETCH(bool, rootWrites);
        QFETCH(QString, cmd);
        QFETCH(QString, refusal);
        // Each row works in a new folder, case1, case2 and so on, so owners and modes left by one
        // row cannot affect the next.
        const QString caseFolder = m_base + QStringLiteral("/case%1").arg(++m_case);
        QVERIFY(makeFolder(caseFolder, 0, 0755, 0));
        const QString root = caseFolder + QStringLiteral("/install");
        // In the "root" layout nothing is created below this folder, so the check also has to
        // accept a package folder that does not exist yet.
        QVERIFY(makeFolder(root, layout == QLatin1String("mine") ? Requester : 0, 0755, 0));
        if (layout == QLatin1String("team")) {
            QVERIFY(makeFolder(root + QStringLiteral("/pkg"), 0, 02775, TeamGid));
            QVERIFY(makeFolder(root + QStringLiteral("/pkg/bin"), ThirdUid, 0755, TeamGid));
        }
        if (layout == QLatin1String("licences"))
            QVERIFY(makeFolder(root + QStringLiteral("/LicenseAgreements"), ThirdUid, 0755, ThirdUid));
        if (layout == QLatin1String("mine")) {
            QVERIFY(makeFolder(root + QStringLiteral("/pkg/bin"), Requester, 0755, Requester));
            QVERIFY(makeFile(root + QStringLiteral("/pkg/bin/setup.sh"), Requester, 0755));
        }
        // These files, folders and links are made for every row, used or not. The root.sh row
        // therefore also shows that another account's file lying beside a program is no reason to
        // refuse it.
        const QString tools = caseFolder + QStringLiteral("/tools");
        QVERIFY(makeFolder(tools, 0, 0755, 0));
        QVERIFY(makeFile(tools + QStringLiteral("/root.sh"), 0, 0755));
        QVERIFY(makeFile(tools + QStringLiteral("/theirs.sh"), ThirdUid, 0755));
        QVERIFY(makeFile(tools + QStringLiteral("/open.sh"), 0, 0777));
        QVERIFY(makeFolder(caseFolder + QStringLiteral("/theirs"), ThirdUid, 0755, ThirdUid));
        QVERIFY(makeFile(caseFolder + QStringLiteral("/theirs/mine.sh"), Requester, 0755));
        const QString sticky = caseFolder + QStringLiteral("/sticky");
        QVERIFY(makeFolder(sticky, 0, 01777, 0));
        QVERIFY(Test::makeLinkOf(tools + QStringLiteral("/root.sh"), sticky + QStringLiteral("/theirs-link"), ThirdUid));
        QVERIFY(Test::makeLinkOf(tools + QStringLiteral("/root.sh"), sticky + QStringLiteral("/mine-link"), Requester));

        PackageFormat::ArchivePackage package(QStringLiteral("pkg"), QStringLiteral("1.0.0"));
        package.setInstallPath(QStringLiteral("@INSTALL_ROOT@/pkg"));
        PackageFormat::InstallDirectives directives;
        // No command means a package without programs. Where there is one it is declared as
        // root's, so it is judged even in rows where root does not install. @PACKAGE_ROOT@ is left
        // in place for rootPrograms to replace.
        if (!cmd.isEmpty())
            directives.exec.append({1, QString(cmd).replace(QStringLiteral("@CASE@"), caseFolder), {}, {}, {}, true});
        package.setInstallDirectives(directives);
        const QList<PackageFormat::IPackage *> packages{&package};
        // When root only runs programs the folder list stays empty, so the package folders are not
        // judged as places root writes to. The same flag tells rootPrograms whether the whole
        // request is elevated.
        const RootWork work{rootWrites, rootWrites ? Service::packageFolders(packages, root) : QStringList(),
                            Service::rootPrograms(packages, root, rootWrites)};

        const std::optional<QString> found = Service::foreignChainRefusal(root, work, Requester);

        if (refusal.isEmpty()) {
            QVERIFY2(!found, qPrintable(found.value_or(QString())));
            return;
        }
        // QVERIFY leaves the function on failure, so the dereferences below are reached only when
        // there is a refusal to read.
        QVERIFY(found);
        refusal.replace(QStringLiteral("@CASE@"), caseFolder);
        // Only the start is compared, which lets most rows stop before the closing advice; the row
        // built from "writable" spells out the whole sentence.
        QVERIFY2(found->startsWith(refusal), qPrintable(*found + QStringLiteral("\nexpected: ") + refusal));
    }

private:
    QString m_base;
    // Keeps counting across the rows, since Qt Test runs them all on the same object.
    int m_case = 0;
};

INSTORA_TEST_MAIN(TestRootPolicy)
#include "tst_rootpolicy.moc"
