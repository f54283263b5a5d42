/*
 * Checks how a single rule Line and a Matcher of lines evaluate against a Context, and that
 * RuleSet classification agrees with plain evaluation. It compares both the set built from rules
 * and the static classify over a span of rules. Fixed contexts are built once by the helpers below
 * and shared by a case table. A seeded random test then compares the two paths over hundreds of
 * generated rules and contexts. Period bounds and the first-match order of classify are covered in
 * their own tests.
 */
#include <random>

#include <gtest/gtest.h>

#include "quorvel/intelligence/stored.hpp"

#include "test_context.hpp"

using namespace quorvel::intelligence;
using quorvel::intelligence::testing::make_context;

namespace {

// Display and title carry extra spaces, a tab and an em dash, and the host is mixed case, so the
// cases exercise the trimming, collapsing and lower-casing done by make_context. Each helper
// returns a function-local static, so every case shares one Context built on first use.
const Context& browser() {
    static const Context c =
        make_context("chrome.exe", "  Google Chrome ", "Budget  2024\t— Sheets", "Docs.Google.com");
    return c;
}
const Context& spreadsheet() {
    // No host at all and an empty title.
    static const Context c = make_context("EXCEL.EXE", "Microsoft Excel", "", std::nullopt);
    return c;
}
const Context& bare() {
    // Empty exe and display, and a host that is present but empty, which differs from a missing
    // host.
    static const Context c = make_context("", "", "Q3 PLAN", std::string());
    return c;
}
const Context& display_only() {
    // No exe, only a display name, and a title whose first word is upper-case non-ASCII.
    static const Context c = make_context("", "Notes", "ÉTÉ Report");
    return c;
}

const Context& dot_exe() {
    // An exe named exactly ".exe", whose name with the suffix cut is empty.
    static const Context c = make_context(".exe", "", "");
    return c;
}

// Returns a copy with case_sensitive set, so a table entry can stay a single expression.
Line sensitive(Line l) {
    l.case_sensitive = true;
    return l;
}

// ctx names one of the context helpers above; expected is the result of Line::matches alone,
// before any matcher logic.
struct Case {
    const char* name;
    Line line;
    const Context& (*ctx)();
    bool expected;
};

}  // namespace

