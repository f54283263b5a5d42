#pragma once
// The method table's entries, one list per family; `table()` joins them in the table's order.
#include <functional>
#include <string_view>
#include <vector>

#include "quorvel/agent/handlers.hpp"

namespace quorvel::agent::handlers {

using Handler = std::function<core::Res<core::json::Value>(State&, const Request&, const Day&)>;

struct Method {
    std::string_view name;
    Handler run;
};

// account.*
const std::vector<Method>& account_methods();
// exclusions.*, apps.known, sites.known
const std::vector<Method>& exclusion_methods();
// tracking timers, projects.*, clients.*
const std::vector<Method>& project_methods();
// entries.confirmAll
const std::vector<Method>& confirm_methods();

}  // namespace quorvel::agent::handlers
