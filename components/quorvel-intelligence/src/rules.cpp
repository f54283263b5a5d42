/*
 * Decides whether rule conditions hold for one stretch of activity and picks the first rule that
 * does. A Context is turned, once per classification, into up to two candidate texts per field.
 * Each line compares its values with its field's candidates. A matcher requires its positive lines
 * (all of them, or any one) and then every negative line. The plain path normalises values on
 * every call and looks patterns up in the process-wide cache. RuleSet does that work once when
 * built, keeping normalised values, pair-set filters, compiled patterns and descriptions beside
 * each rule. Both paths walk rules in list order and return the first that is enabled, active and
 * matching.
 */
#include "quorvel/intelligence/rules.hpp"

#include <algorithm>
#include <cstring>

#include "quorvel/core/ascii.hpp"
#include "quorvel/core/text.hpp"

namespace quorvel::intelligence {

namespace text = core::text;

// Only the size error builds its text here, from the limit. The other kinds carry the text they
// were made with.
std::string Error::text() const {
    switch (kind) {
        case Kind::PatternTooLarge:
            return "Compiled regex exceeds size limit of " + std::to_string(kPatternSizeLimit) +
                   " bytes.";
        case Kind::Pattern:
        case Kind::Json:
            break;
    }
    return detail;
}

core::Error to_core(const Error& e) {
    // Every rule error, whatever its kind, becomes an invalid-argument error carrying that text.
    return core::Error::invalid_argument(e.text());
}

namespace {

bool takes_values(Op op) {
    // Presence tests take no values, so a line using one is never blank.
    return op != Op::HasValue && op != Op::HasNoValue;
}

bool is_ascii_space(char c) {
    // Space plus the five controls tab, line feed, vertical tab, form feed and carriage return.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Empty after trimming; ASCII text is settled without decoding.
bool is_blank_value(std::string_view value) {
    for (char c : value) {
        // The first byte at or above 0x80 hands the whole value to the Unicode-aware trim. Before
        // that, any ASCII byte that is not a space settles the value as not blank. An empty value
        // counts as blank.
        if (static_cast<unsigned char>(c) >= 0x80) return text::trim(value).empty();
        if (!is_ascii_space(c)) return false;
    }
    return true;
}

enum ByteKind : std::uint8_t { Plain, Upper, Space, OtherSpace, NonAscii };

// Bytes given no other kind stay 0, which is Plain: lower-case letters, digits, punctuation and
// the remaining control bytes.
constexpr std::array<std::uint8_t, 256> kByteKinds = [] {
    std::array<std::uint8_t, 256> k{};
    for (std::size_t b = 0; b < 256; ++b) {
        if (b >= 0x80) {
            k[b] = NonAscii;
        } else if (b >= 'A' && b <= 'Z') {
            k[b] = Upper;
        } else if (b == ' ') {
            k[b] = Space;
        } else if (b >= '\t' && b <= '\r') {
            k[b] = OtherSpace;
        }
    }
    return k;
}();

// Collapses white space and, unless `keep_case`, lower-cases `value`. Returns the value itself
// when it is already in that form (the common case), else a view of `buffer`. For ASCII text the
// Unicode white space and lower-case mappings are the ASCII ones, so no decoding is needed.
std::string_view normalise(std::string_view value, bool keep_case, std::string& buffer) {
    const std::size_t n = value.size();
    std::size_t i = 0;
    for (; i < n; ++i) {
        // The fast scan stops at the first byte that would change the text. That means an
        // upper-case letter when folding, any white space other than a space, a non-ASCII byte, or
        // a space that is leading, trailing or follows another space.
        auto kind = kByteKinds[static_cast<unsigned char>(value[i])];
        if (kind == Plain || (kind == Upper && keep_case)) continue;
        // A single space between two words stays.
        if (kind == Space && i > 0 && i + 1 < n && value[i - 1] != ' ') continue;
        break;
    }
    if (i == n) return value;
    for (std::size_t j = i; j < n; ++j) {
        // Any non-ASCII byte anywhere sends the whole value to core::text's collapse and
        // lower-case, since the byte table cannot fold such text.
        if (kByteKinds[static_cast<unsigned char>(value[j])] == NonAscii) {
            buffer = text::collapse_spaces(value);
            if (!keep_case) buffer = text::to_lower(buffer);
            return buffer;
        }
    }
    // From here the result lives in buffer, so the returned view is only good until the next
    // normalise call with that same buffer.
    buffer.clear();
    // A space is written only when the buffer already has text and a later non-space byte follows.
    // This drops leading and trailing runs, so "  Foo \t Bar " becomes "foo bar".
    bool pending_space = false;
    for (char c : value) {
        auto kind = kByteKinds[static_cast<unsigned char>(c)];
        if (kind == Space || kind == OtherSpace) {
            pending_space = !buffer.empty();
            continue;
        }
        if (pending_space) buffer.push_back(' ');
        pending_space = false;
        // The table has already found c in A-Z, so no second range test as ascii::lower makes.
        buffer.push_back(kind == Upper && !keep_case ? static_cast<char>(c + ('a' - 'A')) : c);
    }
    return buffer;
}

// Byte comparisons that look at the first and last bytes inline before calling memcmp, since
// most tests fail there. `value` may be empty: ".exe" without its suffix is.
[[gnu::always_inline]] inline bool same_at(std::string_view subject, std::size_t at,
                                           std::string_view value) {
    // Precondition: at + value.size() must not exceed subject.size(); every caller checks sizes
    // first.
    if (value.empty()) return true;
    return subject[at] == value.front() && subject[at + value.size() - 1] == value.back() &&
           std::memcmp(subject.data() + at, value.data(), value.size()) == 0;
}

[[gnu::always_inline]] inline bool has_suffix(std::string_view subject, std::string_view value) {
    return subject.size() >= value.size() && same_at(subject, subject.size() - value.size(), value);
}

bool has_substring(std::string_view subject, std::string_view value) {
    if (value.empty()) return true;
    if (value.size() > subject.size()) return false;
    const char* at = subject.data();
    // last is the final position where value still fits, so memchr never searches past it. For
    // "abcabd" and "abd", last is 3: the 'a' at 0 fails the full test and the 'a' at 3 matches.
    const char* last = subject.data() + (subject.size() - value.size());
    while (at <= last) {
        at = static_cast<const char*>(
            std::memchr(at, value.front(), static_cast<std::size_t>(last - at) + 1));
        if (!at) return false;
        if (same_at(subject, static_cast<std::size_t>(at - subject.data()), value)) return true;
        ++at;
    }
    return false;
}

[[gnu::always_inline]] inline bool test_value(Op op, Field field, std::string_view value,
                                              std::string_view subject) {
    switch (op) {
        case Op::Is:
            // Site example: value "example.com" holds for "mail.example.com", since the byte
            // before the 11-byte suffix is '.'. It does not hold for "myexample.com".
            if (subject.size() == value.size() && same_at(subject, 0, value)) return true;
            // A site value names the domain and every subdomain of it.
            return field == Field::Site && subject.size() > value.size() &&
                   has_suffix(subject, value) && subject[subject.size() - value.size() - 1] == '.';
        case Op::Contains:
            return has_substring(subject, value);
        case Op::StartsWith:
            return subject.size() >= value.size() && same_at(subject, 0, value);
        case Op::EndsWith:
            return has_suffix(subject, value);
        // IsNot and NotContains arrive here only as their positive forms. Matches and the presence
        // tests are decided elsewhere, so they yield false.
        default:
            return false;
    }
}

}  // namespace

std::string collapse_spaces(std::string_view value) {
    return text::collapse_spaces(value);
}

Line Line::with_value(Field f, Op o, std::string value) {
    std::vector<std::string> vs;
    vs.push_back(std::move(value));
    return Line(f, o, std::move(vs));
}

Line Line::with_text(Field f, Op o, std::string_view value) {
    return with_value(f, o, std::string(value));
}

bool Line::is_blank() const {
    if (!takes_values(op)) return false;
    // A value-taking line with no values at all counts as blank, since all_of holds on an empty
    // list.
    return std::all_of(values.begin(), values.end(),
                       [](const std::string& v) { return is_blank_value(v); });
}

bool Line::is_negative() const {
    // Blank lines are neither positive nor negative. Presence tests are never blank, so they are
    // always positive.
    return (op == Op::IsNot || op == Op::NotContains) && !is_blank();
}

bool Line::is_positive() const {
    return op != Op::IsNot && op != Op::NotContains && !is_blank();
}

namespace {

Candidates field_candidates(Field field, const Context& ctx) {
    Candidates out;
    switch (field) {
        case Field::App:
            // The app field gives up to two candidates: the executable without ".exe" and the
            // display name, each only when its lower-case form is non-empty. An empty field gives
            // no candidate, which is what has_no_value tests for.
            if (!ctx.exe_lower.empty()) {
                out.push({rules::strip_exe(ctx.exe_lower), rules::strip_exe(ctx.exe)});
            }
            if (!ctx.display_lower.empty()) out.push({ctx.display_lower, ctx.display});
            break;
        case Field::Site:
            // The host is already lower-case, so it serves as both forms.
            if (ctx.host && !ctx.host->empty()) out.push({*ctx.host, *ctx.host});
            break;
        case Field::Title:
            if (!ctx.title_lower.empty()) out.push({ctx.title_lower, ctx.title});
            break;
    }
    return out;
}

// The candidates of all three fields, built once per context rather than once per line.
struct AllCandidates {
    std::array<Candidates, 3> by_field;

