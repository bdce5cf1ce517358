#include "programrun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

namespace Instora::Test {

QProcessEnvironment programEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    environment.remove(QStringLiteral("TAV_CONSOLE_LOGGING"));
    return environment;
}

ProgramRun runProgram(const QString &program, const QStringList &args,
                      const QProcessEnvironment &environment, int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, args);
    ProgramRun run;
    if (!process.waitForFinished(timeoutMs)) {
        run.timedOut = true;
        process.kill();
        process.waitForFinished(5000);
    }
    run.crashed = process.exitStatus() != QProcess::NormalExit;
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

QByteArray onlyCliMessage(const QByteArray &err, const char *level)
{
    const QRegularExpression prefix(
        QStringLiteral(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[%1\] \[orvo\.installer\.cli\] )")
            .arg(QLatin1String(level)));
    const QString text = QString::fromUtf8(err);
    const QRegularExpressionMatch match = prefix.match(text);
    if (!match.hasMatch() || !text.endsWith(QLatin1Char('\n')))
        return QByteArray();
    const QString message = text.mid(match.capturedLength()).chopped(1);
    // A second log line would start with its own prefix.
    if (message.contains(QRegularExpression(QStringLiteral(R"(\n\[\d{4}-\d\d-\d\d )"))))
        return QByteArray();
    return message.toUtf8();
}

bool copyProgram(const QString &source, const QString &target)
{
    QFile::remove(target);
    return QDir().mkpath(QFileInfo(target).absolutePath()) && QFile::copy(source, target)
        && QFile::setPermissions(target, QFile::permissions(target) | QFile::ExeOwner);
}

} // namespace Instora::Test
