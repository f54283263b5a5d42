#pragma once
// A prepared statement over one connection: parameters bound by position (?1, ?2, ...),
// columns read with their type checked. Finalised when it goes out of scope, or, when its
// connection keeps it for the next use, reset with its parameters cleared.
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quorvel/db/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel::db {

namespace detail {
class StatementCache;
}  // namespace detail

using Bytes = std::vector<std::uint8_t>;

class Statement {
  public:
    // Prepares one statement; text after it is refused, so a statement never runs more than
    // the caller wrote.
    static DbResult<Statement> prepare(sqlite3* db, std::string_view sql);

    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    DbResult<> bind_int(int index, std::int64_t value);
    DbResult<> bind_real(int index, double value);
    DbResult<> bind_text(int index, std::string_view value);
    DbResult<> bind_blob(int index, std::span<const std::uint8_t> value);
    DbResult<> bind_null(int index);

    template <class T>
    DbResult<> bind(int index, const T& value) {
        using U = std::remove_cvref_t<T>;
        if constexpr (std::is_same_v<U, std::nullopt_t> || std::is_same_v<U, std::nullptr_t>) {
            return bind_null(index);
        } else if constexpr (std::is_same_v<U, bool>) {
            return bind_int(index, value ? 1 : 0);
        } else if constexpr (std::is_integral_v<U>) {
            return bind_int(index, static_cast<std::int64_t>(value));
        } else if constexpr (std::is_floating_point_v<U>) {
            return bind_real(index, static_cast<double>(value));
        } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
            return bind_text(index, std::string_view(value));
        } else if constexpr (std::is_same_v<U, Bytes>) {
            return bind_blob(index, std::span<const std::uint8_t>(value));
        } else if constexpr (std::is_same_v<U, std::span<const std::uint8_t>>) {
            return bind_blob(index, value);
        } else {
            // std::optional<...>: none binds NULL.
            if (!value.has_value()) return bind_null(index);
            return bind(index, *value);
        }
    }

    // Binds ?1, ?2, ... in order.
    template <class... A>
    DbResult<> bind_all(const A&... args) {
        int index = 0;
        DbResult<> out;
        ((out.ok() ? (void)(out = bind(++index, args)) : (void)0), ...);
        return out;
    }

    // Runs to the next row: true when a row is ready, false when the statement is done.
    DbResult<bool> step();
    // Runs to the end, discarding rows.
    DbResult<> run();
    DbResult<> reset();

    // Column reads of the current row. A value of another type than asked for is remembered
    // as an error (see column_check) and a default is returned.
    std::int64_t int64(int col);
    double real(int col);
    std::string text(int col);
    Bytes bytes(int col);
    std::optional<std::int64_t> opt_int64(int col);
    std::optional<std::string> opt_text(int col);
    // A text column where SQLite holds it: valid until the next step, reset or column read of
    // the same column as another type.
    std::string_view text_view(int col);
    std::optional<std::string_view> opt_text_view(int col);
    bool is_null(int col) const;
    // What a column of a row read whole is to hold, and what it holds: its value where SQLite
    // holds it, `null` for NULL in an optional column.
    enum class Holds : std::uint8_t { integer, opt_integer, text, opt_text };
    struct Cell {
        bool null = false;
        std::int64_t integer = 0;
        std::string_view text;
    };
    // The first `cells.size()` columns of the current row, each checked against `holds` as the
    // reads above check it, in one call: for rows read by the thousand.
    void read_row(std::span<const Holds> holds, std::span<Cell> cells);
    // The first column-type error since the last check, if any; clears it.
    DbResult<> column_check();

  private:
    friend class detail::StatementCache;
    Statement(sqlite3* db, sqlite3_stmt* stmt, detail::StatementCache* cache = nullptr)
        : db_(db), stmt_(stmt), cache_(cache) {}
    bool expect(int col, int type);
    // Whether the column's type `actual` is `type`, remembering the error when not.
    bool is(int col, int actual, int type);
    // A text column's text, its type already checked.
    std::string_view text_here(int col);
    DbResult<> bind_status(int rc);
    // Finalises the statement, or hands it back to the cache it came from.
    void release() noexcept;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    detail::StatementCache* cache_ = nullptr;
    std::optional<DbError> column_error_;
};

}  // namespace quorvel::db
