#include "packageformat/localdeviceinfo.h"

#include "core/fileutils.h"
#include "core/installationrecord.h"
#include "core/keptfile.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/runonce.h"
#include "packageformat/archivepackage.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSet>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

namespace Instora::Storage {

using PackageFormat::ArchivePackage;
using PackageFormat::IPackage;
using PackageFormat::ProductPackage;

namespace {

// The members of the journal, each named once: the writer writes them, and the reader
// reads them and checks their shape in the same pass, so that the two never differ.
//
// A structural member says what a record is (the payload, the lists of records, the ids,
// versions and folders): without it the file is damaged, since reading it as empty would
// lose records that the next write then drops. Every other member read as empty when it
// is missing, as files of every version have been read. Present, every member must have
// its shape, and none may be written twice in one object (the parsed document keeps
// only one of them, so the text is looked at for that). Members of other names are
// ignored. An empty object holds no records.
enum class Shape { Text, Size, List, Object, Flag };
struct Member
{
    QLatin1String key;
    Shape shape;
    bool structural;
};

const Member mType{QLatin1String("type"), Shape::Text, false};
const Member mPayload{QLatin1String("payload"), Shape::Object, true};
const Member mHostOs{QLatin1String("hostOs"), Shape::Text, false};
const Member mHostOsVersion{QLatin1String("hostOsVersion"), Shape::Text, false};
const Member mHostArch{QLatin1String("hostArch"), Shape::Text, false};
const Member mInstalled{QLatin1String("installed"), Shape::List, true};
// Product object.
const Member mProductId{QLatin1String("productId"), Shape::Text, true};
const Member mProductVersion{QLatin1String("productVersion"), Shape::Text, true};
const Member mProductName{QLatin1String("productName"), Shape::Text, false};
const Member mRootInstallDir{QLatin1String("rootInstallDir"), Shape::Text, true};
// The folder the root resolved to when the installation was recorded there: what the
// installation is, whatever its spelling (a link of the user's) leads to later. Written
// for every installation recorded with its root; files written before roots were
// recorded, and the first builds that recorded them, have none.
const Member mRootFolder{QLatin1String("rootFolder"), Shape::Text, false};
const Member mProductSize{QLatin1String("uncompressedSize"), Shape::Size, false};
const Member mProductAuthor{QLatin1String("author"), Shape::Text, false};
// Written only for an installation that has begun and not finished; a product without it
// is complete (as every product of older files is).
const Member mInstallState{QLatin1String("installState"), Shape::Text, false};
const Member mPackages{QLatin1String("packages"), Shape::List, true};
// Package object.
const Member mPackageId{QLatin1String("packageId"), Shape::Text, true};
const Member mPackageVersion{QLatin1String("packageVersion"), Shape::Text, true};
const Member mPackageInstallDir{QLatin1String("packageInstallDir"), Shape::Text, true};
const Member mPackageSize{QLatin1String("uncompressedSize"), Shape::Size, false};
const Member mAuthor{QLatin1String("author"), Shape::Text, false};
const Member mName{QLatin1String("name"), Shape::Text, false};
const Member mDisplayNames{QLatin1String("displayNames"), Shape::List, false};
const Member mDepends{QLatin1String("depends"), Shape::List, false};
// Element of "depends".
const Member mDependencyId{QLatin1String("id"), Shape::Text, true};
const Member mDependencyVersion{QLatin1String("version"), Shape::Text, false};

const QLatin1String kUnfinished("unfinished");
// Written for an installation whose installs keep a record of what they wrote in its
// folder (InstallationRecord); a product without it was recorded by an earlier build,
// whose installs kept none there.
const Member mRecords{QLatin1String("records"), Shape::Text, false};
const QLatin1String kRecordsKept("kept");
const char *const RecordsKeptProperty = "recordsKept";

// Reads members of the journal by the table above and notes the first one that is damaged
// (with where it is, as "payload/installed[0]/packages"). After damage everything reads
// as empty.
class JournalReader
{
public:
    QString damage;

