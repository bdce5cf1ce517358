// Extraction and creation in the privileged server: the server runs as root, the
// service side as uid 65534 in a child process, and archives made here with bsdtar and
// 7z are extracted into folders only root may write to.

#include "../archive/archivetestutil.h"
#include "archive/archivefactory.h"
#include "archive/extractworker.h"
#include "archive/libarchivewrapper_p.h"
#include "core/logging.h"
#include "binaryformat/binaryformatenginehandler.h"
#include "privilege/elevationscope.h"
#include "privilege/remoteclient.h"
#include "privilege/remotefileenginehandler.h"
#include "service/elevatedserver.h"
#include "servertesthelpers.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QThread>

#include <csignal>
#include <fcntl.h>

using namespace Instora;
using namespace Instora::Test;
using namespace ArchiveTest;

namespace {

const QString Key = QStringLiteral("archive-key");

// The server role of this executable, with the worker's wait for the service's answers
// taken from the environment.
int archiveServerEntry(int argc, char **argv)
{
    const int waitMs = qEnvironmentVariableIntValue("INSTORA_TEST_ARCHIVE_WAIT_MS");
    if (waitMs > 0)
        Archive::ExtractWorker::setAnswerTimeoutMsForTesting(waitMs);
    return Service::runElevatedServer(argc, argv, 1);
}
const RawEntry s_serverEntry("--start-server", archiveServerEntry);

// ---- the service side (uid 65534) ------------------------------------------------------

void connectToServer(const QString &socket)
{
    using namespace PrivilegeManager;
    RemoteClient::instance()->init(socket, Key, Constants::Mode::Debug, Constants::StartAs::CurrentUser);
    RemoteClient::instance()->setServerRunning(true);
}

void report(bool ok, const QString &error)
{
    printLine("RESULT " + QByteArray(ok ? "1 " : "0 ") + error.toUtf8());
}

// Child: args = socket, archive, target. Extracts as an install does, through the
// archive factory, inside a scope, with file work routed to the server.
int runOwnRights(const QStringList &args)
{
    connectToServer(args.value(0));
    // Logging is set up before any scope opens, as at the program's start.
    qCDebug(lcService) << "extracting" << args.value(1);
    Service::installRemoteFileEngineHandler();
    PrivilegeManager::ElevationScope scope;
    std::unique_ptr<Archive::AbstractArchive> archive(Archive::ArchiveFactory::instance().create(args.value(1)));
    if (!archive || !archive->open(QIODevice::ReadOnly)) {
        printLine("OPEN FAILED " + (archive ? archive->errorString().toUtf8() : QByteArray()));
        return 0;
    }
    const bool ok = archive->extract(args.value(2));
    report(ok, archive->errorString());
    return 0;
}

// The descriptor of this process that has the file open.
int descriptorOf(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &name : fds.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        if (QFile::symLinkTarget(fds.filePath(name)) == canonical)
            return name.toInt();
    }
    return -1;
}

// Child: socket, scenario, archive, target[, extra]. Extracts inside an elevation scope
// and prints every announcement and the outcome.
int runExtract(const QStringList &args)
{
    const QString socket = args.value(0);
    const QString scenario = args.value(1);
    QString archivePath = args.value(2);
    const QString target = args.value(3);
    const QString extra = args.value(4);
    connectToServer(socket);
    PrivilegeManager::ElevationScope scope;

    if (scenario == QLatin1String("payload")) {
        // extra: "start,length": the archive is a segment of the payload file.
        BinaryFormat::ResourceCollection collection(QByteArray("com.example.pkg"));
        auto resource = QSharedPointer<BinaryFormat::Resource>::create(
            archivePath, Core::Range<qint64>::fromStartAndLength(extra.section(',', 0, 0).toLongLong(),
                                                                extra.section(',', 1, 1).toLongLong()));
        resource->setName("pkg.tar.zst");
        collection.appendResource(resource);
        BinaryFormat::BinaryFormatEngineHandler::instance()->registerResources({collection});
        archivePath = QStringLiteral("installer://com.example.pkg/pkg.tar.zst");
    }

    Archive::LibArchiveWrapperPrivate archive(archivePath);
    if (!archive.archive.open(QIODevice::ReadOnly)) {
        printLine("OPEN FAILED " + archive.archive.errorString().toUtf8());
        return 1;
    }
    if (scenario == QLatin1String("removed") && !QFile::remove(archivePath))
        return 2;

    if (scenario == QLatin1String("replace")) {
        // extra: the one file the service gives up.
        archive.archive.setReplaceableFileCheck([extra](const QString &path) {
            printLine("ASKED " + path.toUtf8());
            return path == extra;
        });
    }

    bool first = true;
    QObject::connect(&archive, &Archive::LibArchiveWrapperPrivate::currentEntryChanged,
                     [&](const QString &path) {
                         printLine("ENTRY " + path.toUtf8());
                         if (!first || !path.startsWith(target + QLatin1Char('/')))
                             return;
                         first = false;
                         if (scenario == QLatin1String("readfail")) {
                             // From now on every read of the archive file fails (a
                             // descriptor open for writing only), while its size and
                             // position still say there is more to read.
                             const int fd = descriptorOf(archivePath);
                             const int broken = ::open(QFile::encodeName(extra).constData(),
                                                       O_WRONLY | O_CLOEXEC);
                             if (fd < 0 || broken < 0 || ::dup2(broken, fd) < 0)
                                 printLine("INJECTION FAILED");
                             ::close(broken);
                         } else if (scenario == QLatin1String("stall")) {
                             QThread::msleep(extra.toULong());
                         } else if (scenario == QLatin1String("kill") || scenario == QLatin1String("pause")) {
                             // Meanwhile the server waits for the archive's next block.
                             printLine(scenario == QLatin1String("kill") ? "KILL" : "PAUSED");
                             QThread::msleep(3000);
                         } else if (scenario == QLatin1String("cancel")) {
                             archive.cancel();
                         }
                     });
    QObject::connect(&archive, &Archive::LibArchiveWrapperPrivate::completedChanged,
                     [](quint64 done, quint64 total) {
                         printLine(QByteArray("COMPLETED ") + QByteArray::number(done) + '/'
                                   + QByteArray::number(total));
                     });

    QElapsedTimer timer;
    timer.start();
    const bool ok = archive.extract(target, scenario == QLatin1String("total") ? 1000 : 0);
    printLine("AFTER " + QByteArray::number(timer.elapsed()));
    printLine("POS " + QByteArray::number(archive.archive.pos()));
    if (scenario == QLatin1String("cancel"))
        printLine("STATUS " + QByteArray::number(archive.workerStatus()));
    report(ok, archive.errorString());
    return 0;
}

