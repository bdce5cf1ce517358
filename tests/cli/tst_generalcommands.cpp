// The general command line: "orvocli" and "OrvoSoftwareManagementService" run as child
// processes, each case in a sandbox of its own (HOME, XDG folders, runtime folder and
// TMPDIR), against the scripted service, the real stand-alone service or no service.

#include "auth/oidcauthenticator.h"
#include "auth/orvocredentialstorage.h"
#include "authtestsupport.h"
#include "cli/commandlineinterface.h"
#include "cli/commandparser.h"
#include "cli/commandsetup.h"
#include "cli/packagelistings.h"
#include "cli/terminalio.h"
#include "clisandbox.h"
#include "client/packagereference.h"
#include "core/installationrecord.h"
#include "core/installfolderlock.h"
#include "core/pathintegration.h"
#include "core/paths.h"
#include "core/toolrecord.h"
#include "core/keptfile.h"
#include "packageformat/archivepackage.h"
#include "packageformat/localdeviceinfo.h"
#include "fakeissuer.h"
#include "fakepackageserver.h"
#include "scriptedservice.h"
#include "tests/main/programrun.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QTest>
#include <QThread>
#include <QUrlQuery>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace Instora;
using namespace Instora::Test;
using ClientIPC::JsonRPCMessage;

namespace {

// Joins the messages for checks on a part of the text. Tests that fix the whole output compare the
// list from cliMessages() instead, which also catches an extra line.
QString messages(const ProgramRun &run)
{
    return cliMessages(run.err).join(QLatin1Char('\n'));
}

// The interface's protected package-argument operations, called in this process.
class ArgumentProbe : public OrvoCLI::CommandLineInterface
{
public:
    using CommandLineInterface::CommandLineInterface;
    using CommandLineInterface::packageFilters;
    using CommandLineInterface::packageReferences;
};

// Stores browser sign-in tokens in the sandbox's store (a child with its environment).
int storeOidcChild(const QStringList &)
{
    // Both children that touch the token store call this before the storage object exists, so what
    // one run writes the other can read back.
    useSecretFile();
    Auth::OrvoCredentialStorage storage;
    Auth::OidcTokens tokens;
    tokens.accessToken = QStringLiteral("access-1");
    tokens.refreshToken = QStringLiteral("refresh-1");
    tokens.tokenType = QStringLiteral("bearer");
    // The exit code is the whole answer of this child; the calling test compares it with 0 before
    // it relies on the tokens.
    return storage.storeOidcTokens(tokens) ? 0 : 1;
}

// Prints the stored personal access token and browser access token, bracketed.
int readTokensChild(const QStringList &)
{
    useSecretFile();
    Auth::OrvoCredentialStorage storage;
    storage.loadSettings();
    // The brackets make an empty token visible and keep blanks at its ends apart from the line's
    // own: a token of "  tok en  " prints as "pat=[  tok en  ]".
    printLine("pat=[" + storage.personalAccessToken().toUtf8() + "] access=[" + storage.oidcAccessToken().toUtf8()
              + "]");
    return 0;
}

// Reads one line from endless input without a line end.
int readLineChild(const QStringList &)
{
    // /dev/zero never ends and never yields a line end, so the reader returns only if it has a
    // limit of its own.
    const int zero = ::open("/dev/zero", O_RDONLY);
    // Code 2 stands for a failed preparation, so it cannot be mistaken for an answer of the
    // reader, which ends with 0.
    if (zero < 0 || ::dup2(zero, STDIN_FILENO) < 0)
        return 2;
    bool overlong = false;
    // No line and the overlong flag together mean that the limit was hit; the test expects "none
    // overlong".
    const std::optional<QString> line = OrvoCLI::readInputLine(&overlong);
    printLine(QByteArray(line ? "line" : "none") + (overlong ? " overlong" : ""));
    return 0;
}

// Writes an installation journal at path, per package
// "id|version|author|productId|productVersion|productName|displayName,displayName".
bool writeJournal(const QString &path, const QStringList &specs)
{
    // Builds the file through the product's own journal class, so its layout follows the class and
    // is not repeated here.
    Storage::LocalDeviceInfo journal;
    journal.setFileName(path);
    journal.setPersistent(true);
    for (const QString &spec : specs) {
        // A spec needs all seven fields, as at() requires the index to exist. Empty fields are
        // allowed: "gamma|1|||1|Misc|G" has neither author nor product id.
        const QStringList f = spec.split(QLatin1Char('|'));
        PackageFormat::ArchivePackage package(f.at(0), f.at(1));
        package.setAuthor(f.at(2));
        package.setProductId(f.at(3));
        package.setProductVersion(f.at(4));
        package.setProductName(f.at(5));
        package.setDisplayNames(f.at(6).split(QLatin1Char(','), Qt::SkipEmptyParts));
        journal.addPackage(&package);
    }
    // The write returns nothing that is used here; whether it worked is read from status() right
    // after it.
    journal.writeToDisk();
    return journal.status() == Storage::LocalDeviceInfo::Status::NoError;
}

// The same in a child with the sandbox's environment: args are the path, then the packages.
int journalChild(const QStringList &args)
{
    // value() gives an empty string for a missing argument where at() would abort, so a call
    // without arguments ends with an exit code.
    return writeJournal(args.value(0), args.mid(1)) ? 0 : 1;
}

// Holds the lock an installation into the folder args[0] holds, in the environment it
// was given, until it is killed (two minutes at most): says "locked" once it holds it.
int holdFolderLockChild(const QStringList &args)
{
    // The lock lives as long as this pointer. It has to stay in scope during the sleep below; a
    // temporary would give the lock up before "locked" is printed.
    const std::unique_ptr<Core::LockFile> lock = Core::lockInstallationFolder(args.value(0));
    if (!lock)
        return 1;
    // The parent waits for this line before it starts remove-installation, so the lock is certain
    // to be held by then.
    printLine("locked");
    // The parent kills this child when it is done; the bound ends it also when the parent is gone.
    QThread::sleep(120);
    return 0;
}

// Records a finished installation at root in the sandbox's journal, as an install of an
// earlier build did (its installs kept no record in the folder's own place): one package,
// "alpha", in packageFolder (root/alpha by default).
void recordRoot(const Sandbox &sandbox, const QString &root, const QString &packageFolder = QString())
{
    Storage::LocalDeviceInfo journal;
    // The file the programs started in this sandbox read as the shared journal, named here by its
    // path because the test process keeps its own environment.
    journal.setFileName(sandbox.data() + QStringLiteral("/OrvoCompany/installationJournal.json"));
    PackageFormat::ArchivePackage package(QStringLiteral("alpha"), QStringLiteral("1.0"));
    package.setInstallPath(packageFolder.isEmpty() ? root + QStringLiteral("/alpha") : packageFolder);
    // recordsKept is left unset, unlike in installRecordChild(): the entry does not claim that a
    // record of written files exists. That difference decides whether a missing record makes
    // removal refuse or fall back to the earlier lists.
    Storage::PackageTransaction transaction;
    transaction.installRoot = root;
    transaction.installed.append(&package);
    QString error;
    // A failure ends this helper and marks the test as failed, but the calling test goes on with
    // its next line.
    QVERIFY2(journal.commit(transaction, error), qPrintable(error));
}

// Declared ahead because recordInstalled() needs it before its definition.
ChildOptions optionsFor(const Sandbox &sandbox);

// Records an installation at args[0] as an install does, in the environment it was
// given: "begin" before anything is written there (its journal record, its start and the
// tools its installer brought), "complete" once it has written (what appeared in the
// folder since becomes its record).
int installRecordChild(const QStringList &args)
{
    // Runs as a child because the journal and record paths come from the environment, which has to
    // be the sandbox's and not the test's.
    const QString root = args.value(0);
    Core::InstallationRecord record(root);
    QString error;
    // Both ways out of this branch are _exit(), so the run object made with new is never destroyed
    // and the disk keeps the state of an install under way. A test that never sends "complete"
    // thereby has an interrupted installation.
    if (args.value(1) == QLatin1String("begin")) {
        Storage::LocalDeviceInfo journal;
        journal.setFileName(Core::installationJournalPath());
        // As the service begins: what earlier builds' records say about a folder the
        // journal knows is carried into its first record.
        QStringList ids;
        // For each package the journal already knows at this root, its id and its resolved folder
        // are gathered; begin() gets the folders together with what the earlier extraction lists
        // say for those ids.
        QStringList carried;
        for (const PackageFormat::IPackage *product : journal.installationAt(root)) {
            for (const PackageFormat::IPackage *package : product->childPackages()) {
                ids.append(package->id());
                carried.append(Core::resolvedPath(package->installPath()));
            }
        }
        // Begun in this process and never ended here: the next step (or none, for a
        // killed run) goes on from what it left on the disk.
        auto *run = new Core::InstallationRun(root);
        PackageFormat::ArchivePackage package(QStringLiteral("alpha"), QStringLiteral("1.0"));
        package.setInstallPath(root + QStringLiteral("/alpha"));
        Storage::PackageTransaction transaction;
        transaction.installRoot = root;
        // The journal entry now says that a record is kept. Removal relies on that: when the
        // record is missing later, it refuses and does not guess.
        transaction.recordsKept = true;
        transaction.installed.append(&package);
        // The third argument chooses among three cases: "without tools" records none, "names only"
        // records them without a digest, and any other text, or none, records name and digest.
        const bool tools = args.value(2) != QLatin1String("without tools");
        // The tools are copies of orvocli; earlier builds recorded their names alone.
        const QByteArray digest =
            args.value(2) == QLatin1String("names only") ? QByteArray() : Core::toolDigest(Orvocli);
        // Both names get the digest of orvocli, since the tests put copies of orvocli in both
        // places. A copy of the real service program would not match.
        const QStringList entries{Core::RecordedTool{QStringLiteral("OrvoSoftwareManagementService"), digest}.entry(),
                                  Core::RecordedTool{QStringLiteral("orvocli"), digest}.entry()};
        // The order is fixed by the short circuit: the start of the run, then the journal entry,
        // then the tools. A step that fails stops the ones after it and leaves its reason in
        // error.
        if (!run->begin(carried + Core::earlierExtractionRecords(root, ids), &error) || !journal.commit(transaction, error)
            || (tools && !record.addTools(entries, &error))) {
            printLine(error.toUtf8());
            ::_exit(1);
        }
        ::_exit(0);
    }
    // A new process and a new object: "complete" knows of the start only what "begin" left on the
    // disk, as a later program run would.
    Core::InstallationRun run(root);
    if (!run.record(true, &error)) {
        printLine(error.toUtf8());
        return 1;
    }
    return 0;
}

// An installation at root whose install wrote what `write` makes, recorded as a real one;
// its installer brought the tools unless told otherwise.
void recordInstalled(const Sandbox &sandbox, const QString &root, const std::function<void()> &write,
                     bool tools = true, const QString &how = QString())
{
    // The "begin" step has to be over before write() runs. Files that are there when it runs count
    // as the user's, files that appear after it as the installation's.
    const ChildResult begun =
        runChild(QStringLiteral("installRecord"),
                 {root, QStringLiteral("begin"), tools ? how : QStringLiteral("without tools")},
                 optionsFor(sandbox));
    QVERIFY2(begun.exitCode == 0, begun.out.constData());
    // Runs in the test process, between the two children, so the lambda may use the test's own
    // checks and variables.
    write();
    // Completing compares the folder with its state at "begin" and records the difference; what a
    // test adds after this call is therefore unrecorded.
    const ChildResult completed = runChild(QStringLiteral("installRecord"), {root, QStringLiteral("complete")},
                                           optionsFor(sandbox));
    QVERIFY2(completed.exitCode == 0, completed.out.constData());
}

// What an earlier build kept of the extraction of package id: the absolute paths it
// unpacked, in the data folder of the program that installed it.
void recordEarlierExtraction(const Sandbox &sandbox, const QString &id, const QStringList &paths)
{
    QString error;
    // Both places of "%1" are filled by the one arg(): the id "alpha" gives
    // installerResources/alpha/alpha.txt.
    QVERIFY2(Core::writePathList(sandbox.data() + QStringLiteral("/binarystub/installerResources/%1/%1.txt").arg(id),
                                 paths, &error),
             qPrintable(error));
}

// A journal as builds before roots were recorded wrote it (no root folder, no word of
// records), of products each with one package: root, package id and package folder.
void recordEarlierJournal(const Sandbox &sandbox, const QList<std::array<QString, 3>> &products)
{
    QJsonArray installed;
    for (const std::array<QString, 3> &product : products) {
        // Written as plain JSON, since the journal class of today would add members this older
        // form did not have. The product id is made from the package id, "p-alpha" for "alpha".
        installed.append(QJsonObject{
            {"productId", "p-" + product[1]},
            {"productVersion", "1"},
            {"rootInstallDir", product[0]},
            {"packages", QJsonArray{QJsonObject{
                             {"packageId", product[1]}, {"packageVersion", "1"}, {"packageInstallDir", product[2]}}}}});
    }
    const QByteArray text = QJsonDocument(QJsonObject{{"type", "device_info"},
                                                      {"payload", QJsonObject{{"installed", installed}}}})
                                .toJson();
    const QString path = sandbox.data() + QStringLiteral("/OrvoCompany/installationJournal.json");
    // The programs may not have run in this sandbox yet, so the folder of the journal has to be
    // made first.
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
}

// An empty file at path, with its folders.
bool writeFileAt(const QString &path)
{
    // The file is a temporary that closes at the end of the expression. A file already at the path
    // is emptied, as opening for writing truncates it.
    return QDir().mkpath(QFileInfo(path).absolutePath()) && QFile(path).open(QIODevice::WriteOnly);
}

bool journalRecords(const Sandbox &sandbox, const QString &root)
{
    Storage::LocalDeviceInfo journal;
    // This helper only asks, so the journal is made non-persistent before it is given the file;
    // writeJournal(), which is to leave a file behind, does the opposite.
    journal.setPersistent(false);
    journal.setFileName(sandbox.data() + QStringLiteral("/OrvoCompany/installationJournal.json"));
    // The file is read anew on each call, so the answer shows what the programs run in between
    // have written.
    return journal.isRecordedInstallationRoot(root);
}

ChildOptions optionsFor(const Sandbox &sandbox)
{
    // The environment is asked for at each call, so variables a test sets between two children
    // reach the later one.
    ChildOptions options;
    options.environment = sandbox.environment();
    return options;
}

// orvocli on a pseudo-terminal in the sandbox.
class SandboxTerminal : public TerminalRun
{
public:
    // Starts in the sandbox's home folder with the sandbox's environment; the tests then read the
    // screen and type through TerminalRun.
    SandboxTerminal(const Sandbox &sandbox, const QStringList &args)
        : TerminalRun(Orvocli, args, sandbox.environment(), sandbox.home())
    {
    }
};

} // namespace

// Some tests call the library in this process (arguments, filters, listing lines); the rest start
// programs. Those follow one pattern: prepare settings, environment and files, run, then compare
// exit code, messages and what is left on the disk. The sandbox is made first because the other
// steps take their paths from it.
class tst_GeneralCommands : public QObject
{
    Q_OBJECT

private slots:
    void packageArguments_data();
    void packageArguments();
    void filters_data();
    void filters();
    void refusedBeforeAnyService_data();
    void refusedBeforeAnyService();
    void listingLines_data();
    void listingLines();
    void infoAgainstScriptedService();
    void listingAgainstScriptedService();
    void packageCommands_data();
    void packageCommands();
    void listingAgainstRealService();
    void searchAgainstRealService();
    void createdInstallerInstalls();
    void offlineInstallSeenByTheTools();
    void damagedJournalIsKeptAside_data();
    void damagedJournalIsKeptAside();
    void keptFileThatCannotBeUsed_data();
    void keptFileThatCannotBeUsed();
    void queryWithUnreadableSettings_data();
    void queryWithUnreadableSettings();
    void overlongListingEndsWithAnError();
    void realServiceRefusals_data();
    void realServiceRefusals();
    void installFolderRefused();
    void createOfflineConfig();
    void createOfflineConfigNotAFile_data();
    void createOfflineConfigNotAFile();
    void tokenFromEnvironment();
    void tokenPromptOverTerminal();
    void tokenPromptInterrupted();
    void tokenRefused_data();
    void tokenRefused();
    void tokenPipedBlanks();
    void browserSignIn_data();
    void browserSignIn();
    void browserSignInInterrupted();
    void removeInstallation();
    void removeInstallationRefusesFolders_data();
    void removeInstallationRefusesFolders();
    void removeInstallationStubbornFile();
    void removeInstallationSaysWhatItLeft_data();
    void removeInstallationSaysWhatItLeft();
    void removeInstallationLeavesToolsItDidNotBring();
    void removeInstallationKeepsToolsNotAsInstalled_data();
    void removeInstallationKeepsToolsNotAsInstalled();
    void removeInstallationRefusesNestedInstallation();
    void removeInstallationOfEarlierRecords_data();
    void removeInstallationOfEarlierRecords();
    void removeInstallationKeepsWhatItCannotProve_data();
    void removeInstallationKeepsWhatItCannotProve();
    void removeInstallationRefusesWithoutEvidence_data();
    void removeInstallationRefusesWithoutEvidence();
    void removeInstallationOfEarlierBuilds_data();
    void removeInstallationOfEarlierBuilds();
    void removeInstallationAfterOfflineInstalls();
    void serviceLaunchedAndReused();
    void serviceGoneBeforeConnect_data();
    void serviceGoneBeforeConnect();
    void launchedServiceHoldsNoPipe();
    void serviceEndsCleanlyOnTermination();
    void serviceSwitches_data();
    void serviceSwitches();
    void serviceLogKeepsToBuiltInRules();
    void startServerSwitch_data();
    void startServerSwitch();
    void overlongInputLine();
};

