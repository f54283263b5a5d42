// Projects and clients, rules, rule changes, assistant marks and the learning tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace quorvel::db::testing {
namespace {

using ::testing::ElementsAre;

class DbProjects : public StoreTest {
  protected:
    void project(const std::string& id, std::int64_t color, OptInt archived = std::nullopt,
                 OptInt deleted = std::nullopt, OptText client = std::nullopt) {
        must(db.execute(
            "INSERT INTO projects (id, client_id, name, color_index, archived_at, deleted_at, "
            "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, 0)",
            id, client, "Project " + id, color, archived, deleted));
    }
};

TEST_F(DbProjects, NextColourIsTheLeastUsedLiveSwatch) {
    EXPECT_EQ(must(db.next_color_index()), 0);
    project("a", 0);
    project("b", 1);
    project("c", 1);
    EXPECT_EQ(must(db.next_color_index()), 2);
    for (int i = 2; i < 8; ++i)
        project("x" + std::to_string(i), i);
    project("again", 0);
    project("archived", 1, 5);
    project("deleted", 1, std::nullopt, 5);
    project("odd", 12);
    // 0 twice, 1 twice (c, b), 2..7 once: the lowest of the least used.
    EXPECT_EQ(must(db.next_color_index()), 2);
    must(db.execute("DELETE FROM projects WHERE id = 'c'"));
    EXPECT_EQ(must(db.next_color_index()), 1);
}

TEST_F(DbProjects, ListsAreLiveActiveFirstThenByColour) {
    must(db.insert_client("c1", "Zeta", 1));
    must(db.insert_client("c2", "alpha", 1));
    must(db.insert_client("c3", "Beta", 1));
    project("p-arch", 0, 10, std::nullopt, std::string("c1"));
    project("p-blue", 3, std::nullopt, std::nullopt, std::string("c2"));
    project("p-red", 1);
    project("p-gone", 2, std::nullopt, 10);
    must(db.execute("UPDATE clients SET deleted_at = 5 WHERE id = 'c2'"));
    must(db.execute("UPDATE projects SET vorna_project_id = 'v1' WHERE id = 'p-red'"));

    std::vector<std::string> ids;
    for (const auto& p : must(db.project_list()))
        ids.push_back(p.id);
    EXPECT_THAT(ids, ElementsAre("p-red", "p-blue", "p-arch"));
    ids.clear();
    for (const auto& p : must(db.projects(false)))
        ids.push_back(p.id);
    EXPECT_THAT(ids, ElementsAre("p-red", "p-blue"));
    auto all = must(db.projects(true));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].vorna_project_id, "v1");
    EXPECT_EQ(all[2].archived_at, 10);
    EXPECT_EQ(all[2].client_id, "c1");
    EXPECT_EQ(must(db.active_projects()).size(), 2u);

    auto online = must(db.projects_with_clients());
    ASSERT_EQ(online.size(), 3u);
    EXPECT_EQ(online[0].id, "p-arch");
    EXPECT_EQ(online[0].client, "Zeta");
    EXPECT_EQ(online[1].client, "alpha");  // the client was deleted; its name stays
    EXPECT_EQ(online[2].client, std::nullopt);
    EXPECT_EQ(online[2].billable, 1);

    EXPECT_EQ(must(db.vorna_project_of("p-red")), "v1");
    EXPECT_EQ(must(db.vorna_project_of("p-blue")), std::nullopt);
    EXPECT_EQ(must(db.vorna_project_of("nope")), std::nullopt);

    std::vector<std::string> names;
    for (const auto& c : must(db.clients()))
        names.push_back(c.name);
    EXPECT_THAT(names, ElementsAre("Beta", "Zeta"));
    EXPECT_FALSE(db.insert_client("c1", "Again", 2));
    must(db.insert_client("c4", "Beta", 2));  // names may repeat
}

// --- rules ---