TEST(RulesLineMatches, Table) {
    using F = Field;
    const Case cases[] = {
        // Sites: the domain and its subdomains, never a bare suffix; always case-insensitive.
        {"site domain matches subdomain", Line::with_text(F::Site, Op::Is, "google.com"), browser,
         true},
        {"site exact host", Line::with_text(F::Site, Op::Is, "docs.google.com"), browser, true},
        {"site suffix without point", Line::with_text(F::Site, Op::Is, "ogle.com"), browser, false},
        {"site longer than host", Line::with_text(F::Site, Op::Is, "x.docs.google.com"), browser,
         false},
        {"site capitals, sensitive flag ignored",
         sensitive(Line::with_text(F::Site, Op::Is, "GOOGLE.COM")), browser, true},
        {"site value trimmed", Line::with_text(F::Site, Op::Is, "  google.com "), browser, true},
        {"site without host", Line::with_text(F::Site, Op::Is, "google.com"), spreadsheet, false},
        {"site is_not without host", Line::with_text(F::Site, Op::IsNot, "google.com"), spreadsheet,
         true},
        {"site empty host", Line::with_text(F::Site, Op::Is, "google.com"), bare, false},
        {"site has_value on empty host", Line(F::Site, Op::HasValue, {}), bare, false},
        {"site has_no_value on empty host", Line(F::Site, Op::HasNoValue, {}), bare, true},
        // Apps: ".exe" in any case on either side; display names too.
        {"app bare name", Line::with_text(F::App, Op::Is, "chrome"), browser, true},
        {"app with .exe", Line::with_text(F::App, Op::Is, "chrome.exe"), browser, true},
        {"app value capitals", Line::with_text(F::App, Op::Is, "CHROME.EXE"), browser, true},
        {"app exe capitals", Line::with_text(F::App, Op::Is, "Excel.Exe"), spreadsheet, true},
        {"app display name", Line::with_text(F::App, Op::Is, "google chrome"), browser, true},
        {"app sensitive differs in case", sensitive(Line::with_text(F::App, Op::Is, "Chrome")),
         browser, false},
        {"app sensitive display exact", sensitive(Line::with_text(F::App, Op::Is, "Google Chrome")),
         browser, true},
        {"app sensitive exe exact", sensitive(Line::with_text(F::App, Op::Is, "EXCEL.exe")),
         spreadsheet, true},
        {"app ends_with .exe value", Line::with_text(F::App, Op::EndsWith, "cel.exe"), spreadsheet,
         true},
        {"app contains", Line::with_text(F::App, Op::Contains, "soft ex"), spreadsheet, true},
        {"app starts_with", Line::with_text(F::App, Op::StartsWith, "micro"), spreadsheet, true},
        {"app second value", Line(F::App, Op::Is, {"word", "excel"}), spreadsheet, true},
        {"app has_value with display only", Line(F::App, Op::HasValue, {}), display_only, true},
        {"app has_value with nothing", Line(F::App, Op::HasValue, {}), bare, false},
        {"app is_not with nothing", Line::with_text(F::App, Op::IsNot, "x"), bare, true},
        // ".exe" alone is also tried as the empty text, which every name contains.
        {"app contains bare .exe", Line::with_text(F::App, Op::Contains, ".EXE"), spreadsheet,
         true},
        {"app is bare .exe", Line::with_text(F::App, Op::Is, ".exe"), spreadsheet, false},
        {"app is .exe on an exe named .exe", Line::with_text(F::App, Op::Is, ".exe"), dot_exe,
         true},
        {"app pattern on the bare exe", Line::with_text(F::App, Op::Matches, "^excel$"),
         spreadsheet, true},
        // Titles: values collapsed, case folded unless sensitive, full Unicode lower-casing.
        {"title contains collapsed value",
         Line::with_text(F::Title, Op::Contains, "  BUDGET   2024 "), browser, true},
        {"title contains tabs and line ends", Line::with_text(F::Title, Op::Is, "\tQ3\r\n PLAN\v"),
         bare, true},
        {"title sensitive value collapsed",
         sensitive(Line::with_text(F::Title, Op::Is, " Q3  PLAN ")), bare, true},
        {"title no-break space inside value", Line::with_text(F::Title, Op::Is, "q3\u00a0plan"),
         bare, true},
        {"title contains sensitive wrong case",
         sensitive(Line::with_text(F::Title, Op::Contains, "budget")), browser, false},
        {"title contains sensitive right case",
         sensitive(Line::with_text(F::Title, Op::Contains, "Budget 2024")), browser, true},
        {"title unicode lower", Line::with_text(F::Title, Op::StartsWith, "été"), display_only,
         true},
        {"title unicode upper value", Line::with_text(F::Title, Op::Is, "ÉTÉ REPORT"), display_only,
         true},
        {"title spaces only under is", Line::with_text(F::Title, Op::Is, "   "), browser, false},
        {"title spaces only under contains", Line::with_text(F::Title, Op::Contains, " \t "),
         browser, false},
        {"title spaces value skipped, next tried", Line(F::Title, Op::Contains, {"  ", "sheets"}),
         browser, true},
        {"title is whole title", Line::with_text(F::Title, Op::Is, "q3 plan"), bare, true},
        {"title ends_with", Line::with_text(F::Title, Op::EndsWith, "— sheets"), browser, true},
        {"title has_no_value on empty", Line(F::Title, Op::HasNoValue, {}), spreadsheet, true},
        {"title has_value on empty", Line(F::Title, Op::HasValue, {}), spreadsheet, false},
        {"title not_contains on empty", Line::with_text(F::Title, Op::NotContains, "x"),
         spreadsheet, true},
        {"title not_contains present", Line::with_text(F::Title, Op::NotContains, "plan"), bare,
         false},
        {"title is_not other", Line::with_text(F::Title, Op::IsNot, "q3"), bare, true},
        // Patterns: as written, unanchored, case-insensitive unless sensitive.
        {"pattern lower on capitals", Line::with_text(F::Title, Op::Matches, "q\\d plan"), bare,
         true},
        {"pattern sensitive on capitals", sensitive(Line::with_text(F::Title, Op::Matches, "q3")),
         bare, false},
        {"pattern anchored", Line::with_text(F::Title, Op::Matches, "^plan"), bare, false},
        {"pattern unicode class", Line::with_text(F::Title, Op::Matches, "^\\p{Lu}T\\p{L} "),
         display_only, true},
        {"pattern not trimmed", Line::with_text(F::Title, Op::Matches, " q3"), bare, false},
        {"pattern syntax error", Line::with_text(F::Title, Op::Matches, "(q3"), bare, false},
        {"pattern against display", Line::with_text(F::App, Op::Matches, "^Google"), browser, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.line.matches(c.ctx()), c.expected) << c.name;
        // The prepared rule set must agree with the plain evaluation, line by line.
        Rule r;
        r.id = c.name;
        // The line is wrapped in an all-of matcher so classification can be compared with the bare
        // line. A rule can only classify when the line is positive and holds, since a matcher with
        // no positive line never matches.
        r.matcher = Matcher::all({c.line});
        bool positive = c.line.is_positive();
        EXPECT_EQ(RuleSet({r}).classify(c.ctx()).has_value(), positive && c.expected) << c.name;
        EXPECT_EQ(RuleSet::classify({&r, 1}, c.ctx()).has_value(), positive && c.expected)
            << c.name;
        // For a negative or blank line, HasValue and HasNoValue on the same field are added, one
        // of which holds on any context, and the matcher is switched to any-of. The positive
        // requirement is then always met, and only the line under test can change the outcome.
        if (!positive) {
            // Beside lines of which one always holds, a negative line decides and a blank one is
            // ignored.
            r.matcher.lines.push_back(Line(c.line.field, Op::HasValue, {}));
            r.matcher.lines.push_back(Line(c.line.field, Op::HasNoValue, {}));
            r.matcher.any = true;
            // A blank line drops out, so the result is true; otherwise the negative line must
            // itself hold.
            bool expected = c.line.is_blank() || c.expected;
            EXPECT_EQ(RuleSet({r}).classify(c.ctx()).has_value(), expected) << c.name;
            EXPECT_EQ(RuleSet::classify({&r, 1}, c.ctx()).has_value(), expected) << c.name;
        }
    }
}

