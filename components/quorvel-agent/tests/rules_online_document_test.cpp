// The rules document, its fingerprint, the assistant view of its rules, and the round's status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/agent/rules/rules_online.hpp"
#include "quorvel/core/siphash.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/db/testing/faults.hpp"
#include "rules_fixture.hpp"

namespace quorvel::agent::rules_online {
namespace {

using core::json::Value;

struct Document : testing::RulesFixture {
    // Builds the rules document from the agent state. A failure is flagged by the expectation and
    // replaced with a null Value so the test can go on.
    Value document() {
        auto doc = rules_document(*state);
        EXPECT_TRUE(doc.ok());
        return doc ? *doc : Value();
    }
    // Fingerprint of the document as built now.
    std::string hash() { return document_hash(document()); }
    // Inserts a rule row directly with created_at 10 and a restore time of 10. Only r-a gets a
    // name, a stage and a first day, so one rule carries the optional fields.
    void stored_rule(const std::string& id, std::optional<std::int64_t> position,
                     const std::string& matcher, const std::string& project_id, bool enabled,
                     bool auto_file, const char* origin = "user") {
        db::RuleRow r;
        r.id = id;
        r.matcher_json = matcher;
        r.project_id = project_id;
        r.origin = origin;
        // enabled and auto_file are stored as 0 or 1 in the row.
        r.enabled = enabled ? 1 : 0;
        r.created_at = 10;
        r.position = position;
        r.auto_file = auto_file ? 1 : 0;
        if (id == "r-a") {
            r.name = "Budget";
            r.phase_id = "ph-b";
            r.active_from = "2025-01-01";
        }
        store([&](db::Db& d) { return db::rules::insert_rule_restored(d, r, 10); });
    }
    // Projects, stages, three rules (positions 7, 3 and none) and one logged change.
    void fill() {
        client("c1", "Globex");
        // The client is deleted after creation, so p-old, which uses it, shows client null in the
        // document.
        client("c-dead", "Dead");
        store([](db::Db& d) { return db::testing::delete_client(d, "c-dead", 1); });
        project("p-v", "Vee", "c1", 0, "vp");
        phase("ph-b", "vp", "Build");
        phase("ph-a", "vp", "Analysis");
        // The trailing true keeps Retired out of the document's stage list for p-v.
        phase("ph-x", "vp", "Retired", true);
        project("p-old", "Olden", "c-dead", 1, "vq");
        // p-old's only stage carries the same flag, and the project is then archived. The document
        // shows it with no stages and stageRequired false.
        phase("ph-q", "vq", "Only archived", true);
        archive("p-old");
        // r-a's first line carries caseSensitive and its second does not, so the document shows
        // whether each line's flag is passed through as stored.
        stored_rule(
            "r-a", 7,
            R"({"lines":[{"field":"site","op":"is","values":["d.com"],"caseSensitive":true},)"
            R"({"field":"app","op":"is_not","values":["x"]}],"any":true})",
            "p-v", true, false);
        // "broken" is not JSON, so the document shows this rule with empty lines and any false
        // instead of refusing it.
        stored_rule("r-b", 3, "broken", "p-old", false, true, "induced");
        stored_rule("r-c", std::nullopt,
                    R"({"lines":[{"field":"title","op":"contains","values":["a"]}]})", "p-v", true,
                    true, "assistant");
        // Marks r-c as changed by an assistant, which the document shows as changedBy, and logs
        // one applied delete of a rule that is not in the store.
        with_db([](db::Db& db) {
            return db::rules::mark_rule_assistant_edit(db, "r-c", "Claude", 5).ok() &&
                   db::rules::insert_rule_change(
                       db, db::RuleChange{"ch1", "portal", std::nullopt, "delete", "r-z", "{}",
                                          std::nullopt, "applied", std::nullopt, "Deleted it", 50,
                                          std::nullopt, std::nullopt})
                       .ok();
        });
    }
};

// With nothing stored, the document is the fixed keys with empty lists and both switches off.
TEST(RulesDocument, EmptyStoreGivesTheFixedTextAndFingerprint) {
    Document f;
    const Value doc = f.document();
    EXPECT_EQ(core::json::dump(doc),
              R"({"appFilesEverything":false,"assistantsMayChange":false,"changes":[],)"
              R"("projects":[],"rules":[],"version":1})");
    // The document hash is the core fingerprint of the compact dump, whose keys come out in byte
    // order.
    EXPECT_EQ(document_hash(doc), core::fingerprint(core::json::dump(doc)));
    EXPECT_EQ(document_hash(doc).size(), 16u);
    // A literal value pins the fingerprint, so any change to the empty document's text or to the
    // fingerprint function shows here.
    EXPECT_EQ(document_hash(doc), "4e214a78ecea0b51");
}

TEST(RulesDocument, RulesProjectsAndChangesAgainstAFixture) {
    Document f;
    f.fill();
    // Rules come ordered by stored position (3, then 7, then none last) and are renumbered 1 to 3.
    // filesBySelf is true only for r-c, which is enabled with auto. r-b has auto but is disabled,
    // so it is false. The applied change is marked undoable with undoneAt null.
    const Value expected = Value::parse(R"({
      "appFilesEverything": false,
      "assistantsMayChange": false,
      "changes": [{"action":"delete","at":50,"client":null,"id":"ch1","outcome":"applied",
                   "reason":null,"ruleId":"r-z","source":"portal","summary":"Deleted it",
                   "undoable":true,"undoneAt":null}],
      "projects": [
        {"archived":false,"client":"Globex","id":"p-v","name":"Vee","stageRequired":true,
         "stages":[{"id":"ph-a","name":"Analysis"},{"id":"ph-b","name":"Build"}]},
        {"archived":true,"client":null,"id":"p-old","name":"Olden","stageRequired":false,
         "stages":[]}],
      "rules": [
        {"activeFrom":null,"activeUntil":null,"any":false,"auto":true,"changedBy":null,
         "enabled":false,"filesBySelf":false,"id":"r-b","lines":[],"name":null,"origin":"induced",
         "phaseId":null,"position":1,"projectId":"p-old"},
        {"activeFrom":"2025-01-01","activeUntil":null,"any":true,"auto":false,"changedBy":null,
         "enabled":true,"filesBySelf":false,"id":"r-a",
         "lines":[{"caseSensitive":true,"field":"site","op":"is","values":["d.com"]},
                  {"field":"app","op":"is_not","values":["x"]}],
         "name":"Budget","origin":"user","phaseId":"ph-b","position":2,"projectId":"p-v"},
        {"activeFrom":null,"activeUntil":null,"any":false,"auto":true,"changedBy":"Claude",
         "enabled":true,"filesBySelf":true,"id":"r-c",
         "lines":[{"field":"title","op":"contains","values":["a"]}],"name":null,
         "origin":"assistant","phaseId":null,"position":3,"projectId":"p-v"}],
      "version": 1
    })");
    // Compared as values, so key order in the literal above does not matter here.
    EXPECT_EQ(f.document(), expected);