// Child: socket, archive A, archive B, target. Both extract at once, each on its own
// thread and connection.
int runConcurrent(const QStringList &args)
{
    connectToServer(args.value(0));
    PrivilegeManager::ElevationScope scope;
    const PrivilegeManager::ElevationScope::Token token = PrivilegeManager::ElevationScope::currentToken();
    bool results[2] = {false, false};
    QString errors[2];
    QList<QThread *> threads;
    for (int i = 0; i < 2; ++i) {
        threads << QThread::create([&, i] {
            PrivilegeManager::ElevationScope inner(token);
            std::unique_ptr<Archive::AbstractArchive> archive(
                Archive::ArchiveFactory::instance().create(args.value(1 + i)));
            results[i] = archive->open(QIODevice::ReadOnly) && archive->extract(args.value(3));
            errors[i] = archive->errorString();
        });
        threads.last()->start();
    }
    for (QThread *thread : threads) {
        thread->wait();
        delete thread;
    }
    report(results[0] && results[1], errors[0] + QLatin1Char('|') + errors[1]);
    return 0;
}

// Child: socket, source folder, good archive, bad archive. Creation in the server.
int runCreate(const QStringList &args)
{
    connectToServer(args.value(0));
    PrivilegeManager::ElevationScope scope;
    for (int i = 2; i <= 3; ++i) {
        std::unique_ptr<Archive::AbstractArchive> archive(
            Archive::ArchiveFactory::instance().create(args.value(i)));
        const bool ok = archive->create({args.value(1)});
        report(ok, ok ? QString() : archive->errorString());
    }
    return 0;
}

// Child: socket, archive, target. Speaks the channel directly.
int runRaw(const QStringList &args)
{
    using namespace PrivilegeManager;
    connectToServer(args.value(0));
    ElevationScope scope;
    RemoteObject raw(QStringLiteral("AbstractArchive"));
    if (!raw.authorize())
        return 1;
    const auto ask = [&raw](const QString &command, auto... values) {
        raw.writeData(command, values...);
        raw.waitForWritten();
        return raw.readData<QString>(command);
    };
    // Before any "Create": even commands that expect a value get the default reply.
    printLine("BEFORE " + ask(QStringLiteral("AbstractArchive::errorString")).toUtf8() + ' '
              + ask(QStringLiteral("AbstractArchive::workerStatus")).toUtf8() + ' '
              + ask(QStringLiteral("AbstractArchive::extract"), args.value(2), qint64(0)).toUtf8());
    if (ask(Constants::Create, QStringLiteral("AbstractArchive")) != Constants::DefaultReply)
        return 2;
    printLine("UNKNOWN " + ask(QStringLiteral("AbstractArchive::bogus")).toUtf8());

    raw.callRemoteMethodDefaultReply(QStringLiteral("AbstractArchive::setFilename"), args.value(1));
    raw.writeData(QStringLiteral("AbstractArchive::open"), qint32(QIODevice::ReadOnly));
    raw.waitForWritten();
    printLine("OPEN1 " + QByteArray::number(raw.readData<bool>(QStringLiteral("open"))) + ' '
              + ask(QStringLiteral("AbstractArchive::errorString")).toUtf8());
    // An extraction that waits for data the service never sends; its requests pile up.
    raw.callRemoteMethodDefaultReply(QStringLiteral("AbstractArchive::extract"), args.value(2), qint64(0));
    QThread::msleep(300);

    printLine("CREATE " + ask(Constants::Create, QStringLiteral("AbstractArchive")).toUtf8());
    raw.writeData(QStringLiteral("GetAbstractArchiveSignals"));
    raw.waitForWritten();
    printLine("PENDING " + QByteArray::number(raw.readData<QList<QVariant>>(QStringLiteral("poll")).size()));
    raw.writeData(QStringLiteral("AbstractArchive::open"), qint32(QIODevice::ReadOnly));
    raw.waitForWritten();
    printLine("OPEN2 " + QByteArray::number(raw.readData<bool>(QStringLiteral("open"))));
    return 0;
}

QByteArray lineAfter(const QByteArray &output, const QByteArray &prefix)
{
    for (const QByteArray &line : output.split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size());
    }
    return QByteArray("<missing>");
}

// What a running child printed until it printed `marker` (or ended, or 30 s passed).
QByteArray outputUntil(QProcess &child, const QByteArray &marker)
{
    QDeadlineTimer deadline(30000);
    QByteArray out;
    while (!out.contains(marker) && !deadline.hasExpired() && child.state() == QProcess::Running) {
        child.waitForReadyRead(100);
        out += child.readAllStandardOutput();
    }
    return out;
}