    explicit AllCandidates(const Context& ctx)
        : by_field{field_candidates(Field::App, ctx), field_candidates(Field::Site, ctx),
                   field_candidates(Field::Title, ctx)} {}
    // Indexed by the Field value (App 0, Site 1, Title 2). The views point into the Context, which
    // must outlive this object.
    const Candidates& of(Field f) const { return by_field[static_cast<std::size_t>(f)]; }
};

bool line_holds(const Line& line, const Candidates& cands) {
    switch (line.op) {
        case Op::HasValue:
            return !cands.empty();
        case Op::HasNoValue:
            return cands.empty();
        case Op::IsNot:
            // With no candidates the Is comparison fails, so is_not and not_contains hold on an
            // empty field.
            return !line.compare(Op::Is, cands.view());
        case Op::NotContains:
            return !line.compare(Op::Contains, cands.view());
        default:
            return line.compare(line.op, cands.view());
    }
}

bool matcher_holds(const Matcher& m, const AllCandidates& all) {
    // Each line's class is worked out once, as the blank test reads every value.
    enum Class : std::uint8_t { Blank, Positive, Negative };
    const auto& lines = m.lines;
    // Up to 16 lines keep their classes on the stack; longer matchers use the vector.
    std::array<std::uint8_t, 16> inline_classes{};
    std::vector<std::uint8_t> more_classes;
    std::uint8_t* classes = inline_classes.data();
    if (lines.size() > inline_classes.size()) {
        more_classes.resize(lines.size());
        classes = more_classes.data();
    }
    bool has_positive = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        if (line.is_blank()) {
            classes[i] = Blank;
        } else if (line.op == Op::IsNot || line.op == Op::NotContains) {
            classes[i] = Negative;
        } else {
            classes[i] = Positive;
            has_positive = true;
        }
    }
    // A matcher made only of negative or blank lines never matches, however its negatives turn
    // out.
    if (!has_positive) return false;
    // When all positives must hold, held starts true because any failure returns at once. In any
    // mode it stays false until one positive holds.
    bool held = !m.any;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (classes[i] != Positive) continue;
        bool ok = line_holds(lines[i], all.of(lines[i].field));
        if (m.any && ok) {
            held = true;
            break;
        }
        if (!m.any && !ok) return false;
    }
    if (!held) return false;
    // Negatives are checked only after the positive test passes, and every one of them must hold
    // in both modes.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (classes[i] == Negative && !line_holds(lines[i], all.of(lines[i].field))) return false;
    }
    return true;
}

}  // namespace

