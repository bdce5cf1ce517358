/*
 * Checks how requirements turn into layers, where a package may need only packages in lower
 * layers. The table test writes a package set as one line of text, which makeNodes turns into
 * nodes; the resolver works on raw pointers to them, and describe flattens the result into a
 * sorted string to compare. The random test builds larger sets and works out the expected layers
 * by a separate method. The last two run the resolver over real packages and the sort alone over
 * hand-made maps. The graph points at the input nodes, so they must outlive it.
 */
#include "packageformat/archivepackage.h"
#include "resolver/dependencyresolver.h"
#include "testsupport.h"

#include <QRandomGenerator>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>

using namespace Instora::Resolver;

namespace {

// A minimal node: the resolver needs nothing beyond these four operations.
struct Node
{
    QString m_id;
    QString m_version;
    std::vector<QString> m_deps;
    QString tag; // tells apart two objects with the same unique id

    QString id() const { return m_id; }
    QString version() const { return m_version; }
    QString uniqueId() const { return m_version.isEmpty() ? m_id : m_id + QLatin1Char('@') + m_version; }
    std::vector<QString> dependencies() const { return m_deps; }
};

// "A@1.0.0>B@>=1.0,C" style: one node per entry separated by ';'; the text after '>' lists
// requirements separated by ','; an optional "#tag" ends the entry.
std::vector<std::unique_ptr<Node>> makeNodes(const QString &spec)
{
    std::vector<std::unique_ptr<Node>> nodes;
    // Splitting an empty string gives one empty part, which would become a node with an empty id.
    if (spec.isEmpty())
        return nodes;
    for (const QString &entryText : spec.split(QLatin1Char(';'))) {
        QString entry = entryText;
        auto node = std::make_unique<Node>();
        // The tag is cut off first so that it ends up in neither the version nor the last
        // requirement.
        const qsizetype hash = entry.indexOf(QLatin1Char('#'));
        if (hash >= 0) {
            node->tag = entry.mid(hash + 1);
            entry.truncate(hash);
        }
        const qsizetype gt = entry.indexOf(QLatin1Char('>'));
        const QString head = gt < 0 ? entry : entry.left(gt);
        if (gt >= 0) {
            for (const QString &dep : entry.mid(gt + 1).split(QLatin1Char(',')))
                node->m_deps.push_back(dep);
        }
        const qsizetype at = head.indexOf(QLatin1Char('@'));
        node->m_id = at < 0 ? head : head.left(at);
        node->m_version = at < 0 ? QString() : head.mid(at + 1);
        nodes.push_back(std::move(node));
    }
    return nodes;
}

// Order inside a layer, among cycle members and among unresolved requirements is sorted away,
// while the order of the layers is kept. Repeats stay, so a requirement that fails twice is
// printed twice.
QString describe(const DependencyGraph<Node> &graph)
{
    QStringList layers;
    for (const auto &layer : graph.layers) {
        QStringList names;
        for (const Node *node : layer)
            names << node->uniqueId() + (node->tag.isEmpty() ? QString() : QLatin1Char('#') + node->tag);
        names.sort();
        layers << QLatin1Char('[') + names.join(QLatin1Char(' ')) + QLatin1Char(']');
    }
    QStringList cycle(graph.cycleMembers.begin(), graph.cycleMembers.end());
    cycle.sort();
    QStringList unresolved(graph.unresolved.begin(), graph.unresolved.end());
    unresolved.sort();
    return layers.join(QString()) + QLatin1String(" cycle=") + cycle.join(QLatin1Char(' '))
        + QLatin1String(" unresolved=") + unresolved.join(QLatin1Char(' '));
}

} // namespace

class TestResolver : public QObject
{
    Q_OBJECT

private slots:
    void edgeCases_data();
    void edgeCases();
    void randomAcyclicSets();
    void packagesOfTheSystem();
    void kahnOverMaps();
};

