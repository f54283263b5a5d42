// What the Vorna import, sync and methods write.
#include "quorvel/db/vorna_sync.hpp"

#include <string>

#include "query.hpp"
#include "sql_parts.hpp"

namespace quorvel::db::vorna {

using detail::query_list;
using detail::query_optional;

namespace {

// Glues the pieces with no separator, so each piece carries its own spaces.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts)
        out += p;
    return out;
}

// Columns 0 to 10 are the kPendingVornaEntryColumns the two ready-entry queries select. Column 11
// is e.updated_at, which callers hand back as read_at to mark_entry_sent or mark_single_sent, so
// those can tell whether the entry changed since it was read.
SyncEntryRow read_sync_entry(Statement& s) {
    PendingVornaEntryRow e{s.text(0), s.int64(1),    s.int64(2), s.int64(3),
                           s.text(4), s.text(5),     s.text(6),  s.opt_text(7),
                           s.text(8), s.opt_text(9), s.text(10)};
    return SyncEntryRow{std::move(e), s.int64(11)};
}

// "?,?,?" for n values.
std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += i == 0 ? "?" : ",?";
    return out;
}

// Marks archived every row of `table` whose id is not in `keep` and returns the number of rows
// changed. `table` goes into the SQL as text, so only the two fixed names below reach it. Rows in
// `keep` are not set back to 0 here; the upserts write their archived value.
DbResult<std::int64_t> archive_except(Db& db, std::string_view table,
                                      const std::vector<std::string>& keep) {
    std::string sql = cat({"UPDATE ", table, " SET archived = 1"});
    // With no ids to keep, one plain statement archives the whole table and its change count is
    // returned.
    if (keep.empty()) return detail::execute(db, sql);
    sql += " WHERE id NOT IN (" + placeholders(keep.size()) + ")";
    auto stmt = detail::prepare(db, sql);
    if (!stmt) return core::propagate(stmt);
    // Parameters are numbered from 1, so keep[0] binds to the first ?.
    for (std::size_t i = 0; i < keep.size(); ++i) {
        if (auto b = stmt->bind_text(static_cast<int>(i + 1), keep[i]); !b) {
            return core::propagate(b);
        }
    }
    if (auto r = stmt->run(); !r) return core::propagate(r);
    // Read right after run, so the count refers to this UPDATE.
    return detail::changes(db);
}

// Drops the row count of an execute and keeps only success or the error.
DbResult<> done(DbResult<std::int64_t> r) {
    if (!r) return core::propagate(r);
    return {};
}

}  // namespace

// Inserts, or overwrites every field of an id already present. imported_at takes `now` either way,
// so it holds the time of the last import that saw the project.
DbResult<> upsert_vorna_project(Db& db, const VornaProjectRow& row, std::int64_t now) {
    return done(detail::execute(
        db,
        "INSERT INTO vorna_projects (id, name, client, billable, archived, imported_at, code, "
        "phase_required) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET "
        "name = ?2, client = ?3, billable = ?4, archived = ?5, imported_at = ?6, code = ?7, "
        "phase_required = ?8",
        row.id, row.name, row.client, row.billable, row.archived, now, row.code,
        row.phase_required));
}

// The same upsert for phases. Overwriting vorna_project_id can move an existing phase to another
// project.
DbResult<> upsert_vorna_phase(Db& db, const VornaPhaseRow& row, std::int64_t now) {
    return done(detail::execute(
        db,
        "INSERT INTO vorna_phases (id, vorna_project_id, name, billable, archived, imported_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET vorna_project_id = ?2, "
        "name = ?3, billable = ?4, archived = ?5, imported_at = ?6",
        row.id, row.vorna_project_id, row.name, row.billable, row.archived, now));
}

// Only clients that are not deleted match, and the result is empty when none do. The query has no
// ORDER BY, so when several live clients share the name, it does not fix which id comes back.
DbResult<OptText> live_client_named(Db& db, std::string_view name) {
    return query_optional<std::string>(
        db, "SELECT id FROM clients WHERE name = ?1 AND deleted_at IS NULL", detail::read_text0,
        name);
}

