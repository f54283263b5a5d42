// The entries waiting for the portal, their marks and the projects it is sent.
#include "quorvel/db/online.hpp"

#include <string>

#include "query.hpp"
#include "sql_parts.hpp"

namespace quorvel::db {

namespace online {

DbResult<std::int64_t> count_online_waiting(Db& db, std::int64_t since) {
    // The store keeps the live entries waiting counted by steps of 2^31 ms of their start, and
    // the deleted ones waiting apart (portal_entry_counts, kept by its triggers). The steps after
    // the one `since` falls in count whole; of that one, the nearer part is walked down the index
    // of the waiting entries: its entries from `since` on are added, or those before `since` are
    // taken from the step's count. So the count walks at most half a step's entries, whatever the
    // history. Together: the entries of kOnlineWaiting from `since` on.
    static constexpr std::string_view kLive =
        "time_entries e WHERE e.deleted_at IS NULL AND e.ended_at IS NOT NULL AND "
        "e.assignment_state <> 'suggested' AND (e.online_at IS NULL OR e.online_at < "
        "e.updated_at) AND ";
    static constexpr std::string_view kDeleted =
        " + IFNULL((SELECT SUM(entries) FROM portal_entry_counts WHERE kind = 1), 0)";
    static const std::string from_step_start =
        "SELECT IFNULL((SELECT SUM(entries) FROM portal_entry_counts WHERE kind = 0 AND step >= "
        "(?1 >> 31)), 0) - (SELECT COUNT(*) FROM " +
        std::string(kLive) + "e.started_at >= (?1 - (?1 & 2147483647)) AND e.started_at < ?1)" +
        std::string(kDeleted);
    static const std::string to_step_end =
        "SELECT IFNULL((SELECT SUM(entries) FROM portal_entry_counts WHERE kind = 0 AND step > "
        "(?1 >> 31)), 0) + (SELECT COUNT(*) FROM " +
        std::string(kLive) + "e.started_at >= ?1 AND e.started_at <= (?1 | 2147483647))" +
        std::string(kDeleted);
    constexpr std::int64_t kHalfStep = std::int64_t{1} << 30;
    const bool in_first_half = (since & (2 * kHalfStep - 1)) < kHalfStep;
    return detail::query_one<std::int64_t>(db, in_first_half ? from_step_start : to_step_end,
                                           detail::read_int0, since);
}

DbResult<std::int64_t> clear_online_marks(Db& db) {
    return detail::execute(db,
                           "UPDATE time_entries SET online_at = NULL WHERE online_at IS NOT NULL");
}

DbResult<std::vector<OnlineProject>> projects_with_clients(Db& db) {
    return detail::query_list<OnlineProject>(
        db,
        "SELECT p.id, p.name, c.name, p.color_index, p.billable_by_default FROM projects p LEFT "
        "JOIN clients c ON c.id = p.client_id WHERE p.deleted_at IS NULL ORDER BY p.id",
        [](Statement& s) {
            return OnlineProject{s.text(0), s.text(1), s.opt_text(2), s.int64(3), s.int64(4)};
        });
}

DbResult<std::vector<OnlineEntryRow>> waiting_entries(Db& db, std::int64_t since,
                                                      std::int64_t limit) {
    std::string sql =
        "SELECT e.id, e.started_at, COALESCE(e.ended_at, e.started_at), e.tz_name, e.project_id, "
        "ph.name, COALESCE(e.description, ''), e.updated_at, e.deleted_at IS NOT NULL FROM "
        "time_entries e LEFT JOIN vorna_phases ph ON ph.id = e.vorna_phase_id WHERE ";
    sql += kOnlineWaiting;
    sql += " ORDER BY e.updated_at, e.id LIMIT ?2";
    auto stmt = detail::prepare(db, sql);
    if (!stmt) return core::propagate(stmt);
    if (auto b = stmt->bind_all(since, limit); !b) return core::propagate(b);
    return rows::collect_online_entries(*stmt);
}

DbResult<> mark_sent(Db& db, const std::vector<SentMark>& marks) {
    return detail::in_savepoint(db, "mark_online", [&]() -> DbResult<> {
        for (const auto& m : marks) {
            auto r = detail::execute(db, "UPDATE time_entries SET online_at = ?2 WHERE id = ?1",
                                     m.id, m.updated_at);
            if (!r) return core::propagate(r);
        }
        return {};
    });
}

DbResult<std::int64_t> count_online_held(Db& db) {
    // Kept by the store's triggers with the waiting counts.
    return detail::query_one<std::int64_t>(
        db, "SELECT IFNULL((SELECT SUM(entries) FROM portal_entry_counts WHERE kind = 2), 0)",
        detail::read_int0);
}

DbResult<std::vector<std::string>> sent_zone_names(Db& db) {
    return detail::query_list<std::string>(db,
                                           "SELECT DISTINCT tz_name FROM time_entries WHERE "
                                           "online_at IS NOT NULL AND deleted_at IS NULL",
                                           detail::read_text0);
}

DbResult<std::int64_t> unmark_zone(Db& db, std::string_view tz_name) {
    return detail::execute(
        db,
        "UPDATE time_entries SET online_at = NULL WHERE tz_name = ?1 AND online_at IS NOT NULL "
        "AND deleted_at IS NULL",
        tz_name);
}

}  // namespace online

namespace rows {

DbResult<std::vector<OnlineEntryRow>> collect_online_entries(Statement& stmt) {
    return detail::collect<OnlineEntryRow>(stmt, [](Statement& s) {
        return OnlineEntryRow{s.text(0),     s.int64(1), s.int64(2), s.text(3),      s.opt_text(4),
                              s.opt_text(5), s.text(6),  s.int64(7), s.int64(8) != 0};
    });
}

}  // namespace rows

}  // namespace quorvel::db