    QJsonValue value(const QJsonObject &object, const Member &member, const QString &at)
    {
        if (!damage.isEmpty())
            return {};
        const QJsonValue value = object.value(member.key);
        if (value.isUndefined()) {
            if (member.structural)
                damage = QStringLiteral("its member %1%2 is missing").arg(at, member.key);
            return {};
        }
        if (!hasShape(value, member.shape)) {
            damage = QStringLiteral("its member %1%2 is not %3").arg(at, member.key, shapeName(member.shape));
            return {};
        }
        return value;
    }
    QString text(const QJsonObject &object, const Member &member, const QString &at)
    {
        return value(object, member, at).toString();
    }
    QJsonArray list(const QJsonObject &object, const Member &member, const QString &at)
    {
        return value(object, member, at).toArray();
    }
    QJsonObject object(const QJsonObject &object, const Member &member, const QString &at)
    {
        return value(object, member, at).toObject();
    }
    quint64 size(const QJsonObject &object, const Member &member, const QString &at)
    {
        const QJsonValue size = value(object, member, at);
        if (size.isString()) {
            bool ok = false;
            const qulonglong number = size.toString().toULongLong(&ok);
            return ok ? number : 0;
        }
        const qint64 number = size.toInteger(-1);
        return number >= 0 ? quint64(number) : 0;
    }
    // Element i of a list that holds elements of one shape.
    QJsonValue element(const QJsonArray &list, qsizetype i, Shape shape, const QString &listAt)
    {
        if (!damage.isEmpty())
            return {};
        if (!hasShape(list.at(i), shape)) {
            damage = QStringLiteral("its member %1[%2] is not %3").arg(listAt).arg(i).arg(shapeName(shape));
            return {};
        }
        return list.at(i);
    }
    static QString at(const QString &listAt, qsizetype i) { return QStringLiteral("%1[%2]/").arg(listAt).arg(i); }

private:
    static bool hasShape(const QJsonValue &value, Shape shape)
    {
        switch (shape) {
        case Shape::Text:
            return value.isString();
        case Shape::Size:
            return value.isString() || value.isDouble();
        case Shape::List:
            return value.isArray();
        case Shape::Object:
            return value.isObject();
        case Shape::Flag:
            return value.isBool();
        }
        return false;
    }
    static QString shapeName(Shape shape)
    {
        switch (shape) {
        case Shape::Text:
            return QStringLiteral("a string");
        case Shape::Size:
            return QStringLiteral("a string");
        case Shape::List:
            return QStringLiteral("an array");
        case Shape::Object:
            return QStringLiteral("an object");
        case Shape::Flag:
            return QStringLiteral("true or false");
        }
        return QString();
    }
};

// A member written twice in one object of json (valid JSON), named with where it is, or
// empty when there is none. The parsed document keeps only one of the two.
QString memberWrittenTwice(const QByteArray &json)
{
    struct Level
    {
        bool object = false;
        bool expectKey = true;
        qsizetype index = 0;
        QString at;      // the place of the container, as "payload/installed"
        QString lastKey; // an object's member being read
        QSet<QString> keys;
    };
    QList<Level> levels;
    const auto childAt = [&levels]() -> QString {
        if (levels.isEmpty())
            return QString();
        const Level &top = levels.constLast();
        return top.object ? top.at + (top.at.isEmpty() ? QString() : QStringLiteral("/")) + top.lastKey
                          : QStringLiteral("%1[%2]").arg(top.at).arg(top.index);
    };
    const qsizetype size = json.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char c = json.at(i);
        if (c == '{' || c == '[') {
            Level level;
            level.object = c == '{';
            level.at = childAt();
            levels.append(std::move(level));
        } else if (c == '}' || c == ']') {
            if (!levels.isEmpty())
                levels.removeLast();
        } else if (c == ',') {
            if (!levels.isEmpty()) {
                Level &top = levels.last();
                top.expectKey = top.object;
                ++top.index;
            }
        } else if (c == '"') {
            QString decoded;
            qsizetype run = i + 1;
            for (++i; i < size && json.at(i) != '"'; ++i) {
                if (json.at(i) != '\\')
                    continue;
                decoded += QString::fromUtf8(json.constData() + run, i - run);
                const char escaped = i + 1 < size ? json.at(i + 1) : '\0';
                if (escaped == 'u' && i + 5 < size) {
                    decoded += QChar(char16_t(json.mid(i + 2, 4).toUShort(nullptr, 16)));
                    i += 5;
                } else {
                    static const QHash<char, QChar> simple{{'b', u'\b'}, {'f', u'\f'}, {'n', u'\n'},
                                                           {'r', u'\r'}, {'t', u'\t'}};
                    decoded += simple.value(escaped, QChar::fromLatin1(escaped));
                    i += 1;
                }
                run = i + 1;
            }
            decoded += QString::fromUtf8(json.constData() + run, i - run);
            if (levels.isEmpty() || !levels.constLast().object || !levels.constLast().expectKey)
                continue;
            Level &top = levels.last();
            top.expectKey = false;
            top.lastKey = decoded;
            if (top.keys.contains(decoded))
                return top.at + (top.at.isEmpty() ? QString() : QStringLiteral("/")) + decoded;
            top.keys.insert(decoded);
        }
        // Blanks, ':', numbers and literals need nothing.
    }
    return QString();
}

// How long a commit waits for another program of the product to finish writing the file.
constexpr int LockTimeoutMs = 10000;

// The same form as a unique id, so that products read from the file and products made
// by addPackage meet under one key also for an empty version.
QString productKey(const QString &productId, const QString &productVersion)
{
    return productVersion.isEmpty() ? productId : productId + QLatin1Char('@') + productVersion;
}

// The folder a recorded root or package folder names on the disk: records keep the
// spelling they were made with (a user's link included), and every comparison of folders
// goes by what they resolve to, so that records of either spelling are found.
QString folderOnDisk(const QString &path)
{
    return path.isEmpty() ? QString() : Core::resolvedPath(path);
}

// Whether path lies strictly below folder (both as folderOnDisk gives them).
bool isStrictlyBelow(const QString &path, const QString &folder)
{
    return !path.isEmpty() && !folder.isEmpty() && path != folder && Core::isPathUnder(path, folder);
}

// What the journal keeps of one package, as written to the file.
QJsonObject packageObject(const IPackage *package)
{
    QJsonArray depends;
    for (const QString &dependency : package->dependencies())
        depends.append(QJsonObject{{mDependencyId.key, dependency}, {mDependencyVersion.key, package->version()}});
    return QJsonObject{
        {mPackageId.key, package->id()},
        {mPackageVersion.key, package->version()},
        {mPackageInstallDir.key, package->installPath()},
        {mPackageSize.key, QString::number(package->uncompressedSize())},
        {mAuthor.key, package->author()},
        {mName.key, package->name()},
        {mDisplayNames.key, QJsonArray::fromStringList(package->displayNames())},
        {mDepends.key, depends},
    };
}

// A package of the journal's own made from what the file keeps of it (at names its
// place in the file); nothing when reader found damage.
IPackage *packageFromObject(const QJsonObject &object, const QString &productId, const QString &productVersion,
                            const QString &productName, JournalReader &reader, const QString &at = QString())
{
    std::vector<QString> dependencies;
    const QString dependsAt = at + QString(mDepends.key);
    const QJsonArray depends = reader.list(object, mDepends, at);
    for (qsizetype i = 0; i < depends.size(); ++i) {
        const QJsonObject dependency = reader.element(depends, i, Shape::Object, dependsAt).toObject();
        dependencies.push_back(reader.text(dependency, mDependencyId, JournalReader::at(dependsAt, i)));
        reader.value(dependency, mDependencyVersion, JournalReader::at(dependsAt, i));
    }
    const QString id = reader.text(object, mPackageId, at);
    const QString version = reader.text(object, mPackageVersion, at);
    const QString installPath = reader.text(object, mPackageInstallDir, at);
    const quint64 size = reader.size(object, mPackageSize, at);
    const QString author = reader.text(object, mAuthor, at);
    const QString name = reader.text(object, mName, at);
    QStringList displayNames;
    const QString namesAt = at + QString(mDisplayNames.key);
    const QJsonArray names = reader.list(object, mDisplayNames, at);
    for (qsizetype i = 0; i < names.size(); ++i)
        displayNames.append(reader.element(names, i, Shape::Text, namesAt).toString());
    if (!reader.damage.isEmpty())
        return nullptr;
    auto *package = new ArchivePackage(id, version, dependencies);
    package->setUncompressedSize(size);
    package->setInstallPath(installPath);
    package->setProductId(productId);
    package->setProductVersion(productVersion);
    package->setProductName(productName);
    package->setAuthor(author);
    package->setName(name);
    package->setDisplayNames(displayNames);
    return package;
}

// The journal's own copy of a package.
IPackage *copyOf(const IPackage *package)
{
    JournalReader reader;
    return packageFromObject(packageObject(package), package->productId(), package->productVersion(),
                             package->productName(), reader);
}

} // namespace

