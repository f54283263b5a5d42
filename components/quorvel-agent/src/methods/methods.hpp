#pragma once
// The method table's entries, one list per family; `table()` joins them in the table's order.
#include <functional>
#include <string_view>
#include <vector>

#include "quorvel/agent/base/params.hpp"
#include "quorvel/agent/methods/handlers.hpp"

namespace quorvel::agent::handlers {

using Handler = std::function<core::Res<core::json::Value>(State&, const Request&, const Day&)>;
// What a method that reads first leaves for the writers' thread: its write, which gives the
// answer.
using Write = std::function<core::Res<core::json::Value>()>;
using ReadThenWrite = std::function<core::Res<Write>(State&, const Request&, const Day&)>;

struct Method {
    std::string_view name;
    Handler run;
    Runs runs = Runs::Writes;
    // In place of `run` for Runs::ScansThenWrites: the read, on its lane.
    ReadThenWrite read_then_write = nullptr;
};

// A `Project` as the project methods answer it.
core::json::Value project_value(const Project& project);

// system.*
const std::vector<Method>& system_methods();
// tracking.*: state, mode, pause and the stopwatch timer
const std::vector<Method>& tracking_methods();
// account.*
const std::vector<Method>& account_methods();
// exclusions.*
const std::vector<Method>& exclusion_methods();
// apps.known, sites.known
const std::vector<Method>& app_methods();
// projects.*, clients.*
const std::vector<Method>& project_methods();
// entries.*
const std::vector<Method>& entry_methods();
// timeline.*, projects.allocation
const std::vector<Method>& timeline_methods();
// suggestions.*, away.*, meetings.* and the day's away and meeting proposals
const std::vector<Method>& suggestion_methods();
// rules.*: listing, editing, order, the assistants' permission and offered rules
const std::vector<Method>& rule_methods();
// rules.exportForAi, rules.previewImport, rules.import
const std::vector<Method>& rules_ai_methods();
// assistant.*, apps.icons, intelligence.stats
const std::vector<Method>& assistant_methods();
// online.*: the portal
const std::vector<Method>& online_methods();
// vorna.*
const std::vector<Method>& vorna_methods();
// settings.*: start at logon, reminders, rounding and the three switches
const std::vector<Method>& settings_methods();
// export.*
const std::vector<Method>& export_methods();
// calendar.*
const std::vector<Method>& calendar_methods();

}  // namespace quorvel::agent::handlers
