// Projects and clients, rules, rule changes, assistant marks and the learning tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "quorvel/db/learning.hpp"
#include "quorvel/db/online.hpp"
#include "quorvel/db/projects.hpp"
#include "quorvel/db/rules.hpp"

namespace quorvel::db::testing {
namespace {

using ::testing::ElementsAre;

// Adds a helper that writes project rows straight through SQL, so a test can set the archived,
// deleted and client columns that it checks against.
class DbProjects : public StoreTest {
  protected:
    // Each project is named "Project " plus its id and has created_at and updated_at fixed at 0.
    // An optional left empty binds as NULL, so by default the project is live, unarchived and
    // without a client.
    void project(const std::string& id, std::int64_t color, OptInt archived = std::nullopt,
                 OptInt deleted = std::nullopt, OptText client = std::nullopt) {
        must(detail::execute(
            db,
            "INSERT INTO projects (id, client_id, name, color_index, archived_at, deleted_at, "
            "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, 0)",
            id, client, "Project " + id, color, archived, deleted));
    }
};

// The palette that next_color_index draws from stops at 7. Index 12 is stored but never counted,
// and indexes 8 to 11 are never offered even though nothing uses them.
TEST_F(DbProjects, NextColourIsTheLeastUsedLiveSwatch) {
    // With no projects at all, the lowest index is chosen.
    EXPECT_EQ(must(projects::next_color_index(db)), 0);
    project("a", 0);
    project("b", 1);
    project("c", 1);
    // Index 0 is used once and 1 twice. Index 2 is not used at all, which is fewer, so it wins.
    EXPECT_EQ(must(projects::next_color_index(db)), 2);
    for (int i = 2; i < 8; ++i)
        project("x" + std::to_string(i), i);
    // From here on, 0 and 1 each have two live users and 2 to 7 have one each.
    project("again", 0);
    project("archived", 1, 5);
    project("deleted", 1, std::nullopt, 5);
    project("odd", 12);
    // 0 twice, 1 twice (c, b), 2..7 once: the lowest of the least used.
    EXPECT_EQ(must(projects::next_color_index(db)), 2);
    // Removing c leaves index 1 with one live use, the same as 2 to 7. The lowest of those is 1.
    must(detail::execute(db, "DELETE FROM projects WHERE id = 'c'"));
    EXPECT_EQ(must(projects::next_color_index(db)), 1);
}

// project_list leaves out deleted projects and puts archived ones last. Live ones are ordered by
// colour, so p-red (1) comes before p-blue (3). A client that was soft-deleted does not hide its
// projects.
TEST_F(DbProjects, ListsAreLiveActiveFirstThenByColour) {
    must(projects::insert_client(db, "c1", "Zeta", 1));
    must(projects::insert_client(db, "c2", "alpha", 1));
    must(projects::insert_client(db, "c3", "Beta", 1));
    project("p-arch", 0, 10, std::nullopt, std::string("c1"));
    project("p-blue", 3, std::nullopt, std::nullopt, std::string("c2"));
    project("p-red", 1);
    project("p-gone", 2, std::nullopt, 10);
    must(detail::execute(db, "UPDATE clients SET deleted_at = 5 WHERE id = 'c2'"));
    must(detail::execute(db, "UPDATE projects SET vorna_project_id = 'v1' WHERE id = 'p-red'"));

    std::vector<std::string> ids;
    for (const auto& p : must(projects::project_list(db)))
        ids.push_back(p.id);
    // p-gone is missing because its deleted_at is set. p-arch is last because it is archived.
    EXPECT_THAT(ids, ElementsAre("p-red", "p-blue", "p-arch"));
    ids.clear();
    // Passing false leaves out the archived p-arch. Passing true keeps it, in the same order, as
    // the last row.
    for (const auto& p : must(projects::all(db, false)))
        ids.push_back(p.id);
    EXPECT_THAT(ids, ElementsAre("p-red", "p-blue"));
    auto all = must(projects::all(db, true));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].vorna_project_id, "v1");
    EXPECT_EQ(all[2].archived_at, 10);
    EXPECT_EQ(all[2].client_id, "c1");
    EXPECT_EQ(must(projects::active_projects(db)).size(), 2u);

    // projects_with_clients keeps archived projects. Here it returns p-arch, p-blue and p-red in
    // that order, which differs from project_list's colour order.
    auto online = must(online::projects_with_clients(db));
    ASSERT_EQ(online.size(), 3u);
    EXPECT_EQ(online[0].id, "p-arch");
    EXPECT_EQ(online[0].client, "Zeta");
    EXPECT_EQ(online[1].client, "alpha");  // the client was deleted; its name stays
    EXPECT_EQ(online[2].client, std::nullopt);
    // billable was never written by the insert helper, so this 1 comes from the column's default.
    EXPECT_EQ(online[2].billable, 1);

