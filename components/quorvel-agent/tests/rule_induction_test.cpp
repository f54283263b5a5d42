// The search for rules to offer, over rows without a store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvel/agent/rules/rule_induction.hpp"
#include "quorvel/intelligence/stored.hpp"

namespace quorvel::agent {
namespace {

using intelligence::Field;
using intelligence::Line;
using intelligence::Matcher;
using intelligence::Op;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fixed "now" in epoch milliseconds, shared by the example builder and every offers call so ages
// are exact. kDay is 24 × 60 × 60 × 1000 ms.
constexpr std::int64_t kNow = 1'740'988'800'000;
constexpr std::int64_t kDay = 86'400'000;

// `count` filings of one window to one project, the newest `age` before now.
struct Filings {
    // The defaults give five filings of one program to one project, newest at kNow. Five is the
    // smallest count the table below shows being offered.
    int count = 5;
    std::string exe = "excel.exe";
    std::string project = "p-alpha";
    std::int64_t age = 0;
    std::string title;
    std::optional<std::string> host;
};

// Expands each Filings group into count rows. Ids join the project and the running total, so they
// stay unique across groups.
std::vector<db::ExampleRow> examples(const std::vector<Filings>& all) {
    std::vector<db::ExampleRow> out;
    for (const auto& f : all) {
        for (int i = 0; i < f.count; ++i) {
            db::ExampleRow row;
            row.id = f.project + std::to_string(out.size());
            row.exe_name = f.exe;
            row.window_title = f.title;
            row.host = f.host;
            row.project_id = f.project;
            // Each further row is 1000 ms older, so the newest of a group is exactly age before
            // kNow. Five rows at age 0 span kNow down to kNow − 4000.
            row.at = kNow - f.age - i * 1000;
            out.push_back(std::move(row));
        }
    }
    return out;
}

// A matcher of one app-is line, the shape an offer takes for a program alone.
Matcher program(const std::string& exe) {
    return Matcher::all({Line::with_text(Field::App, Op::Is, exe)});
}

intelligence::Rule rule(Matcher matcher, std::string project, bool enabled) {
    intelligence::Rule r;
    r.id = "r-" + project;
    r.matcher = std::move(matcher);
    r.project_id = std::move(project);
    r.enabled = enabled;
    return r;
}

// A declined row keeps the matcher as its Stored JSON text, so it can match an offer's matcher by
// that text.
db::DeclinedInductionRow declined(const Matcher& matcher, std::string project) {
    return {intelligence::Stored::to_json(matcher).value(), std::move(project)};
}

std::string offered(const char* exe, const char* project, int count) {
    return std::string("You have filed everything in ") + exe + " to " + project + " " +
           std::to_string(count) + " times. Always do that?";
}

// Shows each offer as its reason plus its support count in brackets, so one list checks both.
std::vector<std::string> reasons(const std::vector<induction::Induction>& offers) {
    std::vector<std::string> out;
    for (const auto& o : offers)
        out.push_back(o.reason + " [" + std::to_string(o.support) + "]");
    return out;
}

// The table fixes each threshold. At least five filings are needed, and the newest may be 14 ×
// kDay old but not 1 ms more. The share is taken in single precision and must reach 0.95: 19/20
// passes, 18/19 ≈ 0.947 fails. Only an enabled rule for the same lines and project hides an offer.
// A decline hides it only for its own project, and an unparsable declined row hides nothing.
TEST(RuleInduction, OffersWhatEnoughRecentFilingsAgreeOn) {
    struct Case {
        const char* what;
        std::vector<Filings> filings;
        std::vector<intelligence::Rule> rules;
        std::vector<db::DeclinedInductionRow> declined;
        std::vector<std::string> offers;
    };
    const std::string alpha5 = offered("excel.exe", "Alpha", 5) + " [5]";
    const Case cases[] = {
        {"five filings, the newest 14 days old to the millisecond",
         {{.age = 14 * kDay}},
         {},
         {},
         {alpha5}},
        {"five filings, a millisecond older", {{.age = 14 * kDay + 1}}, {}, {}, {}},
        {"four filings", {{.count = 4}}, {}, {}, {}},
        // 19/20 is 0.95 in single precision: just enough.
        {"19 of 20",
         {{.count = 19}, {.count = 1, .project = "p-beta"}},
         {},
         {},
         {offered("excel.exe", "Alpha", 19) + " [19]"}},
        {"18 of 19", {{.count = 18}, {.count = 1, .project = "p-beta"}}, {}, {}, {}},
        {"an enabled rule of the same lines and project hides it",
         {{}},
         {rule(program("excel.exe"), "p-alpha", true)},
         {},
         {}},
        {"a disabled one, or one for another project, does not",
         {{}},
         {rule(program("excel.exe"), "p-alpha", false), rule(program("excel.exe"), "p-beta", true)},
         {},
         {alpha5}},
        {"declined for the project it goes; for another, or unreadable, it stays",
         {{}, {.exe = "word.exe"}},
         {},
         {declined(program("excel.exe"), "p-alpha"),
          declined(program("word.exe"), "p-beta"),
          {"{not json", "p-alpha"}},
         {offered("word.exe", "Alpha", 5) + " [5]"}},
        {"a project no longer active keeps its id",
         {{.project = "p-gone"}},
         {},
         {},
         {offered("excel.exe", "p-gone", 5) + " [5]"}},
        {"every mention of the id is replaced by the name",
         {{.exe = "p-alpha.exe"}},
         {},
         {},
         {offered("Alpha.exe", "Alpha", 5) + " [5]"}},
    };
    for (const auto& c : cases) {
        induction::InductionRows rows;
        // Only p-alpha is active, named "Alpha". p-beta and p-gone have no name, so their ids stay
        // in the text. The name replaces every occurrence of the id, including inside the program
        // name.
        rows.active = {{"p-alpha", std::nullopt, "Alpha", 0, 1, std::nullopt}};
        rows.examples = examples(c.filings);
        rows.rules = c.rules;
        rows.declined = c.declined;
        EXPECT_EQ(reasons(induction::offers(rows, kNow)), c.offers) << c.what;
    }
}

// One example kind can give several offers. The expected list fixes the order: the two-line offers
// (program on site, program with a title word) come first, then the site alone, then program-only
// offers with the larger count, 7, ahead of 6. No project is active, so the id appears in the
// text. The title word is lower-cased.
TEST(RuleInduction, HeavierLinesFirstThenMoreFilingsThenTheText) {
    induction::InductionRows rows;
    rows.examples = examples({{.count = 6, .exe = "chrome.exe", .title = "Budget", .host = "a.com"},
                              {.count = 7, .exe = "word.exe"}});
    const auto offers = induction::offers(rows, kNow);
    EXPECT_THAT(
        reasons(offers),
        ElementsAre("You have filed chrome.exe on a.com to p-alpha 6 times. Always do that? [6]",
                    "You have filed chrome.exe windows mentioning \"budget\" to p-alpha 6 times. "
                    "Always do that? [6]",
                    "You have filed anything on a.com to p-alpha 6 times. Always do that? [6]",
                    offered("word.exe", "p-alpha", 7) + " [7]",
                    offered("chrome.exe", "p-alpha", 6) + " [6]"));
    // The program on the site: both lines needed, none case-sensitive.
    EXPECT_EQ(offers[0].matcher, Matcher::all({Line::with_text(Field::App, Op::Is, "chrome.exe"),
                                               Line::with_text(Field::Site, Op::Is, "a.com")}));
    EXPECT_EQ(offers[0].project_id, "p-alpha");
    // All six chrome.exe filings went to p-alpha, so the share is exactly 1. An empty
    // InductionRows gives no offers at all.
    EXPECT_FLOAT_EQ(offers[0].share, 1.0f);
    EXPECT_THAT(induction::offers(induction::InductionRows{}, kNow), IsEmpty());
}

}  // namespace
}  // namespace quorvel::agent
