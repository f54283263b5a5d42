/*
 * Checks the helpers that turn a window context into words and tokens, the term weights built on
 * those tokens, and the per-method calibration that maps shown and accepted counts to a
 * confidence. Each test feeds fixed inputs and compares exact outputs, so the tables also pin down
 * tokenising order and the threshold edges.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "test_context.hpp"

using namespace quorvel::intelligence;
using quorvel::intelligence::testing::make_context;
using Words = std::vector<std::string>;

TEST(RulesTitleWords, Table) {
    struct Case {
        const char* title;
        Words words;
    };
    // The expected lists show words lower-cased, kept in first-appearance order and deduplicated
    // after case folding, so "ÉTÉ été Été" gives one word. They also show splits on '_', '.', a
    // no-break space and an em dash. Several inputs give no words at all.
    const Case cases[] = {
        {"", {}},
        {"a - ab | to: ..", {}},
        {"The new file - Google Chrome", {}},
        {"Budget 2024: budget REVIEW (v2)", {"budget", "2024", "review"}},
        {"Résumé_final.docx", {"résumé", "final", "docx"}},
        {"東京 会議メモ", {"東京", "会議メモ"}},  // two characters, but six bytes
        {"naïve\u00a0über—straße", {"naïve", "über", "straße"}},
        {"ÉTÉ été Été", {"été"}},
        {"x² ½ab ⅷ", {"x²", "½ab", "ⅷ"}},  // numbers of every kind join words
    };
    for (const auto& c : cases)
        EXPECT_EQ(title_words(c.title), c.words) << c.title;
}

TEST(RulesContextTokens, ExeHostThenTitleWords) {
    auto with_host =
        make_context("WINWORD.EXE", "Word", "Quarterly report: report draft", "SharePoint.com");
    // Tokens come out as the lower-cased "exe:" token, then a "host:" token only when a host is
    // present, then the title words with "report" kept once.
    EXPECT_EQ(context_tokens(with_host),
              (Words{"exe:winword.exe", "host:sharepoint.com", "quarterly", "report", "draft"}));
    auto no_host = make_context("Code.exe", "Code", "a - the");
    EXPECT_EQ(context_tokens(no_host), (Words{"exe:code.exe"}));
    // contains_text compares exactly, so a case difference fails, and an empty list contains
    // nothing.
    EXPECT_TRUE(contains_text("exe:code.exe", context_tokens(no_host)));
    EXPECT_FALSE(contains_text("exe:Code.exe", context_tokens(no_host)));
    EXPECT_FALSE(contains_text("", Words{}));
}

TEST(RulesTermWeights, WeightAndNorm) {
    TermWeights w;
    w.weights = {{"exe:code.exe", 3.0f}, {"budget", 4.0f}};
    w.default_weight = 0.5f;
    EXPECT_EQ(w.weight("budget"), 4.0f);
    EXPECT_EQ(w.weight("other"), 0.5f);
    // The norm is the square root of the summed squared weights: sqrt(3² + 4²) = 5, and four
    // unknown terms at 0.5 give sqrt(4 × 0.25) = 1.
    EXPECT_FLOAT_EQ(w.norm(Words{"exe:code.exe", "budget"}), 5.0f);
    EXPECT_FLOAT_EQ(w.norm(Words{"x", "y", "z", "w"}), 1.0f);
    float empty = w.norm(Words{});
    // An empty list gives negative zero, which still compares equal to 0.0f; signbit is what tells
    // it apart.
    EXPECT_EQ(empty, 0.0f);
    EXPECT_TRUE(std::signbit(empty));
}

TEST(RulesCalibration, ConfidenceTable) {
    struct Case {
        SuggestionMethod method;
        std::uint32_t shown;
        std::uint32_t accepted;
        Confidence expected;
    };
    using M = SuggestionMethod;
    using C = Confidence;
    // With min_shown 20, 19/19 stays Unsure because too few were shown. At 20 shown, 18 accepted
    // is a 0.9 rate and Confident (inclusive), 17 is 0.85 and Unsure, 10 is 0.5 and still Unsure
    // (inclusive), and 9 is 0.45 and NoIdea. Rule suggestions are Confident whatever their counts.
    const Case cases[] = {
        {M::Knn, 19, 19, C::Unsure},    {M::Knn, 20, 18, C::Confident},
        {M::Knn, 20, 17, C::Unsure},    {M::Knn, 20, 10, C::Unsure},
        {M::Knn, 20, 9, C::NoIdea},     {M::Knn, 30, 27, C::Confident},
        {M::Knn, 10, 9, C::Unsure},     {M::Llm, 200, 180, C::Confident},
        {M::Llm, 70, 63, C::Confident}, {M::Knn, 20, 0, C::NoIdea},
        {M::Rule, 1, 0, C::Confident},  {M::Rule, 100, 0, C::Confident},
    };
    for (const auto& c : cases) {
        Calibration cal;
        cal.min_shown = 20;
        cal.confident_rate = 0.9f;
        cal.unsure_rate = 0.5f;
        cal.counts[c.method] = {c.shown, c.accepted};
        EXPECT_EQ(cal.confidence(c.method), c.expected)
            << method_name(c.method) << " " << c.accepted << "/" << c.shown;
    }
    Calibration empty;
    EXPECT_EQ(empty.confidence(M::Knn), C::Unsure);  // never shown
    empty.min_shown = 0;
    EXPECT_EQ(empty.confidence(M::Llm), C::NoIdea);  // rate 0 when shown is 0

    EXPECT_EQ(confidence_name(C::NoIdea), "no-idea");
    EXPECT_EQ(method_from_name("knn"), M::Knn);
    // Method names are parsed case-sensitively.
    EXPECT_EQ(method_from_name("KNN"), std::nullopt);
}