// Lines whose values are all missing or whitespace, including the ideographic space, are blank.
// HasValue and HasNoValue take no values and are never blank. A line only counts as negative when
// it is not blank.
TEST(RulesLineClasses, BlankPositiveNegative) {
    EXPECT_TRUE(Line(Field::Title, Op::Contains, {}).is_blank());
    EXPECT_TRUE(Line(Field::Title, Op::Matches, {" ", "\u3000"}).is_blank());
    EXPECT_FALSE(Line(Field::Title, Op::HasValue, {}).is_blank());
    EXPECT_FALSE(Line(Field::Title, Op::HasNoValue, {" "}).is_blank());
    EXPECT_TRUE(Line::with_text(Field::App, Op::IsNot, "x").is_negative());
    EXPECT_FALSE(Line(Field::App, Op::IsNot, {" "}).is_negative());
    EXPECT_FALSE(rules::has_positive_line(std::vector<Line>{
        Line(Field::App, Op::Is, {"  "}), Line::with_text(Field::Title, Op::NotContains, "x")}));
    EXPECT_TRUE(rules::has_positive_line(std::vector<Line>{Line(Field::Site, Op::HasValue, {})}));
}

// Only a trailing ".exe" with its point is cut, in any case. "exe" without the point, or ".exe"
// inside the name, is left alone.
TEST(RulesStripExe, CutsOnlyATrailingExeInAnyCase) {
    EXPECT_EQ(rules::strip_exe("code.exe"), "code");
    EXPECT_EQ(rules::strip_exe("CODE.ExE"), "CODE");
    EXPECT_EQ(rules::strip_exe(".exe"), "");
    EXPECT_EQ(rules::strip_exe("exe"), "exe");
    EXPECT_EQ(rules::strip_exe("code.exe.bak"), "code.exe.bak");
    EXPECT_EQ(rules::strip_exe("codexexe"), "codexexe");
    // Any run of Unicode whitespace becomes one ASCII space, and leading and trailing runs are
    // dropped.
    EXPECT_EQ(collapse_spaces("\u00a0 a \t b\u2003\n"), "a b");
}

