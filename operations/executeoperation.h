#pragma once

#include "operations/updateoperation.h"

#include <QObject>
#include <QProcessEnvironment>

namespace Instora::Operations {

// "Execute": runs a program, waits for it and checks its exit code against the
// accepted ones; an optional second program after "UNDOEXECUTE" runs on undo.
//
// Arguments of each part, option words anywhere unless said otherwise:
//   "{c1,c2,...}"         first element: the accepted exit codes (default 0)
//   "workingdirectory=D"  the working folder (keyword in any case)
//   "errormessage=T"      the text of every failure of this operation
//   "showStandardError"   last element: standard error joins standard output
//   program args... "&"   last element: start detached, do not wait
class ExecuteOperation : public QObject, public UpdateOperation
{
    Q_OBJECT
    Q_INTERFACES(Instora::Operations::UpdateOperation)

public:
    ExecuteOperation();
    ~ExecuteOperation() override;

    void backup() override;
    bool performOperation() override;
    bool undoOperation() override;
    bool testOperation() override;

    class Private;

    // Stops the program the operation runs, with everything it started: SIGKILL kills all
    // of it at once, any other signal asks it to end with SIGTERM and kills what is left
    // after the grace. Safe from any thread (the running thread is blocked in its wait,
    // so a queued cancel would never reach it). A stop before the program runs is carried
    // out once it does; one after its run has ended reaches nothing, the ids it had may
    // be a stranger's by then. A program that runs in the privileged server is stopped
    // there by the running thread's wait, within one of its slices.
    void signalRunningProgram(int signal);

    // After a run that failed because the program ended with a code it may not end
    // with: "<program> ended with exit code N", then the last lines of its standard
    // error, for people rather than logs. Empty after any other outcome.
    QString exitFailureText() const;
    // After a run whose stop could not end everything the program started: how many
    // processes of it may still run, as a sentence (also the operation's error). Empty
    // after any other outcome.
    QString stopFailureText() const;

public Q_SLOTS:
    void cancelOperation();
    void readProcessOutput();

Q_SIGNALS:
    void cancelProcess();
    void outputTextChanged(const QString &text);

private:
    Private *const d;
};

// The environment of programs that run with administrator rights: no DYLD_* or LD_*
// variables, and a fixed system PATH.
QProcessEnvironment elevatedProcessEnvironment(const QProcessEnvironment &environment);
// That PATH's folders, in order: where a program named without a folder is found when
// it runs with administrator rights.
QStringList elevatedProgramSearchPath();
// The operation value (a map from the program as the operation names it, its variables
// replaced, to its path as it lay on the disk when it was judged) by which an operation
// that runs with administrator rights starts exactly what was judged before rights were
// asked: root follows no link on its way to it.
inline const QString JudgedProgramsValue = QStringLiteral("judgedPrograms");

} // namespace Instora::Operations
