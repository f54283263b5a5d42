#pragma once
// What the entry methods share: how an entry or a block stands with the user.
#include <cstdint>
#include <string_view>

#include "quorvel/agent/capture/day.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/core/result.hpp"
#include "quorvel/db/db.hpp"

namespace quorvel::agent::handlers {

// Stored and sent as its text.
enum class AssignmentState : std::uint8_t { Unassigned, Suggested, Confirmed, Rejected };
std::string_view assignment_text(AssignmentState state);
// "confirmed", "suggested" and "rejected" give their case; any other text is unassigned.
AssignmentState parse_assignment(std::string_view text);

// Refuses, in words a person understands, a project id that names no project: empty, or not
// among the projects (archived ones count). Checked before anything is written, so an entry is
// never left to the store's own refusal. The caller holds the store.
core::Res<> check_project(db::Db& db, std::string_view project_id);

// The stretch a filing method reads: `startedAt` (or `from`), `endedAt` (or `to`), `projectId`
// and `phaseId`. The method sets the description, source and rule.
core::Res<FilingStretch> stretch_args(const core::json::Value& params);

}  // namespace quorvel::agent::handlers
