/*
 * Table tests for the rules module: the totals from line_weight, the English phrases from
 * Line::describe and Matcher::describe, and the two sort orders by_specificity and legacy_order.
 * Each row pairs an input with its exact expected result, and failures print the input or the
 * expected text so the broken row can be found.
 */
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/intelligence/rules.hpp"

using namespace quorvel::intelligence;

namespace {

// Builds a line with the given values and leaves case sensitivity at the constructor's default.
Line line(Field f, Op o, std::vector<std::string> values) {
    return Line(f, o, std::move(values));
}

}  // namespace

// A failing row is printed as JSON through Line::to_value, since Line has no printer of its own
// here.
TEST(RulesLineWeight, Table) {
    using F = Field;
    struct Case {
        std::vector<Line> lines;
        std::uint32_t weight;
    };
    // One-value Site and Title lines weigh 2 and a three-value Contains line weighs 1, while a
    // line whose values are all blank, or that has none, adds nothing, so the seventh row totals
    // 0.
    const Case cases[] = {
        {{}, 0},
        {{line(F::Site, Op::Is, {"example.com"})}, 2},
        {{line(F::Title, Op::Contains, {"budget"})}, 2},
        {{line(F::Title, Op::Contains, {"a", "b", "c"})}, 1},
        {{line(F::App, Op::Is, {"excel"}), line(F::Title, Op::NotContains, {"x", "y"})}, 3},
        {{line(F::App, Op::IsNot, {"a", " ", "b"})}, 3},  // blank values of a live line count
        {{line(F::Title, Op::Contains, {" "}), line(F::App, Op::NotContains, {})}, 0},
        {{line(F::Site, Op::HasValue, {}), line(F::Title, Op::HasNoValue, {})}, 3},
        {{line(F::App, Op::Matches, {"a", "b"})}, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rules::line_weight(c.lines), c.weight) << Line::to_value(c.lines).dump();
    }
}

TEST(RulesDescribe, LinePhrases) {
    using F = Field;
    struct Case {
        Line line;
        const char* text;
    };
    // The rows show Chrome.EXE shown as Chrome, Site Is trimming " a.com " and skipping "" before
    // joining with commas and a final "or", Matches keeping the pattern as written, and HasValue
    // ignoring its values.
    const Case cases[] = {
        {line(F::App, Op::Is, {"Chrome.EXE"}), "you were in Chrome"},
        {line(F::App, Op::Matches, {"chrome\\.exe"}),
         "the app's name matches the pattern chrome\\.exe"},
        {line(F::App, Op::Matches, {"x.exe"}), "the app's name matches the pattern x.exe"},
        {line(F::Site, Op::Is, {" a.com ", "", "b.com", "c.com"}), "on a.com, b.com or c.com"},
        {line(F::Title, Op::Is, {"Q3"}), "the title is Q3"},
        {line(F::App, Op::IsNot, {"Slack", "Teams"}), "you were not in Slack or Teams"},
        {line(F::Site, Op::IsNot, {"x.com"}), "not on x.com"},
        {line(F::Title, Op::IsNot, {"Inbox"}), "the title is not Inbox"},
        {line(F::App, Op::Contains, {"code"}), "the app's name has code in it"},
        {line(F::Site, Op::Contains, {"git"}), "the website's name has git in it"},
        {line(F::Title, Op::Contains, {"budget", "forecast", "plan"}),
         "the title mentions budget, forecast or plan"},
        {line(F::Site, Op::NotContains, {"ads"}), "the website's name does not have ads in it"},
        {line(F::Title, Op::NotContains, {"Y"}), "the title does not mention Y"},
        {line(F::Title, Op::StartsWith, {"RE:"}), "the title starts with RE:"},
        {line(F::Site, Op::EndsWith, {".gov"}), "the website's name ends with .gov"},
        {line(F::App, Op::HasValue, {}), "there is an app"},
        {line(F::Site, Op::HasValue, {}), "there is a website"},
        {line(F::Title, Op::HasValue, {"ignored"}), "there is a title"},
        {line(F::App, Op::HasNoValue, {}), "there is no app"},
        {line(F::Site, Op::HasNoValue, {}), "there is no website"},
        {line(F::Title, Op::HasNoValue, {}), "there is no title"},
    };
    for (const auto& c : cases) {
        auto text = c.line.describe();
        ASSERT_TRUE(text.has_value()) << c.text;
        EXPECT_EQ(*text, c.text);
    }
    // A line whose values are all blank or missing has no phrase, so describe returns an empty
    // optional instead of text.
    EXPECT_FALSE(line(F::Title, Op::Contains, {"  "}).describe().has_value());
    EXPECT_FALSE(line(F::App, Op::Is, {}).describe().has_value());
}

