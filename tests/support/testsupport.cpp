/*
 * Gives test programs a private environment, child processes made from their own executable,
 * awkward file-system entries, a view of processes through /proc and a virtual X display. The test
 * main tries the raw entries first, then the child table, and makes the isolated environment when
 * neither took the call, so a child works with the variables it was given or inherited. Starting a
 * child builds one command line around the executable; the running variant adds the wait, the kill
 * on timeout and the collected output. Broken set-up mostly ends the process through qFatal, while
 * many helpers used inside a test report failure by their return value.
 */
#include "testsupport.h"

#include "core/processutils.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace Instora::Test {

namespace {

// Not owned. It stays null in a child served by the test main, because children are dispatched
// before the environment object is made.
const IsolatedEnvironment *s_current = nullptr;

// An existing entry is accepted and gets the mode again; the parent must exist. mkdir applies the
// umask, so the chmod is needed for the exact mode: under umask 022 a wanted 0777 would come out
// as 0755.
void makeDir(const QString &path, mode_t mode)
{
    const QByteArray p = QFile::encodeName(path);
    if (::mkdir(p.constData(), mode) != 0 && errno != EEXIST)
        qFatal("cannot create %s", p.constData());
    ::chmod(p.constData(), mode);
}

// Builds the command from the inside out: the program's own arguments first, then setpriv before
// them, then unshare before that. With both options the result is "unshare ... setpriv ... --
// <program> --child <name> <args>". The first word goes to `executable`, the rest is returned.
QStringList childArguments(const QString &program, const QString &name, const QStringList &args,
                           const ChildOptions &options, QString *executable)
{
    QStringList all{program, QStringLiteral("--child"), name};
    all += args;
    if (options.asNobody) {
        all = QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=%1").arg(NobodyUid),
                          QStringLiteral("--regid=%1").arg(NobodyUid), QStringLiteral("--clear-groups"),
                          QStringLiteral("--")}
            + all;
    }
    // This has to be the outer wrapper: making the namespace needs root, which setpriv gives up.
    if (options.inPidNamespace) {
        all = QStringList{QStringLiteral("unshare"), QStringLiteral("--pid"), QStringLiteral("--fork"),
                          QStringLiteral("--kill-child"), QStringLiteral("--mount-proc")}
            + all;
    }
    *executable = all.takeFirst();
    return all;
}

} // namespace

