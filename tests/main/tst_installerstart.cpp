#include "binaryformat/binarycontent.h"
#include "core/error.h"
#include "core/runonce.h"
#include "ipc/localclientipc.h"
#include "programrun.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>

#include <memory>
#include <optional>
#include <vector>

#include <sys/stat.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Instora;
using namespace Instora::Test;

namespace {

const QString Program = QStringLiteral(INSTORA_BINARYSTUB);
const quint64 Cookie = 0xc2630a1c99d668f8ULL;
// What "install" says to a user who has not decided on telemetry yet.
// The one warning of the command line; empty when there is none or more than one. The
// product's other parts may warn on the same lines (a lock file it cannot use).
QByteArray cliWarning(const QByteArray &err)
{
    const QStringList warnings = cliMessages(err).filter(QRegularExpression(QStringLiteral("^WARN ")));
    return warnings.size() == 1 ? warnings.first().mid(5).toUtf8() : QByteArray();
}

const QByteArray ConsentHint = "Please choose whether to allow tracking of pseudonymous usage data before continuing:\n";

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

// What the payload reader says about the file; empty when it reads it.
QString readerError(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot open");
    BinaryFormat::ResourceCollectionManager manager;
    try {
        BinaryFormat::BinaryContent::readBinaryContent(&file, &manager, nullptr, Cookie);
    } catch (const Core::Error &error) {
        return error.message();
    }
    return QString();
}

QString lockFilePath(const QString &program)
{
    return Core::singleInstanceLockFilePath(QFileInfo(program).fileName());
}

// True when the program's lock is free: taken and given back at once.
bool lockIsFree(const QString &program)
{
    Core::RunOnceChecker checker(lockFilePath(program));
    return !checker.isRunning(Core::RunOnceChecker::Lockfile, QString());
}

QStringList serviceSocketsIn(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("orvoclient_offline_*")}, QDir::AllEntries | QDir::System);
}

// A tar.gz archive of the folder's content; false when bsdtar fails.
bool packFolder(const QString &folder, const QString &archive)
{
    QDir().mkpath(QFileInfo(archive).absolutePath());
    QProcess bsdtar;
    bsdtar.start(QStringLiteral("bsdtar"), {QStringLiteral("-czf"), archive, QStringLiteral("-C"), folder,
                                            QStringLiteral(".")});
    return bsdtar.waitForFinished(30000) && bsdtar.exitStatus() == QProcess::NormalExit && bsdtar.exitCode() == 0;
}

QString sha512Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex());
}

// The builder run on the arguments; empty, or its error text. `said` (when given) gets
// all it wrote on standard error.
QString runBuilder(const QStringList &args, QByteArray *said = nullptr)
{
    QProcess builder;
    builder.start(QStringLiteral(INSTORA_INSTALLER_BUILDER), args);
    if (!builder.waitForFinished(60000))
        return QStringLiteral("the builder did not finish");
    const QByteArray err = builder.readAllStandardError();
    if (said)
        *said = err;
    return builder.exitCode() == 0 ? QString() : QString::fromUtf8(err);
}

// "install" of the installer into `folder`, the user's files in `home`, telemetry
// accepted and every agreement accepted at the prompt.
ProgramRun installInto(const QString &installer, const QString &home, const QString &folder)
{
    QDir().mkpath(home);
    QProcessEnvironment environment = programEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    return runProgram(installer,
                      {QStringLiteral("install"), QStringLiteral("--install-folder"), folder,
                       QStringLiteral("--accept-telemetry")},
                      environment, 120000, "Y\n");
}

// A copy of `source` at `target` with a payload of the same resources as its own, but
// each "<collection>/<resource>" of `changes` replaced by the bytes given, or left out
// when there are none. What the builder could never write, written as a builder would.
bool rewritePayload(const QString &source, const QString &target, const QMap<QString, std::optional<QByteArray>> &changes)
{
    QFile original(source);
    if (!original.open(QIODevice::ReadOnly))
        return false;
    BinaryFormat::ResourceCollectionManager read;
    qint64 payloadStart = 0;
    try {
        BinaryFormat::BinaryContent::readBinaryContent(&original, &read, nullptr, Cookie);
        payloadStart = BinaryFormat::BinaryContent::binaryLayout(&original, Cookie).endOfExecutable;
    } catch (const Core::Error &) {
        return false;
    }
    BinaryFormat::ResourceCollectionManager written;
    for (const BinaryFormat::ResourceCollection &collection : read.collections()) {
        if (collection.name() == BinaryFormat::scMetaResourcesCollection)
            continue;
        BinaryFormat::ResourceCollection copy(collection.name());
        for (const QSharedPointer<BinaryFormat::Resource> &resource : collection.resources()) {
            const QString key = QString::fromUtf8(collection.name() + '/' + resource->name());
            if (!changes.contains(key)) {
                copy.appendResource(resource);
                continue;
            }
            if (!changes.value(key))
                continue;
            const QString replacement = target + QStringLiteral(".") + QString(key).replace(QLatin1Char('/'), QLatin1Char('-'));
            if (!writeFile(replacement, *changes.value(key)))
                return false;
            copy.appendResource(QSharedPointer<BinaryFormat::Resource>::create(replacement, resource->name()));
        }
        written.insertCollection(copy);
    }
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile::remove(target);
    if (!original.seek(0))
        return false;
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly) || out.write(original.read(payloadStart)) != payloadStart)
        return false;
    try {
        BinaryFormat::BinaryContent::writeBinaryContent(&out, written, BinaryFormat::InstallerMarker, Cookie);
    } catch (const Core::Error &) {
        return false;
    }
    out.close();
    return out.setPermissions(out.permissions() | QFileDevice::ExeOwner);
}

// Overwrites eight bytes of the file at `at` with the little-endian `value`.
bool patchInt64(const QString &path, qint64 at, qint64 value)
{
    QFile file(path);
    QByteArray bytes(8, Qt::Uninitialized);
    qToLittleEndian(value, bytes.data());
    return file.open(QIODevice::ReadWrite) && file.seek(at) && file.write(bytes) == 8;
}

} // namespace

