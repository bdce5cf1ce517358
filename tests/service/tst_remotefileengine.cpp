// The remote file engine with a real privileged server of root and a client of uid 65534:
// which names go to the server, Qt's file classes on routed names, the cost of names
// that are not routed, and an elevated Replace over a tree of root's.

#include "remotesession.h"

#include "binaryformat/binaryformatenginehandler.h"
#include "operations/replaceoperation.h"
#include "privilege/elevationscope.h"
#include "privilege/protocol.h"
#include "privilege/remotefileengine.h"
#include "privilege/remotefileengineprotocol.h"
#include "service/licenseagreement.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

using namespace Instora;
using namespace Instora::Test;
using PrivilegeManager::ElevationScope;

namespace {

// The constructor of this static object ties the argument to serverEntry before main() runs;
// nothing else here refers to it.
const RawEntry s_serverEntry("--start-server", serverEntry);

// Checks of a child: the first that fails names itself.
#define EXPECT(condition, what)                                                         \
    do {                                                                                \
        if (!(condition))                                                               \
            return QStringLiteral("%1 (line %2)").arg(QString(what)).arg(__LINE__);     \
    } while (false)

// lstat() asks the system directly, so a scope cannot change the answer, and a link reports its
// own owner, not its target's. A failure gives uint(-1), which never equals root's 0.
uint ownerOf(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_uid : uint(-1);
}

// Goes through QFile, so whether the server or this process reads depends on a scope being alive
// at the call. The marker text keeps a failed open apart from an empty file; a folder gives the
// marker too.
QByteArray readAllOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<cannot open>");
}

// Writes the bytes; the error text when that fails.
QString writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return file.errorString();
    // QFile buffers: write() can take all the bytes while the disk error only shows in flush().
    // Without the flush the error would be lost in the destructor.
    if (file.write(bytes) != bytes.size() || !file.flush())
        return file.errorString();
    // The empty string means success; callers test it with isEmpty().
    return QString();
}

// Which names a scope sends to the server. args: name, routed (0/1).
QString routingScenario(const QString &dir, const QStringList &args)
{
    const QString name = args.value(0);
    const bool routed = args.value(1) == QLatin1String("1");
    // The count runs for the whole process, so only the difference belongs to this scenario.
    const int before = ConnectionCounter::count();
    {
        // The scope ends with this block; the checks after it depend on running without one.
        ElevationScope scope;
        if (name.startsWith(QLatin1String("installer://"), Qt::CaseInsensitive)) {
            // runClient() registered this resource with a local file that holds "manifest".
            // Reading exactly that shows the payload's handler answered.
            EXPECT(readAllOf(name) == "manifest", "payload resource read");
        } else if (name == QLatin1String("<root folder>")) {
            const QString path = dir + QStringLiteral("/routed.txt");
            EXPECT(writeFile(path, "by root").isEmpty(), "write into root's folder");
            EXPECT(QFileInfo(path).ownerId() == 0, "owner seen through the server");
        } else {
            // Both results are ignored. The name need not exist; what counts is whether asking
            // about it opened a connection.
            QFileInfo(name).exists();
            QFile(name).open(QIODevice::ReadOnly);
        }
    }
    const int connections = ConnectionCounter::count() - before;
    // A routed name needs at least one connection, and the exact number is left open. A name that
    // is not routed must cause none.
    EXPECT((connections > 0) == routed, QStringLiteral("%1 connections").arg(connections));
    if (name == QLatin1String("<root folder>")) {
        EXPECT(ownerOf(dir + QStringLiteral("/routed.txt")) == 0, "file owned by root");
        // The same folder again, now without a scope: uid 65534 acts for itself and the system
        // refuses the new file.
        const QString error = writeFile(dir + QStringLiteral("/local.txt"), "x");
        EXPECT(error == QLatin1String("Permission denied"), "outside the scope: " + error);
        // The refused write must not have reached the server, so the count stands where it stood
        // when the scope ended.
        EXPECT(ConnectionCounter::count() - before == connections, "a connection outside the scope");
    }
    return QString();
}