IsolatedEnvironment::IsolatedEnvironment()
{
    // Short on purpose: Unix socket paths below TMPDIR must stay under 108 bytes.
    QByteArray templ = "/tmp/it-XXXXXX";
    // mkdtemp writes the chosen name over the X's in `templ` and makes the folder with mode 0700,
    // so it has to be opened to 0755 afterwards.
    if (!::mkdtemp(templ.data()))
        qFatal("cannot create the test's private folder");
    m_root = QString::fromLocal8Bit(templ);
    ::chmod(templ.constData(), 0755);
    makeDir(home(), 0755);
    // World-writable with the sticky bit: uid 65534 can make files here but cannot remove those of
    // other accounts.
    makeDir(tmp(), 0777 | S_ISVTX);
    makeDir(runtime(), 0700);
    for (const char *sub : {"/data", "/config", "/cache"})
        makeDir(home() + QLatin1String(sub), 0755);

    // The test main does this before it makes the application object, so code that reads these
    // variables at start-up already sees the private folders.
    qputenv("HOME", QFile::encodeName(home()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home() + QStringLiteral("/data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home() + QStringLiteral("/config")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home() + QStringLiteral("/cache")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime()));
    qputenv("TMPDIR", QFile::encodeName(tmp()));
    useClosedPackageServer();
    s_current = this;
}

IsolatedEnvironment::~IsolatedEnvironment()
{
    // Cleared before the folder goes, so that a late call of current() hits its assertion in a
    // debug build.
    s_current = nullptr;
    removeTestFiles(m_root);
}

void removeTestFiles(const QString &path)
{
    if (qEnvironmentVariableIsSet("INSTORA_KEEP_TEST_FILES"))
        return;
    const QFileInfo info(path);
    // isDir() follows links, so a link to a folder must be caught by isSymLink() first; it is then
    // removed itself and the folder it points to is left alone.
    if (info.isSymLink() || !info.isDir()) {
        QFile::remove(path);
        return;
    }
    // Tests may leave read-only entries behind, and names that are not valid UTF-8, which
    // QDir cannot name again: the owner gets write access first, and rm works on bytes.
    // (Also called as the test main ends, when there may be no application object left
    // for a QProcess: through the shell, the name quoted whole.)
    const QByteArray quoted = "'" + QFile::encodeName(path).replace('\'', "'\\''") + "'";
    // The semicolon lets rm run even when chmod fails, and makes the status that of rm. Inside the
    // quotes a path such as /tmp/a'b becomes '/tmp/a'\''b': the quote is closed, an escaped one is
    // added, and it is opened again.
    const QByteArray cmd = "chmod -R u+rwX -- " + quoted + " 2>/dev/null; rm -rf -- " + quoted;
    if (std::system(cmd.constData()) != 0) {
    }
}

const IsolatedEnvironment &IsolatedEnvironment::current()
{
    Q_ASSERT(s_current);
    return *s_current;
}

QString nobodyProgram()
{
    // The copy is made on the first call and reused for the rest of the process. It needs an
    // application object, for the path of the executable, and a current IsolatedEnvironment, whose
    // folder holds the copy.
    static const QString copy = [] {
        const QString source = QCoreApplication::applicationFilePath();
        const QString dir = IsolatedEnvironment::current().root() + QStringLiteral("/bin");
        makeDir(dir, 0755);
        const QString target = dir + QLatin1Char('/') + QFileInfo(source).fileName();
        if (!QFile::exists(target) && !QFile::copy(source, target))
            qFatal("cannot copy the test executable for uid 65534");
        ::chmod(QFile::encodeName(target).constData(), 0755);
        return target;
    }();
    return copy;
}

// The uid serves as the group id too. Handing the folder to another account needs root, and a
// failed step ends the process.
QString privateFolderOf(uint uid)
{
    QByteArray folder = QFile::encodeName(QDir::tempPath()) + "/p-XXXXXX";
    if (!::mkdtemp(folder.data()) || ::chown(folder.constData(), uid, uid) != 0 || ::chmod(folder.constData(), 0700) != 0)
        qFatal("cannot create a private folder for account %u", uid);
    return QFile::decodeName(folder);
}

QProcess *startChild(const QString &name, const QStringList &args, const ChildOptions &options)
{
    auto *process = new QProcess;
    QString executable;
    const QString program = options.asNobody ? nobodyProgram()
                                             : QCoreApplication::applicationFilePath();
    process->setArguments(childArguments(program, name, args, options, &executable));
    process->setProgram(executable);
    if (!options.environment.isEmpty())
        process->setProcessEnvironment(options.environment);
    if (!options.workingDirectory.isEmpty())
        process->setWorkingDirectory(options.workingDirectory);
    process->start();
    // A failed start is only a warning here: the caller still gets the object and can ask it for
    // the error.
    if (!process->waitForStarted(10000))
        qWarning("child %s did not start: %s", qPrintable(name), qPrintable(process->errorString()));
    if (!options.stdinData.isEmpty())
        process->write(options.stdinData);
    // QProcess closes the channel once the buffered data has gone out, so nothing written above is
    // lost. It is closed without data too, so a child that reads standard input meets its end
    // instead of waiting.
    process->closeWriteChannel();
    return process;
}

ChildResult runChild(const QString &name, const QStringList &args, const ChildOptions &options)
{
    std::unique_ptr<QProcess> process(startChild(name, args, options));
    ChildResult result;
    if (!process->waitForFinished(options.timeoutMs)) {
        // waitForFinished() also returns false when the process never started. The state is then
        // NotRunning, and the run does not count as timed out.
        result.timedOut = process->state() != QProcess::NotRunning;
        process->kill();
        process->waitForFinished(5000);
    }
    // A child ended by the kill above shows as crashed as well as timed out.
    result.crashed = process->exitStatus() == QProcess::CrashExit;
    result.exitCode = process->exitCode();
    result.out = process->readAllStandardOutput();
    result.err = process->readAllStandardError();
    return result;
}

QByteArray readFile(const QString &path)
{
    // readAll() reads until the data ends, so this also works for /proc files, which report a size
    // of 0; the process look-ups below depend on that.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool makeFolderOf(const QString &path, uint owner, int mode, uint group)
{
    // mkpath succeeds for a folder that is already there. Owner and mode go to the last folder of
    // the path alone; parents made on the way keep the defaults.
    return QDir().mkpath(path) && ::chown(QFile::encodeName(path).constData(), owner, group) == 0
        && ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

bool makeFileOf(const QString &path, uint owner, int mode, const QByteArray &content)
{
    QFile file(path);
    // write() may only fill QFile's buffer, so flush() is what shows a full disk before success is
    // reported. The mode comes after the owner, because changing the owner of a file can clear its
    // set-user-ID and set-group-ID bits.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.flush()
        && ::chown(QFile::encodeName(path).constData(), owner, owner) == 0
        && ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

bool makeLinkOf(const QString &target, const QString &link, uint owner)
{
    // lchown changes the link itself; chown would follow it and change the target, or fail when
    // there is none.
    return QFile::link(target, link) && ::lchown(QFile::encodeName(link).constData(), owner, owner) == 0;
}

void addNotARegularFileRows()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("endless device") << "/dev/zero" << "not a regular file";
    QTest::newRow("fifo nobody writes") << "fifo" << "not a regular file";
    QTest::newRow("2 MiB file") << "large" << "larger than the 1048576 byte limit";
    QTest::newRow("folder") << "folder" << "not a regular file";
}

QString makeNotARegularFile(const QString &kind, const QString &folder)
{
    if (kind == QLatin1String("fifo")) {
        const QString path = folder + QStringLiteral("/vendor.fifo");
        return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0 ? path : QString();
    }
    if (kind == QLatin1String("large")) {
        const QString path = folder + QStringLiteral("/vendor.json");
        QFile file(path);
        const QByteArray content(2 * 1024 * 1024, ' ');
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() ? path : QString();
    }
    if (kind == QLatin1String("folder")) {
        const QString path = folder + QStringLiteral("/vendor.d");
        return QDir().mkpath(path) ? path : QString();
    }
    // Any other kind is taken to be a path already: the "/dev/zero" row comes back unchanged and
    // nothing is made.
    return kind;
}

bool occupyKeptFile(const QString &kind, const QString &path, qint64 size)
{
    // The result is not needed, since often there is no such file. A folder at the path stays, and
    // the steps below then fail on the taken name.
    QFile::remove(path);
    const QByteArray encoded = QFile::encodeName(path);
    if (kind == QLatin1String("fifo"))
        return ::mkfifo(encoded.constData(), 0600) == 0;
    if (kind == QLatin1String("device link")) {
        // An older node is removed first because mknod refuses a name in use. The link stores the
        // node's path as given, so a relative path with a folder in it would be looked up from the
        // link's own folder.
        const QByteArray node = QFile::encodeName(deviceNodeBeside(path));
        ::unlink(node.constData());
        return ::mknod(node.constData(), S_IFCHR | 0666, makedev(1, 3)) == 0
            && ::symlink(node.constData(), encoded.constData()) == 0;
    }
    if (kind == QLatin1String("device"))
        return ::mknod(encoded.constData(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    if (kind == QLatin1String("folder"))
        return ::mkdir(encoded.constData(), 0700) == 0;
    if (kind == QLatin1String("oversized")) {
        QFile file(path);
        // Seeking past the end and writing one byte leaves a hole before it: for size 2000000 the
        // byte goes to offset 1999999. The default size of 0 is refused.
        return size > 0 && file.open(QIODevice::WriteOnly) && file.seek(size - 1) && file.write("\n", 1) == 1
            && file.flush();
    }
    return false;
}

QString deviceNodeBeside(const QString &path)
{
    return path + QStringLiteral(".node");
}

bool isDeviceNode(const QString &path)
{
    struct stat info = {};
    // lstat does not follow links: after occupyKeptFile() with "device link" this is false for the
    // path and true for deviceNodeBeside(path).
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISCHR(info.st_mode);
}

namespace {

// Every process of /proc with its name, its parent's id and its state letter ('Z' for a
// zombie), until visit returns true.
template<typename Visit>
void forEachProcess(Visit visit)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        // The name stands in parentheses and may itself hold spaces and parentheses, so it runs to
        // the last one. "42 (a) b) S 7 ..." gives the name "a) b", the state "S" and the parent 7.
        // A process that ended since the listing gives empty text and is skipped.
        const qsizetype open = stat.indexOf('(');
        const qsizetype close = stat.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (fields.size() < 2 || fields.at(0).isEmpty())
            continue;
        if (visit(pid, stat.mid(open + 1, close - open - 1), fields.at(1).toLongLong(), fields.at(0).at(0)))
            return;
    }
}

} // namespace

// The kernel keeps 15 bytes of an ordinary process name, so a longer `name` finds nothing. Of
// several matches the first in the listing wins, which is sorted as text: 1000 comes before 999.
qint64 childNamed(qint64 parent, const QByteArray &name)
{
    qint64 found = 0;
    forEachProcess([&](qint64 pid, const QByteArray &processName, qint64 processParent, char) {
        if (processName == name && processParent == parent)
            found = pid;
        return found != 0;
    });
    return found;
}

qint64 descendantNamed(qint64 ancestor, const QByteArray &name)
{
    // Breadth first through the children, so that the shallowest one is found.
    QList<qint64> level{ancestor};
    qint64 found = 0;
    // Each round reads /proc afresh and goes one generation down: with 20 a child of 10 and 30 a
    // child of 20, the level is {10}, then {20}, then {30}. The search ends after eight
    // generations or when a level has no children.
    for (int depth = 0; depth < 8 && !level.isEmpty() && found == 0; ++depth) {
        QList<qint64> next;
        forEachProcess([&](qint64 pid, const QByteArray &processName, qint64 processParent, char) {
            if (!level.contains(processParent))
                return false;
            if (processName == name)
                found = pid;
            next.append(pid);
            return found != 0;
        });
        level = next;
    }
    return found;
}

QList<qint64> zombiesBelow(qint64 ancestor)
{
    QHash<qint64, qint64> parents;
    QList<qint64> zombies;
    forEachProcess([&](qint64 pid, const QByteArray &, qint64 parent, char state) {
        parents.insert(pid, parent);
        if (state == 'Z')
            zombies.append(pid);
        return false;
    });
    QList<qint64> below;
    for (const qint64 zombie : std::as_const(zombies)) {
        qint64 up = parents.value(zombie);
        // The climb starts at the zombie's parent, so the ancestor is not counted as below itself.
        // It stops at 1, or at 0, which value() gives for an unknown id. The bound of 1000 ends a
        // circle, which reused ids could form while /proc was being read.
        for (int depth = 0; up > 1 && up != ancestor && depth < 1000; ++depth)
            up = parents.value(up);
        if (up == ancestor)
            below.append(zombie);
    }
    return below;
}

bool pidNamespacesAvailable()
{
    return ::geteuid() == 0 && !QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty();
}

qint64 startWithProcessId(qint64 id, const QByteArray &program, const QList<QByteArray> &args)
{
    QList<QByteArray> all{program};
    all += args;
    std::vector<char *> argv;
    // The pointers lead into the arrays held by `all`, which must stay unchanged until the exec.
    for (QByteArray &arg : all)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    QFile last(QStringLiteral("/proc/sys/kernel/ns_last_pid"));
    // The kernel goes on from the last id it gave out, so writing 499 makes 500 the next one, if
    // it is free.
    if (!last.open(QIODevice::WriteOnly) || last.write(QByteArray::number(id - 1)) <= 0 || !last.flush())
        return 0;
    last.close();
    // The very next id of the namespace: nothing may start a process or thread between.
    const pid_t pid = ::fork();
    // The argument list was made before the fork, so the child needs nothing but system calls
    // here. When execv fails it ends with 127, which the caller learns from waitpid.
    if (pid == 0) {
        ::setsid();
        ::execv(argv.front(), argv.data());
        ::_exit(127);
    }
    // Another id means that `id` was taken or something else started in between. The process is
    // reaped here, so that it leaves no zombie.
    if (pid > 0 && pid != id) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return 0;
    }
    return pid > 0 ? pid : 0;
}

bool processGone(qint64 pid)
{
    return Core::processGone(pid_t(pid));
}

bool processGroupGone(qint64 group)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        const QByteArray stat = readFile(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        // After the name: state, parent, group.
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        // A process that ended since the listing gives fewer than three fields and is passed over.
        if (fields.size() > 2 && fields.at(2).toLongLong() == group && fields.at(0) != "Z")
            return false;
    }
    return true;
}

VirtualDisplay::VirtualDisplay()
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) {
        m_failure = "Xvfb (scripts/setup installs it) is needed for a real window";
        return;
    }
    m_server = new QProcess;
    // "-displayfd 1" makes the server write its display number to standard output, where the loop
    // below reads it.
    m_server->start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                           QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                           QStringLiteral("1280x1024x24")});
    if (!m_server->waitForStarted(10000)) {
        m_failure = m_server->errorString().toUtf8();
        return;
    }
    // The server names the display once it accepts clients.
    QByteArray said;
    QElapsedTimer clock;
    clock.start();
    // The newline marks the number as complete: "12" may arrive in two pieces, and the first alone
    // would name display :1.
    while (!said.contains('\n') && clock.elapsed() < 30000 && m_server->state() == QProcess::Running) {
        m_server->waitForReadyRead(200);
        said += m_server->readAllStandardOutput();
    }
    if (!said.contains('\n')) {
        m_failure = "Xvfb did not start: " + m_server->readAllStandardError();
        return;
    }
    const QString name = QLatin1Char(':') + QString::fromLatin1(said.trimmed());
    // The display is named once the server listens; on a loaded machine a client may
    // still be turned away for a while. A real client's round trip says it takes clients.
    const QString probe = QStandardPaths::findExecutable(QStringLiteral("xwininfo"));
    // Without xwininfo this step is left out. The clock has run since before the number was
    // awaited, so the 60 seconds cover both waits.
    while (!probe.isEmpty() && m_server->state() == QProcess::Running) {
        QProcess client;
        client.start(probe, {QStringLiteral("-root"), QStringLiteral("-display"), name});
        if (client.waitForFinished(10000) && client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0)
            break;
        // Does nothing to a client that has ended; one still hanging after 10 seconds must go
        // before its QProcess is destroyed.
        client.kill();
        client.waitForFinished(2000);
        if (clock.elapsed() > 60000) {
            m_failure = "Xvfb on " + name.toLatin1() + " takes no client: " + client.readAllStandardError();
            return;
        }
        QThread::msleep(200);
    }
    if (m_server->state() != QProcess::Running) {
        m_failure = "Xvfb ended at start: " + m_server->readAllStandardError();
        return;
    }
    // Set last, so a name that is not empty means the steps above went through. After a failure
    // the server object is kept for serverOutput() and the destructor.
    m_name = name;
}

