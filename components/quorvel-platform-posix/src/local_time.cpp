/*
 * Turns a Unix time into the local zone's offset from UTC, in seconds, through localtime_r and
 * tm_gmtoff; a time it cannot convert gives 0.
 */
#include <ctime>

#include "quorvel/platform/time_zone.hpp"

namespace quorvel::platform::time_zone {

std::int32_t utc_offset_at(std::int64_t unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) return 0;
    return static_cast<std::int32_t>(local.tm_gmtoff);
}

}  // namespace quorvel::platform::time_zone
