/*
 * Checks how a folder is put on the shell's PATH through start-up files and taken off again, using
 * real files in an isolated home folder. Tests write a profile, call addDirectoryToPath or
 * removeDirectoryFromPath, then compare the returned flag, the error text and the profile's exact
 * bytes. Cases that need a file size limit or another user run in a child process, which prints
 * its result as text for parseOutcome to read back. The home folder is shared by the tests, so
 * init clears it before each one. Several cases change file owners and therefore need root.
 */
#include "core/pathintegration.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Instora::Core;
using Instora::Test::ChildOptions;
using Instora::Test::IsolatedEnvironment;
using Instora::Test::NobodyUid;
using Instora::Test::runChild;

namespace {

// Start value for error strings. A call that succeeds must leave the caller's string alone, which
// an empty start value could not show.
const QString Untouched = QStringLiteral("untouched");
const QString ToolsDir = QStringLiteral("/opt/tools/bin");

// The exact bytes appended to a profile. The leading line feed belongs to the block: it keeps the
// first marker on a line of its own even when the profile's last line has no line end.
const QByteArray ToolsBlock = "\n"
                              "# >>> Added by Orvo Software Management Service\n"
                              "export PATH=\"/opt/tools/bin:$PATH\"\n"
                              "# <<< Added by Orvo Software Management Service\n";
// Same markers around another folder. It shows that both adding and removing recognise a block by
// its markers, not by the folder inside.
const QByteArray OtherBlock = "\n"
                              "# >>> Added by Orvo Software Management Service\n"
                              "export PATH=\"/other/bin:$PATH\"\n"
                              "# <<< Added by Orvo Software Management Service\n";

QString home()
{
    return QDir::homePath();
}

QString inHome(const QString &name)
{
    return home() + QLatin1Char('/') + name;
}

// A file that cannot be opened yields a text no test expects. Comparing with an empty QByteArray
// therefore also proves that the file exists.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<unreadable>";
    return file.readAll();
}

// Replaces what the file held before. The mode is set with chmod after closing, so the umask has
// no say in it.
void writeFile(const QString &path, const QByteArray &content, mode_t mode = 0644)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(content), content.size());
    file.close();
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

QStringList hiddenEntries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                  | QDir::NoDotAndDotDot, QDir::Name)
        .filter(QRegularExpression(QStringLiteral("^\\.")));
}

// Permission errors need this: root passes the ordinary permission checks, so a refused read or
// write can only be seen from an unprivileged child.
ChildOptions asNobody()
{
    ChildOptions options;
    options.asNobody = true;
    return options;
}

// A root-owned 0755 folder below the private test root, made fresh for one test.
QString makeFixtureFolder(const QString &name)
{
    const QString dir = IsolatedEnvironment::current().root() + QLatin1Char('/') + name;
    // Leftovers go first, because several tests compare the folder's whole listing afterwards.
    QDir(dir).removeRecursively();
    if (!QDir().mkpath(dir))
        return QString();
    ::chmod(QFile::encodeName(dir).constData(), 0755);
    // With mode 0755 an unprivileged child can enter and list the folder but cannot create a file
    // in it, unless the test hands the folder over with chown.
    return dir;
}

// A child's result after parsing. The defaults describe a call that failed and changed nothing.
struct Outcome
{
    bool ok = false;
    QString error;
    bool changed = false;
};

// Child output: "<ok> <changed>\n<error>".
Outcome parseOutcome(const QByteArray &out)
{
    // For "1 0\n" the flags are "1" and "0" and the error is empty. The error is everything after
    // the first line feed, so it may hold further line feeds. Empty output gives ok == false,
    // since value() returns an empty string for a missing flag.
    const QString text = QString::fromUtf8(out);
    const qsizetype newline = text.indexOf(QLatin1Char('\n'));
    const QStringList flags = text.left(newline).split(QLatin1Char(' '));
    return {flags.value(0) == QLatin1String("1"), text.mid(newline + 1),
            flags.value(1) == QLatin1String("1")};
}

// Returns 0 even when the operation failed: the exit code only says that the child got this far,
// and the verdict is in the text. Tests check the exit code first and parse afterwards.
int printOutcome(bool ok, bool changed, const QString &error)
{
    QTextStream(stdout) << (ok ? "1" : "0") << ' ' << (changed ? "1" : "0") << '\n' << error;
    return 0;
}

