// Calendar accounts and meetings, and the log of assistant calls.
#include "query.hpp"
#include "quorvel/db/db.hpp"

namespace quorvel::db {

using detail::query_list;

namespace {
// What the assistant log keeps: 90 days and at most 500 rows.
constexpr std::int64_t ASSISTANT_LOG_MAX_AGE_MS = 7'776'000'000;
}  // namespace

DbResult<std::vector<CalendarAccount>> Db::calendar_accounts() {
    return query_list<CalendarAccount>(
        *this,
        "SELECT id, provider, address, state, error, read_at FROM calendar_accounts ORDER BY "
        "created_at, id",
        [](Statement& s) {
            return CalendarAccount{s.text(0), s.text(1),     s.opt_text(2),
                                   s.text(3), s.opt_text(4), s.opt_int64(5)};
        });
}

DbResult<std::vector<CalendarEventRow>> Db::calendar_events_overlapping(std::int64_t from,
                                                                        std::int64_t to) {
    return query_list<CalendarEventRow>(
        *this,
        "SELECT account_id, event_id, title, started_at, ended_at FROM calendar_events WHERE "
        "started_at < ?2 AND ended_at > ?1 ORDER BY started_at, ended_at, event_id",
        [](Statement& s) {
            return CalendarEventRow{s.text(0), s.text(1), s.text(2), s.int64(3), s.int64(4)};
        },
        from, to);
}

DbResult<std::vector<AssistantLogEntry>> Db::assistant_log(std::int64_t limit) {
    return query_list<AssistantLogEntry>(
        *this,
        "SELECT id, at, client, tool, request, outcome, summary, payload FROM assistant_log "
        "ORDER BY id DESC LIMIT ?1",
        [](Statement& s) {
            return AssistantLogEntry{s.int64(0), s.int64(1), s.text(2), s.text(3),
                                     s.text(4),  s.text(5),  s.text(6), s.opt_text(7)};
        },
        limit);
}

DbResult<std::int64_t> Db::clear_assistant_log() {
    return execute("DELETE FROM assistant_log");
}

DbResult<std::int64_t> Db::insert_assistant_log(const AssistantLogEntry& e) {
    auto done = execute(
        "INSERT INTO assistant_log (at, client, tool, request, outcome, summary, payload) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        e.at, e.client, e.tool, e.request, e.outcome, e.summary, e.payload);
    if (!done) return core::fail(std::move(done).error());
    return last_insert_rowid();
}

DbResult<std::int64_t> Db::prune_assistant_log(std::int64_t now) {
    auto old = execute("DELETE FROM assistant_log WHERE at < ?1", now - ASSISTANT_LOG_MAX_AGE_MS);
    if (!old) return core::fail(std::move(old).error());
    auto extra = execute(
        "DELETE FROM assistant_log WHERE id NOT IN (SELECT id FROM assistant_log ORDER BY id DESC "
        "LIMIT 500)");
    if (!extra) return core::fail(std::move(extra).error());
    return *old + *extra;
}

}  // namespace quorvel::db
