#pragma once
// The one error type of the store, with its three fixed display forms.
#include <string>

#include "quorvel/core/result.hpp"

namespace quorvel::db {

class DbError {
  public:
    enum class Kind { Sqlite, Migration, Integrity };

    // `code` is SQLite's extended result code; `message` the library's text.
    static DbError sqlite(int code, std::string message);
    static DbError migration(std::string message);
    static DbError integrity(std::string text);
    // What an operation reports when the one row it needs is not there.
    static DbError no_rows();

    Kind kind() const noexcept { return kind_; }
    int code() const noexcept { return code_; }
    // The inner text: the library's message, the runner's message or the integrity text.
    const std::string& message() const noexcept { return message_; }
    bool is_no_rows() const noexcept;
    // SQLite refused to create a table, index or column because it is there already.
    bool is_already_there() const noexcept;
    // "sqlite: {}", "migration: {}" or "integrity check failed: {}".
    std::string text() const;

  private:
    DbError(Kind kind, int code, std::string message)
        : kind_(kind), code_(code), message_(std::move(message)) {}
    Kind kind_;
    int code_ = 0;
    std::string message_;
};

template <class T = void>
using DbResult = core::Result<T, DbError>;

// The component's one conversion to the general error: the display text, unchanged, with
// the code Store for a failed statement or migration.
core::Error to_core(const DbError& e);

}  // namespace quorvel::db
