// "OrvoSoftwareManagementService": the installation service in online mode on the user's
// default socket (owner-only, peers checked), started by the client library's launcher
// when no service answers. It ends after its idle time, or on SIGTERM or SIGINT.

#include "core/logging.h"
#include "core/processutils.h"
#include "core/terminationsignals.h"
#include "privilege/remotefileenginehandler.h"
#include "service/elevatedserver.h"
#include "service/servicemanager.h"

#include <QCoreApplication>

#include <cstdio>
#include <optional>

using namespace Instora;

namespace {

const QString Version = QStringLiteral("1.0.0 beta 1");
const QString ProgramName = QStringLiteral("OrvoSoftwareManagementService");

void writeTo(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// A word of the command line as it can be shown on a terminal: control characters
// written as escapes.
QString visible(const QString &word)
{
    QString text;
    for (const QChar c : word) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            text += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            text += c;
    }
    return text;
}

// The help and version switches answer here, and anything the program does not know is
// refused, before anything is served or logged. A value ends the run with that code.
std::optional<int> answerSwitches(const QStringList &arguments)
{
    // The launcher's switches; the program reads them for itself.
    static const QStringList loggingSwitches{QStringLiteral("--no-console-log"), QStringLiteral("--no-file-log")};
    for (const QString &argument : arguments.mid(1)) {
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            writeTo(stdout, QStringLiteral("Usage: %1 [options]\n"
                                           "The installation service of the Orvo software tools. It serves the "
                                           "\"orvocli\" tool on the\nuser's own socket, which starts it when "
                                           "needed, and ends after its idle time.\n\n"
                                           "Options:\n"
                                           "  -h, --help          Shows this help and exits.\n"
                                           "  -v, --version       Shows the version and exits.\n"
                                           "  --no-console-log    Writes no log lines to standard error.\n"
                                           "  --no-file-log       Writes no log file.\n")
                                .arg(ProgramName));
            return 0;
        }
        if (argument == QLatin1String("--version") || argument == QLatin1String("-v")) {
            writeTo(stdout, QStringLiteral("%1 %2\n").arg(ProgramName, Version));
            return 0;
        }
    }
    for (const QString &argument : arguments.mid(1)) {
        if (loggingSwitches.contains(argument))
            continue;
        const QString what = argument.startsWith(QLatin1Char('-')) ? QStringLiteral("Unknown option: ")
                                                                    : QStringLiteral("Unknown argument: ");
        writeTo(stderr, what + visible(argument) + QStringLiteral(". See \"%1 --help\".\n").arg(ProgramName));
        return 1;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char *argv[])
{
    // Before anything else: the program may come to hold a key, and another process of
    // the account must not open its memory now to read it then.
    Core::hideFromOtherProcessesOfAccount();
    // Stopping a package program may take a descriptor for each of its processes.
    Core::setMaxOpenFileDescriptors();
    // The privileged server role, whichever of our programs an elevation starts.
    if (const std::optional<int> served = Service::runElevatedServerIfRequested(argc, argv))
        return *served;
    // Asked to stop, also during the start-up: the event loop ends, and the service's
    // destructor runs its stop steps (running package programs are ended) and removes its
    // socket.
    Core::installTerminationSignalHandler();

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(Version);
    if (const std::optional<int> answered = answerSwitches(app.arguments()))
        return *answered;
    Core::setupLoggingFromArgs(app.arguments(), QStringLiteral("service.log"));
    Core::installFilterRules();
    // Inside an elevation scope Qt's file classes work in the privileged server.
    Service::installRemoteFileEngineHandler();

    Service::ServiceManager service(Service::ServiceManager::Online);
    QObject::connect(&service, &Service::ServiceManager::shutdown, &app,
                     [](int exitCode) { QCoreApplication::exit(exitCode); });
    Core::watchTerminationSignals(&app, [] {
        qCInfo(lcService) << "Termination signal received, exiting.";
        QCoreApplication::exit(0);
    });
    return QCoreApplication::exec();
}
