// Rule snapshots as the change log keeps them, drafts, and when two rules are the same.
#include <gtest/gtest.h>

#include <string>

#include "quorvel/agent/rules/rules_online_snapshot.hpp"
#include "rules_fixture.hpp"

namespace quorvel::agent::rules_online {
namespace {

using core::json::Value;

// A matcher with one app condition, used as the stored matcher text throughout this file.
constexpr const char* kChrome = R"({"lines":[{"field":"app","op":"is","values":["chrome"]}]})";

// A snapshot with only id, matcher, project, origin, hits and creation time set; every other field
// keeps its default.
Snapshot bare() {
    Snapshot s;
    s.id = "r1";
    s.matcher_json = kChrome;
    s.project_id = "p1";
    s.origin = "user";
    s.hits = 4;
    s.created_at = 1000;
    return s;
}

TEST(Snapshot, WritesFifteenKeysInOrderWithNullsAndReadsBack) {
    // to_value writes the 15 keys in a fixed field order, not byte order. matcherJson is a JSON
    // string, not a nested object. Defaults read as enabled true, misses 0 and auto false.
    const auto text = Snapshot::to_value(bare());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\"id\":\"r1\",\"matcherJson\":" + Value(kChrome).dump() +
                  ",\"projectId\":\"p1\",\"phaseId\":null,\"origin\":\"user\",\"enabled\":true,"
                  "\"hits\":4,\"misses\":0,\"activeFrom\":null,\"activeUntil\":null,"
                  "\"createdAt\":1000,\"name\":null,\"position\":null,\"auto\":false,"
                  "\"changedBy\":null}");
    EXPECT_EQ(Snapshot::deserialize(text), bare());
    // No snapshot in means no text out, and the reverse holds for deserialize.
    EXPECT_FALSE(Snapshot::to_value(std::nullopt));
    EXPECT_FALSE(Snapshot::deserialize(std::optional<std::string>()));