// The local project linked to a Vorna project, ignoring deleted ones; empty when none is linked.
DbResult<OptText> project_of_vorna_project(Db& db, std::string_view vorna_project_id) {
    return query_optional<std::string>(
        db, "SELECT id FROM projects WHERE vorna_project_id = ?1 AND deleted_at IS NULL",
        detail::read_text0, vorna_project_id);
}

// Values bind in the order listed, so ?5 is archived_at, ?6 code and ?7 phase_required. Example:
// an empty archived_at unarchives the project; archived_at = 1000 keeps an earlier 900 already
// stored, and sets 1000 on a project that was not archived.
DbResult<> update_imported_project(Db& db, std::string_view id, const OptText& client_id,
                                   std::string_view name, const OptText& code, bool phase_required,
                                   const OptInt& archived_at, std::int64_t now) {
    return done(detail::execute(
        db,
        "UPDATE projects SET name = ?2, client_id = ?3, updated_at = ?4, code = ?6, "
        "vorna_phase_required = ?7, archived_at = CASE WHEN ?5 IS NULL THEN NULL ELSE "
        "COALESCE(archived_at, ?5) END WHERE id = ?1",
        id, name, client_id, now, archived_at, code, phase_required));
}

// A new project starts active, billable by default and with no rate; created_at and updated_at
// both take `now` through the shared ?9.
DbResult<> insert_imported_project(Db& db, const ImportedProject& p, std::int64_t now) {
    return done(detail::execute(
        db,
        "INSERT INTO projects (id, client_id, name, code, color_index, status, "
        "billable_by_default, rate_cents, vorna_project_id, vorna_phase_required, archived_at, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'active', 1, NULL, ?6, ?7, ?8, ?9, "
        "?9)",
        p.id, p.client_id, p.name, p.code, p.color_index, p.vorna_project_id, p.phase_required,
        p.archived_at, now));
}

DbResult<std::int64_t> archive_vorna_projects_except(Db& db, const std::vector<std::string>& keep) {
    return archive_except(db, "vorna_projects", keep);
}

DbResult<std::int64_t> archive_vorna_phases_except(Db& db, const std::vector<std::string>& keep) {
    return archive_except(db, "vorna_phases", keep);
}

// Entries of one project and phase that pass kVornaReady and started in [day_start, day_end),
// whatever their sync state, oldest first. The phase compares with IS, so an empty phase_id
// matches entries without one. The inner JOIN drops entries whose project row is missing.
DbResult<std::vector<SyncEntryRow>> ready_entries_of_key(Db& db, std::string_view project_id,
                                                         const OptText& phase_id,
                                                         std::int64_t day_start,
                                                         std::int64_t day_end) {
    return query_list<SyncEntryRow>(
        db,
        cat({"SELECT ", kPendingVornaEntryColumns,
             ", e.updated_at FROM time_entries e JOIN projects p ON p.id = e.project_id WHERE ",
             kVornaReady,
             " AND e.project_id = ?1 AND e.vorna_phase_id IS ?2 AND e.started_at >= ?3 AND "
             "e.started_at < ?4 ORDER BY e.started_at"}),
        read_sync_entry, project_id, phase_id, day_start, day_end);
}

// At most `limit` ready entries that are still pending, oldest first, across all projects and
// days.
DbResult<std::vector<SyncEntryRow>> pending_ready_entries(Db& db, std::int64_t limit) {
    return query_list<SyncEntryRow>(
        db,
        cat({"SELECT ", kPendingVornaEntryColumns,
             ", e.updated_at FROM time_entries e JOIN projects p ON p.id = e.project_id WHERE ",
             kVornaReady, " AND e.sync_state = 'pending' ORDER BY e.started_at LIMIT ?1"}),
        read_sync_entry, limit);
}

// Start times of entries kept off lines: those that carry their own Vorna entry id or are blocked
// without a line.
DbResult<std::vector<std::int64_t>> single_entry_starts(Db& db) {
    return query_list<std::int64_t>(
        db,
        "SELECT started_at FROM time_entries WHERE vorna_line_id IS NULL AND (vorna_entry_id IS "
        "NOT NULL OR sync_state = 'blocked')",
        detail::read_int0);
}