void tst_GeneralCommands::packageArguments_data()
{
    // "warnings" holds the lines as the program logs them, "WARN " included; the test cuts that
    // prefix off before it compares.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("references"); // "id|version"
    QTest::addColumn<QStringList>("warnings");
    QTest::newRow("id only") << QStringList{"a"} << QStringList{"a|"} << QStringList{};
    QTest::newRow("id and version") << QStringList{"a@1"} << QStringList{"a|1"} << QStringList{};
    // Splitting at the last "@" lets a package id hold one itself: "a@b@2" is the id "a@b" with
    // version "2".
    QTest::newRow("last @ splits") << QStringList{"a@b@2"} << QStringList{"a@b|2"} << QStringList{};
    // An empty argument is no malformed reference: it gives an empty id and version without a
    // warning, while "@1" is refused for its missing name.
    QTest::newRow("empty argument") << QStringList{""} << QStringList{"|"} << QStringList{};
    QTest::newRow("malformed skipped, others kept")
        << QStringList{"@1", "x@2", "a@"} << QStringList{"x|2"}
        << QStringList{"WARN Invalid package reference: \"@1\" (missing package name)",
                       "WARN Invalid package reference: \"a@\" (missing version after '@')"};
}

void tst_GeneralCommands::packageArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, references);
    QFETCH(QStringList, warnings);
    OrvoCLI::CommandParser parser;
    OrvoCLI::CommandSetup::setupGeneralCommands(parser);
    // The probe works on a parser with a parsed line; the packages themselves are handed over
    // below and do not come from this line.
    QVERIFY(parser.parse({QStringLiteral("orvocli"), QStringLiteral("install")}));
    ArgumentProbe probe(parser, Client::ClientInfo());
    QStringList seen;
    // Has to come before the call that warns. Qt Test fails the test when an announced message
    // never arrives, so this also proves that the warning was given. mid(5) drops "WARN ".
    for (const QString &expected : warnings)
        QTest::ignoreMessage(QtWarningMsg, qPrintable(expected.mid(5)));
    // A reference without a version appears as "a|", so a missing version shows in the comparison.
    for (const Client::PackageReference &reference : probe.packageReferences(arguments))
        seen.append(reference.id() + QLatin1Char('|') + reference.version());
    QCOMPARE(seen, references);
}

void tst_GeneralCommands::filters_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QVariantMap>("expected");
    // Named options map to fixed keys that are not just another spelling: "--pkg-version" becomes
    // "packageVersion".
    QTest::newRow("named options") << QStringList{"--host-os", "linux", "--pkg-version", "2.0"}
                                   << QVariantMap{{"hostOs", "linux"}, {"packageVersion", "2.0"}};
    // Free properties hold a list of strings and named ones a single string, so the same word
    // compares unequal in the two forms.
    QTest::newRow("unknown option as free property")
        << QStringList{"--author", "Orvo"} << QVariantMap{{"author", QStringList{"Orvo"}}};
    QTest::newRow("unknown option twice keeps both")
        << QStringList{"--module", "a", "--module", "b"} << QVariantMap{{"module", QStringList{"a", "b"}}};
    // "--hostOs" is unknown and makes a free property with the very key "--host-os" writes. The
    // named option wins, and its single string replaces the list.
    QTest::newRow("named option replaces free property of the same key")
        << QStringList{"--hostOs", "windows", "--host-os", "linux"} << QVariantMap{{"hostOs", "linux"}};
    // Without its dashes "---" has no name left, and a filter without a key is dropped.
    QTest::newRow("key of dashes only ignored") << QStringList{"---"} << QVariantMap{};
}

void tst_GeneralCommands::filters()
{
    QFETCH(QStringList, arguments);
    QFETCH(QVariantMap, expected);
    OrvoCLI::CommandParser parser;
    OrvoCLI::CommandSetup::setupGeneralCommands(parser);
    // parse() has to succeed for these lines although several options are undeclared: unknown
    // options are set aside by the parser and become the free properties.
    QVERIFY(parser.parse(QStringList{QStringLiteral("orvocli"), QStringLiteral("list")} + arguments));
    ArgumentProbe probe(parser, Client::ClientInfo());
    Client::PackageFilters filters;
    probe.packageFilters(filters);
    QCOMPARE(filters.properties(), expected);
}

void tst_GeneralCommands::refusedBeforeAnyService_data()
{
    // "message" is the beginning of the expected text, so a row may stop before the pointer to the
    // help that follows.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("install without packages")
        << QStringList{"install"} << QStringLiteral("WARN \"Cannot run 'install': No packages specified\"");
    QTest::newRow("uninstall without packages")
        << QStringList{"uninstall-package"}
        << QStringLiteral("WARN \"Cannot run 'uninstall-package': No packages specified\"");
    // "--config" with another command has a message of its own and is not reported as an unknown
    // option.
    QTest::newRow("config with list")
        << QStringList{"list", "--config", "x"}
        << QStringLiteral("WARN \"'--config' is only supported by 'create-offline'.\"");
    QTest::newRow("config without a file name")
        << QStringList{"create-offline", "--config", ""}
        << QStringLiteral("WARN Missing value for option: --config. See \"orvocli help create-offline\" for the "
                          "options of 'create-offline'.");
    QTest::newRow("install, misspelt option")
        << QStringList{"install", "--install-foldr", "/x", "a"}
        << QStringLiteral("WARN Unknown option: --install-foldr. See \"orvocli help install\"");
    QTest::newRow("install, empty folder")
        << QStringList{"install", "--install-folder", "", "a"}
        << QStringLiteral("WARN Missing value for option: --install-folder.");
    // The line ends before the option's value: the parser's words first.
    QTest::newRow("install, folder option without its value at the end")
        << QStringList{"install", "a", "--install-folder"}
        << QStringLiteral("WARN Cannot parse arguments. \"Missing value after '--install-folder'.\" See \"orvocli help "
                          "install\" for the options of 'install'.");
    QTest::newRow("install, empty folder after =")
        << QStringList{"install", "--install-folder=", "a"}
        << QStringLiteral("WARN Missing value for option: --install-folder.");
    QTest::newRow("install, an option of another command")
        << QStringList{"install", "a", "--host-os", "linux"} << QStringLiteral("WARN Unknown option: --host-os.");
    QTest::newRow("install, a short option") << QStringList{"install", "-f", "a"}
                                             << QStringLiteral("WARN Unknown option: -f.");
    QTest::newRow("remove-installation, misspelt option")
        << QStringList{"remove-installation", "--forse"}
        << QStringLiteral("WARN Unknown option: --forse. See \"orvocli help remove-installation\"");
    QTest::newRow("remove-installation, an option of install")
        << QStringList{"remove-installation", "--install-folder", "/x"}
        << QStringLiteral("WARN Unknown option: --install-folder.");
    QTest::newRow("login, misspelt option") << QStringList{"login", "--patt"}
                                            << QStringLiteral("WARN Unknown option: --patt.");
    // The escape byte from the command line is printed as the four characters \x1b, so an argument
    // cannot steer the terminal that shows the warning.
    QTest::newRow("telemetry-status, control characters shown")
        << QStringList{"telemetry-status", "--\x1b[31m"} << QStringLiteral("WARN Unknown option: --\\x1b[31m.");
    QTest::newRow("reinstall") << QStringList{"reinstall", "a"} << QStringLiteral("WARN Unknown command: reinstall");
    QTest::newRow("download") << QStringList{"download", "a"} << QStringLiteral("WARN Unknown command: download");
    QTest::newRow("unknown word") << QStringList{"frobnicate"} << QStringLiteral("WARN Unknown command: frobnicate");
    // Without a command the list of commands is shown, yet the run still ends with 1 like the
    // other rows.
    QTest::newRow("no command") << QStringList{} << QStringLiteral("INFO \nPackage management:");
    // Must not fall back to the meaning of "update" without arguments, which is to update all
    // packages.
    QTest::newRow("update with only malformed arguments")
        << QStringList{"update", "@1"} << QStringLiteral("WARN Invalid package reference: \"@1\" (missing package name)");
    QTest::newRow("info with only malformed arguments")
        << QStringList{"info", "a@"}
        << QStringLiteral("WARN Invalid package reference: \"a@\" (missing version after '@')");
}

void tst_GeneralCommands::refusedBeforeAnyService()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    Sandbox sandbox;
    // An installation that nothing refused may touch.
    const QString installed = sandbox.home() + QStringLiteral("/OrvoBeta/kept");
    QVERIFY(QDir().mkpath(installed));
    // Taken before the run and compared afterwards, so that a refused line is seen to store
    // nothing, not even a folder it named.
    const QByteArray settingsBefore = readFile(sandbox.sharedSettings());
    // The shorter limit of 20 seconds makes a command that waits for something fail the test
    // early.
    const ProgramRun run = sandbox.run(arguments, QByteArray(), 20000);
    QVERIFY(!run.timedOut);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(messages(run).startsWith(message), run.err.constData());
    // One message and no more; the list of commands counts as one although it has many lines.
    QCOMPARE(cliMessages(run.err).size(), 1);
    // Shows that the refusal came from orvocli's own look at the line, before it would start a
    // service.
    QVERIFY(!sandbox.serviceStarted());
    QVERIFY(QFileInfo(installed).isDir());
    QCOMPARE(readFile(sandbox.sharedSettings()), settingsBefore);
    // "/x" is the folder several rows name; it lies outside the sandbox and must not have been
    // made.
    QVERIFY(!QFileInfo::exists(QStringLiteral("/x")));
}

void tst_GeneralCommands::listingLines_data()
{
    using Row = OrvoCLI::PackageRow;
    // A row holds author, product, product version, display names, id and version, and where given
    // the incomplete mark and the folder.
    QTest::addColumn<QList<Row>>("rows");
    QTest::addColumn<QStringList>("lines");
    // Display names form columns over the rows. "Core" is padded to the 13 letters of
    // "Documentation" plus 2 blanks; the second column is 1 wide, so the docs line has 2 + 1 + 2
    // blanks before its id.
    QTest::newRow("one group")
        << QList<Row>{Row{"Orvo", "Studio", "1.0", {"Core", "x"}, "core", "1.0.0"},
                      Row{"Orvo", "Studio", "1.0", {"Documentation"}, "docs", "1.0.1"}}
        << QStringList{"Orvo", "  Studio", "    1.0", "      Core           x  core@1.0.0",
                       "      Documentation     docs@1.0.1"};
    // Versions are ordered as text: "10.0" comes before "9.0" because "1" sorts before "9". In the
    // same way "B" comes before "b". A blank line parts the versions and the authors.
    QTest::newRow("two authors, text order of versions")
        << QList<Row>{Row{"b", "P", "9.0", {"n"}, "p9", "9"}, Row{"B", "P", "1", {"n"}, "q", "1"},
                      Row{"b", "P", "10.0", {"n"}, "p10", "10"}}
        << QStringList{"B",     "  P", "    1", "      n  q@1", "", "b", "  P", "    10.0", "      n  p10@10",
                       "",      "    9.0", "      n  p9@9"};
    // Levels without a text have no line, but the indentation of the levels below stays. A package
    // without display names keeps 6 blanks of indent and the 2 of the separator.
    QTest::newRow("empty author has no line")
        << QList<Row>{Row{"", "P", "1", {}, "a", "1"}, Row{"Z", "", "", {}, "z", "2"}}
        << QStringList{"  P", "    1", "        a@1", "Z", "        z@2"};
    // One product in two folders: each installation under its own version line, which
    // names its folder; the package lines keep their layout.
    QTest::newRow("one product in two folders")
        << QList<Row>{Row{"Orvo", "Studio", "1.0", {"Core"}, "core", "1.0.0", false, "/home/u/Second"},
                      Row{"Orvo", "Studio", "1.0", {"Core"}, "core", "1.0.0", true, "/home/u/First"},
                      Row{"Orvo", "Studio", "", {"Docs"}, "docs", "2", false, "/home/u/First"}}
        << QStringList{"Orvo",
                       "  Studio",
                       "    in /home/u/First",
                       "      Docs  docs@2",
                       "",
                       "    1.0 in /home/u/First",
                       "      Core  core@1.0.0  (incomplete)",
                       "",
                       "    1.0 in /home/u/Second",
                       "      Core  core@1.0.0"};
}

void tst_GeneralCommands::listingLines()
{
    using Row = OrvoCLI::PackageRow;
    QFETCH(QList<Row>, rows);
    QFETCH(QStringList, lines);
    // The rows arrive in the printer's order: sorted as populatePackageRows sorts them.
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
        // The key is author, product, version, folder, compared in that order. The folder comes
        // last, so two installations of one version stand side by side, /home/u/First before
        // /home/u/Second.
        if (a.author != b.author)
            return a.author < b.author;
        if (a.productName != b.productName)
            return a.productName < b.productName;
        if (a.productVersion != b.productVersion)
            return a.productVersion < b.productVersion;
        return a.folder < b.folder;
    });
    // Called without a parser or a service: the layout depends on the rows alone.
    QCOMPARE(OrvoCLI::packageListingLines(rows), lines);
}

void tst_GeneralCommands::infoAgainstScriptedService()
{
    Sandbox sandbox;
    ScriptedService service;
    // The scripted service listens before orvocli starts, so orvocli finds a service at its usual
    // socket and starts none of its own.
    QVERIFY(service.listen(sandbox.socket()));
    // The scripted cases answer this method with a telemetry choice besides the method they are
    // about.
    service.answer(QStringLiteral("settings/get"), QJsonObject{{QStringLiteral("telemetry"), QStringLiteral("true")}});
    // JSON objects in Qt are sorted by key, so the order of the printed lines below cannot come
    // from the reply; it is the client's own.
    QJsonObject package{{"id", "core"},           {"version", "2.1"},       {"name", "Core"},
                        {"displayNames", QJsonArray{"Core", "Runtime"}},   {"author", "Orvo"},
                        {"description", "The core"}, {"license", "MIT"},    {"product", "studio"},
                        {"productId", "st"},      {"productVersion", "1.0"}, {"productName", "Studio"},
                        {"compressedSize", 10},   {"uncompressedSize", 20}, {"installState", 1}};
    service.answer(QStringLiteral("packages/info"), QJsonObject{{QStringLiteral("package"), package}});
    const ProgramRun run = sandbox.run({QStringLiteral("info"), QStringLiteral("core@2.1"), QStringLiteral("other")});
    QCOMPARE(run.exitCode, 0);
    // The state arrives as the number 1 and is printed as "Installed"; the two display names are
    // joined to one line with a comma.
    QCOMPARE(cliMessages(run.err),
             (QStringList{"INFO id: core", "INFO version: 2.1", "INFO name: Core", "INFO displayNames: Core, Runtime",
                          "INFO author: Orvo", "INFO description: The core", "INFO license: MIT",
                          "INFO product: studio", "INFO productId: st", "INFO productVersion: 1.0",
                          "INFO productName: Studio", "INFO compressedSize: 10", "INFO uncompressedSize: 20",
                          "INFO installState: Installed"}));
    // Two packages are named on the line and a single request goes out.
    const QList<JsonRPCMessage> asked = service.requests(QStringLiteral("packages/info"));
    QCOMPARE(asked.size(), 1); // only the first package is asked for
    QCOMPARE(asked.first().params().toObject().value("package").toObject().value("id").toString(), "core");
}

void tst_GeneralCommands::listingAgainstScriptedService()
{
    Sandbox sandbox;
    ScriptedService service;
    QVERIFY(service.listen(sandbox.socket()));
    service.answer(QStringLiteral("settings/get"), QJsonObject{{QStringLiteral("telemetry"), QStringLiteral("true")}});
    // The display name is the id, so the ids "a" and "bb" give display columns of different width.
    const auto package = [](const char *author, const char *id) {
        return QJsonObject{{"id", id}, {"version", "1"}, {"author", author}, {"productName", "P"},
                           {"productVersion", "1"}, {"displayNames", QJsonArray{id}}};
    };
    // Sent in the wrong order on purpose: "b" comes before "a", and the output has to show that
    // the client sorts.
    service.answer(QStringLiteral("packages/list"),
                   QJsonObject{{"packages", QJsonArray{package("b", "bb"), package("a", "a")}}});
    service.answer(QStringLiteral("packages/search"), QJsonObject{{"packages", QJsonArray{}}});

    const ProgramRun listed = sandbox.run({QStringLiteral("list"), QStringLiteral("--target-os"), QStringLiteral("linux")});
    QCOMPARE(listed.exitCode, 0);
    // The column width holds over all authors: "a" is padded to the 2 letters of "bb" plus 2
    // blanks, although the two stand in different groups.
    QCOMPARE(cliMessages(listed.err), (QStringList{"INFO ", "INFO a", "INFO   P", "INFO     1", "INFO       a   a@1",
                                                   "INFO ", "INFO b", "INFO   P", "INFO     1", "INFO       bb  bb@1"}));
    // The filters travel as an array with one object per filter, under the key "targetOs" and not
    // the option's spelling.
    const QJsonArray sentFilters =
        service.requests(QStringLiteral("packages/list")).first().params().toObject().value("filters").toArray();
    QCOMPARE(sentFilters, (QJsonArray{QJsonObject{{"targetOs", "linux"}}}));

    // An empty result is an answer, not a failure: one line of information and exit code 0.
    const ProgramRun searched = sandbox.run({QStringLiteral("search")});
    QCOMPARE(searched.exitCode, 0);
    QCOMPARE(cliMessages(searched.err),
             QStringList{"INFO No packages available for the given search parameters."});
}

void tst_GeneralCommands::packageCommands_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("params"); // compact JSON of what the service receives
    QTest::addColumn<QStringList>("lines");
    // Naming no package sends empty params, and the user is told beforehand that this means all
    // packages.
    QTest::newRow("update all") << QStringList{"update"} << QStringLiteral("packages/update") << QStringLiteral("{}")
                                << QStringList{"INFO Updating all packages as no specific packages were specified",
                                               "INFO ok", "INFO Done"};
    // A package without a version is sent with its "@" and nothing behind it: "b" becomes "b@".
    QTest::newRow("update named") << QStringList{"update", "a@1", "b"} << QStringLiteral("packages/update")
                                  << QStringLiteral(R"({"packages":["a@1","b@"]})") << QStringList{"INFO ok", "INFO Done"};
    QTest::newRow("uninstall") << QStringList{"uninstall-package", "a"} << QStringLiteral("packages/remove")
                               << QStringLiteral(R"({"packages":["a@"]})") << QStringList{"INFO ok", "INFO Done"};
}

