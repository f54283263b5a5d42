// The log of assistant calls.
#include "quorvel/db/assistant_log.hpp"

#include "query.hpp"

namespace quorvel::db::assistant_log {

using detail::query_list;

namespace {
// What the log keeps: 90 days and at most 500 rows.
constexpr std::int64_t kMaxAgeMs = 7'776'000'000;
}  // namespace

// Rows with the highest id come first, and at most `limit` of them are returned.
DbResult<std::vector<AssistantLogEntry>> recent(Db& db, std::int64_t limit) {
    return query_list<AssistantLogEntry>(
        db,
        "SELECT id, at, client, tool, request, outcome, summary, payload FROM assistant_log "
        "ORDER BY id DESC LIMIT ?1",
        [](Statement& s) {
            return AssistantLogEntry{s.int64(0), s.int64(1), s.text(2), s.text(3),
                                     s.text(4),  s.text(5),  s.text(6), s.opt_text(7)};
        },
        limit);
}

// Empties the whole log; the result is the number of rows deleted.
DbResult<std::int64_t> clear_assistant_log(Db& db) {
    return detail::execute(db, "DELETE FROM assistant_log");
}

// The id column is not bound, so the store assigns it; the value returned is the new row's rowid.
DbResult<std::int64_t> insert_assistant_log(Db& db, const AssistantLogEntry& e) {
    auto done = detail::execute(
        db,
        "INSERT INTO assistant_log (at, client, tool, request, outcome, summary, payload) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        e.at, e.client, e.tool, e.request, e.outcome, e.summary, e.payload);
    if (!done) return core::propagate(done);
    return detail::last_insert_rowid(db);
}

// Runs two passes, age first: rows older than 90 days go, then every row outside the 500 highest
// ids, so the count cap only sees the rows that survived the age cut. `at` and `now` must both be
// in milliseconds. For example, with now = 10,000,000,000 the first pass deletes rows whose at is
// below 2,224,000,000.
DbResult<std::int64_t> prune_assistant_log(Db& db, std::int64_t now) {
    auto old = detail::execute(db, "DELETE FROM assistant_log WHERE at < ?1", now - kMaxAgeMs);
    if (!old) return core::propagate(old);
    auto extra = detail::execute(
        db,
        "DELETE FROM assistant_log WHERE id NOT IN (SELECT id FROM assistant_log ORDER BY id DESC "
        "LIMIT 500)");
    if (!extra) return core::propagate(extra);
    // A row deleted by the first pass is gone before the second runs, so the sum counts each
    // removed row once.
    return *old + *extra;
}

}  // namespace quorvel::db::assistant_log
