#pragma once
#include <cstdint>

namespace quorvel::calendar {

// The agent's one wall clock: Unix milliseconds, 0 before 1970, not monotonic.
std::int64_t now_ms();

}  // namespace quorvel::calendar
