// The change gate on a real database: applying, refusing, logging, pruning and undoing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/agent/rules/rules_online.hpp"
#include "quorvel/core/testing/log_capture.hpp"
#include "quorvel/db/settings.hpp"
#include "rules_fixture.hpp"

namespace quorvel::agent::rules_online {
namespace {

using core::json::Value;

const Value kChromeLines =
    Value::array({Value{{"field", "app"}, {"op", "is"}, {"values", Value::array({"Chrome"})}},
                  Value{{"field", "site"}, {"op", "is"}, {"values", Value::array({"d.com"})}},
                  Value{{"field", "title"}, {"op", "is_not"}, {"values", Value::array({"X"})}}});

struct Gate : testing::RulesFixture {
    int next = 0;
    Gate() {
        client("c1", "Globex");
        project("p-acme", "Acme", "c1", 0);
        project("p-beta", "Beta", nullptr, 1, "vp");
        phase("ph-b", "vp", "Build");
        phase("ph-a", "vp", "Analysis");
        project("p-gamma", "Gamma", nullptr, 2);
    }
    void allow_assistants() {
        with_db([](db::Db& db) { return db::settings::put(db, "rules.assistants", "true").ok(); });
    }
    ChangeRequest request(ChangeAction action, Value body,
                          ChangeSource source = ChangeSource::App) {
        ChangeRequest r;
        r.id = "ch-" + std::to_string(++next);
        r.action = action;
        r.source = source;
        r.body = std::move(body);
        return r;
    }
    ChangeResult apply(const ChangeRequest& r) {
        clock.advance(1000);
        auto result = apply_change(*state, r);
        EXPECT_TRUE(result.ok()) << (result ? "" : result.error().text());
        return result ? *result : ChangeResult{};
    }
    // An app's create; the new rule's id.
    std::string create(Value draft) {
        auto r = apply(request(ChangeAction::Create, std::move(draft)));
        EXPECT_TRUE(r.applied) << r.reason.value_or("");
        return r.rule_id.value_or("");
    }
    std::optional<db::RuleChange> logged(const std::string& id) {
        return with_db([&](db::Db& db) { return *db::rules::rule_change(db, id); });
    }
    std::vector<std::string> order() {
        return with_db([](db::Db& db) { return *db::rules::rule_ids_in_order(db); });
    }
};

Value draft(const char* project = "p-acme") {
    return Value{{"lines", kChromeLines}, {"projectId", project}};
}

TEST(ApplyChange, CreatesWithSummaryPlacementAndMarks) {
    Gate f;
    core::testing::LogCapture logs;
    const std::string first = f.create(draft());
    EXPECT_EQ(f.logged("ch-1")->summary, "Added \u201cchrome, d.com\u201d, filing to Acme");
    auto rule = f.find(first);
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->origin, "user");
    EXPECT_FALSE(rule->auto_file);  // from the app without "auto": suggestions only
    EXPECT_TRUE(rule->enabled);
    EXPECT_EQ(rule->created_at, testing::kMonday9 + 1000);
    EXPECT_EQ(f.state->rules.status.get().last_change_at, testing::kMonday9 + 1000);
    EXPECT_TRUE(
        logs.has("INFO quorvel_agent::rules_online: a rule change was applied "
                 "source=\"app\" action=\"create\""));

