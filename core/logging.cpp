#include "core/logging.h"

#include "core/regularfile.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace Instora {

Q_LOGGING_CATEGORY(lcPackageFormat, "orvo.installer.packageformat")
Q_LOGGING_CATEGORY(lcPackageStorage, "orvo.installer.packagestorage")
Q_LOGGING_CATEGORY(lcCore, "orvo.installer.core")
Q_LOGGING_CATEGORY(lcService, "orvo.installer.service")
Q_LOGGING_CATEGORY(lcServiceHttp, "orvo.installer.service.http")
Q_LOGGING_CATEGORY(lcServiceIPC, "orvo.installer.service.ipc")

namespace Core {

namespace {

LoggingTargets s_targets = LoggingTarget::Console | LoggingTarget::File;
QFile s_logFile;
QMutex s_mutex;

const char *levelWord(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "DEBUG";
    case QtInfoMsg:
        return "INFO";
    case QtWarningMsg:
        return "WARN";
    case QtCriticalMsg:
        return "CRIT";
    case QtFatalMsg:
        return "FATAL";
    }
    return "";
}

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QByteArray line;
    line.reserve(256);
    line += '[';
    line += QDateTime::currentDateTime()
                .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
                .toUtf8();
    line += "] [";
    line += levelWord(type);
    line += "] [";
    line += (context.category && *context.category) ? context.category : "default";
    line += "] ";
    line += message.toUtf8();
    line += '\n';

    const bool fatal = type == QtFatalMsg;
    QMutexLocker lock(&s_mutex);
    if (s_targets.testFlag(LoggingTarget::File) && s_logFile.isOpen()) {
        // Buffered on purpose: only a fatal message, which ends the process before
        // the file can be closed, pushes its line (and those before it) to disk.
        s_logFile.write(line);
        if (fatal)
            s_logFile.flush();
    }
    if (s_targets.testFlag(LoggingTarget::Console)) {
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        if (fatal)
            std::fflush(stderr);
    }
    if (fatal)
        std::abort();
}

} // namespace

void setupLogging(LoggingTargets targets, const QString &fileName)
{
    QString path;
    if (targets.testFlag(LoggingTarget::File)) {
        const QString folder
            = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
        if (!folder.isEmpty() && QDir().mkpath(folder))
            path = folder + QLatin1Char('/') + fileName;
    }

    {
        QMutexLocker lock(&s_mutex);
        s_targets = targets;
        if (s_logFile.isOpen())
            s_logFile.close();
        if (targets.testFlag(LoggingTarget::File)) {
            // Without a log file the other target still works; nothing is reported.
            bool opened = false;
            if (!path.isEmpty()) {
                // A name a user can change: a FIFO or a device in the log's place must not
                // hang or flood every command at its start; only a regular file is used.
                const int fd = openRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
                if (fd >= 0) {
                    opened = s_logFile.open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle);
                    if (!opened)
                        ::close(fd);
                }
            }
            if (!opened)
                s_targets.setFlag(LoggingTarget::File, false);
        }
    }

    qInstallMessageHandler(messageHandler);
}

void setupLoggingFromArgs(const QStringList &arguments, const QString &fileName)
{
    LoggingTargets targets;
    if (!arguments.contains(QLatin1String("--no-console-log"))
        || qEnvironmentVariableIsSet("TAV_CONSOLE_LOGGING")) {
        targets |= LoggingTarget::Console;
    }
    if (!arguments.contains(QLatin1String("--no-file-log")))
        targets |= LoggingTarget::File;
    setupLogging(targets, fileName);
}

QString builtInLoggingRules()
{
    return QStringLiteral("*.debug=false\n"
                          "orvo.installer.*=false\n"
                          "orvo.installer.*.warning=true\n"
                          "orvo.installer.*.critical=true\n"
                          "orvo.installer.cli=true\n"
                          "orvo.installer.cli.debug=false\n"
                          "orvo.installer.wizard=true\n"
                          "orvo.installer.wizard.debug=false\n"
                          "qt.networkauth.*.warning=false\n"
                          "orvo.mercle.*.info=false");
}

void installFilterRules()
{
    QLoggingCategory::setFilterRules(builtInLoggingRules());
}

} // namespace Core
} // namespace Instora
