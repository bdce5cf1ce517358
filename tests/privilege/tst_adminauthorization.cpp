#include "privilege/peeridentity.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>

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
        QCOMPARE(Test::readFile(QDir::tempPath() + QLatin1Char('/') + name + QStringLiteral(".args")),
                 QByteArray("/bin/true\n--start-server\n") + odd.toUtf8() + '\n');
        // The secret reaches the program on its standard input, not on a command line.
        QCOMPARE(Test::readFile(QDir::tempPath() + QLatin1Char('/') + name + QStringLiteral(".input")),
                 QByteArray("the-key\n"));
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

INSTORA_TEST_MAIN(tst_AdminAuthorization, {QStringLiteral("execute"), runExecute})
#include "tst_adminauthorization.moc"
