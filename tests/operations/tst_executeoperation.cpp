/*
 * Runs ExecuteOperation against real /bin/sh commands and checks its result, error code, error
 * text, recorded exit code and captured output. Many cases run twice, once on the calling thread
 * and once on a worker thread, and must give the same outcome on both. Most of them go through
 * perform(), which builds an operation, runs it and copies its state into a RunResult before the
 * operation is destroyed. Tests that need the operation itself, to signal it, undo it after a
 * failure or ask for elevation, create it directly. Marker files in one shared temporary folder
 * show whether a detached, undone or refused command really ran.
 */
#include "operations/executeoperation.h"
#include "privilege/remoteclient.h"
#include "testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

#include <csignal>

using namespace Instora::Operations;
using Instora::Test::processGone;
using Instora::Test::readFile;

namespace {

const QString Sh = QStringLiteral("/bin/sh");

// Holds what an operation reported, copied out because the operation itself does not outlive the
// run.
struct RunResult
{
    bool ok = false;
    int error = 0;
    QString errorString;
    QString output;
    // Stays an invalid QVariant when the operation recorded no "ExitCode", which detached() relies
    // on to tell "none" from 0.
    QVariant exitCode;
};

// Runs one operation to its end and returns its state. With undo set, a successful perform is
// followed by undoOperation(), and ok, error and errorString then describe the state after the
// undo; a failed perform is not undone.
RunResult perform(const QStringList &arguments, bool onWorkerThread = false, bool undo = false)
{
    RunResult result;
    // The operation is created inside the lambda, so it belongs to the thread that runs it.
    // Capturing result by reference is fine because perform() does not return before the lambda
    // has finished.
    const auto body = [&] {
        ExecuteOperation operation;
        operation.setArguments(arguments);
        // A direct connection appends the text in the emitting thread at once. A queued one would
        // need an event loop to deliver it, and the operation could be gone before that.
        QObject::connect(&operation, &ExecuteOperation::outputTextChanged, &operation,
                         [&result](const QString &text) { result.output += text; }, Qt::DirectConnection);
        result.ok = operation.performOperation();
        if (undo && result.ok)
            result.ok = operation.undoOperation();
        result.error = operation.error();
        result.errorString = operation.errorString();
        result.exitCode = operation.value("ExitCode");
    };
    if (!onWorkerThread) {
        body();
        return result;
    }
    std::unique_ptr<QThread> thread(QThread::create(body));
    thread->start();
    // Blocks until the lambda is done, so result is complete and no longer written to when it is
    // returned.
    thread->wait();
    return result;
}

} // namespace

// Qt Test calls the private slots by itself, and a slot named like a test plus "_data" supplies
// the rows for that test.
class tst_ExecuteOperation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void runs_data();
    void runs();
    void workingDirectory();
    void standardError();
    void exitFailureText_data();
    void exitFailureText();
    void stopReachesWholeGroup();
    void detached();
    void undo();
    void customMessageAlsoForUndo();
    void elevationWithoutSession();
    void environmentForAdministrator();

private:
    // Shared by the tests and removed with this object. The tests use different file names in it,
    // so none sees the marker of another.
    QTemporaryDir m_dir;
};

// Qt Test calls this before the other tests and skips them if it fails, so later code can use
// m_dir without checking it again.
void tst_ExecuteOperation::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