    // vorna_project_of gives nothing both for a project whose vorna_project_id is NULL and for an
    // id that does not exist. It does not fail in either case.
    EXPECT_EQ(must(projects::vorna_project_of(db, "p-red")), "v1");
    EXPECT_EQ(must(projects::vorna_project_of(db, "p-blue")), std::nullopt);
    EXPECT_EQ(must(projects::vorna_project_of(db, "nope")), std::nullopt);

    std::vector<std::string> names;
    for (const auto& c : must(projects::clients(db)))
        names.push_back(c.name);
    // clients leaves out the soft-deleted c2 ("alpha"). Beta comes before Zeta.
    EXPECT_THAT(names, ElementsAre("Beta", "Zeta"));
    // A client id can be inserted only once. A name can repeat, as the next line shows.
    EXPECT_FALSE(projects::insert_client(db, "c1", "Again", 2));
    must(projects::insert_client(db, "c4", "Beta", 2));  // names may repeat
}

// --- rules ---

class DbRules : public DbProjects {
  protected:
    DbRules() { project("p1", 0); }
    // The position is left unset here. The insert functions assign it and take created_at from
    // their own argument.
    static RuleRow rule(const std::string& id) {
        RuleRow r;
        r.id = id;
        r.matcher_json = R"({"any":false,"lines":[]})";
        r.project_id = "p1";
        r.origin = "user";
        r.created_at = 1;  // ignored by the inserts
        return r;
    }
    // Lists rules in the order rules::all returns them, as "id@position", with "-" for a NULL
    // position.
    std::vector<std::string> order() {
        std::vector<std::string> out;
        for (const auto& r : must(rules::all(db))) {
            out.push_back(r.id + "@" + (r.position ? std::to_string(*r.position) : "-"));
        }
        return out;
    }
};

TEST_F(DbRules, InsertLastAndFirstPlaceAroundTheCurrentOnes) {
    // Placed first into an empty table, the rule gets -1. It is deleted straight after, so the
    // list below starts from nothing.
    must(rules::insert_rule_first(db, rule("first-in-empty"), 10));
    EXPECT_THAT(order(), ElementsAre("first-in-empty@-1"));
    must(rules::delete_rule(db, "first-in-empty"));

    // A list placed last is numbered consecutively from 0. Placing a rule first then gives top -1,
    // one below a@0, and placing one last gives bottom 3, one above c@2.
    must(rules::insert_rules_last(db, {rule("a"), rule("b"), rule("c")}, 50));
    must(rules::insert_rule_first(db, rule("top"), 60));
    must(rules::insert_rule_last(db, rule("bottom"), 70));
    EXPECT_THAT(order(), ElementsAre("top@-1", "a@0", "b@1", "c@2", "bottom@3"));
    auto rows = must(rules::all(db));
    // a and c carry the 50 passed to insert_rules_last, not the created_at of 1 set in rule().
    EXPECT_EQ(rows[1].created_at, 50);
    EXPECT_EQ(rows[3].created_at, 50);
    EXPECT_EQ(rows[0].misses, 0);
}

// The third rule names a project that does not exist. The whole list fails, and b and c are gone
// with it.
TEST_F(DbRules, FailedInsertOfAListLeavesNoneOfIt) {
    must(rules::insert_rule_last(db, rule("a"), 1));
    RuleRow bad = rule("x");
    bad.project_id = "missing";
    auto r = rules::insert_rules_last(db, {rule("b"), rule("c"), bad}, 2);
    ASSERT_FALSE(r);
    EXPECT_THAT(order(), ElementsAre("a@0"));
    // Also inside a caller's transaction, which stays usable.
    auto tx = must(db.begin());
    // Here the list fails on the repeated id a. d is undone only up to the caller's transaction.
    // The next insert still works there and gets position 1, so d left no number behind.
    EXPECT_FALSE(rules::insert_rules_last(db, {rule("d"), rule("a")}, 3));
    must(rules::insert_rule_last(db, rule("e"), 4));
    must(tx.commit());
    EXPECT_THAT(order(), ElementsAre("a@0", "e@1"));
}

