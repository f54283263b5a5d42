#pragma once
// Connected calendar accounts and the meetings read from them.
#include <cstdint>
#include <string>
#include <string_view>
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
DbResult<bool> calendar_account_exists(Db& db, std::string_view id);
DbResult<std::vector<CalendarEventRow>> calendar_events_overlapping(Db& db, std::int64_t from,
                                                                    std::int64_t to);

// --- writers: connecting, reading and removing an account ---

// A new account in the state connected.
DbResult<> insert_calendar_account(Db& db, std::string_view id, std::string_view provider,
                                   const OptText& address, std::int64_t now);
// One good read of [from, to): the account's stored events overlapping the window are replaced
// by `events` in one transaction; then the account is connected, without an error, read at now.
// False, with nothing written, when the account is no longer there.
DbResult<bool> store_calendar_read(Db& db, std::string_view account_id, std::int64_t from,
                                   std::int64_t to, const std::vector<CalendarEventRow>& events,
                                   std::int64_t now);
// A failed read: the sentence in `error`, and the state refused when `refused`.
DbResult<> note_calendar_read_failure(Db& db, std::string_view account_id, bool refused,
                                      std::string_view error, std::int64_t now);
// The account and its events, in one transaction.
DbResult<> delete_calendar_account(Db& db, std::string_view account_id);

}  // namespace calendar

}  // namespace quorvel::db
