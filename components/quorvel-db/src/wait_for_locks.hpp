#pragma once
// Hands a connection's waits for another connection's lock to a LockWait.
#include "quorvel/db/lock_wait.hpp"

struct sqlite3;

namespace quorvel::db::detail {

// Makes `wait` the connection's way of waiting for another's lock (none: fail at once); SQLite's
// result code.
int wait_for_locks(sqlite3* db, LockWait* wait);

}  // namespace quorvel::db::detail
