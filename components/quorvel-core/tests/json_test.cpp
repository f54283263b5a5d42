/*
 * Pins the json wrapper: parse, parse_ordered and parse_prefix return results whose ParseError
 * carries a message and a byte offset, and text() joins them as the message followed by "at byte"
 * and the offset. Parsing refuses duplicate keys unless a repeated_keys list is given, caps
 * nesting at max_depth (128 unless set), rejects trailing bytes including NULs, and skips a
 * leading byte-order mark unless told not to. Value objects dump with keys in byte order, Ordered
 * keeps insertion order, and dumping replaces invalid UTF-8 without throwing. dump_to must match
 * dump byte for byte.
 */
#include "quorvel/core/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/core/testing/error_text.hpp"

using namespace quorvel::core;
using quorvel::core::json::Ordered;
using quorvel::core::json::Value;
using quorvel::core::testing::ErrorText;
using ::testing::HasSubstr;

namespace {
// Gives depth opening brackets, then as many closing ones; nested(2) is "[[]]", an array nested
// exactly depth levels.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}
}  // namespace

TEST(Json, ParsesValuesKeepingIntegersAndFloatsApart) {
    auto v = json::parse(R"( {"i": -3, "u": 18446744073709551615, "f": 1.0, "e": 1e2,
                              "s": "a\u00e9\ud83d\ude00", "b": [true, false, null], "o": {}} )");
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_TRUE((*v)["i"].is_number_integer());
    EXPECT_EQ((*v)["i"].get<std::int64_t>(), -3);
    EXPECT_TRUE((*v)["u"].is_number_unsigned());
    // The largest uint64 must stay unsigned rather than overflow into a signed or float value.
    EXPECT_EQ((*v)["u"].get<std::uint64_t>(), 18446744073709551615ULL);
    EXPECT_TRUE((*v)["f"].is_number_float());
    // An exponent makes the number a float even when its value is whole, as ".0" does for f.
    EXPECT_TRUE((*v)["e"].is_number_float());
    // The escapes include a surrogate pair, which must join into one four-byte UTF-8 character.
    EXPECT_EQ((*v)["s"].get<std::string>(), "a\u00e9\U0001F600");
    EXPECT_EQ((*v)["b"], Value::parse("[true,false,null]"));
    EXPECT_TRUE((*v)["o"].is_object());
    EXPECT_EQ(json::parse("\"x\"")->get<std::string>(), "x");
    EXPECT_TRUE(json::parse("null")->is_null());
}

TEST(Json, RefusesDuplicateKeysAtAnyLevel) {
    auto top = json::parse(R"({"a": 1, "b": 2, "a": 3})");
    ASSERT_FALSE(top.ok());
    EXPECT_EQ(top.error().message, "duplicate key \"a\"");
    EXPECT_EQ(top.error().offset, 20u);  // just past the second "a"
    EXPECT_EQ(top.error().text(), "duplicate key \"a\" at byte 20");

    auto inner = json::parse(R"([{"x": {"k\"q": 1, "k\"q": 2}}])");
    ASSERT_FALSE(inner.ok());
    // The key is quoted in its escaped form, so the embedded quote shows as a backslash and a
    // quote.
    EXPECT_EQ(inner.error().message, "duplicate key \"k\\\"q\"");
    EXPECT_FALSE(json::parse_ordered(R"({"a": 1, "a": 1})").ok());
    // All three entry points refuse the repeat, not only parse.
    EXPECT_FALSE(json::parse_prefix(R"({"a": 1, "a": 1})").ok());
    // The same key in sibling objects is fine.
    EXPECT_TRUE(json::parse(R"([{"a": 1}, {"a": 2}, {"b": {"a": 3}}])").ok());
}

