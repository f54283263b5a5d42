#pragma once
// SQL conditions and column lists that more than one of the store's statements use, and the
// collectors that read rows of those columns.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/db/online.hpp"
#include "quorvel/db/statement.hpp"
#include "quorvel/db/vorna.hpp"

namespace quorvel::db {

namespace online {
// An entry (as `e`) the portal has not seen in its latest form since `?1`.
inline constexpr std::string_view kOnlineWaiting =
    "( (e.deleted_at IS NULL AND e.ended_at IS NOT NULL AND e.assignment_state <> "
    "'suggested' AND e.started_at >= ?1 AND (e.online_at IS NULL OR e.online_at < "
    "e.updated_at)) OR (e.deleted_at IS NOT NULL AND e.online_at IS NOT NULL AND "
    "e.online_at < e.updated_at) )";
}  // namespace online

namespace vorna {
// An entry (as `e`, its project as `p`) that can be filed to Vorna as it stands.
inline constexpr std::string_view kVornaReady =
    "e.assignment_state = 'confirmed' AND e.ended_at IS NOT NULL AND e.deleted_at IS NULL "
    "AND p.vorna_project_id IS NOT NULL AND p.deleted_at IS NULL AND "
    "(p.vorna_phase_required = 0 OR e.vorna_phase_id IS NOT NULL)";
// The columns of a line (as `l`), as `rows::collect_vorna_lines` reads them.
inline constexpr std::string_view kVornaLineColumns =
    "l.id, l.project_id, l.phase_id, l.day, l.state, l.error, l.minutes";
// The columns of a waiting entry, as `rows::collect_pending_vorna_entries` reads them.
inline constexpr std::string_view kPendingVornaEntryColumns =
    "e.id, e.started_at, e.ended_at, COALESCE(e.duration_seconds, 0), e.tz_name, "
    "COALESCE(e.description, ''), p.vorna_project_id, e.vorna_phase_id, e.project_id, "
    "e.vorna_line_id, e.sync_state";
}  // namespace vorna

namespace rows {
// The first column of every row, as text / as an integer.
DbResult<std::vector<std::string>> collect_text_column(Statement& stmt);
DbResult<std::vector<std::int64_t>> collect_instants(Statement& stmt);
// id, started_at, ended_at, tz_name, project_id, phase name, description, updated_at, deleted.
DbResult<std::vector<OnlineEntryRow>> collect_online_entries(Statement& stmt);
// Columns of vorna::kVornaLineColumns.
DbResult<std::vector<VornaLineRow>> collect_vorna_lines(Statement& stmt);
// Columns of vorna::kPendingVornaEntryColumns.
DbResult<std::vector<PendingVornaEntryRow>> collect_pending_vorna_entries(Statement& stmt);
}  // namespace rows

}  // namespace quorvel::db
