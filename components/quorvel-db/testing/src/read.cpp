/*
 * Reads the store's tables back into plain row structs, so tests can check what was written. Each
 * reader pairs a SELECT with a function that takes columns by index. The column list, those
 * indices and the struct's field order must therefore change together. query_list gathers every
 * row, query_optional one row by id, and query_one a single value. Most list queries end their
 * ORDER BY with id, so rows with equal keys still come out in a fixed order.
 */
#include "quorvel/db/testing/read.hpp"

#include <sqlite3.h>

#include <string>

#include "query.hpp"

namespace quorvel::db::testing {

using detail::query_list;
using detail::query_optional;

namespace {

// Twenty-two columns, read by index 0 to 21 in read_entry. The trailing space lets WHERE or ORDER
// BY be appended directly.
constexpr std::string_view kEntryColumns =
    "SELECT id, started_at, ended_at, duration_seconds, tz_name, project_id, description, "
    "is_billable, source, assignment_state, locked_at, created_at, updated_at, deleted_at, "
    "vorna_entry_id, sync_state, sync_error, synced_at, vorna_phase_id, rule_id, vorna_line_id, "
    "online_at FROM time_entries ";

// Each argument reads the column at the same position in kEntryColumns, in StoredEntry's field
// order.
StoredEntry read_entry(Statement& s) {
    return StoredEntry{s.text(0),      s.int64(1),      s.opt_int64(2),  s.opt_int64(3),
                       s.text(4),      s.opt_text(5),   s.opt_text(6),   s.int64(7),
                       s.text(8),      s.text(9),       s.opt_int64(10), s.int64(11),
                       s.int64(12),    s.opt_int64(13), s.opt_text(14),  s.text(15),
                       s.opt_text(16), s.opt_int64(17), s.opt_text(18),  s.opt_text(19),
                       s.opt_text(20), s.opt_int64(21)};
}

// Fourteen columns, read by index 0 to 13 in read_project, with the same trailing space.
constexpr std::string_view kProjectColumns =
    "SELECT id, client_id, name, code, color_index, status, billable_by_default, rate_cents, "
    "archived_at, created_at, updated_at, deleted_at, vorna_project_id, vorna_phase_required "
    "FROM projects ";

StoredProject read_project(Statement& s) {
    return StoredProject{s.text(0),   s.opt_text(1),   s.text(2),      s.opt_text(3),  s.int64(4),
                         s.text(5),   s.int64(6),      s.opt_int64(7), s.opt_int64(8), s.int64(9),
                         s.int64(10), s.opt_int64(11), s.opt_text(12), s.int64(13)};
}

// A table name as the schema has them: letters and underscores.
bool is_table_name(std::string_view name) {
    // Only lowercase letters and underscores pass, and an empty name fails. row_count splices the
    // name into its SQL, because a table name cannot be a bound parameter.
    if (name.empty()) return false;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    }
    return true;
}

}  // namespace

DbResult<std::vector<StoredEntry>> entries(Db& db) {
    // Ordered by start, then by id for equal starts.
    return query_list<StoredEntry>(db, std::string(kEntryColumns) + "ORDER BY started_at, id",
                                   read_entry);
}

DbResult<std::optional<StoredEntry>> entry(Db& db, std::string_view id) {
    // ?1 is bound to id, and no matching row gives an empty optional.
    return query_optional<StoredEntry>(db, std::string(kEntryColumns) + "WHERE id = ?1", read_entry,
                                       id);
}

DbResult<std::vector<StoredSegment>> segments(Db& db) {
    // The LEFT JOINs keep segments that have no program or host, whose exe_name and host then read
    // as NULL. Sorting on ended_at IS NULL puts open segments after closed ones of the same start,
    // because false orders before true.
    return query_list<StoredSegment>(
        db,
        "SELECT s.id, s.device_id, s.started_at, s.ended_at, s.duration_ms, s.tz_name, s.app_id, "
        "a.exe_name, s.window_title, s.domain_id, d.host, s.title_redacted, s.close_reason, "
        "s.created_at, s.title_from FROM activity_segments s LEFT JOIN apps a ON a.id = s.app_id "
        "LEFT JOIN domains d ON d.id = s.domain_id ORDER BY s.started_at, s.ended_at IS NULL, "
        "s.ended_at, s.id",
        [](Statement& s) {
            return StoredSegment{s.text(0),      s.text(1),     s.int64(2),     s.opt_int64(3),
                                 s.opt_int64(4), s.text(5),     s.opt_text(6),  s.opt_text(7),
                                 s.opt_text(8),  s.opt_text(9), s.opt_text(10), s.int64(11),
                                 s.opt_text(12), s.int64(13),   s.opt_text(14)};
        });
}

