#include "service/elevatedserver.h"

#include "archive/archiveremotehandler.h"
#include "core/logging.h"
#include "core/processutils.h"
#include "core/terminationsignals.h"
#include "operations/processremotehandler.h"
#include "privilege/constants.h"
#include "privilege/fileengineremotehandler.h"
#include "privilege/remoteserver.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace Instora::Service {

using namespace PrivilegeManager;

namespace {

// Ends the server through the event loop when SIGTERM or SIGINT arrives: the server is
// deleted, which closes its connections, removes its socket and quits the loop.
void endOnTerminationSignals(RemoteServer *server)
{
    Core::watchTerminationSignals(server, [server] {
        qCDebug(lcService) << "[elevated-server] termination signal: shutting down";
        server->deleteLater();
    });
}

// The longest key line read from standard input.
constexpr qsizetype KeyLineLimit = 1024;

// One line from standard input, without its line end; read byte by byte, so that
// nothing past the line is taken from whoever shares the descriptor. Empty on failure.
QString readKeyLine()
{
    QByteArray line;
    for (;;) {
        char byte = 0;
        const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || byte == '\n')
            break;
        if (line.size() >= KeyLineLimit)
            return QString();
        line.append(byte);
    }
    if (line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}

// The first process of a production server waits for the detached one to say whether
// it listens: "0", or "1" and the reason, which goes to standard error. A detached
// process that ends without a word failed too.
int waitForStartReport(int fd)
{
    QByteArray report;
    char buffer[512];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || report.size() > 8192)
            break;
        report.append(buffer, got);
    }
    ::close(fd);
    if (report == "0")
        return 0;
    const QByteArray reason = report.isEmpty() ? QByteArray("The privileged server ended before it listened")
                                               : report.mid(1);
    std::fprintf(stderr, "%s\n", reason.constData());
    std::fflush(stderr);
    return 1;
}

