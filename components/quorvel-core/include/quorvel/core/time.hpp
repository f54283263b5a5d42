#pragma once
// RFC 3339 in UTC and calendar-day text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::core {

// "2025-03-07T09:05:00Z" (whole seconds, truncated toward the past).
std::string rfc3339_utc(std::int64_t unix_ms);
// "2025-03-07T09:05:00.123Z".
std::string rfc3339_utc_ms(std::int64_t unix_ms);
// Reads RFC 3339 date-times ("Z" or a numeric offset, optional fraction, "T" or "t" or a space
// between date and time) into Unix milliseconds; fractions below a millisecond are truncated.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// Days since 1970-01-01 and "YYYY-MM-DD" text.
std::string format_day(std::int64_t days_since_epoch);
std::optional<std::int64_t> parse_day_text(std::string_view text);  // strict "YYYY-MM-DD"

}  // namespace quorvel::core