struct LocalDeviceInfo::PackagesInfoData
{
    Status status = Status::NotLoaded;
    QString errorString;
    QString fileName;
    bool persistent = true;
    QString hostOs;
    QString hostOsVersion;
    QString hostArch;
    // Key and product, in the order read or added: one key may hold several products
    // (the same product installed in several folders).
    QList<QPair<QString, ProductPackage *>> products;
    // Products whose installation has begun and not finished.
    QSet<const IPackage *> unfinished;
    // The folder each product's root resolved to when it was recorded, for those recorded
    // with their root (see mRootFolder).
    QHash<const IPackage *, QString> rootFolders;
    bool modified = false;
    QJsonDocument document;
    // What the last refresh found when the file could not be used.
    Core::KeptFile damage;
    // The file as last read or written: its change time and size, when it existed.
    QPair<QDateTime, qint64> seen;

    QPair<QDateTime, qint64> fileState() const
    {
        const QFileInfo info(fileName);
        if (!info.exists())
            return {};
        return {info.fileTime(QFileDevice::FileMetadataChangeTime), info.size()};
    }

    // What the product's root is: the folder recorded with it, or, for records that have
    // none, the folder its spelling resolves to now.
    QString rootFolderOf(const ProductPackage *product) const
    {
        const auto recorded = rootFolders.constFind(product);
        return recorded != rootFolders.cend() ? *recorded : folderOnDisk(product->installPath());
    }

    // The folder of a package of product: below the recorded root when its path is spelt
    // below the root's spelling, else where its path resolves now.
    QString packageFolderOf(const ProductPackage *product, const IPackage *package) const
    {
        const QString root = QDir::cleanPath(product->installPath());
        const QString path = QDir::cleanPath(package->installPath());
        const auto recorded = rootFolders.constFind(product);
        if (recorded == rootFolders.cend() || root.isEmpty() || path.isEmpty())
            return folderOnDisk(package->installPath());
        if (path == root)
            return *recorded;
        const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
        if (path.startsWith(prefix))
            return QDir::cleanPath(*recorded + QLatin1Char('/') + path.mid(prefix.size()));
        return folderOnDisk(package->installPath());
    }

    // A product goes: what is kept beside it goes too.
    void forget(const IPackage *product)
    {
        unfinished.remove(product);
        rootFolders.remove(product);
    }

    void clearProducts()
    {
        unfinished.clear();
        rootFolders.clear();
        const auto old = std::exchange(products, {});
        for (const auto &entry : old)
            delete entry.second;
    }

