#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace Instora::Core {

// INI text in the format QSettings reads and writes, handled as bytes: the kept settings
// file itself is read and written by the rules of every kept file (openRegularFile,
// readKeptFile, replaceFileContent), never by QSettings, which would open it, and a lock
// file beside it, by name and with a blocking open, and could leave a file behind that
// no reader accepts. QSettings does the parsing on a copy of its own in a private folder
// of the temporary folder, and the formatting of anything but plain text values, which
// are written here in its own form.

// The values of an INI text by settings key ("section/key" inside a section). Nothing,
// with the reason in *error (may be null), when QSettings cannot parse the text (then
// *unparsable, when given, is set) or the copy cannot be made.
std::optional<QVariantMap> parseIniText(const QByteArray &text, QString *error = nullptr, bool *unparsable = nullptr);

// The INI text of `values`. Nothing, with the reason in *error, when it cannot be made.
std::optional<QByteArray> formatIniText(const QVariantMap &values, QString *error = nullptr);

} // namespace Instora::Core