    // Sets every optional field, including a negative position, to check that all of them survive
    // the round trip.
    Snapshot full = bare();
    full.phase_id = "ph";
    full.active_from = "2025-01-01";
    full.active_until = "2025-02-01";
    full.name = "Budget";
    full.position = -3;
    full.auto_file = true;
    full.enabled = false;
    full.changed_by = "Claude";
    EXPECT_EQ(Snapshot::deserialize(Snapshot::to_value(full)), full);
}

TEST(Snapshot, TheStrictReaderRefusesSilently) {
    // A well-formed serialized snapshot to cut and splice below.
    const std::string good = *Snapshot::to_value(bare());
    // Returns good with one key removed.
    auto without = [&](const std::string& key) {
        Value v = Value::parse(good);
        v.erase(key);
        return v.dump();
    };
    // Required keys must be there with their type; optional ones read as null.
    EXPECT_FALSE(Snapshot::deserialize(without("misses")));
    EXPECT_FALSE(Snapshot::deserialize(without("auto")));
    auto no_name = Snapshot::deserialize(without("name"));
    ASSERT_TRUE(no_name);
    EXPECT_FALSE(no_name->name);

    struct Case {
        const char* what;
        std::string text;
    };
    // The object's text without its braces, so keys can be added or replaced inside it.
    const std::string body = good.substr(1, good.size() - 2);
    // Each case is refused: a duplicate key, a count written as a float, a boolean written as
    // text, an array of 14 instead of 15, and nesting past 128 levels, even under a key the reader
    // otherwise ignores.
    const Case refused[] = {
        {"not JSON", "{"},
        {"trailing text", good + " x"},
        {"a second value", good + good},
        {"a duplicate key", "{" + body + ",\"hits\":5}"},
        {"a float count", "{" + body.substr(0, body.find("\"hits\"")) + "\"hits\":4.0" +
                              body.substr(body.find(",\"misses\"")) + "}"},
        {"enabled as text", "{" + body.substr(0, body.find("\"enabled\"")) +
                                "\"enabled\":\"true\"" + body.substr(body.find(",\"hits\"")) + "}"},
        {"a string", "\"r1\""},
        {"an array of 14", R"(["r1","{}","p1",null,"user",true,0,0,null,null,1,null,null,false])"},
        {"nested deeper than 128",
         "{" + body + ",\"extra\":" + std::string(130, '[') + std::string(130, ']') + "}"},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(Snapshot::deserialize(c.text)) << c.what;

    // Unknown keys are ignored, whitespace around the object is fine, order does not matter.
    EXPECT_EQ(Snapshot::deserialize(" {\"future\":[1,2]," + body + "} \n"), bare());
    // The 15-element array form.
    auto arr = Snapshot::deserialize(
        R"(["r1","{}","p1","ph","user",true,2,3,null,"2025-01-31",7,"N",4,true,"Bot"])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->phase_id, "ph");
    EXPECT_EQ(arr->misses, 3);
    EXPECT_EQ(arr->active_until, "2025-01-31");
    EXPECT_EQ(arr->position, 4);
    EXPECT_EQ(arr->changed_by, "Bot");
}

// A draft is nine keys in byte order. lines and any are taken from the parsed matcher, and id,
// origin, counts, creation time, position and changedBy are left out.
TEST(RuleDraft, FromASnapshotHoldsAllNineKeys) {
    Snapshot s = bare();
    s.matcher_json =
        R"({"lines":[{"field":"site","op":"is","values":["D"],"caseSensitive":true}],"any":true})";
    s.name = "N";
    EXPECT_EQ(core::json::dump(RuleDraft::to_json(s)),
              R"({"activeFrom":null,"activeUntil":null,"any":true,"auto":false,"enabled":true,)"
              R"("lines":[{"caseSensitive":true,"field":"site","op":"is","values":["D"]}],)"
              R"("name":"N","phaseId":null,"projectId":"p1"})");

    // An unparsable matcher gives empty lines and any false, not a failure.
    s.matcher_json = "not json";
    const Value d = RuleDraft::to_json(s);
    EXPECT_EQ(d["lines"], Value::array());
    EXPECT_EQ(d["any"], false);
}

// copy_draft_fields copies only the nine draft keys from the source; ruleId and hits are ignored.
TEST(RuleDraft, LayingADraftOverAnotherTakesOnlyTheNineKeys) {
    Value target = RuleDraft::to_json(bare());
    const Value before = target;
    copy_draft_fields(target, Value{{"projectId", "p2"}, {"ruleId", "x"}, {"hits", 9}});
    Value expected = before;
    expected["projectId"] = "p2";
    EXPECT_EQ(target, expected);

    // A null clears, whatever the type; a source that is not an object changes nothing.
    copy_draft_fields(target, Value{{"name", nullptr}, {"enabled", "yes"}});
    EXPECT_TRUE(target["name"].is_null());
    // Types are not checked, so the text "yes" replaces a boolean.
    EXPECT_EQ(target["enabled"], "yes");
    copy_draft_fields(target, Value::array({1, 2}));
    EXPECT_EQ(target["projectId"], "p2");

    // Into an empty object only the draft keys present in the source are added; nothing else is
    // filled in.
    Value empty = Value::object();
    copy_draft_fields(empty, Value{{"lines", Value::array()}, {"id", "r"}});
    EXPECT_EQ(empty, (Value{{"lines", Value::array()}}));
}

// eq compares the nine draft keys, with the matcher compared as parsed content, plus changedBy.
// id, counts, position, origin and creation time do not count.
TEST(RuleDraft, SamenessIgnoresCountsPlaceAndOriginButNotWhoChangedIt) {
    const Snapshot a = bare();
    Snapshot b = a;
    b.id = "other";
    b.hits = 99;
    b.misses = 3;
    b.position = 12;
    b.origin = "assistant";
    b.created_at = 5;
    // Written differently, read alike.
    b.matcher_json = R"({ "lines" : [ {"values":["chrome"],"op":"is","field":"app"} ] })";
    // Different spacing and key order in the matcher text still compare equal.
    EXPECT_TRUE(RuleDraft::eq(a, b));

    struct Case {
        const char* what;
        void (*change)(Snapshot&);
    };
    // Changing any one of these fields alone makes the two rules differ.
    const Case differ[] = {
        {"changedBy", [](Snapshot& s) { s.changed_by = "Claude"; }},
        {"name", [](Snapshot& s) { s.name = "N"; }},
        {"project", [](Snapshot& s) { s.project_id = "p2"; }},
        {"stage", [](Snapshot& s) { s.phase_id = "ph"; }},
        {"first day", [](Snapshot& s) { s.active_from = "2025-01-01"; }},
        {"last day", [](Snapshot& s) { s.active_until = "2025-01-01"; }},
        {"auto", [](Snapshot& s) { s.auto_file = true; }},
        {"enabled", [](Snapshot& s) { s.enabled = false; }},
        {"any",
         [](Snapshot& s) {
             s.matcher_json =
                 R"({"lines":[{"field":"app","op":"is","values":["chrome"]}],"any":true})";
         }},
        {"case",
         [](Snapshot& s) {
             s.matcher_json =
                 R"({"lines":[{"field":"app","op":"is","values":["chrome"],"caseSensitive":true}]})";
         }},
    };
    for (const auto& c : differ) {
        Snapshot changed = a;
        c.change(changed);
        EXPECT_FALSE(RuleDraft::eq(a, changed)) << c.what;
    }
}

// f.rule stores a rule with the fixture's defaults; find loads it back as a snapshot joined with
// its assistant mark.
TEST(FindRule, LoadsTheStoredRuleWithItsAssistantMark) {
    testing::RulesFixture f;
    f.project("p1", "Acme");
    f.rule("r1", kChrome, "p1");
    f.rule("r2", kChrome, "p1");
    f.with_db(
        [](db::Db& db) { return db::rules::mark_rule_assistant_edit(db, "r2", "Claude", 5).ok(); });

    auto r1 = f.find("r1");
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->matcher_json, kChrome);
    // The fixture stores position 0 and created_at 100 for rules made this way.
    EXPECT_EQ(r1->position, 0);
    EXPECT_EQ(r1->created_at, 100);
    EXPECT_FALSE(r1->changed_by);
    // Only r2 was marked, so only it carries changedBy.
    EXPECT_EQ(f.find("r2")->changed_by, "Claude");
    // An unknown id gives an empty result rather than an error.
    EXPECT_FALSE(f.find("nope"));
}

}  // namespace
}  // namespace quorvel::agent::rules_online
