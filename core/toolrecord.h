#pragma once

#include <QByteArray>
#include <QString>

namespace Instora::Core {

// What an installation's record keeps of one command-line tool it put into the user's
// local binary folder: its name and the SHA-256 of the bytes it put there, written as
// "<name>/<digest in hex>" (a tool name is one plain path component, so "/" never occurs
// in it). Records of earlier builds hold the name alone; their bytes are not known.
struct RecordedTool
{
    QString name;
    QByteArray digest; // hex; empty when the record does not say

    static RecordedTool fromEntry(const QString &entry);
    QString entry() const;
};

// The SHA-256 (hex) of the regular file at path, read without following a link and
// without blocking; empty when there is no regular file or it cannot be read (with the
// reason in *error, may be null).
QByteArray toolDigest(const QString &path, QString *error = nullptr);

// Whether the tool at path is still what the record says the installation put there (its
// bytes have that digest). A record without a digest proves nothing.
bool isRecordedTool(const QString &path, const RecordedTool &tool);

} // namespace Instora::Core
