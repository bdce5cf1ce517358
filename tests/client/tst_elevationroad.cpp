// The elevation road with real processes and real rights: a child running as uid 65534
// holds the installation service and a client session, as the program does; the
// session's start of the privileged server is handed to this test, which runs as root
// and starts it directly, as the administrator-start layer does for root. Only so do the
// written files show that the rights really changed.

#include "client/session.h"
#include "client/session_p.h"
#include "client/sessionbackend.h"
#include "clientkit.h"
#include "core/processutils.h"
#include "ipc/packet.h"
#include "core/programtree.h"
#include "elevationkit.h"
#include "endtoend.h"
#include "servertesthelpers.h"
#include "servicekit.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <QLocalServer>
#include <QLocalSocket>

#include <csignal>
#include <unistd.h>
#include <cstring>
#include <memory>

#include <sys/socket.h>
#include <sys/un.h>

using namespace Instora;
using namespace Instora::Test;

namespace {

const RawEntry s_serverEntry("--start-server", serverEntry);

QByteArray compact(const QJsonValue &value)
{
    return value.isObject() ? QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)
                            : QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
}

// Child, as uid 65534 (or root: "asRoot"): args = the run as JSON {"packages", "root"
// (empty: a folder of its own), "start" ("forward", "refuse", "no tool": no privilege
// tool, "real": as the program starts it), "installs", "lingerMs", "resultFile", "stopWhen"
// (a file: once it holds a line of process ids, the service is stopped, as at the end of
// the program, and the processes are watched)}. Prints "ROOT", "REASON", "RESULT",
// "ERROR code message" and "DONE" lines, or, after a stop, "STOPPED <ms> gone|left",
// whether every process of the line was gone within the stop's grace and a second.
int runRoad(const QStringList &args)
{
    const QJsonObject spec = QJsonDocument::fromJson(args.value(0).toUtf8()).object();
    const QString base = useOwnFolders(QDir::tempPath() + QStringLiteral("/road-%1").arg(QCoreApplication::applicationPid()));
    const QString resultFile = spec.value("resultFile").toString();
    const QString start = spec.value("start").toString();
    const bool refuse = start == QLatin1String("refuse");
    if (start == QLatin1String("no tool"))
        PrivilegeManager::AdminAuthorization::setPrivilegeToolForTesting(base + "/no-pkexec");
    if (start != QLatin1String("no tool") && start != QLatin1String("real"))
        PrivilegeManager::AdminAuthorization::setStarterForTesting(
        [refuse, resultFile](const QString &program, const QStringList &arguments, const QByteArray &input) {
            return !refuse && forwardStartToTest(resultFile, program, arguments, input);
        });
    Service::installRemoteFileEngineHandler();
    if (const std::optional<QString> problem = registerPayload(base + "/payload", spec.value("packages").toArray())) {
        printLine(problem->toUtf8());
        return 2;
    }
    const QString root = spec.value("root").toString().isEmpty() ? base + "/root" : spec.value("root").toString();
    printLine("ROOT " + root.toUtf8());
    writeSetting(QStringLiteral("installationPath"), root);

    // As the installer does: the service of this process, reached without a name.
    const QString socket = ClientIPC::inProcessServiceName();
    auto service = std::make_unique<Service::ServiceManager>(Service::ServiceManager::Offline, socket);
    const QString stopWhen = spec.value("stopWhen").toString();
    Client::Session session(completeInfo());
    session.setServiceSocket(socket);
    if (const QString program = spec.value("program").toString(); !program.isEmpty())
        session.setServiceExecutablePath(program);
    QObject::connect(&session, &Client::Session::elevationRequired, &session,
                     [](const QString &reason) { printLine("REASON " + reason.toUtf8()); });
    // Held here, serving, until the test says go on: what another process of the account
    // can do between the service's start and the front end's connection. Told where a
    // client that went by the name would look for it.
    if (const QString hold = spec.value("holdUntil").toString(); !hold.isEmpty()) {
        printLine("LISTENING " + QFile::encodeName(QDir::tempPath() + QLatin1Char('/') + socket));
        if (!waitFor([&] { return QFileInfo::exists(hold); }, 60000))
            return 5;
    }
    if (!session.connectToService()) {
        printLine("REFUSED " + session.lastError().message().toUtf8());
        return 3;
    }
    Client::SessionBackend *backend = Client::SessionPrivate::get(session)->backend();
    for (int i = 0; i < spec.value("installs").toInt(1); ++i) {
        bool done = false;
        backend->call(ClientIPC::JsonRPCMessage::request(QStringLiteral("packages/install"),
                                                         QJsonObject{{"answers", roadAnswers()}}, QString()),
                      [&](const QJsonValue &result) {
                          printLine("RESULT " + compact(result));
                          done = true;
                      },
                      [&](const Client::Error &error) {
                          printLine("ERROR " + QByteArray::number(int(error.code())) + " " + error.message().toUtf8());
                          done = true;
                      });
        QList<pid_t> watched;
        if (!waitFor([&] {
                const QByteArray line = stopWhen.isEmpty() ? QByteArray() : readFile(stopWhen);
                if (line.endsWith('\n')) {
                    for (const QByteArray &pid : line.simplified().split(' '))
                        watched.append(pid_t(pid.toInt()));
                    return true;
                }
                return done;
            }, 120000))
            return 4;
        if (!watched.isEmpty()) {
            QElapsedTimer stopping;
            stopping.start();
            service.reset();
            // Ended: gone, or a zombie that its new parent has not reaped yet.
            const auto left = [&watched] {
                QByteArray pids;
                for (const pid_t pid : std::as_const(watched)) {
                    if (!processGone(pid))
                        pids += ' ' + QByteArray::number(pid);
                }
                return pids;
            };
            while (!left().isEmpty() && stopping.elapsed() < Core::ProgramStopGraceMs + 1000)
                QThread::msleep(10);
            const QByteArray remaining = left();
            printLine("STOPPED " + QByteArray::number(stopping.elapsed())
                      + (remaining.isEmpty() ? QByteArray(" gone") : " left" + remaining));
            return 0;
        }
    }
    // The service stays, idle, while the test looks at what its elevated work left.
    printLine("DONE");
    waitFor([] { return false; }, spec.value("lingerMs").toInt(0));
    return 0;
}