Candidates Line::candidates(const Context& ctx) const {
    return field_candidates(field, ctx);
}

bool Line::matches(const Context& ctx) const {
    return line_holds(*this, candidates(ctx));
}

bool Line::compare(Op operation, std::span<const Candidate> cands) const {
    // Site comparisons ignore the case flag, since hosts are kept lower-cased.
    bool sensitive = case_sensitive && field != Field::Site;
    if (operation == Op::Matches) {
        auto& cache = rules::pattern_cache();
        for (const auto& value : values) {
            for (const auto& c : cands) {
                // Patterns run on the written text, with case folded by the compiled pattern
                // rather than by choosing the lower-case form. A value that cannot be compiled
                // matches nothing.
                if (cache.search(value, sensitive, c.written)) return true;
            }
        }
        return false;
    }
    if (cands.empty()) return false;
    // One buffer per thread, reused across calls. Each normalised view is used up before the next
    // value overwrites it.
    thread_local std::string buffer;
    for (const auto& raw : values) {
        // The same for every candidate, so worked out once per value.
        std::string_view value = normalise(raw, sensitive, buffer);
        if (value.empty()) continue;
        for (const auto& c : cands) {
            // An insensitive value has been lower-cased, so it is compared with the lower-case
            // candidate. A sensitive value keeps its case and meets the text as written.
            std::string_view subject = sensitive ? c.written : c.lower;
            if (test_value(operation, field, value, subject)) return true;
            if (field == Field::App) {
                // Candidates have lost their ".exe", so an app value is tried again without it.
                // For example, "Code.EXE" normalises to "code.exe", fails Is against "code", and
                // then "code" matches.
                std::string_view bare = rules::strip_exe(value);
                if (bare.size() != value.size() && test_value(operation, field, bare, subject)) {
                    return true;
                }
            }
        }
    }
    return false;
}