// Rules are inserted through raw SQL so that three of them have no position.
TEST_F(DbRules, NumberedRulesComeBeforeUnnumberedOnes) {
    must(detail::execute_batch(
        db,
        "INSERT INTO rules (id, matcher_json, project_id, origin, created_at, position) VALUES"
        " ('old-b', '{}', 'p1', 'user', 1, NULL), ('old-a', '{}', 'p1', 'user', 1, NULL),"
        " ('older', '{}', 'p1', 'user', 0, NULL), ('five', '{}', 'p1', 'user', 9, 5)"));
    // Numbered rules come first. The unnumbered ones follow: older (created 0) before old-a and
    // old-b (both created 1), and those two in id order.
    EXPECT_THAT(order(), ElementsAre("five@5", "older@-", "old-a@-", "old-b@-"));
    EXPECT_THAT(must(rules::rule_ids_in_order(db)), ElementsAre("five", "older", "old-a", "old-b"));
    // Numbering once at start-up.
    std::int64_t next = must(rules::next_rule_position(db));
    EXPECT_EQ(next, 6);
    for (const auto& id : must(rules::rule_ids_in_order(db))) {
        // set_rule_position_if_unset returns 1 when it set a position and 0 when one was already
        // there. Adding that count moves next along only when a number was used. five gives 0, so
        // older takes 6, old-a 7 and old-b 8.
        next += must(rules::set_rule_position_if_unset(db, id, next));
    }
    EXPECT_THAT(order(), ElementsAre("five@5", "older@6", "old-a@7", "old-b@8"));
    // set_rule_position overwrites a position that is already set, which moves five to the end.
    EXPECT_EQ(must(rules::set_rule_position(db, "five", 20)), 1);
    EXPECT_THAT(order(), ElementsAre("older@6", "old-a@7", "old-b@8", "five@20"));
}

// place_unplaced_rules numbers in the order it is given. It goes on from one above the highest
// position and returns how many rules it placed.
TEST_F(DbRules, PlacingUnplacedRulesFollowsTheGivenOrderAllOrNothing) {
    must(detail::execute_batch(
        db,
        "INSERT INTO rules (id, matcher_json, project_id, origin, created_at, position) VALUES"
        " ('b', '{}', 'p1', 'user', 1, NULL), ('a', '{}', 'p1', 'user', 1, NULL),"
        " ('five', '{}', 'p1', 'user', 9, 5)"));
    // Placed ones and unknown ids are passed over without taking a number.
    EXPECT_EQ(must(rules::place_unplaced_rules(db, {"five", "b", "ghost", "a"})), 2);
    // is_autocommit being true afterwards shows that no transaction was left open.
    EXPECT_THAT(order(), ElementsAre("five@5", "b@6", "a@7"));
    EXPECT_TRUE(detail::is_autocommit(db));

    // The trigger refuses any update to d, so the second call fails partway through.
    must(detail::execute_batch(
        db,
        "INSERT INTO rules (id, matcher_json, project_id, origin, created_at, position) VALUES"
        " ('c', '{}', 'p1', 'user', 1, NULL), ('d', '{}', 'p1', 'user', 1, NULL);"
        "CREATE TRIGGER no_d BEFORE UPDATE ON rules WHEN OLD.id = 'd' BEGIN SELECT "
        "RAISE(ABORT, 'refused'); END"));
    EXPECT_FALSE(rules::place_unplaced_rules(db, {"c", "d"}));
    // c does not keep the 6 it would have taken, so the call undid all of its work. Autocommit
    // holds again after the failure.
    EXPECT_THAT(order(), ElementsAre("five@5", "b@6", "a@7", "c@-", "d@-"));
    EXPECT_TRUE(detail::is_autocommit(db));
}

