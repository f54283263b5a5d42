// Calendar accounts and the meetings read from them.
#include "quorvel/db/calendar.hpp"

#include "query.hpp"

namespace quorvel::db::calendar {

using detail::query_list;

DbResult<std::vector<CalendarAccount>> calendar_accounts(Db& db) {
    return query_list<CalendarAccount>(
        db,
        "SELECT id, provider, address, state, error, read_at FROM calendar_accounts ORDER BY "
        "created_at, id",
        [](Statement& s) {
            return CalendarAccount{s.text(0), s.text(1),     s.opt_text(2),
                                   s.text(3), s.opt_text(4), s.opt_int64(5)};
        });
}

DbResult<std::vector<CalendarEventRow>> calendar_events_overlapping(Db& db, std::int64_t from,
                                                                    std::int64_t to) {
    return query_list<CalendarEventRow>(
        db,
        "SELECT account_id, event_id, title, started_at, ended_at FROM calendar_events WHERE "
        "started_at < ?2 AND ended_at > ?1 ORDER BY started_at, ended_at, event_id",
        [](Statement& s) {
            return CalendarEventRow{s.text(0), s.text(1), s.text(2), s.int64(3), s.int64(4)};
        },
        from, to);
}

}  // namespace quorvel::db::calendar
