#include "core/installationrecord.h"
#include "core/keptfile.h"
#include "packageformat/archivepackage.h"
#include "packageformat/localdeviceinfo.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>
#include <sys/stat.h>

using namespace Instora::Storage;
using Instora::PackageFormat::ArchivePackage;
using Instora::PackageFormat::IPackage;
using Instora::PackageFormat::ProductPackage;
using Instora::Test::ChildOptions;
using Instora::Test::readFile;
using Instora::Test::runChild;

Q_DECLARE_METATYPE(Instora::Storage::LocalDeviceInfo::KnownInstallation)

namespace {

// Two products, compact, keys in ascending order, sizes as strings; one size above 2^53.
const QByteArray kFixture =
    R"({"payload":{"hostArch":"x86_64","hostOs":"linux","hostOsVersion":"12","installed":[)"
    R"({"packages":[)"
    R"({"author":"Au","depends":[{"id":"lib@>=1.0.0","version":"1.0.0"},{"id":"extra","version":"1.0.0"}],)"
    R"("displayNames":["App","Application"],"name":"App","packageId":"app","packageInstallDir":"/opt/one",)"
    R"("packageVersion":"1.0.0","uncompressedSize":"9007199254740993"},)"
    R"({"author":"","depends":[],"displayNames":[],"name":"Lib","packageId":"lib","packageInstallDir":"/opt/one",)"
    R"("packageVersion":"1.2.0","uncompressedSize":"7"}],)"
    R"("productId":"one","productName":"Product One","productVersion":"1.0","rootInstallDir":"/opt/one",)"
    R"("uncompressedSize":"9007199254741000"},)"
    R"({"packages":[{"author":"B","depends":[],"displayNames":["Tool"],"name":"Tool","packageId":"tool",)"
    R"("packageInstallDir":"/srv/two","packageVersion":"","uncompressedSize":"5"}],)"
    R"("productId":"two","productName":"Product Two","productVersion":"","rootInstallDir":"/srv/two",)"
    R"("uncompressedSize":"5"}]},"type":"device_info"})";

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Holds the packages the tests hand to the journal, which keeps copies of its own; emptied
// after every test.
QObject &packageOwner()
{
    static QObject *const owner = new QObject;
    return *owner;
}

ArchivePackage *makePackage(const QString &id, const QString &version, const QString &productId,
                            const QString &productVersion, const QString &installPath)
{
    auto *package = new ArchivePackage(id, version, {QStringLiteral("dep")}, &packageOwner());
    package->setProductId(productId);
    package->setProductVersion(productVersion);
    package->setProductName(productId.toUpper());
    package->setInstallPath(installPath);
    package->setName(id.toUpper());
    package->setAuthor(QStringLiteral("author"));
    package->setUncompressedSize(10);
    return package;
}

// Everything the journal holds, product by product, in its order.
QStringList describe(const LocalDeviceInfo &journal)
{
    QStringList lines;
    for (const IPackage *product : journal.installedProducts()) {
        lines.append(QStringList{product->uniqueId(), product->productName(), product->installPath(), product->author(),
                                 QString::number(product->uncompressedSize())}
                         .join(u'|'));
        for (const IPackage *package : qobject_cast<const ProductPackage *>(product)->childPackages()) {
            QStringList dependencies;
            for (const QString &dependency : package->dependencies())
                dependencies.append(dependency);
            lines.append(QStringList{QStringLiteral("  ") + package->uniqueId(), package->name(), package->author(),
                                     package->installPath(), package->productId(), package->productVersion(),
                                     package->productName(), package->displayNames().join(u','),
                                     dependencies.join(u','), QString::number(package->uncompressedSize())}
                             .join(u'|'));
        }
    }
    return lines;
}

QJsonArray installedOf(const QString &path)
{
    return QJsonDocument::fromJson(readFile(path)).object().value("payload").toObject().value("installed").toArray();
}

int modeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Child: loads the journal, commits one new package and prints the outcome. A second
// argument limits the size of every file the child writes.
int commitChild(const QStringList &args)
{
    if (args.size() > 1)
        Instora::Test::limitFileSize(args.at(1).toULongLong());
    QString error;
    bool ok = false;
    {
        LocalDeviceInfo journal;
        journal.setFileName(args.value(0));
        PackageTransaction transaction;
        transaction.installed.append(makePackage("new", "1", "one", "1.0", "/opt/one"));
        ok = journal.commit(transaction, error);
    }
    std::printf("%s\n%s\n", ok ? "true" : "false", qPrintable(error));
    return 0;
}

// Child: commits count packages "<tag>-<n>" one by one, each into root "/r/<tag>", to
// the journal file shared with other children; prints the failures.
int commitManyChild(const QStringList &args)
{
    const QString tag = args.value(1);
    const int count = args.value(2).toInt();
    LocalDeviceInfo journal;
    journal.setFileName(args.value(0));
    for (int i = 0; i < count; ++i) {
        PackageTransaction transaction;
        transaction.installRoot = "/r/" + tag;
        transaction.installed.append(
            makePackage(tag + "-" + QString::number(i), "1", "product", "1.0", "/r/" + tag + "/" + QString::number(i)));
        QString error;
        if (!journal.commit(transaction, error))
            std::printf("%s\n", qPrintable(error));
    }
    return 0;
}

// Every product of the journal file as "root|unfinished|package@path,..." lines.
QStringList describeRoots(const QString &file)
{
    LocalDeviceInfo journal;
    journal.setPersistent(false);
    journal.setFileName(file);
    QStringList lines;
    for (const IPackage *product : journal.installedProducts()) {
        QStringList packages;
        for (const IPackage *package : qobject_cast<const ProductPackage *>(product)->childPackages())
            packages.append(package->uniqueId() + "@" + package->installPath());
        packages.sort();
        lines.append(product->installPath() + "|" + (journal.isUnfinished(product) ? "unfinished" : "completed") + "|"
                     + packages.join(','));
    }
    return lines;
}

} // namespace

class TestJournal : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void fixtureRoundTrip();
    void freedPackagesStayInTheJournal();
    void missingFile();
    void unusableFiles_data();
    void unusableFiles();
    void missingLeafMembersReadAsEmpty_data();
    void missingLeafMembersReadAsEmpty();
    void lockThatIsNoFile_data();
    void lockThatIsNoFile();
    void journalOverTheCapIsNotWritten();
    void commitWithBadEntries();
    void productsByKeyAndPath();
    void sameFileNameDoesNotReload();
    void notPersistent();
    void numericSizeAccepted();
    void readOnlyFolderKeepsOldFile();
    void fullDiskKeepsOldFile();
    void installationRecordsByRoot();
    void knownInstallationRoots_data();
    void knownInstallationRoots();
    void completedRecordsStayUntilReplaced();
    void filesBesideTheJournalStay();
    void removeInstallationRoot();
    void nestedInstallations_data();
    void nestedInstallations();
    void processesCommitingAtOnceKeepEveryRecord();
    void installationKeepsTheFolderItWasRecordedIn();
    void olderRecordsAloneMakeTheFolderAbove();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString path() const { return m_dir->filePath("data/installationJournal.json"); }
};