// Moves pending entries on blocked lines to blocked and copies the line's error into each; the
// subquery's vorna_line_id is the outer row's. Returns how many entries changed.
DbResult<std::int64_t> block_under_blocked_lines(Db& db) {
    return detail::execute(
        db,
        "UPDATE time_entries SET sync_state = 'blocked', sync_error = (SELECT l.error FROM "
        "vorna_lines l WHERE l.id = vorna_line_id) WHERE sync_state = 'pending' AND "
        "vorna_line_id IN (SELECT id FROM vorna_lines WHERE state = 'blocked')");
}

// Detaches only if the entry still points at `line_id`, so a move to another line in between is
// left alone. sync_state is not touched.
DbResult<std::int64_t> unlink_entry(Db& db, std::string_view entry_id, std::string_view line_id) {
    return detail::execute(
        db,
        "UPDATE time_entries SET vorna_line_id = NULL, synced_at = NULL WHERE id = ?1 AND "
        "vorna_line_id = ?2",
        entry_id, line_id);
}

// Hands an open line with no entries to another project and phase. Returns 0 when the line is not
// open or any entry still points at it, so the caller can tell whether it got the line.
DbResult<std::int64_t> take_over_line(Db& db, std::string_view line_id, std::string_view project_id,
                                      const OptText& phase_id, std::int64_t now) {
    return detail::execute(
        db,
        "UPDATE vorna_lines SET project_id = ?2, phase_id = ?3, updated_at = ?4 WHERE id = ?1 AND "
        "state = 'open' AND NOT EXISTS (SELECT 1 FROM time_entries e WHERE e.vorna_line_id = ?1)",
        line_id, project_id, phase_id, now);
}

// A new line starts open, with no minutes, error or Vorna entry id, and is created and updated at
// `now`.
DbResult<> insert_line(Db& db, std::string_view id, std::string_view project_id,
                       const OptText& phase_id, std::string_view day, std::int64_t now) {
    return done(detail::execute(
        db,
        "INSERT INTO vorna_lines (id, project_id, phase_id, day, state, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, 'open', ?5, ?5)",
        id, project_id, phase_id, day, now));
}

// The line reopens with any error cleared, whatever its state was, and minutes, the Vorna entry id
// and synced_at are set.
DbResult<> accept_line(Db& db, std::string_view line_id, std::int64_t minutes,
                       std::string_view vorna_entry_id, std::int64_t now) {
    return done(detail::execute(
        db,
        "UPDATE vorna_lines SET state = 'open', error = NULL, minutes = ?2, vorna_entry_id = ?3, "
        "synced_at = ?4, updated_at = ?4 WHERE id = ?1",
        line_id, minutes, vorna_entry_id, now));
}

// The entry becomes sent only if its updated_at still equals read_at; the result is true when that
// update hit the row.
DbResult<bool> mark_entry_sent(Db& db, std::string_view entry_id, std::string_view line_id,
                               std::int64_t read_at, std::int64_t now) {
    auto sent = detail::execute(
        db,
        "UPDATE time_entries SET vorna_line_id = ?2, sync_state = 'sent', sync_error = NULL, "
        "synced_at = ?3 WHERE id = ?1 AND updated_at = ?4",
        entry_id, line_id, now, read_at);
    if (!sent) return core::propagate(sent);
    if (*sent > 0) return true;
    // Edited meanwhile: it stays on the line and waits for the next run.
    auto linked = detail::execute(
        db, "UPDATE time_entries SET vorna_line_id = ?2, synced_at = ?3 WHERE id = ?1", entry_id,
        line_id, now);
    if (!linked) return core::propagate(linked);
    return false;
}

// The same check for an entry sent on its own. Unlike mark_entry_sent, success also sets
// updated_at to `now`, so any read_at taken earlier no longer matches.
DbResult<bool> mark_single_sent(Db& db, std::string_view entry_id, std::string_view vorna_id,
                                std::int64_t read_at, std::int64_t now) {
    auto sent = detail::execute(
        db,
        "UPDATE time_entries SET sync_state = 'sent', vorna_entry_id = ?2, sync_error = NULL, "
        "synced_at = ?3, updated_at = ?3 WHERE id = ?1 AND updated_at = ?4",
        entry_id, vorna_id, now, read_at);
    if (!sent) return core::propagate(sent);
    if (*sent > 0) return true;
    // The entry changed since it was read: the Vorna id and synced_at are still stored, sync_state
    // and updated_at stay as they are, and false is returned.
    auto kept = detail::execute(
        db, "UPDATE time_entries SET vorna_entry_id = ?2, synced_at = ?3 WHERE id = ?1", entry_id,
        vorna_id, now);
    if (!kept) return core::propagate(kept);
    return false;
}

