// The offline command line of the built program, run as a child process on the example
// installer and on small installers made here, each run with its own HOME/XDG/TMPDIR.

#include "binaryformat/binarycontent.h"
#include "binaryformat/resource.h"
#include "core/error.h"
#include "core/installationrecord.h"
#include "core/runonce.h"
#include "programrun.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QThread>
#include <QTemporaryDir>
#include <QUuid>

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Instora;
using namespace Instora::Test;

namespace {

const QString Program = QStringLiteral(INSTORA_BINARYSTUB);
const QString Orvocli = QStringLiteral(INSTORA_ORVOCLI);
const QString DemoInstaller = QStringLiteral(INSTORA_DEMO_INSTALLER);
const QString DemoBundle = QStringLiteral(INSTORA_DEMO_BUNDLE);
const QString DemoSource = QStringLiteral(INSTORA_DEMO_SOURCE);
const QByteArray Hide = "\x1b[?25l";
const QByteArray Show = "\x1b[?25h";
const QString Disabled = QStringLiteral("INFO Tracking of pseudonymous usage data is disabled.");
const QString Hint = QStringLiteral(
    "INFO Please choose whether to allow tracking of pseudonymous usage data before continuing:\n"
    "  orvocli accept-telemetry   Enable tracking of pseudonymous usage data\n"
    "  orvocli disable-telemetry  Disable tracking of pseudonymous usage data");

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

// A user of its own: home, data, config, cache, runtime and temporary folders, fresh.
struct User
{
    explicit User(const QString &root) : root(root)
    {
        for (const char *sub : {"home/.local/share", "home/.config", "home/.cache", "run", "tmp"})
            QDir().mkpath(root + QLatin1Char('/') + QLatin1String(sub));
        QFile::setPermissions(root + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        environment = programEnvironment();
        environment.insert(QStringLiteral("HOME"), home());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/.local/share"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/.config"));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home() + QStringLiteral("/.cache"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
        environment.insert(QStringLiteral("TMPDIR"), root + QStringLiteral("/tmp"));
        // The service posts licence consents to the package server: a closed port here.
        environment.insert(QStringLiteral("TAV_SERVICE_URL"), QStringLiteral("https://127.0.0.1:1"));
    }
    QString home() const { return root + QStringLiteral("/home"); }
    // One journal for every program of the product, beside the shared settings.
    QString journal() const
    {
        return home() + QStringLiteral("/.local/share/OrvoCompany/installationJournal.json");
    }
    QString lockFile(const QString &program) const
    {
        return root + QStringLiteral("/run/") + QFileInfo(program).fileName() + QStringLiteral(".lock");
    }
    QString sharedSettings() const
    {
        return home() + QStringLiteral("/.local/share/OrvoCompany/OrvoCompany.ini");
    }
    // The archive cache the stand-alone service shares with the other programs.
    QString archiveCache() const { return home() + QStringLiteral("/.cache/orvo-softwaremanagement-service"); }
    void setShared(const QString &key, const QString &value) const
    {
        QSettings settings(sharedSettings(), QSettings::IniFormat);
        settings.setValue(key, value);
    }
    // orvocli's messages; a stand-alone service it starts idles out at once.
    ProgramRun tool(const QStringList &args) const
    {
        setShared(QStringLiteral("idleShutdownTimeoutSecs"), QStringLiteral("5"));
        return runProgram(Orvocli, args, environment, 60000);
    }

    ProgramRun run(const QString &program, const QStringList &args, const QByteArray &input = QByteArray(),
                   const QProcessEnvironment &env = QProcessEnvironment()) const
    {
        return runProgram(program, args, env.isEmpty() ? environment : env, 60000, input);
    }

    QString root;
    QProcessEnvironment environment;
};

// Child: runs the program (args: program, its arguments) to its end and reports its exit
// code, its standard error and the peak resident memory of it and what it started.
int peakChild(const QStringList &args)
{
    QProcess program;
    program.start(args.value(0), args.mid(1));
    if (!program.waitForStarted(10000))
        return 2;
    program.closeWriteChannel();
    if (!program.waitForFinished(-1))
        return 2;
    struct rusage usage = {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    printLine("EXIT " + QByteArray::number(program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1));
    printLine("PEAK-KB " + QByteArray::number(qint64(usage.ru_maxrss)));
    printLine("ERR " + program.readAllStandardError().toBase64());
    return 0;
}

// A copy of `installer` at `target` whose payload manifest holds `manifest` instead, padded
// with blanks to the length of the one it replaces; false when that cannot be made.
// findManifest gives where the manifest lies in an open installer.
bool findManifest(QFile &file, qint64 *start, qint64 *size)
{
    BinaryFormat::ResourceCollectionManager manager;
    try {
        BinaryFormat::BinaryContent::readBinaryContent(&file, &manager, nullptr, BinaryFormat::PayloadCookie);
    } catch (const Core::Error &) {
        return false;
    }
    for (const BinaryFormat::ResourceCollection &collection : manager.collections()) {
        if (collection.name() != "metadata")
            continue;
        const QSharedPointer<BinaryFormat::Resource> resource = collection.resourceByName("manifest.json");
        if (!resource)
            return false;
        *start = resource->segment().start();
        *size = resource->size();
        return true;
    }
    return false;
}

bool withManifest(const QString &installer, const QString &target, const QByteArray &manifest)
{
    if (!copyProgram(installer, target))
        return false;
    QFile file(target);
    qint64 start = 0;
    qint64 size = 0;
    if (!file.open(QIODevice::ReadWrite) || !findManifest(file, &start, &size) || manifest.size() > size)
        return false;
    const QByteArray bytes = manifest + QByteArray(size - manifest.size(), ' ');
    return file.seek(start) && file.write(bytes) == bytes.size() && file.flush();
}

// The package manifest in an installer's payload; empty when it cannot be read.
QByteArray payloadManifest(const QString &installer)
{
    QFile file(installer);
    qint64 start = 0;
    qint64 size = 0;
    if (!file.open(QIODevice::ReadOnly) || !findManifest(file, &start, &size) || !file.seek(start))
        return QByteArray();
    return file.read(size);
}

// The installer's grace for a stopped program before what is left of it is killed.
constexpr qint64 StopGraceMs = 1000;

// The processes that still run (zombies do not) with FIXTURE_RUN=`run` in their
// environment, but for `installer`.
QList<qint64> processesOfRun(const QByteArray &run, qint64 installer)
{
    QList<qint64> found;
    const QByteArray entry = "FIXTURE_RUN=" + run;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : entries) {
        bool number = false;
        const qint64 pid = name.toLongLong(&number);
        if (!number || pid == installer)
            continue;
        const QList<QByteArray> variables = readFile(QStringLiteral("/proc/%1/environ").arg(pid)).split('\0');
        if (variables.contains(entry) && !processGone(pid))
            found.append(pid);
    }
    return found;
}

// An install whose package program is given by FIXTURE_PROGRAM (the sleeper fixture), noting
// process ids in `pidFile` (PIDS) and marked with a run of its own (FIXTURE_RUN), started as
// `command` (the program, its arguments, then the installer's). What is left of the run is
// killed when it goes.
struct FixtureRun
{
    const QByteArray run = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    QProcess process;
    qint64 pid = 0;

    bool start(QProcessEnvironment environment, const QString &program, const QString &pidFile, QStringList command)
    {
        environment.insert(QStringLiteral("FIXTURE_PROGRAM"), program);
        environment.insert(QStringLiteral("PIDS"), pidFile);
        environment.insert(QStringLiteral("FIXTURE_RUN"), QString::fromLatin1(run));
        process.setProcessEnvironment(environment);
        const QString executable = command.takeFirst();
        process.start(executable, command);
        if (!process.waitForStarted())
            return false;
        process.closeWriteChannel();
        pid = process.processId();
        return true;
    }
    // The run's processes that still run, but for the one started.
    QList<qint64> left() const { return processesOfRun(run, pid); }

    ~FixtureRun()
    {
        for (const qint64 left : processesOfRun(run, pid))
            ::kill(pid_t(left), SIGKILL);
        process.kill();
        process.waitForFinished(5000);
    }
};

// An installer made here: packages of one file each (tar.gz), each optionally with an
// Execute directive running a shell script, an optional agreement, an optional vendor
// configuration and optional data files.
struct Fixture
{
    struct Package
    {
        QString id;
        QString script;
        bool elevated = false; // the script declares it needs administrator rights
        QString version;        // also the product's ("fixture-product"); empty: 1.0.0, no product
        QMap<QString, QByteArray> files; // the archive's files; empty: "<id>.txt"
        QString installDir;              // empty: "@INSTALL_ROOT@/<id>"
        bool folderEntries = true;       // false: the archive names its files only, as many zips do
    };
    QList<Package> packages;
    QJsonObject vendor;
    QStringList dataFiles;
};

} // namespace

class tst_CommandLine : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_users = 0;

    User freshUser() { return User(IsolatedEnvironment::current().root() + QStringLiteral("/u%1").arg(++m_users)); }

    // Starts `program` installing into `target` for `user` with its package sleeping for
    // 30 s, and waits until that package runs: its sleep's pid, or 0.
    static pid_t startSleepingInstall(QProcess &process, const User &user, const QString &program,
                                      const QString &target)
    {
        QProcessEnvironment environment = user.environment;
        environment.insert(QStringLiteral("FIXTURE_SLEEP"), QStringLiteral("30"));
        process.setProcessEnvironment(environment);
        process.start(program, {"install", "--install-folder", target, "--accept-telemetry"});
        if (!process.waitForStarted())
            return 0;
        process.closeWriteChannel();
        pid_t sleeper = 0;
        const QDeadlineTimer deadline(30000);
        while (!(sleeper = pid_t(descendantNamed(process.processId(), "sleep"))) && !deadline.hasExpired())
            QTest::qWait(50);
        return sleeper;
    }

    QString build(const QString &name, const Fixture &fixture, const QString &out = QString())
    {
        const QString input = m_dir.filePath(name + QStringLiteral("-in"));
        QJsonArray manifest;
        for (const Fixture::Package &package : fixture.packages) {
            const QString source = input + QStringLiteral("/src/") + package.id;
            QMap<QString, QByteArray> files = package.files;
            if (files.isEmpty())
                files.insert(package.id + QStringLiteral(".txt"), package.id.toUtf8());
            for (auto file = files.cbegin(); file != files.cend(); ++file) {
                if (!writeFile(source + QStringLiteral("/") + file.key(), file.value()))
                    return QString();
            }
            const QString archive = input + QStringLiteral("/archives/") + package.id + QStringLiteral(".tar.gz");
            QDir().mkpath(QFileInfo(archive).absolutePath());
            QProcess bsdtar;
            QStringList members{QStringLiteral(".")};
            if (!package.folderEntries)
                members = files.keys();
            bsdtar.start(QStringLiteral("bsdtar"),
                         QStringList{QStringLiteral("-czf"), archive, QStringLiteral("-C"), source} + members);
            if (!bsdtar.waitForFinished(30000) || bsdtar.exitCode() != 0)
                return QString();
            const QByteArray bytes = readFile(archive);
            QJsonObject directives;
            if (!package.script.isEmpty()) {
                directives.insert(QStringLiteral("exec"),
                                  QJsonArray{QJsonObject{{"order", 1},
                                                         {"cmd", "/bin/sh"},
                                                         {"args", QJsonArray{"-c", package.script}},
                                                         {"acceptedExitCodes", QJsonArray{0}},
                                                         {"elevatedRights", package.elevated}}});
            }
            QJsonObject entry{
                {"packageId", package.id},
                {"packageVersion", package.version.isEmpty() ? QStringLiteral("1.0.0") : package.version},
                {"packageName", package.id},
                {"compressedSize", bytes.size()},
                {"uncompressedSize", 0},
                {"sha512", QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex())},
                {"filename", package.id + ".tar.gz"},
                {"signature", ""},
                {"installDir", package.installDir.isEmpty() ? "@INSTALL_ROOT@/" + package.id : package.installDir},
                {"manifest", QJsonObject{{"depends", QJsonArray()}, {"installDirectives", directives}}}};
            if (!package.version.isEmpty()) {
                entry.insert("productId", "fixture-product");
                entry.insert("productVersion", package.version);
            }
            manifest.append(entry);
        }
        if (!writeFile(input + QStringLiteral("/manifest.json"),
                       QJsonDocument(QJsonObject{{"version", "1.0.0"}, {"packages", manifest}}).toJson()))
            return QString();
        QStringList args{QStringLiteral("--stub"),     Program,
                         QStringLiteral("--manifest"), input + QStringLiteral("/manifest.json"),
                         QStringLiteral("--archives"), input + QStringLiteral("/archives"),
                         QStringLiteral("--out"),      out.isEmpty() ? m_dir.filePath(name) : out};
        if (!fixture.vendor.isEmpty()) {
            if (!writeFile(input + QStringLiteral("/vendorconfig.json"), QJsonDocument(fixture.vendor).toJson()))
                return QString();
            args << QStringLiteral("--vendor-config") << input + QStringLiteral("/vendorconfig.json");
        }
        for (const QString &data : fixture.dataFiles) {
            if (!writeFile(input + QStringLiteral("/data/") + data, "#!/bin/sh\necho " + data.toUtf8() + "\n"))
                return QString();
            args << QStringLiteral("--data") << input + QStringLiteral("/data/") + data;
        }
        QProcess builder;
        builder.start(QStringLiteral(INSTORA_INSTALLER_BUILDER), args);
        if (!builder.waitForFinished(60000) || builder.exitCode() != 0) {
            qWarning() << builder.readAllStandardError();
            return QString();
        }
        return out.isEmpty() ? m_dir.filePath(name) : out;
    }

    static QJsonObject vendor(bool tools, const QString &defaultFolder = QString())
    {
        QJsonObject install{{"bundleServiceTools", tools}};
        if (!defaultFolder.isEmpty())
            install.insert("defaultTargetDir", defaultFolder);
        return QJsonObject{{"formatVersion", 1},
                           {"product", QJsonObject{{"name", "Fixture"}, {"vendor", "Fixture Vendor"}, {"version", "2.0"}}},
                           {"install", install}};
    }

    QString m_tools;   // bundles tools, no default folder
    QString m_homeX;   // default folder "@HomeDir@/x"
    QString m_failing; // a package whose Execute fails
    QString m_sleeper; // a package whose Execute sleeps for $FIXTURE_SLEEP seconds
    QString m_elevated; // a package whose Execute needs administrator rights
    QString m_maker;    // a package of two files whose Execute makes files of its own; brings "orvocli"
    QString m_many;     // a package of many small files, version 1.0.0
    QString m_manyNext; // the same package, 1.1.0, with other bytes in its configuration file
    QString m_large;    // a package of LargeFiles files, named in the order its archive holds them
    static constexpr int LargeFiles = 4000;
    static QString largeFile(int i) { return QStringLiteral("large/d%1/f%2.txt").arg(i / 500).arg(i, 5, 10, QLatin1Char('0')); }
    QStringList m_shared;  // what initTestCase made in m_dir: the installers every case uses
    int m_usersRemoved = 0;

