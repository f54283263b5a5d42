#pragma once
// What the portal is sent: the entries waiting for it, their marks and the project list.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/db/db.hpp"
#include "quorvel/db/rows.hpp"

namespace quorvel::db {

struct OnlineEntryRow {
    std::string id;
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
    std::string tz_name;
    OptText project_id;
    OptText phase_name;
    std::string description;
    std::int64_t updated_at = 0;
    bool deleted = false;
};

struct OnlineProject {
    std::string id;
    std::string name;
    OptText client;
    std::int64_t color_index = 0;
    std::int64_t billable = 0;
};

namespace online {

DbResult<std::int64_t> count_online_waiting(Db& db, std::int64_t since);
DbResult<std::int64_t> clear_online_marks(Db& db);
// Live projects with their client's name, by id.
DbResult<std::vector<OnlineProject>> projects_with_clients(Db& db);

// At most `limit` waiting entries, oldest change first, ties by id.
DbResult<std::vector<OnlineEntryRow>> waiting_entries(Db& db, std::int64_t since,
                                                      std::int64_t limit);
// Marks each (id, updated_at sent) pair in one savepoint: all or none.
struct SentMark {
    std::string id;
    std::int64_t updated_at = 0;
};
DbResult<> mark_sent(Db& db, const std::vector<SentMark>& marks);
// Live entries the portal holds.
DbResult<std::int64_t> count_online_held(Db& db);
// The distinct zone names of the live entries already sent.
DbResult<std::vector<std::string>> sent_zone_names(Db& db);
// Makes the live sent entries of that zone wait again; the rows changed.
DbResult<std::int64_t> unmark_zone(Db& db, std::string_view tz_name);

}  // namespace online

}  // namespace quorvel::db