// QFile and QFileInfo on a routed file.
QString fileScenario(const QString &dir, const QStringList &)
{
    // This file is left behind on purpose: engineOperations() checks its owner from the parent
    // once the child has ended.
    const QString path = dir + QStringLiteral("/file.bin");
    ElevationScope scope;
    QFile file(path);
    EXPECT(file.open(QIODevice::ReadWrite | QIODevice::Truncate), "open: " + file.errorString());
    // The open file lives in the server's process, so there is no descriptor here to hand out.
    EXPECT(file.handle() == -1, "handle");
    EXPECT(file.write("0123456789") == 10 && file.flush(), "write");
    EXPECT(file.seek(4), "seek");
    // Offset 4 of "0123456789", three bytes: "456".
    EXPECT(file.read(3) == "456", "read after seek");
    EXPECT(file.resize(6) && file.size() == 6, "resize");
    // A position equal to the size is valid; it sets up the read of nothing below.
    EXPECT(file.seek(6), "seek to the end");
    // Known bytes in the buffer show whether a read that returns 0 still wrote into it.
    char buffer[4] = {'a', 'b', 'c', 'd'};
    EXPECT(file.read(buffer, 4) == 0, "read at the end");
    EXPECT(QByteArray(buffer, 4) == "abcd", "buffer changed by a read at the end");
    file.close();
    // Longer than one packet of the channel may be: sent and read back in chunks.
    const QByteArray big(4 * Service::RemoteFileEngine::MaxChunk + 1000, 'z');
    // Four full chunks and 1000 bytes more, so a last, partly filled chunk is covered in both
    // directions.
    EXPECT(writeFile(path, big).isEmpty(), "big write");
    EXPECT(readAllOf(path) == big, "big read");
    // The static call has no open QFile behind it, so this is a different path from the resize()
    // above. The size 6 is what QFileInfo must report next.
    EXPECT(QFile::resize(path, 6), "resize by name");

    const QFileInfo info(path);
    EXPECT(info.exists() && info.isFile() && !info.isDir() && info.size() == 6, "file flags");
    EXPECT(info.ownerId() == 0 && info.owner() == QLatin1String("root"), "owner " + info.owner());
    // Asked by a process of uid 65534 about root's file: the answer has to be the server's view,
    // not this process's own.
    EXPECT(info.isReadable() && info.isWritable(), "permissions seen by root");
    const QDateTime now = QDateTime::currentDateTime();
    // A minute of tolerance is enough for the steps since the last write and still catches a wrong
    // unit or epoch.
    EXPECT(qAbs(info.lastModified().secsTo(now)) < 60, "modification time");
    // Not every file system records a birth time, so either of the two is accepted.
    EXPECT(info.birthTime().isValid() || info.metadataChangeTime().isValid(), "times");
    QFile timed(path);
    EXPECT(timed.open(QIODevice::ReadWrite), "open for time");
    // Setting a time is expected to fail here, even on root's file opened for writing:
    // setFileTime() has to return false rather than pretend success.
    EXPECT(!timed.setFileTime(now.addDays(-1), QFileDevice::FileModificationTime),
           "setting a file time");
    return QString();
}

// Paths are cut to the part below dir, so "/x/sub/b.txt" under "/x" becomes "/sub/b.txt". They are
// sorted because a folder is read in no fixed order, and the two listings are compared as lists.
QStringList listing(const QString &dir)
{
    QStringList names;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // next() moves the iterator; filePath() describes the entry it moved to, so the order
        // matters.
        it.next();
        names << it.filePath().mid(dir.size());
    }
    names.sort();
    return names;
}

// QDir on routed folders.
QString folderScenario(const QString &dir, const QStringList &)
{
    // Read before the scope exists, by the local engine: this is the reference for the server's
    // listing.
    const QStringList local = listing(dir);
    // initTestCase() makes three folders and four files, seven entries. The check keeps two empty
    // lists from passing as equal.
    EXPECT(local.size() >= 5, "fixture");
    ElevationScope scope;
    const QStringList remote = listing(dir);
    EXPECT(remote == local, "listing: " + remote.join(u',') + " / " + local.join(u','));
    // The set drops duplicates, so a smaller set means that a name was reported twice.
    EXPECT(QSet<QString>(remote.cbegin(), remote.cend()).size() == remote.size(), "a name twice");

    QDir root(dir);
    EXPECT(root.mkdir(QStringLiteral("made")), "mkdir");
    {
        // Made without permissions: the server's umask (the same as this process's) decides.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        // Asked with stat(), past Qt's engines, so the server's work is not judged by the server's
        // own answer.
        struct stat info;
        // The mask 07777 takes in the setuid, setgid and sticky bits, so a stray one fails too.
        // With a umask of 022 the expected mode is 0755.
        EXPECT(::stat(QFile::encodeName(dir + QStringLiteral("/made")).constData(), &info) == 0
                   && (info.st_mode & 07777) == (0777 & ~mask) && info.st_uid == 0,
               "mode or owner of the new folder");
    }
    // Neither level exists yet, so one call has to make both.
    EXPECT(root.mkpath(QStringLiteral("deep/er")), "mkpath");
    // The inner folder goes first, because rmdir() only takes an empty one.
    EXPECT(root.rmdir(QStringLiteral("deep/er")) && root.rmdir(QStringLiteral("deep")), "rmdir");
    EXPECT(writeFile(dir + QStringLiteral("/made/a"), "a").isEmpty(), "write into the new folder");
    EXPECT(root.rename(QStringLiteral("made/a"), QStringLiteral("made/b")), "rename");
    EXPECT(!QFile::exists(dir + QStringLiteral("/made/a")) && QFile::exists(dir + QStringLiteral("/made/b")),
           "renamed");
    EXPECT(root.remove(QStringLiteral("made/b")), "remove");
    // "made" is empty by now, since its only file was renamed and then removed. The exists() call
    // runs after the removal, as && goes from left to right.
    EXPECT(root.rmdir(QStringLiteral("made")) && !root.exists(QStringLiteral("made")), "rmdir made");
    return QString();
}

