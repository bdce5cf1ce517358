// The chain rule of work done as root for another account (here account 1000), judged
// before rights are asked and again by the privileged server as it opens each component.
// The test runs as root and gives folders to the accounts the rows need.

#include "core/rootchain.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Instora::Core;

namespace {

constexpr uint Requester = 1000;
constexpr uint ThirdUid = 4242;
// A group no account uses.
constexpr uint UnusedGid = 4243;

bool makeFolder(const QString &path, uint owner, int mode, uint group)
{
    return Instora::Test::makeFolderOf(path, owner, mode, group);
}

bool makeFolder(const QString &path, uint owner, int mode)
{
    return makeFolder(path, owner, mode, owner);
}

bool makeLink(const QString &target, const QString &link, uint owner)
{
    return Instora::Test::makeLinkOf(target, link, owner);
}

// A folder of root's with a script of root's, of the requester's, of another account's
// and one that everybody may write.
bool makeTools(const QString &tools)
{
    const QByteArray script = "#!/bin/sh\necho ran\n";
    return makeFolder(tools, 0, 0755) && Instora::Test::makeFileOf(tools + QStringLiteral("/root.sh"), 0, 0755, script)
        && Instora::Test::makeFileOf(tools + QStringLiteral("/mine.sh"), Requester, 0755, script)
        && Instora::Test::makeFileOf(tools + QStringLiteral("/theirs.sh"), ThirdUid, 0755, script)
        && Instora::Test::makeFileOf(tools + QStringLiteral("/open.sh"), 0, 0777, script);
}

QString toRoles(ChainEnd end)
{
    switch (end) {
    case ChainEnd::Passage:
        return QStringLiteral("passage");
    case ChainEnd::WrittenInto:
        return QStringLiteral("written into");
    case ChainEnd::Program:
        return QStringLiteral("program");
    }
    return {};
}

} // namespace

Q_DECLARE_METATYPE(Instora::Core::ChainEnd)

