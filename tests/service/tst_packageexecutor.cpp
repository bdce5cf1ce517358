/*
 * Runs PackageExecutor against real archives, shell programs and a loopback HTTP server, and
 * checks what lands on disk, which texts come back and how many reports arrive. makeArchive packs
 * a tree, packageOfArchive turns the archive into a package with a digest, and installAndWait
 * reduces the executor's callback to an Outcome. Download tests write a line per report into a
 * list, so order and number are compared together. Two tests start this same program as a child,
 * because they need a terminal or process ids of their own and must survive an install that hangs.
 * The temporary folder and the serial number are shared by the tests.
 */
#include "binaryformat/binaryformatenginehandler.h"
#include "core/error.h"
#include "core/sha512.h"
#include "network/downloader.h"
#include "operations/updateoperation.h"
#include "packageformat/archivepackage.h"
#include "packageformat/productpackage.h"
#include "service/archivedigests.h"
#include "service/packageengine.h"
#include "service/packageexecutor.h"
#include "servicetestdoubles.h"
#include "httptestserver.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Instora;
using namespace Instora::Test;
using Operations::UpdateOperation;
using PackageFormat::ArchivePackage;
using PackageFormat::ExecDirective;
using PackageFormat::IPackage;
using PackageFormat::InstallDirectives;
using PackageFormat::StringReplaceDirective;
using Service::PackageExecutor;

namespace {

// called tells an install that reported a failure from one that did not report at all; both leave
// ok false. After a timeout in installAndWait the values are the ones set here.
struct Outcome
{
    bool called = false;
    bool ok = false;
    QString error;
};

// Runs one install to its completion (or 30 s).
Outcome installAndWait(PackageExecutor &executor, IPackage *package)
{
    // The callback shares ownership of the outcome. The wait may give up after 30 s with the
    // install still running, and a late report then writes into this object and not into a stack
    // frame that has gone.
    auto outcome = std::make_shared<Outcome>();
    executor.install(package, [outcome](bool ok, const QString &error) {
        outcome->called = true;
        outcome->ok = ok;
        outcome->error = error;
    });
    (void)QTest::qWaitFor([&] { return outcome->called; }, 30000);
    return *outcome;
}

ExecDirective exec(int order, const QString &cmd, const QStringList &args)
{
    // elevatedRights keeps its default here. rootRequiringElevationMarksEveryOperation sets it
    // afterwards on the one directive that needs it.
    ExecDirective directive;
    directive.order = order;
    directive.cmd = cmd;
    directive.args = args;
    return directive;
}

QString sha512Of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The result is 128 lower-case hexadecimal digits, two for each of the 64 bytes of a SHA-512
    // sum. integrity() turns it to upper case to see that the spelling makes no difference.
    QCryptographicHash hash(QCryptographicHash::Sha512);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // The word tells an absent file from an empty one when a comparison fails. It is also no
    // number, so cancelInstallsOfOneOwner reads a file that is not there yet as 0.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    // Names such as bin/hello.txt need their folder first, as QFile does not create folders on the
    // way.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Operations that a test adds to a package to make a run take a given turn.
class ScriptedOperation : public UpdateOperation
{
public:
    // BackupError sets an error in backup() while performOperation() still returns true, so a run
    // that looked at the result of the latter alone would count as a success. The two others leave
    // performOperation() by an exception, of two unrelated types.
    enum Behaviour { BackupError, ThrowCoreError, ThrowStd };
    explicit ScriptedOperation(Behaviour behaviour) : m_behaviour(behaviour)
    {
        setName(QStringLiteral("Scripted"));
        // The backup row in failureTexts_data expects these two joined as "first; second", so a
        // change here has to be made there too.
        setArguments({QStringLiteral("first"), QStringLiteral("second")});
    }
    void backup() override
    {
        if (m_behaviour == BackupError)
            setError(OperationFailed, QStringLiteral("cannot keep a copy"));
    }
    bool performOperation() override
    {
        if (m_behaviour == ThrowCoreError)
            throw Core::Error(QStringLiteral("the disk went away"));
        if (m_behaviour == ThrowStd)
            throw std::runtime_error("out of luck");
        return true;
    }
    bool undoOperation() override { return true; }
    bool testOperation() override { return true; }

private:
    Behaviour m_behaviour;
};

// The loopback test server scripted by path: a path in `bodies` is answered in full; a
// path in `stalled` gets its headers and a little of its body, then nothing.
class HttpServer : public Test::HttpTestServer
{
public:
    HttpServer()
    {
        // Both tables are looked up at each request, so a test may fill them after the server has
        // started to listen. A path that stands in both stalls, since that table is asked first;
        // one in neither gets a 404.
        handler = [this](const Test::HttpRequest &request) -> Test::HttpResponse {
            if (stalled.contains(request.path))
                return {200, QByteArray(1000000, 'x'), {}, 2, 0};
            const auto it = bodies.constFind(request.path);
            if (it == bodies.constEnd())
                return {404, "none", {}, -1, 0};
            return {200, *it, {}, -1, 0};
        };
        listen();
    }

    QHash<QByteArray, QByteArray> bodies;
    QSet<QByteArray> stalled;
};

// A package whose archive (made by the caller) is served through
// "installer://<id>/<file name>", with its digest.
ArchivePackage *packageOfArchive(QObject *parent, const QString &id, const QString &archive, const QString &fileName)
{
    const QString resource = QStringLiteral("installer://%1/%2").arg(id, fileName);
    BinaryFormat::BinaryFormatEngineHandler::instance()->registerResource(resource, archive);
    auto *package = new ArchivePackage(id, QStringLiteral("1.0.0"), parent);
    package->setLocalTempPath(resource);
    PackageFormat::PackageIntegrityInfo integrity;
    // Hashes the archive as it is at this moment. The path of the file goes into the package as
    // archiveFile, by which some tests later damage the archive so that it no longer fits this
    // digest.
    integrity.sha = sha512Of(archive);
    integrity.filename = fileName;
    package->setIntegrityInfo(integrity);
    package->setValue(QStringLiteral("archiveFile"), archive);
    return package;
}

// Child: args = archive (tar.gz), shell program of the package, "terminal" or "-", pid
// file or "-". Installs a package whose one directive runs the program, as a user does:
// with a terminal, it is the controlling terminal of this process (a pseudo-terminal of a
// new session, this process's group in its foreground). With a pid file, the install is
// stopped once the file has a line. Prints "RESULT ok" or "RESULT failed <text>", or
// "STOPPED"; nothing when the install hangs.
int runProgramInstall(const QStringList &args)
{
    if (args.value(2) == QLatin1String("terminal")) {
        int master = -1;
        int slave = -1;
        // The order is needed. setsid() makes this process the leader of a session without a
        // terminal, which TIOCSCTTY requires before it can attach one. dup2() then puts the slave
        // end on standard input. setsid() fails for a process that already leads a process group,
        // and the chain stops at the first step that fails.
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || ::setsid() < 0
            || ::ioctl(slave, TIOCSCTTY, 0) != 0 || ::dup2(slave, STDIN_FILENO) < 0) {
            printLine("NO TERMINAL " + QByteArray(std::strerror(errno)));
            return 2;
        }
        // Nobody reads the terminal: what the program writes there must not fill it up.
        ::fcntl(master, F_SETFL, O_NONBLOCK);
    }
    // A child run enters through this function and not through initTestCase(), so it registers the
    // package types itself.
    PackageFormat::registerPackageTypes();
    QObject owner;
    const QString pidFile = args.value(3) == QLatin1String("-") ? QString() : args.value(3);
    ArchivePackage *package = packageOfArchive(&owner, QStringLiteral("stranger"), args.value(0),
                                               QStringLiteral("stranger.tar.gz"));
    InstallDirectives directives;
    // The whole program text is one argument after -c, so its quotes and redirections reach the
    // shell unchanged. A program that needs the pid file finds its path in the PIDFILE variable,
    // which the parent test puts into the environment.
    directives.exec.append(exec(1, QStringLiteral("/bin/sh"), {QStringLiteral("-c"), args.value(1)}));
    package->setInstallDirectives(directives);
    PackageExecutor executor(QDir::tempPath() + QStringLiteral("/stranger-root"));
    auto outcome = std::make_shared<Outcome>();
    executor.install(package, [outcome](bool ok, const QString &error) {
        outcome->called = true;
        outcome->ok = ok;
        outcome->error = error;
    });
    if (!pidFile.isEmpty()) {
        // The shell creates the file before echo has written to it, so the wait is for the line
        // end and not for the file. Stopping earlier could leave the parent test without the
        // helper's id.
        if (!QTest::qWaitFor([&] { return readFile(pidFile).endsWith('\n'); }, 30000))
            return 3;
        executor.stop();
        // This line appears only if stop() has returned. A stop that waited for ever would show in
        // the parent test as a child that does not end.
        printLine("STOPPED");
        return 0;
    }
    // The limit is longer than the 30 s the parent test waits for this process, so an install that
    // hangs is noticed there first.
    if (!QTest::qWaitFor([&] { return outcome->called; }, 60000))
        return 4;
    printLine(outcome->ok ? QByteArray("RESULT ok") : "RESULT failed " + outcome->error.toUtf8());
    return 0;
}

