#pragma once
// The log of assistant calls.
#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/db/db.hpp"
#include "quorvel/db/rows.hpp"

namespace quorvel::db {

struct AssistantLogEntry {
    std::int64_t id = 0;
    std::int64_t at = 0;
    std::string client;
    std::string tool;
    std::string request;
    std::string outcome;
    std::string summary;
    OptText payload;
};

namespace assistant_log {

// The newest `limit` rows, newest first.
DbResult<std::vector<AssistantLogEntry>> recent(Db& db, std::int64_t limit);
DbResult<std::int64_t> clear_assistant_log(Db& db);
// Writes one row (its id is assigned) and returns the id.
DbResult<std::int64_t> insert_assistant_log(Db& db, const AssistantLogEntry& entry);
// Drops rows older than 90 days before `now` and all but the newest 500 by id.
DbResult<std::int64_t> prune_assistant_log(Db& db, std::int64_t now);

}  // namespace assistant_log

}  // namespace quorvel::db
