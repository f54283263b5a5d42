// Time entries, their links to segments and the stopwatch timer.
#include "quorvel/db/entries.hpp"
#include "quorvel/db/entry_cells.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "bounds.hpp"
#include "query.hpp"

namespace quorvel::db::entries {

using detail::query_list;
using detail::query_one;
using detail::query_optional;

namespace {

// The column order here is the one read_entry reads by index; COALESCE turns a NULL description
// into an empty string so it can be read as plain text, and the trailing space lets a WHERE tail
// be appended directly.
constexpr std::string_view kEntryColumns =
    "SELECT id, started_at, ended_at, project_id, COALESCE(description, ''), assignment_state "
    "FROM time_entries ";

// Maps columns 0 to 5 in kEntryColumns order; ended_at and project_id are read as optional because
// a running or unassigned entry has them NULL.
EntryRow read_entry(Statement& s) {
    return EntryRow{s.text(0), s.int64(1), s.opt_int64(2), s.opt_text(3), s.text(4), s.text(5)};
}

std::string entry_query(std::string_view tail) {
    std::string sql(kEntryColumns);
    sql += tail;
    return sql;
}

}  // namespace

// Running means live with no end; if several are running, only the one started last is returned,
// and none gives an empty optional.
DbResult<std::optional<EntryRow>> running_timer(Db& db) {
    // Through the index of running entries, newest first.
    return query_optional<EntryRow>(
        db,
        entry_query("WHERE deleted_at IS NULL AND ended_at IS NULL ORDER BY started_at DESC "
                    "LIMIT 1"),
        read_entry);
}

namespace {

// Built once and shared by entries_started_in and visit_entry_cells, so both return the same rows
// in the same started_at order over the half-open window [?1, ?2).
const std::string& started_in_sql() {
    static const std::string sql = entry_query(
        "WHERE deleted_at IS NULL AND started_at >= ?1 AND started_at < ?2 ORDER BY started_at");
    return sql;
}

}  // namespace

// Only the start is tested, so an entry started before `from` that runs into the window is left
// out. With from=1000 and to=2000, starts 1000 and 1999 are in, 999 and 2000 are out.
DbResult<std::vector<EntryRow>> entries_started_in(Db& db, std::int64_t from, std::int64_t to) {
    return query_list<EntryRow>(db, started_in_sql(), read_entry, from, to);
}

// Streams the same rows as entries_started_in to `visit`, one call per row, without building a
// vector; it stops at the first error and returns success once the rows run out.
DbResult<> visit_entry_cells(Db& db, std::int64_t from, std::int64_t to, bool with_ids,
                             const std::function<void(const EntryCells&)>& visit) {
    auto stmt = detail::prepare(db, started_in_sql());
    if (!stmt) return core::propagate(stmt);
    if (auto b = stmt->bind_all(from, to); !b) return core::propagate(b);
    for (;;) {
        auto row = stmt->step();
        if (!row) return core::propagate(row);
        // A successful step that yields no row marks the end of the result set.
        if (!*row) return {};
        // Each cell read by itself, and those an export does not show (the id unless asked
        // for, the state) not at all: over a year's entries, reading the cells weighed as much
        // as the export's own work.
        EntryCells cells;
        // Without with_ids the id cell stays default and column 0 is never read; column 5, the
        // state, is never read here.
        if (with_ids) cells.id = stmt->text_view(0);
        cells.started_at = stmt->int64(1);
        cells.ended_at = stmt->opt_int64(2);
        cells.project_id = stmt->opt_text_view(3);
        cells.description = stmt->text_view(4);
        // Checked after all five reads and before `visit`, so a failed check ends the walk without
        // visiting that row.
        if (auto c = stmt->column_check(); !c) return core::propagate(c);
        visit(cells);
    }
}

// An entry overlaps [from, to) when it starts before `to` and is running or ends strictly after
// `from`. With from=1000, an entry 500 to 1500 is in, 500 to 1000 is not. The entry_reach lower
// bound on started_at narrows the walk over older starts.
DbResult<std::vector<EntryRow>> entries_overlapping(Db& db, std::int64_t from, std::int64_t to) {
    static const std::string sql = entry_query(
        "WHERE deleted_at IS NULL AND started_at >= " + detail::entry_reach("?1") +
        " AND started_at < ?2 AND (ended_at IS NULL OR ended_at > ?1) ORDER BY started_at");
    return query_list<EntryRow>(db, sql, read_entry, from, to);
}

// Like entries_overlapping, but `OR started_at >= ?1` also keeps entries starting inside the
// window whatever their end. With from=1000, an entry starting and ending at 1000 fails `ended_at
// > ?1` yet is still returned.
DbResult<std::vector<EntrySpan>> entry_spans(Db& db, std::int64_t from, std::int64_t to) {
    static const std::string sql =
        "SELECT started_at, ended_at, project_id, vorna_phase_id FROM time_entries WHERE "
        "deleted_at IS NULL AND started_at >= " +
        detail::entry_reach("?1") +
        " AND started_at < ?2 AND (ended_at IS NULL OR ended_at > ?1 OR started_at >= ?1) ORDER "
        "BY started_at";
    return query_list<EntrySpan>(
        db, sql,
        [](Statement& s) {
            return EntrySpan{s.int64(0), s.opt_int64(1), s.opt_text(2), s.opt_text(3)};
        },
        from, to);
}

// Returns the earliest and latest start among live entries, or empty when there are none.
DbResult<std::optional<std::pair<std::int64_t, std::int64_t>>> started_span(Db& db) {
    using Span = std::optional<std::pair<std::int64_t, std::int64_t>>;
    // Each end on its own, so each is one step down the live entries' time index: asked together
    // in one statement, SQLite walks every live entry (through whichever index holds them all).
    auto row = query_one<Span>(
        db,
        "SELECT (SELECT MIN(started_at) FROM time_entries WHERE deleted_at IS NULL), (SELECT "
        "MAX(started_at) FROM time_entries WHERE deleted_at IS NULL)",
        [](Statement& s) -> Span {
            auto first = s.opt_int64(0);
            auto last = s.opt_int64(1);
            // With no live rows, MIN and MAX are both NULL; testing either one covers that case.
            if (!first || !last) return std::nullopt;
            return std::pair(*first, *last);
        });
    if (!row) return core::propagate(row);
    return std::move(row).value();
}

// Pairs of entry id and phase id, only for live entries started in [from, to) that have a phase;
// with no ORDER BY the order is whatever SQLite yields.
DbResult<std::vector<TextPair>> entry_phases_started_in(Db& db, std::int64_t from,
                                                        std::int64_t to) {
    return query_list<TextPair>(
        db,
        "SELECT id, vorna_phase_id FROM time_entries WHERE vorna_phase_id IS NOT NULL AND "
        "deleted_at IS NULL AND started_at >= ?1 AND started_at < ?2",
        [](Statement& s) {
            return TextPair{s.text(0), s.text(1)};
        },
        from, to);
}

DbResult<std::vector<TextPair>> entry_rules_started_in(Db& db, std::int64_t from, std::int64_t to) {
    return query_list<TextPair>(
        db,
        "SELECT id, rule_id FROM time_entries WHERE rule_id IS NOT NULL AND deleted_at IS NULL "
        "AND started_at >= ?1 AND started_at < ?2",
        [](Statement& s) {
            return TextPair{s.text(0), s.text(1)};
        },
        from, to);
}

// Joining activity_segments drops links whose segment row is absent. The order keeps each entry's
// segments together and sorted by segment start.
DbResult<std::vector<TextPair>> entry_segments_started_in(Db& db, std::int64_t from,
                                                          std::int64_t to) {
    return query_list<TextPair>(
        db,
        "SELECT t.time_entry_id, t.segment_id FROM time_entry_segments t JOIN time_entries e ON "
        "e.id = t.time_entry_id JOIN activity_segments s ON s.id = t.segment_id WHERE "
        "e.deleted_at IS NULL AND e.started_at >= ?1 AND e.started_at < ?2 ORDER BY "
        "t.time_entry_id, s.started_at",
        [](Statement& s) {
            return TextPair{s.text(0), s.text(1)};
        },
        from, to);
}

DbResult<> insert_entry(Db& db, const EntryRow& entry, std::string_view tz_name,
                        std::string_view source, const OptText& rule_id,
                        const OptText& vorna_phase_id, SegmentLinks links) {
    std::optional<std::int64_t> seconds;
    // Times are in milliseconds; integer division truncates, so 0 to 2500 gives 2 seconds. A
    // running entry keeps a NULL duration.
    if (entry.ended_at) seconds = (*entry.ended_at - entry.started_at) / 1000;
    // The entry and its links together: a full or locked store leaves neither.
    return detail::in_savepoint(db, "insert_entry", [&]() -> DbResult<> {
        // ?10 is bound to started_at and used for both created_at and updated_at; is_billable is
        // always written as 0.
        auto r = detail::execute(
            db,
            "INSERT INTO time_entries (id, started_at, ended_at, duration_seconds, tz_name, "
            "project_id, description, is_billable, source, assignment_state, created_at, "
            "updated_at, rule_id, vorna_phase_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9, "
            "?10, ?10, ?11, ?12)",
            entry.id, entry.started_at, entry.ended_at, seconds, tz_name, entry.project_id,
            entry.description, source, entry.assignment_state, entry.started_at, rule_id,
            vorna_phase_id);
        if (!r) return core::propagate(r);
        // Only a closed entry asked to link overlapping segments is linked, and against its own
        // span.
        if (entry.ended_at && links == SegmentLinks::Overlapping) {
            auto linked = link_segments(db, entry.id, entry.started_at, *entry.ended_at);
            if (!linked) return core::propagate(linked);
        }
        return {};
    });
}

// Adds one link for each closed segment overlapping [from, to), with the overlapped milliseconds
// as whole seconds. For segment 500 to 1500 and span 1000 to 3000: (1500 - 1000) / 1000 = 0.
// INSERT OR IGNORE skips rows that break a constraint instead of failing.
DbResult<std::int64_t> link_segments(Db& db, std::string_view entry_id, std::int64_t from,
                                     std::int64_t to) {
    // A segment that ends after `from` starts no longer before it than the longest one lasts.
    static const std::string sql =
        "INSERT OR IGNORE INTO time_entry_segments (time_entry_id, segment_id, overlap_seconds) "
        "SELECT ?1, s.id, (MIN(s.ended_at, ?3) - MAX(s.started_at, ?2)) / 1000 FROM "
        "activity_segments s WHERE s.started_at >= " +
        detail::segment_reach("?2") +
        " AND s.started_at < ?3 AND s.ended_at IS NOT NULL AND s.ended_at > ?2";
    return detail::execute(db, sql, entry_id, from, to);
}

// Within one savepoint the end, the duration and the segment links are written together. Returns
// the stopped entry's id, or empty when nothing was running.
DbResult<std::optional<std::string>> stop_running_timer(Db& db, std::int64_t now) {
    return detail::in_savepoint(db, "stop_timer", [&]() -> DbResult<std::optional<std::string>> {
        auto running = running_timer(db);
        if (!running) return core::propagate(running);
        if (!running->has_value()) return std::optional<std::string>();
        const EntryRow& timer = **running;
        // Clamps the end so it is never before the start: with a start of 5000 and now=4000 the
        // end is 5000 and the duration is 0.
        const std::int64_t end = std::max(now, timer.started_at);
        const std::int64_t seconds = (end - timer.started_at) / 1000;
        auto r = detail::execute(
            db,
            "UPDATE time_entries SET ended_at = ?2, duration_seconds = ?3, updated_at = ?2 WHERE "
            "id = ?1",
            timer.id, end, seconds);
        if (!r) return core::propagate(r);
        auto linked = link_segments(db, timer.id, timer.started_at, end);
        if (!linked) return core::propagate(linked);
        return std::optional<std::string>(timer.id);
    });
}

// Stops any running timer at the new timer's start, then inserts the new one. Success returns the
// stopped entry's id, or empty if none was running.
DbResult<std::optional<std::string>> start_timer(Db& db, const EntryRow& timer,
                                                 std::string_view tz_name) {
    std::optional<DbError> insert_failure;
    auto stopped =
        detail::in_savepoint(db, "start_timer", [&]() -> DbResult<std::optional<std::string>> {
            // Ending the old timer at the new start leaves no gap and no overlap between them.
            auto old = stop_running_timer(db, timer.started_at);
            if (!old) return old;
            // The stop stands even when the new timer cannot be written.
            auto inserted = detail::in_savepoint(db, "start_timer_insert", [&] {
                return insert_entry(db, timer, tz_name, "timer", std::nullopt, std::nullopt);
            });
            // The error is held rather than returned, so the outer savepoint keeps the stop while
            // only the inner one undoes the insert.
            if (!inserted) insert_failure = std::move(inserted).error();
            return old;
        });
    if (!stopped) return stopped;
    // The caller still sees the insert failure, even though the stop has been kept.
    if (insert_failure) return core::fail(std::move(*insert_failure));
    return stopped;
}

// Moves suggested entries started in [from, to) to confirmed, skipping deleted and locked ones.
DbResult<std::int64_t> confirm_suggested(Db& db, std::int64_t from, std::int64_t to,
                                         std::int64_t now) {
    return detail::execute(
        db,
        "UPDATE time_entries SET assignment_state = 'confirmed', updated_at = ?3 WHERE "
        "assignment_state = 'suggested' AND deleted_at IS NULL AND locked_at IS NULL AND "
        "started_at >= ?1 AND started_at < ?2",
        from, to, now);
}

// Locked and deleted entries are left unchanged. An entry whose sync_state is 'sent' goes back to
// 'pending'; any other sync_state stays as it is.
DbResult<std::int64_t> set_entry_description(Db& db, std::string_view id,
                                             std::string_view description, std::int64_t now) {
    return detail::execute(
        db,
        "UPDATE time_entries SET description = ?2, updated_at = ?3, sync_state = CASE sync_state "
        "WHEN 'sent' THEN 'pending' ELSE sync_state END WHERE id = ?1 AND locked_at IS NULL AND "
        "deleted_at IS NULL",
        id, description, now);
}

// project_id may be NULL, which clears the assignment. The lock, deletion and sync_state rules are
// those of set_entry_description.
DbResult<std::int64_t> assign_entry(Db& db, std::string_view id, const OptText& project_id,
                                    std::string_view assignment_state, std::int64_t now) {
    return detail::execute(
        db,
        "UPDATE time_entries SET project_id = ?2, assignment_state = ?3, updated_at = ?4, "
        "sync_state = CASE sync_state WHEN 'sent' THEN 'pending' ELSE sync_state END WHERE id = "
        "?1 AND locked_at IS NULL AND deleted_at IS NULL",
        id, project_id, assignment_state, now);
}

DbResult<std::int64_t> set_entry_phase(Db& db, std::string_view id, const OptText& phase_id,
                                       std::int64_t now) {
    return detail::execute(
        db,
        "UPDATE time_entries SET vorna_phase_id = ?2, updated_at = ?3, sync_state = CASE "
        "sync_state WHEN 'sent' THEN 'pending' ELSE sync_state END WHERE id = ?1 AND deleted_at "
        "IS NULL AND locked_at IS NULL",
        id, phase_id, now);
}

// Deletion only sets deleted_at, so the row stays and every live query skips it; locked entries
// are not deleted.
DbResult<std::int64_t> delete_entry(Db& db, std::string_view id, std::int64_t now) {
    return detail::execute(
        db,
        "UPDATE time_entries SET deleted_at = ?2, updated_at = ?2 WHERE id = ?1 AND locked_at IS "
        "NULL",
        id, now);
}

}  // namespace quorvel::db::entries
