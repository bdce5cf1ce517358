#pragma once

// Shared helpers for the test suites: a private HOME/XDG/TMPDIR per test process,
// and running this same test executable again as a child process (optionally as
// the unprivileged account 65534), so that tests use real processes, not mocks.

#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTest>

#include <functional>

namespace Instora::Test {

// Points HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR and
// TMPDIR at a fresh folder for this process and every child it starts, and the package
// server at a closed loopback port (useClosedPackageServer); removes the folder again
// when destroyed. The test main creates one before anything else runs.
class IsolatedEnvironment
{
public:
    IsolatedEnvironment();
    ~IsolatedEnvironment();
    IsolatedEnvironment(const IsolatedEnvironment &) = delete;
    IsolatedEnvironment &operator=(const IsolatedEnvironment &) = delete;

    QString root() const { return m_root; }   // mode 0755, so uid 65534 can traverse it
    QString home() const { return m_root + QStringLiteral("/home"); }
    QString tmp() const { return m_root + QStringLiteral("/tmp"); }
    QString runtime() const { return m_root + QStringLiteral("/run"); } // mode 0700

    // The one created by the test main.
    static const IsolatedEnvironment &current();

private:
    QString m_root;
};

// Removes a file or folder a test made, read-only entries too, unless INSTORA_KEEP_TEST_FILES is
// set. Suites that make large files per case call it when the case ends, so that a run
// of every suite side by side needs no more disk than its largest cases.
void removeTestFiles(const QString &path);

using ChildFunction = std::function<int(const QStringList &args)>;
using ChildTable = QList<QPair<QString, ChildFunction>>;

struct ChildOptions
{
    bool asNobody = false;                  // run as uid/gid 65534 through setpriv
    QProcessEnvironment environment;        // empty: inherit this process's environment
    QByteArray stdinData;                   // written, then standard input is closed
    QString workingDirectory;               // empty: inherit
    int timeoutMs = 60000;
    // In a private pid namespace of its own (as its init, with /proc of that namespace):
    // process ids are handed out in order there, and startWithProcessId picks one.
    // Needs root and unshare; see pidNamespacesAvailable().
    bool inPidNamespace = false;

    // The common case of running as uid 65534 with everything else as default.
    static ChildOptions nobody()
    {
        ChildOptions options;
        options.asNobody = true;
        return options;
    }
};

struct ChildResult
{
    int exitCode = -1;
    bool crashed = false;    // ended by a signal
    bool timedOut = false;   // killed after timeoutMs
    QByteArray out;
    QByteArray err;
};

constexpr int NobodyUid = 65534;

// Runs this test executable as "<exe> --child <name> <args...>" and waits for it.
ChildResult runChild(const QString &name, const QStringList &args = {},
                     const ChildOptions &options = {});

// Starts the same child without waiting; the caller owns the process.
QProcess *startChild(const QString &name, const QStringList &args = {},
                     const ChildOptions &options = {});

// A copy of this executable that uid 65534 can execute (the build tree may sit
// below a folder that only root can enter).
QString nobodyProgram();

// A fresh folder in the temporary folder that belongs to the account, mode 0700: the
// only kind of folder in which a privileged server publishes a socket for an account
// other than its own.
QString privateFolderOf(uint uid);

// Points the package server address ("TAV_SERVICE_URL") of this process and its
// children at a loopback port nobody listens on, so that a test which starts no fake
// server never reaches the network: calls fail at once instead of waiting on a name
// look-up. Fixtures that set their own server call this to put it back.
void useClosedPackageServer();

// Small helpers for child functions and fixtures.
QByteArray readFile(const QString &path);   // empty when it cannot be read
void printLine(const QByteArray &line);     // to standard output, flushed at once
void waitForStdinEnd();                     // blocks until the parent closes our stdin
// For a child: no file of this process may grow beyond `bytes`; a write past the limit
// fails with EFBIG (SIGXFSZ is ignored) after the part that fits went in, as on a
// full disk.
void limitFileSize(quint64 bytes);

// For a test running as root: a folder (with its missing parents) or a file of `content`,
// then owned by the account and group and given the mode; a link then owned by the account.
// False when any step fails.
bool makeFolderOf(const QString &path, uint owner, int mode, uint group);
bool makeFileOf(const QString &path, uint owner, int mode, const QByteArray &content);
bool makeLinkOf(const QString &target, const QString &link, uint owner);
// Whether children can run in a private pid namespace here (root, unshare present).
bool pidNamespacesAvailable();
// In a child in a private pid namespace: starts `program` (an absolute path) with `args`
// as a process of its own session (so it leads a process group of that id too) under the
// id `id`, which must be free; 0 when the namespace gave it another id (it is then
// killed) or it could not be started. The caller reaps it (waitpid).
qint64 startWithProcessId(qint64 id, const QByteArray &program, const QList<QByteArray> &args);

// Processes seen through /proc: a child of `parent` named `name` (0 when there is none),
// and whether `pid` has ended (gone, or a zombie nobody has reaped yet).
qint64 childNamed(qint64 parent, const QByteArray &name);
// A descendant of `ancestor` named `name`, the nearest first (a package program runs
// below a supervising process of the installer's); 0 when there is none.
qint64 descendantNamed(qint64 ancestor, const QByteArray &name);
bool processGone(qint64 pid);
// The processes below `ancestor` (not itself) that are zombies, by their parentage now.
QList<qint64> zombiesBelow(qint64 ancestor);
// Whether no process of the group runs any more (zombies count as gone).
bool processGroupGone(qint64 group);

// A virtual X display (Xvfb, 1280x1024) for a test's real windows, on a display number
// the server picks itself: choosing one beforehand races with any other display that
// starts. name() is ":N" once it accepts clients, empty when it could not start (then
// failure() says why: no Xvfb, or what the server said). Ends with the object.
class VirtualDisplay
{
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay &) = delete;
    VirtualDisplay &operator=(const VirtualDisplay &) = delete;