void TestResolver::edgeCases_data()
{
    QTest::addColumn<QString>("nodes");
    QTest::addColumn<QString>("expected");

    QTest::newRow("empty") << "" << " cycle= unresolved=";
    QTest::newRow("two independent") << "A@1.0.0;B@1.0.0" << "[A@1.0.0 B@1.0.0] cycle= unresolved=";
    QTest::newRow("chain") << "A@1.0.0>B;B@1.0.0>C;C@1.0.0"
                           << "[C@1.0.0][B@1.0.0][A@1.0.0] cycle= unresolved=";
    QTest::newRow("range picks 2.1.0, 1.5.0 still placed")
        << "A@1.0.0>B@>=2.0.0;B@1.5.0;B@2.1.0"
        << "[B@1.5.0 B@2.1.0][A@1.0.0] cycle= unresolved=";
    QTest::newRow("1.10.0 above 1.9.0")
        << "A@1.0.0>B;B@1.2.0>X@1.2.0;B@1.10.0;B@1.9.0>X@1.9.0;X@1.2.0;X@1.9.0"
        << "[B@1.10.0 X@1.2.0 X@1.9.0][A@1.0.0 B@1.2.0 B@1.9.0] cycle= unresolved=";
    // The tag shows which object stayed. The second B has no requirements, so it shares the lowest
    // layer with C; the first would have had to wait for C.
    QTest::newRow("duplicate unique id: last object wins")
        << "B@1.0.0>C#first;B@1.0.0#second;A@1.0.0>B;C@1.0.0"
        << "[B@1.0.0#second C@1.0.0][A@1.0.0] cycle= unresolved=";
    QTest::newRow("star never takes an empty version")
        << "A@1.0.0>B@*;B" << "[A@1.0.0 B] cycle= unresolved=B@*";
    QTest::newRow("no range takes an empty version") << "A@1.0.0>B;B" << "[B][A@1.0.0] cycle= unresolved=";
    QTest::newRow("a later version above 0.1.0 replaces an empty one")
        << "A@1.0.0>B;B;B@0.2.0" << "[B B@0.2.0][A@1.0.0] cycle= unresolved=";
    QTest::newRow("a version below 0.1.0 does not")
        << "A@1.0.0>B;B;B@0.0.5" << "[B B@0.0.5][A@1.0.0] cycle= unresolved=";
    QTest::newRow("star takes any parsed version")
        << "A@1.0.0>B@*;B@0.0.1" << "[B@0.0.1][A@1.0.0] cycle= unresolved=";
    // B@latest is still placed, but no requirement can choose it, with or without a range.
    QTest::newRow("not a semantic version")
        << "A@1.0.0>B,B@>=1.0.0;B@latest" << "[A@1.0.0 B@latest] cycle= unresolved=B B@>=1.0.0";
    QTest::newRow("prerelease excluded by default")
        << "A@1.0.0>B@>=1.0.0;B@2.0.0-beta.1" << "[A@1.0.0 B@2.0.0-beta.1] cycle= unresolved=B@>=1.0.0";
    QTest::newRow("prerelease opted in")
        << "A@1.0.0>B@>=2.0.0-alpha;B@2.0.0-beta.1" << "[B@2.0.0-beta.1][A@1.0.0] cycle= unresolved=";
    QTest::newRow("prerelease with no range")
        << "A@1.0.0>B;B@2.0.0-beta.1" << "[B@2.0.0-beta.1][A@1.0.0] cycle= unresolved=";
    QTest::newRow("x@y@z") << "A@1.0.0>x@y@z;x@1.0.0" << "[A@1.0.0 x@1.0.0] cycle= unresolved=x@y@z";
    QTest::newRow("range that does not parse") << "A@1.0.0>B@~1.0;B@1.0.0"
                                               << "[A@1.0.0 B@1.0.0] cycle= unresolved=B@~1.0";
    // C is not part of the loop but waits for A, which is never released, so it counts as a cycle
    // member too.
    QTest::newRow("two-package cycle plus a third")
        << "A@1.0.0>B;B@1.0.0>A;C@1.0.0>A;D@1.0.0"
        << "[D@1.0.0] cycle=A@1.0.0 B@1.0.0 C@1.0.0 unresolved=";
    QTest::newRow("self-requirement") << "A@1.0.0>A;B@1.0.0" << "[B@1.0.0] cycle=A@1.0.0 unresolved=";
    QTest::newRow("missing id twice") << "A@1.0.0>M@>=1.0.0;B@1.0.0>M@>=1.0.0"
                                      << "[A@1.0.0 B@1.0.0] cycle= unresolved=M@>=1.0.0 M@>=1.0.0";
    // Both copies must be counted and released alike: if A waited for two but B released one, A
    // would be reported as a cycle member.
    QTest::newRow("duplicate requirement counts twice")
        << "A@1.0.0>B,B;B@1.0.0" << "[B@1.0.0][A@1.0.0] cycle= unresolved=";
    QTest::newRow("equal versions: first wins")
        << "A@1.0.0>B@=1.0.0;B@1.0.0+x>C;B@1.0.0+y;C@1.0.0"
        << "[B@1.0.0+y C@1.0.0][B@1.0.0+x][A@1.0.0] cycle= unresolved=";
    // D alone would allow A in the second layer; the chain from A through B to C puts it in the
    // third.
    QTest::newRow("longest chain decides the layer")
        << "A@1.0.0>B,D;B@1.0.0>C;C@1.0.0;D@1.0.0"
        << "[C@1.0.0 D@1.0.0][B@1.0.0][A@1.0.0] cycle= unresolved=";
}