void tst_GeneralCommands::packageCommands()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, method);
    QFETCH(QString, params);
    QFETCH(QStringList, lines);
    Sandbox sandbox;
    ScriptedService service;
    QVERIFY(service.listen(sandbox.socket()));
    service.answer(QStringLiteral("settings/get"), QJsonObject{{QStringLiteral("telemetry"), QStringLiteral("false")}});
    // The text of the reply is what the client prints, so the line "ok" proves that it came from
    // this answer.
    service.answer(method, QJsonObject{{QStringLiteral("message"), QStringLiteral("ok")}});
    const ProgramRun run = sandbox.run(arguments);
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(cliMessages(run.err) == lines, run.err.constData());
    const QList<JsonRPCMessage> sent = service.requests(method);
    // A second request would mean the operation is asked for twice, which the printed lines alone
    // would not show.
    QCOMPARE(sent.size(), 1);
    // Comparing the compact text works because a JSON object in Qt writes its keys sorted,
    // whatever order they were put in.
    QCOMPARE(QString::fromUtf8(QJsonDocument(sent.first().params().toObject()).toJson(QJsonDocument::Compact)), params);
}

// The stand-alone service lists its journal; the table groups, pads and orders it.
void tst_GeneralCommands::listingAgainstRealService()
{
    Sandbox sandbox;
    // The choice is stored beforehand; the exact message lists below leave no room for a word
    // about telemetry.
    sandbox.setShared(QStringLiteral("telemetry"), QStringLiteral("false"));
    const ProgramRun empty = sandbox.run({QStringLiteral("list")});
    QVERIFY2(empty.exitCode == 0, empty.err.constData());
    QCOMPARE(cliMessages(empty.err), QStringList{"INFO No packages installed."});
    // The journal is written below without the service knowing. Waiting until the first one has
    // idled out makes sure the next listing is served by one started after the file was there.
    QVERIFY(spinUntil([&] { return !QFileInfo::exists(sandbox.socket()); }, 20000));

    const QString journal = sandbox.data() + QStringLiteral("/OrvoCompany/installationJournal.json");
    QDir().mkpath(QFileInfo(journal).absolutePath());
    // Three packages in two products versions apart: "gamma" has no author, and "beta" has two
    // display names, which makes the second display column.
    QCOMPARE(runChild(QStringLiteral("journal"),
                      {journal, QStringLiteral("alpha|1.0|Orvo|studio|9.0|Studio|Alpha"),
                       QStringLiteral("beta|2.0|Orvo|studio|10.0|Studio|Beta Long Name,x"),
                       QStringLiteral("gamma|1|||1|Misc|G")},
                      optionsFor(sandbox))
                 .exitCode,
             0);
    const ProgramRun listed = sandbox.run({QStringLiteral("list")});
    QVERIFY2(listed.exitCode == 0, listed.err.constData());
    // "Beta Long Name" is 14 letters wide, so "G" gets 13 blanks and "Alpha" 9. The 5 blanks that
    // follow are two separators of 2 around the empty second column of 1.
    const QString pad(13, QLatin1Char(' '));
    QCOMPARE(cliMessages(listed.err),
             (QStringList{"INFO ", "INFO   Misc", "INFO     1", "INFO       G" + pad + "     gamma@1", "INFO Orvo",
                          "INFO   Studio", "INFO     10.0", "INFO       Beta Long Name  x  beta@2.0", "INFO ",
                          "INFO     9.0", "INFO       Alpha" + QString(9, QLatin1Char(' ')) + "     alpha@1.0"}));
}

// The stand-alone service searches the package server with the command line's filters.
void tst_GeneralCommands::searchAgainstRealService()
{
    FakePackageServer server;
    QVERIFY(server.start());
    Sandbox sandbox;
    sandbox.setShared(QStringLiteral("telemetry"), QStringLiteral("false"));
    // Set before the first run, since orvocli starts the service and the service takes its
    // environment from there.
    sandbox.setEnv(QStringLiteral("TAV_SERVICE_URL"), server.baseUrl());
    const QByteArray path = "/api/v1/packages";
    server.setJsonReply("GET", path, QJsonDocument(QJsonObject{{"packages", QJsonArray{}}}));
    // A value no server would know shows that the filter is passed on as typed and not checked
    // against a list.
    const ProgramRun none = sandbox.run({QStringLiteral("search"), QStringLiteral("--host-os"), QStringLiteral("plan9")});
    QVERIFY2(none.exitCode == 0, none.err.constData());
    QCOMPARE(cliMessages(none.err), QStringList{"INFO No packages available for the given search parameters."});
    const QList<HttpRequest> asked = server.requestsTo("GET", path);
    // One search makes one request; its query then carries the filter under the name "hostOs".
    QCOMPARE(asked.size(), 1);
    QCOMPARE(QUrlQuery(asked.first().url()).queryItemValue(QStringLiteral("hostOs")), QStringLiteral("plan9"));

    // Takes the place of the empty reply for the same method and path, so the next search gets one
    // package.
    server.setJsonReply("GET", path,
                        QJsonDocument(QJsonObject{{"packages", QJsonArray{QJsonObject{{"packageId", "found"},
                                                                                      {"packageVersion", "1.0.0"}}}}}));
    const ProgramRun found = sandbox.run({QStringLiteral("search")});
    QVERIFY2(found.exitCode == 0, found.err.constData());
    const QStringList lines = cliMessages(found.err);
    // The package has neither author nor display name, so the last line is only compared at its
    // end, where id and version stand.
    QVERIFY2(!lines.isEmpty() && lines.first() == QStringLiteral("INFO ") && lines.last().endsWith(QStringLiteral("  found@1.0.0")),
             found.err.constData());

    // What the server names a package and its author, and the message of its refusal,
    // reach the terminal with their control characters shown, each on its one line.
    server.setJsonReply(
        "GET", path,
        QJsonDocument(QJsonObject{{"packages", QJsonArray{QJsonObject{{"packageId", "found"},
                                                                      {"packageVersion", "1.0.0"},
                                                                      {"authorDisplayName", "Evil\x1b[31m\nAuthor"},
                                                                      {"packageDisplayName",
                                                                       QJsonArray{"Red\x1b[31m\nName\u009b"}}}}}}));
    const ProgramRun hostile = sandbox.run({QStringLiteral("search")});
    QVERIFY2(hostile.exitCode == 0, hostile.err.constData());
    // U+009B is a control character too and is the byte pair C2 9B in UTF-8, so looking for the
    // escape byte alone would miss it.
    QVERIFY2(!hostile.err.contains('\x1b') && !hostile.err.contains("\xc2\x9b"), hostile.err.constData());
    // The line break inside the author is shown as the two characters \n. Left as it is, it would
    // let a server print lines of its own choosing.
    QCOMPARE(cliMessages(hostile.err),
             (QStringList{"INFO ", "INFO Evil\\x1b[31m\\nAuthor", "INFO       Red\\x1b[31m\\nName\\u009b  found@1.0.0"}));

    // The same holds for the error path: the text comes from the body of a reply with status 500
    // and must stay on one line.
    server.setJsonReply("GET", path, QJsonDocument(QJsonObject{{"message", "Down\x1b[31m\nfor repairs"}}), 500);
    const ProgramRun refused = sandbox.run({QStringLiteral("search")});
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(!refused.err.contains('\x1b'), refused.err.constData());
    QCOMPARE(cliMessages(refused.err).size(), 1);
}

// orvocli has the stand-alone service write a thin offline installer beside the
// programs; that installer puts both programs into the user's binary folder and the
// installed orvocli removes the installation again.
void tst_GeneralCommands::createdInstallerInstalls()
{
    Sandbox sandbox;
    sandbox.setShared(QStringLiteral("telemetry"), QStringLiteral("false"));
    // The three programs are put side by side in a folder of the sandbox, away from the build
    // folder, so the test can look there for a stray installer.
    const QString bin = sandbox.home() + QStringLiteral("/programs");
    QDir().mkpath(bin);
    const QString built = QFileInfo(Orvocli).absolutePath();
    for (const char *name : {"orvocli", "OrvoSoftwareManagementService", "binarystub"}) {
        const QString source = built + QLatin1Char('/') + QLatin1String(name);
        const QString target = bin + QLatin1Char('/') + QLatin1String(name);
        // A hard link is quick and needs no space but fails between file systems; then the program
        // is copied.
        if (::link(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) != 0)
            QVERIFY(copyProgram(source, target));
    }
    // Run from another folder: the installer goes into the home folder, the service's.
    ProgramRun created;
    {
        // Started by hand because the program and the working folder differ from what
        // sandbox.run() uses.
        QProcess process;
        process.setProcessEnvironment(sandbox.environment());
        process.setWorkingDirectory(sandbox.tmp());
        process.start(bin + QStringLiteral("/orvocli"), {QStringLiteral("create-offline")});
        QVERIFY(process.waitForFinished(120000));
        created.exitCode = process.exitCode();
        created.err = process.readAllStandardError();
    }
    QVERIFY2(created.exitCode == 0, created.err.constData());
    // Nothing may appear beside the programs; the installer is looked for in the home folder
    // instead.
    QCOMPARE(QDir(bin).entryList({QStringLiteral("*.app")}, QDir::Dirs), QStringList());
    // The installer is a bundle, so folders are listed and not files. Exactly one is expected,
    // since its name is not known beforehand.
    const QStringList bundles = QDir(sandbox.home()).entryList({QStringLiteral("*.app")}, QDir::Dirs);
    QCOMPARE(bundles.size(), 1);
    const QString bundle = sandbox.home() + QLatin1Char('/') + bundles.first();
    QCOMPARE(cliMessages(created.err),
             (QStringList{QStringLiteral("INFO Offline installer created successfully to: '%1'").arg(bundle),
                          "INFO Done"}));

    // The program inside carries the bundle's name without ".app". completeBaseName() drops the
    // last suffix only, so dots in a version stay: "P 1.0.app" gives "P 1.0".
    const QString installer = bundle + QStringLiteral("/Contents/MacOS/") + QFileInfo(bundle).completeBaseName();
    const QString folder = sandbox.home() + QStringLiteral("/Product");
    const ProgramRun installed =
        runProgram(installer,
                   {QStringLiteral("install"), QStringLiteral("--accept-telemetry"), QStringLiteral("--install-folder"),
                    folder},
                   sandbox.environment(), 120000);
    QVERIFY2(installed.exitCode == 0, installed.err.constData());
    // The tools go to the user's binary folder and not into the product's folder named on the
    // line.
    const QString tools = sandbox.home() + QStringLiteral("/.local/bin");
    QVERIFY(QFileInfo(tools + QStringLiteral("/orvocli")).isExecutable());
    QVERIFY(QFileInfo(tools + QStringLiteral("/OrvoSoftwareManagementService")).isExecutable());

    // Run by the installed orvocli itself, so the program has to remove its own file while it is
    // running.
    const ProgramRun removed =
        sandbox.run({QStringLiteral("remove-installation")}, {}, 60000, tools + QStringLiteral("/orvocli"));
    QCOMPARE(removed.exitCode, 0);
    QCOMPARE(cliMessages(removed.err).last(), QStringLiteral("INFO Done"));
    // Both tools are gone; a file left behind by either would show here.
    QVERIFY(QDir(tools).isEmpty());
}

// What an offline installer installed, the tools see: the one journal lists its packages,
// and the stand-alone service takes its folder as a known installation.
void tst_GeneralCommands::offlineInstallSeenByTheTools()
{
    Sandbox sandbox;
    sandbox.setShared(QStringLiteral("telemetry"), QStringLiteral("false"));
    const QString folder = sandbox.home() + QStringLiteral("/Product");
    // "Y" on standard input answers the question about the licences; the program is the example
    // installer and not orvocli.
    const ProgramRun installed = sandbox.run(
        {QStringLiteral("install"), QStringLiteral("--install-folder"), folder}, "Y\n", 120000,
        QStringLiteral(INSTORA_DEMO_INSTALLER));
    QVERIFY2(installed.exitCode == 0, installed.err.constData());

    // Now orvocli and the service it starts are asked; they can know the packages only from the
    // journal the installer wrote.
    const ProgramRun listed = sandbox.run({QStringLiteral("list")});
    QVERIFY2(listed.exitCode == 0, listed.err.constData());
    const QString lines = cliMessages(listed.err).join(QLatin1Char('\n'));
    // Versions are left out of the comparison, so a new version of the example product does not
    // break the test.
    for (const char *package : {"demo-runtime@", "demo-tools@", "demo-docs@"})
        QVERIFY2(lines.contains(QLatin1String(package)), listed.err.constData());

    // The service's answer to the folder comes before anything else of the install; the
    // package server behind it is a closed port, so the install itself fails later.
    const ProgramRun reused = sandbox.run({QStringLiteral("install"), QStringLiteral("more"),
                                           QStringLiteral("--install-folder"), folder});
    // Only the absence of the two folder errors is checked. The exit code is not, as the run fails
    // later for another reason.
    QVERIFY2(!reused.err.contains("Cannot set installation path"), reused.err.constData());
    QVERIFY2(!reused.err.contains("Settings error"), reused.err.constData());
}

// A shared journal that cannot be understood, by one stray byte or by valid JSON that is
// not laid out as the journal: the tools say it is damaged instead of "No packages
// installed.", and the next install keeps it whole beside the new journal and says so.
void tst_GeneralCommands::damagedJournalIsKeptAside_data()
{
    // An empty "from" means that a byte is appended; otherwise the test demands that the text to
    // replace is really there.
    QTest::addColumn<QByteArray>("from"); // replaced in the journal's text; empty: a byte appended
    QTest::addColumn<QByteArray>("to");
    QTest::addColumn<QString>("damage"); // %1: the offset of the last byte
    // The offset is filled in by the test, as it depends on the size of the journal, which differs
    // with the content.
    QTest::newRow("a stray byte") << QByteArray() << QByteArray()
                                  << "it is not valid JSON: garbage at the end of the document at offset %1";
    // Turns the array into an object holding the array, which opens one brace too many; the test
    // closes it, so the result is valid JSON with the wrong layout.
    QTest::newRow("installed an object") << QByteArray(R"("installed":[)") << QByteArray(R"("installed":{"x":[)")
                                         << "its member payload/installed is not an array";
    // "p" (0x70) with one bit flipped is "q" (0x71).
    QTest::newRow("a key renamed by one flipped bit") << QByteArray(R"("packageId")") << QByteArray(R"("qackageId")")
                                                      << "its member payload/installed[0]/packages[0]/packageId is missing";
    QTest::newRow("packages an object") << QByteArray(R"("packages":[)") << QByteArray(R"("packages":{"x":[)")
                                        << "its member payload/installed[0]/packages is not an array";
    // Here the braces stay balanced: the old object now belongs to the member "p", and "payload"
    // is a mere string.
    QTest::newRow("payload a string") << QByteArray(R"("payload":{)") << QByteArray(R"("payload":"x","p":{)")
                                      << "its member payload is not an object";
}

void tst_GeneralCommands::damagedJournalIsKeptAside()
{
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, to);
    QFETCH(QString, damage);
    Sandbox sandbox;
    sandbox.setShared(QStringLiteral("telemetry"), QStringLiteral("false"));
    const QString journal = sandbox.data() + QStringLiteral("/OrvoCompany/installationJournal.json");
    // The journal starts as a good one written by the product's class, so the damage is the one
    // change made to it.
    QCOMPARE(runChild(QStringLiteral("journal"), {journal, QStringLiteral("alpha|1.0|Orvo|studio|9.0|Studio|Alpha")},
                      optionsFor(sandbox))
                 .exitCode,
             0);
    QByteArray damaged = readFile(journal);
    if (from.isEmpty()) {
        damaged += 'x';
    } else {
        // Without this check a changed journal layout would turn the replacement into nothing, and
        // the test would run on an undamaged file.
        QVERIFY(damaged.contains(from));
        damaged.replace(from, to);
    }
    // Closes the object the replacement opened around an array.
    if (to.count('{') > from.count('{')) {
        // The replaced text ends in "[", so the search starts inside that array with depth 1.
        const qsizetype open = damaged.indexOf(to) + to.size();
        int depth = 1;
        qsizetype close = open;
        // Counts both kinds of brackets until the array is closed. The loop still steps once after
        // the depth reaches 0, so close is the position just behind the "]", where the brace
        // belongs.
        for (; close < damaged.size() && depth > 0; ++close) {
            if (damaged.at(close) == '[' || damaged.at(close) == '{')
                ++depth;
            else if (damaged.at(close) == ']' || damaged.at(close) == '}')
                --depth;
        }
        damaged.insert(close, '}');
    }
    {
        // Written in place of the good file, with the size checked, so a short write is not taken
        // for the intended damage.
        QFile file(journal);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(damaged) == damaged.size());
    }
    // Offsets count from 0 and the stray byte is the last one: in a file of 500 bytes it is at
    // 499.
    if (damage.contains(QLatin1String("%1")))
        damage = damage.arg(damaged.size() - 1);

    const ProgramRun listed = sandbox.run({QStringLiteral("list")});
    QVERIFY2(!listed.timedOut, listed.err.constData());
    QCOMPARE(listed.exitCode, 1);
    QVERIFY2(messages(listed).contains(QStringLiteral("The installation journal %1 is damaged: %2. The installations "
                                                      "recorded in it cannot be listed.")
                                           .arg(journal, damage)),
             listed.err.constData());
    // The important part: damage must not read like an empty journal, which would tell the user
    // that nothing is installed.
    QVERIFY(!messages(listed).contains(QStringLiteral("No packages installed.")));
    // Listing only reads, so the damaged file is unchanged; moving it aside is left to the install
    // below, which writes.
    QCOMPARE(readFile(journal), damaged);

    const QString folder = sandbox.home() + QStringLiteral("/Other");
    const ProgramRun installed = sandbox.run({QStringLiteral("install"), QStringLiteral("--install-folder"), folder},
                                             "Y\n", 120000, QStringLiteral(INSTORA_DEMO_INSTALLER));
    QVERIFY2(installed.exitCode == 0, installed.err.constData());
    // The copy's name ends in a part that is not fixed, hence the pattern; exactly one copy may
    // exist.
    const QStringList kept =
        QDir(QFileInfo(journal).absolutePath()).entryList({QStringLiteral("installationJournal.json.damaged-*")});
    QCOMPARE(kept.size(), 1);
    const QString copy = QFileInfo(journal).absolutePath() + QLatin1Char('/') + kept.first();
    // The copy holds every byte of the damaged file, so the installations in it could still be
    // recovered by hand.
    QCOMPARE(readFile(copy), damaged);
    QVERIFY2(installed.err.contains(QStringLiteral("%1 cannot be used (%2): it was kept as %3, and a new file takes its "
                                                   "place.")
                                        .arg(journal, damage, copy)
                                        .toUtf8()),
             installed.err.constData());

    // The new journal takes the old place: the listing works again and shows what was just
    // installed.
    const ProgramRun relisted = sandbox.run({QStringLiteral("list")});
    QVERIFY2(relisted.exitCode == 0, relisted.err.constData());
    QVERIFY2(messages(relisted).contains(QStringLiteral("demo-runtime@")), relisted.err.constData());
}

