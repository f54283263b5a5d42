#include <ctime>

#include "quorvel/agent/local_time.hpp"

namespace quorvel::agent {

std::int32_t utc_offset_at(std::int64_t unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) return 0;
    return static_cast<std::int32_t>(local.tm_gmtoff);
}

}  // namespace quorvel::agent
