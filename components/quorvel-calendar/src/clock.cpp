/*
 * Reads the agent's wall clock through the core system clock.
 */
#include "quorvel/calendar/clock.hpp"

#include "quorvel/core/clock.hpp"

namespace quorvel::calendar {

std::int64_t now_ms() {
    return core::system_clock().now_ms();
}

}  // namespace quorvel::calendar