void TestJournal::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(m_dir->filePath("data")));
}

void TestJournal::cleanup()
{
    qDeleteAll(packageOwner().children());
}

// The journal keeps what it was given: freeing the packages of a committed request (as
// the install pipeline does) changes neither the journal nor its next write, and the
// file read back holds what the journal held.
void TestJournal::freedPackagesStayInTheJournal()
{
    LocalDeviceInfo journal;
    journal.setFileName(path());
    QString error;
    {
        QObject request;
        ArchivePackage *first = makePackage("first", "1", "p", "1", "/opt/p");
        first->setParent(&request);
        first->setDisplayNames({"First", "Erste"});
        PackageTransaction transaction;
        transaction.installed = {first};
        QVERIFY2(journal.commit(transaction, error), qPrintable(error));
    }
    ArchivePackage *second = makePackage("second", "2", "p", "1", "/opt/p");
    PackageTransaction transaction;
    transaction.installed = {second};
    QVERIFY2(journal.commit(transaction, error), qPrintable(error));
    delete second;

    const QJsonArray installed = installedOf(path());
    QCOMPARE(installed.size(), 1);
    QStringList ids;
    for (const QJsonValue &package : installed.at(0).toObject().value("packages").toArray())
        ids.append(package.toObject().value("packageId").toString());
    QCOMPARE(ids, (QStringList{"first", "second"}));

    const QStringList inMemory = describe(journal);
    QCOMPARE(inMemory.size(), 3);
    QVERIFY(inMemory.at(1).contains("First,Erste"));
    LocalDeviceInfo reloaded;
    reloaded.setFileName(path());
    QCOMPARE(describe(reloaded), inMemory);
}

void TestJournal::fixtureRoundTrip()
{
    QVERIFY(writeFile(path(), kFixture));
    {
        LocalDeviceInfo journal;
        journal.setFileName(path());
        QCOMPARE(journal.status(), LocalDeviceInfo::Status::NoError);
        QCOMPARE(journal.hostOs(), QString("linux"));
        const QList<IPackage *> products = journal.installedProducts();
        QCOMPARE(products.size(), 2);
        auto *one = qobject_cast<ProductPackage *>(products.at(0));
        QVERIFY(one);
        QCOMPARE(one->uniqueId(), QString("one@1.0"));
        QCOMPARE(one->productName(), QString("Product One"));
        QCOMPARE(one->installPath(), QString("/opt/one"));
        QCOMPARE(one->uncompressedSize(), 9007199254741000ULL);
        IPackage *app = one->findChildPackage("app@1.0.0");
        QVERIFY(app);
        QCOMPARE(app->dependencies(), (std::vector<QString>{"lib@>=1.0.0", "extra"}));
        QCOMPARE(app->productId(), QString("one"));
        QCOMPARE(app->productName(), QString("Product One"));
        QCOMPARE(app->packageData().displayNames, (QStringList{"App", "Application"}));
        QCOMPARE(app->uncompressedSize(), 9007199254740993ULL);
        QVERIFY(qobject_cast<ProductPackage *>(products.at(1))->findChildPackage("tool"));

        // Change and change back, so that the journal writes.
        journal.addPackage(makePackage("tmp", "1", "one", "1.0", "/opt/one"));
        QCOMPARE(one->packages().size(), 3);
        QVERIFY(journal.removePackage("tmp@1", "/opt/one"));
        journal.writeToDisk();
        QCOMPARE(journal.status(), LocalDeviceInfo::Status::NoError);
    }
    QCOMPARE(readFile(path()), kFixture);
    QCOMPARE(modeOf(path()), 0644);
}

void TestJournal::missingFile()
{
    QTest::failOnWarning(QRegularExpression(".*"));
    {
        LocalDeviceInfo journal;
        journal.setFileName(path());
        QCOMPARE(journal.status(), LocalDeviceInfo::Status::NoError);
        QVERIFY(journal.installedProducts().isEmpty());
        QCOMPARE(journal.document().object().value("type").toString(), QString("device_info"));
    }
    QVERIFY(!QFileInfo::exists(path())); // nothing was written, not even on destruction
}

