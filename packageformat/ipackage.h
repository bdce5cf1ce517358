#pragma once

#include "operations/updateoperation.h"
#include "packageformat/idependencynode.h"
#include "packageformat/packagedata.h"

#include <QDebug>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <vector>

namespace Instora::PackageFormat {

class IPackage;
using PackageHash = QHash<QString, IPackage *>;

// A node of the package tree: metadata, install path, requirements, named values, child
// packages and the install operations made from it. A package owns its children and its
// operations and destroys them with itself.
class IPackage : public QObject, public Resolver::IDependencyNode
{
    Q_OBJECT
    Q_PROPERTY(QString id READ id CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(QString author READ author CONSTANT)
    Q_PROPERTY(QString description READ description CONSTANT)
    Q_PROPERTY(QString license READ license CONSTANT)
    Q_PROPERTY(QString product READ product CONSTANT)
    Q_PROPERTY(QString productId READ productId CONSTANT)
    Q_PROPERTY(QString productVersion READ productVersion CONSTANT)
    Q_PROPERTY(QString productName READ productName CONSTANT)
    Q_PROPERTY(Instora::PackageFormat::PackageIntegrityInfo integrityInfo READ integrityInfo CONSTANT)
    Q_PROPERTY(QString installPath READ installPath WRITE setInstallPath NOTIFY installPathChanged)
    Q_PROPERTY(bool installed READ isInstalled NOTIFY installStateChanged)
    Q_PROPERTY(Instora::PackageFormat::PackageHash packages READ packages NOTIFY packagesChanged)

public:
    using OperationList = QList<Operations::UpdateOperation *>;

    IPackage(const QString &id, const QString &version, QObject *parent = nullptr);
    IPackage(const QString &id, const QString &version, const std::vector<QString> &requirements,
             QObject *parent = nullptr);
    ~IPackage() override;

    virtual QString typeName() const = 0;
    virtual bool canInstall() const = 0;
    virtual bool hasArchive() const = 0;
    virtual void createOperations() = 0;
    virtual bool validate() const = 0;
    virtual quint64 uncompressedSize() const = 0;
    virtual quint64 compressedSize() const = 0;

    Q_INVOKABLE QString id() const override;
    Q_INVOKABLE QString version() const override;
    // The id alone for an empty version, else id + "@" + version.
    Q_INVOKABLE QString uniqueId() const override;
    Q_INVOKABLE std::vector<QString> dependencies() const override;

    virtual bool canHaveChildren() const;
    // Takes ownership of the child on success only (it becomes the child's Qt parent, so
    // an earlier parent no longer frees it); a refused child stays the caller's.
    virtual bool addChildPackage(IPackage *child);
    // Destroys the removed child.
    virtual bool removeChildPackage(IPackage *child);

    Q_INVOKABLE QString name() const { return m_data.name; }
    Q_INVOKABLE QString author() const { return m_data.author; }
    Q_INVOKABLE QString description() const { return m_data.description; }
    Q_INVOKABLE QString license() const { return m_data.license; }
    Q_INVOKABLE QString product() const { return m_data.product; }
    Q_INVOKABLE QString productId() const { return m_data.productId; }
    Q_INVOKABLE QString productVersion() const { return m_data.productVersion; }
    Q_INVOKABLE QString productName() const { return m_data.productName; }
    Q_INVOKABLE Instora::PackageFormat::PackageIntegrityInfo integrityInfo() const { return m_integrityInfo; }
    QStringList displayNames() const { return m_data.displayNames; }
    const PackageData &packageData() const { return m_data; }

    void setName(const QString &name) { m_data.name = name; }
    void setDisplayNames(const QStringList &names) { m_data.displayNames = names; }
    void setAuthor(const QString &author) { m_data.author = author; }
    void setDescription(const QString &description) { m_data.description = description; }
    void setLicense(const QString &license) { m_data.license = license; }
    void setProduct(const QString &product) { m_data.product = product; }
    void setProductId(const QString &productId) { m_data.productId = productId; }
    void setProductVersion(const QString &productVersion) { m_data.productVersion = productVersion; }
    void setProductName(const QString &productName) { m_data.productName = productName; }
    void setCompressedSize(quint64 size) { m_data.compressedSize = size; }
    void setUncompressedSize(quint64 size) { m_data.uncompressedSize = size; }
    void setIntegrityInfo(const PackageIntegrityInfo &info) { m_integrityInfo = info; }

    Q_INVOKABLE QString installPath() const { return m_installPath; }
    Q_INVOKABLE void setInstallPath(const QString &path);

    Q_INVOKABLE void setValue(const QString &key, const QVariant &value);
    Q_INVOKABLE QVariant value(const QString &key, const QVariant &defaultValue = QVariant()) const;

    Q_INVOKABLE bool isInstalled() const { return m_data.installState == PackageData::InstallState::Installed; }
    Q_INVOKABLE bool isUninstalled() const { return m_data.installState == PackageData::InstallState::Uninstalled; }
    Q_INVOKABLE bool isUpdateAvailable() const
    {
        return m_data.installState == PackageData::InstallState::UpdateAvailable;
    }

    // Appends one requirement string as given: no parsing, no de-duplication.
    Q_INVOKABLE void addDependency(const QString &requirement);

    // Children by unique id; iteration in the order they were added goes through
    // childPackages().
    PackageHash packages() const { return m_children; }
    QList<IPackage *> childPackages() const;
    IPackage *parentPackage() const { return m_parentPackage; }

    // The owned operations whose group passes the flags (made first when none were yet).
    OperationList operations(Operations::UpdateOperation::OperationGroups groups);
    // How many operations the package owns; what is made or added later comes after them.
    qsizetype operationCount() const { return m_operations.size(); }
    // The owned operations from position `first` on whose group passes the flags; makes
    // none.
    OperationList operationsFrom(qsizetype first, Operations::UpdateOperation::OperationGroups groups) const;
    // One operation from the operation factory with the arguments and the "package"
    // value set, or null for an unknown name. The caller owns it.
    Operations::UpdateOperation *createOperation(const QString &name, const QStringList &arguments);
    // Takes ownership; null is ignored.
    void addOperation(Operations::UpdateOperation *operation);

    friend bool operator==(const IPackage &a, const IPackage &b)
    {
        return a.id() == b.id() && a.version() == b.version();
    }

signals:
    void valueChanged(const QString &key, const QVariant &value);
    void installStateChanged(Instora::PackageFormat::PackageData::InstallState state);
    void childAdded(Instora::PackageFormat::IPackage *child);
    void childRemoved(const QString &uniqueId);
    void installPathChanged(const QString &path);
    void packagesChanged();

protected:
    bool operationsCreated() const { return m_operationsCreated; }
    void setOperationsCreated(bool created) { m_operationsCreated = created; }

private:
    void forgetDestroyedChild(QObject *child);

    PackageData m_data;
    QString m_installPath;
    std::vector<QString> m_requirements;
    QVariantMap m_values;
    PackageIntegrityInfo m_integrityInfo;
    IPackage *m_parentPackage = nullptr;
    PackageHash m_children;
    QStringList m_childOrder; // keys of m_children in the order they were added
    OperationList m_operations;
    bool m_operationsCreated = false;
};

QDebug operator<<(QDebug debug, const IPackage *package);

// Registers the package pointer, the children hash and the requirement list types.
void registerPackageTypes();

} // namespace Instora::PackageFormat
