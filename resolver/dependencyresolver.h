#pragma once

#include "resolver/semver.h"

#include <QHash>
#include <QString>

#include <deque>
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
        // Everything the views below point into lives until the end of the call.
        std::vector<QString> ids;
        ids.reserve(input.size());
        std::vector<std::vector<QString>> requirements;
        requirements.reserve(input.size());

        QHash<QString, T *> byUniqueId;
        byUniqueId.reserve(qsizetype(input.size()));
        CandidateMap byId;
        byId.reserve(input.size());
        for (T *node : input) {
            if (!node)
                continue;
            // Each candidate's version is parsed once here, not once per requirement, and
            // its unique id is built once.
            Candidate candidate;
            candidate.node = node;
            candidate.uniqueId = node->uniqueId();
            const QString versionText = node->version();
            candidate.emptyVersion = versionText.isEmpty();
            if (!candidate.emptyVersion)
                candidate.parsed = semver::version::parse(versionText);
            byUniqueId.insert(candidate.uniqueId, node);
            ids.push_back(node->id());
            byId[QStringView(ids.back())].push_back(std::move(candidate));
        }

        QHash<QString, int> inDegree;
        inDegree.reserve(byUniqueId.size());
        QHash<QString, std::vector<QString>> dependents;
        dependents.reserve(byUniqueId.size());
        RangeMap ranges;
        std::vector<QString> unresolved;

        for (auto it = byUniqueId.cbegin(); it != byUniqueId.cend(); ++it) {
            requirements.push_back(it.value()->dependencies());
            int degree = 0;
            for (const QString &requirement : requirements.back()) {
                const QStringView text(requirement);
                const qsizetype at = text.indexOf(QLatin1Char('@'));
                const QStringView id = at < 0 ? text : text.left(at);
                const QStringView range = at < 0 ? QStringView() : text.mid(at + 1);
                if (const Candidate *candidate = select(byId, ranges, id, range)) {
                    dependents[candidate->uniqueId].push_back(it.key());
                    ++degree;
                } else {
                    unresolved.push_back(requirement);
                }
            }
            inDegree.insert(it.key(), degree);
        }

        DependencyGraph<T> graph = kahnTopologicalSort(byUniqueId, dependents, inDegree);
        graph.unresolved.insert(graph.unresolved.end(), unresolved.begin(), unresolved.end());
        return graph;
    }

private:
    struct Candidate
    {
        T *node = nullptr;
        QString uniqueId;
        bool emptyVersion = false;
        std::optional<semver::version> parsed;
    };

    struct ViewHash
    {
        size_t operator()(QStringView view) const noexcept { return qHash(view); }
    };
    // Looked up with views into the requirement strings, so that splitting a requirement
    // allocates nothing.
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