// Failures carry the server's cause; an engine outlives its scope.
QString errorScenario(const QString &dir, const QStringList &)
{
    const QString plain = dir + QStringLiteral("/plain");
    // Declared outside the block so that the file lives on after the scope has ended.
    std::unique_ptr<QFile> outlived;
    {
        ElevationScope scope;
        QFile missing(dir + QStringLiteral("/missing/file"));
        EXPECT(!missing.open(QIODevice::ReadOnly), "missing file opened");
        // The text of the system error arose in the server; finding it here shows that it
        // travelled back with the failure.
        EXPECT(missing.errorString().contains(QLatin1String("No such file")),
               "open error: " + missing.errorString());

        EXPECT(writeFile(plain, "plain").isEmpty(), "fixture");
        // The caller owns the engine that create() returns, hence the unique_ptr.
        std::unique_ptr<QAbstractFileEngine> engine(QAbstractFileEngine::create(dir));
        // Without this the mkdir() checks below could pass on a local engine and say nothing about
        // the remote one.
        EXPECT(dynamic_cast<Service::RemoteFileEngine *>(engine.get()), "not a remote engine");
        // The name is taken by a plain file, so the server must fail; false asks for no parent
        // folders.
        EXPECT(!engine->mkdir(plain, false), "mkdir over a file");
        EXPECT(engine->errorString().contains(QLatin1String("File exists")),
               "mkdir error: " + engine->errorString());

        outlived = std::make_unique<QFile>(dir + QStringLiteral("/file-of-nobody"));
        // QFile makes its engine at the first call that needs it. This call makes it inside the
        // scope; without it open() would create a fresh engine later and the case would not be
        // covered.
        EXPECT(!outlived->exists(), "exists");
    }
    // Used after its scope: the local engine, which cannot write into root's folder.
    EXPECT(!outlived->open(QIODevice::WriteOnly), "opened locally");
    // The exact text of a local refusal: uid 65534 may not create a name in root's folder.
    EXPECT(outlived->errorString() == QLatin1String("Permission denied"),
           "local error: " + outlived->errorString());
    EXPECT(!QFile::exists(dir + QStringLiteral("/file-of-nobody")), "written");
    return QString();
}

// Names opened on four threads outside any scope. Prints the time it took.
QString cheapScenario(const QString &, const QStringList &args)
{
    // Opens per thread: the parent passes 10000, which makes 40000 over the four threads.
    const int perThread = args.value(0).toInt();
    const QString folder = QDir::tempPath() + QStringLiteral("/cheap");
    QDir().mkpath(folder);
    for (int i = 0; i < 100; ++i)
        writeFile(folder + QStringLiteral("/f%1").arg(i), "x");
    // Started after the files are made, so only the opens and the start of the threads are
    // measured.
    QElapsedTimer timer;
    timer.start();
    QList<QThread *> threads;
    // Counted from four threads at once, hence atomic. The lambdas hold a reference to it, which
    // stays valid because the threads are waited for before this function returns.
    QAtomicInt failures;
    for (int t = 0; t < 4; ++t) {
        threads << QThread::create([&failures, folder, perThread] {
            for (int i = 0; i < perThread; ++i) {
                // Wraps round the 100 files made above, so index 250 opens "f50".
                QFile file(folder + QStringLiteral("/f%1").arg(i % 100));
                if (!file.open(QIODevice::ReadOnly) || file.read(1) != "x")
                    failures.ref();
            }
        });
        threads.last()->start();
    }
    for (QThread *thread : std::as_const(threads)) {
        // A QThread must not be deleted while it still runs, so waiting comes first.
        thread->wait();
        delete thread;
    }
    // Printed before the checks, as a line of its own that the parent looks up; the verdict
    // follows as the last line.
    printLine("ELAPSED " + QByteArray::number(timer.elapsed()));
    EXPECT(failures.loadRelaxed() == 0, "local opens failed");
    // Compared with zero, not with an earlier count: this child opens no scope at any time.
    EXPECT(ConnectionCounter::count() == 0, "connections outside a scope");
    return QString();
}

// Replace over a tree of root's, in a scope or not.
QString replaceScenario(const QString &dir, const QStringList &args)
{
    Operations::ReplaceOperation operation;
    operation.setArguments({QStringLiteral("old"), QStringLiteral("new"),
                            QStringLiteral("searchDir=") + dir + QStringLiteral("/tree")});
    // Any other word runs the operation with the child's own rights; the parent passes "local".
    operation.setRequiresElevation(args.value(0) == QLatin1String("elevated"));
    // Printed instead of returned as a failure, so the child still ends with PASS. A parent that
    // cares has to look for the "ERROR" line.
    if (!operation.performOperation())
        printLine("ERROR " + operation.errorString().toUtf8());
    return QString();
}

