#pragma once
// Filing a stretch as confirmed entries: only what no entry covers yet, in pieces of at least
// 30 s, so that filing the same or an overlapping stretch again never files time twice. The
// pieces come from the day model over rows (`activity_to_file`, `free_to_file` in day.hpp);
// these read the rows under the store's lock and write the entries, all of them or none: a
// filing that fails halfway leaves no piece of the stretch filed.
#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/capture/day.hpp"
#include "quorvel/db/db.hpp"

namespace quorvel::agent::day {

// Files the tracked activity inside the stretch; each piece without a description of its own
// gets its automatic one. The ids of the entries made, in filing order.
db::DbResult<std::vector<std::string>> confirm_entries(State& state, const FilingStretch& stretch);
// The same on the store the caller holds, inside the caller's transaction: a call that files
// several stretches, or counts what it filed, keeps all of it together.
db::DbResult<std::vector<std::string>> confirm_entries(State& state, db::Db& db,
                                                       const FilingStretch& stretch);
// Files the time of the stretch that no entry covers.
core::Res<std::vector<std::string>> file_time_away(State& state, const FilingStretch& stretch);
// The labels with the most active time in [from, to), three at most, joined by "; ". The caller
// holds the store.
db::DbResult<std::string> auto_description(db::Db& db, std::int64_t from, std::int64_t to);

}  // namespace quorvel::agent::day