// A journal that exists but cannot be used is never replaced without a word: it is said to
// be damaged in a critical line, the next commit keeps a damaged regular file beside the
// new one, and what is no regular file (a FIFO, a link to a device node) is never read
// into (nothing blocks) nor written over. Valid JSON that is not laid out as the journal
// (a member missing or of another type) is damaged as well: read as "no records", the
// next commit would drop every record it holds. Only an empty object holds no records.
void TestJournal::unusableFiles_data()
{
    QTest::addColumn<QString>("kind");        // "content", or a place-taker of the test kit
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("damage");      // empty: not damaged
    QTest::addColumn<bool>("kept");           // the commit keeps it aside; else refuses
    QTest::newRow("not JSON") << "content" << QByteArray("this is not json") << "it is not valid JSON: " << true;
    QTest::newRow("a stray byte after a record")
        << "content" << QByteArray(kFixture + "x") << "it is not valid JSON: garbage at the end of the document" << true;
    QTest::newRow("empty file") << "content" << QByteArray() << "it is not valid JSON: " << true;
    QTest::newRow("NUL cuts the text") << "content" << QByteArray("{\"payload\":\0garbage", 19) << "it is not valid JSON: "
                                       << true;
    QTest::newRow("an array") << "content" << QByteArray("[]") << "it does not hold a JSON object" << true;
    QTest::newRow("oversized") << "oversized" << QByteArray() << "larger than the 33554432 byte limit" << true;
    QTest::newRow("fifo") << "fifo" << QByteArray() << "not a regular file" << false;
    QTest::newRow("link to a device node") << "device link" << QByteArray() << "not a regular file" << false;
    QTest::newRow("empty object") << "content" << QByteArray("{}") << "" << false;
    const auto shape = [](const QByteArray &from, const QByteArray &to) {
        QByteArray changed = kFixture;
        return changed.replace(from, to);
    };
    QTest::newRow("installed a string")
        << "content" << QByteArray(R"({"payload":{"hostArch":"","hostOs":"","hostOsVersion":"","installed":"x"}})")
        << "its member payload/installed is not an array" << true;
    // What the journal reads as empty when it is missing is no damage.
    QTest::newRow("host fields missing") << "content" << QByteArray(R"({"payload":{"installed":[]}})") << "" << false;
    QTest::newRow("only type and the list")
        << "content" << QByteArray(R"({"type":"device_info","payload":{"installed":[]}})") << "" << false;
    // Without what a record is, records would be lost.
    QTest::newRow("payload missing") << "content" << QByteArray(R"({"type":"device_info"})")
                                     << "its member payload is missing" << true;
    QTest::newRow("a package folder missing")
        << "content" << shape(R"("packageInstallDir":"/srv/two",)", "")
        << "its member payload/installed[1]/packages[0]/packageInstallDir is missing" << true;
    QTest::newRow("a product version missing")
        << "content" << shape(R"("productVersion":"",)", "")
        << "its member payload/installed[1]/productVersion is missing" << true;
    QTest::newRow("a dependency without its id")
        << "content" << shape(R"({"id":"extra","version":"1.0.0"})", R"({"version":"1.0.0"})")
        << "its member payload/installed[0]/packages[0]/depends[1]/id is missing" << true;
    // The parsed document keeps one of two members of one name: read so, the records of
    // the other would be lost at the next write.
    QTest::newRow("the list written twice, the second empty")
        << "content" << shape(R"("uncompressedSize":"5"}]},"type")", R"("uncompressedSize":"5"}],"installed":[]},"type")")
        << "its member payload/installed is written twice" << true;
    QTest::newRow("a package member written twice, once with an escape")
        << "content" << shape(R"("name":"Lib",)", R"("name":"Lib","name":"X",)")
        << "its member payload/installed[0]/packages[1]/name is written twice" << true;
    QTest::newRow("the payload written twice")
        << "content" << QByteArray(kFixture).replace(R"(,"type":"device_info"})", R"(,"payload":{},"type":"device_info"})")
        << "its member payload is written twice" << true;
    QTest::newRow("installed an object")
        << "content" << shape(R"("installed":[)", R"("installed":{"x":[)").replace(R"("5"}]},"type")", R"("5"}]}},"type")")
        << "its member payload/installed is not an array" << true;
    // "r" (0x72) with one bit flipped is "s" (0x73).
    QTest::newRow("a key renamed by one flipped bit")
        << "content" << shape(R"("rootInstallDir":"/srv/two")", R"("sootInstallDir":"/srv/two")")
        << "its member payload/installed[1]/rootInstallDir is missing" << true;
    QTest::newRow("packages an object")
        << "content" << shape(R"({"packages":[{"author":"B")", R"({"packages":{"a":{"author":"B")")
                            .replace(R"("uncompressedSize":"5"}],"productId":"two")",
                                     R"("uncompressedSize":"5"}},"productId":"two")")
        << "its member payload/installed[1]/packages is not an array" << true;
    QTest::newRow("payload a string") << "content" << QByteArray(R"({"payload":"x","type":"device_info"})")
                                      << "its member payload is not an object" << true;
    QTest::newRow("a package id a number") << "content" << shape(R"("packageId":"lib")", R"("packageId":7)")
                                           << "its member payload/installed[0]/packages[1]/packageId is not a string"
                                           << true;
    QTest::newRow("a size of another type")
        << "content" << shape(R"("uncompressedSize":"7")", R"("uncompressedSize":[7])")
        << "its member payload/installed[0]/packages[1]/uncompressedSize is not a string" << true;
}

// A member the journal reads as empty when it is missing is read so again (as files of
// every version were), and the next write keeps every record, with the member written
// back empty.
void TestJournal::missingLeafMembersReadAsEmpty_data()
{
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("to");
    QTest::addColumn<QByteArray>("writtenBack");
    QTest::newRow("hostOs") << QByteArray(R"("hostOs":"linux",)") << QByteArray() << QByteArray(R"("hostOs":"")");
    QTest::newRow("product name") << QByteArray(R"("productName":"Product Two",)") << QByteArray()
                                  << QByteArray(R"("productName":"")");
    QTest::newRow("product size") << QByteArray(R"(,"uncompressedSize":"5"}]},"type")") << QByteArray(R"(}]},"type")")
                                  << QByteArray(R"("rootInstallDir":"/srv/two","uncompressedSize":"5")");
    QTest::newRow("package author") << QByteArray(R"("author":"B",)") << QByteArray()
                                    << QByteArray(R"({"author":"","depends":[],"displayNames":["Tool"])");
    QTest::newRow("package name") << QByteArray(R"("name":"Tool",)") << QByteArray()
                                  << QByteArray(R"("name":"","packageId":"tool")");
    QTest::newRow("display names") << QByteArray(R"("displayNames":["Tool"],)") << QByteArray()
                                   << QByteArray(R"("displayNames":[],"name":"Tool")");
    QTest::newRow("depends") << QByteArray(R"("author":"B","depends":[],)") << QByteArray(R"("author":"B",)")
                             << QByteArray(R"("author":"B","depends":[],"displayNames":["Tool"])");
    QTest::newRow("package size") << QByteArray(R"(,"uncompressedSize":"5"}],"productId":"two")")
                                  << QByteArray(R"(}],"productId":"two")")
                                  << QByteArray(R"("packageVersion":"","uncompressedSize":"0"}],"productId":"two")");
}

void TestJournal::missingLeafMembersReadAsEmpty()
{
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, to);
    QFETCH(QByteArray, writtenBack);
    QVERIFY(kFixture.count(from) == 1);
    const QByteArray content = QByteArray(kFixture).replace(from, to);
    QVERIFY2(QJsonDocument::fromJson(content).isObject(), content.constData());
    QVERIFY(writeFile(path(), content));

    LocalDeviceInfo journal;
    journal.setFileName(path());
    QVERIFY2(!journal.isDamaged(), qPrintable(journal.errorString()));
    QCOMPARE(journal.installedProducts().size(), 2);
    PackageTransaction transaction;
    transaction.installed.append(makePackage("a", "1", "p", "1", "/opt/p"));
    QString error;
    QVERIFY2(journal.commit(transaction, error), qPrintable(error));
    QCOMPARE(installedOf(path()).size(), 3);
    QVERIFY2(readFile(path()).contains(writtenBack), readFile(path()).constData());
}

