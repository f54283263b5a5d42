/*
 * Reads request parameters from a JSON params object and checks a time stretch; param returns one
 * static null value for a non-object params or a missing key, so every typed reader built on it
 * returns none or its default instead of failing.
 */
#include "quorvel/agent/base/params.hpp"

namespace quorvel::agent::handlers {

using core::json::Value;

namespace {

constexpr std::int64_t kEarliest = 946'684'800'000;  // 2000-01-01T00:00:00Z
constexpr std::int64_t kLatest = 4'102'444'800'000;  // 2100-01-01T00:00:00Z
constexpr std::int64_t kLongest = 604'800'000;       // seven days

}  // namespace

const Value& param(const Value& params, std::string_view key) {
    static const Value null_value;
    if (!params.is_object()) return null_value;
    auto it = params.find(std::string(key));
    return it == params.end() ? null_value : *it;
}

std::optional<std::string> text_param(const Value& params, std::string_view key) {
    const Value& v = param(params, key);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

// Only an explicit false turns the switch off; a missing, null or non-boolean value counts as on.
bool inverted_switch_param(const Value& params, std::string_view key) {
    const Value& v = param(params, key);
    return !(v.is_boolean() && !v.get<bool>());
}

std::optional<std::int64_t> int_param(const Value& params, std::string_view key) {
    return core::json::to_int64(param(params, key));
}

// Both ends must lie within the kept years, and the stretch may be at most seven days, inclusive:
// from + 604'800'000 passes, one millisecond more fails.
core::Res<> check_range(std::int64_t from, std::int64_t to) {
    const auto kept = [](std::int64_t t) { return t >= kEarliest && t <= kLatest; };
    if (!kept(from) || !kept(to)) {
        return core::fail(core::Error::invalid_argument(
            "that time is outside the years Quorvel keeps, 2000 to 2099"));
    }
    // Both ends are in range here, so the difference cannot overflow.
    if (to - from > kLongest)
        return core::fail(core::Error::invalid_argument("that stretch is longer than seven days"));
    return {};
}

}  // namespace quorvel::agent::handlers
