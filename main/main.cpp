// The program's entry: decides which role this process plays (privileged server, wizard
// or command line), prepares what both front ends share and hands over to one of them.

#include "binaryformat/binarycontent.h"
#include "binaryformat/binaryformatenginehandler.h"
#include "cli/clilogging.h"
#include "cli/commandparser.h"
#include "cli/commandsetup.h"
#include "cli/informationswitches.h"
#include "cli/terminalio.h"
#include "core/binaryio.h"
#include "core/error.h"
#include "core/logging.h"
#include "core/processutils.h"
#include "core/rootchain.h"
#include "core/runonce.h"
#include "core/terminationsignals.h"
#include "core/vendorconfig.h"
#include "ipc/localclientipc.h"
#include "main/roads.h"
#include "privilege/remotefileenginehandler.h"
#include "service/archivedigests.h"
#include "service/elevatedserver.h"
#include "service/installerpayload.h"
#include "service/servicemanager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLoggingCategory>

#include <unistd.h>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

using namespace Instora;

namespace {

const QString ApplicationVersion = QStringLiteral("1.0.0 beta 1");
const quint64 MagicCookie = 0xc2630a1c99d668f8ULL;

// A payload that cannot be read: the installer file itself is at fault, which the user
// can mend only by fetching it again.
class DamagedInstallerFile : public Core::Error
{
public:
    using Core::Error::Error;
};

// What the user can do about an installer file at fault.
const QString DamagedInstallerSentence = QStringLiteral("The installer file is damaged or incomplete. Download it again.");

// What the start-up failure window says: a plain sentence the user can act on when the
// installer file is at fault, then the reader's own words.
QString startupFailureText(const QString &failure, bool damagedInstallerFile)
{
    if (damagedInstallerFile)
        return DamagedInstallerSentence + QStringLiteral("\n\n") + failure;
    return QStringLiteral("Could not start the application: ") + failure;
}

// The payload file inside the application bundle whose executable `program` is
// ("X.app/Contents/MacOS/<name>" gives "X.app/Contents/Resources/installer.dat"); empty
// when the program lies anywhere else.
QString bundlePayloadPath(const QString &program)
{
    const QDir macOS = QFileInfo(program).absoluteDir();
    QDir contents = macOS;
    if (macOS.dirName() != QLatin1String("MacOS") || !contents.cdUp() || contents.dirName() != QLatin1String("Contents"))
        return QString();
    QDir bundle = contents;
    if (!bundle.cdUp() || !bundle.dirName().endsWith(QLatin1String(".app")) || bundle.dirName() == QLatin1String(".app"))
        return QString();
    return contents.absoluteFilePath(QStringLiteral("Resources/installer.dat"));
}

// The file that carries the payload: the executable itself when a payload is appended
// to it. Only the executable of an application bundle, which carries none, reads the
// bundle's own "installer.dat", and only while nobody but root and this account can
// change that file or a folder above it: a file that anybody could put beside a plain
// installer (in "/tmp/Resources", say) would choose what it installs. Anything else is
// a damaged installer.
QString payloadFilePath()
{
    const QString program = QCoreApplication::applicationFilePath();
    QString ownFailure;
    try {
        QFile own(program);
        Core::openForRead(&own);
        BinaryFormat::BinaryContent::readBinaryContent(&own, nullptr, nullptr, MagicCookie);
        return program;
    } catch (const Core::Error &error) {
        ownFailure = error.message();
    }
    const QString separate = bundlePayloadPath(program);
    if (separate.isEmpty() || !QFileInfo::exists(separate))
        throw DamagedInstallerFile(ownFailure);
    if (const std::optional<QString> refusal =
            Core::foreignWriterInChain(separate, ::getuid(), Core::ChainEnd::Program)) {
        throw DamagedInstallerFile(QStringLiteral("The payload file %1 is not used: %2. Only the administrator and "
                                                  "you may be able to change it and the folders above it.")
                                       .arg(separate, *refusal));
    }
    return separate;
}

// The title a start-up message window shows: the product's, as the wizard's window would
// show it. The built-in configuration's until the payload's is known.
QString s_productTitle;

QString productTitle()
{
    return s_productTitle.isEmpty() ? Core::VendorConfig::defaults().text(Core::VendorConfig::WindowTitle)
                                    : s_productTitle;
}

// Everything after the application object exists; failures are thrown to main, by
// which time everything made here is gone, the single-instance lock included.
int run(QGuiApplication &app)
{
    Core::setupLoggingFromArgs(app.arguments(), QStringLiteral("installer.log"));
    Core::installFilterRules();
    QCoreApplication::setApplicationName(QCoreApplication::applicationName());
    QCoreApplication::setApplicationVersion(ApplicationVersion);

    OrvoCLI::CommandParser parser;
    OrvoCLI::CommandSetup::setupOfflineInstallerCommands(parser);
    const bool wizardRoad = app.arguments().size() < 2;

    if (!parser.parse(OrvoCLI::informationSwitchesAsCommands(app.arguments(), parser.commandNames()))) {
        // A command's own option at the end without its value, too: the parser's words,
        // then where the command's options are told.
        OrvoCLI::warnUnparsedArguments(parser, app.applicationName());
        return 1;
    }

    // Answered before the lock and the payload: they work while another copy runs and
    // without a payload.
    if (parser.activeCommand() == QLatin1String("version")) {
        qCInfo(OrvoCLI::lcCli) << "Orvo Offline Installer version 1.0.0 beta 1, built with Qt " QT_VERSION_STR "."
                               << "\n"
                               << "Build date: " __DATE__ << "\n"
                               << "SHA1: ";
        return 0;
    }
    if (parser.activeCommand() == QLatin1String("help")) {
        const QStringList topics = parser.positionalArguments();
        if (topics.isEmpty()) {
            qCInfo(OrvoCLI::lcCli).noquote() << parser.helpText();
            return 0;
        }
        const QString &topic = topics.first();
        if (!parser.commandNames().contains(topic)) {
            qCWarning(OrvoCLI::lcCli).noquote() << "Unknown command:" << topic;
            return 1;
        }
        qCInfo(OrvoCLI::lcCli).noquote() << parser.commandHelpText(topic);
        return 0;
    }

    if (wizardRoad) {
        if (const std::optional<int> ended = Main::checkWizardDisplay())
            return *ended;
    } else {
        // A line with an option the installer does not take, or without the value an
        // option needs, is answered as such before the lock and the payload: neither a
        // bare stub nor a "--start-server" that lost its value is a damaged installer.
        QString fault = parser.optionFaultText(app.applicationName());
        if (fault.isEmpty() && parser.activeCommand().isEmpty()) {
            const QStringList unknown = parser.unknownOptions().keys();
            for (const QString &option : unknown) {
                if (option.startsWith(QLatin1String("--")) && OrvoCLI::CommandParser::isProgramSwitch(option.mid(2)))
                    continue;
                fault = QStringLiteral("Unknown option: %1. Run \"%2 help\" for the commands.")
                            .arg(OrvoCLI::visibleText(option), OrvoCLI::visibleText(app.applicationName()));
                break;
            }
        }
        if (!fault.isEmpty()) {
            qCWarning(OrvoCLI::lcCli).noquote() << fault;
            return 1;
        }
    }

    // Without a private folder for the lock there is no way to tell whether another copy
    // runs; saying that one does would end the program as if all were well.
    const QString lockFilePath = Core::singleInstanceLockFilePath(app.applicationName());
    if (lockFilePath.isEmpty()) {
        throw Core::Error(QStringLiteral("No private folder for the single-instance lock file of "
                                         "%1: neither the runtime folder nor the temporary "
                                         "folder can hold it")
                              .arg(app.applicationName()));
    }
    Core::RunOnceChecker runOnce(lockFilePath);
    if (runOnce.isRunning(Core::RunOnceChecker::Lockfile, app.applicationFilePath())) {
        // A lock file that cannot be used at all tells nothing about another copy.
        if (runOnce.lockFailure() == Core::LockFile::Failure::Unusable)
            throw Core::Error(runOnce.lockErrorString());
        const QString note = QStringLiteral("The %1 instance is already running. Only one instance "
                                            "can be run at a time.")
                                 .arg(app.applicationName());
        // A refused install is no success on the command line; the wizard just does not
        // open a second window.
        if (wizardRoad) {
            qDebug() << note;
            Main::showWizardMessage(note, productTitle());
            // Ended by a signal rather than by the user: no success either.
            return Core::receivedTerminationSignal() != 0 ? 1 : 0;
        }
        qCWarning(OrvoCLI::lcCli) << note;
        return 1;
    }
    // Before the payload's handler exists: Qt asks the most recent handler first, and
    // the payload's must keep seeing its "installer://" names in any letter case.
    Service::installRemoteFileEngineHandler();

    QFile payloadFile(payloadFilePath());
    Core::openForRead(&payloadFile);
    BinaryFormat::ResourceCollectionManager resources;
    std::optional<Core::VendorConfig> embedded;
    try {
        BinaryFormat::BinaryContent::readBinaryContent(&payloadFile, &resources, nullptr, MagicCookie);
        BinaryFormat::BinaryFormatEngineHandler::instance()->registerResources(resources.collections());
        // A resource that cannot be read as what it is damages the installer as much as
        // a cut trailer: falling back would install without the licences or the branding.
        embedded = Service::checkInstallerPayload();
    } catch (const Core::Error &error) {
        throw DamagedInstallerFile(error.message());
    }
    // The terminal's install is checked against the archives' digests once it is asked:
    // they are read from now on, while the rest starts.
    std::shared_ptr<Service::ArchiveDigests> digests;
    if (!wizardRoad && parser.activeCommand() == QLatin1String("install"))
        digests = std::make_shared<Service::ArchiveDigests>(Service::offlineArchivePaths());
    const Core::VendorConfig vendorConfig = embedded ? *embedded : Core::VendorConfig::defaults();
    s_productTitle = vendorConfig.text(Core::VendorConfig::WindowTitle);

    // The service is reached through connections that exist only inside this process: no
    // name in the file system that another process of the account could listen at.
    const QString socketName = ClientIPC::inProcessServiceName();
    Service::ServiceManager service(Service::ServiceManager::Offline, socketName);
    service.setBundleServiceTools(vendorConfig.bundleServiceTools());
    QObject::connect(&service, &Service::ServiceManager::shutdown, &app, [](int exitCode) {
        QCoreApplication::exit(exitCode);
    });
    // A service that cannot serve has already given up; either front end would only
    // report a connection error that does not say why.
    if (!service.isListening())
        throw Core::Error(QStringLiteral("The installation service cannot start: %1").arg(service.startFailure()));

    if (digests)
        service.setArchiveDigests(std::move(digests));

    const Main::FrontEnd frontEnd{parser, socketName, service, vendorConfig};
    return wizardRoad ? Main::runWizardRoad(frontEnd) : Main::runCommandLineRoad(frontEnd);
}

} // namespace

