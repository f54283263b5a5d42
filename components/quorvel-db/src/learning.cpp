// Confirmed examples, suggestion calibration and declined suggestions.
#include "quorvel/db/learning.hpp"

#include <atomic>

#include "query.hpp"

namespace quorvel::db {

namespace {
// Bumped when a writer first writes what the suggester is built from in a transaction, and again
// when that transaction is visible to readers or gone; `unsettled` counts the writers between the
// two. The same scheme as the entries' reach (entry_reach.cpp).
std::atomic<std::uint64_t> suggestion_inputs{1};
std::atomic<int> unsettled{0};
}  // namespace

detail::SuggestionInputsWrite::SuggestionInputsWrite(Db& db) : db_(db) {
    ConnectionState& s = Connection::state(db);
    // A reader cannot write, and no hook of its would ever settle the count.
    if (s.in_read || s.suggestion_inputs_uncommitted) return;
    s.suggestion_inputs_uncommitted = true;
    unsettled.fetch_add(1);
    suggestion_inputs.fetch_add(1);
}

detail::SuggestionInputsWrite::~SuggestionInputsWrite() {
    // Outside a transaction the write is over: a commit it made was announced as it happened,
    // so what is left made nothing visible (no row changed, or it failed).
    if (is_autocommit(db_)) suggestion_inputs_settled(Connection::state(db_));
}

void detail::suggestion_inputs_settled(ConnectionState& writer) {
    if (!writer.suggestion_inputs_uncommitted) return;
    writer.suggestion_inputs_uncommitted = false;
    suggestion_inputs.fetch_add(1);
    unsettled.fetch_sub(1);
}

namespace learning {

std::uint64_t suggestion_inputs_version() {
    return suggestion_inputs.load();
}

DbResult<bool> suggestion_inputs_unchanged(Db& db, std::uint64_t version) {
    // Checked before the snapshot begins, a commit made visible in between would pass unseen.
    sqlite3* raw = detail::handle(db);
    if (sqlite3_get_autocommit(raw) == 0 && sqlite3_txn_state(raw, "main") == SQLITE_TXN_NONE) {
        if (auto begun = detail::execute_batch(db, "SELECT 1 FROM sqlite_master LIMIT 1"); !begun)
            return core::propagate(begun);
    }
    // A commit this snapshot sees and the one `version` was read before did not: its writer was
    // still unsettled when `version` was read, or wrote after; so it is either unsettled now or
    // has settled since, bumping the count. The order of the two loads matters.
    if (unsettled.load() != 0) return false;
    return suggestion_inputs.load() == version;
}

using detail::query_list;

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

DbResult<std::int64_t> dismiss_suggestion(Db& db, std::string_view rule_id, std::int64_t start,
                                          std::int64_t end, std::int64_t now) {
    return detail::execute(
        db,
        "INSERT OR IGNORE INTO dismissed_suggestions (rule_id, started_at, ended_at, created_at) "
        "VALUES (?1, ?2, ?3, ?4)",
        rule_id, start, end, now);
}

DbResult<> insert_example(Db& db, const ExampleRow& e) {
    const detail::SuggestionInputsWrite inputs_write(db);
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
    const detail::SuggestionInputsWrite inputs_write(db);
    auto done =
        detail::execute(db,
                        "INSERT INTO classification_feedback (id, method, suggested_project_id, "
                        "final_project_id, action, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                        id, method, suggested_project_id, final_project_id, action, created_at);
    if (!done) return core::propagate(done);
    return {};
}

DbResult<> count_calibration(Db& db, std::string_view method, bool accepted) {
    const detail::SuggestionInputsWrite inputs_write(db);
    auto done = detail::execute(
        db,
        "INSERT INTO calibration (method, shown, accepted) VALUES (?1, 1, ?2) ON "
        "CONFLICT(method) DO UPDATE SET shown = shown + 1, accepted = accepted + ?2",
        method, accepted);
    if (!done) return core::propagate(done);
    return {};
}

DbResult<std::vector<DeclinedInductionRow>> declined_inductions(Db& db) {
    return query_list<DeclinedInductionRow>(
        db, "SELECT matcher_json, project_id FROM declined_inductions", [](Statement& s) {
            return DeclinedInductionRow{s.text(0), s.text(1)};
        });
}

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