class tst_InstallerStart : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_installer; // the program with a small payload, made by the builder
    QString m_whole;     // the same with an agreement and a vendor configuration
    QString m_bundle;    // an application bundle of the same payload, made by the builder
    int m_rows = 0;

    // A fresh copy of the fixture installer under `name`.
    QString installerCopy(const QString &name)
    {
        const QString path = m_dir.filePath(QStringLiteral("copies/") + name);
        return copyProgram(m_installer, path) ? path : QString();
    }

    // The environment of a run with a home of its own: the consent given there is no
    // other test's.
    QProcessEnvironment freshHome(QString *home)
    {
        *home = m_dir.filePath(QStringLiteral("homes/") + QString::number(m_rows++));
        if (!QDir().mkpath(*home))
            home->clear();
        QProcessEnvironment environment = programEnvironment();
        environment.insert(QStringLiteral("HOME"), *home);
        environment.insert(QStringLiteral("XDG_DATA_HOME"), *home + QStringLiteral("/.local/share"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), *home + QStringLiteral("/.config"));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), *home + QStringLiteral("/.cache"));
        return environment;
    }

private Q_SLOTS:
    // A case's copies of the installer (a few hundred MB each in a sanitized build), homes
    // and places go when it ends.
    void cleanup()
    {
        for (const char *folder : {"copies", "places", "homes"})
            removeTestFiles(m_dir.filePath(QLatin1String(folder)));
    }

    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString input = m_dir.filePath(QStringLiteral("input"));
        const QString archive = input + QStringLiteral("/archives/a-1.0.tar.gz");
        QVERIFY(writeFile(input + QStringLiteral("/a/a.txt"), "the file of package a\n"));
        QVERIFY(packFolder(input + QStringLiteral("/a"), archive));
        const QByteArray archiveBytes = readFile(archive);
        QVERIFY(writeFile(input + QStringLiteral("/manifest.json"),
                          QJsonDocument(QJsonObject{
                                            {"version", "1.0.0"},
                                            {"packages", QJsonArray{QJsonObject{
                                                             {"packageId", "pkg-a"},
                                                             {"packageVersion", "1.0.0"},
                                                             {"filename", "a-1.0.tar.gz"},
                                                             {"installDir", "@INSTALL_ROOT@/a"},
                                                             {"compressedSize", archiveBytes.size()},
                                                             {"sha512", sha512Hex(archiveBytes)},
                                                             {"manifest", QJsonObject{{"depends", QJsonArray()}}}}}}})
                              .toJson()));
        m_installer = m_dir.filePath(QStringLiteral("installer"));
        const QStringList common{QStringLiteral("--stub"), Program, QStringLiteral("--manifest"),
                                 input + QStringLiteral("/manifest.json"), QStringLiteral("--archives"),
                                 input + QStringLiteral("/archives")};
        QString error = runBuilder(common + QStringList{QStringLiteral("--out"), m_installer});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(readerError(m_installer).isEmpty());

        // The same with an agreement and a vendor configuration: every resource the
        // start-up reads.
        QVERIFY(writeFile(input + QStringLiteral("/agreements.json"),
                          R"([{"agreementId":"eula","documents":[{"documentId":"d","format":"md","title":"EULA",)"
                          R"("options":{"accept":"I accept","reject":"I decline"}}]}])"));
        QVERIFY(writeFile(input + QStringLiteral("/licenses/eula.md"), "# The terms\n"));
        QVERIFY(writeFile(input + QStringLiteral("/vendorconfig.json"),
                          R"({"formatVersion":1,"product":{"name":"Whole","vendor":"Vendor","version":"1.0"},)"
                          R"("install":{"bundleServiceTools":false}})"));
        m_bundle = m_dir.filePath(QStringLiteral("Built.app"));
        error = runBuilder(common + QStringList{QStringLiteral("--out"), m_bundle});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        m_whole = m_dir.filePath(QStringLiteral("whole"));
        error = runBuilder(common + QStringList{QStringLiteral("--agreements"), input + QStringLiteral("/agreements.json"),
                                                QStringLiteral("--licenses"), input + QStringLiteral("/licenses"),
                                                QStringLiteral("--vendor-config"), input + QStringLiteral("/vendorconfig.json"),
                                                QStringLiteral("--out"), m_whole});
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    // While another process holds the lock, "install" is refused as a failure and
    // "version" still answers.
    void secondInstance()
    {
        const QString installer = installerCopy(QStringLiteral("second"));
        QVERIFY(!installer.isEmpty());
        Core::RunOnceChecker otherInstance(lockFilePath(installer));
        QVERIFY(!otherInstance.isRunning(Core::RunOnceChecker::Lockfile, QString()));

        const ProgramRun install = runProgram(installer, {QStringLiteral("install")});
        QVERIFY2(!install.crashed && !install.timedOut, install.err);
        QCOMPARE(install.exitCode, 1);
        QCOMPARE(cliWarning(install.err),
                 QByteArray("\"The second instance is already running. Only one instance can be run at a time.\""));

        const ProgramRun version = runProgram(installer, {QStringLiteral("version")});
        QCOMPARE(version.exitCode, 0);
        QVERIFY2(onlyCliMessage(version.err, "INFO").startsWith("Orvo Offline Installer version"), version.err);
    }

    // A lock file that cannot be used is said to be so, with the reason, never taken for
    // another copy that runs. The run ends as a start-up failure.
    void unusableLockFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("reason");
        QTest::newRow("a folder in its place") << "folder" << QByteArray("a folder is in its place");
        QTest::newRow("a symbolic link in its place") << "link" << QByteArray("a symbolic link is in its place");
        QTest::newRow("nothing more can be written") << "full" << QByteArray("File too large");
    }

    void unusableLockFile()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, reason);
        const QString installer = installerCopy(QStringLiteral("unusable-") + kind);
        QVERIFY(!installer.isEmpty());
        const QString lock = lockFilePath(installer);
        const auto cleanUp = qScopeGuard([&] {
            QDir(lock).removeRecursively();
            QFile::remove(lock);
        });
        ProgramRun run;
        if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(lock));
            run = runProgram(installer, {QStringLiteral("install")});
        } else if (kind == QLatin1String("link")) {
            QVERIFY(QFile::link(m_dir.filePath(QStringLiteral("elsewhere")), lock));
            run = runProgram(installer, {QStringLiteral("install")});
        } else {
            // No file of the program may grow: as on a full disk, the id cannot be written.
            run = runProgram(QStringLiteral("/bin/sh"),
                             {QStringLiteral("-c"), QStringLiteral("trap '' XFSZ; exec prlimit --fsize=0 -- \"$0\" install"),
                              installer});
        }
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        QCOMPARE(run.exitCode, 1);
        const QByteArray message = cliWarning(run.err);
        QVERIFY2(message.startsWith("Could not start the application: \"Cannot "), run.err);
        QVERIFY2(message.contains(" lock file \\\"" + QFile::encodeName(lock) + "\\\": "), run.err);
        QVERIFY2(message.contains(reason) && !message.contains("already running"), run.err);
    }

    // The installer speaks to its own service over a connection that has no name: a
    // listener of the account at the name the service once had ("orvoclient_offline_"
    // and the process id, known before the program runs, through exec) or at the
    // stand-alone service's socket is never reached, the installer's service answers, and
    // the run leaves no socket behind.
    void noServiceNameToTakeOver()
    {
        const QString installer = installerCopy(QStringLiteral("takeover"));
        QVERIFY(!installer.isEmpty());
        const QString folder = QFileInfo(lockFilePath(installer)).absolutePath();
        QCOMPARE(folder, IsolatedEnvironment::current().runtime());
        QProcess run;
        run.setProcessEnvironment(programEnvironment());
        run.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo $$ && read go && exec \"$@\""),
                                         QStringLiteral("sh"), installer, QStringLiteral("telemetry-status")});
        QVERIFY(run.waitForStarted());
        QVERIFY(run.waitForReadyRead(20000));
        const QByteArray pid = run.readLine().trimmed();
        QVERIFY(!pid.isEmpty());
        const QString oldName = folder + QStringLiteral("/orvoclient_offline_") + QString::fromLatin1(pid);
        const QString standAlone = ClientIPC::defaultServiceSocketPath();
        QVERIFY(!standAlone.isEmpty());
        std::vector<std::unique_ptr<QLocalServer>> others;
        for (const QString &name : {oldName, standAlone}) {
            auto other = std::make_unique<QLocalServer>();
            other->setSocketOptions(QLocalServer::UserAccessOption);
            QVERIFY2(other->listen(name), qPrintable(name + QStringLiteral(": ") + other->errorString()));
            others.push_back(std::move(other));
        }
        QCOMPARE(run.write("go\n"), qint64(3));
        run.closeWriteChannel();
        QVERIFY(run.waitForFinished(60000));
        const QByteArray err = run.readAllStandardError();
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QVERIFY2(run.exitCode() == 0, err);
        QVERIFY2(cliMessages(err).filter(QRegularExpression(QStringLiteral("^WARN "))).isEmpty(), err);
        for (const auto &other : others)
            QVERIFY2(!other->waitForNewConnection(0) && !other->hasPendingConnections(), qPrintable(other->fullServerName()));
        QCOMPARE(serviceSocketsIn(folder), QStringList{QFileInfo(oldName).fileName()});
    }

    // Where the payload comes from. An executable that carries one uses its own, whatever
    // lies beside it; only the executable of an application bundle reads the bundle's
    // installer.dat, and only while nobody but root and the user can change the file or
    // a folder above it. A bundle in a sticky folder that everybody may write (as /tmp)
    // is fine: nobody else can rename or remove what is in it.
    void payloadPlaces_data()
    {
        QTest::addColumn<QString>("place");
        QTest::addColumn<QString>("refusal"); // part of the refusal; empty: the run works
        QTest::newRow("bundle with its installer.dat") << "bundle" << QString();
        QTest::newRow("bundle in a sticky folder everybody may write") << "sticky" << QString();
        QTest::newRow("plain installer beside a stray ../Resources/installer.dat") << "stray" << QString();
        QTest::newRow("bundle executable that carries a payload of its own") << "own" << QString();
        QTest::newRow("program without a payload beside a good ../Resources/installer.dat")
            << "not a bundle" << QStringLiteral("No marker found");
        QTest::newRow("installer.dat writable by others")
            << "writable file" << QStringLiteral("Resources/installer.dat\\\" is writable by other accounts");
        QTest::newRow("bundle folder writable by its group")
            << "group folder" << QStringLiteral(".app\\\" is writable by other accounts");
        QTest::newRow("Contents of another account")
            << "foreign folder" << QStringLiteral("/Contents\\\" belongs to another account");
    }

    void payloadPlaces()
    {
        QFETCH(QString, place);
        QFETCH(QString, refusal);
        const QString root = m_dir.filePath(QStringLiteral("places/%1").arg(++m_rows));
        QVERIFY(QDir().mkpath(root));
        const QString bundle = root + QStringLiteral("/Product.app");
        const QString dat = bundle + QStringLiteral("/Contents/Resources/installer.dat");
        const auto copyBundle = [&](const QString &to) {
            QDir().mkpath(QFileInfo(to).absolutePath());
            return QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), m_bundle, to}) == 0;
        };
        QString program = bundle + QStringLiteral("/Contents/MacOS/Built");
        if (place == QLatin1String("stray")) {
            program = root + QStringLiteral("/sub/installer");
            QVERIFY(copyProgram(m_installer, program));
            QVERIFY(writeFile(root + QStringLiteral("/Resources/installer.dat"), "not a payload"));
        } else if (place == QLatin1String("not a bundle")) {
            program = root + QStringLiteral("/Contents/MacOS/installer");
            QVERIFY(copyProgram(Program, program));
            QVERIFY(QDir().mkpath(root + QStringLiteral("/Contents/Resources")));
            QVERIFY(QFile::copy(m_bundle + QStringLiteral("/Contents/Resources/installer.dat"),
                                root + QStringLiteral("/Contents/Resources/installer.dat")));
        } else if (place == QLatin1String("sticky")) {
            const QString shared = root + QStringLiteral("/shared");
            QVERIFY(QDir().mkpath(shared));
            QVERIFY(::chmod(QFile::encodeName(shared).constData(), 01777) == 0);
            QVERIFY(copyBundle(shared + QStringLiteral("/Product.app")));
            program = shared + QStringLiteral("/Product.app/Contents/MacOS/Built");
        } else {
            QVERIFY(copyBundle(bundle));
        }
        if (place == QLatin1String("own")) {
            QVERIFY(QFile::remove(program));
            QVERIFY(copyProgram(m_installer, program));
            QVERIFY(writeFile(dat, "not a payload"));
        } else if (place == QLatin1String("writable file")) {
            QVERIFY(::chmod(QFile::encodeName(dat).constData(), 0666) == 0);
        } else if (place == QLatin1String("group folder")) {
            QVERIFY(::chmod(QFile::encodeName(bundle).constData(), 0775) == 0);
        } else if (place == QLatin1String("foreign folder")) {
            QVERIFY(::chown(QFile::encodeName(bundle + QStringLiteral("/Contents")).constData(), NobodyUid, NobodyUid) == 0);
        }

        const ProgramRun run = runProgram(program, {QStringLiteral("telemetry-status")});
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        if (refusal.isEmpty()) {
            QVERIFY2(run.exitCode == 0, run.err);
            return;
        }
        QCOMPARE(run.exitCode, 1);
        const QByteArray message = cliWarning(run.err);
        QVERIFY2(message.startsWith("Could not start the application: \"The installer file is damaged or incomplete. "
                                    "Download it again. "),
                 run.err);
        QVERIFY2(message.contains(refusal.toUtf8()), run.err);
        if (place != QLatin1String("not a bundle"))
            QVERIFY2(message.contains("The payload file " + QFile::encodeName(dat) + " is not used: "), run.err);
        QVERIFY(lockIsFree(program));
    }

    // A line the installer cannot run is said to be one before the payload is looked at:
    // the stub without a payload answers it as the installer would, not as damage.
    void invalidArgumentsBeforePayload_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("said");
        QTest::newRow("--start-server without its value")
            << QStringList{"--start-server"} << "Unknown option: --start-server. Run \"binarystub help\" for the commands.";
        QTest::newRow("an option install does not take")
            << QStringList{"install", "--bogus"}
            << "Unknown option: --bogus. See \"binarystub help install\" for the options of 'install'.";
    }

    void invalidArgumentsBeforePayload()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, said);
        const ProgramRun run = runProgram(Program, args);
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(QString::fromUtf8(onlyCliMessage(run.err, "WARN")), said);
        QVERIFY(lockIsFree(Program));
    }

    // A damaged installer ends with the reader's own text and 1, and gives its lock back.
    void damagedInstaller_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("no payload") << "none";
        QTest::newRow("truncated trailer") << "truncated";
        QTest::newRow("flipped cookie") << "cookie";
        QTest::newRow("a bundle's separate payload") << "bundle";
    }

    void damagedInstaller()
    {
        QFETCH(QString, damage);
        QString installer;
        QString payload;
        if (damage == QLatin1String("none")) {
            installer = m_dir.filePath(QStringLiteral("copies/plain"));
            QVERIFY(copyProgram(Program, installer));
            payload = installer;
        } else if (damage == QLatin1String("bundle")) {
            installer = m_dir.filePath(QStringLiteral("copies/Bundle.app/Contents/MacOS/bundle"));
            QVERIFY(copyProgram(Program, installer));
            payload = m_dir.filePath(QStringLiteral("copies/Bundle.app/Contents/Resources/installer.dat"));
            QVERIFY(writeFile(payload, "not a payload"));
        } else {
            installer = installerCopy(damage);
            QVERIFY(!installer.isEmpty());
            payload = installer;
            QFile file(installer);
            QVERIFY(file.open(QIODevice::ReadWrite));
            const qint64 cookieAt = BinaryFormat::BinaryContent::findMagicCookie(&file, Cookie);
            QVERIFY(file.seek(cookieAt));
            QByteArray tail = file.readAll();
            if (damage == QLatin1String("cookie")) {
                tail[3] = char(tail.at(3) ^ 0x10);
                QVERIFY(file.seek(cookieAt));
            } else {
                // The last fields before the cookie lose eight bytes; the cookie stays last.
                QVERIFY(file.seek(cookieAt - 8));
            }
            QCOMPARE(file.write(tail), tail.size());
            QVERIFY(file.resize(file.pos()));
        }
        const QString expected = readerError(payload);
        QVERIFY(!expected.isEmpty());

        const ProgramRun run = runProgram(installer, {QStringLiteral("install")});
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(QString::fromUtf8(onlyCliMessage(run.err, "WARN")),
                 QStringLiteral("Could not start the application: \"The installer file is damaged or incomplete. "
                                "Download it again. %1\"")
                     .arg(expected));
        QVERIFY(!QFile::exists(lockFilePath(installer)));
        QVERIFY(lockIsFree(installer));
    }

    // Whatever the installer carries must read as what it is: a resource that cannot be
    // parsed or has the wrong shape, an agreement that could not be asked, and an index
    // or trailer with a changed count or marker make the installer damaged. Each is
    // refused at the start, before any question, and nothing is installed; the whole
    // installer installs with the same command.
    void damagedResources_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("said"); // the start of the reason given after the sentence

        QTest::newRow("whole") << "" << "";
        // Each document is named as the vendor and the user know it, never by its address
        // inside the installer.
        const QString agreements = QStringLiteral("The installer's list of licence agreements (agreements.json)");
        QTest::newRow("agreements not JSON") << "agreements not JSON" << agreements + " is not valid JSON: ";
        QTest::newRow("agreements zeroed") << "agreements zeroed" << agreements + " is not valid JSON: ";
        QTest::newRow("agreements shifted by a byte") << "agreements shifted" << agreements + " is not valid JSON: ";
        QTest::newRow("agreements an object") << "agreements object" << agreements + " does not hold a JSON array.";
        QTest::newRow("agreement with only a document not shown") << "agreement pdf" << "";
        QTest::newRow("agreement without documents")
            << "agreement no documents" << agreements + ": agreement \"eula\" has no document.";
        QTest::newRow("agreement without an id") << "agreement id" << agreements + ": agreement 1 has no usable \"agreementId\".";
        QTest::newRow("agreement's text missing")
            << "licence missing" << "eula.md: the document of agreement \"eula\" is missing.";
        // Whatever a relaxed reading can take is a warning, as in an installer of a later
        // builder: the installer starts and installs (on the defaults for a newer format).
        QTest::newRow("vendor configuration with an unknown key") << "vendor unknown key" << "";
        QTest::newRow("vendor configuration of format version 2") << "vendor version 2" << "";
        QTest::newRow("vendor configuration with a value of the wrong type") << "vendor shape" << "";
        const QString vendor = QStringLiteral("The installer's vendor configuration (vendorconfig.json)");
        QTest::newRow("vendor configuration not JSON") << "vendor not JSON" << vendor + " is not valid JSON: ";
        QTest::newRow("vendor configuration not an object")
            << "vendor array" << vendor + " does not hold a JSON object.";
        QTest::newRow("vendor asset not carried")
            << "vendor asset" << vendor + ": the asset \"icon\" names icon.png, which the "
                                          "installer does not carry.";
        const QString manifest = QStringLiteral("Cannot install: the installer's package manifest (manifest.json) ");
        QTest::newRow("manifest not JSON") << "manifest not JSON" << manifest + "cannot be parsed: ";
        QTest::newRow("manifest names an archive not carried")
            << "archive missing" << manifest + "names the archive \"a-1.0.tar.gz\" of package \"pkg-a\", which the "
                                               "installer does not carry.";
        QTest::newRow("collection count 0") << "count 0" << "The index of the payload names 0 resource collections";
        QTest::newRow("collection count -1") << "count -1" << "The index of the payload names -1 resource collections.";
        QTest::newRow("marker changed") << "marker" << "The payload's marker -1 is not the installer's marker 302133812.";

        // What could never install: refused at the start, before anything is written.
        QTest::newRow("no collection at all") << "no collections" << "The payload holds no resource collection.";
        QTest::newRow("no package manifest, archives carried")
            << "no metadata" << manifest + "is missing, but the installer holds "
                                "package archives.";
        const QString manifestName = QStringLiteral("Cannot install: the installer's package manifest (manifest.json): ");
        const QString notADigest = manifestName + "the \"sha512\" of package \"pkg-a\" is not a SHA-512 digest of 128 "
                                                  "hexadecimal digits: ";
        QTest::newRow("digest with a letter r") << "digest r" << notADigest + "\"";
        QTest::newRow("digest ff") << "digest ff" << notADigest + "\"ff\".";
        QTest::newRow("digest a number") << "digest 5" << notADigest + "5.";
        QTest::newRow("two agreements with one id")
            << "agreement twice" << agreements + ": agreement \"eula\" is given more than once.";
        QTest::newRow("dependency on no package")
            << "depends ghost" << manifestName + "package \"pkg-a\" depends on \"ghost\", which no package of the "
                                                 "installer satisfies.";
        QTest::newRow("dependency cycle")
            << "depends cycle" << manifestName + "packages \"pkg-a@1.0.0\" depend on each other in a cycle.";
        QTest::newRow("package without filename")
            << "no filename" << manifestName + "package \"pkg-a\" names no archive file (\"filename\").";
        // A step back: no digest at all is the vendor's choice, installed unchecked.
        QTest::newRow("no digest installs") << "digest empty" << "";
    }

    void damagedResources()
    {
        QFETCH(QString, damage);
        QFETCH(QString, said);
        const QString installer = m_dir.filePath(QStringLiteral("copies/damaged/")
                                                 + (damage.isEmpty() ? QStringLiteral("whole") : damage).replace(' ', '-'));
        // Each copy is as large as the program: gone again after the row.
        const QString rowFolder = QFileInfo(installer).absolutePath();
        const auto removeCopies = qScopeGuard([rowFolder] { QDir(rowFolder).removeRecursively(); });

        QMap<QString, std::optional<QByteArray>> changes;
        const QString agreementsName = QStringLiteral("metadata/agreements.json");
        const QByteArray agreements = R"([{"agreementId":"eula","documents":[{"documentId":"d","format":"md",)"
                                      R"("title":"EULA","options":{"accept":"I accept","reject":"I decline"}}]}])";
        if (damage == QLatin1String("agreements not JSON"))
            changes.insert(agreementsName, QByteArray(R"([{"agreementId":)"));
        if (damage == QLatin1String("agreements zeroed"))
            changes.insert(agreementsName, QByteArray(agreements.size(), '\0'));
        if (damage == QLatin1String("agreements shifted"))
            changes.insert(agreementsName, agreements.mid(1) + ' ');
        if (damage == QLatin1String("agreements object"))
            changes.insert(agreementsName, QByteArray(R"({"agreementId":"eula"})"));
        if (damage == QLatin1String("agreement pdf"))
            changes.insert(agreementsName, QByteArray(agreements).replace(R"("md")", R"("pdf")"));
        if (damage == QLatin1String("agreement no documents"))
            changes.insert(agreementsName, QByteArray(R"([{"agreementId":"eula","documents":[]}])"));
        if (damage == QLatin1String("agreement id"))
            changes.insert(agreementsName, QByteArray(agreements).replace(R"("eula")", R"("")"));
        if (damage == QLatin1String("licence missing"))
            changes.insert(QStringLiteral("licenses/eula.md"), std::nullopt);
        if (damage == QLatin1String("vendor not JSON"))
            changes.insert(QStringLiteral("config/vendorconfig.json"), QByteArray("{\"formatVersion\": "));
        const QByteArray product = R"("product":{"name":"Whole","vendor":"V","version":"1"})";
        if (damage == QLatin1String("vendor unknown key"))
            changes.insert(QStringLiteral("config/vendorconfig.json"), R"({"formatVersion":1,)" + product + R"(,"later":{}})");
        if (damage == QLatin1String("vendor version 2"))
            changes.insert(QStringLiteral("config/vendorconfig.json"), R"({"formatVersion":2,)" + product + "}");
        if (damage == QLatin1String("vendor array"))
            changes.insert(QStringLiteral("config/vendorconfig.json"), QByteArray("[" R"({"formatVersion":1})" "]"));
        if (damage == QLatin1String("vendor shape")) {
            changes.insert(QStringLiteral("config/vendorconfig.json"),
                           QByteArray(R"({"formatVersion":1,"product":{"name":"Whole","vendor":"V","version":"1"},)"
                                      R"("texts":{"windowTitle":5}})"));
        }
        if (damage == QLatin1String("vendor asset")) {
            changes.insert(QStringLiteral("config/vendorconfig.json"),
                           QByteArray(R"({"formatVersion":1,"product":{"name":"Whole","vendor":"V","version":"1"},)"
                                      "\"assets\":{\"icon\":\"installer://config/icon.png\"}}"));
        }
        if (damage == QLatin1String("manifest not JSON"))
            changes.insert(QStringLiteral("metadata/manifest.json"), QByteArray("{\"version\":"));
        if (damage == QLatin1String("archive missing"))
            changes.insert(QStringLiteral("pkg-a/a-1.0.tar.gz"), std::nullopt);
        if (damage == QLatin1String("agreement twice")) {
            changes.insert(agreementsName, "[" + agreements.mid(1, agreements.size() - 2) + ","
                                               + agreements.mid(1, agreements.size() - 2) + "]");
        }
        if (damage == QLatin1String("no metadata")) {
            changes.insert(QStringLiteral("metadata/manifest.json"), std::nullopt);
            changes.insert(agreementsName, std::nullopt);
        }
        // The manifest the builder wrote, one package entry changed.
        QJsonObject manifest = QJsonDocument::fromJson(readFile(m_dir.filePath(QStringLiteral("input/manifest.json")))).object();
        QJsonObject package = manifest.value("packages").toArray().first().toObject();
        if (damage == QLatin1String("digest r"))
            package.insert("sha512", package.value("sha512").toString().replace(5, 1, QLatin1Char('r')));
        if (damage == QLatin1String("digest ff"))
            package.insert("sha512", "ff");
        if (damage == QLatin1String("digest 5"))
            package.insert("sha512", 5);
        if (damage == QLatin1String("digest empty"))
            package.insert("sha512", "");
        if (damage == QLatin1String("depends ghost"))
            package.insert("manifest", QJsonObject{{"depends", QJsonArray{QJsonObject{{"id", "ghost"}}}}});
        if (damage == QLatin1String("depends cycle"))
            package.insert("manifest", QJsonObject{{"depends", QJsonArray{QJsonObject{{"id", "pkg-a"}}}}});
        if (damage == QLatin1String("no filename"))
            package.remove("filename");
        if (package != manifest.value("packages").toArray().first().toObject()) {
            manifest.insert("packages", QJsonArray{package});
            changes.insert(QStringLiteral("metadata/manifest.json"), QJsonDocument(manifest).toJson());
        }
        if (damage == QLatin1String("no collections")) {
            // The stub with a payload of no collection at all, as a writer would write it.
            QVERIFY(copyProgram(Program, installer));
            QFile file(installer);
            QVERIFY(file.open(QIODevice::Append));
            BinaryFormat::BinaryContent::writeBinaryContent(&file, BinaryFormat::ResourceCollectionManager(),
                                                            BinaryFormat::InstallerMarker, Cookie);
        } else if (!changes.isEmpty()) {
            QVERIFY(rewritePayload(m_whole, installer, changes));
        } else {
            QVERIFY(copyProgram(m_whole, installer));
        }

        if (damage.startsWith(QLatin1String("count ")) || damage == QLatin1String("marker")) {
            QFile file(installer);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const BinaryFormat::BinaryLayout layout = BinaryFormat::BinaryContent::binaryLayout(&file, Cookie);
            file.close();
            if (damage == QLatin1String("marker"))
                QVERIFY(patchInt64(installer, layout.endOfBinaryContent - 16, -1));
            else
                QVERIFY(patchInt64(installer, layout.resourceCollectionsSegment.start(), damage.mid(6).toLongLong()));
        }

        // A home of its own: the consent given here is no other test's.
        QString home;
        freshHome(&home);
        QVERIFY(!home.isEmpty());
        const QString folder = home + QStringLiteral("/Product");
        const ProgramRun run = installInto(installer, home, folder);
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        if (said.isEmpty()) {
            QVERIFY2(run.exitCode == 0, run.err);
            QCOMPARE(readFile(folder + QStringLiteral("/a/a.txt")), QByteArray("the file of package a\n"));
            // The agreement is asked with its title and answers; a document in a format not
            // shown here has no text to keep.
            QVERIFY2(run.out.contains("EULA"), run.out.constData());
            if (damage == QLatin1String("agreement pdf"))
                QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/LicenseAgreements")));
            else
                QCOMPARE(readFile(folder + QStringLiteral("/LicenseAgreements/eula.md")), QByteArray("# The terms\n"));
            return;
        }
        QCOMPARE(run.exitCode, 1);
        // The command line's one line; the part that found the damage may have warned first.
        const QStringList messages = cliMessages(run.err);
        QVERIFY2(messages.size() == 1 && messages.constFirst().startsWith(QLatin1String("WARN ")), run.err);
        const QString message = messages.constFirst().mid(5);
        // The reason is quoted, its own quotes escaped.
        const QString expected = QStringLiteral("Could not start the application: \"The installer file is damaged or "
                                                "incomplete. Download it again. ")
            + QString(said).replace(QLatin1String("\""), QLatin1String("\\\""));
        QVERIFY2(message.startsWith(expected), qPrintable(message + "\nexpected: " + expected + "\n" + run.err));
        QVERIFY2(!run.err.contains("installer://") && !run.out.contains("installer://"), run.err.constData());
        QVERIFY2(!run.out.contains("EULA"), run.out.constData());
        QVERIFY(!QFileInfo::exists(folder));
        QVERIFY(lockIsFree(installer));
    }

    // What the previous build built, and the builder must still build: two packages that
    // name one archive file (each collection carries its own copy), and a hidden file in
    // the licence folder (the .gitkeep of a folder under version control), left out with
    // a warning naming it. The installer installs both packages and keeps the text.
    void previousBuildInputs_data()
    {
        QTest::addColumn<QString>("input");
        QTest::newRow("two packages naming one archive") << "shared archive";
        QTest::newRow("a .gitkeep among the licences") << "gitkeep";
    }

    void previousBuildInputs()
    {
        QFETCH(QString, input);
        const QString folder = m_dir.filePath(QStringLiteral("previous/") + QString(input).replace(' ', '-'));
        const auto removeFolder = qScopeGuard([folder] { QDir(folder).removeRecursively(); });
        const QString archive = folder + QStringLiteral("/archives/a-1.0.tar.gz");
        QVERIFY(writeFile(folder + QStringLiteral("/a/a.txt"), "the file of package a\n"));
        QVERIFY(packFolder(folder + QStringLiteral("/a"), archive));
        const QByteArray archiveBytes = readFile(archive);
        QJsonObject package{{"packageId", "pkg-a"},
                            {"packageVersion", "1.0.0"},
                            {"filename", "a-1.0.tar.gz"},
                            {"installDir", "@INSTALL_ROOT@/a"},
                            {"compressedSize", archiveBytes.size()},
                            {"sha512", sha512Hex(archiveBytes)},
                            {"manifest", QJsonObject{{"depends", QJsonArray()}}}};
        QJsonArray packages{package};
        if (input == QLatin1String("shared archive")) {
            package.insert("packageId", "pkg-b");
            package.insert("installDir", "@INSTALL_ROOT@/b");
            packages.append(package);
        }
        QVERIFY(writeFile(folder + QStringLiteral("/manifest.json"),
                          QJsonDocument(QJsonObject{{"version", "1.0.0"}, {"packages", packages}}).toJson()));
        QVERIFY(writeFile(folder + QStringLiteral("/agreements.json"),
                          R"([{"agreementId":"eula","documents":[{"documentId":"d","format":"md","title":"EULA",)"
                          R"("options":{"accept":"I accept","reject":"I decline"}}]}])"));
        QVERIFY(writeFile(folder + QStringLiteral("/licenses/eula.md"), "# The terms\n"));
        if (input == QLatin1String("gitkeep"))
            QVERIFY(writeFile(folder + QStringLiteral("/licenses/.gitkeep"), QByteArray()));

        const QString installer = folder + QStringLiteral("/installer");
        QByteArray builderErr;
        const QString error = runBuilder(
            {QStringLiteral("--stub"), Program, QStringLiteral("--manifest"), folder + QStringLiteral("/manifest.json"),
             QStringLiteral("--archives"), folder + QStringLiteral("/archives"), QStringLiteral("--agreements"),
             folder + QStringLiteral("/agreements.json"), QStringLiteral("--licenses"), folder + QStringLiteral("/licenses"),
             QStringLiteral("--out"), installer},
            &builderErr);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        if (input == QLatin1String("gitkeep")) {
            QVERIFY2(builderErr.contains("Warning: " + QFile::encodeName(folder) + "/licenses/.gitkeep is hidden and not "
                                                                                   "embedded"),
                     builderErr.constData());
        }

        const QString target = folder + QStringLiteral("/home/Product");
        const ProgramRun run = installInto(installer, folder + QStringLiteral("/home"), target);
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        QVERIFY2(run.exitCode == 0, run.err);
        QCOMPARE(readFile(target + QStringLiteral("/a/a.txt")), QByteArray("the file of package a\n"));
        if (input == QLatin1String("shared archive"))
            QCOMPARE(readFile(target + QStringLiteral("/b/a.txt")), QByteArray("the file of package a\n"));
        QCOMPARE(QDir(target + QStringLiteral("/LicenseAgreements")).entryList(QDir::AllEntries | QDir::Hidden
                                                                                | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("eula.md")});
    }

    // A licence text is written as every kept file is: what stands at its name and is no
    // regular file (a FIFO nobody reads, a device node) is neither waited on nor written
    // into, and is named; the reinstall ends at once, its licence text not saved.
    void specialFileAtLicenceText_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("character device") << "device";
    }

    void specialFileAtLicenceText()
    {
        QFETCH(QString, kind);
        const QString installer = m_dir.filePath(QStringLiteral("copies/licence-") + kind);
        const auto removeCopy = qScopeGuard([installer] { QFile::remove(installer); });
        QVERIFY(copyProgram(m_whole, installer));
        QString home;
        const QProcessEnvironment environment = freshHome(&home);
        QVERIFY(!home.isEmpty());
        const QString folder = home + QStringLiteral("/Product");
        const QStringList install{QStringLiteral("install"), QStringLiteral("--install-folder"), folder,
                                  QStringLiteral("--accept-telemetry")};
        ProgramRun run = runProgram(installer, install, environment, 120000, "Y\n");
        QVERIFY2(!run.crashed && !run.timedOut && run.exitCode == 0, run.err);
        const QString text = folder + QStringLiteral("/LicenseAgreements/eula.md");
        QCOMPARE(readFile(text), QByteArray("# The terms\n"));
        if (!occupyKeptFile(kind, text))
            QSKIP("a device node needs root");

        run = runProgram(installer, install, environment, 60000, "Y\n");
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        QVERIFY2(run.exitCode == 0, run.err);
        QVERIFY2(run.err.contains("Cannot write license document: " + QFile::encodeName(text)
                                  + " : it is not a regular file"),
                 run.err);
        QCOMPARE(readFile(folder + QStringLiteral("/a/a.txt")), QByteArray("the file of package a\n"));
        struct stat info = {};
        QCOMPARE(::lstat(QFile::encodeName(text).constData(), &info), 0);
        QVERIFY(kind == QLatin1String("fifo") ? S_ISFIFO(info.st_mode) : S_ISCHR(info.st_mode));
        QVERIFY(lockIsFree(installer));
    }

    // The filter rules: the built-in ones always, the variable's layered over them (a
    // core debug line of the payload step shows which); a variable that names other
    // categories lets no debug line through.
    void loggingRules_data()
    {
        QTest::addColumn<bool>("set");
        QTest::addColumn<QString>("rules");
        QTest::addColumn<bool>("coreDebug");
        QTest::newRow("unset") << false << "" << false;
        QTest::newRow("empty") << true << "" << false;
        QTest::newRow("naming the core category") << true << "orvo.installer.core.debug=true" << true;
        QTest::newRow("naming other categories") << true << "qt.*=false" << false;
        QTest::newRow("naming Qt's platform categories") << true << "qt.qpa.*=false" << false;
        QTest::newRow("separated by semicolons") << true << "qt.*=false;orvo.installer.core.debug=true" << true;
        QTest::newRow("semicolons switching off") << true << "qt.*=false;orvo.installer.core.debug=false" << false;
    }

    void loggingRules()
    {
        QFETCH(bool, set);
        QFETCH(QString, rules);
        QFETCH(bool, coreDebug);
        const QString installer = installerCopy(QStringLiteral("rules"));
        QVERIFY(!installer.isEmpty());
        QProcessEnvironment environment = programEnvironment();
        if (set)
            environment.insert(QStringLiteral("QT_LOGGING_RULES"), rules);
        const ProgramRun run = runProgram(installer, {QStringLiteral("install")}, environment);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("[INFO] [orvo.installer.cli] " + ConsentHint), run.err);
        QCOMPARE(run.err.contains("[DEBUG] [orvo.installer.core] No vendor configuration embedded; using defaults."),
                 coreDebug);
        if (!coreDebug) {
            QVERIFY2(!run.err.contains("[orvo.installer.core]"), run.err);
            QVERIFY2(!run.err.contains("[DEBUG]"), run.err);
        }
        QVERIFY2(!run.err.contains("malformed"), run.err);
    }

    // From the first step of main() on, the installer is out of reach of the other
    // processes of its account: at its licence question, long before it may hold a key,
    // the kernel shows its /proc entries as root's (it is not dumpable), and a process of
    // the account cannot open its environment, let alone its memory.
    void notDumpableAtTheLicence()
    {
        const QString home = IsolatedEnvironment::current().root() + QStringLiteral("/dumpable");
        QVERIFY(makeFolderOf(home, NobodyUid, 0700, NobodyUid));
        const QString installer = home + QStringLiteral("/installer");
        QVERIFY(copyProgram(m_whole, installer));
        QVERIFY(::chown(QFile::encodeName(installer).constData(), NobodyUid, NobodyUid) == 0);
        QProcessEnvironment environment = programEnvironment();
        const QList<QPair<QString, QString>> folders{{"HOME", "home"},         {"XDG_DATA_HOME", "data"},
                                                     {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"},
                                                     {"XDG_RUNTIME_DIR", "run"},    {"TMPDIR", "tmp"}};
        for (const auto &[name, folder] : folders) {
            QVERIFY(makeFolderOf(home + QLatin1Char('/') + folder, NobodyUid, 0700, NobodyUid));
            environment.insert(name, home + QLatin1Char('/') + folder);
        }
        const QStringList asNobody{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                   QStringLiteral("--clear-groups")};
        TerminalRun terminal(QStandardPaths::findExecutable(QStringLiteral("setpriv")),
                             asNobody + QStringList{installer, QStringLiteral("install"), QStringLiteral("--install-folder"),
                                                    home + QStringLiteral("/target"), QStringLiteral("--accept-telemetry")},
                             environment, home);
        QVERIFY(terminal.started());
        QVERIFY2(terminal.waitFor("Enter choice: "), terminal.output());

        const QByteArray proc = "/proc/" + QByteArray::number(terminal.pid());
        QVERIFY2(readFile(QString::fromLatin1(proc + "/status")).contains("\nUid:\t65534\t65534\t"), proc);
        struct stat info {};
        QCOMPARE(::stat(proc + "/environ", &info), 0);
        QCOMPARE(uint(info.st_uid), 0u);
        const ProgramRun peek = runProgram(QStringLiteral("setpriv"),
                                           asNobody + QStringList{QStringLiteral("sh"), QStringLiteral("-c"),
                                                                  QStringLiteral("exec cat \"$0\""),
                                                                  QString::fromLatin1(proc + "/environ")},
                                           environment);
        QVERIFY2(peek.exitCode != 0 && peek.out.isEmpty(), peek.out + peek.err);
        QVERIFY2(peek.err.contains("Permission denied"), peek.err);
    }

    // Without any display, or with one that nobody serves, every road ends with its own
    // code and line, never with an abort of the windowing system.
    void headless_data()
    {
        QTest::addColumn<QString>("display");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("level");
        QTest::addColumn<QByteArray>("message");
        for (const QString &display : {QString(), QStringLiteral(":97")}) {
            const QByteArray where = display.isEmpty() ? "no display: " : "unserved display: ";
            QTest::newRow(where + "version") << display << QStringList{QStringLiteral("version")} << 0
                                             << QByteArray("INFO") << QByteArray("Orvo Offline Installer version");
            QTest::newRow(where + "help") << display << QStringList{QStringLiteral("help")} << 0 << QByteArray("INFO")
                                          << QByteArray("\nPackage management:\n");
            QTest::newRow(where + "install") << display << QStringList{QStringLiteral("install")} << 1
                                             << QByteArray("INFO") << ConsentHint;
            QTest::newRow(where + "no arguments") << display << QStringList() << 1 << QByteArray() << QByteArray();
        }
    }

    void headless()
    {
        QFETCH(QString, display);
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, level);
        QFETCH(QByteArray, message);
        const QString installer = installerCopy(QStringLiteral("headless"));
        QVERIFY(!installer.isEmpty());
        QProcessEnvironment environment = programEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(QString::fromLatin1(name));
        if (!display.isEmpty())
            environment.insert(QStringLiteral("DISPLAY"), display);

        const ProgramRun run = runProgram(installer, args, environment);
        QVERIFY2(!run.crashed && !run.timedOut, run.err);
        QCOMPARE(run.exitCode, exitCode);
        if (level.isEmpty())
            QVERIFY2(run.err.contains("[WARN] [orvo.installer.cli] Cannot open the installer window: no display is "
                                      "available."),
                     run.err);
        else
            QVERIFY2(onlyCliMessage(run.err, level.constData()).startsWith(message), run.err);
        QVERIFY(lockIsFree(installer));
    }
};

INSTORA_TEST_MAIN(tst_InstallerStart)
#include "tst_installerstart.moc"
