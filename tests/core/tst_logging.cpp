/*
 * Checks the log handler from outside, by running it in child processes and reading what they
 * leave on standard error and in the log file. A message handler belongs to the whole process and
 * a fatal message aborts it, so neither could be tried inside the test process itself. A test
 * calls run() with the name of a child function; that function sets up logging, logs and exits,
 * and the test then matches the output against one line pattern. The children write to the same
 * data folder that the tests read and empty before each case.
 */
#include "core/logging.h"
#include "testsupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

#include <csignal>
#include <thread>
#include <vector>

#include <sys/stat.h>

using namespace Instora;
using namespace Instora::Core;
using Instora::Test::ChildOptions;
using Instora::Test::ChildResult;
using Instora::Test::readFile;
using Instora::Test::runChild;

namespace {

// Captures the time stamp, the level, the category and the message, in that order. The empty last
// alternative in the level group accepts "[]", which is what a message type outside the known ones
// produces.
const QRegularExpression LinePattern(QStringLiteral(
    R"(^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\] \[(DEBUG|INFO|WARN|CRIT|FATAL|)\] \[([^\]]+)\] (.*)$)"));

// Logs one message of the kind named in args[0] after the usual front-end set-up.
int logOneChild(const QStringList &args)
{
    // The program name is the sole argument, so no switch turns a target off and the line goes to
    // both the console and the file.
    setupLoggingFromArgs({QStringLiteral("installer")}, QStringLiteral("installer.log"));
    const QString kind = args.value(0);
    if (kind == QLatin1String("debug")) {
        qCDebug(lcCore, "debug message");
    } else if (kind == QLatin1String("info")) {
        qCInfo(lcPackageStorage, "info message");
    } else if (kind == QLatin1String("warning")) {
        qCWarning(lcService, "warning message");
    } else if (kind == QLatin1String("critical")) {
        qCCritical(lcServiceIPC, "critical message");
    } else if (kind == QLatin1String("uncategorized")) {
        qDebug("plain message");
    } else if (kind == QLatin1String("utf8")) {
        // Streamed as a const char pointer, the text is decoded as UTF-8 and written bare. A
        // QString would be put in quotes by the debug stream and fail the comparison.
        qCInfo(lcPackageFormat) << QStringLiteral("Gr\u00fc\u00dfe \u2713").toUtf8().constData();
    } else {
        // Reach the installed handler itself: the previous handler returned on
        // replacing it is ours; put it back and call it with what Qt never sends.
        const QtMessageHandler handler = qInstallMessageHandler(nullptr);
        qInstallMessageHandler(handler);
        if (kind == QLatin1String("unknown-type")) {
            // File and function are null and the line is 0, so the handler has just the category
            // to work with.
            const QMessageLogContext context(nullptr, 0, nullptr, "orvo.installer.service.http");
            // 42 is no value of QtMsgType, which takes the handler past its known levels.
            handler(QtMsgType(42), context, QStringLiteral("odd message"));
        } else {
            // A default context has a null category. The kind "no-category-context" lands here,
            // but so does any misspelled kind, as nothing above rejects it.
            handler(QtWarningMsg, QMessageLogContext(), QStringLiteral("no category"));
        }
    }
    return 0;
}

// Sets up from the given argument list and logs one warning.
int logArgsChild(const QStringList &args)
{
    setupLoggingFromArgs(args, QStringLiteral("installer.log"));
    qCWarning(lcCore, "target check");
    return 0;
}

// setupLogging with the targets in args[0], one warning, then a fatal message.
int fatalChild(const QStringList &args)
{
    // A missing or unreadable argument becomes 0, which means no target at all.
    setupLogging(LoggingTargets::fromInt(args.value(0).toInt()), QStringLiteral("fatal.log"));
    // Logged first so that the parent can tell whether lines written before the abort still reach
    // the file.
    qCWarning(lcCore, "before fatal");
    qFatal("fatal message");
    return 0;
}

// Must not exceed 10: the pattern in threadsWriteWholeLines takes a single digit as the thread
// number.
constexpr int ThreadCount = 8;
constexpr int MessagesPerThread = 2000;

int threadsChild(const QStringList &)
{
    setupLoggingFromArgs({QStringLiteral("installer")}, QStringLiteral("threads.log"));
    std::vector<std::thread> threads;
    for (int t = 0; t < ThreadCount; ++t) {
        threads.emplace_back([t] {
            // Thread and message number together make each text unique, which lets the parent spot
            // lost and doubled lines.
            for (int i = 0; i < MessagesPerThread; ++i)
                qCInfo(lcCore, "thread %d message %d with some padding text", t, i);
        });
    }
    // All threads must be joined before the vector goes away, because destroying a joinable
    // std::thread terminates the process.
    for (std::thread &thread : threads)
        thread.join();
    return 0;
}

// Both variables are removed so that the settings of whoever runs the tests cannot filter
// categories or turn the console back on.
QProcessEnvironment childEnvironment(const QString &consoleLogging = QString())
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_LOGGING_RULES"));
    env.remove(QStringLiteral("TAV_CONSOLE_LOGGING"));
    // Null and empty differ here: a null string leaves the variable unset, while an empty one sets
    // it to an empty value.
    if (!consoleLogging.isNull())
        env.insert(QStringLiteral("TAV_CONSOLE_LOGGING"), consoleLogging);
    return env;
}