TEST(Json, CollectsRepeatedKeysWhenAskedKeepingTheFirstValue) {
    std::vector<json::RepeatedKey> repeats;
    const std::string text =
        R"({"a": 1, "p/q~": [0, {"b": {"c": 1}, "b": {"c": 2, "c": 3}}], "a": [4]})";
    // With a repeated_keys list, a repeat is recorded and its value dropped instead of failing;
    // the first value wins.
    auto v = json::parse(text, {.repeated_keys = &repeats});
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(*v, Value::parse(R"({"a": 1, "p/q~": [0, {"b": {"c": 1}}]})"));
    // Three repeats appear in source order: the second b, the c inside that dropped b, and the
    // last a. A dropped value is therefore still scanned.
    ASSERT_EQ(repeats.size(), 3u);
    // Pointer escaping turns ~ into ~0 and / into ~1, so the key p/q~ becomes p~1q~0; the 1 is the
    // array index.
    EXPECT_EQ(repeats[0].pointer, "/p~1q~0/1/b");
    EXPECT_EQ(repeats[1].pointer, "/p~1q~0/1/b/c");  // inside the dropped repeat
    EXPECT_EQ(repeats[2].pointer, "/a");
    // The offset is one past the closing quote of the last "a": rfind finds its opening quote, and
    // the key takes three bytes.
    EXPECT_EQ(repeats[2].offset, text.rfind("\"a\"") + 3);
    // Without the list the first repeat is refused, at the same place.
    auto strict = json::parse(text);
    ASSERT_FALSE(strict.ok());
    // Strict parsing stops at the first repeat, at the offset the list recorded for it.
    EXPECT_EQ(strict.error().offset, repeats[0].offset);
}

TEST(Json, RefusesNestingDeeperThanTheLimit) {
    EXPECT_TRUE(json::parse(nested(128)).ok());
    // One level past 128 fails at offset 129, just after the 129th opening bracket.
    auto deep = json::parse(nested(129));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().message, "nesting deeper than 128");
    EXPECT_EQ(deep.error().offset, 129u);
    // Very deep input is refused early, without recursion.
    EXPECT_FALSE(json::parse(std::string(1'000'000, '[')).ok());
    // max_depth counts containers: three nested objects exceed a limit of 2, while two pass.
    EXPECT_FALSE(json::parse(R"({"a":{"b":{"c":1}}})", {.max_depth = 2}).ok());
    EXPECT_TRUE(json::parse(R"({"a":{"b":1}})", {.max_depth = 2}).ok());
    // A scalar has no nesting, so even a limit of 0 accepts it.
    EXPECT_TRUE(json::parse("1", {.max_depth = 0}).ok());
}

