#pragma once

#include <QString>

#include <optional>

namespace Instora::OrvoCLI {

// Standard output of the command line: menus, prompts and control sequences, written at
// once (flushed), so that they keep their order with the progress bars and with what the
// interruption handler writes straight to the descriptor.
void writeOut(const QString &text);
void writeOut(const char *bytes);

// The terminal's cursor control sequences.
inline constexpr char HideCursor[] = "\x1b[?25l";
inline constexpr char ShowCursor[] = "\x1b[?25h";

// Text from outside (a server, a payload, the user) as it may be shown on a terminal:
// every C0 and C1 control character but the tab is written as a visible escape ("\n",
// "\r", "\x1b", "\u009b"), so that it can neither move the cursor, recolour the
// terminal nor start a line that looks like one of ours. With `keepLineBreaks` a text
// meant to span lines (an agreement's text) keeps its line feeds, a carriage return
// before one included.
QString visibleText(const QString &text, bool keepLineBreaks = false);

// The longest line of input taken, in bytes (without the line end).
inline constexpr qsizetype MaxInputLineBytes = 64 * 1024;

// One line of standard input without its line end, decoded as UTF-8; a last line without
// a line end counts. Empty (no value) when the input has ended before any byte of a line.
// Reads the descriptor byte by byte, so nothing beyond the line is taken from the input
// and later readers see the rest. A line longer than MaxInputLineBytes is invalid input:
// endless input without a line end (a device, a runaway pipe) must neither grow memory
// nor keep the reader waiting, so reading stops there with the warning "Invalid input:
// line too long.", no value, and `overlong` (when given) set.
std::optional<QString> readInputLine(bool *overlong = nullptr);

} // namespace Instora::OrvoCLI