    // From the app or the portal at the head of the order; from an assistant at the end.
    f.allow_assistants();
    auto by_portal = f.request(ChangeAction::Create, draft());
    by_portal.source = ChangeSource::Portal;
    const std::string second = *f.apply(by_portal).rule_id;
    auto by_assistant = f.request(
        ChangeAction::Create,
        Value{{"conditions", Value::array({Value{{"field", "title"}, {"values", "Plan"}}})},
              {"project", "beta"},
              {"stage", "analysis"},
              {"auto_file", true},
              {"name", "  Planning   work "}},
        ChangeSource::Assistant);
    const ChangeResult third = f.apply(by_assistant);
    ASSERT_TRUE(third.applied) << third.reason.value_or("");
    EXPECT_EQ(f.order(), (std::vector<std::string>{second, first, *third.rule_id}));
    auto made = f.find(*third.rule_id);
    EXPECT_EQ(made->origin, "assistant");
    EXPECT_EQ(made->changed_by, "an AI assistant");
    EXPECT_EQ(made->phase_id, "ph-a");
    EXPECT_EQ(made->name, "Planning work");
    EXPECT_TRUE(made->auto_file);
    EXPECT_EQ(third.summary, "Added \u201cPlanning work\u201d, filing to Beta");
    EXPECT_EQ(Snapshot::deserialize(f.logged(by_assistant.id)->after_json), made);
    EXPECT_FALSE(f.logged(by_assistant.id)->before_json);
}

TEST(ApplyChange, TheSameIdTwiceAnswersTheLoggedOutcome) {
    Gate f;
    const auto create = f.request(ChangeAction::Create, draft());
    const ChangeResult first = f.apply(create);
    ASSERT_TRUE(first.applied);
    const ChangeResult again = f.apply(create);
    EXPECT_EQ(again, first);
    EXPECT_EQ(f.count("rules"), 1);
    EXPECT_EQ(f.count("rule_changes"), 1);

    auto refused = f.request(ChangeAction::Delete, Value::object());
    refused.rule_id = "nope";
    const ChangeResult no = f.apply(refused);
    EXPECT_EQ(no,
              (ChangeResult{"Delete a rule", "nope", "That rule is not there any more.", false}));
    EXPECT_EQ(f.apply(refused), no);
    EXPECT_EQ(f.count("rule_changes"), 2);
    // Nothing of a second call is written, the last-change time included.
    EXPECT_EQ(f.state->rules.status.get().last_change_at, testing::kMonday9 + 1000);
}

TEST(ApplyChange, AssistantsOnlyWithTheSwitchAndAnAnswerAboutFilingBySelf) {
    Gate f;
    const std::string id = f.create(draft());
    struct Case {
        ChangeAction action;
        std::optional<std::string> summary;
        const char* logged_summary;
    };
    const Case refused[] = {
        {ChangeAction::Create, std::nullopt, "Add a rule"},
        {ChangeAction::Update, "Rename it", "Rename it"},
        {ChangeAction::Delete, std::nullopt, "Delete a rule"},
        {ChangeAction::Undo, std::nullopt, "Undo a change"},
    };
    for (const auto& c : refused) {
        auto r = f.request(c.action, Value{{"ruleId", id}}, ChangeSource::Assistant);
        r.summary = c.summary;
        r.client = "Claude";
        const ChangeResult got = f.apply(r);
        EXPECT_FALSE(got.applied);
        EXPECT_EQ(got.reason,
                  "The user has not let AI assistants change rules. Ask them to turn it on in "
                  "Quorvel under Settings, AI assistants.");
        auto row = f.logged(r.id);
        EXPECT_EQ(row->summary, c.logged_summary);
        EXPECT_EQ(row->client, "Claude");
        EXPECT_EQ(row->source, "assistant");
        EXPECT_FALSE(row->before_json);
    }
    EXPECT_TRUE(f.find(id));

    f.allow_assistants();
    auto no_auto =
        f.request(ChangeAction::Create,
                  Value{{"conditions", Value::array({Value{{"field", "app"}, {"values", "x"}}})},
                        {"project", "Acme"}},
                  ChangeSource::Assistant);
    EXPECT_EQ(f.apply(no_auto).reason,
              "Ask the user first: should Quorvel file the time this rule matches automatically, "
              "or only suggest it for them to accept? Then call add_rule again with auto_file set "
              "to their answer (true to file it automatically, false to suggest it). Do not "
              "choose for them.");
    // Undo stays the user's even when assistants may change rules.
    auto undo = f.request(ChangeAction::Undo, Value{{"changeId", "ch-1"}}, ChangeSource::Assistant);
    EXPECT_EQ(f.apply(undo).reason,
              "Undoing is for the user, in Quorvel or on the portal. Make the change again "
              "instead.");
    // A refusal longer than 300 characters is stored cut, and answered as stored.
    auto long_key =
        f.request(ChangeAction::Create, Value{{std::string(400, 'k'), 1}}, ChangeSource::Assistant);
    const ChangeResult cut = f.apply(long_key);
    EXPECT_EQ(cut.reason->size(), 300u);
    EXPECT_EQ(cut.reason->rfind("Quorvel does not know \"kkk", 0), 0u);
    EXPECT_EQ(f.logged(long_key.id)->reason, cut.reason);
}

TEST(ApplyChange, UpdatesKeepOrDropTheStageAndTheAssistantMark) {
    Gate f;
    f.allow_assistants();
    const std::string id = f.create(Value{
        {"lines", kChromeLines}, {"projectId", "p-beta"}, {"phaseId", "ph-b"}, {"name", "Web"}});
    auto update = [&](Value body, ChangeSource source = ChangeSource::App) {
        auto r = f.request(ChangeAction::Update, std::move(body), source);
        r.rule_id = id;
        return f.apply(r);
    };
    // The same project named again keeps the stage.
    EXPECT_TRUE(update(Value{{"projectId", "p-beta"}, {"enabled", false}}).applied);
    EXPECT_EQ(f.find(id)->phase_id, "ph-b");
    EXPECT_FALSE(f.find(id)->enabled);

    const ChangeResult by_assistant =
        update(Value{{"name", "Web work"}, {"enabled", true}}, ChangeSource::Assistant);
    ASSERT_TRUE(by_assistant.applied) << by_assistant.reason.value_or("");
    EXPECT_EQ(by_assistant.summary, "Changed \u201cWeb work\u201d, filing to Beta");
    EXPECT_EQ(f.find(id)->changed_by, "an AI assistant");
    EXPECT_TRUE(f.find(id)->enabled);

    // Another project without a stage clears the stage; a person's change clears the mark.
    const auto before = f.find(id);
    EXPECT_TRUE(update(Value{{"projectId", "p-gamma"}}).applied);
    const auto after = f.find(id);
    EXPECT_EQ(after->project_id, "p-gamma");
    EXPECT_FALSE(after->phase_id);
    EXPECT_FALSE(after->changed_by);
    EXPECT_EQ(after->name, "Web work");
    const auto row = f.logged("ch-" + std::to_string(f.next));
    EXPECT_EQ(Snapshot::deserialize(row->before_json), before);
    EXPECT_EQ(Snapshot::deserialize(row->after_json), after);

    // Refusals from the screens' checks and of a missing rule; the rule stays as it was.
    EXPECT_EQ(update(Value{{"projectId", "p-none"}}).reason, "that project no longer exists");
    EXPECT_EQ(update(Value{{"lines", Value::array()}}).reason,
              "a rule needs at least one of: an app, a website, or words in the title");
    auto gone = f.request(ChangeAction::Update, Value{{"ruleId", "r-none"}});
    EXPECT_EQ(f.apply(gone).reason,
              "That rule is not there any more. It may have been deleted on the computer.");
    auto no_id = f.request(ChangeAction::Update, Value{{"ruleId", 5}});
    EXPECT_EQ(f.apply(no_id).reason, "Say which rule, by its id.");
    EXPECT_EQ(f.find(id), after);
}

TEST(ApplyChange, TheLogKeepsTheNewest500AndAnswersFromTheRowWritten) {
    Gate f;
    const std::string id = f.create(draft());
    f.with_db([](db::Db& db) {
        for (int i = 0; i < 499; ++i) {
            db::RuleChange c{"old-" + std::to_string(1000 + i),
                             "portal",
                             std::nullopt,
                             "delete",
                             std::nullopt,
                             std::nullopt,
                             std::nullopt,
                             "refused",
                             "no",
                             "Delete a rule",
                             testing::kMonday9 + 5000 + i,
                             std::nullopt,
                             std::nullopt};
            if (!db::rules::insert_rule_change(db, c)) return false;
        }
        return true;
    });
    EXPECT_EQ(f.count("rule_changes"), 500);
    // The 501st removes the oldest row, the app's create logged at the start.
    f.clock.set_ms(testing::kMonday9 + 10'000'000);
    auto rename = f.request(ChangeAction::Update, Value{{"ruleId", id}, {"name", "N"}});
    EXPECT_TRUE(f.apply(rename).applied);
    EXPECT_EQ(f.count("rule_changes"), 500);
    EXPECT_FALSE(f.logged("ch-1"));
    EXPECT_TRUE(f.logged("old-1000"));

    // A clock stepped back: the prune takes the very row just written; the answer still
    // tells what was done.
    f.clock.set_ms(testing::kMonday9);
    auto back = f.request(ChangeAction::Update, Value{{"ruleId", id}, {"name", "Back"}});
    back.rule_id = id;
    const ChangeResult r = f.apply(back);
    EXPECT_EQ(r,
              (ChangeResult{"Changed \u201cBack\u201d, filing to Acme", id, std::nullopt, true}));
    EXPECT_FALSE(f.logged(back.id));
    EXPECT_EQ(f.find(id)->name, "Back");
    EXPECT_EQ(f.count("rule_changes"), 500);
}

// Each undo case: what is done, what happens between it and its undo, and the answer.
TEST(UndoChange, TheMatrixOfActionsAndWhatHappenedSince) {
    enum class Since {
        Nothing,
        Changed,
        HitsOnly,
        RuleGone,
        ProjectGone,
        Archived,
        Undone,
        BackAgain,
        ChangedBack
    };
    struct Case {
        ChangeAction action;
        Since since;
        const char* refusal;  // null: applied
    };
    const Case cases[] = {
        {ChangeAction::Create, Since::Nothing, nullptr},
        {ChangeAction::Create, Since::HitsOnly, nullptr},
        {ChangeAction::Create, Since::Changed,
         "That rule has been changed since. Undo the later change first, or change it back by "
         "hand."},
        {ChangeAction::Create, Since::RuleGone, "That rule has already been deleted."},
        {ChangeAction::Create, Since::ChangedBack, nullptr},
        {ChangeAction::Create, Since::ProjectGone, nullptr},
        {ChangeAction::Create, Since::Undone, "That change has already been undone."},
        {ChangeAction::Update, Since::Nothing, nullptr},
        {ChangeAction::Update, Since::Changed,
         "That rule has been changed since. Undo the later change first, or change it back by "
         "hand."},
        {ChangeAction::Update, Since::RuleGone, "That rule has since been deleted."},
        {ChangeAction::Update, Since::ProjectGone, "that project no longer exists"},
        {ChangeAction::Update, Since::Undone, "That change has already been undone."},
        {ChangeAction::Delete, Since::Nothing, nullptr},
        {ChangeAction::Delete, Since::Archived, nullptr},
        {ChangeAction::Delete, Since::BackAgain, "That rule is back already."},
        {ChangeAction::Delete, Since::ProjectGone,
         "The project that rule filed to no longer exists, so it cannot come back."},
        {ChangeAction::Delete, Since::Undone, "That change has already been undone."},
    };
    for (const auto& c : cases) {
        static constexpr const char* kSince[] = {
            "nothing",  "changed", "hits only",  "rule gone",           "project gone",
            "archived", "undone",  "back again", "changed back by hand"};
        SCOPED_TRACE(std::string(as_str(c.action)) + " since " + kSince[static_cast<int>(c.since)]);
        Gate f;
        f.allow_assistants();
        // The rule as an assistant left it, named and marked, to be changed or deleted.
        auto made = f.request(
            ChangeAction::Create,
            Value{{"conditions", Value::array({Value{{"field", "app"}, {"values", "code"}}})},
                  {"project", "Beta"},
                  {"stage", "Build"},
                  {"name", "Coding"},
                  {"until", "2030-12-31"},
                  {"auto_file", true}},
            ChangeSource::Assistant);
        made.client = "Claude";
        const std::string id = *f.apply(made).rule_id;
        const auto original = f.find(id);

        std::string target = made.id;
        if (c.action == ChangeAction::Update) {
            auto u = f.request(ChangeAction::Update, Value{{"ruleId", id},
                                                           {"lines", kChromeLines},
                                                           {"projectId", "p-acme"},
                                                           {"name", "Browsing"},
                                                           {"auto", false},
                                                           {"enabled", false},
                                                           {"activeUntil", nullptr}});
            ASSERT_TRUE(f.apply(u).applied);
            target = u.id;
        } else if (c.action == ChangeAction::Delete) {
            auto d = f.request(ChangeAction::Delete, Value{{"ruleId", id}});
            ASSERT_TRUE(f.apply(d).applied);
            target = d.id;
        }
        const auto target_summary = f.logged(target)->summary;

        auto undo = [&] {
            return f.apply(f.request(ChangeAction::Undo, Value{{"changeId", target}}));
        };
        switch (c.since) {
            case Since::Nothing:
                break;
            case Since::Archived:
                f.archive("p-beta");
                break;
            case Since::HitsOnly:
                f.hit(id, 9);
                f.store([&](db::Db& d) { return db::rules::set_rule_position(d, id, 40); });
                break;
            case Since::Changed:
                f.rename_rule(id, "Other");
                break;
            case Since::ChangedBack:
                // Two edits by hand, the second putting the assistant's version back; a person's
                // edit takes the assistant's mark away.
                f.rename_rule(id, "Other");
                f.rename_rule(id, "Coding");
                f.store([&](db::Db& d) { return db::rules::clear_rule_assistant_edit(d, id); });
                break;
            case Since::RuleGone:
                f.store([&](db::Db& d) { return db::rules::delete_rule(d, id); });
                break;
            case Since::ProjectGone:
                f.delete_project("p-beta");
                break;
            case Since::Undone:
                ASSERT_TRUE(undo().applied);
                break;
            case Since::BackAgain:
                f.with_db([&](db::Db& db) {
                    return db::rules::insert_rule_restored(db, original->to_row(), 1).ok();
                });
                break;
        }
        const std::int64_t changes_before = f.count("rule_changes");
        const auto rule_before = f.find(id);
        const ChangeResult r = undo();
        EXPECT_EQ(f.count("rule_changes"), changes_before + 1);
        if (c.refusal) {
            EXPECT_FALSE(r.applied);
            EXPECT_EQ(r.reason, c.refusal);
            EXPECT_EQ(r.summary, "Undo a change");
            EXPECT_EQ(f.find(id), rule_before) << "a refused undo changes nothing";
            continue;
        }
        ASSERT_TRUE(r.applied) << r.reason.value_or("");
        EXPECT_EQ(r.summary, "Undid: " + target_summary);
        EXPECT_EQ(r.rule_id, id);
        const auto undo_row = f.logged("ch-" + std::to_string(f.next));
        EXPECT_EQ(undo_row->undoes, target);
        EXPECT_EQ(undo_row->action, "undo");
        EXPECT_TRUE(f.logged(target)->undone_at);
        const Value list = to_json_list(std::vector<db::RuleChange>{*f.logged(target), *undo_row});
        EXPECT_EQ(list[0]["undoable"], false);
        EXPECT_EQ(list[1]["undoable"], false);

        // Never the undo of an undo.
        const ChangeResult again =
            f.apply(f.request(ChangeAction::Undo, Value{{"changeId", undo_row->id}}));
        EXPECT_EQ(again.reason, "An undo cannot itself be undone. Make the change again instead.");

        const auto now = f.find(id);
        if (c.action == ChangeAction::Create) {
            EXPECT_FALSE(now);
            EXPECT_FALSE(f.with_db([](db::Db& db) {
                              return *db::rules::rule_assistant_edits(db);
                          }).count(id));
            continue;
        }
        // An update or a delete undone: the rule as it was, every field, the mark included.
        ASSERT_TRUE(now);
        EXPECT_TRUE(RuleDraft::eq(*now, *original));
        EXPECT_EQ(now->changed_by, "Claude");
        EXPECT_EQ(now->position, original->position);
        EXPECT_EQ(now->created_at, original->created_at);
        EXPECT_EQ(now->origin, "assistant");
    }
}

TEST(UndoChange, RefusalsBeforeTheRuleIsLookedAt) {
    Gate f;
    auto refused = f.request(ChangeAction::Delete, Value{{"ruleId", "nope"}});
    ASSERT_FALSE(f.apply(refused).applied);
    f.with_db([](db::Db& db) {
        return db::rules::insert_rule_change(
                   db, db::RuleChange{"odd", "portal", std::nullopt, "rename", "r", std::nullopt,
                                      std::nullopt, "applied", std::nullopt, "S", 1, std::nullopt,
                                      std::nullopt})
                   .ok() &&
               db::rules::insert_rule_change(
                   db, db::RuleChange{"no-rule", "portal", std::nullopt, "delete", std::nullopt,
                                      std::nullopt, std::nullopt, "applied", std::nullopt, "S", 1,
                                      std::nullopt, std::nullopt})
                   .ok() &&
               db::rules::insert_rule_change(
                   db, db::RuleChange{"unknown-before", "portal", std::nullopt, "delete", "r",
                                      "{broken", std::nullopt, "applied", std::nullopt, "S", 1,
                                      std::nullopt, std::nullopt})
                   .ok();
    });
    struct Case {
        Value body;
        const char* refusal;
    };
    const Case cases[] = {
        {Value::object(), "Say which change to undo."},
        {Value{{"changeId", ""}}, "Say which change to undo."},
        {Value{{"changeId", std::string(65, 'x')}}, "Say which change to undo."},
        {Value{{"changeId", 7}}, "Say which change to undo."},
        {Value{{"changeId", "missing"}}, "There is no such change to undo."},
        {Value{{"changeId", refused.id}},
         "That change was never made, so there is nothing to undo."},
        {Value{{"changeId", "no-rule"}}, "That change names no rule."},
        {Value{{"changeId", "unknown-before"}}, "What the rule was is not known."},
        {Value{{"changeId", "odd"}}, "That change cannot be undone."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(f.apply(f.request(ChangeAction::Undo, c.body)).reason, c.refusal) << c.body;
}

}  // namespace
}  // namespace quorvel::agent::rules_online