class DbRules : public DbProjects {
  protected:
    DbRules() { project("p1", 0); }
    static RuleRow rule(const std::string& id) {
        RuleRow r;
        r.id = id;
        r.matcher_json = R"({"any":false,"lines":[]})";
        r.project_id = "p1";
        r.origin = "user";
        r.created_at = 1;  // ignored by the inserts
        return r;
    }
    std::vector<std::string> order() {
        std::vector<std::string> out;
        for (const auto& r : must(db.rules())) {
            out.push_back(r.id + "@" + (r.position ? std::to_string(*r.position) : "-"));
        }
        return out;
    }
};

TEST_F(DbRules, InsertLastAndFirstPlaceAroundTheCurrentOnes) {
    must(db.insert_rule_first(rule("first-in-empty"), 10));
    EXPECT_THAT(order(), ElementsAre("first-in-empty@-1"));
    must(db.delete_rule("first-in-empty"));

    must(db.insert_rules_last({rule("a"), rule("b"), rule("c")}, 50));
    must(db.insert_rule_first(rule("top"), 60));
    must(db.insert_rule_last(rule("bottom"), 70));
    EXPECT_THAT(order(), ElementsAre("top@-1", "a@0", "b@1", "c@2", "bottom@3"));
    auto rows = must(db.rules());
    EXPECT_EQ(rows[1].created_at, 50);
    EXPECT_EQ(rows[3].created_at, 50);
    EXPECT_EQ(rows[0].misses, 0);
}

TEST_F(DbRules, FailedInsertOfAListLeavesNoneOfIt) {
    must(db.insert_rule_last(rule("a"), 1));
    RuleRow bad = rule("x");
    bad.project_id = "missing";
    auto r = db.insert_rules_last({rule("b"), rule("c"), bad}, 2);
    ASSERT_FALSE(r);
    EXPECT_THAT(order(), ElementsAre("a@0"));
    // Also inside a caller's transaction, which stays usable.
    auto tx = must(db.begin());
    EXPECT_FALSE(db.insert_rules_last({rule("d"), rule("a")}, 3));
    must(db.insert_rule_last(rule("e"), 4));
    must(tx.commit());
    EXPECT_THAT(order(), ElementsAre("a@0", "e@1"));
}

TEST_F(DbRules, NumberedRulesComeBeforeUnnumberedOnes) {
    must(db.execute_batch(
        "INSERT INTO rules (id, matcher_json, project_id, origin, created_at, position) VALUES"
        " ('old-b', '{}', 'p1', 'user', 1, NULL), ('old-a', '{}', 'p1', 'user', 1, NULL),"
        " ('older', '{}', 'p1', 'user', 0, NULL), ('five', '{}', 'p1', 'user', 9, 5)"));
    EXPECT_THAT(order(), ElementsAre("five@5", "older@-", "old-a@-", "old-b@-"));
    EXPECT_THAT(must(db.rule_ids_in_order()), ElementsAre("five", "older", "old-a", "old-b"));
    // Numbering once at start-up.
    std::int64_t next = must(db.next_rule_position());
    EXPECT_EQ(next, 6);
    for (const auto& id : must(db.rule_ids_in_order())) {
        next += must(db.set_rule_position_if_unset(id, next));
    }
    EXPECT_THAT(order(), ElementsAre("five@5", "older@6", "old-a@7", "old-b@8"));
    EXPECT_EQ(must(db.set_rule_position("five", 20)), 1);
    EXPECT_THAT(order(), ElementsAre("older@6", "old-a@7", "old-b@8", "five@20"));
}