// Blocks the line only; its entries are blocked by block_pending_of_line or
// block_under_blocked_lines.
DbResult<> set_line_blocked(Db& db, std::string_view line_id, std::string_view error,
                            std::int64_t now) {
    return done(detail::execute(
        db, "UPDATE vorna_lines SET state = 'blocked', error = ?2, updated_at = ?3 WHERE id = ?1",
        line_id, error, now));
}

// Links the entry unconditionally, overwriting any line it pointed at; the sync state is not
// touched.
DbResult<> attach_entry(Db& db, std::string_view entry_id, std::string_view line_id) {
    return done(detail::execute(db, "UPDATE time_entries SET vorna_line_id = ?2 WHERE id = ?1",
                                entry_id, line_id));
}

// Blocks the pending entries of one line with `error`; entries in other states keep them. Returns
// how many changed.
DbResult<std::int64_t> block_pending_of_line(Db& db, std::string_view line_id,
                                             std::string_view error) {
    return detail::execute(
        db,
        "UPDATE time_entries SET sync_state = 'blocked', sync_error = ?2 WHERE vorna_line_id = ?1 "
        "AND sync_state = 'pending'",
        line_id, error);
}

// Also sets updated_at, so a read_at taken before this no longer matches in mark_entry_sent or
// mark_single_sent.
DbResult<> block_entry(Db& db, std::string_view entry_id, std::string_view error,
                       std::int64_t now) {
    return done(detail::execute(
        db,
        "UPDATE time_entries SET sync_state = 'blocked', sync_error = ?2, updated_at = ?3 WHERE "
        "id = ?1",
        entry_id, error, now));
}

// MAX yields one row even when no entry matches, holding NULL; value_or folds a missing row and a
// NULL into the same empty result.
DbResult<OptInt> last_synced_at(Db& db) {
    auto row = query_optional<OptInt>(
        db, "SELECT MAX(synced_at) FROM time_entries WHERE synced_at IS NOT NULL",
        [](Statement& s) { return s.opt_int64(0); });
    if (!row) return core::propagate(row);
    return row->value_or(std::nullopt);
}

// Runs both updates in one savepoint, so the line and its entries reopen together or not at all.
// Blocked entries on the line turn pending even if the line itself was not blocked; the result is
// true only when the line was.
DbResult<bool> unblock_line(Db& db, std::string_view line_id, std::int64_t now) {
    return detail::in_savepoint(db, "unblock_line", [&]() -> DbResult<bool> {
        auto line = detail::execute(
            db,
            "UPDATE vorna_lines SET state = 'open', error = NULL, updated_at = ?2 WHERE id = ?1 "
            "AND state = 'blocked'",
            line_id, now);
        if (!line) return core::propagate(line);
        auto entries = detail::execute(
            db,
            "UPDATE time_entries SET sync_state = 'pending', sync_error = NULL, updated_at = ?2 "
            "WHERE vorna_line_id = ?1 AND sync_state = 'blocked'",
            line_id, now);
        if (!entries) return core::propagate(entries);
        return *line > 0;
    });
}

// Returns the rows changed: 0 when the entry is not blocked.
DbResult<std::int64_t> unblock_entry(Db& db, std::string_view entry_id, std::int64_t now) {
    return detail::execute(
        db,
        "UPDATE time_entries SET sync_state = 'pending', sync_error = NULL, updated_at = ?2 WHERE "
        "id = ?1 AND sync_state = 'blocked'",
        entry_id, now);
}

// Clears a line's minutes and Vorna entry id, but only while it is open and no entry points at it;
// returns 0 otherwise.
DbResult<std::int64_t> forget_line(Db& db, std::string_view line_id, std::int64_t now) {
    return detail::execute(
        db,
        "UPDATE vorna_lines SET minutes = NULL, vorna_entry_id = NULL, updated_at = ?2 WHERE id = "
        "?1 AND state = 'open' AND NOT EXISTS (SELECT 1 FROM time_entries e WHERE e.vorna_line_id "
        "= ?1)",
        line_id, now);
}

}  // namespace quorvel::db::vorna