void TestJournal::unusableFiles()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QFETCH(QString, damage);
    QFETCH(bool, kept);
    if (kind == "content")
        QVERIFY(writeFile(path(), content));
    else if (!Instora::Test::occupyKeptFile(kind, path(), Instora::Core::MaxJournalBytes + 1))
        QSKIP("cannot make the journal's replacement here (a device node needs root)");
    const qint64 sizeBefore = QFileInfo(path()).size();
    const auto entries = [this] {
        return QDir(m_dir->filePath("data")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    };
    const QStringList entriesBefore = entries();

    if (!damage.isEmpty()) {
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^The installation journal " + QRegularExpression::escape(path())
                                                               + " is damaged: " + QRegularExpression::escape(damage)));
    }
    LocalDeviceInfo journal;
    journal.setFileName(path());
    QVERIFY(journal.installedProducts().isEmpty());
    QCOMPARE(journal.isDamaged(), !damage.isEmpty());
    if (!damage.isEmpty()) {
        QCOMPARE(journal.status(), LocalDeviceInfo::Status::NoUsableData);
        QVERIFY2(journal.errorString().startsWith("The installation journal " + path() + " is damaged: " + damage),
                 qPrintable(journal.errorString()));
    }
    QCOMPARE(entries(), entriesBefore); // left alone until something changes

    PackageTransaction transaction;
    transaction.installed.append(makePackage("a", "1", "p", "1", "/opt/p"));
    QString error;
    // The commit reads the file again under its lock, and finds the same damage.
    if (!damage.isEmpty()) {
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^The installation journal " + QRegularExpression::escape(path())
                                                               + " is damaged: "));
    }
    if (!damage.isEmpty() && !kept) {
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Cannot write installation journal to disk: "));
        QVERIFY(!journal.commit(transaction, error));
        QVERIFY2(error.contains(path() + " cannot be used (not a regular file); it is not written over"),
                 qPrintable(error));
        QCOMPARE(entries(), entriesBefore);
        if (kind == "device link")
            QVERIFY(Instora::Test::isDeviceNode(Instora::Test::deviceNodeBeside(path())));
        return;
    }
    if (kept) {
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression("^" + QRegularExpression::escape(path()) + " cannot be used \\(.+\\): it was kept as "
                                                + QRegularExpression::escape(path()) + "\\.damaged-\\d{8}-\\d{6}, and a new "
                                                "file takes its place\\.$"));
    }
    QVERIFY2(journal.commit(transaction, error), qPrintable(error));
    const QJsonArray installed = installedOf(path());
    QCOMPARE(installed.size(), 1);
    QCOMPARE(installed.at(0).toObject().value("packages").toArray().at(0).toObject().value("packageId").toString(),
             QString("a"));
    const QStringList damaged = QDir(m_dir->filePath("data")).entryList({"installationJournal.json.damaged-*"});
    QCOMPARE(damaged.size(), kept ? 1 : 0);
    if (kept) {
        // The records it held are kept, byte for byte.
        const QString copy = m_dir->filePath("data/" + damaged.first());
        QCOMPARE(QFileInfo(copy).size(), sizeBefore);
        if (kind == "content")
            QCOMPARE(readFile(copy), content);
    }
}

// Something that is no file in the place of the journal's lock file (a user's mistake, or
// anyone's who can write the folder) ends a change at once with a message naming it; the
// journal stays as it was and the thing in its place too.
void TestJournal::lockThatIsNoFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("fifo") << "fifo" << "something that is not a file is in its place";
    QTest::newRow("device node") << "device" << "something that is not a file is in its place";
    QTest::newRow("folder") << "folder" << "a folder is in its place";
    QTest::newRow("link to a device node") << "device link" << "a symbolic link is in its place";
}

void TestJournal::lockThatIsNoFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QVERIFY(writeFile(path(), kFixture));
    const QString lock = path() + ".lock";
    if (!Instora::Test::occupyKeptFile(kind, lock))
        QSKIP("cannot make the lock's replacement here (a device node needs root)");
    LocalDeviceInfo journal;
    journal.setFileName(path());
    PackageTransaction transaction;
    transaction.installed.append(makePackage("a", "1", "p", "1", "/opt/p"));
    QString error;
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Cannot write installation journal to disk: "));
    QVERIFY(!journal.commit(transaction, error));
    QVERIFY2(error.contains("Cannot lock installation journal " + path() + ": Cannot create lock file \"" + lock
                            + "\": " + reason),
             qPrintable(error));
    QCOMPARE(readFile(path()), kFixture);
    struct stat entry = {};
    QCOMPARE(::lstat(QFile::encodeName(lock).constData(), &entry), 0);
    QVERIFY(!S_ISREG(entry.st_mode));
}

// A journal that could not be read back is never written: the old file stays.
void TestJournal::journalOverTheCapIsNotWritten()
{
    QVERIFY(writeFile(path(), kFixture));
    LocalDeviceInfo journal;
    journal.setFileName(path());
    ArchivePackage *package = makePackage("a", "1", "p", "1", "/opt/p");
    package->setProductName(QString(int(Instora::Core::MaxJournalBytes), QLatin1Char('n')));
    PackageTransaction transaction;
    transaction.installed.append(package);
    QString error;
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Cannot write installation journal to disk: "));
    QVERIFY(!journal.commit(transaction, error));
    QVERIFY2(error.endsWith(QStringLiteral("It would be larger than the 33554432 bytes it may hold.")), qPrintable(error));
    QCOMPARE(readFile(path()), kFixture);
}

void TestJournal::commitWithBadEntries()
{
    LocalDeviceInfo journal;
    journal.setFileName(path());
    PackageTransaction transaction;
    transaction.installed = {nullptr, makePackage("a", "1", "p", "1", "/opt/p")};
    ArchivePackage unknown("x", "1");
    unknown.setInstallPath("/nowhere");
    transaction.removed = {&unknown, nullptr};
    QString error;
    const QString expected = "Error: Cannot install null package.\n"
                             "- Error: Cannot remove package 'x@1', install path '/nowhere'.The package was not "
                             "found in the internal map.\n"
                             "- Error: Cannot remove null package.";
    QTest::ignoreMessage(QtCriticalMsg, expected.toUtf8().constData());
    QVERIFY(!journal.commit(transaction, error));
    QCOMPARE(error, expected);
    // The good entry was still applied and written.
    QCOMPARE(installedOf(path()).size(), 1);
}

void TestJournal::productsByKeyAndPath()
{
    LocalDeviceInfo journal;
    journal.setFileName(path());
    journal.addPackage(makePackage("a", "1", "p", "1", "/opt/x"));
    journal.addPackage(makePackage("b", "1", "p", "1", "/opt/x")); // joins the first product
    journal.addPackage(makePackage("c", "1", "p", "1", "/opt/y")); // same key, other folder
    ArchivePackage *duplicate = makePackage("a", "1", "p", "1", "/opt/x");
    journal.addPackage(duplicate); // refused
    QCOMPARE(duplicate->parentPackage(), nullptr);
    delete duplicate;
    QCOMPARE(journal.installedProducts().at(0)->packages().size(), 2);

    const QList<IPackage *> products = journal.installedProducts();
    QCOMPARE(products.size(), 2);
    QCOMPARE(products.at(0)->packages().size(), 2);
    QCOMPARE(products.at(0)->uniqueId(), products.at(1)->uniqueId());
    QCOMPARE(products.at(0)->author(), QString("author"));
    QCOMPARE(products.at(0)->productName(), QString("P"));

    QVERIFY(!journal.removePackage("c@1", "/opt/x")); // wrong folder
    QVERIFY(journal.removePackage("c@1", "/opt/y"));  // the last package: the product goes too
    QCOMPARE(journal.installedProducts().size(), 1);
    journal.writeToDisk();
    const QJsonArray installed = installedOf(path());
    QCOMPARE(installed.size(), 1);
    const QJsonObject product = installed.at(0).toObject();
    QCOMPARE(product.value("uncompressedSize").toString(), QString("20"));
    const QJsonObject a = product.value("packages").toArray().at(0).toObject();
    QCOMPARE(a.value("depends").toArray().at(0).toObject(), (QJsonObject{{"id", "dep"}, {"version", "1"}}));

    // An empty product version: read back and added packages meet under one key.
    journal.addPackage(makePackage("e", "1", "noversion", "", "/opt/z"));
    journal.writeToDisk();
    LocalDeviceInfo reread;
    reread.setFileName(path());
    reread.addPackage(makePackage("f", "1", "noversion", "", "/opt/z"));
    QCOMPARE(reread.installedProducts().size(), 2);
}

