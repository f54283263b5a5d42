#pragma once
// Rule conditions and their evaluation: lines, matchers, the context of one stretch of activity,
// rule periods, the first-match classification, ordering and plain-language descriptions.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/core/json.hpp"
#include "quorvel/core/result.hpp"
#include "quorvel/intelligence/error.hpp"

namespace re2 {
class RE2;
}

namespace quorvel::intelligence {

enum class Field : std::uint8_t { App = 0, Site = 1, Title = 2 };

enum class Op : std::uint8_t {
    Is = 0,
    IsNot = 1,
    Contains = 2,
    NotContains = 3,
    StartsWith = 4,
    EndsWith = 5,
    Matches = 6,
    HasValue = 7,
    HasNoValue = 8,
};

struct Context;

// One candidate text of a line's field: its lower-case and its as-written form.
struct Candidate {
    std::string_view lower;
    std::string_view written;
};

// At most two candidates; views into the context they were built from.
struct Candidates {
    std::array<Candidate, 2> items{};
    std::size_t count = 0;

    void push(Candidate c) { items[count++] = c; }
    bool empty() const { return count == 0; }
    std::span<const Candidate> view() const { return {items.data(), count}; }
};

// One condition. The values of a line are alternatives: any one matching is enough.
struct Line {
    std::vector<std::string> values;
    bool case_sensitive = false;
    Field field = Field::App;
    Op op = Op::Is;

    Line() = default;
    Line(Field f, Op o, std::vector<std::string> vs) : values(std::move(vs)), field(f), op(o) {}
    static Line with_value(Field f, Op o, std::string value);
    static Line with_text(Field f, Op o, std::string_view value);

    // An operator that takes values whose values are all empty after trimming.
    bool is_blank() const;
    bool is_negative() const;  // non-blank is_not or not_contains
    bool is_positive() const;  // any other non-blank line

    Candidates candidates(const Context& ctx) const;
    bool matches(const Context& ctx) const;
    bool compare(Op operation, std::span<const Candidate> candidates) const;

    // Plain-language phrase; none for a blank line.
    std::optional<std::string> describe() const;

    // JSON object with `field`, `op`, `values` and `caseSensitive` only when true.
    static core::json::Value to_value(const Line& line);
    // JSON array of line objects.
    static core::json::Value to_value(std::span<const Line> lines);

    friend bool operator==(const Line&, const Line&) = default;
};

struct Matcher {
    std::vector<Line> lines;
    bool any = false;  // one positive line suffices, rather than all of them

    static Matcher all(std::vector<Line> lines) { return Matcher{std::move(lines), false}; }

    bool matches(const Context& ctx) const;
    std::string describe() const;

    friend bool operator==(const Matcher&, const Matcher&) = default;
};

// What a matcher looks at for one stretch of activity.
struct Context {
    std::optional<std::int64_t> instant;  // start of the stretch, Unix ms
    std::string exe_lower;
    std::string display_lower;
    std::vector<std::string> title_words;  // for the classifier; not read by matching
    std::string exe;                       // as captured, may end in ".exe"
    std::string display;                   // trimmed
    std::string title;                     // spaces collapsed
    std::string title_lower;
    std::optional<std::string> host;  // lower-cased
    std::uint8_t weekday = 0;
    std::uint8_t hour = 0;
};

// Start inclusive, end exclusive, Unix ms; either may be open.
struct Period {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;

    bool is_set() const { return start.has_value() || end.has_value(); }
    friend bool operator==(const Period&, const Period&) = default;
};

enum class RuleOrigin : std::uint8_t { User, Induced, Imported };

// A stored rule as loaded for matching.
struct Rule {
    Period period;
    std::string id;
    Matcher matcher;
    std::string project_id;
    std::optional<std::string> phase_id;
    std::uint64_t hits = 0;
    bool enabled = true;
    RuleOrigin origin = RuleOrigin::User;

    static bool is_active_on(const Period& period, std::optional<std::int64_t> instant);
};

struct RuleMatch {
    std::string project_id;
    std::optional<std::string> phase_id;
    std::string rule_id;
    std::string description;

    friend bool operator==(const RuleMatch&, const RuleMatch&) = default;
};

// The user's rules in filing (position) order. Built once and then classified against many
// stretches, so their values are normalised and their patterns looked up when it is built;
// the rules cannot change afterwards. Copies share the prepared form.
class RuleSet {
  public:
    RuleSet();
    explicit RuleSet(std::vector<Rule> rules);

    const std::vector<Rule>& rules() const;

    // The first enabled rule, active on the context's instant, whose matcher matches.
    std::optional<RuleMatch> classify(const Context& ctx) const;
    // The same over a plain list, with nothing prepared.
    static std::optional<RuleMatch> classify(std::span<const Rule> rules, const Context& ctx);

  private:
    struct Prepared;
    std::shared_ptr<const Prepared> prepared_;
};

// Joins the white-space-separated pieces of a text with single spaces.
std::string collapse_spaces(std::string_view text);

// A compiled `matches` pattern; shareable read-only between threads.
class Pattern {
  public:
    explicit Pattern(std::unique_ptr<re2::RE2> re);
    Pattern(Pattern&&) noexcept;
    Pattern& operator=(Pattern&&) noexcept;
    ~Pattern();

    // True when the pattern matches anywhere in the text.
    bool search(std::string_view text) const;

  private:
    std::unique_ptr<re2::RE2> re_;
};

// Process-wide map of compiled patterns, keyed by (pattern, sensitive). Emptied when it holds
// more than 512 entries; a pattern that fails to compile is remembered as unusable.
class PatternCache {
  public:
    static constexpr std::size_t kMaxEntries = 512;

    PatternCache();
    ~PatternCache();
    PatternCache(const PatternCache&) = delete;
    PatternCache& operator=(const PatternCache&) = delete;

    // The compiled pattern, or null when it cannot be compiled.
    std::shared_ptr<const Pattern> get(std::string_view pattern, bool case_sensitive);
    // The search runs outside the cache's lock; an unusable pattern matches nothing.
    bool search(std::string_view pattern, bool case_sensitive, std::string_view text);
    std::size_t size() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

namespace rules {

std::string_view field_name(Field field);
std::string_view op_name(Op op);
std::optional<Field> field_from_name(std::string_view name);
std::optional<Op> op_from_name(std::string_view name);

bool has_positive_line(std::span<const Line> lines);

// Cuts a trailing ".exe" compared with ASCII letters folded; the result views `text`.
std::string_view strip_exe(std::string_view text);

// Case-insensitive unless `case_sensitive`, Unicode-aware, unanchored, compiled size bounded.
core::Result<Pattern, Error> compile_pattern(std::string_view pattern, bool case_sensitive);

PatternCache& pattern_cache();

// Specificity: the sum over non-blank lines (see the weight table).
std::uint32_t line_weight(std::span<const Line> lines);

// What the induction order reads of a candidate rule.
struct InductionKey {
    std::span<const Line> lines;
    std::uint64_t count = 0;  // filings that support it
    std::string_view offer;   // the question put to the user
};

// Induction order: heavier lines, then more filings, then the smaller offer text.
bool by_specificity(const InductionKey& a, const InductionKey& b);
// The order rules won in before they had positions.
bool legacy_order(const Rule& a, const Rule& b);

}  // namespace rules

}  // namespace quorvel::intelligence
