// The cached Vorna catalogue, the Vorna lines and the entries waiting for Vorna.
#include "quorvel/db/vorna.hpp"

#include <string>

#include "query.hpp"
#include "sql_parts.hpp"

namespace quorvel::db {

using detail::query_list;
using detail::query_one;

namespace {

// Reads the seven columns that kVornaLineColumns selects, by position 0 to 6, so any query handed
// to it must start its select list with kVornaLineColumns. Columns 2 and 5 (text) and 6 (integer)
// may be NULL and come back empty.
VornaLineRow read_line(Statement& s) {
    return VornaLineRow{s.text(0), s.text(1),     s.opt_text(2), s.text(3),
                        s.text(4), s.opt_text(5), s.opt_int64(6)};
}

// Column 7 is the project name that named_lines appends after the seven line columns; the COALESCE
// there turns it into an empty string, not NULL, for a line whose project row is missing.
NamedVornaLineRow read_named_line(Statement& s) {
    VornaLineRow line = read_line(s);
    return NamedVornaLineRow{std::move(line), s.text(7)};
}

// Glues the pieces in order with no separator, so each piece must carry its own spaces, as the
// leading and trailing blanks in the callers' strings do.
std::string sql_of(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts)
        out += p;
    return out;
}

// Open or blocked lines with their project's name.
DbResult<std::vector<NamedVornaLineRow>> named_lines(Db& db, std::string_view where) {
    // The LEFT JOIN keeps lines whose project row is gone. `where` is pasted after the join as raw
    // SQL, so it must begin with WHERE and may carry its own ORDER BY; both callers pass fixed
    // text.
    return query_list<NamedVornaLineRow>(
        db,
        sql_of({"SELECT ", vorna::kVornaLineColumns,
                ", COALESCE(p.name, '') FROM vorna_lines l LEFT JOIN projects p ON p.id = "
                "l.project_id ",
                where}),
        read_named_line);
}

// Reads the single COUNT(*) value of `sql` and narrows it to 32 bits; a failed query passes its
// error through unchanged.
DbResult<std::uint32_t> count(Db& db, std::string_view sql) {
    auto n = query_one<std::int64_t>(db, sql, detail::read_int0);
    if (!n) return core::propagate(n);
    return static_cast<std::uint32_t>(*n);
}

}  // namespace

