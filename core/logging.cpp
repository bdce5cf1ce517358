/*
 * Sends Qt's log messages to standard error and to a log file, and sets which categories get
 * through. setupLogging opens the file and installs messageHandler, which from then on formats
 * each message it is given and writes it to the active targets. The targets and the file are
 * shared between threads and are touched only under s_mutex. The filter rules are set separately
 * by installFilterRules. Foreign bytes have to go through bytesForLog before they are logged,
 * since the handler itself escapes nothing.
 */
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
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace Instora {

namespace {
// Shared by the category and by the comparison in messageHandler; if the two differed, program
// output would reach the console.
constexpr char ProgramOutputCategory[] = "orvo.installer.service.output";
} // namespace

Q_LOGGING_CATEGORY(lcPackageFormat, "orvo.installer.packageformat")
Q_LOGGING_CATEGORY(lcPackageStorage, "orvo.installer.packagestorage")
Q_LOGGING_CATEGORY(lcCore, "orvo.installer.core")
Q_LOGGING_CATEGORY(lcService, "orvo.installer.service")
Q_LOGGING_CATEGORY(lcServiceHttp, "orvo.installer.service.http")
Q_LOGGING_CATEGORY(lcServiceIPC, "orvo.installer.service.ipc")
Q_LOGGING_CATEGORY(lcProgramOutput, ProgramOutputCategory)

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
    // The line is put together before the lock is taken and then written in one piece, so threads
    // wait only for the writes and their lines do not mix.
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
    const bool fileOnly = context.category && std::strcmp(context.category, ProgramOutputCategory) == 0;
    QMutexLocker lock(&s_mutex);
    if (s_targets.testFlag(LoggingTarget::File) && s_logFile.isOpen()) {
        // Buffered on purpose: only a fatal message, which ends the process before
        // the file can be closed, pushes its line (and those before it) to disk.
        s_logFile.write(line);
        if (fatal)
            s_logFile.flush();
    }
    if (s_targets.testFlag(LoggingTarget::Console) && !fileOnly) {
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
        // The folder depends on the application and organization names, so these must be set
        // before this call.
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
                    // AutoCloseHandle passes the descriptor to s_logFile, which closes it later.
                    // After a failed open it still belongs to this function and is closed here.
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
    // The variable wins over the argument, and being set is enough, even to an empty value.
    if (!arguments.contains(QLatin1String("--no-console-log"))
        || qEnvironmentVariableIsSet("TAV_CONSOLE_LOGGING")) {
        targets |= LoggingTarget::Console;
    }
    if (!arguments.contains(QLatin1String("--no-file-log")))
        targets |= LoggingTarget::File;
    setupLogging(targets, fileName);
}

QString bytesForLog(const QByteArray &bytes, qsizetype limit, bool withLength)
{
    // The cut counts bytes and may split a character. With limit 1 the two bytes c3 a9 leave c3,
    // which lacks its second byte, so the result is \xc3... (2 bytes).
    const QByteArray prefix = limit < 0 ? bytes : bytes.left(limit);
    QString text;
    text.reserve(prefix.size() + 16);
    auto escape = [&text](uchar byte) {
        text += QStringLiteral("\\x%1").arg(uint(byte), 2, 16, QLatin1Char('0'));
    };
    qsizetype i = 0;
    while (i < prefix.size()) {
        const uchar lead = uchar(prefix.at(i));
        if (lead < 0x80) {
            if (lead < 0x20 || lead == 0x7f || lead == '\\')
                escape(lead);
            else
                text += QLatin1Char(char(lead));
            ++i;
            continue;
        }
        // The length of a well-formed UTF-8 sequence starting here, or 0.
        int length = 0;
        // c0 and c1 could start only overlong forms, and f5 and up only values past U+10FFFF; like
        // a stray continuation byte (80 to bf) they keep length 0 and are escaped.
        if (lead >= 0xc2 && lead <= 0xdf)
            length = 2;
        else if (lead >= 0xe0 && lead <= 0xef)
            length = 3;
        else if (lead >= 0xf0 && lead <= 0xf4)
            length = 4;
        bool wellFormed = length > 0 && i + length <= prefix.size();
        for (int k = 1; wellFormed && k < length; ++k)
            wellFormed = (uchar(prefix.at(i + k)) & 0xc0) == 0x80;
        QString decoded;
        if (wellFormed) {
            // A genuine U+FFFD in the input (ef bf bd) cannot be told from a failed decode, so it
            // too comes out as \xef\xbf\xbd.
            decoded = QString::fromUtf8(prefix.constData() + i, length);
            // Overlong forms and surrogates decode to the replacement character.
            wellFormed = !decoded.isEmpty() && decoded.at(0) != QChar::ReplacementCharacter;
        }
        if (!wellFormed) {
            // Just one byte is skipped, so that text after a broken sequence survives: c3 41 gives
            // \xc3 and then A.
            escape(lead);
            ++i;
            continue;
        }
        // Controls, line breaks and direction marks beyond ASCII are shown as bytes too.
        const QChar::Category category = QChar::category(decoded.toUcs4().value(0));
        if (category == QChar::Other_Control || category == QChar::Other_Format
            || category == QChar::Separator_Line || category == QChar::Separator_Paragraph) {
            // For example U+202E, which reverses the text after it, appears as \xe2\x80\xae.
            for (int k = 0; k < length; ++k)
                escape(uchar(prefix.at(i + k)));
        } else {
            text += decoded;
        }
        i += length;
    }
    const bool cut = bytes.size() > prefix.size();
    if (cut)
        text += QStringLiteral("...");
    if (withLength || cut)
        text += QStringLiteral(" (%1 bytes)").arg(bytes.size());
    return text;
}

QString builtInLoggingRules()
{
    // Later lines override earlier ones, so their order matters. For orvo.installer.core the
    // second line turns its levels off and the next two bring warnings and critical lines back;
    // for orvo.installer.cli the fifth turns them all on and the sixth takes debug out again.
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