TEST(RulesMatcherMatches, NeedsAPositiveLineAndEveryNegativeOne) {
    const Context& c = browser();
    // An empty matcher, a matcher whose only line is blank, and one with only negative lines never
    // match, even when every negative line holds.
    EXPECT_FALSE(Matcher{}.matches(c));
    EXPECT_FALSE(Matcher::all({Line(Field::App, Op::Is, {" "})}).matches(c));
    EXPECT_FALSE(Matcher::all({Line::with_text(Field::App, Op::IsNot, "excel"),
                               Line::with_text(Field::Title, Op::NotContains, "zzz")})
                     .matches(c));

    auto app = Line::with_text(Field::App, Op::Is, "chrome");
    auto other_site = Line::with_text(Field::Site, Op::Is, "github.com");
    // All-of needs every positive line to hold; any-of needs one, so the same two lines fail in
    // the first form and pass in the second.
    EXPECT_FALSE(Matcher::all({app, other_site}).matches(c));
    EXPECT_TRUE((Matcher{{app, other_site}, true}).matches(c));
    EXPECT_FALSE((Matcher{{other_site}, true}).matches(c));

    // A failing negative line vetoes either way; a blank one is ignored.
    auto veto = Line::with_text(Field::Title, Op::NotContains, "budget");
    EXPECT_FALSE(Matcher::all({app, veto}).matches(c));
    EXPECT_FALSE((Matcher{{other_site, app, veto}, true}).matches(c));
    EXPECT_TRUE(Matcher::all({app, Line(Field::Title, Op::NotContains, {""}),
                              Line(Field::Site, Op::Is, {"  "})})
                    .matches(c));

    // A broken pattern does not stop the other lines.
    auto broken = Line::with_text(Field::Title, Op::Matches, "([");
    // A pattern that fails to compile makes its line false rather than raising, so any-of still
    // matches through the app line while all-of fails.
    EXPECT_TRUE((Matcher{{broken, app}, true}).matches(c));
    EXPECT_FALSE(Matcher::all({broken, app}).matches(c));
}

// A default Period is open on both sides and holds with or without an instant. A bounded one never
// holds when the instant is missing. The start is inclusive and the end exclusive, so with
// 1000–2000 the instants 1000 and 1999 hold but 2000 does not.
TEST(RulesPeriod, StartInclusiveEndExclusive) {
    const Period open{};
    const Period both{1000, 2000};
    EXPECT_TRUE(Rule::is_active_on(open, std::nullopt));
    EXPECT_TRUE(Rule::is_active_on(open, 5));
    EXPECT_FALSE(Rule::is_active_on(both, std::nullopt));
    EXPECT_FALSE(Rule::is_active_on(Period{1000, std::nullopt}, std::nullopt));
    EXPECT_FALSE(Rule::is_active_on(both, 999));
    EXPECT_TRUE(Rule::is_active_on(both, 1000));
    EXPECT_TRUE(Rule::is_active_on(both, 1999));
    EXPECT_FALSE(Rule::is_active_on(both, 2000));
    EXPECT_TRUE(Rule::is_active_on(Period{std::nullopt, 2000}, -5));
    // Millisecond instants beyond 32 bits must compare correctly.
    EXPECT_TRUE(Rule::is_active_on(Period{1000, std::nullopt}, 1'000'000'000'000));
}