void TestJournal::sameFileNameDoesNotReload()
{
    QVERIFY(writeFile(path(), kFixture));
    LocalDeviceInfo journal;
    journal.setFileName(path());
    QVERIFY(writeFile(path(), "{}"));
    journal.setFileName(path());
    QCOMPARE(journal.installedProducts().size(), 2);
    journal.refresh();
    QCOMPARE(journal.installedProducts().size(), 0);
}

void TestJournal::notPersistent()
{
    LocalDeviceInfo journal;
    journal.setFileName(path());
    journal.setPersistent(false);
    PackageTransaction transaction;
    transaction.installed.append(makePackage("a", "1", "p", "1", "/opt/p"));
    QString error;
    QVERIFY(journal.commit(transaction, error));
    QVERIFY(!QFileInfo::exists(path()));
}

void TestJournal::numericSizeAccepted()
{
    QByteArray numeric = kFixture;
    numeric.replace(R"("uncompressedSize":"7")", R"("uncompressedSize":7)");
    numeric.replace(R"("uncompressedSize":"5")", R"("uncompressedSize":"five")");
    QVERIFY(writeFile(path(), numeric));
    LocalDeviceInfo journal;
    journal.setFileName(path());
    auto *one = qobject_cast<ProductPackage *>(journal.installedProducts().at(0));
    QCOMPARE(one->findChildPackage("lib@1.2.0")->uncompressedSize(), 7u);
    auto *two = qobject_cast<ProductPackage *>(journal.installedProducts().at(1));
    QCOMPARE(two->findChildPackage("tool")->uncompressedSize(), 0u);
}

void TestJournal::readOnlyFolderKeepsOldFile()
{
    const QString folder = Instora::Test::IsolatedEnvironment::current().root() + "/journal-readonly";
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                              | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    const QString file = folder + "/installationJournal.json";
    QVERIFY(writeFile(file, kFixture));
    QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));

    const auto result = runChild("commit", {file}, ChildOptions::nobody());
    QVERIFY2(!result.crashed && !result.timedOut && result.exitCode == 0, result.err.constData());
    const QList<QByteArray> lines = result.out.split('\n');
    QCOMPARE(lines.value(0), QByteArray("false"));
    QVERIFY2(lines.value(1).startsWith("Cannot write installation journal to disk: Cannot write installation "
                                       "journal to file " + QFile::encodeName(file) + ". "),
             result.out.constData());
    QCOMPARE(readFile(file), kFixture);
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"installationJournal.json"});
}

void TestJournal::fullDiskKeepsOldFile()
{
    // The new journal is longer than the old one; the disk fills up while it is written.
    const QString folder = Instora::Test::IsolatedEnvironment::current().root() + "/journal-full";
    QVERIFY(QDir().mkpath(folder));
    const QString file = folder + "/installationJournal.json";
    QVERIFY(writeFile(file, kFixture));

    const auto result = runChild("commit", {file, QString::number(kFixture.size())});
    QVERIFY2(!result.crashed && !result.timedOut && result.exitCode == 0, result.err.constData());
    const QList<QByteArray> lines = result.out.split('\n');
    QCOMPARE(lines.value(0), QByteArray("false"));
    QCOMPARE(lines.value(1), "Cannot write installation journal to disk: Cannot write installation journal to file "
                                 + QFile::encodeName(file) + ". File too large.");
    QCOMPARE(readFile(file), kFixture);
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"installationJournal.json"});
}


// An installation is recorded under its root before anything is written, unfinished, and
// completed by its commit; installing the same packages there again replaces them.
void TestJournal::installationRecordsByRoot()
{
    {
        LocalDeviceInfo journal;
        journal.setFileName(path());
        QString error;
        const QList<IPackage *> packages{makePackage("app", "1.0", "prod", "1", "@INSTALL_ROOT@/app"),
                                         makePackage("lib", "1.0", "prod", "1", "")};
        QVERIFY2(journal.beginInstallation("/x/root", packages, {"/x/root/app", "/x/root"}, error), qPrintable(error));
        QVERIFY(readFile(path()).contains(R"("installState":"unfinished")"));
        QCOMPARE(describeRoots(path()), QStringList{"/x/root|unfinished|app@1.0@/x/root/app,lib@1.0@/x/root"});

        // Killed here: a new journal reads the unfinished record back.
    }
    for (int run = 0; run < 2; ++run) {
        LocalDeviceInfo journal;
        journal.setFileName(path());
        QString error;
        ArchivePackage *app = makePackage("app", run == 0 ? "1.0" : "1.1", "prod", "1", "/x/root/app");
        ArchivePackage *lib = makePackage("lib", "1.0", "prod", "1", "/x/root");
        QVERIFY(journal.beginInstallation("/x/root", {app, lib}, {"/x/root/app", "/x/root"}, error));
        PackageTransaction transaction;
        transaction.installRoot = "/x/root";
        transaction.installed = {app, lib};
        QVERIFY2(journal.commit(transaction, error), qPrintable(error));
        const QString appId = run == 0 ? "app@1.0" : "app@1.1";
        QCOMPARE(describeRoots(path()), QStringList{"/x/root|completed|" + appId + "@/x/root/app,lib@1.0@/x/root"});
        QVERIFY(!readFile(path()).contains("installState"));
    }
    // Another root is another record.
    LocalDeviceInfo journal;
    journal.setFileName(path());
    QString error;
    PackageTransaction transaction;
    transaction.installRoot = "/y";
    transaction.installed = {makePackage("lib", "1.0", "prod", "1", "/y")};
    QVERIFY(journal.commit(transaction, error));
    QCOMPARE(describeRoots(path()).size(), 2);
}

