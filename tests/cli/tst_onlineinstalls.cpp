// Online installs as their users run them: "orvocli install" in several processes at once
// against one stand-alone service and the fake package server, each client into a folder
// of its own; a large archive in the service's bounded memory; an archive larger than its
// package declared; an interruption during a package program and during a long
// extraction; a server that closes the connection every few megabytes.

#include "clisandbox.h"
#include "fakepackageserver.h"
#include "packageformat/ipackage.h"
#include "packageformat/localdeviceinfo.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <memory>

#include <signal.h>

using namespace Instora;
using namespace Instora::Test;

namespace {

const QByteArray InstallPath = "/api/v1/packages/install";
const QByteArray DownloadPath = "/api/v1/packages/download";

QString sha512Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex());
}

QByteArray noise(qint64 size, quint32 seed)
{
    QByteArray bytes(size + 3, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    bytes.truncate(size);
    return bytes;
}

// A tar archive (by bsdtar, in this order) of the given files, each name relative to the
// archive's root; empty when it cannot be made.
QByteArray makeTar(const QString &scratch, const QList<QPair<QString, QByteArray>> &files)
{
    const QString source = scratch + QStringLiteral("/src");
    QDir(source).removeRecursively();
    QStringList names;
    for (const auto &[name, bytes] : files) {
        const QString path = source + QLatin1Char('/') + name;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return {};
        names.append(name);
    }
    QFile list(scratch + QStringLiteral("/list"));
    if (!list.open(QIODevice::WriteOnly) || list.write(names.join(QLatin1Char('\n')).toUtf8() + '\n') < 0)
        return {};
    list.close();
    const QString archive = scratch + QStringLiteral("/a.tar");
    QProcess bsdtar;
    bsdtar.start(QStringLiteral("bsdtar"), {"-cf", archive, "-C", source, "-T", list.fileName()});
    if (!bsdtar.waitForFinished(120000) || bsdtar.exitCode() != 0)
        return {};
    const QByteArray bytes = readFile(archive);
    QFile::remove(archive);
    QDir(source).removeRecursively();
    return bytes;
}

// A value of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); -1 when it cannot be read.
qint64 statusKiB(qint64 pid, const QByteArray &key)
{
    const QByteArray status = readFile(QStringLiteral("/proc/%1/status").arg(pid));
    for (const QByteArray &line : status.split('\n')) {
        if (line.startsWith(key + ':'))
            return line.mid(key.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// How the journal records root: "finished", "unfinished" or "none".
QString journalState(const Sandbox &sandbox, const QString &root)
{
    Storage::LocalDeviceInfo journal;
    journal.setFileName(sandbox.data() + QStringLiteral("/OrvoCompany/installationJournal.json"));
    for (PackageFormat::IPackage *product : journal.installedProducts()) {
        if (QDir::cleanPath(product->installPath()) == root)
            return journal.isUnfinished(product) ? QStringLiteral("unfinished") : QStringLiteral("finished");
    }
    return QStringLiteral("none");
}

struct Package
{
    Package() = default;
    Package(const QByteArray &bytes, const QString &name) : archive(bytes), file(name) { }

    QByteArray archive;
    QString file;              // the archive's file name
    QStringList depends;
    QJsonArray exec;           // install directives' programs
    qint64 declaredSize = -1;  // -1: the archive's own size
    qint64 cutEvery = 0;       // the server closes every connection after this many body bytes
};

// The package server of a small catalogue: the install endpoint answers the packages a
// request names with everything they depend on (after delayMs), the download endpoint
// names every archive, and the archives are served with ranges.
class Catalogue
{
public:
    bool start()
    {
        if (!server.start())
            return false;
        auto canned = server.http().deferredHandler;
        server.http().deferredHandler = [this, canned](const HttpRequest &request, const HttpTestServer::Reply &reply) {
            const QByteArray path = FakePackageServer::pathOf(request);
            if (path == InstallPath) {
                answer(reply, QJsonObject{{"packages", resolve(request.body)}}, installDelayMs);
                return;
            }
            if (path == DownloadPath) {
                QJsonArray urls;
                for (auto it = packages.cbegin(); it != packages.cend(); ++it) {
                    urls.append(QJsonObject{{"packageId", it.key()},
                                            {"packageVersion", "1.0.0"},
                                            {"url", server.baseUrl() + "/archives/" + it->file}});
                }
                answer(reply, QJsonObject{{"urls", urls}}, 0);
                return;
            }
            canned(request, reply);
        };
        return true;
    }

    void add(const QString &id, const Package &package)
    {
        packages.insert(id, package);
        server.serveRangedArchive("/archives/" + package.file.toUtf8(), package.archive, package.cutEvery);
    }

    QList<HttpRequest> archiveRequests(const QString &id) const
    {
        return server.requestsTo("GET", "/archives/" + packages.value(id).file.toUtf8());
    }

    FakePackageServer server;
    QHash<QString, Package> packages;
    int installDelayMs = 0;

private:
    static void answer(const HttpTestServer::Reply &reply, const QJsonObject &body, int delayMs)
    {
        HttpResponse response;
        response.headers = {{"Content-Type", "application/json"}};
        response.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
        response.delayMs = delayMs;
        reply.send(response);
    }

    QJsonArray resolve(const QByteArray &body) const
    {
        QStringList wanted;
        for (const QJsonValue &entry : QJsonDocument::fromJson(body).object().value("packages").toArray())
            wanted.append(entry.toObject().value("packageId").toString());
        QStringList all;
        while (!wanted.isEmpty()) {
            const QString id = wanted.takeFirst();
            if (all.contains(id) || !packages.contains(id))
                continue;
            all.append(id);
            wanted.append(packages.value(id).depends);
        }
        QJsonArray result;
        for (const QString &id : std::as_const(all)) {
            const Package &package = packages[id];
            QJsonArray depends;
            for (const QString &dependency : package.depends)
                depends.append(QJsonObject{{"id", dependency}, {"version", ">=1.0.0"}});
            QJsonObject directives{{"install_dir", "@INSTALL_ROOT@/" + id}};
            if (!package.exec.isEmpty())
                directives.insert("operations", QJsonObject{{"exec", package.exec}});
            result.append(QJsonObject{
                {"packageId", id},
                {"packageVersion", "1.0.0"},
                {"packageName", id},
                {"filename", package.file},
                {"compressedSize", package.declaredSize >= 0 ? package.declaredSize : package.archive.size()},
                {"sha512", sha512Hex(package.archive)},
                {"manifest", QJsonObject{{"depends", depends}, {"install_directives", directives}}}});
        }
        return result;
    }
};

// The stand-alone service of a sandbox, started by the test and ended at the end.
class Service
{
public:
    Service(const Sandbox &sandbox, const Catalogue &catalogue, const QString &asanOptions = QString())
    {
        sandbox.setShared(QStringLiteral("telemetry"), QStringLiteral("false"));
        // Ended by the test; a loaded machine may take a while between the clients.
        sandbox.setShared(QStringLiteral("idleShutdownTimeoutSecs"), QStringLiteral("600"));
        QProcessEnvironment environment = sandbox.environment();
        environment.insert(QStringLiteral("TAV_SERVICE_URL"), catalogue.server.baseUrl());
        if (!asanOptions.isEmpty()) {
            const QString inherited = environment.value(QStringLiteral("ASAN_OPTIONS"));
            environment.insert(QStringLiteral("ASAN_OPTIONS"),
                               inherited.isEmpty() ? asanOptions : inherited + QLatin1Char(':') + asanOptions);
        }
        m_process.setProcessEnvironment(environment);
        m_process.setWorkingDirectory(sandbox.home());
        m_process.start(ServiceProgram, {});
        m_started = m_process.waitForStarted(10000)
            && spinUntil([&] { return QFileInfo::exists(sandbox.socket()); }, 30000);
    }
    ~Service()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(m_process.processId()), SIGTERM);
        if (!m_process.waitForFinished(30000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    bool started() const { return m_started; }
    qint64 pid() const { return m_process.processId(); }
    // Ends the service; what it wrote to standard error.
    QByteArray stop()
    {
        ::kill(pid_t(m_process.processId()), SIGTERM);
        m_process.waitForFinished(30000);
        return m_process.readAllStandardError();
    }

private:
    QProcess m_process;
    bool m_started = false;
};

// An orvocli run started now; waited for by finish().
class Client
{
public:
    Client(const Sandbox &sandbox, const QStringList &args)
    {
        m_process.setProcessEnvironment(sandbox.environment());
        m_process.setWorkingDirectory(sandbox.home());
        m_process.start(Orvocli, args);
        m_process.closeWriteChannel();
    }
    ~Client()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    bool running() const { return m_process.state() != QProcess::NotRunning; }
    qint64 pid() const { return m_process.processId(); }
    bool finish(int timeoutMs)
    {
        if (!spinUntil([this] { return !running(); }, timeoutMs))
            return false;
        m_err += m_process.readAllStandardError();
        return true;
    }
    int exitCode() const { return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1; }
    QByteArray err() const { return m_err; }
    QStringList messages() const { return cliMessages(m_err); }

private:
    QProcess m_process;
    QByteArray m_err;
};

} // namespace

class tst_OnlineInstalls : public QObject
{
    Q_OBJECT

private slots:
    void concurrentClients_data();
    void concurrentClients();
    void largeArchiveInBoundedMemory();
    void archiveLargerThanDeclared();
    void interruptedInstall_data();
    void interruptedInstall();
    void serverClosingEarly();
    void unsavableSettingsStillInstallIntoTheNamedFolder();
    void serviceWarningsReachItsLog();
    void installsLeaveNoZombie();
};

// Clients install at once, each its own package (and the one they all depend on) into a
// folder of its own: each folder holds exactly its packages, each client names its own
// folder, the journal records every root as finished. The package server answers each
// install request late, as a busy one does, so the clients' requests overlap.
void tst_OnlineInstalls::concurrentClients_data()
{
    QTest::addColumn<int>("clients");
    QTest::newRow("two") << 2;
    QTest::newRow("ten") << 10;
}

void tst_OnlineInstalls::concurrentClients()
{
    QFETCH(int, clients);
    Sandbox sandbox;
    Catalogue catalogue;
    QVERIFY(catalogue.start());
    catalogue.installDelayMs = 300;
    catalogue.add(QStringLiteral("common"),
                  Package(makeTar(sandbox.tmp(), {{"common.txt", "common"}}), QStringLiteral("common.tar")));
    QStringList folders;
    for (int i = 1; i <= clients; ++i) {
        const QString id = QStringLiteral("p%1").arg(i);
        Package package{makeTar(sandbox.tmp(), {{id + ".txt", id.toUtf8()}}), id + QStringLiteral(".tar")};
        package.depends = {QStringLiteral("common")};
        QVERIFY(!package.archive.isEmpty());
        catalogue.add(id, package);
        folders.append(sandbox.home() + QStringLiteral("/client-%1").arg(i, 2, 10, QLatin1Char('0')));
    }
    Service service(sandbox, catalogue);
    QVERIFY(service.started());

    std::vector<std::unique_ptr<Client>> runs;
    for (int i = 1; i <= clients; ++i) {
        runs.push_back(std::make_unique<Client>(
            sandbox, QStringList{QStringLiteral("install"), QStringLiteral("p%1").arg(i),
                                 QStringLiteral("--install-folder"), folders.at(i - 1)}));
    }
    for (int i = 0; i < clients; ++i) {
        Client &run = *runs[size_t(i)];
        QVERIFY2(run.finish(240000), qPrintable(folders.at(i)));
        const QString id = QStringLiteral("p%1").arg(i + 1);
        QVERIFY2(run.exitCode() == 0, run.err().constData());
        QVERIFY2(run.messages().contains(QStringLiteral("INFO Packages installed successfully to ") + folders.at(i)),
                 run.err().constData());
        for (int other = 0; other < clients; ++other)
            QVERIFY2(other == i || !run.err().contains(folders.at(other).toUtf8()), run.err().constData());
        QCOMPARE(filesBelow(folders.at(i)), (QStringList{"common/common.txt", id + "/" + id + ".txt"}));
        QCOMPARE(journalState(sandbox, folders.at(i)), QStringLiteral("finished"));
    }
}

// A 200 MiB archive goes through the service's memory a few megabytes at a time: its
// peak resident size stays well below the archive's size. (Under AddressSanitizer the
// service keeps only a small quarantine of freed memory, as a plain build keeps none.)
void tst_OnlineInstalls::largeArchiveInBoundedMemory()
{
    constexpr qint64 ArchiveMiB = 200;
    constexpr qint64 BoundMiB = 64;
    Sandbox sandbox;
    Catalogue catalogue;
    QVERIFY(catalogue.start());
    catalogue.add(QStringLiteral("big"), Package(makeTar(sandbox.tmp(), {{"big.bin", noise(ArchiveMiB * 1024 * 1024, 5)}}),
                                                 QStringLiteral("big.tar")));
    QVERIFY(catalogue.packages.value("big").archive.size() > ArchiveMiB * 1024 * 1024);
    Service service(sandbox, catalogue, QStringLiteral("quarantine_size_mb=8:thread_local_quarantine_size_kb=256"));
    QVERIFY(service.started());
    // What the service holds once it has answered a first client.
    Client first(sandbox, {QStringLiteral("telemetry-status")});
    QVERIFY(first.finish(60000));
    const qint64 before = statusKiB(service.pid(), "VmHWM");
    QVERIFY(before > 0);

    const QString folder = sandbox.home() + QStringLiteral("/big");
    Client run(sandbox, {QStringLiteral("install"), QStringLiteral("big"), QStringLiteral("--install-folder"), folder});
    QVERIFY(run.finish(600000));
    QVERIFY2(run.exitCode() == 0, run.err().constData());
    QCOMPARE(QFileInfo(folder + QStringLiteral("/big/big.bin")).size(), ArchiveMiB * 1024 * 1024);
    const qint64 peak = statusKiB(service.pid(), "VmHWM");
    qInfo("The service's peak resident size: %lld KiB, %lld KiB before the install", peak, before);
    QVERIFY2(peak - before < BoundMiB * 1024,
             qPrintable(QStringLiteral("peak %1 KiB, %2 KiB before").arg(peak).arg(before)));
}

// A package declared at 5 KB whose archive is 16 MiB: one request, stopped at the
// declared size, an error that names the package, nothing larger left in the cache.
void tst_OnlineInstalls::archiveLargerThanDeclared()
{
    Sandbox sandbox;
    Catalogue catalogue;
    QVERIFY(catalogue.start());
    Package liar{makeTar(sandbox.tmp(), {{"liar.bin", noise(16 * 1024 * 1024, 3)}}), QStringLiteral("liar.tar")};
    liar.declaredSize = 5120;
    catalogue.add(QStringLiteral("liar"), liar);
    Service service(sandbox, catalogue);
    QVERIFY(service.started());

    const QString folder = sandbox.home() + QStringLiteral("/liar");
    Client run(sandbox, {QStringLiteral("install"), QStringLiteral("liar"), QStringLiteral("--install-folder"), folder});
    QVERIFY(run.finish(120000));
    QCOMPARE(run.exitCode(), 1);
    QVERIFY2(run.err().contains("The archive of \\\"liar@1.0.0\\\" is larger than its declared size of 5120 bytes"),
             run.err().constData());
    QCOMPARE(catalogue.archiveRequests(QStringLiteral("liar")).size(), 1);
    for (const QString &file : filesBelow(sandbox.home() + QStringLiteral("/cache")))
        QVERIFY2(QFileInfo(sandbox.home() + QStringLiteral("/cache/") + file).size() <= 5120, qPrintable(file));
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/liar/liar.bin")));
    // It wrote nothing into the folder, so it leaves no record of an installation.
    QCOMPARE(journalState(sandbox, folder), QStringLiteral("none"));
}

// Ctrl-C while a package's program runs, and while a long archive is being extracted:
// the service stops the run at its next safe point (the program and what it started
// are ended, the extraction ends between two entries), the journal does not record the
// installation as finished and the client says "Cancelled." with exit code 1 once the
// service has reported the end. An extraction that completed before the cancellation
// reached it is reported as completed, with exit code 0. The folder is free again at
// once: the same install right after goes through.
void tst_OnlineInstalls::interruptedInstall_data()
{
    QTest::addColumn<QString>("step");
    QTest::newRow("package program") << QStringLiteral("program");
    QTest::newRow("extraction") << QStringLiteral("extraction");
}

void tst_OnlineInstalls::interruptedInstall()
{
    QFETCH(QString, step);
    constexpr int Entries = 30000;
    Sandbox sandbox;
    Catalogue catalogue;
    QVERIFY(catalogue.start());
    const QString marker = sandbox.tmp() + QStringLiteral("/group");
    Package package;
    if (step == QLatin1String("program")) {
        package = Package(makeTar(sandbox.tmp(), {{"prog.txt", "prog"}}), QStringLiteral("prog.tar"));
        // The program leads its group; what it starts belongs to the group too.
        package.exec = {QJsonObject{{"order", 1},
                                    {"cmd", "/bin/sh"},
                                    {"args", QJsonArray{"-c", "sleep 300 & echo $$ > \"$0\"; wait", marker}},
                                    {"acceptedExitCodes", QJsonArray{0}},
                                    {"elevatedRights", false}}};
    } else {
        QList<QPair<QString, QByteArray>> files;
        for (int i = 0; i < Entries; ++i)
            files.append({QStringLiteral("f%1").arg(i, 5, 10, QLatin1Char('0')), QByteArray(512, 'x')});
        package = Package(makeTar(sandbox.tmp(), files), QStringLiteral("many.tar"));
    }
    QVERIFY(!package.archive.isEmpty());
    catalogue.add(QStringLiteral("work"), package);
    Service service(sandbox, catalogue);
    QVERIFY(service.started());

    const QString folder = sandbox.home() + QStringLiteral("/target");
    const QStringList install{QStringLiteral("install"), QStringLiteral("work"), QStringLiteral("--install-folder"),
                              folder};
    Client run(sandbox, install);
    const QString started = step == QLatin1String("program") ? marker : folder + QStringLiteral("/work/f00050");
    QVERIFY2(spinUntil([&] { return QFileInfo(started).size() > 0 || !run.running(); }, 120000), qPrintable(started));
    QVERIFY2(run.running(), run.err().constData());
    const qint64 group = readFile(marker).trimmed().toLongLong();
    QCOMPARE(::kill(pid_t(run.pid()), SIGINT), 0);
    QVERIFY(run.finish(120000));

    const QStringList messages = run.messages();
    if (step == QLatin1String("extraction") && run.exitCode() == 0) {
        // The last entry was written before the cancellation reached the extraction.
        QVERIFY2(messages.contains(QStringLiteral("INFO Not cancelled: it had completed before it could be stopped.")),
                 run.err().constData());
        QCOMPARE(filesBelow(folder + QStringLiteral("/work")).size(), Entries);
        QCOMPARE(journalState(sandbox, folder), QStringLiteral("finished"));
        QSKIP("The extraction completed before the cancellation reached it (reported so).");
    }
    // By the time the client has ended, the run has.
    if (step == QLatin1String("program")) {
        QVERIFY(group > 0);
        QVERIFY2(spinUntil([group] { return processGroupGone(group); }, 2000), qPrintable(QString::number(group)));
    } else {
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/work/f%1").arg(Entries - 1, 5, 10, QLatin1Char('0'))));
    }
    QCOMPARE(journalState(sandbox, folder), QStringLiteral("unfinished"));
    QCOMPARE(run.exitCode(), 1);
    QVERIFY2(messages.contains(QStringLiteral("INFO Cancelled.")) && !messages.contains("INFO Done"),
             run.err().constData());
    QVERIFY2(std::any_of(messages.cbegin(), messages.cend(),
                         [](const QString &line) { return line.startsWith("INFO Stopping at the next safe point"); }),
             run.err().constData());

    // Nothing holds the folder: the same install again, its program now a quick one.
    if (step == QLatin1String("program")) {
        catalogue.packages[QStringLiteral("work")].exec = {QJsonObject{
            {"order", 1}, {"cmd", "/bin/true"}, {"args", QJsonArray{}}, {"acceptedExitCodes", QJsonArray{0}}}};
        Client again(sandbox, install);
        QVERIFY(again.finish(120000));
        QVERIFY2(again.exitCode() == 0, again.err().constData());
        QCOMPARE(journalState(sandbox, folder), QStringLiteral("finished"));
    }
}

// A server that closes the connection after every 4 MiB: the rest is asked for with a
// range a second later each time, so 16 MiB arrive in seconds (the stall watchdog would
// take 30 s for every cut).
void tst_OnlineInstalls::serverClosingEarly()
{
    constexpr qint64 Cut = 4 * 1024 * 1024;
    Sandbox sandbox;
    Catalogue catalogue;
    QVERIFY(catalogue.start());
    const QByteArray content = noise(16 * 1024 * 1024, 11);
    Package package{makeTar(sandbox.tmp(), {{"cut.bin", content}}), QStringLiteral("cut.tar")};
    package.cutEvery = Cut;
    catalogue.add(QStringLiteral("cut"), package);
    Service service(sandbox, catalogue);
    QVERIFY(service.started());

    const QString folder = sandbox.home() + QStringLiteral("/cut");
    Client run(sandbox, {QStringLiteral("install"), QStringLiteral("cut"), QStringLiteral("--install-folder"), folder});
    // Well below the 30 s the watchdog would wait before each of the four resumes.
    QVERIFY2(run.finish(60000), "the transfer did not complete within 60 s");
    QVERIFY2(run.exitCode() == 0, run.err().constData());
    QCOMPARE(readFile(folder + QStringLiteral("/cut/cut.bin")), content);
    const QList<HttpRequest> requests = catalogue.archiveRequests(QStringLiteral("cut"));
    const qint64 size = package.archive.size();
    QCOMPARE(requests.size(), int((size + Cut - 1) / Cut));
    QVERIFY(!requests.first().headers.contains("range"));
    for (int i = 1; i < requests.size(); ++i)
        QCOMPARE(requests.at(i).headers.value("range"), "bytes=" + QByteArray::number(i * Cut) + "-");
}

// The settings file cannot be saved (a folder took its place after the service read it):
// "install --install-folder" says the folder is not remembered, and installs into it.
void tst_OnlineInstalls::unsavableSettingsStillInstallIntoTheNamedFolder()
{
    Sandbox sandbox;
    Catalogue catalogue;
    QVERIFY(catalogue.start());
    catalogue.add(QStringLiteral("one"), Package(makeTar(sandbox.tmp(), {{"one.txt", "one"}}), QStringLiteral("one.tar")));
    Service service(sandbox, catalogue);
    QVERIFY(service.started());
    QVERIFY(QFile::remove(sandbox.sharedSettings()));
    QVERIFY(QDir().mkpath(sandbox.sharedSettings()));

    const QString folder = sandbox.home() + QStringLiteral("/named");
    Client run(sandbox, {QStringLiteral("install"), QStringLiteral("one"), QStringLiteral("--install-folder"), folder});
    QVERIFY(run.finish(120000));
    QVERIFY2(run.exitCode() == 0, run.err().constData());
    QVERIFY2(run.messages().contains(QStringLiteral("INFO Packages installed successfully to ") + folder),
             run.err().constData());
    QVERIFY2(run.err().contains("Cannot remember the installation folder for later runs: \"Cannot save the settings: "),
             run.err().constData());
    QCOMPARE(filesBelow(folder), QStringList{"one/one.txt"});
    QVERIFY(QFileInfo(sandbox.sharedSettings()).isDir());
}

// The stand-alone service's warnings pass its built-in logging rules: a stored folder it
// will not install into is said on its console and in its log file.
void tst_OnlineInstalls::serviceWarningsReachItsLog()
{
    Sandbox sandbox;
    Catalogue catalogue;
    QVERIFY(catalogue.start());
    const QString foreign = sandbox.home() + QStringLiteral("/foreign");
    QVERIFY(QDir().mkpath(foreign));
    QFile mine(foreign + QStringLiteral("/mine.txt"));
    QVERIFY(mine.open(QIODevice::WriteOnly) && mine.write("mine") == 4);
    mine.close();
    sandbox.setShared(QStringLiteral("installationPath"), foreign);
    Service service(sandbox, catalogue);
    QVERIFY(service.started());
    const QByteArray err = service.stop();
    const QByteArray line = "[WARN] [orvo.installer.service] Configured installation path cannot be used: "
                            "Installation path is not empty and does not contain a known installation: "
        + foreign.toUtf8();
    QVERIFY2(err.contains(line), err.constData());
    QStringList logs;
    QDirIterator it(sandbox.data(), {QStringLiteral("service.log")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        logs.append(it.next());
    QCOMPARE(logs.size(), 1);
    QVERIFY2(readFile(logs.first()).contains(line), readFile(logs.first()).constData());
}

INSTORA_TEST_MAIN(tst_OnlineInstalls)
#include "tst_onlineinstalls.moc"

// Twenty installs through one stand-alone service, each package's program leaving a child
// and an orphaned grandchild that end soon after it: once they have, nothing below the
// service is a zombie.
void tst_OnlineInstalls::installsLeaveNoZombie()
{
    constexpr int Installs = 20;
    constexpr int AtOnce = 5;
    Sandbox sandbox;
    Catalogue catalogue;
    QVERIFY(catalogue.start());
    const QString started = sandbox.tmp() + QStringLiteral("/started");
    for (int i = 1; i <= Installs; ++i) {
        const QString id = QStringLiteral("z%1").arg(i);
        Package package{makeTar(sandbox.tmp(), {{id + ".txt", id.toUtf8()}}), id + QStringLiteral(".tar")};
        QVERIFY(!package.archive.isEmpty());
        package.exec = {QJsonObject{{"order", 1},
                                    {"cmd", "/bin/sh"},
                                    {"args", QJsonArray{"-c", "sleep 0.5 & (sleep 0.5 &); echo $! >> \"$0\"", started}},
                                    {"acceptedExitCodes", QJsonArray{0}},
                                    {"elevatedRights", false}}};
        catalogue.add(id, package);
    }
    Service service(sandbox, catalogue);
    QVERIFY(service.started());

    for (int first = 1; first <= Installs; first += AtOnce) {
        std::vector<std::unique_ptr<Client>> runs;
        for (int i = first; i < first + AtOnce; ++i) {
            runs.push_back(std::make_unique<Client>(
                sandbox, QStringList{QStringLiteral("install"), QStringLiteral("z%1").arg(i),
                                     QStringLiteral("--install-folder"), sandbox.home() + QStringLiteral("/z%1").arg(i)}));
        }
        for (const std::unique_ptr<Client> &run : runs) {
            QVERIFY(run->finish(240000));
            QVERIFY2(run->exitCode() == 0, run->err().constData());
        }
    }
    QCOMPARE(readFile(started).count('\n'), qsizetype(Installs));
    // What the programs left has ended by now, and whoever adopted it has reaped it.
    for (const QByteArray &line : readFile(started).split('\n')) {
        if (const qint64 pid = line.toLongLong(); pid > 0)
            QVERIFY(spinUntil([pid] { return processGone(pid); }, 20000));
    }
    QList<qint64> zombies;
    QVERIFY2(spinUntil([&] { return (zombies = zombiesBelow(service.pid())).isEmpty(); }, 5000),
             qPrintable(QStringLiteral("%1 zombies below the service").arg(zombies.size())));
}
