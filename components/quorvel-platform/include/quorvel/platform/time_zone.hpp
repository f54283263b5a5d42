#pragma once
// The operating system's time-zone rules. Implemented by the native component (link
// `quorvel-platform-native`).
#include <cstdint>

namespace quorvel::platform::time_zone {

// The UTC offset (seconds east) in force at a Unix instant; 0 when it cannot be read.
std::int32_t utc_offset_at(std::int64_t unix_seconds);

}  // namespace quorvel::platform::time_zone
