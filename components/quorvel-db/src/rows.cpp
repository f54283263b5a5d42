// Collectors for one-column statements.
#include "quorvel/db/rows.hpp"

#include "query.hpp"
#include "sql_parts.hpp"

namespace quorvel::db::rows {

// Column 0 of each row as text, built in place in the vector; a failed step or column check
// returns that error instead.
DbResult<std::vector<std::string>> collect_text_column(Statement& stmt) {
    return detail::collect<std::string>(stmt, detail::read_text0);
}

// The same, with column 0 read as an integer.
DbResult<std::vector<std::int64_t>> collect_instants(Statement& stmt) {
    return detail::collect<std::int64_t>(stmt, detail::read_int0);
}

}  // namespace quorvel::db::rows
