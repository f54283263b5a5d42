// Projects and clients.
#include "quorvel/db/projects.hpp"

#include <array>
#include <string>

#include "query.hpp"

namespace quorvel::db::projects {

using detail::query_list;
using detail::query_optional;

// Reads and writes the rows of projects and clients, always skipping soft-deleted rows, those with
// deleted_at set. Reads turn each result row into a row struct by column position, so a change to
// a SELECT's column list must be matched in its lambda. The project lists put unarchived projects
// before archived ones, since `archived_at IS NOT NULL` sorts false first, then order by
// color_index. Archiving and restoring only set archived_at, and updates and archives hand back
// the number detail::execute returns rather than failing when no live row matches.
DbResult<std::vector<ProjectListRow>> project_list(Db& db) {
    return query_list<ProjectListRow>(
        db,
        "SELECT id, client_id, name, color_index, billable_by_default, rate_cents, archived_at "
        "FROM projects WHERE deleted_at IS NULL ORDER BY archived_at IS NOT NULL, color_index",
        [](Statement& s) {
            return ProjectListRow{s.text(0),  s.opt_text(1),  s.text(2),     s.int64(3),
                                  s.int64(4), s.opt_int64(5), s.opt_int64(6)};
        });
}

DbResult<std::vector<ProjectRow>> all(Db& db, bool include_archived) {
    std::string sql =
        "SELECT id, client_id, name, code, color_index, billable_by_default, rate_cents, "
        "archived_at, vorna_project_id, vorna_phase_required FROM projects WHERE deleted_at IS "
        "NULL ";
    // Without this, archived projects stay in the list, after the active ones.
    if (!include_archived) sql += "AND archived_at IS NULL ";
    sql += "ORDER BY archived_at IS NOT NULL, color_index";
    return query_list<ProjectRow>(db, sql, [](Statement& s) {
        return ProjectRow{s.text(0),  s.opt_text(1),  s.text(2),      s.opt_text(3), s.int64(4),
                          s.int64(5), s.opt_int64(6), s.opt_int64(7), s.opt_text(8), s.int64(9)};
    });
}

DbResult<std::vector<ActiveProjectRow>> active_projects(Db& db) {
    return query_list<ActiveProjectRow>(
        db,
        "SELECT id, client_id, name, color_index, billable_by_default, rate_cents FROM projects "
        "WHERE deleted_at IS NULL AND archived_at IS NULL ORDER BY color_index",
        [](Statement& s) {
            return ActiveProjectRow{s.text(0),  s.opt_text(1), s.text(2),
                                    s.int64(3), s.int64(4),    s.opt_int64(5)};
        });
}

DbResult<bool> project_exists(Db& db, std::string_view id) {
    auto row = query_optional<std::int64_t>(
        db, "SELECT 1 FROM projects WHERE id = ?1 AND deleted_at IS NULL", detail::read_int0, id);
    // A missing row gives an empty optional rather than an error, so a deleted or unknown id
    // yields false.
    if (!row) return core::propagate(row);
    return row->has_value();
}

DbResult<std::optional<std::string>> vorna_project_of(Db& db, std::string_view project_id) {
    auto row = query_optional<std::optional<std::string>>(
        db, "SELECT vorna_project_id FROM projects WHERE id = ?1 AND deleted_at IS NULL",
        [](Statement& s) { return s.opt_text(0); }, project_id);
    if (!row) return core::propagate(row);
    // No live project and a project with no vorna_project_id both come back as an empty optional,
    // so callers cannot tell these apart.
    if (!row->has_value()) return std::optional<std::string>();
    return std::move(**row);
}

DbResult<std::int64_t> next_color_index(Db& db) {
    auto used = query_list<std::int64_t>(
        db, "SELECT color_index FROM projects WHERE deleted_at IS NULL AND archived_at IS NULL",
        detail::read_int0);
    if (!used) return core::propagate(used);
    // Only indexes 0 to 7 are tallied, and archived projects free their index. Any other stored
    // value is ignored.
    std::array<std::int64_t, 8> counts{};
    for (std::int64_t c : *used) {
        if (c >= 0 && c < 8) ++counts[static_cast<std::size_t>(c)];
    }
    std::size_t best = 0;
    for (std::size_t i = 1; i < counts.size(); ++i) {
        // The strict comparison lets ties go to the lowest index. For example, used {0, 0, 1, 2,
        // 3, 4, 5, 6, 7} gives counts[0] = 2 and 1 elsewhere, so 1 is picked; with no active
        // projects, 0 is.
        if (counts[i] < counts[best]) best = i;
    }
    return static_cast<std::int64_t>(best);
}

DbResult<> insert_project(Db& db, const ProjectEdit& p, std::int64_t now) {
    // A new project starts with status 'active' and with created_at and updated_at both set to
    // `now`.
    auto done = detail::execute(
        db,
        "INSERT INTO projects (id, client_id, name, color_index, billable_by_default, rate_cents, "
        "status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'active', ?7, ?7)",
        p.id, p.client_id, p.name, p.color_index, p.billable_by_default, p.rate_cents, now);
    // The count from execute is dropped; only a failure is passed on.
    if (!done) return core::propagate(done);
    return {};
}

DbResult<std::int64_t> update_project(Db& db, const ProjectEdit& p, std::int64_t now) {
    return detail::execute(
        db,
        "UPDATE projects SET client_id = ?2, name = ?3, color_index = ?4, billable_by_default = "
        "?5, rate_cents = ?6, updated_at = ?7 WHERE id = ?1 AND deleted_at IS NULL",
        p.id, p.client_id, p.name, p.color_index, p.billable_by_default, p.rate_cents, now);
}

DbResult<std::int64_t> archive_project(Db& db, std::string_view id, std::int64_t now) {
    // The `archived_at IS NULL` guard keeps the first archive time, so archiving twice changes no
    // row the second time.
    return detail::execute(
        db,
        "UPDATE projects SET archived_at = ?2, updated_at = ?2 WHERE id = ?1 AND deleted_at IS "
        "NULL AND archived_at IS NULL",
        id, now);
}

DbResult<std::int64_t> restore_project(Db& db, std::string_view id, std::int64_t now) {
    // There is no archived check here, so restoring an active project still bumps its updated_at.
    return detail::execute(
        db,
        "UPDATE projects SET archived_at = NULL, updated_at = ?2 WHERE id = ?1 AND deleted_at IS "
        "NULL",
        id, now);
}

DbResult<std::vector<ClientRow>> clients(Db& db) {
    return query_list<ClientRow>(
        db, "SELECT id, name FROM clients WHERE deleted_at IS NULL ORDER BY name",
        [](Statement& s) {
            return ClientRow{s.text(0), s.text(1)};
        });
}

DbResult<> insert_client(Db& db, std::string_view id, std::string_view name, std::int64_t now) {
    auto r = detail::execute(
        db, "INSERT INTO clients (id, name, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)", id,
        name, now);
    if (!r) return core::propagate(r);
    return {};
}

}  // namespace quorvel::db::projects