// Licence texts saved with administrator rights (args: roots, each with a folder
// of root's). Whatever stands at their names is judged by the parent.
QString licenceScenario(const QString &dir, const QStringList &args)
{
    for (const QString &root : args) {
        // The same two texts go to each root. No scope is opened here: the last argument asks for
        // the administrator rights.
        Service::writeLicenseDocumentsToInstallDir({{QStringLiteral("road.md"), "the terms"},
                                                    {QStringLiteral("new.md"), "new terms"}},
                                                   dir + QLatin1Char('/') + root, true);
    }
    return QString();
}

// One operation as root (args: operation, path below the folder): prints "DONE", or
// "REFUSED" and the cause.
QString exactScenario(const QString &dir, const QStringList &args)
{
    const QString operation = args.value(0);
    const QString path = dir + args.value(1);
    ElevationScope scope;
    bool done = false;
    // Stays empty for mkdir, mkpath and permissions, whose calls give only a bool. Their refusals
    // are printed without a cause, and the parent does not compare one.
    QString error;
    if (operation == QLatin1String("write")) {
        error = writeFile(path, "by root");
        done = error.isEmpty();
    } else if (operation == QLatin1String("mkdir")) {
        done = QDir().mkdir(path);
    } else if (operation == QLatin1String("mkpath")) {
        done = QDir().mkpath(path);
    } else if (operation == QLatin1String("remove")) {
        QFile file(path);
        done = file.remove();
        error = file.errorString();
    } else if (operation == QLatin1String("rename")) {
        // The source is fixed and lies in root's real folder; only the new name comes from the
        // arguments, so the target alone decides.
        QFile file(dir + QStringLiteral("/exact/real/source"));
        // When the engine's rename fails, QFile::rename() tries to copy the file and remove the
        // source. That second way has to be refused as well for the tree to stay unchanged.
        done = file.rename(path);
        error = file.errorString();
    } else if (operation == QLatin1String("permissions")) {
        // These flags amount to mode 0606. The victim has 0644, so a change that slipped through
        // would show in the parent's comparison.
        done = QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::WriteOther);
    }
    printLine(done ? QByteArray("DONE") : "REFUSED " + error.toUtf8());
    // Done or refused, the child ends with PASS; which of the two was right is known only to the
    // parent.
    return QString();
}

// Child: args = scenario, socket, folder of root's, scenario arguments.
int runClient(const QStringList &args)
{
    const QString scenario = args.value(0);
    // Only this name joins the session without the handler, which gives the timing something to
    // compare with.
    const bool handler = scenario != QLatin1String("cheap-without-handler");
    if (!joinSession(args.value(1), handler)) {
        printLine("NO SESSION");
        return 1;
    }
    // The payload's handler comes after the remote one, as at the program's start-up.
    const QString manifest = QDir::tempPath() + QStringLiteral("/manifest.json");
    writeFile(manifest, "manifest");
    BinaryFormat::BinaryFormatEngineHandler::instance()->registerResource(
        QStringLiteral("installer://metadata/manifest.json"), manifest);

    using Scenario = QString (*)(const QString &, const QStringList &);
    // Both "cheap" names run the same function; they differ only in the handler chosen above. A
    // new scenario must be entered here, since an unknown name yields a null function pointer.
    const QHash<QString, Scenario> scenarios{
        {QStringLiteral("routing"), routingScenario},
        {QStringLiteral("file"), fileScenario},
        {QStringLiteral("folder"), folderScenario},
        {QStringLiteral("errors"), errorScenario},
        {QStringLiteral("cheap-with-handler"), cheapScenario},
        {QStringLiteral("cheap-without-handler"), cheapScenario},
        {QStringLiteral("replace"), replaceScenario},
        {QStringLiteral("licence"), licenceScenario},
        {QStringLiteral("exact"), exactScenario},
    };
    // The first three arguments are the scenario, the socket and the folder; what follows belongs
    // to the scenario.
    const QString failure = scenarios.value(scenario)(args.value(2), args.mid(3));
    // Has to be the last line printed, because runScenario() takes the last line as the verdict.
    printLine(failure.isEmpty() ? QByteArray("PASS") : "FAIL " + failure.toUtf8());
    return 0;
}

// A connection that speaks the channel itself, as uid 65534.
struct RawConnection
{
    QLocalSocket socket;

