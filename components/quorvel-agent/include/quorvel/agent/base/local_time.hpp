#pragma once
// Local calendar days: every "today", day range and date parameter of the agent comes from here.
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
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
// local_moment of many instants, as one request reads them: the offset is read at the two ends of
// each UTC day they fall in, not at every instant. No zone has changed its offset and back within
// a day since 1970 (the closest two changes are six days apart), so a day that has one offset at
// both ends has it throughout; a day with two, and instants before 1970, are read one by one.
// Kept for one request only, so a zone changed meanwhile counts from the next.
class LocalMoments {
  public:
    LocalMoment at(std::int64_t unix_ms);

  private:
    struct Day {
        std::int64_t day = -1;
        bool one_offset = false;
        std::int32_t offset = 0;
    };
    std::array<Day, 8> days_{};  // by day, the latest of each eighth
    // The last local day met, as days since 1970, and its date.
    std::int64_t local_day_ = std::numeric_limits<std::int64_t>::min();
    LocalDate local_date_{};
    // The seconds around the last instant with its offset and local day: none at first.
    std::int64_t stretch_from_ = 0;
    std::int64_t stretch_to_ = 0;
    std::int32_t stretch_offset_ = 0;
};
// The start of the day and the start of the next, each with the offset in force at that
// midnight; a day on which the clocks change is 23 or 25 hours long.
std::pair<std::int64_t, std::int64_t> day_bounds(LocalDate date);
// "YYYY-MM-DD" after trimming white space; none for anything else or a date that does not exist.
std::optional<LocalDate> parse_day(std::string_view text);
std::string format_date(LocalDate date);

}  // namespace quorvel::agent
