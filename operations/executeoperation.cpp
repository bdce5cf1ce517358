#include "operations/executeoperation.h"

#include "core/logging.h"
#include "core/paths.h"
#include "core/processutils.h"
#include "core/programtree.h"
#include "operations/outputtail.h"
#include "operations/processprotocol.h"
#include "operations/qprocesswrapper.h"
#include "privilege/elevationscope.h"
#include "privilege/remoteclient.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QMutex>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <optional>

#include <sys/types.h>

namespace Instora::Operations {

using PrivilegeManager::ElevationScope;
using PrivilegeManager::RemoteClient;

namespace {

constexpr int ErrorTailLines = 5;
constexpr qsizetype ErrorTailChars = 2000;

// The last few non-empty lines of the end of a program's error output, at most
// ErrorTailChars.
QString lastLines(const OutputTail &output)
{
    QStringList lines = output.text().split(QLatin1Char('\n'));
    for (QString &line : lines)
        line = line.trimmed();
    lines.removeAll(QString());
    const QString tail = lines.mid(std::max<qsizetype>(0, lines.size() - ErrorTailLines)).join(QLatin1Char('\n'));
    return tail.size() > ErrorTailChars ? tail.right(ErrorTailChars) : tail;
}

const QRegularExpression &exitCodesExpression()
{
    static const QRegularExpression expression(QStringLiteral("^\\{((-?\\d+,)*-?\\d+)\\}$"));
    return expression;
}

// Takes out every element equal to the first one that holds the keyword (any case)
// and returns that element with every occurrence of the keyword removed.
std::optional<QString> takeKeywordValue(QStringList &list, const QString &keyword)
{
    for (const QString &element : std::as_const(list)) {
        if (!element.contains(keyword, Qt::CaseInsensitive))
            continue;
        const QString found = element;
        list.removeAll(found);
        return QString(found).remove(keyword, Qt::CaseInsensitive);
    }
    return std::nullopt;
}

// SIGKILL kills the program and what it started; any other signal stops them: SIGTERM,
// SIGKILL after the grace.
void signalProgram(Core::ProgramTree *program, int signal)
{
    if (signal == SIGKILL)
        program->kill();
    else
        program->terminate();
}

} // namespace

class ExecuteOperation::Private
{
public:
    struct ParsedArguments
    {
        QStringList commandAndArguments;
        QString workingDirectory;
        QList<int> allowedExitCodes;
    };

    explicit Private(ExecuteOperation *operation) : q(operation) {}

    static QString tr(const char *text)
    {
        return QCoreApplication::translate("ExecuteOperation", text);
    }

    ParsedArguments parseArguments(const QStringList &arguments);
    bool run(const QStringList &arguments);
    void readProcessOutput();
    void readStandardError();
    bool fail(const QString &message);