TEST(RulesDescribe, MatcherTexts) {
    using F = Field;
    auto chrome = line(F::App, Op::Is, {"Chrome"});
    auto site = line(F::Site, Op::Is, {"example.com"});
    auto title = line(F::Title, Op::Contains, {"budget"});
    auto blank = line(F::Title, Op::Contains, {" "});
    auto no_y = line(F::Title, Op::NotContains, {"Y"});
    struct Case {
        Matcher m;
        const char* text;
    };
    // In all mode an App phrase directly followed by a Site phrase is joined with a space and
    // other pairs with "and"; the any flag joins them with "or". Negative lines move after the
    // positive ones with ", and", lines without a phrase are dropped, and with no positive phrase
    // the text falls back to "a rule you set up".
    const Case cases[] = {
        {Matcher::all({chrome, site}), "you were in Chrome on example.com"},
        {Matcher{{chrome, site}, true}, "you were in Chrome or on example.com"},
        {Matcher::all({site, chrome}), "on example.com and you were in Chrome"},
        {Matcher::all({chrome, blank, site}), "you were in Chrome on example.com"},
        {Matcher::all({chrome, title, site}),
         "you were in Chrome and the title mentions budget and on example.com"},
        {Matcher::all({no_y, chrome}), "you were in Chrome, and the title does not mention Y"},
        {Matcher{{chrome, no_y, title, line(F::Site, Op::IsNot, {"x.com"})}, true},
         "you were in Chrome or the title mentions budget, and the title does not mention Y, "
         "and not on x.com"},
        {Matcher::all({no_y, blank}), "a rule you set up"},
        {Matcher{}, "a rule you set up"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.m.describe(), c.text);
}

// Checks the order of keys: more lines come first whatever the second member, then a larger second
// member comes first, then the third member in ascending byte order, so "ab" precedes "abc" and
// "B" precedes "a". Equal keys compare false, as a strict ordering requires.
TEST(RulesOrder, InductionBySpecificity) {
    using F = Field;
    std::vector<Line> app_site = {line(F::App, Op::Is, {"a"}), line(F::Site, Op::Is, {"b.com"})};
    std::vector<Line> app = {line(F::App, Op::Is, {"a"})};
    using K = rules::InductionKey;
    EXPECT_TRUE(rules::by_specificity(K{app_site, 1, "z"}, K{app, 500, "a"}));
    EXPECT_FALSE(rules::by_specificity(K{app, 500, "a"}, K{app_site, 1, "z"}));
    EXPECT_TRUE(rules::by_specificity(K{app, 5, "z"}, K{app, 4, "a"}));
    EXPECT_TRUE(rules::by_specificity(K{app, 5, "ab"}, K{app, 5, "abc"}));
    EXPECT_TRUE(rules::by_specificity(K{app, 5, "B"}, K{app, 5, "a"}));
    EXPECT_FALSE(rules::by_specificity(K{app, 5, "x"}, K{app, 5, "x"}));
    // Byte order: a character above U+007F sorts after every ASCII one.
    EXPECT_TRUE(rules::by_specificity(K{app, 5, "z"}, K{app, 5, "\u00e9"}));
}

TEST(RulesOrder, LegacyOrderIsStableAndByteWise) {
    auto rule = [](std::string id, std::vector<Line> lines, std::uint64_t hits, Period p = {}) {
        Rule r;
        r.id = std::move(id);
        r.matcher = Matcher::all(std::move(lines));
        r.hits = hits;
        r.period = p;
        return r;
    };
    std::vector<Line> app = {line(Field::App, Op::Is, {"a"})};
    std::vector<Line> site = {line(Field::Site, Op::Is, {"a.com"})};
    // The expected order puts r3, the only Site rule, first despite zero hits, and r2, the one
    // with a period, ahead of r1 despite fewer hits. The three 7-hit rules come out as r4, r5, r6
    // although r5 was given first, so ids break the tie byte by byte.
    std::vector<Rule> rs = {
        rule("r1", app, 100), rule("r2", app, 1, Period{std::nullopt, 5}),
        rule("r3", site, 0),  rule("r5", app, 7),
        rule("r4", app, 7),   rule("r6", app, 7),
    };
    std::stable_sort(rs.begin(), rs.end(), rules::legacy_order);
    std::vector<std::string> ids;
    for (const auto& r : rs)
        ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"r3", "r2", "r1", "r4", "r5", "r6"}));
}
