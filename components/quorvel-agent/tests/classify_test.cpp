// Filing suggestions over rows: rules first, then the nearest earlier filings, and the
// confidence their method has earned.
#include <gtest/gtest.h>

#include "quorvel/agent/capture/classify.hpp"

namespace quorvel::agent::classify {
namespace {

// A fixed instant stands in for the present, so the recency weighting behaves the same on every
// run; kDay ages examples in whole days.
constexpr std::int64_t kNow = 1'740'992'400'000;
constexpr std::int64_t kDay = 86'400'000;

// The first field joins exe, title, project and time, so rows that differ in any of them also
// differ there; the fourth field is always left empty.
db::ExampleRow example(const char* project, std::int64_t at, const char* title = "Budget sheet",
                       const char* exe = "excel.exe") {
    return db::ExampleRow{std::string(exe) + title + project + std::to_string(at),
                          exe,
                          title,
                          std::nullopt,
                          project,
                          at};
}

// A half-hour group that ends half an hour before kNow and is active the whole time, in one
// segment; only the program, the title and the optional host vary.
SegmentGroup group(const char* exe, const char* title, std::optional<std::string> host = {}) {
    SegmentGroup g;
    g.app = capture::AppIdentity{exe, "App", std::nullopt};
    g.title = title;
    g.url = std::move(host);
    g.started_at = kNow - 3'600'000;
    g.ended_at = kNow - 1'800'000;
    g.active_ms = 1'800'000;
    g.segment_count = 1;
    return g;
}

// Counts for the "knn" method alone: 18 of 20 (0.9) rates confident, and 9 of 20 (0.45) rates no
// idea, as the cases below show.
std::vector<db::Calibration> knn_counts(std::int64_t shown, std::int64_t accepted) {
    return {{"knn", shown, accepted}};
}

// Renders a suggestion as "project method confidence", or "none", so each case compares one
// string.
std::string shown(const std::optional<Suggestion>& s) {
    if (!s) return "none";
    return s->project_id + " " + std::string(intelligence::method_name(s->method)) + " " +
           std::string(intelligence::confidence_name(s->confidence));
}

// The cases bound the share a winner needs: 3 of 5 (0.6) gives nothing, while 4 of 5 (0.8) wins.
// Age lowers a filing's weight but never removes it, so a single newest q outweighs two p filings
// from two months earlier.
TEST(Suggestions, NearestFilingsVoteByShareAndCalibration) {
    struct Case {
        const char* name;
        std::vector<db::ExampleRow> examples;
        std::vector<db::Calibration> calibration;
        const char* title;
        std::string expected;
    };
    const Case cases[] = {
        {"no examples", {}, {}, "Budget sheet", "none"},
        {"three to two is a 0.6 share: no suggestion",
         {example("p", kNow), example("p", kNow - 1), example("p", kNow - 2),
          example("q", kNow - 3), example("q", kNow - 4)},
         {},
         "Budget sheet",
         "none"},
        {"four to one wins, unsure while the method is new",
         {example("p", kNow), example("p", kNow - 1), example("p", kNow - 2),
          example("p", kNow - 3), example("q", kNow - 4)},
         {},
         "Budget sheet",
         "p knn unsure"},
        {"examples a year old still win with share 1",
         {example("p", kNow - 400 * kDay), example("p", kNow - 401 * kDay)},
         {},
         "Budget sheet",
         "p knn unsure"},
        {"a newer filing outweighs two older ones",
         {example("q", kNow), example("p", kNow - 60 * kDay), example("p", kNow - 61 * kDay)},
         {},
         "Budget sheet",
         "q knn unsure"},
        {"18 of 20 accepted is confident",
         {example("p", kNow)},
         knn_counts(20, 18),
         "Budget sheet",
         "p knn confident"},
        {"9 of 20 accepted is no idea, and drops the suggestion",
         {example("p", kNow)},
         knn_counts(20, 9),
         "Budget sheet",
         "none"},
        {"a title of stop words and short words matches on the program alone",
         {example("p", kNow, "The new file", "excel.exe")},
         {},
         "the new page - ab",
         "p knn unsure"},
        {"another program with other words is not alike",
         {example("p", kNow, "Quarterly numbers", "word.exe")},
         {},
         "Budget sheet",
         "none"},
    };
    // An empty rule set, so only the nearest filings and their calibration decide.
    const intelligence::RuleSet no_rules;
    for (const auto& c : cases) {
        const auto ranking = Ranking::from_rows(c.examples, c.calibration);
        // Every case is an excel.exe window, so examples from excel.exe share the program token
        // with it.
        const auto ctx = block_features(group("excel.exe", c.title));
        EXPECT_EQ(shown(suggest(no_rules, ranking, ctx, kNow)), c.expected) << c.name;
    }
}

// The winner's example with the exact words "Budget sheet" is named, not the newer "Budget sheet
// 2024", so similarity picks the quoted example rather than age.
TEST(Suggestions, TheRationaleNamesTheWinnersMostSimilarExample) {
    const std::vector<db::ExampleRow> rows = {example("p", kNow, "Budget sheet 2024"),
                                              example("p", kNow - 1, "Budget sheet")};
    const auto ranking = Ranking::from_rows(rows, {});
    auto s = suggest({}, ranking, block_features(group("excel.exe", "Budget sheet")), kNow);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s->rationale, "this looks like \"Budget sheet\", which you filed here");
}

TEST(Suggestions, EquallySimilarExamplesCountNewestFirst) {
    // Newest first: three less alike, then 27 equally alike (the same words, cased apart) of
    // which the first six are p's. The seven nearest are six of p's and one of q's, and the
    // rationale names p's newest; counting any other of the equal ones gives q more votes.
    const char* p_titles[] = {"Budget sheet", "budget sheet", "BUDGET sheet",
                              "Budget Sheet", "BUDGET SHEET", "budget SHEET"};
    std::vector<db::ExampleRow> rows;
    std::int64_t at = kNow;
    for (int i = 0; i < 3; ++i)
        rows.push_back(example("q", at--, "Budget sheet draft"));
    for (const char* title : p_titles)
        rows.push_back(example("p", at--, title));
    // These 21 rows use the default title "Budget sheet", so rows 3 to 29 all have the same words.
    for (int i = 0; i < 21; ++i)
        rows.push_back(example("q", at--));
    const auto ranking = Ranking::from_rows(rows, {});
    const auto ctx = block_features(group("excel.exe", "Budget sheet"));
    // The indexed checks imply that scored keeps the rows' newest-first order rather than sorting
    // by similarity.
    const auto scored = score_candidates(ranking, ctx);
    ASSERT_EQ(scored.size(), rows.size());
    // The extra word "draft" lowers similarity, while case does not change it, so indices 3 to 29
    // tie.
    EXPECT_LT(scored[0].similarity, scored[3].similarity);
    EXPECT_EQ(scored[3].similarity, scored[29].similarity);
    auto s = suggest({}, ranking, ctx, kNow);
    EXPECT_EQ(shown(s), "p knn unsure");
    ASSERT_TRUE(s);
    EXPECT_EQ(*s->rationale, "this looks like \"Budget sheet\", which you filed here");
}

TEST(Suggestions, AMatchingRuleWinsWhateverTheExamplesSay) {
    using namespace intelligence;
    Rule rule;
    rule.id = "r1";
    rule.project_id = "ruled";
    rule.phase_id = "ph";
    // The rule matches any program whose name contains "excel". The knn counts of 20 of 20 below
    // would rate the example confident, and the rule still wins and carries its phase and rule id.
    rule.matcher = Matcher::all({Line::with_value(Field::App, Op::Contains, "excel")});
    const RuleSet rules({rule});
    const auto ranking = Ranking::from_rows(std::vector{example("p", kNow)}, knn_counts(20, 20));
    auto s = suggest(rules, ranking, block_features(group("excel.exe", "Budget sheet")), kNow);
    ASSERT_TRUE(s);
    EXPECT_EQ(shown(s), "ruled rule confident");
    EXPECT_EQ(s->phase_id, "ph");
    EXPECT_EQ(s->rule_id, "r1");
    // A rule is confident even when rules were seldom accepted.
    const auto doubtful = Ranking::from_rows({}, std::vector<db::Calibration>{{"rule", 30, 0}});
    EXPECT_EQ(shown(suggest(rules, doubtful, block_features(group("excel.exe", "x")), kNow)),
              "ruled rule confident");
}

TEST(Suggestions, SimilarityBelowTheMinimumIsNeverCounted) {
    auto ranking = Ranking::from_rows(std::vector{example("p", kNow, "alpha beta", "a.exe")}, {});
    // Block tokens exe:a.exe and three unseen words: cosine = w(exe)^2 / (|block| |example|).
    ranking.weights.weights = {{"exe:a.exe", 1.0f}, {"alpha", 1.0f}, {"beta", 1.0f}};
    // Unseen words take the default weight 1, which gives the block norms sqrt(4) with three new
    // words and sqrt(3) with two; the minimum lies between 0.2887 and 0.333.
    ranking.weights.default_weight = 1.0f;
    ranking.index();
    // 1 / (sqrt(4) * sqrt(3)) = 0.2887: not counted.
    EXPECT_TRUE(
        score_candidates(ranking, block_features(group("a.exe", "gamma delta epsilon"))).empty());
    // 1 / (sqrt(3) * sqrt(3)) = 0.333: counted.
    auto near = score_candidates(ranking, block_features(group("a.exe", "gamma delta")));
    ASSERT_EQ(near.size(), 1u);
    EXPECT_NEAR(near[0].similarity, 1.0f / 3.0f, 1e-6f);
}

TEST(Suggestions, ConfidenceRatesAreSinglePrecision) {
    intelligence::Calibration c;
    c.confident_rate = 0.95f;
    c.counts[SuggestionMethod::Knn] = {20, 19};
    EXPECT_EQ(c.confidence(SuggestionMethod::Knn), Confidence::Confident);  // 19/20 == 0.95f
    // Setting min_shown to 19 lets 19 shown suggestions be rated at all, so it is the rate, 18/19,
    // that fails.
    c.min_shown = 19;
    c.counts[SuggestionMethod::Knn] = {19, 18};
    EXPECT_EQ(c.confidence(SuggestionMethod::Knn), Confidence::Unsure);  // 0.947 < 0.95f
}

TEST(Suggestions, BlocksCarryTheirSuggestionAndLabel) {
    const std::vector<SegmentGroup> groups = {group("chrome.exe", "Pull request 42", "github.com"),
                                              group("excel.exe", "Budget sheet")};
    // Only the chrome window has a similar earlier filing ("Pull request 41" against "Pull request
    // 42").
    const auto ranking =
        Ranking::from_rows(std::vector{example("p", kNow, "Pull request 41", "chrome.exe")}, {});
    // Blocks come back in group order. The first block is suggested to p and keeps its url as
    // host; the excel block has nothing like it, so it stays unassigned with no method, project or
    // rationale.
    auto blocks = to_blocks(groups, {}, ranking, kNow);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].project_id, "p");
    EXPECT_EQ(blocks[0].assignment_state, handlers::AssignmentState::Suggested);
    EXPECT_EQ(blocks[0].host, "github.com");
    EXPECT_FALSE(blocks[0].label.empty());
    EXPECT_EQ(blocks[1].assignment_state, handlers::AssignmentState::Unassigned);
    EXPECT_EQ(blocks[1].confidence, Confidence::NoIdea);
    EXPECT_FALSE(blocks[1].method || blocks[1].project_id || blocks[1].rationale);
}

TEST(Suggestions, BlockOverlapScalesActiveTimeAndSaturates) {
    Block b;
    b.started_at = 1000;
    b.ended_at = 2000;
    b.active_ms = 500;
    // Active time is scaled by the overlapped share of the span: 500 ms active over 1000 ms,
    // overlapped 1500 to 2000, gives 500 × 500 / 1000 = 250.
    EXPECT_EQ(b.overlap_ms(1500, 3000), 250);
    EXPECT_EQ(b.overlap_ms(3000, 4000), 0);
    b.active_ms = std::numeric_limits<std::int64_t>::max();
    // Active × overlap would overflow here, and the expected result is max / 1000.
    EXPECT_EQ(b.overlap_ms(0, 3000), std::numeric_limits<std::int64_t>::max() / 1000);
}

}  // namespace
}  // namespace quorvel::agent::classify