    ExecuteOperation *const q;
    QProcessWrapper *process = nullptr;
    // The program of the run in progress and what it started, while it runs in this
    // process: stops from other threads go to it. Null between runs and for a program in
    // the privileged server. Guarded by programLock.
    QMutex programLock;
    Core::ProgramTree *localProgram = nullptr;
    // A stop that came before the program was started, or for a program in the
    // privileged server: taken by the running thread (the connection to the server is
    // that thread's), between two slices of its wait.
    std::atomic<int> remoteSignal{0};
    bool showStandardError = false;
    QString customErrorMessage;
    QString exitFailureText;
    QString stopFailureText;
    // The ends of what the running program wrote, read as it comes: standard error, or
    // both channels when they are merged.
    OutputTail errorTail{ProcessProtocol::ErrorTailBytes};
    OutputTail mergedOutputTail{ProcessProtocol::ErrorTailBytes};
};

ExecuteOperation::Private::ParsedArguments
ExecuteOperation::Private::parseArguments(const QStringList &arguments)
{
    ParsedArguments parsed;
    QStringList list = arguments;

    if (const auto dir = takeKeywordValue(list, QStringLiteral("workingdirectory=")))
        parsed.workingDirectory = *dir;
    if (const auto message = takeKeywordValue(list, QStringLiteral("errormessage=")))
        customErrorMessage = *message;

    if (!list.isEmpty() && list.constLast() == QLatin1String("showStandardError")) {
        showStandardError = true;
        list.removeLast();
    }

    if (!list.isEmpty()) {
        const QRegularExpressionMatch match = exitCodesExpression().match(list.constFirst());
        if (match.hasMatch()) {
            const QStringList codes = match.captured(1).split(QLatin1Char(','));
            for (const QString &code : codes) {
                bool ok = false;
                const int value = code.toInt(&ok, 10);
                parsed.allowedExitCodes.append(ok ? value : 0);
            }
            list.removeFirst();
        } else {
            parsed.allowedExitCodes.append(0);
        }
    }

    parsed.commandAndArguments = list;
    return parsed;
}

bool ExecuteOperation::Private::fail(const QString &message)
{
    q->setError(UpdateOperation::OperationFailed);
    q->setErrorString(customErrorMessage.isEmpty() ? message : customErrorMessage);
    return false;
}

bool ExecuteOperation::Private::run(const QStringList &arguments)
{
    std::optional<ElevationScope> scope;
    if (q->requiresElevation())
        scope.emplace();

    exitFailureText.clear();
    stopFailureText.clear();
    errorTail.clear();
    mergedOutputTail.clear();
    ParsedArguments parsed = parseArguments(arguments);
    QStringList &command = parsed.commandAndArguments;
    if (command.isEmpty())
        return fail(tr("No executable specified."));

    const QString commandText = command.join(QLatin1Char(' '));
    // As the directive names it, for messages.
    const QString programName = command.constFirst();

    // Root follows no link on the paths it is given: it gets the program as it lay on the
    // disk when it was judged, before rights were asked, and what was not judged as the
    // system resolves it now.
    if (q->requiresElevation()) {
        if (!parsed.workingDirectory.isEmpty())
            parsed.workingDirectory = Core::resolvedPath(parsed.workingDirectory);
        QString &program = command.first();
        const QVariantMap judged = q->value(JudgedProgramsValue).toMap();
        if (judged.contains(program)) {
            program = judged.value(program).toString();
        } else if (program.contains(QLatin1Char('/'))) {
            if (!program.startsWith(QLatin1Char('/'))) {
                program.prepend((parsed.workingDirectory.isEmpty() ? QDir::currentPath() : parsed.workingDirectory)
                                + QLatin1Char('/'));
            }
            program = Core::resolvedPath(program);
        }
    }

    // A detached program too: none that asks for the rights runs without them.
    if (q->requiresElevation() && !RemoteClient::instance()->isElevationAvailable()) {
        return fail(tr("Cannot run \"%1\": elevated rights are required but no elevated session "
                       "is available.")
                        .arg(commandText));
    }

    if (command.size() >= 2 && command.constLast() == QLatin1String("&")) {
        command.removeLast();
        const QString program = command.takeFirst();
        if (QProcessWrapper::startDetached(program, command, QString()))
            return true;
        return fail(tr("Cannot start detached: \"%1\"").arg(commandText));
    }

    delete process;
    process = new QProcessWrapper;

    if (!parsed.workingDirectory.isEmpty()) {
        process->setWorkingDirectory(parsed.workingDirectory);
        qCDebug(lcService) << "ExecuteOperation setWorkingDirectory:" << parsed.workingDirectory;
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (q->requiresElevation())
        environment = elevatedProcessEnvironment(environment);
    process->setProcessEnvironment(environment);

    if (showStandardError)
        process->setProcessChannelMode(QProcess::MergedChannels);

    connect(q, &ExecuteOperation::cancelProcess, process, &QProcessWrapper::terminate);
    QEventLoop loop;
    const bool onMainThread = QCoreApplication::instance()
        && QThread::currentThread() == QCoreApplication::instance()->thread();
    if (onMainThread)
        connect(process, &QProcessWrapper::finished, &loop, &QEventLoop::quit);
    connect(process, &QProcessWrapper::readyRead, q, &ExecuteOperation::readProcessOutput,
            Qt::DirectConnection);
    // Also during a wait on this thread: the program's error output never piles up.
    connect(process, &QProcessWrapper::readyReadStandardError, q, [this] { readStandardError(); },
            Qt::DirectConnection);

    const QString program = command.constFirst();
    const QStringList programArguments = command.mid(1);
    process->setStopSignalSource(&remoteSignal);
    process->start(program, programArguments, QIODevice::ReadWrite);
    {
        QMutexLocker lock(&programLock);
        localProgram = process->localProgram();
        // A stop that came before the program was there is not lost.
        if (localProgram) {
            if (const int signal = remoteSignal.exchange(0))
                signalProgram(localProgram, signal);
        }
    }
    qCDebug(lcService) << program << "started, arguments:" << programArguments.join(QLatin1Char(' '));

    bool success = true;
    const bool waited = onMainThread ? process->waitForStarted(30000) : process->waitForFinished(-1);
    if (!waited && process->isConnectionLost())
        success = fail(tr("The connection to the privileged server was lost while running \"%1\"").arg(commandText));
    else if (!waited)
        success = fail(tr("Cannot start: \"%1\": %2").arg(commandText, process->errorString()));

    if (onMainThread) {
        if (process->state() != QProcess::NotRunning)
            loop.exec();
        readProcessOutput();
    }

    q->setValue(QStringLiteral("ExitCode"), process->exitCode());

    if (waited) {
        // What is left of it (a program in the privileged server: the end the server kept).
        // Merged into standard output, standard error has nothing left to read.
        if (!showStandardError)
            readStandardError();
        // The whole kept end goes to the log file as one line, its control characters
        // and line breaks made visible; the terminal gets the last lines of a failed
        // program with its failure.
        if (!errorTail.isEmpty()) {
            QString text = Core::bytesForLog(errorTail.bytes());
            if (errorTail.droppedBytes() > 0)
                text.prepend(QStringLiteral("[%1 earlier bytes of standard error left out] ").arg(errorTail.droppedBytes()));
            qCWarning(lcProgramOutput).noquote() << text;
        }
        if (process->exitStatus() == QProcess::CrashExit) {
            success = fail(tr("Program crashed: \"%1\"").arg(commandText));
        } else if (!parsed.allowedExitCodes.contains(process->exitCode())) {
            exitFailureText = tr("%1 ended with exit code %2")
                                  .arg(programName, QString::number(process->exitCode()));
            // Merged, the error output came with the standard output.
            const QString tail = lastLines(showStandardError ? mergedOutputTail : errorTail);
            if (!tail.isEmpty())
                exitFailureText += QLatin1Char('\n') + tail;
            success = fail(tr("Execution failed (Unexpected exit code: %1): \"%2\"")
                               .arg(process->exitCode())
                               .arg(commandText));
        }
    }

    if (process->state() != QProcess::NotRunning) {
        qCWarning(lcService) << "Process still running after waitForFinished; sending kill";
        process->kill();
        if (!process->waitForFinished(5000) && success)
            success = fail(tr("Cannot stop process: \"%1\"").arg(commandText));
    }

    // A stopped program is waited for until nothing of it runs; what the stop could not
    // end fails the run whatever else it says: nobody is told "stopped" while it runs.
    if (Core::ProgramTree *tree = process->localProgram(); tree && process->state() == QProcess::NotRunning) {
        tree->finish();
        stopFailureText = tree->stopFailure();
        if (!stopFailureText.isEmpty()) {
            q->setError(UpdateOperation::OperationFailed);
            q->setErrorString(stopFailureText);
            success = false;
        }
    }

    {
        // From here on nothing of this run is signalled from outside.
        QMutexLocker lock(&programLock);
        localProgram = nullptr;
        remoteSignal.store(0);
    }
    delete process;
    process = nullptr;
    return success;
}

void ExecuteOperation::Private::readProcessOutput()
{
    if (!process)
        return;
    if (QThread::currentThread() != process->thread()) {
        qCDebug(lcService) << Q_FUNC_INFO << "can only be called from the same thread as the process.";
        return;
    }
    const QByteArray output = process->readAll();
    if (output.isEmpty())
        return;
    if (showStandardError)
        mergedOutputTail.append(output);
    if (q->error() == UpdateOperation::OperationFailed)
        qCWarning(lcProgramOutput) << output;
    else
        qCDebug(lcProgramOutput) << output;
    emit q->outputTextChanged(QString::fromLocal8Bit(output));
}

void ExecuteOperation::Private::readStandardError()
{
    if (process && QThread::currentThread() == process->thread())
        errorTail.append(process->readAllStandardError());
}

ExecuteOperation::ExecuteOperation()
    : d(new Private(this))
{
    setName(QStringLiteral("Execute"));
}

ExecuteOperation::~ExecuteOperation()
{
    delete d->process;
    delete d;
}

void ExecuteOperation::backup()
{
}

bool ExecuteOperation::performOperation()
{
    if (!checkArgumentCount(1, std::numeric_limits<int>::max(), QString()))
        return false;
    const QStringList args = arguments();
    const qsizetype undo = args.indexOf(QStringLiteral("UNDOEXECUTE"));
    return d->run(undo < 0 ? args : args.mid(0, undo));
}

bool ExecuteOperation::undoOperation()
{
    const QStringList args = arguments();
    const qsizetype undo = args.indexOf(QStringLiteral("UNDOEXECUTE"));
    if (undo < 0 || undo + 1 >= args.size())
        return true;
    return d->run(args.mid(undo + 1));
}

bool ExecuteOperation::testOperation()
{
    return true;
}

void ExecuteOperation::signalRunningProgram(int signal)
{
    QMutexLocker lock(&d->programLock);
    if (d->localProgram)
        signalProgram(d->localProgram, signal);
    else
        d->remoteSignal.store(signal);
}

QString ExecuteOperation::exitFailureText() const
{
    return d->exitFailureText;
}

QString ExecuteOperation::stopFailureText() const
{
    return d->stopFailureText;
}

void ExecuteOperation::cancelOperation()
{
    emit cancelProcess();
}

void ExecuteOperation::readProcessOutput()
{
    d->readProcessOutput();
}

QProcessEnvironment elevatedProcessEnvironment(const QProcessEnvironment &environment)
{
    QProcessEnvironment result = environment;
    const QStringList keys = result.keys();
    for (const QString &key : keys) {
        if (key.startsWith(QLatin1String("DYLD_")) || key.startsWith(QLatin1String("LD_")))
            result.remove(key);
    }
    result.insert(QStringLiteral("PATH"), elevatedProgramSearchPath().join(QLatin1Char(':')));
    return result;
}

QStringList elevatedProgramSearchPath()
{
    return {QStringLiteral("/usr/bin"), QStringLiteral("/bin"), QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")};
}

} // namespace Instora::Operations
