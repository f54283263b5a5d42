#include "quorvel/core/text.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

namespace quorvel::core::text::detail {
const char* tables_unicode_version();
}

using namespace quorvel::core::text;

TEST(Text, PropertyTablesMatchTheUnicodeVersionOfUtf8proc) {
    EXPECT_STREQ(detail::tables_unicode_version(), utf8proc_unicode_version());
}

TEST(Text, PropertiesFollowUnicodeNotGeneralCategories) {
    // White_Space includes NEL and NBSP but not the zero-width space or U+180E.
    for (char32_t c : {U'\t', U' ', U'\u0085', U'\u00A0', U'\u2028', U'\u3000'}) {
        EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    }
    for (char32_t c : {U'\u200B', U'\u180E', U'x', U'\uFEFF'}) {
        EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    }
    // Alphabetic takes in marks and letter numbers that the L* categories miss.
    EXPECT_TRUE(is_alphabetic(U'\u0345'));  // combining ypogegrammeni, Mn
    EXPECT_TRUE(is_alphabetic(U'\u216B'));  // roman numeral twelve, Nl
    EXPECT_TRUE(is_alphabetic(U'中'));
    EXPECT_FALSE(is_alphabetic(U'1'));
    EXPECT_FALSE(is_alphabetic(U'_'));
    // Numeric is Nd, Nl and No.
    EXPECT_TRUE(is_numeric(U'7'));
    EXPECT_TRUE(is_numeric(U'\u0663'));  // Arabic-Indic three
    EXPECT_TRUE(is_numeric(U'\u00B2'));  // superscript two, No
    EXPECT_TRUE(is_numeric(U'\u216B'));
    EXPECT_FALSE(is_numeric(U'a'));
    EXPECT_TRUE(is_alphanumeric(U'\u00B2'));
    EXPECT_FALSE(is_alphanumeric(U'-'));
    // Lowercase and Uppercase include Other_Lowercase / Other_Uppercase.
    EXPECT_TRUE(is_lowercase(U'\u00AA'));  // feminine ordinal, Lo
    EXPECT_TRUE(is_uppercase(U'\u24B6'));  // circled A, So
    EXPECT_FALSE(is_lowercase(U'A'));
    EXPECT_FALSE(is_uppercase(U'ß'));
    // Values past the code space are nothing at all.
    EXPECT_FALSE(is_alphabetic(0x110000));
    EXPECT_FALSE(is_numeric(0xFFFFFFFF));
}

