#pragma once
// The raw connection under Db: statements from SQL text, their run, and the SQLite handle. Only
// quorvel-db's own sources, its tests and its test library include this; every other component
// reads and writes through the store functions.
#include <cstdint>
#include <string_view>
#include <utility>

#include "quorvel/db/db.hpp"
#include "quorvel/db/statement.hpp"

struct sqlite3;

namespace quorvel::db::detail {

inline sqlite3* handle(Db& db) noexcept {
    return db.handle();
}

inline DbResult<Statement> prepare(Db& db, std::string_view sql) {
    return db.prepare(sql);
}

// Runs one statement with its parameters bound in order; returns the rows changed.
template <class... A>
DbResult<std::int64_t> execute(Db& db, std::string_view sql, const A&... args) {
    return db.execute(sql, args...);
}

// Runs a batch of statements without parameters.
inline DbResult<> execute_batch(Db& db, std::string_view sql) {
    return db.execute_batch(sql);
}

}  // namespace quorvel::db::detail
