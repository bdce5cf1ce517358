#include "packageformat/localdeviceinfo.h"

#include "core/fileutils.h"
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

const QLatin1String kType("type");
const QLatin1String kPayload("payload");
const QLatin1String kHostOs("hostOs");
const QLatin1String kHostOsVersion("hostOsVersion");
const QLatin1String kHostArch("hostArch");
const QLatin1String kInstalled("installed");
const QLatin1String kProductId("productId");
const QLatin1String kProductVersion("productVersion");
const QLatin1String kProductName("productName");
const QLatin1String kRootInstallDir("rootInstallDir");
const QLatin1String kUncompressedSize("uncompressedSize");
const QLatin1String kPackages("packages");
const QLatin1String kPackageId("packageId");
const QLatin1String kPackageVersion("packageVersion");
const QLatin1String kPackageInstallDir("packageInstallDir");
const QLatin1String kAuthor("author");
const QLatin1String kName("name");
const QLatin1String kDisplayNames("displayNames");
const QLatin1String kDepends("depends");
const QLatin1String kId("id");
const QLatin1String kVersion("version");
// Written only for an installation that has begun and not finished; a product without it
// is complete (as every product of older files is).
const QLatin1String kInstallState("installState");
const QLatin1String kUnfinished("unfinished");
// Written for an installation whose installs keep a record of what they wrote in its
// folder (InstallationRecord); a product without it was recorded by an earlier build,
// whose installs kept none there.
const QLatin1String kRecords("records");
const QLatin1String kRecordsKept("kept");
const char *const RecordsKeptProperty = "recordsKept";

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

quint64 readSize(const QJsonValue &value)
{
    if (value.isString()) {
        bool ok = false;
        const qulonglong size = value.toString().toULongLong(&ok);
        return ok ? size : 0;
    }
    if (value.isDouble()) {
        const qint64 size = value.toInteger(-1);
        return size >= 0 ? quint64(size) : 0;
    }
    return 0;
}

// What the journal keeps of one package, as written to the file.
QJsonObject packageObject(const IPackage *package)
{
    QJsonArray depends;
    for (const QString &dependency : package->dependencies())
        depends.append(QJsonObject{{kId, dependency}, {kVersion, package->version()}});
    return QJsonObject{
        {kPackageId, package->id()},
        {kPackageVersion, package->version()},
        {kPackageInstallDir, package->installPath()},
        {kUncompressedSize, QString::number(package->uncompressedSize())},
        {kAuthor, package->author()},
        {kName, package->name()},
        {kDisplayNames, QJsonArray::fromStringList(package->displayNames())},
        {kDepends, depends},
    };
}

// A package of the journal's own made from what the file keeps of it.
IPackage *packageFromObject(const QJsonObject &object, const QString &productId, const QString &productVersion,
                            const QString &productName)
{
    std::vector<QString> dependencies;
    for (const QJsonValue &dependency : object.value(kDepends).toArray())
        dependencies.push_back(dependency.toObject().value(kId).toString());
    auto *package = new ArchivePackage(object.value(kPackageId).toString(), object.value(kPackageVersion).toString(),
                                       dependencies);
    package->setUncompressedSize(readSize(object.value(kUncompressedSize)));
    package->setInstallPath(object.value(kPackageInstallDir).toString());
    package->setProductId(productId);
    package->setProductVersion(productVersion);
    package->setProductName(productName);
    package->setAuthor(object.value(kAuthor).toString());
    package->setName(object.value(kName).toString());
    QStringList displayNames;
    for (const QJsonValue &displayName : object.value(kDisplayNames).toArray())
        displayNames.append(displayName.toVariant().toString());
    package->setDisplayNames(displayNames);
    return package;
}

// Why a journal that parses is still not laid out as the journal, or empty when it is.
// Every member that is read must be there with its type: one missing or of another type
// (a key renamed by a flipped bit, an array turned into an object) would otherwise read as
// fewer records, and the next write would drop the rest. Members that are only written
// may be missing but not of another type; members of other names are ignored. An empty
// object holds no records.
class ShapeCheck
{
public:
    QString damage;

    void journal(const QJsonObject &top)
    {
        if (top.isEmpty())
            return;
        optional(top, kType, QJsonValue::String, QString());
        const QJsonObject payload = required(top, kPayload, QJsonValue::Object, QString()).toObject();
        if (!damage.isEmpty())
            return;
        const QString at = QString(kPayload) + QLatin1Char('/');
        for (const QLatin1String key : {kHostOs, kHostOsVersion, kHostArch})
            required(payload, key, QJsonValue::String, at);
        const QJsonArray installed = required(payload, kInstalled, QJsonValue::Array, at).toArray();
        for (qsizetype i = 0; damage.isEmpty() && i < installed.size(); ++i)
            product(element(installed, i, QJsonValue::Object, at + QString(kInstalled)), at + QString(kInstalled) + index(i));
    }

private:
    static QString index(qsizetype i) { return QStringLiteral("[%1]/").arg(i); }

