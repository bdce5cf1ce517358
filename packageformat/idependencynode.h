#pragma once

#include <QString>

#include <vector>

namespace Instora::Resolver {

// What the dependency resolver reads of a package. Packages are destroyed through their
// own bases, never through this interface.
class IDependencyNode
{
public:
    virtual QString id() const = 0;
    virtual QString version() const = 0;
    virtual std::vector<QString> dependencies() const = 0;
    virtual QString uniqueId() const = 0;

protected:
    ~IDependencyNode() = default;
};

} // namespace Instora::Resolver
