#include "core/pathintegration.h"

#include "core/fileutils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace Instora::Core {

namespace {

// The start-up files that get the block. Bash reads only the first of .bash_profile,
// .bash_login and .profile for a login shell, so .profile is used only while there is
// no .bash_profile that would hide it.
QStringList candidateProfiles()
{
    const QString home = QDir::homePath() + QLatin1Char('/');
    const QString bashProfile = home + QStringLiteral(".bash_profile");
    return {home + QStringLiteral(".zprofile"),
            QFileInfo::exists(bashProfile) ? bashProfile : home + QStringLiteral(".profile"),
            home + QStringLiteral(".bashrc"), home + QStringLiteral(".zshrc")};
}

// Removal looks at both bash login files: a .bash_profile created after the block went
// into .profile must not leave that block behind. Missing files are skipped anyway.
QStringList profilesForRemoval()
{
    const QString home = QDir::homePath() + QLatin1Char('/');
    return {home + QStringLiteral(".zprofile"), home + QStringLiteral(".bash_profile"),
            home + QStringLiteral(".profile"), home + QStringLiteral(".bashrc"),
            home + QStringLiteral(".zshrc")};
}

// The folder goes inside a double-quoted shell string, where \ " $ and ` keep a special
// meaning; unescaped, a folder name could run commands in every new shell.
QString escapedForDoubleQuotes(const QString &text)
{
    QString result;
    result.reserve(text.size() + 8);
    for (const QChar ch : text) {
        if (ch == QLatin1Char('\\') || ch == QLatin1Char('"') || ch == QLatin1Char('$')
            || ch == QLatin1Char('`')) {
            result += QLatin1Char('\\');
        }
        result += ch;
    }
    return result;
}

QByteArray blockFor(const QString &directory)
{
    const QString block = QLatin1Char('\n') + scMarkerBegin + QLatin1Char('\n')
        + QStringLiteral("export PATH=\"%1:$PATH\"").arg(escapedForDoubleQuotes(directory))
        + QLatin1Char('\n') + scMarkerEnd + QLatin1Char('\n');
    return block.toUtf8();
}

// Qt opens no folder as a file but leaves its error text unset in that case.
QString fileErrorText(const QFileDevice &file)
{
    if (QFileInfo(file.fileName()).isDir())
        return qt_error_string(EISDIR);
    return file.errorString();
}

// QFile reports a short write without an error text; writing the rest again fails at
// once and leaves the reason in errorString().
bool writeAll(QFile &file, const QByteArray &data)
{
    qint64 written = 0;
    while (written < data.size()) {
        const qint64 n = file.write(data.constData() + written, data.size() - written);
        if (n <= 0)
            return false;
        written += n;
    }
    return true;
}

// A rewrite as root (an elevated removal) must not hand the user's profile to root.
void keepOwner(const QSaveFile &file, const QString &path)
{
    struct stat st;
    if (file.handle() < 0 || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return;
    if (st.st_uid == ::geteuid() && st.st_gid == ::getegid())
        return;
    if (::fchown(file.handle(), st.st_uid, st.st_gid) != 0) {
        // Only root may give a file away; anyone else keeps it as their own.
    }
}

// A failure at any point leaves the old content whole. The replace writes through a
// symlink to its target (the link stays) and gives the new file the old one's
// permissions.
bool replaceContent(const QString &path, const QByteArray &content, QString *reason)
{
    return replaceFileContent(path, content, reason, [&path](QSaveFile &file) {
        keepOwner(file, path);
        return true;
    });
}

} // namespace

bool addDirectoryToPath(const QString &directory, QString *error, bool *changed)
{
    return addDirectoryToPath(directory, candidateProfiles(), error, changed);
}

bool addDirectoryToPath(const QString &directory, const QStringList &profiles, QString *error,
                        bool *changed)
{
    if (changed)
        *changed = false;
    // A line break would let a later removal stop at marker text inside the folder name
    // and leave an unterminated quote behind.
    if (directory.contains(QLatin1Char('\n'))) {
        if (error)
            *error = QStringLiteral(
                         "Cannot add '%1' to PATH: the folder name contains a line break")
                         .arg(directory);
        return false;
    }

    const QByteArray marker = scMarkerBegin.toUtf8();
    const QByteArray block = blockFor(directory);
    bool ok = true;
    const auto fail = [&](const QString &message) {
        ok = false;
        if (error)
            *error = message;
    };

    for (const QString &profile : profiles) {
        {
            QFile in(profile);
            if (in.open(QIODevice::ReadOnly | QIODevice::Text) && in.readAll().contains(marker))
                continue;
        }

        // Unbuffered, so a failed write is seen at once and nothing is left in a buffer
        // that would block cutting the file back.
        QFile out(profile);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text
                      | QIODevice::Unbuffered)) {
            fail(QStringLiteral("Cannot open '%1': %2").arg(profile, fileErrorText(out)));
            continue;
        }
        const qint64 sizeBefore = out.size();
        if (!writeAll(out, block)) {
            const QString reason = out.errorString();
            // Half a block may end inside the quoted export line and break every new
            // shell; cut the file back to what it was.
            out.resize(sizeBefore);
            fail(QStringLiteral("Cannot write '%1': %2").arg(profile, reason));
            continue;
        }
        out.close();
        if (changed)
            *changed = true;
    }
    return ok;
}

bool removeDirectoryFromPath(const QString &directory, QString *error)
{
    return removeDirectoryFromPath(directory, profilesForRemoval(), error);
}

bool removeDirectoryFromPath(const QString &directory, const QStringList &profiles,
                             QString *error)
{
    Q_UNUSED(directory);
    static const QRegularExpression blockPattern(
        QLatin1Char('\n') + QRegularExpression::escape(scMarkerBegin) + QStringLiteral(".*?")
            + QRegularExpression::escape(scMarkerEnd) + QLatin1Char('\n'),
        QRegularExpression::DotMatchesEverythingOption);

    const QByteArray marker = scMarkerBegin.toUtf8();
    bool ok = true;
    const auto fail = [&](const QString &message) {
        ok = false;
        if (error)
            *error = message;
    };

    for (const QString &profile : profiles) {
        if (!QFileInfo::exists(profile))
            continue;

        QFile in(profile);
        if (!in.open(QIODevice::ReadOnly | QIODevice::Text)) {
            fail(QStringLiteral("Cannot read '%1': %2").arg(profile, fileErrorText(in)));
            continue;
        }
        const QByteArray original = in.readAll();
        if (in.error() != QFileDevice::NoError) {
            fail(QStringLiteral("Cannot read '%1': %2").arg(profile, in.errorString()));
            continue;
        }
        in.close();
        if (!original.contains(marker))
            continue;

        // Latin-1 maps every byte to one character and back, so bytes that are not valid
        // UTF-8 come back unchanged; the markers are plain ASCII.
        QString text = QString::fromLatin1(original);
        text.remove(blockPattern);
        const QByteArray updated = text.toLatin1();
        if (updated == original)
            continue; // only blocks that are not matched (no line feed around them)

        QString reason;
        if (!replaceContent(profile, updated, &reason))
            fail(QStringLiteral("Cannot write '%1': %2").arg(profile, reason));
    }
    return ok;
}

} // namespace Instora::Core