// Each file the product keeps, replaced by a FIFO, by a link to a device node or by an
// oversized file: the command that reads and writes it ends at once; a FIFO or a link is
// refused with an error naming it and stays as it was (the device node a device node),
// an oversized file is kept aside whole, and it is said so. The telemetry files are not
// the command's business: it goes on, and says what it left alone.
void tst_GeneralCommands::keptFileThatCannotBeUsed_data()
{
    QTest::addColumn<QString>("file");    // relative to the sandbox's home
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<bool>("installer");  // run by the example installer, else by orvocli
    // Decides the exit code of a refused file: with an essential one the command fails, with a
    // telemetry file it carries on.
    QTest::addColumn<bool>("essential");  // the command fails when the file is refused
    QTest::addColumn<QString>("kind");
    struct File
    {
        const char *name;
        const char *path;
        QStringList command;
        bool installer;
        bool essential;
    };
    // The sandbox does not exist yet when the rows are made, so its home folder is a placeholder
    // that the test fills in.
    const QStringList install{"install", "--install-folder", "@HOME@/Product", "--accept-telemetry"};
    // Each file is paired with a command that reads and writes it, run by the program that does
    // so.
    const QList<File> files{
        {"journal", "data/OrvoCompany/installationJournal.json", install, true, true},
        {"shared settings", "data/OrvoCompany/OrvoCompany.ini", {"accept-telemetry"}, true, true},
        {"telemetry state", "config/demo-installer/orvomercle.ini", {"accept-telemetry"}, true, false},
        {"telemetry user id", "config/OrvoProject/MercleTrackerGlobal.conf", {"accept-telemetry"}, true, false},
        {"account settings", "data/Orvo/Orvo.ini", {"login"}, false, true},
        {"account tokens", "data/Orvo/Orvo.ini.secrets/tokens.json", {"login"}, false, true},
    };
    for (const File &file : files) {
        // Six files with three kinds of replacement give 18 rows, each named after both.
        for (const char *kind : {"fifo", "device link", "oversized"}) {
            QTest::addRow("%s, %s", file.name, kind)
                << QString::fromLatin1(file.path) << file.command << file.installer << file.essential << QString::fromLatin1(kind);
        }
    }
}

void tst_GeneralCommands::keptFileThatCannotBeUsed()
{
    QFETCH(QString, file);
    QFETCH(QStringList, command);
    QFETCH(bool, installer);
    QFETCH(bool, essential);
    QFETCH(QString, kind);
    Sandbox sandbox;
    sandbox.setShared(QStringLiteral("telemetry"), QStringLiteral("false"));
    // The login rows take their token from here, so no prompt and no browser is needed.
    sandbox.setEnv(QStringLiteral("ORVO_ACCOUNT_PERSONAL_ACCESS_TOKEN"), QStringLiteral("token-1"));
    const QString path = sandbox.home() + QLatin1Char('/') + file;
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    // The journal has a limit of its own and the other files share one. One byte above the limit
    // is the smallest size that must be turned away.
    const qint64 oversize =
        (file.contains(QLatin1String("installationJournal")) ? Core::MaxJournalBytes : Core::MaxSettingsFileBytes) + 1;
    // Making a device node takes rights the test may not have; such a row is skipped, not failed.
    if (!occupyKeptFile(kind, path, oversize))
        QSKIP("cannot make the file's replacement here (a device node needs root)");
    command.replaceInStrings(QStringLiteral("@HOME@"), sandbox.home());

    // The "Y" is for the row that installs and is asked about the licences; a FIFO opened the
    // usual way would block, which the time limit would show.
    const ProgramRun run = sandbox.run(command, "Y\n", 120000,
                                       installer ? QStringLiteral(INSTORA_DEMO_INSTALLER) : Orvocli);
    QVERIFY2(!run.timedOut && !run.crashed, run.err.constData());
    // A FIFO or a link is refused and left alone, while an oversized file is moved aside and
    // replaced.
    const bool refused = kind != QLatin1String("oversized");
    // Reads as (refused and essential) ? 1 : 0, so a refused telemetry file and an oversized file
    // of any sort both end with 0.
    QCOMPARE(run.exitCode, refused && essential ? 1 : 0);
    QVERIFY2(run.err.contains(QFile::encodeName(path)), run.err.constData());
    if (refused) {
        QVERIFY2(run.err.contains("not a regular file"), run.err.constData());
        // It still exists, is no regular file and no link: the FIFO was neither replaced nor
        // moved.
        if (kind == QLatin1String("fifo")) {
            QVERIFY(QFileInfo(path).exists() && !QFileInfo(path).isFile() && !QFileInfo(path).isSymLink());
        } else {
            QVERIFY(QFileInfo(path).isSymLink());
            // The link alone is not enough: writing through it could have replaced the node it
            // points to, so the target is looked at too.
            QVERIFY(isDeviceNode(deviceNodeBeside(path)));
        }
        // Nothing may be kept aside for a refused file, as that would mean it was moved.
        QVERIFY(QDir(QFileInfo(path).absolutePath()).entryList({QFileInfo(path).fileName() + ".damaged-*"}).isEmpty());
        return;
    }
    QVERIFY2(run.err.contains("it was kept as"), run.err.constData());
    const QStringList kept = QDir(QFileInfo(path).absolutePath()).entryList({QFileInfo(path).fileName() + ".damaged-*"});
    QCOMPARE(kept.size(), 1);
    // The full size shows that the oversized file was moved whole and not cut at the limit.
    QCOMPARE(QFileInfo(QFileInfo(path).absolutePath() + QLatin1Char('/') + kept.first()).size(), oversize);
}

// "telemetry-status" with a settings file that cannot be read: the consent is unknown, so
// the query says the state cannot be read and ends with 1, and it changes no file: the
// damaged one is neither moved aside nor written anew (that waits for the next change).
void tst_GeneralCommands::queryWithUnreadableSettings_data()
{
    QTest::addColumn<QString>("kind");
    // The reason is quoted inside the message in brackets, after the path of the settings file.
    QTest::addColumn<QString>("reason");
    QTest::newRow("not INI") << "content" << "it is not a valid INI file";
    QTest::newRow("oversized") << "oversized" << "larger than the 4194304 byte limit";
}

void tst_GeneralCommands::queryWithUnreadableSettings()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    Sandbox sandbox;
    const QString settings = sandbox.sharedSettings();
    if (kind == QLatin1String("content")) {
        QFile file(settings);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The first line alone would read as consent. The section header without its "]" makes the
        // file invalid, and then that line must not count either.
        QVERIFY(file.write("telemetry=true\n[unterminated\n") > 0);
    } else {
        QVERIFY(occupyKeptFile(kind, settings, Core::MaxSettingsFileBytes + 1));
    }
    const QString folder = QFileInfo(settings).absolutePath();
    // Lists name, size and time of change of each entry in the folder. A file moved aside, a new
    // one or a rewrite with the same size would all change this list.
    const auto state = [&] {
        QStringList entries;
        QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            it.next();
            entries.append(it.fileName() + QLatin1Char(' ') + QString::number(it.fileInfo().size()) + QLatin1Char(' ')
                           + it.fileInfo().lastModified().toString(Qt::ISODateWithMs));
        }
        // The iterator promises no order, so the entries are sorted before two states are
        // compared.
        entries.sort();
        return entries;
    };
    const QStringList before = state();
    // The bytes are compared for the small file alone; for the oversized one its size and time in
    // the list have to do.
    const QByteArray bytes = kind == QLatin1String("content") ? readFile(settings) : QByteArray();

    const ProgramRun run = sandbox.run({QStringLiteral("telemetry-status")}, {}, 60000,
                                       QStringLiteral(INSTORA_DEMO_INSTALLER));
    QVERIFY2(!run.timedOut && !run.crashed, run.err.constData());
    // A query that cannot answer must not end with 0, or a script would take the state as known.
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(messages(run).contains(QStringLiteral("The settings cannot be read: %1 cannot be used (%2)")
                                        .arg(settings, reason)),
             run.err.constData());
    QVERIFY2(messages(run).contains(
                 QStringLiteral("Whether tracking of pseudonymous usage data is enabled cannot be read.")),
             run.err.constData());
    // Neither answer may be given: the consent is unknown, and "disabled" would be as wrong as
    // "enabled".
    QVERIFY2(!run.err.contains("is disabled") && !run.err.contains("is enabled."), run.err.constData());
    QCOMPARE(state(), before);
    if (kind == QLatin1String("content"))
        QCOMPARE(readFile(settings), bytes);
}

// A listing too long for one message ends with an error, not with a wait for ever.
void tst_GeneralCommands::overlongListingEndsWithAnError()
{
    Sandbox sandbox;
    sandbox.setShared(QStringLiteral("telemetry"), QStringLiteral("false"));
    const QString journal = sandbox.data() + QStringLiteral("/OrvoCompany/installationJournal.json");
    // A product name of 23 MB, carried by each of its three packages in the listing.
    const QString name(23 * 1000 * 1000, QLatin1Char('n'));
    QStringList records;
    for (const char *id : {"alpha", "beta", "gamma"})
        records.append(QStringLiteral("%1|1.0|Orvo|studio|1.0|%2|%1").arg(QLatin1String(id), name));
    // Written here: a name this long does not fit a child's command line.
    QDir().mkpath(QFileInfo(journal).absolutePath());
    QVERIFY(writeJournal(journal, records));
    // Much data is written, read and packed for this, so the limit is three minutes; running into
    // it would mean the client waits for a reply that never comes.
    const ProgramRun listed = sandbox.run({QStringLiteral("list")}, {}, 180000);
    QVERIFY2(!listed.timedOut, listed.err.constData());
    // The service has to answer with a small error in place of the large reply, and the client
    // then ends with it.
    QCOMPARE(listed.exitCode, 1);
    QVERIFY2(messages(listed).contains(QStringLiteral("The reply is larger than the 67108864 bytes a message may hold "
                                                      "and cannot be sent")),
             listed.err.constData());
}

void tst_GeneralCommands::realServiceRefusals_data()
{
    QTest::addColumn<QStringList>("arguments");
    // The line is valid and gets past orvocli's own checks, so the refusal below is the service's.
    QTest::newRow("info") << QStringList{"info", "a"};
    QTest::newRow("update") << QStringList{"update", "a@1"};
    QTest::newRow("uninstall-package") << QStringList{"uninstall-package", "a"};
}

// The stand-alone service answers what it does not offer with its own error.
void tst_GeneralCommands::realServiceRefusals()
{
    QFETCH(QStringList, arguments);
    Sandbox sandbox;
    sandbox.setShared(QStringLiteral("telemetry"), QStringLiteral("false"));
    // No scripted service listens here, so orvocli starts the real one.
    const ProgramRun run = sandbox.run(arguments);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(messages(run).contains(QStringLiteral("is not yet implemented")), run.err.constData());
}

void tst_GeneralCommands::installFolderRefused()
{
    // The real service refuses a relative folder.
    {
        // The block ends this sandbox before the next is made; the two parts share neither socket
        // nor settings.
        Sandbox sandbox;
        const ProgramRun run =
            sandbox.run({QStringLiteral("install"), QStringLiteral("a"), QStringLiteral("--accept-telemetry"),
                         QStringLiteral("--install-folder"), QStringLiteral("relative/folder")});
        QVERIFY2(run.exitCode == 1, run.err.constData());
        const QStringList lines = cliMessages(run.err);
        QVERIFY2(lines.size() >= 2, run.err.constData());
        // Checked from the end, since other lines may come before these two; the first gives the
        // service's reason and the second what it means for the command.
        QVERIFY2(lines.at(lines.size() - 2).startsWith(QStringLiteral("WARN Settings error: ")), run.err.constData());
        QVERIFY2(lines.last().startsWith(QStringLiteral("WARN Cannot set installation path: ")), run.err.constData());
    }
    // A recording service shows that no requirements are asked for after the refusal.
    Sandbox sandbox;
    ScriptedService service;
    QVERIFY(service.listen(sandbox.socket()));
    service.answer(QStringLiteral("settings/get"), QJsonObject{{QStringLiteral("telemetry"), QStringLiteral("true")}});
    // One method, two answers: storing the folder is refused and any other setting is accepted, so
    // the run gets as far as the folder and fails there.
    service.onMethod(QStringLiteral("settings/set"), [&service](const JsonRPCMessage &request) {
        if (QJsonDocument(request.params().toArray()).toJson().contains("installationPath"))
            service.replyError(request.id(), 10003, QStringLiteral("Folder refused"));
        else
            service.reply(request.id(), QJsonObject());
    });
    const ProgramRun run = sandbox.run({QStringLiteral("install"), QStringLiteral("a"),
                                        QStringLiteral("--install-folder"), QStringLiteral("/somewhere")});
    QCOMPARE(run.exitCode, 1);
    // Here the service is scripted, so the whole output is fixed; the text of its error appears in
    // both lines.
    QCOMPARE(cliMessages(run.err), (QStringList{"WARN Settings error: \"Folder refused\"",
                                                "WARN Cannot set installation path: \"Folder refused\""}));
    // Asking for requirements would be the next step of an install, and it must not be taken for a
    // folder that was refused.
    QVERIFY(service.requests(QStringLiteral("packages/requirements")).isEmpty());
}

