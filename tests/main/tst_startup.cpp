/*
 * Runs the built programs as child processes and compares their exit codes and output with fixed
 * expectations. Most tests are driven by a table: a row supplies arguments or a scenario name,
 * runProgram returns the finished run, and the checks look at the crash and timeout flags before
 * they trust the rest. Answers are expected as a log message on standard error, which
 * onlyCliMessage separates from its prefix, while standard output stays empty. Two tests take the
 * single-instance lock inside the test process itself, so that lock must be free when they start.
 * Environment variables set for a child steer its logging and the folders it uses.
 */
#include "core/runonce.h"
#include "programrun.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>

#include <sys/stat.h>

using namespace Instora;
using namespace Instora::Test;

namespace {

// Both macros must expand to string literals, since QStringLiteral accepts nothing else.
const QString Program = QStringLiteral(INSTORA_BINARYSTUB);
const QString Orvocli = QStringLiteral(INSTORA_ORVOCLI);

// The text starts with a line break, so the first heading stands on a line of its own below the
// log prefix. Spacing counts too, because answers() compares the whole text for equality.
const QByteArray GeneralHelp = "\n"
                               "Package management:\n"
                               "  install            Installs packages\n"
                               "\n"
                               "Info:\n"
                               "  help               Shows help information\n"
                               "  help <command>     Shows command specific help\n"
                               "  version            Shows version information\n"
                               "\n"
                               "Telemetry:\n"
                               "  accept-telemetry   Enable tracking of pseudonymous usage data\n"
                               "  disable-telemetry  Disable tracking of pseudonymous usage data\n"
                               "  telemetry-status   Show whether tracking of pseudonymous usage data is enabled\n";

const QByteArray InstallHelp = "Synopsis: Installs packages\n"
                               "\n"
                               "Options:\n"
                               "  --install-folder <directory>  Set installation root directory.\n"
                               "  --accept-telemetry            Enable tracking of pseudonymous usage data\n"
                               "  --disable-telemetry           Disable tracking of pseudonymous usage data\n"
                               "\n";

// The day is matched as a space or a digit from 1 to 3 followed by a digit, so both " 5" and "15"
// fit. The Qt version is escaped because its dots would otherwise match any character. It is the
// version this test was compiled with, so test and program must be built against the same Qt.
const QRegularExpression VersionMessage(
    QStringLiteral("^Orvo Offline Installer version 1\\.0\\.0 beta 1, built with Qt %1\\. \n"
                   " Build date: (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\\d \\d{4} \n"
                   " SHA1: $")
        .arg(QRegularExpression::escape(QStringLiteral(QT_VERSION_STR))));

} // namespace

