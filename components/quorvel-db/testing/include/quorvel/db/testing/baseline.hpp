#pragma once
// The store's day reads and the flush's segment write done on bare SQLite: the same statements,
// prepared, bound and stepped by hand with every column read. The benchmarks measure the store's
// own functions beside these, which is what the store's layer costs.
#include <cstdint>
#include <string_view>
#include <vector>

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

// The reads behind the totals of a day or a week and behind an export, on bare SQLite: the same
// statements as the store's, each prepared once and kept, every column of every row read where
// SQLite holds it, in one read transaction. What reading those rows costs at the least.
class RawReads {
  public:
    // On `db` (a reader), which outlives this.
    explicit RawReads(Db& db);
    ~RawReads();
    RawReads(const RawReads&) = delete;
    RawReads& operator=(const RawReads&) = delete;

    // The totals of [from, to): the segments from the look-back on, the entries that overlap
    // or start in it, the projects and the rounding setting. The rows read.
    std::int64_t totals(std::int64_t from, std::int64_t to, std::int64_t look_back_ms);
    // An export of [from, to): the projects, the entries that start in it, the clients, the
    // entries' phases and the rounding setting. The rows read.
    std::int64_t exported(std::int64_t from, std::int64_t to);

  private:
    std::int64_t run(int statement, std::int64_t a, std::int64_t b);
    sqlite3* db_;
    std::vector<sqlite3_stmt*> statements_;
    std::uint64_t sum_ = 0;  // of what was read, so nothing is left unread
};

}  // namespace quorvel::db::testing::baseline
