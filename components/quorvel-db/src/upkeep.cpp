// The store's upkeep.
#include "quorvel/db/upkeep.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "connection.hpp"

namespace quorvel::db::upkeep {

DbResult<> rebuild_index(Db& db, std::string_view name) {
    // Only the names above reach the statement: it cannot take the name as a parameter.
    if (std::find(kTimeIndexes.begin(), kTimeIndexes.end(), name) == kTimeIndexes.end()) {
        return core::fail(DbError::sqlite(
            SQLITE_MISUSE, "not an index the upkeep rebuilds: " + std::string(name)));
    }
    return detail::execute_batch(db, "REINDEX " + std::string(name));
}

DbResult<> vacuum(Db& db) {
    return detail::execute_batch(db, "VACUUM");
}

void release_cache(Db& db) {
    detail::drop_kept_statements(db);
    // A closed store keeps nothing.
    if (sqlite3* handle = detail::handle(db)) ::sqlite3_db_release_memory(handle);
}

}  // namespace quorvel::db::upkeep