// A folder is known when it is a recorded root, or, from journals written before roots
// were recorded, the folder directly above recorded package folders that holds nothing
// else (looked at on the disk); never a folder further up, nor one that holds the user's
// files. "@" stands for the test's folder.
void TestJournal::knownInstallationRoots_data()
{
    using Known = LocalDeviceInfo::KnownInstallation;
    QTest::addColumn<QString>("folder");
    QTest::addColumn<Known>("known");
    QTest::newRow("recorded root") << "@/x/root" << Known::RecordedRoot;
    QTest::newRow("recorded root, trailing slash") << "@/x/root/" << Known::RecordedRoot;
    QTest::newRow("recorded root, dot-dot") << "@/x/other/../root" << Known::RecordedRoot;
    QTest::newRow("parent of a recorded root holding another file") << "@/x" << Known::None;
    QTest::newRow("parent of a root whose package is the root itself") << "@/p" << Known::None;
    QTest::newRow("above package folders, holding only them and the licences") << "@/o" << Known::AboveRecordedPackages;
    QTest::newRow("above a package folder, holding another file") << "@/q" << Known::None;
    QTest::newRow("two levels above package folders") << "@" << Known::None;
    QTest::newRow("a package folder of an old journal") << "@/o/tool" << Known::RecordedRoot;
    QTest::newRow("inside a package folder") << "@/o/tool/bin" << Known::None;
    QTest::newRow("same prefix, other folder") << "@/x/roo" << Known::None;
    QTest::newRow("the root folder") << "/" << Known::None;
    QTest::newRow("unrelated") << "/elsewhere" << Known::None;
    // Records keep the spelling they were made with; folders are compared as the disk
    // resolves them.
    QTest::newRow("recorded root, named through a link") << "@/xl/root" << Known::RecordedRoot;
    QTest::newRow("root recorded through a link, named by its folder") << "@/x/other" << Known::RecordedRoot;
    QTest::newRow("above package folders, through a link") << "@/ol" << Known::AboveRecordedPackages;
    // Installed by this version into the folder of an older journal's installation: both
    // records are the one installation there, whatever else the folder holds.
    QTest::newRow("recorded root above an older journal's package folder") << "@/m" << Known::RecordedRoot;
}

void TestJournal::knownInstallationRoots()
{
    QFETCH(QString, folder);
    QFETCH(LocalDeviceInfo::KnownInstallation, known);
    const QString base = m_dir->filePath("tree");
    folder.replace('@', base);
    for (const char *made : {"x/root/app", "x/other", "p/one", "o/tool/bin", "o/lib", "o/LicenseAgreements", "q/tool",
                             "m/old"})
        QVERIFY(QDir().mkpath(base + '/' + made));
    for (const char *file : {"x/precious.txt", "p/precious.txt", "q/thesis.txt"})
        QVERIFY(writeFile(base + '/' + file, "mine"));
    LocalDeviceInfo journal;
    journal.setFileName(path());
    QString error;
    QVERIFY(journal.beginInstallation(base + "/x/root", {makePackage("app", "1", "p", "1", "")}, {base + "/x/root/app"},
                                      error));
    QVERIFY(journal.beginInstallation(base + "/p/one", {makePackage("one", "1", "o", "1", "")}, {base + "/p/one"}, error));
    QVERIFY(QFile::link(base + "/x", base + "/xl"));
    QVERIFY(QFile::link(base + "/o", base + "/ol"));
    QVERIFY(journal.beginInstallation(base + "/xl/other", {makePackage("two", "1", "t", "1", "")},
                                      {base + "/xl/other/two"}, error));
    // Filed by their own install paths, as journals of earlier versions did.
    journal.addPackage(makePackage("tool", "1", "q", "1", base + "/o/tool"));
    journal.addPackage(makePackage("lib", "1", "q", "1", base + "/o/lib"));
    journal.addPackage(makePackage("tool", "1", "r", "1", base + "/q/tool"));
    journal.addPackage(makePackage("old", "1", "m", "1", base + "/m/old"));
    journal.writeToDisk();
    QVERIFY2(journal.beginInstallation(base + "/m", {makePackage("new", "1", "m", "2", "")}, {base + "/m/new"}, error),
             qPrintable(error));
    QVERIFY(writeFile(base + "/m/thesis.txt", "mine"));
    QCOMPARE(journal.knownInstallation(folder), known);
    QCOMPARE(journal.isKnownInstallationRoot(folder), known != LocalDeviceInfo::KnownInstallation::None);
    QCOMPARE(journal.installationAt(folder).isEmpty(), known == LocalDeviceInfo::KnownInstallation::None);
    // A known installation is never one nested in another.
    if (known != LocalDeviceInfo::KnownInstallation::None)
        QCOMPARE(int(journal.nestedInstallation(folder).kind), int(LocalDeviceInfo::Nesting::None));
}

// A new version's installation keeps the completed record of what is on the disk until it
// completes itself; one that ends before it wrote anything drops only its own record; one
// without packages completes like any other.
void TestJournal::completedRecordsStayUntilReplaced()
{
    LocalDeviceInfo journal;
    journal.setFileName(path());
    QString error;
    PackageTransaction first;
    first.installRoot = "/x/root";
    first.installed = {makePackage("app", "1.0.0", "prod", "1.0.0", "/x/root/app")};
    QVERIFY(journal.beginInstallation("/x/root", first.installed, {"/x/root/app"}, error));
    QVERIFY2(journal.commit(first, error), qPrintable(error));
    const QStringList installed{"/x/root|completed|app@1.0.0@/x/root/app"};
    QCOMPARE(describeRoots(path()), installed);

    const QList<IPackage *> upgrade{makePackage("app", "2.0.0", "prod", "2.0.0", "/x/root/app")};
    QVERIFY(journal.beginInstallation("/x/root", upgrade, {"/x/root/app"}, error));
    QCOMPARE(describeRoots(path()), installed + QStringList{"/x/root|unfinished|app@2.0.0@/x/root/app"});
    // A retry replaces the unfinished record, never the completed one.
    QVERIFY(journal.beginInstallation("/x/root", upgrade, {"/x/root/app"}, error));
    QCOMPARE(describeRoots(path()), installed + QStringList{"/x/root|unfinished|app@2.0.0@/x/root/app"});
    QVERIFY2(journal.abandonInstallation("/x/root", upgrade, {"/x/root/app"}, error), qPrintable(error));
    QCOMPARE(describeRoots(path()), installed);

    QVERIFY(journal.beginInstallation("/x/root", upgrade, {"/x/root/app"}, error));
    PackageTransaction second;
    second.installRoot = "/x/root";
    second.installed = upgrade;
    QVERIFY2(journal.commit(second, error), qPrintable(error));
    QCOMPARE(describeRoots(path()), QStringList{"/x/root|completed|app@2.0.0@/x/root/app"});

    // An installation without packages: its root is recorded, then completed.
    QVERIFY(journal.beginInstallation("/empty", {}, {}, error));
    QVERIFY(describeRoots(path()).contains("/empty|unfinished|"));
    PackageTransaction none;
    none.installRoot = "/empty";
    QVERIFY2(journal.commit(none, error), qPrintable(error));
    QVERIFY(describeRoots(path()).contains("/empty|completed|"));
    QVERIFY(journal.isKnownInstallationRoot("/empty"));
    // Abandoning it now takes nothing: its record is complete.
    QVERIFY(journal.abandonInstallation("/empty", {}, {}, error));
    QVERIFY(describeRoots(path()).contains("/empty|completed|"));
    QVERIFY(journal.beginInstallation("/other", {}, {}, error));
    QVERIFY(journal.abandonInstallation("/other", {}, {}, error));
    QVERIFY(!journal.isKnownInstallationRoot("/other"));
}