void tst_GeneralCommands::createOfflineConfig()
{
    Sandbox sandbox;
    // Lies in the home folder, where orvocli is run, so the bare name "vendor.json" on the line
    // finds it.
    QFile config(sandbox.home() + QStringLiteral("/vendor.json"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    // Has more than one thing wrong, such as a number for the name and a member nobody knows; the
    // reasons follow the first line one by one.
    config.write(R"({"formatVersion": 1, "product": {"name": 5}, "surprise": true})");
    config.close();
    const ProgramRun run = sandbox.run({QStringLiteral("create-offline"), QStringLiteral("a"),
                                        QStringLiteral("--config"), QStringLiteral("vendor.json")});
    QCOMPARE(run.exitCode, 1);
    const QStringList lines = cliMessages(run.err);
    QVERIFY2(lines.size() >= 2, run.err.constData());
    QCOMPARE(lines.first(), QStringLiteral("WARN Cannot use vendor configuration '%1':").arg(config.fileName()));
    // "WARN   " is 7 characters long, so a longer line has a reason behind the indentation and is
    // not blank.
    for (const QString &reason : lines.mid(1))
        QVERIFY2(reason.startsWith(QStringLiteral("WARN   ")) && reason.size() > 7, qPrintable(reason));
    // The file is checked by orvocli itself before a service is needed.
    QVERIFY(!sandbox.serviceStarted());

    // A usable file named relatively goes to the service as an absolute path.
    QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write(R"({"formatVersion": 1, "product": {"name": "P", "vendor": "V", "version": "1.0"}})");
    config.close();
    ScriptedService service;
    // Listens only from here on: the first part of the test had to show that no service is
    // started, which a listening one would have hidden.
    QVERIFY(service.listen(sandbox.socket()));
    service.answer(QStringLiteral("settings/get"), QJsonObject{{QStringLiteral("telemetry"), QStringLiteral("true")}});
    service.answer(QStringLiteral("packages/create-offline"), QJsonObject{{QStringLiteral("message"), "made"}});
    const ProgramRun created = sandbox.run({QStringLiteral("create-offline"), QStringLiteral("a"),
                                            QStringLiteral("--config"), QStringLiteral("vendor.json")});
    QVERIFY2(created.exitCode == 0, created.err.constData());
    const QList<JsonRPCMessage> sent = service.requests(QStringLiteral("packages/create-offline"));
    QCOMPARE(sent.size(), 1);
    // The service works in a folder of its own, so a relative name would mean another file there.
    QCOMPARE(sent.first().params().toObject().value("vendorConfig").toString(), config.fileName());
}

void tst_GeneralCommands::createOfflineConfigNotAFile_data()
{
    // The rows come from the test support and provide the columns "kind" and "reason" that the
    // test fetches.
    addNotARegularFileRows();
}

// A path that is no regular file of a sane size is refused at once: nothing read
// endlessly, no wait on a writer that never comes, no service asked.
void tst_GeneralCommands::createOfflineConfigNotAFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    Sandbox sandbox;
    const QString path = makeNotARegularFile(kind, sandbox.home());
    QVERIFY(!path.isEmpty());
    // With a limit of 20 seconds, a command that read an endless file or waited at a FIFO would be
    // caught.
    const ProgramRun run = sandbox.run({QStringLiteral("create-offline"), QStringLiteral("a"),
                                        QStringLiteral("--config"), path}, QByteArray(), 20000);
    QVERIFY(!run.timedOut);
    QCOMPARE(run.exitCode, 1);
    const QStringList lines = cliMessages(run.err);
    QVERIFY2(lines.size() >= 2, run.err.constData());
    QCOMPARE(lines.first(), QStringLiteral("WARN Cannot use vendor configuration '%1':").arg(path));
    // The first line names the file, the second ends with the reason for this kind.
    QVERIFY2(lines.at(1).endsWith(reason), qPrintable(lines.at(1)));
    QVERIFY(!sandbox.serviceStarted());
}

void tst_GeneralCommands::tokenFromEnvironment()
{
    Sandbox sandbox;
    // Puts browser tokens in the store first, so that the empty access token at the end shows they
    // were dropped and not that there never were any.
    QCOMPARE(runChild(QStringLiteral("storeOidc"), {}, optionsFor(sandbox)).exitCode, 0);
    // Blanks at the ends and inside are part of the token from the environment and have to be
    // stored as they are.
    sandbox.setEnv(QStringLiteral("ORVO_ACCOUNT_PERSONAL_ACCESS_TOKEN"), QStringLiteral("  tok en  "));
    const ProgramRun run = sandbox.run({QStringLiteral("login")});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(cliMessages(run.err), QStringList{"INFO Personal access token stored."});
    // The token must appear on neither stream, as both may end up in logs.
    QVERIFY(!run.err.contains("tok en") && !run.out.contains("tok en"));
    const ChildResult tokens = runChild(QStringLiteral("readTokens"), {}, optionsFor(sandbox));
    // trimmed() takes the line end off the child's output; the blanks of the token are safe inside
    // the brackets.
    QCOMPARE(tokens.out.trimmed(), QByteArray("pat=[  tok en  ] access=[]"));
    QVERIFY(!sandbox.serviceStarted());
}

void tst_GeneralCommands::tokenPromptOverTerminal()
{
    Sandbox sandbox;
    SandboxTerminal terminal(sandbox, {QStringLiteral("login"), QStringLiteral("--pat")});
    QVERIFY(terminal.started());
    QVERIFY(terminal.waitFor("Personal access token: "));
    // Typing has to wait until the echo is off. Sent earlier, the terminal itself would show the
    // secret and the check on the output would fail.
    QVERIFY(spinUntil([&] { return !terminal.echoOn(); }, 5000));
    // Enter on a terminal sends a carriage return, not a line feed.
    QVERIFY(terminal.write("hidden-secret\r"));
    QCOMPARE(terminal.finish(), 0);
    QVERIFY(!terminal.output().contains("hidden-secret"));
    QVERIFY(terminal.output().contains("Personal access token stored."));
    // The terminal belongs to the user's shell afterwards, so the echo has to be back on once
    // orvocli has ended.
    QVERIFY(terminal.echoOn());
    const ChildResult tokens = runChild(QStringLiteral("readTokens"), {}, optionsFor(sandbox));
    QCOMPARE(tokens.out.trimmed(), QByteArray("pat=[hidden-secret] access=[]"));
}

void tst_GeneralCommands::tokenPromptInterrupted()
{
    Sandbox sandbox;
    SandboxTerminal terminal(sandbox, {QStringLiteral("login"), QStringLiteral("--pat")});
    QVERIFY(terminal.started());
    QVERIFY(terminal.waitFor("Personal access token: "));
    QVERIFY(spinUntil([&] { return !terminal.echoOn(); }, 5000));
    // The byte that Ctrl+C sends on a terminal.
    QVERIFY(terminal.write("\x03"));
    QCOMPARE(terminal.finish(), 1);
    QVERIFY(terminal.output().contains("Login cancelled."));
    // An interrupted prompt must restore the echo as well, or the user's shell would stay blind.
    QVERIFY(terminal.echoOn());
}

// A typed token with a blank or a control character inside is refused and nothing is
// stored; one from the environment may hold blanks but no control character.
void tst_GeneralCommands::tokenRefused_data()
{
    // Each row fills one of the two columns: a token typed at the prompt or one from the
    // environment.
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<QString>("environment");
    QTest::newRow("escape sequence") << QByteArray("tok\x01\x1b[31mred\n") << QString();
    QTest::newRow("blank inside") << QByteArray("tok en\n") << QString();
    QTest::newRow("tab inside") << QByteArray("tok\ten\n") << QString();
    // C2 9B is U+009B in UTF-8, a control character above the ASCII range that a check for bytes
    // below 0x20 would let through.
    QTest::newRow("C1 control") << QByteArray("tok\xc2\x9b\n") << QString();
    QTest::newRow("environment, escape") << QByteArray() << QStringLiteral("tok\x1b[31m");
    // A line break in a token could start a new header line in a request that carries it.
    QTest::newRow("environment, line break") << QByteArray() << QStringLiteral("tok\nX-Other: 1");
}

void tst_GeneralCommands::tokenRefused()
{
    QFETCH(QByteArray, typed);
    QFETCH(QString, environment);
    Sandbox sandbox;
    if (!environment.isEmpty())
        sandbox.setEnv(QStringLiteral("ORVO_ACCOUNT_PERSONAL_ACCESS_TOKEN"), environment);
    // The environment rows pass "--pat" too and give no input, so the message shows that the token
    // was taken from the environment.
    const ProgramRun run = sandbox.run({QStringLiteral("login"), QStringLiteral("--pat")}, typed);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(cliMessages(run.err),
             QStringList{"WARN Cannot store a personal access token that holds white space or control characters."});
    const ChildResult tokens = runChild(QStringLiteral("readTokens"), {}, optionsFor(sandbox));
    // Both places are empty: a refused token leaves nothing behind.
    QCOMPARE(tokens.out.trimmed(), QByteArray("pat=[] access=[]"));
}

void tst_GeneralCommands::tokenPipedBlanks()
{
    Sandbox sandbox;
    // Blanks around a typed token do not count, so this line is an empty token and gets the
    // message for that, not the one about white space.
    const ProgramRun run = sandbox.run({QStringLiteral("login"), QStringLiteral("--pat")}, "   \t  \n");
    QCOMPARE(run.exitCode, 1);
    // The prompt is printed also when the input is a pipe, and its line is ended so that the next
    // output starts on a new one.
    QCOMPARE(run.out, QByteArray("Personal access token: \n"));
    QCOMPARE(cliMessages(run.err), QStringList{"WARN Cannot store an empty personal access token."});
}

void tst_GeneralCommands::browserSignIn_data()
{
    QTest::addColumn<bool>("withOpener");
    QTest::newRow("browser opened") << true;
    QTest::newRow("no xdg-open on PATH") << false;
}

// The sign-in address is printed; a recording "xdg-open" receives it, or without one
// the warning comes and the sign-in completes from the printed address.
void tst_GeneralCommands::browserSignIn()
{
    QFETCH(bool, withOpener);
    Sandbox sandbox;
    // Stored beforehand, so the sign-in runs over tokens that are already there.
    QCOMPARE(runChild(QStringLiteral("storeOidc"), {}, optionsFor(sandbox)).exitCode, 0);
    // An empty variable counts as no token; the login therefore goes on to the browser.
    sandbox.setEnv(QStringLiteral("ORVO_ACCOUNT_PERSONAL_ACCESS_TOKEN"), QString());
    FakeIssuer issuer;
    // The login sends the product's default client id, so the issuer has to expect that one.
    issuer.clientId = Auth::OidcClientConfig::defaultConfig().clientId;
    sandbox.setEnv(QString::fromLatin1(Auth::scEnvOidcIssuerUrl), issuer.issuerUrl().toString());
    const QString bin = sandbox.home() + QStringLiteral("/bin");
    QDir().mkpath(bin);
    const QString record = sandbox.home() + QStringLiteral("/opened");
    if (withOpener) {
        QFile opener(bin + QStringLiteral("/xdg-open"));
        QVERIFY(opener.open(QIODevice::WriteOnly));
        // Writes each argument on a line of its own, so the file shows whether the address came as
        // one argument.
        opener.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + QFile::encodeName(record) + "'\n");
        opener.close();
        opener.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // The search path has this one folder. Without the script no xdg-open can be found; with it
    // the script still works, as it names /bin/sh in full and printf is built into the shell.
    sandbox.setEnv(QStringLiteral("PATH"), bin);

    // Not run through sandbox.run(), which returns after the end: the test has to play the browser
    // while the login is waiting.
    QProcess process;
    process.setProcessEnvironment(sandbox.environment());
    process.start(Orvocli, {QStringLiteral("login")});
    QByteArray err;
    const QByteArray lead = "open this URL:\n ";
    // Output arrives in pieces, so it is gathered until the address and the line end behind it are
    // there; stopping at the lead could cut the address short.
    QVERIFY(spinUntil([&] {
        err += process.readAllStandardError();
        return err.contains(lead) && err.indexOf('\n', err.indexOf(lead) + lead.size()) > 0;
    }));
    // The address is what stands between the lead and the next line end.
    const qsizetype start = err.indexOf(lead) + lead.size();
    const QUrl url(QString::fromUtf8(err.mid(start, err.indexOf('\n', start) - start)));
    QVERIFY2(url.isValid() && url.toString().startsWith(issuer.issuerUrl().toString()), err.constData());
    if (withOpener) {
        QVERIFY(spinUntil([&] { return QFileInfo::exists(record); }));
        // The opener has to get exactly the printed address in its encoded form; trimmed() removes
        // the line end that printf adds.
        QCOMPARE(readFile(record).trimmed(), url.toEncoded());
    } else {
        QVERIFY(spinUntil([&] {
            err += process.readAllStandardError();
            return err.contains("Cannot open the browser, open the URL above by hand.");
        }));
    }
    // Follows the address as a browser would, by which the waiting login gets its answer.
    fetchLikeBrowser(url);
    // The issuer lives in this process and the login still needs it, so the wait must not block
    // it.
    QVERIFY(spinUntil([&] { return process.state() == QProcess::NotRunning; }));
    err += process.readAllStandardError();
    QCOMPARE(process.exitCode(), 0);
    QVERIFY2(cliMessages(err).last() == QStringLiteral("INFO Logged in successfully."), err.constData());
    const ChildResult tokens = runChild(QStringLiteral("readTokens"), {}, optionsFor(sandbox));
    // The value of the new token is the issuer's affair; it only must not be empty, and no
    // personal access token may have appeared.
    QVERIFY2(tokens.out.startsWith("pat=[] access=[") && !tokens.out.contains("access=[]"), tokens.out.constData());
}

void tst_GeneralCommands::browserSignInInterrupted()
{
    Sandbox sandbox;
    FakeIssuer issuer;
    issuer.clientId = Auth::OidcClientConfig::defaultConfig().clientId;
    sandbox.setEnv(QString::fromLatin1(Auth::scEnvOidcIssuerUrl), issuer.issuerUrl().toString());
    // The home folder holds no xdg-open, so the login prints its warning, and that line is the
    // sign to go on.
    sandbox.setEnv(QStringLiteral("PATH"), sandbox.home());
    QProcess process;
    process.setProcessEnvironment(sandbox.environment());
    process.start(Orvocli, {QStringLiteral("login")});
    QByteArray err;
    // After this warning the login waits for the browser; a signal sent earlier could hit the
    // program before it is ready to cancel.
    QVERIFY(spinUntil([&] {
        err += process.readAllStandardError();
        return err.contains("Cannot open the browser");
    }));
    ::kill(pid_t(process.processId()), SIGINT);
    QVERIFY(spinUntil([&] { return process.state() == QProcess::NotRunning; }));
    err += process.readAllStandardError();
    QCOMPARE(process.exitCode(), 1);
    // The signal is turned into an orderly failure with a message and exit code 1, not a death by
    // signal.
    QCOMPARE(cliMessages(err).last(), QStringLiteral("WARN Login failed: Cancelled."));
}

void tst_GeneralCommands::removeInstallation()
{
    Sandbox sandbox;
    const QString folder = sandbox.home() + QStringLiteral("/Product");
    // A folder outside the product that the product links to; it tells whether removal follows
    // links.
    QDir().mkpath(sandbox.home() + QStringLiteral("/keep"));
    // Runs between the two recording steps, so the folder, the file and the link all count as
    // written by the installation.
    recordInstalled(sandbox, folder, [&] {
        QDir().mkpath(folder + QStringLiteral("/sub"));
        QFile(folder + QStringLiteral("/sub/file")).open(QIODevice::WriteOnly);
        QVERIFY(QFile::link(sandbox.home() + QStringLiteral("/keep"), folder + QStringLiteral("/link")));
    });
    // The trailing slash is deliberate: the folder is stored in this form and named without the
    // slash in the messages.
    sandbox.setShared(QStringLiteral("installationPath"), folder + QStringLiteral("/"));
    const QString tools = sandbox.home() + QStringLiteral("/.local/bin");
    QDir().mkpath(tools);
    // Both are copies of orvocli because that is the program whose digest recordInstalled() wrote
    // down for both names.
    for (const char *name : {"OrvoSoftwareManagementService", "orvocli"})
        QVERIFY(QFile::copy(Orvocli, tools + QLatin1Char('/') + QLatin1String(name)));
    const QString profile = sandbox.home() + QStringLiteral("/.bashrc");
    // Writes the PATH block an installer would leave in the profile; the check below looks for its
    // marker text.
    QVERIFY(Core::addDirectoryToPath(tools, {profile}));

    const ProgramRun run = sandbox.run({QStringLiteral("remove-installation")});
    QCOMPARE(run.exitCode, 0);
    // The folder goes first and the tools after it, so a folder that cannot be removed leaves the
    // user the tools to try again.
    QCOMPARE(cliMessages(run.err),
             (QStringList{QStringLiteral("INFO Removing installation folder: \"%1\"").arg(folder),
                          QStringLiteral("INFO Removing binary: \"%1/OrvoSoftwareManagementService\"").arg(tools),
                          QStringLiteral("INFO Removing binary: \"%1/orvocli\"").arg(tools), "INFO Done"}));
    QVERIFY(!QFileInfo::exists(folder));
    QVERIFY(QFileInfo(sandbox.home() + QStringLiteral("/keep")).isDir()); // the link's target stays
    QVERIFY(QDir(tools).isEmpty());
    QVERIFY(!readFile(profile).contains("Orvo Software Management Service"));
    // Removal is orvocli's own work and needs no service.
    QVERIFY(!sandbox.serviceStarted());
    QVERIFY(!journalRecords(sandbox, folder));

    // Nothing recorded any more: refused, nothing touched.
    QDir().mkpath(folder);
    // The same folder as before, now the user's: the setting still names it, but without a journal
    // entry that is no reason to delete.
    QFile(folder + QStringLiteral("/later")).open(QIODevice::WriteOnly);
    const ProgramRun again = sandbox.run({QStringLiteral("remove-installation")});
    QCOMPARE(again.exitCode, 1);
    QCOMPARE(cliMessages(again.err),
             QStringList{QStringLiteral("WARN Refusing to remove the installation folder \"%1\" (no installation is "
                                        "recorded there).")
                             .arg(folder)});
    QVERIFY(QFileInfo::exists(folder + QStringLiteral("/later")));

    // A recorded root that is gone: the skip line, its records go, then "Done".
    QVERIFY(QDir(folder).removeRecursively());
    // Recorded again while the folder is missing, as if the user had deleted the product by hand.
    recordRoot(sandbox, folder);
    const ProgramRun gone = sandbox.run({QStringLiteral("remove-installation")});
    QCOMPARE(gone.exitCode, 0);
    QCOMPARE(cliMessages(gone.err),
             (QStringList{QStringLiteral("INFO Installation folder not found, skipping: \"%1\"").arg(folder),
                          "INFO Done"}));
    // The entry goes although there was nothing to delete; otherwise the folder would stay a known
    // installation.
    QVERIFY(!journalRecords(sandbox, folder));
}

void tst_GeneralCommands::removeInstallationRefusesFolders_data()
{
    QTest::addColumn<QString>("recorded"); // "~" stands for the sandbox's home folder
    QTest::newRow("relative") << QStringLiteral("Product");
    QTest::newRow("root") << QStringLiteral("/");
    QTest::newRow("home") << QStringLiteral("~");
    // Becomes the home folder once cleaned, so comparing the text as it was stored would not be
    // enough.
    QTest::newRow("home with dots") << QStringLiteral("~/x/..");
    QTest::newRow("ancestor of home") << QStringLiteral("~/..");
    QTest::newRow("top-level system folder") << QStringLiteral("/usr");
}

void tst_GeneralCommands::removeInstallationRefusesFolders()
{
    QFETCH(QString, recorded);
    Sandbox sandbox;
    // Fills in the home folder, whose path is known only now.
    recorded.replace(QLatin1Char('~'), sandbox.home());
    sandbox.setShared(QStringLiteral("installationPath"), recorded);
    // Even a folder the journal records is not removed when it holds more than one
    // installation.
    recordRoot(sandbox, QDir::cleanPath(recorded));
    // A file directly in the home folder; it would be lost if the rows for the home folder or its
    // parents were not refused.
    const QString marker = sandbox.home() + QStringLiteral("/marker");
    QFile(marker).open(QIODevice::WriteOnly);
    const QString tools = sandbox.home() + QStringLiteral("/.local/bin");
    QDir().mkpath(tools);
    QVERIFY(QFile::copy(Orvocli, tools + QStringLiteral("/orvocli")));
    const QString profile = sandbox.home() + QStringLiteral("/.zshrc");
    QVERIFY(Core::addDirectoryToPath(tools, {profile}));
    const ProgramRun run = sandbox.run({QStringLiteral("remove-installation")});
    // Refused before anything is touched: the tools and the PATH block stay.
    QCOMPARE(run.exitCode, 1);
    const QStringList lines = cliMessages(run.err);
    // One line is the whole output: there is no word of removing, since the check comes before the
    // first deletion.
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(QStringLiteral("WARN Refusing to remove the installation folder")),
             run.err.constData());
    QVERIFY(QFileInfo::exists(marker));
    // Stands guard for the rows "/" and "/usr".
    QVERIFY(QFileInfo::exists(QStringLiteral("/usr/bin")));
    QVERIFY(QFileInfo::exists(tools + QStringLiteral("/orvocli")));
    QVERIFY(readFile(profile).contains("Orvo Software Management Service"));
}

void tst_GeneralCommands::removeInstallationStubbornFile()
{
    Sandbox sandbox;
    const QString tools = sandbox.home() + QStringLiteral("/.local/bin");
    // A folder in the place of a recorded tool is not what the installation put there: it
    // stays and is named at once, without the waits of a tool that will not go.
    QDir().mkpath(tools + QStringLiteral("/OrvoSoftwareManagementService/inner"));
    QVERIFY(QFile::copy(Orvocli, tools + QStringLiteral("/orvocli")));
    const QString folder = sandbox.home() + QStringLiteral("/OrvoBeta");
    // This test stores no installationPath itself, so the folder is found without the setting the
    // other removal tests write.
    recordInstalled(sandbox, folder, [&] { QVERIFY(writeFileAt(folder + QStringLiteral("/alpha/a.txt"))); });
    const ProgramRun run = sandbox.run({QStringLiteral("remove-installation")});
    // A tool that was kept does not make the removal fail; it is a warning.
    QCOMPARE(run.exitCode, 0);
    const QStringList lines = cliMessages(run.err);
    QVERIFY2(lines.contains(QStringLiteral("WARN Keeping \"%1/OrvoSoftwareManagementService\": it is not the tool the "
                                           "installation put there.")
                                .arg(tools)),
             run.err.constData());
    // The inner folder is still there, so the name was not cleared recursively; the real tool
    // beside it went.
    QVERIFY(QFileInfo(tools + QStringLiteral("/OrvoSoftwareManagementService/inner")).isDir());
    QVERIFY(!QFileInfo::exists(tools + QStringLiteral("/orvocli")));
}

