#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <sys/resource.h>
#include <sys/types.h>

QT_BEGIN_NAMESPACE
class QProcess;
QT_END_NAMESPACE

namespace Instora::Core {

// The file-creation mask the program means its files and children to have. It is
// remembered once from the process's umask (before main runs) and changes only here.
void setProcessUmask(int mask);
int processUmask();

// setProcessUmask(022): group and others lose write permission.
void restrictFileCreationMask();

// Makes the child of `process` set the remembered umask before it runs its program.
// Replaces any child-process modifier already installed. A null process is ignored.
void applyIntendedUmaskToChild(QProcess *process);

// Starts `program` detached: the child runs in its own session, is not our child (init
// adopts and reaps it), has the remembered umask and none of our descriptors beyond the standard three. An empty
// working folder keeps the caller's current folder. Returns false when the program
// could not be executed; on success stores the child's process id in *pid if given.
bool startDetached(const QString &program, const QStringList &arguments,
                   const QString &workingDirectory, qint64 *pid = nullptr);
// As startDetached, with the program's standard input, output and error on the null
// device, so that it holds none of the caller's terminal or pipes. `inherited`, when not
// -1, is the one descriptor of ours the program keeps (the folder it is named through).
bool startDetachedDiscardingOutput(const QString &program, const QStringList &arguments,
                                   const QString &workingDirectory, qint64 *pid = nullptr, int inherited = -1);

// Opens each of the standard descriptors 0, 1 and 2 that is not open on the null device,
// so that no file, socket or pipe the program opens later takes its number and gets the
// output meant for the terminal. Called first thing in main.
void openMissingStandardDescriptors();

// Opens the URL with the desktop's handler ("xdg-open"), detached and with its output
// discarded. Returns false when the handler cannot be started.
bool openUrl(const QUrl &url);

// Raises the soft open-file limit to the hard limit (10240 when there is none). Returns
// the result of setrlimit (0 on success, -1 on failure). Every program of the product that
// runs package programs calls it at its start: each process of a program being stopped
// may take a descriptor for a moment.
int setMaxOpenFileDescriptors();
// The soft open-file limit this process had before setMaxOpenFileDescriptors raised it
// (RLIM_INFINITY when it did not): what the programs it starts get back.
rlim_t originalOpenFileLimit();

// Removes every environment variable except the locale, logging, PATH, TMPDIR and
// account variables the privileged server needs.
void resetEnvironmentToSafeMinimum();

// Makes the process non-dumpable for the rest of its life: other processes of the same
// account can then open neither its descriptors (/proc/<pid>/fd) nor its memory, so
// that a secret it holds or hands through a pipe stays with it. Returns false, with a
// warning, when the system refuses.
bool hideFromOtherProcessesOfAccount();

// Makes the real user id equal to the effective one and points HOME at that account's
// home folder (removes HOME when the account is unknown). Returns false, with a
// warning, when the ids cannot be equalised.
bool assumeElevatedIdentity();

// Detaches from the starting process: 0 = continue in this process (the detached
// child, now in its own session); 1 = this is the parent, end at once with exit code
// 0; 2 = detaching failed.
int daemonizeDetachingFromParent();

// Small primitives over /proc and process descriptors. None of them allocates or takes a
// lock, so they may also run in a child forked from a threaded process.

// Reads at most `size` bytes of a file of /proc into `buffer`: the count read, -1 when
// the file cannot be opened.
qsizetype readProcFile(const char *path, char *buffer, qsizetype size);
// Calls `visit` for every process that /proc lists, in its order; false when /proc
// cannot be read.
bool forEachProcessId(void (*visit)(pid_t pid, void *context), void *context);
// A close-on-exec process file descriptor for `pid`; -1 with errno set when there is none.
int openProcessDescriptor(pid_t pid);
// Whether `pid` has ended: no such process, or a zombie that nobody has reaped yet.
bool processGone(pid_t pid);

namespace HostInfo {
// "linux".
QString hostType();
// "arm64" or "x86_64", from the machine reported by uname().
QString hostArchitecture();
} // namespace HostInfo

} // namespace Instora::Core