// Builds each row for both threads. A list such as {0,3} in front of the program names the
// accepted exit codes; without one only 0 is accepted. Error 128 goes with a failed run, error 1
// with an empty argument list.
void tst_ExecuteOperation::runs_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("message"); // a regular expression for the error text
    QTest::addColumn<int>("exitCode");    // -1: not checked, -2: recorded, any value

    for (bool worker : {false, true}) {
        // runs() picks the thread by the end of the row name, so the worker suffix here must match
        // the text it looks for.
        const QString where = worker ? QStringLiteral(" (worker thread)") : QStringLiteral(" (main thread)");
        const auto row = [&where](const char *name) -> QTestData & { return QTest::newRow(qPrintable(QLatin1String(name) + where)); };
        row("exit 0") << QStringList{Sh, "-c", "exit 0"} << true << 0 << QString() << 0;
        row("{0,3} accepts 3") << QStringList{"{0,3}", Sh, "-c", "exit 3"} << true << 0 << QString() << 3;
        row("{0,3} refuses 4") << QStringList{"{0,3}", Sh, "-c", "exit 4"} << false << 128
                               << "^Execution failed \\(Unexpected exit code: 4\\): \"/bin/sh -c exit 4\"$" << 4;
        row("{-1,2} accepts 2") << QStringList{"{-1,2}", Sh, "-c", "exit 2"} << true << 0 << QString() << 2;
        // The list replaces the default instead of adding to it: 0 is refused because only -1 and
        // 2 are named.
        row("{-1,2} refuses 0") << QStringList{"{-1,2}", Sh, "-c", "exit 0"} << false << 128
                                << "^Execution failed \\(Unexpected exit code: 0\\)" << 0;
        // 99999999999 does not fit a 32-bit int, whose largest value is 2147483647. The two rows
        // show that it then counts as 0: exit 0 passes and exit 1 fails.
        row("out-of-range code means 0") << QStringList{"{99999999999}", Sh, "-c", "exit 0"} << true << 0 << QString() << 0;
        row("out-of-range code refuses 1") << QStringList{"{99999999999}", Sh, "-c", "exit 1"} << false << 128
                                           << "Unexpected exit code: 1" << 1;
        row("default refuses 1") << QStringList{Sh, "-c", "exit 1"} << false << 128 << "Unexpected exit code: 1" << 1;
        // Braces without a proper list of numbers are not taken as exit codes, so they stay the
        // first word and become the program, with /bin/sh as its argument.
        row("{} is the program") << QStringList{"{}", Sh} << false << 128 << "^Cannot start: \"\\{\\} /bin/sh\": " << -1;
        row("{1,} is the program") << QStringList{"{1,}", Sh} << false << 128 << "^Cannot start: \"\\{1,\\} /bin/sh\": " << -1;
        // Uses -2 because the value recorded for a process that never started is not pinned down,
        // only that there is one.
        row("missing program records an exit code") << QStringList{"/nonexistent/program"} << false << 128
                                                    << "^Cannot start: \"/nonexistent/program\": " << -2;
        // The shell kills itself with SIGSEGV. 139 is 128 + 11, the way a shell reports that
        // signal, and listing it must not turn a crash into an accepted exit.
        row("crash") << QStringList{"{0,139}", Sh, "-c", "kill -SEGV $$"} << false << 128
                     << "^Program crashed: \"/bin/sh -c kill -SEGV \\$\\$\"$" << -1;
        // The message option is found between the program and its arguments too and is taken out,
        // so the shell still gets "-c" as its first argument.
        row("custom message") << QStringList{Sh, "errormessage=Setup of the tool failed", "-c", "exit 9"} << false << 128
                              << "^Setup of the tool failed$" << 9;
        row("custom message, keyword in any case") << QStringList{"ErrorMessage=Broken", Sh, "-c", "exit 9"} << false << 128
                                                   << "^Broken$" << 9;
        row("no argument") << QStringList{} << false << 1
                           << "^Invalid arguments in Execute: 0 arguments given, at least 1 arguments expected\\.$" << -1;
        // Once both options are taken out no word is left to run. This is a failed run with 128,
        // unlike the empty list above, which gives 1.
        row("only options") << QStringList{"{0}", "workingdirectory=/tmp"} << false << 128 << "^No executable specified\\.$" << -1;
        row("ampersand alone is the program") << QStringList{"&"} << false << 128 << "^Cannot start: \"&\": " << -1;
        // Only the first working folder option is taken out. The second is then the first
        // remaining word and is started as the program.
        row("second working folder stays") << QStringList{"workingdirectory=/tmp", "workingdirectory=/", Sh}
                                           << false << 128 << "^Cannot start: \"workingdirectory=/ /bin/sh\": " << -1;
    }
}

void tst_ExecuteOperation::runs()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, ok);
    QFETCH(int, error);
    QFETCH(QString, message);
    QFETCH(int, exitCode);

    // The thread is read from the row name, which saves a column but ties this line to the suffix
    // made in runs_data().
    const bool worker = QString::fromLatin1(QTest::currentDataTag()).endsWith("(worker thread)");
    const RunResult result = perform(arguments, worker);
    QCOMPARE(result.ok, ok);
    QCOMPARE(result.error, error);
    // An empty pattern would match any text, so for successful rows the error text is checked to
    // be empty instead.
    if (message.isEmpty())
        QVERIFY(result.errorString.isEmpty());
    else
        QVERIFY2(QRegularExpression(message).match(result.errorString).hasMatch(), qPrintable(result.errorString));
    // Negative values are markers from the table and not real codes: -1 skips the check, -2 below
    // only asks for a recorded value.
    if (exitCode >= 0)
        QCOMPARE(result.exitCode, QVariant(exitCode));
    if (exitCode == -2)
        QVERIFY(result.exitCode.isValid());
}

