#include "core/pathintegration.h"

#include "core/fileutils.h"
#include "core/regularfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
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

// A shell start-up file is a few kilobytes; more is no profile the product changes.
constexpr qint64 MaxProfileBytes = 1024 * 1024;

QString systemText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// Whether something is at path (through links: a link whose target is missing is no
// profile yet, and writing through it makes one).
bool profileExists(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

// Appends the block to the profile; a write that fails cuts the file back to what it was,
// since half a block may end inside the quoted export line and break every new shell.
bool appendBlock(const QString &profile, const QByteArray &block, QString *error)
{
    QString reason;
    const int fd = openRegularFile(profile, O_WRONLY | O_APPEND | O_CREAT, 0666, &reason);
    if (fd < 0) {
        *error = QStringLiteral("Cannot open '%1': %2").arg(profile, reason);
        return false;
    }
    const UniqueFd closer(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        *error = QStringLiteral("Cannot open '%1': %2").arg(profile, systemText(errno));
        return false;
    }
    qsizetype written = 0;
    while (written < block.size()) {
        const ssize_t n = ::write(fd, block.constData() + written, size_t(block.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int code = n == 0 ? ENOSPC : errno;
            if (::ftruncate(fd, st.st_size) != 0) {
                // Nothing more can be done: the reason of the write is what is said.
            }
            *error = QStringLiteral("Cannot write '%1': %2").arg(profile, systemText(code));
            return false;
        }
        written += n;
    }
    return true;
}

// A rewrite as root (an elevated removal) must not hand the user's profile to root.
bool keepOwner(int fd, const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return true;
    if (st.st_uid == ::geteuid() && st.st_gid == ::getegid())
        return true;
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Only root may give a file away; anyone else keeps it as their own.
    }
    return true;
}

// A failure at any point leaves the old content whole. The replace writes through a
// symlink to its target (the link stays) and gives the new file the old one's
// permissions.
bool replaceContent(const QString &path, const QByteArray &content, QString *reason)
{
    return replaceFileContent(path, content, reason, [&path](int fd) { return keepOwner(fd, path); });
}

// The text without the blocks that pattern matches. A block went in after a line feed of
// its own: when the user's last line had none and text was appended after the block,
// taking that line feed out too would join two lines, so it stays.
QString withoutBlocks(const QString &text, const QRegularExpression &pattern)
{
    QString result;
    result.reserve(text.size());
    qsizetype from = 0;
    for (QRegularExpressionMatchIterator it = pattern.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        result += QStringView(text).mid(from, match.capturedStart() - from);
        from = match.capturedEnd();
        const bool textFollows = from < text.size();
        if (textFollows && !result.isEmpty() && !result.endsWith(QLatin1Char('\n')))
            result += match.captured(1);
    }
    result += QStringView(text).mid(from);
    return result;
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
        // Read as bytes, within a cap, only when it is a regular file: a FIFO or a link to
        // a device in its place neither hangs the program nor floods it.
        QString reason;
        const std::optional<QByteArray> content = readRegularFile(profile, MaxProfileBytes, &reason);
        if (content && content->contains(marker))
            continue;
        if (!content && profileExists(profile)) {
            fail(QStringLiteral("Cannot open '%1': %2").arg(profile, reason));
            continue;
        }
        QString message;
        if (!appendBlock(profile, block, &message)) {
            fail(message);
            continue;
        }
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
    // The block as it was appended, with the line feed before it; its own lines may
    // have had carriage returns added since (an editor that turned the file into CRLF),
    // which go with it. Every other byte of the file stays as it is.
    static const QRegularExpression blockPattern(
        QStringLiteral("(\\r?\\n)") + QRegularExpression::escape(scMarkerBegin) + QStringLiteral(".*?")
            + QRegularExpression::escape(scMarkerEnd) + QStringLiteral("\\r?\\n"),
        QRegularExpression::DotMatchesEverythingOption);

    const QByteArray marker = scMarkerBegin.toUtf8();
    bool ok = true;
    const auto fail = [&](const QString &message) {
        ok = false;
        if (error)
            *error = message;
    };

    for (const QString &profile : profiles) {
        if (!profileExists(profile))
            continue;

        QString reason;
        const std::optional<QByteArray> original = readRegularFile(profile, MaxProfileBytes, &reason);
        if (!original) {
            fail(QStringLiteral("Cannot read '%1': %2").arg(profile, reason));
            continue;
        }
        if (!original->contains(marker))
            continue;

        // Latin-1 maps every byte to one character and back, so bytes that are not valid
        // UTF-8 come back unchanged; the markers are plain ASCII.
        const QByteArray updated = withoutBlocks(QString::fromLatin1(*original), blockPattern).toLatin1();
        if (updated == *original)
            continue; // only blocks that are not matched (no line feed around them)

        if (!replaceContent(profile, updated, &reason))
            fail(QStringLiteral("Cannot write '%1': %2").arg(profile, reason));
    }
    return ok;
}

} // namespace Instora::Core
