#pragma once
// A hash of a text's first and last eight bytes and its length, for the small tables of the
// day's groups and the exports' ids, looked up once a row: hashing every byte stood out in their
// profiles, and these texts (names, UUIDs whose last digits are random) differ at their ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorvel::agent {

inline std::size_t ends_hash(std::string_view text) {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    const std::size_t n = std::min<std::size_t>(text.size(), 8);
    std::memcpy(&head, text.data(), n);
    std::memcpy(&tail, text.data() + text.size() - n, n);
    const std::uint64_t h =
        (tail ^ (head * 0x9E3779B97F4A7C15ULL) ^ text.size()) * 0xC2B2AE3D27D4EB4FULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

}  // namespace quorvel::agent