void tst_ExecuteOperation::workingDirectory()
{
    const QString folder = QDir(m_dir.filePath("work")).absolutePath();
    QVERIFY(QDir().mkpath(folder));
    for (bool worker : {false, true}) {
        // The keyword in any case and anywhere in the list.
        RunResult result = perform({Sh, "-c", "pwd", "WorkingDirectory=" + folder}, worker);
        QVERIFY2(result.ok, qPrintable(result.errorString));
        QCOMPARE(result.output.trimmed(), folder);

        // An argument that contains the keyword is the working folder, minus the keyword.
        result = perform({Sh, "-c", "pwd", "--in=workingdirectory=" + folder + "/sub"}, worker);
        // Without the keyword the option leaves "--in=" plus the path, a folder that does not
        // exist, so the start fails. The command in the error text no longer has the option, which
        // shows it was taken out as a whole.
        QVERIFY(!result.ok);
        QVERIFY2(result.errorString.startsWith("Cannot start: \"/bin/sh -c pwd\": "), qPrintable(result.errorString));
    }
}

void tst_ExecuteOperation::standardError()
{
    const QStringList script{Sh, "-c", "echo to-out; echo to-err >&2; exit 0"};
    // ignoreMessage() covers a single message and fails the test if it never comes, so it is set
    // anew in each round.
    for (bool worker : {false, true}) {
        // Standard error of a successful run is only logged, as one line.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^to-err\\\\x0a$"));
        // The escaped pattern matches a backslash followed by x0a as plain characters: the line
        // break is logged in escaped form.
        RunResult result = perform(script, worker);
        QVERIFY(result.ok);
        QCOMPARE(result.output, QStringLiteral("to-out\n"));

        result = perform(script + QStringList{"showStandardError"}, worker);
        QVERIFY(result.ok);
        QVERIFY2(result.output.contains("to-out") && result.output.contains("to-err"), qPrintable(result.output));
    }
}

// The expected text is the program and its code, then at most the last five lines of error output.
// It is empty when the code was accepted or the program crashed.
void tst_ExecuteOperation::exitFailureText_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("text");
    const QString sixLines = QStringLiteral("for i in 1 2 3 4 5 6; do echo line$i >&2; done; exit 3");
    QTest::newRow("code and error output")
        << QStringList{Sh, "-c", "echo out; echo 'it broke' >&2; exit 1"} << "/bin/sh ended with exit code 1\nit broke";
    QTest::newRow("last five lines") << QStringList{Sh, "-c", sixLines}
                                     << "/bin/sh ended with exit code 3\nline2\nline3\nline4\nline5\nline6";
    QTest::newRow("merged error output")
        << QStringList{Sh, "-c", "echo 'merged words' >&2; exit 2", "showStandardError"}
        << "/bin/sh ended with exit code 2\nmerged words";
    QTest::newRow("no error output") << QStringList{Sh, "-c", "exit 4"} << "/bin/sh ended with exit code 4";
    // Only the end of the output is kept as it comes; the lines are taken from that end.
    QTest::newRow("more error output than is kept")
        << QStringList{Sh, "-c", "i=0; while [ $i -lt 3000 ]; do i=$((i+1)); echo \"line $i\"; done >&2; exit 3"}
        << "/bin/sh ended with exit code 3\nline 2996\nline 2997\nline 2998\nline 2999\nline 3000";
    // 20000 zero bytes are turned into one line of x without a line break. Only its last 2000
    // characters are expected, so a single huge line is cut as well.
    QTest::newRow("one line longer than is kept")
        << QStringList{Sh, "-c", "head -c 20000 /dev/zero | tr '\\000' x >&2; exit 3"}
        << "/bin/sh ended with exit code 3\n" + QString(2000, QLatin1Char('x'));
    QTest::newRow("accepted code") << QStringList{"{0,3}", Sh, "-c", "exit 3"} << QString();
    QTest::newRow("crash is no exit code") << QStringList{Sh, "-c", "kill -SEGV $$"} << QString();
}

