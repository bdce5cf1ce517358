/*
 * Runs the replace operation over small folder trees and compares the bytes, times, mode and owner
 * of the files afterwards. Most tests call the operation directly. Those that need an unprivileged
 * user or a limit on file size start a child process by a name registered in the main macro at the
 * end; the child prints one line with error code, error text and result, which the parent then
 * checks. The tests share one temporary directory, each file tree having its own subfolder.
 */
#include "operations/replaceoperation.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

using namespace Instora::Operations;

namespace {

bool writeFile(const QString &path, const QByteArray &data)
{
    // QFile does not create missing folders when it opens a file, so they are made first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

void setOldTime(const QString &path)
{
    // Sets access and modification time to one fixed moment in the past. A file that is left alone
    // keeps it, while a rewrite moves the modification time to the present.
    const struct utimbuf times {1500000000, 1500000000};
    ::utime(QFile::encodeName(path).constData(), &times);
}

qint64 mtimeOf(const QString &path)
{
    // Whole seconds, so the result compares directly with the value used by setOldTime().
    return QFileInfo(path).lastModified().toSecsSinceEpoch();
}

// Child (as uid 65534): run Replace with the given arguments and print the outcome.
int replaceChild(const QStringList &args)
{
    ReplaceOperation operation;
    operation.setArguments(args);
    const bool ok = operation.performOperation();
    // Gives a line such as "128|Cannot open file ...|false". Callers compare its start and its
    // end, because the system's own error text lies in between.
    Instora::Test::printLine(QByteArray::number(operation.error()) + '|' + operation.errorString().toUtf8() + '|'
                             + (ok ? "true" : "false"));
    // Returns 0 even when the replacement failed; the outcome is carried by the printed line
    // alone.
    return 0;
}

// The same with files limited to 4 KiB (writes past it fail instead of raising a signal).
int limitedReplaceChild(const QStringList &args)
{
    ::signal(SIGXFSZ, SIG_IGN);
    // Sets both the soft and the hard limit. They hold for the whole process and for the rest of
    // its life, so this must run in a child and not in the test process.
    const struct rlimit limit {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return replaceChild(args);
}

} // namespace

class tst_ReplaceOperation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void argumentErrors_data();
    void argumentErrors();
    void replacesInMatchingFiles();
    void secondFolderMissing();
    void linksAreNotFollowed();
    void elevationWithoutSession();
    void unreadableAndUnwritable();

private:
    QTemporaryDir m_dir;
};

void tst_ReplaceOperation::argumentErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Holds only the beginning of the error text. A value ending in ": " also tells
    // argumentErrors() that more text has to follow.
    QTest::addColumn<QString>("expected");
    QTest::newRow("too few") << QStringList{"a"}
                             << "Invalid arguments in Replace: 1 arguments given, at least 2 arguments expected.";
    QTest::newRow("empty pattern") << QStringList{"", "b", "searchDir=/tmp"}
                                   << "Empty search pattern for operation \"Replace\".";
    QTest::newRow("only include") << QStringList{"a", "b", "include=*.txt"}
                                   << "Missing \"searchDir\" argument for operation \"Replace\".";
    // "dir=" and "search=" resemble the real key but do not count as it, so the folder is still
    // reported as missing.
    QTest::newRow("unknown words ignored") << QStringList{"a", "b", "dir=/tmp", "search=/tmp"}
                                           << "Missing \"searchDir\" argument for operation \"Replace\".";
    QTest::newRow("invalid pattern") << QStringList{"(", "b", "searchDir=/tmp"}
                                     << "Invalid search pattern \"(\" for operation \"Replace\": ";
}

void tst_ReplaceOperation::argumentErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);
    ReplaceOperation operation;
    operation.setArguments(arguments);
    QVERIFY(!operation.performOperation());
    QCOMPARE(operation.error(), 1);
    QVERIFY2(operation.errorString().startsWith(expected), qPrintable(operation.errorString()));
    if (expected.endsWith(": "))
        QVERIFY(operation.errorString().size() > expected.size()); // carries the expression's error
}

