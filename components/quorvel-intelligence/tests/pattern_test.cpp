/*
 * Checks compile_pattern and the shared pattern cache. Patterns run with Unicode case folding
 * unless case-sensitive and are unanchored unless written with anchors. Errors come back as typed
 * Error values with readable text, and compiled forms over the size bound are refused.
 * Nested-repetition patterns must still finish on very long titles. pattern_cache() returns one
 * shared instance, so entries from earlier tests may already be present when the cache test
 * starts.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvel/core/testing/error_text.hpp"
#include "quorvel/intelligence/rules.hpp"

using namespace quorvel::intelligence;
using quorvel::core::testing::ErrorText;

TEST(RulesCompilePattern, CaseUnicodeAndAnchors) {
    // Case-insensitive matching folds Unicode letters, so "été" matches "ÉTÉ" and "straße" matches
    // "STRAßE".
    auto insensitive = rules::compile_pattern("straße|été", false);
    ASSERT_TRUE(insensitive.ok());
    EXPECT_TRUE(insensitive->search("Notes: ÉTÉ 2024"));
    EXPECT_TRUE(insensitive->search("STRAßE"));
    auto exact = rules::compile_pattern("été", true);
    ASSERT_TRUE(exact.ok());
    EXPECT_FALSE(exact->search("ÉTÉ"));
    // '.' matches one code point, not one byte.
    auto dot = rules::compile_pattern("^.$", false);
    ASSERT_TRUE(dot.ok());
    EXPECT_TRUE(dot->search("é"));  // one character, two bytes
    auto anchored = rules::compile_pattern("report$", false);
    ASSERT_TRUE(anchored.ok());
    EXPECT_TRUE(anchored->search("Monthly REPORT"));
    EXPECT_FALSE(anchored->search("report draft"));
}

TEST(RulesCompilePattern, ErrorsAreDescribed) {
    ::testing::internal::CaptureStderr();
    auto syntax = rules::compile_pattern("(unclosed", false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // the engine logs nothing itself
    ASSERT_FALSE(syntax.ok());
    EXPECT_EQ(syntax.error().kind, Error::Kind::Pattern);
    EXPECT_THAT(syntax, ErrorText(::testing::HasSubstr("missing )")));

    // 1,100,000 literal characters pass the limit of 1,048,576 bytes named in the error text.
    auto huge = rules::compile_pattern(std::string(1'100'000, 'a'), false);
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().kind, Error::Kind::PatternTooLarge);
    EXPECT_EQ(huge.error().text(), "Compiled regex exceeds size limit of 1048576 bytes.");

    // A short pattern whose compiled form is too big is refused the same way.
    auto repeated = rules::compile_pattern("\\pL{1000}", false);
    ASSERT_FALSE(repeated.ok());
    EXPECT_EQ(repeated.error().kind, Error::Kind::PatternTooLarge);

    // Well within the bound still compiles.
    EXPECT_TRUE(rules::compile_pattern(std::string(20'000, 'a'), false).ok());
}

TEST(RulesCompilePattern, HostilePatternsFinishOnLongTitles) {
    const std::string title = std::string(200'000, 'a') + "!";
    // The title is 200,000 'a's followed by '!'. None of these patterns can match it, and each
    // search must return false rather than run without end.
    for (const char* p : {"(a+)+$", "(a|aa)+$", "(a*)*b", "^(a+)+x", "(.*a){20}$"}) {
        auto pattern = rules::compile_pattern(p, false);
        ASSERT_TRUE(pattern.ok()) << p;
        EXPECT_FALSE(pattern->search(title)) << p;
    }
    // Adding '!' to the nested pattern lets it match; cache.search compiles, stores and runs the
    // pattern in one call.
    EXPECT_TRUE(rules::pattern_cache().search("(a+)+!$", false, title));
}

TEST(RulesPatternCache, EmptiedPastItsBoundWithStableResults) {
    auto& cache = rules::pattern_cache();
    const std::string title = "Invoice 4711 for ACME";
    // Entries are keyed by pattern and case flag, so the same text gives different results when
    // case-sensitive.
    EXPECT_TRUE(cache.search("invoice \\d+", false, title));
    EXPECT_FALSE(cache.search("invoice \\d+", true, title));

    // A failure is cached once as unusable.
    EXPECT_EQ(cache.get("([", false), nullptr);
    std::size_t after_failure = cache.size();
    EXPECT_EQ(cache.get("([", false), nullptr);
    EXPECT_EQ(cache.size(), after_failure);

    bool emptied = false;
    std::size_t previous = cache.size();
    // 1200 new patterns push the cache past kMaxEntries. It never holds more than kMaxEntries + 1
    // entries. When the size drops, the whole cache was cleared and only the newly added pattern
    // remains.
    for (int i = 0; i < 1200; ++i) {
        auto compiled = cache.get("item-" + std::to_string(i), false);
        ASSERT_NE(compiled, nullptr);
        EXPECT_TRUE(compiled->search("an ITEM-" + std::to_string(i) + " here"));
        std::size_t now = cache.size();
        EXPECT_LE(now, PatternCache::kMaxEntries + 1);
        if (now < previous) {
            emptied = true;
            EXPECT_EQ(now, 1u);  // emptied, then the new pattern went in
        }
        previous = now;
    }
    EXPECT_TRUE(emptied);
    // After clearing, earlier patterns compile again with the same results, and the failing
    // pattern fails again.
    EXPECT_TRUE(cache.search("invoice \\d+", false, title));
    EXPECT_FALSE(cache.search("invoice \\d+", true, title));
    EXPECT_EQ(cache.get("([", false), nullptr);
}
