/*
 * Treats a product as a group of child packages: creating operations, validating and measuring
 * sizes are all delegated to the children. The size sums are cached in mutable members, and a
 * successful change to the set of children sets them back to zero.
 */
#include "packageformat/productpackage.h"

#include "core/logging.h"

namespace Instora::PackageFormat {

ProductPackage::ProductPackage(const QString &id, const QString &version, QObject *parent)
    : IPackage(id, version, parent)
{
}

void ProductPackage::createOperations()
{
    for (IPackage *child : childPackages()) {
        // Children that cannot be installed are passed over, yet the product still counts as
        // having its operations created.
        if (child->canInstall())
            child->createOperations();
    }
    setOperationsCreated(true);
}

bool ProductPackage::validate() const
{
    if (productId().isEmpty()) {
        qCWarning(lcPackageFormat) << "ProductPackage" << uniqueId() << "missing productId";
        return false;
    }
    // Either name is enough; only a product with neither is refused.
    if (name().isEmpty() && productName().isEmpty()) {
        qCWarning(lcPackageFormat) << "ProductPackage" << uniqueId() << "missing name";
        return false;
    }
    for (const IPackage *child : childPackages()) {
        if (!child->validate())
            return false;
    }
    return true;
}

quint64 ProductPackage::uncompressedSize() const
{
    // With children of 100 and 200 bytes the first call stores 300 and later calls return it
    // directly.
    if (m_uncompressedSize == 0) {
        for (const IPackage *child : childPackages())
            m_uncompressedSize += child->uncompressedSize();
    }
    return m_uncompressedSize;
}

quint64 ProductPackage::compressedSize() const
{
    if (m_compressedSize == 0) {
        for (const IPackage *child : childPackages())
            m_compressedSize += child->compressedSize();
    }
    return m_compressedSize;
}

bool ProductPackage::addChildPackage(IPackage *child)
{
    if (!IPackage::addChildPackage(child))
        return false;
    // Zero marks both sums as not computed, so the next size call adds up the new set of children.
    // A refused child leaves the cache alone.
    m_uncompressedSize = 0;
    m_compressedSize = 0;
    return true;
}

bool ProductPackage::removeChildPackage(IPackage *child)
{
    if (!IPackage::removeChildPackage(child))
        return false;
    m_uncompressedSize = 0;
    m_compressedSize = 0;
    return true;
}

IPackage *ProductPackage::findChildPackage(const QString &uniqueId) const
{
    return packages().value(uniqueId, nullptr);
}

} // namespace Instora::PackageFormat