    // Files a copy of package, at installPath, under the record of its product at root:
    // the unfinished record when an installation begins, the completed one when it
    // completes. Beginning replaces the package only in the unfinished records there, so
    // the completed record of what is on the disk stays until the new installation
    // completes; completing replaces it in every record there. A record left without
    // packages goes, and so does the record of the root as an empty one. The product it
    // went to.
    ProductPackage *fileUnderRoot(const IPackage *package, const QString &root, const QString &installPath,
                                  bool beginning, bool recordsKept)
    {
        const QString rootFolder = folderOnDisk(root);
        // A record of the same folder keeps the spelling it was made with.
        const QString spelling = spellingOf(root);
        QSet<ProductPackage *> emptied;
        for (const auto &entry : std::as_const(products)) {
            if (rootFolderOf(entry.second) != rootFolder
                || (beginning && !unfinished.contains(entry.second)))
                continue;
            for (IPackage *child : entry.second->childPackages()) {
                if (child->id() != package->id())
                    continue;
                entry.second->removeChildPackage(child);
                if (entry.second->packages().isEmpty())
                    emptied.insert(entry.second);
            }
        }
        const QString key = productKey(package->productId(), package->productVersion());
        ProductPackage *product = nullptr;
        for (const auto &entry : std::as_const(products)) {
            if (entry.first == key && rootFolderOf(entry.second) == rootFolder
                && unfinished.contains(entry.second) == beginning && !isEmptyRootRecord(entry.second)) {
                product = entry.second;
                break;
            }
        }
        if (!product) {
            product = new ProductPackage(package->productId(), package->productVersion());
            product->setInstallPath(spelling);
            product->setProductId(package->productId());
            product->setProductVersion(package->productVersion());
            product->setProductName(package->productName());
            product->setAuthor(package->author());
            products.append({key, product});
            rootFolders.insert(product, rootFolder);
            if (beginning)
                unfinished.insert(product);
        }
        emptied.remove(product);
        if (recordsKept)
            product->setProperty(RecordsKeptProperty, true);
        IPackage *copy = copyOf(package);
        copy->setInstallPath(installPath);
        if (!product->addChildPackage(copy))
            delete copy;
        // The root now has a package: a record of it as an empty root is not needed.
        for (qsizetype i = products.size() - 1; i >= 0; --i) {
            ProductPackage *record = products.at(i).second;
            if (emptied.contains(record)
                || (isEmptyRootRecord(record) && rootFolderOf(record) == rootFolder)) {
                products.removeAt(i);
                forget(record);
                delete record;
            }
        }
        modified = true;
        return product;
    }

    static bool isEmptyRootRecord(const ProductPackage *product)
    {
        return product->id().isEmpty() && product->packages().isEmpty();
    }

    // How root is written in the records: as a record of the same folder already writes
    // it, else cleaned.
    QString spellingOf(const QString &root) const
    {
        const QString folder = folderOnDisk(root);
        for (const auto &entry : products) {
            if (rootFolderOf(entry.second) == folder)
                return entry.second->installPath();
        }
        return QDir::cleanPath(root);
    }

    // Whether product was recorded as journals did before installation roots were
    // recorded: with the folder of one of its packages as its root. An installation
    // recorded with its root may have a package in the root itself too; what tells it
    // apart is what was recorded with it (the folder of its root, or, from the builds
    // that recorded roots before they kept that folder, the record of what it wrote).
    bool isOlderEntry(const ProductPackage *product) const
    {
        if (rootFolders.contains(product))
            return false;
        const QString root = folderOnDisk(product->installPath());
        const QList<IPackage *> packages = product->childPackages();
        const bool byPackageFolder =
            !root.isEmpty() && std::any_of(packages.cbegin(), packages.cend(), [&root](const IPackage *package) {
                return folderOnDisk(package->installPath()) == root;
            });
        return byPackageFolder && !QFileInfo(Core::installationRecordFolder(root)).isDir();
    }

    // The products that make up the installation at folder (see installationAt()).
    QList<ProductPackage *> installationAt(const QString &folder) const
    {
        QList<ProductPackage *> found;
        const QString wanted = folderOnDisk(folder);
        if (wanted.isEmpty())
            return found;
        for (const auto &entry : products) {
            if (rootFolderOf(entry.second) == wanted)
                found.append(entry.second);
        }
        // Journals written before installation roots were recorded name each package's
        // own folder as the root of its product: the folder directly above such folders
        // is where that installation went. It is one while it is a recorded root too (an
        // install of this version went there since), or while it holds nothing but
        // such folders and the licence texts; a folder that also holds anything else is
        // the user's. Only those older records count so: an installation recorded with
        // its root is never part of the folder above it.
        QList<ProductPackage *> older;
        QSet<QString> names;
        for (const auto &entry : products) {
            const QFileInfo root(rootFolderOf(entry.second));
            if (!found.contains(entry.second) && root.fileName() != QString() && root.path() == wanted
                && isOlderEntry(entry.second)) {
                older.append(entry.second);
                names.insert(root.fileName());
            }
        }
        if (older.isEmpty())
            return found;
        if (found.isEmpty()) {
            const QStringList entries =
                QDir(wanted).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
            for (const QString &name : entries) {
                if (!names.contains(name) && name != QLatin1String("LicenseAgreements"))
                    return found;
            }
        }
        return found + older;
    }

    // An installation that installs no package still names its root (it may hold the
    // licence texts): a product without id or packages records it.
    void recordEmptyRoot(const QString &root)
    {
        const QString rootFolder = folderOnDisk(root);
        for (const auto &entry : std::as_const(products)) {
            if (rootFolderOf(entry.second) == rootFolder)
                return;
        }
        auto *product = new ProductPackage(QString(), QString());
        product->setInstallPath(QDir::cleanPath(root));
        product->setProperty(RecordsKeptProperty, true);
        products.append({QString(), product});
        rootFolders.insert(product, rootFolder);
        unfinished.insert(product);
        modified = true;
    }