// Qt Test finds the private slots through the meta-object and calls each x_data() before x(),
// which then runs once per row. A failing check returns from the slot at once, ending only that
// row; local objects such as temporary folders are still destroyed.
class tst_Startup : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The answers main gives itself, byte for byte after the log prefix.
    void answers_data()
    {
        // Column names and types must agree with the QFETCH lines in answers(), as a mismatch
        // shows up only at run time.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("level");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("help") << QStringList{QStringLiteral("help")} << 0 << QByteArray("INFO") << GeneralHelp;
        QTest::newRow("help install") << QStringList{QStringLiteral("help"), QStringLiteral("install")} << 0
                                      << QByteArray("INFO") << InstallHelp;
        QTest::newRow("help help") << QStringList{QStringLiteral("help"), QStringLiteral("help")} << 0
                                   << QByteArray("INFO")
                                   << QByteArray("Synopsis: Shows help information\n\nOptions:\n\n");
        // The switch must not be taken for part of the command to explain: the answer is the plain
        // help of "version".
        QTest::newRow("help with a switch") << QStringList{QStringLiteral("help"), QStringLiteral("version"),
                                                           QStringLiteral("--no-file-log")}
                                            << 0 << QByteArray("INFO")
                                            << QByteArray("Synopsis: Shows version information\n\nOptions:\n\n");
        QTest::newRow("help nosuch") << QStringList{QStringLiteral("help"), QStringLiteral("nosuch")} << 1
                                     << QByteArray("WARN") << QByteArray("Unknown command: nosuch");
        // One dash followed by several letters is read as a group of single-letter options, so
        // "-abc" is reported as the three unknown options a, b and c.
        QTest::newRow("short option group") << QStringList{QStringLiteral("-abc")} << 1 << QByteArray("WARN")
                                            << QByteArray("Cannot parse arguments. \"Unknown options: a, b, c.\"");
        // The option is the last argument, so nothing is left to serve as its value. Since the
        // command is already known here, the message also points to that command's own help.
        QTest::newRow("install folder without its value")
            << QStringList{QStringLiteral("install"), QStringLiteral("--install-folder")} << 1 << QByteArray("WARN")
            << QByteArray("Cannot parse arguments. \"Missing value after '--install-folder'.\" See \"binarystub help "
                          "install\" for the options of 'install'.");
    }

    void answers()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, level);
        QFETCH(QByteArray, message);
        const ProgramRun run = runProgram(Program, args);
        // This comes first because the exit code of a run that crashed or was cut off says nothing
        // about the answer.
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        QCOMPARE(run.exitCode, exitCode);
        QCOMPARE(onlyCliMessage(run.err, level.constData()), message);
        QVERIFY2(run.out.isEmpty(), run.out);
    }

    // "version" needs neither the lock nor the payload: it answers without a payload,
    // while another process holds the lock, and without ever opening a payload (one that
    // would block the reader, one of 1 GiB).
    void versionTouchesNoPayload_data()
    {
        QTest::addColumn<QString>("payload");
        // An empty name matches none of the branches in the test, so the program runs from its
        // build location as it is.
        QTest::newRow("no payload") << "";
        QTest::newRow("lock held by another process") << "lock";
        QTest::newRow("separate payload that blocks its reader") << "fifo";
        QTest::newRow("1 GiB appended") << "large";
    }

    void versionTouchesNoPayload()
    {
        QFETCH(QString, payload);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QString program = Program;
        // Declared outside the branch so that the checker outlives it and still exists while the
        // child runs.
        std::unique_ptr<Core::RunOnceChecker> otherInstance;
        if (payload == QLatin1String("lock")) {
            otherInstance = std::make_unique<Core::RunOnceChecker>(
                Core::singleInstanceLockFilePath(QStringLiteral("binarystub")));
            // False means that no other instance was found. If one were already running, the row
            // would fail here instead of testing against a lock this process does not own.
            QVERIFY(!otherInstance->isRunning(Core::RunOnceChecker::Lockfile, QString()));
        } else if (payload == QLatin1String("fifo")) {
            program = dir.filePath(QStringLiteral("Product.app/Contents/MacOS/installer"));
            QVERIFY(copyProgram(Program, program));
            const QString resources = dir.filePath(QStringLiteral("Product.app/Contents/Resources"));
            QVERIFY(QDir().mkpath(resources));
            // Opening a FIFO for reading normally blocks until someone opens it for writing, and
            // nobody does so here. A program that tried to read this payload would hang and be
            // caught by the timedOut check. The folder has to exist before mkfifo is called.
            QCOMPARE(::mkfifo(QFile::encodeName(resources + QStringLiteral("/installer.dat")).constData(), 0600), 0);
        } else if (payload == QLatin1String("large")) {
            program = dir.filePath(QStringLiteral("installer"));
            QVERIFY(copyProgram(Program, program));
            QFile file(program);
            // Growing the file adds 1,073,741,824 zero bytes behind the executable's own content,
            // leaving that content unchanged.
            QVERIFY(file.resize(file.size() + (qint64(1) << 30))); // sparse: no disk space used
        }

        const ProgramRun run = runProgram(program, {QStringLiteral("version")});
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        QCOMPARE(run.exitCode, 0);
        const QString message = QString::fromUtf8(onlyCliMessage(run.err, "INFO"));
        QVERIFY2(VersionMessage.match(message).hasMatch(), run.err);
    }

    // The usual switches are the commands "help" and "version" on both programs: the same
    // answer and exit code, given while another copy of the installer holds its lock.
    void informationSwitches_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("command");
        for (const QString &program : {Program, Orvocli}) {
            const QString name = QFileInfo(program).fileName();
            // Prefixing the file name keeps the row labels of the two programs apart. The lambda
            // returns a pointer because QTestData cannot be copied, and a plain auto return type
            // would drop the reference that newRow gives.
            const auto row = [&](const char *label) {
                return &QTest::newRow(qPrintable(name + QLatin1Char(' ') + QLatin1String(label)));
            };
            *row("-h") << program << QStringList{"-h"} << QStringList{"help"};
            *row("--help") << program << QStringList{"--help"} << QStringList{"help"};
            *row("--version") << program << QStringList{"--version"} << QStringList{"version"};
            *row("-v") << program << QStringList{"-v"} << QStringList{"version"};
            *row("install --help") << program << QStringList{"install", "--help"} << QStringList{"help", "install"};
            *row("-h --no-file-log") << program << QStringList{"-h", "--no-file-log"} << QStringList{"help"};
        }
    }

    void informationSwitches()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, args);
        QFETCH(QStringList, command);
        // The lock name is the same for the rows of both programs, and it stays held for both runs
        // below.
        Core::RunOnceChecker otherInstance(Core::singleInstanceLockFilePath(QStringLiteral("binarystub")));
        QVERIFY(!otherInstance.isRunning(Core::RunOnceChecker::Lockfile, QString()));

        // The command form supplies the expected answer, so this test needs no copy of the help or
        // version text.
        const ProgramRun expected = runProgram(program, command);
        QCOMPARE(expected.exitCode, 0);
        const ProgramRun run = runProgram(program, args);
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        QCOMPARE(run.exitCode, 0);
        // Without this check, two empty answers would compare as equal and the row would pass.
        QVERIFY2(!onlyCliMessage(run.err, "INFO").isEmpty(), run.err);
        QCOMPARE(onlyCliMessage(run.err, "INFO"), onlyCliMessage(expected.err, "INFO"));
        QVERIFY2(run.out.isEmpty(), run.out);
    }

    // With the command line's category switched off, nothing is written; the exit
    // codes stay.
    void silencedCategoryKeepsExitCodes_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("version") << QStringList{QStringLiteral("version")} << 0;
        QTest::newRow("help") << QStringList{QStringLiteral("help")} << 0;
        QTest::newRow("help nosuch") << QStringList{QStringLiteral("help"), QStringLiteral("nosuch")} << 1;
    }

    void silencedCategoryKeepsExitCodes()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QProcessEnvironment environment = programEnvironment();
        // A rule without a message type covers all levels of the category, so it silences the
        // warning of "help nosuch" as well as the informational answers.
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("orvo.installer.cli=false"));
        const ProgramRun run = runProgram(Program, args, environment);
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.err.isEmpty() && run.out.isEmpty(), run.out + run.err);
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
        // A regular file stands where a folder is expected. Nothing can be created beneath it,
        // even by a user whose rights override folder permissions.
        const QString notAFolder = dir.filePath(QStringLiteral("not-a-folder"));
        {
            // The inner scope closes the file, so its four bytes are written out before the
            // program starts.
            QFile file(notAFolder);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("mine") == 4);
        }
        const QString dataHome = dir.filePath(QStringLiteral("data"));

        QProcessEnvironment environment = programEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), notAFolder);
        environment.insert(QStringLiteral("TMPDIR"), notAFolder);
        // The data folder stays usable, unlike the other two, because the second row reads the log
        // file from it. It also keeps that log out of the user's own data folder.
        environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
        // Each row switches off the other output: the console row disables the file log, and the
        // file row disables the console log.
        const ProgramRun run = runProgram(
            Program,
            {QStringLiteral("install"), console ? QStringLiteral("--no-file-log") : QStringLiteral("--no-console-log")},
            environment);
        QVERIFY2(!run.crashed, run.err);
        QCOMPARE(run.exitCode, 1);

        // The timestamp is checked only for its characters and its length of 23, which is what the
        // form yyyy-MM-dd hh:mm:ss.zzz takes up: 10 for the day, 1 space and 12 for the time.
        const QRegularExpression line(QStringLiteral(
            R"(^\[[-0-9: .]{23}\] \[WARN\] \[orvo\.installer\.cli\] Could not start the )"
            R"(application: "No private folder for the single-instance lock file of binarystub: )"
            R"(neither the runtime folder nor the temporary folder can hold it"$)"));
        const QByteArray log = console ? run.err : readFile(dataHome + QStringLiteral("/binarystub/installer.log"));
        // The pattern is anchored at both ends and has no multiline option, so it is tried on one
        // line at a time. Other log lines may surround the expected one.
        const QStringList lines = QString::fromUtf8(log).split(QLatin1Char('\n'));
        QVERIFY2(std::any_of(lines.begin(), lines.end(), [&line](const QString &l) { return line.match(l).hasMatch(); }),
                 log);
        if (!console)
            QVERIFY2(!run.err.contains("Could not start"), run.err);
        // The file in the way must keep its content: the program may not overwrite or replace it
        // to make room for a lock.
        QCOMPARE(readFile(notAFolder), QByteArray("mine"));
    }
};

// The moc output has to be included below because a class with Q_OBJECT is defined in this source
// file rather than in a header.
INSTORA_TEST_MAIN(tst_Startup)
#include "tst_startup.moc"