void sendStartReport(int &fd, const QByteArray &report)
{
    if (fd < 0)
        return;
    qsizetype done = 0;
    while (done < report.size()) {
        const ssize_t written = ::write(fd, report.constData() + done, size_t(report.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        done += written;
    }
    ::close(fd);
    fd = -1;
}

// A detached server keeps nothing of the starter's terminal or pipes: whoever reads
// them (a privilege tool, a front end) is gone, and a program started later would die
// on its first line of output.
void detachStandardStreams()
{
    std::fflush(stdout);
    std::fflush(stderr);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        return;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        ::dup2(null, fd);
    ::close(null);
}

} // namespace

ElevatedServerRequest parseElevatedServerRequest(const QString &text)
{
    // Empty fields are refused, not dropped: dropping one would move the others, and a
    // socket name would be taken for the key (or fall back to the built-in one).
    const QStringList fields = text.split(QLatin1Char(','));
    if (fields.contains(QString()))
        return {};
    const auto field = [&fields](int index) {
        return index < fields.size() ? fields.at(index) : QString();
    };
    const QString mode = field(0);

    ElevatedServerRequest request;
    if (mode.compare(Constants::ModeDebug, Qt::CaseInsensitive) == 0) {
        request.isDebug = true;
        request.socketName = fields.size() > 1 ? field(1) : Constants::DefaultDebugSocketName;
        request.authorizationKey = fields.size() > 2 ? field(2)
                                                     : Constants::fallbackAuthorizationKey();
        request.requester = field(3);
        // Without a configured built-in key a debug server has no key to accept.
        request.valid = !request.authorizationKey.isEmpty();
    } else if (mode.compare(Constants::ModeProduction, Qt::CaseInsensitive) == 0) {
        request.isProduction = true;
        request.socketName = field(1);
        request.authorizationKey = field(2);
        request.requester = field(3);
        request.valid = !request.socketName.isEmpty() && !request.authorizationKey.isEmpty();
    }
    return request;
}

PeerIdentity acceptedPeerForRequest(const ElevatedServerRequest &request)
{
    if (request.isProduction)
        return AdminAuthorization::requester(request.requester);
    if (!request.requester.isEmpty())
        return PeerIdentity::fromString(request.requester);
    if (::geteuid() == 0) {
        const PeerIdentity sudoUser = PeerIdentity::fromString(qEnvironmentVariable("SUDO_UID"));
        if (!sudoUser.isEmpty())
            return sudoUser;
    }
    return PeerIdentity::ofCurrentProcess();
}

int runElevatedServer(int argc, char **argv, int switchIndex)
{
    // Neither the request nor any part of it is ever logged: it carries the key.
    const QString requestText = switchIndex + 1 < argc && argv[switchIndex + 1]
        ? QString::fromLocal8Bit(argv[switchIndex + 1])
        : QString();
    const ElevatedServerRequest request = parseElevatedServerRequest(requestText);
    if (!request.valid) {
        qCritical("Invalid arguments for --start-server. Expected: --start-server "
                  "MODE,SOCKET,KEY[,REQUESTER]");
        return 1;
    }

    QString key = request.authorizationKey;
    if (key == Constants::KeyFromStandardInput) {
        key = readKeyLine();
        if (key.isEmpty()) {
            qCritical("The elevated server was told to read its key from standard input, but "
                      "read none");
            return 1;
        }
    }

    const PeerIdentity acceptedPeer = acceptedPeerForRequest(request);
    if (acceptedPeer.isEmpty()) {
        qCritical("Cannot determine which account to accept clients from. The elevated server "
                  "must be started by the platform's authorization helper, or given a valid "
                  "REQUESTER.");
        return 1;
    }

    int reportFd = -1;
    if (request.isProduction) {
        int report[2] = {-1, -1};
        if (::pipe2(report, O_CLOEXEC) != 0) {
            qCritical("Cannot prepare the start of the elevated server: %s", strerror(errno));
            return 1;
        }
        switch (Core::daemonizeDetachingFromParent()) {
        case 1:
            ::close(report[1]);
            return waitForStartReport(report[0]);
        case 2:
            qCritical("Cannot detach the elevated server from the process that started it");
            return 1;
        default:
            ::close(report[0]);
            reportFd = report[1];
            break;
        }
        Core::resetEnvironmentToSafeMinimum();
        Core::restrictFileCreationMask();
        if (!Core::assumeElevatedIdentity())
            QCoreApplication::setSetuidAllowed(true);
    }

    QCoreApplication app(argc, argv);
    if (request.isProduction)
        Core::setupLogging(Core::LoggingTarget::File, QStringLiteral("service-elevated.log"));
    else
        Core::setupLoggingFromArgs(app.arguments(), QStringLiteral("service-elevated.log"));

    qCDebug(lcService).nospace() << "[elevated-server] started: isDebug=" << request.isDebug
                                 << " isProduction=" << request.isProduction
                                 << " acceptedPeer=" << acceptedPeer.toString()
                                 << " pid=" << QCoreApplication::applicationPid();

    auto *server = new RemoteServer;
    const uint servedAccount = acceptedPeer.toString().toUInt();
    server->registerHandlerFactory(Archive::archiveHandlerFactory(servedAccount));
    server->registerHandlerFactory(fileEngineHandlerFactory(servedAccount));
    server->registerHandlerFactory(Operations::processHandlerFactory(servedAccount));
    QObject::connect(server, &QObject::destroyed, &app, &QCoreApplication::quit);
    // Before the socket is published: from then on a termination signal must find the
    // handler that removes it again.
    endOnTerminationSignals(server);

    server->init(request.socketName, key,
                 request.isProduction ? Constants::Mode::Production : Constants::Mode::Debug,
                 acceptedPeer);
    server->start();
    if (!server->isListening()) {
        const QString failure = server->failure();
        delete server;
        qCCritical(lcService) << "Elevated server failed to start listening on"
                              << request.socketName;
        sendStartReport(reportFd,
                        "1" + (failure.isEmpty() ? QStringLiteral("Elevated server failed to start listening on %1")
                                                       .arg(request.socketName)
                                                 : failure)
                                  .toLocal8Bit());
        return 1;
    }
    if (request.isProduction) {
        detachStandardStreams();
        sendStartReport(reportFd, "0");
    }
    return app.exec();
}

std::optional<int> runElevatedServerIfRequested(int argc, char **argv)
{
    for (int i = 1; i < argc - 1; ++i) {
        if (argv[i] && qstrcmp(argv[i], "--start-server") == 0)
            return runElevatedServer(argc, argv, i);
    }
    return std::nullopt;
}

} // namespace Instora::Service