bool Matcher::matches(const Context& ctx) const {
    return matcher_holds(*this, AllCandidates(ctx));
}

bool Rule::is_active_on(const Period& period, std::optional<std::int64_t> instant) {
    // A rule without a period is active even when the stretch has no instant; a rule with a period
    // needs one. With start 1000 and end 2000, instant 1000 is active and 2000 is not.
    if (!period.is_set()) return true;
    if (!instant) return false;
    if (period.start && *instant < *period.start) return false;
    if (period.end && *instant >= *period.end) return false;
    return true;
}

std::optional<RuleMatch> RuleSet::classify(std::span<const Rule> rules, const Context& ctx) {
    // Candidates are built once and shared by every rule. A description is built only for the
    // winning rule.
    const AllCandidates all(ctx);
    for (const auto& rule : rules) {
        if (!rule.enabled || !Rule::is_active_on(rule.period, ctx.instant)) continue;
        if (!matcher_holds(rule.matcher, all)) continue;
        return RuleMatch{rule.project_id, rule.phase_id, rule.id, rule.matcher.describe()};
    }
    return std::nullopt;
}

namespace {

// A 64-bit set of the byte pairs in a text. A text can only hold a value whose pairs are all in
// its own set, which settles most failing `contains` tests without a search.
std::uint64_t pair_set(std::string_view s) {
    std::uint64_t set = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
        auto a = static_cast<unsigned char>(s[i - 1]);
        auto b = static_cast<unsigned char>(s[i]);
        // Each pair sets one of 64 bits, (a*31 + b) mod 64; "ab" sets (97*31 + 98) & 63 = 33.
        // Different pairs can share a bit, so the filter may pass a miss on to the full search but
        // never rejects a real match. A value shorter than two bytes has no pairs and always
        // passes.
        set |= std::uint64_t{1} << ((a * 31u + b) & 63u);
    }
    return set;
}

// Candidates with the pair sets of both their forms.
struct PreparedCandidates : AllCandidates {
    std::array<std::array<std::uint64_t, 2>, 3> lower_pairs{};
    std::array<std::array<std::uint64_t, 2>, 3> written_pairs{};

    explicit PreparedCandidates(const Context& ctx) : AllCandidates(ctx) {
        for (std::size_t f = 0; f < by_field.size(); ++f) {
            for (std::size_t i = 0; i < by_field[f].count; ++i) {
                // A field has at most two candidates, which matches the inner array size.
                lower_pairs[f][i] = pair_set(by_field[f].items[i].lower);
                written_pairs[f][i] = pair_set(by_field[f].items[i].written);
            }
        }
    }
};

