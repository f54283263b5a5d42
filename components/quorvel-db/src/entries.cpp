// Time entries, their links to segments and the portal marks.
#include <algorithm>
#include <string>

#include "query.hpp"
#include "quorvel/db/db.hpp"

namespace quorvel::db {

using detail::query_list;
using detail::query_one;
using detail::query_optional;

namespace {

constexpr std::string_view ENTRY_COLUMNS =
    "SELECT id, started_at, ended_at, project_id, COALESCE(description, ''), assignment_state "
    "FROM time_entries ";

EntryRow read_entry(Statement& s) {
    return EntryRow{s.text(0), s.int64(1), s.opt_int64(2), s.opt_text(3), s.text(4), s.text(5)};
}

std::string entry_query(std::string_view tail) {
    std::string sql(ENTRY_COLUMNS);
    sql += tail;
    return sql;
}

}  // namespace

DbResult<std::optional<EntryRow>> Db::running_timer() {
    return query_optional<EntryRow>(
        *this,
        entry_query("WHERE ended_at IS NULL AND deleted_at IS NULL ORDER BY started_at DESC "
                    "LIMIT 1"),
        read_entry);
}

DbResult<std::vector<EntryRow>> Db::entries_started_in(std::int64_t from, std::int64_t to) {
    return query_list<EntryRow>(
        *this,
        entry_query("WHERE deleted_at IS NULL AND started_at >= ?1 AND started_at < ?2 ORDER BY "
                    "started_at"),
        read_entry, from, to);
}

DbResult<std::vector<EntryRow>> Db::entries_overlapping(std::int64_t from, std::int64_t to) {
    return query_list<EntryRow>(
        *this,
        entry_query("WHERE deleted_at IS NULL AND started_at < ?2 AND (ended_at IS NULL OR "
                    "ended_at > ?1) ORDER BY started_at"),
        read_entry, from, to);
}

DbResult<std::vector<TextPair>> Db::entry_phases_started_in(std::int64_t from, std::int64_t to) {
    return query_list<TextPair>(
        *this,
        "SELECT id, vorna_phase_id FROM time_entries WHERE vorna_phase_id IS NOT NULL AND "
        "deleted_at IS NULL AND started_at >= ?1 AND started_at < ?2",
        [](Statement& s) {
            return TextPair{s.text(0), s.text(1)};
        },
        from, to);
}

DbResult<std::int64_t> Db::count_online_waiting(std::int64_t since) {
    std::string sql = "SELECT COUNT(*) FROM time_entries e WHERE ";
    sql += ONLINE_WAITING;
    return query_one<std::int64_t>(*this, sql, detail::read_int0, since);
}

DbResult<> Db::insert_entry(const EntryRow& entry, std::string_view tz_name,
                            std::string_view source, const OptText& rule_id,
                            const OptText& vorna_phase_id) {
    std::optional<std::int64_t> seconds;
    if (entry.ended_at) seconds = (*entry.ended_at - entry.started_at) / 1000;
    auto r = execute(
        "INSERT INTO time_entries (id, started_at, ended_at, duration_seconds, tz_name, "
        "project_id, description, is_billable, source, assignment_state, created_at, "
        "updated_at, rule_id, vorna_phase_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9, "
        "?10, ?10, ?11, ?12)",
        entry.id, entry.started_at, entry.ended_at, seconds, tz_name, entry.project_id,
        entry.description, source, entry.assignment_state, entry.started_at, rule_id,
        vorna_phase_id);
    if (!r) return core::fail(std::move(r).error());
    if (entry.ended_at) {
        auto linked = link_segments(entry.id, entry.started_at, *entry.ended_at);
        if (!linked) return core::fail(std::move(linked).error());
    }
    return {};
}

DbResult<std::int64_t> Db::link_segments(std::string_view entry_id, std::int64_t from,
                                         std::int64_t to) {
    return execute(
        "INSERT OR IGNORE INTO time_entry_segments (time_entry_id, segment_id, overlap_seconds) "
        "SELECT ?1, s.id, (MIN(s.ended_at, ?3) - MAX(s.started_at, ?2)) / 1000 FROM "
        "activity_segments s WHERE s.ended_at IS NOT NULL AND s.started_at < ?3 AND s.ended_at "
        "> ?2",
        entry_id, from, to);
}

DbResult<std::optional<std::string>> Db::stop_running_timer(std::int64_t now) {
    auto running = running_timer();
    if (!running) return core::fail(std::move(running).error());
    if (!running->has_value()) return std::optional<std::string>();
    const EntryRow& timer = **running;
    const std::int64_t end = std::max(now, timer.started_at);
    const std::int64_t seconds = (end - timer.started_at) / 1000;
    auto r = execute(
        "UPDATE time_entries SET ended_at = ?2, duration_seconds = ?3, updated_at = ?2 WHERE id "
        "= ?1",
        timer.id, end, seconds);
    if (!r) return core::fail(std::move(r).error());
    auto linked = link_segments(timer.id, timer.started_at, end);
    if (!linked) return core::fail(std::move(linked).error());
    return std::optional<std::string>(timer.id);
}

DbResult<std::int64_t> Db::confirm_suggested(std::int64_t from, std::int64_t to, std::int64_t now) {
    return execute(
        "UPDATE time_entries SET assignment_state = 'confirmed', updated_at = ?3 WHERE "
        "assignment_state = 'suggested' AND deleted_at IS NULL AND locked_at IS NULL AND "
        "started_at >= ?1 AND started_at < ?2",
        from, to, now);
}

DbResult<std::int64_t> Db::set_entry_description(std::string_view id, std::string_view description,
                                                 std::int64_t now) {
    return execute(
        "UPDATE time_entries SET description = ?2, updated_at = ?3, sync_state = CASE sync_state "
        "WHEN 'sent' THEN 'pending' ELSE sync_state END WHERE id = ?1 AND locked_at IS NULL AND "
        "deleted_at IS NULL",
        id, description, now);
}

DbResult<std::int64_t> Db::clear_online_marks() {
    return execute("UPDATE time_entries SET online_at = NULL WHERE online_at IS NOT NULL");
}

namespace rows {

DbResult<std::vector<std::string>> collect_text_column(Statement& stmt) {
    return detail::collect<std::string>(stmt, detail::read_text0);
}

DbResult<std::vector<std::int64_t>> collect_instants(Statement& stmt) {
    return detail::collect<std::int64_t>(stmt, detail::read_int0);
}

DbResult<std::vector<OnlineEntryRow>> collect_online_entries(Statement& stmt) {
    return detail::collect<OnlineEntryRow>(stmt, [](Statement& s) {
        return OnlineEntryRow{s.text(0),     s.int64(1), s.int64(2), s.text(3),      s.opt_text(4),
                              s.opt_text(5), s.text(6),  s.int64(7), s.int64(8) != 0};
    });
}

}  // namespace rows

}  // namespace quorvel::db