void tst_ReplaceOperation::replacesInMatchingFiles()
{
    const QString root = m_dir.filePath("replace");
    const QString conf = root + "/etc/app.conf";
    const QString upper = root + "/etc/deep/OTHER.CONF";
    const QString backup = root + "/etc/app.conf.bak";
    const QString text = root + "/notes.txt";
    const QString hidden = root + "/etc/.secret.conf";
    const QString untouched = root + "/etc/plain.conf";
    const QString latin1 = root + "/etc/latin1.conf";
    QVERIFY(writeFile(conf, "version=build-3\nother=build-12 and build-x\n"));
    QVERIFY(writeFile(upper, "build-7"));
    QVERIFY(writeFile(backup, "build-3"));
    QVERIFY(writeFile(text, "build-3"));
    QVERIFY(writeFile(hidden, "build-3"));
    QVERIFY(writeFile(untouched, "nothing to see"));
    // Contains a match, "build-5", but the bytes 0xe9 and 0xff make it invalid UTF-8. Such a file
    // is skipped with a warning, whereas the one below has no match and causes none.
    const QByteArray latin1Bytes = "caf\xe9 build-5 \xff\n";
    // Not UTF-8 either, but without a match: left alone without a word.
    const QString binary = root + "/etc/image.conf";
    QVERIFY(writeFile(binary, "\x89PNG\r\n\x1a\n\xff\xfe"));
    QVERIFY(writeFile(latin1, latin1Bytes));
    ::chmod(QFile::encodeName(conf).constData(), 0640);
    // Changing the owner normally takes root rights, so the test fails here without them. The
    // foreign owner later shows whether the file was rewritten in place: a new file put in its
    // position would belong to the user running the test.
    QCOMPARE(::chown(QFile::encodeName(conf).constData(), Instora::Test::NobodyUid, Instora::Test::NobodyUid), 0);
    // Done after all writes, since writing would set the time anew. conf is included as the
    // counterpart: its time has to change.
    for (const QString &path : {untouched, latin1, conf})
        setOldTime(path);

    ReplaceOperation operation;
    // The keys and the wildcard are deliberately in another case than usual: "*.CONF" must still
    // select app.conf, and "SEARCHDIR" must work like "searchDir". In the replacement, \1 stands
    // for the captured digits, so "build-12" becomes "b12", while "build-x" has no digits and
    // stays.
    operation.setArguments({"build-(\\d+)", "b\\1", "SEARCHDIR=" + root + "/etc", "Include=*.CONF"});
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("latin1\\.conf.*not UTF-8"));
    QVERIFY2(operation.performOperation(), qPrintable(operation.errorString()));
    QCOMPARE(operation.error(), 0);

    QCOMPARE(Instora::Test::readFile(conf), QByteArray("version=b3\nother=b12 and build-x\n"));
    QCOMPARE(Instora::Test::readFile(upper), QByteArray("b7"));
    QCOMPARE(Instora::Test::readFile(backup), QByteArray("build-3"));  // whole name must match
    QCOMPARE(Instora::Test::readFile(text), QByteArray("build-3"));    // not in the search folder
    QCOMPARE(Instora::Test::readFile(hidden), QByteArray("build-3"));  // hidden files are not visited
    QCOMPARE(Instora::Test::readFile(latin1), latin1Bytes);            // would be corrupted by a round trip
    QCOMPARE(Instora::Test::readFile(binary), QByteArray("\x89PNG\r\n\x1a\n\xff\xfe"));
    QCOMPARE(mtimeOf(untouched), 1500000000);
    QCOMPARE(mtimeOf(latin1), 1500000000);
    QVERIFY(mtimeOf(conf) != 1500000000);
    // Rewritten in place: the mode stays.
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(conf).constData(), &st), 0);
    // The mask removes the file type bits from st_mode and keeps the permissions with the special
    // bits.
    QCOMPARE(int(st.st_mode & 07777), 0640);
    QCOMPARE(int(st.st_uid), Instora::Test::NobodyUid);

    // Without include patterns every (non-hidden) file is taken.
    ReplaceOperation all;
    // Works on the results of the first run: OTHER.CONF now holds "b7" and becomes "v7". notes.txt
    // lies in the searched tree this time, but in "build-3" the b is followed by a letter, so
    // nothing matches.
    all.setArguments({"b(\\d)", "v\\1", "searchDir=" + root});
    QVERIFY(all.performOperation());
    QCOMPARE(Instora::Test::readFile(upper), QByteArray("v7"));
    QCOMPARE(Instora::Test::readFile(text), QByteArray("build-3"));
}

void tst_ReplaceOperation::secondFolderMissing()
{
    const QString first = m_dir.filePath("first");
    QVERIFY(writeFile(first + "/a.txt", "old"));
    const QString missing = m_dir.filePath("missing");
    ReplaceOperation operation;
    operation.setArguments({"old", "new", "searchDir=" + first, "searchDir=" + missing});
    QVERIFY(!operation.performOperation());
    QCOMPARE(operation.error(), 128);
    QCOMPARE(operation.errorString(), QStringLiteral("Directory \"%1\" does not exist.").arg(missing));
    // The folders are handled in the order given, and a later failure does not undo earlier work:
    // the first file stays changed although the operation returns false.
    QCOMPARE(Instora::Test::readFile(first + "/a.txt"), QByteArray("new"));
}