TEST(Text, LowerCaseUsesTheFullMappingAndFinalSigma) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"HeLLo", "hello"},
        {"\u0130stanbul", "i\u0307stanbul"},  // İ becomes i + combining dot
        {"ΟΔΟΣ", "οδος"},                     // final sigma
        {"ὈΔΥΣΣΕΎΣ", "ὀδυσσεύς"},
        {"Σ", "σ"},  // nothing cased before it
        {"ΑΣ.", "ας."},
        {"ΑΣ ΒΣ", "ας βς"},
        {"ΑΣ'Α", "ασ'α"},  // apostrophe is case-ignorable: a letter follows
        {"Α'Σ", "α'ς"},    // ... and is skipped before the sigma too
        {"'Σ'", "'σ'"},
        {"ǅ", "ǆ"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(Text, UpperCaseUsesTheUnconditionalSpecialCasing) {
    EXPECT_EQ(to_upper("tschüß"), "TSCHÜSS");
    EXPECT_EQ(to_upper("\uFB01x"), "FIX");          // ﬁ ligature
    EXPECT_EQ(to_upper("\u0149"), "\u02BCN");       // ŉ
    EXPECT_EQ(to_upper("\u1FB3"), "\u0391\u0399");  // ᾳ
    EXPECT_EQ(to_upper("\u01F0"), "J\u030C");       // ǰ
    EXPECT_EQ(to_upper("ǆ"), "Ǆ");
    EXPECT_EQ(to_upper("straße 1"), "STRASSE 1");
    EXPECT_EQ(capitalize_first("ßa"), "SSa");
    EXPECT_EQ(capitalize_first("élan VITAL"), "Élan VITAL");
    EXPECT_EQ(capitalize_first(""), "");
}

TEST(Text, IllFormedUtf8NeverBreaksAnything) {
    EXPECT_TRUE(is_valid_utf8("plain \u00E9 \U0001F600"));
    for (std::string_view bad : {std::string_view("\xFF"), std::string_view("\xC0\xAF"),
                                 std::string_view("\xED\xA0\x80"),  // surrogate
                                 std::string_view("\xE2\x82"),      // cut short
                                 std::string_view("\xF4\x90\x80\x80")}) {
        EXPECT_FALSE(is_valid_utf8(bad));
    }
    // Each bad byte is one U+FFFD.
    std::string_view cut = "a\xE2\x82z";
    std::size_t pos = 0;
    std::u32string seen;
    while (auto c = next_char(cut, pos))
        seen.push_back(*c);
    EXPECT_EQ(seen, std::u32string(U"a\uFFFD\uFFFDz"));
    EXPECT_EQ(pos, cut.size());
    EXPECT_EQ(char_count(cut), 4u);
    // Case mapping and white-space handling keep the bad bytes as they are.
    EXPECT_EQ(to_lower("A\xFF\xCE\xA3"), "a\xFF\xCF\x83");  // a bad byte is not a letter
    EXPECT_EQ(to_lower("\xCE\x91\xCE\xA3\xFF"), "\xCE\xB1\xCF\x82\xFF");
    EXPECT_EQ(to_upper("a\xC0"), "A\xC0");
    EXPECT_EQ(collapse_spaces(" \xFF  \xFE "), "\xFF \xFE");
    EXPECT_EQ(take_chars("\xFF\xFE\xFD", 2), "\xFF\xFE");
    EXPECT_EQ(capitalize_first("\xFFx"), "\xFFx");
}

TEST(Text, Utf32ConversionsRoundTripAndReplaceInvalidScalars) {
    std::string s = "a\u00E9\u4E2D\U0001F600";
    EXPECT_EQ(to_u32(s), std::u32string(U"a\u00E9\u4E2D\U0001F600"));
    EXPECT_EQ(to_utf8(to_u32(s)), s);
    std::u32string bad{U'a', static_cast<char32_t>(0xD800), static_cast<char32_t>(0x110000)};
    EXPECT_EQ(to_utf8(bad), "a\uFFFD\uFFFD");
}

TEST(Text, TrimAndCollapseUseUnicodeWhiteSpace) {
    std::string_view s = "\u3000 \tA\u00A0\u0085b \u2029";
    EXPECT_EQ(trim(s), "A\u00A0\u0085b");
    EXPECT_EQ(trim_start(s), "A\u00A0\u0085b \u2029");
    EXPECT_EQ(trim_end(s), "\u3000 \tA\u00A0\u0085b");
    EXPECT_EQ(trim(" \t\n"), "");
    EXPECT_EQ(trim("\u200Bx\u200B"), "\u200Bx\u200B");  // zero-width space is not white space
    EXPECT_EQ(collapse_spaces("  Deep\u00A0\u00A0 Work \n plan  "), "Deep Work plan");
    EXPECT_EQ(collapse_spaces(" \u3000 "), "");
    EXPECT_EQ(fold("  ACME\u00A0 Ünïted   \u0130NC.  "), "acme ünïted i\u0307nc.");
    EXPECT_EQ(fold("ΚΑΛΟΣ  ΔΡΟΜΟΣ"), "καλος δρομος");
}

TEST(Text, CountsAndCutsByScalarValues) {
    struct Case {
        const char* in;
        std::size_t max;
        const char* cut;
    };
    const Case cases[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "ab\u2026"},
        {"h\u00E9llo w\u00F6rld", 5, "h\u00E9ll\u2026"},
        {"\U0001F600\U0001F600\U0001F600", 2, "\U0001F600\u2026"},
        {"ab", 1, "\u2026"},
        {"ab", 0, ""},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        std::string out = cut_with_ellipsis(c.in, c.max);
        EXPECT_EQ(out, c.cut) << c.in << " / " << c.max;
        EXPECT_LE(char_count(out), c.max);
    }
    EXPECT_EQ(char_count("h\u00E9\U0001F600"), 3u);
    EXPECT_EQ(take_chars("\U0001F600ab", 2), "\U0001F600a");
    EXPECT_EQ(take_chars("ab", 10), "ab");
}
