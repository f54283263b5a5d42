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
    } else if (text.size() >= 4) {
        // Two overlapping loads of four bytes hold every byte of the text, with no loop whose
        // count changes with the name ("App 9", "App 12").
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        std::memcpy(&first, text.data(), 4);
        std::memcpy(&last, text.data() + text.size() - 4, 4);
        head = first | (static_cast<std::uint64_t>(last) << 32);
        tail = head;
    } else if (!text.empty()) {
        // One to three bytes: the first, the middle and the last are all of them.
        const auto at = [&text](std::size_t i) {
            return static_cast<std::uint64_t>(static_cast<unsigned char>(text[i]));
        };
        head = at(0) | (at(text.size() / 2) << 8) | (at(text.size() - 1) << 16);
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
