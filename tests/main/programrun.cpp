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
                      const QProcessEnvironment &environment, int timeoutMs, const QByteArray &input)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, args);
    process.write(input);
    process.closeWriteChannel();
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

QStringList cliMessages(const QByteArray &err)
{
    static const QRegularExpression prefix(
        QStringLiteral(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(\w+)\] \[([^\]]+)\] )"),
        QRegularExpression::MultilineOption);
    const QString text = QString::fromUtf8(err);
    QList<QRegularExpressionMatch> matches;
    QRegularExpressionMatchIterator it = prefix.globalMatch(text);
    while (it.hasNext())
        matches.append(it.next());
    QStringList messages;
    for (int i = 0; i < matches.size(); ++i) {
        if (matches.at(i).captured(2) != QLatin1String("orvo.installer.cli"))
            continue;
        const qsizetype begin = matches.at(i).capturedEnd();
        const qsizetype end = i + 1 < matches.size() ? matches.at(i + 1).capturedStart() : text.size();
        QString message = text.mid(begin, end - begin);
        if (message.endsWith(QLatin1Char('\n')))
            message.chop(1);
        messages.append(matches.at(i).captured(1) + QLatin1Char(' ') + message);
    }
    return messages;
}

bool copyProgram(const QString &source, const QString &target)
{
    QFile::remove(target);
    return QDir().mkpath(QFileInfo(target).absolutePath()) && QFile::copy(source, target)
        && QFile::setPermissions(target, QFile::permissions(target) | QFile::ExeOwner);
}

} // namespace Instora::Test