// A value as the comparisons use it: normalised for the line's case rule, or for `matches` the
// pattern as stored (null when it cannot be compiled).
struct PreparedValue {
    std::string text;
    std::size_t bare_size = 0;  // size without ".exe" on an app line, when that differs
    std::uint64_t pairs = 0;
    // bare_pairs covers only the first bare_size bytes, for the second, shortened test of an app
    // value.
    std::uint64_t bare_pairs = 0;
    std::shared_ptr<const Pattern> pattern;
};

struct PreparedLine {
    Field field = Field::App;
    Op op = Op::Is;
    bool sensitive = false;
    std::vector<PreparedValue> values;

    explicit PreparedLine(const Line& line)
        : field(line.field),
          op(line.op),
          sensitive(line.case_sensitive && line.field != Field::Site) {
        // Presence tests keep no values.
        if (op == Op::HasValue || op == Op::HasNoValue) return;
        std::string buffer;
        for (const auto& raw : line.values) {
            PreparedValue v;
            if (op == Op::Matches) {
                // A pattern is kept as stored, neither trimmed nor folded. A null compiled pattern
                // stays in the list and never matches. The shared pointer keeps a compiled pattern
                // alive even if the cache is later emptied.
                v.text = raw;
                v.pattern = rules::pattern_cache().get(raw, sensitive);
            } else {
                v.text = std::string(normalise(raw, sensitive, buffer));
                // Values that normalise to nothing are dropped, as the plain path skips them.
                if (v.text.empty()) continue;
                v.bare_size = field == Field::App ? rules::strip_exe(v.text).size() : v.text.size();
                v.pairs = pair_set(v.text);
                v.bare_pairs = pair_set(std::string_view(v.text).substr(0, v.bare_size));
            }
            values.push_back(std::move(v));
        }
    }

    bool compare(Op operation, const PreparedCandidates& all) const {
        const auto f = static_cast<std::size_t>(field);
        const Candidates& cands = all.by_field[f];
        // The subject's pair sets come from the same form the comparison reads, lower-case or
        // written.
        const auto& subject_pairs = sensitive ? all.written_pairs[f] : all.lower_pairs[f];
        for (const auto& v : values) {
            for (std::size_t i = 0; i < cands.count; ++i) {
                const Candidate& c = cands.items[i];
                if (operation == Op::Matches) {
                    if (v.pattern && v.pattern->search(c.written)) return true;
                    continue;
                }
                std::string_view subject = sensitive ? c.written : c.lower;
                // Only contains goes through the pair filter; the other operators go straight to
                // test_value.
                bool may_hold = operation != Op::Contains || (v.pairs & ~subject_pairs[i]) == 0;
                if (may_hold && test_value(operation, field, v.text, subject)) return true;
                if (v.bare_size == v.text.size()) continue;
                may_hold = operation != Op::Contains || (v.bare_pairs & ~subject_pairs[i]) == 0;
                if (may_hold &&
                    test_value(operation, field, std::string_view(v.text).substr(0, v.bare_size),
                               subject)) {
                    return true;
                }
            }
        }
        return false;
    }

    bool holds(const PreparedCandidates& all) const {
        const Candidates& cands = all.of(field);
        switch (op) {
            case Op::HasValue:
                return !cands.empty();
            case Op::HasNoValue:
                return cands.empty();
            case Op::IsNot:
                return !compare(Op::Is, all);
            case Op::NotContains:
                return !compare(Op::Contains, all);
            default:
                return compare(op, all);
        }
    }
};

struct PreparedMatcher {
    std::vector<PreparedLine> positive;
    std::vector<PreparedLine> negative;
    bool any = false;

    explicit PreparedMatcher(const Matcher& m) : any(m.any) {
        for (const auto& line : m.lines) {
            // Blank lines are dropped and each line is classed once, here, so holds never re-reads
            // values to decide their role.
            if (line.is_blank()) continue;
            (line.is_negative() ? negative : positive).emplace_back(line);
        }
        // Lines are pure tests, so their order does not change the outcome: run the byte
        // comparisons first and a pattern search only when they leave the answer open.
        std::stable_partition(positive.begin(), positive.end(),
                              [](const PreparedLine& l) { return l.op != Op::Matches; });
    }