    QJsonDocument buildDocument() const
    {
        QJsonArray installed;
        for (const auto &entry : products) {
            const ProductPackage *product = entry.second;
            QJsonArray packages;
            for (const IPackage *package : product->childPackages())
                packages.append(packageObject(package));
            QJsonObject productObject{
                {mProductId.key, product->id()},
                {mProductVersion.key, product->version()},
                {mProductName.key, product->productName()},
                {mRootInstallDir.key, product->installPath()},
                {mProductSize.key, QString::number(product->uncompressedSize())},
                {mPackages.key, packages},
            };
            // Read back when present; left out when empty, as files without it have it.
            if (!product->author().isEmpty())
                productObject.insert(mProductAuthor.key, product->author());
            if (unfinished.contains(product))
                productObject.insert(mInstallState.key, kUnfinished);
            if (const auto folder = rootFolders.constFind(product); folder != rootFolders.cend())
                productObject.insert(mRootFolder.key, *folder);
            if (product->property(RecordsKeptProperty).toBool())
                productObject.insert(mRecords.key, kRecordsKept);
            installed.append(productObject);
        }
        const QJsonObject payload{{mHostOs.key, hostOs},
                                  {mHostOsVersion.key, hostOsVersion},
                                  {mHostArch.key, hostArch},
                                  {mInstalled.key, installed}};
        return QJsonDocument(QJsonObject{{mType.key, QStringLiteral("device_info")}, {mPayload.key, payload}});
    }

    // Fills the products from doc; why it is damaged, with nothing read, when it is.
    QString readDocument(const QJsonDocument &doc)
    {
        const QJsonObject top = doc.object();
        if (top.isEmpty())
            return QString();
        JournalReader reader;
        reader.value(top, mType, QString());
        const QJsonObject payload = reader.object(top, mPayload, QString());
        const QString at = QString(mPayload.key) + QLatin1Char('/');
        const QString os = reader.text(payload, mHostOs, at);
        const QString osVersion = reader.text(payload, mHostOsVersion, at);
        const QString arch = reader.text(payload, mHostArch, at);
        const QString installedAt = at + QString(mInstalled.key);
        const QJsonArray installed = reader.list(payload, mInstalled, at);
        for (qsizetype i = 0; reader.damage.isEmpty() && i < installed.size(); ++i) {
            const QJsonObject productObject = reader.element(installed, i, Shape::Object, installedAt).toObject();
            const QString productAt = JournalReader::at(installedAt, i);
            const QString productId = reader.text(productObject, mProductId, productAt);
            const QString productVersion = reader.text(productObject, mProductVersion, productAt);
            const QString productName = reader.text(productObject, mProductName, productAt);
            const QString root = reader.text(productObject, mRootInstallDir, productAt);
            const QJsonValue author = reader.value(productObject, mProductAuthor, productAt);
            const QJsonValue rootFolder = reader.value(productObject, mRootFolder, productAt);
            const QString state = reader.text(productObject, mInstallState, productAt);
            const QString records = reader.text(productObject, mRecords, productAt);
            // Not read: a product's size is the sum over its packages.
            reader.value(productObject, mProductSize, productAt);
            if (!reader.damage.isEmpty())
                break;
            auto *product = new ProductPackage(productId, productVersion);
            product->setInstallPath(root);
            product->setProductId(productId);
            product->setProductVersion(productVersion);
            product->setProductName(productName);
            if (author.isString())
                product->setAuthor(author.toString());
            products.append({product->uniqueId(), product});
            if (rootFolder.isString() && !rootFolder.toString().isEmpty())
                rootFolders.insert(product, rootFolder.toString());
            if (state == kUnfinished)
                unfinished.insert(product);
            if (records == kRecordsKept)
                product->setProperty(RecordsKeptProperty, true);

            const QString packagesAt = productAt + QString(mPackages.key);
            const QJsonArray packages = reader.list(productObject, mPackages, productAt);
            for (qsizetype k = 0; reader.damage.isEmpty() && k < packages.size(); ++k) {
                const QJsonObject packageValue = reader.element(packages, k, Shape::Object, packagesAt).toObject();
                IPackage *package = packageFromObject(packageValue, productId, productVersion, productName, reader,
                                                      JournalReader::at(packagesAt, k));
                // Two entries with the same unique id in one product: the first stays.
                if (package && !product->addChildPackage(package))
                    delete package;
            }
        }
        if (!reader.damage.isEmpty()) {
            clearProducts();
            return reader.damage;
        }
        hostOs = os;
        hostOsVersion = osVersion;
        hostArch = arch;
        return QString();
    }
};

LocalDeviceInfo::LocalDeviceInfo() : d(std::make_unique<PackagesInfoData>()) { }

LocalDeviceInfo::~LocalDeviceInfo()
{
    writeToDisk();
    d->clearProducts();
}

void LocalDeviceInfo::setFileName(const QString &fileName)
{
    if (d->fileName == fileName)
        return;
    d->fileName = fileName;
    refresh();
}

QString LocalDeviceInfo::fileName() const { return d->fileName; }
void LocalDeviceInfo::setPersistent(bool persistent) { d->persistent = persistent; }
bool LocalDeviceInfo::isPersistent() const { return d->persistent; }
LocalDeviceInfo::Status LocalDeviceInfo::status() const { return d->status; }
QString LocalDeviceInfo::errorString() const { return d->errorString; }
QString LocalDeviceInfo::hostOs() const { return d->hostOs; }
QString LocalDeviceInfo::hostOsVersion() const { return d->hostOsVersion; }
QString LocalDeviceInfo::hostArch() const { return d->hostArch; }
QJsonDocument LocalDeviceInfo::document() const { return d->document; }