// Child, as the installing account: args = the service's socket name, how long (ms) to
// stay. Renames a socket of its own over the name and plays the service: "READY" once it
// has the name, "SPOKEN <bytes>" for whatever a client sends, and to every request it
// answers with an elevation request of its own ("ASKED").
int runImpersonator(const QStringList &args)
{
    const QString target = args.value(0);
    const QString folder = QFileInfo(target).path();
    const QByteArray own = QFile::encodeName(folder + QStringLiteral("/imp-%1").arg(QCoreApplication::applicationPid()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, own.constData(), size_t(own.size()));
    if (fd < 0 || ::bind(fd, reinterpret_cast<const struct sockaddr *>(&address), sizeof address) != 0
        || ::listen(fd, 8) != 0 || ::rename(own.constData(), QFile::encodeName(target).constData()) != 0) {
        printLine("NO NAME");
        return 2;
    }
    QByteArray elevatedFolder = QFile::encodeName(folder) + "/elev-XXXXXX";
    if (!::mkdtemp(elevatedFolder.data()))
        return 2;
    QLocalServer server;
    if (!server.listen(fd))
        return 2;
    QList<QLocalSocket *> clients;
    QObject::connect(&server, &QLocalServer::newConnection, &server, [&] {
        while (QLocalSocket *client = server.nextPendingConnection()) {
            clients.append(client);
            QObject::connect(client, &QLocalSocket::readyRead, client, [client, elevatedFolder] {
                printLine("SPOKEN " + QByteArray::number(client->bytesAvailable()));
                QByteArray word;
                QByteArray payload;
                while (Core::receivePacket(client, &word, &payload)) {
                    const ClientIPC::JsonRPCMessage request(QJsonDocument::fromJson(payload).object());
                    if (request.method().isEmpty() || request.id().isEmpty())
                        continue;
                    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
                    const auto ask = ClientIPC::JsonRPCMessage::request(
                        QStringLiteral("service/elevation-required"),
                        QJsonObject{{"elevatedSocketName", QFile::decodeName(elevatedFolder) + "/tav_elevated_" + uuid},
                                    {"authorizationKey", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                    {"reason", "Administrator rights are required to install."}},
                        QUuid::createUuid().toString(QUuid::WithoutBraces));
                    Core::sendPacket(client, ask.type(), ask.serialize());
                    client->flush();
                    printLine("ASKED");
                }
            });
        }
    });
    printLine("READY");
    waitFor([] { return false; }, args.value(1).toInt());
    return 0;
}

struct RoadRun
{
    QList<QByteArray> lines;
    QByteArray err;
    QList<QStringList> starts;
    QString root;
    QByteArray keyOnCommandLine;  // a key seen in some /proc/*/cmdline
    int serversLeftAfterWork = 0; // still there 5 s after the last install had answered

    QList<QByteArray> taking(const QByteArray &prefix) const
    {
        QList<QByteArray> found;
        for (const QByteArray &line : lines) {
            if (line.startsWith(prefix))
                found.append(line.mid(prefix.size()));
        }
        return found;
    }
};

// Runs the child and plays the administrator-start layer for it: each start it asks
// for is made as root (granted) or refused. The servers started end with the run.
RoadRun runRoadChild(QJsonObject spec, bool grant)
{
    static int count = 0;
    const QString resultFile = QDir::tempPath() + QStringLiteral("/road-result-%1").arg(++count);
    spec.insert("resultFile", resultFile);
    qunsetenv("SUDO_UID");
    qunsetenv("PKEXEC_UID");
    // A root front end runs as sudo leaves it: SUDO_UID names the account that used sudo.
    ChildOptions options = ChildOptions::nobody();
    if (spec.value("asRoot").toBool()) {
        options = ChildOptions();
        options.environment = QProcessEnvironment::systemEnvironment();
        options.environment.insert(QStringLiteral("SUDO_UID"), QString::number(NobodyUid));
    }
    std::unique_ptr<QProcess> child(startChild(QStringLiteral("road"), {QString::fromUtf8(compact(spec))}, options));
    RoadRun run;
    QStringList sockets;
    QList<QByteArray> keys;
    const QDeadlineTimer deadline(150000);
    const auto readLines = [&] {
        while (child->canReadLine()) {
            const QByteArray line = child->readLine().trimmed();
            run.lines.append(line);
            if (line.startsWith("ROOT "))
                run.root = QString::fromUtf8(line.mid(5));
            if (!line.startsWith("START "))
                continue;
            QStringList start;
            for (const QJsonValue &value : QJsonDocument::fromJson(line.mid(6)).array())
                start.append(value.toString());
            run.starts.append(start);
            bool started = false;
            if (grant && start.size() == 4) {
                sockets.append(start.at(2).split(QLatin1Char(',')).value(1));
                // Another account took the socket's name first.
                if (spec.value("squat").toBool()) {
                    const QByteArray name = QFile::encodeName(sockets.constLast());
                    QFile squat(sockets.constLast());
                    if (squat.open(QIODevice::WriteOnly))
                        squat.close();
                    [[maybe_unused]] const int changed = ::chown(name.constData(), 65533, 65533);
                }
                keys.append(start.at(3).trimmed().toUtf8());
                QByteArray errors;
                started = startLikePkexec(start.at(0), start.mid(1, 2), start.at(3).toUtf8(), NobodyUid, &errors) == 0;
                run.err += errors;
            }
            QFile result(resultFile + ".tmp");
            if (result.open(QIODevice::WriteOnly) && result.write(started ? "1" : "0") == 1) {
                result.close();
                result.rename(resultFile);
            }
        }
    };
    while (child->state() != QProcess::NotRunning && !deadline.hasExpired()) {
        child->waitForReadyRead(100);
        readLines();
        for (const QByteArray &key : std::as_const(keys)) {
            if (!processesWithCommandLineHolding(key).isEmpty())
                run.keyOnCommandLine = key;
        }
        if (!run.lines.isEmpty() && run.lines.constLast() == "DONE") {
            for (const QString &socket : std::as_const(sockets))
                run.serversLeftAfterWork += waitForPathGone(socket, 5000) ? 0 : 1;
            run.lines.append("CHECKED");
        }
    }
    if (child->state() != QProcess::NotRunning) {
        child->kill();
        child->waitForFinished(5000);
    }
    readLines();
    run.err += child->readAllStandardError();
    if (child->exitCode() != 0)
        run.lines.append("EXIT " + QByteArray::number(child->exitCode()));
    for (const QString &socket : std::as_const(sockets)) {
        const pid_t pid = serverPid(socket);
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            waitForProcessEnd(pid, 10000);
        }
    }
    return run;
}

// A folder of root's that uid 65534 may enter but not write.
QString lockedFolder(const QString &name)
{
    const QString path = IsolatedEnvironment::current().root() + "/" + name;
    QDir().mkpath(path);
    ::chmod(QFile::encodeName(path).constData(), 0755);
    return path;
}

QString describe(const RoadRun &run)
{
    QByteArray text;
    for (const QByteArray &line : run.lines)
        text += line + "\n";
    return QString::fromUtf8(text + run.err.right(4000) + serverLogTail());
}

// A package with every kind of operation: files of several modes, a Replace in one of
// them and a program that writes a file of its own (and, when failing, exits with 3).
QJsonArray allOperationsPackage(bool failing)
{
    const QString script = QStringLiteral("mkdir -p @PACKAGE_ROOT@/made && echo made > @PACKAGE_ROOT@/made/out.txt && "
                                          "chmod 0600 @PACKAGE_ROOT@/made/out.txt")
        + (failing ? QStringLiteral(" && echo failing >&2 && exit 3") : QString());
    return QJsonArray{payloadPackage(
        "tree",
        QJsonObject{{"bin/run.sh", QJsonArray{"#!/bin/sh\necho @@NAME@@\n", 0755}},
                    {"etc/app.conf", QJsonArray{"name=@@NAME@@\n", 0640}},
                    {"share/doc/readme.txt", QJsonArray{"readme\n", 0444}}},
        QJsonArray{execDirective("/bin/sh", {"-c", script}, false, 2)},
        QJsonArray{QJsonObject{{"order", 1},
                               {"searchPattern", "@@NAME@@"},
                               {"replacement", "road"},
                               {"searchDir", QJsonArray{"@PACKAGE_ROOT@/etc"}},
                               {"includePattern", QJsonArray{"*.conf"}}}})};
}

} // namespace