TEST_F(DbRules, UpdateEnableCountAndDelete) {
    must(db.insert_rule_last(rule("r"), 5));
    EXPECT_EQ(
        must(db.update_rule("r", "{\"x\":1}", "p1", std::string("ph"), std::string("2026-01-01"),
                            std::nullopt, std::string("Name"), true, 99)),
        1);
    EXPECT_EQ(must(db.set_rule_enabled("r", false)), 1);
    must(db.count_rule_result("r", RuleResult::Hit, 100));
    must(db.count_rule_result("r", RuleResult::Hit, 101));
    must(db.count_rule_result("r", RuleResult::Miss, 102));
    auto r = must(db.rules()).at(0);
    EXPECT_EQ(r.matcher_json, "{\"x\":1}");
    EXPECT_EQ(r.phase_id, "ph");
    EXPECT_EQ(r.active_from, "2026-01-01");
    EXPECT_EQ(r.active_until, std::nullopt);
    EXPECT_EQ(r.name, "Name");
    EXPECT_EQ(r.auto_file, 1);
    EXPECT_EQ(r.enabled, 0);
    EXPECT_EQ(r.hits, 2);
    EXPECT_EQ(r.misses, 1);
    EXPECT_EQ(r.position, 0);
    EXPECT_EQ(r.origin, "user");
    auto stmt = must(db.prepare("SELECT updated_at, last_hit_at, last_miss_at FROM rules"));
    ASSERT_TRUE(must(stmt.step()));
    EXPECT_EQ(stmt.int64(0), 99);
    EXPECT_EQ(stmt.int64(1), 101);
    EXPECT_EQ(stmt.int64(2), 102);
    EXPECT_EQ(must(db.delete_rule("r")), 1);
    EXPECT_EQ(must(db.delete_rule("r")), 0);
    EXPECT_EQ(must(db.update_rule("r", "{}", "p1", std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, false, 1)),
              0);
}

TEST_F(DbRules, RestoredRuleKeepsItsIdCountsCreationAndPosition) {
    must(db.insert_rules_last({rule("a"), rule("b")}, 5));
    must(db.count_rule_result("b", RuleResult::Hit, 6));
    RuleRow before = must(db.rules()).at(1);
    before.name = "Kept";
    must(db.delete_rule("b"));
    must(db.insert_rule_last(rule("c"), 7));
    must(db.insert_rule_restored(before, 800));
    auto rows = must(db.rules());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1], before);
    EXPECT_THAT(order(), ElementsAre("a@0", "b@1", "c@1"));
}

RuleChange change(const std::string& id, std::int64_t at) {
    RuleChange c;
    c.id = id;
    c.source = "portal";
    c.action = "update";
    c.rule_id = "r1";
    c.before_json = "{}";
    c.outcome = "applied";
    c.summary = "Changed a rule";
    c.at = at;
    return c;
}

