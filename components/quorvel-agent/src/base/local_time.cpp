#include "quorvel/agent/base/local_time.hpp"

#include <algorithm>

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

namespace {

std::int64_t clamped_seconds(std::int64_t unix_ms) {
    const std::int64_t secs = unix_ms / 1000;
    return secs > kMaxSeconds || secs < -kMaxSeconds ? 0 : secs;
}

LocalMoment moment_at(std::int64_t secs, std::int32_t offset) {
    const std::int64_t local = secs + offset;
    const std::int64_t day = floor_div(local, kDay);
    return LocalMoment{from_days(day), local - day * kDay};
}

}  // namespace

LocalMoment local_moment(std::int64_t unix_ms) {
    const std::int64_t secs = clamped_seconds(unix_ms);
    return moment_at(secs, utc_offset_at(secs));
}

LocalMoment LocalMoments::at(std::int64_t unix_ms) {
    const std::int64_t secs = clamped_seconds(unix_ms);
    // Nearly every instant falls in the stretch of the one before, where the offset and the
    // local day are those of the last.
    if (secs >= stretch_from_ && secs < stretch_to_) {
        return LocalMoment{local_date_, secs + stretch_offset_ - local_day_ * kDay};
    }
    if (secs < 0) return moment_at(secs, utc_offset_at(secs));
    const std::int64_t day = secs / kDay;
    Day& d = days_[static_cast<std::size_t>(day) % days_.size()];
    if (d.day != day) {
        d.day = day;
        d.offset = utc_offset_at(day * kDay);
        d.one_offset = utc_offset_at(day * kDay + kDay - 1) == d.offset;
    }
    const std::int32_t offset = d.one_offset ? d.offset : utc_offset_at(secs);
    const std::int64_t local = secs + offset;
    const std::int64_t local_day = floor_div(local, kDay);
    if (local_day != local_day_) {
        local_day_ = local_day;
        local_date_ = from_days(local_day);
    }
    // The stretch: this UTC day, where it has one offset, within this local day.
    if (d.one_offset) {
        stretch_from_ = std::max(day * kDay, local_day * kDay - offset);
        stretch_to_ = std::min(day * kDay + kDay, local_day * kDay - offset + kDay);
        stretch_offset_ = offset;
    } else {
        stretch_from_ = stretch_to_ = 0;
    }
    return LocalMoment{local_date_, local - local_day * kDay};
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
