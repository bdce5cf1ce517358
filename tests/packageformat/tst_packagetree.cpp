/*
 * Builds small trees of archive and product packages and checks the operations, signals, sizes,
 * lookups, ownership and messages they produce. Setup packs a real archive with tar and fills the
 * process-wide operation factory; the tests then feed directives and paths to packages and read
 * back the operations made from them. Those operations are inspected but not executed, so targets
 * such as the install folder need not exist. The tests share the temporary folder, the archive
 * path and the factory, and their order matters because one of them completes the factory's
 * registrations.
 */
#include "operations/executeoperation.h"
#include "operations/extractarchiveoperation.h"
#include "operations/replaceoperation.h"
#include "operations/updateoperationfactory.h"
#include "packageformat/archivepackage.h"
#include "packageformat/productpackage.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace Instora::PackageFormat;
using Instora::Operations::UpdateOperation;
using Instora::Operations::UpdateOperationFactory;

namespace {

// Returns true when the file opens and accepts all the bytes. WriteOnly truncates an existing
// file, and the folder must already exist.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Keeps the order of the list, so a comparison checks the sequence of the operations as well as
// which ones exist.
QStringList namesOf(const QList<UpdateOperation *> &operations)
{
    QStringList names;
    for (const UpdateOperation *operation : operations)
        names << operation->name();
    return names;
}

// The package is created without a parent: the caller owns it until addChildPackage accepts it.
// The compressed size is half the given size in integer division, so 100 gives 50, which
// productSizes relies on.
ArchivePackage *makeArchive(const QString &id, const QString &version, quint64 size = 0)
{
    auto *package = new ArchivePackage(id, version);
    package->setUncompressedSize(size);
    package->setCompressedSize(size / 2);
    return package;
}

} // namespace

class TestPackageTree : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test runs the slots in the order they are declared. This one must stay ahead of
    // realArchiveAndElevatedExec, which expects "Replace" to be registered.
    void unknownOperationIsSkipped();
    void realArchiveAndElevatedExec();
    void corruptArchiveStillGetsExtract();
    // Qt Test pairs this slot with the one of the same name without "_data" and runs that test
    // once per row.
    void unusableInstallPathGivesNoExtract_data();
    void unusableInstallPathGivesNoExtract();
    void createOperationsTwiceDoubles();
    void productCreatesChildOperations();
    void uniqueIdAndEquality();
    void childHandling();
    void childDestroyedElsewhere();
    void productSizes();
    void namedValues();
    void validation();
    void debugOutput();

private:
    // Removes the folder and its contents when the test object is destroyed, so the files written
    // here last for the whole run.
    QTemporaryDir m_dir;
    QString m_archive;
};

void TestPackageTree::initTestCase()
{
    // A failure in initTestCase keeps Qt Test from running the other tests, which depend on this
    // folder and on the archive.
    QVERIFY(m_dir.isValid());
    // A real small tar.gz made by the system's tar.
    const QString content = m_dir.filePath("content");
    QVERIFY(QDir().mkpath(content + "/bin"));
    QVERIFY(writeFile(content + "/bin/tool", "#!/bin/sh\n"));
    m_archive = m_dir.filePath("package.tar.gz");
    QProcess tar;
    // With -C the stored names start at "bin", giving "bin/tool" without the temporary folder's
    // path. The arguments go to tar as a list, so no shell splits or expands them.
    tar.start("tar", {"-czf", m_archive, "-C", content, "bin"});
    // False when tar cannot be started or does not end within QProcess's default timeout. A tar
    // that ran but failed is caught by the exit code instead.
    QVERIFY(tar.waitForFinished());
    QCOMPARE(tar.exitCode(), 0);

    // "Replace" is registered only after the first test, which needs a name the factory
    // does not know.
    UpdateOperationFactory &factory = UpdateOperationFactory::instance();
    factory.registerType<Instora::Operations::ExecuteOperation>("Execute");
    factory.registerType<Instora::Operations::ExtractArchiveOperation>("Extract");
}