void TestResolver::edgeCases()
{
    QFETCH(QString, nodes);
    QFETCH(QString, expected);
    const auto owned = makeNodes(nodes);
    std::vector<Node *> input;
    for (const auto &node : owned)
        input.push_back(node.get());
    QCOMPARE(describe(DependencyResolver<Node>().resolve(input)), expected);
}

// Random acyclic sets with a fixed seed: every resolved requirement lies in a lower layer
// and each package sits in the layer given by its longest chain of requirements.
void TestResolver::randomAcyclicSets()
{
    QRandomGenerator random(20261216);
    for (int round = 0; round < 40; ++round) {
        const int packages = 1 + int(random.bounded(60));
        const int versions = 1 + int(random.bounded(3));
        std::vector<std::unique_ptr<Node>> owned;
        for (int p = 0; p < packages; ++p) {
            for (int v = 0; v < versions; ++v) {
                auto node = std::make_unique<Node>();
                node->m_id = QStringLiteral("p%1").arg(p);
                node->m_version = QStringLiteral("1.%1.0").arg(v);
                // Package 0 has no lower package to point at. The others pick targets numbered
                // below themselves, which rules out cycles.
                const int requirements = p == 0 ? 0 : int(random.bounded(4));
                for (int r = 0; r < requirements; ++r) {
                    const int target = int(random.bounded(p));
                    // With three versions the minors run from 0 to 2, so a drawn 3 gives
                    // "p2@>=1.3.0", which nothing satisfies.
                    const int minor = int(random.bounded(versions + 1)); // may exceed: unresolved
                    node->m_deps.push_back(random.bounded(3) == 0
                                               ? QStringLiteral("p%1").arg(target)
                                               : QStringLiteral("p%1@>=1.%2.0").arg(target).arg(minor));
                }
                owned.push_back(std::move(node));
            }
        }
        std::vector<Node *> input;
        for (const auto &node : owned)
            input.push_back(node.get());
        std::shuffle(input.begin(), input.end(), random);

        const DependencyGraph<Node> graph = DependencyResolver<Node>().resolve(input);
        QVERIFY(graph.cycleMembers.empty());

        std::map<QString, int> layerOf;
        for (int i = 0; i < int(graph.layers.size()); ++i) {
            // emplace fails on a repeated id; with the size check below, each node is placed
            // exactly once.
            for (const Node *node : graph.layers[size_t(i)])
                QVERIFY(layerOf.emplace(node->uniqueId(), i).second);
        }
        QCOMPARE(layerOf.size(), owned.size());

        // Expected: resolve each requirement independently (highest satisfying minor).
        std::map<QString, std::vector<QString>> edges;
        size_t expectedUnresolved = 0;
        for (const auto &node : owned) {
            for (const QString &dep : node->m_deps) {
                const qsizetype at = dep.indexOf(QLatin1Char('@'));
                const QString id = at < 0 ? dep : dep.left(at);
                const int minMinor = at < 0 ? 0 : dep.section(QLatin1Char('.'), 1, 1).toInt();
                if (minMinor >= versions) {
                    ++expectedUnresolved;
                    continue;
                }
                edges[node->uniqueId()].push_back(id + QStringLiteral("@1.%1.0").arg(versions - 1));
            }
        }
        QCOMPARE(graph.unresolved.size(), expectedUnresolved);

        std::map<QString, int> longest;
        // Memoised depth: 0 without edges, otherwise one more than the deepest target. It ends
        // because edges lead to lower package numbers.
        std::function<int(const QString &)> chain = [&](const QString &uid) {
            if (auto it = longest.find(uid); it != longest.end())
                return it->second;
            int best = 0;
            // edges[uid] may insert an entry while outer calls still loop over theirs; std::map
            // keeps those references valid.
            for (const QString &to : edges[uid])
                best = std::max(best, chain(to) + 1);
            longest[uid] = best;
            return best;
        };
        for (const auto &node : owned) {
            const QString uid = node->uniqueId();
            QCOMPARE(layerOf[uid], chain(uid));
            for (const QString &to : edges[uid])
                QVERIFY(layerOf[to] < layerOf[uid]);
        }
    }
}

