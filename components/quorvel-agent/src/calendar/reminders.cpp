#include "quorvel/agent/reminders.hpp"

#include "quorvel/core/json.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/db/settings.hpp"

namespace quorvel::agent::reminders {

Settings settings(db::Db& db) {
    Settings out;
    auto stored = db::settings::get(db, "reminders");
    if (!stored || !*stored) return out;
    auto parsed = core::json::parse(**stored);
    const bool readable =
        parsed && parsed->is_object() &&
        (!parsed->contains("endOfDay") || (*parsed)["endOfDay"].is_boolean()) &&
        (!parsed->contains("endOfDayAt") || (*parsed)["endOfDayAt"].is_number_integer()) &&
        (!parsed->contains("afterCall") || (*parsed)["afterCall"].is_boolean());
    if (!readable) {
        core::log::warn("quorvel_agent::reminders",
                        "the reminder settings could not be read; using the defaults");
        return out;
    }
    const auto& v = *parsed;
    if (v.contains("endOfDay")) out.end_of_day = v["endOfDay"].get<bool>();
    if (v.contains("endOfDayAt")) out.end_of_day_at = v["endOfDayAt"].get<std::int64_t>();
    if (v.contains("afterCall")) out.after_call = v["afterCall"].get<bool>();
    return out;
}

std::string format_duration(std::int64_t ms) {
    if (ms <= 0) ms = 30'000;
    const std::int64_t minutes = (ms + 30'000) / 60'000;
    if (ms < 3'570'000) {
        return minutes == 1 ? "1 minute" : std::to_string(minutes) + " minutes";
    }
    const std::int64_t h = minutes / 60, m = minutes % 60;
    if (m == 0) return std::to_string(h) + "h";
    return std::to_string(h) + "h " + std::to_string(m) + "m";
}

}  // namespace quorvel::agent::reminders
