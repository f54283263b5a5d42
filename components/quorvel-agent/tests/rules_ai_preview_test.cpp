// The preview of a pasted reply over a made-up morning, without a store.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvel/agent/capture/classify.hpp"
#include "quorvel/agent/rules/rules_ai_preview.hpp"

namespace quorvel::agent {
namespace {

namespace ai = rules_ai;
using intelligence::Field;
using intelligence::Line;
using intelligence::Matcher;
using intelligence::Op;

constexpr std::int64_t kNine = 1'740'988'800'000;  // Mon 3 Mar 2025, 09:00 in Berlin
constexpr std::int64_t kHour = 3'600'000;
// Three blocks of 1,200,000 ms make 3,600,000 ms, one hour, which is what every preview below must
// report as today_ms.
constexpr std::int64_t kBlockMs = 1'200'000;  // 20 minutes each

// Code at nine, Chrome on github.com at ten, Outlook at eleven: an hour in all.
std::vector<ai::TodayBlock> morning() {
    // Each block pairs the features classified from its start, exe, app, title and optional host
    // with the same 20-minute length, so counts turn into milliseconds by one multiplication; only
    // the Chrome block has a host, so only it can satisfy a Site line.
    auto block = [](std::int64_t at, const char* exe, const char* app, const char* title,
                    std::optional<std::string> host) {
        return ai::TodayBlock{classify::features(at, exe, app, title, host), kBlockMs};
    };
    return {block(kNine, "code.exe", "Code", "main.cpp - quorvel", std::nullopt),
            block(kNine + kHour, "chrome.exe", "Chrome", "Pull requests", "github.com"),
            block(kNine + 2 * kHour, "outlook.exe", "Outlook", "Inbox", std::nullopt)};
}

// A single Is line on the App field; the cases rely on "code" matching the block whose app is
// "Code", so the comparison here is not case-sensitive.
Matcher app_is(const char* app) {
    return Matcher::all({Line::with_text(Field::App, Op::Is, app)});
}

// The label doubles as the rule id and is what a covered_by entry names, as in "\"Coding\""; every
// stored rule files to p1, while reply rules file to p2.
ai::ExistingRule stored(const char* label, Matcher matcher, bool enabled = true) {
    intelligence::Rule rule;
    rule.id = label;
    rule.matcher = std::move(matcher);
    rule.project_id = "p1";
    rule.enabled = enabled;
    return ai::ExistingRule{std::move(rule), label};
}

// One rule as the reply would carry it; broken adds a problem, which makes the preview treat the
// rule as one that cannot be saved.
struct Pasted {
    Matcher matcher;
    std::optional<std::string> name;
    std::optional<std::string> until;
    bool broken = false;
};

// The index is the rule's position in the reply, and it is what an unnamed winner is called by:
// index 0 shows as "rule 1".
ai::ReplyRule reply_rule(std::size_t index, const Pasted& p) {
    ai::ReplyRule rule;
    rule.index = index;
    rule.name = p.name;
    rule.until = p.until;
    rule.project = ai::ResolvedProject{"p2", "Two", std::nullopt};
    rule.matcher = p.matcher;
    if (p.broken) rule.problems.push_back("It has a problem.");
    return rule;
}

// What one previewed rule should show.
struct Shown {
    // Blocks the matcher accepts regardless of any rule ahead of it, whereas wins counts only the
    // blocks nothing earlier took.
    std::uint32_t matches = 0;
    std::uint32_t wins = 0;
    // Each entry is written as the winner's label, a flag that is true for a stored rule and false
    // for an earlier reply rule, the block count it took and its milliseconds.
    std::vector<ai::Coverage> covered;
    // The 1-based place the rule would take after every stored rule, disabled ones included, and
    // after earlier saveable reply rules; empty for a rule that cannot be saved.
    std::optional<std::size_t> lands;
    std::vector<std::string> warnings;
};

struct Case {
    const char* name;
    std::vector<ai::ExistingRule> existing;
    std::vector<Pasted> pasted;
    std::vector<Shown> shown;
};

TEST(RulesAiPreview, EachBlockGoesToTheFirstRuleThatTakesIt) {
    const std::string broad =
        "This matches 66% of everything captured today. Check it is not too broad before saving.";
    const std::string not_today =
        "Its dates do not include today, so today's numbers show nothing for it.";
    // In the broad case, code and chrome match 2 of 3 blocks, 40 of 60 minutes, shown as 66%; in
    // the dated case the rule ends on 2025-03-02, before the previewed day, so it matches nothing.
    const Case cases[] = {
        {"a stored rule takes its blocks before the reply's",
         {stored("\"Coding\"", app_is("code"))},
         {{app_is("code")}},
         {{1, 0, {{"\"Coding\"", true, 1, kBlockMs}}, 2, {}}}},
        {"a disabled stored rule takes nothing",
         {stored("\"Coding\"", app_is("code"), false)},
         {{app_is("code")}},
         {{1, 1, {}, 2, {}}}},
        {"the first rule of the reply wins; a later one is covered by its name or number",
         {},
         {{Matcher::all({Line::with_text(Field::Site, Op::Is, "github.com")}), "GitHub"},
          {app_is("chrome")},
          {app_is("chrome")}},
         {{1, 1, {}, 1, {}},
          {1, 0, {{"\"GitHub\" earlier in this reply", false, 1, kBlockMs}}, 2, {}},
          {1, 0, {{"\"GitHub\" earlier in this reply", false, 1, kBlockMs}}, 3, {}}}},
        {"an unnamed winner is named by its number",
         {},
         {{app_is("outlook")}, {app_is("outlook")}},
         {{1, 1, {}, 1, {}},
          {1, 0, {{"rule 1 earlier in this reply", false, 1, kBlockMs}}, 2, {}}}},
        {"a rule that cannot be saved counts its matches but takes nothing and has no place",
         {stored("\"Mail\"", app_is("outlook"))},
         {{app_is("code"), std::nullopt, std::nullopt, true}, {app_is("code")}},
         {{1, 0, {}, std::nullopt, {}}, {1, 1, {}, 2, {}}}},
        {"dates that leave today out are said when nothing matches",
         {},
         {{app_is("code"), std::nullopt, "2025-03-02"}},
         {{0, 0, {}, 1, {not_today}}}},
        {"a rule over half of the day is called broad",
         {},
         {{Matcher{{Line::with_text(Field::App, Op::Is, "code"),
                    Line::with_text(Field::App, Op::Is, "chrome")},
                   true}}},
         {{2, 2, {}, 1, {broad}}}},
    };
    const auto blocks = morning();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ai::Reply reply;
        reply.existing = c.existing;
        for (std::size_t i = 0; i < c.pasted.size(); ++i)
            reply.rules.push_back(reply_rule(i, c.pasted[i]));
        // The date string is the day the preview treats as today, the same day the blocks were
        // built for.
        const ai::Preview out = ai::preview(reply, blocks, "2025-03-03");
        EXPECT_EQ(out.today_ms, 3 * kBlockMs);
        ASSERT_EQ(out.rules.size(), c.shown.size());
        for (std::size_t r = 0; r < c.shown.size(); ++r) {
            SCOPED_TRACE("rule " + std::to_string(r));
            const auto& got = out.rules[r];
            const auto& want = c.shown[r];
            EXPECT_EQ(got.matches_count, want.matches);
            // Milliseconds are the count times 1,200,000 because every block has the same length.
            EXPECT_EQ(got.matches_ms, want.matches * kBlockMs);
            EXPECT_EQ(got.wins_count, want.wins);
            EXPECT_EQ(got.wins_ms, want.wins * kBlockMs);
            EXPECT_EQ(got.covered_by, want.covered);
            EXPECT_EQ(got.lands, want.lands);
            EXPECT_EQ(got.warnings, want.warnings);
        }
    }
}

// One 20-minute block matched in full is 100% of the day, yet the warning list holds only what the
// reader put there.
TEST(RulesAiPreview, AShortDayIsNeverBroadAndTheReadersWarningsComeFirst) {
    // 20 minutes in all: under the half hour a broad rule needs.
    const std::vector<ai::TodayBlock> blocks = {morning().front()};
    ai::Reply reply;
    reply.rules.push_back(reply_rule(0, {app_is("code")}));
    // A warning the reader attached before the preview; it must survive the preview and stay
    // first.
    reply.rules[0].warnings.push_back("From the reader.");
    const ai::Preview out = ai::preview(reply, blocks, "2025-03-03");
    EXPECT_EQ(out.rules[0].matches_count, 1u);
    EXPECT_EQ(out.rules[0].warnings, std::vector<std::string>{"From the reader."});
}

}  // namespace
}  // namespace quorvel::agent