TEST(RulesClassify, FirstEnabledActiveMatchingRuleWins) {
    auto rule = [](std::string id, Matcher m, bool enabled = true, Period p = {}) {
        Rule r;
        r.id = id;
        r.project_id = "p-" + id;
        r.phase_id = id == "b" ? std::optional<std::string>("stage") : std::nullopt;
        r.matcher = std::move(m);
        r.enabled = enabled;
        r.period = p;
        return r;
    };
    auto chrome = Matcher::all({Line::with_text(Field::App, Op::Is, "chrome"),
                                Line::with_text(Field::Site, Op::Is, "google.com")});
    auto title = Matcher::all({Line::with_text(Field::Title, Op::Contains, "budget")});
    auto none = Matcher::all({Line::with_text(Field::App, Op::Is, "excel")});
    // t is the browser context's instant, so Period{0, t} ends exactly there and the "expired"
    // rule is inactive, since the end is exclusive.
    const std::int64_t t = *browser().instant;

    std::vector<Rule> list = {rule("off", chrome, false),
                              rule("expired", chrome, true, Period{0, t}), rule("miss", none),
                              rule("b", chrome), rule("c", title)};
    // Rules are tried in order: "off" is disabled, "expired" is out of period and "miss" does not
    // match, so "b" wins. Its match carries the project, the phase, the rule id and a readable
    // reason.
    const RuleMatch first{"p-b", "stage", "b", "you were in chrome on google.com"};
    EXPECT_EQ(RuleSet(list).classify(browser()), first);
    EXPECT_EQ(RuleSet::classify(list, browser()), first);

    // Index 3 is "b"; without it, "c" wins through its title line and has no phase.
    list.erase(list.begin() + 3);
    const RuleSet later(list);
    ASSERT_TRUE(later.classify(browser()).has_value());
    EXPECT_EQ(later.classify(browser())->rule_id, "c");
    EXPECT_EQ(later.classify(browser())->phase_id, std::nullopt);
    // rules() keeps every rule given, including disabled and non-matching ones.
    EXPECT_EQ(later.rules().size(), 4u);

    Context no_instant = browser();
    no_instant.instant.reset();
    std::vector<Rule> dated = {rule("d", chrome, true, Period{0, std::nullopt})};
    // Without an instant a rule with a start bound is skipped, but an undated rule after it still
    // classifies.
    EXPECT_FALSE(RuleSet::classify(dated, no_instant).has_value());
    dated.push_back(rule("e", title));
    EXPECT_EQ(RuleSet::classify(dated, no_instant)->rule_id, "e");
    EXPECT_FALSE(RuleSet::classify({}, browser()).has_value());
    EXPECT_FALSE(RuleSet().classify(browser()).has_value());
}

TEST(RulesClassify, PreparedSetAgreesWithPlainEvaluation) {
    // Small alphabets make hits common: spaces, capitals, ".exe", a point and non-ASCII text.
    const std::vector<std::string> pieces = {"a", "B", "ab", " ",  "  ", ".exe", ".EXE", "Ä",
                                             "ä", ".", "c",  "ba", "\t", "é",    "x.",   ""};
    // The fixed seed makes the generated rules and contexts the same on every run, so a failure
    // can be reproduced.
    std::mt19937 rng(42);
    // Returns a uniform index in [0, n-1]; n must be at least 1.
    auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    // Joins between zero and max_pieces random pieces, and the pieces include the empty string, so
    // empty and all-space values are common.
    auto text = [&](std::size_t max_pieces) {
        std::string s;
        for (std::size_t i = pick(max_pieces + 1); i > 0; --i)
            s += pieces[pick(pieces.size())];
        return s;
    };
    std::vector<Rule> rules;
    for (int i = 0; i < 400; ++i) {
        Rule r;
        r.id = std::to_string(i);
        std::size_t line_count = 1 + pick(3);
        for (std::size_t l = 0; l < line_count; ++l) {
            std::vector<std::string> values;
            for (std::size_t v = pick(3); v > 0; --v)
                values.push_back(text(3));
            // The random index is cast straight to Op and to Field, drawing operators and fields
            // by their enumerator values.
            auto op = static_cast<Op>(pick(9));
            if (op == Op::Matches) {
                // Half the pattern values get a leading '^', to mix anchored and unanchored
                // patterns.
                for (auto& v : values)
                    v = (pick(2) ? "^" : "") + v;
            }
            Line line(static_cast<Field>(pick(3)), op, std::move(values));
            line.case_sensitive = pick(2) == 0;
            r.matcher.lines.push_back(std::move(line));
        }
        r.matcher.any = pick(2) == 0;
        rules.push_back(std::move(r));
    }
    int matched = 0;
    for (int i = 0; i < 300; ++i) {
        std::optional<std::string> host;
        // One context in three has no host; the others get a random and possibly empty one.
        if (pick(3) != 0) host = text(4);
        Context c = make_context(text(3), text(3), text(5), host);
        for (const auto& rule : rules) {
            auto plain = RuleSet::classify({&rule, 1}, c);
            // A mismatch prints the matcher as JSON and the context fields joined by '|' so the
            // case can be rebuilt by hand.
            EXPECT_EQ(RuleSet({rule}).classify(c), plain)
                << "rule " << rule.id << ": " << Stored::to_json(rule.matcher).value() << " on "
                << c.exe << "|" << c.display << "|" << c.title << "|" << c.host.value_or("-");
            EXPECT_EQ(plain.has_value(), rule.matcher.matches(c));
            matched += plain.has_value();
        }
    }
    EXPECT_GT(matched, 1000) << matched;  // the comparison means something only when rules do match
}
