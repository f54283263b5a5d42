#pragma once
// Limits of one connection that tests use to make the store full or to give up on a lock soon:
// the ceiling on the file's pages and how long a locked store is waited for.
#include <chrono>
#include <cstdint>

#include "quorvel/db/db.hpp"

namespace quorvel::db::limits {

// The pages the file holds now.
DbResult<std::int64_t> page_count(Db& db);
// Sets the most pages this connection lets the file grow to; answers the ceiling in force,
// which SQLite never puts below the pages already used.
DbResult<std::int64_t> set_max_page_count(Db& db, std::int64_t pages);
// How long a statement waits for another connection's lock before failing as busy.
DbResult<> set_busy_timeout(Db& db, std::chrono::milliseconds wait);

}  // namespace quorvel::db::limits
