/*
 * Opens a separate raw SQLite connection on an existing store file, so tests can change rows
 * beside the store's Db much as another process would. The constructor aborts when the file cannot
 * be opened read-write. It also makes this connection wait up to five seconds on a lock held by
 * another connection. run executes SQL text, while entry and rule insert rows with fixed values
 * through run_bound.
 */
#include "quorvel/db/testing/outside.hpp"

#include <sqlite3.h>

#include <string>

#include "query.hpp"
#include "quorvel/core/path.hpp"

namespace quorvel::db::testing {

namespace {

// The statement run on the raw connection with its parameters bound in order.
template <class... A>
DbResult<> run_bound(sqlite3* db, std::string_view sql, const A&... args) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return core::propagate(stmt);
    if (auto b = stmt->bind_all(args...); !b) return core::propagate(b);
    return stmt->run();
}

}  // namespace

Outside::Outside(const std::filesystem::path& file) {
    // No create flag is passed, so a missing file also ends in abort.
    if (sqlite3_open_v2(core::path_to_utf8(file).c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK)
        std::abort();
    sqlite3_busy_timeout(db_, 5000);
}

Outside::~Outside() {
    sqlite3_close_v2(db_);
}

DbResult<> Outside::run(std::string_view sql) {
    // Copied because a string_view need not end in a null byte, and sqlite3_exec needs one.
    const std::string text(sql);
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
    if (rc == SQLITE_OK) return {};
    std::string message = error != nullptr ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    return core::fail(DbError::sqlite(rc, std::move(message)));
}

DbResult<> Outside::entry(std::string_view id, std::int64_t started_at,
                          std::optional<std::int64_t> ended_at, const OptText& project_id) {
    // ?2 serves as the start, the creation time and the update time.
    return run_bound(db_,
                     "INSERT INTO time_entries (id, started_at, ended_at, tz_name, project_id, "
                     "source, assignment_state, created_at, updated_at) VALUES (?1, ?2, ?3, "
                     "'UTC', ?4, 'manual', 'confirmed', ?2, ?2)",
                     id, started_at, ended_at, project_id);
}

DbResult<> Outside::rule(const RuleRow& r) {
    // The new rule takes one past the highest position, which is 1 in an empty table because
    // IFNULL turns the missing maximum into 0.
    return run_bound(db_,
                     "INSERT INTO rules (id, matcher_json, project_id, origin, enabled, "
                     "created_at, position) VALUES (?1, ?2, ?3, ?4, 1, 0, (SELECT "
                     "IFNULL(MAX(position), 0) + 1 FROM rules))",
                     r.id, r.matcher_json, r.project_id, r.origin);
}

}  // namespace quorvel::db::testing
