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

// One line of standard input without its line end, decoded as UTF-8; a last line without
// a line end counts. Empty (no value) when the input has ended before any byte of a line.
// Reads the descriptor byte by byte, so nothing beyond the line is taken from the input
// and later readers see the rest.
std::optional<QString> readInputLine();

} // namespace Instora::OrvoCLI
