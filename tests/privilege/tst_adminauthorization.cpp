#include "privilege/peeridentity.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>

using namespace Instora;
using namespace Instora::PrivilegeManager;

namespace {

// Child: args = privilege tool (empty: the default), program, arguments... Prints
// whether the start was reported.
int runExecute(const QStringList &args)
{
    if (!args.value(0).isEmpty())
        AdminAuthorization::setPrivilegeToolForTesting(args.value(0));
    const bool started = AdminAuthorization::execute(args.value(1), args.mid(2));
    Test::printLine(started ? "STARTED" : "NOT STARTED");
    return 0;
}

// A stand-in for the privilege tool: records its arguments one per line and ends with
// the given code, starting nothing.
QString fakeTool(const QString &name, int exitCode)
{
    const QString path = Test::IsolatedEnvironment::current().root() + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > %1.args\nexit %2\n")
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
            QStringLiteral("execute"), {tool, QStringLiteral("/bin/true"), QStringLiteral("--start-server"), odd},
            Test::ChildOptions::nobody());
        QVERIFY2(run.out.contains(result), run.out + run.err);
        QCOMPARE(Test::readFile(QDir::tempPath() + QLatin1Char('/') + name + QStringLiteral(".args")),
                 QByteArray("/bin/true\n--start-server\n") + odd.toUtf8() + '\n');
    }

    void withoutPrivilegeToolFailsClearly()
    {
        const Test::ChildResult run = Test::runChild(
            QStringLiteral("execute"),
            {QDir::tempPath() + QStringLiteral("/no-such-tool"), QStringLiteral("/bin/true")},
            Test::ChildOptions::nobody());
        QVERIFY2(run.out.contains("NOT STARTED"), run.out + run.err);
        QVERIFY2(run.err.contains("is not available"), run.err);
    }

    // Root starts the program directly, detached.
    void rootStartsDirectly()
    {
        const QString marker = QDir::tempPath() + QStringLiteral("/direct");
        QVERIFY(AdminAuthorization::execute(QStringLiteral("/bin/sh"),
                                            {QStringLiteral("-c"), QStringLiteral("echo ok > \"$0\""), marker}));
        QTRY_COMPARE(Test::readFile(marker), QByteArray("ok\n"));
        QVERIFY(!AdminAuthorization::execute(QDir::tempPath() + QStringLiteral("/missing"), {}));
    }
};

INSTORA_TEST_MAIN(tst_AdminAuthorization, {QStringLiteral("execute"), runExecute})
#include "tst_adminauthorization.moc"
