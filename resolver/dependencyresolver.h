#pragma once

#include "resolver/semver.h"

#include <QHash>
#include <QString>
#include <QStringView>

#include <optional>
#include <unordered_map>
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

namespace Detail {

// The layered sort over numbered nodes: `dependents[i]` lists the nodes that require
// node i, `inDegree[i]` counts the resolved requirements of node i. Each pass takes every
// node whose count has reached 0; what keeps a count above 0 cannot be ordered.
template<typename T>
DependencyGraph<T> layeredSort(const std::vector<T *> &nodes, const std::vector<QString> &uniqueIds,
                               const std::vector<std::vector<int>> &dependents, std::vector<int> inDegree)
{
    DependencyGraph<T> graph;
    std::vector<int> pass;
    for (int i = 0; i < int(inDegree.size()); ++i) {
        if (inDegree[size_t(i)] == 0)
            pass.push_back(i);
    }
    std::vector<int> next;
    while (!pass.empty()) {
        std::vector<T *> layer;
        layer.reserve(pass.size());
        for (int i : pass) {
            if (T *node = nodes[size_t(i)])
                layer.push_back(node);
        }
        graph.layers.push_back(std::move(layer));

        next.clear();
        for (int i : pass) {
            for (int dependent : dependents[size_t(i)]) {
                if (--inDegree[size_t(dependent)] == 0)
                    next.push_back(dependent);
            }
        }
        pass.swap(next);
    }
    for (size_t i = 0; i < inDegree.size(); ++i) {
        if (inDegree[i] > 0)
            graph.cycleMembers.push_back(uniqueIds[i]);
    }
    return graph;
}

} // namespace Detail

// Kahn's layered sort over the resolver's maps: uniqueId to node, uniqueId to the
// uniqueIds that require it, and uniqueId to its number of resolved requirements.
template<typename T>
DependencyGraph<T> kahnTopologicalSort(const QHash<QString, T *> &nodes,
                                       const QHash<QString, std::vector<QString>> &dependents,
                                       QHash<QString, int> inDegree)
{
    QHash<QString, int> index;
    index.reserve(inDegree.size());
    std::vector<T *> numbered;
    std::vector<QString> uniqueIds;
    std::vector<int> degrees;
    for (auto it = inDegree.cbegin(); it != inDegree.cend(); ++it) {
        index.insert(it.key(), int(uniqueIds.size()));
        uniqueIds.push_back(it.key());
        numbered.push_back(nodes.value(it.key(), nullptr));
        degrees.push_back(it.value());
    }
    std::vector<std::vector<int>> edges(uniqueIds.size());
    for (auto it = dependents.cbegin(); it != dependents.cend(); ++it) {
        const auto from = index.constFind(it.key());
        if (from == index.cend())
            continue;
        for (const QString &dependent : it.value()) {
            const auto to = index.constFind(dependent);
            if (to != index.cend())
                edges[size_t(from.value())].push_back(to.value());
        }
    }
    return Detail::layeredSort(numbered, uniqueIds, edges, std::move(degrees));
}

template<typename T> class DependencyResolver
{
public:
    DependencyGraph<T> resolve(const std::vector<T *> &input) const
    {
        // Every node gets a number; a later node with the same unique id takes over the
        // number (and the place) of the earlier one.
        QHash<QString, int> numberOf;
        numberOf.reserve(qsizetype(input.size()));
        std::vector<T *> nodes;
        std::vector<QString> uniqueIds;
        // The strings the views below point into (ids and requirements) live until the
        // end of the call.
        std::vector<QString> ids;
        ids.reserve(input.size());
        CandidateMap byId;
        byId.reserve(input.size());
        for (T *node : input) {
            if (!node)
                continue;
            const QString uniqueId = node->uniqueId();
            auto found = numberOf.find(uniqueId);
            if (found == numberOf.end()) {
                found = numberOf.insert(uniqueId, int(nodes.size()));
                nodes.push_back(node);
                uniqueIds.push_back(uniqueId);
            } else {
                nodes[size_t(found.value())] = node;
            }
            // Each candidate's version is parsed once here, not once per requirement.
            Candidate candidate;
            candidate.number = found.value();
            const QString versionText = node->version();
            candidate.emptyVersion = versionText.isEmpty();
            if (!candidate.emptyVersion)
                candidate.parsed = semver::version::parse(versionText);
            ids.push_back(node->id());
            byId[QStringView(ids.back())].push_back(std::move(candidate));
        }

        std::vector<std::vector<QString>> requirementsOf;
        requirementsOf.reserve(nodes.size());
        std::vector<std::vector<int>> dependents(nodes.size());
        std::vector<int> inDegree(nodes.size(), 0);
        RangeMap ranges;
        std::vector<QString> unresolved;
        for (size_t i = 0; i < nodes.size(); ++i) {
            requirementsOf.push_back(nodes[i]->dependencies());
            for (const QString &requirement : requirementsOf.back()) {
                const QStringView text(requirement);
                const qsizetype at = text.indexOf(QLatin1Char('@'));
                const QStringView id = at < 0 ? text : text.left(at);
                const QStringView range = at < 0 ? QStringView() : text.mid(at + 1);
                if (const Candidate *candidate = select(byId, ranges, id, range)) {
                    dependents[size_t(candidate->number)].push_back(int(i));
                    ++inDegree[i];
                } else {
                    unresolved.push_back(requirement);
                }
            }
        }

        DependencyGraph<T> graph = Detail::layeredSort(nodes, uniqueIds, dependents, std::move(inDegree));
        graph.unresolved = std::move(unresolved);
        return graph;
    }

private:
    struct Candidate
    {
        int number = 0;
        bool emptyVersion = false;
        std::optional<semver::version> parsed;
    };

    struct ViewHash
    {
        size_t operator()(QStringView view) const noexcept { return qHash(view); }
    };
    // Looked up with views into the requirement strings, so that splitting a requirement
    // allocates nothing; each distinct range text is parsed once.
    using CandidateMap = std::unordered_map<QStringView, std::vector<Candidate>, ViewHash>;
    using RangeMap = std::unordered_map<QStringView, std::optional<semver::range_set>, ViewHash>;

    // The highest version of `id` that lies in `range`; the first of equal versions wins.
    // An empty version is taken only by a requirement without range, and only until a
    // parsed version above the library's default 0.1.0 comes along.
    static const Candidate *select(const CandidateMap &byId, RangeMap &ranges, QStringView id, QStringView range)
    {
        const auto found = byId.find(id);
        if (found == byId.end())
            return nullptr;

        const bool acceptsAll = range.isEmpty() || range == QLatin1String("*");
        const semver::range_set *rangeSet = nullptr;
        if (!acceptsAll) {
            auto cached = ranges.find(range);
            if (cached == ranges.end())
                cached = ranges.emplace(range, semver::range_set::parse(range.toString())).first;
            if (!cached->second)
                return nullptr;
            rangeSet = &*cached->second;
        }

        const Candidate *chosen = nullptr;
        static const semver::version defaultVersion;
        const semver::version *best = &defaultVersion;
        for (const Candidate &candidate : found->second) {
            if (candidate.emptyVersion) {
                if (range.isEmpty() && !chosen)
                    chosen = &candidate;
                continue;
            }
            if (!candidate.parsed)
                continue;
            if (rangeSet && !rangeSet->contains(*candidate.parsed))
                continue;
            if (!chosen || *candidate.parsed > *best) {
                chosen = &candidate;
                best = &*candidate.parsed;
            }
        }
        return chosen;
    }
};

} // namespace Instora::Resolver