void LocalDeviceInfo::refreshIfChanged()
{
    if (d->fileState() != d->seen)
        refresh();
}

void LocalDeviceInfo::refresh()
{
    d->seen = d->fileState();
    d->damage = Core::KeptFile();
    d->clearProducts();
    d->modified = false;
    d->status = Status::NoError;
    d->errorString.clear();

    if (!QFileInfo::exists(d->fileName)) {
        d->document = d->buildDocument();
        if (d->document.isEmpty()) {
            d->status = Status::NoUsableData;
            d->errorString = QStringLiteral("Cannot create an empty installation journal. The generated JSON "
                                            "document is unexpectedly empty.");
        }
        return;
    }

    // Read only as a regular file of a sane size, opened without blocking: a FIFO or a
    // device in its place must neither hang nor flood the program.
    const Core::KeptFile found = Core::readKeptFile(d->fileName, Core::MaxJournalBytes);
    QJsonDocument document;
    QString damage = found.reason;
    if (found.state == Core::KeptFile::State::Read) {
        QByteArray data = found.bytes;
        if (const qsizetype nul = data.indexOf('\0'); nul >= 0)
            data.truncate(nul);
        QJsonParseError error;
        document = QJsonDocument::fromJson(data, &error);
        if (error.error != QJsonParseError::NoError)
            damage = QStringLiteral("it is not valid JSON: %1 at offset %2").arg(error.errorString()).arg(error.offset);
        else if (!document.isObject())
            damage = QStringLiteral("it does not hold a JSON object");
        else if (const QString twice = memberWrittenTwice(data); !twice.isEmpty())
            damage = QStringLiteral("its member %1 is written twice").arg(twice);
        else
            damage = d->readDocument(document);
    }
    d->damage = found;
    if (!damage.isEmpty()) {
        // Its records are unknown until it is mended: never replaced without a word.
        d->damage.state = Core::KeptFile::State::Damaged;
        d->damage.reason = damage;
        d->damage.bytes.clear();
        d->document = QJsonDocument();
        d->status = Status::NoUsableData;
        d->errorString = QStringLiteral("The installation journal %1 is damaged: %2.").arg(d->fileName, damage);
        qCCritical(lcPackageStorage).noquote() << d->errorString;
        return;
    }
    d->damage = Core::KeptFile();

    d->document = document;
    if (document.isEmpty()) {
        d->status = Status::NoUsableData;
        d->errorString = QStringLiteral("Cannot parse installation journal from '%1'. The file may be corrupt "
                                        "or empty.").arg(d->fileName);
    }
}

QList<IPackage *> LocalDeviceInfo::installedProducts() const
{
    QList<IPackage *> list;
    list.reserve(d->products.size());
    for (const auto &entry : d->products)
        list.append(entry.second);
    return list;
}

void LocalDeviceInfo::addPackage(IPackage *package)
{
    if (!package)
        return;
    const QString productId = package->productId();
    const QString productVersion = package->productVersion();
    const QString key = productKey(productId, productVersion);

    ProductPackage *product = nullptr;
    for (const auto &entry : std::as_const(d->products)) {
        if (entry.first == key && entry.second->installPath() == package->installPath()) {
            product = entry.second;
            break;
        }
    }
    if (!product) {
        product = new ProductPackage(productId, productVersion);
        product->setInstallPath(package->installPath());
        product->setProductId(productId);
        product->setProductVersion(productVersion);
        product->setProductName(package->productName());
        product->setAuthor(package->author());
        d->products.append({key, product});
    }
    // The journal's own copy: the caller's package stays the caller's, and freeing it
    // never changes the journal.
    IPackage *copy = copyOf(package);
    if (!product->addChildPackage(copy)) {
        delete copy;
        return;
    }
    d->modified = true;
}

bool LocalDeviceInfo::removePackage(const QString &uniqueId, const QString &installPath)
{
    for (qsizetype i = 0; i < d->products.size(); ++i) {
        ProductPackage *product = d->products.at(i).second;
        IPackage *child = product->findChildPackage(uniqueId);
        if (!child || child->installPath() != installPath)
            continue;
        product->removeChildPackage(child);
        if (product->packages().isEmpty()) {
            d->products.removeAt(i);
            d->forget(product);
            delete product;
        }
        d->modified = true;
        return true;
    }
    return false;
}

void LocalDeviceInfo::writeToDisk()
{
    d->status = Status::NoError;
    d->errorString.clear();
    if (!d->modified || !d->persistent)
        return;

    d->document = d->buildDocument();
    const QByteArray text = d->document.toJson(QJsonDocument::Compact);
    if (text.isEmpty()) {
        d->status = Status::NoUsableData;
        d->errorString = QStringLiteral("Error: Cannot store the installation journal because no data is available.");
        return;
    }

    // What could not be read back would be damage of our own making.
    if (text.size() > Core::MaxJournalBytes) {
        d->status = Status::WriteFailed;
        d->errorString = QStringLiteral("Cannot write installation journal to file %1. It would be larger than the %2 "
                                        "bytes it may hold")
                             .arg(d->fileName, QString::number(Core::MaxJournalBytes));
        return;
    }
    // The data folder may not exist yet on a first installation.
    Core::createDirectoryWithParents(QFileInfo(d->fileName).absolutePath());
    QString reason;
    // A damaged file is kept beside the new one (or, when it is no regular file, refused).
    if (!Core::prepareKeptFileWrite(d->fileName, d->damage, &reason)) {
        d->status = Status::WriteFailed;
        d->errorString = QStringLiteral("Cannot write installation journal to file %1. %2").arg(d->fileName, reason);
        return;
    }
    d->damage = Core::KeptFile();
    if (!Core::replaceFileContent(d->fileName, text, &reason)) {
        d->status = Status::WriteFailed;
        d->errorString = QStringLiteral("Cannot write installation journal to file %1. %2")
                             .arg(d->fileName, reason);
        return;
    }
    Core::setDefaultFilePermissions(d->fileName, Core::DefaultFilePermissions::NonExecutable);
    d->modified = false;
    d->seen = d->fileState();
}