void TestPackageTree::unknownOperationIsSkipped()
{
    ArchivePackage package("pkg", "1.0.0");
    package.setName("Pkg");
    InstallDirectives directives;
    // Its order keeps the default, while the exec directive below gets 1. The expected result
    // holds just "Execute", so the unknown name must not stop the remaining directives from being
    // turned into operations.
    StringReplaceDirective replace;
    replace.searchPattern = "a";
    directives.stringReplace = {replace};
    ExecDirective exec;
    exec.order = 1;
    exec.cmd = "/bin/true";
    directives.exec = {exec};
    package.setInstallDirectives(directives);

    // The text must match to the character, doubled spaces included. An expected message that does
    // not arrive fails the test, so this also proves that the skipped operation is reported.
    QTest::ignoreMessage(QtCriticalMsg, R"(Operation "Replace" does not exist for  "Pkg" , version  "1.0.0")");
    const auto operations = package.operations(UpdateOperation::UnpackGroup | UpdateOperation::DefaultGroup);
    QCOMPARE(namesOf(operations), QStringList{"Execute"});
    QTest::ignoreMessage(QtCriticalMsg, R"(Operation "Nothing" does not exist for  "Pkg" , version  "1.0.0")");
    // Asking for a single operation by an unknown name reports it in the same way and yields null,
    // which callers have to check.
    QCOMPARE(package.createOperation("Nothing", {}), nullptr);

    // The factory is one instance for the whole process, so this registration stays in force for
    // the tests that follow.
    UpdateOperationFactory::instance().registerType<Instora::Operations::ReplaceOperation>("Replace");
}

void TestPackageTree::realArchiveAndElevatedExec()
{
    ArchivePackage package("pkg", "1.0.0");
    package.setName("Display Name");
    package.setLocalTempPath(m_archive);
    const QString target = m_dir.filePath("install");
    package.setInstallPath(target);
    InstallDirectives directives;
    ExecDirective exec;
    exec.cmd = "@INSTALL_ROOT@/bin/tool";
    exec.args = {"--flag"};
    // The accepted codes become one text in braces, "{0,3010}", placed ahead of the command in the
    // operation's arguments.
    exec.acceptedExitCodes = {0, 3010};
    exec.elevatedRights = true;
    directives.exec = {exec};
    StringReplaceDirective replace;
    // Places the replacement behind the exec directive, whose order is left at its default.
    replace.order = 5;
    replace.searchPattern = "x";
    replace.replacement = "y";
    replace.searchDir = {"@INSTALL_ROOT@"};
    directives.stringReplace = {replace};
    package.setInstallDirectives(directives);

    // Nothing has called createOperations here: the first query builds the operations. The later
    // queries select from that same set by group, otherwise the combined query at the end would
    // list duplicates.
    const auto unpack = package.operations(UpdateOperation::UnpackGroup);
    QCOMPARE(unpack.size(), 1);
    QCOMPARE(unpack.first()->name(), QString("Extract"));
    QCOMPARE(unpack.first()->group(), UpdateOperation::UnpackGroup);
    QCOMPARE(unpack.first()->arguments(), (QStringList{m_archive, target}));
    // The value holds the display name, not the id "pkg".
    QCOMPARE(unpack.first()->value("package").toString(), QString("Display Name"));
    QVERIFY(!unpack.first()->requiresElevation());

    const auto rest = package.operations(UpdateOperation::DefaultGroup);
    QCOMPARE(namesOf(rest), (QStringList{"Execute", "Replace"}));
    UpdateOperation *execute = rest.at(0);
    // The placeholder is still unexpanded in the arguments at this stage, unlike in an install
    // path, where it is refused.
    QCOMPARE(execute->arguments(), (QStringList{"{0,3010}", "@INSTALL_ROOT@/bin/tool", "--flag"}));
    QVERIFY(execute->requiresElevation());
    // The directive's elevatedRights shows up twice: as requiresElevation() and as the value
    // "admin".
    QCOMPARE(execute->value("admin").toBool(), true);
    QCOMPARE(execute->value("package").toString(), QString("Display Name"));
    // Pattern and replacement are plain positional arguments; the search folder follows as a
    // "searchDir=" entry.
    QCOMPARE(rest.at(1)->arguments(), (QStringList{"x", "y", "searchDir=@INSTALL_ROOT@"}));
    QVERIFY(!rest.at(1)->requiresElevation());

    QCOMPARE(namesOf(package.operations(UpdateOperation::UnpackGroup | UpdateOperation::DefaultGroup)),
             (QStringList{"Extract", "Execute", "Replace"}));
    // An empty set of groups matches nothing; it does not mean every group.
    QVERIFY(package.operations(UpdateOperation::OperationGroups()).isEmpty());
}

