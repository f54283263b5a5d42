#pragma once
// A hash of a text's first and last eight bytes and its length, for the small tables of the
// day's groups and the exports' ids, looked up once a row: hashing every byte stood out in their
// profiles, and these texts (names, UUIDs whose last digits are random) differ at their ends.
// The tables take its low bits, so every byte read must move them: a product carries a
// difference only upwards, and names such as "project-1" and "project-2" differ in their last
// byte, the highest of the word it is read into.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorvel::agent {

inline std::size_t ends_hash(std::string_view text) {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    if (text.size() >= 8) {
        // Two loads of a fixed size, not calls.
        std::memcpy(&head, text.data(), 8);
        std::memcpy(&tail, text.data() + text.size() - 8, 8);
    } else {
        // Byte by byte, as a copy of them would read them little-endian: a copy of a size known
        // only here is a call, and a load of what it stored stalls; short program names come
        // once a group of the day.
        for (std::size_t i = text.size(); i-- > 0;)
            head = (head << 8) | static_cast<unsigned char>(text[i]);
        tail = head;
    }
    std::uint64_t h = (tail ^ (head * 0x9E3779B97F4A7C15ULL) ^ text.size()) * 0xC2B2AE3D27D4EB4FULL;
    // MurmurHash3's finaliser: each bit of h moves each bit of the result.
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    return static_cast<std::size_t>(h ^ (h >> 33));
}

}  // namespace quorvel::agent
