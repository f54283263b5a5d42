#pragma once
// Connected calendar accounts and the meetings read from them.
#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/db/db.hpp"
#include "quorvel/db/rows.hpp"

namespace quorvel::db {

struct CalendarAccount {
    std::string id;
    std::string provider;
    OptText address;
    std::string state;
    OptText error;
    OptInt read_at;
};

struct CalendarEventRow {
    std::string account_id;
    std::string event_id;
    std::string title;
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
};

namespace calendar {

DbResult<std::vector<CalendarAccount>> calendar_accounts(Db& db);
DbResult<std::vector<CalendarEventRow>> calendar_events_overlapping(Db& db, std::int64_t from,
                                                                    std::int64_t to);

}  // namespace calendar

}  // namespace quorvel::db