    // The server proves that it knows the key before the client sends it with Authorize. The &&
    // chain stops at the first step that fails, and a completed exchange still counts only if the
    // server accepted.
    bool open(const QString &path)
    {
        socket.connectToServer(path);
        bool accepted = false;
        return socket.waitForConnected(5000)
            && PrivilegeManager::serverProvesKey(&socket, SessionKey, 5000)
            && PrivilegeManager::exchange(&socket, PrivilegeManager::Constants::Authorize,
                                          SessionKey, &accepted, 5000)
            && accepted;
    }
    // Sends the payload and returns the answer's payload.
    QByteArray ask(const QString &command, const QByteArray &payload = QByteArray())
    {
        // One request, then one reply: the channel is used in strict turns, so an answer belongs
        // to the command just sent.
        PrivilegeManager::sendChannelPacket(&socket, command, payload);
        QByteArray answer;
        if (!PrivilegeManager::waitUntilWritten(&socket, 5000)
            || PrivilegeManager::readReply(&socket, 5000, &answer) != PrivilegeManager::ReplyStatus::Received)
            return "<no answer>";
        return answer;
    }
};

// Child: args = socket, folder of root's.
int runRawClient(const QStringList &args)
{
    namespace P = Service::FileEngineProtocol;
    using PrivilegeManager::encodeValues;
    const QString dir = args.value(1);
    RawConnection raw;
    if (!raw.open(args.value(0))) {
        printLine("FAIL handshake");
        return 0;
    }
    // What the server answers when a command has no value to return. It also answers FileName this
    // way before an engine exists.
    const QByteArray defaultReply = encodeValues(PrivilegeManager::Constants::DefaultReply);
    // Prints the first failure and returns it, so the || chain below stops there and later
    // commands are not sent.
    const auto check = [](bool ok, const QByteArray &what) {
        if (!ok)
            printLine("FAIL " + what);
        return ok;
    };
    const QString type(P::QAbstractFileEngine);
    // The order is the test. A name is asked for before Create, then set and read back; a second
    // Create must start with an empty name, so nothing of the first engine carries over.
    if (!check(raw.ask(QString(P::FileName), encodeValues(0)) == defaultReply, "before Create")
        || !check(raw.ask(PrivilegeManager::Constants::Create, encodeValues(type)) == defaultReply, "Create")
        || !check(raw.ask(QString(P::SetFileName), encodeValues(dir)) == defaultReply, "setFileName")
        || !check(raw.ask(QString(P::FileName), encodeValues(0)) == encodeValues(dir), "name")
        // Without permissions (FF FF FF FF) the server's umask decides; with them they hold.
        || !check(raw.ask(QString(P::Mkdir), encodeValues(dir + QStringLiteral("/plain-mode"), false,
                                                          P::NoPermissions))
                      == encodeValues(true),
                  "mkdir without permissions")
        || !check(raw.ask(QString(P::Mkdir), encodeValues(dir + QStringLiteral("/owner-only"), false,
                                                          uint(QFile::ReadOwner | QFile::WriteOwner
                                                               | QFile::ExeOwner | QFile::ReadUser
                                                               | QFile::WriteUser | QFile::ExeUser)))
                      == encodeValues(true),
                  "mkdir with permissions")
        || !check(raw.ask(PrivilegeManager::Constants::Create, encodeValues(type)) == defaultReply,
                  "second Create")
        || !check(raw.ask(QString(P::FileName), encodeValues(0)) == encodeValues(QString()),
                  "the second engine has no name")
        || !check(raw.ask(QString(P::Handle)) == encodeValues(-1), "handle without a file"))
        return 0;
    printLine("PASS");
    return 0;
}

} // namespace

// One server and one folder of root's serve the whole suite; the checks run in child processes of
// uid 65534, and the slots judge what they left behind. The parent needs root itself, as it gives
// folders to other accounts.
class tst_RemoteFileEngine : public QObject
{
    Q_OBJECT

private:
    // Lies in a folder of the client's account, so that uid 65534 can reach the socket.
    QString m_socket;
    // Shared by the slots, which therefore use names of their own below it.
    QString m_dir;
    std::unique_ptr<QProcess> m_server;