TEST_F(DbRules, UpdateEnableCountAndDelete) {
    must(rules::insert_rule_last(db, rule("r"), 5));
    EXPECT_EQ(must(rules::update_rule(db, "r", "{\"x\":1}", "p1", std::string("ph"),
                                      std::string("2026-01-01"), std::nullopt, std::string("Name"),
                                      true, 99)),
              1);
    EXPECT_EQ(must(rules::set_rule_enabled(db, "r", false)), 1);
    // Each hit or miss adds one to its count and stores its time as the latest, so the second
    // hit's 101 replaces the first's 100.
    must(rules::count_rule_result(db, "r", RuleResult::Hit, 100));
    must(rules::count_rule_result(db, "r", RuleResult::Hit, 101));
    must(rules::count_rule_result(db, "r", RuleResult::Miss, 102));
    auto r = must(rules::all(db)).at(0);
    EXPECT_EQ(r.matcher_json, "{\"x\":1}");
    EXPECT_EQ(r.phase_id, "ph");
    EXPECT_EQ(r.active_from, "2026-01-01");
    EXPECT_EQ(r.active_until, std::nullopt);
    EXPECT_EQ(r.name, "Name");
    EXPECT_EQ(r.auto_file, 1);
    EXPECT_EQ(r.enabled, 0);
    EXPECT_EQ(r.hits, 2);
    EXPECT_EQ(r.misses, 1);
    // Updating, disabling and counting leave the position and the origin as they were.
    EXPECT_EQ(r.position, 0);
    EXPECT_EQ(r.origin, "user");
    // updated_at and the last hit and miss times are read with plain SQL.
    auto stmt =
        must(detail::prepare(db, "SELECT updated_at, last_hit_at, last_miss_at FROM rules"));
    ASSERT_TRUE(must(stmt.step()));
    EXPECT_EQ(stmt.int64(0), 99);
    EXPECT_EQ(stmt.int64(1), 101);
    EXPECT_EQ(stmt.int64(2), 102);
    EXPECT_EQ(must(rules::delete_rule(db, "r")), 1);
    // Deleting or updating an id that no longer exists gives 0 rows, not an error.
    EXPECT_EQ(must(rules::delete_rule(db, "r")), 0);
    EXPECT_EQ(must(rules::update_rule(db, "r", "{}", "p1", std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, false, 1)),
              0);
}

// insert_rule_restored writes back the whole row it is given.
TEST_F(DbRules, RestoredRuleKeepsItsIdCountsCreationAndPosition) {
    must(rules::insert_rules_last(db, {rule("a"), rule("b")}, 5));
    must(rules::count_rule_result(db, "b", RuleResult::Hit, 6));
    // The row is taken after b's hit, and its name is changed only in memory. The restore must
    // bring back both.
    RuleRow before = must(rules::all(db)).at(1);
    before.name = "Kept";
    must(rules::delete_rule(db, "b"));
    must(rules::insert_rule_last(db, rule("c"), 7));
    // The 800 passed in is not used for created_at or position here. The restored row equals
    // before, so it keeps created_at 5, one hit and position 1.
    must(rules::insert_rule_restored(db, before, 800));
    auto rows = must(rules::all(db));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1], before);
    // c took position 1 after b was deleted, so the restored b shares that position with c.
    EXPECT_THAT(order(), ElementsAre("a@0", "b@1", "c@1"));
}

// Builds a change with only the fields that are always set. client, reason, after_json and undoes
// stay empty unless a test sets them.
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