QByteArray randomBytes(qint64 size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator(seed).fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// Whether every entry below the folder belongs to root.
QString notOwnedByRoot(const QString &root)
{
    for (const QString &path : treeListing(root)) {
        struct stat st {};
        if (::lstat(QFile::encodeName(root + QLatin1Char('/') + path).constData(), &st) != 0
            || st.st_uid != 0)
            return path;
    }
    return {};
}

} // namespace

class tst_RemoteArchive : public QObject
{
    Q_OBJECT

    std::unique_ptr<QProcess> m_server;
    QString m_socket;
    QString m_work;
    QString m_corpus;
    int m_count = 0;

    // A debug server of this executable, as root, for uid 65534.
    std::unique_ptr<QProcess> startServer(const QString &socket, int waitMs = 0, uint requester = NobodyUid)
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (waitMs > 0)
            env.insert(QStringLiteral("INSTORA_TEST_ARCHIVE_WAIT_MS"), QString::number(waitMs));
        process->setProcessEnvironment(env);
        process->start(QCoreApplication::applicationFilePath(),
                       {QStringLiteral("--start-server"),
                        QStringLiteral("DEBUG,%1,%2,%3").arg(socket, Key).arg(requester),
                        QStringLiteral("--no-file-log")});
        process->waitForStarted(10000);
        if (!waitForSocketOwner(socket))
            qWarning() << "server did not start:" << process->readAllStandardError();
        return process;
    }

    // A fresh folder that only root may write to.
    QString rootFolder(const QString &name)
    {
        const QString path = m_work + QStringLiteral("/%1-%2").arg(name).arg(++m_count);
        QDir().mkpath(path);
        ::chmod(QFile::encodeName(path).constData(), 0755);
        return path;
    }

    ChildResult extractAsService(const QString &scenario, const QString &archive, const QString &target,
                                 const QString &extra = QString(), const QString &socket = QString())
    {
        return runChild(QStringLiteral("extract"),
                        {socket.isEmpty() ? m_socket : socket, scenario, archive, target, extra},
                        ChildOptions::nobody());
    }

    // bsdtar's tree of the archive, for comparison.
    QString bsdtarTree(const QString &archive)
    {
        const QString expected = rootFolder(QStringLiteral("expected"));
        const ToolResult result = runTool(QStringLiteral("bsdtar"), {"-xf", archive, "-C", expected});
        if (result.exitCode != 0)
            qWarning() << result.output;
        return expected;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_work = QDir::tempPath() + QStringLiteral("/w");
        QDir().mkpath(m_work);
        m_socket = privateFolderOf(NobodyUid) + QStringLiteral("/arch");
        m_server = startServer(m_socket);
        QVERIFY(waitForSocketOwner(m_socket));

        // A tree of many small files, one that spans several blocks, links, an
        // executable and an empty folder.
        m_corpus = m_work + QStringLiteral("/corpus");
        QVERIFY(writeFile(m_corpus + "/big.bin", randomBytes(3 * 1024 * 1024 + 123, 1)));
        for (int i = 0; i < 40; ++i)
            QVERIFY(writeFile(m_corpus + QStringLiteral("/d%1/f%2.txt").arg(i % 4).arg(i),
                              QByteArray("line ").repeated(i * 10 + 1)));
        QVERIFY(writeFile(m_corpus + "/bin/tool", "#!/bin/sh\n"));
        ::chmod(QFile::encodeName(m_corpus + "/bin/tool").constData(), 0755);
        QVERIFY(QDir().mkpath(m_corpus + "/empty/folder"));
        QVERIFY(QFile::link("../big.bin", m_corpus + "/d0/link"));
    }

    // Every server ends cleanly, with nothing for the sanitizers to report.
    void cleanupTestCase()
    {
        m_server->terminate();
        QVERIFY(m_server->waitForFinished(10000));
        QVERIFY2(m_server->exitCode() == 0, m_server->readAllStandardError().right(3000));
    }

    // The server writes the tree bsdtar writes, as root, into a folder the service may
    // not write to; seeks are answered in whatever order libarchive asks; the archive
    // may be gone from disk, or be a payload resource only the service can open.
    void extractsLikeBsdtar_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("scenario");
        QTest::newRow("tar.gz") << "tar.gz" << "plain";
        QTest::newRow("tar.zst") << "tar.zst" << "plain";
        QTest::newRow("zip") << "zip" << "plain";
        QTest::newRow("7z") << "7z" << "plain";
        QTest::newRow("zip removed from disk") << "zip" << "removed";
        QTest::newRow("7z removed from disk") << "7z" << "removed";
        QTest::newRow("tar.zst payload resource") << "tar.zst" << "payload";
        QTest::newRow("tar.gz with a total") << "tar.gz" << "total";
    }

    void extractsLikeBsdtar()
    {
        QFETCH(QString, format);
        QFETCH(QString, scenario);
        // In a folder of the service's account, which may remove it.
        const QString folder = m_work + QStringLiteral("/archives-%1").arg(++m_count);
        QVERIFY(QDir().mkpath(folder));
        QString archive = folder + "/corpus." + format;
        const ToolResult packed = format == QLatin1String("7z")
            ? runTool(QStringLiteral("7z"), {"a", "-t7z", "-snl", "-mx=1", archive, "."}, m_corpus)
            : format == QLatin1String("zip")
            ? runTool(QStringLiteral("bsdtar"), {"--format", "zip", "-cf", archive, "."}, m_corpus)
            : runTool(QStringLiteral("bsdtar"), {"-a", "-cf", archive, "."}, m_corpus);
        QVERIFY2(packed.exitCode == 0, packed.output);
        const QString expected = bsdtarTree(archive);

        QString extra;
        if (scenario == QLatin1String("payload")) {
            // The archive between foreign bytes, as in an installer's payload.
            const QByteArray bytes = readFile(archive);
            QVERIFY(writeFile(folder + "/payload.bin", randomBytes(4096, 2) + bytes + randomBytes(512, 3)));
            archive = folder + "/payload.bin";
            extra = QStringLiteral("4096,%1").arg(bytes.size());
        }
        QVERIFY(::chown(QFile::encodeName(folder).constData(), NobodyUid, NobodyUid) == 0);

        const QString target = rootFolder(QStringLiteral("target")) + QStringLiteral("/new/tree");
        const ChildResult result = extractAsService(scenario, archive, target, extra);
        QVERIFY2(result.exitCode == 0 && lineAfter(result.out, "RESULT ") == "1 ",
                 result.out.right(2000) + result.err.right(2000));
        QCOMPARE(compareTrees(expected, target), QString());
        QCOMPARE(notOwnedByRoot(target), QString());
        QCOMPARE(lineAfter(result.out, "POS "), QByteArray("0"));

        // The announcements are those of a local extraction, in the same order.
        QStringList remote;
        for (const QByteArray &line : result.out.split('\n')) {
            if (line.startsWith("ENTRY ") || line.startsWith("COMPLETED "))
                remote << QString::fromUtf8(line);
        }
        const QString localTarget = rootFolder(QStringLiteral("local")) + QStringLiteral("/new/tree");
        QStringList local;
        {
            std::unique_ptr<Archive::AbstractArchive> reader(Archive::ArchiveFactory::instance().create(
                scenario == QLatin1String("payload") ? folder + "/corpus.tar.zst" : archive));
            if (scenario == QLatin1String("payload"))
                QVERIFY(writeFile(folder + "/corpus.tar.zst", readFile(archive).mid(4096, extra.section(',', 1).toInt())));
            if (scenario == QLatin1String("removed"))
                return; // nothing left to compare with
            QVERIFY(reader->open(QIODevice::ReadOnly));
            connect(reader.get(), &Archive::AbstractArchive::currentEntryChanged, this,
                    [&](const QString &path) { local << QStringLiteral("ENTRY ") + path; });
            connect(reader.get(), &Archive::AbstractArchive::completedChanged, this,
                    [&](quint64 done, quint64 total) { local << QStringLiteral("COMPLETED %1/%2").arg(done).arg(total); });
            QVERIFY(reader->extract(localTarget, scenario == QLatin1String("total") ? 1000 : 0));
        }
        local.replaceInStrings(localTarget.section('/', 0, -3), target.section('/', 0, -3));
        QCOMPARE(remote, local);
    }

    // The refusals of the local extraction, with nothing written outside the target.
    void hostileArchives_data()
    {
        QTest::addColumn<QList<Entry>>("entries");
        QTest::addColumn<QString>("refused");
        QTest::newRow("absolute path") << QList<Entry>{fileEntry("ok"), fileEntry("@JAIL@/x/evil", "evil")}
                                       << "@JAIL@/x/evil";
        QTest::newRow("dot-dot inside") << QList<Entry>{dirEntry("a"), fileEntry("a/../../x/evil", "evil")}
                                        << "a/../../x/evil";
        QTest::newRow("hard link out") << QList<Entry>{hardlinkEntry("h", "../x/keep")} << "h";
        QTest::newRow("symlink out, then through")
            << QList<Entry>{linkEntry("a", "../x"), fileEntry("a/evil", "evil")} << "a";
        QTest::newRow("folder replaced by inner symlink, written through")
            << QList<Entry>{dirEntry("d"), dirEntry("e"), linkEntry("d", "e"), fileEntry("d/evil", "evil")}
            << "d/evil";
        QTest::newRow("chained links, written through")
            << QList<Entry>{dirEntry("c"), dirEntry("a"), linkEntry("a/b", "../c"), linkEntry("up", "a/b/../.."),
                            fileEntry("up/x/evil", "evil")}
            << "up";
        QTest::newRow("link to dot, then a link through it")
            << QList<Entry>{linkEntry("self", "."), linkEntry("out.conf", "self/../x/keep")} << "out.conf";
        QTest::newRow("link through a folder that a later link replaces")
            << QList<Entry>{dirEntry("a/d"), linkEntry("out.conf", "a/d/../x/keep"), linkEntry("a/d", "..")}
            << "out.conf";
        // As the local extraction: refused, or written without root's set-ID bits and
        // file flags.
        addSpecialEntryRows();
        QTest::newRow("allowed relative symlinks")
            << QList<Entry>{dirEntry("a"), fileEntry("c", "target"), linkEntry("a/b", "../c"), linkEntry("l", "c")}
            << QString();
        QTest::newRow("allowed hard link") << QList<Entry>{fileEntry("f", "shared"), hardlinkEntry("g", "f")}
                                           << QString();
    }

    void hostileArchives()
    {
        QFETCH(QList<Entry>, entries);
        QFETCH(QString, refused);
        const QString jail = rootFolder(QStringLiteral("jail"));
        QVERIFY(writeFile(jail + "/x/keep", "original"));
        for (Entry &entry : entries) {
            entry.path.replace("@JAIL@", jail);
            entry.link.replace("@JAIL@", jail);
        }
        refused.replace("@JAIL@", jail);
        const QString archive = m_work + QStringLiteral("/hostile-%1.tar.gz").arg(++m_count);
        QVERIFY(writeArchive(archive, entries));
        const QString target = jail + "/target";

        const ChildResult result = extractAsService(QStringLiteral("plain"), archive, target);
        QVERIFY2(result.exitCode == 0, result.err.right(3000));
        const QByteArray outcome = lineAfter(result.out, "RESULT ");
        if (refused.isEmpty()) {
            QCOMPARE(outcome, QByteArray("1 "));
        } else {
            const QByteArray expected = "0 " + QStringLiteral("Cannot write entry \"%1/%2\" to disk: ")
                                                   .arg(target, refused)
                                                   .toUtf8();
            QVERIFY2(outcome.startsWith(expected), outcome + "\nexpected: " + expected);
        }
        QCOMPARE(treeListing(jail + "/x"), QStringList{"keep"});
        QCOMPARE(readFile(jail + "/x/keep"), QByteArray("original"));
        const QString leftover = privilegedLeftover(target);
        QVERIFY2(leftover.isEmpty(), qPrintable(leftover));
        if (refused.isEmpty())
            QVERIFY(QFileInfo::exists(target + "/" + entries.last().path));
        QCOMPARE(QDir(jail).entryList({"evil"}, QDir::AllEntries), QStringList());
        QCOMPARE(QDir(m_work).entryList({"evil"}, QDir::AllEntries), QStringList());
    }

    // A file that the service gives up gives way to the folder an entry needs there,
    // removed by root without a link followed; one it does not give up is named and stays.
    void fileGivesWayToAFolder()
    {
        const QString target = rootFolder(QStringLiteral("shape"));
        QVERIFY(writeFile(target + "/etc/app.conf", "old"));
        QVERIFY(writeFile(target + "/user.conf", "mine"));
        const QString archive = m_work + QStringLiteral("/shape-%1.tar.gz").arg(++m_count);
        QVERIFY(writeArchive(archive, {fileEntry("etc/app.conf/main.conf", "new")}));

        ChildResult result =
            extractAsService(QStringLiteral("replace"), archive, target, target + QStringLiteral("/etc/app.conf"));
        QVERIFY2(result.exitCode == 0, result.err.right(3000));
        QCOMPARE(lineAfter(result.out, "RESULT "), QByteArray("1 "));
        QCOMPARE(lineAfter(result.out, "ASKED "), (target + QStringLiteral("/etc/app.conf")).toUtf8());
        QCOMPARE(readFile(target + "/etc/app.conf/main.conf"), QByteArray("new"));
        QCOMPARE(notOwnedByRoot(target), QString());

        const QString other = m_work + QStringLiteral("/shape-%1.tar.gz").arg(++m_count);
        QVERIFY(writeArchive(other, {fileEntry("user.conf/x", "new")}));
        result = extractAsService(QStringLiteral("replace"), other, target, target + QStringLiteral("/etc/app.conf"));
        QVERIFY2(result.exitCode == 0, result.err.right(3000));
        const QByteArray outcome = lineAfter(result.out, "RESULT ");
        QVERIFY2(outcome.contains(QStringLiteral("\"%1/user.conf\" is a file that this package did not install")
                                      .arg(target)
                                      .toUtf8()),
                 outcome);
        QCOMPARE(readFile(target + "/user.conf"), QByteArray("mine"));
    }

    // Once the server has begun, someone renames a folder above the target and puts a
    // link to another folder in its place, one that holds the same names: the server
    // writes every entry into the folder it opened, now under the new name, and nothing
    // (nor any folder's mode or time) where the link leads.
    void ancestorRenamedDuringExtraction_data()
    {
        QTest::addColumn<QString>("below"); // the target, below the folder that is renamed
        QTest::newRow("parent renamed, a link in its place") << "target";
        QTest::newRow("grandparent renamed, a link in its place") << "mid/target";
    }

    void ancestorRenamedDuringExtraction()
    {
        QFETCH(QString, below);
        const QString jail = rootFolder(QStringLiteral("renamed"));
        const QString mirror = jail + "/x/" + below;
        QVERIFY(writeFile(mirror + "/sub/keep", "original"));
        ::chmod(QFile::encodeName(mirror + "/sub").constData(), 0700);
        const QFileInfo mirrorBefore(mirror + "/sub");
        const QStringList victimsBefore = treeListing(jail + "/x");
        const QString target = jail + "/up/" + below;
        // The first two entries fill the first block: the rest waits for the service,
        // which pauses as it hears of the first entry.
        const QString archive = m_work + QStringLiteral("/renamed-%1.tar").arg(++m_count);
        QVERIFY(writeArchive(archive, {dirEntry("sub", 0750), fileEntry("first", randomBytes(1024 * 1024 - 1024, 13)),
                                       fileEntry("sub/second", "2"), linkEntry("sub/back", "../first"),
                                       dirEntry("./", 0750), fileEntry("third", "3")}));
        std::unique_ptr<QProcess> service(startChild(QStringLiteral("extract"),
                                                     {m_socket, QStringLiteral("pause"), archive, target},
                                                     ChildOptions::nobody()));
        QVERIFY(service->waitForStarted(10000));
        QByteArray out = outputUntil(*service, "PAUSED");
        QVERIFY2(out.contains("ENTRY " + target.toUtf8() + "/sub/\nPAUSED"), out + service->readAllStandardError());
        QVERIFY(QDir(jail).rename("up", "up-moved"));
        QVERIFY(QFile::link(jail + "/x", jail + "/up"));
        QVERIFY(service->waitForFinished(30000));
        out += service->readAllStandardOutput();
        QVERIFY2(service->exitCode() == 0, service->readAllStandardError().right(3000));

        QVERIFY2(lineAfter(out, "RESULT ") == "1 ", out);
        QCOMPARE(treeListing(jail + "/x"), victimsBefore);
        const QFileInfo mirrorAfter(mirror + "/sub");
        QCOMPARE(mirrorAfter.permissions(), mirrorBefore.permissions());
        QCOMPARE(mirrorAfter.lastModified(), mirrorBefore.lastModified());
        const QString opened = jail + "/up-moved/" + below;
        QCOMPARE(treeListing(opened), (QStringList{"first", "sub", "sub/back", "sub/second", "third"}));
        QCOMPARE(readFile(opened + "/sub/second"), QByteArray("2"));
        QCOMPARE(QFileInfo(opened + "/sub").permissions() & QFile::WriteGroup, QFile::Permissions());
        QCOMPARE(notOwnedByRoot(opened), QString());
    }

    // Root writes only into folders that nobody but root and the account it works for
    // can change: a folder on the way to the target, the target itself or a folder below
    // it that the archive writes into, of another account or writable by a group (made
    // after the service judged the chain, before the server's first write), ends the
    // extraction before anything is written there; folders of root's still take the
    // package.
    void foreignFolderRefused_data()
    {
        QTest::addColumn<QString>("madeByOther"); // below the case folder; empty: none
        QTest::addColumn<bool>("groupWritable");  // root's, group-writable by a group of nobody's
        QTest::addColumn<bool>("refused");
        QTest::newRow("package folder of another account") << "root/pkg" << false << true;
        QTest::newRow("root folder of another account, package folder missing") << "root" << false << true;
        QTest::newRow("a folder of another account inside the package folder") << "root/pkg/bin" << false << true;
        QTest::newRow("package folder writable by a group") << "root/pkg" << true << true;
        QTest::newRow("folders of root") << "" << false << false;
    }

    void foreignFolderRefused()
    {
        QFETCH(QString, madeByOther);
        QFETCH(bool, groupWritable);
        QFETCH(bool, refused);
        // A server that works for root, so that uid 65534 is another account.
        const QString socket = privateFolderOf(0) + QStringLiteral("/forroot");
        const auto server = startServer(socket, 0, 0);
        const QString folder = rootFolder(QStringLiteral("foreign"));
        QVERIFY(QDir().mkpath(folder + "/root"));
        if (!madeByOther.isEmpty()) {
            const QByteArray made = QFile::encodeName(folder + "/" + madeByOther);
            QVERIFY(QDir().mkpath(folder + "/" + madeByOther));
            if (groupWritable)
                QVERIFY(::chown(made.constData(), 0, 4243) == 0 && ::chmod(made.constData(), 02775) == 0);
            else
                QVERIFY(::chown(made.constData(), NobodyUid, NobodyUid) == 0);
        }
        const QStringList before = treeListing(folder + "/root");
        const QString target = folder + "/root/pkg";
        const QString archive = m_work + QStringLiteral("/foreign-%1.tar.gz").arg(++m_count);
        QVERIFY(writeArchive(archive, {fileEntry("bin/setup.sh", "#!/bin/sh\n", 0755), fileEntry("data", "d")}));

        const ChildResult result = runChild(QStringLiteral("extract"), {socket, QStringLiteral("plain"), archive, target});
        server->terminate();
        QVERIFY(server->waitForFinished(10000));
        QVERIFY2(result.exitCode == 0, result.err.right(3000));
        const QByteArray outcome = lineAfter(result.out, "RESULT ");
        if (!refused) {
            QCOMPARE(outcome, QByteArray("1 "));
            QCOMPARE(readFile(target + "/data"), QByteArray("d"));
            return;
        }
        const QByteArray expected = "\"" + QFile::encodeName(folder + "/" + madeByOther)
            + (groupWritable ? "\" is writable by other accounts" : "\" belongs to another account (user id 65534)");
        QVERIFY2(outcome.startsWith("0 ") && outcome.contains(expected), outcome + "\nexpected: " + expected);
        QVERIFY(!result.out.contains("ENTRY " + target.toUtf8() + "/"));
        QCOMPARE(treeListing(folder + "/root"), before);
    }

    // The service's file failing midway is never a success, even where the server
    // sees a clean end of the data (a plain tar cut at an entry boundary).
    void readFailureMidway_data()
    {
        QTest::addColumn<QString>("format");
        QTest::newRow("tar.gz") << "tar.gz";
        QTest::newRow("tar cut at an entry boundary") << "tar";
    }

    void readFailureMidway()
    {
        QFETCH(QString, format);
        const QString archive = m_work + QStringLiteral("/cut-%1.%2").arg(++m_count).arg(format);
        // The first entry fills the first block exactly: header and data.
        QVERIFY(writeArchive(archive, {fileEntry("first", randomBytes(1024 * 1024 - 512, 4)),
                                       fileEntry("second", randomBytes(2 * 1024 * 1024, 5)),
                                       fileEntry("third", "small")}));
        // Reads of this descriptor fail; it is large, so the file never seems at its end.
        const QString broken = m_work + QStringLiteral("/broken-%1").arg(m_count);
        QVERIFY(writeFile(broken, QByteArray()));
        QVERIFY(::truncate(QFile::encodeName(broken).constData(), 1 << 30) == 0);
        ::chmod(QFile::encodeName(broken).constData(), 0666);

        const QString target = rootFolder(QStringLiteral("cut")) + QStringLiteral("/t");
        const ChildResult result = extractAsService(QStringLiteral("readfail"), archive, target, broken);
        QVERIFY2(result.exitCode == 0, result.err.right(3000));
        QVERIFY2(!result.out.contains("INJECTION FAILED"), result.out);
        const QByteArray expected = "0 " + QStringLiteral("Cannot read archive \"%1\": ").arg(archive).toUtf8();
        QVERIFY2(lineAfter(result.out, "RESULT ").startsWith(expected), result.out.right(1500) + result.err.right(1500));
        QVERIFY(!QFile::exists(target + "/third"));
    }

    // No block within the server's (shortened) wait ends the extraction as a failure.
    void noBlockInTime()
    {
        const QString socket = privateFolderOf(NobodyUid) + QStringLiteral("/stall");
        const auto server = startServer(socket, 300);
        // A plain tar whose first entry fills the first block: a wait that ended as the
        // end of the data would look like a whole archive of one entry.
        const QString archive = m_work + QStringLiteral("/stall.tar");
        QVERIFY(writeArchive(archive, {fileEntry("first", randomBytes(1024 * 1024 - 512, 6)),
                                       fileEntry("second", "y")}));
        const QString target = rootFolder(QStringLiteral("stall")) + QStringLiteral("/t");
        const ChildResult result = extractAsService(QStringLiteral("stall"), archive, target,
                                                    QStringLiteral("1500"), socket);
        server->terminate();
        QVERIFY(server->waitForFinished(10000));
        QVERIFY2(server->exitCode() == 0, server->readAllStandardError().right(3000));
        QCOMPARE(result.exitCode, 0);
        const QByteArray outcome = lineAfter(result.out, "RESULT ");
        QVERIFY2(outcome.startsWith("0 ") && outcome.contains("No archive data arrived within 300 ms"),
                 result.out.right(1500) + result.err.right(1500));
    }

    // A server killed mid-extraction: false with the lost-connection text, at once.
    void serverKilledMidway()
    {
        const QString socket = privateFolderOf(NobodyUid) + QStringLiteral("/killed");
        const auto server = startServer(socket);
        const pid_t pid = pid_t(server->processId());
        const QString archive = m_work + QStringLiteral("/killed.tar.gz");
        QVERIFY(writeArchive(archive, {fileEntry("first", "x"), fileEntry("big", randomBytes(3 * 1024 * 1024, 7))}));
        const QString target = rootFolder(QStringLiteral("killed")) + QStringLiteral("/t");
        std::unique_ptr<QProcess> service(startChild(QStringLiteral("extract"),
                                                     {socket, QStringLiteral("kill"), archive, target},
                                                     ChildOptions::nobody()));
        QVERIFY(service->waitForStarted(10000));
        QByteArray out = outputUntil(*service, "KILL");
        QVERIFY2(out.contains("KILL"), out + service->readAllStandardError());
        ::kill(pid, SIGKILL);
        QVERIFY(server->waitForFinished(10000));
        QVERIFY(service->waitForFinished(20000));
        out += service->readAllStandardOutput();
        QCOMPARE(service->exitStatus(), QProcess::NormalExit);
        QVERIFY2(service->exitCode() == 0, service->readAllStandardError().right(3000));
        QCOMPARE(lineAfter(out, "RESULT "), QByteArray("0 Connection to the privileged server was lost"));
        // Within the first turns after the pause, far below the 30 s channel wait.
        QVERIFY2(lineAfter(out, "AFTER ").toInt() < 3000 + 5000, out);
    }

    void cancelDuringExtraction()
    {
        const QString archive = m_work + QStringLiteral("/cancel.tar");
        QVERIFY(writeArchive(archive, {fileEntry("first", randomBytes(1536 * 1024, 8)),
                                       fileEntry("second", randomBytes(1536 * 1024, 9)),
                                       fileEntry("third", randomBytes(1536 * 1024, 10))}));
        const QString target = rootFolder(QStringLiteral("cancel")) + QStringLiteral("/t");
        const ChildResult result = extractAsService(QStringLiteral("cancel"), archive, target);
        QVERIFY2(result.exitCode == 0, result.err.right(3000));
        QCOMPARE(lineAfter(result.out, "RESULT "), QByteArray("0 Extract canceled."));
        QCOMPARE(lineAfter(result.out, "STATUS "), QByteArray::number(Archive::ExtractWorker::Canceled));
        QVERIFY(!QFile::exists(target + "/third"));
    }

    // Inside a scope the archive is still read with the service's own rights: one it may
    // read is extracted by the server as root, one only root may read is not opened.
    void archiveReadWithOwnRights_data()
    {
        QTest::addColumn<bool>("readable");
        QTest::newRow("the service's archive") << true;
        QTest::newRow("an archive only root may read") << false;
    }

    void archiveReadWithOwnRights()
    {
        QFETCH(bool, readable);
        const QString folder = m_work + QStringLiteral("/own-%1").arg(++m_count);
        QVERIFY(QDir().mkpath(folder));
        const QString archive = folder + "/corpus.tar.gz";
        const ToolResult packed = runTool(QStringLiteral("bsdtar"), {"-a", "-cf", archive, "."}, m_corpus);
        QVERIFY2(packed.exitCode == 0, packed.output);
        if (readable)
            QVERIFY(::chown(QFile::encodeName(folder).constData(), NobodyUid, NobodyUid) == 0);
        else
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0700) == 0);
        const QString target = rootFolder(QStringLiteral("own")) + QStringLiteral("/tree");
        const ChildResult result = runChild(QStringLiteral("ownrights"), {m_socket, archive, target},
                                            ChildOptions::nobody());
        if (readable) {
            QVERIFY2(lineAfter(result.out, "RESULT ") == "1 ", result.out + result.err.right(2000));
            QCOMPARE(compareTrees(bsdtarTree(archive), target), QString());
            QCOMPARE(notOwnedByRoot(target), QString());
        } else {
            QVERIFY2(lineAfter(result.out, "OPEN FAILED ").contains("Permission denied"), result.out + result.err);
            QVERIFY(!QFileInfo::exists(target));
        }
    }

    // Two extractions of one layer at once into one root-owned target, each on its own
    // connection: both trees whole and every shared file from one source only.
    void concurrentExtractions()
    {
        QList<Entry> a;
        QList<Entry> b;
        for (int i = 0; i < 12; ++i) {
            a << fileEntry(QStringLiteral("shared/f%1").arg(i), QByteArray(300 * 1024 + i, 'A'));
            b << fileEntry(QStringLiteral("shared/f%1").arg(i), QByteArray(300 * 1024 + i, 'B'));
        }
        a << fileEntry("only-a", randomBytes(2 * 1024 * 1024, 11));
        b << fileEntry("only-b", randomBytes(2 * 1024 * 1024, 12));
        const QString archiveA = m_work + "/layer-a.tar.gz";
        const QString archiveB = m_work + "/layer-b.tar.gz";
        QVERIFY(writeArchive(archiveA, a));
        QVERIFY(writeArchive(archiveB, b));
        const QString target = rootFolder(QStringLiteral("layer"));
        const ChildResult result = runChild(QStringLiteral("concurrent"), {m_socket, archiveA, archiveB, target},
                                            ChildOptions::nobody());
        QVERIFY2(result.exitCode == 0 && lineAfter(result.out, "RESULT ").startsWith("1 "),
                 result.out + result.err.right(2000));
        QCOMPARE(readFile(target + "/only-a"), a.last().content);
        QCOMPARE(readFile(target + "/only-b"), b.last().content);
        for (int i = 0; i < 12; ++i) {
            const QByteArray bytes = readFile(target + QStringLiteral("/shared/f%1").arg(i));
            QVERIFY2(bytes == a.at(i).content || bytes == b.at(i).content, qPrintable(QString::number(i)));
        }
        QCOMPARE(notOwnedByRoot(target), QString());
    }

    // An archive created inside a scope is written by the server; a failed creation
    // reports the server's text.
    void creation()
    {
        const QString folder = rootFolder(QStringLiteral("created"));
        const QString good = folder + "/made.tar.gz";
        const QString bad = folder + "/missing/made.tar.gz";
        const ChildResult result = runChild(QStringLiteral("create"), {m_socket, m_corpus + "/d1", good, bad},
                                            ChildOptions::nobody());
        QVERIFY2(result.exitCode == 0, result.err.right(3000));
        QVERIFY2(result.out.contains("RESULT 1 \n"), result.out + result.err);
        QFileInfo made(good);
        QVERIFY(made.exists());
        QCOMPARE(made.ownerId(), uint(0));
        const QByteArray expected = "RESULT 0 " + QStringLiteral("Cannot open file \"%1\" for writing: ").arg(bad).toUtf8();
        QVERIFY2(result.out.contains(expected), result.out);
        const ToolResult listed = runTool(QStringLiteral("bsdtar"), {"-tf", good});
        QVERIFY(listed.output.contains("d1/f1.txt"));
    }

    // The handler against commands in an unexpected order.
    void rawProtocol()
    {
        const QString socket = privateFolderOf(NobodyUid) + QStringLiteral("/raw");
        const auto server = startServer(socket);
        const QString archive = m_work + "/raw.tar.gz";
        QVERIFY(writeArchive(archive, {fileEntry("f", "x")}));
        const ChildResult result = runChild(QStringLiteral("raw"), {socket, archive, rootFolder("raw")},
                                            ChildOptions::nobody());
        server->terminate();
        QVERIFY(server->waitForFinished(10000));
        const QByteArray log = server->readAllStandardError();
        QVERIFY2(server->exitCode() == 0, log.right(3000));
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(lineAfter(result.out, "BEFORE "), QByteArray("DefaultReply DefaultReply DefaultReply"));
        QCOMPARE(lineAfter(result.out, "UNKNOWN "), QByteArray("DefaultReply"));
        QCOMPARE(lineAfter(result.out, "OPEN1 "), QByteArray("1 "));
        QCOMPARE(lineAfter(result.out, "CREATE "), QByteArray("DefaultReply"));
        // The new archive knows no file name, and the old one's requests are gone.
        QCOMPARE(lineAfter(result.out, "PENDING "), QByteArray("0"));
        QCOMPARE(lineAfter(result.out, "OPEN2 "), QByteArray("0"));
        for (const char *command : {"errorString", "workerStatus", "extract"}) {
            QVERIFY2(log.contains("Archive command received but no archive instance: \"AbstractArchive::"
                                  + QByteArray(command) + '"'),
                     log);
        }
        QVERIFY2(log.contains("Unknown AbstractArchive command: \"AbstractArchive::bogus\""), log);
    }
};

INSTORA_TEST_MAIN(tst_RemoteArchive, {QStringLiteral("extract"), runExtract},
                  {QStringLiteral("concurrent"), runConcurrent}, {QStringLiteral("create"), runCreate},
                  {QStringLiteral("raw"), runRaw}, {QStringLiteral("ownrights"), runOwnRights})
#include "tst_remotearchive.moc"
