/*
 * Checks Stored, the JSON form of a Matcher. Writing gives a fixed key order and leaves out keys
 * that hold their defaults. Reading accepts objects or positional arrays, the older exe, host and
 * token keys, and fields or ops written as single-key maps. Every read failure is a Json error
 * whose text contains a telling phrase. A Matcher written by to_json and read back by from_json
 * must compare equal to the original.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorvel/core/testing/error_text.hpp"
#include "quorvel/intelligence/stored.hpp"

using namespace quorvel::intelligence;
using quorvel::core::testing::ErrorText;

namespace {

// Returns a copy with case_sensitive set, so a table entry stays one expression.
Line cs(Line l) {
    l.case_sensitive = true;
    return l;
}

}  // namespace

TEST(RulesStoredWrite, DeclaredOrderAndOptionalKeys) {
    Matcher m{{Line::with_text(Field::App, Op::Is, "excel.exe"),
               cs(Line::with_text(Field::Title, Op::Contains, "budget"))},
              true};
    auto text = Stored::to_json(m);
    ASSERT_TRUE(text.ok());
    // Keys come out as field, op, values. caseSensitive is written only when true, and "any" only
    // when true.
    EXPECT_EQ(*text,
              R"({"lines":[{"field":"app","op":"is","values":["excel.exe"]},)"
              R"({"field":"title","op":"contains","values":["budget"],"caseSensitive":true}],)"
              R"("any":true})");

    Matcher plain = Matcher::all({Line(Field::Site, Op::HasNoValue, {}),
                                  Line(Field::Title, Op::Matches, {"a\"b\\c", " é\n"})});
    auto plain_text = Stored::to_json(plain);
    ASSERT_TRUE(plain_text.ok());
    // Quotes, backslashes and newlines are escaped; non-ASCII text is written as is.
    EXPECT_EQ(*plain_text, R"({"lines":[{"field":"site","op":"has_no_value","values":[]},)"
                           R"({"field":"title","op":"matches","values":["a\"b\\c"," é\n"]}]})");
    // "lines" is written even when empty.
    EXPECT_EQ(Stored::to_json(Matcher{}).value(), R"({"lines":[]})");

    for (const Matcher& original : {m, plain, Matcher{}}) {
        auto back = Stored::from_json(Stored::to_json(original).value());
        ASSERT_TRUE(back.ok()) << back.error().text();
        EXPECT_EQ(*back, original);
    }
}

TEST(RulesStoredRead, Table) {
    using F = Field;
    struct Case {
        const char* text;
        Matcher expected;
    };
    // Older keys become lines in a fixed order whatever their position in the text: explicit
    // lines, then exe as an App Is line, then host as a Site Is line, then one Contains line per
    // all_tokens entry, one Contains line with every any_tokens entry, and one NotContains line
    // with every none_tokens entry. A whitespace-only exe, a null host and an empty any_tokens
    // list add nothing. A non-blank exe keeps its spaces. Positional line arrays may leave out
    // trailing values and the case flag. Unknown keys are ignored.
    const Case cases[] = {
        {"{}", Matcher{}},
        {" [] ", Matcher{}},
        {R"({"any":true})", Matcher{{}, true}},
        {R"({"exe":"  ","host":"intranet"})",
         Matcher::all({Line::with_text(F::Site, Op::Is, "intranet")})},
        {R"({"exe":"Code.exe"})", Matcher::all({Line::with_text(F::App, Op::Is, "Code.exe")})},
        {R"({"exe":" Code.exe ","host":null})",
         Matcher::all({Line::with_text(F::App, Op::Is, " Code.exe ")})},
        {R"({"lines":[],"all_tokens":["a","b"],"none_tokens":["x","y"]})",
         Matcher::all({Line::with_text(F::Title, Op::Contains, "a"),
                       Line::with_text(F::Title, Op::Contains, "b"),
                       Line(F::Title, Op::NotContains, {"x", "y"})})},
        {R"({"any_tokens":[]})", Matcher{}},
        {R"({"any_tokens":["p"," q"],"all_tokens":[" "],"any":true})",
         Matcher{{Line::with_text(F::Title, Op::Contains, " "),
                  Line(F::Title, Op::Contains, {"p", " q"})},
                 true}},
        {R"({"host":"h","lines":[{"field":"title","op":"is","values":["T"]}],"exe":"e"})",
         Matcher::all({Line::with_text(F::Title, Op::Is, "T"), Line::with_text(F::App, Op::Is, "e"),
                       Line::with_text(F::Site, Op::Is, "h")})},
        {R"({"lines":[{"field":"site","op":"is"}]})", Matcher::all({Line(F::Site, Op::Is, {})})},
        {R"({"lines":[["title","contains",["x"],true]]})",
         Matcher::all({cs(Line::with_text(F::Title, Op::Contains, "x"))})},
        {R"({"lines":[["app","has_value"]]})", Matcher::all({Line(F::App, Op::HasValue, {})})},
        {R"({"lines":[{"field":{"app":null},"op":{"is":null},"values":["x"]}]})",
         Matcher::all({Line::with_text(F::App, Op::Is, "x")})},
        {R"({"lines":[{"op":"ends_with","extra":[1,{"a":2}],"values":["A  b"],"field":"app",)"
         R"("caseSensitive":false}],"version":3})",
         Matcher::all({Line::with_text(F::App, Op::EndsWith, "A  b")})},
        {R"([[{"field":"app","op":"is","values":["x"]}],true,"y.exe",null,["w"]])",
         Matcher{{Line::with_text(F::App, Op::Is, "x"), Line::with_text(F::App, Op::Is, "y.exe"),
                  Line::with_text(F::Title, Op::Contains, "w")},
                 true}},
    };
    for (const auto& c : cases) {
        auto m = Stored::from_json(c.text);
        ASSERT_TRUE(m.ok()) << c.text << ": " << m.error().text();
        EXPECT_EQ(*m, c.expected) << c.text;
    }
}

// Duplicate keys and text after the value are refused. Empty input also fails, and its phrase is
// empty so only the non-empty check bites. Field and op names are case-sensitive. A positional
// Matcher takes at most seven elements and a positional Line at most four. A single-key map must
// hold exactly one key with a null value, and null is refused for token lists though accepted for
// host.
TEST(RulesStoredRead, ErrorPhrases) {
    struct Case {
        const char* text;
        const char* phrase;
    };
    const Case cases[] = {
        {R"({"lines":[],"lines":[]})", "duplicate"},
        {"{} x", "trailing characters"},
        {"[] []", "trailing characters"},
        {R"({"lines":[]},)", "trailing characters"},
        {"", ""},
        {R"({"lines":[{"field":"app","op":"is","field":"site"}]})", "duplicate"},
        {"42", "struct Stored"},
        {R"("lines")", "struct Stored"},
        {"[[],false,null,null,[],[],[],1]", "invalid length 8"},
        {R"({"lines":[{"field":"website","op":"is"}]})",
         "unknown variant `website`, expected one of `app`, `site`, `title`"},
        {R"({"lines":[{"field":"App","op":"is"}]})", "unknown variant `App`"},
        {R"({"lines":[{"field":"app","op":"equals"}]})", "`is`, `is_not`, `contains`"},
        {R"({"lines":[{"op":"is"}]})", "missing field `field`"},
        {R"({"lines":[{"field":"app"}]})", "missing field `op`"},
        {R"({"lines":[["app"]]})", "struct Line with 4 elements"},
        {R"({"lines":[["app","is",[],false,1]]})", "invalid length 5"},
        {R"({"lines":["app"]})", "struct Line"},
        {R"({"lines":[{"field":{},"op":"is"}]})", "map with a single key"},
        {R"({"lines":[{"field":{"app":null,"site":null},"op":"is"}]})", "map with a single key"},
        {R"({"lines":[{"field":{"app":1},"op":"is"}]})", "invalid type"},
        {R"({"lines":[{"field":2,"op":"is"}]})", "string or map"},
        {R"({"lines":[{"field":"app","op":"is","values":"x"}]})", "invalid type"},
        {R"({"lines":[{"field":"app","op":"is","values":[1]}]})", "invalid type"},
        {R"({"lines":[{"field":"app","op":"is","caseSensitive":"yes"}]})", "invalid type"},
        {R"({"any":1})", "invalid type"},
        {R"({"exe":5})", "invalid type"},
        {R"({"none_tokens":null})", "invalid type"},
        {R"({"lines":{}})", "invalid type"},
    };
    for (const auto& c : cases) {
        auto m = Stored::from_json(c.text);
        ASSERT_FALSE(m.ok()) << c.text;
        EXPECT_EQ(m.error().kind, Error::Kind::Json);
        EXPECT_FALSE(m.error().text().empty()) << c.text;
        EXPECT_THAT(m, ErrorText(::testing::HasSubstr(c.phrase))) << c.text;
    }
}

TEST(RulesLineToValue, ObjectsWithCaseSensitiveOnlyWhenTrue) {
    std::vector<Line> lines = {Line(Field::App, Op::Is, {"a", "b"}),
                               cs(Line::with_text(Field::Site, Op::IsNot, "x.com"))};
    // to_value writes keys in alphabetical order, so caseSensitive comes first, unlike the fixed
    // order of to_json; it is still written only when true.
    EXPECT_EQ(quorvel::core::json::dump(Line::to_value(lines)),
              R"([{"field":"app","op":"is","values":["a","b"]},)"
              R"({"caseSensitive":true,"field":"site","op":"is_not","values":["x.com"]}])");
    // The single-line form equals the matching element of the list form, and each element reads
    // back through line_from_value.
    EXPECT_EQ(Line::to_value(lines[0]), Line::to_value(lines)[0]);
    for (const auto& v : Line::to_value(lines)) {
        auto back = Stored::line_from_value(v);
        ASSERT_TRUE(back.ok());
    }
    EXPECT_EQ(Stored::line_from_value(Line::to_value(lines[1])).value(), lines[1]);
}
