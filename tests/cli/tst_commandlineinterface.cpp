// The offline command line against a scripted service: the interface runs in a child
// process of this test (its answers come from a pipe, its terminal is captured), the
// scripted service runs here and records what the interface sends.

#include "cli/commandparser.h"
#include "cli/commandsetup.h"
#include "cli/offlinecommandlineinterface.h"
#include "core/logging.h"
#include "privilege/peeridentity.h"
#include "scriptedservice.h"
#include "tests/main/programrun.h"
#include "testsupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <csignal>

#include <memory>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

using namespace Instora;
using namespace Instora::Test;
using ClientIPC::JsonRPCMessage;

namespace {

// Hides the terminal's cursor. The progress cases expect it once and ahead of the first bar, also
// when no bar follows.
const QByteArray Hide = "\x1b[?25l";
const QByteArray Show = "\x1b[?25h";

// Fixed values, so the identity stays the same whatever vendor configuration a case hands to the
// child.
Client::ClientInfo testIdentity()
{
    Client::ClientInfo info;
    info.setUserAgent(QStringLiteral("orvo-offline-cli"));
    info.setAuthor(QStringLiteral("Test Vendor"));
    info.setName(QStringLiteral("Test Product"));
    info.setVersion(QStringLiteral("1.0.0"));
    return info;
}

// Reads strictly and ends the process on an error. A mistake in a test's own JSON thus shows as a
// crashed child, which CliRun::exitCode() reports as -1, and does not pass as a run with the
// defaults.
Core::VendorConfig vendorConfigFrom(const QString &json)
{
    if (json.isEmpty())
        return Core::VendorConfig::defaults();
    QStringList errors;
    const auto config = Core::VendorConfig::fromJson(QJsonDocument::fromJson(json.toUtf8()).object(), QDir(),
                                                     Core::VendorConfig::Strict, &errors);
    if (!config)
        qFatal("bad vendor configuration: %s", qPrintable(errors.join(QLatin1Char(' '))));
    return *config;
}

// The interface as main builds it: args are the socket, a vendor configuration (JSON, or
// empty for the defaults) and the command line after the program path.
int cliChild(const QStringList &args)
{
    // Logging goes to the console because CliRun::messages() reads the interface's messages back
    // from the child's standard error.
    Core::setupLogging(Core::LoggingTarget::Console, QString());
    // The system's dialog is refused: no run here starts a privileged server.
    PrivilegeManager::AdminAuthorization::setStarterForTesting(
        [](const QString &, const QStringList &, const QByteArray &) { return false; });
    OrvoCLI::CommandParser parser;
    OrvoCLI::CommandSetup::setupOfflineInstallerCommands(parser);
    // The parser expects a program path first, and args holds only what follows it, so a
    // placeholder is put in front. 99 marks a command line that the parser refused, apart from the
    // 0 and 1 that the cases expect of the interface.
    if (!parser.parse(QStringList{QStringLiteral("binarystub")} + args.mid(2)))
        return 99;
    OfflineCommandLineInterface commandLine(parser, testIdentity(), args.at(0), vendorConfigFrom(args.at(1)));
    const int started = commandLine.run();
    if (started != 0)
        return started;
    // A command can be over before the event loop starts. Its exit code is returned here, because
    // a quit requested before exec() has no effect on it and the child could wait without end.
    if (commandLine.exitCode())
        return *commandLine.exitCode();
    return QCoreApplication::exec();
}

// The progress slot driven directly. The first argument is the width of the terminal that
// standard output is (a pseudo-terminal made here, whose output is copied to the real
// standard output at the end), or "pipe" to leave standard output as it is; the second
// "general" or "offline", the interface to drive; each further one "<type>:<percent>".
int progressChild(const QStringList &args)
{
    // Three descriptors matter on this path: master is read at the end, the slave side takes the
    // place of standard output, and saved keeps the real standard output until the capture is
    // done.
    const bool onTerminal = args.at(0) != QLatin1String("pipe");
    int master = -1;
    int saved = -1;
    if (onTerminal) {
        // The column count is what the bars are fitted to: with 40 columns a bar gets 19 cells,
        // with 120 it gets 80.
        struct winsize size = {};
        size.ws_col = (unsigned short)args.at(0).toInt();
        size.ws_row = 24;
        int slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0)
            return 2;
        // Raw mode turns off the terminal's output processing. Otherwise each "\n" would arrive as
        // "\r\n" and the exact comparisons in progressLayout() would fail.
        struct termios raw = {};
        ::tcgetattr(slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave, TCSANOW, &raw);
        // The copy must be taken before dup2() replaces standard output, since it is the only way
        // back to the pipe that the parent reads.
        saved = ::dup(STDOUT_FILENO);
        if (saved < 0 || ::dup2(slave, STDOUT_FILENO) < 0)
            return 2;
        ::close(slave);
        // A fixed terminal type keeps the result independent of the environment the tests are
        // started from.
        qputenv("TERM", "xterm");
    }
    {
        // The scope ends the interface's life before the output is collected, so anything written
        // while it is destroyed would be captured as well.
        OrvoCLI::CommandParser parser;
        OrvoCLI::CommandSetup::setupOfflineInstallerCommands(parser);
        parser.parse({QStringLiteral("binarystub"), QStringLiteral("install")});
        std::unique_ptr<OrvoCLI::CommandLineInterface> commandLine;
        // run() is not called on either interface. The steps below go straight to the progress
        // slot, so no service is needed and the socket name can be any text.
        if (args.at(1) == QLatin1String("offline"))
            commandLine = std::make_unique<OfflineCommandLineInterface>(parser, testIdentity(), QStringLiteral("unused"),
                                                                        Core::VendorConfig::defaults());
        else
            commandLine = std::make_unique<OrvoCLI::CommandLineInterface>(parser, testIdentity());
        for (const QString &step : args.mid(2)) {
            // A step such as "1:42.9" becomes type 1 with 42.9 percent. In the data rows 0 is a
            // download, 1 an install, 2 a removal and 3 a query.
            const QStringList parts = step.split(QLatin1Char(':'));
            const double percent = parts.at(1) == QLatin1String("nan") ? std::nan("") : parts.at(1).toDouble();
            commandLine->onProgressChanged(Client::Job::ProgressType(parts.at(0).toInt()), percent);
        }
    }
    if (onTerminal) {
        // Standard output is buffered, so text still held by the C library has to be pushed into
        // the pseudo-terminal before the loop looks for it.
        std::fflush(stdout);
        QByteArray shown;
        struct pollfd ready = {master, POLLIN, 0};
        char buffer[4096];
        // Standard output still holds the slave side open, so no end of file comes. The capture
        // counts as complete once nothing has arrived for 300 milliseconds.
        while (::poll(&ready, 1, 300) > 0) {
            const ssize_t got = ::read(master, buffer, sizeof buffer);
            if (got <= 0)
                break;
            shown.append(buffer, got);
        }
        ::dup2(saved, STDOUT_FILENO);
        // Written directly to the restored descriptor. A short write gives exit code 2, so a
        // cut-off capture is not taken for missing bars.
        if (::write(STDOUT_FILENO, shown.constData(), size_t(shown.size())) != shown.size())
            return 2;
    }
    return 0;
}