// recent_rule_changes returns newest first. A limit below 1 gives one row and a limit above 500
// gives 500. Pruning keeps the newest 500.
TEST_F(DbRules, ChangeLogNewestFirstClampedAndPrunedTo500) {
    EXPECT_EQ(must(rules::rule_change(db, "none")), std::nullopt);
    RuleChange full = change("c-full", 5);
    full.client = "Claude";
    full.reason = "no";
    full.after_json = "{\"a\":1}";
    full.undoes = "c-0";
    must(rules::insert_rule_change(db, full));
    EXPECT_EQ(must(rules::rule_change(db, "c-full")), full);
    EXPECT_FALSE(rules::insert_rule_change(db, full));  // one row per change id

    must(rules::insert_rule_change(db, change("same-a", 10)));
    must(rules::insert_rule_change(db, change("same-b", 10)));
    // same-a and same-b have the same time. same-b comes first and same-a next.
    auto recent = must(rules::recent_rule_changes(db, 0));
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].id, "same-b");
    recent = must(rules::recent_rule_changes(db, 2));
    EXPECT_EQ(recent[1].id, "same-a");

    // All 600 inserts run in one transaction.
    auto tx = must(db.begin());
    for (int i = 0; i < 600; ++i)
        must(rules::insert_rule_change(db, change("n" + std::to_string(i), 100 + i)));
    must(tx.commit());
    EXPECT_EQ(must(rules::recent_rule_changes(db, 10'000)).size(), 500u);
    EXPECT_EQ(must(rules::recent_rule_changes(db, -3)).size(), 1u);
    // There are 3 + 600 = 603 rows, so 103 are pruned. These are the oldest: c-full, same-a,
    // same-b and n0 to n99.
    EXPECT_EQ(must(rules::prune_rule_changes(db)), 103);
    EXPECT_EQ(must(rules::rule_change(db, "n99")), std::nullopt);
    EXPECT_TRUE(must(rules::rule_change(db, "n100")).has_value());
    // A second prune finds exactly 500 rows and removes nothing.
    EXPECT_EQ(must(rules::prune_rule_changes(db)), 0);
}

// Only the first mark sets undone_at. A later one returns false and leaves the stored 10 alone,
// and an unknown id also returns false.
TEST_F(DbRules, ChangeIsMarkedUndoneOnlyOnce) {
    must(rules::insert_rule_change(db, change("c1", 5)));
    EXPECT_TRUE(must(rules::mark_rule_change_undone(db, "c1", 10)));
    EXPECT_FALSE(must(rules::mark_rule_change_undone(db, "c1", 20)));
    EXPECT_FALSE(must(rules::mark_rule_change_undone(db, "missing", 20)));
    EXPECT_EQ(must(rules::rule_change(db, "c1"))->undone_at, 10);
}

// A rule keeps one assistant mark, and a later mark replaces the earlier one. r1 and r2 name no
// stored rule, yet their marks are kept.
TEST_F(DbRules, AssistantMarksOnePerRule) {
    must(rules::mark_rule_assistant_edit(db, "r1", "Claude", 1));
    must(rules::mark_rule_assistant_edit(db, "r1", "Copilot", 2));
    must(rules::mark_rule_assistant_edit(db, "r2", "Claude", 3));
    auto marks = must(rules::rule_assistant_edits(db));
    EXPECT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks["r1"], "Copilot");
    // Clearing returns true only when a mark was there to remove.
    EXPECT_TRUE(must(rules::clear_rule_assistant_edit(db, "r1")));
    EXPECT_FALSE(must(rules::clear_rule_assistant_edit(db, "r1")));
    EXPECT_EQ(must(rules::rule_assistant_edits(db)).count("r1"), 0u);
}

// --- learning ---

class DbLearning : public DbProjects {
  protected:
    DbLearning() { project("p1", 0); }
};

// An example with an id already stored replaces the old one. recent_examples lists by the last
// field, newest first, up to the limit given.
TEST_F(DbLearning, ExamplesNewestFirstAndReplacedById) {
    must(learning::insert_example(db,
                                  ExampleRow{"x1", "code.exe", "a.cpp", std::nullopt, "p1", 10}));
    must(learning::insert_example(db, ExampleRow{"x2", "chrome.exe", "Docs", "docs.rs", "p1", 30}));
    must(learning::insert_example(db,
                                  ExampleRow{"x1", "code.exe", "b.cpp", std::nullopt, "p1", 20}));
    auto rows = must(learning::recent_examples(db, 10));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "x2");
    EXPECT_EQ(rows[0].host, "docs.rs");
    // x1's second insert, at 20, replaced the a.cpp title of the first.
    EXPECT_EQ(rows[1].window_title, "b.cpp");
    EXPECT_EQ(must(learning::recent_examples(db, 1)).size(), 1u);
}

// count_calibration adds one to a method's shown count each time and adds one to accepted only
// when passed true.
TEST_F(DbLearning, CalibrationCountsShownAndAccepted) {
    EXPECT_TRUE(must(learning::calibration(db)).empty());
    must(learning::count_calibration(db, "rule", true));
    must(learning::count_calibration(db, "rule", false));
    must(learning::count_calibration(db, "knn", false));
    must(learning::insert_feedback(db, "f1", "rule", std::string("p1"), std::nullopt, "rejected",
                                   5));
    // A feedback id can be stored only once.
    EXPECT_FALSE(
        learning::insert_feedback(db, "f1", "rule", std::nullopt, std::nullopt, "accepted", 5));
    auto rows = must(learning::calibration(db));
    ASSERT_EQ(rows.size(), 2u);
    // The rows are matched by method, so the test does not depend on their order.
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

// dismiss_suggestion returns 1 for a new stretch. The same rule and stretch again returns 0 and
// keeps the first created_at.
TEST_F(DbLearning, DismissedStretchesOverlapStrictly) {
    EXPECT_EQ(must(learning::dismiss_suggestion(db, "r1", 100, 200, 1)), 1);
    EXPECT_EQ(must(learning::dismiss_suggestion(db, "r1", 100, 200, 2)), 0);
    EXPECT_EQ(must(learning::dismiss_suggestion(db, "away", 300, 400, 3)), 1);
    // Overlap is strict. A window from 200 to 300 only touches the ends of both stretches, so
    // nothing is returned. Widening it by one on each side catches both.
    EXPECT_TRUE(must(learning::dismissed_overlapping(db, 200, 300)).empty());
    EXPECT_EQ(must(learning::dismissed_overlapping(db, 199, 301)).size(), 2u);
    auto stmt = must(
        detail::prepare(db, "SELECT created_at FROM dismissed_suggestions WHERE rule_id = 'r1'"));
    EXPECT_THAT(must(rows::collect_instants(stmt)), ElementsAre(1));
}

}  // namespace
}  // namespace quorvel::db::testing
