// Confirmed examples, suggestion calibration and declined suggestions.
#include "quorvel/db/learning.hpp"

#include <sqlite3.h>

#include "query.hpp"

namespace quorvel::db {

namespace learning {

DbResult<std::optional<std::int64_t>> suggestion_inputs_version(Db& db) {
    // Inside a write of this connection the count may yet be rolled back to one that later
    // counts other changes.
    sqlite3* raw = detail::handle(db);
    // Without a handle the write check is skipped and the counter is read.
    if (raw != nullptr && sqlite3_txn_state(raw, "main") == SQLITE_TXN_WRITE) {
        return std::optional<std::int64_t>();
    }
    auto count = detail::query_optional<std::int64_t>(
        db, "SELECT changes FROM suggestion_input_changes WHERE id = 1", detail::read_int0);
    if (!count) return core::propagate(count);
    // A missing counter row reads as 0.
    return std::optional<std::int64_t>(count->value_or(0));
}

using detail::query_list;

// Newest first by at, at most limit rows.
DbResult<std::vector<ExampleRow>> recent_examples(Db& db, std::int64_t limit) {
    return query_list<ExampleRow>(
        db,
        "SELECT id, exe_name, window_title, host, project_id, at FROM classification_examples "
        "ORDER BY at DESC LIMIT ?1",
        [](Statement& s) {
            return ExampleRow{s.text(0),     s.text(1), s.text(2),
                              s.opt_text(3), s.text(4), s.int64(5)};
        },
        limit);
}

DbResult<std::vector<Calibration>> calibration(Db& db) {
    return query_list<Calibration>(db, "SELECT method, shown, accepted FROM calibration",
                                   [](Statement& s) {
                                       return Calibration{s.text(0), s.int64(1), s.int64(2)};
                                   });
}

// Strict overlap of the window: with from 10 and to 20, a row from 19 to 25 is returned, a row
// from 20 to 30 or from 5 to 10 is not.
DbResult<std::vector<DismissedRow>> dismissed_overlapping(Db& db, std::int64_t from,
                                                          std::int64_t to) {
    return query_list<DismissedRow>(
        db,
        "SELECT rule_id, started_at, ended_at FROM dismissed_suggestions WHERE started_at < ?2 "
        "AND ended_at > ?1",
        [](Statement& s) {
            return DismissedRow{s.text(0), s.int64(1), s.int64(2)};
        },
        from, to);
}

// A row that breaks a uniqueness constraint of the table is skipped instead of failing; returns
// what execute gives.
DbResult<std::int64_t> dismiss_suggestion(Db& db, std::string_view rule_id, std::int64_t start,
                                          std::int64_t end, std::int64_t now) {
    return detail::execute(
        db,
        "INSERT OR IGNORE INTO dismissed_suggestions (rule_id, started_at, ended_at, created_at) "
        "VALUES (?1, ?2, ?3, ?4)",
        rule_id, start, end, now);
}

// OR REPLACE makes a second example with the same id overwrite the first.
DbResult<> insert_example(Db& db, const ExampleRow& e) {
    auto done = detail::execute(
        db,
        "INSERT OR REPLACE INTO classification_examples (id, exe_name, window_title, host, "
        "project_id, at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        e.id, e.exe_name, e.window_title, e.host, e.project_id, e.at);
    if (!done) return core::propagate(done);
    return {};
}

DbResult<> insert_feedback(Db& db, std::string_view id, std::string_view method,
                           const OptText& suggested_project_id, const OptText& final_project_id,
                           std::string_view action, std::int64_t created_at) {
    auto done =
        detail::execute(db,
                        "INSERT INTO classification_feedback (id, method, suggested_project_id, "
                        "final_project_id, action, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                        id, method, suggested_project_id, final_project_id, action, created_at);
    if (!done) return core::propagate(done);
    return {};
}

// The first call for a method makes shown 1 and accepted 1 or 0; after that, shown 4 accepted 2
// with accepted true becomes 5 and 3.
DbResult<> count_calibration(Db& db, std::string_view method, bool accepted) {
    auto done = detail::execute(
        db,
        "INSERT INTO calibration (method, shown, accepted) VALUES (?1, 1, ?2) ON "
        "CONFLICT(method) DO UPDATE SET shown = shown + 1, accepted = accepted + ?2",
        method, accepted);
    if (!done) return core::propagate(done);
    return {};
}

// Every declined pair, in no set order.
DbResult<std::vector<DeclinedInductionRow>> declined_inductions(Db& db) {
    return query_list<DeclinedInductionRow>(
        db, "SELECT matcher_json, project_id FROM declined_inductions", [](Statement& s) {
            return DeclinedInductionRow{s.text(0), s.text(1)};
        });
}

// Declining the same pair again replaces the row, so declined_at holds the latest time.
DbResult<> decline_induction(Db& db, std::string_view matcher_json, std::string_view project_id,
                             std::int64_t at) {
    auto done = detail::execute(
        db,
        "INSERT OR REPLACE INTO declined_inductions (matcher_json, project_id, declined_at) "
        "VALUES (?1, ?2, ?3)",
        matcher_json, project_id, at);
    if (!done) return core::propagate(done);
    return {};
}

}  // namespace learning
}  // namespace quorvel::db
