/*
 * Checks the functions that work out where things are installed, cached and configured, and those
 * that judge a path given by the user. initTestCase builds one set of fixtures (a file, folders,
 * and links that are good, dangling or circular), and later tests share it and must leave it as it
 * is. Many tests are tables of a path and its expected answer. Permission cases run isPathWritable
 * in an unprivileged child, as the test itself runs as root and changes file owners.
 */
#include "core/paths.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Instora::Core;
using Instora::Test::ChildOptions;
using Instora::Test::IsolatedEnvironment;
using Instora::Test::NobodyUid;
using Instora::Test::runChild;

namespace {

// Start value for error strings, to show that a successful check does not write to them.
const QString Untouched = QStringLiteral("untouched");

void writeFile(const QString &path, const QByteArray &content = "x")
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    file.write(content);
}

// lchown changes a link itself and not what it points to. The same number serves as user and
// group, and giving a file away needs root.
void changeOwner(const QString &path, uid_t uid)
{
    QCOMPARE(::lchown(QFile::encodeName(path).constData(), uid, uid), 0);
}

// Finds the files that a write test may have left in the folder. They are hidden by their leading
// dot, so QDir::Hidden is needed to see them.
QStringList probeFiles(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral(".orvoinstall_writetest_*")},
                                  QDir::AllEntries | QDir::Hidden | QDir::System);
}