void TestPackageTree::corruptArchiveStillGetsExtract()
{
    const QString corrupt = m_dir.filePath("corrupt.tar.gz");
    // 4096 bytes of 'z' do not form a gzip stream, though the file name ends in ".tar.gz".
    QVERIFY(writeFile(corrupt, QByteArray(4096, 'z')));
    ArchivePackage package("pkg", "1.0.0");
    package.setLocalTempPath(corrupt);
    package.setInstallPath(m_dir.filePath("install"));
    InstallDirectives directives;
    // A default-constructed directive has no command set here, yet it still yields an "Execute"
    // operation.
    directives.exec = {ExecDirective()};
    package.setInstallDirectives(directives);
    // The suffix decides; the extraction finds the damage when it opens the archive.
    QCOMPARE(namesOf(package.operations(UpdateOperation::UnpackGroup)), QStringList{"Extract"});
    QCOMPARE(namesOf(package.operations(UpdateOperation::DefaultGroup)), QStringList{"Execute"});

    // A suffix no archive handler serves, and no archive at all.
    ArchivePackage unknown("u", "1");
    // This file is not created, so the refusal has to come from the name alone.
    unknown.setLocalTempPath(m_dir.filePath("file.txt"));
    unknown.setInstallPath(m_dir.filePath("install"));
    // A pattern is used because the message contains the temporary folder's path, which differs
    // from run to run.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Archive \".*file.txt\" is not supported$"));
    QVERIFY(unknown.operations(UpdateOperation::UnpackGroup).isEmpty());
    // Without a local archive path there is nothing to extract; the result is empty and no message
    // is expected.
    ArchivePackage none("n", "1");
    none.setInstallPath(m_dir.filePath("install"));
    QVERIFY(none.operations(UpdateOperation::UnpackGroup).isEmpty());
}

void TestPackageTree::unusableInstallPathGivesNoExtract_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("empty") << "";
    QTest::newRow("relative") << "install/here";
    // Resolved, this would mean /etc. Such a path is refused, not cleaned up and then used.
    QTest::newRow("dot-dot") << "/opt/../etc";
    QTest::newRow("dot") << "/opt/./x";
    QTest::newRow("double slash") << "/opt//x";
    // Without a leading slash an unexpanded variable would be a relative path.
    QTest::newRow("unexpanded variable") << "@INSTALL_ROOT@/x";
}

void TestPackageTree::unusableInstallPathGivesNoExtract()
{
    QFETCH(QString, path);
    ArchivePackage package("pkg", "1.0.0");
    package.setLocalTempPath(m_archive);
    package.setInstallPath(path);
    QTest::ignoreMessage(QtCriticalMsg,
                         QString("Cannot install package \"pkg@1.0.0\": the install path \"%1\" is not an "
                                 "absolute, clean folder path.").arg(path).toUtf8().constData());
    QVERIFY(package.operations(UpdateOperation::UnpackGroup).isEmpty());

    // A trailing slash is accepted, and so is the root folder, although the "double slash" row is
    // refused.
    QVERIFY(isUsableInstallPath("/opt/x/"));
    QVERIFY(isUsableInstallPath("/"));
}