    QString name() const { return m_name; }
    // Whether Xvfb is installed at all: without it a test skips rather than fails.
    bool serverFound() const { return m_server != nullptr; }
    QByteArray failure() const { return m_failure; }
    // What the server has said on its standard error so far.
    QByteArray serverOutput();

private:
    QProcess *m_server = nullptr;
    QString m_name;
    QByteArray m_failure;
};

// Paths that name no regular file of a sane size, as a table of "kind" and the "reason"
// a 1 MiB read cap gives: an endless device, a FIFO nobody writes, a 2 MiB file and a
// folder. makeNotARegularFile makes a row's kind inside `folder` and gives its path
// (empty when it could not be made).
void addNotARegularFileRows();
QString makeNotARegularFile(const QString &kind, const QString &folder);

// Puts in the place of a kept file (the journal, a settings file, a lock, ...) something the
// product must neither read nor write through: "fifo" (a FIFO nobody writes), "device link"
// (a link to a character device node made beside it, deviceNodeBeside(path), numbered as
// /dev/null), "device" (such a node of its own, mode 0600, at the path), "folder" (an empty
// folder) or "oversized" (a sparse regular file of `size` bytes, written only where it
// ends). A file at the path goes first. False when it cannot be made (a device node needs
// root).
bool occupyKeptFile(const QString &kind, const QString &path, qint64 size = 0);
QString deviceNodeBeside(const QString &path);
// Whether path is (not through a link) a character device node.
bool isDeviceNode(const QString &path);

// Waits until this process runs no thread but the calling one, up to timeoutMs;
// false when others remain. QThread::wait() returns before the thread has really
// exited: one still running its exit handlers (OpenSSL frees its per-thread state
// there) while main returns makes the leak checker report what it was freeing.
bool waitForOtherThreadsToEnd(int timeoutMs = 10000);

// Called first in main: when argv asks for a child, runs it and sets *handled.
int dispatchChild(int argc, char **argv, const ChildTable &table, bool *handled);

// A role of this executable that takes the raw argument vector and makes its own
// application object (a program entry point under test). Declare one as a static
// object in the test file: the test main runs it when argv[1] equals the switch.
class RawEntry
{
public:
    using Function = int (*)(int argc, char **argv);
    RawEntry(const char *switchText, Function function);
};

// Called before dispatchChild: runs a registered RawEntry and sets *handled.
int dispatchRawEntry(int argc, char **argv, bool *handled);

} // namespace Instora::Test

// A Qt Test main that first serves "--child" runs, then isolates the environment
// and runs the test object with an application object of class AppClass
// (QGuiApplication for fonts, images and windows; the test includes its header).
// Children are given as {"name", function} pairs.
#define INSTORA_TEST_MAIN_APP(AppClass, TestObject, ...)                                    \
    int main(int argc, char *argv[])                                                        \
    {                                                                                       \
        bool handled = false;                                                               \
        const int rawResult = ::Instora::Test::dispatchRawEntry(argc, argv, &handled);      \
        if (handled)                                                                        \
            return rawResult;                                                               \
        const int childResult = ::Instora::Test::dispatchChild(                             \
            argc, argv, ::Instora::Test::ChildTable{__VA_ARGS__}, &handled);                \
        if (handled)                                                                        \
            return childResult;                                                             \
        ::Instora::Test::IsolatedEnvironment isolatedEnvironment;                           \
        AppClass app(argc, argv);                                                           \
        TestObject testObject;                                                              \
        QTEST_SET_MAIN_SOURCE_PATH                                                          \
        return QTest::qExec(&testObject, argc, argv);                                       \
    }

// The common case: a QCoreApplication.
#define INSTORA_TEST_MAIN(TestObject, ...) \
    INSTORA_TEST_MAIN_APP(QCoreApplication, TestObject __VA_OPT__(,) __VA_ARGS__)