// A link in the searched folder may name a file anywhere; that file is left as it is.
void tst_ReplaceOperation::linksAreNotFollowed()
{
    const QString root = m_dir.filePath("links");
    // The outside folder is a sibling of the searched one, so only the links below lead to it.
    QVERIFY(writeFile(root + "/outside/keep.conf", "old"));
    QVERIFY(writeFile(root + "/outside/deeper/keep.conf", "old"));
    QVERIFY(writeFile(root + "/target/own.conf", "old"));
    // Relative link targets are resolved from the folder that holds the link, here root/target.
    QVERIFY(QFile::link("../outside/keep.conf", root + "/target/out.conf"));
    // Points to a file that is searched anyway. own.conf must be changed under its own name, while
    // the link to it is only reported.
    QVERIFY(QFile::link("own.conf", root + "/target/inner.conf"));
    QVERIFY(QFile::link("../outside/deeper", root + "/target/folder"));

    ReplaceOperation operation;
    operation.setArguments({"old", "new", "searchDir=" + root + "/target", "include=*.conf"});
    // An expected message that does not appear fails the test, so both file links have to be
    // reported.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("out\\.conf.*symbolic link"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("inner\\.conf.*symbolic link"));
    QVERIFY2(operation.performOperation(), qPrintable(operation.errorString()));

    QCOMPARE(Instora::Test::readFile(root + "/target/own.conf"), QByteArray("new"));
    QCOMPARE(Instora::Test::readFile(root + "/outside/keep.conf"), QByteArray("old"));
    QCOMPARE(Instora::Test::readFile(root + "/outside/deeper/keep.conf"), QByteArray("old"));
    // The link itself must survive too and not be replaced by a regular file.
    QVERIFY(QFileInfo(root + "/target/out.conf").isSymLink());
}

// Marked to run elevated while no privileged server runs: nothing is rewritten with
// this process's own rights.
void tst_ReplaceOperation::elevationWithoutSession()
{
    const QString root = m_dir.filePath("elevated");
    QVERIFY(writeFile(root + "/a.conf", "old"));
    ReplaceOperation operation;
    operation.setRequiresElevation(true);
    operation.setArguments({"old", "new", "searchDir=" + root});
    QVERIFY(!operation.performOperation());
    QCOMPARE(operation.error(), 128);
    QCOMPARE(operation.errorString(),
             QStringLiteral("Cannot replace text in \"%1\": elevated rights are required but no elevated session is "
                            "available.")
                 .arg(root));
    // The test created this file and could write to it, so the unchanged content is due to the
    // refusal and not to missing rights.
    QCOMPARE(Instora::Test::readFile(root + "/a.conf"), QByteArray("old"));
}

void tst_ReplaceOperation::unreadableAndUnwritable()
{
    const QString root = m_dir.filePath("locked");
    // The two files lie in separate folders so that each child run meets exactly one of the
    // failures.
    QVERIFY(writeFile(root + "/read/secret.txt", "old"));
    QVERIFY(writeFile(root + "/write/readonly.txt", "old"));
    ::chmod(QFile::encodeName(m_dir.path()).constData(), 0755);
    ::chmod(QFile::encodeName(root + "/read/secret.txt").constData(), 0000);
    ::chmod(QFile::encodeName(root + "/write/readonly.txt").constData(), 0444);

    // The child runs as an unprivileged user because file modes do not stop root. QTemporaryDir
    // gives access to its owner alone, so m_dir was opened to 0755 above; otherwise the child
    // could not reach the files at all.
    auto result = Instora::Test::runChild("replace", {"old", "new", "searchDir=" + root + "/read"},
                                          Instora::Test::ChildOptions::nobody());
    QVERIFY2(result.out.startsWith("128|Cannot open file \"" + QFile::encodeName(root) + "/read/secret.txt\" for reading: "),
             result.out.constData());
    QVERIFY(result.out.trimmed().endsWith("|false"));

    result = Instora::Test::runChild("replace", {"old", "new", "searchDir=" + root + "/write"},
                                     Instora::Test::ChildOptions::nobody());
    // Mode 0444 lets the file be read and matched, so the failure comes only when it is opened
    // again for writing.
    QVERIFY2(result.out.startsWith("128|Cannot open file \"" + QFile::encodeName(root) + "/write/readonly.txt\" for writing: "),
             result.out.constData());
    QCOMPARE(Instora::Test::readFile(root + "/write/readonly.txt"), QByteArray("old"));


    // A write that fails after the truncation: the file may not grow past 4 KiB.
    const QString growing = root + "/grow/file.txt";
    QVERIFY(writeFile(growing, "x"));
    // One "x" grows into 10000 bytes, well past the limit of 4096. Opening succeeds and the write
    // fails, hence "Cannot write file" here instead of "Cannot open file".
    result = Instora::Test::runChild("replace-limited", {"x", QString(10000, 'y'), "searchDir=" + root + "/grow"});
    QVERIFY2(result.out.startsWith("128|Cannot write file \"" + QFile::encodeName(growing) + "\": "),
             result.out.constData());
    QVERIFY(result.out.trimmed().endsWith("|false"));
}

// The names must equal the first argument of the runChild() calls above, which select the function
// to run in the child.
INSTORA_TEST_MAIN(tst_ReplaceOperation, {"replace", replaceChild}, {"replace-limited", limitedReplaceChild})
#include "tst_replaceoperation.moc"
