#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Semantic versions (SemVer 2.0.0) and version ranges, as the dependency resolver uses
// them: strict parsing of the whole text, precedence without build metadata, and range
// sets made of comparators ("<", "<=", ">", ">=", "="), blank-separated comparators all
// required at once, and alternatives joined by "||". A prerelease version lies in a range
// only through an alternative that holds a comparator on the same major.minor.patch with
// a prerelease of its own, so that ">=1.0.0" never picks up "2.0.0-beta.1".
namespace Instora::semver {

// One dot-separated prerelease identifier: numeric identifiers rank by value and below
// every alphanumeric one; alphanumeric identifiers rank by their ASCII text.
struct identifier
{
    bool numeric = false;
    std::uint64_t number = 0;
    std::string text;

    friend bool operator==(const identifier &, const identifier &) = default;
};

int compareIdentifiers(const identifier &a, const identifier &b);

class version
{
public:
    // A default version is 0.1.0.
    version() = default;
    version(std::uint64_t majorNumber, std::uint64_t minorNumber, std::uint64_t patchNumber)
        : m_major(majorNumber), m_minor(minorNumber), m_patch(patchNumber) { }

    // The whole text must be one version: no blanks, no "v", no leading zeros in numbers,
    // no empty identifiers. Numbers above 2^64-1 do not parse.
    static std::optional<version> parse(std::string_view text);
    static std::optional<version> parse(const QString &text);
    static std::optional<version> parse(const char *text) { return parse(std::string_view(text)); }

    std::uint64_t majorNumber() const { return m_major; }
    std::uint64_t minorNumber() const { return m_minor; }
    std::uint64_t patchNumber() const { return m_patch; }
    const std::vector<identifier> &prerelease() const { return m_prerelease; }
    const std::vector<std::string> &build() const { return m_build; }
    bool isPrerelease() const { return !m_prerelease.empty(); }

    // Precedence: major, minor, patch, then the prerelease identifiers; a release ranks
    // above its prereleases; build metadata does not count.
    int compare(const version &other) const;
    bool sameCore(const version &other) const
    {
        return m_major == other.m_major && m_minor == other.m_minor && m_patch == other.m_patch;
    }

    std::string toString() const;

    friend bool operator==(const version &a, const version &b) { return a.compare(b) == 0; }
    friend bool operator<(const version &a, const version &b) { return a.compare(b) < 0; }
    friend bool operator>(const version &a, const version &b) { return a.compare(b) > 0; }
    friend bool operator<=(const version &a, const version &b) { return a.compare(b) <= 0; }
    friend bool operator>=(const version &a, const version &b) { return a.compare(b) >= 0; }

private:
    std::uint64_t m_major = 0;
    std::uint64_t m_minor = 1;
    std::uint64_t m_patch = 0;
    std::vector<identifier> m_prerelease;
    std::vector<std::string> m_build;
};

enum class op { less, less_or_equal, greater, greater_or_equal, equal };

struct comparator
{
    op operation = op::equal;
    semver::version version;

    bool matches(const semver::version &v) const;
};

class range_set
{
public:
    // Alternatives separated by "||", each made of comparators separated by blanks. A
    // comparator is an operator followed by a version (blanks between the two are
    // allowed); a version without operator means "=". Empty text, an empty alternative or
    // anything else that is not a comparator does not parse.
    static std::optional<range_set> parse(std::string_view text);
    static std::optional<range_set> parse(const QString &text);
    static std::optional<range_set> parse(const char *text) { return parse(std::string_view(text)); }

    bool contains(const version &v) const;

    const std::vector<std::vector<comparator>> &alternatives() const { return m_alternatives; }

private:
    std::vector<std::vector<comparator>> m_alternatives;
};

} // namespace Instora::semver