class TestRootChain : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        m_base = Instora::Test::IsolatedEnvironment::current().root() + QStringLiteral("/chain");
        QVERIFY(makeFolder(m_base, 0, 0755));
    }

    // Folders on the way to a root that root writes into for account 1000: each must
    // belong to root or that account and be writable by nobody else unless sticky; a
    // root that does not exist yet needs a folder that only root and that account can
    // write, sticky or not (a free name is anybody's to take).
    void foreignWriterInChain_data()
    {
        QTest::addColumn<uint>("owner");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("below");     // the root, below the folder made here
        QTest::addColumn<bool>("rootExists");   // made as the requester's, mode 0755
        QTest::addColumn<QString>("refusal");   // empty: the chain is safe
        const QString foreign = QStringLiteral("\"@F@\" belongs to another account and is writable by other accounts");
        const QString writable = QStringLiteral("\"@F@\" is writable by other accounts");
        QTest::newRow("root's folder") << 0u << 0755 << "/root" << false << "";
        QTest::newRow("root's folder, the root made") << 0u << 0755 << "/root" << true << "";
        QTest::newRow("the requester's folder") << Requester << 0755 << "/root" << false << "";
        QTest::newRow("a third account's folder") << ThirdUid << 0755 << "/root" << false << foreign;
        QTest::newRow("group-writable") << 0u << 0775 << "/root" << false << writable;
        QTest::newRow("other-writable") << 0u << 0777 << "/a/b/root" << false << writable;
        QTest::newRow("sticky, the root made") << 0u << 01777 << "/root" << true << "";
        QTest::newRow("sticky, the root missing") << 0u << 01777 << "/root" << false << writable;
        QTest::newRow("sticky group folder, the root missing") << 0u << 01775 << "/root" << false << writable;
        QTest::newRow("sticky, a folder below the root missing") << 0u << 01777 << "/root/app" << true << "";
        QTest::newRow("reached through a link") << ThirdUid << 0755 << "-link/root" << false << foreign;
        QTest::newRow("missing, reached through a link") << 0u << 01777 << "-link/root" << false << writable;
        // As text the root would be in root's own folder "safe"; on the disk it climbs back.
        QTest::newRow("climbing through a link to \".\"")
            << 0u << 01777 << "/safe/dot/../root" << false
            << QStringLiteral("\"@F@/safe/dot/..\" is writable by other accounts");
    }

    void foreignWriterInChain()
    {
        QFETCH(uint, owner);
        QFETCH(int, mode);
        QFETCH(QString, below);
        QFETCH(bool, rootExists);
        QFETCH(QString, refusal);
        const QString folder = nextCase();
        QVERIFY(makeFolder(folder, owner, mode));
        if (below.startsWith(QLatin1String("-link")))
            QVERIFY(QFile::link(folder, folder + QStringLiteral("-link")));
        if (below.startsWith(QLatin1String("/safe/dot/"))) {
            QVERIFY(QDir().mkdir(folder + QStringLiteral("/safe")));
            QVERIFY(QFile::link(QStringLiteral("."), folder + QStringLiteral("/safe/dot")));
        }
        if (rootExists)
            QVERIFY(makeFolder(folder + QStringLiteral("/root"), Requester, 0755));

        const std::optional<QString> found = Instora::Core::foreignWriterInChain(folder + below, Requester);

        if (refusal.isEmpty())
            QCOMPARE(found, std::optional<QString>());
        else
            QCOMPARE(found, std::optional<QString>(refusal.replace(QStringLiteral("@F@"), folder)));
    }

    // What root does at the end of the chain decides how the end is judged: a folder it
    // writes into is closed to everybody else even when sticky, a program file belongs
    // to root or the requester and nobody else may write it, and a link on the way to
    // either, standing in a folder others can write, must not be another account's.
    void chainEnds_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<ChainEnd>("end");
        QTest::addColumn<QString>("judged");  // below the case folder
        QTest::addColumn<QString>("refusal"); // @F@: the case folder; empty: safe
        const auto row = [](const char *name, const char *layout, ChainEnd end, const char *judged,
                            const char *refusal) {
            QTest::newRow(name) << QString::fromLatin1(layout) << end << QString::fromLatin1(judged)
                                << QString::fromLatin1(refusal);
        };
        row("sticky folder passed through", "sticky", ChainEnd::Passage, "/sticky", "");
        row("sticky folder written into", "sticky", ChainEnd::WrittenInto, "/sticky",
            "\"@F@/sticky\" is writable by other accounts");
        row("package folder of a team, group-writable", "team", ChainEnd::WrittenInto, "/team",
            "\"@F@/team\" is writable by other accounts");
        row("root's package folder", "tools", ChainEnd::WrittenInto, "/tools", "");
        row("program of root", "tools", ChainEnd::Program, "/tools/root.sh", "");
        row("program of the requester", "tools", ChainEnd::Program, "/tools/mine.sh", "");
        row("program of another account", "tools", ChainEnd::Program, "/tools/theirs.sh",
            "\"@F@/tools/theirs.sh\" belongs to another account and is writable by other accounts");
        row("program with mode 0777", "tools", ChainEnd::Program, "/tools/open.sh",
            "\"@F@/tools/open.sh\" is writable by other accounts");
        row("program through another account's link in a sticky folder", "tools", ChainEnd::Program,
            "/sticky/theirs-link",
            "\"@F@/sticky/theirs-link\" is a symbolic link of another account in a folder other accounts can "
            "write");
        row("program through the requester's link in a sticky folder", "tools", ChainEnd::Program,
            "/sticky/mine-link", "");
        row("folder through another account's link in a sticky folder", "tools", ChainEnd::Passage,
            "/sticky/folder-link/root.sh", "\"@F@/sticky/folder-link\" is a symbolic link of another account in a "
                                           "folder other accounts can write");
        row("another account's link in a closed folder", "tools", ChainEnd::Program, "/tools/link-of-theirs", "");
        row("program not yet made in root's folder", "tools", ChainEnd::Program, "/tools/later.sh", "");
    }

    void chainEnds()
    {
        QFETCH(QString, layout);
        QFETCH(ChainEnd, end);
        QFETCH(QString, judged);
        QFETCH(QString, refusal);
        const QString folder = nextCase();
        QVERIFY(makeFolder(folder, 0, 0755));
        QVERIFY(makeFolder(folder + QStringLiteral("/sticky"), 0, 01777));
        if (layout == QLatin1String("team"))
            QVERIFY(makeFolder(folder + QStringLiteral("/team"), 0, 02775, UnusedGid));
        if (layout == QLatin1String("tools")) {
            const QString tools = folder + QStringLiteral("/tools");
            QVERIFY(makeTools(tools));
            QVERIFY(makeLink(tools + QStringLiteral("/root.sh"), folder + QStringLiteral("/sticky/theirs-link"),
                             ThirdUid));
            QVERIFY(makeLink(tools + QStringLiteral("/root.sh"), folder + QStringLiteral("/sticky/mine-link"),
                             Requester));
            QVERIFY(makeLink(tools, folder + QStringLiteral("/sticky/folder-link"), ThirdUid));
            QVERIFY(makeLink(tools + QStringLiteral("/root.sh"), tools + QStringLiteral("/link-of-theirs"), ThirdUid));
        }

        const std::optional<QString> found = Instora::Core::foreignWriterInChain(folder + judged, Requester, end);

        if (refusal.isEmpty())
            QVERIFY2(!found, qPrintable(toRoles(end) + QStringLiteral(": ") + found.value_or(QString())));
        else
            QCOMPARE(found, std::optional<QString>(refusal.replace(QStringLiteral("@F@"), folder)));
    }

    // The privileged server's walk: every component from "/" opened without following a
    // link (a link anywhere ends it), each folder of root or the requester and closed to
    // everybody else unless sticky on the way; the folder it writes into (or makes a
    // folder in) closed even when sticky.
    void exactWalk_data()
    {
        QTest::addColumn<QString>("walked");  // below the case folder
        QTest::addColumn<ChainEnd>("end");
        QTest::addColumn<bool>("create");
        QTest::addColumn<QString>("refusal"); // the start of the refusal; empty: opened
        QTest::newRow("root's folders") << "/sealed/install" << ChainEnd::WrittenInto << false << "";
        QTest::newRow("the requester's folder") << "/home/mine" << ChainEnd::WrittenInto << false << "";
        QTest::newRow("a link on the way to root's folder")
            << "/home/to-sealed/install" << ChainEnd::Passage << false
            << "\"@F@/home/to-sealed\" is a symbolic link; administrator rights follow no link";
        QTest::newRow("a link at the end") << "/home/to-sealed" << ChainEnd::Passage << false
                                            << "\"@F@/home/to-sealed\" is a symbolic link";
        QTest::newRow("a folder of another account on the way")
            << "/theirs/inside" << ChainEnd::Passage << false << "\"@F@/theirs\" belongs to another account (user id 4242)";
        QTest::newRow("a team's package folder written into")
            << "/team" << ChainEnd::WrittenInto << false << "\"@F@/team\" is writable by other accounts";
        QTest::newRow("a sticky folder passed through") << "/sticky/mine" << ChainEnd::WrittenInto << false << "";
        QTest::newRow("a folder made in a sticky folder")
            << "/sticky/new" << ChainEnd::WrittenInto << true << "\"@F@/sticky\" is writable by other accounts";
        QTest::newRow("folders made in root's folder") << "/sealed/new/deeper" << ChainEnd::WrittenInto << true << "";
        QTest::newRow("missing") << "/sealed/none" << ChainEnd::Passage << false << "\"@F@/sealed/none\": ";
    }

    void exactWalk()
    {
        QFETCH(QString, walked);
        QFETCH(ChainEnd, end);
        QFETCH(bool, create);
        QFETCH(QString, refusal);
        const QString folder = nextCase();
        QVERIFY(makeFolder(folder + QStringLiteral("/sealed/install"), 0, 0755));
        QVERIFY(makeFolder(folder + QStringLiteral("/home/mine"), Requester, 0755));
        QVERIFY(makeFolder(folder + QStringLiteral("/home"), Requester, 0755));
        QVERIFY(makeLink(folder + QStringLiteral("/sealed"), folder + QStringLiteral("/home/to-sealed"), Requester));
        QVERIFY(makeFolder(folder + QStringLiteral("/theirs/inside"), 0, 0755));
        QVERIFY(makeFolder(folder + QStringLiteral("/theirs"), ThirdUid, 0755));
        QVERIFY(makeFolder(folder + QStringLiteral("/team"), 0, 02775, UnusedGid));
        QVERIFY(makeFolder(folder + QStringLiteral("/sticky/mine"), Requester, 0755));
        QVERIFY(makeFolder(folder + QStringLiteral("/sticky"), 0, 01777));

        QStringList created;
        QString error;
        const UniqueFd opened =
            openFolderExactly(folder + walked, ExactWalk{Requester, end, create, 0755, &created}, &error);

        if (!refusal.isEmpty()) {
            QVERIFY(!opened.isValid());
            refusal.replace(QStringLiteral("@F@"), folder);
            QVERIFY2(error.startsWith(refusal), qPrintable(error));
            QCOMPARE(created, QStringList());
            return;
        }
        QVERIFY2(opened.isValid(), qPrintable(error));
        struct stat atPath {};
        struct stat atFd {};
        QVERIFY(::stat(QFile::encodeName(folder + walked).constData(), &atPath) == 0);
        QVERIFY(::fstat(opened.get(), &atFd) == 0);
        QVERIFY(atPath.st_ino == atFd.st_ino && atPath.st_dev == atFd.st_dev);
        if (create) {
            QCOMPARE(created, (QStringList{folder + QStringLiteral("/sealed/new"), folder + walked}));
            QCOMPARE(QFileInfo(folder + walked).permissions() & QFile::WriteGroup, QFile::Permissions());
        }
    }

    // A program root runs: reached as above, the file itself regular, of root or the
    // requester and closed to everybody else; started through the folder's descriptor,
    // it finds its own name again (as a script's interpreter does).
    void exactProgram_data()
    {
        QTest::addColumn<QString>("program"); // below the case folder
        QTest::addColumn<QString>("refusal");
        QTest::newRow("root's program") << "/tools/root.sh" << "";
        QTest::newRow("the requester's program") << "/tools/mine.sh" << "";
        QTest::newRow("another account's program")
            << "/tools/theirs.sh" << "\"@F@/tools/theirs.sh\" belongs to another account (user id 4242)";
        QTest::newRow("a program of mode 0777") << "/tools/open.sh" << "\"@F@/tools/open.sh\" is writable by other accounts";
        QTest::newRow("a link to root's program") << "/tools/link.sh" << "\"@F@/tools/link.sh\" is a symbolic link";
        QTest::newRow("a folder") << "/tools" << "\"@F@/tools\" is not a regular file";
        QTest::newRow("through a linked folder") << "/linked/root.sh" << "\"@F@/linked\" is a symbolic link";
    }

    void exactProgram()
    {
        QFETCH(QString, program);
        QFETCH(QString, refusal);
        const QString folder = nextCase();
        const QString tools = folder + QStringLiteral("/tools");
        QVERIFY(makeTools(tools));
        QVERIFY(makeLink(tools + QStringLiteral("/root.sh"), tools + QStringLiteral("/link.sh"), 0));
        QVERIFY(makeLink(tools, folder + QStringLiteral("/linked"), 0));

        QString error;
        const std::optional<ExactEntry> reached = reachProgramExactly(folder + program, Requester, &error);

        if (!refusal.isEmpty()) {
            QVERIFY(!reached);
            refusal.replace(QStringLiteral("@F@"), folder);
            QVERIFY2(error.startsWith(refusal), qPrintable(error));
            return;
        }
        QVERIFY2(reached, qPrintable(error));
        QProcess process;
        const int fd = reached->folder.get();
        process.setChildProcessModifier([fd] { ::fcntl(fd, F_SETFD, 0); });
        process.start(pathThroughDescriptor(*reached), {});
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.readAllStandardOutput(), QByteArray("ran\n"));
    }

private:
    QString nextCase() { return m_base + QStringLiteral("/case%1").arg(++m_case); }

    QString m_base;
    int m_case = 0;
};

INSTORA_TEST_MAIN(TestRootChain)
#include "tst_rootchain.moc"
