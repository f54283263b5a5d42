// Rules, the log of rule changes and the assistant marks.
#include <algorithm>
#include <string>

#include "query.hpp"
#include "quorvel/db/db.hpp"

namespace quorvel::db {

using detail::query_list;
using detail::query_one;
using detail::query_optional;

namespace {

constexpr std::string_view INSERT_RULE_HEAD =
    "INSERT INTO rules (id, matcher_json, project_id, origin, enabled, hits, created_at, "
    "phase_id, active_from, active_until, updated_at, name, auto_file, position) VALUES (?1, ?2, "
    "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?7, ?11, ?12, ";

enum class Placement { Last, First };

std::string insert_rule_sql(Placement placement) {
    std::string sql(INSERT_RULE_HEAD);
    sql += placement == Placement::Last ? "COALESCE((SELECT MAX(position) FROM rules), -1) + 1)"
                                        : "COALESCE((SELECT MIN(position) FROM rules), 0) - 1)";
    return sql;
}

DbResult<> insert_placed(Db& db, const RuleRow& r, std::int64_t now, Placement placement) {
    auto done = db.execute(insert_rule_sql(placement), r.id, r.matcher_json, r.project_id, r.origin,
                           r.enabled, r.hits, now, r.phase_id, r.active_from, r.active_until,
                           r.name, r.auto_file);
    if (!done) return core::fail(std::move(done).error());
    return {};
}

constexpr std::string_view CHANGE_COLUMNS =
    "SELECT id, source, client, action, rule_id, before_json, after_json, outcome, reason, "
    "summary, at, undone_at, undoes FROM rule_changes ";

RuleChange read_change(Statement& s) {
    return RuleChange{s.text(0),     s.text(1),       s.opt_text(2), s.text(3),     s.opt_text(4),
                      s.opt_text(5), s.opt_text(6),   s.text(7),     s.opt_text(8), s.text(9),
                      s.int64(10),   s.opt_int64(11), s.opt_text(12)};
}

}  // namespace

DbResult<std::vector<RuleRow>> Db::rules() {
    return query_list<RuleRow>(
        *this,
        "SELECT id, matcher_json, project_id, origin, enabled, hits, misses, phase_id, "
        "active_from, active_until, created_at, name, position, auto_file FROM rules ORDER BY "
        "position IS NULL, position, created_at, id",
        [](Statement& s) {
            return RuleRow{s.text(0),       s.text(1),     s.text(2),   s.text(3),
                           s.int64(4),      s.int64(5),    s.int64(6),  s.opt_text(7),
                           s.opt_text(8),   s.opt_text(9), s.int64(10), s.opt_text(11),
                           s.opt_int64(12), s.int64(13)};
        });
}

DbResult<> Db::insert_rules_last(const std::vector<RuleRow>& list, std::int64_t now) {
    // A savepoint, so the list is all-or-nothing also inside a caller's transaction.
    if (auto r = execute_batch("SAVEPOINT insert_rules_last"); !r) return r;
    for (const RuleRow& rule : list) {
        if (auto r = insert_placed(*this, rule, now, Placement::Last); !r) {
            (void)execute_batch(
                "ROLLBACK TO SAVEPOINT insert_rules_last; RELEASE SAVEPOINT insert_rules_last");
            return r;
        }
    }
    if (auto r = execute_batch("RELEASE SAVEPOINT insert_rules_last"); !r) {
        (void)execute_batch(
            "ROLLBACK TO SAVEPOINT insert_rules_last; RELEASE SAVEPOINT insert_rules_last");
        return r;
    }
    return {};
}

DbResult<> Db::insert_rule_last(const RuleRow& rule, std::int64_t now) {
    return insert_rules_last({rule}, now);
}

DbResult<> Db::insert_rule_first(const RuleRow& rule, std::int64_t now) {
    return insert_placed(*this, rule, now, Placement::First);
}

DbResult<> Db::insert_rule_restored(const RuleRow& r, std::int64_t updated_at) {
    auto done = execute(
        "INSERT INTO rules (id, matcher_json, project_id, origin, enabled, hits, misses, "
        "created_at, phase_id, active_from, active_until, updated_at, name, auto_file, position) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
        r.id, r.matcher_json, r.project_id, r.origin, r.enabled, r.hits, r.misses, r.created_at,
        r.phase_id, r.active_from, r.active_until, updated_at, r.name, r.auto_file, r.position);
    if (!done) return core::fail(std::move(done).error());
    return {};
}

DbResult<std::int64_t> Db::update_rule(std::string_view id, std::string_view matcher_json,
                                       std::string_view project_id, const OptText& phase_id,
                                       const OptText& active_from, const OptText& active_until,
                                       const OptText& name, bool auto_file, std::int64_t now) {
    return execute(
        "UPDATE rules SET matcher_json = ?2, project_id = ?3, phase_id = ?4, active_from = ?5, "
        "active_until = ?6, name = ?7, auto_file = ?8, updated_at = ?9 WHERE id = ?1",
        id, matcher_json, project_id, phase_id, active_from, active_until, name, auto_file, now);
}

DbResult<std::int64_t> Db::set_rule_enabled(std::string_view id, bool enabled) {
    return execute("UPDATE rules SET enabled = ?2 WHERE id = ?1", id, enabled);
}

DbResult<std::int64_t> Db::delete_rule(std::string_view id) {
    return execute("DELETE FROM rules WHERE id = ?1", id);
}

DbResult<std::int64_t> Db::count_rule_result(std::string_view id, RuleResult result,
                                             std::int64_t at) {
    if (result == RuleResult::Hit) {
        return execute("UPDATE rules SET hits = hits + 1, last_hit_at = ?2 WHERE id = ?1", id, at);
    }
    return execute("UPDATE rules SET misses = misses + 1, last_miss_at = ?2 WHERE id = ?1", id, at);
}

DbResult<std::int64_t> Db::next_rule_position() {
    return query_one<std::int64_t>(*this, "SELECT COALESCE(MAX(position), -1) + 1 FROM rules",
                                   detail::read_int0);
}

DbResult<std::int64_t> Db::set_rule_position_if_unset(std::string_view id, std::int64_t position) {
    return execute("UPDATE rules SET position = ?2 WHERE id = ?1 AND position IS NULL", id,
                   position);
}

DbResult<std::vector<std::string>> Db::rule_ids_in_order() {
    return query_list<std::string>(
        *this, "SELECT id FROM rules ORDER BY position IS NULL, position, created_at, id",
        detail::read_text0);
}

DbResult<std::int64_t> Db::set_rule_position(std::string_view id, std::int64_t position) {
    return execute("UPDATE rules SET position = ?2 WHERE id = ?1", id, position);
}

DbResult<std::optional<RuleChange>> Db::rule_change(std::string_view id) {
    std::string sql(CHANGE_COLUMNS);
    sql += "WHERE id = ?1";
    return query_optional<RuleChange>(*this, sql, read_change, id);
}

DbResult<std::vector<RuleChange>> Db::recent_rule_changes(std::int64_t limit) {
    std::string sql(CHANGE_COLUMNS);
    sql += "ORDER BY at DESC, id DESC LIMIT ?1";
    return query_list<RuleChange>(*this, sql, read_change, std::clamp<std::int64_t>(limit, 1, 500));
}

DbResult<> Db::insert_rule_change(const RuleChange& c) {
    auto done = execute(
        "INSERT INTO rule_changes (id, source, client, action, rule_id, before_json, after_json, "
        "outcome, reason, summary, at, undone_at, undoes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
        "?9, ?10, ?11, ?12, ?13)",
        c.id, c.source, c.client, c.action, c.rule_id, c.before_json, c.after_json, c.outcome,
        c.reason, c.summary, c.at, c.undone_at, c.undoes);
    if (!done) return core::fail(std::move(done).error());
    return {};
}

DbResult<std::int64_t> Db::prune_rule_changes() {
    return execute(
        "DELETE FROM rule_changes WHERE id NOT IN (SELECT id FROM rule_changes ORDER BY at DESC, "
        "id DESC LIMIT 500)");
}

DbResult<bool> Db::mark_rule_change_undone(std::string_view id, std::int64_t at) {
    auto n = execute("UPDATE rule_changes SET undone_at = ?2 WHERE id = ?1 AND undone_at IS NULL",
                     id, at);
    if (!n) return core::fail(std::move(n).error());
    return *n > 0;
}

DbResult<std::map<std::string, std::string>> Db::rule_assistant_edits() {
    auto list = query_list<TextPair>(*this, "SELECT rule_id, client FROM rule_assistant_edits",
                                     [](Statement& s) {
                                         return TextPair{s.text(0), s.text(1)};
                                     });
    if (!list) return core::fail(std::move(list).error());
    std::map<std::string, std::string> out;
    for (auto& pair : *list)
        out.emplace(std::move(pair.first), std::move(pair.second));
    return out;
}

DbResult<> Db::mark_rule_assistant_edit(std::string_view rule_id, std::string_view client,
                                        std::int64_t at) {
    auto done = execute(
        "INSERT OR REPLACE INTO rule_assistant_edits (rule_id, client, at) VALUES (?1, ?2, ?3)",
        rule_id, client, at);
    if (!done) return core::fail(std::move(done).error());
    return {};
}

DbResult<bool> Db::clear_rule_assistant_edit(std::string_view rule_id) {
    auto n = execute("DELETE FROM rule_assistant_edits WHERE rule_id = ?1", rule_id);
    if (!n) return core::fail(std::move(n).error());
    return *n > 0;
}

}  // namespace quorvel::db
