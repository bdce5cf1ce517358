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
// program's) and dies with the thread that started it (SIGKILL), so it is started on a
// thread that then waits for it. The process that starts programs becomes a child
// subreaper: what a program starts stays a descendant of this process also when it
// changes its group or session and its parent ends, so a stop reaches it.
//
// A signal goes only to a process that is provably part of the tree at that moment:
// each is held by a process file descriptor from the moment it was seen as a child of
// a member that was alive after the look (or, once it has become this process's child,
// while it carries the program's mark in its environment); no process group and no
// bare process id is ever signalled. Members that this process adopted are reaped only
// once the stop is over, so their ids cannot pass to strangers while the tree might
// still signal them. The program itself stays its QProcess's to reap.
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

    // On the thread that owns the process: starts the program, with the tree's mark in
    // its environment, and takes hold of it. A stop asked for before is carried out now.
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
    // for until nothing of it runs (a member that even SIGKILL does not end is given up,
    // with a warning, a few seconds later); a program that still runs is killed with all
    // it started and waited for alike; what a program that ended on its own left running
    // is left alone: it is no longer the tree's to signal. Later calls do nothing.
    void finish();

    class State;

private:
    QProcess *m_process;
    std::shared_ptr<State> m_state;
};

} // namespace Instora::Core
