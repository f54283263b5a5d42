// Calendar accounts and the meetings read from them.
#include "quorvel/db/calendar.hpp"

#include <string>

#include "bounds.hpp"
#include "query.hpp"

namespace quorvel::db::calendar {

using detail::query_list;

// Accounts come back in the order they were created, with id breaking ties between accounts
// created at the same moment; address, error and read_at may be NULL and are read as empty
// optionals.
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

DbResult<bool> calendar_account_exists(Db& db, std::string_view id) {
    // The outer result fails only when the query fails; the inner optional is empty when no row
    // has this id, and the selected 1 only marks that one was found.
    auto found = detail::query_optional<std::int64_t>(
        db, "SELECT 1 FROM calendar_accounts WHERE id = ?1", detail::read_int0, id);
    if (!found) return core::propagate(found);
    return found->has_value();
}

// An event overlaps [from, to) when it starts before `to` and ends after `from`, both strictly:
// for from=10 and to=20, an event from 5 to 12 is returned, and one from 20 to 25 is not.
DbResult<std::vector<CalendarEventRow>> calendar_events_overlapping(Db& db, std::int64_t from,
                                                                    std::int64_t to) {
    // Bounded on both sides of the start: an event that ends after `from` starts no earlier
    // than `from` less the longest event, one step down its index.
    static const std::string sql =
        "SELECT account_id, event_id, title, started_at, ended_at FROM calendar_events WHERE "
        "started_at >= " +
        detail::less_longest("?1", "calendar_events") +
        " AND started_at < ?2 AND ended_at > ?1 ORDER BY started_at, ended_at, event_id";
    // The SQL text is built once, on the first call; each call binds from as ?1 and to as ?2.
    return query_list<CalendarEventRow>(
        db, sql,
        [](Statement& s) {
            return CalendarEventRow{s.text(0), s.text(1), s.text(2), s.int64(3), s.int64(4)};
        },
        from, to);
}

DbResult<> insert_calendar_account(Db& db, std::string_view id, std::string_view provider,
                                   const OptText& address, std::int64_t now) {
    auto done = detail::execute(
        db,
        "INSERT INTO calendar_accounts (id, provider, address, state, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'connected', ?4, ?4)",
        id, provider, address, now);
    if (!done) return core::propagate(done);
    return {};
}

// Replaces the account's events that overlap [from, to) with `events`, using the same strict
// overlap test as the read, inside one transaction that takes the write lock at its start.
DbResult<bool> store_calendar_read(Db& db, std::string_view account_id, std::int64_t from,
                                   std::int64_t to, const std::vector<CalendarEventRow>& events,
                                   std::int64_t now) {
    auto tx = db.begin();
    if (!tx) return core::propagate(tx);
    // A read that ends after the account was removed brings none of it back.
    auto exists = calendar_account_exists(db, account_id);
    if (!exists) return core::propagate(exists);
    // Returning here, or at any failure before the commit, drops `tx` while still active, which
    // rolls back what it began.
    if (!*exists) return false;
    if (auto gone = detail::execute(
            db,
            "DELETE FROM calendar_events WHERE account_id = ?1 AND started_at < ?3 AND ended_at > "
            "?2",
            account_id, from, to);
        !gone) {
        return core::propagate(gone);
    }
    for (const auto& e : events) {
        // INSERT OR REPLACE makes a row that conflicts with one still stored overwrite it instead
        // of failing the whole read.
        auto put = detail::execute(
            db,
            "INSERT OR REPLACE INTO calendar_events (account_id, event_id, title, started_at, "
            "ended_at, read_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            account_id, e.event_id, e.title, e.started_at, e.ended_at, now);
        if (!put) return core::propagate(put);
    }
    if (auto c = tx->commit(); !c) return core::propagate(c);
    // This runs after the commit, outside the transaction: if it fails, the events stay stored and
    // the error is still returned.
    auto marked = detail::execute(
        db,
        "UPDATE calendar_accounts SET state = 'connected', error = NULL, read_at = ?2, "
        "updated_at = ?2 WHERE id = ?1",
        account_id, now);
    if (!marked) return core::propagate(marked);
    return true;
}

DbResult<> note_calendar_read_failure(Db& db, std::string_view account_id, bool refused,
                                      std::string_view error, std::int64_t now) {
    // `refused` is bound as 0 or 1 for the CASE. When it is 0, the state keeps its value and only
    // error and updated_at change; read_at is never touched here.
    auto done = detail::execute(
        db,
        "UPDATE calendar_accounts SET state = CASE WHEN ?2 THEN 'refused' ELSE state END, error "
        "= ?3, updated_at = ?4 WHERE id = ?1",
        account_id, std::int64_t{refused ? 1 : 0}, error, now);
    if (!done) return core::propagate(done);
    return {};
}

DbResult<> delete_calendar_account(Db& db, std::string_view account_id) {
    auto tx = db.begin();
    if (!tx) return core::propagate(tx);
    // Events are deleted before their account, in one transaction; a failure in either statement
    // returns before the commit, so the rollback keeps both.
    for (const char* sql : {"DELETE FROM calendar_events WHERE account_id = ?1",
                            "DELETE FROM calendar_accounts WHERE id = ?1"}) {
        if (auto gone = detail::execute(db, sql, account_id); !gone) return core::propagate(gone);
    }
    return tx->commit();
}

}  // namespace quorvel::db::calendar