// A change of the journal leaves nothing of its own beside it, and removes nothing it did
// not make: files named as the temporaries of earlier builds or of an atomic save were
// (random letters and digits after the journal's name) may be the user's, and stay.
void TestJournal::filesBesideTheJournalStay()
{
    const QString folder = QFileInfo(path()).absolutePath();
    const QStringList others{"installationJournal.json.Qw12Er", "installationJournal.json.tmp.aB3dE.1",
                             "installationJournal.json.backup", "installationJournal.json.lock2", "other.json.Qw12Er",
                             ".installationJournal.json.orvo-new-0123456789"};
    for (const QString &name : others)
        QVERIFY(writeFile(folder + '/' + name, name.toUtf8()));
    LocalDeviceInfo journal;
    journal.setFileName(path());
    QString error;
    QVERIFY(journal.beginInstallation("/x/root", {makePackage("app", "1", "p", "1", "")}, {"/x/root/app"}, error));
    QVERIFY(journal.beginInstallation("/y/root", {makePackage("app", "1", "p", "1", "")}, {"/y/root/app"}, error));
    QStringList expected = others + QStringList{"installationJournal.json"};
    expected.sort();
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name), expected);
    for (const QString &name : others)
        QCOMPARE(readFile(folder + '/' + name), name.toUtf8());
}

void TestJournal::removeInstallationRoot()
{
    LocalDeviceInfo journal;
    journal.setFileName(path());
    QString error;
    QVERIFY(journal.beginInstallation("/x/root", {makePackage("app", "1", "p", "1", ""), makePackage("b", "1", "q", "1", "")},
                                      {"/x/root", "/x/root/b"}, error));
    QVERIFY(journal.beginInstallation("/y", {makePackage("app", "1", "p", "1", "")}, {"/y"}, error));
    // Another installation's record of an empty root stays too.
    QVERIFY(journal.beginInstallation("/empty", {}, {}, error));
    QVERIFY2(journal.removeInstallationRoot("/x/root/", error), qPrintable(error));
    QCOMPARE(describeRoots(path()), (QStringList{"/y|unfinished|app@1@/y", "/empty|unfinished|"}));
    QVERIFY(!journal.removeInstallationRoot("/x/root", error));
    QCOMPARE(error, QStringLiteral("No installation is recorded at /x/root."));

    // An older journal's installation: every product of its package folders goes.
    const QString base = m_dir->filePath("older");
    for (const char *made : {"alpha", "beta", "LicenseAgreements"})
        QVERIFY(QDir().mkpath(base + '/' + made));
    journal.addPackage(makePackage("alpha", "1", "", "", base + "/alpha"));
    journal.addPackage(makePackage("beta", "1", "", "", base + "/beta"));
    journal.writeToDisk();
    QVERIFY2(journal.removeInstallationRoot(base, error), qPrintable(error));
    QCOMPARE(describeRoots(path()), (QStringList{"/y|unfinished|app@1@/y", "/empty|unfinished|"}));
}

// Installations never nest: another recorded installation around a folder (its root or
// one of its package folders holds the folder or is it) or inside it is found, by the
// folders as the disk resolves them; the installation at the folder itself is none. A
// new installation is refused in such a folder. "@" stands for the test's folder.
void TestJournal::nestedInstallations_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("other");
    const int inside = LocalDeviceInfo::Nesting::Inside;
    const int holds = LocalDeviceInfo::Nesting::Holds;
    QTest::newRow("the recorded root") << "@/a/root" << int(LocalDeviceInfo::Nesting::None) << "";
    QTest::newRow("inside the root") << "@/a/root/new" << inside << "@/a/root";
    QTest::newRow("a package folder") << "@/a/root/app" << inside << "@/a/root";
    QTest::newRow("inside a package folder") << "@/a/root/app/bin" << inside << "@/a/root";
    QTest::newRow("inside a package folder outside the root") << "@/shared/lib/x" << inside << "@/a/root";
    QTest::newRow("above the root") << "@/a" << holds << "@/a/root";
    QTest::newRow("above a package folder outside the root") << "@/shared" << holds << "@/a/root";
    QTest::newRow("far above") << "@" << holds << "@/a/root";
    QTest::newRow("inside, through a link") << "@/al/root/new" << inside << "@/a/root";
    QTest::newRow("above an empty root's record") << "@/b" << holds << "@/b/empty";
    QTest::newRow("beside") << "@/a/rooted" << int(LocalDeviceInfo::Nesting::None) << "";
    QTest::newRow("above an older journal's package folders") << "@/o" << int(LocalDeviceInfo::Nesting::None) << "";
}

void TestJournal::nestedInstallations()
{
    QFETCH(QString, folder);
    QFETCH(int, kind);
    QFETCH(QString, other);
    const QString base = m_dir->filePath("nest");
    folder.replace('@', base);
    other.replace('@', base);
    for (const char *made : {"a/root/app/bin", "shared/lib", "o/tool", "o/lib"})
        QVERIFY(QDir().mkpath(base + '/' + made));
    QVERIFY(QFile::link(base + "/a", base + "/al"));
    LocalDeviceInfo journal;
    journal.setFileName(path());
    QString error;
    QVERIFY(journal.beginInstallation(base + "/a/root", {makePackage("app", "1", "p", "1", ""), makePackage("lib", "1", "p", "1", "")},
                                      {base + "/a/root/app", base + "/shared/lib"}, error));
    QVERIFY(journal.beginInstallation(base + "/b/empty", {}, {}, error));
    journal.addPackage(makePackage("tool", "1", "q", "1", base + "/o/tool"));
    journal.addPackage(makePackage("lib", "1", "q", "1", base + "/o/lib"));
    journal.writeToDisk();

    const LocalDeviceInfo::Nesting nesting = journal.nestedInstallation(folder);
    QCOMPARE(int(nesting.kind), kind);
    QCOMPARE(nesting.other, other);
    // The same judgement refuses to begin an installation there, naming the other one.
    const bool begun = journal.beginInstallation(folder, {makePackage("new", "1", "n", "1", "")}, {folder + "/new"}, error);
    QCOMPARE(begun, kind == LocalDeviceInfo::Nesting::None);
    if (!begun) {
        QCOMPARE(error, journal.nestingRefusal(folder));
        QVERIFY2(error.contains(other) && error.endsWith(folder), qPrintable(error));
        QVERIFY(!journal.isRecordedInstallationRoot(folder));
    }
}

