#pragma once

#include <QIODevice>
#include <QString>
#include <QStringList>

#include <memory>

QT_BEGIN_NAMESPACE
class QProcess;
QT_END_NAMESPACE

namespace Instora::Core {

// How long a stopped program and whatever it started may take to end after SIGTERM
// before what is left of them is killed.
constexpr int ProgramStopGraceMs = 1000;

// One program that the product starts for a package (a stranger's code) together with
// every process it starts, from its start until nothing of them runs any more. The one
// way the product starts, stops and signals such programs, in its own process and in
// the privileged server.
//
// The program gets the null device as its input, ignores SIGTTIN and SIGTTOU, leads a
// process group of its own (our terminal's Ctrl-C is ours to act on, not the
// program's) and runs with the open-file limit this process had before it raised its
// own. It runs under a supervisor of its own: a copy of this process, forked for it alone,
// that is the QProcess's child (its exit code and crash are the program's) and a child
// subreaper, so that whatever the program starts and leaves stays its descendant
// whatever it does to its group, session, name, environment or dumpability. Ownership
// is decided by that parentage alone. The supervisor reaps all it adopts; on a stop it
// ends the whole tree (SIGTERM, after the grace SIGKILL, again and again until it has
// no child left); it dies with the thread that started it and then kills the tree as it
// goes. A process is signalled only while it is provably still part of the tree: a child
// of the supervisor that it has not reaped, or a process held by a process file
// descriptor and seen, after the descriptor was taken, as the child of a process that
// is. This process itself adopts nothing.
//
// When the program ends on its own, the supervisor ends with it: what the program left
// running is left alone (it is not the tree's to signal any more) and goes to init.
class ProgramTree
{
public:
    // Prepares `process` for the program (replaces its child-process modifier and its
    // standard input). The process must outlive the tree.
    explicit ProgramTree(QProcess *process);
    // finish().
    ~ProgramTree();
    ProgramTree(const ProgramTree &) = delete;
    ProgramTree &operator=(const ProgramTree &) = delete;

    // On the thread that owns the process: starts the program under its supervisor and
    // takes hold of the supervisor. A stop asked for before is carried out now.
    // A tree starts one program.
    void start(const QString &program, const QStringList &arguments,
               QIODevice::OpenMode mode = QIODevice::ReadWrite);

    // Any thread. SIGTERM to the program and everything it started, also to what starts
    // during the grace; SIGKILL to whatever of it is left after the grace, or at once once
    // this process has been asked to end a second time (terminationHastened()). Does
    // nothing once the tree is finished.
    void terminate();
    // Any thread. SIGKILL to all of it now and to whatever of it appears, until it is gone.
    void kill();
    bool isStopping() const;
    // Whether the program was started (and taken hold of).
    bool isStarted() const;

    // On the owner's thread, when it is done with the program. A stopped tree is waited
    // for until nothing of it runs (a process that even SIGKILL does not end is given up a
    // few seconds later, and said in a warning and in stopFailure()); a program that still
    // runs is killed with all it started and waited for alike; what a program that ended
    // on its own left running is left alone: it is no longer the tree's to signal. Later
    // calls do nothing.
    void finish();
    // After finish(): what a stop could not end, as a sentence that names how many
    // processes it left (stopFailureText()); empty when it ended all.
    QString stopFailure() const;
    // The sentence of a stop that could not end `count` processes of the program (0: an
    // unknown number).
    static QString stopFailureText(int count);
    // Whether `text` holds such a sentence.
    static bool holdsStopFailure(const QString &text);

    class State;

private:
    QProcess *m_process;
    std::shared_ptr<State> m_state;
};

} // namespace Instora::Core
