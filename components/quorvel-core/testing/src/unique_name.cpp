/*
 * Builds a name from a prefix and eight random hex digits drawn from one generator shared by the
 * whole process.
 */
#include "quorvel/core/testing/unique_name.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>

namespace quorvel::core::testing {

std::string unique_name(std::string_view prefix) {
    static std::mutex lock;
    static std::mt19937 engine = [] {
        std::random_device device;
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        // The clock is mixed in so that two processes still differ if random_device yields the
        // same values.
        std::seed_seq seed{device(), device(), static_cast<std::uint32_t>(now),
                           static_cast<std::uint32_t>(now >> 32)};
        return std::mt19937(seed);
    }();
    unsigned value = 0;
    {
        // Every call draws from the same engine, so the draws are serialized.
        const std::lock_guard<std::mutex> guard(lock);
        value = static_cast<unsigned>(engine());
    }
    char digits[9];
    // mt19937 output fits in 32 bits, so %08x gives exactly eight digits plus the terminator.
    std::snprintf(digits, sizeof digits, "%08x", value);
    return std::string(prefix) + digits;
}

}  // namespace quorvel::core::testing
