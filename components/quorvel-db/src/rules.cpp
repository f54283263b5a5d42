// Rules, the log of rule changes and the assistant marks.
#include "quorvel/db/rules.hpp"

#include <algorithm>
#include <string>

#include "query.hpp"

namespace quorvel::db::rules {

using detail::query_list;
using detail::query_one;
using detail::query_optional;

namespace {

// The INSERT up to the position value, which insert_rule_sql appends with the closing parenthesis;
// ?7 fills both created_at and updated_at, and misses is not listed.
constexpr std::string_view kInsertRuleHead =
    "INSERT INTO rules (id, matcher_json, project_id, origin, enabled, hits, created_at, "
    "phase_id, active_from, active_until, updated_at, name, auto_file, position) VALUES (?1, ?2, "
    "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?7, ?11, ?12, ";

// Where a new rule goes in the order: after the highest position or before the lowest.
enum class Placement { Last, First };

std::string insert_rule_sql(Placement placement) {
    std::string sql(kInsertRuleHead);
    // MAX and MIN skip NULL positions: with positions 0 to 4, Last gives 5 and First gives -1;
    // with no placed rule, Last gives 0 and First gives -1.
    sql += placement == Placement::Last ? "COALESCE((SELECT MAX(position) FROM rules), -1) + 1)"
                                        : "COALESCE((SELECT MIN(position) FROM rules), 0) - 1)";
    return sql;
}

DbResult<> insert_placed(Db& db, const RuleRow& r, std::int64_t now, Placement placement) {
    // Twelve values bound to ?1 to ?12 in the head's order, with now bound once and used as ?7 for
    // both times; only success or the error is returned, not the row count.
    auto done = detail::execute(db, insert_rule_sql(placement), r.id, r.matcher_json, r.project_id,
                                r.origin, r.enabled, r.hits, now, r.phase_id, r.active_from,
                                r.active_until, r.name, r.auto_file);
    if (!done) return core::propagate(done);
    return {};
}

// Ends in a space so a WHERE or ORDER BY can be appended; the column order is the one read_change
// indexes.
constexpr std::string_view kChangeColumns =
    "SELECT id, source, client, action, rule_id, before_json, after_json, outcome, reason, "
    "summary, at, undone_at, undoes FROM rule_changes ";

// The nullable columns (client, rule_id, before and after JSON, reason, undone_at, undoes) are
// read as optionals; the rest must be present.
RuleChange read_change(Statement& s) {
    return RuleChange{s.text(0),     s.text(1),       s.opt_text(2), s.text(3),     s.opt_text(4),
                      s.opt_text(5), s.opt_text(6),   s.text(7),     s.opt_text(8), s.text(9),
                      s.int64(10),   s.opt_int64(11), s.opt_text(12)};
}

}  // namespace

DbResult<std::vector<RuleRow>> all(Db& db) {
    // Placed rules come first: position IS NULL is 0 for them, so they sort by position. Unplaced
    // rules follow by created_at, and id settles ties.
    return query_list<RuleRow>(
        db,
        "SELECT id, matcher_json, project_id, origin, enabled, hits, misses, phase_id, "
        "active_from, active_until, created_at, name, position, auto_file FROM rules ORDER BY "
        "position IS NULL, position, created_at, id",
        [](Statement& s) {
            // Fields in the column list's order: misses at 6, position at 12 as an optional,
            // auto_file last.
            return RuleRow{s.text(0),       s.text(1),     s.text(2),   s.text(3),
                           s.int64(4),      s.int64(5),    s.int64(6),  s.opt_text(7),
                           s.opt_text(8),   s.opt_text(9), s.int64(10), s.opt_text(11),
                           s.opt_int64(12), s.int64(13)};
        });
}

DbResult<> insert_rules_last(Db& db, const std::vector<RuleRow>& list, std::int64_t now) {
    // A savepoint, so the list is all-or-nothing also inside a caller's transaction.
    return detail::in_savepoint(db, "insert_rules_last", [&]() -> DbResult<> {
        // Each insert computes its position from the rules already written, so three rules after a
        // highest position of 4 land at 5, 6 and 7 in list order. The first failure stops the
        // loop, and the savepoint undoes the earlier inserts; an empty list writes nothing.
        for (const RuleRow& rule : list) {
            if (auto r = insert_placed(db, rule, now, Placement::Last); !r) return r;
        }
        return {};
    });
}

// Goes through the savepoint path as a list of one.
DbResult<> insert_rule_last(Db& db, const RuleRow& rule, std::int64_t now) {
    return insert_rules_last(db, {rule}, now);
}

// A single statement with no savepoint; the rule goes one below the lowest position, or at -1 when
// no rule has one.
DbResult<> insert_rule_first(Db& db, const RuleRow& rule, std::int64_t now) {
    return insert_placed(db, rule, now, Placement::First);
}

// Writes the row's stored values as they are, including misses, created_at and position; only
// updated_at comes from the argument, so a restored rule takes back its old place and counters.
DbResult<> insert_rule_restored(Db& db, const RuleRow& r, std::int64_t updated_at) {
    auto done = detail::execute(
        db,
        "INSERT INTO rules (id, matcher_json, project_id, origin, enabled, hits, misses, "
        "created_at, phase_id, active_from, active_until, updated_at, name, auto_file, position) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
        r.id, r.matcher_json, r.project_id, r.origin, r.enabled, r.hits, r.misses, r.created_at,
        r.phase_id, r.active_from, r.active_until, updated_at, r.name, r.auto_file, r.position);
    if (!done) return core::propagate(done);
    return {};
}

DbResult<std::int64_t> update_rule(Db& db, std::string_view id, std::string_view matcher_json,
                                   std::string_view project_id, const OptText& phase_id,
                                   const OptText& active_from, const OptText& active_until,
                                   const OptText& name, bool auto_file, std::int64_t now) {
    // Leaves enabled, hits, misses, position and created_at alone; the count returned is the rows
    // changed, 0 for an unknown id.
    return detail::execute(
        db,
        "UPDATE rules SET matcher_json = ?2, project_id = ?3, phase_id = ?4, active_from = ?5, "
        "active_until = ?6, name = ?7, auto_file = ?8, updated_at = ?9 WHERE id = ?1",
        id, matcher_json, project_id, phase_id, active_from, active_until, name, auto_file, now);
}

DbResult<std::int64_t> set_rule_enabled(Db& db, std::string_view id, bool enabled) {
    return detail::execute(db, "UPDATE rules SET enabled = ?2 WHERE id = ?1", id, enabled);
}

DbResult<std::int64_t> delete_rule(Db& db, std::string_view id) {
    return detail::execute(db, "DELETE FROM rules WHERE id = ?1", id);
}

DbResult<std::int64_t> count_rule_result(Db& db, std::string_view id, RuleResult result,
                                         std::int64_t at) {
    // Any result other than Hit is counted as a miss; the increment happens in SQL, so no count is
    // read first.
    if (result == RuleResult::Hit) {
        return detail::execute(
            db, "UPDATE rules SET hits = hits + 1, last_hit_at = ?2 WHERE id = ?1", id, at);
    }
    return detail::execute(
        db, "UPDATE rules SET misses = misses + 1, last_miss_at = ?2 WHERE id = ?1", id, at);
}

DbResult<std::int64_t> next_rule_position(Db& db) {
    // One past the highest position; 0 when no rule has a position.
    return query_one<std::int64_t>(db, "SELECT COALESCE(MAX(position), -1) + 1 FROM rules",
                                   detail::read_int0);
}

DbResult<std::int64_t> set_rule_position_if_unset(Db& db, std::string_view id,
                                                  std::int64_t position) {
    // Matches only a rule that is still unplaced, so it returns 0 both for an unknown id and for
    // one already placed.
    return detail::execute(db, "UPDATE rules SET position = ?2 WHERE id = ?1 AND position IS NULL",
                           id, position);
}

DbResult<std::int64_t> place_unplaced_rules(Db& db, const std::vector<std::string>& ids) {
    // The next position is read and the ids are placed in one transaction, which is committed only
    // after every update has succeeded.
    auto tx = db.begin();
    if (!tx) return core::propagate(tx);
    auto next = next_rule_position(db);
    if (!next) return core::propagate(next);
    std::int64_t position = *next;
    std::int64_t placed = 0;
    for (const auto& id : ids) {
        auto changed = set_rule_position_if_unset(db, id, position);
        if (!changed) return core::propagate(changed);
        // The position advances only when a rule was placed, so placed rules get consecutive
        // positions. With a highest position of 4 and ids a (unplaced), b (placed) and c
        // (unplaced), a gets 5, c gets 6 and 2 is returned; a repeated id is skipped the second
        // time.
        if (*changed > 0) {
            ++position;
            placed += *changed;
        }
    }
    if (auto c = tx->commit(); !c) return core::propagate(c);
    return placed;
}

DbResult<std::vector<std::string>> rule_ids_in_order(Db& db) {
    // The same order as all().
    return query_list<std::string>(
        db, "SELECT id FROM rules ORDER BY position IS NULL, position, created_at, id",
        detail::read_text0);
}

DbResult<std::int64_t> set_rule_position(Db& db, std::string_view id, std::int64_t position) {
    // Overwrites any position, unlike set_rule_position_if_unset.
    return detail::execute(db, "UPDATE rules SET position = ?2 WHERE id = ?1", id, position);
}

DbResult<std::optional<RuleChange>> rule_change(Db& db, std::string_view id) {
    std::string sql(kChangeColumns);
    sql += "WHERE id = ?1";
    // None when no change has this id.
    return query_optional<RuleChange>(db, sql, read_change, id);
}

DbResult<std::vector<RuleChange>> recent_rule_changes(Db& db, std::int64_t limit) {
    std::string sql(kChangeColumns);
    sql += "ORDER BY at DESC, id DESC LIMIT ?1";
    // Newest first, with id ordering changes made at the same time; the limit is held to 1..500,
    // so 0 or less gives one change and 1000 gives 500.
    return query_list<RuleChange>(db, sql, read_change, std::clamp<std::int64_t>(limit, 1, 500));
}

DbResult<> insert_rule_change(Db& db, const RuleChange& c) {
    // Every column bound as given; ?11 is the change's own time, which orders and prunes the log.
    auto done = detail::execute(
        db,
        "INSERT INTO rule_changes (id, source, client, action, rule_id, before_json, after_json, "
        "outcome, reason, summary, at, undone_at, undoes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
        "?9, ?10, ?11, ?12, ?13)",
        c.id, c.source, c.client, c.action, c.rule_id, c.before_json, c.after_json, c.outcome,
        c.reason, c.summary, c.at, c.undone_at, c.undoes);
    if (!done) return core::propagate(done);
    return {};
}

DbResult<std::int64_t> prune_rule_changes(Db& db) {
    // Keeps the 500 newest in recent_rule_changes' order, the most that its limit can return;
    // returns how many rows were deleted.
    return detail::execute(
        db,
        "DELETE FROM rule_changes WHERE id NOT IN (SELECT id FROM rule_changes ORDER BY at DESC, "
        "id DESC LIMIT 500)");
}

DbResult<bool> mark_rule_change_undone(Db& db, std::string_view id, std::int64_t at) {
    // Marks only a change not yet undone, so the first undo time stays; gives false for an unknown
    // id or one already undone.
    auto n = detail::execute(
        db, "UPDATE rule_changes SET undone_at = ?2 WHERE id = ?1 AND undone_at IS NULL", id, at);
    if (!n) return core::propagate(n);
    return *n > 0;
}

DbResult<std::map<std::string, std::string>> rule_assistant_edits(Db& db) {
    // Pairs of rule id and client, one per row.
    auto list = query_list<TextPair>(db, "SELECT rule_id, client FROM rule_assistant_edits",
                                     [](Statement& s) {
                                         return TextPair{s.text(0), s.text(1)};
                                     });
    if (!list) return core::propagate(list);
    std::map<std::string, std::string> out;
    // emplace keeps the first pair when a rule_id repeats.
    for (auto& pair : *list)
        out.emplace(std::move(pair.first), std::move(pair.second));
    return out;
}

DbResult<> mark_rule_assistant_edit(Db& db, std::string_view rule_id, std::string_view client,
                                    std::int64_t at) {
    // With OR REPLACE, a row that clashes with an existing one on a unique key replaces it instead
    // of failing.
    auto done = detail::execute(
        db, "INSERT OR REPLACE INTO rule_assistant_edits (rule_id, client, at) VALUES (?1, ?2, ?3)",
        rule_id, client, at);
    if (!done) return core::propagate(done);
    return {};
}

DbResult<bool> clear_rule_assistant_edit(Db& db, std::string_view rule_id) {
    // True only when a mark was deleted.
    auto n = detail::execute(db, "DELETE FROM rule_assistant_edits WHERE rule_id = ?1", rule_id);
    if (!n) return core::propagate(n);
    return *n > 0;
}

}  // namespace quorvel::db::rules