VirtualDisplay::~VirtualDisplay()
{
    if (!m_server)
        return;
    // Asked to end first, so that the server can remove its lock file and socket; it is killed
    // only if it has not ended after 10 seconds.
    m_server->terminate();
    if (!m_server->waitForFinished(10000)) {
        m_server->kill();
        m_server->waitForFinished(5000);
    }
    delete m_server;
}

QByteArray VirtualDisplay::serverOutput()
{
    if (!m_server)
        return QByteArray();
    // Reading empties the buffer, so a later call gives only what has come since.
    const QByteArray said = m_server->readAllStandardError();
    return m_server->state() == QProcess::Running ? said : said + "\n(the server has ended)";
}

bool waitForOtherThreadsToEnd(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const QStringList tasks = QDir(QStringLiteral("/proc/self/task"))
                                      .entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        // The folder has one entry for each thread, the calling one included. The count comes
        // before the time check, so threads are looked at least once even with a timeout of 0.
        if (tasks.size() <= 1)
            return true;
        if (clock.hasExpired(timeoutMs))
            return false;
        ::usleep(5000);
    }
}

void useClosedPackageServer()
{
    qputenv("TAV_SERVICE_URL", "http://127.0.0.1:9");
}

void printLine(const QByteArray &line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    // Standard output to a pipe is buffered in blocks, so without the flush a parent waiting for
    // this line might not see it until the child ends.
    std::fflush(stdout);
}