// args: profile files
int removeChild(const QStringList &args)
{
    QString error;
    const bool ok = removeDirectoryFromPath(ToolsDir, args, &error);
    // Removal has no "changed" result, so the flag is printed as false to keep the one output
    // format.
    return printOutcome(ok, false, error);
}

// args: file size limit in bytes, folder, profile files. Writing past the limit fails
// with EFBIG once SIGXFSZ is ignored, after part of the data went in.
int addLimitedChild(const QStringList &args)
{
    // The limit holds for the whole process, which is why this runs in a child and not in the test
    // itself.
    Instora::Test::limitFileSize(args.value(0).toULongLong());
    QString error;
    // Starts as true so that a "0" in the output proves the function cleared it.
    bool changed = true;
    const bool ok = addDirectoryToPath(args.value(1), args.mid(2), &error, &changed);
    return printOutcome(ok, changed, error);
}

// args: file size limit in bytes, profile files.
int removeLimitedChild(const QStringList &args)
{
    Instora::Test::limitFileSize(args.value(0).toULongLong());
    QString error;
    const bool ok = removeDirectoryFromPath(ToolsDir, args.mid(1), &error);
    return printOutcome(ok, false, error);
}

} // namespace

// Qt Test calls a slot ending in _data first and then runs the slot of the same name once per row.
// init runs before each of these runs, so rows do not see each other's profiles.
class TestPathIntegration : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // Every test starts from a home folder without start-up files.
        for (const QFileInfo &info : QDir(home()).entryInfoList(
                 QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            // Names without a leading dot are not start-up files and stay.
            if (!info.fileName().startsWith(QLatin1Char('.')))
                continue;
            // A link to a folder is removed as a link. Treating it as a folder would empty the
            // folder it points to.
            if (info.isDir() && !info.isSymLink())
                QVERIFY(QDir(info.filePath()).removeRecursively());
            else
                QVERIFY(QFile::remove(info.filePath()));
        }
        // The loop above skips this folder because its name has no leading dot.
        // removeKeepsLinkOwnerAndMode fills it.
        QDir(inHome(QStringLiteral("dotfiles"))).removeRecursively();
    }

    void addWritesOneBlockPerProfile_data()
    {
        QTest::addColumn<bool>("bashProfileExists");
        QTest::newRow("fresh home: .profile") << false;
        QTest::newRow("existing .bash_profile") << true;
    }

    // Without a profile list the function picks the files in the home folder itself and creates
    // the missing ones. As a login shell, bash reads .bash_profile and then ignores .profile, so
    // the block goes into .bash_profile if that exists and into .profile otherwise.
    void addWritesOneBlockPerProfile()
    {
        QFETCH(bool, bashProfileExists);
        if (bashProfileExists)
            writeFile(inHome(QStringLiteral(".bash_profile")), "# mine\n");

        QString error = Untouched;
        bool changed = false;
        QVERIFY(addDirectoryToPath(ToolsDir, &error, &changed));
        QVERIFY(changed);
        QCOMPARE(error, Untouched);

        const QStringList expected =
            bashProfileExists
                ? QStringList{".bash_profile", ".bashrc", ".zprofile", ".zshrc"}
                : QStringList{".bashrc", ".profile", ".zprofile", ".zshrc"};
        QCOMPARE(hiddenEntries(home()), expected);
        for (const QString &name : expected) {
            // Only .bash_profile had content before; the other files are new and must hold the
            // block alone.
            const QByteArray before =
                name == QLatin1String(".bash_profile") ? QByteArray("# mine\n") : QByteArray();
            QCOMPARE(readFile(inHome(name)), before + ToolsBlock);
        }

        // A second run finds every block and touches nothing.
        QVERIFY(addDirectoryToPath(ToolsDir, &error, &changed));
        // The variable still held true from the first call, so this shows that the function writes
        // false and does not merely leave it.
        QVERIFY(!changed);
        QCOMPARE(error, Untouched);
        QCOMPARE(hiddenEntries(home()), expected);
        for (const QString &name : expected)
            QVERIFY(readFile(inHome(name)).endsWith(ToolsBlock));
    }

    void addLeavesAnExistingBlockAlone()
    {
        // The block sits in the middle of the file and names another folder. Its presence alone is
        // enough for the file to be skipped.
        const QByteArray bashrc = "alias ll='ls -l'\n" + OtherBlock + "# after\n";
        writeFile(inHome(QStringLiteral(".bashrc")), bashrc);

        bool changed = false;
        QVERIFY(addDirectoryToPath(ToolsDir, nullptr, &changed));
        // True although .bashrc was left alone: one changed profile is enough, and the others were
        // created here.
        QVERIFY(changed);
        QCOMPARE(readFile(inHome(QStringLiteral(".bashrc"))), bashrc);
        QCOMPARE(readFile(inHome(QStringLiteral(".zshrc"))), ToolsBlock);

        // With a block everywhere, nothing changes.
        for (const char *name : {".zprofile", ".profile", ".zshrc"})
            writeFile(inHome(QLatin1String(name)), OtherBlock);
        // All four profiles now hold OtherBlock, so ToolsDir is added nowhere and the call still
        // succeeds.
        QVERIFY(addDirectoryToPath(ToolsDir, nullptr, &changed));
        QVERIFY(!changed);
        QCOMPARE(readFile(inHome(QStringLiteral(".zshrc"))), OtherBlock);
    }

    void addReportsAProfileItCannotOpenAndGoesOn()
    {
        // A folder in the profile's place cannot be opened as a file, not even by root, so the
        // case works for any user.
        QVERIFY(QDir().mkdir(inHome(QStringLiteral(".zshrc"))));

        QString error;
        bool changed = false;
        QVERIFY(!addDirectoryToPath(ToolsDir, &error, &changed));
        QCOMPARE(error, QStringLiteral("Cannot open '%1': not a regular file")
                            .arg(inHome(QStringLiteral(".zshrc"))));
        // The call returned false, yet changed is true: the result reports the failing profile,
        // the flag reports the three that were written.
        QVERIFY(changed);
        for (const char *name : {".zprofile", ".profile", ".bashrc"})
            QCOMPARE(readFile(inHome(QLatin1String(name))), ToolsBlock);
    }

    void failedAppendLeavesTheProfileAsItWas()
    {
        const QString dir = makeFixtureFolder(QStringLiteral("append"));
        const QString profile = dir + QStringLiteral("/profile.rc");
        const QByteArray original = "# original\n";
        writeFile(profile, original);

        // Room for the original and half of the block.
        const QString limit = QString::number(original.size() + ToolsBlock.size() / 2);
        const auto result = runChild(QStringLiteral("addLimited"), {limit, ToolsDir, profile});
        QCOMPARE(result.exitCode, 0);
        const Outcome outcome = parseOutcome(result.out);
        QVERIFY(!outcome.ok);
        QVERIFY(!outcome.changed);
        QCOMPARE(outcome.error, QStringLiteral("Cannot write '%1': File too large").arg(profile));
        // No half block may stay: an opening marker without its closing one would not be a whole
        // block that a later removal could find.
        QCOMPARE(readFile(profile), original);
    }

    void folderIsEscapedForTheShell()
    {
        const QString dir = makeFixtureFolder(QStringLiteral("escape"));
        // This file must never come into being. Its path is part of the folder name below, inside
        // two command substitutions.
        const QString pwned = dir + QStringLiteral("/pwned");
        // Every character that keeps a meaning inside double quotes, plus command
        // substitutions that would create the marker file if they ran.
        const QString folder = QStringLiteral("/opt/a\"b$HOME`touch %1`$(touch %1)\\c d:e").arg(pwned);
        const QString profile = dir + QStringLiteral("/profile.rc");

        QVERIFY(addDirectoryToPath(folder, {profile}));
        // Expected is one backslash before each of the double quote, dollar sign, backquote and
        // backslash. Space and colon stay bare, since they need no escape inside double quotes.
        // The trailing $PATH is not escaped, because the shell has to expand it.
        const QString expectedLine =
            QStringLiteral("export PATH=\"/opt/a\\\"b\\$HOME\\`touch %1\\`\\$(touch %1)\\\\c d:e:$PATH\"")
                .arg(pwned);
        // Index 2 is the export line: the block's leading line feed makes item 0 empty, and item 1
        // is the opening marker.
        QCOMPARE(QString::fromUtf8(readFile(profile)).split(QLatin1Char('\n')).value(2),
                 expectedLine);

        // Comparing text is not enough, so real shells source the profile and print the PATH they
        // end up with.
        for (const QString &shell : {QStringLiteral("sh"), QStringLiteral("bash")}) {
            QProcess process;
            QProcessEnvironment env;
            // A fixed PATH makes the result predictable: the folder, a colon, then exactly this
            // value.
            env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
            env.insert(QStringLiteral("HOME"), home());
            process.setProcessEnvironment(env);
            // With -c, the word after the script becomes $0 and the next one $1. "sh" only fills
            // $0, so that the profile arrives as $1.
            process.start(shell, {QStringLiteral("-c"),
                                  QStringLiteral(". \"$1\"; printf %s \"$PATH\""),
                                  QStringLiteral("sh"), profile});
            QVERIFY(process.waitForFinished(10000));
            QCOMPARE(process.exitCode(), 0);
            QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()),
                     folder + QStringLiteral(":/usr/bin:/bin"));
        }
        QVERIFY(!QFileInfo::exists(pwned));
    }

    void folderWithALineBreakIsRefused()
    {
        const QString dir = makeFixtureFolder(QStringLiteral("linebreak"));
        const QString profile = dir + QStringLiteral("/profile.rc");
        // Written out as it is, this name would close the block early with its own marker line and
        // leave the line after it as a command that the shell runs at every start.
        const QString folder = QStringLiteral("/opt/x\n# <<< Added by Orvo Software Management Service\nrm -rf ~\n");

        QString error;
        // Starts as true so that the check below proves the function resets it on refusal.
        bool changed = true;
        QVERIFY(!addDirectoryToPath(folder, {profile}, &error, &changed));
        QVERIFY(!changed);
        QCOMPARE(error, QStringLiteral("Cannot add '%1' to PATH: the folder name contains a line break")
                            .arg(folder));
        // The refusal comes before any file is touched, so the profile is not even created.
        QVERIFY(!QFileInfo::exists(profile));
    }

    // A profile that is no regular file (a FIFO nobody writes, a device node of the user's,
    // a link to an endless device, a folder) is neither read nor written: adding and
    // removing say so for it at once and go on with the others; the thing stays as it was.
    void profileThatIsNoFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("fifo") << "fifo";
        QTest::newRow("device node") << "device";
        QTest::newRow("link to a device node") << "device link";
        QTest::newRow("folder") << "folder";
    }

    void profileThatIsNoFile()
    {
        QFETCH(QString, kind);
        const QString bashrc = inHome(QStringLiteral(".bashrc"));
        // Puts the chosen kind of thing at the path of .bashrc. If that is impossible here, the
        // row is skipped, not failed.
        if (!Instora::Test::occupyKeptFile(kind, bashrc))
            QSKIP("cannot make the profile's replacement here (a device node needs root)");
        // lstat looks at the entry itself, so a link counts as no regular file without being
        // followed. For the link row the device behind it is checked too, since a careless write
        // could have replaced that and left the link alone.
        const auto unchanged = [&] {
            struct stat st;
            return ::lstat(QFile::encodeName(bashrc).constData(), &st) == 0 && !S_ISREG(st.st_mode)
                && (kind != QLatin1String("device link")
                    || Instora::Test::isDeviceNode(Instora::Test::deviceNodeBeside(bashrc)));
        };

        QString error;
        bool changed = false;
        QVERIFY(!addDirectoryToPath(ToolsDir, &error, &changed));
        QCOMPARE(error, QStringLiteral("Cannot open '%1': not a regular file").arg(bashrc));
        QVERIFY(changed);
        QVERIFY(unchanged());
        // The other profiles are still served although .bashrc failed.
        QCOMPARE(readFile(inHome(QStringLiteral(".zshrc"))), ToolsBlock);

        QVERIFY(!removeDirectoryFromPath(ToolsDir, &error));
        QCOMPARE(error, QStringLiteral("Cannot read '%1': not a regular file").arg(bashrc));
        QVERIFY(unchanged());
        // Removal empties the file that adding had created but does not delete it; a missing file
        // would read as "<unreadable>".
        QCOMPARE(readFile(inHome(QStringLiteral(".zshrc"))), QByteArray());
    }

    // Adding to a profile written with CRLF lines appends the block and changes no byte
    // of the user's.
    void addKeepsTheProfileByteForByte()
    {
        // Mixes CRLF line ends with a lone carriage return inside a line. Reading in text mode
        // would turn "\r\n" into "\n" and lose bytes that are the user's.
        const QByteArray own = "alias ll='ls -l'\r\nexport A=\"b\rc\"\r\n";
        const QString bashrc = inHome(QStringLiteral(".bashrc"));
        writeFile(bashrc, own);
        QVERIFY(addDirectoryToPath(ToolsDir));
        QCOMPARE(readFile(bashrc), own + ToolsBlock);
        // Adding and then removing must give back the same bytes as before.
        QVERIFY(removeDirectoryFromPath(ToolsDir));
        QCOMPARE(readFile(bashrc), own);
    }

    void removeTakesOutEveryBlock_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("expected");
        // "# top\n" already ends its line, so the block's leading line feed forms a blank line. It
        // goes with the block, and no gap is left between "# top" and "alias a=b".
        QTest::newRow("two blocks inside text")
            << "# top\n" + ToolsBlock + "alias a=b\n" + OtherBlock + "# tail\n"
            << QByteArray("# top\nalias a=b\n# tail\n");
        QTest::newRow("only a block") << ToolsBlock << QByteArray();
        // mid(1) drops the leading line feed. Without it the bytes are not a whole block, so they
        // are kept as the user's text.
        QTest::newRow("block at the start of the file stays")
            << ToolsBlock.mid(1) + "x=1\n" << ToolsBlock.mid(1) + "x=1\n";
        // The same rule at the other end: the closing marker must have its line end for the block
        // to match.
        QTest::newRow("block without final line feed stays")
            << "x=1\n" + ToolsBlock.chopped(1) << "x=1\n" + ToolsBlock.chopped(1);
        // Passing these bytes through a QString as UTF-8 would replace them, so the content has to
        // be handled as raw bytes.
        QTest::newRow("bytes that are not UTF-8 survive")
            << "caf\xe9\n" + ToolsBlock + "\xff\xfe end\n" << QByteArray("caf\xe9\n\xff\xfe end\n");
        // Only the block's bytes go: the user's carriage returns stay where they are.
        QTest::newRow("CRLF lines around the block")
            << "a=1\r\nb=2\r\n" + ToolsBlock + "c=3\r\n\r\n" << QByteArray("a=1\r\nb=2\r\nc=3\r\n\r\n");
        QTest::newRow("carriage returns inside lines")
            << "echo \"x\ry\"\n" + ToolsBlock + "z\r" << QByteArray("echo \"x\ry\"\nz\r");
        // An editor that turned the whole file into CRLF lines turned the block's too.
        QByteArray crlfBlock = ToolsBlock;
        // The leading line feed is converted as well, so this block begins with "\r\n".
        crlfBlock.replace("\n", "\r\n");
        QTest::newRow("a block turned into CRLF lines")
            << "a=1\r\n" + crlfBlock + "b=2\r\n" << QByteArray("a=1\r\nb=2\r\n");
        // The block went after a last line without a line end: the line end before it stays
        // when another line was appended after it, so that the two never join.
        QTest::newRow("last line without a line end, a line appended after the block")
            << "alias ll=\"ls -l\"" + ToolsBlock + "export GOPATH=$HOME/go\n"
            << QByteArray("alias ll=\"ls -l\"\nexport GOPATH=$HOME/go\n");
        // Two blocks in a row leave a single line feed: "x=1", both blocks and "y=2" become
        // "x=1\ny=2", not "x=1y=2" and not a blank line between them.
        QTest::newRow("last line without a line end, two blocks, a line after them")
            << "x=1" + ToolsBlock + OtherBlock + "y=2" << QByteArray("x=1\ny=2");
        QTest::newRow("last line without a line end, CRLF block, a line after it")
            << "a=1" + crlfBlock + "b=2\r\n" << QByteArray("a=1\r\nb=2\r\n");
        // With nothing after the block there is no line to keep apart, so the leading line feed
        // goes as well and the file is back to its bytes from before the add.
        QTest::newRow("last line without a line end, nothing after the block")
            << QByteArray("alias ll=\"ls -l\"") + ToolsBlock << QByteArray("alias ll=\"ls -l\"");
    }

    void removeTakesOutEveryBlock()
    {
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, expected);
        const QString bashrc = inHome(QStringLiteral(".bashrc"));
        // 0640 differs from the helper's usual 0644, so a rewrite that falls back to default
        // permissions is noticed.
        writeFile(bashrc, content, 0640);

        QString error = Untouched;
        // The folder matches none of the blocks, and they are removed all the same.
        QVERIFY(removeDirectoryFromPath(QStringLiteral("/ignored"), &error));
        QCOMPARE(error, Untouched);
        QCOMPARE(readFile(bashrc), expected);
        // Qt reports the rights of the current user beside those of the owner. The test owns the
        // file, so both sets appear.
        QCOMPARE(QFileInfo(bashrc).permissions(),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                     | QFileDevice::WriteUser | QFileDevice::ReadGroup);
        // No temporary file is left behind and no other profile has been created.
        QCOMPARE(hiddenEntries(home()), QStringList{QStringLiteral(".bashrc")});
    }

    void removeKeepsLinkOwnerAndMode()
    {
        // A dotfiles checkout: the profile is a relative link to a file owned by the user,
        // rewritten here by root as an elevated removal would.
        const QString dotfiles = inHome(QStringLiteral("dotfiles"));
        QVERIFY(QDir().mkpath(dotfiles));
        const QString target = dotfiles + QStringLiteral("/bashrc");
        writeFile(target, "# dots\n" + ToolsBlock, 0600);
        QCOMPARE(::chown(QFile::encodeName(target).constData(), NobodyUid, NobodyUid), 0);
        // The link target is relative to the home folder, where the link itself lies, not to the
        // current folder.
        QVERIFY(QFile::link(QStringLiteral("dotfiles/bashrc"), inHome(QStringLiteral(".bashrc"))));

        QVERIFY(removeDirectoryFromPath(ToolsDir));

        const QFileInfo link(inHome(QStringLiteral(".bashrc")));
        // A replacement file moved over the link's own path would turn the link into a regular
        // file; the rewrite has to happen at the target.
        QVERIFY(link.isSymLink());
        QCOMPARE(link.symLinkTarget(), target);
        QCOMPARE(readFile(target), QByteArray("# dots\n"));
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(target).constData(), &st), 0);
        // The mask drops the file type bits and keeps the permissions together with the setuid,
        // setgid and sticky bits.
        QCOMPARE(st.st_mode & 07777, mode_t(0600));
        QCOMPARE(st.st_uid, uid_t(NobodyUid));
        QCOMPARE(st.st_gid, gid_t(NobodyUid));
        QCOMPARE(QDir(dotfiles).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("bashrc")});
    }

    // Adding chooses between .bash_profile and .profile by what exists at that moment. Removal
    // cannot repeat that choice, because the answer may have changed since, so it has to look into
    // .profile as well.
    void removeFindsTheBlockInProfileAfterBashProfileAppeared()
    {
        QVERIFY(addDirectoryToPath(ToolsDir));
        QCOMPARE(readFile(inHome(QStringLiteral(".profile"))), ToolsBlock);
        writeFile(inHome(QStringLiteral(".bash_profile")), "# new\n");

        QVERIFY(removeDirectoryFromPath(ToolsDir));
        for (const char *name : {".zprofile", ".profile", ".bashrc", ".zshrc"})
            QCOMPARE(readFile(inHome(QLatin1String(name))), QByteArray());
        QCOMPARE(readFile(inHome(QStringLiteral(".bash_profile"))), QByteArray("# new\n"));
    }

    void removeWithoutProfilesCreatesNothing()
    {
        QString error = Untouched;
        QVERIFY(removeDirectoryFromPath(ToolsDir, &error));
        QCOMPARE(error, Untouched);
        // Missing profiles are no error for removal, and they are not created just to be empty.
        QCOMPARE(hiddenEntries(home()), QStringList());
    }

    // The home folder holds one profile that cannot be read and two good ones. The good ones must
    // lose their blocks even though the call as a whole fails.
    void removeReportsAnUnreadableProfileAndGoesOn()
    {
        QVERIFY(QDir().mkdir(inHome(QStringLiteral(".bashrc"))));
        writeFile(inHome(QStringLiteral(".zprofile")), "a\n" + ToolsBlock);
        writeFile(inHome(QStringLiteral(".zshrc")), "z\n" + ToolsBlock);

        QString error;
        QVERIFY(!removeDirectoryFromPath(ToolsDir, &error));
        QCOMPARE(error, QStringLiteral("Cannot read '%1': not a regular file")
                            .arg(inHome(QStringLiteral(".bashrc"))));
        QCOMPARE(readFile(inHome(QStringLiteral(".zprofile"))), QByteArray("a\n"));
        QCOMPARE(readFile(inHome(QStringLiteral(".zshrc"))), QByteArray("z\n"));
    }

    void removeAsUserReportsARootOnlyProfileAndGoesOn()
    {
        const QString dir = makeFixtureFolder(QStringLiteral("unreadable"));
        // The child needs write access to the folder, because own.rc is rewritten through a new
        // file next to it. That leaves root.rc's mode 0600 as the one obstacle.
        QCOMPARE(::chown(QFile::encodeName(dir).constData(), NobodyUid, NobodyUid), 0);
        const QString rootOnly = dir + QStringLiteral("/root.rc");
        const QString own = dir + QStringLiteral("/own.rc");
        writeFile(rootOnly, ToolsBlock, 0600);
        writeFile(own, "o\n" + ToolsBlock);
        QCOMPARE(::chown(QFile::encodeName(own).constData(), NobodyUid, NobodyUid), 0);

        const auto result = runChild(QStringLiteral("remove"), {rootOnly, own}, asNobody());
        QCOMPARE(result.exitCode, 0);
        const Outcome outcome = parseOutcome(result.out);
        QVERIFY(!outcome.ok);
        QCOMPARE(outcome.error, QStringLiteral("Cannot read '%1': Permission denied").arg(rootOnly));
        QCOMPARE(readFile(rootOnly), ToolsBlock);
        // The failing profile comes first in the list, so this also shows that the loop does not
        // stop there.
        QCOMPARE(readFile(own), QByteArray("o\n"));
    }

    void failedRewriteLeavesTheProfileIntact()
    {
        // The user owns the profile but not its folder: the replacement file cannot be
        // created next to it, and the old content must survive whole.
        const QString dir = makeFixtureFolder(QStringLiteral("rewrite"));
        const QString profile = dir + QStringLiteral("/profile.rc");
        const QByteArray original = "# keep\n" + ToolsBlock + "tail\n";
        writeFile(profile, original);
        QCOMPARE(::chown(QFile::encodeName(profile).constData(), NobodyUid, NobodyUid), 0);

        // Writing into the profile directly would be allowed, since the child owns it. The
        // expected error shows that this is not used as a fallback: it could leave a half-written
        // file.
        const auto result = runChild(QStringLiteral("remove"), {profile}, asNobody());
        QCOMPARE(result.exitCode, 0);
        const Outcome outcome = parseOutcome(result.out);
        QVERIFY(!outcome.ok);
        QCOMPARE(outcome.error, QStringLiteral("Cannot write '%1': Permission denied").arg(profile));
        QCOMPARE(readFile(profile), original);
        QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("profile.rc")});
    }

    void rewriteOnAFullDiskLeavesTheProfileIntact()
    {
        // The user's own lines around the block must survive a disk that fills up while
        // the shorter profile is written.
        const QString dir = makeFixtureFolder(QStringLiteral("full"));
        const QString profile = dir + QStringLiteral("/profile.rc");
        const QByteArray own = QByteArray("alias ll='ls -l'\n").repeated(40);
        const QByteArray original = own + ToolsBlock + own;
        writeFile(profile, original);

        // 40 lines of 17 bytes make 680. The shortened profile needs 1360 bytes, so the write runs
        // into the limit halfway.
        const QString limit = QString::number(own.size());
        const auto result = runChild(QStringLiteral("removeLimited"), {limit, profile});
        QCOMPARE(result.exitCode, 0);
        const Outcome outcome = parseOutcome(result.out);
        QVERIFY(!outcome.ok);
        QCOMPARE(outcome.error, QStringLiteral("Cannot write '%1': File too large").arg(profile));
        QCOMPARE(readFile(profile), original);
        // The partly written replacement must be gone too, not only the profile intact.
        QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("profile.rc")});
    }
};

// Each pair links a name to a child function. The name has to match the first argument of
// runChild, and the remaining arguments arrive as the function's args.
INSTORA_TEST_MAIN(TestPathIntegration, {QStringLiteral("remove"), removeChild},
                  {QStringLiteral("addLimited"), addLimitedChild},
                  {QStringLiteral("removeLimited"), removeLimitedChild})
#include "tst_pathintegration.moc"