void tst_ExecuteOperation::exitFailureText()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, text);
    for (bool worker : {false, true}) {
        QString result;
        // The text is fetched inside the lambda, while the operation still exists.
        const auto body = [&] {
            ExecuteOperation operation;
            operation.setArguments(arguments);
            operation.performOperation();
            result = operation.exitFailureText();
        };
        std::unique_ptr<QThread> thread(QThread::create(body));
        if (worker) {
            thread->start();
            thread->wait();
        } else {
            body();
        }
        QCOMPARE(result, text);
    }
}

// A stop reaches what the program started too, not only the program.
void tst_ExecuteOperation::stopReachesWholeGroup()
{
    // The shell writes the process id of its background sleep here, and "wait" keeps the shell
    // itself running until it is stopped.
    const QString pidFile = m_dir.filePath("grandchild.pid");
    // Declared before the thread, so it is destroyed after it, also when a failed check leaves the
    // test early.
    ExecuteOperation operation;
    operation.setArguments({Sh, "-c", "sleep 30 & echo $! > '" + pidFile + "'; wait"});
    // Starts as true so that the later check can only pass if performOperation() really returned
    // false.
    bool ok = true;
    std::unique_ptr<QThread> thread(QThread::create([&] { ok = operation.performOperation(); }));
    thread->start();
    // The redirection creates the file before echo fills it, so the content is awaited and not
    // just the file.
    QTRY_VERIFY_WITH_TIMEOUT(!readFile(pidFile).trimmed().isEmpty(), 20000);
    const qint64 grandchild = readFile(pidFile).trimmed().toLongLong();
    QVERIFY(grandchild > 0);
    QVERIFY(!processGone(grandchild));
    // Called from the main thread while performOperation() is still busy on the worker.
    operation.signalRunningProgram(SIGTERM);
    // The limit is shorter than the 30 second sleep, so the run has to end through the signal and
    // not by itself. After this wait, ok may be read.
    QVERIFY(thread->wait(20000));
    QVERIFY(!ok);
    QTRY_VERIFY_WITH_TIMEOUT(processGone(grandchild), 10000);
}

void tst_ExecuteOperation::detached()
{
    const QString marker = m_dir.filePath("detached.txt");
    // The flag word goes first, then "&": detached, and the flag is not passed on.
    RunResult result = perform({Sh, "-c", "sleep 0.2; echo \"$0\" > " + marker, "&", "showStandardError"});
    QVERIFY2(result.ok, qPrintable(result.errorString));
    QVERIFY(!result.exitCode.isValid()); // no exit code for a detached run
    // In "sh -c", $0 is the first word after the script, or the shell's own name if there is none.
    // "/bin/sh" therefore proves that the flag was dropped. The file is polled because the program
    // may still run after perform() returns.
    QTRY_COMPARE_WITH_TIMEOUT(Instora::Test::readFile(marker), QByteArray("/bin/sh\n"), 10000);

    // Before "&" the word is an argument of the program.
    const QString second = m_dir.filePath("detached2.txt");
    // Here the word stands before "&", reaches the shell as the first word after the script and so
    // becomes $0.
    result = perform({Sh, "-c", "echo \"$0\" > " + second, "showStandardError", "&"});
    QVERIFY(result.ok);
    QTRY_COMPARE_WITH_TIMEOUT(Instora::Test::readFile(second), QByteArray("showStandardError\n"), 10000);

    result = perform({"/nonexistent/program", "&"});
    QVERIFY(!result.ok);
    QCOMPARE(result.errorString, QStringLiteral("Cannot start detached: \"/nonexistent/program &\""));
}

void tst_ExecuteOperation::undo()
{
    const QString marker = m_dir.filePath("undone.txt");
    for (bool worker : {false, true}) {
        // Removes the file of the previous round, which would otherwise make the check pass
        // without an undo.
        QFile::remove(marker);
        // UNDOEXECUTE splits the list: the words before it are run by perform, those after it by
        // undo.
        RunResult result = perform({Sh, "-c", "exit 0", "UNDOEXECUTE", Sh, "-c", "echo undone > " + marker}, worker, true);
        QVERIFY2(result.ok, qPrintable(result.errorString));
        QCOMPARE(Instora::Test::readFile(marker), QByteArray("undone\n"));
    }

    // An empty perform part fails; its undo still runs.
    ExecuteOperation operation;
    QFile::remove(marker);
    operation.setArguments({"UNDOEXECUTE", Sh, "-c", "echo undone > " + marker});
    QVERIFY(!operation.performOperation());
    QCOMPARE(operation.errorString(), QStringLiteral("No executable specified."));
    QVERIFY(operation.undoOperation());
    QCOMPARE(Instora::Test::readFile(marker), QByteArray("undone\n"));

    // Without an undo part, undo changes nothing.
    ExecuteOperation plain;
    plain.setArguments({Sh, "-c", "exit 5"});
    QVERIFY(!plain.performOperation());
    // Kept to show that an undo with nothing to run leaves the earlier failure, its text and exit
    // code 5 untouched.
    const QString text = plain.errorString();
    QVERIFY(plain.undoOperation());
    QCOMPARE(plain.errorString(), text);
    QCOMPARE(plain.value("ExitCode"), QVariant(5));
    // A separator with nothing behind it counts as no undo part. The undo succeeds even though
    // perform was never called.
    ExecuteOperation trailing;
    trailing.setArguments({Sh, "-c", "exit 0", "UNDOEXECUTE"});
    QVERIFY(trailing.undoOperation());
    QVERIFY(trailing.testOperation());
}

