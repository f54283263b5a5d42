// Rule specificity, the two orders built on it, and the plain-language text of lines and
// matchers.
#include <string>
#include <vector>

#include "quorvel/core/text.hpp"
#include "quorvel/intelligence/rules.hpp"

namespace quorvel::intelligence {

namespace {

// "a", "a or b", "a, b or c".
std::string describable_values(const Line& line) {
    // Values are trimmed and empty ones dropped before joining. For example, the app values
    // "Code.exe", " " and "vim" give "Code or vim".
    std::vector<std::string_view> vs;
    for (const auto& raw : line.values) {
        std::string_view v = core::text::trim(raw);
        if (v.empty()) continue;
        // On an app line a trailing ".exe" is cut for display, matching the cut form that app
        // candidates are compared against. A `matches` value is a pattern and is shown as stored.
        if (line.field == Field::App && line.op != Op::Matches) v = rules::strip_exe(v);
        vs.push_back(v);
    }
    std::string out;
    for (std::size_t i = 0; i < vs.size(); ++i) {
        // The separator goes before each value after the first, so a single value gets none.
        if (i > 0) out += (i + 1 == vs.size()) ? " or " : ", ";
        out += vs[i];
    }
    return out;
}

// Title is returned after the switch so every path returns; a value outside the enum also reads as
// "the title".
std::string_view field_phrase_name(Field field) {
    switch (field) {
        case Field::App:
            return "the app's name";
        case Field::Site:
            return "the website's name";
        case Field::Title:
            break;
    }
    return "the title";
}

}  // namespace

std::optional<std::string> Line::describe() const {
    // Blank lines describe nothing, which lets Matcher::describe skip them.
    if (is_blank()) return std::nullopt;
    const std::string name(field_phrase_name(field));
    switch (op) {
        // Presence tests take no values, so they are phrased before any values are joined.
        case Op::HasValue:
            return field == Field::App    ? "there is an app"
                   : field == Field::Site ? "there is a website"
                                          : "there is a title";
        case Op::HasNoValue:
            return field == Field::App    ? "there is no app"
                   : field == Field::Site ? "there is no website"
                                          : "there is no title";
        default:
            break;
    }
    const std::string v = describable_values(*this);
    switch (op) {
        case Op::Is:
            return field == Field::App    ? "you were in " + v
                   : field == Field::Site ? "on " + v
                                          : "the title is " + v;
        case Op::IsNot:
            return field == Field::App    ? "you were not in " + v
                   : field == Field::Site ? "not on " + v
                                          : "the title is not " + v;
        case Op::Contains:
            // On the app or site field this reads, for example, "the website's name has shop in
            // it".
            return field == Field::Title ? "the title mentions " + v
                                         : name + " has " + v + " in it";
        case Op::NotContains:
            return field == Field::Title ? "the title does not mention " + v
                                         : name + " does not have " + v + " in it";
        case Op::StartsWith:
            return name + " starts with " + v;
        case Op::EndsWith:
            return name + " ends with " + v;
        case Op::Matches:
            return name + " matches the pattern " + v;
        case Op::HasValue:
        case Op::HasNoValue:
            break;
    }
    return std::nullopt;
}

std::string Matcher::describe() const {
    std::string out;
    // The first pass writes positive phrases in line order. Negative lines are held back so they
    // always come last, each after ", and ".
    const Line* previous = nullptr;
    for (const auto& line : lines) {
        if (line.op == Op::IsNot || line.op == Op::NotContains) continue;
        auto phrase = line.describe();
        if (!phrase) continue;
        if (previous) {
            // In any mode every join is " or ", so the app-then-site pairing below applies only
            // when all lines must hold.
            if (any) {
                out += " or ";
            } else if (previous->field == Field::App && previous->op == Op::Is &&
                       line.field == Field::Site && line.op == Op::Is) {
                out += ' ';  // "you were in X on Y" reads as one clause
            } else {
                out += " and ";
            }
        }
        out += *phrase;
        previous = &line;
    }
    // When no positive line has a phrase, the generic text is returned and negative lines are not
    // mentioned at all.
    if (!previous) return "a rule you set up";
    for (const auto& line : lines) {
        if (line.op != Op::IsNot && line.op != Op::NotContains) continue;
        // For example, app is Code, site is github.com and title not_contains draft give "you were
        // in Code on github.com, and the title does not mention draft".
        if (auto phrase = line.describe()) out += ", and " + *phrase;
    }
    return out;
}

namespace rules {

std::uint32_t line_weight(std::span<const Line> lines) {
    std::uint32_t weight = 0;
    for (const auto& line : lines) {
        if (line.is_blank()) continue;
        if (line.op == Op::IsNot || line.op == Op::NotContains) {
            weight += static_cast<std::uint32_t>(line.values.size());
        } else if (line.field == Field::App) {
            weight += 1;
        } else if (line.field == Field::Site) {
            weight += 2;
        } else {
            weight += line.values.size() == 1 ? 2u : 1u;
        }
    }
    return weight;
}

// A strict order for sorting: the larger weight comes first. Ties go to more supporting filings,
// then to the offer text that sorts first byte by byte.
bool by_specificity(const InductionKey& a, const InductionKey& b) {
    auto wa = line_weight(a.lines);
    auto wb = line_weight(b.lines);
    if (wa != wb) return wa > wb;
    if (a.count != b.count) return a.count > b.count;
    return a.offer < b.offer;
}

// Heavier rules come first. At equal weight a rule with a period beats one without, then more hits
// win, then the smaller id, so rules with distinct ids never tie.
bool legacy_order(const Rule& a, const Rule& b) {
    auto wa = line_weight(a.matcher.lines);
    auto wb = line_weight(b.matcher.lines);
    if (wa != wb) return wa > wb;
    bool pa = a.period.is_set();
    bool pb = b.period.is_set();
    if (pa != pb) return pa;
    if (a.hits != b.hits) return a.hits > b.hits;
    return a.id < b.id;
}

}  // namespace rules

}  // namespace quorvel::intelligence