    // Puts the socket and the folder after the scenario's name, as runClient() expects:
    // {"replace", "local"} becomes replace, socket, folder, local. Returns the verdict line, or on
    // a bad exit code the full output, so that a failed comparison shows it.
    QByteArray runScenario(const QStringList &args, QByteArray *output = nullptr)
    {
        ChildOptions options = ChildOptions::nobody();
        options.timeoutMs = 240000;
        const ChildResult result = runChild(QStringLiteral("client"),
                                            QStringList{args.value(0), m_socket, m_dir} + args.mid(1),
                                            options);
        if (output)
            *output = result.out;
        // split() gives at least one element even for empty output, so last() is valid. Earlier
        // lines such as "ELAPSED" reach the caller only through output.
        const QList<QByteArray> lines = result.out.trimmed().split('\n');
        return result.exitCode == 0 ? lines.last() : result.out + result.err;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_socket = privateFolderOf(NobodyUid) + QStringLiteral("/files");
        m_dir = rootOwnedFolder(QStringLiteral("rootfiles"));
        QDir(m_dir).mkpath(QStringLiteral("sub/inner"));
        QDir(m_dir).mkpath(QStringLiteral(".hidden"));
        // With the folders above these form the seven entries that folderScenario() counts on, one
        // file at each depth and one in a hidden folder.
        for (const QString &name : {QStringLiteral("a.txt"), QStringLiteral("sub/b.txt"),
                                    QStringLiteral("sub/inner/c.txt"), QStringLiteral(".hidden/d")}) {
            QFile file(m_dir + QLatin1Char('/') + name);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("old text, old lines\n") > 0);
        }
        m_server = startRootServer(m_socket);
        QVERIFY(m_server);
    }

    void cleanupTestCase() { stopRootServer(m_server); }

    void routing_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("routed");
        // A placeholder, not a name: routingScenario() puts a path below the suite's folder in its
        // place.
        QTest::newRow("absolute path") << "<root folder>" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("resource") << ":/x" << false;
        QTest::newRow("payload") << "installer://metadata/manifest.json" << false;
        // Routed by the rule, but the payload's handler is asked first.
        QTest::newRow("payload, capital scheme") << "Installer://metadata/manifest.json" << false;
        // A single letter and a colon is no drive on this platform, yet the name still goes to the
        // server.
        QTest::newRow("drive-like") << "x:/y" << true;
        QTest::newRow("capital scheme") << "File://x" << true;
    }

    void routing()
    {
        QFETCH(QString, name);
        QFETCH(bool, routed);
        QCOMPARE(runScenario({QStringLiteral("routing"), name, routed ? QStringLiteral("1") : QStringLiteral("0")}),
                 QByteArray("PASS"));
    }

    void engineOperations_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::newRow("QFile and QFileInfo") << "file";
        QTest::newRow("QDir and QDirIterator") << "folder";
        QTest::newRow("errors and scope end") << "errors";
    }

    void engineOperations()
    {
        QFETCH(QString, scenario);
        QCOMPARE(runScenario({scenario}), QByteArray("PASS"));
        // Checked from the parent by lstat(), after the child has gone: the file really is root's
        // and not merely reported so.
        if (scenario == QLatin1String("file"))
            QCOMPARE(ownerOf(m_dir + QStringLiteral("/file.bin")), 0u);
    }

    // Root reaches every path exactly: a link anywhere on the way, a folder a group can
    // write, a sticky folder it would write into, refuse the operation, and nothing
    // changes where the link leads; root's own folder takes it.
    void exactPaths_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("path"); // below the suite's folder
        // "-" asks for a refusal with any text or none; other values must appear in the output.
        QTest::addColumn<QByteArray>("cause"); // empty: done
        QTest::newRow("write into root's folder") << "write" << "/exact/real/new.txt" << QByteArray();
        QTest::newRow("write through a linked folder") << "write" << "/exact/linked/new.txt"
                                                        << QByteArray("exact/linked\" is a symbolic link");
        // The victim already exists, so this covers opening a file where the row above covers
        // creating one.
        QTest::newRow("overwrite through a linked folder") << "write" << "/exact/linked/victim"
                                                            << QByteArray("exact/linked\" is a symbolic link");
        QTest::newRow("write into a group's folder") << "write" << "/exact/team/new.txt"
                                                      << QByteArray("exact/team\" is writable by other accounts");
        QTest::newRow("write into a sticky folder") << "write" << "/exact/sticky/new.txt"
                                                     << QByteArray("exact/sticky\" is writable by other accounts");
        QTest::newRow("folder made through a linked folder") << "mkdir" << "/exact/linked/made" << QByteArray("-");
        QTest::newRow("folders made through a linked folder") << "mkpath" << "/exact/linked/a/b" << QByteArray("-");
        QTest::newRow("folder made in a sticky folder") << "mkdir" << "/exact/sticky/made" << QByteArray("-");
        QTest::newRow("removed through a linked folder") << "remove" << "/exact/linked/victim" << QByteArray("-");
        QTest::newRow("renamed into a linked folder") << "rename" << "/exact/linked/renamed" << QByteArray("-");
        QTest::newRow("permissions through a linked folder") << "permissions" << "/exact/linked/victim"
                                                              << QByteArray("-");
        // Opened without waiting on it: nobody reads the FIFO, and the server goes on.
        QTest::newRow("write into a FIFO") << "write" << "/pipe" << QByteArray("No such device or address");
    }

    void exactPaths()
    {
        QFETCH(QString, operation);
        QFETCH(QString, path);
        QFETCH(QByteArray, cause);
        const QString exact = m_dir + QStringLiteral("/exact");
        // Built anew for each row, since the row that succeeds leaves a file behind.
        QDir(exact).removeRecursively();
        QVERIFY(makeFolderOf(exact + QStringLiteral("/real"), 0, 0755, 0));
        QVERIFY(makeFileOf(exact + QStringLiteral("/real/victim"), 0, 0644, "precious"));
        QVERIFY(makeFileOf(exact + QStringLiteral("/real/source"), 0, 0644, "source"));
        QVERIFY(makeLinkOf(exact + QStringLiteral("/real"), exact + QStringLiteral("/linked"), 0));
        // Mode 02775 lets the group write; 4243 is not root's group.
        QVERIFY(makeFolderOf(exact + QStringLiteral("/team"), 0, 02775, 4243));
        // The sticky bit limits who may remove names, not who may create them, so the folder still
        // counts as writable by others.
        QVERIFY(makeFolderOf(exact + QStringLiteral("/sticky"), 0, 01777, 0));
        // One sorted line per entry with its path, permissions and bytes, so a new, removed,
        // changed or re-moded entry makes two snapshots differ. Folders have the "<cannot open>"
        // marker in place of bytes.
        const auto tree = [&exact] {
            QStringList lines;
            QDirIterator it(exact, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString entry = it.next();
                lines << entry + QLatin1Char(' ') + QString::number(QFileInfo(entry).permissions().toInt(), 16)
                        + QLatin1Char(' ') + QString::fromUtf8(readAllOf(entry));
            }
            lines.sort();
            return lines;
        };
        const QStringList before = tree();
        // Kept beside "exact", not in it: tree() reads each entry, and opening a FIFO to read
        // would wait for a writer.
        const QString pipe = m_dir + QStringLiteral("/pipe");
        QFile::remove(pipe);
        // Nobody opens it for reading, so an open for writing that does not wait fails with ENXIO,
        // whose text the FIFO row expects.
        QVERIFY(::mkfifo(QFile::encodeName(pipe).constData(), 0644) == 0);

        QByteArray out;
        // The returned verdict is of no use here, as the scenario passes either way; DONE or
        // REFUSED stands in the output.
        runScenario({QStringLiteral("exact"), operation, path}, &out);

        if (cause.isEmpty()) {
            QVERIFY2(out.contains("DONE"), out);
            QCOMPARE(readAllOf(m_dir + path), QByteArray("by root"));
            return;
        }
        QVERIFY2(out.contains("REFUSED") && (cause == "-" || out.contains(cause)), out);
        // Covers the real folder as well, so a write that went through the link would appear under
        // "real".
        QCOMPARE(tree(), before);
    }

    void rawConnection()
    {
        const ChildResult result = runChild(QStringLiteral("raw"), {m_socket, m_dir}, ChildOptions::nobody());
        QCOMPARE(result.out.trimmed(), QByteArray("PASS"));
        struct stat info;
        QCOMPARE(::stat(QFile::encodeName(m_dir + QStringLiteral("/owner-only")).constData(), &info), 0);
        // The owner flags sent with the request are 0700, and no bit for group or others may have
        // been added.
        QCOMPARE(info.st_mode & 07777, mode_t(0700));
        QCOMPARE(::stat(QFile::encodeName(m_dir + QStringLiteral("/plain-mode")).constData(), &info), 0);
        // umask() can only be read by setting it, so the old value is put back at once; nothing
        // may be created in between.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        QCOMPARE(info.st_mode & 07777, mode_t(0777 & ~mask));
        // info was filled again by the second stat(), so this is the owner of "plain-mode".
        QCOMPARE(info.st_uid, 0u);
    }

    // Outside every scope the handler costs nothing that shows: no connection, and the
    // same time as without it (reported, not asserted).
    void cheapWhenNotRouted()
    {
        QByteArray with;
        QByteArray without;
        QCOMPARE(runScenario({QStringLiteral("cheap-with-handler"), QStringLiteral("10000")}, &with),
                 QByteArray("PASS"));
        QCOMPARE(runScenario({QStringLiteral("cheap-without-handler"), QStringLiteral("10000")}, &without),
                 QByteArray("PASS"));
        // Skips the eight characters of "ELAPSED " and takes the rest of that line: in "ELAPSED
        // 123\n" the newline is at 11, and 11 - 0 - 8 = 3 characters remain.
        const auto elapsed = [](const QByteArray &out) {
            const qsizetype at = out.indexOf("ELAPSED ");
            return out.mid(at + 8, out.indexOf('\n', at) - at - 8);
        };
        qInfo("4 x 10000 local opens: %s ms with the handler, %s ms without",
              elapsed(with).constData(), elapsed(without).constData());
    }

    // Root saves licence texts for uid 65534: a link planted at a text's name is not
    // followed, the folders it makes are root's own, mode 0755, and nothing is written
    // into a folder of another account's (one made after the install folder was checked).
    void licenceTextsAsRoot()
    {
        const QString victim = m_dir + QStringLiteral("/victim");
        QCOMPARE(::writeFile(victim, "precious"), QString());
        QVERIFY(QDir().mkpath(m_dir + QStringLiteral("/planted/LicenseAgreements")));
        // Only road.md is planted. new.md stays free, which shows below that one blocked name does
        // not stop the other text.
        QVERIFY(QFile::link(victim, m_dir + QStringLiteral("/planted/LicenseAgreements/road.md")));
        // An account that is neither root nor the requester.
        constexpr uid_t Stranger = 65533;
        QVERIFY(QDir().mkpath(m_dir + QStringLiteral("/foreign")));
        QCOMPARE(::chown(QFile::encodeName(m_dir + QStringLiteral("/foreign")).constData(), Stranger, Stranger), 0);

        // Three roots: one with the planted link, one where neither level exists yet, and one that
        // belongs to the stranger.
        QCOMPARE(runScenario({QStringLiteral("licence"), QStringLiteral("planted"), QStringLiteral("fresh/deeper"),
                              QStringLiteral("foreign")}),
                 QByteArray("PASS"));
        QVERIFY(!QFileInfo::exists(m_dir + QStringLiteral("/foreign/LicenseAgreements")));

        QCOMPARE(readAllOf(victim), QByteArray("precious"));
        // The link must still be there: replacing it with a regular file would also have left the
        // victim intact.
        QVERIFY(QFileInfo(m_dir + QStringLiteral("/planted/LicenseAgreements/road.md")).isSymLink());
        QCOMPARE(readAllOf(m_dir + QStringLiteral("/planted/LicenseAgreements/new.md")), QByteArray("new terms"));
        for (const QString &folder : {QStringLiteral("/fresh"), QStringLiteral("/fresh/deeper"),
                                      QStringLiteral("/fresh/deeper/LicenseAgreements")}) {
            struct stat info {};
            // lstat() keeps a link to a folder from passing as a folder.
            QCOMPARE(::lstat(QFile::encodeName(m_dir + folder).constData(), &info), 0);
            QVERIFY2(S_ISDIR(info.st_mode) && info.st_uid == 0 && (info.st_mode & 07777) == 0755,
                     qPrintable(folder));
        }
        QCOMPARE(readAllOf(m_dir + QStringLiteral("/fresh/deeper/LicenseAgreements/road.md")),
                 QByteArray("the terms"));
        QCOMPARE(ownerOf(m_dir + QStringLiteral("/fresh/deeper/LicenseAgreements/road.md")), 0u);
    }

    void elevatedReplace()
    {
        const QString tree = m_dir + QStringLiteral("/tree");
        // Inode and mode of each file before the run, to tell a file rewritten in place from a new
        // one under the old name.
        QMap<QString, std::pair<ino_t, mode_t>> before;
        for (int i = 0; i < 200; ++i) {
            // Spreads 200 files over seven folders: i = 9 gives "d2/f9.txt".
            const QString path = tree + QStringLiteral("/d%1/f%2.txt").arg(i % 7).arg(i);
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("an old value\n") > 0);
            file.close();
            // Odd files get 0644, even ones 0664. Two modes, set by chmod() whatever the umask,
            // show that the operation keeps each file's own mode.
            const mode_t mode = i % 2 ? 0644 : 0664;
            ::chmod(QFile::encodeName(path).constData(), mode);
            struct stat info;
            QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
            before.insert(path, {info.st_ino, mode});
        }

        QByteArray out;
        // Run without elevation first: it shows that the tree is out of the client's reach and
        // leaves the old text for the second run.
        runScenario({QStringLiteral("replace"), QStringLiteral("local")}, &out);
        // Only the start of the path is compared, as the file that fails first depends on the
        // order of the search.
        QVERIFY2(out.contains("ERROR Cannot open file \"" + tree.toUtf8()), out);
        QVERIFY2(out.contains("for writing: Permission denied"), out);

        QCOMPARE(runScenario({QStringLiteral("replace"), QStringLiteral("elevated")}, &out), QByteArray("PASS"));
        // PASS alone proves nothing here, because replaceScenario() reports a failed operation as
        // an "ERROR" line and still passes.
        QVERIFY2(!out.contains("ERROR"), out);
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            // Plain text replacement: "old" becomes "new" and the "an" before it stays.
            QCOMPARE(readFile(it.key()), QByteArray("an new value\n"));
            struct stat info;
            QCOMPARE(::stat(QFile::encodeName(it.key()).constData(), &info), 0);
            // The same inode means the content was written into the existing file, not into a new
            // file moved over it.
            QCOMPARE(info.st_ino, it->first);
            QCOMPARE(info.st_mode & 07777, it->second);
            QCOMPARE(info.st_uid, 0u);
        }
    }
};

// These names must match the first argument that the slots give to runChild(); they choose the
// function a child process runs.
INSTORA_TEST_MAIN(tst_RemoteFileEngine, {QStringLiteral("client"), runClient},
                  {QStringLiteral("raw"), runRawClient})
#include "tst_remotefileengine.moc"