// remove-installation removes the folder whole or says what it left: links go as
// links, also those whose target went first; an entry it may not delete is named, and
// the records, the tools and the PATH block stay; an installation into the folder
// that is running keeps it from touching anything.
void tst_GeneralCommands::removeInstallationSaysWhatItLeft_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("links across its folders") << "links";
    QTest::newRow("an entry it may not delete") << "undeletable";
    QTest::newRow("an installation running into it") << "running";
}

void tst_GeneralCommands::removeInstallationSaysWhatItLeft()
{
    QFETCH(QString, kind);
    Sandbox sandbox;
    const QString folder = sandbox.home() + QStringLiteral("/Product");
    // Lies inside "b", so the part that cannot be deleted is deep in the tree and the rest around
    // it can go.
    const QString locked = folder + QStringLiteral("/b/locked");
    recordInstalled(sandbox, folder, [&] {
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/a")));
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/b")));
        QFile(folder + QStringLiteral("/b/target")).open(QIODevice::WriteOnly);
        // A link to a file of another folder of the package, and one whose target is gone.
        QVERIFY(QFile::link(QStringLiteral("../b/target"), folder + QStringLiteral("/a/link")));
        // The target never existed: a check that follows links would take this one for a missing
        // file and leave it.
        QVERIFY(QFile::link(QStringLiteral("missing"), folder + QStringLiteral("/a/dangling")));
        if (kind == QLatin1String("undeletable")) {
            QVERIFY(QDir().mkpath(locked));
            QFile(locked + QStringLiteral("/file")).open(QIODevice::WriteOnly);
        }
    });
    sandbox.setShared(QStringLiteral("installationPath"), folder);
    const QString tools = sandbox.home() + QStringLiteral("/.local/bin");
    QDir().mkpath(tools);
    QVERIFY(QFile::copy(Orvocli, tools + QStringLiteral("/orvocli")));
    const QString profile = sandbox.home() + QStringLiteral("/.bashrc");
    QVERIFY(Core::addDirectoryToPath(tools, {profile}));

    ProgramRun run;
    if (kind == QLatin1String("running")) {
        // Another process has to hold the lock, as an installer running at the same time would.
        std::unique_ptr<QProcess> holder(
            startChild(QStringLiteral("holdFolderLock"), {folder}, optionsFor(sandbox)));
        // Reading the line before the run makes sure the lock is held; starting the child alone
        // would leave a race.
        QVERIFY(holder->waitForReadyRead(30000));
        QCOMPARE(holder->readLine().trimmed(), QByteArray("locked"));
        run = sandbox.run({QStringLiteral("remove-installation")});
        // The child sleeps for two minutes otherwise; the lock ends with its process.
        holder->kill();
        QVERIFY(holder->waitForFinished(30000));
        QCOMPARE(cliMessages(run.err),
                 QStringList{QStringLiteral("WARN Refusing to remove the installation folder \"%1\" (an "
                                            "installation into this folder is running).")
                                 .arg(folder)});
    } else if (kind == QLatin1String("undeletable")) {
        // Run as uid 65534, which owns everything but one folder of root's in the product.
        const QString program = sandbox.tmp() + QStringLiteral("/orvocli");
        // The copy lies in the sandbox, which is handed to the other user below, so that user can
        // run it.
        QVERIFY(copyProgram(Orvocli, program));
        // Home, runtime folder and temporary folder all change hands; the program refuses or fails
        // for other reasons if one of them stayed root's.
        for (const QString &mine : {sandbox.home(), sandbox.runtime(), sandbox.tmp()}) {
            QProcess chown;
            chown.start(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("65534:65534"), mine});
            QVERIFY(chown.waitForFinished(30000) && chown.exitCode() == 0);
        }
        // Deleting a file takes write access to its folder, so giving both back to root makes the
        // file undeletable for uid 65534 while the rest stays deletable. Changing owners like this
        // needs the test to run as root.
        QVERIFY(::chown(QFile::encodeName(locked).constData(), 0, 0) == 0);
        QVERIFY(::chown(QFile::encodeName(locked + QStringLiteral("/file")).constData(), 0, 0) == 0);
        // setpriv is the program run here and orvocli one of its arguments; groups are cleared so
        // that none of root's gives access again.
        run = sandbox.run({QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                           QStringLiteral("--clear-groups"), QStringLiteral("--"), program,
                           QStringLiteral("remove-installation")},
                          {}, 60000, QStringLiteral("setpriv"));
        // The reason in brackets is the system's text for EACCES, taken from strerror() so that it
        // fits the language of the machine.
        QCOMPARE(cliMessages(run.err),
                 (QStringList{QStringLiteral("INFO Removing installation folder: \"%1\"").arg(folder),
                              QStringLiteral("WARN Cannot remove everything the installation wrote in \"%1\"; it "
                                             "stays recorded as the installation:")
                                  .arg(folder),
                              QStringLiteral("WARN   %1/file (%2)").arg(locked, QString::fromLocal8Bit(strerror(EACCES)))}));
        QVERIFY(QFileInfo::exists(locked + QStringLiteral("/file")));
        // What could be deleted is gone although the run failed: a failure in one place does not
        // undo or stop the rest.
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/a")));
    } else {
        run = sandbox.run({QStringLiteral("remove-installation")});
    }
    // Folder, journal entry, tools and PATH block share one fate: all go or all stay, so a later
    // run can finish the work.
    const bool removed = kind == QLatin1String("links");
    QCOMPARE(run.exitCode, removed ? 0 : 1);
    QCOMPARE(QFileInfo::exists(folder), !removed);
    QCOMPARE(journalRecords(sandbox, folder), !removed);
    QCOMPARE(QFileInfo::exists(tools + QStringLiteral("/orvocli")), !removed);
    QCOMPARE(readFile(profile).contains("Orvo Software Management Service"), !removed);
    if (removed)
        QCOMPARE(cliMessages(run.err).last(), QStringLiteral("INFO Done"));
}

// An installation whose installer brought no tools leaves the tools and the PATH block
// where they are: no run of the product put them there for it.
void tst_GeneralCommands::removeInstallationLeavesToolsItDidNotBring()
{
    Sandbox sandbox;
    const QString folder = sandbox.home() + QStringLiteral("/Product");
    // The last argument records the installation without tools, which is the one difference to the
    // plain removal.
    recordInstalled(sandbox, folder, [&] { QVERIFY(writeFileAt(folder + QStringLiteral("/alpha/a.txt"))); }, false);
    sandbox.setShared(QStringLiteral("installationPath"), folder);
    const QString tools = sandbox.home() + QStringLiteral("/.local/bin");
    // Without a record of tools its content does not matter, so an empty file will do.
    QVERIFY(writeFileAt(tools + QStringLiteral("/orvocli")));
    const QString profile = sandbox.home() + QStringLiteral("/.bashrc");
    QVERIFY(Core::addDirectoryToPath(tools, {profile}));
    const ProgramRun run = sandbox.run({QStringLiteral("remove-installation")});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(cliMessages(run.err),
             (QStringList{QStringLiteral("INFO Removing installation folder: \"%1\"").arg(folder), "INFO Done"}));
    QVERIFY(!QFileInfo::exists(folder));
    // The removal has no claim on this file: nothing recorded says that this installation brought
    // it.
    QVERIFY(QFileInfo::exists(tools + QStringLiteral("/orvocli")));
    QVERIFY(readFile(profile).contains("Orvo Software Management Service"));
}

// A tool goes only while its bytes are those its installation put there: a file of the
// user's put in its place since, or a tool whose bytes no record names (an earlier build
// recorded names alone), stays and is named.
void tst_GeneralCommands::removeInstallationKeepsToolsNotAsInstalled_data()
{
    // Handed to installRecordChild() as its third argument: empty records digests, "names only"
    // leaves them out.
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("serviceRemoved");
    QTest::newRow("the user's own orvocli put there since") << QString() << true;
    QTest::newRow("names alone recorded by an earlier build") << QStringLiteral("names only") << false;
}

void tst_GeneralCommands::removeInstallationKeepsToolsNotAsInstalled()
{
    QFETCH(QString, how);
    QFETCH(bool, serviceRemoved);
    Sandbox sandbox;
    const QString folder = sandbox.home() + QStringLiteral("/Product");
    recordInstalled(sandbox, folder, [&] { QVERIFY(writeFileAt(folder + QStringLiteral("/alpha/a.txt"))); }, true, how);
    sandbox.setShared(QStringLiteral("installationPath"), folder);
    const QString tools = sandbox.home() + QStringLiteral("/.local/bin");
    QVERIFY(QDir().mkpath(tools));
    const QString service = tools + QStringLiteral("/OrvoSoftwareManagementService");
    const QString orvocli = tools + QStringLiteral("/orvocli");
    // A faithful copy in both rows. It goes when its digest was recorded and stays when only its
    // name was.
    QVERIFY(QFile::copy(Orvocli, service));
    // In the first row the digest is recorded but the file is the user's own script, so the bytes
    // do not match. In the second row the file is right and there is no digest to prove it.
    if (how.isEmpty()) {
        QFile wrapper(orvocli);
        QVERIFY(wrapper.open(QIODevice::WriteOnly) && wrapper.write("#!/bin/sh\nexec mine \"$@\"\n") > 0);
    } else {
        QVERIFY(QFile::copy(Orvocli, orvocli));
    }
    // Read before the run, so the comparison at the end holds for the script as well as for the
    // copy.
    const QByteArray orvocliBytes = readFile(orvocli);

    const ProgramRun run = sandbox.run({QStringLiteral("remove-installation")});
    QCOMPARE(run.exitCode, 0);
    const QString keeping = QStringLiteral("WARN Keeping \"%1\": it is not the tool the installation put there.");
    QStringList expected{QStringLiteral("INFO Removing installation folder: \"%1\"").arg(folder)};
    // The service comes before orvocli in the output, in the order the tools were recorded.
    expected.append(serviceRemoved ? QStringLiteral("INFO Removing binary: \"%1\"").arg(service) : keeping.arg(service));
    expected.append(keeping.arg(orvocli));
    expected.append(QStringLiteral("INFO Done"));
    QCOMPARE(cliMessages(run.err), expected);
    QCOMPARE(QFileInfo::exists(service), !serviceRemoved);
    QCOMPARE(readFile(orvocli), orvocliBytes);
}

// Installations never nest: a folder that holds another recorded installation is not
// removed; nothing is touched.
void tst_GeneralCommands::removeInstallationRefusesNestedInstallation()
{
    Sandbox sandbox;
    const QString outer = sandbox.home() + QStringLiteral("/Outer");
    const QString inner = outer + QStringLiteral("/sub/Inner");
    // A regular installation with a complete record, so the nested one is the sole reason for
    // refusing it.
    recordInstalled(sandbox, outer, [&] { QVERIFY(writeFileAt(outer + QStringLiteral("/alpha/a.txt"))); });
    // Recorded by a version that let installations nest.
    recordRoot(sandbox, inner);
    QVERIFY(writeFileAt(inner + QStringLiteral("/alpha/b.txt")));
    // The inner one has no record of its own, just the list an earlier build would have kept,
    // which is enough to remove it later.
    recordEarlierExtraction(sandbox, QStringLiteral("alpha"), {inner + QStringLiteral("/alpha/b.txt")});
    sandbox.setShared(QStringLiteral("installationPath"), outer);
    const ProgramRun run = sandbox.run({QStringLiteral("remove-installation")});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(cliMessages(run.err),
             QStringList{QStringLiteral("WARN Refusing to remove the installation folder \"%1\" (it holds another "
                                        "installation, \"%2\").")
                             .arg(outer, inner)});
    QVERIFY(QFileInfo::exists(outer + QStringLiteral("/alpha/a.txt")));
    QVERIFY(QFileInfo::exists(inner + QStringLiteral("/alpha/b.txt")));
    // Both entries are still there; a refusal that had dropped one of them would lose an
    // installation.
    QVERIFY(journalRecords(sandbox, outer) && journalRecords(sandbox, inner));

    // The inner one may go: it is no other installation's.
    sandbox.setShared(QStringLiteral("installationPath"), inner);
    // Shows the way out of the refusal: the inner folder is removed on its own, and the outer one
    // is untouched by it.
    const ProgramRun innerRun = sandbox.run({QStringLiteral("remove-installation")});
    QCOMPARE(innerRun.exitCode, 0);
    QVERIFY(QFileInfo::exists(outer + QStringLiteral("/alpha/a.txt")));
    QVERIFY(!journalRecords(sandbox, inner));
}

// One definition of a known installation for accepting and removing it: a journal of an
// older form (each package folder recorded as its product's root) and one that recorded
// the folder through a link of the user's. Both are found and removed; a journal of the
// older form kept no record of what it wrote, so its package folders and licence texts
// go, and what else the folder holds stays.
void tst_GeneralCommands::removeInstallationOfEarlierRecords_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("package folders recorded as roots") << "older";
    QTest::newRow("recorded through a link, named by its folder") << "link";
    QTest::newRow("recorded by its folder, named through a link") << "folder";
}

void tst_GeneralCommands::removeInstallationOfEarlierRecords()
{
    QFETCH(QString, kind);
    Sandbox sandbox;
    // Two spellings of one folder: the real path and the one through the link "link" to "real".
    const QString folder = sandbox.home() + QStringLiteral("/real/Product");
    const QString spelled = sandbox.home() + QStringLiteral("/link/Product");
    QVERIFY(QDir().mkpath(sandbox.home() + QStringLiteral("/real")));
    QVERIFY(QFile::link(sandbox.home() + QStringLiteral("/real"), sandbox.home() + QStringLiteral("/link")));
    const QString journal = sandbox.data() + QStringLiteral("/OrvoCompany/installationJournal.json");
    if (kind == QLatin1String("older")) {
        QVERIFY(writeFileAt(folder + QStringLiteral("/alpha/bin/tool")));
        QVERIFY(writeFileAt(folder + QStringLiteral("/beta/lib.so")));
        QVERIFY(writeFileAt(folder + QStringLiteral("/LicenseAgreements/eula.txt")));
        // What each package's extraction wrote, as that build kept it; the licence text
        // it wrote no record of stays, named.
        recordEarlierExtraction(sandbox, QStringLiteral("alpha"),
                                {folder + QStringLiteral("/alpha/bin/tool"), folder + QStringLiteral("/alpha/bin")});
        recordEarlierExtraction(sandbox, QStringLiteral("beta"), {folder + QStringLiteral("/beta/lib.so")});
        // Adding packages without a root leaves each package folder as the place of its product,
        // which is the older form.
        Storage::LocalDeviceInfo older;
        older.setFileName(journal);
        for (const char *id : {"alpha", "beta"}) {
            PackageFormat::ArchivePackage package(QLatin1String(id), QStringLiteral("1.0"));
            package.setInstallPath(folder + QLatin1Char('/') + QLatin1String(id));
            older.addPackage(&package);
        }
        older.writeToDisk();
        // The setting names the common folder, which is no recorded root itself; it has to be
        // recognised from the package folders in it.
        sandbox.setShared(QStringLiteral("installationPath"), folder);
    } else {
        // The installation is recorded in one spelling and the setting below uses the other, so
        // the two match only when links are resolved.
        recordInstalled(sandbox, kind == QLatin1String("link") ? spelled : folder,
                        [&] { QVERIFY(writeFileAt(folder + QStringLiteral("/alpha/bin/tool"))); });
        // Makes sure the journal really holds the spelling meant. The quote behind it keeps a
        // longer path with the same beginning from matching.
        QVERIFY(readFile(journal).contains(((kind == QLatin1String("link") ? spelled : folder) + "\"").toUtf8()));
        sandbox.setShared(QStringLiteral("installationPath"), kind == QLatin1String("link") ? folder : spelled);
    }
    const ProgramRun run = sandbox.run({QStringLiteral("remove-installation")});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    if (kind == QLatin1String("older")) {
        QCOMPARE(cliMessages(run.err),
                 (QStringList{QStringLiteral("INFO Removing installation folder: \"%1\"").arg(folder),
                              QStringLiteral("WARN Keeping what no installation wrote in \"%1\"; the folder stays:")
                                  .arg(folder),
                              QStringLiteral("WARN   %1/LicenseAgreements/eula.txt").arg(folder), "INFO Done"}));
        // The licence text is in neither extraction list, so it stays; the two package folders
        // leave nothing behind.
        QCOMPARE(filesBelow(folder), QStringList{"LicenseAgreements/eula.txt"});
    } else {
        QCOMPARE(cliMessages(run.err),
                 (QStringList{QStringLiteral("INFO Removing installation folder: \"%1\"").arg(folder), "INFO Done"}));
        QVERIFY(!QFileInfo::exists(folder));
    }
    QVERIFY(!journalRecords(sandbox, folder));
    // In the older form the package folders were the recorded roots, so these entries have to be
    // gone too.
    QVERIFY(!journalRecords(sandbox, folder + QStringLiteral("/alpha")));
    QVERIFY2(!readFile(journal).contains("alpha"), readFile(journal).constData());
}

// Removal deletes only what the installations provably wrote: a shipped file the user
// edited since stays and is named, a name that is no UTF-8 goes when recorded and is named
// when not, and what an interrupted install wrote goes, named as such, while what was
// there before it stays.
void tst_GeneralCommands::removeInstallationKeepsWhatItCannotProve_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("an edited shipped file") << "edited";
    QTest::newRow("a recorded name that is no UTF-8") << "recorded bytes";
    QTest::newRow("a name of the user's that is no UTF-8") << "user bytes";
    QTest::newRow("an interrupted install") << "interrupted";
}

