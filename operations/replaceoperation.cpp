/*
 * Rewrites text files in place through one regular expression. performOperation() does all the
 * work: it checks the arguments first, then walks the search folders in order and handles one file
 * at a time, reading it whole, replacing in memory and writing back only a changed result. The
 * first error stores a code and a text in the base class and ends the run, and files rewritten
 * before that stay rewritten. Files that are merely unsuitable are skipped with a warning instead.
 */
#include "operations/replaceoperation.h"

#include "privilege/elevationscope.h"
#include "privilege/remoteclient.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

#include <limits>
#include <optional>

namespace Instora::Operations {

namespace {

// Looks texts up under the class's full name as context, because a free function has no context of
// its own; translations must be filed under exactly this string.
QString tr(const char *text)
{
    return QCoreApplication::translate("Instora::Operations::ReplaceOperation", text);
}

// Matched without regard to case and then cut off by length, so "SEARCHDIR=/opt/a" yields
// "/opt/a".
const QLatin1String SearchDirPrefix("searchDir=");
const QLatin1String IncludePrefix("include=");

} // namespace

ReplaceOperation::ReplaceOperation()
{
    setName(QStringLiteral("Replace"));
}

ReplaceOperation::~ReplaceOperation() = default;

void ReplaceOperation::backup()
{
}

bool ReplaceOperation::performOperation()
{
    // Counts only the arguments before "UNDOOPERATION"; since these are the front of arguments(),
    // at(0) and at(1) below exist once this passes.
    if (!checkArgumentCount(2, std::numeric_limits<int>::max(), QString()))
        return false;

    const QStringList args = arguments();
    const QString pattern = args.at(0);
    const QString replacement = args.at(1);
    // Returns false in every case, so an error exit can record its cause and leave in one
    // statement.
    const auto failWith = [this](int code, const QString &text) {
        setError(code);
        setErrorString(text);
        return false;
    };

    // An empty expression is valid and matches at every position, so it would insert the
    // replacement between all characters.
    if (pattern.isEmpty())
        return failWith(InvalidOperationArguments,
                        tr("Empty search pattern for operation \"%1\".").arg(name()));

    QStringList searchDirs;
    QStringList includes;
    // Both kinds may be repeated and mixed in any order; an argument with neither prefix is passed
    // over.
    for (qsizetype i = 2; i < args.size(); ++i) {
        const QString &argument = args.at(i);
        if (argument.startsWith(SearchDirPrefix, Qt::CaseInsensitive))
            searchDirs.append(argument.mid(SearchDirPrefix.size()));
        else if (argument.startsWith(IncludePrefix, Qt::CaseInsensitive))
            includes.append(argument.mid(IncludePrefix.size()));
    }

    if (searchDirs.isEmpty())
        return failWith(InvalidOperationArguments,
                        tr("Missing \"searchDir\" argument for operation \"%1\".").arg(name()));

    // Compiled once, before any folder is visited, so a bad pattern fails with no file changed.
    const QRegularExpression expression(pattern);
    if (!expression.isValid()) {
        return failWith(InvalidOperationArguments,
                        tr("Invalid search pattern \"%1\" for operation \"%2\": %3")
                            .arg(pattern, name(), expression.errorString()));
    }

    // Without an elevated session the files would be rewritten with the service's own
    // rights: that is not what was asked for, even where it happens to work.
    if (requiresElevation() && !PrivilegeManager::RemoteClient::instance()->isElevationAvailable()) {
        return failWith(OperationFailed,
                        tr("Cannot replace text in \"%1\": elevated rights are required but no elevated "
                           "session is available.")
                            .arg(QDir::toNativeSeparators(searchDirs.join(QLatin1String("\", \"")))));
    }

    // The converted wildcard is anchored at both ends and so must fit the whole file name: "*.txt"
    // takes "a.txt" but not "a.txt.bak".
    QList<QRegularExpression> includeExpressions;
    for (const QString &include : std::as_const(includes)) {
        includeExpressions.append(QRegularExpression(QRegularExpression::wildcardToRegularExpression(include),
                                                     QRegularExpression::CaseInsensitiveOption));
    }

    // Each folder is checked only when its turn comes, so a missing second folder is reported
    // after the first has been processed.
    for (const QString &dir : std::as_const(searchDirs)) {
        if (!QFileInfo(dir).isDir()) {
            return failWith(OperationFailed,
                            tr("Directory \"%1\" does not exist.").arg(QDir::toNativeSeparators(dir)));
        }

        // Without the FollowSymlinks flag the walk does not descend into linked folders; links to
        // files still turn up and are sorted out below.
        QDirIterator it(dir, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString filePath = it.next();
            const QString fileName = it.fileName();
            // With no include pattern, every file found is a candidate. Patterns are alternatives,
            // so one match is enough, and they see the bare name, not the path.
            if (!includeExpressions.isEmpty()) {
                const bool included = std::any_of(includeExpressions.cbegin(), includeExpressions.cend(),
                                                  [&fileName](const QRegularExpression &include) {
                                                      return include.match(fileName).hasMatch();
                                                  });
                if (!included)
                    continue;
            }
            // A link may lead anywhere, outside the installation too; what it names is
            // not this operation's file to rewrite.
            if (it.fileInfo().isSymLink()) {
                qWarning().noquote() << QStringLiteral("Skipping file \"%1\": it is a symbolic link.")
                                            .arg(QDir::toNativeSeparators(filePath));
                continue;
            }

            // Declared before the file object, so it is destroyed after it: opening, reading,
            // writing and closing all happen inside the scope. It ends with each iteration, before
            // the walk moves on.
            std::optional<PrivilegeManager::ElevationScope> scope;
            if (requiresElevation())
                scope.emplace();

            QFile file(filePath);
            if (!file.open(QIODevice::ReadOnly)) {
                return failWith(OperationFailed, tr("Cannot open file \"%1\" for reading: %2")
                                                     .arg(QDir::toNativeSeparators(filePath),
                                                          file.errorString()));
            }
            const QByteArray bytes = file.readAll();
            file.close();

            // Stateless makes a sequence cut off at the end of the file count as an error instead
            // of being held back for a next call. ConvertInitialBom keeps a leading byte order
            // mark in the text, so that writing the text back preserves it.
            QStringDecoder decoder(QStringDecoder::Utf8,
                                   QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
            const QString text = decoder.decode(bytes);

            QString replaced = text;
            replaced.replace(expression, replacement);
            // An unchanged file is not opened for writing, which keeps its modification time.
            // Testing this before the decoder's error also means that a binary file without a
            // match causes no warning.
            if (replaced == text)
                continue;
            // Encoding the text again would change every byte that is not UTF-8.
            if (decoder.hasError()) {
                qWarning().noquote() << QStringLiteral("Skipping file \"%1\": its content is not UTF-8 text.")
                                            .arg(QDir::toNativeSeparators(filePath));
                continue;
            }

            // From here until the write succeeds, the file's content exists only in memory,
            // because opening truncates it.
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                return failWith(OperationFailed, tr("Cannot open file \"%1\" for writing: %2")
                                                     .arg(QDir::toNativeSeparators(filePath),
                                                          file.errorString()));
            }
            const QByteArray out = replaced.toUtf8();
            // A short write counts as failure, and flush() brings out errors that buffering would
            // otherwise hide until the close.
            const bool written = file.write(out) == out.size() && file.flush();
            // Taken before close(), which can reset the text; error() is asked again afterwards to
            // catch a failure of the close itself.
            const QString writeError = file.errorString();
            file.close();
            if (!written || file.error() != QFileDevice::NoError) {
                return failWith(OperationFailed, tr("Cannot write file \"%1\": %2")
                                                     .arg(QDir::toNativeSeparators(filePath),
                                                          writeError));
            }
        }
    }
    return true;
}

// Restores nothing: performOperation() keeps no copy of the old text.
bool ReplaceOperation::undoOperation()
{
    return true;
}

bool ReplaceOperation::testOperation()
{
    return true;
}

} // namespace Instora::Operations
