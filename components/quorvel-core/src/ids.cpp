/*
 * Builds UUID version 7 strings. IdSource::next takes ten bytes from its random source and the
 * time from its clock, and uuid_v7 packs them into sixteen bytes written as dashed lower-case hex.
 * The bytes come either from the system's secure source, whose failure ends the process, or from a
 * seeded generator for repeatable tests.
 */
#include "quorvel/core/ids.hpp"

#include <algorithm>

#include "quorvel/core/crypto.hpp"
#include "quorvel/core/panic.hpp"

namespace quorvel::core {

namespace {

class SystemRandom final : public RandomSource {
  public:
    void fill(std::span<std::uint8_t> out) override {
        auto done = secure_random_bytes(out);
        if (!done) fatal(done.error().text());
    }
};

}  // namespace

RandomSource& system_random() {
    static SystemRandom source;
    return source;
}

// SplitMix64: repeatable and well spread, which is all tests need.
void SeededRandom::fill(std::span<std::uint8_t> out) {
    std::size_t i = 0;
    while (i < out.size()) {
        state_ += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        // Each 64-bit output gives up to eight bytes, lowest first. Ten bytes therefore use all of
        // one output and two bytes of the next.
        for (int k = 0; k < 8 && i < out.size(); ++k, ++i, z >>= 8) {
            out[i] = static_cast<std::uint8_t>(z);
        }
    }
}

std::string uuid_v7(std::int64_t unix_ms, std::span<const std::uint8_t, 10> random) {
    // Instants before 1970 cannot be written in the 48-bit field; they count as the epoch.
    auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(unix_ms, 0));
    std::uint8_t b[16];
    for (int i = 0; i < 6; ++i)
        b[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
    // Version 7 goes in the high nibble of byte 6 and the variant bits 10 in byte 8. Random bytes
    // 3 to 9 fill bytes 9 to 15.
    b[6] = static_cast<std::uint8_t>(0x70 | (random[0] & 0x0F));
    b[7] = random[1];
    b[8] = static_cast<std::uint8_t>(0x80 | (random[2] & 0x3F));
    for (int i = 9; i < 16; ++i)
        b[i] = random[static_cast<std::size_t>(i - 6)];

    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 0xF]);
    }
    return out;
}

std::string IdSource::next() {
    std::array<std::uint8_t, 10> random{};
    random_.fill(random);
    return uuid_v7(clock_.now_ms(), random);
}

}  // namespace quorvel::core