private Q_SLOTS:
    // What a case made goes when it ends: its users (each may hold a copy of an installer)
    // and the installers it built, a few hundred MB each in a sanitized build.
    void cleanup()
    {
        while (m_usersRemoved < m_users)
            removeTestFiles(IsolatedEnvironment::current().root() + QStringLiteral("/u%1").arg(++m_usersRemoved));
        const QDir::Filters all = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
        for (const QString &entry : QDir(m_dir.path()).entryList(all))
            if (!m_shared.contains(entry))
                removeTestFiles(m_dir.filePath(entry));
    }

    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QFileInfo::exists(DemoInstaller));
        m_tools = build(QStringLiteral("tools"),
                        {{{QStringLiteral("alpha"), QString()}}, vendor(true), {QStringLiteral("fixture-tool")}});
        m_homeX = build(QStringLiteral("homex"), {{{QStringLiteral("alpha"), QString()}}, vendor(true, "@HomeDir@/x"), {}});
        m_failing = build(QStringLiteral("failing"), {{{QStringLiteral("broken"), QStringLiteral("false")}}, {}, {}});
        // With $FIXTURE_PROGRAM, that shell text runs first.
        m_sleeper = build(QStringLiteral("sleeper"),
                          {{{QStringLiteral("slow"),
                             QStringLiteral("if [ -n \"$FIXTURE_PROGRAM\" ]; then eval \"$FIXTURE_PROGRAM\"; fi; "
                                            "exec sleep ${FIXTURE_SLEEP:-0}")}},
                           {},
                           {}});
        // Its program records the command line of the process that started it: the one
        // above the supervising process every package program runs under.
        m_elevated = build(QStringLiteral("elevated"),
                           {{{QStringLiteral("lifted"),
                              QStringLiteral("tr '\\0' ' ' < /proc/$(cut -d' ' -f4 /proc/$PPID/stat)/cmdline "
                                             "> @PACKAGE_ROOT@/started-by"),
                              true}},
                            {},
                            {}});
        m_maker = build(QStringLiteral("maker"),
                        {{{QStringLiteral("maker"),
                           QStringLiteral("echo made > @PACKAGE_ROOT@/made-by-program && mkdir @INSTALL_ROOT@/cache "
                                          "&& echo state > @INSTALL_ROOT@/cache/state"),
                           false,
                           QString(),
                           {{"maker.txt", "maker"}, {"sub/data.txt", "data"}},
                           QString()}},
                         vendor(true),
                         {QStringLiteral("orvocli")}});
        QMap<QString, QByteArray> many;
        for (int i = 0; i < 300; ++i)
            many.insert(QStringLiteral("data/a-file-with-a-rather-long-name-%1.txt").arg(i), "x");
        many.insert(QStringLiteral("etc/acme.conf"), "shipped 1.0");
        m_many = build(QStringLiteral("many"), {{{QStringLiteral("many"), QString(), false, "1.0.0", many}}, {}, {}});
        many.insert(QStringLiteral("etc/acme.conf"), "shipped 1.1");
        m_manyNext =
            build(QStringLiteral("many-next"), {{{QStringLiteral("many"), QString(), false, "1.1.0", many}}, {}, {}});
        // Listed file by file, so that the archive holds them in their order: an extraction
        // under way has written the first and not yet the last.
        QMap<QString, QByteArray> large;
        for (int i = 0; i < LargeFiles; ++i)
            large.insert(largeFile(i).mid(6), "x");
        m_large = build(QStringLiteral("large"),
                        {{{QStringLiteral("large"), QString(), false, QString(), large, QString(), false}}, {}, {}});
        for (const QString &installer :
             {m_tools, m_homeX, m_failing, m_sleeper, m_elevated, m_maker, m_many, m_manyNext, m_large})
            QVERIFY(!installer.isEmpty());
        m_shared = QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }

    // The example product end to end, as a single file and as the bundle the builder made
    // (moved elsewhere: its payload is found beside its executable).
    void demoInstall_data()
    {
        QTest::addColumn<bool>("bundle");
        QTest::newRow("single file") << false;
        QTest::newRow("bundle") << true;
    }

    void demoInstall()
    {
        QFETCH(bool, bundle);
        QString installer = DemoInstaller;
        if (bundle) {
            const QString app = m_dir.filePath(QStringLiteral("Demo-%1.app").arg(m_users));
            QCOMPARE(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), DemoBundle, app}), 0);
            const QStringList executables = QDir(app + QStringLiteral("/Contents/MacOS")).entryList(QDir::Files);
            QCOMPARE(executables.size(), 1);
            installer = app + QStringLiteral("/Contents/MacOS/") + executables.first();
        }
        const User user = freshUser();
        const QString target = user.root + QStringLiteral("/target");
        const ProgramRun run =
            user.run(installer, {"install", "--install-folder", target, "--accept-telemetry"}, "2\nY\n");
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        QCOMPARE(run.exitCode, 0);

        // Every file of the three packages, the agreements' texts, nothing of the other payload.
        QStringList expected;
        for (const QString &package : {QStringLiteral("demo-docs"), QStringLiteral("demo-runtime"),
                                       QStringLiteral("demo-tools")}) {
            for (const QString &file : filesBelow(DemoSource + QLatin1Char('/') + package))
                expected.append(package + QLatin1Char('/') + file);
        }
        expected << QStringLiteral("LicenseAgreements/demo-eula.md") << QStringLiteral("LicenseAgreements/demo-notices.txt")
                 << QStringLiteral("demo-tools/configured.txt");
        expected.sort();
        QCOMPARE(filesBelow(target), expected);
        QCOMPARE(readFile(target + QStringLiteral("/LicenseAgreements/demo-eula.md")),
                 readFile(DemoSource + QStringLiteral("/../licenses/demo-eula.md")));
        QCOMPARE(readFile(target + QStringLiteral("/LicenseAgreements/demo-notices.txt")),
                 readFile(DemoSource + QStringLiteral("/../licenses/demo-notices.text")));
        QVERIFY(!QFileInfo::exists(user.home() + QStringLiteral("/.local/bin")));

        const QStringList messages = cliMessages(run.err);
        QVERIFY2(messages.size() >= 5, run.err);
        QCOMPARE(messages.mid(messages.size() - 5),
                 (QStringList{"INFO Packages installed successfully to " + target,
                              "INFO You can now launch the following:",
                              "INFO   Run:  " + target + "/demo-tools/bin/demo-tool",
                              "INFO   Open: https://example.com/demo/docs", "INFO Done"}));

        // The menu, agreement 2, the menu again; then, not being on a terminal, the one
        // plain line of the install and no control sequence.
        QVERIFY(run.out.contains("\n  2) Third-party notices\n"));
        QVERIFY(run.out.contains("\nThird-party notices\n" + QByteArray(70, '=') + "\n\n"));
        QVERIFY2(!run.out.contains('\x1b'), run.out);
        QVERIFY2(run.out.count("Installing\xe2\x80\xa6 100%\n") == 1, run.out);
    }

    // The example on terminals of two widths, and on one that cannot move the cursor: the
    // install bar fits the width and is redrawn in place; nothing is downloaded, so no
    // download bar is drawn; TERM=dumb gets the plain line and no control sequence.
    void terminalWidths_data()
    {
        QTest::addColumn<int>("columns");
        QTest::addColumn<QString>("term");
        QTest::newRow("80 columns") << 80 << "xterm";
        QTest::newRow("40 columns") << 40 << "xterm";
        QTest::newRow("TERM=dumb") << 80 << "dumb";
    }

    void terminalWidths()
    {
        QFETCH(int, columns);
        QFETCH(QString, term);
        const User user = freshUser();
        const QString target = user.root + QStringLiteral("/target");
        QProcessEnvironment environment = user.environment;
        environment.insert(QStringLiteral("TERM"), term);
        TerminalRun terminal(DemoInstaller, {"install", "--install-folder", target, "--accept-telemetry"}, environment,
                             user.home(), columns);
        QVERIFY(terminal.started());
        QVERIFY2(terminal.waitFor("Enter choice: "), terminal.output());
        QVERIFY(terminal.write("Y\r"));
        QCOMPARE(terminal.finish(60000), 0);
        const QByteArray output = terminal.output();
        QVERIFY(QFileInfo::exists(target + QStringLiteral("/demo-tools/bin/demo-tool")));
        QVERIFY2(!output.contains("Downloading"), output);
        if (term == QLatin1String("dumb")) {
            QVERIFY2(!output.contains('\x1b'), output);
            QCOMPARE(output.count("Installing\xe2\x80\xa6 100%"), 1);
            return;
        }

        // Every drawing of the block, as the terminal shows it: no line wider than the
        // terminal, the widest bar when it is 80 columns wide.
        static const QRegularExpression control(QStringLiteral("\x1b\\[[0-9;?]*[A-Za-z]"));
        int drawings = 0;
        qsizetype widest = 0;
        for (QByteArray line : output.split('\n')) {
            if (!line.contains("Installing:  ["))
                continue;
            ++drawings;
            const QString shown = QString::fromUtf8(line).remove(control).split(QLatin1Char('\r'), Qt::SkipEmptyParts).last();
            QVERIFY2(shown.size() < columns, qPrintable(shown));
            widest = std::max(widest, shown.size());
        }
        QVERIFY(drawings > 0);
        // The last drawing shows 100%: the widest line, one column short of the terminal.
        QCOMPARE(widest, qsizetype(columns - 1));
        QCOMPARE(output.count("Installing:  ["), drawings);
        // Drawn in place: each later drawing first goes up over the one line of the block.
        QCOMPARE(output.count("\x1b[1A"), drawings - 1);
        QCOMPARE(output.count(Hide), 1);
        QVERIFY(output.lastIndexOf(Show) > output.lastIndexOf("Installing:  ["));
    }

    // Output to a file: no control sequence, one plain line for the phase.
    void outputToFile()
    {
        const User user = freshUser();
        const QString target = user.root + QStringLiteral("/target");
        const QString file = user.root + QStringLiteral("/out.txt");
        QProcess process;
        process.setProcessEnvironment(user.environment);
        process.setStandardOutputFile(file);
        process.start(DemoInstaller, {"install", "--install-folder", target, "--accept-telemetry"});
        QVERIFY(process.waitForStarted());
        process.write("Y\n");
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 0);
        const QByteArray written = readFile(file);
        QVERIFY2(!written.contains('\x1b') && !written.contains('\r'), written);
        QCOMPARE(written.count("Installing\xe2\x80\xa6 100%\n"), 1);
        QVERIFY(!written.contains("Downloading"));
    }

    // A desktop platform named in the environment with no display to reach changes
    // nothing for the command line: it answers and installs as without the variable.
    void desktopPlatformWithoutDisplay_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("version") << QStringList{"version"};
        QTest::newRow("help") << QStringList{"help"};
        QTest::newRow("install") << QStringList{"install", "--accept-telemetry", "--install-folder"};
    }

    void desktopPlatformWithoutDisplay()
    {
        QFETCH(QStringList, args);
        const bool install = args.first() == QLatin1String("install");
        QStringList messages[2];
        for (const bool desktop : {false, true}) {
            const User user = freshUser();
            QProcessEnvironment environment = user.environment;
            environment.remove(QStringLiteral("DISPLAY"));
            environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
            if (desktop)
                environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
            else
                environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
            const QString target = user.root + QStringLiteral("/target");
            const ProgramRun run = user.run(m_homeX, install ? args + QStringList{target} : args, {}, environment);
            QVERIFY2(!run.crashed && !run.timedOut, run.err);
            QCOMPARE(run.exitCode, 0);
            if (install)
                QVERIFY(QFileInfo::exists(target + QStringLiteral("/alpha/alpha.txt")));
            messages[desktop] = cliMessages(run.err).replaceInStrings(user.root, QStringLiteral("<user>"));
        }
        QVERIFY(!messages[1].isEmpty());
        QCOMPARE(messages[1], messages[0]);
    }

    // A payload with data files and the tools switched on puts them in ~/.local/bin and
    // adds that folder to PATH; one without a tool to install touches no profile.
    void serviceTools_data()
    {
        QTest::addColumn<bool>("withTool");
        QTest::newRow("a tool") << true;
        QTest::newRow("no tool") << false;
    }

    void serviceTools()
    {
        QFETCH(bool, withTool);
        const User user = freshUser();
        const QString target = user.root + QStringLiteral("/target");
        const ProgramRun run =
            user.run(withTool ? m_tools : m_homeX, {"install", "--install-folder", target, "--accept-telemetry"});
        QVERIFY2(run.exitCode == 0, run.err);
        QVERIFY(QFileInfo::exists(target + QStringLiteral("/alpha/alpha.txt")));
        const QString bin = user.home() + QStringLiteral("/.local/bin");
        const QString notice = "INFO Added " + bin + " to PATH. Open a new terminal to use orvocli.";
        if (!withTool) {
            QCOMPARE(QDir(bin).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
            for (const char *profile : {".profile", ".bash_profile", ".bashrc", ".zshrc", ".zprofile"})
                QVERIFY2(!QFileInfo::exists(user.home() + QLatin1Char('/') + QLatin1String(profile)), profile);
            QVERIFY2(!cliMessages(run.err).contains(notice), run.err);
            return;
        }
        QCOMPARE(QDir(bin).entryList(QDir::Files), QStringList{"fixture-tool"});
        struct stat status = {};
        QCOMPARE(::stat(QFile::encodeName(bin + QStringLiteral("/fixture-tool")).constData(), &status), 0);
        QCOMPARE(status.st_mode & 07777, mode_t(0755));
        QVERIFY(readFile(user.home() + QStringLiteral("/.bashrc")).contains(bin.toUtf8()));
        QVERIFY(cliMessages(run.err).contains(notice));
    }

    // Consent steps of a fresh user, run after one another.
    void consent_data()
    {
        QTest::addColumn<QList<QStringList>>("steps");   // each run's arguments
        QTest::addColumn<QList<int>>("exitCodes");
        QTest::addColumn<QList<QStringList>>("messages"); // each run's lines
        QTest::addColumn<bool>("rulesOff");               // the command line's category switched off
        QTest::newRow("install without a decision")
            << QList<QStringList>{{"install"}, {"telemetry-status"}} << QList<int>{1, 0}
            << QList<QStringList>{{Hint}, {Disabled}} << false;
        QTest::newRow("both flags")
            << QList<QStringList>{{"install", "--accept-telemetry", "--disable-telemetry"}} << QList<int>{1}
            << QList<QStringList>{{"WARN Cannot pass both --accept-telemetry and --disable-telemetry"}} << false;
        QTest::newRow("accept, then status")
            << QList<QStringList>{{"accept-telemetry"}, {"telemetry-status"}} << QList<int>{0, 0}
            << QList<QStringList>{{"INFO Tracking of pseudonymous usage data enabled."},
                                  {"INFO Tracking of pseudonymous usage data is enabled."}}
            << false;
        QTest::newRow("disable, then install without a flag asks nothing more")
            << QList<QStringList>{{"disable-telemetry"}, {"install", "some-package"}} << QList<int>{0, 1}
            << QList<QStringList>{{"INFO Tracking of pseudonymous usage data disabled."},
                                  {"WARN Offline installer supports only installing all packages"}}
            << false;
        QTest::newRow("accept with the category switched off")
            << QList<QStringList>{{"accept-telemetry"}, {"telemetry-status"}} << QList<int>{0, 0}
            << QList<QStringList>{{}, {}} << true;
    }

    void consent()
    {
        QFETCH(QList<QStringList>, steps);
        QFETCH(QList<int>, exitCodes);
        QFETCH(QList<QStringList>, messages);
        QFETCH(bool, rulesOff);
        const User user = freshUser();
        QProcessEnvironment environment = user.environment;
        if (rulesOff)
            environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("orvo.installer.cli=false"));
        for (int i = 0; i < steps.size(); ++i) {
            const ProgramRun run = user.run(m_tools, steps.at(i), QByteArray(), environment);
            QVERIFY2(!run.crashed && !run.timedOut, run.err);
            QCOMPARE(run.exitCode, exitCodes.at(i));
            QCOMPARE(cliMessages(run.err), messages.at(i));
        }
        // No run stored a folder or installed anything.
        QVERIFY(!readFile(user.sharedSettings()).contains("installationPath"));
        QVERIFY(!QFileInfo::exists(user.home() + QStringLiteral("/OrvoBeta")));
        if (rulesOff) {
            const ProgramRun status = user.run(m_tools, {"telemetry-status"});
            QCOMPARE(cliMessages(status.err), QStringList{"INFO Tracking of pseudonymous usage data is enabled."});
        }
    }

    // A consent change that the settings file does not take is no change: the command says
    // why and ends with 1, and the consent stays as it was, in the file and in the service.
    // Run as uid 65534, to whom the settings file is read-only.
    void consentNotSaved_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("stored");
        QTest::newRow("accept-telemetry") << "accept-telemetry" << "false";
        QTest::newRow("disable-telemetry") << "disable-telemetry" << "true";
    }

    void consentNotSaved()
    {
        QFETCH(QString, command);
        QFETCH(QString, stored);
        const User user = freshUser();
        const QString installer = user.root + QStringLiteral("/installer");
        QVERIFY(copyProgram(m_tools, installer));
        const QByteArray settings = "[General]\ntelemetry=" + stored.toUtf8() + "\n";
        QVERIFY(writeFile(user.sharedSettings(), settings));
        QDirIterator it(user.root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        QVERIFY(::chown(QFile::encodeName(user.root).constData(), NobodyUid, NobodyUid) == 0);
        while (it.hasNext())
            QVERIFY(::lchown(QFile::encodeName(it.next()).constData(), NobodyUid, NobodyUid) == 0);
        QVERIFY(QFile::setPermissions(user.sharedSettings(), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        const auto asNobody = [&](const QString &what) {
            return runProgram(QStringLiteral("setpriv"),
                              {"--reuid=65534", "--regid=65534", "--clear-groups", installer, what}, user.environment);
        };

        const ProgramRun run = asNobody(command);
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(cliMessages(run.err),
                 QStringList{"WARN Settings error: \"Cannot save the settings: " + user.sharedSettings()
                             + " cannot be written: Permission denied\""});
        QCOMPARE(readFile(user.sharedSettings()), settings);
        const ProgramRun status = asNobody(QStringLiteral("telemetry-status"));
        QCOMPARE(status.exitCode, 0);
        QCOMPARE(cliMessages(status.err),
                 QStringList{stored == "true" ? "INFO Tracking of pseudonymous usage data is enabled." : Disabled});
    }

    // An option the command does not declare, or one of its own without a value, ends the
    // run before anything is stored or installed, with a pointer to the command's help.
    void foreignOptionRefused_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        const QString help = QStringLiteral(". See \"tools help install\" for the options of 'install'.");
        QTest::newRow("misspelt") << QStringList{"install", "--accept-telemetry", "--install-foldr", "/x"}
                                  << "WARN Unknown option: --install-foldr" + help;
        QTest::newRow("made up, before the command")
            << QStringList{"--made-up", "install", "--accept-telemetry"} << "WARN Unknown option: --made-up" + help;
        QTest::newRow("a short option") << QStringList{"install", "--accept-telemetry", "-x"}
                                        << "WARN Unknown option: -x" + help;
        QTest::newRow("a value for a flag") << QStringList{"install", "--accept-telemetry=yes"}
                                            << "WARN Unknown option: --accept-telemetry=yes" + help;
        QTest::newRow("empty folder") << QStringList{"install", "--accept-telemetry", "--install-folder", ""}
                                      << "WARN Missing value for option: --install-folder" + help;
        QTest::newRow("empty folder after =") << QStringList{"install", "--install-folder=", "--accept-telemetry"}
                                              << "WARN Missing value for option: --install-folder" + help;
        // The next option of the command is no folder: the value is missing.
        QTest::newRow("an option as the folder") << QStringList{"install", "--install-folder", "--accept-telemetry"}
                                                 << "WARN Missing value for option: --install-folder" + help;
        QTest::newRow("a logging switch as the folder")
            << QStringList{"install", "--accept-telemetry", "--install-folder", "--no-file-log"}
            << "WARN Missing value for option: --install-folder" + help;
        QTest::newRow("an option of install with another command")
            << QStringList{"accept-telemetry", "--install-folder", "/x"}
            << QStringLiteral("WARN Unknown option: --install-folder. See \"tools help accept-telemetry\" for the "
                              "options of 'accept-telemetry'.");
    }

    void foreignOptionRefused()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        const User user = freshUser();
        const ProgramRun run = user.run(m_tools, args);
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(cliMessages(run.err), QStringList{message});
        // Nothing stored (neither consent nor folder), nothing installed.
        QVERIFY(!QFileInfo::exists(user.sharedSettings()) || !readFile(user.sharedSettings()).contains("telemetry"));
        QVERIFY(!readFile(user.sharedSettings()).contains("installationPath"));
        QVERIFY(!QFileInfo::exists(user.home() + QStringLiteral("/OrvoBeta")));
        QVERIFY(!QFileInfo::exists(QStringLiteral("/x")));
        QVERIFY(!QFileInfo::exists(user.home() + QStringLiteral("/.local/bin")));
    }

    // The switches the program reads for itself go with any command.
    void loggingSwitchesAccepted()
    {
        const User user = freshUser();
        const ProgramRun run = user.run(m_tools, {"install", "--no-file-log", "--accept-telemetry"});
        QVERIFY2(run.exitCode == 0, run.err);
        QVERIFY(QFileInfo::exists(user.home() + QStringLiteral("/OrvoBeta/alpha/alpha.txt")));
        QCOMPARE(cliMessages(run.err).last(), QStringLiteral("INFO Done"));
    }

    // Where the real service and settings put the installation when no option names it.
    void installFolder_data()
    {
        QTest::addColumn<QString>("installer");
        QTest::addColumn<QString>("expected"); // below the home folder
        QTest::newRow("vendor default") << "homex" << "x";
        QTest::newRow("stored by an earlier run") << "stored" << "earlier";
        QTest::newRow("home default") << "tools" << "OrvoBeta";
    }

    void installFolder()
    {
        QFETCH(QString, installer);
        QFETCH(QString, expected);
        const User user = freshUser();
        if (installer == QLatin1String("stored")) {
            const ProgramRun first = user.run(
                m_tools, {"install", "--accept-telemetry", "--install-folder", user.home() + "/earlier"});
            QCOMPARE(first.exitCode, 0);
            QVERIFY(QDir(user.home() + "/earlier/alpha").removeRecursively());
        }
        const QString program = installer == QLatin1String("homex") ? m_homeX : m_tools;
        const ProgramRun run = user.run(program, {"install", "--accept-telemetry"});
        QVERIFY2(run.exitCode == 0, run.err);
        QVERIFY(QFileInfo::exists(user.home() + QLatin1Char('/') + expected + QStringLiteral("/alpha/alpha.txt")));
    }

    // Folders the service refuses, before any licence: its text, 1, nothing installed or
    // stored.
    void refusedFolder_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a file") << "file";
        QTest::newRow("a relative path") << "relative";
        QTest::newRow("a foreign non-empty folder") << "foreign";
        QTest::newRow("a name not valid in the system's encoding") << "encoding";
    }

    void refusedFolder()
    {
        QFETCH(QString, kind);
        const User user = freshUser();
        QString folder = user.root + QStringLiteral("/target");
        if (kind == QLatin1String("file"))
            QVERIFY(writeFile(folder, "a file"));
        else if (kind == QLatin1String("relative"))
            folder = QStringLiteral("relative/target");
        else if (kind != QLatin1String("encoding"))
            QVERIFY(writeFile(folder + QStringLiteral("/mine.txt"), "mine"));
        // A byte that is no UTF-8 in the folder's name: the shell passes it as it is.
        const ProgramRun run = kind == QLatin1String("encoding")
            ? runProgram(QStringLiteral("/bin/sh"),
                         {"-c", "exec \"$0\" install --accept-telemetry --install-folder \"$1/f$(printf '\\377')x\"",
                          m_tools, user.root},
                         user.environment)
            : user.run(m_tools, {"install", "--accept-telemetry", "--install-folder", folder});
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        QCOMPARE(run.exitCode, 1);
        const QStringList messages = cliMessages(run.err);
        QCOMPARE(messages.size(), 1);
        static const QRegularExpression refusal(QStringLiteral("^WARN Cannot set installation path: (\".+\")$"));
        const QRegularExpressionMatch match = refusal.match(messages.at(0));
        QVERIFY2(match.hasMatch(), qPrintable(messages.join('\n')));
        if (kind == QLatin1String("encoding")) {
            QVERIFY2(match.captured(1).contains("not valid in the system's character encoding"), run.err);
            QCOMPARE(QDir(user.root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                     (QStringList{"home", "run", "tmp"}));
        }
        QVERIFY(!QFileInfo::exists(user.root + QStringLiteral("/target/alpha")));
        QVERIFY(!QFileInfo::exists(user.home() + QStringLiteral("/.local/bin")));
        QVERIFY(!readFile(user.sharedSettings()).contains("installationPath"));
    }

    // Command lines that start nothing end at once.
    void nothingToRun_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("longRuntimeFolder");
        QTest::addColumn<QString>("message"); // the start of the one line
        QTest::newRow("a switch alone") << QStringList{"--no-file-log"} << false << "INFO \nPackage management:\n";
        QTest::newRow("a made-up word") << QStringList{"frobnicate"} << false << "WARN Unknown command: frobnicate";
        QTest::newRow("help <command> as one argument")
            << QStringList{"help <command>"} << false << "WARN Unknown command: help <command>";
        // The service takes no name, so a runtime folder too long for a socket's name
        // stops nothing any more.
        QTest::newRow("a runtime folder too long for a socket name")
            << QStringList{"frobnicate"} << true << "WARN Unknown command: frobnicate";
    }

    void nothingToRun()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, longRuntimeFolder);
        QFETCH(QString, message);
        const User user = freshUser();
        QProcessEnvironment environment = user.environment;
        if (longRuntimeFolder) {
            const QString runtime = user.root + QLatin1Char('/') + QString(120, QLatin1Char('r'));
            QVERIFY(QDir().mkpath(runtime));
            QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        }
        QElapsedTimer elapsed;
        elapsed.start();
        const ProgramRun run = user.run(m_tools, args, QByteArray(), environment);
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        // Nothing to wait for (generous for a sanitizer build on a busy machine).
        QVERIFY2(elapsed.elapsed() < 20000, QByteArray::number(elapsed.elapsed()));
        QCOMPARE(run.exitCode, 1);
        const QStringList messages = cliMessages(run.err);
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages.at(0).startsWith(message), qPrintable(messages.at(0)));
    }

    // A package that fails: the error alone; no launch list.
    // A program that needs administrator rights: the terminal shows the service's reason
    // before the system's dialog would, the program runs in the privileged copy of the
    // installer (as root the start is direct), and the install completes.
    void elevationNotice()
    {
        const User user = freshUser();
        const QString target = user.root + QStringLiteral("/target");
        const ProgramRun run = user.run(m_elevated, {"install", "--install-folder", target, "--accept-telemetry"});
        const QByteArray startedBy = readFile(target + QStringLiteral("/lifted/started-by"));
        // The privileged copy ends with its watchdog; here at once.
        const QString request = QString::fromUtf8(startedBy).section(QLatin1Char(' '), 2, 2);
        const QString socket = request.section(QLatin1Char(','), 1, 1);
        if (!socket.isEmpty()) {
            const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            for (const QString &entry : entries) {
                bool numeric = false;
                const pid_t pid = entry.toInt(&numeric);
                if (numeric && pid > 0 && readFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).contains(socket.toUtf8()))
                    ::kill(pid, SIGTERM);
            }
        }
        QVERIFY2(run.exitCode == 0, run.err);
        QVERIFY2(cliMessages(run.err).contains(
                     QStringLiteral("INFO Administrator rights are required to run \"%1\".")
                         .arg(QFileInfo(QStringLiteral("/bin/sh")).canonicalFilePath())),
                 run.err);
        QVERIFY2(startedBy.startsWith(QFile::encodeName(m_elevated) + " --start-server PRODUCTION,"), startedBy);
        // In a private folder of the user's own, not in the shared temporary folder.
        QVERIFY2(QFileInfo(socket).fileName().startsWith(QStringLiteral("tav_elevated_")), qPrintable(socket));
        QVERIFY2(QFileInfo(socket).path().startsWith(user.root + QStringLiteral("/tmp/tav-")), qPrintable(socket));
    }

    void failingPackage()
    {
        const User user = freshUser();
        const QString target = user.root + QStringLiteral("/target");
        const ProgramRun run = user.run(m_failing, {"install", "--install-folder", target, "--accept-telemetry"});
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        QCOMPARE(run.exitCode, 1);
        QVERIFY(!run.out.contains('\x1b'));
        const QStringList messages = cliMessages(run.err);
        QVERIFY2(messages.last().startsWith(QStringLiteral("WARN \"")), qPrintable(messages.join('\n')));
        QVERIFY(messages.last().endsWith(QLatin1Char('"')));
        for (const QString &line : messages) {
            QVERIFY(!line.contains(QStringLiteral("launch")));
            QVERIFY(line != QStringLiteral("INFO Done"));
        }
    }

    // An archive that is not what the manifest's digest says is refused, though the
    // terminal install reads the digests before the install is asked.
    void archiveNotMatchingItsDigest()
    {
        Fixture fixture;
        fixture.packages.append({QStringLiteral("swapped"), QString()});
        const QString program = build(QStringLiteral("swapped"), fixture);
        QVERIFY(!program.isEmpty());
        // One byte of the archive in the installer changed.
        const QByteArray archive = readFile(m_dir.filePath(QStringLiteral("swapped-in/archives/swapped.tar.gz")));
        QByteArray installer = readFile(program);
        const qsizetype at = installer.indexOf(archive);
        QVERIFY(at > 0 && !archive.isEmpty());
        installer[at + archive.size() / 2] = char(installer.at(at + archive.size() / 2) ^ 0x01);
        QVERIFY(writeFile(program, installer));

        const User user = freshUser();
        const QString target = user.root + QStringLiteral("/target");
        const ProgramRun run = user.run(program, {"install", "--install-folder", target, "--accept-telemetry"});
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("The archive of package 'swapped' does not match its SHA-512 digest"), run.err);
        QVERIFY(!QFileInfo::exists(target + QStringLiteral("/swapped/swapped.txt")));
    }

    // A program that writes 100 MB of lines (2.4 million) to its standard error and fails: the installer
    // keeps only the end of that output as it comes, so its peak memory stays within a
    // fixed bound, and the failure names the exit code and the program's last words.
    void loudFailingProgram()
    {
        const QString loud = build(QStringLiteral("loud"),
                                   {{{QStringLiteral("loud"),
                                      QStringLiteral("yes 'a line of the error output of the program' | head -n 2400000 "
                                                     ">&2; echo 'the last words' >&2; exit 3")}},
                                    {},
                                    {}});
        QVERIFY(!loud.isEmpty());
        const auto removeInstaller = qScopeGuard([&loud] { QFile::remove(loud); });
        const User user = freshUser();
        ChildOptions options;
        options.environment = user.environment;
        // Memory the sanitizer keeps aside after it is freed counts as resident: a small
        // quarantine, so that what is measured is what the installer holds.
        const QString sanitizer = options.environment.value(QStringLiteral("ASAN_OPTIONS"));
        options.environment.insert(QStringLiteral("ASAN_OPTIONS"),
                                   sanitizer + QStringLiteral(":quarantine_size_mb=4:thread_local_quarantine_size_kb=64"));
        options.timeoutMs = 600000;
        const ChildResult result = runChild(
            QStringLiteral("peak"),
            {loud, QStringLiteral("install"), QStringLiteral("--install-folder"), user.root + QStringLiteral("/target"),
             QStringLiteral("--accept-telemetry")},
            options);
        QVERIFY2(!result.crashed && !result.timedOut && result.exitCode == 0, result.out + result.err);
        QMap<QByteArray, QByteArray> lines;
        for (const QByteArray &line : result.out.split('\n')) {
            const qsizetype space = line.indexOf(' ');
            if (space > 0)
                lines.insert(line.left(space), line.mid(space + 1));
        }
        const QByteArray err = QByteArray::fromBase64(lines.value("ERR"));
        QCOMPARE(lines.value("EXIT"), QByteArray("1"));
        const QStringList messages = cliMessages(err);
        QVERIFY2(!messages.isEmpty() && messages.last().startsWith(QStringLiteral("WARN \"Package engine failed: Package 'loud': "
                                                                               "/bin/sh ended with exit code 3\\n")),
                 err.right(4000).constData());
        QVERIFY2(messages.last().endsWith(QStringLiteral("a line of the error output of the program\\nthe last words\"")),
                 err.right(4000).constData());
        // The installer alone is well below this in every build; holding the output whole
        // takes more than ten times the output.
        const qint64 peakMb = lines.value("PEAK-KB").toLongLong() / 1024;
        QVERIFY2(peakMb > 0 && peakMb < 400, lines.value("PEAK-KB").constData());
        qInfo("peak resident memory: %lld MB", peakMb);
    }

    // A package program that writes control sequences (clear the screen, retitle the
    // window, colours, C1 controls) and a flood to its standard error: the terminal gets
    // no raw control byte; of a program that succeeded it gets nothing at all, of one that
    // failed only its last lines with the failure. The log file keeps the whole kept end,
    // its control characters and line breaks made visible.
    void programErrorOutputOffTheTerminal_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::newRow("succeeded") << 0;
        QTest::newRow("failed") << 3;
    }

    void programErrorOutputOffTheTerminal()
    {
        QFETCH(int, exitCode);
        const User user = freshUser();
        QProcessEnvironment environment = user.environment;
        environment.insert(QStringLiteral("FIXTURE_PROGRAM"),
                           QStringLiteral("printf '\\033[2J\\033]0;retitled\\007\\302\\233' >&2; "
                                          "yes 'a flood of error output' | head -n 20000 >&2; "
                                          "printf 'last \\033[31mwords\\033[0m\\r\\n' >&2; "
                                          "[ %1 = 0 ] || exit %1")
                               .arg(exitCode));
        // The directive's own text, which the log names on failure, holds control
        // characters as well.
        const QString installer = build(QStringLiteral("noisy%1").arg(exitCode),
                                        {{{QStringLiteral("noisy"),
                                           QStringLiteral("eval \"$FIXTURE_PROGRAM\" # \033]0;manifest\007\n")}},
                                         {},
                                         {}});
        QVERIFY(!installer.isEmpty());
        const ProgramRun run = user.run(installer, {"install", "--install-folder", user.root + "/target",
                                                    "--accept-telemetry"}, QByteArray(), environment);
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        QCOMPARE(run.exitCode, exitCode == 0 ? 0 : 1);
        for (const QByteArray &terminal : {run.out, run.err}) {
            for (qsizetype i = 0; i < terminal.size(); ++i) {
                const uchar byte = uchar(terminal.at(i));
                const bool c1 = byte == 0xc2 && i + 1 < terminal.size() && uchar(terminal.at(i + 1)) >= 0x80
                                && uchar(terminal.at(i + 1)) <= 0x9f;
                QVERIFY2((byte >= 0x20 && byte != 0x7f && !c1) || byte == '\n',
                         qPrintable(QStringLiteral("byte %1 at %2 of:\n").arg(byte).arg(i) + terminal.right(3000)));
            }
        }
        if (exitCode == 0) {
            QVERIFY2(!run.err.contains("flood") && !run.err.contains("retitled") && !run.err.contains("words"),
                     run.err.right(3000));
        } else {
            const QStringList messages = cliMessages(run.err);
            QVERIFY2(!messages.isEmpty() && messages.last().contains(QStringLiteral("ended with exit code 3")),
                     run.err.right(3000));
            QVERIFY2(messages.last().endsWith(QStringLiteral("words\\u001B[0m\"")), run.err.right(3000));
            // The last lines (in the service's line of the failure and in the command
            // line's), not the flood.
            QVERIFY2(run.err.count("a flood of error output") <= 10, run.err.right(3000));
            QVERIFY2(!run.err.contains("retitled"), run.err.right(3000));
            QVERIFY2(run.err.contains("# \\x1b]0;manifest\\x07\\x0a"), run.err.right(3000));
        }
        const QByteArray log = readFile(user.home() + QStringLiteral("/.local/share/")
                                        + QFileInfo(installer).fileName() + QStringLiteral("/installer.log"));
        QVERIFY2(log.contains("[WARN] [orvo.installer.service.output] ["), log.right(3000));
        // One line, as every log line.
        QVERIFY2(log.contains("earlier bytes of standard error left out] "), log.right(3000));
        QVERIFY2(log.contains("a flood of error output\\x0alast \\x1b[31mwords\\x1b[0m\\x0d\\x0a\n"), log.right(3000));
        QVERIFY2(!log.contains('\x1b') && !log.contains('\r') && !log.contains("\xc2\x9b"), log.right(3000));
    }

    // Started with a standard descriptor closed, the program puts the null device in its
    // place: nothing it opens later (an event descriptor, a socket) takes the number that
    // menus, bars and log lines are written to.
    void closedStandardDescriptor_data()
    {
        QTest::addColumn<int>("fd");
        QTest::newRow("input") << 0;
        QTest::newRow("output") << 1;
        QTest::newRow("error") << 2;
    }

    void closedStandardDescriptor()
    {
        QFETCH(int, fd);
        const User user = freshUser();
        QProcessEnvironment environment = user.environment;
        environment.insert(QStringLiteral("FIXTURE_SLEEP"), QStringLiteral("30"));
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral("/bin/sh"),
                      {QStringLiteral("-c"), QStringLiteral("exec \"$0\" \"$@\" %1>&-").arg(fd), m_sleeper, "install",
                       "--install-folder", user.root + QStringLiteral("/target"), "--accept-telemetry"});
        QVERIFY(process.waitForStarted());
        const auto stop = qScopeGuard([&process] {
            ::kill(pid_t(process.processId()), SIGTERM);
            if (!process.waitForFinished(20000))
                process.kill();
        });
        QDeadlineTimer deadline(30000);
        while (!descendantNamed(process.processId(), "sleep") && process.state() == QProcess::Running
               && !deadline.hasExpired())
            QTest::qWait(50);
        QVERIFY2(descendantNamed(process.processId(), "sleep"), process.readAllStandardError());
        QCOMPARE(QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/%2").arg(process.processId()).arg(fd)),
                 QStringLiteral("/dev/null"));
    }

    // Ctrl-C while the start-up is still under way (here: a separate payload that the
    // program waits for) ends the run with 1, never by the signal, and installs nothing.
    void interruptedStartup()
    {
        const User user = freshUser();
        const QString app = user.root + QStringLiteral("/Slow.app");
        const QString installer = app + QStringLiteral("/Contents/MacOS/slow");
        // A bundle's executable carries no payload of its own.
        QVERIFY(copyProgram(Program, installer));
        QVERIFY(QDir().mkpath(app + QStringLiteral("/Contents/Resources")));
        const QByteArray payload = QFile::encodeName(app + QStringLiteral("/Contents/Resources/installer.dat"));
        QCOMPARE(::mkfifo(payload.constData(), 0600), 0);
        const QString target = user.root + QStringLiteral("/target");

        QProcess process;
        process.setProcessEnvironment(user.environment);
        process.start(installer, {"install", "--install-folder", target, "--accept-telemetry"});
        QVERIFY(process.waitForStarted());
        process.closeWriteChannel();
        // The writing end opens only once the program has the payload open for reading.
        int writer = -1;
        QDeadlineTimer deadline(30000);
        while ((writer = ::open(payload.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && !deadline.hasExpired())
            QTest::qWait(20);
        QVERIFY(writer >= 0);
        QCOMPARE(::kill(pid_t(process.processId()), SIGINT), 0);
        const QByteArray bytes = readFile(DemoBundle + QStringLiteral("/Contents/Resources/installer.dat"));
        ::fcntl(writer, F_SETFL, 0);
        // A reader that gives up early must not end this test by SIGPIPE.
        const auto previousPipeAction = ::signal(SIGPIPE, SIG_IGN);
        const auto restorePipeAction = qScopeGuard([previousPipeAction] { ::signal(SIGPIPE, previousPipeAction); });
        for (qsizetype written = 0; written < bytes.size();) {
            const ssize_t n = ::write(writer, bytes.constData() + written, size_t(bytes.size() - written));
            if (n <= 0)
                break; // the program stopped reading
            written += n;
        }
        ::close(writer);

        QVERIFY(process.waitForFinished(60000));
        const QByteArray err = process.readAllStandardError();
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        QVERIFY2(!cliMessages(err).contains(QStringLiteral("INFO Done")), err);
        QVERIFY(!QFileInfo::exists(target));
        Core::RunOnceChecker lock(user.lockFile(installer));
        QVERIFY(!lock.isRunning(Core::RunOnceChecker::Lockfile, QString()));
    }

    // A failing package program, as the user meets it: the command line's own lines on
    // the console, no debug line of any category.
    void noDebugLinesOnConsole()
    {
        const User user = freshUser();
        const ProgramRun run =
            user.run(m_failing, {"install", "--install-folder", user.root + "/target", "--accept-telemetry"});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(!run.err.contains("[DEBUG]"), run.err);
    }

    // The disk fills up while the journal is written: the journal keeps what it held and
    // the install fails, before anything is installed, instead of reporting success.
    void fullDiskWhileRecordingFailsTheInstall()
    {
        // The first install leaves a journal.
        const User user = freshUser();
        const ProgramRun first =
            user.run(m_tools, {"install", "--install-folder", user.root + "/first", "--accept-telemetry"});
        QCOMPARE(first.exitCode, 0);
        const QByteArray journalBefore = readFile(user.journal());
        QVERIFY(!journalBefore.isEmpty());

        // No file may grow past the old journal's size; the new one lists two products.
        const QStringList args{"-c", "trap '' XFSZ; exec prlimit --fsize=\"$1\" -- \"$2\" install --install-folder \"$3\"",
                               "sh", QString::number(journalBefore.size()), m_tools, user.root + "/second"};
        const ProgramRun run = runProgram(QStringLiteral("/bin/sh"), args, user.environment);
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        QCOMPARE(run.exitCode, 1);
        // The installation is recorded before its first file is written, so that is where
        // the full disk shows.
        QVERIFY2(run.err.contains("Cannot record the installation in the installation journal"), run.err);
        QVERIFY2(run.err.contains("File too large"), run.err);
        QVERIFY2(!run.err.contains("installed successfully"), run.err);
        QCOMPARE(readFile(user.journal()), journalBefore);
        QCOMPARE(QDir(QFileInfo(user.journal()).absolutePath()).entryList(QDir::Files | QDir::Hidden)
                     .filter(QStringLiteral("installationJournal")),
                 QStringList{QStringLiteral("installationJournal.json")});
    }

    // SIGINT or SIGTERM during a package's program: cancelled at once, the program ended
    // with the service, the installation recorded as unfinished, the lock given back; a
    // retry into the folder it left installs.
    void interruptedInstall_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGKILL") << int(SIGKILL);
    }

    void interruptedInstall()
    {
        QFETCH(int, signalNumber);
        const User user = freshUser();
        const QString target = user.root + QStringLiteral("/target");
        QProcess process;
        const pid_t sleeper = startSleepingInstall(process, user, m_sleeper, target);
        QVERIFY2(sleeper, process.readAllStandardError());
        // Recorded before the first file was written, as not finished.
        const QByteArray unfinished = readFile(user.journal());
        QVERIFY2(unfinished.contains(R"("installState":"unfinished")") && unfinished.contains(target.toUtf8()),
                 unfinished);

        QElapsedTimer elapsed;
        elapsed.start();
        QCOMPARE(::kill(pid_t(process.processId()), signalNumber), 0);
        QVERIFY(process.waitForFinished(20000));
        // Far below the program's 30 s: it was ended, not waited for.
        QVERIFY2(elapsed.elapsed() < 15000, QByteArray::number(elapsed.elapsed()));
        const QByteArray err = process.readAllStandardError();
        if (signalNumber == SIGKILL) {
            // The program dies with the installer.
            QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        } else {
            QCOMPARE(process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(process.exitCode(), 1);
            QVERIFY2(!err.contains("ERROR: AddressSanitizer"), err);
            // Not a terminal: no cursor codes, also not from the handler.
            QVERIFY(!process.readAllStandardOutput().contains('\x1b'));
            QVERIFY2(cliMessages(err).contains(QStringLiteral("INFO Cancelled.")), err);
        }
        QTRY_VERIFY_WITH_TIMEOUT(processGone(sleeper), 3000);
        QCOMPARE(readFile(user.journal()), unfinished);
        {
            Core::RunOnceChecker lock(user.lockFile(m_sleeper));
            QVERIFY(!lock.isRunning(Core::RunOnceChecker::Lockfile, QString()));
        }

        const ProgramRun again = user.run(m_sleeper, {"install", "--install-folder", target});
        QVERIFY2(again.exitCode == 0, again.err);
        QCOMPARE(filesBelow(target), QStringList{"slow/slow.txt"});
        const QByteArray completed = readFile(user.journal());
        QVERIFY2(!completed.contains("installState") && completed.count("\"packageId\":\"slow\"") == 1, completed);
    }

    // One table of stops of the offline installer while a package's program runs: each
    // leaves nothing of the package running within the grace and a second (a killed
    // installer: its program within a second), whatever the program does with SIGTERM,
    // its children or its session; the interrupted run ends with "Cancelled." and 1.
    void stopsLeaveNothingRunning_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<int>("processes");
        QTest::addColumn<QList<int>>("signalNumbers");
        const QString ignoresTerm = QStringLiteral("trap '' TERM; echo $$ >> \"$PIDS\"; while :; do sleep 0.1; done");
        QTest::newRow("two SIGINTs, the program ignores SIGTERM") << ignoresTerm << 1 << QList<int>{SIGINT, SIGINT};
        QTest::newRow("SIGTERM, a child ignores it and the program dies at once")
            << "sh -c 'trap \"\" TERM; echo $$ >> \"$PIDS\"; exec sleep 600' & echo $$ >> \"$PIDS\"; wait" << 2
            << QList<int>{SIGTERM};
        QTest::newRow("SIGINT, a setsid daemon that ignores SIGTERM")
            << "setsid -f sh -c 'trap \"\" TERM; echo $$ >> \"$PIDS\"; exec sleep 600'; echo $$ >> \"$PIDS\"; exec sleep 600"
            << 2 << QList<int>{SIGINT};
        QTest::newRow("SIGKILL of the installer") << ignoresTerm << 1 << QList<int>{SIGKILL};
    }

    void stopsLeaveNothingRunning()
    {
        QFETCH(QString, program);
        QFETCH(int, processes);
        QFETCH(QList<int>, signalNumbers);
        const User user = freshUser();
        const QString target = user.root + QStringLiteral("/target");
        const QString pidFile = user.root + QStringLiteral("/pids");
        FixtureRun install;
        QVERIFY(install.start(user.environment, program, pidFile,
                              {m_sleeper, "install", "--install-folder", target, "--accept-telemetry"}));
        QProcess &process = install.process;
        const qint64 installer = install.pid;
        QTRY_COMPARE_WITH_TIMEOUT(readFile(pidFile).count('\n'), qsizetype(processes), 30000);

        QElapsedTimer clock;
        clock.start();
        for (qsizetype i = 0; i < signalNumbers.size(); ++i) {
            if (i > 0)
                QTest::qWait(200);
            QCOMPARE(::kill(pid_t(installer), signalNumbers.at(i)), 0);
        }
        const bool killed = signalNumbers.contains(SIGKILL);
        const qint64 window = killed ? 1000 : StopGraceMs + 1000;
        QList<qint64> left = install.left();
        while (!left.isEmpty() && clock.elapsed() < window) {
            QThread::msleep(20);
            left = install.left();
        }
        QVERIFY2(left.isEmpty(), QByteArray::number(left.size()) + " left after "
                                     + QByteArray::number(clock.elapsed()) + " ms, the first "
                                     + readFile(QStringLiteral("/proc/%1/cmdline").arg(left.value(0))));

        QVERIFY(process.waitForFinished(20000));
        if (killed) {
            QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        } else {
            const QByteArray err = process.readAllStandardError();
            QCOMPARE(process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(process.exitCode(), 1);
            QVERIFY2(cliMessages(err).contains(QStringLiteral("INFO Cancelled.")), err);
        }
    }

    // A stop of the offline installer that cannot end everything its program started says
    // how many processes it left, and ends with 1: with more TERM-ignoring children than
    // the installer may hold descriptors (a hard limit it cannot raise) none is left
    // unsaid, and a child that an ordinary account's program started as root through a
    // set-id program, which that account cannot signal, is named.
    void stopSaysWhatItCouldNotEnd_data()
    {
        QTest::addColumn<bool>("rootChild");
        QTest::newRow("more children than descriptors") << false;
        QTest::newRow("a child that runs as root") << true;
    }

    void stopSaysWhatItCouldNotEnd()
    {
        QFETCH(bool, rootChild);
        if (rootChild && ::geteuid() != 0)
            QSKIP("needs root to run as another account");
        const User user = freshUser();
        const QString target = user.root + QStringLiteral("/target");
        const QString pidFile = user.root + QStringLiteral("/pids");
        QString program = QStringLiteral("trap '' TERM; i=0; while [ $i -lt 200 ]; do sleep 600 & i=$((i + 1)); done; "
                                         "echo $$ >> \"$PIDS\"; wait");
        QStringList command{QStringLiteral("prlimit"), QStringLiteral("--nofile=128:128")};
        QString installer = m_sleeper;
        if (rootChild) {
            installer = user.root + QStringLiteral("/installer");
            QVERIFY(copyProgram(m_sleeper, installer));
            QDirIterator it(user.root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            QVERIFY(::chown(QFile::encodeName(user.root).constData(), NobodyUid, NobodyUid) == 0);
            while (it.hasNext())
                QVERIFY(::lchown(QFile::encodeName(it.next()).constData(), NobodyUid, NobodyUid) == 0);
            // Root's, set-id: what the program starts with it runs as root.
            const QString starter = user.root + QStringLiteral("/root-starter");
            QVERIFY(QFile::copy(QStringLiteral("/usr/bin/setpriv"), starter));
            QCOMPARE(::chmod(QFile::encodeName(starter).constData(), 04755), 0);
            program.prepend(QStringLiteral("'%1' --reuid=0 --regid=0 --clear-groups /bin/sleep 600 & ").arg(starter));
            command += QStringList{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        }
        FixtureRun install;
        QVERIFY(install.start(user.environment, program, pidFile,
                              command + QStringList{installer, "install", "--install-folder", target, "--accept-telemetry"}));
        QProcess &process = install.process;
        QTRY_COMPARE_WITH_TIMEOUT(readFile(pidFile).count('\n'), qsizetype(1), 60000);
        QCOMPARE(::kill(pid_t(install.pid), SIGINT), 0);
        QVERIFY(process.waitForFinished(60000));
        const QByteArray err = process.readAllStandardError();
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        const QList<qint64> left = install.left();
        if (rootChild) {
            QCOMPARE(left.size(), 1);
            QVERIFY2(err.contains("Package 'slow': 1 process of the program could not be ended by the stop and may "
                                  "still run."),
                     err);
        } else if (left.isEmpty()) {
            QVERIFY2(!err.contains("could not be ended"), err);
        } else {
            QVERIFY2(err.contains(QByteArray::number(left.size()) + " processes of the program could not be ended"), err);
        }
    }

    // The example installed twice into one folder: the second run is accepted, the tree is
    // the same, and the journal holds one record per package and root.
    void installedTwice()
    {
        const User user = freshUser();
        const QString target = user.root + QStringLiteral("/target");
        QStringList trees;
        for (int run = 0; run < 2; ++run) {
            const ProgramRun install =
                user.run(DemoInstaller, {"install", "--install-folder", target, "--accept-telemetry"}, "Y\n");
            QVERIFY2(!install.crashed && !install.timedOut, install.err);
            QVERIFY2(install.exitCode == 0, install.err);
            trees.append(filesBelow(target).join(QLatin1Char('\n')));
        }
        QCOMPARE(trees.at(1), trees.at(0));
        const QJsonArray products =
            QJsonDocument::fromJson(readFile(user.journal())).object().value("payload").toObject().value("installed").toArray();
        QStringList records;
        for (const QJsonValue &product : products) {
            QCOMPARE(product.toObject().value("rootInstallDir").toString(), target);
            for (const QJsonValue &package : product.toObject().value("packages").toArray())
                records.append(package.toObject().value("packageId").toString());
        }
        records.sort();
        QCOMPARE(records, (QStringList{"demo-docs", "demo-runtime", "demo-tools"}));
    }

    // The example with a damaged manifest in its payload: the install ends with a clear
    // error before anything is written, never with a success.
    void damagedManifest_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QString>("reason");
        QTest::newRow("not JSON") << QByteArray(R"({"version": "1.0.0", "packages": [)") << "cannot be parsed";
        QTest::newRow("no package list") << QByteArray("[1, 2]") << "cannot be parsed: it holds no list of packages.";
        QTest::newRow("names no package") << QByteArray(R"({"version": "1.0.0", "packages": []})")
                                          << "names no package, but the installer holds package archives.";
    }

    void damagedManifest()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(QString, reason);
        const User user = freshUser();
        const QString installer = user.root + QStringLiteral("/damaged-installer");
        QVERIFY(withManifest(DemoInstaller, installer, manifest));
        const QString target = user.root + QStringLiteral("/target");
        const ProgramRun run =
            user.run(installer, {"install", "--install-folder", target, "--accept-telemetry"}, "Y\n");
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        QCOMPARE(run.exitCode, 1);
        const QString said = cliMessages(run.err).join(QLatin1Char('\n'));
        QVERIFY2(said.contains("Cannot install: the installer's package manifest (manifest.json) " + reason), run.err);
        QVERIFY2(!said.contains(QStringLiteral("installed successfully")), run.err);
        QVERIFY(filesBelow(target).isEmpty());
        QVERIFY(!readFile(user.journal()).contains(target.toUtf8()));
    }

    // A package whose folder lies outside the install folder is refused on the local road
    // too (as when administrator rights are used), before anything is written there or
    // into the install folder.
    void packageOutsideTheFolderRefused()
    {
        const User user = freshUser();
        QJsonObject manifest = QJsonDocument::fromJson(payloadManifest(DemoInstaller)).object();
        QJsonArray packages = manifest.value("packages").toArray();
        QCOMPARE(packages.size(), 3);
        QJsonObject docs = packages.at(2).toObject();
        QCOMPARE(docs.value("packageId").toString(), QString("demo-docs"));
        const QString elsewhere = user.root + QStringLiteral("/elsewhere");
        docs.insert("installDir", elsewhere);
        packages.replace(2, docs);
        manifest.insert("packages", packages);
        const QString installer = user.root + QStringLiteral("/outside-installer");
        QVERIFY(withManifest(DemoInstaller, installer, QJsonDocument(manifest).toJson(QJsonDocument::Compact)));

        const QString target = user.root + QStringLiteral("/target");
        const ProgramRun run = user.run(installer, {"install", "--install-folder", target, "--accept-telemetry"}, "Y\n");
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        QCOMPARE(run.exitCode, 1);
        const QString said = cliMessages(run.err).join(QLatin1Char('\n'));
        // Quoted on the terminal, its own quotes escaped.
        const QString refusal = QStringLiteral("Cannot install package \"demo-docs\": its folder \"%1\" lies outside the "
                                               "install folder \"%2\".")
                                    .arg(elsewhere, target);
        QVERIFY2(said.contains(QString(refusal).replace(QLatin1String("\""), QLatin1String("\\\""))), run.err);
        QVERIFY(!QFileInfo::exists(elsewhere));
        QVERIFY(filesBelow(target).isEmpty());
    }

    // Declining the licences names no folder: nothing is stored or recorded, so a later
    // remove-installation has nothing of it to remove.
    void declinedInstallNamesNoFolder()
    {
        const User user = freshUser();
        const QString target = user.root + QStringLiteral("/target");
        const ProgramRun declined =
            user.run(DemoInstaller, {"install", "--install-folder", target, "--accept-telemetry"}, "N\n");
        QVERIFY2(!declined.crashed && !declined.timedOut, declined.err);
        QCOMPARE(declined.exitCode, 1);
        QVERIFY(!readFile(user.sharedSettings()).contains("installationPath"));
        QVERIFY(!readFile(user.journal()).contains(target.toUtf8()));
        QVERIFY(!QFileInfo::exists(target));
    }

    // A trailing "/" and a ".." in the folder: stored cleaned, and the install succeeds.
    void uncleanFolder_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::newRow("trailing slash") << "/target/";
        QTest::newRow("dot-dot") << "/elsewhere/../target";
    }

    void uncleanFolder()
    {
        QFETCH(QString, suffix);
        const User user = freshUser();
        const ProgramRun run =
            user.run(DemoInstaller, {"install", "--install-folder", user.root + suffix, "--accept-telemetry"}, "Y\n");
        QVERIFY2(run.exitCode == 0, run.err);
        const QString target = user.root + QStringLiteral("/target");
        QVERIFY(QFileInfo::exists(target + QStringLiteral("/demo-runtime")));
        // The service took the folder in its cleaned form.
        QVERIFY2(cliMessages(run.err).contains("INFO Packages installed successfully to " + target), run.err);
    }

    // Two differently named copies of an installer into one folder at once: the second
    // is refused while the first runs.
    void twoProgramsIntoOneFolder()
    {
        const User user = freshUser();
        const QString target = user.root + QStringLiteral("/target");
        const QString copy = m_dir.filePath(QStringLiteral("sleeper-copy-%1").arg(m_users));
        QVERIFY(copyProgram(m_sleeper, copy));
        QProcess first;
        QVERIFY2(startSleepingInstall(first, user, m_sleeper, target), first.readAllStandardError());

        const ProgramRun second = user.run(copy, {"install", "--install-folder", target, "--accept-telemetry"});
        ::kill(pid_t(first.processId()), SIGTERM);
        QVERIFY(first.waitForFinished(20000));
        QCOMPARE(second.exitCode, 1);
        QVERIFY2(second.err.contains("another installation into this folder is still running"), second.err);
    }

    // One folder, two spellings (through a link of the user's), two sessions with their
    // own runtime folders: while the first installs, the second install and a removal
    // are refused, and both leave the folder as it is.
    void oneFolderLockedWhateverTheSpellingOrSession()
    {
        const User user = freshUser();
        QVERIFY(QDir().mkpath(user.home() + QStringLiteral("/real")));
        QVERIFY(QFile::link(user.home() + QStringLiteral("/real"), user.home() + QStringLiteral("/alias")));
        const QString target = user.home() + QStringLiteral("/real/App");
        QProcess first;
        const pid_t sleeper = startSleepingInstall(first, user, m_sleeper, target);
        QVERIFY2(sleeper, first.readAllStandardError());
        const auto stopFirst = qScopeGuard([&] {
            ::kill(pid_t(first.processId()), SIGTERM);
            first.waitForFinished(20000);
        });

        QProcessEnvironment otherSession = user.environment;
        const QString runtime = user.root + QStringLiteral("/run2");
        QVERIFY(QDir().mkpath(runtime));
        QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        otherSession.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        const ProgramRun second = user.run(
            m_sleeper, {"install", "--install-folder", user.home() + "/alias/App", "--accept-telemetry"}, {},
            otherSession);
        QCOMPARE(second.exitCode, 1);
        QVERIFY2(second.err.contains("another installation into this folder is still running"), second.err);

        user.setShared(QStringLiteral("installationPath"), user.home() + QStringLiteral("/alias/App"));
        const ProgramRun removal = user.tool({"remove-installation"});
        QCOMPARE(removal.exitCode, 1);
        QCOMPARE(cliMessages(removal.err),
                 QStringList{QStringLiteral("WARN Refusing to remove the installation folder \"%1\" (an "
                                            "installation into this folder is running).")
                                 .arg(target)});
        QCOMPARE(filesBelow(target), QStringList{"slow/slow.txt"});
        QVERIFY(readFile(user.journal()).contains(target.toUtf8()));
    }

    // An install folder that is the user's own link: the install goes into the folder it
    // leads to, also for a package that installs at the folder itself.
    void linkedInstallFolder()
    {
        const User user = freshUser();
        const QString installer = build(
            QStringLiteral("at-root-%1").arg(m_users),
            {{{QStringLiteral("flat"), QString(), false, QString(), {}, QStringLiteral("@INSTALL_ROOT@")}}, {}, {}});
        QVERIFY(!installer.isEmpty());
        QVERIFY(QDir().mkpath(user.home() + QStringLiteral("/real/App")));
        QVERIFY(QFile::link(user.home() + QStringLiteral("/real/App"), user.home() + QStringLiteral("/App")));
        const ProgramRun run =
            user.run(installer, {"install", "--install-folder", user.home() + "/App", "--accept-telemetry"});
        QVERIFY2(run.exitCode == 0, run.err);
        const QString real = user.home() + QStringLiteral("/real/App");
        QVERIFY2(cliMessages(run.err).contains("INFO Packages installed successfully to " + real), run.err);
        QCOMPARE(filesBelow(real), QStringList{"flat.txt"});
        QVERIFY(QFileInfo(user.home() + QStringLiteral("/App")).isSymLink());
        QVERIFY2(!readFile(user.journal()).contains("installState"), readFile(user.journal()));
    }

    // An upgrade whose package turned a folder into a file fails, naming the folder and
    // the way out; the version still on the disk stays listed as installed, the new one
    // as incomplete.
    void failedUpgradeKeepsTheInstalledVersion()
    {
        const User user = freshUser();
        const QString v1 = build(QStringLiteral("shape-1-%1").arg(m_users),
                                 {{{"shape", QString(), false, "1.0.0", {{"item/inner.txt", "x"}}, QString()}}, {}, {}});
        const QString v2 = build(QStringLiteral("shape-2-%1").arg(m_users),
                                 {{{"shape", QString(), false, "2.0.0", {{"item", "x"}}, QString()}}, {}, {}});
        QVERIFY(!v1.isEmpty() && !v2.isEmpty());
        const QString target = user.root + QStringLiteral("/target");
        const QStringList install{"install", "--install-folder", target, "--accept-telemetry"};
        const ProgramRun first = user.run(v1, install);
        QVERIFY2(first.exitCode == 0, first.err);
        const ProgramRun upgrade = user.run(v2, install);
        QCOMPARE(upgrade.exitCode, 1);
        const QString said = cliMessages(upgrade.err).join(QLatin1Char('\n'));
        QVERIFY2(said.contains(QStringLiteral("\\\"%1/shape/item\\\" is a folder, but the package now has a file "
                                              "there: remove that folder (or the whole installation with "
                                              "\\\"orvocli remove-installation\\\") and install again")
                                   .arg(target)),
                 upgrade.err);

        const ProgramRun listed = user.tool({"list"});
        QVERIFY2(listed.exitCode == 0, listed.err);
        const QStringList lines = cliMessages(listed.err);
        QVERIFY2(lines.contains("INFO       shape  shape@1.0.0"), listed.err);
        QVERIFY2(lines.contains("INFO       shape  shape@2.0.0  (incomplete)"), listed.err);
    }

    // A link to nothing as the install folder: refused before any licence is put, naming
    // the link; nothing made where it leads, nothing stored or recorded.
    void danglingLinkRefusedBeforeTheLicence()
    {
        const User user = freshUser();
        const QString link = user.home() + QStringLiteral("/Product");
        QVERIFY(QFile::link(user.home() + QStringLiteral("/missing/target"), link));
        const ProgramRun run =
            user.run(DemoInstaller, {"install", "--install-folder", link, "--accept-telemetry"}, "Y\n");
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        QCOMPARE(run.exitCode, 1);
        const QString shown = QFileInfo(user.home()).canonicalFilePath() + QStringLiteral("/Product");
        QCOMPARE(cliMessages(run.err),
                 QStringList{QStringLiteral("WARN Cannot set installation path: \"Installation path cannot be used: "
                                            "%1 is a link to nothing\"")
                                 .arg(shown)});
        QVERIFY2(!run.out.contains("license agreements"), run.out);
        QVERIFY(!QFileInfo::exists(user.home() + QStringLiteral("/missing")));
        QVERIFY(QFileInfo(link).isSymLink());
        QVERIFY(!readFile(user.sharedSettings()).contains("installationPath"));
        QVERIFY(!readFile(user.journal()).contains("Product"));
    }

    // One product installed into two folders: "list" shows each installation under a line
    // that names its folder, so one can tell them apart.
    void listShowsEachInstallationsFolder()
    {
        const User user = freshUser();
        const QStringList folders{user.home() + QStringLiteral("/First"), user.home() + QStringLiteral("/Second")};
        for (const QString &folder : folders) {
            const ProgramRun run = user.run(m_tools, {"install", "--install-folder", folder, "--accept-telemetry"});
            QVERIFY2(run.exitCode == 0, run.err);
        }
        const ProgramRun listed = user.tool({"list"});
        QVERIFY2(listed.exitCode == 0, listed.err);
        const QStringList lines = cliMessages(listed.err);
        for (const QString &folder : folders) {
            const QString where = QStringLiteral("in ") + QFileInfo(folder).canonicalFilePath();
            QVERIFY2(lines.filter(QRegularExpression(QStringLiteral("^INFO     .*") + QRegularExpression::escape(where)
                                                     + QLatin1Char('$')))
                             .size()
                         == 1,
                     listed.err);
        }
        QCOMPARE(lines.count(QStringLiteral("INFO       alpha  alpha@1.0.0")), 2);
    }

    // An upgrade whose package turned its file into a folder (in an archive without folder
    // entries) installs: the package's own file gives way. A file the user put where the
    // package now has a folder is named and kept. The versions' installers share their
    // name, as one product's installers may: the record of what a package wrote is kept
    // in the data folder of the installer's name.
    void fileBecomesFolderOnUpgrade()
    {
        const User user = freshUser();
        const auto out = [this](int version) {
            const QString folder = m_dir.filePath(QStringLiteral("file-%1-%2").arg(version).arg(m_users));
            return QDir().mkpath(folder) ? folder + QStringLiteral("/shape-installer") : QString();
        };
        Fixture::Package shape{"shape", QString(), false, "1.0.0", {{"etc/app.conf", "one"}}, QString(), false};
        const QString v1 = build(QStringLiteral("file-1-%1").arg(m_users), {{shape}, {}, {}}, out(1));
        shape.version = "2.0.0";
        shape.files = {{"etc/app.conf/main.conf", "two"}};
        const QString v2 = build(QStringLiteral("file-2-%1").arg(m_users), {{shape}, {}, {}}, out(2));
        shape.version = "3.0.0";
        shape.files = {{"etc/app.conf/main.conf", "three"}, {"notes/today.txt", "three"}};
        const QString v3 = build(QStringLiteral("file-3-%1").arg(m_users), {{shape}, {}, {}}, out(3));
        QVERIFY(!v1.isEmpty() && !v2.isEmpty() && !v3.isEmpty());
        const QString target = user.root + QStringLiteral("/target");
        const QStringList install{"install", "--install-folder", target, "--accept-telemetry"};
        const ProgramRun first = user.run(v1, install);
        QVERIFY2(first.exitCode == 0, first.err);
        QCOMPARE(readFile(target + QStringLiteral("/shape/etc/app.conf")), QByteArray("one"));

        const ProgramRun upgrade = user.run(v2, install);
        QVERIFY2(upgrade.exitCode == 0, upgrade.err);
        QCOMPARE(readFile(target + QStringLiteral("/shape/etc/app.conf/main.conf")), QByteArray("two"));

        QVERIFY(writeFile(target + QStringLiteral("/shape/notes"), "mine"));
        const ProgramRun blocked = user.run(v3, install);
        QCOMPARE(blocked.exitCode, 1);
        QVERIFY2(cliMessages(blocked.err)
                     .join(QLatin1Char('\n'))
                     .contains(QStringLiteral("\\\"%1/shape/notes\\\" is a file that this package did not install, "
                                              "but the package now has a folder there: move that file away and install "
                                              "again")
                                   .arg(target)),
                 blocked.err);
        QCOMPARE(readFile(target + QStringLiteral("/shape/notes")), QByteArray("mine"));
    }

    // remove-installation deletes what the installations wrote, what the packages'
    // programs made during the install included, and keeps what the user saved in the
    // folder since, naming it; the folder stays while it holds that. An install of the
    // same package into another folder keeps its own record and its files.
    void removalKeepsWhatTheUserSaved()
    {
        const User user = freshUser();
        const QString first = user.root + QStringLiteral("/first");
        const QString second = user.root + QStringLiteral("/second");
        for (const QString &folder : {first, second}) {
            const ProgramRun run = user.run(m_maker, {"install", "--install-folder", folder, "--accept-telemetry"});
            QVERIFY2(run.exitCode == 0, run.err);
        }
        const QStringList installed{"cache/state", "maker/made-by-program", "maker/maker.txt", "maker/sub/data.txt"};
        QCOMPARE(filesBelow(first), installed);
        // Each folder keeps its own record of what the package's archive wrote there.
        for (const QString &folder : {first, second}) {
            const QString record = user.home() + QStringLiteral("/.local/share/OrvoCompany/installerResources/")
                + QString::fromLatin1(QCryptographicHash::hash(QFile::encodeName(folder), QCryptographicHash::Sha256)
                                          .toHex())
                + QStringLiteral("/archives/maker/maker.txt");
            QString error;
            const std::optional<QStringList> paths = Core::readPathList(record, 1 << 20, &error);
            QVERIFY2(paths, qPrintable(error));
            QVERIFY2(paths->contains(folder + QStringLiteral("/maker/sub/data.txt")), qPrintable(paths->join(' ')));
        }
        QVERIFY(writeFile(first + QStringLiteral("/thesis.txt"), "mine"));
        QVERIFY(writeFile(first + QStringLiteral("/maker/notes.txt"), "mine too"));
        QVERIFY(QDir().mkpath(first + QStringLiteral("/drafts")));
        user.setShared(QStringLiteral("installationPath"), first);

        const ProgramRun removed = user.tool({"remove-installation"});
        QVERIFY2(removed.exitCode == 0, removed.err);
        const QString bin = user.home() + QStringLiteral("/.local/bin");
        QCOMPARE(cliMessages(removed.err),
                 (QStringList{QStringLiteral("INFO Removing installation folder: \"%1\"").arg(first),
                              QStringLiteral("WARN Keeping what no installation wrote in \"%1\"; the folder stays:")
                                  .arg(first),
                              QStringLiteral("WARN   %1/drafts").arg(first),
                              QStringLiteral("WARN   %1/maker/notes.txt").arg(first),
                              QStringLiteral("WARN   %1/thesis.txt").arg(first),
                              QStringLiteral("INFO Keeping the tools in \"%1\" and their PATH block: the installation "
                                             "at \"%2\" still uses them.")
                                  .arg(bin, second),
                              QStringLiteral("INFO Done")}));
        QCOMPARE(filesBelow(first), (QStringList{"maker/notes.txt", "thesis.txt"}));
        QVERIFY(QFileInfo(first + QStringLiteral("/drafts")).isDir());
        QVERIFY(!QFileInfo::exists(first + QStringLiteral("/LicenseAgreements")));
        QCOMPARE(filesBelow(second), installed);
        const QByteArray journal = readFile(user.journal());
        QVERIFY2(!journal.contains(("\"" + first + "\"").toUtf8()) && journal.contains(second.toUtf8()), journal);

        // The other one goes whole: nothing of the user's is in it.
        user.setShared(QStringLiteral("installationPath"), second);
        const ProgramRun again = user.tool({"remove-installation"});
        QVERIFY2(again.exitCode == 0, again.err);
        QVERIFY(!QFileInfo::exists(second));
    }

    // An install whose record of what it wrote cannot be written (its data folder is full:
    // here no file may grow beyond a few kilobytes) fails and names why, and stays listed
    // as incomplete; once there is room, installing again completes it and a removal takes
    // everything.
    void recordThatCannotBeWrittenFailsTheInstall()
    {
        const User user = freshUser();
        const QString target = user.root + QStringLiteral("/target");
        // As on a full disk, a write fails: the signal a limit sends by default is ignored.
        const ProgramRun full = runProgram(QStringLiteral("/bin/sh"),
                                           {"-c", "trap '' XFSZ; exec prlimit --fsize=12000 -- \"$@\"", "sh", m_many,
                                            "install", "--install-folder", target, "--accept-telemetry"},
                                           user.environment, 120000);
        QVERIFY2(!full.crashed && !full.timedOut, full.err);
        QCOMPARE(full.exitCode, 1);
        const QString said = cliMessages(full.err).join(QLatin1Char('\n'));
        QVERIFY2(said.contains(QStringLiteral("Cannot record what the installation wrote in %1").arg(target))
                     && said.contains(QString::fromLocal8Bit(std::strerror(EFBIG))),
                 full.err);
        QVERIFY2(!said.contains(QStringLiteral("successfully")), full.err);
        const ProgramRun listed = user.tool({"list"});
        QVERIFY2((listed.out + listed.err).contains("(incomplete)"), listed.out + listed.err);

        const ProgramRun again = user.run(m_many, {"install", "--install-folder", target, "--accept-telemetry"});
        QVERIFY2(again.exitCode == 0, again.err);
        user.setShared(QStringLiteral("installationPath"), target);
        const ProgramRun removed = user.tool({"remove-installation"});
        QVERIFY2(removed.exitCode == 0, removed.err);
        QVERIFY(!QFileInfo::exists(target));
    }

    // An upgrade over a shipped file the user changed keeps the user's bytes beside it and
    // names them; a removal then keeps that copy, and the changed file, naming both.
    void upgradeKeepsTheUsersChangedFile()
    {
        const User user = freshUser();
        const QString target = user.root + QStringLiteral("/target");
        const QString conf = target + QStringLiteral("/many/etc/acme.conf");
        QVERIFY2(user.run(m_many, {"install", "--install-folder", target, "--accept-telemetry"}).exitCode == 0, "1.0");
        QVERIFY(writeFile(conf, "tuned by the user"));
        const ProgramRun upgrade = user.run(m_manyNext, {"install", "--install-folder", target, "--accept-telemetry"});
        QVERIFY2(upgrade.exitCode == 0, upgrade.err);
        QVERIFY2(cliMessages(upgrade.err)
                     .join(QLatin1Char('\n'))
                     .contains(QStringLiteral("Kept your changed copy of a replaced file as \"%1.orvo-old\".")
                                   .arg(conf)),
                 upgrade.err);
        QCOMPARE(readFile(conf), QByteArray("shipped 1.1"));
        QCOMPARE(readFile(conf + QStringLiteral(".orvo-old")), QByteArray("tuned by the user"));

        QVERIFY(writeFile(conf, "tuned again"));
        user.setShared(QStringLiteral("installationPath"), target);
        const ProgramRun removed = user.tool({"remove-installation"});
        QVERIFY2(removed.exitCode == 0, removed.err);
        QCOMPARE(filesBelow(target), (QStringList{"many/etc/acme.conf", "many/etc/acme.conf.orvo-old"}));
        const QStringList lines = cliMessages(removed.err);
        QVERIFY2(lines.contains(QStringLiteral("WARN   %1").arg(conf))
                     && lines.contains(QStringLiteral("WARN   %1.orvo-old").arg(conf)),
                 removed.err);
    }

    // An install killed (kill -9) while its program runs or while it extracts, a first one
    // or one into an installation that holds a file of the user's (saved before the run):
    // its evidence stays, so a removal takes what it wrote (the folders it made included)
    // and keeps and names the user's file; after a rerun that completes, a removal takes
    // what both wrote.
    void killedInstallIsRemovedWhole_data()
    {
        QTest::addColumn<bool>("extracting"); // killed while extracting, else while its program runs
        QTest::addColumn<bool>("first");      // the killed run is the first install there
        QTest::addColumn<bool>("rerun");
        QTest::newRow("program of a reinstall, then removed") << false << false << false;
        QTest::newRow("program of a reinstall, then run again and removed") << false << false << true;
        QTest::newRow("extraction of a first install, then removed") << true << true << false;
        QTest::newRow("extraction of a first install, then run again and removed") << true << true << true;
        QTest::newRow("extraction of a reinstall, then removed") << true << false << false;
        QTest::newRow("extraction of a reinstall, then run again and removed") << true << false << true;
    }

    void killedInstallIsRemovedWhole()
    {
        QFETCH(bool, extracting);
        QFETCH(bool, first);
        QFETCH(bool, rerun);
        User user = freshUser();
        const QString target = user.root + QStringLiteral("/target");
        const QString installer = extracting ? m_large : m_sleeper;
        const QStringList install{"install", "--install-folder", target, "--accept-telemetry"};
        // A first install goes only into an empty folder: the user's file comes after it.
        if (!first) {
            QVERIFY2(user.run(installer, install).exitCode == 0, "first install");
            QVERIFY(writeFile(target + QStringLiteral("/mine.txt"), "mine"));
        }
        user.setShared(QStringLiteral("installationPath"), target);
        QProcess process;
        pid_t sleeper = 0;
        if (extracting) {
            // Stopped once the first file of the archive is (re)written, while the last is
            // not yet, then killed.
            const auto inode = [&target](int file) {
                struct stat info = {};
                const QByteArray path = QFile::encodeName(target + QLatin1Char('/') + largeFile(file));
                return ::lstat(path.constData(), &info) == 0 ? info.st_ino : ino_t(0);
            };
            const ino_t firstBefore = inode(0);
            const ino_t lastBefore = inode(LargeFiles - 1);
            process.setProcessEnvironment(user.environment);
            process.start(installer, install);
            QVERIFY(process.waitForStarted());
            process.closeWriteChannel();
            const QDeadlineTimer deadline(60000);
            while (inode(0) == firstBefore && !deadline.hasExpired() && !process.waitForFinished(0))
                ::usleep(200);
            ::kill(pid_t(process.processId()), SIGSTOP);
            const bool begun = inode(0) != firstBefore;
            const bool ended = inode(LargeFiles - 1) != lastBefore;
            if (!begun || ended) {
                ::kill(pid_t(process.processId()), SIGKILL);
                process.waitForFinished(20000);
                QVERIFY2(begun, process.readAllStandardOutput() + process.readAllStandardError());
                QFAIL("the extraction ended before the installer was stopped");
            }
        } else {
            user.environment.insert(
                QStringLiteral("FIXTURE_PROGRAM"),
                QStringLiteral("mkdir -p '%1/made/deep' && echo out > '%1/made/deep/out'").arg(target));
            sleeper = startSleepingInstall(process, user, installer, target);
            QVERIFY2(sleeper, process.readAllStandardError());
            QVERIFY(QFileInfo::exists(target + QStringLiteral("/made/deep/out")));
            user.environment.remove(QStringLiteral("FIXTURE_PROGRAM"));
        }
        QCOMPARE(::kill(pid_t(process.processId()), SIGKILL), 0);
        QVERIFY(process.waitForFinished(20000));
        if (sleeper)
            QTRY_VERIFY_WITH_TIMEOUT(processGone(sleeper), 3000);
        if (rerun) {
            const ProgramRun again = user.run(installer, install);
            QVERIFY2(again.exitCode == 0, again.err);
        }
        const ProgramRun removed = user.tool({"remove-installation"});
        QVERIFY2(removed.exitCode == 0, removed.err);
        const QStringList lines = cliMessages(removed.err);
        QCOMPARE(lines.contains(QStringLiteral("WARN An installation into \"%1\" was interrupted: what it wrote is "
                                               "removed too.")
                                    .arg(target)),
                 !rerun);
        if (first) {
            QVERIFY2(!QFileInfo::exists(target), removed.err);
            return;
        }
        QVERIFY2(lines.contains(QStringLiteral("WARN   %1/mine.txt").arg(target)), removed.err);
        QCOMPARE(QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{"mine.txt"});
    }

    // Two products bring the tools: removing one keeps the tools and their PATH block for
    // the other and says so; removing the other takes them.
    void toolsStayWhileAnotherInstallationUsesThem()
    {
        const User user = freshUser();
        const QString first = user.root + QStringLiteral("/first");
        const QString second = user.root + QStringLiteral("/second");
        QVERIFY2(user.run(m_maker, {"install", "--install-folder", first, "--accept-telemetry"}).exitCode == 0, "A");
        QVERIFY2(user.run(m_tools, {"install", "--install-folder", second, "--accept-telemetry"}).exitCode == 0, "B");
        const QString bin = user.home() + QStringLiteral("/.local/bin");
        const QString profile = user.home() + QStringLiteral("/.bashrc");
        QVERIFY(QFileInfo::exists(bin + QStringLiteral("/orvocli")));

        user.setShared(QStringLiteral("installationPath"), first);
        const ProgramRun removed = user.tool({"remove-installation"});
        QVERIFY2(removed.exitCode == 0, removed.err);
        QCOMPARE(cliMessages(removed.err),
                 (QStringList{QStringLiteral("INFO Removing installation folder: \"%1\"").arg(first),
                              QStringLiteral("INFO Keeping the tools in \"%1\" and their PATH block: the installation "
                                             "at \"%2\" still uses them.")
                                  .arg(bin, second),
                              QStringLiteral("INFO Done")}));
        QVERIFY(!QFileInfo::exists(first));
        QVERIFY(QFileInfo::exists(bin + QStringLiteral("/orvocli")));
        QVERIFY(readFile(profile).contains(bin.toUtf8()));

        user.setShared(QStringLiteral("installationPath"), second);
        const ProgramRun last = user.tool({"remove-installation"});
        QVERIFY2(last.exitCode == 0, last.err);
        QVERIFY2(cliMessages(last.err).contains(QStringLiteral("INFO Removing binary: \"%1/orvocli\"").arg(bin)),
                 last.err);
        QVERIFY(!QFileInfo::exists(bin + QStringLiteral("/orvocli")));
        QVERIFY(!readFile(profile).contains(bin.toUtf8()));
    }

    // Installations never nest: a folder inside a recorded installation (inside one of its
    // package folders too) or above one is refused, naming it, before anything is written.
    void nestedFoldersRefused_data()
    {
        QTest::addColumn<QString>("folder"); // "@" stands for the recorded installation
        QTest::addColumn<QString>("reason");
        QTest::newRow("inside") << "@/inner" << "lies inside another installation (@)";
        QTest::newRow("inside a package folder") << "@/alpha/inner" << "lies inside another installation (@)";
        QTest::newRow("a package folder") << "@/alpha" << "lies inside another installation (@)";
        QTest::newRow("above") << "@/.." << "holds another installation (@)";
    }

    void nestedFoldersRefused()
    {
        QFETCH(QString, folder);
        QFETCH(QString, reason);
        const User user = freshUser();
        const QString installed = user.root + QStringLiteral("/outer/product");
        QVERIFY2(user.run(m_homeX, {"install", "--install-folder", installed, "--accept-telemetry"}).exitCode == 0,
                 "install");
        folder.replace(QLatin1Char('@'), installed);
        reason.replace(QLatin1Char('@'), installed);
        const QStringList before = filesBelow(user.root + QStringLiteral("/outer"));
        const ProgramRun run = user.run(m_homeX, {"install", "--install-folder", folder, "--accept-telemetry"});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(reason.toUtf8()), run.err);
        QCOMPARE(filesBelow(user.root + QStringLiteral("/outer")), before);
    }

    // Something that is no file (a FIFO nobody writes, a device node of the user's, a
    // folder) at a lock file, at the log or at ~/.bashrc: every command ends within
    // seconds; a lock it cannot use ends it with a message naming the file, the log and a
    // profile cost only themselves. The thing stays as it was.
    void specialFileAtALockTheLogOrAProfile_data()
    {
        QTest::addColumn<QString>("place");   // below the user's home
        QTest::addColumn<bool>("login");      // "orvocli login" with a token, else an install
        QTest::addColumn<QString>("message"); // of a failure; empty: the command succeeds
        QTest::addColumn<QString>("kind");
        struct Place
        {
            const char *name;
            const char *path;
            bool login;
            const char *message;
        };
        const QList<Place> places{
            {"journal lock", ".local/share/OrvoCompany/installationJournal.json.lock", false,
             "Cannot lock installation journal"},
            {"tools lock", ".local/share/OrvoCompany/tools.lock", false, "Cannot write binary file to disk"},
            {"account lock", ".local/share/Orvo/Orvo.ini.auth.lock", true, "Cannot lock settings file"},
            {"account settings' own lock", ".local/share/Orvo/Orvo.ini.lock", true, "Cannot write settings file"},
            {"telemetry id's own lock", ".config/OrvoProject/MercleTrackerGlobal.conf.lock", false, ""},
            {"log", ".local/share/tools/installer.log", false, ""},
            {"bashrc", ".bashrc", false, ""},
        };
        for (const Place &place : places) {
            for (const char *kind : {"fifo", "device", "folder"}) {
                QTest::addRow("%s, %s", place.name, kind) << QString::fromLatin1(place.path) << place.login
                                                          << QString::fromLatin1(place.message) << QString::fromLatin1(kind);
            }
        }
    }

    void specialFileAtALockTheLogOrAProfile()
    {
        QFETCH(QString, place);
        QFETCH(bool, login);
        QFETCH(QString, message);
        QFETCH(QString, kind);
        const User user = freshUser();
        const QString path = user.home() + QLatin1Char('/') + place;
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        if (!occupyKeptFile(kind, path))
            QSKIP("cannot make the special file here (a device node needs root)");
        const auto isSpecial = [&path] {
            struct stat st;
            return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode);
        };

        ProgramRun run;
        if (login) {
            QProcessEnvironment environment = user.environment;
            environment.insert(QStringLiteral("ORVO_ACCOUNT_PERSONAL_ACCESS_TOKEN"), QStringLiteral("token-1"));
            run = runProgram(Orvocli, {"login"}, environment, 60000);
        } else {
            run = user.run(m_tools, {"install", "--install-folder", user.root + QStringLiteral("/target"),
                                     "--accept-telemetry"});
        }
        QVERIFY2(!run.timedOut && !run.crashed, run.err);
        if (message.isEmpty()) {
            QVERIFY2(run.exitCode == 0, run.err);
        } else {
            QCOMPARE(run.exitCode, 1);
            QVERIFY2(run.err.contains(message.toUtf8()), run.err);
            QVERIFY2(run.err.contains(QFile::encodeName(path)), run.err);
        }
        QVERIFY(isSpecial());
        if (place == QLatin1String(".bashrc")) {
            QCOMPARE(readFile(user.home() + QStringLiteral("/.zshrc")),
                     "\n# >>> Added by Orvo Software Management Service\nexport PATH=\"" + user.home().toUtf8()
                         + "/.local/bin:$PATH\"\n# <<< Added by Orvo Software Management Service\n");
        }
    }

    // A run killed during a package's program: the package is listed as incomplete and a
    // dead service's download folder goes with the next run. Files the user made beside the
    // package's files, the tools and the journal survive the next install, however much
    // their names look like temporary files (random letters and digits after the name):
    // the product removes only what it can prove it made, and it leaves nothing of its own.
    void killedInstallKeepsTheUsersFiles()
    {
        const QString keeper = build(QStringLiteral("keeper"),
                                     {{{QStringLiteral("app"), QStringLiteral("exec sleep ${FIXTURE_SLEEP:-0}"), false,
                                        QString(),
                                        {{QStringLiteral("data.txt"), "data"},
                                         {QStringLiteral("app.conf"), "conf"},
                                         {QStringLiteral("x"), "x"}}}},
                                      vendor(true),
                                      {QStringLiteral("fixture-tool")}});
        QVERIFY(!keeper.isEmpty());
        const User user = freshUser();
        const QString target = user.root + QStringLiteral("/target");
        const ProgramRun first = user.run(keeper, {"install", "--install-folder", target, "--accept-telemetry"});
        QVERIFY2(first.exitCode == 0, first.err);

        const QString bin = user.home() + QStringLiteral("/.local/bin");
        const QStringList users{target + QStringLiteral("/app/data.txt.202411"),
                                target + QStringLiteral("/app/app.conf.BACKUP"),
                                target + QStringLiteral("/app/x.AbC123"),
                                target + QStringLiteral("/app/data.txt.Xy12Zw"),
                                bin + QStringLiteral("/fixture-tool.tmp.aB3dE.1"),
                                bin + QStringLiteral("/fixture-tool.Qw12Er"),
                                user.journal() + QStringLiteral(".Qw12Er"),
                                user.journal() + QStringLiteral(".tmp.aB3dE.1")};
        for (const QString &path : users)
            QVERIFY(writeFile(path, "mine: " + path.toUtf8()));

        QProcess process;
        const pid_t sleeper = startSleepingInstall(process, user, keeper, target);
        QVERIFY2(sleeper, process.readAllStandardError());
        ::kill(pid_t(process.processId()), SIGKILL);
        QVERIFY(process.waitForFinished(20000));
        ::kill(sleeper, SIGKILL);

        const QString deadService = user.archiveCache() + QStringLiteral("/service-")
            + QUuid::createUuid().toString(QUuid::WithoutBraces);
        QVERIFY(writeFile(deadService + QStringLiteral("/1/partial.tar.gz"), "partial"));
        const ProgramRun listed = user.tool({"list"});
        QVERIFY2(listed.exitCode == 0, listed.err);
        QVERIFY2(cliMessages(listed.err).contains("INFO       app  app@1.0.0  (incomplete)"), listed.err);
        QVERIFY(!QFileInfo::exists(deadService));

        const ProgramRun again = user.run(keeper, {"install", "--install-folder", target, "--accept-telemetry"});
        QVERIFY2(again.exitCode == 0, again.err);
        for (const QString &path : users)
            QCOMPARE(readFile(path), "mine: " + path.toUtf8());
        QCOMPARE(filesBelow(target),
                 (QStringList{"app/app.conf", "app/app.conf.BACKUP", "app/data.txt", "app/data.txt.202411",
                              "app/data.txt.Xy12Zw", "app/x", "app/x.AbC123"}));
        QCOMPARE(QDir(bin).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{"fixture-tool", "fixture-tool.Qw12Er", "fixture-tool.tmp.aB3dE.1"}));
        QCOMPARE(QDir(QFileInfo(user.journal()).absolutePath()).entryList({"installationJournal.json*"}, QDir::Files | QDir::Hidden),
                 (QStringList{"installationJournal.json", "installationJournal.json.Qw12Er",
                              "installationJournal.json.tmp.aB3dE.1"}));
    }

    // An install that ends before it wrote anything into a new folder takes its record
    // back; an install without packages completes its record like any other.
    void recordsOfInstallsThatWroteNothing()
    {
        const User user = freshUser();
        // The tools cannot be copied: their folder's place is taken by a file.
        QVERIFY(writeFile(user.home() + QStringLiteral("/.local/bin"), "a file"));
        const QString target = user.root + QStringLiteral("/target");
        const ProgramRun failed = user.run(m_tools, {"install", "--install-folder", target, "--accept-telemetry"});
        QCOMPARE(failed.exitCode, 1);
        QVERIFY2(failed.err.contains("Cannot write binary file to disk"), failed.err);
        QVERIFY2(!readFile(user.journal()).contains(target.toUtf8()), readFile(user.journal()));

        // No package, only a tool it does not install.
        const QString empty = build(QStringLiteral("empty-%1").arg(m_users), {{}, vendor(false), {"fixture-tool"}});
        QVERIFY(!empty.isEmpty());
        const QString other = user.root + QStringLiteral("/other");
        const ProgramRun none = user.run(empty, {"install", "--install-folder", other, "--accept-telemetry"});
        QVERIFY2(none.exitCode == 0, none.err);
        const QByteArray journal = readFile(user.journal());
        QVERIFY2(journal.contains(other.toUtf8()) && !journal.contains("installState"), journal);
    }
};

INSTORA_TEST_MAIN(tst_CommandLine, {QStringLiteral("peak"), peakChild})
#include "tst_commandline.moc"
