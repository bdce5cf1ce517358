#include "privilege/peeridentity.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace Instora;
using namespace Instora::PrivilegeManager;

namespace {

// Child: args = privilege tool (empty: the default), standard input for the program,
// program, arguments... Prints whether the start was reported.
int runExecute(const QStringList &args)
{
    if (!args.value(0).isEmpty())
        AdminAuthorization::setPrivilegeToolForTesting(args.value(0));
    const bool started = AdminAuthorization::execute(args.value(2), args.mid(3), args.value(1).toUtf8());
    Test::printLine(started ? "STARTED" : "NOT STARTED");
    return 0;
}

// Child: args = program. Asks for rights for it with a starter that starts nothing and
// prints what it was handed ("STARTER <program>"), else "FAILURE <what failed>".
int runJudged(const QStringList &args)
{
    AdminAuthorization::setStarterForTesting([](const QString &program, const QStringList &, const QByteArray &) {
        Test::printLine("STARTER " + program.toUtf8());
        return true;
    });
    QString failure;
    if (!AdminAuthorization::execute(args.value(0), {QStringLiteral("--start-server")}, "key\n", &failure))
        Test::printLine("FAILURE " + failure.toUtf8());
    return 0;
}

// A stand-in for the privilege tool: records its arguments one per line and its
// standard input, and ends with the given code, starting nothing.
QString fakeTool(const QString &name, int exitCode)
{
    const QString path = Test::IsolatedEnvironment::current().root() + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > %1.args\ncat > %1.input\nexit %2\n")
                   .arg(QDir::tempPath() + QLatin1Char('/') + name)
                   .arg(exitCode)
                   .toUtf8());
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                        | QFile::ExeOther);
    return path;
}

} // namespace