void tst_ExecuteOperation::customMessageAlsoForUndo()
{
    ExecuteOperation operation;
    // The perform part exits with 0 and the undo part with 3, so the message can only come from
    // the failed undo.
    operation.setArguments({"errormessage=Tool could not be set up", Sh, "-c", "exit 0", "UNDOEXECUTE", Sh, "-c", "exit 3"});
    QVERIFY(operation.performOperation());
    QVERIFY(!operation.undoOperation());
    QCOMPARE(operation.error(), 128);
    QCOMPARE(operation.errorString(), QStringLiteral("Tool could not be set up"));
}

void tst_ExecuteOperation::elevationWithoutSession()
{
    // The checks below hold only without a session. This guards against one being available
    // through the shared client.
    QVERIFY(!Instora::PrivilegeManager::RemoteClient::instance()->isElevationAvailable());
    ExecuteOperation operation;
    operation.setRequiresElevation(true);
    operation.setArguments({Sh, "-c", "exit 0"});
    QVERIFY(!operation.performOperation());
    QCOMPARE(operation.error(), 128);
    QCOMPARE(operation.errorString(), QStringLiteral("Cannot run \"/bin/sh -c exit 0\": elevated rights are required "
                                                     "but no elevated session is available."));
    QVERIFY(!operation.hasValue("ExitCode")); // no process was made

    // Nor does a detached run start without the rights it asks for.
    const QString marker = m_dir.filePath("elevated-detached.txt");
    ExecuteOperation detached;
    detached.setRequiresElevation(true);
    detached.setArguments({Sh, "-c", "echo ran > " + marker, "&"});
    QVERIFY(!detached.performOperation());
    QCOMPARE(detached.errorString(), QStringLiteral("Cannot run \"/bin/sh -c echo ran > %1 &\": elevated rights are "
                                                    "required but no elevated session is available.")
                                         .arg(marker));
    // That something does not happen cannot be polled for. The pause gives a wrongly started
    // process time to write its marker before the check.
    QTest::qWait(300);
    QVERIFY(!QFile::exists(marker));
}

// Checks which variables are left for an elevated process: loader variables go, PATH is replaced
// and the rest passes through.
void tst_ExecuteOperation::environmentForAdministrator()
{
    QProcessEnvironment environment;
    environment.insert("LD_PRELOAD", "/tmp/evil.so");
    environment.insert("LD_LIBRARY_PATH", "/tmp");
    environment.insert("DYLD_INSERT_LIBRARIES", "/tmp/evil.dylib");
    // This name and the next are near misses. They show that LD_ is matched in upper case only and
    // only at the start of a name.
    environment.insert("ld_lower", "kept");
    environment.insert("OLD_LD_VALUE", "kept");
    environment.insert("PATH", "/home/user/bin:/usr/bin");
    environment.insert("LANG", "C.UTF-8");
    const QProcessEnvironment result = elevatedProcessEnvironment(environment);
    QCOMPARE(result.keys(), (QStringList{"LANG", "OLD_LD_VALUE", "PATH", "ld_lower"}));
    // PATH is set to a fixed list and not filtered: /home/user/bin is gone, and folders the caller
    // never named are present.
    QCOMPARE(result.value("PATH"), QStringLiteral("/usr/bin:/bin:/usr/sbin:/sbin"));
    QCOMPARE(result.value("LANG"), QStringLiteral("C.UTF-8"));
}

// The class with Q_OBJECT is declared in this source file, so the generated moc code has to be
// included after it; without that its meta-object would be undefined at link time.
INSTORA_TEST_MAIN(tst_ExecuteOperation)
#include "tst_executeoperation.moc"