// Runs change on the journal as the file holds it now and writes the result, all under
// the lock file, so that a change another program committed meanwhile is kept. A
// journal that does not reach the disk changes in memory only.
bool LocalDeviceInfo::changeOnDisk(const std::function<void()> &change, QString &error)
{
    if (!d->persistent || d->fileName.isEmpty()) {
        change();
        return true;
    }
    Core::createDirectoryWithParents(QFileInfo(d->fileName).absolutePath());
    Core::LockFile lock(d->fileName + QStringLiteral(".lock"));
    if (!Core::lockSharedState(lock, LockTimeoutMs)) {
        d->status = Status::WriteFailed;
        d->errorString = lock.failure() == Core::LockFile::Failure::HeldByAnother
            ? QStringLiteral("Cannot lock installation journal %1: another program keeps it locked.").arg(d->fileName)
            : QStringLiteral("Cannot lock installation journal %1: %2").arg(d->fileName, lock.errorString());
        error = d->errorString;
        return false;
    }
    const auto unlock = qScopeGuard([&lock] { lock.unlock(); });
    refresh();
    change();
    writeToDisk();
    if (d->status != Status::NoError) {
        error = d->errorString;
        return false;
    }
    return true;
}

bool LocalDeviceInfo::commit(const PackageTransaction &transaction, QString &error)
{
    QStringList messages;
    const auto apply = [&] {
        for (IPackage *package : transaction.installed) {
            if (!package) {
                messages.append(QStringLiteral("Error: Cannot install null package."));
            } else if (transaction.installRoot.isEmpty()) {
                addPackage(package);
            } else {
                // The install has ended: its record is complete.
                d->fileUnderRoot(package, transaction.installRoot, package->installPath(), false,
                                 transaction.recordsKept);
            }
        }
        // An installation that installed no package has ended too.
        if (!transaction.installRoot.isEmpty()) {
            const QString rootFolder = folderOnDisk(transaction.installRoot);
            for (const auto &entry : std::as_const(d->products)) {
                if (PackagesInfoData::isEmptyRootRecord(entry.second)
                    && d->rootFolderOf(entry.second) == rootFolder && d->unfinished.remove(entry.second))
                    d->modified = true;
            }
        }
        for (IPackage *package : transaction.removed) {
            if (!package) {
                messages.append(QStringLiteral("Error: Cannot remove null package."));
                continue;
            }
            const QString uniqueId = package->uniqueId();
            const QString installPath = package->installPath();
            if (!removePackage(uniqueId, installPath)) {
                messages.append(QStringLiteral("Error: Cannot remove package '%1', install path '%2'.The package "
                                               "was not found in the internal map.")
                                    .arg(uniqueId, installPath));
            }
        }
    };
    QString writeError;
    if (d->persistent && !d->fileName.isEmpty()) {
        if (!changeOnDisk(apply, writeError))
            messages.append(QStringLiteral("Cannot write installation journal to disk: %1.").arg(writeError));
    } else {
        apply();
        writeToDisk();
        if (d->status != Status::NoError)
            messages.append(QStringLiteral("Cannot write installation journal to disk: %1.").arg(d->errorString));
    }

    if (messages.isEmpty())
        return true;
    error = messages.join(QStringLiteral("\n- "));
    qCCritical(lcPackageStorage).noquote() << error;
    return false;
}

bool LocalDeviceInfo::beginInstallation(const QString &root, const QList<IPackage *> &packages,
                                        const QStringList &installPaths, QString &error)
{
    QString refusal;
    const bool written = changeOnDisk(
        [&] {
            // Judged again on the journal as it is now, under its lock: another program
            // may have begun an installation around or inside root since it was accepted.
            refusal = nestingRefusal(root);
            if (!refusal.isEmpty())
                return;
            for (qsizetype i = 0; i < packages.size(); ++i) {
                if (packages.at(i))
                    d->fileUnderRoot(packages.at(i), root, installPaths.value(i), true, true);
            }
            if (packages.isEmpty())
                d->recordEmptyRoot(root);
        },
        error);
    if (written && !refusal.isEmpty())
        error = refusal;
    return written && refusal.isEmpty();
}

