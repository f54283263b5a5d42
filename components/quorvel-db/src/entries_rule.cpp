// Entries that a rule filed and that later stretches of the rule extend.
#include <string>

#include "bounds.hpp"
#include "query.hpp"
#include "quorvel/db/entries.hpp"

namespace quorvel::db::entries {

// Finds the live, unlocked, closed entry of this rule, project and phase whose end lies within
// `within` of `at`, taking the one that ends latest. With at=10000 and within=2000, ends from 8000
// to 12000 qualify. `IS ?3` lets a NULL phase match NULL.
DbResult<std::optional<RuleEntryRow>> rule_entry_ending_near(Db& db, std::string_view rule_id,
                                                             std::string_view project_id,
                                                             const OptText& phase_id,
                                                             std::int64_t at, std::int64_t within) {
    // An entry ending after `at - within` starts no earlier than the entries' bound allows, so
    // the project's entries are walked from there only.
    static const std::string sql =
        "SELECT id, started_at, ended_at FROM time_entries WHERE rule_id = ?1 AND project_id = ?2 "
        "AND vorna_phase_id IS ?3 AND deleted_at IS NULL AND locked_at IS NULL AND started_at >= " +
        detail::closed_entry_reach("(?4 - ?5)") +
        " AND ended_at IS NOT NULL AND ended_at >= ?4 - ?5 AND ended_at <= ?4 + ?5 ORDER BY "
        "ended_at DESC LIMIT 1";
    return detail::query_optional<RuleEntryRow>(
        db, sql,
        [](Statement& s) {
            return RuleEntryRow{s.text(0), s.int64(1), s.int64(2)};
        },
        rule_id, project_id, phase_id, at, within);
}

// Only moves a closed entry's end later (`ended_at < ?2`) and recomputes the duration in whole
// seconds. Running, locked or deleted entries, and ends that are not later, are left as they are;
// 'sent' becomes 'pending'.
DbResult<std::int64_t> extend_entry(Db& db, std::string_view id, std::int64_t ended_at,
                                    std::int64_t now) {
    return detail::execute(
        db,
        "UPDATE time_entries SET ended_at = ?2, duration_seconds = (?2 - started_at) / 1000, "
        "updated_at = ?3, sync_state = CASE sync_state WHEN 'sent' THEN 'pending' ELSE "
        "sync_state END WHERE id = ?1 AND locked_at IS NULL AND deleted_at IS NULL AND ended_at "
        "IS NOT NULL AND ended_at < ?2",
        id, ended_at, now);
}

// Deleted entries are not filtered out, so they answer too; an unknown id gives an empty result.
DbResult<std::optional<std::int64_t>> entry_started_at(Db& db, std::string_view id) {
    return detail::query_optional<std::int64_t>(
        db, "SELECT started_at FROM time_entries WHERE id = ?1", detail::read_int0, id);
}

}  // namespace quorvel::db::entries
