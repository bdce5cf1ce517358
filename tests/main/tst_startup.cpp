#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>

namespace {

struct Run
{
    int exitCode = -1;
    bool crashed = false;
    QByteArray out;
    QByteArray err;
};

// Runs the program with the given arguments and environment changes, and waits for it.
Run runProgram(const QStringList &args, const QList<QPair<QString, QString>> &changes = {})
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    environment.remove(QStringLiteral("TAV_CONSOLE_LOGGING"));
    for (const auto &[name, value] : changes)
        environment.insert(name, value);
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(INSTORA_BINARYSTUB), args);
    Run run;
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    run.crashed = process.exitStatus() != QProcess::NormalExit;
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void startsAndAnswers()
    {
        const Run run = runProgram({QStringLiteral("--no-file-log")});
        QVERIFY2(!run.crashed && run.exitCode == 0, run.out + run.err);
        QVERIFY2(run.out.contains("Service answered: "), run.out);
        QVERIFY(!run.err.contains("Could not start the application"));
    }

    // With neither the runtime folder nor the temporary folder usable, there is no place
    // for the single-instance lock: the program must say so and fail, not claim that
    // another copy runs.
    void startupFailureIsReported_data()
    {
        QTest::addColumn<bool>("console");
        QTest::newRow("on the console") << true;
        QTest::newRow("in the log file") << false;
    }

    void startupFailureIsReported()
    {
        QFETCH(bool, console);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString notAFolder = dir.filePath(QStringLiteral("not-a-folder"));
        {
            QFile file(notAFolder);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("mine") == 4);
        }
        const QString dataHome = dir.filePath(QStringLiteral("data"));

        const Run run = runProgram(
            {console ? QStringLiteral("--no-file-log") : QStringLiteral("--no-console-log")},
            {{QStringLiteral("XDG_RUNTIME_DIR"), notAFolder},
             {QStringLiteral("TMPDIR"), notAFolder},
             {QStringLiteral("XDG_DATA_HOME"), dataHome}});
        QVERIFY2(!run.crashed, run.err);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(!run.out.contains("Service listening"), run.out);

        const QRegularExpression line(QStringLiteral(
            R"(^\[[-0-9: .]{23}\] \[WARN\] \[orvo\.installer\.cli\] Could not start the )"
            R"(application: "No private folder for the single-instance lock file of binarystub: )"
            R"(neither the runtime folder nor the temporary folder can hold it"$)"));
        line.optimize();
        const QByteArray log = console
            ? run.err
            : Instora::Test::readFile(dataHome + QStringLiteral("/binarystub/installer.log"));
        const QStringList lines = QString::fromUtf8(log).split(QLatin1Char('\n'));
        QVERIFY2(std::any_of(lines.begin(), lines.end(),
                             [&line](const QString &l) { return line.match(l).hasMatch(); }),
                 log);
        if (!console)
            QVERIFY2(!run.err.contains("Could not start"), run.err);
        QCOMPARE(Instora::Test::readFile(notAFolder), QByteArray("mine"));
    }
};

INSTORA_TEST_MAIN(TestStartup)
#include "tst_startup.moc"