// An installation is the folder its root resolved to when it was recorded: a link spelt
// in the record and re-pointed since to a folder of the user's does not make that folder
// the installation (to install into among the user's files, or to remove), in this
// program or in the next one that reads the file; the installation stays known at its
// folder.
void TestJournal::installationKeepsTheFolderItWasRecordedIn()
{
    const QString base = m_dir->filePath("linked");
    for (const char *made : {"real/app", "user"})
        QVERIFY(QDir().mkpath(base + '/' + made));
    QVERIFY(writeFile(base + "/user/app", "the user's own file"));
    QVERIFY(QFile::link(base + "/real", base + "/link"));
    LocalDeviceInfo journal;
    journal.setFileName(path());
    QString error;
    PackageTransaction transaction;
    transaction.installRoot = base + "/link";
    transaction.installed = {makePackage("app", "1", "p", "1", base + "/link/app")};
    QVERIFY(journal.beginInstallation(base + "/link", transaction.installed, {base + "/link/app"}, error));
    QVERIFY2(journal.commit(transaction, error), qPrintable(error));
    // Before the link moves, either spelling is the installation.
    QVERIFY(journal.isKnownInstallationRoot(base + "/link"));
    QVERIFY(journal.isKnownInstallationRoot(base + "/real"));

    QVERIFY(QFile::remove(base + "/link"));
    QVERIFY(QFile::link(base + "/user", base + "/link"));
    for (int reader = 0; reader < 2; ++reader) {
        LocalDeviceInfo fresh;
        fresh.setFileName(path());
        LocalDeviceInfo &seen = reader == 0 ? journal : fresh;
        for (const QString &folder : {base + "/link", base + "/user", base + "/link/"}) {
            QVERIFY2(!seen.isKnownInstallationRoot(folder), qPrintable(folder));
            QVERIFY(seen.installationAt(folder).isEmpty());
            QVERIFY(!seen.isRecordedInstallationRoot(folder));
            QCOMPARE(seen.nestingRefusal(folder), QString());
        }
        QVERIFY(seen.isKnownInstallationRoot(base + "/real"));
        QCOMPARE(int(seen.nestedInstallation(base + "/real/app").kind), int(LocalDeviceInfo::Nesting::Inside));
        QCOMPARE(int(seen.nestedInstallation(base + "/link/app").kind), int(LocalDeviceInfo::Nesting::None));
    }
    QVERIFY(!journal.removeInstallationRoot(base + "/link", error));
    QCOMPARE(describeRoots(path()).size(), 1);
    QVERIFY2(journal.removeInstallationRoot(base + "/real", error), qPrintable(error));
    QVERIFY(describeRoots(path()).isEmpty());
}

// The folder directly above package folders is an installation only by the records of
// journals written before roots were recorded. An installation recorded with its root
// (a package in the root itself included) is never part of the folder above it, so a
// new installation there is refused as one that would hold it; one recorded by an
// earlier build that kept no root folder but a record of what it wrote is not taken
// for an older record either. Installations an earlier build recorded one inside the
// other may each be installed into again; a new one among them is still refused.
void TestJournal::olderRecordsAloneMakeTheFolderAbove()
{
    const QString base = m_dir->filePath("older");
    for (const char *made : {"t/s", "u/s", "n/inner/app", "n/app"})
        QVERIFY(QDir().mkpath(base + '/' + made));
    LocalDeviceInfo journal;
    journal.setFileName(path());
    QString error;
    // This build: a package in the root itself.
    PackageTransaction current;
    current.installRoot = base + "/t/s";
    current.installed = {makePackage("app", "1", "p", "1", base + "/t/s")};
    QVERIFY(journal.beginInstallation(base + "/t/s", current.installed, {base + "/t/s"}, error));
    QVERIFY2(journal.commit(current, error), qPrintable(error));
    QVERIFY(journal.installationAt(base + "/t").isEmpty());
    QVERIFY(journal.nestingRefusal(base + "/t").startsWith("Installation path holds another installation"));
    QVERIFY(!journal.beginInstallation(base + "/t", {makePackage("b", "1", "q", "1", "")}, {base + "/t/b"}, error));
    QVERIFY(!journal.removeInstallationRoot(base + "/t", error));
    QVERIFY(journal.isKnownInstallationRoot(base + "/t/s"));

    // Records as earlier builds wrote them: without the root's folder. One whose
    // installation kept a record of what it wrote; two nested in each other.
    QByteArray text = readFile(path());
    const QString olderProducts =
        QStringLiteral(R"({"packages":[{"packageId":"x","packageInstallDir":"%1/u/s","packageVersion":"1"}],)"
                       R"("productId":"x","productVersion":"1","rootInstallDir":"%1/u/s"},)"
                       R"({"packages":[{"packageId":"y","packageInstallDir":"%1/n/app","packageVersion":"1"}],)"
                       R"("productId":"y","productVersion":"1","rootInstallDir":"%1/n"},)"
                       R"({"packages":[{"packageId":"z","packageInstallDir":"%1/n/inner/app","packageVersion":"1"}],)"
                       R"("productId":"z","productVersion":"1","rootInstallDir":"%1/n/inner"},)")
            .arg(base);
    text.replace(R"("installed":[)", R"("installed":[)" + olderProducts.toUtf8());
    QVERIFY(writeFile(path(), text));
    const QString record = Instora::Core::installationRecordFolder(base + "/u/s");
    QVERIFY(QDir().mkpath(record));
    QVERIFY(writeFile(record + "/made.txt", QByteArray()));
    LocalDeviceInfo earlier;
    earlier.setFileName(path());
    QVERIFY2(!earlier.isDamaged(), qPrintable(earlier.errorString()));
    QVERIFY(earlier.installationAt(base + "/u").isEmpty());
    QVERIFY(!earlier.nestingRefusal(base + "/u").isEmpty());
    for (const QString &again : {base + "/n", base + "/n/inner"}) {
        QCOMPARE(earlier.nestingRefusal(again), QString());
        QVERIFY2(earlier.beginInstallation(again, {makePackage("w", "1", "w", "1", "")}, {again + "/w"}, error),
                 qPrintable(error));
    }
    QVERIFY(!earlier.beginInstallation(base + "/n/new", {makePackage("v", "1", "v", "1", "")}, {base + "/n/new/v"},
                                       error));
    QVERIFY(error.startsWith("Installation path lies inside another installation"));
    QCOMPARE(earlier.installationAt(base + "/n").size(), 2);
    QCOMPARE(earlier.installationAt(base + "/n/inner").size(), 2);
}

// Two programs commit to one journal file at the same time: each commit reads the file
// again under the lock, so neither loses the other's records.
void TestJournal::processesCommitingAtOnceKeepEveryRecord()
{
    const int count = 15;
    QList<QProcess *> children;
    for (const QString tag : {"a", "b", "c"})
        children.append(Instora::Test::startChild("commitMany", {path(), tag, QString::number(count)}));
    for (QProcess *child : std::as_const(children)) {
        QVERIFY(child->waitForFinished(120000));
        QCOMPARE(child->exitCode(), 0);
        QCOMPARE(child->readAllStandardOutput(), QByteArray());
        delete child;
    }
    const QStringList roots = describeRoots(path());
    QCOMPARE(roots.size(), 3);
    for (const QString &root : roots)
        QCOMPARE(root.section('|', 2).split(',').size(), count);
    QVERIFY(!QFileInfo::exists(path() + ".lock"));
}

INSTORA_TEST_MAIN(TestJournal, {"commit", commitChild}, {"commitMany", commitManyChild})
#include "tst_journal.moc"