    // Switching everything to file by itself: an enabled rule without auto now files by itself.
    f.state->rules.auto_accept.set(true);
    const Value on = f.document();
    // rules[1] is r-a, enabled without auto, so it now files by itself. rules[0] is r-b, which is
    // disabled, so it still does not.
    EXPECT_EQ(on["rules"][1]["filesBySelf"], true);
    EXPECT_EQ(on["rules"][0]["filesBySelf"], false);
    EXPECT_EQ(on["appFilesEverything"], true);
}

// Each kind of stored change must move the fingerprint, and the rule hit counter must not.
TEST(RulesDocument, AnyChangeMovesTheFingerprintAndNothingElseDoes) {
    Document f;
    f.fill();
    std::string last = f.hash();
    // Building twice from an unchanged store gives the same fingerprint.
    EXPECT_EQ(f.hash(), last);
    // Compares only with the previous step's hash and then moves last forward, so each edit is
    // checked on its own.
    auto changed = [&](const char* what) {
        const std::string now = f.hash();
        EXPECT_NE(now, last) << what;
        last = now;
    };
    f.rename_rule("r-a", "Other");
    changed("a rule");
    f.rename_project("p-v", "Vee 2");
    changed("a project");
    // Reusing the id ph-b with a new name renames that stage.
    f.phase("ph-b", "vp", "Building");
    changed("a stage");
    // The assistants switch is read from the settings row rules.assistants.
    f.with_db([](db::Db& db) { return db::settings::put(db, "rules.assistants", "true").ok(); });
    changed("the assistants switch");
    f.state->rules.auto_accept.set(true);
    changed("the auto-accept switch");
    // Undoing the logged change sets its undoneAt.
    f.store([](db::Db& d) { return db::rules::mark_rule_change_undone(d, "ch1", 60); });
    changed("a log entry");
    // Hit counts change the rule row but are left out of the document, so the fingerprint stays
    // put.
    f.hit("r-a", 40);
    EXPECT_EQ(f.hash(), last) << "hits are not in the document";
}

TEST(RulesDocument, AssistantViewFiltersByFoldedProjectWord) {
    Document f;
    f.fill();
    // With p-old deleted, r-b points at a project the lookup cannot find.
    f.delete_project("p-old");
    const Value doc = f.document();
    // The lookup is built from the document's own projects list.
    const ProjectLookup projects = project_lookup(doc);
    // rule_for_assistant advances the cursor through doc["rules"] and returns the next rule whose
    // folded project word matches the filter. It returns an empty optional at the end, which stops
    // the loop.
    auto all_views = [&](std::optional<std::string> filter) {
        std::vector<Value> out;
        std::size_t cursor = 0;
        while (auto v = rule_for_assistant(doc["rules"], cursor, projects, filter))
            out.push_back(*v);
        return out;
    };

    const auto views = all_views(std::nullopt);
    ASSERT_EQ(views.size(), 3u);
    // The assistant view renames keys (lines to conditions, any to match all or any, activeFrom to
    // from) and fills client and stage by name. A missing project reads "a project that is gone",
    // and origin induced reads as an accepted suggestion.
    EXPECT_EQ(views[0], (Value{{"changedBy", nullptr},
                               {"client", nullptr},
                               {"conditions", Value::array()},
                               {"enabled", false},
                               {"filesBySelf", false},
                               {"from", nullptr},
                               {"id", "r-b"},
                               {"madeBy", "a Quorvel suggestion the user accepted"},
                               {"match", "all"},
                               {"name", nullptr},
                               {"position", 1},
                               {"project", "a project that is gone"},
                               {"stage", nullptr},
                               {"until", nullptr}}));
    // site becomes website and caseSensitive becomes case_sensitive, appearing only on the line
    // that stored it.
    EXPECT_EQ(
        views[1]["conditions"],
        Value::parse(R"([{"case_sensitive":true,"field":"website","op":"is","values":["d.com"]},
                               {"field":"app","op":"is_not","values":["x"]}])"));
    EXPECT_EQ(views[1]["stage"], "Build");
    EXPECT_EQ(views[1]["client"], "Globex");
    EXPECT_EQ(views[1]["match"], "any");
    // The user origin reads "the user" and the assistant origin "an AI assistant"; changedBy is
    // passed through as stored.
    EXPECT_EQ(views[1]["madeBy"], "the user");
    EXPECT_EQ(views[1]["from"], "2025-01-01");
    EXPECT_EQ(views[2]["madeBy"], "an AI assistant");
    EXPECT_EQ(views[2]["changedBy"], "Claude");

    // The filter is matched against the text shown for a missing project, so only r-b comes back.
    const auto gone = all_views(std::string("a project that is gone"));
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0]["id"], "r-b");
    // The filter is given already folded; "  VEE " folds to the same word as the project Vee,
    // which holds r-a and r-c.
    const auto vee = all_views(core::text::fold("  VEE "));
    ASSERT_EQ(vee.size(), 2u);
    EXPECT_EQ(vee[1]["id"], "r-c");

    // Rows b (another vorna id) and c (fifth field 1) are excluded; the rest come back in the
    // order given.
    std::vector<db::VornaPhaseRow> phases{{"a", "vp", "A", 0, 0},
                                          {"b", "vq", "B", 0, 0},
                                          {"c", "vp", "C", 0, 1},
                                          {"d", "vp", "D", 0, 0}};
    EXPECT_EQ(stage_names(phases, "vp"), (std::vector<std::string>{"A", "D"}));
}