namespace vorna {

// Live projects (archived 0) sort before archived ones (1), then by name; billable, archived and
// phase_required come back as raw integers.
DbResult<std::vector<VornaProjectRow>> vorna_projects(Db& db) {
    return query_list<VornaProjectRow>(
        db,
        "SELECT id, name, client, billable, archived, code, phase_required FROM vorna_projects "
        "ORDER BY archived, name",
        [](Statement& s) {
            return VornaProjectRow{s.text(0),  s.text(1),     s.opt_text(2), s.int64(3),
                                   s.int64(4), s.opt_text(5), s.int64(6)};
        });
}

// Phases of all projects in one list, live before archived, then by name.
DbResult<std::vector<VornaPhaseRow>> vorna_phases(Db& db) {
    return query_list<VornaPhaseRow>(
        db,
        "SELECT id, vorna_project_id, name, billable, archived FROM vorna_phases ORDER BY "
        "archived, name",
        [](Statement& s) {
            return VornaPhaseRow{s.text(0), s.text(1), s.text(2), s.int64(3), s.int64(4)};
        });
}

// `day` binds to ?1 and must equal the stored day text exactly. Ties on created_at fall back to
// id, so the order is stable between calls.
DbResult<std::vector<VornaLineRow>> vorna_lines_of_day(Db& db, std::string_view day) {
    return query_list<VornaLineRow>(
        db,
        sql_of({"SELECT ", kVornaLineColumns,
                " FROM vorna_lines l WHERE l.day = ?1 ORDER BY l.created_at, l.id"}),
        read_line, day);
}

// A line is stale when it is open and at least one attached entry no longer fits it: the entry
// fails kVornaReady, has moved to another project or carries another phase. IS compares the
// phases, so two NULLs count as equal. DISTINCT keeps a line with several misfitting entries to
// one row. The LEFT JOIN gives kVornaReady the entry's project as p.
DbResult<std::vector<VornaLineRow>> stale_vorna_lines(Db& db) {
    return query_list<VornaLineRow>(
        db,
        sql_of({"SELECT DISTINCT ", kVornaLineColumns,
                " FROM vorna_lines l JOIN time_entries e ON e.vorna_line_id = l.id LEFT JOIN "
                "projects p ON p.id = e.project_id WHERE l.state = 'open' AND NOT (",
                kVornaReady,
                " AND e.project_id = l.project_id AND e.vorna_phase_id IS l.phase_id)"}),
        read_line);
}

// Open lines that already carry minutes but have no entry attached any more, newest day first.
DbResult<std::vector<NamedVornaLineRow>> vorna_lines_left(Db& db) {
    return named_lines(db,
                       "WHERE l.state = 'open' AND l.minutes IS NOT NULL AND NOT EXISTS (SELECT 1 "
                       "FROM time_entries e WHERE e.vorna_line_id = l.id) ORDER BY l.day DESC, "
                       "l.id");
}

// Every blocked line, whether or not entries still point at it.
DbResult<std::vector<NamedVornaLineRow>> blocked_vorna_lines(Db& db) {
    return named_lines(db, "WHERE l.state = 'blocked' ORDER BY l.day DESC, l.id");
}

// Only entries blocked on their own: those on a line (vorna_line_id set) go with their line, and
// deleted ones are left out. A NULL description or error comes back as an empty string.
DbResult<std::vector<BlockedEntryRow>> blocked_entries(Db& db) {
    return query_list<BlockedEntryRow>(
        db,
        "SELECT id, started_at, COALESCE(description, ''), COALESCE(sync_error, '') FROM "
        "time_entries WHERE sync_state = 'blocked' AND deleted_at IS NULL AND vorna_line_id IS "
        "NULL ORDER BY started_at DESC",
        [](Statement& s) {
            return BlockedEntryRow{s.text(0), s.int64(1), s.text(2), s.text(3)};
        });
}

// Column 4 is 1 while the entry still passes kVornaReady and 0 otherwise. Deleted entries are not
// filtered here, so the list holds every entry that points at the line.
DbResult<std::vector<VornaLineEntryRow>> entries_of_vorna_line(Db& db, std::string_view line_id) {
    return query_list<VornaLineEntryRow>(
        db,
        sql_of({"SELECT e.id, e.project_id, e.vorna_phase_id, e.sync_state, CASE WHEN ",
                kVornaReady,
                " THEN 1 ELSE 0 END FROM time_entries e LEFT JOIN projects p ON p.id = "
                "e.project_id WHERE e.vorna_line_id = ?1 ORDER BY e.started_at"}),
        [](Statement& s) {
            return VornaLineEntryRow{s.text(0), s.opt_text(1), s.opt_text(2), s.text(3),
                                     s.int64(4)};
        },
        line_id);
}

// Fills the counts with five queries run one after another; the first failure returns at once, so
// no partial counts reach the caller. Sent and blocked count entries directly; the stale and left
// counts are the sizes of the lists built above.
DbResult<VornaSyncCounts> vorna_counts(Db& db) {
    static constexpr std::string_view kHead = "SELECT COUNT(*) FROM time_entries e WHERE ";
    // The entries waiting (confirmed, ended, live, pending) come counted by project, phase or
    // none, and line (vorna_waiting_counts, kept by the store's triggers), so the three counts
    // read a row per group, not per entry. Of each group: waiting unless its line is blocked;
    // mapped when its project is live and linked to Vorna; its phase in order when its project
    // exists and needs none, or the group carries one. Ready is mapped with the phase in order,
    // needs-phase mapped without, unmapped the rest.
    static constexpr std::string_view kWaiting =
        "SELECT IFNULL(SUM(CASE WHEN mapped AND phase_given THEN entries END), 0), "
        "IFNULL(SUM(CASE WHEN mapped AND NOT phase_given THEN entries END), 0), "
        "IFNULL(SUM(CASE WHEN NOT mapped THEN entries END), 0) FROM (SELECT w.entries, EXISTS "
        "(SELECT 1 FROM projects p WHERE p.id = w.project_id AND p.vorna_project_id IS NOT NULL "
        "AND p.deleted_at IS NULL) AS mapped, EXISTS (SELECT 1 FROM projects p WHERE p.id = "
        "w.project_id AND (p.vorna_phase_required = 0 OR w.has_phase)) AS phase_given FROM "
        "vorna_waiting_counts w WHERE NOT EXISTS (SELECT 1 FROM vorna_lines l WHERE l.id = "
        "w.line_id AND l.state = 'blocked'))";

    VornaSyncCounts out;
    // Example: a group of 5 entries whose project is linked and needs a phase, with has_phase
    // unset, adds 5 to needs_phase; with has_phase set, it adds 5 to ready. A group whose project
    // row is missing is unmapped. IFNULL turns the NULL sums of an empty table into 0.
    auto waiting = detail::query_one<VornaSyncCounts>(db, kWaiting, [](Statement& s) {
        VornaSyncCounts c;
        c.ready = static_cast<std::uint32_t>(s.int64(0));
        c.needs_phase = static_cast<std::uint32_t>(s.int64(1));
        c.unmapped = static_cast<std::uint32_t>(s.int64(2));
        return c;
    });
    if (!waiting) return core::propagate(waiting);
    out = *waiting;
    // Every sent entry that is not deleted, with or without a line.
    auto sent = count(db, sql_of({kHead, "e.sync_state = 'sent' AND e.deleted_at IS NULL"}));
    if (!sent) return core::propagate(sent);
    out.sent = *sent;
    // Unlike blocked_entries, this also counts entries blocked along with their line.
    auto blocked = count(db, sql_of({kHead, "e.sync_state = 'blocked' AND e.deleted_at IS NULL"}));
    if (!blocked) return core::propagate(blocked);
    out.blocked = *blocked;
    // Both lists are built in full and only their sizes are kept.
    auto stale = stale_vorna_lines(db);
    if (!stale) return core::propagate(stale);
    out.stale_lines = static_cast<std::uint32_t>(stale->size());
    auto left = vorna_lines_left(db);
    if (!left) return core::propagate(left);
    out.left_lines = static_cast<std::uint32_t>(left->size());
    return out;
}

}  // namespace vorna

namespace rows {

// Reads rows of a statement the caller prepared and bound; it must select kVornaLineColumns first,
// as read_line expects.
DbResult<std::vector<VornaLineRow>> collect_vorna_lines(Statement& stmt) {
    return detail::collect<VornaLineRow>(stmt, read_line);
}

// The eleven columns are read in the order of kPendingVornaEntryColumns; read_sync_entry in the
// sync file reads the same eleven plus updated_at.
DbResult<std::vector<PendingVornaEntryRow>> collect_pending_vorna_entries(Statement& stmt) {
    return detail::collect<PendingVornaEntryRow>(stmt, [](Statement& s) {
        return PendingVornaEntryRow{s.text(0), s.int64(1),    s.int64(2), s.int64(3),
                                    s.text(4), s.text(5),     s.text(6),  s.opt_text(7),
                                    s.text(8), s.opt_text(9), s.text(10)};
    });
}

}  // namespace rows

}  // namespace quorvel::db