bool LocalDeviceInfo::abandonInstallation(const QString &root, const QList<IPackage *> &packages,
                                          const QStringList &installPaths, QString &error)
{
    const QString rootFolder = folderOnDisk(root);
    return changeOnDisk(
        [&] {
            for (const auto &entry : std::as_const(d->products)) {
                if (d->rootFolderOf(entry.second) != rootFolder || !d->unfinished.contains(entry.second))
                    continue;
                for (IPackage *child : entry.second->childPackages()) {
                    for (qsizetype i = 0; i < packages.size(); ++i) {
                        if (packages.at(i) && child->id() == packages.at(i)->id()
                            && child->installPath() == installPaths.value(i)) {
                            entry.second->removeChildPackage(child);
                            d->modified = true;
                            break;
                        }
                    }
                }
            }
            // What is left empty of those records goes, the record of an empty root too
            // (an installation without packages began with it).
            for (qsizetype i = d->products.size() - 1; i >= 0; --i) {
                ProductPackage *product = d->products.at(i).second;
                if (product->packages().isEmpty() && d->unfinished.contains(product)
                    && d->rootFolderOf(product) == rootFolder) {
                    d->products.removeAt(i);
                    d->forget(product);
                    delete product;
                    d->modified = true;
                }
            }
        },
        error);
}

bool LocalDeviceInfo::removeInstallationRoot(const QString &root, QString &error)
{
    bool found = false;
    const bool written = changeOnDisk(
        [&] {
            // Exactly the records of that installation: another one's (an empty root's
            // included) stay.
            const QList<ProductPackage *> installation = d->installationAt(root);
            for (qsizetype i = d->products.size() - 1; i >= 0; --i) {
                ProductPackage *product = d->products.at(i).second;
                if (!installation.contains(product))
                    continue;
                d->products.removeAt(i);
                d->forget(product);
                delete product;
                found = true;
            }
            d->modified = d->modified || found;
        },
        error);
    if (written && !found)
        error = QStringLiteral("No installation is recorded at %1.").arg(root);
    return written && found;
}

bool LocalDeviceInfo::keepsRecords(const QString &folder) const
{
    const QList<ProductPackage *> products = d->installationAt(folder);
    return std::any_of(products.cbegin(), products.cend(),
                       [](const ProductPackage *product) { return product->property(RecordsKeptProperty).toBool(); });
}

bool LocalDeviceInfo::isRecordedInstallationRoot(const QString &root) const
{
    const QString wanted = folderOnDisk(root);
    for (const auto &entry : std::as_const(d->products)) {
        if (d->rootFolderOf(entry.second) == wanted)
            return true;
    }
    return false;
}

QList<IPackage *> LocalDeviceInfo::installationAt(const QString &folder) const
{
    const QList<ProductPackage *> products = d->installationAt(folder);
    return QList<IPackage *>(products.cbegin(), products.cend());
}

LocalDeviceInfo::KnownInstallation LocalDeviceInfo::knownInstallation(const QString &folder) const
{
    if (isRecordedInstallationRoot(folder))
        return KnownInstallation::RecordedRoot;
    return d->installationAt(folder).isEmpty() ? KnownInstallation::None : KnownInstallation::AboveRecordedPackages;
}

bool LocalDeviceInfo::isKnownInstallationRoot(const QString &root) const
{
    return !d->installationAt(root).isEmpty();
}

LocalDeviceInfo::Nesting LocalDeviceInfo::nestedInstallation(const QString &folder) const
{
    const QString wanted = folderOnDisk(folder);
    if (wanted.isEmpty())
        return {};
    const QList<ProductPackage *> own = d->installationAt(folder);
    for (const auto &entry : std::as_const(d->products)) {
        const ProductPackage *product = entry.second;
        if (own.contains(product))
            continue;
        // Where another installation lies: its root and the folders of its packages.
        QStringList areas{d->rootFolderOf(product)};
        for (const IPackage *package : product->childPackages())
            areas.append(d->packageFolderOf(product, package));
        for (const QString &area : std::as_const(areas)) {
            if (area.isEmpty())
                continue;
            if (area == wanted || isStrictlyBelow(wanted, area))
                return {Nesting::Inside, product->installPath()};
            if (isStrictlyBelow(area, wanted))
                return {Nesting::Holds, product->installPath()};
        }
    }
    return {};
}

QString LocalDeviceInfo::nestingRefusal(const QString &folder) const
{
    // A folder recorded as an installation's root may be installed into again, also where
    // an earlier build let another installation nest with it: only a new nesting is
    // refused. (A package folder of an older journal is no root of its own.)
    const QString wanted = folderOnDisk(folder);
    for (const auto &entry : std::as_const(d->products)) {
        if (!wanted.isEmpty() && d->rootFolderOf(entry.second) == wanted && !d->isOlderEntry(entry.second))
            return QString();
    }
    const Nesting nesting = nestedInstallation(folder);
    switch (nesting.kind) {
    case Nesting::Inside:
        return QStringLiteral("Installation path lies inside another installation (%1): %2").arg(nesting.other, folder);
    case Nesting::Holds:
        return QStringLiteral("Installation path holds another installation (%1): %2").arg(nesting.other, folder);
    case Nesting::None:
        break;
    }
    return QString();
}

QStringList LocalDeviceInfo::installationRoots() const
{
    QStringList roots;
    QSet<QString> seen;
    for (const auto &entry : std::as_const(d->products)) {
        const QString root = entry.second->installPath();
        const QString folder = folderOnDisk(root);
        if (!folder.isEmpty() && !seen.contains(folder)) {
            seen.insert(folder);
            roots.append(root);
        }
    }
    return roots;
}

bool LocalDeviceInfo::isDamaged() const
{
    return d->damage.isDamaged();
}

bool LocalDeviceInfo::isUnfinished(const IPackage *product) const
{
    return d->unfinished.contains(product);
}

} // namespace Instora::Storage
