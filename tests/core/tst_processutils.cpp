/*
 * Checks umask handling, detached starts, environment reset, file limits, identity changes and
 * daemonizing by observing real processes from outside. Steps that change a whole process run in
 * child functions, which the test binary executes when it is started again with a child name. The
 * children report through standard output and the exit code, while programs that outlive their
 * starter write a file under a temporary name and rename it when complete. A test can therefore
 * poll for the final name and read the content at once. Tests that change the umask, working
 * folder or PATH of the test process itself restore them through scope guards, because later tests
 * share that state.
 */
#include "core/processutils.h"
#include "testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <cstdio>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace Instora::Core;
using namespace Instora::Test;

namespace {

// Pads to four octal digits so that the text equals what the shell's umask prints: 027 becomes
// "0027" and 0 becomes "0000".
QString octal(int mask)
{
    return QStringLiteral("%1").arg(mask, 4, 8, QLatin1Char('0'));
}

// Child: remembers a umask, then sets a different raw one, so that only the remembered
// value can reach the detached program.
int childDetachedUmask(const QStringList &args)
{
    if (args.value(0) == QLatin1String("restrict"))
        restrictFileCreationMask();
    else
        setProcessUmask(027);
    ::umask(077);
    // Printed after the raw umask became 077, so a processUmask() that merely read the current
    // mask would give 0077 here instead of the expected value.
    printLine(octal(processUmask()).toLatin1());
    qint64 pid = 0;
    // With sh -c, the first argument after the script becomes $0, which here is the report path.
    // The move makes the file appear under that name with its content already in it.
    const bool started = startDetached(
        QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("umask > \"$0.tmp\" && mv \"$0.tmp\" \"$0\""), args.value(1)},
        QString(), &pid);
    // A start that reports success but leaves the pid at 0 also counts as a failure.
    return started && pid > 0 ? 0 : 1;
}

// Child started with umask 077: changes the raw umask first thing, then asks.
int childRememberedAtStart(const QStringList &)
{
    ::umask(0);
    // The raw mask is 0 by now, so 0077 can come out only if the mask was stored before this
    // function ran.
    printLine(octal(processUmask()).toLatin1());
    return 0;
}

int childResetEnvironment(const QStringList &)
{
    // These are set inside the child, just before the reset. The first two must come out with
    // exactly these values, the last two must be gone.
    qputenv("LC_ALL", "C.UTF-8");
    qputenv("PATH", "/usr/bin:/bin");
    qputenv("TAV_CONSOLE_LOGGING", "1");
    qputenv("FOO", "bar");
    resetEnvironmentToSafeMinimum();
    // Walking the raw array, which ends with a null pointer, also shows variables nobody asked
    // for; looking up known names would miss them.
    for (char **entry = environ; *entry; ++entry)
        printLine(*entry);
    return 0;
}

int childRaiseOpenFiles(const QStringList &)
{
    const int result = setMaxOpenFileDescriptors();
    struct rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The return value and the limit actually in force are printed together, for example "0 4096",
    // so a claimed success without effect is noticed.
    printLine(QByteArray::number(result) + ' ' + QByteArray::number(quint64(limit.rlim_cur)));
    waitForStdinEnd(); // the test reads our limit from outside meanwhile
    return 0;
}

// Child running as root: takes on effective uid args[0] with real uid 0, then asks
// for the elevated identity.
int childElevate(const QStringList &args)
{
    const uid_t uid = args.value(0).toUInt();
    // Real and saved uid stay 0 and the effective one changes. For 65534 this gives the pair
    // 0/65534, which assumeElevatedIdentity() must turn into 65534/65534.
    if (::setresuid(0, uid, 0) != 0) {
        std::perror("setresuid");
        return 3;
    }
    const bool result = assumeElevatedIdentity();
    printLine("result=" + QByteArray::number(result));
    printLine("ruid=" + QByteArray::number(::getuid()));
    printLine("euid=" + QByteArray::number(::geteuid()));
    // Keeps an unset HOME apart from an empty one, which qgetenv() alone would not do.
    printLine(qEnvironmentVariableIsSet("HOME") ? "home=" + qgetenv("HOME") : "home unset");
    return 0;
}

