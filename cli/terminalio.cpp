#include "cli/terminalio.h"

#include "cli/clilogging.h"

#include <QByteArray>

#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace Instora::OrvoCLI {

void writeOut(const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void writeOut(const char *bytes)
{
    std::fputs(bytes, stdout);
    std::fflush(stdout);
}

std::optional<QString> readInputLine(bool *overlong)
{
    if (overlong)
        *overlong = false;
    QByteArray line;
    bool any = false;
    for (;;) {
        if (line.size() >= MaxInputLineBytes) {
            qCWarning(lcCli) << "Invalid input: line too long.";
            if (overlong)
                *overlong = true;
            return std::nullopt;
        }
        char byte = 0;
        const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        any = true;
        if (byte == '\n')
            break;
        line += byte;
    }
    if (!any)
        return std::nullopt;
    if (line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}

} // namespace Instora::OrvoCLI
