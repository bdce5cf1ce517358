#include "packageformat/localdeviceinfo.h"

#include "core/fileutils.h"
#include "core/logging.h"
#include "packageformat/archivepackage.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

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

// The same form as a unique id, so that products read from the file and products made
// by addPackage meet under one key also for an empty version.
QString productKey(const QString &productId, const QString &productVersion)
{
    return productVersion.isEmpty() ? productId : productId + QLatin1Char('@') + productVersion;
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
    bool modified = false;
    QJsonDocument document;

    void clearProducts()
    {
        const auto old = std::exchange(products, {});
        for (const auto &entry : old)
            delete entry.second;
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

void LocalDeviceInfo::refresh()
{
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

    QJsonDocument document;
    QFile file(d->fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcPackageStorage) << "Cannot open installation journal file" << d->fileName << ":"
                                    << file.errorString();
    } else {
        QByteArray data = file.readAll();
        if (const qsizetype nul = data.indexOf('\0'); nul >= 0)
            data.truncate(nul);
        QJsonParseError error;
        document = QJsonDocument::fromJson(data, &error);
        if (error.error != QJsonParseError::NoError) {
            qCWarning(lcPackageStorage) << "Cannot parse installation journal file" << d->fileName << ":"
                                        << error.errorString();
            document = QJsonDocument();
        }
    }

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

    // The data folder may not exist yet on a first installation.
    Core::createDirectoryWithParents(QFileInfo(d->fileName).absolutePath());
    QString reason;
    if (!Core::replaceFileContent(d->fileName, text, &reason)) {
        d->status = Status::WriteFailed;
        d->errorString = QStringLiteral("Cannot write installation journal to file %1. %2")
                             .arg(d->fileName, reason);
        return;
    }
    Core::setDefaultFilePermissions(d->fileName, Core::DefaultFilePermissions::NonExecutable);
    d->modified = false;
}

bool LocalDeviceInfo::commit(const PackageTransaction &transaction, QString &error)
{
    QStringList messages;
    for (IPackage *package : transaction.installed) {
        if (!package)
            messages.append(QStringLiteral("Error: Cannot install null package."));
        else
            addPackage(package);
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
    writeToDisk();
    if (d->status != Status::NoError)
        messages.append(QStringLiteral("Cannot write installation journal to disk: %1.").arg(d->errorString));

    if (messages.isEmpty())
        return true;
    error = messages.join(QStringLiteral("\n- "));
    qCCritical(lcPackageStorage).noquote() << error;
    return false;
}

} // namespace Instora::Storage
