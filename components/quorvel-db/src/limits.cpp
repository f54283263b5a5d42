/*
 * Thin wrappers that read a store's size in pages, cap the pages it may grow to, and set a
 * connection's lock wait.
 */
#include "quorvel/db/limits.hpp"

#include <sqlite3.h>

#include <string>

#include "query.hpp"

namespace quorvel::db::limits {

DbResult<std::int64_t> page_count(Db& db) {
    return detail::query_one<std::int64_t>(db, "PRAGMA page_count", detail::read_int0);
}

// Returns the limit SQLite reports back.
DbResult<std::int64_t> set_max_page_count(Db& db, std::int64_t pages) {
    // A pragma takes no parameters; the number is ours, not a user's text.
    return detail::query_one<std::int64_t>(db, "PRAGMA max_page_count = " + std::to_string(pages),
                                           detail::read_int0);
}

DbResult<> set_busy_timeout(Db& db, std::chrono::milliseconds wait) {
    // Replaces any busy handler set before on the connection.
    const int rc = sqlite3_busy_timeout(db.handle(), static_cast<int>(wait.count()));
    if (rc != SQLITE_OK) return core::fail(DbError::sqlite(rc, sqlite3_errstr(rc)));
    return {};
}

}  // namespace quorvel::db::limits