void TestPackageTree::createOperationsTwiceDoubles()
{
    ArchivePackage package("pkg", "1.0.0");
    package.setLocalTempPath(m_archive);
    package.setInstallPath(m_dir.filePath("install"));
    InstallDirectives directives;
    directives.exec = {ExecDirective()};
    package.setInstallDirectives(directives);
    package.createOperations();
    package.createOperations();
    // Each explicit call appends a full set without clearing the earlier one, and the query adds
    // no third set. Call createOperations once per package unless doubled operations are wanted.
    QCOMPARE(namesOf(package.operations(UpdateOperation::UnpackGroup | UpdateOperation::DefaultGroup)),
             (QStringList{"Extract", "Execute", "Extract", "Execute"}));
}

void TestPackageTree::productCreatesChildOperations()
{
    ProductPackage product("prod", "1");
    ArchivePackage *child = makeArchive("a", "1.0.0");
    child->setLocalTempPath(m_archive);
    child->setInstallPath(m_dir.filePath("install"));
    QVERIFY(product.addChildPackage(child));
    // A product reports no operations of its own and does not pass on its child's; these have to
    // be read from the child.
    QVERIFY(product.operations(UpdateOperation::UnpackGroup | UpdateOperation::DefaultGroup).isEmpty());
    QCOMPARE(namesOf(child->operations(UpdateOperation::UnpackGroup)), QStringList{"Extract"});
}

void TestPackageTree::uniqueIdAndEquality()
{
    ArchivePackage a("id", "");
    ArchivePackage b("id", "1.0.0", {"x", "y@>=1"});
    // With an empty version the "@" is left out as well.
    QCOMPARE(a.uniqueId(), QString("id"));
    QCOMPARE(b.uniqueId(), QString("id@1.0.0"));
    QCOMPARE(b.dependencies(), (std::vector<QString>{"x", "y@>=1"}));
    // A dependency already in the list is added again, so the count goes from 2 to 3.
    b.addDependency("x");
    QCOMPARE(b.dependencies().size(), 3u);
    ArchivePackage c("id", "1.0.0");
    // The packages are equal although b has three dependencies and c has none: dependencies do not
    // count in the comparison.
    QVERIFY(b == c);
    QVERIFY(!(a == b));
    QCOMPARE(b.typeName(), QString("Archive"));
    QCOMPARE(ProductPackage("p", "1").typeName(), QString("Product"));
    QVERIFY(!b.hasArchive());
    // The file name is what makes hasArchive() true; validation() below gets past the archive
    // check with an empty checksum.
    b.setIntegrityInfo({"sha", "file.tar.gz", "", ""});
    QVERIFY(b.hasArchive());
    QCOMPARE(b.property("integrityInfo").value<PackageIntegrityInfo>().filename, QString("file.tar.gz"));
}