// The counter gives each call its own path (cli-1, cli-2 and so on), so a case does not meet the
// socket of an earlier one.
QString freshSocket()
{
    static int counter = 0;
    return IsolatedEnvironment::current().runtime() + QStringLiteral("/cli-%1").arg(++counter);
}

// Waits while events are handled, because the scripted service lives in this process and could not
// answer the child during a blocking wait. The condition is tested before the deadline, so one
// that already holds gives true at once, whatever the time limit.
bool spinUntil(const std::function<bool()> &condition, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// One run of the interface in a child process against the scripted service.
class CliRun
{
public:
    // Starts this same test program again in its "cli" mode, where cliChild() takes over. The
    // socket and the vendor JSON come first since cliChild() reads them by position; an empty JSON
    // text still takes up its place as an empty argument.
    CliRun(ScriptedService &service, const QStringList &commandLine, const QByteArray &input,
           bool closeInput = true, const QString &vendorJson = QString())
    {
        m_process.setProgram(QCoreApplication::applicationFilePath());
        m_process.setArguments(QStringList{QStringLiteral("--child"), QStringLiteral("cli"), service.name(), vendorJson}
                               + commandLine);
        m_process.start();
        m_process.waitForStarted(10000);
        // The whole input is handed over at the start, before any prompt appears; the child takes
        // a line from it whenever it asks.
        m_process.write(input);
        // Closing gives the child an end of input after the last line. Left open, a prompt without
        // a line keeps waiting, which is what the interruption cases need.
        if (closeInput)
            m_process.closeWriteChannel();
    }
    ~CliRun()
    {
        // A failed check leaves a test function early. Killing the child here keeps it from
        // running on after the case and its service are gone.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    qint64 pid() const { return m_process.processId(); }
    QProcess &process() { return m_process; }

    // Reading takes the bytes out of the process object, so they are collected in m_out. That way
    // a text arriving in two pieces is still found, and out() later returns the whole output from
    // the start.
    bool waitForOutput(const QByteArray &text, int timeoutMs = 10000)
    {
        return spinUntil([&] {
            m_out += m_process.readAllStandardOutput();
            return m_out.contains(text);
        }, timeoutMs);
    }

    // Lets the service run until the child has ended; false when it does not end in time.
    bool finish(int timeoutMs = 15000)
    {
        // The output is gathered after the wait, also when time ran out, so a failing case can
        // still show what the child wrote. It is appended, because waitForOutput() may have taken
        // the first part already.
        const bool ended = spinUntil([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
        m_out += m_process.readAllStandardOutput();
        m_err += m_process.readAllStandardError();
        return ended;
    }

    // A child ended by a signal gives -1. The interruption cases can therefore tell an orderly end
    // with code 1 from a process that the signal simply killed.
    int exitCode() const { return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1; }
    QByteArray out() const { return m_out; }
    QByteArray err() const { return m_err; }
    // Log lines as level and text, for example "INFO Done", taken from standard error. They are
    // complete only after finish(), which fills m_err.
    QStringList messages() const { return cliMessages(m_err); }

private:
    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
};

// The settings as a service with consent given keeps them; "settings/set" is accepted.
void answerSettings(ScriptedService &service, const QString &storedFolder = QString())
{
    // The handler runs when a request arrives, long after this function has returned. The folder
    // is therefore copied, while the service is held by reference and must outlive its handlers.
    service.onMethod(QStringLiteral("settings/get"), [&service, storedFolder](const JsonRPCMessage &request) {
        QJsonObject result{{QStringLiteral("telemetry"), QStringLiteral("true")}};
        // Without a folder the key is missing from the answer altogether, which is how a service
        // without a stored installation path looks to the interface.
        if (!storedFolder.isEmpty())
            result.insert(QStringLiteral("installationPath"), storedFolder);
        service.reply(request.id(), result);
    });
    service.answer(QStringLiteral("settings/set"), QJsonObject());
}

// requirements({}) describes an install with nothing to accept and no unmet rule, so the interface
// goes on to "packages/install" without a licence dialogue.
QJsonObject requirements(const QJsonArray &agreements, const QJsonArray &rules = {})
{
    return QJsonObject{{QStringLiteral("agreements"), agreements}, {QStringLiteral("unsatisfiedRules"), rules}};
}

// The accept text is the part the interface has to send back as its answer; title and text are
// what it shows.
QJsonObject agreement(const QString &id, const QString &title, const QString &text, const QString &accept)
{
    return QJsonObject{{QStringLiteral("id"), id},         {QStringLiteral("title"), title},
                       {QStringLiteral("text"), text},     {QStringLiteral("format"), QStringLiteral("text")},
                       {QStringLiteral("acceptText"), accept}, {QStringLiteral("rejectText"), QStringLiteral("No")}};
}

// The exact menu for two agreements titled "EULA" and "Notes", in that order. It has to change
// together with the agreements that licenseDialogue() sends, and so does the range "1-2" in
// Invalid.
const QByteArray Menu = "\nYou must accept the following license agreements to proceed:\n"
                        "  1) EULA\n"
                        "  2) Notes\n"
                        "\n"
                        "  Y) Accept all and continue\n"
                        "  N) Abort installation\n";
const QByteArray Ask = "\nEnter choice: ";
const QByteArray Invalid = "Invalid input. Enter a number (1-2), Y to accept all, or N to abort.\n";

// What is written when an agreement is opened: its title between two lines of 70 equal signs, then
// its text. The menu that follows is not part of it.
QByteArray shown(const QByteArray &title, const QByteArray &text)
{
    const QByteArray rule(70, '=');
    return "\n" + rule + "\n" + title + "\n" + rule + "\n\n" + text + "\n";
}

} // namespace

// Two kinds of case share this class. Most run the interface with CliRun against a ScriptedService
// in this process and check output, messages, exit code and recorded requests. The two progress
// cases need no service and start progressChild() through runChild().
class tst_CommandLineInterface : public QObject
{
    Q_OBJECT

    // A service that asks one question during the install and records the reply; the
    // install then succeeds.
    struct QuestionRun
    {
        // A reply carries either a result or an error. The one that was not sent stays empty, as
        // do both when no reply came in time.
        QJsonObject reply;
        QJsonObject error;
        QByteArray out;
        QStringList messages;
        // Kept when the run breaks off early, so that an outcome without an answer cannot pass for
        // a successful exit code of 0.
        int exitCode = -1;
    };

    // Runs one install in which the service holds back its result, asks the question and completes
    // the install only after the reply. On a timeout the outcome is returned as it stands, and the
    // destructor of CliRun ends the child.
    QuestionRun askDuringInstall(const QJsonObject &question, const QByteArray &input)
    {
        QuestionRun outcome;
        ScriptedService service;
        if (!service.listen(freshSocket()))
            return outcome;
        answerSettings(service);
        service.answer(QStringLiteral("packages/requirements"), requirements({}));
        QString installId;
        // The install request gets no answer here, which keeps the job open. The question is sent
        // under the id of that request, so repliesTo(installId) finds the interface's answer to
        // it.
        service.onMethod(QStringLiteral("packages/install"), [&](const JsonRPCMessage &request) {
            installId = request.id();
            service.ask(QStringLiteral("service/question"), question, installId);
        });
        CliRun run(service, {QStringLiteral("install")}, input);
        // Both conditions are needed: until the install request arrives the id is empty, and there
        // is nothing meaningful to look up under it.
        if (!spinUntil([&] { return !installId.isEmpty() && !service.repliesTo(installId).isEmpty(); }))
            return outcome;
        const JsonRPCMessage reply = service.repliesTo(installId).at(0);
        outcome.reply = reply.result().toObject();
        outcome.error = reply.error();
        // This is the overdue answer to the install itself. Without it the child would go on
        // waiting and finish() would run into its time limit.
        service.reply(installId, QJsonObject{{QStringLiteral("message"), QStringLiteral("Installed")}});
        // The output is read only after this, because finish() is what collects the child's pipes.
        run.finish();
        outcome.out = run.out();
        outcome.messages = run.messages();
        outcome.exitCode = run.exitCode();
        return outcome;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The scripted service's transport would log every packet.
        QLoggingCategory::setFilterRules(QStringLiteral("orvo.installer.*.debug=false"));
    }

    // A choice question: a number picks that choice, any letter case the choice's own
    // text, an empty line the default; anything else is refused with 10000.
    void choicePrompt_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("defaultAnswer");
        QTest::addColumn<QString>("expected"); // null: refused
        // The empty middle entry of "Accept,,Decline" keeps its number, so 3 is "Decline" and not
        // out of range.
        QTest::newRow("number") << QByteArray("3\n") << "" << "Decline";
        QTest::newRow("number between blanks") << QByteArray("  1 \n") << "" << "Accept";
        QTest::newRow("other letter case") << QByteArray("aCCEPT\n") << "" << "Accept";
        QTest::newRow("empty line, default") << QByteArray("\n") << "Decline" << "Decline";
        // An input that ends without any line counts as an empty line and takes the default.
        QTest::newRow("end of input, default") << QByteArray() << "Accept" << "Accept";
        // The default applies to an empty answer only. A wrong number is refused even though
        // "Accept" is set as default.
        QTest::newRow("zero") << QByteArray("0\n") << "Accept" << QString();
        QTest::newRow("out of range") << QByteArray("4\n") << "" << QString();
        QTest::newRow("a word") << QByteArray("maybe\n") << "" << QString();
        QTest::newRow("empty line, no default") << QByteArray("\n") << "" << QString();
    }

    void choicePrompt()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, defaultAnswer);
        QFETCH(QString, expected);
        const QuestionRun run = askDuringInstall(
            {{"type", "choice"}, {"id", "q1"}, {"title", "T"}, {"message", "M"}, {"defaultAnswer", defaultAnswer},
             {"choices", "Accept,,Decline"}},
            input);
        // The empty middle choice is listed as the service sent it.
        const QByteArray prompt = defaultAnswer.isEmpty() ? QByteArray("Enter choice: ")
                                                          : "Enter choice [" + defaultAnswer.toUtf8() + "]: ";
        // The comparison covers the whole output, so a repeated prompt after a refused answer
        // would fail it: the question is asked once.
        QCOMPARE(run.out, "\nT\nM\n  1) Accept\n  2) \n  3) Decline\n" + prompt);
        // The exit code is 0 for refused answers too, since the scripted service completes the
        // install whatever the reply was.
        QCOMPARE(run.exitCode, 0);
        // Null marks a refusal, so a row must use QString() for it; the literal "" gives an empty
        // but not null text and would be treated as an expected choice.
        if (expected.isNull()) {
            QCOMPARE(run.error.value("code").toInt(), 10000);
            const QString typed = QString::fromUtf8(input).trimmed();
            // The warning quotes the trimmed input: "4\n" gives "4", and an empty line gives a
            // pair of quotes with nothing between them.
            QCOMPARE(run.messages.first(), QStringLiteral("WARN Invalid choice: \"%1\"").arg(typed));
        } else {
            // The reply holds the choice as the service spelled it, not as it was typed: "aCCEPT"
            // is answered with "Accept".
            QCOMPARE(run.reply, (QJsonObject{{"id", "q1"}, {"replyChoice", expected}}));
            QCOMPARE(run.messages.first(), QStringLiteral("INFO Installed"));
        }
        // "Installed" is the text the service sent with its result; "Done" is added by the
        // interface after it.
        QCOMPARE(run.messages.last(), QStringLiteral("INFO Done"));
    }

    void textPrompt_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("defaultAnswer");
        QTest::addColumn<QByteArray>("prompt");
        QTest::addColumn<QString>("expected");
        // Only the blanks around the answer go, the one inside "two words" stays. The prompt shows
        // the placeholder in round brackets and the default in square ones.
        QTest::newRow("trimmed") << QByteArray(" two words \n") << "/opt" << QByteArray("(folder) [/opt]: ")
                                 << "two words";
        QTest::newRow("empty takes the default") << QByteArray("\n") << "/opt" << QByteArray("(folder) [/opt]: ")
                                                 << "/opt";
        // Unlike a choice question, a text question without a default accepts an empty answer and
        // sends it as an empty text.
        QTest::newRow("empty without default") << QByteArray() << "" << QByteArray("(folder) : ") << "";
    }

    void textPrompt()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, defaultAnswer);
        QFETCH(QByteArray, prompt);
        QFETCH(QString, expected);
        // "directoryPath" is answered as free text: the reply carries "replyText" in place of the
        // "replyChoice" of a choice question.
        const QuestionRun run = askDuringInstall(
            {{"type", "directoryPath"}, {"id", "q2"}, {"defaultAnswer", defaultAnswer}, {"placeHolderText", "folder"}},
            input);
        // Without title and message the prompt starts with its input line.
        QCOMPARE(run.out, prompt);
        QCOMPARE(run.reply, (QJsonObject{{"id", "q2"}, {"replyText", expected}}));
        QCOMPARE(run.exitCode, 0);
    }

    // Texts of the service shown on the terminal, a question's and a message's, carry
    // their control characters as visible escapes; the reply is the choice as sent.
    void outsideTextMadeVisible()
    {
        ScriptedService service;
        QVERIFY(service.listen(freshSocket()));
        answerSettings(service);
        service.answer(QStringLiteral("packages/requirements"), requirements({}));
        QString installId;
        service.onMethod(QStringLiteral("packages/install"), [&](const JsonRPCMessage &request) {
            installId = request.id();
            service.ask(QStringLiteral("service/question"),
                        {{"type", "choice"}, {"id", "q1"}, {"title", "T\x1b[31m"}, {"message", "M\nN\r"},
                         {"choices", "A\x1b[0m,B"}},
                        installId);
        });
        // Choosing by number picks the first entry without typing its escape sequence.
        CliRun run(service, {QStringLiteral("install")}, "1\n");
        QVERIFY(spinUntil([&] { return !installId.isEmpty() && !service.repliesTo(installId).isEmpty(); }));
        // The reply must match what the service offered, so the escapes belong to the display
        // alone and must not find their way into the answer.
        QCOMPARE(service.repliesTo(installId).at(0).result().toObject(),
                 (QJsonObject{{"id", "q1"}, {"replyChoice", "A\x1b[0m"}}));
        // The message mixes an escape character, a line feed and U+009B, a control character
        // beyond ASCII that some terminals read as the start of a sequence.
        service.reply(installId, QJsonObject{{"message", "Installed \x1b[31mred\nnext\u009b"}});
        QVERIFY(run.finish());
        QCOMPARE(run.exitCode(), 0);
        // The line feed inside "M\nN\r" appears as a backslash and an "n", while the line ends of
        // the layout remain real ones. A text from the service can thus not add lines to the
        // prompt.
        QCOMPARE(run.out(), QByteArray("\nT\\x1b[31m\nM\\nN\\r\n  1) A\\x1b[0m\n  2) B\nEnter choice: "));
        QVERIFY2(!run.err().contains('\x1b'), run.err());
        QVERIFY2(run.messages().contains("INFO Installed \\x1b[31mred\\nnext\\u009b"), run.err());
    }

    // The bars as the last redraw leaves them on a terminal wide enough for 80 cells; the
    // cursor is hidden once, before anything.
    void progress_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<int>("download"); // -1: nothing drawn
        QTest::addColumn<int>("install");
        QTest::newRow("query draws nothing") << QStringList{"3:50"} << -1 << -1;
        // 42.9 is shown as 42, not rounded to 43; the bar then has 42 * 80 / 100 = 33 filled
        // cells.
        QTest::newRow("fraction cut off") << QStringList{"1:42.9"} << 0 << 42;
        QTest::newRow("above 100") << QStringList{"1:150"} << 0 << 100;
        QTest::newRow("negative") << QStringList{"1:-5"} << 0 << 0;
        QTest::newRow("not a number") << QStringList{"0:nan"} << 0 << 0;
        QTest::newRow("remove moves the install bar") << QStringList{"2:30"} << 0 << 30;
        // The query step after the download leaves both bars as they were.
        QTest::newRow("download") << QStringList{"0:70", "3:10"} << 70 << 0;
        // The install bar ignores the later 50, while the download step still moves its own bar to
        // 20. Both are drawn again, so the last block shows 20 and 100.
        QTest::newRow("a completed bar keeps 100") << QStringList{"1:100", "1:50", "0:20"} << 20 << 100;
    }

    void progress()
    {
        QFETCH(QStringList, steps);
        QFETCH(int, download);
        QFETCH(int, install);
        // 120 columns leave room for the full 80 cells that the pattern below asks for.
        const ChildResult run = runChild(QStringLiteral("progress"), QStringList{"120", "general"} + steps);
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.out.startsWith(Hide));
        QCOMPARE(run.out.count(Hide), 1);
        // Even without a bar the cursor is hidden, so the output is that one sequence and there is
        // no block to look for.
        if (download < 0) {
            QCOMPARE(run.out, Hide);
            return;
        }
        // The pattern is tied to the end of the output, so it finds the last block, not an earlier
        // one. Groups 1 and 3 are the cells, groups 2 and 4 the percentages.
        static const QRegularExpression lastBlock(
            QStringLiteral("\rDownloading: \\[([=> ]{80})\\] (\\d+)%\n\rInstalling:  \\[([=> ]{80})\\] (\\d+)%\n$"));
        const QRegularExpressionMatch match = lastBlock.match(QString::fromUtf8(run.out));
        // Percent encoding makes the control characters readable in the failure text; the
        // characters the bars consist of are left as they are.
        QVERIFY2(match.hasMatch(), run.out.toPercentEncoding(" =>[]%"));
        QCOMPARE(match.captured(2).toInt(), download);
        QCOMPARE(match.captured(4).toInt(), install);
        // Integer division as in the bar itself: 30 percent gives 24 cells, and 42 percent gives
        // 33 instead of 33.6.
        QCOMPARE(match.captured(3).count(QLatin1Char('=')), install * 80 / 100);
        // Every drawing step redraws the block: the first writes it, the others move up over it.
        const qsizetype drawn = std::count_if(steps.cbegin(), steps.cend(),
                                              [](const QString &step) { return !step.startsWith(QLatin1String("3:")); });
        // The block has two lines, hence the move up by two. The steps 1:100, 1:50 and 0:20 draw
        // three times and move up twice; 0:70 with 3:10 draws once and moves up not at all.
        QCOMPARE(run.out.count("\x1b[2A"), drawn - 1);
    }

    // How the progress is shown where it goes: a narrow terminal gets narrower bars, the
    // offline installer no download bar, a pipe one plain line per completed phase and no
    // control sequence at all.
    void progressLayout_data()
    {
        QTest::addColumn<QString>("terminal");
        QTest::addColumn<QString>("interface");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QByteArray>("expected"); // the whole output
        // Builds the expected text of one bar. At 50 percent of 19 cells it has 9 equal signs, the
        // ">" and 9 blanks; at 100 percent the equal signs fill the bar and the ">" is gone.
        const auto bar = [](const QByteArray &prefix, int cells, int percent) {
            const int head = percent * cells / 100;
            QByteArray cellsText = QByteArray(head, '=');
            if (head < cells)
                cellsText += '>' + QByteArray(cells - head - 1, ' ');
            return "\r" + prefix + "[" + cellsText + "] " + QByteArray::number(percent) + "%\n";
        };
        // 40 columns leave 19 cells: the line takes 39 columns.
        QTest::newRow("40 columns")
            << "40" << "general" << QStringList{"1:50"}
            << Hide + bar("Downloading: ", 19, 0) + bar("Installing:  ", 19, 50);
        // The two download steps write nothing at all, not even a redraw. The block is a single
        // line here, so the second drawing moves up by one, not by two.
        QTest::newRow("offline: no download bar")
            << "120" << "offline" << QStringList{"0:40", "1:50", "0:100", "1:60"}
            << Hide + bar("Installing:  ", 80, 50) + "\x1b[1A" + bar("Installing:  ", 80, 60);
        // "5%" is one character shorter than "10%". Writing over the old line would leave its last
        // "%" standing, so the rest of the screen is cleared first.
        QTest::newRow("a shorter line clears what the longer one left")
            << "120" << "offline" << QStringList{"1:10", "1:5"}
            << Hide + bar("Installing:  ", 80, 10) + "\x1b[1A\x1b[J" + bar("Installing:  ", 80, 5);
        // The repeated 1:100 adds no second line, and neither the partial steps nor the query
        // write anything. The three bytes before " 100%" are the UTF-8 form of the ellipsis.
        QTest::newRow("pipe") << "pipe" << "general" << QStringList{"0:50", "0:100", "1:30", "1:100", "1:100", "3:10"}
                              << QByteArray("Downloading\xe2\x80\xa6 100%\nInstalling\xe2\x80\xa6 100%\n");
        // A completed removal is reported as "Installing", just as it moves the install bar on a
        // terminal; the completed download is left out.
        QTest::newRow("pipe, offline") << "pipe" << "offline" << QStringList{"0:100", "2:100"}
                                       << QByteArray("Installing\xe2\x80\xa6 100%\n");
        QTest::newRow("pipe, unfinished") << "pipe" << "general" << QStringList{"1:99"} << QByteArray();
    }

    void progressLayout()
    {
        QFETCH(QString, terminal);
        QFETCH(QString, interface);
        QFETCH(QStringList, steps);
        QFETCH(QByteArray, expected);
        const ChildResult run = runChild(QStringLiteral("progress"), QStringList{terminal, interface} + steps);
        QCOMPARE(run.exitCode, 0);
        // Comparing the whole output also proves that the pipe rows contain no cursor sequence.
        QCOMPARE(run.out, expected);
    }

    // The licence dialogue: what is written for each answer, and what is sent.
    void licenseDialogue_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<bool>("accepted");
        const QByteArray eula = shown("EULA", "Terms of use");
        // The second agreement is sent with an empty text, and this line is written in its place.
        const QByteArray notes = shown("Notes", "(no text available)");
        QTest::newRow("n") << QByteArray("n\n") << Menu + Ask << false;
        // End of input counts as a refusal, so a run without anyone to answer does not accept a
        // licence.
        QTest::newRow("end of input") << QByteArray() << Menu + Ask << false;
        // Five answers are refused before the "N": zero, a negative number, one beyond the list, a
        // word, and a number with a letter behind it. Each gives the error line and a new
        // question, without the menu.
        QTest::newRow("invalid answers")
            << QByteArray("0\n-1\n9\nyes\n2a\nN\n") << Menu + Ask + (Invalid + Ask).repeated(5) << false;
        // An empty line is no error: the question is repeated without the line that Invalid holds.
        QTest::newRow("empty line asks again") << QByteArray("\nN\n") << Menu + Ask + Ask << false;
        // After an agreement has been shown the menu comes again, in contrast to an invalid
        // answer, after which only the question does.
        QTest::newRow("number between blanks shows it") << QByteArray(" 2 \nn\n") << Menu + Ask + notes + Menu + Ask
                                                        << false;
        // The "x" counts as an answer although no line end follows it. The question after it meets
        // the end of the input, and that aborts.
        QTest::newRow("last line without line end")
            << QByteArray("2\nx") << Menu + Ask + notes + Menu + Ask + Invalid + Ask << false;
        QTest::newRow("y") << QByteArray("y\n") << Menu + Ask << true;
        QTest::newRow("read, then Y without line end") << QByteArray("1\nY") << Menu + Ask + eula + Menu + Ask << true;
    }

    void licenseDialogue()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, out);
        QFETCH(bool, accepted);
        ScriptedService service;
        QVERIFY(service.listen(freshSocket()));
        answerSettings(service);
        // The order here fixes the numbers in the menu: 1 opens "EULA" and 2 opens "Notes".
        service.answer(QStringLiteral("packages/requirements"),
                       requirements({agreement("eula", "EULA", "Terms of use", "I accept"),
                                     agreement("notes", "Notes", "", "")}));
        service.answer(QStringLiteral("packages/install"), QJsonObject{{"message", "Installed"}});
        CliRun run(service, {QStringLiteral("install")}, input);
        QVERIFY(run.finish());
        QCOMPARE(run.out(), out);
        const QList<JsonRPCMessage> installs = service.requests(QStringLiteral("packages/install"));
        // A refusal ends with exit code 1 and one message, and the service must not have seen an
        // install request.
        if (!accepted) {
            QCOMPARE(run.exitCode(), 1);
            QCOMPARE(run.messages(), QStringList{"INFO Installation aborted."});
            QVERIFY(installs.isEmpty());
            return;
        }
        QCOMPARE(run.exitCode(), 0);
        QCOMPARE(installs.size(), 1);
        // Every agreement answered with its own accept text, also an empty one.
        QCOMPARE(installs.at(0).params().toObject().value("answers").toArray(),
                 (QJsonArray{QJsonObject{{"id", "eula"}, {"replyChoice", "I accept"}},
                             QJsonObject{{"id", "notes"}, {"replyChoice", ""}}}));
        QCOMPARE(run.messages(), (QStringList{"INFO Installed", "INFO Done"}));
    }

    // Rules the user cannot resolve stop the install before anything is asked or sent;
    // a rule that accepting the agreements resolves is left to the licence dialogue.
    void unmetRequirements()
    {
        ScriptedService service;
        QVERIFY(service.listen(freshSocket()));
        answerSettings(service);
        // One rule of each kind: r1 is a platform condition that names its packages, r2 is met by
        // accepting the agreement, and r3 has a type without a wording of its own.
        const QJsonArray rules{
            QJsonObject{{"rule", QJsonObject{{"ruleId", "r1"}, {"ruleType", "installability"}, {"conditionType", "platform"}}},
                        {"packages", QJsonArray{QJsonObject{{"packageId", "a"}, {"packageVersion", "1.0"}},
                                                QJsonObject{{"packageId", "b"}}}}},
            QJsonObject{{"rule", QJsonObject{{"ruleId", "r2"}, {"ruleType", "la"}, {"conditionType", "la_accepted"}}}},
            QJsonObject{{"rule", QJsonObject{{"ruleId", "r3"}, {"ruleType", "quota"}, {"conditionType", "seats"}}}}};
        service.answer(QStringLiteral("packages/requirements"),
                       requirements({agreement("eula", "EULA", "Terms", "I accept")}, rules));
        // An acceptance is waiting on the input, so a run that wrongly went past the rules would
        // show up as an install request.
        CliRun run(service, {QStringLiteral("install")}, "Y\n");
        QVERIFY(run.finish());
        QCOMPARE(run.exitCode(), 1);
        // Packages are listed as id and version where there is one, so "a" with 1.0 and "b"
        // without become "a 1.0, b". The rule r2 is not listed, and the text for r3 names its
        // type.
        QCOMPARE(run.out(), QByteArray("\nInstallation cannot proceed due to the following unmet requirements:\n"
                                       "  - Package requires an unmet installation condition (a 1.0, b)\n"
                                       "  - Unmet installation requirement (rule type: quota)\n"));
        QCOMPARE(run.messages(), QStringList());
        QVERIFY(service.requests(QStringLiteral("packages/install")).isEmpty());
    }

    void requirementsFail()
    {
        ScriptedService service;
        QVERIFY(service.listen(freshSocket()));
        answerSettings(service);
        // The failed request has to stop the run. Going on would install without having shown
        // which agreements apply.
        service.answerError(QStringLiteral("packages/requirements"), 12000, QStringLiteral("No payload"));
        CliRun run(service, {QStringLiteral("install")}, "Y\n");
        QVERIFY(run.finish());
        QCOMPARE(run.exitCode(), 1);
        QCOMPARE(run.messages(), QStringList{"WARN Could not fetch requirements: \"No payload\""});
        QVERIFY(service.requests(QStringLiteral("packages/install")).isEmpty());
    }

    // The administrator-rights notice, then the job's failure.
    void elevationNotice_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("line");
        // With an empty reason the interface falls back to its own sentence; the second row shows
        // that a given reason replaces that sentence entirely.
        QTest::newRow("no reason") << ""
                                   << QStringLiteral("Administrator authentication required \u2014 please approve the "
                                                     "system dialog to continue.");
        QTest::newRow("a reason") << "The folder /opt/x needs administrator rights."
                                  << "The folder /opt/x needs administrator rights.";
    }

    void elevationNotice()
    {
        QFETCH(QString, reason);
        QFETCH(QString, line);
        ScriptedService service;
        QVERIFY(service.listen(freshSocket()));
        answerSettings(service);
        service.answer(QStringLiteral("packages/requirements"), requirements({}));
        QString installId;
        // The install stays open while the service reports some progress and then asks for
        // administrator rights. The progress gives the interface something it could draw, which
        // the check of the empty output relies on.
        service.onMethod(QStringLiteral("packages/install"), [&](const JsonRPCMessage &request) {
            installId = request.id();
            service.notify(QStringLiteral("service/progress"),
                           {{"id", installId}, {"type", "install"}, {"progress", 10}});
            // The request has its own id, "elev-1", so its reply can be told from one to the
            // install. The random parts make the socket name and the key different in each run.
            service.ask(QStringLiteral("service/elevation-required"),
                        {{"elevatedSocketName", IsolatedEnvironment::current().runtime() + "/tav_elevated_"
                                                    + QUuid::createUuid().toString(QUuid::WithoutBraces)},
                         {"authorizationKey", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                         {"reason", reason}},
                        QStringLiteral("elev-1"));
        });
        CliRun run(service, {QStringLiteral("install")}, QByteArray());
        // cliChild() refuses the start of a privileged server, so the interface answers without
        // any dialog. The install is failed only after that answer, which puts the notice ahead of
        // the failure.
        QVERIFY(service.waitForReplies(QStringLiteral("elev-1"), 1, 15000));
        service.replyError(installId, 4000, QStringLiteral("Cannot install: \"rights\" refused"));
        QVERIFY(run.finish());
        QCOMPARE(run.exitCode(), 1);
        // The failure text is logged in quotes, so the quotes within it come out with a backslash;
        // the notice is logged without quotes.
        QCOMPARE(run.messages(), (QStringList{"INFO " + line, "WARN \"Cannot install: \\\"rights\\\" refused\""}));
        // Not a terminal: the progress wrote nothing, not even cursor codes.
        QCOMPARE(run.out(), QByteArray());
    }

    // Where the folder comes from: the option, the vendor's default, the stored setting,
    // the home folder's "OrvoBeta". (An option without a value is refused before this.)
    void installFolder_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("vendorFolder");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("readsStored");
        // The child inherits this process's environment, so both arrive at the same home folder.
        const QString home = QDir::homePath();
        // Each row removes the source that won the row before, which shows the order of
        // precedence. "readsStored" tells whether the stored path is asked for at all: with an
        // option or a vendor default it is not.
        QTest::newRow("option") << QStringList{"--install-folder", "/opt/chosen"} << "@HomeDir@/x" << "/stored"
                                << "/opt/chosen" << false;
        QTest::newRow("vendor default") << QStringList() << "@HomeDir@/x" << "/stored" << home + "/x" << false;
        QTest::newRow("stored setting") << QStringList() << "" << "/stored" << "/stored" << true;
        QTest::newRow("home default") << QStringList() << "" << "" << home + "/OrvoBeta" << true;
    }

    void installFolder()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, vendorFolder);
        QFETCH(QString, stored);
        QFETCH(QString, expected);
        QFETCH(bool, readsStored);
        ScriptedService service;
        QVERIFY(service.listen(freshSocket()));
        answerSettings(service, stored);
        service.answer(QStringLiteral("packages/requirements"), requirements({}));
        service.answer(QStringLiteral("packages/install"), QJsonObject{{"message", "Installed"}});
        QString vendor;
        if (!vendorFolder.isEmpty()) {
            // The configuration is read strictly in the child, so it carries a full product
            // section along with the one value that matters here.
            vendor = QString::fromUtf8(QJsonDocument(QJsonObject{
                {"formatVersion", 1},
                {"product", QJsonObject{{"name", "P"}, {"vendor", "V"}, {"version", "1.0"}}},
                {"install", QJsonObject{{"defaultTargetDir", vendorFolder}}}}).toJson(QJsonDocument::Compact));
        }
        CliRun run(service, QStringList{QStringLiteral("install")} + options, QByteArray(), true, vendor);
        QVERIFY(run.finish());
        QCOMPARE(run.exitCode(), 0);
        const QList<JsonRPCMessage> sets = service.requests(QStringLiteral("settings/set"));
        // The folder reaches the service as a setting, sent once, and not as part of the install
        // request that is checked elsewhere.
        QCOMPARE(sets.size(), 1);
        QCOMPARE(sets.at(0).params().toArray().at(0).toObject().value("key").toString(),
                 QStringLiteral("installationPath"));
        QCOMPARE(sets.at(0).params().toArray().at(0).toObject().value("value").toString(), expected);
        bool read = false;
        // Other settings may be read in the same run, so the requests are searched for this key
        // instead of being counted.
        for (const JsonRPCMessage &get : service.requests(QStringLiteral("settings/get")))
            read = read || get.params().toArray().contains(QStringLiteral("installationPath"));
        QCOMPARE(read, readsStored);
    }

    // An interruption while a settings call waits for a service that never answers, or
    // while the licence menu or a question of the service waits for its line (the input
    // stays open): "Cancelled.", 1, nothing more sent or written.
    void interruptedWait_data()
    {
        // "choice" and "text" are used twice: they name the place of the interruption and are sent
        // as the type of the question.
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<QString>("where");
        QTest::newRow("SIGINT in a settings call") << int(SIGINT) << "settings";
        QTest::newRow("SIGTERM in a settings call") << int(SIGTERM) << "settings";
        QTest::newRow("SIGINT at the licence menu") << int(SIGINT) << "licence";
        QTest::newRow("SIGHUP at the licence menu") << int(SIGHUP) << "licence";
        QTest::newRow("SIGINT at a choice prompt") << int(SIGINT) << "choice";
        QTest::newRow("SIGTERM at a text prompt") << int(SIGTERM) << "text";
    }

    void interruptedWait()
    {
        QFETCH(int, signalNumber);
        QFETCH(QString, where);
        ScriptedService service;
        QVERIFY(service.listen(freshSocket()));
        QString installId;
        // In the "settings" rows neither branch is taken, so "settings/get" has no handler and the
        // interface stays in its first call.
        if (where == QLatin1String("licence")) {
            answerSettings(service);
            service.answer(QStringLiteral("packages/requirements"),
                           requirements({agreement("eula", "EULA", "Terms", "I accept")}));
            service.answer(QStringLiteral("packages/install"), QJsonObject{{"message", "Installed"}});
        } else if (where != QLatin1String("settings")) {
            answerSettings(service);
            service.answer(QStringLiteral("packages/requirements"), requirements({}));
            // The install waits for the answer: the service says nothing of it goes on.
            service.answer(QStringLiteral("packages/cancel"), QJsonObject());
            const QString type = where;
            // The type is copied because it goes out of scope with this branch, before any request
            // arrives. The id is kept by reference, as the checks at the end read it.
            service.onMethod(QStringLiteral("packages/install"), [&service, &installId, type](const JsonRPCMessage &request) {
                installId = request.id();
                service.ask(QStringLiteral("service/question"),
                            {{"type", type}, {"id", "q1"}, {"message", "Which one?"}, {"choices", "A,B"}}, installId);
            });
        }
        CliRun run(service, {QStringLiteral("install")}, QByteArray(), false);
        // The signal may be sent only once the child has reached the wait in question. A settings
        // call is recognised by its request, a prompt by its last characters; a text question
        // without placeholder and default ends in ": ".
        if (where == QLatin1String("settings"))
            QVERIFY(!service.waitForRequest(QStringLiteral("settings/get"), 10000).method().isEmpty());
        else
            QVERIFY(run.waitForOutput(where == QLatin1String("text") ? "Which one?\n: " : "Enter choice: "));
        // The prompt is visible slightly before the child begins to wait for its line. The pause
        // lets it get there, so that the signal interrupts the wait itself.
        QTest::qWait(150);
        QElapsedTimer elapsed;
        elapsed.start();
        QCOMPARE(::kill(pid_t(run.pid()), signalNumber), 0);
        QVERIFY(run.finish(20000));
        // It waits neither for the unanswered call nor for a line (generous for a busy
        // sanitizer build; the input never ends).
        QVERIFY2(elapsed.elapsed() < 10000, QByteArray::number(elapsed.elapsed()));
        // Code 1 and the single message show that the interface handled the signal; a process
        // killed by it would give -1.
        QCOMPARE(run.exitCode(), 1);
        QCOMPARE(run.messages(), QStringList{"INFO Cancelled."});
        QVERIFY(!run.out().contains('\x1b'));
        // At these two places the install has not been sent yet and must not be. In the question
        // rows it is already under way when the signal comes.
        if (where == QLatin1String("licence") || where == QLatin1String("settings"))
            QVERIFY(service.requests(QStringLiteral("packages/install")).isEmpty());
        // The question got no answer: it was refused, if anything.
        for (const JsonRPCMessage &reply : service.repliesTo(installId))
            QVERIFY(reply.result().toObject().isEmpty());
    }

    // An interruption while a telemetry command waits for the service: a read is
    // cancelled and nothing follows "Cancelled."; a change that was sent is the
    // service's, so once answered it is reported as done.
    void interruptedTelemetry_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("messages");
        // The read ends with code 1 as cancelled, while the two changes end with 0 although the
        // same signal was sent.
        QTest::newRow("status") << "telemetry-status" << 1 << QStringList{"INFO Cancelled."};
        QTest::newRow("disable") << "disable-telemetry" << 0
                                 << QStringList{"INFO Tracking of pseudonymous usage data disabled."};
        QTest::newRow("accept") << "accept-telemetry" << 0
                                << QStringList{"INFO Tracking of pseudonymous usage data enabled."};
    }

    void interruptedTelemetry()
    {
        QFETCH(QString, command);
        QFETCH(int, exitCode);
        QFETCH(QStringList, messages);
        ScriptedService service;
        QVERIFY(service.listen(freshSocket()));
        const bool reading = command == QLatin1String("telemetry-status");
        const QString method = reading ? QStringLiteral("settings/get") : QStringLiteral("settings/set");
        QString pending;
        // The handler only notes the id and leaves the request unanswered, which holds the command
        // in its wait until the test replies.
        service.onMethod(method, [&pending](const JsonRPCMessage &request) { pending = request.id(); });
        CliRun run(service, {command}, QByteArray(), false);
        // The id proves that the request has arrived, so for the two changes the signal comes
        // after the setting was sent.
        QVERIFY(spinUntil([&] { return !pending.isEmpty(); }));
        QCOMPARE(::kill(pid_t(run.pid()), SIGINT), 0);
        // Well past the interruption poll, then the answer.
        QTest::qWait(400);
        // For the status command this answer comes too late and must not lead to any further
        // message. For a change it is what the interface still waits for before it reports the new
        // state.
        service.reply(pending, reading ? QJsonValue(QJsonObject{{"telemetry", "true"}}) : QJsonValue(QJsonObject()));
        QVERIFY(run.finish(20000));
        QCOMPARE(run.exitCode(), exitCode);
        QCOMPARE(run.messages(), messages);
    }
};

// Names the modes in which this program can be started as its own child: CliRun uses "cli", and
// the two progress cases use "progress".
INSTORA_TEST_MAIN(tst_CommandLineInterface, {"cli", cliChild}, {"progress", progressChild})
#include "tst_commandlineinterface.moc"
