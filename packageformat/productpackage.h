#pragma once

#include "packageformat/ipackage.h"

namespace Instora::PackageFormat {

// Groups the installed packages of one product; its sizes are the sums over its children.
class ProductPackage : public IPackage
{
    Q_OBJECT

public:
    ProductPackage(const QString &id, const QString &version, QObject *parent = nullptr);

    QString typeName() const override { return QStringLiteral("Product"); }
    bool canInstall() const override { return true; }
    bool hasArchive() const override { return false; }
    void createOperations() override;
    bool validate() const override;
    // Cached sums; 0 means not computed, so a sum of 0 is computed again on every call.
    quint64 uncompressedSize() const override;
    quint64 compressedSize() const override;

    bool canHaveChildren() const override { return true; }
    bool addChildPackage(IPackage *child) override;
    bool removeChildPackage(IPackage *child) override;

    Q_INVOKABLE Instora::PackageFormat::IPackage *findChildPackage(const QString &uniqueId) const;

private:
    mutable quint64 m_uncompressedSize = 0;
    mutable quint64 m_compressedSize = 0;
};

} // namespace Instora::PackageFormat
