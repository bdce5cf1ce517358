/*
 * Implements what packages share: identity, a tree of child packages, free-form values, and the
 * list of operations that install them. A package owns its children and its operations and deletes
 * both. Children are stored by uniqueId in m_children, with m_childOrder holding the same keys in
 * the order of adding, so both must change together. Operations are created on the first call to
 * operations(), through the subclass's createOperations, which is expected to fill the list and
 * set the created flag.
 */
#include "packageformat/ipackage.h"

#include "core/logging.h"
#include "operations/updateoperationfactory.h"

#include <QDebugStateSaver>

namespace Instora::PackageFormat {

using Operations::UpdateOperation;

IPackage::IPackage(const QString &id, const QString &version, QObject *parent)
    : IPackage(id, version, {}, parent)
{
}

IPackage::IPackage(const QString &id, const QString &version, const std::vector<QString> &requirements,
                   QObject *parent)
    : QObject(parent)
    , m_requirements(requirements)
{
    m_data.id = id;
    m_data.version = version;
    // Runs for each package built; registering a type again with Qt has no further effect.
    registerPackageTypes();
}

IPackage::~IPackage()
{
    // Take the children out first, so that their destruction finds nothing to forget.
    const QStringList order = std::exchange(m_childOrder, {});
    const PackageHash children = std::exchange(m_children, {});
    for (const QString &key : order)
        delete children.value(key);
    const OperationList operations = std::exchange(m_operations, {});
    qDeleteAll(operations);
}

QString IPackage::id() const { return m_data.id; }
QString IPackage::version() const { return m_data.version; }

QString IPackage::uniqueId() const
{
    if (m_data.version.isEmpty())
        return m_data.id;
    return m_data.id + QLatin1Char('@') + m_data.version;
}

std::vector<QString> IPackage::dependencies() const
{
    return m_requirements;
}

bool IPackage::canHaveChildren() const
{
    return false;
}

// On success this package owns the child. On false, which includes a second child with the same
// uniqueId, nothing has changed and the child stays with the caller.
bool IPackage::addChildPackage(IPackage *child)
{
    if (!canHaveChildren()) {
        qCCritical(lcPackageFormat) << "Error: Cannot add child to" << typeName()
                                    << "because it doesn't support child.";
        return false;
    }
    if (!child) {
        qCCritical(lcPackageFormat) << "Error: Cannot add null child package.";
        return false;
    }
    const QString key = child->uniqueId();
    if (m_children.contains(key))
        return false;
    m_children.insert(key, child);
    m_childOrder.append(key);
    child->m_parentPackage = this;
    // Taken over: an earlier Qt parent going no longer takes the child with it.
    child->setParent(this);
    // A child deleted outright must not stay behind as a dangling entry.
    connect(child, &QObject::destroyed, this, &IPackage::forgetDestroyedChild);
    emit childAdded(child);
    emit packagesChanged();
    return true;
}

// Finds the child by uniqueId, so the argument may be another object with the same key. The stored
// one is deleted, and a caller who passed that very pointer must not use it afterwards.
bool IPackage::removeChildPackage(IPackage *child)
{
    if (!child) {
        qCCritical(lcPackageFormat) << "Error: Cannot remove null child package.";
        return false;
    }
    const QString key = child->uniqueId();
    const auto found = m_children.find(key);
    if (found == m_children.end())
        return false;
    IPackage *stored = found.value();
    // The entry and the connection go before the signals and the delete, so listeners already see
    // the tree without the child and packagesChanged is emitted once.
    m_children.erase(found);
    m_childOrder.removeOne(key);
    disconnect(stored, &QObject::destroyed, this, &IPackage::forgetDestroyedChild);
    stored->m_parentPackage = nullptr;
    child->m_parentPackage = nullptr;
    emit childRemoved(key);
    emit packagesChanged();
    delete stored;
    return true;
}

void IPackage::forgetDestroyedChild(QObject *child)
{
    for (auto it = m_children.begin(); it != m_children.end(); ++it) {
        // Compares addresses only: when destroyed is emitted the child's IPackage part is already
        // gone, so uniqueId() can't be asked for the key and the entries are searched instead.
        if (it.value() == child) {
            // Must come before the erase, which invalidates the iterator that supplies the key.
            m_childOrder.removeOne(it.key());
            m_children.erase(it);
            emit packagesChanged();
            return;
        }
    }
}

QList<IPackage *> IPackage::childPackages() const
{
    QList<IPackage *> list;
    list.reserve(m_childOrder.size());
    for (const QString &key : m_childOrder)
        list.append(m_children.value(key));
    return list;
}

void IPackage::setInstallPath(const QString &path)
{
    if (m_installPath == path)
        return;
    m_installPath = path;
    emit installPathChanged(path);
}

void IPackage::setValue(const QString &key, const QVariant &value)
{
    // An unset key reads as an invalid QVariant, so setting an invalid value on a new key stores
    // nothing and emits nothing.
    if (m_values.value(key) == value)
        return;
    m_values.insert(key, value);
    emit valueChanged(key, value);
}

QVariant IPackage::value(const QString &key, const QVariant &defaultValue) const
{
    return m_values.value(key, defaultValue);
}

void IPackage::addDependency(const QString &requirement)
{
    m_requirements.push_back(requirement);
}

// Creates the operations on first use only. The returned pointers still belong to the package.
IPackage::OperationList IPackage::operations(UpdateOperation::OperationGroups groups)
{
    if (!m_operationsCreated)
        createOperations();
    return operationsFrom(0, groups);
}

IPackage::OperationList IPackage::operationsFrom(qsizetype first, UpdateOperation::OperationGroups groups) const
{
    OperationList result;
    // The start is clamped to the list, so a negative one means the beginning and one past the end
    // gives an empty result.
    for (UpdateOperation *operation : m_operations.mid(qBound(qsizetype(0), first, m_operations.size()))) {
        const auto group = static_cast<decltype(groups.toInt())>(operation->group());
        // All of an operation's group bits must be requested: group 3 passes for 3 or 7 but not
        // for 1. An operation without a group passes only when no group is requested.
        const bool passes = group == 0 ? groups.toInt() == 0 : (groups.toInt() & group) == group;
        if (passes)
            result.append(operation);
    }
    return result;
}

// Returns null, after logging, when no kind is registered under the name. The result belongs to
// the caller until addOperation takes it.
UpdateOperation *IPackage::createOperation(const QString &name, const QStringList &arguments)
{
    UpdateOperation *operation = Operations::UpdateOperationFactory::instance().create(name);
    if (!operation) {
        qCCritical(lcPackageFormat) << "Operation" << name << "does not exist for " << m_data.name
                                    << ", version " << m_data.version;
        return nullptr;
    }
    operation->setArguments(arguments);
    operation->setValue(QStringLiteral("package"), m_data.name);
    return operation;
}

void IPackage::addOperation(UpdateOperation *operation)
{
    // Skipping null lets callers pass on the result of createOperation unchecked.
    if (operation)
        m_operations.append(operation);
}

QDebug operator<<(QDebug debug, const IPackage *package)
{
    if (!package)
        return debug << "IPackage(nullptr)";
    const bool spacing = debug.autoInsertSpaces();
    debug.nospace() << "IPackage(" << package->typeName() << ", " << "id=" << package->id() << ", "
                    << "version=" << package->version() << ", " << "name=" << package->name() << ", "
                    << "installed=" << (package->isInstalled() ? "true" : "false") << ")";
    debug.setAutoInsertSpaces(spacing);
    debug.space();
    return debug;
}

void registerPackageTypes()
{
    registerPackageDataTypes();
    qRegisterMetaType<IPackage *>();
    qRegisterMetaType<PackageHash>();
    qRegisterMetaType<std::vector<QString>>();
}

} // namespace Instora::PackageFormat