class tst_ElevationRoad : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // An install into a folder only root may write: one request and one start of this
    // program as the privileged server per install, root-owned results. The key is on
    // no command line; the server ends with each install's elevated work.
    void installRootGate()
    {
        const QString root = lockedFolder("locked-gate");
        const RoadRun run = runRoadChild(
            QJsonObject{{"root", root},
                        {"installs", 2},
                        {"lingerMs", 8000},
                        {"packages", QJsonArray{payloadPackage(
                                         "alpha", QJsonObject{{"bin/tool", QJsonArray{"#!/bin/sh\n", 0755}},
                                                              {"doc.txt", QJsonArray{"doc", 0644}}})}}},
            true);
        QVERIFY2(run.taking("ERROR").isEmpty() && run.taking("EXIT").isEmpty(), qPrintable(describe(run)));
        const QByteArray reason = "Administrator rights are required to install to \"" + root.toUtf8() + "\".";
        QCOMPARE(run.taking("REASON "), (QList<QByteArray>{reason, reason}));
        QCOMPARE(run.starts.size(), 2);
        const QStringList start = run.starts.first();
        QCOMPARE(start.mid(0, 2), (QStringList{nobodyProgram(), "--start-server"}));
        const QStringList fields = start.value(2).split(QLatin1Char(','));
        QCOMPARE(fields.size(), 4);
        QCOMPARE(fields.at(0), QStringLiteral("PRODUCTION"));
        QVERIFY2(QFileInfo(fields.at(1)).fileName().startsWith("tav_elevated_"), qPrintable(fields.at(1)));
        QCOMPARE(fields.at(2), QStringLiteral("-"));
        QCOMPARE(fields.at(3), QString::number(NobodyUid));
        const QByteArray key = start.value(3).trimmed().toUtf8();
        QCOMPARE(QUuid::fromString(key).toString(QUuid::WithoutBraces).toUtf8(), key);
        // The key never reached a log line of the service or the client, nor a command line.
        QVERIFY(!run.err.contains(key));
        QCOMPARE(run.keyOnCommandLine, QByteArray());
        QVERIFY2(run.lines.contains("CHECKED"), qPrintable(describe(run)));
        QCOMPARE(run.serversLeftAfterWork, 0);

        const QList<QByteArray> results = run.taking("RESULT ");
        QCOMPARE(results.size(), 2);
        for (const QByteArray &result : results) {
            QCOMPARE(QJsonDocument::fromJson(result).object().value("message").toString(),
                     "Packages installed successfully to " + root);
        }
        for (const QString &path : {root + "/alpha", root + "/alpha/doc.txt", root + "/alpha/bin/tool",
                                    root + "/LicenseAgreements", root + "/LicenseAgreements/road.md"})
            QVERIFY2(pathOwner(path) == 0, qPrintable(path));
    }

    // Programs that need rights in a folder the user owns: one request naming each
    // command once; only the programs' output is root's.
    void forcedElevation()
    {
        const RoadRun run = runRoadChild(
            QJsonObject{{"packages",
                         QJsonArray{payloadPackage("alpha", QJsonObject{{"a.txt", QJsonArray{"a", 0644}}},
                                                   QJsonArray{execDirective("/bin/sh", {"-c", "id -u > @PACKAGE_ROOT@/ran"}, true),
                                                              // Started detached; it prints, then goes on.
                                                              execDirective("/bin/sh",
                                                                            {"-c",
                                                                             "echo out; echo err >&2; sleep 0.5; "
                                                                             "echo out; echo err >&2; echo done > @PACKAGE_ROOT@/detached",
                                                                             "&"},
                                                                            true, 2)}),
                                    payloadPackage("beta", QJsonObject{{"b.txt", QJsonArray{"b", 0644}}},
                                                   QJsonArray{execDirective("/bin/sh", {"-c", "id -u > @PACKAGE_ROOT@/ran"}, true),
                                                              execDirective("/usr/bin/env", {"true"}, true, 2)})}}},
            true);
        QVERIFY2(run.taking("RESULT ").size() == 1, qPrintable(describe(run)));
        // Named as they lie on the disk: /bin/sh is the system's link to its shell.
        QCOMPARE(run.taking("REASON "),
                 QList<QByteArray>{"Administrator rights are required to run \""
                                   + QFile::encodeName(QFileInfo("/bin/sh").canonicalFilePath()) + "\", \"/usr/bin/env\"."});
        QCOMPARE(run.starts.size(), 1);
        for (const char *package : {"alpha", "beta"}) {
            const QString folder = run.root + "/" + package;
            QCOMPARE(readFile(folder + "/ran"), QByteArray("0\n"));
            QCOMPARE(pathOwner(folder + "/ran"), qint64(0));
        }
        QCOMPARE(pathOwner(run.root + "/alpha/a.txt"), qint64(NobodyUid));
        // The detached program's output went nowhere, and it ran to its end.
        QTRY_COMPARE_WITH_TIMEOUT(readFile(run.root + "/alpha/detached"), QByteArray("done\n"), 10000);
        QCOMPARE(pathOwner(run.root + "/alpha/detached"), qint64(0));
    }

    // A root front end started through sudo starts the server directly: the server
    // accepts the root service that asked for it, not the account sudo names.
    void rootClientUnderSudo()
    {
        const RoadRun run = runRoadChild(
            QJsonObject{{"asRoot", true},
                        {"start", "real"},
                        {"packages",
                         QJsonArray{payloadPackage("alpha", QJsonObject{{"a.txt", QJsonArray{"a", 0644}}},
                                                   QJsonArray{execDirective("/bin/sh", {"-c", "id -u > @PACKAGE_ROOT@/ran"}, true)})}}},
            false);
        QVERIFY2(run.taking("RESULT ").size() == 1, qPrintable(describe(run)));
        QCOMPARE(readFile(run.root + "/alpha/ran"), QByteArray("0\n"));
    }

    // Another account took the socket's name before the server could publish it: the
    // server's first process says so, naming the socket, and the install ends at once
    // instead of waiting for a server that never answers.
    void squattedSocketName()
    {
        const QString root = lockedFolder("locked-squat");
        QElapsedTimer elapsed;
        elapsed.start();
        const RoadRun run = runRoadChild(
            QJsonObject{{"root", root},
                        {"squat", true},
                        {"packages", QJsonArray{payloadPackage("alpha", QJsonObject{{"a.txt", QJsonArray{"a", 0644}}})}}},
            true);
        QCOMPARE(run.starts.size(), 1);
        const QString socket = run.starts.first().value(2).section(QLatin1Char(','), 1, 1);
        QVERIFY2(run.err.contains("Cannot publish the socket " + socket.toUtf8()), qPrintable(describe(run)));
        QCOMPARE(run.taking("ERROR ").size(), 1);
        QVERIFY2(run.taking("ERROR ").constFirst().startsWith("4000 "), qPrintable(describe(run)));
        // Far below the service's 30 s wait for a server that never answers.
        QVERIFY2(elapsed.elapsed() < 20000, QByteArray::number(elapsed.elapsed()));
        QVERIFY(QDir(root).isEmpty());
        QFile::remove(socket);
    }

    // Another process of the account renames its own socket over the name the in-process
    // service goes by, as a path, between the service's start and the front end's
    // connection: the front end never goes by a name, so it never speaks to it, nothing is
    // started with administrator rights, and the install is done by its own service.
    void impersonatedServiceIsNeverSpokenTo()
    {
        qunsetenv("SUDO_UID");
        qunsetenv("PKEXEC_UID");
        const QString hold = QDir::tempPath() + QStringLiteral("/impersonation-go");
        const QString resultFile = QDir::tempPath() + QStringLiteral("/impersonation-result");
        const QJsonObject spec{{"holdUntil", hold},
                               {"start", "forward"},
                               {"resultFile", resultFile},
                               {"packages", QJsonArray{payloadPackage("alpha", QJsonObject{{"a.txt", QJsonArray{"a", 0644}}})}}};
        std::unique_ptr<QProcess> installer(
            startChild(QStringLiteral("road"), {QString::fromUtf8(compact(spec))}, ChildOptions::nobody()));
        const QByteArray socket = waitForLine(installer.get(), "LISTENING ", 60000);
        QVERIFY2(!socket.isEmpty(), installer->readAllStandardError());

        std::unique_ptr<QProcess> impersonator(startChild(QStringLiteral("impersonate"),
                                                          {QString::fromUtf8(socket), QStringLiteral("20000")},
                                                          ChildOptions::nobody()));
        QVERIFY2(waitForLine(impersonator.get(), "READ", 30000) == "Y", impersonator->readAllStandardError());
        {
            QFile go(hold);
            QVERIFY(go.open(QIODevice::WriteOnly));
        }

        // A start asked for is refused at once, so that the run goes on to its end.
        QList<QByteArray> lines;
        const QDeadlineTimer deadline(60000);
        while (installer->state() != QProcess::NotRunning && !deadline.hasExpired()) {
            installer->waitForReadyRead(100);
            while (installer->canReadLine()) {
                lines.append(installer->readLine().trimmed());
                if (lines.constLast().startsWith("START ")) {
                    QFile result(resultFile);
                    QVERIFY(result.open(QIODevice::WriteOnly) && result.write("0") == 1);
                }
            }
        }
        lines += installer->readAll().trimmed().split('\n');
        impersonator->kill();
        impersonator->waitForFinished(5000);
        const QByteArray seen = impersonator->readAllStandardOutput();
        const QByteArray told = lines.join('\n') + "\n" + installer->readAllStandardError().right(3000);
        QVERIFY2(!seen.contains("SPOKEN") && !seen.contains("ASKED"), seen + "\n" + told);
        QVERIFY2(!told.contains("START ") && !told.contains("REASON ") && !told.contains("REFUSED "), told);
        QVERIFY2(told.contains("RESULT "), told);
    }

    // The start refused by the administrator-start layer: the install answers 4000
    // saying what failed; without a privilege tool, saying that pkexec is missing. The
    // program handed to the privilege tool is judged like every program root runs: one
    // in a folder that others can change is refused before the starter is called, naming
    // the folder and saying what to do.
    void refusedStart_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("program"); // a copy of this program in a folder of that mode; empty: itself
        QTest::addColumn<QByteArray>("error");
        QTest::newRow("refused") << "refuse" << ""
                                 << "4000 Cannot install to \"" + lockedFolder("locked-refuse").toUtf8()
                + "\" with administrator rights: elevation was not granted";
        QTest::newRow("no pkexec") << "no tool" << ""
                                   << "4000 Administrator rights are required to install to \"" + lockedFolder("locked-no tool").toUtf8()
                + "\", but pkexec, which asks for them, is not installed";
        const QString team = IsolatedEnvironment::current().root() + "/team";
        QTest::newRow("installer in a team folder 2775") << "forward" << team
            << "4000 Cannot install to \"" + lockedFolder("locked-forward").toUtf8() + "\" with administrator rights: \""
                + team.toUtf8() + "\" is writable by other accounts, so the installer \"" + team.toUtf8()
                + "/installer\" is not run with administrator rights; move the installer to a folder only you and "
                  "the administrator can change";
    }

    void refusedStart()
    {
        QFETCH(QString, start);
        QFETCH(QString, program);
        QFETCH(QByteArray, error);
        QString installer = nobodyProgram();
        if (!program.isEmpty()) {
            QVERIFY(makeFolderOf(program, 0, 02775, 4243));
            installer = program + "/installer";
            QVERIFY(QFile::copy(nobodyProgram(), installer));
            QVERIFY(::chown(QFile::encodeName(installer).constData(), NobodyUid, NobodyUid) == 0);
        }
        const QString root = lockedFolder("locked-" + start);
        const RoadRun run = runRoadChild(
            QJsonObject{{"root", root},
                        {"start", start},
                        {"program", program.isEmpty() ? QString() : installer},
                        {"packages", QJsonArray{payloadPackage("alpha", QJsonObject{{"a.txt", QJsonArray{"a", 0644}}})}}},
            false);
        QCOMPARE(run.taking("ERROR "), QList<QByteArray>{error});
        QVERIFY(run.err.contains("Elevation failed: cannot start elevated server from " + installer.toUtf8()));
        QVERIFY(run.starts.isEmpty());
        QVERIFY(QDir(root).isEmpty());
    }

    // A stop during an elevated program ends the program and everything it started in
    // the privileged server, also a child that ignores SIGTERM and outlives its parent,
    // within the stop's grace and a second.
    void stopEndsTheElevatedProgramGroup()
    {
        const QString folder = IsolatedEnvironment::current().root() + "/elevated-stop";
        QVERIFY(QDir().mkpath(folder));
        const QString pids = folder + "/pids";
        const QString program = "( trap '' TERM; exec sleep 300 ) & echo \"$$ $!\" > " + pids + "; exec sleep 120";
        const QJsonArray packages{payloadPackage("stopped", QJsonObject{{"s.txt", QJsonArray{"s", 0644}}},
                                                 QJsonArray{execDirective("/bin/sh", {"-c", program}, true)})};
        const RoadRun run = runRoadChild(QJsonObject{{"packages", packages}, {"stopWhen", pids}}, true);
        const QList<QByteArray> left = readFile(pids).simplified().split(' ');
        for (const QByteArray &pid : left) {
            if (pid.toInt() > 0 && !processGone(pid.toInt()))
                ::kill(pid_t(pid.toInt()), SIGKILL);
        }
        QCOMPARE(run.starts.size(), 1);
        const QList<QByteArray> stopped = run.taking("STOPPED ");
        QVERIFY2(stopped.size() == 1 && stopped.first().endsWith(" gone"), qPrintable(describe(run)));
        QCOMPARE(left.size(), 2);
    }

    // One package with Extract, Replace and Execute run elevated and locally: the same
    // tree, root's against the user's; a failing program fails both alike.
    void elevatedAndLocalAgree_data()
    {
        QTest::addColumn<bool>("failing");
        QTest::newRow("succeeds") << false;
        QTest::newRow("program fails") << true;
    }

    void elevatedAndLocalAgree()
    {
        QFETCH(bool, failing);
        const QString lockedRoot = lockedFolder(failing ? "locked-fails" : "locked-agrees");
        const QJsonArray packages = allOperationsPackage(failing);
        const RoadRun elevated = runRoadChild(QJsonObject{{"root", lockedRoot}, {"packages", packages}}, true);
        const RoadRun local = runRoadChild(QJsonObject{{"packages", packages}}, true);
        QCOMPARE(elevated.starts.size(), 1);
        QCOMPARE(local.starts.size(), 0);

        const auto outcome = [](const RoadRun &run) {
            QList<QByteArray> ends = run.taking("ERROR ");
            for (QByteArray &end : ends)
                end.replace(run.root.toUtf8(), "<root>");
            return ends;
        };
        QCOMPARE(outcome(elevated), outcome(local));
        QCOMPARE(outcome(local).isEmpty(), !failing);
        if (!failing) {
            QVERIFY2(elevated.taking("RESULT ").size() == 1, qPrintable(describe(elevated)));
            QCOMPARE(readFile(lockedRoot + "/tree/etc/app.conf"), QByteArray("name=road\n"));
        }
        const QStringList elevatedTree = treeListing(lockedRoot + "/tree", false);
        QVERIFY(elevatedTree.size() >= 7);
        QCOMPARE(elevatedTree, treeListing(local.root + "/tree", false));
        for (const QString &line : treeListing(lockedRoot + "/tree"))
            QVERIFY2(line.contains(" uid=0 "), qPrintable(line));
        for (const QString &line : treeListing(local.root + "/tree"))
            QVERIFY2(line.contains(QStringLiteral(" uid=%1 ").arg(NobodyUid)), qPrintable(line));
    }
};

INSTORA_TEST_MAIN(tst_ElevationRoad, {QStringLiteral("road"), runRoad},
                  {QStringLiteral("impersonate"), runImpersonator})
#include "tst_elevationroad.moc"