void tst_GeneralCommands::removeInstallationKeepsWhatItCannotProve()
{
    QFETCH(QString, kind);
    Sandbox sandbox;
    const QString folder = sandbox.home() + QStringLiteral("/Product");
    // The byte E9 alone is not valid UTF-8. The path is kept as bytes because a QString could not
    // carry that byte unchanged.
    const QByteArray odd = QFile::encodeName(folder) + "/caf\xe9";
    // Uses the system call for the same reason: QFile takes its name as a QString.
    const auto makeOdd = [&odd] {
        const int fd = ::open(odd.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
    };
    // The files the installation ships. The odd name is among them in one row only, so that it
    // gets recorded there.
    const auto ship = [&] {
        QVERIFY(writeFileAt(folder + QStringLiteral("/etc/app.conf")));
        QVERIFY(writeFileAt(folder + QStringLiteral("/bin/tool")));
        if (kind == QLatin1String("recorded bytes"))
            makeOdd();
    };
    if (kind == QLatin1String("interrupted")) {
        // The user's file was there when the install began; the install was killed.
        QVERIFY(writeFileAt(folder + QStringLiteral("/mine.txt")));
        const ChildResult begun =
            runChild(QStringLiteral("installRecord"), {folder, QStringLiteral("begin")}, optionsFor(sandbox));
        QVERIFY2(begun.exitCode == 0, begun.out.constData());
        // Written after "begin" and with no "complete" after it: the files are new since the
        // start, which is what marks them as the interrupted install's.
        ship();
    } else {
        recordInstalled(sandbox, folder, ship);
    }
    if (kind == QLatin1String("edited")) {
        // Changed after the record was completed, so the file no longer matches it. The shipped
        // file was empty and now holds 5 bytes.
        QFile file(folder + QStringLiteral("/etc/app.conf"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("tuned") == 5);
    } else if (kind == QLatin1String("user bytes")) {
        // Made after the record was completed, so no installation accounts for it.
        makeOdd();
    }
    sandbox.setShared(QStringLiteral("installationPath"), folder);
    const ProgramRun run = sandbox.run({QStringLiteral("remove-installation")});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QStringList said{QStringLiteral("INFO Removing installation folder: \"%1\"").arg(folder)};
    // Stays empty for the odd name of the user's: that file is checked with lstat() below, not
    // through this list.
    QStringList left;
    if (kind == QLatin1String("edited")) {
        said << QStringLiteral("WARN Keeping files changed since they were installed in \"%1\"; the folder stays:")
                    .arg(folder)
             << QStringLiteral("WARN   %1/etc/app.conf").arg(folder);
        left << QStringLiteral("etc/app.conf");
    } else if (kind == QLatin1String("user bytes")) {
        // The byte that cannot be shown is written as \xe9, so the user can still tell which file
        // is meant.
        said << QStringLiteral("WARN Keeping what no installation wrote in \"%1\"; the folder stays:").arg(folder)
             << QStringLiteral("WARN   %1/caf\\xe9").arg(folder);
    } else if (kind == QLatin1String("interrupted")) {
        said << QStringLiteral("WARN An installation into \"%1\" was interrupted: what it wrote is removed too.")
                    .arg(folder)
             << QStringLiteral("WARN Keeping what no installation wrote in \"%1\"; the folder stays:").arg(folder)
             << QStringLiteral("WARN   %1/mine.txt").arg(folder);
        left << QStringLiteral("mine.txt");
    }
    // Lines about tools are taken out of both lists below, so the comparison does not depend on
    // them.
    said << QStringLiteral("INFO Removing binary: \"%1/.local/bin/OrvoSoftwareManagementService\"").arg(sandbox.home())
         << QStringLiteral("INFO Removing binary: \"%1/.local/bin/orvocli\"").arg(sandbox.home()) << "INFO Done";
    // The tools were not there: nothing to remove but the lines that would name them.
    QStringList lines = cliMessages(run.err);
    lines.removeIf([](const QString &line) { return line.startsWith(QStringLiteral("INFO Removing binary")); });
    said.removeIf([](const QString &line) { return line.startsWith(QStringLiteral("INFO Removing binary")); });
    QCOMPARE(lines, said);
    QCOMPARE(filesBelow(folder), left);
    struct stat info = {};
    // Looked up by its bytes; the file has to exist in the row where it is the user's and in no
    // other.
    QCOMPARE(::lstat(odd.constData(), &info) == 0, kind == QLatin1String("user bytes"));
    QVERIFY(!journalRecords(sandbox, folder));
}

// Missing or damaged evidence never widens removal: an installation whose journal entry
// says it keeps a record, and whose record is gone or cannot be read, is refused whole.
void tst_GeneralCommands::removeInstallationRefusesWithoutEvidence_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("record deleted") << "deleted";
    // A link, a file or an empty folder in the record's place must count as no record, just like a
    // deleted one.
    QTest::newRow("record a link") << "link";
    QTest::newRow("record a file") << "file";
    QTest::newRow("record empty") << "empty";
    QTest::newRow("a truncated made.txt") << "truncated";
}

void tst_GeneralCommands::removeInstallationRefusesWithoutEvidence()
{
    QFETCH(QString, kind);
    Sandbox sandbox;
    const QString folder = sandbox.home() + QStringLiteral("/Product");
    recordInstalled(sandbox, folder, [&] { QVERIFY(writeFileAt(folder + QStringLiteral("/alpha/a.txt"))); });
    // Added after the record, as a user would; it would be lost if removal took the whole folder
    // for want of a record.
    QVERIFY(writeFileAt(folder + QStringLiteral("/etc/my-site.conf")));
    // Each installation folder has its own record folder, whose name is a key worked out from the
    // path.
    const QString record =
        sandbox.data() + QStringLiteral("/OrvoCompany/installerResources/") + Core::installationFolderKey(folder);
    // Read while the record is intact; the row that cuts it short writes the same bytes without
    // the last three.
    const QByteArray made = readFile(record + QStringLiteral("/made.txt"));
    if (kind == QLatin1String("truncated")) {
        QFile file(record + QStringLiteral("/made.txt"));
        // Three bytes less leaves a file that looks almost right, so the cut has to be noticed
        // from its content.
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(made.left(made.size() - 3)) == made.size() - 3);
    } else {
        // The row "record deleted" ends here, and the others put something else in the same place.
        QVERIFY(QDir(record).removeRecursively());
        if (kind == QLatin1String("link"))
            QVERIFY(QFile::link(sandbox.tmp(), record));
        else if (kind == QLatin1String("file"))
            QVERIFY(writeFileAt(record));
        else if (kind == QLatin1String("empty"))
            QVERIFY(QDir().mkpath(record));
    }
    const QString tools = sandbox.home() + QStringLiteral("/.local/bin");
    QVERIFY(writeFileAt(tools + QStringLiteral("/orvocli")));
    sandbox.setShared(QStringLiteral("installationPath"), folder);
    const ProgramRun run = sandbox.run({QStringLiteral("remove-installation")});
    QCOMPARE(run.exitCode, 1);
    const QStringList lines = cliMessages(run.err);
    QCOMPARE(lines.size(), 1);
    // What follows the colon depends on the kind of damage, so the comparison stops there.
    QVERIFY2(lines.first().startsWith(
                 QStringLiteral("WARN Refusing to remove the installation folder \"%1\" (the record of what its "
                                "installations wrote cannot be used: ")
                     .arg(folder)),
             run.err.constData());
    // Also the file the installation did write stays: without its record nothing proves which is
    // which.
    QCOMPARE(filesBelow(folder), (QStringList{"alpha/a.txt", "etc/my-site.conf"}));
    QVERIFY(journalRecords(sandbox, folder));
    QVERIFY(QFileInfo::exists(tools + QStringLiteral("/orvocli")));
}

// Installations of earlier builds: the lists those builds kept of each package's
// extraction are the evidence (a package in the root folder included); a folder this
// build installs into again carries them into its record; an installation without any
// evidence keeps its files and its journal entry, and says so.
void tst_GeneralCommands::removeInstallationOfEarlierBuilds_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("records in the earlier place") << "earlier";
    QTest::newRow("a package in the root") << "root";
    QTest::newRow("installed again by this build") << "again";
    QTest::newRow("no record at all") << "none";
    QTest::newRow("one recorded inside the other") << "nested";
    QTest::newRow("one recorded inside the other, installed again by this build") << "nested again";
}

void tst_GeneralCommands::removeInstallationOfEarlierBuilds()
{
    QFETCH(QString, kind);
    Sandbox sandbox;
    const QString folder = sandbox.home() + QStringLiteral("/Product");
    // In one row the package lies in the root folder itself, next to the user's file, so removing
    // the package's folder whole would be wrong.
    const QString package = kind == QLatin1String("root") ? folder : folder + QStringLiteral("/alpha");
    const bool nested = kind.startsWith(QLatin1String("nested"));
    // Nested: an earlier build recorded a second installation inside the first, the
    // user keeps a file in each.
    const QString inner = folder + QStringLiteral("/inner");
    if (nested) {
        // Two products with roots inside each other, as the installer of today does not record
        // them; recordRoot() takes one root at a time.
        recordEarlierJournal(sandbox, {{folder, QStringLiteral("alpha"), package},
                                       {inner, QStringLiteral("beta"), inner + QStringLiteral("/beta")}});
        QVERIFY(writeFileAt(inner + QStringLiteral("/beta/b.txt")));
        QVERIFY(writeFileAt(inner + QStringLiteral("/mine.txt")));
        recordEarlierExtraction(sandbox, QStringLiteral("beta"), {inner + QStringLiteral("/beta/b.txt")});
    } else {
        recordRoot(sandbox, folder, package);
    }
    QVERIFY(writeFileAt(package + QStringLiteral("/a.txt")));
    QVERIFY(writeFileAt(package + QStringLiteral("/bin/tool")));
    // Without these lists nothing says what was unpacked, which is the case the row "none" is
    // about.
    if (kind != QLatin1String("none")) {
        recordEarlierExtraction(sandbox, QStringLiteral("alpha"),
                                {package + QStringLiteral("/a.txt"), package + QStringLiteral("/bin"),
                                 package + QStringLiteral("/bin/tool")});
    }
    // The user's file is in no list, so each removal has to leave it and name it.
    QVERIFY(writeFileAt(folder + QStringLiteral("/mine.txt")));
    if (kind == QLatin1String("again")) {
        // This install begins with the user's file already there, so that file does not enter the
        // record, while alpha/new.txt does. The lists of the earlier build are carried over at the
        // start.
        recordInstalled(sandbox, folder, [&] { QVERIFY(writeFileAt(folder + QStringLiteral("/alpha/new.txt"))); });
        // The earlier evidence now lives in the folder's own record.
        QVERIFY(QFile::remove(sandbox.data() + QStringLiteral("/binarystub/installerResources/alpha/alpha.txt")));
    }
    QStringList left{"mine.txt"};
    if (nested) {
        if (kind == QLatin1String("nested again")) {
            // Both accepted again, each carrying what the earlier lists said into its record.
            for (const QString &root : {inner, folder}) {
                // Writes a new file into each root between its start and its end; the inner root
                // is recorded before the outer one.
                recordInstalled(sandbox, root, [&] { QVERIFY(writeFileAt(root + QStringLiteral("/alpha/new.txt"))); });
            }
            for (const QString &id : {QStringLiteral("alpha"), QStringLiteral("beta")})
                QVERIFY(QFile::remove(sandbox.data() + QStringLiteral("/binarystub/installerResources/%1/%1.txt").arg(id)));
        }
        // The state of the whole tree, to show that the refusal deleted nothing.
        const QStringList before = filesBelow(folder);
        // The outer one holds the inner one: refused, nothing deleted, until that one goes.
        sandbox.setShared(QStringLiteral("installationPath"), folder);
        const ProgramRun refused = sandbox.run({QStringLiteral("remove-installation")});
        QCOMPARE(refused.exitCode, 1);
        QCOMPARE(filesBelow(folder), before);
        sandbox.setShared(QStringLiteral("installationPath"), inner);
        const ProgramRun innerRun = sandbox.run({QStringLiteral("remove-installation")});
        QVERIFY2(innerRun.exitCode == 0, innerRun.err.constData());
        // The user's file inside the inner folder is named with its full path, and for its sake
        // that folder stays.
        QVERIFY2(cliMessages(innerRun.err).contains(QStringLiteral("WARN   %1/mine.txt").arg(inner)),
                 innerRun.err.constData());
        QVERIFY(!journalRecords(sandbox, inner));
        QVERIFY(journalRecords(sandbox, folder));
        // The inner file stays for good and lies below the outer folder, so it is expected there
        // as well after the second removal.
        left.prepend(QStringLiteral("inner/mine.txt"));
        QCOMPARE(filesBelow(inner), QStringList{"mine.txt"});
    }
    sandbox.setShared(QStringLiteral("installationPath"), folder);
    const ProgramRun run = sandbox.run({QStringLiteral("remove-installation")});
    const QStringList lines = cliMessages(run.err);
    // Without evidence the run fails, deletes nothing and keeps the entry, so the installation can
    // still be dealt with later.
    if (kind == QLatin1String("none")) {
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(lines.value(0), QStringLiteral("WARN Keeping the installation at \"%1\": no record says what its "
                                                "installations wrote there; it stays recorded, with:")
                                     .arg(folder));
        QCOMPARE(filesBelow(folder), (QStringList{"alpha/a.txt", "alpha/bin/tool", "mine.txt"}));
        QVERIFY(journalRecords(sandbox, folder));
        return;
    }
    QVERIFY2(run.exitCode == 0, run.err.constData());
    // In the remaining rows the user's file is the one that is named, and the packages' files are
    // gone.
    QVERIFY2(lines.contains(QStringLiteral("WARN   %1/mine.txt").arg(folder)), run.err.constData());
    QCOMPARE(filesBelow(folder), left);
    QVERIFY(!journalRecords(sandbox, folder));
}

// With the real programs: a folder that an install declined at the licences merely named
// is no installation, so remove-installation deletes nothing of it; the folder of a real
// install goes, with its journal records, even after a later declined install. The
// example product is built again as an installer that brings the tools, as only such an
// installer keeps its folder as the product's.
void tst_GeneralCommands::removeInstallationAfterOfflineInstalls()
{
    Sandbox sandbox;
    sandbox.setShared(QStringLiteral("telemetry"), QStringLiteral("false"));
    const QString demo = QStringLiteral(INSTORA_DEMO_SOURCE);
    const QString vendor = sandbox.tmp() + QStringLiteral("/vendorconfig.json");
    {
        // The setting "bundleServiceTools" makes the installer bring the tools; the rest is the
        // least a configuration needs here.
        QFile file(vendor);
        const QByteArray text = QJsonDocument(QJsonObject{
            {"formatVersion", 1},
            {"product", QJsonObject{{"name", "Demo Product"}, {"vendor", "Demo Vendor"}, {"version", "1.0.0"}}},
            {"install", QJsonObject{{"bundleServiceTools", true}}}}).toJson();
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
    }
    const QString installer = sandbox.tmp() + QStringLiteral("/demo-with-tools");
    // The example's manifest and archives were made by the build; only the installer is put
    // together anew, with this configuration.
    QProcess builder;
    builder.start(QStringLiteral(INSTORA_INSTALLER_BUILDER),
                  {"--stub", QStringLiteral(INSTORA_BINARYSTUB), "--manifest",
                   QStringLiteral(INSTORA_DEMO_BUILD "/manifest.json"), "--archives",
                   QStringLiteral(INSTORA_DEMO_BUILD "/archives"), "--agreements", demo + "/agreements.json",
                   "--licenses", demo + "/licenses", "--vendor-config", vendor, "--out", installer});
    QVERIFY(builder.waitForFinished(120000));
    QVERIFY2(builder.exitCode() == 0, builder.readAllStandardError().constData());

    // The answer is the reply to the licence question: "Y" lets the install go on, "N" ends it
    // with 1.
    const auto install = [&sandbox, &installer](const QString &folder, const QByteArray &answer) {
        return sandbox.run({QStringLiteral("install"), QStringLiteral("--install-folder"), folder}, answer, 120000,
                           installer);
    };
    const QString declined = sandbox.home() + QStringLiteral("/Declined");
    const ProgramRun refusedLicence = install(declined, "N\n");
    QVERIFY2(refusedLicence.exitCode == 1, refusedLicence.err.constData());
    // The user then keeps a file of their own in the folder that install named.
    QVERIFY(QDir().mkpath(declined));
    // A file in a folder that an install once named: the worst case if naming a folder were taken
    // for owning it.
    QVERIFY(QFile(declined + QStringLiteral("/mine")).open(QIODevice::WriteOnly));

    const ProgramRun refused = sandbox.run({QStringLiteral("remove-installation")});
    QCOMPARE(refused.exitCode, 1);
    const QStringList refusal = cliMessages(refused.err);
    QCOMPARE(refusal.size(), 1);
    // Begin and end are compared and the folder between them is left open, as the message does not
    // have to name the declined one.
    QVERIFY2(refusal.first().startsWith(QStringLiteral("WARN Refusing to remove the installation folder \""))
                 && refusal.first().endsWith(QStringLiteral("\" (no installation is recorded there).")),
             refused.err.constData());
    QVERIFY(QFileInfo::exists(declined + QStringLiteral("/mine")));

    const QString folder = sandbox.home() + QStringLiteral("/Product");
    const ProgramRun installed = install(folder, "Y\n");
    QVERIFY2(installed.exitCode == 0, installed.err.constData());
    QVERIFY(journalRecords(sandbox, folder));
    const QString later = sandbox.home() + QStringLiteral("/Later");
    // Declined after a successful install, and it must not replace the folder remembered from that
    // one.
    QCOMPARE(install(later, "N\n").exitCode, 1);

    const ProgramRun removed = sandbox.run({QStringLiteral("remove-installation")});
    QVERIFY2(removed.exitCode == 0, removed.err.constData());
    // The folder named here is that of the real install and not the one named last.
    QCOMPARE(cliMessages(removed.err),
             (QStringList{QStringLiteral("INFO Removing installation folder: \"%1\"").arg(folder), "INFO Done"}));
    QVERIFY(!QFileInfo::exists(folder));
    QVERIFY(!journalRecords(sandbox, folder));
    // The user's file from the first part has survived both removals.
    QVERIFY(QFileInfo::exists(declined + QStringLiteral("/mine")));
}