// The call returns in two processes: with 1 in the original one, whose output and exit code
// runChild() collects, and with 0 in the detached one, which has to report through the marker
// file. Another value means that detaching failed, and becomes exit code 2.
int childDaemonize(const QStringList &args)
{
    const int result = daemonizeDetachingFromParent();
    if (result == 1) {
        printLine("parent " + QByteArray::number(::getpid()));
        return 0;
    }
    if (result != 0) {
        printLine("failed");
        return 2;
    }
    const QByteArray marker = QFile::encodeName(args.value(0));
    const QByteArray temporary = marker + ".tmp";
    QFile file(QFile::decodeName(temporary));
    if (!file.open(QIODevice::WriteOnly))
        return 4;
    // Session id first, then process id. A session leader has equal numbers, as in "4711 4711".
    file.write(QByteArray::number(::getsid(0)) + ' ' + QByteArray::number(::getpid()));
    // Closing flushes the buffered text. Renaming before that could show the waiting test an empty
    // marker.
    file.close();
    ::rename(temporary.constData(), marker.constData());
    return 0;
}

// Creates or overwrites the file. Default permissions mean that the mode given at creation is
// kept; a short write counts as failure.
bool writeFile(const QString &path, const QByteArray &data, QFile::Permissions permissions = {})
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        return false;
    file.close();
    // Set explicitly after creation, so the result does not depend on the umask that other tests
    // change.
    return permissions == QFile::Permissions() || file.setPermissions(permissions);
}

// Returns an empty string if the program cannot start or takes longer than ten seconds. The exit
// code is not looked at, so callers have to judge the text.
QString commandOutput(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000))
        return QString();
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

} // namespace