// The instantiation the system uses: real packages read through their node interface.
void TestResolver::packagesOfTheSystem()
{
    using Instora::PackageFormat::ArchivePackage;
    using Instora::PackageFormat::IPackage;
    // The range admits lib 1.4.0 and shuts out 2.0.0. Nothing provides "missing", yet app is still
    // placed, one layer above lib.
    ArchivePackage app("app", "1.0.0", {"lib@>=1.0.0 <2.0.0", "missing"});
    ArchivePackage lib1("lib", "1.4.0");
    ArchivePackage lib2("lib", "2.0.0");
    ArchivePackage tool("tool", "", {"app"});
    const auto graph = DependencyResolver<IPackage>().resolve({&app, &lib1, &lib2, &tool});
    QCOMPARE(graph.layers.size(), 3u);
    QCOMPARE(graph.layers[1], std::vector<IPackage *>{&app});
    QCOMPARE(graph.layers[2], std::vector<IPackage *>{&tool});
    QCOMPARE(graph.unresolved, std::vector<QString>{"missing"});
    QVERIFY(graph.cycleMembers.empty());
}

// The sort on its own: a uniqueId without a node is skipped in its layer, a dependent
// the in-degree map does not know is ignored, and a cycle holds what lies above it.
void TestResolver::kahnOverMaps()
{
    Node a{"a", "", {}, ""};
    Node b{"b", "", {}, ""};
    Node c{"c", "", {}, ""};
    Node d{"d", "", {}, ""};
    const QHash<QString, Node *> nodes{{"a", &a}, {"b", &b}, {"c", &c}, {"d", &d}};
    // Keys are the packages required, values those that require them. "orphan" has no in-degree,
    // so it is never released and a stays at 0.
    const QHash<QString, std::vector<QString>> dependents{
        {"a", {"b", "ghost"}}, {"b", {"c"}}, {"c", {"d"}}, {"d", {"c"}}, {"orphan", {"a"}}};
    // Releasing b takes c from 2 to 1; the other 1 belongs to d, which itself waits for c, so
    // neither reaches 0.
    const QHash<QString, int> inDegree{{"a", 0}, {"b", 1}, {"c", 2}, {"d", 1}, {"nodeless", 0}};
    const DependencyGraph<Node> graph = kahnTopologicalSort(nodes, dependents, inDegree);
    QCOMPARE(graph.layers.size(), 2u);
    QCOMPARE(graph.layers[0], std::vector<Node *>{&a});
    QCOMPARE(graph.layers[1], std::vector<Node *>{&b});
    QStringList cycle(graph.cycleMembers.begin(), graph.cycleMembers.end());
    cycle.sort();
    QCOMPARE(cycle, (QStringList{"c", "d"}));
    QVERIFY(graph.unresolved.empty());
}

INSTORA_TEST_MAIN(TestResolver)
#include "tst_resolver.moc"