// Child in a private pid namespace of its own: args = archive (tar.gz). A package with
// two programs; the first ends, a bystander gets its id and the process group of that
// id, and the install is stopped during the second. Prints whether the bystander
// outlived the stop.
int runReusedGroup(const QStringList &args)
{
    PackageFormat::registerPackageTypes();
    QObject owner;
    ArchivePackage *package = packageOfArchive(&owner, QStringLiteral("reuse"), args.value(0),
                                               QStringLiteral("reuse.tar.gz"));
    const QString first = QDir::tempPath() + QStringLiteral("/first.pid");
    const QString second = QDir::tempPath() + QStringLiteral("/second.pid");
    InstallDirectives directives;
    // The word after the script becomes $0, which hands over the file name without pasting it into
    // the script. $$ is the id of the shell, that is, of the program the executor started.
    directives.exec.append(exec(1, QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo $$ > \"$0\""), first}));
    // exec puts sleep in the place of the shell under the same id, so the second program is a
    // single process and runs long enough to be stopped.
    directives.exec.append(exec(2, QStringLiteral("/bin/sh"),
                                {QStringLiteral("-c"), QStringLiteral("echo $$ > \"$0\"; exec sleep 600"), second}));
    package->setInstallDirectives(directives);
    PackageExecutor executor(QDir::tempPath() + QStringLiteral("/reuse-root"));
    executor.install(package, [](bool, const QString &) {});
    // The second directive starts after the first program has ended. Once second.pid has its line,
    // the first program's id is free to be given to another process.
    if (!QTest::qWaitFor([&] { return readFile(second).endsWith('\n'); }, 30000)) {
        printLine("SECOND PROGRAM DID NOT RUN");
        return 1;
    }
    // The bystander takes over the id the first program had. An executor that remembered that id
    // as a process group to be stopped would now hit the wrong process.
    const qint64 bystander = startWithProcessId(readFile(first).trimmed().toLongLong(), "/bin/sleep", {"600"});
    if (bystander <= 0) {
        printLine("NO BYSTANDER");
        return 1;
    }
    // SIGTERM, and what is left is killed after the grace.
    executor.stop();
    // A signal takes effect a moment after it was sent. Without the pause a bystander that is
    // about to die could still be counted as alive.
    QThread::msleep(200);
    printLine(processGone(bystander) ? "BYSTANDER GONE" : "BYSTANDER LIVES");
    ::kill(pid_t(bystander), SIGKILL);
    ::waitpid(pid_t(bystander), nullptr, 0);
    return 0;
}

} // namespace

// The members in front of the slots are helpers that build archives, packages and root paths for
// the tests. initTestCase() runs before the first test, so the folder and the registered package
// types are there for the whole run.
class TestPackageExecutor : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    // Raised before each use and shared by the kinds of names, so two names of one kind do not
    // meet. After the number 4 has gone into an id, makeArchive packs tree5 into archive5 and the
    // next root is root6.
    int m_serial = 0;

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // Packs `files` (relative name -> content) as `format` with the real tools and
    // returns the archive's path.
    QString makeArchive(const QString &format, const QHash<QString, QByteArray> &files)
    {
        const QString tree = path(QStringLiteral("tree%1").arg(++m_serial));
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            writeFile(tree + QLatin1Char('/') + it.key(), it.value());
        const QString archive = path(QStringLiteral("archive%1.%2").arg(m_serial).arg(format));
        QProcess process;
        // Packing "." from inside the tree gives entries relative to it, such as ./bin/hello.txt.
        // They unpack directly below the package path, without the name of the tree's folder in
        // front.
        process.setWorkingDirectory(tree);
        if (format == QLatin1String("7z")) {
            process.start(QStringLiteral("7z"), {QStringLiteral("a"), QStringLiteral("-t7z"), archive, QStringLiteral(".")});
        } else {
            QStringList args;
            if (format == QLatin1String("tar.gz"))
                args << QStringLiteral("-z");
            else if (format == QLatin1String("tar.zst"))
                args << QStringLiteral("--zstd");
            else
                args << QStringLiteral("--format=zip");
            // The format option has to stand before -cf, because -f takes the word right after it
            // as the name of the archive.
            process.start(QStringLiteral("bsdtar"), args << QStringLiteral("-cf") << archive << QStringLiteral("."));
        }
        // The path is returned in either case. When a packing tool is missing or fails, this
        // warning explains the failed install that follows.
        if (!process.waitForFinished(30000) || process.exitCode() != 0)
            qWarning() << "Packing failed:" << process.readAllStandardError();
        return archive;
    }

    // A package whose archive is served through "installer://<id>/<file name>" and whose
    // digest is the archive's. `fileName` may hold variable names: the executor must
    // leave the archive's path as it is.
    ArchivePackage *makePackage(QObject *parent, const QString &id, const QString &format,
                                const QHash<QString, QByteArray> &files, const QString &fileName = QString())
    {
        // With an empty fileName the archive is called by id and format, for example sum7.tar.zst.
        return packageOfArchive(parent, id, makeArchive(format, files),
                                fileName.isEmpty() ? id + QLatin1Char('.') + format : fileName);
    }

    QString freshRoot()
    {
        // Returns a path and creates nothing. integrity() depends on that when it checks that a
        // refused package leaves no root behind; a test whose programs write straight into the
        // root makes the folder itself.
        return path(QStringLiteral("root%1").arg(++m_serial));
    }

    static QHash<QString, QByteArray> simpleTree()
    {
        // hello.txt is read back to see that an extraction took place, and the root=unset line
        // gives the string replacement something to change.
        return {{QStringLiteral("bin/hello.txt"), "hello\n"}, {QStringLiteral("etc/app.conf"), "root=unset\n"}};
    }

