/*
 * Adds, subtracts and multiplies signed 64-bit values with the compiler's overflow-checking
 * builtins, returning the nearest end of the range when the exact result does not fit.
 */
#pragma once
// 64-bit arithmetic that stops at the ends of the range instead of overflowing.
#include <cstdint>
#include <limits>

namespace quorvel::core {

inline std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    // Addition can overflow only when both operands share a sign, so the sign of b tells which end
    // was passed.
    if (__builtin_add_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
    return r;
}

inline std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    return r;
}

inline std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    // The true product is negative exactly when the signs differ, so sat_mul(-2, INT64_MAX) gives
    // the minimum.
    if (__builtin_mul_overflow(a, b, &r))
        return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                                  : std::numeric_limits<std::int64_t>::max();
    return r;
}

}  // namespace quorvel::core
