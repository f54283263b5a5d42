#pragma once
// The cells of live entries as an export reads them, row by row, without copying them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "quorvel/db/db.hpp"
#include "quorvel/db/rows.hpp"

namespace quorvel::db {

// What an export shows of an entry: its texts point into the row being read and hold only
// during the call.
struct EntryCells {
    std::string_view id;  // empty unless the read was asked for ids
    std::int64_t started_at = 0;
    OptInt ended_at;
    std::optional<std::string_view> project_id;
    std::string_view description;
};

namespace entries {

// The entries entries_started_in reads, handed to `visit` one by one as they are read, their
// ids only `with_ids`: of each row only what EntryCells holds is read. A column of another type
// ends the read with its error.
DbResult<> visit_entry_cells(Db& db, std::int64_t from, std::int64_t to, bool with_ids,
                             const std::function<void(const EntryCells&)>& visit);

}  // namespace entries

}  // namespace quorvel::db