void TestPackageTree::childHandling()
{
    ArchivePackage archive("a", "1");
    ArchivePackage *other = makeArchive("b", "1");
    QTest::ignoreMessage(QtCriticalMsg, R"(Error: Cannot add child to "Archive" because it doesn't support child.)");
    QVERIFY(!archive.addChildPackage(other));
    // A refused child still belongs to the caller, who must delete it.
    delete other;

    auto *product = new ProductPackage("prod", "1");
    QSignalSpy added(product, &IPackage::childAdded);
    QSignalSpy removed(product, &IPackage::childRemoved);
    QSignalSpy changed(product, &IPackage::packagesChanged);
    QTest::ignoreMessage(QtCriticalMsg, "Error: Cannot add null child package.");
    QVERIFY(!product->addChildPackage(nullptr));
    QTest::ignoreMessage(QtCriticalMsg, "Error: Cannot remove null child package.");
    QVERIFY(!product->removeChildPackage(nullptr));

    ArchivePackage *first = makeArchive("a", "1");
    // QPointer turns null when the object is destroyed, which lets the test observe deletion
    // without touching freed memory.
    QPointer<ArchivePackage> firstWatch = first;
    QVERIFY(product->addChildPackage(first));
    QCOMPARE(first->parentPackage(), product);
    QCOMPARE(added.size(), 1);
    QCOMPARE(changed.size(), 1);

    // A second child with the same unique id is refused and stays the caller's.
    ArchivePackage *duplicate = makeArchive("a", "1");
    QVERIFY(!product->addChildPackage(duplicate));
    QCOMPARE(added.size(), 1);
    QCOMPARE(duplicate->parentPackage(), nullptr);
    QCOMPARE(product->findChildPackage("a@1"), first);
    delete duplicate;

    // Lives on the stack, so a refused removal must leave it alone: deleting it would be invalid.
    ArchivePackage notStored("zzz", "1");
    QVERIFY(!product->removeChildPackage(&notStored));
    QVERIFY(firstWatch);

    // Its version is empty, so its unique id, and thus the key for lookup, is plain "b".
    ArchivePackage *second = makeArchive("b", "");
    QPointer<ArchivePackage> secondWatch = second;
    QVERIFY(product->addChildPackage(second));
    QCOMPARE(product->findChildPackage("b"), second);
    QCOMPARE(product->childPackages(), (QList<IPackage *>{first, second}));
    QVERIFY(product->removeChildPackage(second));
    QCOMPARE(removed.size(), 1);
    // The signal carries the unique id as text, which stays usable after the child itself is gone.
    QCOMPARE(removed.first().first().toString(), QString("b"));
    QVERIFY(!secondWatch); // destroyed at once
    QCOMPARE(product->findChildPackage("b"), nullptr);

    // Destroying the product destroys the remaining child and its operations.
    first->setLocalTempPath(m_archive);
    first->setInstallPath(m_dir.filePath("install"));
    first->createOperations();
    // The product was created on the heap so that its destruction can be observed inside the test.
    delete product;
    QVERIFY(!firstWatch);
}

void TestPackageTree::childDestroyedElsewhere()
{
    ProductPackage product("prod", "1");
    auto *holder = new QObject;
    // Both children start out owned by holder; adding them to the product must move that
    // ownership, or deleting holder would destroy them.
    auto *child = new ArchivePackage("a", "1", holder);
    auto *other = new ArchivePackage("b", "1", holder);
    QVERIFY(product.addChildPackage(child));
    QVERIFY(product.addChildPackage(other));
    QCOMPARE(child->parent(), &product);
    delete holder; // the earlier Qt parent no longer owns the children
    QCOMPARE(product.findChildPackage("a@1"), child);
    QCOMPARE(product.childPackages(), (QList<IPackage *>{child, other}));
    // The product must notice this deletion itself, since removeChildPackage is not called. Both
    // the list and the lookup by id have to drop the entry.
    delete other; // deleted outright: no dangling entry stays
    QCOMPARE(product.childPackages(), QList<IPackage *>{child});
    QCOMPARE(product.findChildPackage("b@1"), nullptr);
}

void TestPackageTree::productSizes()
{
    ProductPackage product("prod", "1");
    QCOMPARE(product.uncompressedSize(), 0u);
    ArchivePackage *zero = makeArchive("z", "1", 0);
    QVERIFY(product.addChildPackage(zero));
    QCOMPARE(product.uncompressedSize(), 0u);
    zero->setUncompressedSize(8); // a sum of 0 is computed again on every call
    QCOMPARE(product.uncompressedSize(), 8u);
    // Adding a child discards the cached sum of 8, so the next call computes 8 + 100 = 108. The
    // compressed sum is 0 + 50.
    QVERIFY(product.addChildPackage(makeArchive("a", "1", 100)));
    QCOMPARE(product.uncompressedSize(), 108u);
    QCOMPARE(product.compressedSize(), 50u);
    zero->setUncompressedSize(1000); // cached until the children change
    QCOMPARE(product.uncompressedSize(), 108u);
    // Removal also discards the cache and destroys "a@1"; what remains is the 1000 set on the
    // other child earlier.
    QVERIFY(product.removeChildPackage(product.findChildPackage("a@1")));
    QCOMPARE(product.uncompressedSize(), 1000u);
}