TEST_F(DbRules, ChangeLogNewestFirstClampedAndPrunedTo500) {
    EXPECT_EQ(must(db.rule_change("none")), std::nullopt);
    RuleChange full = change("c-full", 5);
    full.client = "Claude";
    full.reason = "no";
    full.after_json = "{\"a\":1}";
    full.undoes = "c-0";
    must(db.insert_rule_change(full));
    EXPECT_EQ(must(db.rule_change("c-full")), full);
    EXPECT_FALSE(db.insert_rule_change(full));  // one row per change id

    must(db.insert_rule_change(change("same-a", 10)));
    must(db.insert_rule_change(change("same-b", 10)));
    auto recent = must(db.recent_rule_changes(0));
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].id, "same-b");
    recent = must(db.recent_rule_changes(2));
    EXPECT_EQ(recent[1].id, "same-a");

    auto tx = must(db.begin());
    for (int i = 0; i < 600; ++i)
        must(db.insert_rule_change(change("n" + std::to_string(i), 100 + i)));
    must(tx.commit());
    EXPECT_EQ(must(db.recent_rule_changes(10'000)).size(), 500u);
    EXPECT_EQ(must(db.recent_rule_changes(-3)).size(), 1u);
    EXPECT_EQ(must(db.prune_rule_changes()), 103);
    EXPECT_EQ(must(db.rule_change("n99")), std::nullopt);
    EXPECT_TRUE(must(db.rule_change("n100")).has_value());
    EXPECT_EQ(must(db.prune_rule_changes()), 0);
}

TEST_F(DbRules, ChangeIsMarkedUndoneOnlyOnce) {
    must(db.insert_rule_change(change("c1", 5)));
    EXPECT_TRUE(must(db.mark_rule_change_undone("c1", 10)));
    EXPECT_FALSE(must(db.mark_rule_change_undone("c1", 20)));
    EXPECT_FALSE(must(db.mark_rule_change_undone("missing", 20)));
    EXPECT_EQ(must(db.rule_change("c1"))->undone_at, 10);
}

TEST_F(DbRules, AssistantMarksOnePerRule) {
    must(db.mark_rule_assistant_edit("r1", "Claude", 1));
    must(db.mark_rule_assistant_edit("r1", "Copilot", 2));
    must(db.mark_rule_assistant_edit("r2", "Claude", 3));
    auto marks = must(db.rule_assistant_edits());
    EXPECT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks["r1"], "Copilot");
    EXPECT_TRUE(must(db.clear_rule_assistant_edit("r1")));
    EXPECT_FALSE(must(db.clear_rule_assistant_edit("r1")));
    EXPECT_EQ(must(db.rule_assistant_edits()).count("r1"), 0u);
}

// --- learning ---

class DbLearning : public DbProjects {
  protected:
    DbLearning() { project("p1", 0); }
};

TEST_F(DbLearning, ExamplesNewestFirstAndReplacedById) {
    must(db.insert_example(ExampleRow{"x1", "code.exe", "a.cpp", std::nullopt, "p1", 10}));
    must(db.insert_example(ExampleRow{"x2", "chrome.exe", "Docs", "docs.rs", "p1", 30}));
    must(db.insert_example(ExampleRow{"x1", "code.exe", "b.cpp", std::nullopt, "p1", 20}));
    auto rows = must(db.recent_examples(10));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "x2");
    EXPECT_EQ(rows[0].host, "docs.rs");
    EXPECT_EQ(rows[1].window_title, "b.cpp");
    EXPECT_EQ(must(db.recent_examples(1)).size(), 1u);
}

TEST_F(DbLearning, CalibrationCountsShownAndAccepted) {
    EXPECT_TRUE(must(db.calibration()).empty());
    must(db.count_calibration("rule", true));
    must(db.count_calibration("rule", false));
    must(db.count_calibration("knn", false));
    must(db.insert_feedback("f1", "rule", std::string("p1"), std::nullopt, "rejected", 5));
    EXPECT_FALSE(db.insert_feedback("f1", "rule", std::nullopt, std::nullopt, "accepted", 5));
    auto rows = must(db.calibration());
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& c : rows) {
        if (c.method == "rule") {
            EXPECT_EQ(c.shown, 2);
            EXPECT_EQ(c.accepted, 1);
        } else {
            EXPECT_EQ(c.method, "knn");
            EXPECT_EQ(c.shown, 1);
            EXPECT_EQ(c.accepted, 0);
        }
    }
}

TEST_F(DbLearning, DismissedStretchesOverlapStrictly) {
    EXPECT_EQ(must(db.dismiss_suggestion("r1", 100, 200, 1)), 1);
    EXPECT_EQ(must(db.dismiss_suggestion("r1", 100, 200, 2)), 0);
    EXPECT_EQ(must(db.dismiss_suggestion("away", 300, 400, 3)), 1);
    EXPECT_TRUE(must(db.dismissed_overlapping(200, 300)).empty());
    EXPECT_EQ(must(db.dismissed_overlapping(199, 301)).size(), 2u);
    auto stmt =
        must(db.prepare("SELECT created_at FROM dismissed_suggestions WHERE rule_id = 'r1'"));
    EXPECT_THAT(must(rows::collect_instants(stmt)), ElementsAre(1));
}

}  // namespace
}  // namespace quorvel::db::testing
