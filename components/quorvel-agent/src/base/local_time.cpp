#include "quorvel/agent/base/local_time.hpp"

#include "quorvel/core/text.hpp"
#include "quorvel/core/time.hpp"

namespace quorvel::agent {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr std::int64_t kDay = 86'400;
// Beyond this the calendar types cannot hold the date.
constexpr std::int64_t kMaxSeconds = 900'000'000'000LL;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

LocalDate from_days(std::int64_t d) {
    return LocalDate(sys_days(days(d)));
}

std::int64_t to_days(LocalDate date) {
    return sys_days(date).time_since_epoch().count();
}

// Midnight of the day `d` (days since 1970) as Unix seconds, with the offset in force then.
std::int64_t midnight_seconds(std::int64_t d) {
    const std::int64_t base = d * kDay;
    std::int64_t t = base - utc_offset_at(base);
    // The offset at the first guess may differ from the one at the result near a change.
    const std::int32_t second = utc_offset_at(t);
    const std::int64_t t2 = base - second;
    if (t2 != t && utc_offset_at(t2) == second) t = t2;
    return t;
}

}  // namespace

LocalDate local_date(std::int64_t unix_ms) {
    return local_moment(unix_ms).date;
}

LocalMoment local_moment(std::int64_t unix_ms) {
    std::int64_t secs = unix_ms / 1000;
    if (secs > kMaxSeconds || secs < -kMaxSeconds) secs = 0;
    const std::int64_t local = secs + utc_offset_at(secs);
    const std::int64_t day = floor_div(local, kDay);
    return LocalMoment{from_days(day), local - day * kDay};
}

std::pair<std::int64_t, std::int64_t> day_bounds(LocalDate date) {
    const std::int64_t d = to_days(date);
    const std::int64_t start = midnight_seconds(d) * 1000;
    if (date == LocalDate(std::chrono::year::max(), std::chrono::December, std::chrono::day(31))) {
        return {start, start};
    }
    return {start, midnight_seconds(d + 1) * 1000};
}

std::optional<LocalDate> parse_day(std::string_view text) {
    auto d = core::parse_day_text(core::text::trim(text));
    if (!d) return std::nullopt;
    return from_days(*d);
}

std::string format_date(LocalDate date) {
    return core::format_day(to_days(date));
}

}  // namespace quorvel::agent
