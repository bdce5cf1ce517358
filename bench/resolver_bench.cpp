// resolver-bench PACKAGES VERSIONS REQUIREMENTS [SEED]
//
// Generates a random acyclic package set: PACKAGES package ids, each in VERSIONS versions,
// each version with REQUIREMENTS ranged requirements on lower packages. Resolves it with
// the project's resolver over real archive packages and prints
//   packages=<package objects placed> layers=<layers> seconds=<time of resolve()>
// Building the packages is not timed.

#include "packageformat/archivepackage.h"
#include "resolver/dependencyresolver.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using Instora::PackageFormat::ArchivePackage;
using Instora::PackageFormat::IPackage;

namespace {

// Accepts a whole decimal number of at least the given minimum. "12x" fails because parsing stops
// before the end, and an empty text is refused by its own test. On failure the value is left as it
// was.
bool parseCount(const char *text, long long min, long long *value)
{
    char *end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (!text[0] || *end || v < min)
        return false;
    *value = v;
    return true;
}

// Every form can be met, since the target exists in the versions 1.0.0 up to 1.(versions-1).0 and
// v is drawn from that range. The draws come from the caller's generator, so the same seed and
// counts give the same package set.
QString requirementOn(QRandomGenerator &random, int target, int versions)
{
    const QString id = QStringLiteral("pkg%1").arg(target);
    const int v = int(random.bounded(versions));
    switch (random.bounded(5)) {
    case 0:
        return id; // no range: the highest version
    case 1:
        return id + QStringLiteral("@>=1.%1.0").arg(v);
    // The upper bound lies just above 1.v.0, so that version still matches. With v = 0 the range
    // is >=1.0.0 <1.0.1 and holds 1.0.0 alone.
    case 2:
        return id + QStringLiteral("@>=1.0.0 <1.%1.1").arg(v);
    case 3:
        return id + QStringLiteral("@=1.%1.0").arg(v);
    default:
        // No generated version is below 1.0.0, so the first alternative matches nothing; it makes
        // the resolver evaluate an alternative that fails.
        return id + QStringLiteral("@<1.0.0 || >=1.%1.0").arg(v);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    long long packages = 0, versions = 0, requirements = 0, seed = 1;
    if (argc < 4 || argc > 5 || !parseCount(argv[1], 1, &packages) || !parseCount(argv[2], 1, &versions)
        || !parseCount(argv[3], 0, &requirements) || (argc == 5 && !parseCount(argv[4], 0, &seed))) {
        std::fprintf(stderr, "usage: resolver-bench PACKAGES VERSIONS REQUIREMENTS [SEED]\n");
        return 2;
    }

    // Only the low 32 bits of the seed count: 4294967296 gives the same set as 0.
    QRandomGenerator random{quint32(seed)};
    // Owns the packages for the whole run; the resolver's input below holds only raw pointers to
    // them.
    std::vector<std::unique_ptr<ArchivePackage>> owned;
    owned.reserve(size_t(packages * versions));
    for (int p = 0; p < packages; ++p) {
        for (int v = 0; v < versions; ++v) {
            std::vector<QString> deps;
            // Requirements point only to lower package numbers, which keeps the graph acyclic.
            // Package 0 has none below it and so gets none. The same target can be drawn more than
            // once for one version.
            if (p > 0) {
                for (int r = 0; r < requirements; ++r)
                    deps.push_back(requirementOn(random, int(random.bounded(p)), int(versions)));
            }
            owned.push_back(std::make_unique<ArchivePackage>(QStringLiteral("pkg%1").arg(p),
                                                             QStringLiteral("1.%1.0").arg(v), deps));
        }
    }
    std::vector<IPackage *> input;
    input.reserve(owned.size());
    for (const auto &package : owned)
        input.push_back(package.get());

    // The clock covers the resolve call alone; the counting below comes after it has been read.
    const auto start = std::chrono::steady_clock::now();
    const auto graph = Instora::Resolver::DependencyResolver<IPackage>().resolve(input);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    size_t placed = 0;
    for (const auto &layer : graph.layers)
        placed += layer.size();
    // The generated set has no cycles and no requirement that cannot be met, so either list
    // holding something means the result is wrong, and no time is printed for it.
    if (!graph.cycleMembers.empty() || !graph.unresolved.empty()) {
        std::fprintf(stderr, "unexpected: %zu cycle members, %zu unresolved requirements\n",
                     graph.cycleMembers.size(), graph.unresolved.size());
        return 1;
    }
    std::printf("packages=%zu layers=%zu seconds=%.6f\n", placed, graph.layers.size(), elapsed.count());
    return 0;
}
