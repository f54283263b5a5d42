#pragma once
// Local calendar days: every "today", day range and date parameter of the agent comes from here.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorvel/platform/time_zone.hpp"

namespace quorvel::agent {

using LocalDate = std::chrono::year_month_day;

// The UTC offset (seconds east) in force at a Unix instant, as the operating system's time-zone
// rules give it; 0 when it cannot be read.
using platform::time_zone::utc_offset_at;

// The local date of a Unix-ms instant, with the offset in force at that instant.
LocalDate local_date(std::int64_t unix_ms);
// That date and the second of the local day. The instant is truncated to whole seconds; one out
// of the calendar's range reads as the epoch.
struct LocalMoment {
    LocalDate date;
    std::int64_t second_of_day = 0;
};
LocalMoment local_moment(std::int64_t unix_ms);
// The start of the day and the start of the next, each with the offset in force at that
// midnight; a day on which the clocks change is 23 or 25 hours long.
std::pair<std::int64_t, std::int64_t> day_bounds(LocalDate date);
// "YYYY-MM-DD" after trimming white space; none for anything else or a date that does not exist.
std::optional<LocalDate> parse_day(std::string_view text);
std::string format_date(LocalDate date);

}  // namespace quorvel::agent