void TestPackageTree::namedValues()
{
    ArchivePackage package("a", "1");
    QSignalSpy spy(&package, &IPackage::valueChanged);
    package.setValue("k", QVariant());
    // Storing an invalid value under a key that does not exist counts as no change, so no signal
    // is sent.
    QCOMPARE(spy.size(), 0);
    QVERIFY(!package.value("k").isValid());
    package.setValue("k", 5);
    package.setValue("k", 5);
    // Two calls with the same value give one signal: the second changes nothing.
    QCOMPARE(spy.size(), 1);
    QCOMPARE(package.value("k").toInt(), 5);
    QCOMPARE(package.value("missing", "d").toString(), QString("d"));

    QSignalSpy pathSpy(&package, &IPackage::installPathChanged);
    package.setInstallPath("/x");
    package.setInstallPath("/x");
    QCOMPARE(pathSpy.size(), 1);
    // setProperty returns true for a property declared with Q_PROPERTY; an undeclared name would
    // create a dynamic property and return false.
    QVERIFY(package.setProperty("installPath", "/y"));
    QCOMPARE(package.installPath(), QString("/y"));

    QSignalSpy urlSpy(&package, &ArchivePackage::downloadUrlChanged);
    package.setDownloadUrl("https://h/a");
    package.setDownloadUrl("https://h/a");
    QCOMPARE(urlSpy.size(), 1);
    QVERIFY(package.isUninstalled());
    QVERIFY(!package.property("installed").toBool());
}

void TestPackageTree::validation()
{
    // The checks run in a fixed order, archive, then name, then checksum, and stop at the first
    // failure. Each step below supplies what was just reported missing so that the next check is
    // reached.
    ArchivePackage package("a", "1");
    QTest::ignoreMessage(QtWarningMsg, R"(ArchivePackage "a@1" has no archive)");
    QVERIFY(!package.validate());
    package.setIntegrityInfo({"", "a.tar.gz", "", ""});
    QTest::ignoreMessage(QtWarningMsg, R"(ArchivePackage "a@1" has no name)");
    QVERIFY(!package.validate());
    package.setName("A");
    QTest::ignoreMessage(QtWarningMsg, R"(ArchivePackage "a@1" missing SHA checksum)");
    QVERIFY(!package.validate());
    package.setIntegrityInfo({"abc", "a.tar.gz", "", ""});
    QVERIFY(package.validate());

    // The id given to the constructor does not stand in for the product id, which has to be set
    // separately.
    ProductPackage product("p", "");
    QTest::ignoreMessage(QtWarningMsg, R"(ProductPackage "p" missing productId)");
    QVERIFY(!product.validate());
    product.setProductId("p");
    QTest::ignoreMessage(QtWarningMsg, R"(ProductPackage "p" missing name)");
    QVERIFY(!product.validate());
    product.setProductName("P");
    QVERIFY(product.validate());
    // The product itself was valid a moment ago. Its validation includes the children, so this
    // one's missing archive makes the whole product invalid, and the warning names the child.
    QVERIFY(product.addChildPackage(makeArchive("bad", "1")));
    QTest::ignoreMessage(QtWarningMsg, R"(ArchivePackage "bad@1" has no archive)");
    QVERIFY(!product.validate());
}

void TestPackageTree::debugOutput()
{
    ArchivePackage package("a", "1.0");
    package.setName("Name");
    QString text;
    // The temporary QDebug writes to the string and is finished at the end of the statement, so
    // the text can be compared right after. "after" checks that spacing and quoting are back to
    // normal once the package has been printed.
    QDebug(&text) << &package << "after";
    QCOMPARE(text, QString(R"(IPackage("Archive", id="a", version="1.0", name="Name", installed=false) after )"));
    QString none;
    // The cast selects the operator for packages; a bare nullptr would not reach it.
    QDebug(&none) << static_cast<IPackage *>(nullptr);
    QCOMPARE(none, QString("IPackage(nullptr) "));
}

INSTORA_TEST_MAIN(TestPackageTree)
#include "tst_packagetree.moc"