void limitFileSize(quint64 bytes)
{
    // The hard limit goes down with the soft one, so a process without privileges cannot raise it
    // again. Processes started from here inherit it.
    const rlimit limit{bytes, bytes};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        qFatal("setrlimit(RLIMIT_FSIZE) failed");
    ::signal(SIGXFSZ, SIG_IGN);
}

void waitForStdinEnd()
{
    char c;
    for (;;) {
        // Bytes that arrive are dropped. A read broken off by a signal is tried again, while any
        // other error ends the wait like the end of input.
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 0 || (n < 0 && errno != EINTR))
            return;
    }
}

int dispatchChild(int argc, char **argv, const ChildTable &table, bool *handled)
{
    *handled = false;
    if (argc < 3 || qstrcmp(argv[1], "--child") != 0)
        return 0;
    *handled = true;
    const QString name = QString::fromLocal8Bit(argv[2]);
    QStringList args;
    for (int i = 3; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    for (const auto &entry : table) {
        if (entry.first == name) {
            // The application object sees the program name alone, so Qt does not interpret the
            // child's arguments. It keeps a reference to the count, which therefore has to be a
            // variable that outlives it.
            int appArgc = 1;
            QCoreApplication app(appArgc, argv);
            return entry.second(args);
        }
    }
    // `handled` stays true, so a mistyped name ends with 127 instead of running the whole suite in
    // the child.
    fprintf(stderr, "unknown child '%s'\n", argv[2]);
    return 127;
}

namespace {
QList<QPair<QByteArray, RawEntry::Function>> &rawEntries()
{
    // Made on first use: RawEntry objects are static objects of other source files, whose order of
    // construction is not fixed, so a plain global list might not exist yet when one registers.
    static QList<QPair<QByteArray, RawEntry::Function>> entries;
    return entries;
}
} // namespace

RawEntry::RawEntry(const char *switchText, Function function)
{
    rawEntries().append({QByteArray(switchText), function});
}

int dispatchRawEntry(int argc, char **argv, bool *handled)
{
    *handled = false;
    if (argc < 2 || !argv[1])
        return 0;
    for (const auto &[switchText, function] : std::as_const(rawEntries())) {
        if (switchText == argv[1]) {
            *handled = true;
            // The function gets the whole vector, with the switch still at argv[1]. If two entries
            // share a switch, the one registered first runs.
            return function(argc, argv);
        }
    }
    return 0;
}

} // namespace Instora::Test
