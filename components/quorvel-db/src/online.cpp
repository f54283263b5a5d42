// The entries waiting for the portal, their marks and the projects it is sent.
#include "quorvel/db/online.hpp"

#include <string>

#include "query.hpp"

namespace quorvel::db {

namespace online {

DbResult<std::int64_t> count_online_waiting(Db& db, std::int64_t since) {
    std::string sql = "SELECT COUNT(*) FROM time_entries e WHERE ";
    sql += kOnlineWaiting;
    return detail::query_one<std::int64_t>(db, sql, detail::read_int0, since);
}

DbResult<std::int64_t> clear_online_marks(Db& db) {
    return db.execute("UPDATE time_entries SET online_at = NULL WHERE online_at IS NOT NULL");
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
