/*
 * Moves text between the program and its terminal. Output is flushed with each write, and input is
 * read straight from the descriptor, past the buffer of stdin. visibleText writes nothing itself:
 * a caller passes foreign text through it before printing.
 */
#include "cli/terminalio.h"

#include "cli/clilogging.h"
#include "cli/interruption_p.h"

#include <QByteArray>

#include <algorithm>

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

QString visibleText(const QString &text, bool keepLineBreaks)
{
    const auto isControl = [](char16_t c) { return c < 0x20 || (c >= 0x80 && c <= 0x9f); };
    if (std::none_of(text.cbegin(), text.cend(),
                     [&isControl](QChar c) { return isControl(c.unicode()) && c != QLatin1Char('\t'); }))
        return text;
    QString visible;
    visible.reserve(text.size() + 16);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == u'\t' || !isControl(c)) {
            visible += QChar(c);
        } else if (keepLineBreaks && (c == u'\n' || (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n')))) {
            // Of a pair \r\n only the \n is kept: "a\r\nb" becomes "a\nb". A lone \r does not come
            // here but is escaped below, since it would send the cursor back to the line's start.
            if (c == u'\n')
                visible += QLatin1Char('\n');
        } else if (c == u'\n') {
            visible += QStringLiteral("\\n");
        } else if (c == u'\r') {
            visible += QStringLiteral("\\r");
        } else if (c < 0x20) {
            visible += QStringLiteral("\\x") + QString::number(c, 16).rightJustified(2, QLatin1Char('0'));
        } else {
            visible += QStringLiteral("\\u") + QString::number(c, 16).rightJustified(4, QLatin1Char('0'));
        }
    }
    return visible;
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
        // An interruption ends the wait for the line; the caller acts on it.
        if (interruptionPending())
            return std::nullopt;
        char byte = 0;
        const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
        // A signal that breaks off the read leads back to the check above, which decides whether
        // to stop or read on.
        if (got < 0 && errno == EINTR)
            continue;
        // A read error is taken like the end of the input: bytes already read still count as a
        // last line.
        if (got <= 0)
            break;
        any = true;
        if (byte == '\n')
            break;
        line += byte;
    }
    // An empty line has set this flag through its \n and returns an empty string, which a caller
    // can tell from ended input.
    if (!any)
        return std::nullopt;
    if (line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}

} // namespace Instora::OrvoCLI
