// The apps and websites seen, from which the user picks what not to track: each its newest
// segment, one step down an index, so a short read.
#include <string>

#include "methods.hpp"
#include "quorvel/db/activity.hpp"

namespace quorvel::agent::handlers {

using core::json::Value;

namespace {

// How many apps or hosts the known lists hold.
constexpr std::int64_t kKnownLimit = 300;

core::Res<Value> apps_known(State& state, const Request&, const Day&) {
    std::vector<db::RecentAppRow> rows;
    {
        auto s = state.read();
        auto read = db::activity::recent_apps(s.db(), kKnownLimit);
        if (!read) return core::propagate(read);
        rows = std::move(read).value();
    }
    Value out = Value::array();
    for (const auto& row : rows) {
        const std::string& name = row.display_name.empty() ? row.exe_name : row.display_name;
        out.push_back(Value{{"exe", row.exe_name}, {"lastSeen", row.last}, {"name", name}});
    }
    return out;
}

core::Res<Value> sites_known(State& state, const Request&, const Day&) {
    std::vector<db::RecentSiteRow> rows;
    {
        auto s = state.read();
        auto read = db::activity::recent_sites(s.db(), kKnownLimit);
        if (!read) return core::propagate(read);
        rows = std::move(read).value();
    }
    Value out = Value::array();
    for (const auto& row : rows)
        out.push_back(Value{{"host", row.host}, {"lastSeen", row.last}});
    return out;
}

}  // namespace

const std::vector<Method>& app_methods() {
    static const std::vector<Method> methods = {
        {"apps.known", apps_known, Runs::Reads},
        {"sites.known", sites_known, Runs::Reads},
    };
    return methods;
}

}  // namespace quorvel::agent::handlers