int main(int argc, char *argv[])
{
    // Before anything else: the installer may come to hold a key, and another process
    // of the account must not open its memory now to read it then.
    Core::hideFromOtherProcessesOfAccount();
    Core::openMissingStandardDescriptors();
    // Stopping a package program may take a descriptor for each of its processes.
    Core::setMaxOpenFileDescriptors();
    // The privileged server role, decided before any application object exists.
    if (const std::optional<int> served = Service::runElevatedServerIfRequested(argc, argv))
        return *served;
    // From the first moment of the run, SIGINT and SIGTERM only ask for the orderly end:
    // the start-up goes on to its end, and each road acts on them then.
    Core::installTerminationSignalHandler();

    // Each road makes its platform choice before the application object exists.
    std::vector<char *> arguments(argv, argv + argc);
    const std::optional<int> ended = argc < 2 ? Main::prepareWizardRoad(arguments)
                                              : Main::prepareCommandLineRoad(arguments);
    if (ended)
        return *ended;
    int applicationArgc = int(arguments.size());
    arguments.push_back(nullptr);

    QGuiApplication app(applicationArgc, arguments.data());
    // No failure of the start-up or of the run may end the process as an abort: each is
    // reported on one line and ends it with exit code 1; on the wizard road a window
    // says it as well, in words the user can act on first.
    QString failure;
    bool damagedInstallerFile = false;
    try {
        return run(app);
    } catch (const DamagedInstallerFile &error) {
        failure = error.message();
        damagedInstallerFile = true;
    } catch (const Core::Error &error) {
        failure = error.message();
    } catch (const Core::TaskException &error) {
        failure = error.message();
    } catch (const std::exception &error) {
        failure = QString::fromLocal8Bit(error.what());
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    // The terminal gets the same sentence first, on the one line of the failure.
    qCWarning(OrvoCLI::lcCli) << "Could not start the application:"
                              << (damagedInstallerFile ? DamagedInstallerSentence + QLatin1Char(' ') + failure : failure);
    if (argc < 2)
        Main::showWizardMessage(startupFailureText(failure, damagedInstallerFile), productTitle());
    return 1;
}