class tst_AdminAuthorization : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Not root: through the privilege tool, with the program's absolute path and every
    // argument as one element, however it looks; its refusal is a failed start.
    void throughThePrivilegeTool_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("result");
        QTest::newRow("authorised") << 0 << QByteArray("STARTED");
        QTest::newRow("dismissed") << 126 << QByteArray("NOT STARTED");
        QTest::newRow("not authorised") << 127 << QByteArray("NOT STARTED");
    }

    void throughThePrivilegeTool()
    {
        QFETCH(int, exitCode);
        QFETCH(QByteArray, result);
        const QString name = QStringLiteral("tool%1").arg(exitCode);
        const QString tool = fakeTool(name, exitCode);
        QVERIFY(!tool.isEmpty());
        const QString odd = QStringLiteral("PRODUCTION,/tmp/a b;$(touch x),key");
        const Test::ChildResult run = Test::runChild(
            QStringLiteral("execute"),
            {tool, QStringLiteral("the-key\n"), QStringLiteral("/bin/true"), QStringLiteral("--start-server"), odd},
            Test::ChildOptions::nobody());
        QVERIFY2(run.out.contains(result), run.out + run.err);
        // The program as it lies on the disk: /bin is a link of the system to usr/bin.
        QCOMPARE(Test::readFile(QDir::tempPath() + QLatin1Char('/') + name + QStringLiteral(".args")),
                 QFile::encodeName(QFileInfo(QStringLiteral("/bin/true")).canonicalFilePath())
                     + "\n--start-server\n" + odd.toUtf8() + '\n');
        // The secret reaches the program on its standard input, not on a command line.
        QCOMPARE(Test::readFile(QDir::tempPath() + QLatin1Char('/') + name + QStringLiteral(".input")),
                 QByteArray("the-key\n"));
    }

    // The program handed to the privilege tool runs as root: it is judged like every
    // program root runs, as the account that asks (uid 65534), before the starter is
    // called. Another account could change it, or a folder above it: refused, naming
    // that component and what to do. The account's own installer in a sticky folder
    // (as /tmp) or in its home elevates, as it lies on the disk.
    void programHandedToTheToolIsJudged_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("refusal"); // @C@: the case folder; empty: started
        QTest::addColumn<QString>("started"); // below the case folder
        const QString rest = QStringLiteral(", so the installer \"@C@/%1\" is not run with administrator rights; move "
                                            "the installer to a folder only you and the administrator can change");
        QTest::newRow("team folder root:team 2775")
            << "team" << "\"@C@/team\" is writable by other accounts" + rest.arg("team/installer") << "";
        QTest::newRow("installer writable by others")
            << "open-file" << "\"@C@/mine/installer\" is writable by other accounts" + rest.arg("mine/installer") << "";
        QTest::newRow("below a folder everyone can write")
            << "below-open" << "\"@C@/open\" is writable by other accounts" + rest.arg("open/sub/installer") << "";
        QTest::newRow("another account's installer")
            << "theirs" << "\"@C@/mine/installer\" belongs to another account and is writable by other accounts"
                + rest.arg("mine/installer") << "";
        QTest::newRow("the account's installer in a sticky folder") << "sticky" << "" << "/sticky/installer";
        QTest::newRow("the account's installer in its home") << "home" << "" << "/home/installer";
        QTest::newRow("through a link in its home") << "home-link" << "" << "/home/installer";
    }

    void programHandedToTheToolIsJudged()
    {
        QFETCH(QString, layout);
        QFETCH(QString, refusal);
        QFETCH(QString, started);
        static int count = 0;
        const QString caseFolder = Test::IsolatedEnvironment::current().root() + QStringLiteral("/judged%1").arg(++count);
        QVERIFY(Test::makeFolderOf(caseFolder, 0, 0755, 0));
        const QByteArray script = "#!/bin/sh\n";
        const uint me = Test::NobodyUid;
        QString program;
        if (layout == QLatin1String("team")) {
            QVERIFY(Test::makeFolderOf(caseFolder + "/team", 0, 02775, 4243));
            program = caseFolder + "/team/installer";
            QVERIFY(Test::makeFileOf(program, me, 0755, script));
        } else if (layout == QLatin1String("open-file") || layout == QLatin1String("theirs")) {
            QVERIFY(Test::makeFolderOf(caseFolder + "/mine", me, 0755, me));
            program = caseFolder + "/mine/installer";
            QVERIFY(Test::makeFileOf(program, layout == QLatin1String("theirs") ? 4242 : me,
                                     layout == QLatin1String("theirs") ? 0755 : 0757, script));
        } else if (layout == QLatin1String("below-open")) {
            QVERIFY(Test::makeFolderOf(caseFolder + "/open", 0, 0777, 0));
            QVERIFY(Test::makeFolderOf(caseFolder + "/open/sub", me, 0755, me));
            program = caseFolder + "/open/sub/installer";
            QVERIFY(Test::makeFileOf(program, me, 0755, script));
        } else if (layout == QLatin1String("sticky")) {
            QVERIFY(Test::makeFolderOf(caseFolder + "/sticky", 0, 01777, 0));
            program = caseFolder + "/sticky/installer";
            QVERIFY(Test::makeFileOf(program, me, 0755, script));
        } else {
            QVERIFY(Test::makeFolderOf(caseFolder + "/home", me, 0700, me));
            program = caseFolder + "/home/installer";
            QVERIFY(Test::makeFileOf(program, me, 0755, script));
            if (layout == QLatin1String("home-link")) {
                QVERIFY(Test::makeLinkOf(program, caseFolder + "/home/Downloads-installer", me));
                program = caseFolder + "/home/Downloads-installer";
            }
        }

        const Test::ChildResult run =
            Test::runChild(QStringLiteral("judged"), {program}, Test::ChildOptions::nobody());

        if (!refusal.isEmpty()) {
            refusal.replace(QStringLiteral("@C@"), caseFolder);
            QVERIFY2(!run.out.contains("STARTER"), run.out + run.err);
            QVERIFY2(run.out.contains("FAILURE " + refusal.toUtf8() + "\n"), run.out + run.err);
            QVERIFY2(run.err.contains("Not asking for administrator rights: " + refusal.toUtf8()), run.err);
            return;
        }
        QVERIFY2(run.out.contains("STARTER " + (caseFolder + started).toUtf8() + "\n"), run.out + run.err);
    }

    void withoutPrivilegeToolFailsClearly()
    {
        const Test::ChildResult run = Test::runChild(
            QStringLiteral("execute"),
            {QDir::tempPath() + QStringLiteral("/no-such-tool"), QString(), QStringLiteral("/bin/true")},
            Test::ChildOptions::nobody());
        QVERIFY2(run.out.contains("NOT STARTED"), run.out + run.err);
        QVERIFY2(run.err.contains("is not available"), run.err);
    }

    // Root starts the program directly and hands it its input; the start counts when the
    // program's first process ends with 0, and what it says on standard error is logged.
    void rootStartsDirectly()
    {
        const QString marker = QDir::tempPath() + QStringLiteral("/direct");
        QVERIFY(AdminAuthorization::execute(QStringLiteral("/bin/sh"),
                                            {QStringLiteral("-c"), QStringLiteral("read k; echo \"ok $k\" > \"$0\""), marker},
                                            "the-key\n"));
        QCOMPARE(Test::readFile(marker), QByteArray("ok the-key\n"));
        // Under sudo or pkexec, the accounts they name do not reach the started program.
        qputenv("SUDO_UID", "65534");
        qputenv("PKEXEC_UID", "65534");
        const QString accounts = QDir::tempPath() + QStringLiteral("/accounts");
        QVERIFY(AdminAuthorization::execute(
            QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), QStringLiteral("echo \"${SUDO_UID-none} ${PKEXEC_UID-none}\" > \"$0\""), accounts}));
        qunsetenv("SUDO_UID");
        qunsetenv("PKEXEC_UID");
        QCOMPARE(Test::readFile(accounts), QByteArray("none none\n"));
        QTest::ignoreMessage(QtWarningMsg, "Cannot create the socket /x : File exists");
        QVERIFY(!AdminAuthorization::execute(QStringLiteral("/bin/sh"),
                                             {QStringLiteral("-c"), QStringLiteral("echo 'Cannot create the socket /x : File exists' >&2; exit 1")}));
        QVERIFY(!AdminAuthorization::execute(QDir::tempPath() + QStringLiteral("/missing"), {}));
    }
};

INSTORA_TEST_MAIN(tst_AdminAuthorization, {QStringLiteral("execute"), runExecute},
                  {QStringLiteral("judged"), runJudged})
#include "tst_adminauthorization.moc"
