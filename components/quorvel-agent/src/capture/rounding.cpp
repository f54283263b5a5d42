#include "quorvel/agent/capture/rounding.hpp"

#include <limits>
#include <optional>
#include <string>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/db/settings.hpp"

namespace quorvel::agent::rounding {

namespace {

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

constexpr const char* kTarget = "quorvel_agent::rounding";

// The stored form: "enabled" a boolean and "stepMinutes" a number; "mode", when there, exactly
// "up" or "nearest". Other keys are ignored. A stored step of 6, 15 or 30 is kept; rounding is on
// only when it was asked for with a mode and an allowed step, so a value this agent did not write
// never starts rounding by itself.
std::optional<Rounding> parse_setting(const std::string& text) {
    auto parsed = core::json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& v = *parsed;
    const auto enabled = v.find("enabled");
    const auto mode = v.find("mode");
    const auto step = v.find("stepMinutes");
    if (enabled == v.end() || !enabled->is_boolean()) return std::nullopt;
    bool nearest = false;
    const bool mode_read = mode != v.end();
    if (mode_read) {
        if (!mode->is_string()) return std::nullopt;
        const auto& mode_text = mode->get_ref<const std::string&>();
        if (mode_text != "up" && mode_text != "nearest") return std::nullopt;
        nearest = mode_text == "nearest";
    }
    if (step == v.end() || !step->is_number()) return std::nullopt;
    const bool on = mode_read && enabled->get<bool>();
    if (step->is_number_float()) {
        // 30.0 is the number 30; a step that is no whole allowed number keeps rounding off.
        const double written = step->get<double>();
        for (const std::uint32_t allowed : {6u, 15u, 30u}) {
            if (written == allowed) return Rounding(allowed, on, nearest);
        }
        return Rounding(15, false, nearest);
    }
    const auto step_value = core::json::to_int64(*step);
    if (!step_value || *step_value < 0 || *step_value > 0xFFFF'FFFFLL) return std::nullopt;

    const auto stored_step = static_cast<std::uint32_t>(*step_value);
    const bool allowed = is_allowed_step(stored_step);
    return Rounding(allowed ? stored_step : 15, allowed && on, nearest);
}

}  // namespace

std::int64_t round_minutes(Rounding option, std::int64_t ms) {
    if (ms <= 0) return 0;
    // (ms + 30,000) div 60,000 without the sum: it would overflow near the top of the range.
    const std::int64_t minutes = ms / kMinute + (ms % kMinute >= kMinute / 2 ? 1 : 0);
    if (!option.enabled()) return minutes;
    const std::int64_t step = option.step() > 1 ? option.step() : 1;
    // minutes is at most about 1.5e14 and step below 2^32: b cannot overflow.
    const std::int64_t b = minutes + (option.nearest() ? step / 2 : step - 1);
    const std::int64_t r = b - b % step;
    return r <= step ? step : r;
}

std::int64_t round_ms(Rounding option, std::int64_t ms) {
    const std::int64_t minutes = round_minutes(option, ms);
    if (minutes > kMax / kMinute) return kMax;
    return minutes * kMinute;
}

Rounding from_setting(const std::optional<std::string>& stored) {
    if (!stored) return Rounding{};
    if (auto r = parse_setting(*stored)) return *r;
    core::log::warn(kTarget, "the rounding setting could not be read; leaving rounding off");
    return Rounding{};
}

Rounding read_setting(db::Db& db) {
    auto stored = db::settings::get(db, db::settings::kRounding);
    if (!stored) return Rounding{};
    return from_setting(*stored);
}

Rounding load(State& state) {
    auto r = state.read();
    return read_setting(r.db());
}

}  // namespace quorvel::agent::rounding
