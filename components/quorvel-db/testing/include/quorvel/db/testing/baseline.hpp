#pragma once
// The store's day reads and the flush's segment write done on bare SQLite: the same statements,
// prepared, bound and stepped by hand with every column read. The benchmarks measure the store's
// own functions beside these, which is what the store's layer costs.
#include <cstdint>
#include <string_view>

#include "quorvel/db/activity.hpp"
#include "quorvel/db/db.hpp"

namespace quorvel::db::testing::baseline {

// What activity::segments_started_in and entries::entries_started_in read; the rows read.
std::int64_t segments_started_in(Db& db, std::int64_t from, std::int64_t to);
std::int64_t entries_started_in(Db& db, std::int64_t from, std::int64_t to);

// What activity::write_segment runs for a new segment: the program's and host's rows looked up
// and added when missing, then the segment's row; `suffix` makes the ids of the rows it adds.
// False, with SQLite's words in `error`, when a statement failed.
bool write_segment(Db& db, const SegmentWrite& segment, std::string_view suffix,
                   std::string* error = nullptr);

// Refreshes the planner's statistics, as a store that has been used a long time has them.
DbResult<> analyze(Db& db);

}  // namespace quorvel::db::testing::baseline