// SIGTERM to the stand-alone service while a package program runs: the program is
// ended, the socket goes and the service exits with 0.
void tst_GeneralCommands::serviceEndsCleanlyOnTermination()
{
    Sandbox sandbox;
    sandbox.setShared(QStringLiteral("telemetry"), QStringLiteral("false"));
    // Long enough for a busy machine to connect the client; the signal ends it anyway.
    sandbox.setShared(QStringLiteral("idleShutdownTimeoutSecs"), QStringLiteral("60"));
    FakePackageServer server;
    QVERIFY(server.start());
    // The package server is a fake in this process; it is named in the environment before the
    // service starts.
    sandbox.setEnv(QStringLiteral("TAV_SERVICE_URL"), server.baseUrl());

    const QString source = sandbox.tmp() + QStringLiteral("/src");
    QVERIFY(QDir().mkpath(source));
    QFile file(source + QStringLiteral("/prog.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("prog") == 4);
    file.close();
    const QString archivePath = sandbox.tmp() + QStringLiteral("/prog.tar.gz");
    QProcess bsdtar;
    // The package is a real archive, since the service downloads and unpacks it before it runs the
    // program.
    bsdtar.start(QStringLiteral("bsdtar"), {"-czf", archivePath, "-C", source, "."});
    QVERIFY(bsdtar.waitForFinished(30000) && bsdtar.exitCode() == 0);
    const QByteArray archive = readFile(archivePath);
    QVERIFY(!archive.isEmpty());
    // "exec" replaces the shell by sleep, so there is one process with the name "sleep" to look
    // for and no shell in between. Its 300 seconds are longer than the test waits anywhere.
    const QJsonObject exec{{"order", 1}, {"cmd", "/bin/sh"}, {"args", QJsonArray{"-c", "exec sleep 300"}},
                           {"acceptedExitCodes", QJsonArray{0}}, {"elevatedRights", false}};
    // Size and checksum are worked out from the archive just made, so they match what the server
    // delivers.
    const QJsonObject package{
        {"packageId", "prog"}, {"packageVersion", "1.0.0"}, {"packageName", "prog"}, {"filename", "prog.tar.gz"},
        {"compressedSize", archive.size()},
        {"sha512", QString::fromLatin1(QCryptographicHash::hash(archive, QCryptographicHash::Sha512).toHex())},
        {"manifest", QJsonObject{{"depends", QJsonArray{}},
                                 {"install_directives", QJsonObject{{"install_dir", "@INSTALL_ROOT@/prog"},
                                                                    {"operations", QJsonObject{{"exec", QJsonArray{exec}}}}}}}}};
    // Three replies make the install work: the list of packages, the archive itself and the
    // address at which to fetch it.
    server.setJsonReply("POST", "/api/v1/packages/install", QJsonDocument(QJsonObject{{"packages", QJsonArray{package}}}));
    server.serveArchive("/archives/prog.tar.gz", archive);
    server.setJsonReply("POST", "/api/v1/packages/download",
                        QJsonDocument(QJsonObject{{"urls", QJsonArray{QJsonObject{
                                                               {"packageId", "prog"},
                                                               {"packageVersion", "1.0.0"},
                                                               {"url", server.baseUrl() + "/archives/prog.tar.gz"}}}}}));

    // Started by the test and not by orvocli, so that its process id and exit code are at hand.
    QProcess service;
    service.setProcessEnvironment(sandbox.environment());
    service.setWorkingDirectory(sandbox.home());
    service.start(ServiceProgram, {});
    QVERIFY(service.waitForStarted(10000));
    // The client must find this service. Started before the socket is there, it would start
    // another one.
    QVERIFY(spinUntil([&] { return QFileInfo::exists(sandbox.socket()); }, 20000));
    QProcess client;
    client.setProcessEnvironment(sandbox.environment());
    client.setWorkingDirectory(sandbox.home());
    client.start(Orvocli, {QStringLiteral("install"), QStringLiteral("prog")});
    QVERIFY(client.waitForStarted(10000));
    qint64 program = 0;
    // The assignment inside the condition keeps the process id for the last check; 0 means not
    // found yet.
    const bool running = spinUntil([&] { return (program = descendantNamed(service.processId(), "sleep")) != 0; }, 60000);
    // Both processes are ended before the test fails, and the service's log is put into the
    // message because it tells why nothing ran.
    if (!running) {
        client.kill();
        service.kill();
        service.waitForFinished(5000);
        QFAIL(qPrintable(QStringLiteral("the package program never ran: ") + QString::fromUtf8(readFile(sandbox.serviceLog()))));
    }

    QCOMPARE(::kill(pid_t(service.processId()), SIGTERM), 0);
    // The result is kept and checked further down, so the processes are cleaned up also when the
    // service did not end.
    const bool ended = spinUntil([&] { return service.state() == QProcess::NotRunning; }, 30000);
    if (!ended) {
        service.kill();
        service.waitForFinished(5000);
    }
    client.kill();
    client.waitForFinished(5000);
    QVERIFY(ended);
    // Both are needed: a service killed by the signal would not count as a normal exit, and its
    // code would mean nothing.
    QCOMPARE(service.exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.exitCode(), 0);
    QVERIFY(!QFileInfo::exists(sandbox.socket()));
    // The program must not outlive the service; it may take a moment to be gone after the service
    // has ended.
    QVERIFY(spinUntil([&] { return processGone(program); }, 10000));
}

void tst_GeneralCommands::serviceLaunchedAndReused()
{
    Sandbox sandbox;
    // A plain query is enough: there is no service in the sandbox yet, so orvocli starts one.
    const ProgramRun first = sandbox.run({QStringLiteral("telemetry-status")});
    QCOMPARE(first.exitCode, 0);
    QVERIFY(QFileInfo::exists(sandbox.socket()));
    struct stat folder = {}, socket = {};
    QCOMPARE(::stat(QFile::encodeName(sandbox.runtime()).constData(), &folder), 0);
    // The socket's folder is open to its owner alone.
    QCOMPARE(folder.st_mode & 0777, 0700u);
    QCOMPARE(::lstat(QFile::encodeName(sandbox.socket()).constData(), &socket), 0);
    QVERIFY(S_ISSOCK(socket.st_mode));
    // No right for group or others on the socket itself, as a second barrier besides the folder.
    QCOMPARE(socket.st_mode & 0077, 0u);
    QVERIFY(QFileInfo::exists(sandbox.serviceLog()));

    // The service's environment is the client's: its TMPDIR is the sandbox's.
    const QString service = sandbox.serviceProcess();
    QVERIFY(!service.isEmpty());
    // Entries in this file end with a zero byte; including it keeps a longer path with the same
    // beginning from matching.
    QVERIFY(readFile(service + QStringLiteral("/environ")).contains("TMPDIR=" + QFile::encodeName(sandbox.tmp()) + '\0'));

    // A second run finds the running service: nothing new is started.
    const ProgramRun second = sandbox.run({QStringLiteral("telemetry-status")});
    QCOMPARE(second.exitCode, 0);
    // A second service would find the socket taken and say so in this log.
    QCOMPARE(readFile(sandbox.serviceLog()).count("Cannot listen"), 0);

    // Idle for its two seconds, the service ends and its socket goes.
    QVERIFY(spinUntil([&] { return !QFileInfo::exists(sandbox.socket()); }, 20000));
}

// The service orvocli found ends (on idle) before orvocli's connection reaches it: its
// name is gone, or it refuses. orvocli finds that out before sending anything, starts a
// service and is answered by it. The listener here takes one connection into its queue
// (orvocli's look for a running service) and holds any further one off until it goes.
void tst_GeneralCommands::serviceGoneBeforeConnect_data()
{
    QTest::addColumn<bool>("nameRemoved"); // else the socket stays and refuses
    QTest::newRow("name gone") << true;
    QTest::newRow("name refuses") << false;
}

void tst_GeneralCommands::serviceGoneBeforeConnect()
{
    QFETCH(bool, nameRemoved);
    Sandbox sandbox;
    const QByteArray path = QFile::encodeName(sandbox.socket());
    // The test plays the dying service with a bare socket, as it needs control over the moment at
    // which it goes.
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    QVERIFY(listener >= 0);
    // Closes the socket when the test leaves early. It holds the variable by reference and so sees
    // the -1 the watcher sets.
    const auto closeListener = qScopeGuard([&listener] {
        if (listener >= 0)
            ::close(listener);
    });
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // Strictly smaller, so that the zero byte after the path still fits; the structure was zeroed
    // above.
    QVERIFY(size_t(path.size()) < sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    QCOMPARE(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    // A backlog of 0 lets one connection wait on Linux; the next one is held off until the
    // listener closes.
    QCOMPARE(::listen(listener, 0), 0);
    // Watched apart from the event loop, so that the listener goes the moment the first
    // connection waits at it.
    std::atomic<bool> ended = false;
    std::thread watcher([&] {
        pollfd waiting = {listener, POLLIN, 0};
        // A waiting connection makes the listener readable. After 60 seconds without one the
        // thread gives up, ended stays false and the test fails instead of hanging.
        if (::poll(&waiting, 1, 60000) != 1)
            return;
        // The name goes before the socket closes, so there is no moment at which it refuses. In
        // the other row the file stays and a connection to it is refused.
        if (nameRemoved)
            ::unlink(path.constData());
        ::close(std::exchange(listener, -1));
        ended = true;
    });

    const ProgramRun run = sandbox.run({QStringLiteral("telemetry-status")});
    // The thread uses variables of this function, so it has to be over before a failing check can
    // leave the function.
    watcher.join();
    QVERIFY(ended);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    // The answer can only come from a service orvocli started itself, since the listener here
    // never replied to anything.
    QVERIFY2(run.err.contains("Tracking of pseudonymous usage data is "), run.err.constData());
}

// A caller that reads orvocli's output through a pipe, as "$(orvocli …)" does, is done
// when orvocli ends, although orvocli started the service, which stays: the service
// holds nothing of the caller's (standard input, output and error are the null device)
// and works in the home folder.
void tst_GeneralCommands::launchedServiceHoldsNoPipe()
{
    Sandbox sandbox;
    // Far longer than the bound below: a caller waiting for the service would be seen.
    sandbox.setShared(QStringLiteral("idleShutdownTimeoutSecs"), QStringLiteral("600"));
    QProcess shell;
    shell.setProcessEnvironment(sandbox.environment());
    shell.setWorkingDirectory(sandbox.tmp());
    // With "sh -c" the argument after the script is "$0", so orvocli's path needs no quoting
    // inside it. "$(...)" waits until the pipe is closed by everyone who holds it, and 2>&1 puts
    // the messages into it too.
    shell.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"), QStringLiteral("out=$(\"$0\" telemetry-status 2>&1); printf '%s' \"$out\""), Orvocli});
    // Two minutes against the service's ten: if the service held the pipe, this wait would run
    // out.
    const bool ended = shell.waitForFinished(120000);
    const QString service = sandbox.serviceProcess();
    const auto stopService = qScopeGuard([&] {
        // The last part of the /proc path is the process id. An empty path gives 0, and kill()
        // with 0 would hit the test's own process group, hence the check.
        const pid_t pid = pid_t(QFileInfo(service).fileName().toInt());
        if (pid > 0 && ::kill(pid, SIGKILL) == 0)
            spinUntil([&] { return !QFileInfo::exists(service); }, 10000);
        QFile::remove(sandbox.socket());
    });
    // The shell is ended before the checks so that a failure leaves no process waiting.
    if (!ended)
        shell.kill();
    QVERIFY(ended);
    QVERIFY2(shell.readAllStandardOutput().contains("[orvo.installer.cli]"), shell.readAllStandardError());
    QVERIFY(!service.isEmpty());
    // Each of the three standard descriptors is a link below /proc to what is open there.
    for (const char *fd : {"0", "1", "2"})
        QCOMPARE(QFile::symLinkTarget(service + QStringLiteral("/fd/") + QLatin1String(fd)), QStringLiteral("/dev/null"));
    // /proc shows the resolved folder, so the home folder has to be resolved as well before the
    // two can be equal.
    QCOMPARE(QFile::symLinkTarget(service + QStringLiteral("/cwd")), QFileInfo(sandbox.home()).canonicalFilePath());
}

// The stand-alone service answers its help and version switches and refuses anything
// else; in neither case does it serve or log.
void tst_GeneralCommands::serviceSwitches_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    // For the help only the first line is fixed here, while standard error is compared in full.
    QTest::addColumn<QByteArray>("out"); // the start of standard output
    QTest::addColumn<QByteArray>("err"); // standard error
    const QByteArray version = "OrvoSoftwareManagementService 1.0.0 beta 1\n";
    const QByteArray usage = "Usage: OrvoSoftwareManagementService [options]\n";
    QTest::newRow("--version") << QStringList{"--version"} << 0 << version << QByteArray();
    QTest::newRow("-v") << QStringList{"-v"} << 0 << version << QByteArray();
    QTest::newRow("--help") << QStringList{"--help"} << 0 << usage << QByteArray();
    QTest::newRow("-h") << QStringList{"-h"} << 0 << usage << QByteArray();
    // The logging switch in front is accepted and does not keep the help from being shown.
    QTest::newRow("help after a logging switch") << QStringList{"--no-console-log", "--help"} << 0 << usage
                                                 << QByteArray();
    const QByteArray hint = ". See \"OrvoSoftwareManagementService --help\".\n";
    QTest::newRow("--bogus") << QStringList{"--bogus"} << 1 << QByteArray() << "Unknown option: --bogus" + hint;
    // A word without dashes is called an argument and not an option in the message.
    QTest::newRow("a word") << QStringList{"serve"} << 1 << QByteArray() << "Unknown argument: serve" + hint;
    QTest::newRow("control characters shown") << QStringList{"--\x1b[31m"} << 1 << QByteArray()
                                              << "Unknown option: --\\x1b[31m" + hint;
}

void tst_GeneralCommands::serviceSwitches()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    Sandbox sandbox;
    const ProgramRun run = runProgram(ServiceProgram, args, sandbox.environment(), 20000);
    QVERIFY2(!run.timedOut && !run.crashed, run.err);
    QCOMPARE(run.exitCode, exitCode);
    // The text must end with a line end, since only its beginning is compared.
    QVERIFY2(run.out.startsWith(out) && (out.isEmpty() || run.out.endsWith('\n')), run.out);
    // Every text starts with an empty one, so the refused rows need this check to prove that
    // nothing was printed.
    if (out.isEmpty())
        QCOMPARE(run.out, QByteArray());
    QCOMPARE(run.err, err);
    // Neither an answered nor a refused switch leaves a running service or its traces.
    QVERIFY(!sandbox.serviceStarted());
}

// The stand-alone service runs with the program's built-in filter rules: its log holds
// no debug line.
void tst_GeneralCommands::serviceLogKeepsToBuiltInRules()
{
    Sandbox sandbox;
    const ProgramRun run = sandbox.run({"telemetry-status"});
    // The query is just a means to have the service started and give it something to log.
    QCOMPARE(run.exitCode, 0);
    // It idles out within its two seconds and closes its log.
    QVERIFY(spinUntil([&] { return sandbox.serviceProcess().isEmpty(); }, 20000));
    QVERIFY(QFileInfo::exists(sandbox.serviceLog()));
    // Read after the process is gone, so the log is complete; a debug line written at shutdown
    // would be found too.
    const QByteArray log = readFile(sandbox.serviceLog());
    QVERIFY2(!log.contains("[DEBUG]"), log.constData());
}

void tst_GeneralCommands::startServerSwitch_data()
{
    QTest::addColumn<QString>("program");
    // Both programs have to know this switch, so each gets the same line.
    QTest::newRow("orvocli") << Orvocli;
    QTest::newRow("service") << ServiceProgram;
}

// "--start-server" with a request reaches the privileged server's start-up: an unusable
// request is refused there, and neither a service nor a client starts.
void tst_GeneralCommands::startServerSwitch()
{
    QFETCH(QString, program);
    Sandbox sandbox;
    // "production" alone is not enough for a request, so the start-up refuses it; the message
    // shows that it got that far.
    const ProgramRun run = runProgram(program, {QStringLiteral("--start-server"), QStringLiteral("production")},
                                      sandbox.environment(), 30000);
    QVERIFY(!run.timedOut);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("Invalid arguments for --start-server."), run.err.constData());
    QVERIFY(!sandbox.serviceStarted());
    // No message of the command line: the switch is dealt with before orvocli's own commands.
    QVERIFY(cliMessages(run.err).isEmpty());
}

void tst_GeneralCommands::overlongInputLine()
{
    Sandbox sandbox;
    QProcess process;
    process.setProcessEnvironment(sandbox.environment());
    // Endless zero bytes without a line end: a reader without a limit would fill the memory and
    // never return.
    process.setStandardInputFile(QStringLiteral("/dev/zero"));
    process.start(Orvocli, {QStringLiteral("login"), QStringLiteral("--pat")});
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 1);
    // No line was read, so there is no token, and the login reports it as empty.
    QCOMPARE(cliMessages(process.readAllStandardError()),
             QStringList{"WARN Cannot store an empty personal access token."});

    // The shared line reader stops at its cap with a warning: invalid input, no line.
    const ChildResult read = runChild(QStringLiteral("readLine"));
    QCOMPARE(read.exitCode, 0);
    // The child asked the reader directly: it returned no line and set the overlong flag.
    QCOMPARE(read.out.trimmed(), QByteArray("none overlong"));
    QVERIFY(read.err.contains("Invalid input: line too long."));
}

// The names are those the tests hand to runChild() and startChild(); a child function has to be
// listed here under exactly that name to be found.
INSTORA_TEST_MAIN(tst_GeneralCommands, {"storeOidc", storeOidcChild}, {"readTokens", readTokensChild},
                  {"readLine", readLineChild}, {"journal", journalChild}, {"holdFolderLock", holdFolderLockChild},
                  {"installRecord", installRecordChild})

#include "tst_generalcommands.moc"
