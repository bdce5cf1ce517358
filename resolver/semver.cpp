/*
 * Turns version and range texts into values, then decides the order of versions and whether a
 * version lies in a range. version::parse cuts a text into core, prerelease and build parts, and
 * range_set::parse calls it for each comparator's operand. range_set::contains asks
 * comparator::matches, which rests on version::compare, so precedence is decided in one place. A
 * text that does not parse gives an empty optional, never a partial value. Parsed values own
 * copies of their text, so the input need not outlive the call.
 */
#include "resolver/semver.h"

namespace Instora::semver {

namespace {

// Plain comparisons also hold for a negative char, so the bytes of a non-ASCII UTF-8 character
// just fail the test, whatever the locale.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isIdentifierChar(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A numeric part: digits only, no leading zero unless it is "0", no overflow.
std::optional<std::uint64_t> parseNumber(std::string_view text)
{
    // The empty test is needed on its own: the loop below would turn an empty piece, as in "1..2",
    // into 0.
    if (text.empty() || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!isDigit(c))
            return std::nullopt;
        const std::uint64_t digit = std::uint64_t(c - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently. With value
        // 1844674407370955161, a next digit 5 still fits and gives 2^64-1, while for 6 the limit
        // drops to 1844674407370955160 and the text is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Splits at '.', keeping empty pieces so that "1..2" is seen as broken.
std::vector<std::string_view> splitDots(std::string_view text)
{
    // The pieces are views into the caller's text and must not outlive it. There is always at
    // least one: an empty text gives one empty piece.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        // May equal the text's length after a trailing dot; find() and substr() both accept that,
        // so "1." gives "1" and an empty piece.
        start = dot + 1;
    }
}

// True for an empty text, so callers test for emptiness first.
bool allIdentifierChars(std::string_view text)
{
    for (char c : text) {
        if (!isIdentifierChar(c))
            return false;
    }
    return true;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

int compareIdentifiers(const identifier &a, const identifier &b)
{
    // By value, 2 ranks below 10; comparing their texts would put "10" first.
    if (a.numeric && b.numeric)
        return a.number < b.number ? -1 : (a.number > b.number ? 1 : 0);
    if (a.numeric != b.numeric)
        return a.numeric ? -1 : 1;
    const int c = a.text.compare(b.text);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::optional<version> version::parse(std::string_view text)
{
    std::string_view rest = text;
    std::string_view buildText;
    bool hasBuild = false;
    // The build part is cut off before the hyphen is looked for, since it may hold hyphens itself:
    // "1.0.0+a-b" has no prerelease.
    if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
        buildText = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        hasBuild = true;
    }
    std::string_view preText;
    // Kept apart from the text so that "1.0.0-" is refused: its prerelease text is empty, yet
    // still goes through the identifier loop and fails there.
    bool hasPre = false;
    // Only the first hyphen separates; "1.0.0-x-y" has the single identifier "x-y".
    if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
        preText = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        hasPre = true;
    }

    const std::vector<std::string_view> core = splitDots(rest);
    if (core.size() != 3)
        return std::nullopt;
    const auto major = parseNumber(core[0]);
    const auto minor = parseNumber(core[1]);
    const auto patch = parseNumber(core[2]);
    if (!major || !minor || !patch)
        return std::nullopt;

    version v(*major, *minor, *patch);
    if (hasPre) {
        for (std::string_view part : splitDots(preText)) {
            if (part.empty() || !allIdentifierChars(part))
                return std::nullopt;
            identifier id;
            bool digitsOnly = true;
            for (char c : part)
                digitsOnly = digitsOnly && isDigit(c);
            // The ban on leading zeros concerns purely numeric identifiers: "07" is refused, "07a"
            // is kept as text.
            if (digitsOnly) {
                const auto number = parseNumber(part);
                if (!number)
                    return std::nullopt; // a leading zero or an overflow
                id.numeric = true;
                id.number = *number;
            }
            // Stored for numeric identifiers too, because toString() writes the text and not the
            // number.
            id.text.assign(part);
            v.m_prerelease.push_back(std::move(id));
        }
    }
    if (hasBuild) {
        for (std::string_view part : splitDots(buildText)) {
            if (part.empty() || !allIdentifierChars(part))
                return std::nullopt;
            // Kept as text without a number check, so "+001" is accepted and keeps its zeros.
            v.m_build.emplace_back(part);
        }
    }
    return v;
}

std::optional<version> version::parse(const QString &text)
{
    // Holds the bytes that the view passed to parse() points into, so it has to be a named local.
    const QByteArray utf8 = text.toUtf8();
    return parse(std::string_view(utf8.constData(), std::size_t(utf8.size())));
}

int version::compare(const version &other) const
{
    if (m_major != other.m_major)
        return m_major < other.m_major ? -1 : 1;
    if (m_minor != other.m_minor)
        return m_minor < other.m_minor ? -1 : 1;
    if (m_patch != other.m_patch)
        return m_patch < other.m_patch ? -1 : 1;
    if (m_prerelease.empty() || other.m_prerelease.empty()) {
        if (m_prerelease.empty() == other.m_prerelease.empty())
            return 0;
        return m_prerelease.empty() ? 1 : -1;
    }
    // The first differing identifier decides; if the shared ones are all equal, the shorter list
    // ranks lower, so 1.0.0-alpha comes before 1.0.0-alpha.1.
    const std::size_t n = std::min(m_prerelease.size(), other.m_prerelease.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (const int c = compareIdentifiers(m_prerelease[i], other.m_prerelease[i]); c != 0)
            return c;
    }
    if (m_prerelease.size() == other.m_prerelease.size())
        return 0;
    return m_prerelease.size() < other.m_prerelease.size() ? -1 : 1;
}

std::string version::toString() const
{
    std::string text = std::to_string(m_major) + '.' + std::to_string(m_minor) + '.'
        + std::to_string(m_patch);
    for (std::size_t i = 0; i < m_prerelease.size(); ++i) {
        text += i == 0 ? '-' : '.';
        text += m_prerelease[i].text;
    }
    for (std::size_t i = 0; i < m_build.size(); ++i) {
        text += i == 0 ? '+' : '.';
        text += m_build[i];
    }
    return text;
}

bool comparator::matches(const semver::version &v) const
{
    // Build metadata plays no part here: "=1.0.0" also matches 1.0.0+x.
    const int c = v.compare(version);
    switch (operation) {
    case op::less:
        return c < 0;
    case op::less_or_equal:
        return c <= 0;
    case op::greater:
        return c > 0;
    case op::greater_or_equal:
        return c >= 0;
    case op::equal:
        return c == 0;
    }
    return false;
}

std::optional<range_set> range_set::parse(std::string_view text)
{
    range_set result;
    std::size_t start = 0;
    while (true) {
        const std::size_t bar = text.find("||", start);
        const std::string_view alternativeText = trimmed(
            text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        // Also catches a trailing "||", after which the remaining text is empty.
        if (alternativeText.empty())
            return std::nullopt;

        std::vector<comparator> alternative;
        std::size_t pos = 0;
        while (pos < alternativeText.size()) {
            while (pos < alternativeText.size() && isBlank(alternativeText[pos]))
                ++pos;
            if (pos >= alternativeText.size())
                break;
            comparator cmp;
            const std::string_view at = alternativeText.substr(pos);
            // The two-character operators are tried first; otherwise "<=1.0.0" would be taken as
            // "<" with the operand "=1.0.0", which does not parse.
            if (at.starts_with("<=")) {
                cmp.operation = op::less_or_equal;
                pos += 2;
            } else if (at.starts_with(">=")) {
                cmp.operation = op::greater_or_equal;
                pos += 2;
            } else if (at.starts_with('<')) {
                cmp.operation = op::less;
                pos += 1;
            } else if (at.starts_with('>')) {
                cmp.operation = op::greater;
                pos += 1;
            } else if (at.starts_with('=')) {
                cmp.operation = op::equal;
                pos += 1;
            }
            while (pos < alternativeText.size() && isBlank(alternativeText[pos]))
                ++pos;
            // The operand ends only at a blank, so ">=1.0.0<2.0.0" is one malformed operand and
            // fails the whole range.
            std::size_t end = pos;
            while (end < alternativeText.size() && !isBlank(alternativeText[end]))
                ++end;
            const auto v = version::parse(alternativeText.substr(pos, end - pos));
            if (!v)
                return std::nullopt;
            cmp.version = *v;
            alternative.push_back(std::move(cmp));
            pos = end;
        }
        // Holds at least one comparator, as the text was not empty. contains() relies on that: an
        // alternative without comparators would accept every release.
        result.m_alternatives.push_back(std::move(alternative));
        if (bar == std::string_view::npos)
            break;
        start = bar + 2;
    }
    return result;
}

std::optional<range_set> range_set::parse(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    return parse(std::string_view(utf8.constData(), std::size_t(utf8.size())));
}

bool range_set::contains(const version &v) const
{
    // One alternative is enough. For ">=1.0.0 <2.0.0 || =3.0.0", version 3.0.0 fails the first at
    // "<2.0.0" and is accepted by the second.
    for (const std::vector<comparator> &alternative : m_alternatives) {
        bool all = true;
        for (const comparator &cmp : alternative) {
            if (!cmp.matches(v)) {
                all = false;
                break;
            }
        }
        if (!all)
            continue;
        if (!v.isPrerelease())
            return true;
        // A prerelease only counts where the alternative names a prerelease of the
        // same major.minor.patch: the user opted in to that release line's previews.
        for (const comparator &cmp : alternative) {
            // With ">=1.0.0-beta.1 <2.0.0", 1.0.0-beta.2 is accepted, but 1.1.0-alpha is not,
            // although it lies within both bounds; the search then goes on to the next
            // alternative.
            if (cmp.version.isPrerelease() && cmp.version.sameCore(v))
                return true;
        }
    }
    return false;
}

} // namespace Instora::semver
