#pragma once

#include <QHash>

#include <utility>

namespace Instora::Core {

// A keyed factory: concrete types derived from Base are registered under a key and
// made later by that key with the constructor arguments Args. Singletons derive from
// it and fill the table in their constructor (or let their users do so).
template <typename Base, typename Key, typename... Args>
class GenericFactory
{
public:
    using Creator = Base *(*)(Args...);

    GenericFactory() = default;
    virtual ~GenericFactory() = default;

    // The creator function stored for T: a new T made from the arguments.
    template <typename T>
    static Base *create(Args... args)
    {
        return new T(std::forward<Args>(args)...);
    }

    // Stores T's creator under the key, replacing any earlier one.
    template <typename T>
    void registerType(const Key &key)
    {
        m_creators.insert(key, &GenericFactory::template create<T>);
    }

    bool containsType(const Key &key) const { return m_creators.contains(key); }

    // A new object from the creator stored under the key, or null when there is none.
    // The caller owns the result.
    Base *create(const Key &key, Args... args) const
    {
        const auto it = m_creators.constFind(key);
        if (it == m_creators.constEnd())
            return nullptr;
        return (*it)(std::forward<Args>(args)...);
    }

protected:
    QHash<Key, Creator> m_creators;

private:
    GenericFactory(const GenericFactory &) = delete;
    GenericFactory &operator=(const GenericFactory &) = delete;
};

} // namespace Instora::Core
