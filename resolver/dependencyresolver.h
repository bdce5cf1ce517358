#pragma once

#include "resolver/semver.h"

#include <QHash>
#include <QString>

#include <deque>
#include <optional>
#include <vector>

// Orders the packages of one install request into installation layers. Header-only: the
// resolver is a template over any node type that offers id(), version(), uniqueId() and
// dependencies() (the system uses it for PackageFormat::IPackage).
namespace Instora::Resolver {

template<typename T> struct DependencyGraph
{
    // Index 0 is installed first; each node lies in the layer whose index is the length
    // of its longest chain of resolved requirements.
    std::vector<std::vector<T *>> layers;
    // Unique ids of the nodes that cannot be ordered: on a cycle or above one.
    std::vector<QString> cycleMembers;
    // Requirement strings, as written, that no node satisfies; one per occurrence.
    std::vector<QString> unresolved;
};

template<typename T>
DependencyGraph<T> kahnTopologicalSort(const QHash<QString, T *> &nodes,
                                       const QHash<QString, std::vector<QString>> &dependents,
                                       QHash<QString, int> inDegree)
{
    DependencyGraph<T> graph;
    std::deque<QString> queue;
    for (auto it = inDegree.cbegin(); it != inDegree.cend(); ++it) {
        if (it.value() == 0)
            queue.push_back(it.key());
    }

    while (!queue.empty()) {
        std::vector<QString> pass(std::make_move_iterator(queue.begin()),
                                  std::make_move_iterator(queue.end()));
        queue.clear();

        std::vector<T *> layer;
        layer.reserve(pass.size());
        for (const QString &uniqueId : pass) {
            if (T *node = nodes.value(uniqueId, nullptr))
                layer.push_back(node);
        }
        graph.layers.push_back(std::move(layer));

        for (const QString &uniqueId : pass) {
            const auto found = dependents.constFind(uniqueId);
            if (found == dependents.cend())
                continue;
            for (const QString &dependent : found.value()) {
                auto degree = inDegree.find(dependent);
                if (degree == inDegree.end())
                    continue;
                if (--degree.value() == 0)
                    queue.push_back(dependent);
            }
        }
    }

    for (auto it = inDegree.cbegin(); it != inDegree.cend(); ++it) {
        if (it.value() > 0)
            graph.cycleMembers.push_back(it.key());
    }
    return graph;
}

template<typename T> class DependencyResolver
{
public:
    DependencyGraph<T> resolve(const std::vector<T *> &input) const
    {
        QHash<QString, T *> byUniqueId;
        QHash<QString, std::vector<Candidate>> byId;
        byUniqueId.reserve(qsizetype(input.size()));
        for (T *node : input) {
            if (!node)
                continue;
            byUniqueId.insert(node->uniqueId(), node);
            // Each candidate's version is parsed once here, not once per requirement.
            Candidate candidate;
            candidate.node = node;
            const QString versionText = node->version();
            candidate.emptyVersion = versionText.isEmpty();
            if (!candidate.emptyVersion)
                candidate.parsed = semver::version::parse(versionText);
            byId[node->id()].push_back(std::move(candidate));
        }

        QHash<QString, int> inDegree;
        inDegree.reserve(byUniqueId.size());
        for (auto it = byUniqueId.cbegin(); it != byUniqueId.cend(); ++it)
            inDegree.insert(it.key(), 0);

        QHash<QString, std::vector<QString>> dependents;
        QHash<QString, std::optional<semver::range_set>> ranges;
        std::vector<QString> unresolved;

        for (auto it = byUniqueId.cbegin(); it != byUniqueId.cend(); ++it) {
            for (const QString &requirement : it.value()->dependencies()) {
                const qsizetype at = requirement.indexOf(QLatin1Char('@'));
                const QString id = at < 0 ? requirement : requirement.left(at);
                const QString range = at < 0 ? QString() : requirement.mid(at + 1);
                if (T *candidate = select(byId, ranges, id, range)) {
                    dependents[candidate->uniqueId()].push_back(it.key());
                    ++inDegree[it.key()];
                } else {
                    unresolved.push_back(requirement);
                }
            }
        }

        DependencyGraph<T> graph = kahnTopologicalSort(byUniqueId, dependents, inDegree);
        graph.unresolved.insert(graph.unresolved.end(), unresolved.begin(), unresolved.end());
        return graph;
    }

private:
    struct Candidate
    {
        T *node = nullptr;
        bool emptyVersion = false;
        std::optional<semver::version> parsed;
    };

    // The highest version of `id` that lies in `range`; the first of equal versions wins.
    // An empty version is taken only by a requirement without range, and only until a
    // parsed version above the library's default 0.1.0 comes along.
    static T *select(const QHash<QString, std::vector<Candidate>> &byId,
                     QHash<QString, std::optional<semver::range_set>> &ranges,
                     const QString &id, const QString &range)
    {
        const auto found = byId.constFind(id);
        if (found == byId.cend())
            return nullptr;

        const bool acceptsAll = range.isEmpty() || range == QLatin1String("*");
        const semver::range_set *rangeSet = nullptr;
        if (!acceptsAll) {
            auto cached = ranges.find(range);
            if (cached == ranges.end())
                cached = ranges.insert(range, semver::range_set::parse(range));
            if (!cached.value())
                return nullptr;
            rangeSet = &*cached.value();
        }

        T *chosen = nullptr;
        semver::version best;
        for (const Candidate &candidate : found.value()) {
            if (candidate.emptyVersion) {
                if (range.isEmpty() && !chosen)
                    chosen = candidate.node;
                continue;
            }
            if (!candidate.parsed)
                continue;
            if (rangeSet && !rangeSet->contains(*candidate.parsed))
                continue;
            if (!chosen || *candidate.parsed > best) {
                chosen = candidate.node;
                best = *candidate.parsed;
            }
        }
        return chosen;
    }
};

} // namespace Instora::Resolver
