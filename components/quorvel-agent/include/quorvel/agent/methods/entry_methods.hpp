#pragma once
// What the entry methods share with the tracking and suggestion methods: the project check and
// the stretch a filing method reads.
#include <string_view>

#include "quorvel/agent/capture/assignment.hpp"
#include "quorvel/agent/capture/day.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/core/result.hpp"
#include "quorvel/db/db.hpp"

namespace quorvel::agent::handlers {

// Refuses, in words a person understands, a project id that names no project: empty, or not
// among the projects (archived ones count). Checked before anything is written, so an entry is
// never left to the store's own refusal. The caller holds the store.
core::Res<> check_project(db::Db& db, std::string_view project_id);

// The stretch a filing method reads: `startedAt` (or `from`), `endedAt` (or `to`), `projectId`
// and `phaseId`. The method sets the description, source and rule.
core::Res<FilingStretch> stretch_args(const core::json::Value& params);

}  // namespace quorvel::agent::handlers