// RulesOnlineStatus here holds retry_at 5, note "note", last_round_at 7 and last_change_at 9.
TEST(RulesStatus, NudgeAndSwitchOff) {
    testing::RulesFixture f;
    f.state->rules.status.set(RulesOnlineStatus{std::nullopt, 5, "note", 7, 9});
    // nudge zeroes last_round_at so the next tick is due, and leaves retry_at alone.
    nudge(*f.state);
    EXPECT_EQ(f.state->rules.status.get().last_round_at, 0);
    EXPECT_EQ(f.state->rules.status.get().retry_at, 5);
    // A second nudge changes nothing further.
    nudge(*f.state);
    EXPECT_EQ(f.state->rules.status.get().last_round_at, 0);

    f.with_db([](db::Db& db) {
        return db::settings::put(db, "online.rules", "true").ok() &&
               db::settings::put(db, "online.rulesHash", "abc").ok();
    });
    // switch_off clears retry, note and both times, writes online.rules as false and empties the
    // stored document hash, so the next round resends the document.
    ASSERT_TRUE(switch_off(*f.state).ok());
    const RulesOnlineStatus s = f.state->rules.status.get();
    EXPECT_FALSE(s.retry_at);
    EXPECT_FALSE(s.note);
    EXPECT_EQ(s.last_round_at, 0);
    EXPECT_EQ(s.last_change_at, 0);
    EXPECT_EQ(f.with_db([](db::Db& db) { return *db::settings::get(db, "online.rules"); }),
              "false");
    EXPECT_EQ(f.with_db([](db::Db& db) { return *db::settings::get(db, "online.rulesHash"); }), "");

    // A failed write leaves the record as it was.
    f.state->rules.status.set(RulesOnlineStatus{std::nullopt, 5, "note", 7, 9});
    // Dropping the settings table makes the settings write inside switch_off fail.
    f.store([](db::Db& d) { return db::testing::drop_table(d, "settings"); });
    auto failed = switch_off(*f.state);
    ASSERT_FALSE(failed.ok());
    // rfind with position 0 checks that the error text starts with "sqlite: ".
    EXPECT_EQ(failed.error().text().rfind("sqlite: ", 0), 0u) << failed.error().text();
    // The in-memory status is only reset after the settings write succeeds, so it keeps its
    // earlier values.
    EXPECT_EQ(f.state->rules.status.get().retry_at, 5);
    EXPECT_EQ(f.state->rules.status.get().last_change_at, 9);
}

}  // namespace
}  // namespace quorvel::agent::rules_online
