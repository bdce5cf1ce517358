// A program root runs for an account, as the privileged server starts it: where every
// folder on its way is root's, it starts by its installed path ($0 and argv[0] true, a
// sibling found beside it); where a folder of the account lies on the way, it starts
// through the server's descriptor of its folder, which neither it nor what it starts
// holds.

#include "operations/rootprogram.h"
#include "testsupport.h"

#include <QFile>
#include <QProcess>

using namespace Instora;
using Instora::Operations::RootProgram;

class tst_RootProgram : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        m_base = Test::IsolatedEnvironment::current().root() + QStringLiteral("/programs");
        QVERIFY(Test::makeFolderOf(m_base, 0, 0755, 0));
    }

    void startsByWhatCannotBeSwapped_data()
    {
        QTest::addColumn<bool>("accountsFolder"); // a folder of the account lies on the way
        QTest::addColumn<bool>("script");         // else a binary
        QTest::newRow("script under root's package folder") << false << true;
        QTest::newRow("binary under root's package folder") << false << false;
        QTest::newRow("script below the account's folder") << true << true;
        QTest::newRow("binary below the account's folder") << true << false;
    }

    void startsByWhatCannotBeSwapped()
    {
        QFETCH(bool, accountsFolder);
        QFETCH(bool, script);
        const QString caseFolder = m_base + QStringLiteral("/case%1").arg(++m_count);
        const QString top = caseFolder + QStringLiteral("/top");
        QVERIFY(Test::makeFolderOf(top, accountsFolder ? Test::NobodyUid : 0, 0755,
                                   accountsFolder ? Test::NobodyUid : 0));
        const QString bin = top + QStringLiteral("/pkg/bin");
        QVERIFY(Test::makeFolderOf(bin, 0, 0755, 0));
        // Each lists where its descriptors lead, and what it starts does the same.
        const QByteArray listing = "for f in /proc/$$/fd/*; do echo \"own=$(readlink \"$f\")\"; done; "
                                   "sh -c 'for f in /proc/$$/fd/*; do echo \"child=$(readlink \"$f\")\"; done'; "
                                   "\"$(dirname \"$0\")/helper.sh\"";
        QVERIFY(Test::makeFileOf(bin + QStringLiteral("/helper.sh"), 0, 0755, "#!/bin/sh\necho helper ran\n"));
        QString program;
        QStringList arguments;
        if (script) {
            program = bin + QStringLiteral("/setup.sh");
            QVERIFY(Test::makeFileOf(program, 0, 0755, "#!/bin/sh\necho \"zero=$0\"\n" + listing + "\n"));
        } else {
            program = bin + QStringLiteral("/tool");
            QVERIFY(QFile::copy(QStringLiteral("/usr/bin/dash"), program));
            arguments = {QStringLiteral("-c"), QStringLiteral("echo \"zero=$0\"; ") + QString::fromUtf8(listing)};
        }

        QString error;
        std::optional<RootProgram> reached = RootProgram::reach(program, QString(), Test::NobodyUid, &error);
        QVERIFY2(reached, qPrintable(error));
        QProcess process;
        process.start(reached->program(), arguments);
        QVERIFY(process.waitForFinished(20000));
        const QByteArray out = process.readAllStandardOutput();
        const QByteArray shown = "zero=" + QFile::encodeName(reached->program()) + "\n";

        QVERIFY2(out.contains(shown), out + process.readAllStandardError());
        QVERIFY2(out.contains("helper ran\n"), out + process.readAllStandardError());
        if (accountsFolder) {
            QVERIFY(reached->program().startsWith(QStringLiteral("/proc/%1/fd/").arg(QCoreApplication::applicationPid())));
            QVERIFY(!reached->startsByInstalledPath());
        } else {
            QCOMPARE(reached->program(), program);
            QVERIFY(reached->startsByInstalledPath());
        }
        // No descriptor of the program's folder reaches the program or its descendants.
        QVERIFY2(!out.contains("own=" + QFile::encodeName(bin) + "\n"), out);
        QVERIFY2(!out.contains("child=" + QFile::encodeName(bin) + "\n"), out);
        QVERIFY2(out.contains("child="), out);
    }

private:
    QString m_base;
    int m_count = 0;
};

INSTORA_TEST_MAIN(tst_RootProgram)
#include "tst_rootprogram.moc"
