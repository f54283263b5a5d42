#pragma once
// Helpers that run one statement and read its rows into records.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "connection.hpp"
#include "quorvel/db/db.hpp"

namespace quorvel::db::detail {

DbError last_error(sqlite3* db, int rc);

// The record `read` makes of the statement's current row, converted where the vector puts it:
// the record is built there, not built aside and moved in.
template <class T, class Read>
struct ReadRow {
    Read& read;
    Statement& stmt;
    operator T() const { return read(stmt); }
};

// Appends the statement's rows to `out`, each built in place.
template <class T, class Read>
DbResult<> collect_into(Statement& stmt, Read&& read, std::vector<T>& out) {
    for (;;) {
        auto row = stmt.step();
        if (!row) return core::propagate(row);
        if (!*row) break;
        out.emplace_back(ReadRow<T, std::remove_reference_t<Read>>{read, stmt});
        if (auto c = stmt.column_check(); !c) return core::propagate(c);
    }
    return {};
}

template <class T, class Read>
DbResult<std::vector<T>> collect(Statement& stmt, Read&& read, std::size_t expected = 0) {
    std::vector<T> out;
    out.reserve(expected);
    if (auto r = collect_into(stmt, std::forward<Read>(read), out); !r) return core::propagate(r);
    return out;
}

template <class T, class Read, class... A>
DbResult<std::vector<T>> query_list(Db& db, std::string_view sql, Read&& read, const A&... args) {
    auto stmt = detail::prepare(db, sql);
    if (!stmt) return core::propagate(stmt);
    if (auto b = stmt->bind_all(args...); !b) return core::propagate(b);
    return collect<T>(*stmt, std::forward<Read>(read));
}

// The first row, or none when the statement gives no row.
template <class T, class Read, class... A>
DbResult<std::optional<T>> query_optional(Db& db, std::string_view sql, Read&& read,
                                          const A&... args) {
    auto stmt = detail::prepare(db, sql);
    if (!stmt) return core::propagate(stmt);
    if (auto b = stmt->bind_all(args...); !b) return core::propagate(b);
    auto row = stmt->step();
    if (!row) return core::propagate(row);
    if (!*row) return std::optional<T>();
    T item = read(*stmt);
    if (auto c = stmt->column_check(); !c) return core::propagate(c);
    return std::optional<T>(std::move(item));
}

// The first row, which must be there.
template <class T, class Read, class... A>
DbResult<T> query_one(Db& db, std::string_view sql, Read&& read, const A&... args) {
    auto row = query_optional<T>(db, sql, std::forward<Read>(read), args...);
    if (!row) return core::propagate(row);
    if (!row->has_value()) return core::fail(DbError::no_rows());
    return std::move(**row);
}

// Runs `body` all-or-nothing: inside a caller's transaction in the savepoint `name` (a fixed
// identifier), released when it succeeds and rolled back when it fails; outside one in a
// transaction of its own (all_or_nothing). Each savepoint's statements are kept like any other.
template <class Body>
auto in_savepoint(Db& db, std::string_view name, Body&& body) -> decltype(body()) {
    if (is_autocommit(db)) return all_or_nothing(db, std::forward<Body>(body));
    const std::string n(name);
    if (auto r = detail::execute(db, "SAVEPOINT " + n); !r) return core::propagate(r);
    // Released only once rolled back: released otherwise, its half would stay in the
    // caller's transaction.
    auto undo = [&db, &n] {
        if (detail::execute(db, "ROLLBACK TO SAVEPOINT " + n))
            (void)detail::execute(db, "RELEASE SAVEPOINT " + n);
    };
    auto out = body();
    if (!out) {
        undo();
        return out;
    }
    if (auto r = detail::execute(db, "RELEASE SAVEPOINT " + n); !r) {
        undo();
        return core::propagate(r);
    }
    return out;
}

inline std::int64_t read_int0(Statement& s) {
    return s.int64(0);
}
inline std::string read_text0(Statement& s) {
    return s.text(0);
}

}  // namespace quorvel::db::detail