    bool holds(const PreparedCandidates& all) const {
        // As in the plain path, a matcher without a positive line matches nothing.
        if (positive.empty()) return false;
        if (any) {
            if (std::none_of(positive.begin(), positive.end(),
                             [&](const PreparedLine& l) { return l.holds(all); })) {
                return false;
            }
        } else {
            for (const auto& l : positive) {
                if (!l.holds(all)) return false;
            }
        }
        return std::all_of(negative.begin(), negative.end(),
                           [&](const PreparedLine& l) { return l.holds(all); });
    }
};

}  // namespace

struct RuleSet::Prepared {
    std::vector<Rule> rules;
    std::vector<PreparedMatcher> matchers;  // one per rule, same order
    std::vector<std::string> descriptions;  // likewise
};

// An empty set classifies every context as no match.
RuleSet::RuleSet() : RuleSet(std::vector<Rule>{}) {}

// Matchers and descriptions are pushed in rule order, so index i names the same rule in all three
// vectors.
RuleSet::RuleSet(std::vector<Rule> rules) {
    auto p = std::make_shared<Prepared>();
    p->rules = std::move(rules);
    p->matchers.reserve(p->rules.size());
    p->descriptions.reserve(p->rules.size());
    for (const auto& rule : p->rules) {
        p->matchers.emplace_back(rule.matcher);
        p->descriptions.push_back(rule.matcher.describe());
    }
    prepared_ = std::move(p);
}

const std::vector<Rule>& RuleSet::rules() const {
    return prepared_->rules;
}

std::optional<RuleMatch> RuleSet::classify(const Context& ctx) const {
    const PreparedCandidates all(ctx);
    const auto& rules = prepared_->rules;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const Rule& rule = rules[i];
        if (!rule.enabled || !Rule::is_active_on(rule.period, ctx.instant)) continue;
        if (!prepared_->matchers[i].holds(all)) continue;
        return RuleMatch{rule.project_id, rule.phase_id, rule.id, prepared_->descriptions[i]};
    }
    return std::nullopt;
}

namespace rules {

namespace {
// These arrays must stay in enum order, since the names are found by indexing with the enum value
// and the values are found by position.
constexpr std::array<std::string_view, 3> kFieldNames = {"app", "site", "title"};
constexpr std::array<std::string_view, 9> kOpNames = {
    "is",        "is_not",  "contains",  "not_contains", "starts_with",
    "ends_with", "matches", "has_value", "has_no_value"};
}  // namespace

std::string_view field_name(Field field) {
    // at() throws std::out_of_range for a value outside the enum instead of reading past the
    // array.
    return kFieldNames.at(static_cast<std::size_t>(field));
}

std::string_view op_name(Op op) {
    return kOpNames.at(static_cast<std::size_t>(op));
}

std::optional<Field> field_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
        // Exact, case-sensitive lookup: "App" or "IS" is not a name.
        if (kFieldNames[i] == name) return static_cast<Field>(i);
    }
    return std::nullopt;
}

std::optional<Op> op_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kOpNames.size(); ++i) {
        if (kOpNames[i] == name) return static_cast<Op>(i);
    }
    return std::nullopt;
}

bool has_positive_line(std::span<const Line> lines) {
    return std::any_of(lines.begin(), lines.end(), [](const Line& l) { return l.is_positive(); });
}

std::string_view strip_exe(std::string_view value) {
    // On the matching path for every candidate: the '.' test turns most values away first.
    const std::size_t n = value.size();
    // The letters are compared, ASCII-folded, only when the fourth byte from the end is '.'.
    // "Code.EXE" gives "Code", ".exe" gives "", and "exe" is returned whole.
    if (n < 4 || value[n - 4] != '.') return value;
    using core::ascii::lower;
    if (lower(value[n - 3]) != 'e' || lower(value[n - 2]) != 'x' || lower(value[n - 1]) != 'e') {
        return value;
    }
    return value.substr(0, n - 4);
}

}  // namespace rules

}  // namespace quorvel::intelligence