private slots:
    void initTestCase()
    {
        // When this fails QtTest runs none of the tests, so none of them goes on with paths that
        // do not lie in the temporary folder.
        QVERIFY(m_dir.isValid());
        PackageFormat::registerPackageTypes();
    }

    // Every archive format lands in the package path; the variables are replaced in the
    // directives only, never in the extraction's own arguments.
    void installsArchivesAndRunsDirectives_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("installDir");
        QTest::addColumn<QString>("packageFolder");
        QTest::newRow("tar.gz into a sub-folder") << "tar.gz" << "@INSTALL_ROOT@/sub" << "sub";
        QTest::newRow("tar.zst into a sub-folder") << "tar.zst" << "@INSTALL_ROOT@/sub" << "sub";
        QTest::newRow("zip into a sub-folder") << "zip" << "@INSTALL_ROOT@/sub" << "sub";
        QTest::newRow("7z into a sub-folder") << "7z" << "@INSTALL_ROOT@/sub" << "sub";
        // Without an install path the package goes into the root itself, so both variables stand
        // for the same folder in this row.
        QTest::newRow("tar.gz without install path") << "tar.gz" << "" << "";
    }
    void installsArchivesAndRunsDirectives()
    {
        QFETCH(QString, format);
        QFETCH(QString, installDir);
        QFETCH(QString, packageFolder);
        const QString root = freshRoot();
        const QString packageRoot = packageFolder.isEmpty() ? root : root + QLatin1Char('/') + packageFolder;

        QObject owner;
        const QString id = QStringLiteral("pkg%1").arg(++m_serial);
        // The archive's file name contains the text @PACKAGE_ROOT@ as it stands. If the variables
        // were replaced in the extraction's arguments as well, the name would change and the
        // archive would not be found. The comparison with archivePath at the end checks the same
        // thing directly.
        ArchivePackage *package = makePackage(&owner, id, format, simpleTree(), id + QStringLiteral("@PACKAGE_ROOT@.") + format);
        const QString archivePath = package->localTempPath();
        package->setInstallPath(installDir);
        InstallDirectives directives;
        // After the script, sh becomes $0, the root $1 and the package path $2. seen.txt thus
        // receives "root|package path" with the values the program was really given.
        directives.exec.append(exec(1, QStringLiteral("/bin/sh"),
                                    {QStringLiteral("-c"), QStringLiteral("printf '%s|%s' \"$1\" \"$2\" > \"$2/seen.txt\""),
                                     QStringLiteral("sh"), QStringLiteral("@INSTALL_ROOT@"), QStringLiteral("@PACKAGE_ROOT@")}));
        StringReplaceDirective replace;
        replace.order = 2;
        // The pattern is a regular expression, and its dot stops at the end of the line. So
        // root=unset is replaced as a whole while the line break stays, as the comparison further
        // down expects.
        replace.searchPattern = QStringLiteral("root=.*");
        replace.replacement = QStringLiteral("root=@INSTALL_ROOT@ package=@PACKAGE_ROOT@");
        replace.searchDir = {QStringLiteral("@PACKAGE_ROOT@/etc")};
        // Only names that end in .conf are searched, and the folder is limited to etc, so
        // hello.txt keeps its content.
        replace.includePattern = {QStringLiteral("*.conf")};
        directives.stringReplace.append(replace);
        package->setInstallDirectives(directives);

        PackageExecutor executor(root);
        const Outcome outcome = installAndWait(executor, package);
        QVERIFY2(outcome.ok, qPrintable(outcome.error));
        // The package gets its resolved path back: @INSTALL_ROOT@/sub has become a real folder,
        // and an empty path has become the root.
        QCOMPARE(package->installPath(), packageRoot);
        QCOMPARE(readAll(packageRoot + QStringLiteral("/bin/hello.txt")), QByteArray("hello\n"));
        QCOMPARE(readAll(packageRoot + QStringLiteral("/seen.txt")), (root + QLatin1Char('|') + packageRoot).toUtf8());
        QCOMPARE(readAll(packageRoot + QStringLiteral("/etc/app.conf")),
                 QStringLiteral("root=%1 package=%2\n").arg(root, packageRoot).toUtf8());
        // The test has added no unpack operation, so the single one found here was made by the
        // executor from the archive.
        const auto unpack = package->operations(UpdateOperation::UnpackGroup);
        QCOMPARE(unpack.size(), 1);
        QCOMPARE(unpack.first()->arguments(), QStringList({archivePath, packageRoot}));
        QVERIFY(!unpack.first()->requiresElevation());
    }

    void rootRequiringElevationMarksEveryOperation()
    {
        QObject owner;
        ArchivePackage *package = makePackage(&owner, QStringLiteral("elevated"), QStringLiteral("tar.gz"), simpleTree());
        InstallDirectives directives;
        directives.exec.append(exec(1, QStringLiteral("/bin/true"), {}));
        // One directive asks for elevation by itself and the others do not. The mark on the root
        // has to bring the rest to the same state.
        ExecDirective elevated = exec(2, QStringLiteral("/bin/true"), {});
        elevated.elevatedRights = true;
        directives.exec.append(elevated);
        directives.stringReplace.append({3, QStringLiteral("a"), QStringLiteral("b"), {QStringLiteral("@PACKAGE_ROOT@")}, {}});
        package->setInstallDirectives(directives);

        PackageExecutor executor(freshRoot());
        executor.setInstallRootRequiresElevation(true);
        // No privileged server runs here, so the marked extraction is refused.
        const Outcome outcome = installAndWait(executor, package);
        QVERIFY(outcome.called);
        QVERIFY(!outcome.ok);
        const auto operations = package->operations(UpdateOperation::UnpackGroup | UpdateOperation::DefaultGroup);
        // Four operations: the extraction, two programs and one string replacement. The list is
        // complete although the first of them was refused, so the operations are built and marked
        // before any of them runs.
        QCOMPARE(operations.size(), 4);
        for (UpdateOperation *operation : operations)
            QVERIFY2(operation->requiresElevation(), qPrintable(operation->name()));
    }

    void failureTexts_data()
    {
        // The kind decides which package the test builds. The first five rows are refused inside
        // install(), before an operation starts; execute and backup fail later, while the
        // operations run.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("not an archive package") << "product" << "Cannot install package 'prod': not an archive package";
        QTest::newRow("no downloaded archive") << "nopath" << "Cannot install package 'nopath': no downloaded archive";
        QTest::newRow("no unpack operation") << "notarchive" << "Cannot find unpack operations for package 'notarchive'";
        QTest::newRow("relative install path")
            << "path:relative/dir"
            << "Cannot install package \"pathpkg@1.0.0\": the install path \"relative/dir\" is not an absolute, clean "
               "folder path.";
        QTest::newRow("install path that climbs")
            << "path:/opt/app/../other"
            << "Cannot install package \"pathpkg@1.0.0\": the install path \"/opt/app/../other\" is not an absolute, "
               "clean folder path.";
        QTest::newRow("second of three executes fails")
            << "execute"
            << "Package '%1': /bin/sh ended with exit code 3"; // %1: the package made for the row
        QTest::newRow("backup error, perform succeeds")
            << "backup" << "Backup of operation \"Scripted\" with arguments \"first; second\"failed: cannot keep a copy";
    }
    void failureTexts()
    {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        QObject owner;
        const QString root = freshRoot();
        IPackage *package = nullptr;
        // Holds for the refusals that must be reported before install() returns. The two kinds
        // whose failure lies in an operation set it to false.
        bool synchronous = true;
        if (kind == QLatin1String("product")) {
            package = new PackageFormat::ProductPackage(QStringLiteral("prod"), QString(), &owner);
        } else if (kind == QLatin1String("nopath")) {
            package = new ArchivePackage(QStringLiteral("nopath"), QString(), &owner);
        } else if (kind == QLatin1String("notarchive")) {
            // The file exists, so this row cannot fail for a missing archive. What is missing is
            // an operation that could unpack a text file.
            writeFile(path(QStringLiteral("readme.txt")), "not an archive");
            auto *archive = new ArchivePackage(QStringLiteral("notarchive"), QString(), &owner);
            archive->setLocalTempPath(path(QStringLiteral("readme.txt")));
            package = archive;
        } else if (kind.startsWith(QLatin1String("path:"))) {
            auto *archive = makePackage(&owner, QStringLiteral("pathpkg"), QStringLiteral("tar.gz"), simpleTree());
            // Cuts off the five characters of "path:" and leaves the install path to be refused.
            archive->setInstallPath(kind.mid(5));
            package = archive;
        } else if (kind == QLatin1String("execute")) {
            const QString id = QStringLiteral("exec%1").arg(++m_serial);
            auto *archive = makePackage(&owner, id, QStringLiteral("tar.gz"), simpleTree());
            InstallDirectives directives;
            // The first program leaves a file named one, the second ends with 3, and the third
            // would leave a file named three. The two files show afterwards where the run stopped.
            directives.exec = {
                exec(1, QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo > \"$1/one\""), QStringLiteral("sh"), QStringLiteral("@PACKAGE_ROOT@")}),
                exec(2, QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 3")}),
                exec(3, QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo > \"$1/three\""), QStringLiteral("sh"), QStringLiteral("@PACKAGE_ROOT@")}),
            };
            archive->setInstallDirectives(directives);
            package = archive;
            synchronous = false;
        } else {
            const QString id = QStringLiteral("backup%1").arg(++m_serial);
            auto *archive = makePackage(&owner, id, QStringLiteral("tar.gz"), simpleTree());
            // Joins the extraction that the executor adds by itself. The archive is a valid one,
            // so the failure comes from this operation's backup.
            archive->addOperation(new ScriptedOperation(ScriptedOperation::BackupError));
            package = archive;
            synchronous = false;
        }

        PackageExecutor executor(root);
        bool called = false;
        // Starts as true, so the check for a failure passes only if the callback has really
        // written false.
        bool ok = true;
        QString error;
        executor.install(package, [&](bool result, const QString &text) {
            called = true;
            ok = result;
            error = text;
        });
        // Compared before the event loop has had a turn. For a refusal the callback must already
        // have run inside install(); for the other two kinds it must still be to come.
        QCOMPARE(called, synchronous);
        QVERIFY(QTest::qWaitFor([&] { return called; }, 30000));
        QVERIFY(!ok);
        // arg() prints a warning for a text that has no place marker, so the id is filled in only
        // where the expected text asks for it.
        QCOMPARE(error, expected.contains(QLatin1String("%1")) ? expected.arg(package->id()) : expected);
        if (kind == QLatin1String("execute")) {
            QVERIFY(QFile::exists(root + QStringLiteral("/one")));
            // The second program's failure ends the package's run: the third one was not started.
            QVERIFY(!QFile::exists(root + QStringLiteral("/three")));
        }
    }

    void integrity_data()
    {
        QTest::addColumn<QString>("digest"); // "good", "upper", "flipped" or a literal
        QTest::addColumn<bool>("installs");
        // There are three outcomes. A digest that fits installs in silence, an absent one installs
        // with a warning, and a wrong or malformed one is refused. 127 digits are one too few for
        // SHA-512; the row with the letter r has the full 128 characters and fails because r is
        // not a hexadecimal digit.
        QTest::addColumn<bool>("warns");
        QTest::newRow("one flipped byte") << "flipped" << false << false;
        QTest::newRow("upper-case digest") << "upper" << true << false;
        QTest::newRow("absent, stored as 1") << "1" << true << true;
        QTest::newRow("empty") << "" << true << true;
        // A digest that is there but is none: never installed unchecked.
        QTest::newRow("127 digits") << QString(127, QLatin1Char('a')) << false << false;
        QTest::newRow("a letter r") << QString(127, QLatin1Char('a')) + QLatin1Char('r') << false << false;
        QTest::newRow("ff") << "ff" << false << false;
    }
    void integrity()
    {
        QFETCH(QString, digest);
        QFETCH(bool, installs);
        QFETCH(bool, warns);
        QObject owner;
        const QString id = QStringLiteral("sum%1").arg(++m_serial);
        // Enough incompressible bytes that a byte in the middle lies past the headers
        // that opening the archive reads.
        QHash<QString, QByteArray> tree = simpleTree();
        QList<quint32> words(64 * 1024);
        // The seed is fixed, so each run packs the same bytes and a failure can be repeated. 64 *
        // 1024 words of 4 bytes make 256 KiB, which hardly shrink under compression.
        QRandomGenerator(20261216).fillRange(words.data(), words.size());
        const QByteArray noise(reinterpret_cast<const char *>(words.constData()), words.size() * 4);
        tree.insert(QStringLiteral("data/noise.bin"), noise);
        ArchivePackage *package = makePackage(&owner, id, QStringLiteral("tar.zst"), tree);
        PackageFormat::PackageIntegrityInfo integrity = package->integrityInfo();
        if (digest == QLatin1String("flipped")) {
            // The resource serves the file's current bytes: damage one in the middle.
            QFile file(package->value(QStringLiteral("archiveFile")).toString());
            QVERIFY(file.open(QIODevice::ReadWrite));
            // The noise makes up nearly the whole archive, so its middle is compressed data.
            // getChar() moves the position on by one, which is why a second seek comes before the
            // write.
            QVERIFY(file.seek(file.size() / 2));
            char byte = 0;
            QVERIFY(file.getChar(&byte));
            QVERIFY(file.seek(file.size() / 2));
            // The xor turns exactly one bit around, so the new byte differs from the old one
            // whatever it was, and the size of the file stays the same.
            QVERIFY(file.putChar(char(byte ^ 0x40)));
        } else if (digest == QLatin1String("upper")) {
            integrity.sha = integrity.sha.toUpper();
        } else {
            integrity.sha = digest;
        }
        package->setIntegrityInfo(integrity);
        if (warns) {
            // The pattern is registered for the warning rows alone, because an expected message
            // that does not come fails the test. It holds the id, so the warning has to name this
            // package.
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression(QStringLiteral("Package %1 has no usable SHA-512 digest").arg(id)));
        }

        const QString root = freshRoot();
        PackageExecutor executor(root);
        const Outcome outcome = installAndWait(executor, package);
        QVERIFY(outcome.called);
        QCOMPARE(outcome.ok, installs);
        if (installs) {
            QCOMPARE(readAll(root + QStringLiteral("/bin/hello.txt")), QByteArray("hello\n"));
        } else {
            // A digest of the right form that does not fit gets one text, and one that cannot be
            // compared at all gets the other. Both have to name the package.
            const QString said = digest == QLatin1String("flipped") ? QStringLiteral("does not match its SHA-512 digest")
                                                                    : QStringLiteral("cannot be checked: its SHA-512 "
                                                                                     "digest is not 128 hexadecimal digits");
            QVERIFY2(outcome.error.contains(id) && outcome.error.contains(said), qPrintable(outcome.error));
            // The root does not exist at all, so the archive was refused before the extraction
            // created its first folder.
            QVERIFY(!QFileInfo::exists(root));
        }
    }

    // The archive went away between the probe that made the extraction and the check:
    // the failure says it is missing.
    void unreadableArchiveFailsItsCheck()
    {
        // Called directly with a path that does not exist, which stands for an archive that
        // vanished after install() had looked at it. The digest has its 128 digits, so it is not
        // turned down for its form before the file is opened.
        const auto [ok, error] = PackageExecutor::runInstall(QStringLiteral("gone"), path(QStringLiteral("missing.tar.gz")),
                                                             QString(128, QLatin1Char('0')), {}, {});
        QVERIFY(!ok);
        QCOMPARE(error, QStringLiteral("The archive of package 'gone' is missing: ") + path(QStringLiteral("missing.tar.gz")));
    }

    // A digest read ahead counts only for the file it was read from: an archive put in its
    // place, or changed where it lies, after the reading is read again and refused; one
    // asked at once installs whichever way the reading has got.
    void digestsReadAheadHoldOnlyForTheFileRead_data()
    {
        // Says what happens to the archive between the reading ahead and the install. A rename
        // puts a different file behind the same path; a change in place keeps both file and size.
        // A remembered digest has to be dropped in both cases.
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("installs");
        QTest::newRow("the same file") << "none" << true;
        QTest::newRow("another archive renamed into its place") << "renamed over" << false;
        QTest::newRow("changed in place") << "changed in place" << false;
        QTest::newRow("asked without waiting for the reading") << "asked at once" << true;
        QTest::newRow("not read ahead") << "not listed" << true;
    }
    void digestsReadAheadHoldOnlyForTheFileRead()
    {
        QFETCH(QString, change);
        QFETCH(bool, installs);
        QObject owner;
        // Several blocks of incompressible bytes: a reading that can be caught part-way,
        // and a changed byte that lies past what opening the archive reads.
        QHash<QString, QByteArray> tree = simpleTree();
        // 2 * 1024 * 1024 words of 4 bytes make 8 MiB of noise.
        QList<quint32> words(2 * 1024 * 1024);
        QRandomGenerator(20261218).fillRange(words.data(), words.size());
        tree.insert(QStringLiteral("data/noise.bin"),
                    QByteArray(reinterpret_cast<const char *>(words.constData()), words.size() * 4));
        ArchivePackage *package =
            makePackage(&owner, QStringLiteral("ahead%1").arg(++m_serial), QStringLiteral("tar.zst"), tree);
        const QString archive = package->value(QStringLiteral("archiveFile")).toString();
        const auto digests = std::make_shared<Service::ArchiveDigests>(
            change == QLatin1String("not listed") ? QStringList() : QStringList{package->localTempPath()});
        // A change made before the reading was over could end up in the digest itself, and then no
        // outdated digest would be left to test. The row that asks at once skips the wait on
        // purpose.
        if (change != QLatin1String("asked at once"))
            digests->waitForReadings();

        QByteArray bytes = readAll(archive);
        // The altered copy differs in one bit of its middle byte. It is made in each row, but the
        // two rows that change the archive are the ones that use it.
        bytes[bytes.size() / 2] = char(bytes.at(bytes.size() / 2) ^ 0x40);
        if (change == QLatin1String("renamed over")) {
            QVERIFY(writeFile(archive + QStringLiteral(".new"), bytes));
            // rename() puts the new file in the place of the old one in a single step.
            // QFile::rename() would not do here, since it refuses a target that exists.
            QVERIFY(::rename(QFile::encodeName(archive + QStringLiteral(".new")).constData(),
                             QFile::encodeName(archive).constData()) == 0);
        } else if (change == QLatin1String("changed in place")) {
            // Rewritten as it was, but for one byte: same file, same size; only its times
            // tell (set apart from the reading's, as a later change would be).
            QFile file(archive);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.write(bytes) == bytes.size());
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
        }

        const QString root = freshRoot();
        PackageExecutor executor(root);
        // Without this the executor would hash the archive itself and the digest read ahead would
        // not be put to the test.
        executor.setArchiveDigests(digests);
        const Outcome outcome = installAndWait(executor, package);
        QVERIFY(outcome.called);
        QVERIFY2(outcome.ok == installs, qPrintable(outcome.error));
        if (installs)
            QCOMPARE(readAll(root + QStringLiteral("/data/noise.bin")), tree.value(QStringLiteral("data/noise.bin")));
        else
            QVERIFY2(outcome.error.contains(QLatin1String("does not match its SHA-512 digest")), qPrintable(outcome.error));
    }

    // An install that asks while the digest is still read ahead goes on from where the
    // reading got to, and ends with the file's digest.
    void digestAskedPartWayIsTheFilesDigest()
    {
        // Long enough to be caught part-way: a sparse file reads fast but is hashed whole.
        const QString file = path(QStringLiteral("long%1.bin").arg(++m_serial));
        {
            QFile sparse(file);
            QVERIFY(sparse.open(QIODevice::WriteOnly));
            // resize() leaves a hole of 256 MiB that takes up next to no space on disk, while
            // hashing still has to go through all of it.
            QVERIFY(sparse.resize(256 * 1024 * 1024));
            // The one written byte lies 17 bytes past 100 MiB, away from round block limits. A
            // reading that is taken over part-way and then loses or repeats a piece ends with a
            // different digest.
            QVERIFY(sparse.seek(100 * 1024 * 1024 + 17));
            QVERIFY(sparse.write("x", 1) == 1);
        }
        QString error;
        const QString expected = Core::fileSha512(file, &error);
        QVERIFY2(!expected.isEmpty(), qPrintable(error));
        Service::ArchiveDigests digests({file}, 1);
        // Asked once the reading ahead has the file open.
        const QString onDisk = QFileInfo(file).canonicalFilePath();
        const auto opened = [&onDisk] {
            // Each entry is a link to what one descriptor of this process has open. The test's own
            // QFile was closed at the end of its block, so a match means that the reading ahead
            // has the file open.
            const QDir descriptors(QStringLiteral("/proc/self/fd"));
            const QStringList names = descriptors.entryList(QDir::Files | QDir::System);
            return std::any_of(names.cbegin(), names.cend(), [&](const QString &name) {
                return QFile::symLinkTarget(descriptors.filePath(name)) == onDisk;
            });
        };
        QVERIFY(QTest::qWaitFor(opened, 10000));
        // Asked while the reading is probably still under way. The answer must be the digest of
        // the whole file, equal to the one computed above in one go.
        QCOMPARE(digests.digest(file, &error), expected);
    }

    void downloadOfLocalArchivesReportsAtOnce()
    {
        HttpServer server;
        QObject owner;
        QList<IPackage *> packages;
        for (int i = 0; i < 3; ++i) {
            // Each package gets both a local archive and an address on the server. The test thus
            // shows a preference: what is already here is not fetched, although it could be.
            auto *package = new ArchivePackage(QStringLiteral("local%1").arg(i), QString(), &owner);
            package->setLocalTempPath(QStringLiteral("installer://local%1/a.tar.gz").arg(i));
            package->setDownloadUrl(server.url(QStringLiteral("/never")));
            packages.append(package);
        }
        PackageExecutor executor(freshRoot());
        QStringList reports;
        executor.download(
            packages, [&](IPackage *package, bool ok, const QString &error) {
                reports.append(QStringLiteral("%1 %2 %3").arg(package->id()).arg(ok).arg(error));
            },
            {});
        // Compared before the event loop has run, so the three reports came from inside
        // download(), in the order of the list. The 1 is ok, and the error after it is empty.
        QCOMPARE(reports, QStringList({"local0 1 ", "local1 1 ", "local2 1 "}));
        // A second report or a request to the server would need the event loop, so it gets 200 ms
        // to show itself.
        QTest::qWait(200);
        QCOMPARE(reports.size(), 3);
        QVERIFY(server.requests.isEmpty());
    }

    void downloadFetchesArchivesAndReportsTheRest()
    {
        HttpServer server;
        QObject owner;
        const QString archiveA = makeArchive(QStringLiteral("tar.gz"), simpleTree());
        // The package that can be fetched stands between two that cannot, so the order of the
        // reports tells the immediate refusals from the later result.
        QList<IPackage *> packages;
        packages.append(new PackageFormat::ProductPackage(QStringLiteral("prod"), QString(), &owner));
        auto *a = new ArchivePackage(QStringLiteral("fetched"), QStringLiteral("2.0"), &owner);
        a->setDownloadUrl(server.url(QStringLiteral("/fetched.tar.gz")));
        PackageFormat::PackageIntegrityInfo integrity;
        integrity.sha = sha512Of(archiveA);
        a->setIntegrityInfo(integrity);
        // The server hands out the very bytes the digest was computed from, so the fetched archive
        // also passes the check of the install at the end.
        server.bodies.insert("/fetched.tar.gz", readAll(archiveA));
        packages.append(a);
        packages.append(new ArchivePackage(QStringLiteral("nourl"), QString(), &owner));

        PackageExecutor executor(freshRoot());
        QStringList reports;
        QList<double> progress;
        executor.download(
            packages, [&](IPackage *package, bool ok, const QString &error) {
                reports.append(QStringLiteral("%1 %2 %3").arg(package->id()).arg(ok).arg(error));
            },
            [&](double fraction) { progress.append(fraction); });
        // Both refusals are in the list when download() returns, while the package between them is
        // still on its way. One unusable package does not hold up or end the others.
        QCOMPARE(reports, QStringList({"prod 0 Package 'prod' is not a downloadable archive package",
                                       "nourl 0 Cannot find download URL for package 'nourl'"}));
        QVERIFY(QTest::qWaitFor([&] { return reports.size() == 3; }, 20000));
        QCOMPARE(reports.last(), QStringLiteral("fetched 1 "));
        // The batch notes the place of the fetched archive in the package. The install below finds
        // it there.
        QVERIFY(!a->localTempPath().isEmpty());
        QCOMPARE(server.paths(), QList<QByteArray>({"/fetched.tar.gz"}));

        // The downloaded archive installs like a payload one.
        const Outcome outcome = installAndWait(executor, a);
        QVERIFY2(outcome.ok, qPrintable(outcome.error));
        QCOMPARE(readAll(executor.installRoot() + QStringLiteral("/bin/hello.txt")), QByteArray("hello\n"));
    }

    // The fast archive comes through its own downloader (file://) and is reported while
    // the HTTP one stalls; cancelling then reports only what has no archive yet.
    void cancelledBatchReportsWhatIsMissing()
    {
        HttpServer server;
        QObject owner;
        const QString archive = makeArchive(QStringLiteral("tar.gz"), simpleTree());
        server.stalled.insert("/slow.tar.gz");
        // slow and slower point to the same stalled path but are two packages, so each has to get
        // a failure of its own when the batch is cancelled.
        const QHash<QString, QString> urls{{QStringLiteral("fast"), QUrl::fromLocalFile(archive).toString()},
                                           {QStringLiteral("slow"), server.url(QStringLiteral("/slow.tar.gz"))},
                                           {QStringLiteral("slower"), server.url(QStringLiteral("/slow.tar.gz"))}};
        QList<IPackage *> packages;
        for (const QString &name : {QStringLiteral("fast"), QStringLiteral("slow"), QStringLiteral("slower")}) {
            auto *package = new ArchivePackage(name, QStringLiteral("1.0"), &owner);
            package->setDownloadUrl(urls.value(name));
            PackageFormat::PackageIntegrityInfo integrity;
            integrity.sha = sha512Of(archive);
            package->setIntegrityInfo(integrity);
            packages.append(package);
        }

        PackageExecutor executor(freshRoot());
        QStringList reports;
        executor.download(
            packages, [&](IPackage *package, bool ok, const QString &error) {
                reports.append(QStringLiteral("%1 %2 %3").arg(package->id()).arg(ok).arg(error));
            },
            {});
        // fast needs no network, yet it is not reported from inside download() either: a fetched
        // archive is reported later, through the event loop.
        QVERIFY(reports.isEmpty());
        // The wait also asks for a request at the server. Otherwise the cancel could come before
        // an HTTP transfer had started.
        QVERIFY(QTest::qWaitFor([&] { return reports.size() == 1 && server.requests.size() >= 1; }, 20000));
        QCOMPARE(reports.first(), QStringLiteral("fast 1 "));
        executor.cancelCurrentDownload();
        // Time for a surplus report, such as a second one for fast, which already has its archive
        // and must not be reported as cancelled.
        QTest::qWait(300);
        QCOMPARE(reports, QStringList({"fast 1 ", "slow 0 Cannot download package 'slow': Download canceled.",
                                       "slower 0 Cannot download package 'slower': Download canceled."}));
        // Nothing is left to cancel.
        executor.cancelCurrentDownload();
    }

    // Batches belong to the owner they were started for: cancelling one owner's leaves the
    // other's transfer running.
    void cancelDownloadsOfOneOwner()
    {
        HttpServer server;
        QObject owner;
        server.stalled.insert("/a.tar.gz");
        server.stalled.insert("/b.tar.gz");
        auto makeStalled = [&](const QString &name) {
            auto *package = new ArchivePackage(name, QStringLiteral("1.0"), &owner);
            package->setDownloadUrl(server.url(QStringLiteral("/%1.tar.gz").arg(name)));
            return package;
        };
        // An owner is a number chosen by the caller. download() takes it as the last argument, and
        // cancelDownloads() picks the batches by it.
        const PackageExecutor::OwnerId clientA = 1;
        const PackageExecutor::OwnerId clientB = 2;
        PackageExecutor executor(freshRoot());
        QStringList reports;
        auto report = [&](IPackage *package, bool ok, const QString &error) {
            reports.append(QStringLiteral("%1 %2 %3").arg(package->id()).arg(ok).arg(error));
        };
        executor.download({makeStalled(QStringLiteral("a"))}, report, {}, clientA);
        executor.download({makeStalled(QStringLiteral("b"))}, report, {}, clientB);
        // With two requests at the server both batches are really in flight, so the cancel that
        // follows has two running transfers to choose between.
        QVERIFY(QTest::qWaitFor([&] { return server.requests.size() >= 2; }, 20000));

        executor.cancelDownloads(clientA);
        QVERIFY(QTest::qWaitFor([&] { return !reports.isEmpty(); }, 5000));
        // A cancel that reached the other owner as well would bring b's report within this time,
        // and the comparison of the whole list would fail.
        QTest::qWait(300);
        QCOMPARE(reports, QStringList{"a 0 Cannot download package 'a': Download canceled."});
        // B's batch is still in flight and cancellable by its own owner.
        executor.cancelDownloads(clientB);
        QVERIFY(QTest::qWaitFor([&] { return reports.size() == 2; }, 5000));
        QCOMPARE(reports.last(), QStringLiteral("b 0 Cannot download package 'b': Download canceled."));
    }

    // The owner has gone: its batch runs on, but its first stall ends it instead of
    // being asked again; another owner's stalled batch is resumed as usual.
    void abandonedDownloadEndsAtItsNextStall()
    {
        Network::Downloader::setDefaultIntervals(300, 50);
        // The intervals are a setting of the whole process. The guard puts it back when the test
        // returns, also when a check fails and leaves early.
        const auto restoreIntervals = qScopeGuard([] { Network::Downloader::setDefaultIntervals(0, 0); });
        HttpServer server;
        QObject owner;
        server.stalled.insert("/gone.tar.gz");
        server.stalled.insert("/kept.tar.gz");
        auto makeStalled = [&](const QString &name) {
            auto *package = new ArchivePackage(name, QStringLiteral("1.0"), &owner);
            package->setDownloadUrl(server.url(QStringLiteral("/%1.tar.gz").arg(name)));
            return package;
        };
        PackageExecutor executor(freshRoot());
        QStringList reports;
        auto report = [&](IPackage *package, bool ok, const QString &error) {
            reports.append(QStringLiteral("%1 %2 %3").arg(package->id()).arg(ok).arg(error));
        };
        executor.download({makeStalled(QStringLiteral("gone"))}, report, {}, 7);
        executor.download({makeStalled(QStringLiteral("kept"))}, report, {}, 8);
        // The first owner leaves after both transfers have started, so the next thing to happen to
        // either of them is a stall.
        QVERIFY(QTest::qWaitFor([&] { return server.requests.size() >= 2; }, 20000));
        executor.abandonDownloads(7);
        QVERIFY(QTest::qWaitFor([&] { return !reports.isEmpty(); }, 10000));
        QCOMPARE(reports.first(), QStringLiteral("gone 0 Cannot download package 'gone': the transfer stalled and "
                                                 "nobody waits for it any more"));
        // One request means that the abandoned transfer was not tried again. The kept one reaches
        // four, its first request and three more, which is the number its error text gives.
        QCOMPARE(server.count("/gone.tar.gz"), 1);
        // The kept batch is asked again up to its bound, then fails on its own.
        QVERIFY(QTest::qWaitFor([&] { return reports.size() == 2; }, 10000));
        QCOMPARE(reports.last(), QStringLiteral("kept 0 Cannot download package 'kept': the server sent no new "
                                                "data in 4 attempts"));
        QCOMPARE(server.count("/kept.tar.gz"), 4);
    }

    // Every package handed to a batch is reported exactly once: packages that share a
    // unique id share the archive, and a batch that ends without an archive and without an
    // error fails what it left out with a text. (One batch per case: a batch that mixes
    // URL schemes may end before the last archive is registered.)
    void batchReportsEveryPackageOnce_data()
    {
        QTest::addColumn<QStringList>("urls"); // one package "p" per entry, "file" or "lost"
        // Two packages with the same id and version give equal lines, so these lists fix the
        // number and the texts but not which object was meant.
        QTest::addColumn<QStringList>("expected");
        const QString lostText = QStringLiteral("p 0 Cannot download package 'p': the download ended without its archive");
        QTest::newRow("archive lost") << QStringList{"lost"} << QStringList{lostText};
        QTest::newRow("one unique id twice") << QStringList{"file", "file"} << QStringList{"p 1 ", "p 1 "};
        QTest::newRow("one unique id twice, lost") << QStringList{"lost", "lost"} << QStringList{lostText, lostText};
    }
    void batchReportsEveryPackageOnce()
    {
        QFETCH(QStringList, urls);
        QFETCH(QStringList, expected);
        Test::registerLosingDownloader();
        QObject owner;
        const QString archive = makeArchive(QStringLiteral("tar.gz"), simpleTree());
        QList<IPackage *> packages;
        for (const QString &url : urls) {
            auto *package = new ArchivePackage(QStringLiteral("p"), QStringLiteral("1.0"), &owner);
            package->setDownloadUrl(url == QLatin1String("file") ? QUrl::fromLocalFile(archive).toString()
                                                                 : QStringLiteral("lost:///lost.tar.gz"));
            PackageFormat::PackageIntegrityInfo integrity;
            integrity.sha = sha512Of(archive);
            package->setIntegrityInfo(integrity);
            packages.append(package);
        }

        PackageExecutor executor(freshRoot());
        QStringList reports;
        // Holds the objects themselves. The count at the end finds a batch that reported one of
        // two equal packages twice and left out the other, which the report lines would not show.
        QList<IPackage *> reported;
        executor.download(
            packages, [&](IPackage *package, bool ok, const QString &error) {
                reported.append(package);
                reports.append(QStringLiteral("%1 %2 %3").arg(package->id()).arg(ok).arg(error));
            },
            {});
        // The comparison is for at least the expected number, so a surplus report ends this wait
        // and is then caught by the exact comparison after a further 300 ms.
        QVERIFY(QTest::qWaitFor([&] { return reports.size() >= expected.size(); }, 20000));
        QTest::qWait(300);
        QCOMPARE(reports, expected);
        for (IPackage *package : packages)
            QCOMPARE(reported.count(package), 1);
    }

    // One package object installed into two roots, one after the other or while the
    // first install still runs: each root gets exactly one run of the package's
    // operations, and the first root is never touched again.
    void samePackageInstalledTwice_data()
    {
        QTest::addColumn<bool>("overlapping");
        QTest::newRow("one after the other") << false;
        QTest::newRow("while the first still runs") << true;
    }
    void samePackageInstalledTwice()
    {
        QFETCH(bool, overlapping);
        QObject owner;
        ArchivePackage *package =
            makePackage(&owner, QStringLiteral("twice%1").arg(++m_serial), QStringLiteral("tar.gz"), simpleTree());
        InstallDirectives directives;
        // The program appends to runs.txt, so each run in a root leaves one more line. The 0.3 s
        // of sleep keep the first install busy while the second is started.
        directives.exec.append(exec(1, QStringLiteral("/bin/sh"),
                                    {QStringLiteral("-c"), QStringLiteral("sleep 0.3; echo run >> \"$1/runs.txt\""),
                                     QStringLiteral("sh"), QStringLiteral("@PACKAGE_ROOT@")}));
        package->setInstallDirectives(directives);
        // A downloaded archive: a payload resource is read by one install at a time.
        package->setLocalTempPath(package->value(QStringLiteral("archiveFile")).toString());

        const QString rootA = freshRoot();
        const QString rootB = freshRoot();
        PackageExecutor first(rootA);
        PackageExecutor second(rootB);
        Outcome outcomeA;
        Outcome outcomeB;
        if (overlapping) {
            auto a = std::make_shared<Outcome>();
            auto b = std::make_shared<Outcome>();
            // Both installs are handed over before either has reported. They share one package
            // object but not a root, so each has to work with the paths of its own call.
            first.install(package, [a](bool ok, const QString &error) { *a = {true, ok, error}; });
            second.install(package, [b](bool ok, const QString &error) { *b = {true, ok, error}; });
            QVERIFY(!a->called);
            QVERIFY(QTest::qWaitFor([&] { return a->called && b->called; }, 30000));
            outcomeA = *a;
            outcomeB = *b;
        } else {
            outcomeA = installAndWait(first, package);
            outcomeB = installAndWait(second, package);
        }
        QVERIFY2(outcomeA.ok, qPrintable(outcomeA.error));
        QVERIFY2(outcomeB.ok, qPrintable(outcomeB.error));
        for (const QString &root : {rootA, rootB}) {
            // Exactly one line in each root: a second one in the first root would mean that the
            // second install had run the first one's operations again.
            QCOMPARE(readAll(root + QStringLiteral("/runs.txt")), QByteArray("run\n"));
            QCOMPARE(readAll(root + QStringLiteral("/bin/hello.txt")), QByteArray("hello\n"));
        }
        // The object keeps the path of the install that was started last. The first install still
        // put its files into its own root, as the loop above has shown.
        QCOMPARE(package->installPath(), rootB);
    }

    // Eight one-layer packages, each running "sleep 1", through the real engine: they
    // take about ceil(8 / logical processors) seconds, and the main thread keeps running.
    void layerInstallsInParallel()
    {
        QObject owner;
        const QString root = freshRoot();
        Service::PackageTaskPlan plan;
        plan.layerCount = 1;
        for (int i = 0; i < 8; ++i) {
            // The id is also the name of the sub-folder, so the eight installs write their equal
            // file names into eight different places.
            const QString id = QStringLiteral("par%1-%2").arg(i).arg(++m_serial);
            ArchivePackage *package = makePackage(&owner, id, QStringLiteral("tar.gz"), simpleTree());
            package->setInstallPath(QStringLiteral("@INSTALL_ROOT@/%1").arg(id));
            InstallDirectives directives;
            directives.exec.append(exec(1, QStringLiteral("/bin/sleep"), {QStringLiteral("1")}));
            package->setInstallDirectives(directives);
            plan.tasks.append(new Service::PackageTask(package, 0, &owner));
        }

        PackageExecutor executor(root);
        // The number of threads decides how many packages sleep at the same time, and the
        // calculation of the waves below rests on it.
        QCOMPARE(executor.threadPool()->maxThreadCount(), QThread::idealThreadCount());
        Test::TestFailureHandler handler;
        Test::RecordingStore store;
        Service::PackageEngine engine(executor, handler, store);
        bool finished = false;
        QString failure;
        connect(&engine, &Service::PackageEngine::finished, this, [&] { finished = true; });
        connect(&engine, &Service::PackageEngine::failed, this, [&](const QString &reason) { failure = reason; });

        QElapsedTimer sinceTick;
        qint64 longestGap = 0;
        QTimer ticker;
        ticker.setInterval(10);
        connect(&ticker, &QTimer::timeout, this, [&] {
            // restart() returns the time since the last tick, about 10 ms when all is well. Work
            // that holds the main thread delays the next tick and stays visible as the longest
            // gap.
            longestGap = qMax(longestGap, sinceTick.restart());
        });

        QElapsedTimer elapsed;
        elapsed.start();
        // The hand-over itself is main-thread work; what is measured is that nothing of
        // the installs runs there afterwards.
        engine.install(plan);
        sinceTick.start();
        ticker.start();
        QVERIFY(QTest::qWaitFor([&] { return finished || !failure.isEmpty(); }, 60000));
        ticker.stop();
        const qint64 ms = elapsed.elapsed();
        QVERIFY2(failure.isEmpty(), qPrintable(failure));

        // The sleeps come in groups of one per thread. 8 threads make one wave, 4 make two, and 3
        // make three, since 8 / 3 is rounded up.
        const int waves = int(std::ceil(8.0 / QThread::idealThreadCount()));
        qInfo("8 packages on %d threads: %lld ms (%d waves of 1 s); longest timer gap %lld ms",
              QThread::idealThreadCount(), ms, waves, longestGap);
        // A wave cannot be shorter than its sleep, and 50 ms are allowed for timer accuracy. On 4
        // threads the accepted range is 1950 to 7999 ms. Eight installs in sequence take at least
        // 8000 ms, so on 4 or more threads they would fail the upper bound.
        QVERIFY(ms >= waves * 1000 - 50);
        QVERIFY2(ms < waves * 1000 + 6000, "the packages of one layer did not install at once");
        // 250 ms is a quarter of one package's sleep, so an install that ran on the main thread
        // could not stay below it.
        QVERIFY2(longestGap < 250, "the main thread was blocked");
        // One layer ends in one commit that names the eight packages, however the installs were
        // spread over the threads.
        QCOMPARE(store.installed.size(), 1);
        QCOMPARE(store.installed.first().size(), 8);
    }

    // A package's program is a stranger's code: whatever it does with its input, the
    // terminal or its children, the install ends, and a stop ends all of it.
    void strangerProgramsCannotHangTheInstall_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<bool>("terminal");
        QTest::addColumn<bool>("stop");
        QTest::addColumn<QByteArray>("result");
        // read comes back at once only if standard input is at its end or closed. An input left
        // open to the terminal or to a pipe would hold the shell, and exit 3 would not be reached.
        QTest::newRow("reads its standard input") << "read x; exit 3" << false << false
                                                  << QByteArray("RESULT failed Package 'stranger': /bin/sh ended with exit code 3");
        // A process of a background group that changes the terminal's modes gets SIGTTOU, and one
        // that reads from it gets SIGTTIN. By default both stop the process, and the install would
        // wait for it for ever. The expected results are that stty goes through and that the read
        // fails at once.
        QTest::newRow("changes the terminal's modes") << "stty -echo </dev/tty" << true << false
                                                      << QByteArray("RESULT ok");
        QTest::newRow("reads the terminal") << "read x </dev/tty || exit 4" << true << false
                                            << QByteArray("RESULT failed Package 'stranger': /bin/sh ended with exit code 4");
        // The ignored SIGTERM is passed on through exec, so the sleep ignores it too. $! is the id
        // of that child, written down for the check below, and wait keeps the shell itself running
        // until the stop.
        QTest::newRow("stopped, its child ignores SIGTERM")
            << "( trap '' TERM; exec sleep 300 ) & echo $! > \"$PIDFILE\"; wait" << false << true
            << QByteArray("STOPPED");
    }
    void strangerProgramsCannotHangTheInstall()
    {
        QFETCH(QString, program);
        QFETCH(bool, terminal);
        QFETCH(bool, stop);
        QFETCH(QByteArray, result);
        const QString archive = makeArchive(QStringLiteral("tar.gz"), simpleTree());
        const QString pidFile = path(QStringLiteral("stranger-%1.pid").arg(++m_serial));
        ChildOptions options;
        options.environment = QProcessEnvironment::systemEnvironment();
        options.environment.insert(QStringLiteral("PIDFILE"), pidFile);
        options.timeoutMs = 60000;
        // The install runs in a process of its own, so one that hangs can be ended from here. The
        // last two arguments are a dash when the row needs no terminal or no stop.
        std::unique_ptr<QProcess> child(startChild(
            QStringLiteral("program install"),
            {archive, program, terminal ? QStringLiteral("terminal") : QStringLiteral("-"), stop ? pidFile : QStringLiteral("-")},
            options));
        // Runs on each way out of the test, also after a failed check. The helper sleeps for 300 s
        // and would outlive a child that had failed to stop it.
        const auto cleanUp = qScopeGuard([&] {
            child->kill();
            child->waitForFinished(5000);
            const qint64 left = readFile(pidFile).trimmed().toLongLong();
            // A file without a number gives 0. The check is needed because kill() with 0 would
            // signal the process group of the test itself.
            if (left > 0)
                ::kill(pid_t(left), SIGKILL);
        });
        // Each ends within a few seconds (generous for a sanitizer build on a busy machine).
        QVERIFY2(child->waitForFinished(30000), "the install hangs: " + child->readAllStandardError());
        const QByteArray out = child->readAllStandardOutput();
        // The line end belongs to the match: without it, exit code 3 would also be found at the
        // start of exit code 31.
        QVERIFY2(out.contains(result + '\n'), out + child->readAllStandardError());
        if (stop) {
            const pid_t helper = pid_t(readFile(pidFile).trimmed().toLongLong());
            QVERIFY(helper > 0);
            // Ended by the stop, then gone once its new parent (init here) has reaped it.
            QTRY_VERIFY_WITH_TIMEOUT(processGone(helper), 2000);
            // Signal 0 only asks whether the process exists. ESRCH means that it does not, while
            // another error such as EPERM would mean that the id is still in use.
            QTRY_VERIFY_WITH_TIMEOUT(::kill(helper, 0) != 0 && errno == ESRCH, 20000);
        }
    }

    void destroyingTheExecutorWaitsForInstalls()
    {
        QObject owner;
        QList<ArchivePackage *> packages;
        for (int i = 0; i < 4; ++i) {
            ArchivePackage *package =
                makePackage(&owner, QStringLiteral("gone%1-%2").arg(i).arg(++m_serial), QStringLiteral("tar.gz"), simpleTree());
            InstallDirectives directives;
            // Half a second outlasts the 100 ms waited below, so the executor is deleted with
            // programs still running. Each package writes a file with its own number, so a missing
            // one can be told apart.
            directives.exec.append(exec(1, QStringLiteral("/bin/sh"),
                                        {QStringLiteral("-c"), QStringLiteral("sleep 0.5; echo > \"$1/done-$2\""),
                                         QStringLiteral("sh"), QStringLiteral("@INSTALL_ROOT@"), QString::number(i)}));
            package->setInstallDirectives(directives);
            packages.append(package);
        }
        const QString root = freshRoot();
        auto *executor = new PackageExecutor(root);
        int completions = 0;
        for (ArchivePackage *package : packages)
            executor->install(package, [&](bool, const QString &) { ++completions; });
        QTest::qWait(100);
        // The delete blocks until the installs are through. The files are looked for right after
        // it, without giving the programs more time.
        delete executor;
        // Every install ran to its end before the executor went; none reports any more.
        for (int i = 0; i < 4; ++i)
            QVERIFY(QFile::exists(root + QStringLiteral("/done-%1").arg(i)));
        QTest::qWait(100);
        // The installs ended while the destructor was waiting. A completion still queued for the
        // executor had 100 ms of event loop to arrive, and none did.
        QCOMPARE(completions, 0);
    }

    // A cancel reaches the installs of its owner only: the program of each is ended with
    // what it started (after the grace when it ignores SIGTERM), no further operation of
    // theirs starts, and they complete with a failure; another owner's install runs on.
    void cancelInstallsOfOneOwner()
    {
        QObject owner;
        const QString root = freshRoot();
        QVERIFY(QDir().mkpath(root));
        auto makeRunning = [&](const QString &name, const QString &prelude) {
            ArchivePackage *package = makePackage(&owner, name, QStringLiteral("tar.gz"), simpleTree());
            InstallDirectives directives;
            // The background sleep belongs to the group of its shell, so the cancel has to reach
            // more than the program itself. Field 5 of /proc/PID/stat is the process group;
            // counting by blanks works because the command name sh has none. The shell then stays
            // in wait.
            directives.exec.append(exec(1, QStringLiteral("/bin/sh"),
                                        {QStringLiteral("-c"), prelude + QStringLiteral("sleep 300 & cut -d' ' -f5 /proc/$$/stat > \"$1\"; wait"),
                                         QStringLiteral("sh"), root + QLatin1Char('/') + name + QStringLiteral(".group")}));
            // This second directive would write an .after file. Its absence later shows that no
            // operation followed the one that was cancelled.
            directives.exec.append(exec(2, QStringLiteral("/bin/sh"),
                                        {QStringLiteral("-c"), QStringLiteral("echo > \"$1\""), QStringLiteral("sh"),
                                         root + QLatin1Char('/') + name + QStringLiteral(".after")}));
            package->setInstallDirectives(directives);
            return package;
        };
        const PackageExecutor::OwnerId clientA = 1;
        const PackageExecutor::OwnerId clientB = 2;
        PackageExecutor executor(root);
        // Ends the programs when a check fails and the test returns early. Otherwise the
        // executor's destructor would wait for sleeps of 300 s.
        const auto stop = qScopeGuard([&] { executor.stop(); });
        Outcome a, b;
        const auto record = [](Outcome &outcome) {
            return [&outcome](bool ok, const QString &error) {
                outcome = {true, ok, error};
            };
        };
        // The prelude makes the shell of a ignore SIGTERM, and its sleep inherits that, so this
        // group has to be killed after the grace. b has no prelude and can be ended by SIGTERM.
        executor.install(makeRunning(QStringLiteral("a"), QStringLiteral("trap '' TERM; ")), root, false, record(a),
                         clientA);
        executor.install(makeRunning(QStringLiteral("b"), QString()), root, false, record(b), clientB);
        const auto group = [&](const QString &name) {
            // As long as the file is missing or empty this gives 0, so a value above 0 tells that
            // the program runs and has its sleep started.
            return readAll(root + QLatin1Char('/') + name + QStringLiteral(".group")).trimmed().toLongLong();
        };
        QVERIFY(QTest::qWaitFor([&] { return group(QStringLiteral("a")) > 0 && group(QStringLiteral("b")) > 0; }, 30000));

        QVERIFY(!executor.cancelInstalls(3)); // runs nothing
        // The result tells whether the owner had an install to cancel, in contrast to the unknown
        // owner on the line before.
        QVERIFY(executor.cancelInstalls(clientA));
        QVERIFY(QTest::qWaitFor([&] { return a.called; }, 20000));
        QVERIFY(!a.ok);
        QVERIFY(QTest::qWaitFor([&] { return Test::processGroupGone(group(QStringLiteral("a"))); }, 5000));
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/a.after")));
        // Checked after a has completed and its group has gone, so a cancel that reached too far
        // would have had its effect on b by now.
        QVERIFY(!b.called);
        QVERIFY(!Test::processGroupGone(group(QStringLiteral("b"))));

        QVERIFY(executor.cancelInstalls(clientB));
        QVERIFY(QTest::qWaitFor([&] { return b.called; }, 20000));
        QVERIFY(!b.ok);
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/b.after")));
    }

    // The first program of a package ended and its id went to a bystander, which leads a
    // process group of that id: the stop of the install, during its second program, never
    // reaches it.
    void stopNeverReachesAReusedGroup()
    {
        if (!pidNamespacesAvailable())
            QSKIP("needs root and unshare for a private pid namespace");
        ChildOptions options;
        // Inside a namespace of its own the child can bring about the reuse of a process id
        // without disturbing other processes of the machine.
        options.inPidNamespace = true;
        const ChildResult result =
            runChild(QStringLiteral("reused group"), {makeArchive(QStringLiteral("tar.gz"), simpleTree())}, options);
        // The printed text decides and not the exit code, since the child returns 0 whether the
        // bystander lived or not. Its output is shown on failure and tells which step was reached.
        QVERIFY2(result.out.contains("BYSTANDER LIVES"), result.out + result.err);
    }

    void throwingOperationFailsOnlyItsPackage_data()
    {
        QTest::addColumn<int>("behaviour");
        QTest::addColumn<QString>("expected");
        // Two unrelated exception types: the product's own error class and one derived from
        // std::exception. Either has to end as a failed install.
        QTest::newRow("Core::Error") << int(ScriptedOperation::ThrowCoreError) << "the disk went away";
        QTest::newRow("std::exception") << int(ScriptedOperation::ThrowStd) << "out of luck";
    }
    void throwingOperationFailsOnlyItsPackage()
    {
        QFETCH(int, behaviour);
        QFETCH(QString, expected);
        QObject owner;
        PackageExecutor executor(freshRoot());
        ArchivePackage *throwing = makePackage(&owner, QStringLiteral("throws%1").arg(++m_serial), QStringLiteral("zip"), simpleTree());
        throwing->addOperation(new ScriptedOperation(ScriptedOperation::Behaviour(behaviour)));
        const Outcome failed = installAndWait(executor, throwing);
        QVERIFY(failed.called);
        QVERIFY(!failed.ok);
        // The exception's own text becomes the error as it stands, without the package's name in
        // front.
        QCOMPARE(failed.error, expected);

        // The same executor is used again. An exception that left its worker thread would have
        // ended the whole process, and one that upset the executor's state would show in this
        // second install.
        ArchivePackage *next = makePackage(&owner, QStringLiteral("after%1").arg(++m_serial), QStringLiteral("zip"), simpleTree());
        const Outcome fine = installAndWait(executor, next);
        QVERIFY2(fine.ok, qPrintable(fine.error));
    }
};

// The names belong to the functions that run in a child process. startChild() and runChild() in
// the tests above pass the same strings, so a name changed here has to be changed there too.
INSTORA_TEST_MAIN(TestPackageExecutor, {"program install", runProgramInstall}, {"reused group", runReusedGroup})
#include "tst_packageexecutor.moc"
