// Projects and clients.
#include <array>
#include <string>

#include "query.hpp"
#include "quorvel/db/db.hpp"

namespace quorvel::db {

using detail::query_list;
using detail::query_optional;

DbResult<std::vector<ProjectListRow>> Db::project_list() {
    return query_list<ProjectListRow>(
        *this,
        "SELECT id, client_id, name, color_index, billable_by_default, rate_cents, archived_at "
        "FROM projects WHERE deleted_at IS NULL ORDER BY archived_at IS NOT NULL, color_index",
        [](Statement& s) {
            return ProjectListRow{s.text(0),  s.opt_text(1),  s.text(2),     s.int64(3),
                                  s.int64(4), s.opt_int64(5), s.opt_int64(6)};
        });
}

DbResult<std::vector<ProjectRow>> Db::projects(bool include_archived) {
    std::string sql =
        "SELECT id, client_id, name, code, color_index, billable_by_default, rate_cents, "
        "archived_at, vorna_project_id, vorna_phase_required FROM projects WHERE deleted_at IS "
        "NULL ";
    if (!include_archived) sql += "AND archived_at IS NULL ";
    sql += "ORDER BY archived_at IS NOT NULL, color_index";
    return query_list<ProjectRow>(*this, sql, [](Statement& s) {
        return ProjectRow{s.text(0),  s.opt_text(1),  s.text(2),      s.opt_text(3), s.int64(4),
                          s.int64(5), s.opt_int64(6), s.opt_int64(7), s.opt_text(8), s.int64(9)};
    });
}

DbResult<std::vector<ActiveProjectRow>> Db::active_projects() {
    return query_list<ActiveProjectRow>(
        *this,
        "SELECT id, client_id, name, color_index, billable_by_default, rate_cents FROM projects "
        "WHERE deleted_at IS NULL AND archived_at IS NULL ORDER BY color_index",
        [](Statement& s) {
            return ActiveProjectRow{s.text(0),  s.opt_text(1), s.text(2),
                                    s.int64(3), s.int64(4),    s.opt_int64(5)};
        });
}

DbResult<std::vector<OnlineProject>> Db::projects_with_clients() {
    return query_list<OnlineProject>(
        *this,
        "SELECT p.id, p.name, c.name, p.color_index, p.billable_by_default FROM projects p LEFT "
        "JOIN clients c ON c.id = p.client_id WHERE p.deleted_at IS NULL ORDER BY p.id",
        [](Statement& s) {
            return OnlineProject{s.text(0), s.text(1), s.opt_text(2), s.int64(3), s.int64(4)};
        });
}

DbResult<std::optional<std::string>> Db::vorna_project_of(std::string_view project_id) {
    auto row = query_optional<std::optional<std::string>>(
        *this, "SELECT vorna_project_id FROM projects WHERE id = ?1 AND deleted_at IS NULL",
        [](Statement& s) { return s.opt_text(0); }, project_id);
    if (!row) return core::fail(std::move(row).error());
    if (!row->has_value()) return std::optional<std::string>();
    return std::move(**row);
}

DbResult<std::int64_t> Db::next_color_index() {
    auto used = query_list<std::int64_t>(
        *this, "SELECT color_index FROM projects WHERE deleted_at IS NULL AND archived_at IS NULL",
        detail::read_int0);
    if (!used) return core::fail(std::move(used).error());
    std::array<std::int64_t, 8> counts{};
    for (std::int64_t c : *used) {
        if (c >= 0 && c < 8) ++counts[static_cast<std::size_t>(c)];
    }
    std::size_t best = 0;
    for (std::size_t i = 1; i < counts.size(); ++i) {
        if (counts[i] < counts[best]) best = i;
    }
    return static_cast<std::int64_t>(best);
}

DbResult<std::vector<ClientRow>> Db::clients() {
    return query_list<ClientRow>(
        *this, "SELECT id, name FROM clients WHERE deleted_at IS NULL ORDER BY name",
        [](Statement& s) {
            return ClientRow{s.text(0), s.text(1)};
        });
}

DbResult<> Db::insert_client(std::string_view id, std::string_view name, std::int64_t now) {
    auto r =
        execute("INSERT INTO clients (id, name, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)",
                id, name, now);
    if (!r) return core::fail(std::move(r).error());
    return {};
}

}  // namespace quorvel::db
