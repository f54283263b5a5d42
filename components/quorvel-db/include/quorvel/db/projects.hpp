#pragma once
// Projects and clients.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/db/db.hpp"
#include "quorvel/db/rows.hpp"

namespace quorvel::db {

struct ProjectListRow {
    std::string id;
    OptText client_id;
    std::string name;
    std::int64_t color_index = 0;
    std::int64_t billable_by_default = 0;
    OptInt rate_cents;
    OptInt archived_at;
};

struct ProjectRow {
    std::string id;
    OptText client_id;
    std::string name;
    OptText code;
    std::int64_t color_index = 0;
    std::int64_t billable_by_default = 0;
    OptInt rate_cents;
    OptInt archived_at;
    OptText vorna_project_id;
    std::int64_t vorna_phase_required = 0;
};

struct ActiveProjectRow {
    std::string id;
    OptText client_id;
    std::string name;
    std::int64_t color_index = 0;
    std::int64_t billable_by_default = 0;
    OptInt rate_cents;
};

// The columns a user edits on a local project.
struct ProjectEdit {
    std::string id;
    OptText client_id;
    std::string name;
    std::int64_t color_index = 0;
    bool billable_by_default = true;
    OptInt rate_cents;
};

struct ClientRow {
    std::string id;
    std::string name;
};

namespace projects {

DbResult<std::vector<ProjectListRow>> project_list(Db& db);
// Live projects, not archived first, then by swatch.
DbResult<std::vector<ProjectRow>> all(Db& db, bool include_archived);
DbResult<std::vector<ActiveProjectRow>> active_projects(Db& db);
// Whether a live project, archived or not, has this id.
DbResult<bool> project_exists(Db& db, std::string_view id);
// The Vorna project a live project is linked to; none without a link or a project.
DbResult<std::optional<std::string>> vorna_project_of(Db& db, std::string_view project_id);
// The swatch 0 to 7 least used among live, open projects; the lowest on a tie.
DbResult<std::int64_t> next_color_index(Db& db);

// A new active project.
DbResult<> insert_project(Db& db, const ProjectEdit& project, std::int64_t now);
// Rewrites every edited column of a live project; the rows changed.
DbResult<std::int64_t> update_project(Db& db, const ProjectEdit& project, std::int64_t now);
// Archives a live open project / reopens a live project; the rows changed.
DbResult<std::int64_t> archive_project(Db& db, std::string_view id, std::int64_t now);
DbResult<std::int64_t> restore_project(Db& db, std::string_view id, std::int64_t now);

// Live clients by name.
DbResult<std::vector<ClientRow>> clients(Db& db);
DbResult<> insert_client(Db& db, std::string_view id, std::string_view name, std::int64_t now);

}  // namespace projects

}  // namespace quorvel::db