class TestProcessUtils : public QObject
{
    Q_OBJECT

private slots:
    void detachedChildGetsRememberedUmask_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("expected");
        // The expected text serves twice: for what processUmask() says in the child and for what
        // the detached shell finds in force.
        QTest::newRow("setProcessUmask 027") << "set027" << "0027";
        QTest::newRow("restrictFileCreationMask") << "restrict" << "0022";
    }

    void detachedChildGetsRememberedUmask()
    {
        QFETCH(QString, how);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("umask"));
        const ChildResult result = runChild(QStringLiteral("detachedUmask"), {how, file});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out.trimmed(), expected.toLatin1());
        // The child has exited, but the shell it detached may still be running and nobody here can
        // wait for it, hence the polling.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(file), 10000);
        QCOMPARE(readFile(file).trimmed(), expected.toLatin1());
    }

    void umaskIsRememberedBeforeMain()
    {
        QProcess process;
        process.setProgram(QStringLiteral("sh"));
        // The shell sets the mask and then replaces itself with this binary, passed as $0. A umask
        // survives exec, so the child has 0077 from its first instruction.
        process.setArguments({QStringLiteral("-c"), QStringLiteral("umask 0077; exec \"$0\" --child rememberedAtStart"),
                              QCoreApplication::applicationFilePath()});
        process.start();
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitCode(), 0);
        // A capture made only on first use would have seen the 0 set in main.
        QCOMPARE(process.readAllStandardOutput().trimmed(), QByteArray("0077"));
    }

    void applyIntendedUmaskReplacesModifier()
    {
        const int original = processUmask();
        const auto restore = qScopeGuard([original] { setProcessUmask(original); });
        // Three different masks are in play, so the output tells which one won: 0027 is the
        // remembered one, 0077 would be the raw one inherited from here, and 0000 would come from
        // the modifier installed below.
        setProcessUmask(027);
        ::umask(077);

        applyIntendedUmaskToChild(nullptr); // ignored

        QProcess process;
        process.setChildProcessModifier([] { ::umask(0); });
        applyIntendedUmaskToChild(&process);
        process.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("umask")});
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.readAllStandardOutput().trimmed(), QByteArray("0027"));
    }

    void startDetachedRunsInItsOwnSession_data()
    {
        QTest::addColumn<bool>("givenFolder");
        QTest::newRow("caller's folder") << false;
        QTest::newRow("given folder") << true;
    }

    void startDetachedRunsInItsOwnSession()
    {
        QFETCH(bool, givenFolder);
        QTemporaryDir callerFolder;
        QTemporaryDir otherFolder;
        // The report goes to a third folder, so neither of the two possible working folders has to
        // be writable or known to the script.
        QTemporaryDir outFolder;
        const QString previous = QDir::currentPath();
        const auto restoreFolder = qScopeGuard([previous] { QDir::setCurrent(previous); });
        // The working folder belongs to the whole process. The guard above is in place before the
        // change, so a failing check further down still restores it.
        QVERIFY(QDir::setCurrent(callerFolder.path()));

        // A descriptor of ours without close-on-exec must not reach the program.
        // (A high number, away from the ones the shell uses for itself.)
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // F_DUPFD takes the lowest free number from 200 upwards and leaves close-on-exec off on
        // the copy, although the original has it. The copy would thus survive a plain exec.
        const int ours = ::fcntl(null, F_DUPFD, 200);
        ::close(null);
        QVERIFY(ours >= 200);
        const auto closeOurs = qScopeGuard([ours] { ::close(ours); });

        const QString out = outFolder.filePath(QStringLiteral("report"));
        // Reports pid, physical working folder, stat line and open descriptors, one per line. The
        // ls call names the paths that exist and its complaint about others is discarded, so a
        // closed descriptor leaves no line. The descriptor number replaces %1, for example
        // /proc/$$/fd/200.
        const QString script = QStringLiteral(
            "{ echo $$; pwd -P; cat /proc/$$/stat; ls /proc/$$/fd/0 /proc/$$/fd/%1; } "
            "> \"$0.tmp\" 2>/dev/null; mv \"$0.tmp\" \"$0\"").arg(ours);
        // A value no process can have, so that a pid left unset is noticed.
        qint64 pid = -7;
        QVERIFY(startDetached(QStringLiteral("sh"), {QStringLiteral("-c"), script, out},
                              givenFolder ? otherFolder.path() : QString(), &pid));
        QVERIFY(pid > 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(out), 10000);

        // Four lines that each end in a newline split into five parts, the last one empty.
        const QList<QByteArray> lines = readFile(out).split('\n');
        QVERIFY(lines.size() >= 4);
        QCOMPARE(lines.at(0).toLongLong(), pid);
        const QString expectedFolder = givenFolder ? otherFolder.path() : callerFolder.path();
        // The script prints the path with symbolic links resolved, so the expected path needs the
        // same treatment where the temporary folder is reached through a link.
        QCOMPARE(QString::fromLocal8Bit(lines.at(1)), QFileInfo(expectedFolder).canonicalFilePath());

        // Fields after the command name: state, parent, process group, session.
        const QList<QByteArray> stat = lines.at(2).mid(lines.at(2).lastIndexOf(')') + 2).split(' ');
        QVERIFY(stat.size() > 3);
        QVERIFY(stat.at(1).toLongLong() != ::getpid());
        QVERIFY(stat.at(3).toLongLong() != ::getsid(0));
        errno = 0;
        // WNOHANG keeps the test from hanging should the program be our child after all: the call
        // would then return 0 or the pid instead of -1.
        QCOMPARE(::waitpid(pid_t(pid), nullptr, WNOHANG), -1); // not our child
        QCOMPARE(errno, ECHILD);

        QCOMPARE(lines.value(3), "/proc/" + QByteArray::number(pid) + "/fd/0");
        // A leaked descriptor would be listed here as a fifth line, after the one for descriptor
        // 0.
        QCOMPARE(lines.value(4), QByteArray()); // ours is not there
    }

    void startDetachedReportsFailure_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("folder");
        QTest::newRow("unknown program") << "instora-no-such-program" << "";
        QTest::newRow("missing program path") << "/nonexistent/tool" << "";
        // Names with @ stand for paths in the temporary folder, which does not exist yet when the
        // rows are built. The test function replaces them.
        QTest::newRow("not executable") << "@plain" << "";
        QTest::newRow("program is a folder") << "@folder" << "";
        QTest::newRow("missing working folder") << "sh" << "@missing";
    }

    void startDetachedReportsFailure()
    {
        QFETCH(QString, program);
        QFETCH(QString, folder);
        QTemporaryDir dir;
        const QString plain = dir.filePath(QStringLiteral("plain"));
        // A valid script without the execute bit, so the missing permission is the sole reason for
        // it not to start.
        QVERIFY(writeFile(plain, "#!/bin/sh\nexit 0\n", QFile::ReadOwner | QFile::WriteOwner));
        if (program == QLatin1String("@plain"))
            program = plain;
        else if (program == QLatin1String("@folder"))
            program = dir.path();
        if (folder == QLatin1String("@missing"))
            folder = dir.filePath(QStringLiteral("missing"));

        qint64 pid = -7;
        QVERIFY(!startDetached(program, {QStringLiteral("-c"), QStringLiteral("exit 0")}, folder, &pid));
        // A failed start must leave the caller's variable as it was.
        QCOMPARE(pid, qint64(-7));
    }

    void openUrlPassesOneEncodedArgument()
    {
        QTemporaryDir dir;
        const QString bin = dir.filePath(QStringLiteral("bin"));
        QVERIFY(QDir().mkpath(bin));
        const QString out = dir.filePath(QStringLiteral("opened"));
        const QString injected = dir.filePath(QStringLiteral("injected"));
        const QByteArray target = QFile::encodeName(out);
        // The descriptors are read before any redirection of the script's own.
        const QByteArray handler = "#!/bin/sh\n"
                                   "fds=\"$(readlink /proc/$$/fd/1 /proc/$$/fd/2)\"\n"
                                   "{ echo \"$#\"; printf '%s\\n' \"$1\" \"$fds\"; } > '"
            + target + ".tmp' && mv '" + target + ".tmp' '" + target + "'\n";
        QVERIFY(writeFile(bin + QStringLiteral("/xdg-open"), handler,
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        const QByteArray oldPath = qgetenv("PATH");
        const auto restorePath = qScopeGuard([oldPath] { qputenv("PATH", oldPath); });
        qputenv("PATH", QFile::encodeName(bin) + ':' + oldPath);

        // Contains a space, a non-ASCII letter, quotes, & and a command substitution. If a shell
        // interpreted the address, the argument would be split or changed, or touch would create
        // the "injected" file.
        const QUrl url(QStringLiteral("https://example.test/a b/\u00fc?q=$(touch %1)&x='y z'")
                           .arg(injected));
        QVERIFY(url.isValid());
        QVERIFY(openUrl(url));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(out), 10000);
        const QList<QByteArray> lines = readFile(out).split('\n');
        QVERIFY(lines.size() >= 4);
        // First the argument count, then the argument itself, then the targets of descriptors 1
        // and 2.
        QCOMPARE(lines.at(0), QByteArray("1"));
        QCOMPARE(lines.at(1), url.toEncoded(QUrl::FullyEncoded));
        QVERIFY(!lines.at(1).contains(' '));
        QCOMPARE(lines.at(2), QByteArray("/dev/null"));
        QCOMPARE(lines.at(3), QByteArray("/dev/null"));
        QVERIFY(!QFile::exists(injected));

        // Without a handler on the PATH nothing can start.
        const QString empty = dir.filePath(QStringLiteral("empty"));
        QVERIFY(QDir().mkpath(empty));
        qputenv("PATH", QFile::encodeName(empty));
        QVERIFY(!openUrl(url));
    }

    void environmentResetKeepsOnlyTheListedNames()
    {
        ChildOptions options;
        QProcessEnvironment env;
        // Names the reset keeps, with values it must not alter.
        const QStringList kept{
            QStringLiteral("HOME=") + IsolatedEnvironment::current().home(),
            QStringLiteral("TMPDIR=") + IsolatedEnvironment::current().tmp(),
            QStringLiteral("USER=someone"), QStringLiteral("LOGNAME=someone"),
            QStringLiteral("TZ=UTC"), QStringLiteral("LANG=C.UTF-8"),
            QStringLiteral("LANGUAGE=de:en"), QStringLiteral("LC_CTYPE=C.UTF-8"),
            QStringLiteral("QT_LOGGING_RULES=instora.none=false"),
            QStringLiteral("QT_LOGGING_CONF=/nonexistent/qtlogging.ini"),
            QStringLiteral("QT_LOGGING_TO_CONSOLE=0"), QStringLiteral("QT_FORCE_STDERR_LOGGING="),
            QStringLiteral("QT_MESSAGE_PATTERN=%{type}=%{message}")};
        for (const QString &entry : kept) {
            // Splits at the first equals sign, as a value may contain more: QT_MESSAGE_PATTERN
            // gets the value %{type}=%{message}. An entry ending in the sign gets an empty value
            // and must still survive the reset.
            const qsizetype equals = entry.indexOf(QLatin1Char('='));
            env.insert(entry.left(equals), entry.mid(equals + 1));
        }
        // Near misses and unrelated names that must go.
        for (const char *name : {"XDG_RUNTIME_DIR", "lc_all", "LC", "Path", "PATHS", "XPATH",
                                 "HOMEDIR", "QT_LOGGING_RULESX", "SUDO_UID", "LD_LIBRARY_PATH"})
            env.insert(QString::fromLatin1(name), QStringLiteral("x"));
        // Sanitizer settings are read at start-up, before the reset.
        const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();
        // Passed on only where set. They are not in the expected list, so the child must drop them
        // like the near misses above.
        for (const char *name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (own.contains(QString::fromLatin1(name)))
                env.insert(QString::fromLatin1(name), own.value(QString::fromLatin1(name)));
        }
        options.environment = env;

        const ChildResult result = runChild(QStringLiteral("resetEnvironment"), {}, options);
        QCOMPARE(result.exitCode, 0);
        QStringList printed = QString::fromLocal8Bit(result.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QStringList expected = kept;
        expected << QStringLiteral("LC_ALL=C.UTF-8") << QStringLiteral("PATH=/usr/bin:/bin");
        // The order of environment entries is not fixed. Comparing the sorted full lists catches a
        // lost, an altered and an additional entry alike.
        printed.sort();
        expected.sort();
        QCOMPARE(printed, expected);
    }

    void openFileLimitIsRaised_data()
    {
        QTest::addColumn<QString>("hard");
        QTest::addColumn<quint64>("expected");
        QTest::newRow("hard 4096") << "4096" << quint64(4096);
        QTest::newRow("hard 16384") << "16384" << quint64(16384);
        // A finite hard limit is used in full, even 16384, which is above 10240. The value 10240
        // applies where the hard limit gives no number to raise to.
        QTest::newRow("hard unlimited") << "unlimited" << quint64(10240);
    }

    void openFileLimitIsRaised()
    {
        QFETCH(QString, hard);
        QFETCH(quint64, expected);
        QProcess process;
        // Sets soft limit 1024 and the row's hard limit, then executes this binary in its own
        // place. The process id of prlimit is therefore that of the child, which the outside query
        // below relies on.
        process.start(QStringLiteral("prlimit"),
                      {QStringLiteral("--nofile=1024:") + hard,
                       QCoreApplication::applicationFilePath(), QStringLiteral("--child"),
                       QStringLiteral("raiseOpenFiles")});
        QVERIFY(process.waitForStarted(10000));
        // Closing its standard input is what lets the child return. This has to wait until the end
        // of the test, since the limit is read from the living process.
        const auto finish = qScopeGuard([&process] {
            process.closeWriteChannel();
            if (!process.waitForFinished(10000))
                process.kill();
            process.waitForFinished(5000);
        });
        // Also ends when the process exits without a full line, as prlimit does when it cannot set
        // the limit.
        while (!process.canReadLine() && process.state() == QProcess::Running)
            process.waitForReadyRead(10000);
        const QList<QByteArray> words = process.readLine().trimmed().split(' ');
        if (words.size() != 2 && hard == QLatin1String("unlimited"))
            QSKIP("the kernel refuses an unlimited hard open-file limit");
        QCOMPARE(words.size(), 2);
        QCOMPARE(words.at(0), QByteArray("0"));
        QCOMPARE(words.at(1).toULongLong(), expected);

        // Asks the kernel from another process, so the result does not rest on the child's own
        // report.
        const QString seen = commandOutput(
            QStringLiteral("prlimit"),
            {QStringLiteral("--pid"), QString::number(process.processId()), QStringLiteral("--nofile"),
             QStringLiteral("--raw"), QStringLiteral("--noheadings"), QStringLiteral("--output=SOFT")});
        QCOMPARE(seen.toULongLong(), expected);
    }

    void equalIdsChangeNothing()
    {
        // The case needs equal ids to begin with; a test binary running set-id would check
        // something else.
        QCOMPARE(::getuid(), ::geteuid());
        const uid_t uid = ::getuid();
        const QByteArray home = qgetenv("HOME");
        QVERIFY(assumeElevatedIdentity());
        QCOMPARE(::getuid(), uid);
        QCOMPARE(::geteuid(), uid);
        QCOMPARE(qgetenv("HOME"), home);
    }

    void elevatedIdentityTakesOverTheEffectiveAccount_data()
    {
        QTest::addColumn<uint>("uid");
        QTest::newRow("nobody") << uint(NobodyUid);
        uint unknown = 54321;
        // Moves upwards to the first id without an account: if 54321 is taken and 54322 is not,
        // the row uses 54322.
        while (::getpwuid(unknown))
            ++unknown;
        QTest::newRow("account unknown") << unknown;
    }

    void elevatedIdentityTakesOverTheEffectiveAccount()
    {
        QFETCH(uint, uid);
        if (::geteuid() != 0)
            QSKIP("needs root to start a child with differing real and effective ids");
        // The returned record lives in static storage that later lookups may overwrite, so the
        // home folder is copied into the expected text at once. Without an account HOME must be
        // removed, not left at the old user's folder.
        const struct passwd *account = ::getpwuid(uid);
        const QByteArray expectedHome = account ? "home=" + QByteArray(account->pw_dir)
                                                : QByteArray("home unset");

        const ChildResult result = runChild(QStringLiteral("elevate"), {QString::number(uid)});
        QCOMPARE(result.exitCode, 0);
        const QList<QByteArray> lines = result.out.trimmed().split('\n');
        QCOMPARE(lines, (QList<QByteArray>{"result=1", "ruid=" + QByteArray::number(uid),
                                           "euid=" + QByteArray::number(uid), expectedHome}));
    }

    void daemonizeDetachesIntoNewSession()
    {
        QTemporaryDir dir;
        const QString marker = dir.filePath(QStringLiteral("detached"));
        const ChildResult result = runChild(QStringLiteral("daemonize"), {marker});
        QCOMPARE(result.exitCode, 0);
        const QList<QByteArray> parent = result.out.trimmed().split(' ');
        QCOMPARE(parent.size(), 2);
        QCOMPARE(parent.at(0), QByteArray("parent"));

        // runChild() returned when the original process exited. The detached one runs on by itself
        // and may write its marker later.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 10000);
        const QList<QByteArray> ids = readFile(marker).split(' ');
        QCOMPARE(ids.size(), 2);
        QCOMPARE(ids.at(0), ids.at(1)); // session leader
        // Shows that the marker was written by a new process, not by the one that reported as
        // parent.
        QVERIFY(ids.at(1) != parent.at(1));
    }

    void hostDescriptionMatchesUname()
    {
        const QString machine = commandOutput(QStringLiteral("uname"), {QStringLiteral("-m")});
        QVERIFY(!machine.isEmpty());
        // Both spellings of the 64-bit ARM name count as one architecture; other machine names are
        // expected to be reported as x86_64.
        const bool arm = machine == QLatin1String("aarch64") || machine == QLatin1String("arm64");
        QCOMPARE(HostInfo::hostType(), QStringLiteral("linux"));
        QCOMPARE(HostInfo::hostArchitecture(), arm ? QStringLiteral("arm64") : QStringLiteral("x86_64"));
    }
};

// Links the child names to their functions. The tests pass the same names to runChild() or after
// --child, so a name has to be changed in both places.
INSTORA_TEST_MAIN(TestProcessUtils,
                  {"detachedUmask", childDetachedUmask},
                  {"rememberedAtStart", childRememberedAtStart},
                  {"resetEnvironment", childResetEnvironment},
                  {"raiseOpenFiles", childRaiseOpenFiles},
                  {"elevate", childElevate},
                  {"daemonize", childDaemonize})
#include "tst_processutils.moc"