// Empty when the system has no account for this number, so callers have to check before they build
// a text with it.
QString userName(uid_t uid)
{
    const passwd *pw = ::getpwuid(uid);
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

// Prints "1" or "0" and, on failure, the error text on the next line.
int writableChild(const QStringList &args)
{
    QString error;
    const bool writable = isPathWritable(args.value(0), &error);
    // The error is printed only on failure, so the second line is empty on success and the test
    // can compare both lines in either case.
    QTextStream(stdout) << (writable ? "1" : "0") << '\n' << (writable ? QString() : error);
    return 0;
}

// Restores the isolated HOME and XDG variables after a test changes them.
class EnvironmentGuard
{
public:
    // Must be created before the first variable is changed, since it saves the values it finds at
    // that moment.
    EnvironmentGuard()
    {
        for (const char *name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            m_saved.append({name, qgetenv(name)});
    }
    // Runs as well when a failed QCOMPARE returns early from the test, so later tests do not
    // inherit the changed home folder.
    ~EnvironmentGuard()
    {
        for (const auto &[name, value] : m_saved)
            qputenv(name, value);
    }

private:
    // The names are string literals, so the stored pointers stay valid for as long as the guard
    // lives.
    QList<QPair<const char *, QByteArray>> m_saved;
};

} // namespace

class TestPaths : public QObject
{
    Q_OBJECT

    QString m_base; // root-owned 0755, holds the fixtures

private slots:
    // Qt Test runs this once, before the first test and its data rows, so the rows can refer to
    // these entries by path.
    void initTestCase()
    {
        m_base = IsolatedEnvironment::current().root() + QStringLiteral("/paths");
        QVERIFY(QDir().mkpath(m_base));
        // Set explicitly because the umask shapes what mkpath creates. Other users must be able to
        // enter and read the folder but not write to it.
        QFile::setPermissions(m_base, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                          | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                          | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                          | QFileDevice::ExeOther);
        writeFile(m_base + QStringLiteral("/file"));
        QVERIFY(QDir().mkpath(m_base + QStringLiteral("/real")));
        // The target and its parent folder are both missing, so nothing along this link can be
        // resolved.
        QVERIFY(QFile::link(m_base + QStringLiteral("/missing/target"), m_base + QStringLiteral("/dangling")));
        // The link points to itself. Following it ends in an error, so a plain existence check
        // calls it missing although the entry is there.
        QVERIFY(QFile::link(m_base + QStringLiteral("/loop"), m_base + QStringLiteral("/loop")));
        QVERIFY(QFile::link(m_base + QStringLiteral("/real"), m_base + QStringLiteral("/alias")));
        QVERIFY(QDir().mkpath(m_base + QStringLiteral("/nobodys")));
        // The one fixture folder in which the unprivileged child may write.
        changeOwner(m_base + QStringLiteral("/nobodys"), NobodyUid);
    }

    // The expected values are only the ends of the paths; the test puts the XDG root or the home
    // folder in front, depending on the row.
    void locationsFollowHomeAndXdg_data()
    {
        QTest::addColumn<bool>("xdgSet");
        QTest::addColumn<QString>("settings");
        QTest::addColumn<QString>("cache");
        QTest::newRow("XDG set") << true << QStringLiteral("/xdg/data/OrvoCompany/OrvoCompany.ini")
                                 << QStringLiteral("/xdg/cache/orvo-softwaremanagement-service");
        QTest::newRow("XDG unset")
            << false << QStringLiteral("/.local/share/OrvoCompany/OrvoCompany.ini")
            << QStringLiteral("/.cache/orvo-softwaremanagement-service");
    }

    void locationsFollowHomeAndXdg()
    {
        QFETCH(bool, xdgSet);
        QFETCH(QString, settings);
        QFETCH(QString, cache);

        // Restores the variables at the end of each row, so the second row does not start from the
        // first row's values.
        EnvironmentGuard guard;
        // This folder is deliberately not created: the last check relies on its absence to show
        // that asking for a location has no effect on the disk.
        const QString root = m_base + QStringLiteral("/locations");
        const QString home = root + QStringLiteral("/home");
        qputenv("HOME", QFile::encodeName(home));
        if (xdgSet) {
            qputenv("XDG_DATA_HOME", QFile::encodeName(root + QStringLiteral("/xdg/data")));
            qputenv("XDG_CACHE_HOME", QFile::encodeName(root + QStringLiteral("/xdg/cache")));
        } else {
            qunsetenv("XDG_DATA_HOME");
            qunsetenv("XDG_CACHE_HOME");
        }
        // With XDG set, the cache is expected below root + "/xdg/cache"; without it, below home +
        // "/.cache".
        const QString prefix = xdgSet ? root : home;

        // The installation path and the bin folder depend on HOME alone, so they are the same in
        // both rows.
        QCOMPARE(defaultInstallationPath(), home + QStringLiteral("/OrvoBeta"));
        QCOMPARE(sharedSettingsPath(), prefix + settings);
        QCOMPARE(archiveCacheDir(), prefix + cache);
        QCOMPARE(defaultBinInstallPath(), home + QStringLiteral("/.local/bin"));
        QVERIFY2(!QFileInfo::exists(root), "a location function created a folder");
    }

    void cacheHintNamesTheOwnerOfAnExistingCache()
    {
        const QString cacheDir = archiveCacheDir();
        const QString base = QStringLiteral(
                                 "This usually means the cache was created by an installation "
                                 "that ran with administrator privileges and is no longer "
                                 "writable by your user account. Delete the directory \"%1\" "
                                 "and start the installation again.")
                                 .arg(cacheDir);
        // The hint has two forms, and the short one needs a cache that does not exist yet. Hence
        // this order: missing, owned by the test's user, owned by someone else.
        QVERIFY(!QFileInfo::exists(cacheDir));
        QCOMPARE(unwritableArchiveCacheHint(), base);

        QVERIFY(QDir().mkpath(cacheDir));
        // A new folder belongs to the effective user, so this is the name the hint has to show.
        const QString me = userName(::geteuid());
        QVERIFY(!me.isEmpty());
        QCOMPARE(unwritableArchiveCacheHint(),
                 base + QStringLiteral(" The cache is currently owned by \"%1\".").arg(me));

        changeOwner(cacheDir, NobodyUid);
        const QString nobody = userName(NobodyUid);
        // A system may have no account name for this number; the text is then not checked.
        if (!nobody.isEmpty()) {
            QCOMPARE(unwritableArchiveCacheHint(),
                     base + QStringLiteral(" The cache is currently owned by \"%1\".").arg(nobody));
        }
        // Other tests and the check at the top of this one expect no cache folder.
        QVERIFY(QDir(cacheDir).removeRecursively());
    }

    void normalizedPathForCompare_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        const QString cwd = QDir::currentPath();
        QTest::newRow("trailing separator") << "/a/b/" << "/a/b";
        QTest::newRow("root stays") << "/" << "/";
        // The doubled slashes shrink to one, "." disappears and "b/.." cancels out, which leaves
        // "/a/c". The trailing slashes go as well.
        QTest::newRow("dots and doubled separators") << "//a/./b/../c//" << "/a/c";
        QTest::newRow("relative") << "rel/x/../y" << cwd + QStringLiteral("/rel/y");
        // An empty path becomes the current folder here. Functions for which empty means invalid
        // have to test for it before normalizing.
        QTest::newRow("empty") << "" << cwd;
    }

    void normalizedPathForCompare()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        // The full name is needed because the slot has the same name and would be found first. The
        // tests below do the same.
        QCOMPARE(Instora::Core::normalizedPathForCompare(path), expected);
    }

    void isPathUnder_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("base");
        QTest::addColumn<bool>("under");
        QTest::newRow("trailing separator on base") << "/a/b" << "/a/b/" << true;
        QTest::newRow("itself") << "/a/b" << "/a/b" << true;
        QTest::newRow("child") << "/a/b/c/d" << "/a/b" << true;
        // "/a/bc" starts with the text "/a/b" but is no child of it. The comparison has to respect
        // the separator, not only the prefix.
        QTest::newRow("sibling with common prefix") << "/a/bc" << "/a/b" << false;
        QTest::newRow("parent") << "/a" << "/a/b" << false;
        // Cleaned, this is "/a/c". Judged as written, it would seem to lie inside "/a/b".
        QTest::newRow("dot-dot leaves the base") << "/a/b/../c" << "/a/b" << false;
        // The root already ends in a separator, so adding another one before comparing would give
        // "//", which no path starts with.
        QTest::newRow("everything is under the root") << "/x/y" << "/" << true;
        QTest::newRow("relative against current folder") << "sub/file" << QDir::currentPath() << true;
        // Empty on either side is false, although normalizing alone would turn it into the current
        // folder.
        QTest::newRow("empty path") << "" << "/a" << false;
        QTest::newRow("empty base") << "/a" << "" << false;
    }

    void isPathUnder()
    {
        QFETCH(QString, path);
        QFETCH(QString, base);
        QFETCH(bool, under);
        QCOMPARE(Instora::Core::isPathUnder(path, base), under);
    }

    // The leading slash decides. The root alone is absolute, and an empty string is not.
    void isAbsolutePathString()
    {
        QVERIFY(Instora::Core::isAbsolutePathString(u"/"));
        QVERIFY(Instora::Core::isAbsolutePathString(u"/tmp/s.sock"));
        QVERIFY(!Instora::Core::isAbsolutePathString(u""));
        QVERIFY(!Instora::Core::isAbsolutePathString(u"tmp/s.sock"));
    }

    void findExistingAncestorPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        const QString base = IsolatedEnvironment::current().root() + QStringLiteral("/paths");
        QTest::newRow("existing folder is itself") << base + "/" << base;
        QTest::newRow("existing file is itself") << base + "/file" << base + "/file";
        QTest::newRow("several levels missing") << base + "/m/n/o" << base;
        // The answer can be a regular file, so a caller that needs a folder has to check what it
        // got.
        QTest::newRow("below a regular file") << base + "/file/sub" << base + "/file";
        // "missing/.." is resolved as text. Asking the file system would fail, since "missing"
        // does not exist.
        QTest::newRow("dot-dot is cleaned first") << base + "/missing/../file" << base + "/file";
        QTest::newRow("relative") << "missing-xyz/abc" << QDir::currentPath();
        QTest::newRow("root") << "/" << "/";
    }

    void findExistingAncestorPath()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(Instora::Core::findExistingAncestorPath(path), expected);
        // True in every row, since an ancestor was found each time.
        QVERIFY(hasExistingAncestor(path));
    }

    void isValidInstallationPath_data()
    {
        QTest::addColumn<QString>("path");
        // The text carries two expectations: an empty one means valid, any other means invalid
        // with exactly this message.
        QTest::addColumn<QString>("message"); // empty: valid
        const QString base = IsolatedEnvironment::current().root() + QStringLiteral("/paths");
        QTest::newRow("empty") << "" << "Installation path is empty";
        QTest::newRow("relative")
            << "relative/dir" << "Installation path must be an absolute path: relative/dir";
        QTest::newRow("regular file")
            << base + "/file" << "Installation path exists but is not a directory: " + base + "/file";
        // The message names what is in the way.
        QTest::newRow("below a regular file")
            << base + "/file/sub" << "Installation path cannot be created: " + base + "/file is a file, not a folder";
        QTest::newRow("two levels below a regular file")
            << base + "/file/sub/deeper" << "Installation path cannot be created: " + base + "/file is a file, not a folder";
        // Missing folders are fine as long as the nearest existing ancestor is a folder.
        QTest::newRow("missing several levels below an existing folder") << base + "/x/y/z" << "";
        QTest::newRow("existing folder") << base << "";
        // A link to nothing passes for a folder still to be made unless judged as a link.
        QTest::newRow("a link to nothing")
            << base + "/dangling" << "Installation path cannot be used: " + base + "/dangling is a link to nothing";
        QTest::newRow("below a link to nothing")
            << base + "/dangling/sub" << "Installation path cannot be used: " + base + "/dangling is a link to nothing";
        // Both a missing target and a circle count as a link to nothing. The message names the
        // link, not the longer path that was asked for.
        QTest::newRow("a link to itself")
            << base + "/loop/sub" << "Installation path cannot be used: " + base + "/loop is a link to nothing";
        // A link that leads to a real folder can be used, also as the parent of a folder still to
        // be made.
        QTest::newRow("a link to a folder, and below it") << base + "/alias/new" << "";
    }

    void isValidInstallationPath()
    {
        QFETCH(QString, path);
        QFETCH(QString, message);
        QString error = Untouched;
        QCOMPARE(Instora::Core::isValidInstallationPath(path, &error), message.isEmpty());
        // A valid path must leave the string untouched, an invalid one must replace it.
        QCOMPARE(error, message.isEmpty() ? Untouched : message);
        // The error argument is optional, and leaving it out must not change the verdict.
        QCOMPARE(Instora::Core::isValidInstallationPath(path), message.isEmpty());
    }

    void isPathWritable_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("asNobody");
        QTest::addColumn<bool>("writable");
        const QString base = IsolatedEnvironment::current().root() + QStringLiteral("/paths");
        QTest::newRow("existing writable folder") << base << false << true;
        QTest::newRow("missing below a writable folder") << base + "/new/deeper" << false << true;
        QTest::newRow("below a regular file") << base + "/file/sub" << false << false;
        // Together with the next row this shows that the user's actual rights decide: the same
        // child succeeds in its own folder and fails in root's.
        QTest::newRow("uid 65534: own folder") << base + "/nobodys" << true << true;
        QTest::newRow("uid 65534: root-owned 0755 folder") << base << true << false;
        QTest::newRow("uid 65534: missing below root-owned folder")
            << base + "/new/deeper" << true << false;
    }

    void isPathWritable()
    {
        QFETCH(QString, path);
        QFETCH(bool, asNobody);
        QFETCH(bool, writable);

        // Worked out before the check, so that a folder created by it could not change the answer.
        const QString ancestor = Instora::Core::findExistingAncestorPath(path);
        const QString expectedError = QStringLiteral("Installation path is not writable: ") + path;
        if (asNobody) {
            ChildOptions options;
            options.asNobody = true;
            const auto result = runChild(QStringLiteral("writable"), {path}, options);
            QCOMPARE(result.exitCode, 0);
            const QStringList lines = QString::fromUtf8(result.out).split(QLatin1Char('\n'));
            QCOMPARE(lines.value(0), writable ? QStringLiteral("1") : QStringLiteral("0"));
            QCOMPARE(lines.value(1), writable ? QString() : expectedError);
        } else {
            QString error = Untouched;
            QCOMPARE(Instora::Core::isPathWritable(path, &error), writable);
            QCOMPARE(error, writable ? Untouched : expectedError);
        }
        // For an existing path both sides are true, as it is its own ancestor. For base +
        // "/new/deeper" the ancestor is base, so the path must still be missing afterwards.
        QVERIFY2(QFileInfo::exists(path) == (path == ancestor), "the probe created the folder");
        // The ancestor may be a regular file, as for "/file/sub", and then there is no folder to
        // look through.
        if (QFileInfo(ancestor).isDir())
            QCOMPARE(probeFiles(ancestor), QStringList());
    }

    void isNonEmptyDirectory_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("nonEmpty");
        QTest::newRow("empty folder") << "none" << false;
        QTest::newRow("only a hidden file") << "hidden" << true;
        // A link counts only if it leads somewhere: this one does not, while the link to a file
        // below does.
        QTest::newRow("only a dangling link") << "dangling" << false;
        QTest::newRow("only a pipe") << "fifo" << false;
        QTest::newRow("only a link to a file") << "link" << true;
        QTest::newRow("only a subfolder") << "folder" << true;
        // Something that is no folder, or does not exist, is simply not a non-empty folder; there
        // is no separate error for it.
        QTest::newRow("a regular file") << "isfile" << false;
        QTest::newRow("missing") << "missing" << false;
    }

    void isNonEmptyDirectory()
    {
        QFETCH(QString, content);
        QFETCH(bool, nonEmpty);

        // Each row has a folder of its own, so an entry made for one row cannot make another look
        // non-empty.
        const QString dir = m_base + QStringLiteral("/nonempty-") + content;
        if (content == QLatin1String("isfile")) {
            writeFile(dir);
        } else if (content != QLatin1String("missing")) {
            QVERIFY(QDir().mkpath(dir));
            // The C functions below take the name as encoded bytes, while the Qt calls use the
            // QString.
            const QByteArray entry = QFile::encodeName(dir + QStringLiteral("/entry"));
            if (content == QLatin1String("hidden"))
                writeFile(dir + QStringLiteral("/.hidden"));
            else if (content == QLatin1String("dangling"))
                QCOMPARE(::symlink("no-such-target", entry.constData()), 0);
            else if (content == QLatin1String("fifo"))
                QCOMPARE(::mkfifo(entry.constData(), 0600), 0);
            else if (content == QLatin1String("link"))
                QCOMPARE(::symlink(QFile::encodeName(m_base + "/file").constData(), entry.constData()), 0);
            else if (content == QLatin1String("folder"))
                QVERIFY(QDir().mkdir(dir + QStringLiteral("/entry")));
        }
        QCOMPARE(Instora::Core::isNonEmptyDirectory(dir), nonEmpty);
    }
};

// "writable" is the name isPathWritable passes to runChild; the two have to stay the same.
INSTORA_TEST_MAIN(TestPaths, {QStringLiteral("writable"), writableChild})
#include "tst_paths.moc"