    static QString typeName(QJsonValue::Type type)
    {
        switch (type) {
        case QJsonValue::String:
            return QStringLiteral("a string");
        case QJsonValue::Array:
            return QStringLiteral("an array");
        case QJsonValue::Object:
            return QStringLiteral("an object");
        default:
            return QStringLiteral("a number");
        }
    }

    QJsonValue checked(const QJsonObject &object, const QString &key, QJsonValue::Type type, const QString &at,
                       bool mandatory, bool numberToo = false)
    {
        if (!damage.isEmpty())
            return {};
        const QJsonValue value = object.value(key);
        if (value.isUndefined()) {
            if (mandatory)
                damage = QStringLiteral("its member %1%2 is missing").arg(at, key);
            return {};
        }
        if (value.type() != type && !(numberToo && value.isDouble())) {
            damage = QStringLiteral("its member %1%2 is not %3").arg(at, key, typeName(type));
            return {};
        }
        return value;
    }

    QJsonValue required(const QJsonObject &object, const QString &key, QJsonValue::Type type, const QString &at,
                        bool numberToo = false)
    {
        return checked(object, key, type, at, true, numberToo);
    }

    QJsonValue optional(const QJsonObject &object, const QString &key, QJsonValue::Type type, const QString &at,
                        bool numberToo = false)
    {
        return checked(object, key, type, at, false, numberToo);
    }

    QJsonObject element(const QJsonArray &array, qsizetype i, QJsonValue::Type type, const QString &at)
    {
        if (damage.isEmpty() && array.at(i).type() != type)
            damage = QStringLiteral("its member %1[%2] is not %3").arg(at).arg(i).arg(typeName(type));
        return array.at(i).toObject();
    }

    void product(const QJsonObject &object, const QString &at)
    {
        for (const QLatin1String key : {kProductId, kProductVersion, kProductName, kRootInstallDir})
            required(object, key, QJsonValue::String, at);
        optional(object, kAuthor, QJsonValue::String, at);
        optional(object, kInstallState, QJsonValue::String, at);
        optional(object, kUncompressedSize, QJsonValue::String, at, true);
        const QJsonArray packages = required(object, kPackages, QJsonValue::Array, at).toArray();
        for (qsizetype i = 0; damage.isEmpty() && i < packages.size(); ++i)
            package(element(packages, i, QJsonValue::Object, at + QString(kPackages)), at + QString(kPackages) + index(i));
    }

