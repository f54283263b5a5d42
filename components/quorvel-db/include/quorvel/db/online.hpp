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

// An entry (as `e`) the portal has not seen in its latest form since `?1`.
inline constexpr std::string_view kOnlineWaiting =
    "( (e.deleted_at IS NULL AND e.ended_at IS NOT NULL AND e.assignment_state <> "
    "'suggested' AND e.started_at >= ?1 AND (e.online_at IS NULL OR e.online_at < "
    "e.updated_at)) OR (e.deleted_at IS NOT NULL AND e.online_at IS NOT NULL AND "
    "e.online_at < e.updated_at) )";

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

namespace rows {
// id, started_at, ended_at, tz_name, project_id, phase name, description, updated_at, deleted.
DbResult<std::vector<OnlineEntryRow>> collect_online_entries(Statement& stmt);
}  // namespace rows

}  // namespace quorvel::db