ChildResult run(const QString &name, const QStringList &args,
                const QString &consoleLogging = QString())
{
    ChildOptions options;
    options.environment = childEnvironment(consoleLogging);
    // Bounds a child that hangs, for instance on opening a FIFO; the tests see that as timedOut.
    options.timeoutMs = 30000;
    return runChild(name, args, options);
}

// Drops the one empty element that follows the final newline: "a\nb\n" gives two lines and empty
// input gives none. A missing final newline goes unnoticed, so tests that care check for it
// separately.
QStringList linesOf(const QByteArray &text)
{
    QStringList lines = QString::fromUtf8(text).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

class TestLogging : public QObject
{
    Q_OBJECT

    QString logFolder() const
    {
        // A child arrives at the same path because childEnvironment passes on the environment that
        // the location depends on.
        return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    }

private slots:
    // Qt Test calls this before each data row as well, not just once per test function. The checks
    // that no folder was created and the exact line counts rely on it.
    void init()
    {
        // The children share this process's data folder; every case starts without it.
        QDir(logFolder()).removeRecursively();
    }

    void lineFormat_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("message");

        QTest::newRow("debug") << "debug"
                               << "DEBUG"
                               << "orvo.installer.core"
                               << "debug message";
        QTest::newRow("info") << "info"
                              << "INFO"
                              << "orvo.installer.packagestorage"
                              << "info message";
        QTest::newRow("warning") << "warning"
                                 << "WARN"
                                 << "orvo.installer.service"
                                 << "warning message";
        QTest::newRow("critical") << "critical"
                                  << "CRIT"
                                  << "orvo.installer.service.ipc"
                                  << "critical message";
        // A plain qDebug belongs to Qt's category named "default". The next row expects the same
        // name when the context has no category at all.
        QTest::newRow("without category") << "uncategorized"
                                          << "DEBUG"
                                          << "default"
                                          << "plain message";
        QTest::newRow("context without category name") << "no-category-context"
                                                       << "WARN"
                                                       << "default"
                                                       << "no category";
        QTest::newRow("type outside the five levels") << "unknown-type"
                                                      << ""
                                                      << "orvo.installer.service.http"
                                                      << "odd message";
        QTest::newRow("UTF-8 text")
            << "utf8"
            << "INFO"
            << "orvo.installer.packageformat" << QStringLiteral("Gr\u00fc\u00dfe \u2713");
    }

    void lineFormat()
    {
        QFETCH(QString, kind);
        QFETCH(QString, level);
        QFETCH(QString, category);
        QFETCH(QString, message);

        // One millisecond of slack on either side keeps the range check from failing on rounding
        // to whole milliseconds.
        const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
        const ChildResult result = run(QStringLiteral("log-one"), {kind});
        const QDateTime after = QDateTime::currentDateTime().addMSecs(1);
        QCOMPARE(result.exitCode, 0);

        const QStringList lines = linesOf(result.err);
        // Exactly one line also means that setting up logging writes nothing of its own.
        QCOMPARE(lines.size(), 1);
        QVERIFY(result.err.endsWith('\n'));
        const QRegularExpressionMatch match = LinePattern.match(lines.first());
        QVERIFY2(match.hasMatch(), qPrintable(lines.first()));
        // The text carries no zone and is parsed as local time, so the comparison holds only if
        // the handler writes local time.
        const QDateTime stamp
            = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        QVERIFY2(stamp >= before && stamp <= after, qPrintable(match.captured(1)));
        QCOMPARE(match.captured(2), level);
        QCOMPARE(match.captured(3), category);
        QCOMPARE(match.captured(4), message);

        // The file gets the very same bytes.
        QCOMPARE(readFile(logFolder() + QStringLiteral("/installer.log")), result.err);
    }

    void targets_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("consoleLogging"); // null: unset
        QTest::addColumn<bool>("console");
        QTest::addColumn<bool>("file");

        const QString unset;
        const QString prog = QStringLiteral("/opt/app/installer");
        const QString noConsole = QStringLiteral("--no-console-log");
        const QString noFile = QStringLiteral("--no-file-log");
        QTest::newRow("default") << QStringList {prog} << unset << true << true;
        QTest::newRow("no console") << QStringList {prog, noConsole} << unset << false << true;
        // Built from an empty literal because a default QString would be null and leave the
        // variable unset. The row shows that an empty value is enough to override the switch.
        QTest::newRow("no console, TAV_CONSOLE_LOGGING empty")
            << QStringList {prog, noConsole} << QString(QLatin1String("")) << true << true;
        // The value is not interpreted: even "0" turns the console back on, so the presence of the
        // variable decides.
        QTest::newRow("no console, TAV_CONSOLE_LOGGING=0")
            << QStringList {prog, noConsole} << QStringLiteral("0") << true << true;
        QTest::newRow("no file") << QStringList {prog, QStringLiteral("x"), noFile} << unset << true
                                 << false;
        // The first argument is examined like the others and not skipped as a program name.
        QTest::newRow("switch in the program name's place")
            << QStringList {noFile} << unset << true << false;
        QTest::newRow("neither") << QStringList {prog, noFile, noConsole} << unset << false
                                 << false;
        // A switch counts only as an exact match, so neither different case nor an added "=1" has
        // an effect.
        QTest::newRow("switches are case-sensitive")
            << QStringList {prog, QStringLiteral("--No-Console-Log"),
                            QStringLiteral("--no-file-log=1")}
            << unset << true << true;
    }

    void targets()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, consoleLogging);
        QFETCH(bool, console);
        QFETCH(bool, file);

        const ChildResult result = run(QStringLiteral("log-args"), args, consoleLogging);
        QCOMPARE(result.exitCode, 0);
        if (console) {
            const QStringList lines = linesOf(result.err);
            QCOMPARE(lines.size(), 1);
            // Comparing the end of the line leaves out the time stamp, which differs from run to
            // run.
            QVERIFY2(lines.first().endsWith(
                         QLatin1String("] [WARN] [orvo.installer.core] target check")),
                     result.err.constData());
        } else {
            QCOMPARE(result.err, QByteArray());
        }
        const QString path = logFolder() + QStringLiteral("/installer.log");
        if (file) {
            const QStringList lines = linesOf(readFile(path));
            QCOMPARE(lines.size(), 1);
            QVERIFY(LinePattern.match(lines.first()).hasMatch());
            QVERIFY(lines.first().endsWith(QLatin1String("target check")));
        } else {
            // Without the file target not even the folder may appear, which is stricter than a
            // missing file.
            QVERIFY2(!QFileInfo::exists(logFolder()), "the log folder was created");
        }
    }

    void existingLogFileIsAppendedTo()
    {
        QVERIFY(QDir().mkpath(logFolder()));
        const QString path = logFolder() + QStringLiteral("/installer.log");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("earlier line\n");
        // Flushes the line to disk before the first child opens the file.
        file.close();

        const QStringList args {QStringLiteral("installer"), QStringLiteral("--no-console-log")};
        // Two separate processes add one line each, so with the earlier line the file holds three.
        // A child that truncated on opening would leave fewer.
        QCOMPARE(run(QStringLiteral("log-args"), args).exitCode, 0);
        QCOMPARE(run(QStringLiteral("log-args"), args).exitCode, 0);

        const QStringList lines = linesOf(readFile(path));
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.at(0), QStringLiteral("earlier line"));
        for (int i = 1; i < 3; ++i)
            QVERIFY(
                lines.at(i).endsWith(QLatin1String("] [WARN] [orvo.installer.core] target check")));
    }

    // The log file's name is taken by something that is no file: the file target drops
    // out silently and at once (a FIFO nobody reads would block an open for writing, a
    // device would take the lines), and the thing stays as it was.
    void unopenableLogFileLeavesConsole_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("folder") << "folder";
        QTest::newRow("fifo") << "fifo";
        QTest::newRow("device node") << "device";
        QTest::newRow("link to a device node") << "device link";
    }

    void unopenableLogFileLeavesConsole()
    {
        QFETCH(QString, kind);
        // The folder was removed by init() and has to exist before its log name can be occupied.
        QVERIFY(QDir().mkpath(logFolder()));
        const QString path = logFolder() + QStringLiteral("/installer.log");
        if (!Instora::Test::occupyKeptFile(kind, path))
            QSKIP("cannot make the log's replacement here (a device node needs root)");
        const ChildResult result = run(QStringLiteral("log-args"), {QStringLiteral("installer")});
        // A child that blocked on opening the FIFO would show up here.
        QVERIFY(!result.timedOut);
        QCOMPARE(result.exitCode, 0);
        const QStringList lines = linesOf(result.err);
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.first().endsWith(QLatin1String("target check")));
        struct stat st;
        // Looks at the entry itself without following links, so a link swapped for a regular file
        // would be noticed.
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &st), 0);
        QVERIFY(!S_ISREG(st.st_mode));
        // For a link the check above says nothing about its target, so the node it points to is
        // examined as well.
        if (kind == QLatin1String("device link"))
            QVERIFY(Instora::Test::isDeviceNode(Instora::Test::deviceNodeBeside(path)));
    }

    // A fatal message writes its line (pushing the buffered lines before it to the
    // file) and aborts the process, whatever the targets.
    void fatalAborts_data()
    {
        // Passed as an int because the value travels to the child as a decimal argument and is
        // turned back into flags by fromInt there.
        QTest::addColumn<int>("targets");
        QTest::newRow("file and console") << int(LoggingTarget::File | LoggingTarget::Console);
        QTest::newRow("file only") << int(LoggingTargets(LoggingTarget::File));
        QTest::newRow("console only") << int(LoggingTargets(LoggingTarget::Console));
        // With no target there is nothing to read, but the process must still abort.
        QTest::newRow("nowhere") << 0;
    }

    void fatalAborts()
    {
        QFETCH(int, targets);
        const LoggingTargets flags = LoggingTargets::fromInt(targets);

        const ChildResult result = run(QStringLiteral("fatal"), {QString::number(targets)});
        QVERIFY(!result.timedOut);
        QVERIFY(result.crashed);
        // For a child ended by a signal, exitCode holds the signal number, not a return value.
        QCOMPARE(result.exitCode, SIGABRT);

        // A failing check macro returns from this lambda only, not from the test. That is why
        // currentTestFailed() is asked after the first call; the second call is the last step and
        // needs no such check.
        const auto check = [](const QByteArray &output) {
            const QStringList lines = linesOf(output);
            QCOMPARE(lines.size(), 2);
            QVERIFY(LinePattern.match(lines.at(0)).hasMatch());
            QVERIFY(
                lines.at(0).endsWith(QLatin1String("] [WARN] [orvo.installer.core] before fatal")));
            QVERIFY(LinePattern.match(lines.at(1)).hasMatch());
            QVERIFY(lines.at(1).endsWith(QLatin1String("] [FATAL] [default] fatal message")));
        };
        const QString path = logFolder() + QStringLiteral("/fatal.log");
        if (flags.testFlag(LoggingTarget::File)) {
            check(readFile(path));
            if (QTest::currentTestFailed())
                return;
        } else {
            QVERIFY(!QFileInfo::exists(logFolder()));
        }
        if (flags.testFlag(LoggingTarget::Console))
            check(result.err);
        else
            QCOMPARE(result.err, QByteArray());
    }

    void threadsWriteWholeLines()
    {
        const ChildResult result = run(QStringLiteral("threads"), {});
        QCOMPARE(result.exitCode, 0);

        const QByteArray file = readFile(logFolder() + QStringLiteral("/threads.log"));
        // Anchored at both ends, so a message with a piece of another thread's line mixed into it
        // does not match.
        const QRegularExpression text(
            QStringLiteral("^thread (\\d) message (\\d+) with some padding text$"));
        // Console and file must each hold the full set, since every message goes to both targets.
        for (const QByteArray &output : {result.err, file}) {
            QVERIFY(output.endsWith('\n'));
            const QStringList lines = linesOf(output);
            QCOMPARE(lines.size(), ThreadCount * MessagesPerThread);
            QSet<QString> seen;
            for (const QString &line : lines) {
                const QRegularExpressionMatch match = LinePattern.match(line);
                QVERIFY2(match.hasMatch(), qPrintable(line));
                QCOMPARE(match.captured(2), QStringLiteral("INFO"));
                const QString message = match.captured(4);
                QVERIFY2(text.match(message).hasMatch(), qPrintable(line));
                seen.insert(message);
            }
            // 8 * 2000 = 16000 lines and just as many distinct texts: a lost line would lower the
            // first count, and a doubled one would make the two differ.
            QCOMPARE(seen.size(), ThreadCount * MessagesPerThread);
        }
    }
};

// Each name has to equal the one a test hands to run(), as it selects the function that the child
// process executes. The moc include that follows is needed because the test class is defined in a
// source file, not in a header.
INSTORA_TEST_MAIN(TestLogging, {QStringLiteral("log-one"), logOneChild},
                  {QStringLiteral("log-args"), logArgsChild}, {QStringLiteral("fatal"), fatalChild},
                  {QStringLiteral("threads"), threadsChild})
#include "tst_logging.moc"