TEST(Json, RefusesTrailingTextButNotTrailingWhiteSpace) {
    EXPECT_TRUE(json::parse(" [1] \n\t\r ").ok());
    // Each case is one complete value followed by something other than white space.
    for (const char* bad : {"{} x", "1 2", "[1]]", "\"a\"\"b\"", "null,"}) {
        auto r = json::parse(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_THAT(r, ErrorText(HasSubstr("expected end of input")));
    }
    // A NUL byte does not end the text: it and whatever follows it are trailing bytes too.
    using namespace std::string_literals;
    for (const std::string& bad : {"{\"a\":1}\0\0garbage"s, "1\0"s, "\"s\" \0"s, "[]\n\0\n"s}) {
        auto r = json::parse(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_THAT(r, ErrorText(HasSubstr("expected end of input")));
        // The offset is the index of the first NUL within the whole string.
        EXPECT_EQ(r.error().offset, bad.find('\0')) << bad;
        // parse_ordered must refuse the same inputs.
        EXPECT_FALSE(json::parse_ordered(bad).ok()) << bad;
    }
}

TEST(Json, ReportsMalformedInputShortly) {
    // The cases cover empty and blank input, unclosed and trailing-comma containers, a bare word,
    // a missing colon, invalid UTF-8 in a string, an out-of-range number, a leading zero, single
    // quotes, a comment and NaN.
    for (const char* bad : {"", "   ", "{", "[1,]", "tru", "{\"a\" 1}", "\"\xff\"", "1e400",
                            "[\"unterminated", "01", "{'a': 1}", "/* c */ 1", "NaN"}) {
        auto r = json::parse(bad);
        ASSERT_FALSE(r.ok()) << bad;
        // Messages must not carry the library's bracketed exception prefix.
        EXPECT_THAT(r, ErrorText(::testing::Not(HasSubstr("[json.exception"))));
        EXPECT_FALSE(r.error().message.empty());
        // An offset may reach one past the last byte, but no further.
        EXPECT_LE(r.error().offset, std::string_view(bad).size() + 1) << bad;
    }
    auto r = json::parse("[1, tru]");
    ASSERT_FALSE(r.ok());
    // The input is eight bytes long, so offset 8 is just past the ] that stands where the literal
    // tru should continue.
    EXPECT_EQ(r.error().offset, 8u);
    EXPECT_TRUE(r.error().message.starts_with("syntax error while parsing value - invalid literal"))
        << r.error().message;
    EXPECT_TRUE(r.error().text().ends_with(" at byte 8"));
}

TEST(Json, PrefixReportsTheBytesOfTheFirstValue) {
    struct Case {
        const char* text;
        std::size_t consumed;
        const char* value;
    };
    // consumed counts leading white space and a byte-order mark, but no white space after the
    // value: "  [1, 2] [3]" consumes 8 bytes, " 0 " consumes 2, and the mark plus "[]" consumes 5.
    const Case cases[] = {
        {R"({"a":1}xyz)", 7, R"({"a":1})"},
        {"  [1, 2] [3]", 8, "[1,2]"},
        {"\"s\"\n", 3, "\"s\""},
        {"true false", 4, "true"},
        {"123abc", 3, "123"},
        {"-1.5e3,", 6, "-1500.0"},
        {"42", 2, "42"},
        {" 0 ", 2, "0"},
        {"\xEF\xBB\xBF[]!", 5, "[]"},  // byte-order mark
        {"null}", 4, "null"},
    };
    for (const auto& c : cases) {
        auto p = json::parse_prefix(c.text);
        ASSERT_TRUE(p.ok()) << c.text << ": " << p.error().text();
        EXPECT_EQ(p->consumed, c.consumed) << c.text;
        // Values are compared through dump, so -1.5e3 must come back as the float -1500.0.
        EXPECT_EQ(json::dump(p->value), c.value) << c.text;
    }
    EXPECT_FALSE(json::parse_prefix("").ok());
    EXPECT_FALSE(json::parse_prefix("[1,").ok());
    // The depth limit applies to a prefix too, even with trailing bytes.
    EXPECT_FALSE(json::parse_prefix(nested(129) + "x").ok());
}

TEST(Json, ByteOrderMarkIsSkippedUnlessRefused) {
    const std::string bom = "\xEF\xBB\xBF";
    EXPECT_TRUE(json::parse(bom + "{}").ok());
    // With allow_byte_order_mark false, a leading mark is refused at byte 0 with its own message,
    // whatever follows it, even nothing.
    const json::ParseOptions refuse{.allow_byte_order_mark = false};
    for (const std::string& text : {bom + "{}", bom, bom + "1", bom + " []"}) {
        auto r = json::parse(text, refuse);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().text(), "a byte-order mark is not JSON at byte 0");
        EXPECT_FALSE(json::parse_prefix(text, refuse).ok()) << text;
    }
    // Only a mark in front counts: inside a text it is a character like any other.
    auto inside = json::parse("\"" + bom + "\"", refuse);
    ASSERT_TRUE(inside.ok());
    EXPECT_EQ(inside->get<std::string>(), bom);
}

TEST(Json, ObjectsDumpInByteOrderOfKeys) {
    Value v = Value::object();
    v["\u00e9"] = 1;  // 0xC3 0xA9 sorts after every ASCII key
    v["z"] = 2;
    v["Z"] = 3;
    v["a"] = Value::object({{"y", 1}, {"b", 2}});
    // Keys sort by raw bytes, so Z (0x5A) precedes a, and nested objects are sorted as well.
    EXPECT_EQ(json::dump(v), "{\"Z\":3,\"a\":{\"b\":2,\"y\":1},\"z\":2,\"\u00e9\":1}");
    auto parsed = json::parse(R"({"z":1,"é":2,"a":3})");
    // A parsed Value loses its source order and dumps sorted.
    EXPECT_EQ(json::dump(*parsed), R"({"a":3,"z":1,"é":2})");
}

TEST(Json, OrderedKeepsDeclaredOrder) {
    Ordered o;
    o["name"] = "x";
    o["enabled"] = true;
    o["auto"] = false;
    EXPECT_EQ(json::dump(o), R"({"name":"x","enabled":true,"auto":false})");
    auto parsed = json::parse_ordered(R"({"z": 1, "a": [2, {"y": 0, "b": 1}]})");
    ASSERT_TRUE(parsed.ok());
    // parse_ordered keeps source order at every level of nesting, arrays included.
    EXPECT_EQ(json::dump(*parsed), R"({"z":1,"a":[2,{"y":0,"b":1}]})");
    // dump_pretty indents two spaces per level and puts a space after each colon.
    EXPECT_EQ(json::dump_pretty(o),
              "{\n  \"name\": \"x\",\n  \"enabled\": true,\n  \"auto\": false\n}");
}

TEST(Json, DumpReplacesInvalidUtf8AndNeverThrows) {
    Value v = Value::object();
    v["t"] = std::string("ok\xff\xfe!");
    v[std::string("k\xc3")] = 1;
    std::string out;
    ASSERT_NO_THROW(out = json::dump(v));
    // Each invalid byte becomes one U+FFFD (EF BF BD): \xff and \xfe give two, and the cut-short
    // \xc3 in the key gives one.
    EXPECT_EQ(out, "{\"k\xEF\xBF\xBD\":1,\"t\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD!\"}");
    ASSERT_NO_THROW(out = json::dump_pretty(v));
    // The pretty output must itself parse, showing the replacement leaves valid JSON.
    EXPECT_TRUE(json::parse(out).ok());
    EXPECT_EQ(json::dump_pretty(Value::parse(R"({"a":[1]})")), "{\n  \"a\": [\n    1\n  ]\n}");
}

// A long text is written in runs; the result must be the library's own, byte for byte, whatever
// the text holds: escapes, UTF-8 of every length, broken sequences at the ends of runs.
TEST(Json, ALongTextIsWrittenAsTheLibraryWritesIt) {
    // Plain text, every JSON escape, control bytes, valid sequences of one to four bytes, and
    // truncated, surrogate, out-of-range and overlong sequences are mixed at random.
    const std::vector<std::string> pieces = {"plain text, ",
                                             "2025-03-03,09:00",
                                             " ",
                                             "\"",
                                             "\\",
                                             "\n",
                                             "\r\n",
                                             "\t",
                                             "\b",
                                             "\f",
                                             std::string(1, '\0'),
                                             "\x01",
                                             "\x1f",
                                             "\x7f",
                                             "\xc3\xa9",
                                             "\xe2\x82\xac",
                                             "\xf0\x9f\x98\x80",
                                             "\x80",
                                             "\xc3",
                                             "\xe2\x82",
                                             "\xf0\x9f\x98",
                                             "\xed\xa0\x80",
                                             "\xf4\x90\x80\x80",
                                             "\xff",
                                             "\xc0\xaf",
                                             "'=SUM(A1)",
                                             "a",
                                             ""};
    std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
    // A shift-and-xor generator with a fixed seed, so every run builds the same texts and a
    // failure repeats.
    const auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    int differ = 0;
    for (int round = 0; round < 200; ++round) {
        std::string text;
        // Texts grow to at least 4000 to 12999 bytes, so each spans many runs.
        const std::size_t size = 4000 + next() % 9000;
        while (text.size() < size)
            text += pieces[next() % pieces.size()];
        // Broken sequences and escapes at the very start and end too.
        if (round % 3 == 1) text = "\xe2\x82" + text + "\xc3";
        if (round % 3 == 2) text = "\"" + text + "\\";
        Value answer = {
            {"csv", text}, {"from", "2025-01-01"}, {"rows", round}, {"z\n", {1, "\x80"}}};
        // The buffer already holds "[", which checks that dump_to appends rather than replaces.
        std::string out = "[";
        json::dump_to(out, answer);
        std::string whole = "[";
        json::dump_to(whole, Value(text));
        // Mismatches are counted so that 400 comparisons give one failing expectation, not
        // hundreds.
        differ += out != "[" + json::dump(answer) ? 1 : 0;
        differ += whole != "[" + json::dump(Value(text)) ? 1 : 0;
    }
    EXPECT_EQ(differ, 0);
    // Nothing but what needs escaping, and nothing that does.
    for (const std::string& text : {std::string(5000, '\n'), std::string(5000, 'x'),
                                    std::string(5000, '\xc3'), std::string(4096, ' ')}) {
        std::string out;
        json::dump_to(out, Value{{"csv", text}});
        EXPECT_EQ(out, json::dump(Value{{"csv", text}})) << text.substr(0, 4);
    }
}