DbResult<std::vector<StoredApp>> apps(Db& db) {
    return query_list<StoredApp>(
        db, "SELECT id, exe_name, display_name, icon_png FROM apps ORDER BY exe_name",
        [](Statement& s) {
            // The icon stays empty when its column is NULL, and bytes is read only otherwise.
            StoredApp a{s.text(0), s.text(1), s.text(2), std::nullopt};
            if (!s.is_null(3)) a.icon_png = s.bytes(3);
            return a;
        });
}

DbResult<std::vector<std::string>> hosts(Db& db) {
    // detail::read_text0 takes column 0 as text.
    return query_list<std::string>(db, "SELECT host FROM domains ORDER BY host",
                                   detail::read_text0);
}

DbResult<std::vector<StoredProject>> projects(Db& db) {
    return query_list<StoredProject>(db, std::string(kProjectColumns) + "ORDER BY id",
                                     read_project);
}

DbResult<std::optional<StoredProject>> project(Db& db, std::string_view id) {
    return query_optional<StoredProject>(db, std::string(kProjectColumns) + "WHERE id = ?1",
                                         read_project, id);
}

DbResult<std::vector<StoredClient>> clients(Db& db) {
    return query_list<StoredClient>(
        db,
        "SELECT id, name, archived_at, created_at, updated_at, deleted_at FROM clients ORDER BY "
        "id",
        [](Statement& s) {
            return StoredClient{s.text(0),  s.text(1),  s.opt_int64(2),
                                s.int64(3), s.int64(4), s.opt_int64(5)};
        });
}

DbResult<std::vector<StoredFeedback>> feedback(Db& db) {
    return query_list<StoredFeedback>(
        db,
        "SELECT id, method, suggested_project_id, final_project_id, action, created_at FROM "
        "classification_feedback ORDER BY created_at, id",
        [](Statement& s) {
            return StoredFeedback{s.text(0),     s.text(1), s.opt_text(2),
                                  s.opt_text(3), s.text(4), s.int64(5)};
        });
}

DbResult<std::vector<StoredDeclined>> declined(Db& db) {
    // Sorted by decline time, then by matcher and project for equal times.
    return query_list<StoredDeclined>(
        db,
        "SELECT matcher_json, project_id, declined_at FROM declined_inductions ORDER BY "
        "declined_at, matcher_json, project_id",
        [](Statement& s) {
            return StoredDeclined{s.text(0), s.text(1), s.int64(2)};
        });
}

DbResult<std::vector<StoredLine>> lines(Db& db) {
    return query_list<StoredLine>(
        db,
        "SELECT id, project_id, phase_id, day, state, error, minutes, vorna_entry_id, synced_at, "
        "created_at, updated_at FROM vorna_lines ORDER BY created_at, id",
        [](Statement& s) {
            return StoredLine{s.text(0),      s.text(1),     s.opt_text(2),  s.text(3),
                              s.text(4),      s.opt_text(5), s.opt_int64(6), s.opt_text(7),
                              s.opt_int64(8), s.int64(9),    s.int64(10)};
        });
}

DbResult<std::int64_t> row_count(Db& db, std::string_view table) {
    // A name that fails is_table_name returns a MISUSE error before any SQL runs: "time_entries"
    // passes, while "Apps" or "apps;" does not.
    if (!is_table_name(table)) {
        return core::fail(
            DbError::sqlite(SQLITE_MISUSE, "not a table name: " + std::string(table)));
    }
    return detail::query_one<std::int64_t>(db, "SELECT COUNT(*) FROM " + std::string(table),
                                           detail::read_int0);
}

DbResult<std::int64_t> free_pages(Db& db) {
    // freelist_count is SQLite's count of unused pages in the database file.
    return detail::query_one<std::int64_t>(db, "PRAGMA freelist_count", detail::read_int0);
}

DbResult<std::vector<std::string>> recorded_migrations(Db& db) {
    // Each row becomes V, then the version, two underscores and the name: version 3 with name init
    // reads "V3__init".
    return query_list<std::string>(
        db, "SELECT 'V' || version || '__' || name FROM refinery_schema_history ORDER BY version",
        detail::read_text0);
}

}  // namespace quorvel::db::testing