    void package(const QJsonObject &object, const QString &at)
    {
        for (const QLatin1String key : {kPackageId, kPackageVersion, kPackageInstallDir, kAuthor, kName})
            required(object, key, QJsonValue::String, at);
        required(object, kUncompressedSize, QJsonValue::String, at, true);
        const QJsonArray names = required(object, kDisplayNames, QJsonValue::Array, at).toArray();
        for (qsizetype i = 0; damage.isEmpty() && i < names.size(); ++i) {
            if (!names.at(i).isString())
                damage = QStringLiteral("its member %1%2[%3] is not a string").arg(at, QString(kDisplayNames)).arg(i);
        }
        const QJsonArray depends = required(object, kDepends, QJsonValue::Array, at).toArray();
        for (qsizetype i = 0; damage.isEmpty() && i < depends.size(); ++i) {
            const QString place = at + QString(kDepends);
            const QJsonObject dependency = element(depends, i, QJsonValue::Object, place);
            required(dependency, kId, QJsonValue::String, place + index(i));
            optional(dependency, kVersion, QJsonValue::String, place + index(i));
        }
    }
};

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

    void clearProducts()
    {
        unfinished.clear();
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
            if (folderOnDisk(entry.second->installPath()) != rootFolder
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
            if (entry.first == key && folderOnDisk(entry.second->installPath()) == rootFolder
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
            if (beginning)
                unfinished.insert(product);
        }
        emptied.remove(product);
        if (recordsKept)
            product->setProperty(RecordsKeptProperty, true);
        IPackage *copy = packageFromObject(packageObject(package), package->productId(), package->productVersion(),
                                           package->productName());
        copy->setInstallPath(installPath);
        if (!product->addChildPackage(copy))
            delete copy;
        // The root now has a package: a record of it as an empty root is not needed.
        for (qsizetype i = products.size() - 1; i >= 0; --i) {
            ProductPackage *record = products.at(i).second;
            if (emptied.contains(record)
                || (isEmptyRootRecord(record) && folderOnDisk(record->installPath()) == rootFolder)) {
                products.removeAt(i);
                unfinished.remove(record);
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
            if (folderOnDisk(entry.second->installPath()) == folder)
                return entry.second->installPath();
        }
        return QDir::cleanPath(root);
    }

    // Whether product is recorded as journals did before installation roots were recorded:
    // with the folder of one of its packages as its root.
    static bool isRecordedByPackageFolder(const ProductPackage *product)
    {
        const QString root = folderOnDisk(product->installPath());
        const QList<IPackage *> packages = product->childPackages();
        return !root.isEmpty() && std::any_of(packages.cbegin(), packages.cend(), [&root](const IPackage *package) {
            return folderOnDisk(package->installPath()) == root;
        });
    }

    // The products that make up the installation at folder (see installationAt()).
    QList<ProductPackage *> installationAt(const QString &folder) const
    {
        QList<ProductPackage *> found;
        const QString wanted = folderOnDisk(folder);
        if (wanted.isEmpty())
            return found;
        for (const auto &entry : products) {
            if (folderOnDisk(entry.second->installPath()) == wanted)
                found.append(entry.second);
        }
        // Journals written before installation roots were recorded name each package's
        // own folder as the root of its product: the folder directly above such folders
        // is where that installation went. It is one while it is a recorded root too (an
        // install of this version went there since), or while it holds nothing but
        // such folders and the licence texts; a folder that also holds anything else is
        // the user's.
        QList<ProductPackage *> older;
        QSet<QString> names;
        for (const auto &entry : products) {
            const QFileInfo root(folderOnDisk(entry.second->installPath()));
            if (!found.contains(entry.second) && root.fileName() != QString() && root.path() == wanted
                && isRecordedByPackageFolder(entry.second)) {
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
            if (folderOnDisk(entry.second->installPath()) == rootFolder)
                return;
        }
        auto *product = new ProductPackage(QString(), QString());
        product->setInstallPath(QDir::cleanPath(root));
        product->setProperty(RecordsKeptProperty, true);
        products.append({QString(), product});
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
                {kProductId, product->id()},
                {kProductVersion, product->version()},
                {kProductName, product->productName()},
                {kRootInstallDir, product->installPath()},
                {kUncompressedSize, QString::number(product->uncompressedSize())},
                {kPackages, packages},
            };
            // Read back when present; left out when empty, as files without it have it.
            if (!product->author().isEmpty())
                productObject.insert(kAuthor, product->author());
            if (unfinished.contains(product))
                productObject.insert(kInstallState, kUnfinished);
            if (product->property(RecordsKeptProperty).toBool())
                productObject.insert(kRecords, kRecordsKept);
            installed.append(productObject);
        }
        const QJsonObject payload{
            {kHostOs, hostOs}, {kHostOsVersion, hostOsVersion}, {kHostArch, hostArch}, {kInstalled, installed}};
        return QJsonDocument(QJsonObject{{kType, QStringLiteral("device_info")}, {kPayload, payload}});
    }

    void readDocument(const QJsonDocument &doc)
    {
        const QJsonObject payload = doc.object().value(kPayload).toObject();
        hostOs = payload.value(kHostOs).toString();
        hostOsVersion = payload.value(kHostOsVersion).toString();
        hostArch = payload.value(kHostArch).toString();

        for (const QJsonValue &productValue : payload.value(kInstalled).toArray()) {
            const QJsonObject productObject = productValue.toObject();
            const QString productId = productObject.value(kProductId).toString();
            const QString productVersion = productObject.value(kProductVersion).toString();
            const QString productName = productObject.value(kProductName).toString();
            auto *product = new ProductPackage(productId, productVersion);
            product->setInstallPath(productObject.value(kRootInstallDir).toString());
            product->setProductId(productId);
            product->setProductVersion(productVersion);
            product->setProductName(productName);
            if (productObject.contains(kAuthor))
                product->setAuthor(productObject.value(kAuthor).toString());

            for (const QJsonValue &packageValue : productObject.value(kPackages).toArray()) {
                IPackage *package = packageFromObject(packageValue.toObject(), productId, productVersion,
                                                      productName);
                // Two entries with the same unique id in one product: the first stays.
                if (!product->addChildPackage(package))
                    delete package;
            }
            products.append({product->uniqueId(), product});
            if (productObject.value(kInstallState).toString() == kUnfinished)
                unfinished.insert(product);
            if (productObject.value(kRecords).toString() == kRecordsKept)
                product->setProperty(RecordsKeptProperty, true);
        }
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
        else {
            ShapeCheck check;
            check.journal(document.object());
            damage = check.damage;
        }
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
        return;
    }
    d->readDocument(document);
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
    IPackage *copy = packageFromObject(packageObject(package), productId, productVersion, package->productName());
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
            d->unfinished.remove(product);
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
                    && folderOnDisk(entry.second->installPath()) == rootFolder && d->unfinished.remove(entry.second))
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
                if (folderOnDisk(entry.second->installPath()) != rootFolder || !d->unfinished.contains(entry.second))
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
                    && folderOnDisk(product->installPath()) == rootFolder) {
                    d->products.removeAt(i);
                    d->unfinished.remove(product);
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
                d->unfinished.remove(product);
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
        if (folderOnDisk(entry.second->installPath()) == wanted)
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
        QStringList areas{folderOnDisk(product->installPath())};
        for (const IPackage *package : product->childPackages())
            areas.append(folderOnDisk(package->installPath()));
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
