#pragma once
// The store's upkeep: the indexes on start time rebuilt now and then.
#include <array>
#include <string_view>

#include "quorvel/db/db.hpp"

namespace quorvel::db::upkeep {

// The segments' indexes on start time, newest first. Rows arrive oldest first, so each insert lands
// at the index's far end and the pages it splits there stay about half full; a rebuild packs
// them and gives the rest back for the rows to come.
inline constexpr std::array<std::string_view, 2> kTimeIndexes = {"ix_seg_time", "ix_seg_app"};

// Rebuilds one of kTimeIndexes in one statement; any other name is refused.
DbResult<> rebuild_index(Db& db, std::string_view name);

// Rewrites the whole file without its free pages, in one statement (for comparison: it holds
// the writer far longer than a rebuild).
DbResult<> vacuum(Db& db);

// Drops the pages the connection keeps cached and the statements it keeps prepared (those not in
// use); they are read and prepared again when next needed.
void release_cache(Db& db);

}  // namespace quorvel::db::upkeep
